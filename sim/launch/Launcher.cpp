#include "Launcher.h"

#include "Emulator.h"
#include "ProgramStart.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace boardsim {
namespace {

constexpr const char* kInstalledLibraryDir = "/../lib/measure/";

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

std::string ownDirectory() {
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string{} : path.substr(0, slash);
}

std::string absolute(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

namespace {

// A regular file, or a character device such as /dev/null: never a FIFO, which would
// wait for a reader, nor a directory or a disk.
bool outputKind(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISCHR(st.st_mode); }
constexpr const char* kNotOutput = "it is neither a regular file nor a character device";

}  // namespace

std::string emptyOutputFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !outputKind(st)) return kNotOutput;
  // O_NONBLOCK: should a FIFO take the name meanwhile, the open fails rather than waits.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return std::strerror(errno);
  std::string error;
  if (fstat(fd, &st) != 0) {
    error = std::strerror(errno);
  } else if (!outputKind(st)) {
    error = kNotOutput;
  } else if (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
    error = std::strerror(errno);
  }
  ::close(fd);
  return error;
}

void usageError(const Launcher& launcher, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", launcher.tool, text.c_str());
  std::exit(kUsageStatus);
}

std::string findLibrary(const Launcher& launcher) {
  std::string library;
  if (const char* named = std::getenv(launcher.libraryVariable); named != nullptr && *named != '\0') {
    if (!readable(named)) {
      usageError(launcher, std::string("cannot read the library named by ") + launcher.libraryVariable + ": '" + named + "'");
    }
    library = absolute(named);
  } else {
    const std::string dir = ownDirectory();
    const std::string besides = dir + "/" + launcher.libraryName;
    const std::string installed = dir + kInstalledLibraryDir + launcher.libraryName;
    if (readable(besides)) {
      library = absolute(besides);
    } else if (readable(installed)) {
      library = absolute(installed);
    } else {
      usageError(launcher, std::string("cannot find ") + launcher.libraryName + " (looked in " + dir + " and " + dir +
                               kInstalledLibraryDir + "; set " + launcher.libraryVariable + ")");
    }
  }
  if (library.find_first_of(": ") != std::string::npos) {
    usageError(launcher, "the library path '" + library + "' holds a blank or a colon, which LD_PRELOAD cannot carry");
  }
  return library;
}

std::string workingDirectory(const Launcher& launcher) {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) {
    usageError(launcher, std::string("cannot tell the working directory: ") + std::strerror(errno));
  }
  return buffer;
}

namespace {

// LD_PRELOAD with `library` added: in front, or right after the last entry whose file
// is named `after` (the loader takes the entries as separated by colons or blanks).
std::string preloadWith(const std::string& library, const char* existing, const char* after) {
  std::vector<std::string> entries;
  std::string entry;
  for (const char* c = existing == nullptr ? "" : existing;; ++c) {
    if (*c == ':' || *c == ' ' || *c == '\0') {
      if (!entry.empty()) entries.push_back(entry);
      entry.clear();
      if (*c == '\0') break;
    } else {
      entry += *c;
    }
  }
  std::size_t at = 0;
  for (std::size_t i = 0; after != nullptr && i < entries.size(); ++i) {
    const std::string& e = entries[i];
    const auto slash = e.rfind('/');
    if (e.substr(slash == std::string::npos ? 0 : slash + 1) == after) at = i + 1;
  }
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), library);
  std::string preload;
  for (const std::string& e : entries) preload += (preload.empty() ? "" : ":") + e;
  return preload;
}

// `program` behind the preload: the emulator's command first under BOARDSIM_EMULATOR.
std::vector<std::string> preloadedCommand(const Launcher& launcher, const std::string& library,
                                          const std::vector<std::string>& program) {
  const std::string preload = preloadWith(library, std::getenv("LD_PRELOAD"), launcher.staysInFront);
  std::vector<std::string> command;
  if (const char* emulator = std::getenv(kEmulatorVariable); emulator != nullptr && *emulator != '\0') {
    // A user-mode emulator (qemu-arm) runs PROGRAM; the preload goes to the guest only,
    // so the host's loader never sees a library of the other architecture.
    std::istringstream words(emulator);  // the command and its arguments, blank-separated
    for (std::string word; words >> word;) command.push_back(word);
    command.push_back("-E");
    command.push_back("LD_PRELOAD=" + preload);
    // A launcher that itself runs in the guest (boardtrace below boardsim) has the
    // guest's preload in its environment, which the host's emulator is not to load.
    unsetenv("LD_PRELOAD");
  } else {
    setenv("LD_PRELOAD", preload.c_str(), 1);
  }
  command.insert(command.end(), program.begin(), program.end());
  return command;
}

}  // namespace

int startPreloaded(const Launcher& launcher, const std::string& library, const std::vector<std::string>& program) {
  const std::vector<std::string> command = preloadedCommand(launcher, library, program);
  const StartFailure failure = startProgram(launcher.tool, command);
  std::fprintf(stderr, "%s: %s\n", launcher.tool, startFailureText(command[0], failure).c_str());
  // A program of another machine is a usage error: the launcher was told how to run it.
  return failure.arm32 ? kUsageStatus : kCannotRunStatus;
}

int runPreloaded(const Launcher& launcher, const std::string& library, const std::vector<std::string>& program) {
  return runProgram(launcher.tool, preloadedCommand(launcher, library, program), kUsageStatus, kCannotRunStatus);
}

}  // namespace boardsim
