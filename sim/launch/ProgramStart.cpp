#include "ProgramStart.h"


#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <elf.h>
#include <fcntl.h>
#include <sys/wait.h>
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

// Whether `path` is an ELF program without a program interpreter: linked
// statically, so no library can be preloaded into it.
template <typename Header, typename ProgramHeader>
bool withoutInterpreter(int fd) {
  Header h{};
  if (pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || h.e_phentsize != sizeof(ProgramHeader)) return false;
  for (unsigned i = 0; i < h.e_phnum; ++i) {
    ProgramHeader ph{};
    const off_t at = static_cast<off_t>(h.e_phoff + static_cast<std::uint64_t>(i) * sizeof ph);
    if (pread(fd, &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) return false;
    if (ph.p_type == PT_INTERP) return false;
  }
  return h.e_type == ET_EXEC || h.e_type == ET_DYN;
}

bool linkedStatically(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char ident[EI_NIDENT] = {};
  bool result = false;
  if (::read(fd, ident, sizeof ident) == static_cast<ssize_t>(sizeof ident) && std::memcmp(ident, ELFMAG, SELFMAG) == 0) {
    result = ident[EI_CLASS] == ELFCLASS64 ? withoutInterpreter<Elf64_Ehdr, Elf64_Phdr>(fd)
                                           : withoutInterpreter<Elf32_Ehdr, Elf32_Phdr>(fd);
  }
  ::close(fd);
  return result;
}

std::vector<char*> argvOf(std::vector<std::string>& words) {
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  return args;
}

// One exec of `path`; returns the failure (the process is replaced on success).
StartFailure tryPath(const char* tool, const std::string& path, std::vector<std::string> command) {
  std::vector<char*> args = argvOf(command);
  if (access(path.c_str(), X_OK) == 0 && linkedStatically(path)) {
    std::fprintf(stderr, "%s: '%s' is linked statically: no library can be preloaded into it, its calls go straight to the kernel\n",
                 tool, path.c_str());
  }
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

StartFailure startProgram(const char* tool, const std::vector<std::string>& command) {
  const std::string& name = command.at(0);
  if (name.find('/') != std::string::npos) return tryPath(tool, name, command);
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
    StartFailure f = tryPath(tool, dir + "/" + name, command);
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

namespace {

pid_t gChild = 0;

void passOn(int signal) {
  if (gChild > 0) kill(gChild, signal);
}

}  // namespace

int runProgram(const char* tool, const std::vector<std::string>& command, int usageStatus, int cannotRunStatus) {
  std::fflush(nullptr);
  // The signals passed on are held until their handlers are in place: PROGRAM may
  // signal the launcher at once (before the parent runs again after the fork).
  sigset_t passed;
  sigset_t before;
  sigemptyset(&passed);
  for (const int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&passed, s);
  sigprocmask(SIG_BLOCK, &passed, &before);
  const pid_t child = fork();
  if (child < 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    std::fprintf(stderr, "%s: cannot start '%s': %s\n", tool, command[0].c_str(), std::strerror(errno));
    return cannotRunStatus;
  }
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    const StartFailure failure = startProgram(tool, command);
    std::fprintf(stderr, "%s: %s\n", tool, startFailureText(command[0], failure).c_str());
    std::fflush(stderr);
    _exit(failure.arm32 ? usageStatus : cannotRunStatus);
  }
  gChild = child;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction forward {};
  forward.sa_handler = passOn;
  sigaction(SIGINT, &ignore, nullptr);
  sigaction(SIGQUIT, &ignore, nullptr);
  sigaction(SIGTERM, &forward, nullptr);
  sigaction(SIGHUP, &forward, nullptr);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return cannotRunStatus;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  const int signal = WTERMSIG(status);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigaction(signal, &plain, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal);
  return 128 + signal;  // a signal that does not end a process (SIGCHLD, SIGWINCH, ...) ended PROGRAM
}

}  // namespace boardsim
