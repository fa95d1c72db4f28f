// boardsim: runs a program with the simulated SPI ADC/DAC board preloaded.
//
//   boardsim [OPTIONS] -- PROGRAM [ARGS...]
//
// Validates the options, hands them to the library in BOARDSIM_OPTIONS, puts the
// library in front of LD_PRELOAD, creates the board that PROGRAM and the processes
// it starts share (BOARDSIM_BOARD), and runs PROGRAM, whose exit status (or signal)
// it passes on once PROGRAM has ended; the board goes with it. Bad usage:
// "boardsim: ..." on standard error, exit status 2, PROGRAM is not started; so is a
// 32-bit ARM PROGRAM that this system cannot start without an emulator
// (BOARDSIM_EMULATOR).
#include "BoardFile.h"
#include "BoardMemory.h"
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

// Started by boardtrace, the simulator goes behind the tracer, as when it starts boardtrace.
constexpr boardsim::Launcher kLauncher{"boardsim", "libboardsim.so", "BOARDSIM_LIBRARY", "libboardtrace.so"};

[[noreturn]] void usageError(const std::string& text) { boardsim::usageError(kLauncher, text); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  const boardsim::ParseResult r = boardsim::parseOptions(words, true);
  if (!r.ok) usageError(r.error);
  if (r.help) {
    std::fputs(boardsim::helpText(), stdout);
    return 0;
  }

  const std::string library = boardsim::findLibrary(kLauncher);
  // Relative file names are resolved here, once: PROGRAM may change its directory.
  const std::vector<std::string> optionWords = boardsim::environmentWords(r.given, boardsim::workingDirectory(kLauncher));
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
    if (const std::string error = boardsim::emptyOutputFile(r.options.logFile); !error.empty()) {
      usageError("cannot open log file '" + r.options.logFile + "': " + error);
    }
    // Its first line says what the times mean.
    boardsim::writeTimeLine(r.options.logFile, boardsim::simulatorTimeLine(r.options.noWait, r.options.speed));
  }
  // For a tracer started under the board: what the clock it reads means.
  setenv(boardsim::kTimeVariable,
         boardsim::boardTimeWords(r.options.noWait, r.options.speed, r.options.virtualClock).c_str(), 1);
  setenv(boardsim::kOptionsVariable, boardsim::joinLines(optionWords).c_str(), 1);
  // One board for PROGRAM and every process it starts.
  const std::string board = boardsim::createBoardFile();
  if (board.empty()) usageError(std::string("cannot create the board's memory: ") + std::strerror(errno));
  setenv(boardsim::kBoardVariable, board.c_str(), 1);
  return boardsim::runPreloaded(kLauncher, library,
                                std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(r.programIndex),
                                                         words.end()));
}
