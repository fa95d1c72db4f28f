#include "BoardFile.h"

#include "BoardMemory.h"

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

namespace boardsim {

std::string createBoardFile() {
  const int fd = memfd_create("boardsim-board", MFD_CLOEXEC);
  if (fd < 0) return {};
  if (ftruncate(fd, static_cast<off_t>(kBoardBytes)) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return {};
  }
  // Left open for as long as the launcher lives: the processes open it by this name.
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

}  // namespace boardsim
