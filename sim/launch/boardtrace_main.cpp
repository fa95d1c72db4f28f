// boardtrace: runs a program with the tracer of the board's calls preloaded.
//
//   boardtrace [--log FILE] -- PROGRAM [ARGS...]
//
// Empties the trace file (by default kDefaultTrace in the working directory), hands
// its absolute name to the library in BOARDTRACE_LOG, puts the library in front of
// LD_PRELOAD and replaces itself with PROGRAM, whose exit status is thus passed
// through. Bad usage: "boardtrace: ..." on standard error, exit status 2, PROGRAM is
// not started.
#include "Launcher.h"
#include "Options.h"
#include "TimeLine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr boardsim::Launcher kLauncher{"boardtrace", "libboardtrace.so", "BOARDTRACE_LIBRARY"};
constexpr const char* kTraceVariable = "BOARDTRACE_LOG";
constexpr const char* kDefaultTrace = "boardtrace-trace.log";

[[noreturn]] void usageError(const std::string& text) { boardsim::usageError(kLauncher, text); }

const char* helpText() {
  return "Usage: boardtrace [--log FILE] -- PROGRAM [ARGS...]\n"
         "Runs PROGRAM and records every call it makes on the SPI nodes /dev/spidev0.0 (ADC)\n"
         "and /dev/spidev0.1 (DAC), and every pause (usleep, nanosleep, clock_nanosleep, sleep)\n"
         "of a thread that holds one open, with CLOCK_MONOTONIC times before and after the call.\n"
         "Nothing is emulated: every call goes to the real node or sleep, and PROGRAM's exit\n"
         "status is passed through. The trace has the lines of boardsim --log (key=value tokens,\n"
         "t= the time before the call in seconds, before_ns= and after_ns=), written by a thread\n"
         "of its own and at exit.\n"
         "\n"
         "  --log FILE   where the trace goes (default: boardtrace-trace.log in the working\n"
         "               directory); emptied first\n"
         "  --help       show this text\n"
         "\n"
         "On the simulated board, either order records the simulator's calls:\n"
         "boardsim [OPTIONS] -- boardtrace -- PROGRAM, or boardtrace -- boardsim [OPTIONS] -- PROGRAM\n"
         "Environment: BOARDTRACE_LIBRARY names the library to preload (default: libboardtrace.so\n"
         "next to boardtrace, else ../lib/measure/).\n"
         "Bad usage: a message on standard error and exit status 2; PROGRAM is not started.\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  std::string trace = kDefaultTrace;
  std::size_t program = words.size();
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--" || word.empty() || word[0] != '-') {
      program = word == "--" ? i + 1 : i;
      break;
    }
    if (word == "--help" || word == "-h") {
      std::fputs(helpText(), stdout);
      return 0;
    }
    if (word == "--log" || word.rfind("--log=", 0) == 0) {
      if (word == "--log") {
        if (i + 1 >= words.size() || words[i + 1].rfind("--", 0) == 0) usageError("option --log needs a value");
        trace = words[++i];
      } else {
        trace = word.substr(6);
      }
      if (trace.empty()) usageError("bad value for --log: '' (a file name)");
      continue;
    }
    usageError("unknown option '" + word + "'");
  }
  if (program >= words.size()) usageError("no PROGRAM given (boardtrace [--log FILE] -- PROGRAM [ARGS...])");

  const std::string library = boardsim::findLibrary(kLauncher);
  // Absolute, once: PROGRAM may change its directory.
  if (trace[0] != '/') trace = boardsim::workingDirectory(kLauncher) + "/" + trace;
  if (const std::string error = boardsim::emptyOutputFile(trace); !error.empty()) {
    usageError("cannot open trace file '" + trace + "': " + error);
  }
  // Its first line says what the times mean: boardsim says its mode where it started
  // us; a simulated board preloaded without saying it leaves the times unknown.
  const char* preload = std::getenv("LD_PRELOAD");
  const bool boardBelow = std::getenv(boardsim::kOptionsVariable) != nullptr ||
                          (preload != nullptr && std::strstr(preload, "libboardsim") != nullptr);
  boardsim::writeTimeLine(trace, boardsim::tracerTimeLine(std::getenv(boardsim::kTimeVariable), boardBelow));
  setenv(kTraceVariable, trace.c_str(), 1);
  return boardsim::startPreloaded(kLauncher, library,
                                  std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(program), words.end()));
}
