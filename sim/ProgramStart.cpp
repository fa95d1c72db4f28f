#include "ProgramStart_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

namespace boardsim {
namespace {

// glibc's execvp searches these when PATH is unset.
constexpr const char* kDefaultPath = "/bin:/usr/bin";
constexpr const char* kShell = "/bin/sh";
constexpr const char* kEmulatorExample = "BOARDSIM_EMULATOR=\"qemu-arm -L /usr/arm-linux-gnueabihf\"";

struct ElfKind {
  bool elf = false;
  bool arm32 = false;
};

// The identification bytes and machine of `path`'s ELF header, if it has one.
ElfKind elfKind(const std::string& path) {
  ElfKind kind;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kind;
  // e_ident, e_type and e_machine lie at the same offsets in both classes.
  unsigned char header[EI_NIDENT + 4] = {};
  const ssize_t n = ::read(fd, header, sizeof header);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, ELFMAG, SELFMAG) != 0) return kind;
  kind.elf = true;
  const bool little = header[EI_DATA] == ELFDATA2LSB;
  const unsigned machine = little ? header[EI_NIDENT + 2] | (header[EI_NIDENT + 3] << 8)
                                  : (header[EI_NIDENT + 2] << 8) | header[EI_NIDENT + 3];
  kind.arm32 = header[EI_CLASS] == ELFCLASS32 && machine == EM_ARM;
  return kind;
}

std::vector<char*> argvOf(std::vector<std::string>& words) {
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  return args;
}

// One exec of `path`; returns the failure (the process is replaced on success).
StartFailure tryPath(const std::string& path, std::vector<std::string> command) {
  std::vector<char*> args = argvOf(command);
  execv(path.c_str(), args.data());
  StartFailure f;
  f.error = errno;
  f.path = path;
  if (f.error != ENOEXEC) return f;
  const ElfKind kind = elfKind(path);
  if (kind.elf) {
    f.foreignElf = true;
    f.arm32 = kind.arm32;
    return f;
  }
  // A file without "#!" runs as a shell script, as with execvp.
  std::vector<std::string> shell{kShell, path};
  shell.insert(shell.end(), command.begin() + 1, command.end());
  std::vector<char*> shellArgs = argvOf(shell);
  execv(kShell, shellArgs.data());
  f.error = errno;
  return f;
}

}  // namespace

StartFailure startProgram(const std::vector<std::string>& command) {
  const std::string& name = command.at(0);
  if (name.find('/') != std::string::npos) return tryPath(name, command);
  StartFailure result;
  result.error = ENOENT;
  result.path = name;
  bool denied = false;
  const char* pathVariable = std::getenv("PATH");
  const std::string path = pathVariable != nullptr ? pathVariable : kDefaultPath;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = path.find(':', begin);
    const std::size_t length = end == std::string::npos ? path.size() - begin : end - begin;
    // An empty entry is the working directory.
    const std::string dir = length == 0 ? std::string(".") : path.substr(begin, length);
    StartFailure f = tryPath(dir + "/" + name, command);
    switch (f.error) {
      case EACCES:
        // Go on, but report the denial when nothing else is found.
        denied = true;
        result = f;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        return f;
    }
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  if (!denied) {
    result.error = ENOENT;
    result.path = name;
  }
  return result;
}

std::string startFailureText(const std::string& program, const StartFailure& failure) {
  if (failure.arm32) {
    return "'" + program + "' is a 32-bit ARM program; to run it here, set " + kEmulatorExample;
  }
  return "cannot run '" + program + "': " + std::strerror(failure.error);
}

}  // namespace boardsim
