#include "NodeFiles.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace boardsim {
namespace {

constexpr unsigned kSpidevMajor = 153;
constexpr unsigned kNodePermissions = 0660;
constexpr long kNodeBlockSize = 4096;

}  // namespace

void SpidevNodeFiles::stat(Node node, bool ofDescriptor, struct stat& st) const {
  if (ofDescriptor) {
    st.st_size = 0;
    st.st_blocks = 0;
  } else {
    std::memset(&st, 0, sizeof st);
    st.st_nlink = 1;
  }
  st.st_mode = S_IFCHR | kNodePermissions;
  st.st_rdev = makedev(kSpidevMajor, static_cast<unsigned>(node));
  st.st_blksize = kNodeBlockSize;
}

void SpidevNodeFiles::statx(Node node, struct statx& st) const {
  std::memset(&st, 0, sizeof st);
  st.stx_mask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_SIZE | STATX_BLOCKS;
  st.stx_mode = static_cast<std::uint16_t>(S_IFCHR | kNodePermissions);
  st.stx_nlink = 1;
  st.stx_blksize = static_cast<std::uint32_t>(kNodeBlockSize);
  st.stx_rdev_major = kSpidevMajor;
  st.stx_rdev_minor = static_cast<std::uint32_t>(node);
}

int SpidevNodeFiles::access(Node, int mode) const { return (mode & X_OK) != 0 ? EACCES : 0; }

}  // namespace boardsim
