// boardsim: runs a program with the simulated SPI ADC/DAC board preloaded.
//
//   boardsim [OPTIONS] -- PROGRAM [ARGS...]
//
// Validates the options, hands them to the library in BOARDSIM_OPTIONS, puts the
// library in front of LD_PRELOAD and replaces itself with PROGRAM, whose exit
// status is thus passed through. Bad usage: "boardsim: ..." on standard error,
// exit status 2, PROGRAM is not started; so is a 32-bit ARM PROGRAM that this
// system cannot start without an emulator (BOARDSIM_EMULATOR).
#include "Options_internal.h"
#include "ProgramStart_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kUsageStatus = 2;
constexpr int kCannotRunStatus = 127;
constexpr const char* kLibraryName = "libboardsim.so";
constexpr const char* kInstalledLibraryDir = "/../lib/measure/";
constexpr const char* kLibraryVariable = "BOARDSIM_LIBRARY";
constexpr const char* kEmulatorVariable = "BOARDSIM_EMULATOR";

[[noreturn]] void usageError(const std::string& text) {
  std::fprintf(stderr, "boardsim: %s\n", text.c_str());
  std::exit(kUsageStatus);
}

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

std::string workingDirectory() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) usageError(std::string("cannot tell the working directory: ") + std::strerror(errno));
  return buffer;
}

std::string findLibrary() {
  if (const char* named = std::getenv(kLibraryVariable); named != nullptr && *named != '\0') {
    if (!readable(named)) usageError(std::string("cannot read the library named by ") + kLibraryVariable + ": '" + named + "'");
    return absolute(named);
  }
  const std::string dir = ownDirectory();
  const std::string besides = dir + "/" + kLibraryName;
  if (readable(besides)) return absolute(besides);
  const std::string installed = dir + kInstalledLibraryDir + kLibraryName;
  if (readable(installed)) return absolute(installed);
  usageError(std::string("cannot find ") + kLibraryName + " (looked in " + dir + " and " + dir + kInstalledLibraryDir +
             "; set " + kLibraryVariable + ")");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  const boardsim::ParseResult r = boardsim::parseOptions(words, true);
  if (!r.ok) usageError(r.error);
  if (r.help) {
    std::fputs(boardsim::helpText(), stdout);
    return 0;
  }

  const std::string library = findLibrary();
  if (library.find_first_of(": ") != std::string::npos) {
    usageError("the library path '" + library + "' holds a blank or a colon, which LD_PRELOAD cannot carry");
  }
  // Relative file names are resolved here, once: PROGRAM may change its directory.
  const std::vector<std::string> optionWords = boardsim::environmentWords(r.given, workingDirectory());
  for (const std::string& word : optionWords) {
    // The options travel one a line.
    if (word.find('\n') != std::string::npos) {
      std::string shown;
      for (char c : word) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
      usageError("option word '" + shown + "' holds a line end");
    }
  }
  if (!r.options.logFile.empty()) {
    // Emptied here, once: the library in PROGRAM and in the processes it starts appends.
    const int fd = ::open(r.options.logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) usageError("cannot open log file '" + r.options.logFile + "': " + std::strerror(errno));
    ::close(fd);
  }
  setenv(boardsim::kOptionsVariable, boardsim::joinLines(optionWords).c_str(), 1);

  std::string preload = library;
  if (const char* existing = std::getenv("LD_PRELOAD"); existing != nullptr && *existing != '\0') {
    preload += ":";
    preload += existing;
  }

  std::vector<std::string> command;
  if (const char* emulator = std::getenv(kEmulatorVariable); emulator != nullptr && *emulator != '\0') {
    // A user-mode emulator (qemu-arm) runs PROGRAM; the preload goes to the guest only,
    // so the host's loader never sees a library of the other architecture.
    command = boardsim::splitWords(emulator, false);
    command.push_back("-E");
    command.push_back("LD_PRELOAD=" + preload);
  } else {
    setenv("LD_PRELOAD", preload.c_str(), 1);
  }
  for (std::size_t i = r.programIndex; i < words.size(); ++i) command.push_back(words[i]);

  const boardsim::StartFailure failure = boardsim::startProgram(command);
  std::fprintf(stderr, "boardsim: %s\n", boardsim::startFailureText(command[0], failure).c_str());
  // A program of another machine is a usage error: the launcher was told how to run it.
  return failure.arm32 ? kUsageStatus : kCannotRunStatus;
}
