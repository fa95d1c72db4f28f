// What the launchers (boardsim, boardtrace) share: finding the
// library they preload, and starting PROGRAM with it in front of LD_PRELOAD.
//
// Bad usage ends the launcher with "<tool>: ..." on standard error and exit status 2.
#pragma once

#include <string>
#include <vector>

namespace boardsim {

struct Launcher {
  const char* tool;             // "boardsim": the prefix of every message
  const char* libraryName;      // "libboardsim.so"
  const char* libraryVariable;  // "BOARDSIM_LIBRARY": names the library in place of the search
  // The library of a launcher that is to stay in front of this one's when it started
  // this one ("libboardtrace.so" for boardsim: the tracer records the simulator's
  // calls whichever launcher comes first), or null.
  const char* staysInFront = nullptr;
};

inline constexpr int kUsageStatus = 2;
inline constexpr int kCannotRunStatus = 127;

[[noreturn]] void usageError(const Launcher& launcher, const std::string& text);

// The library: where libraryVariable names it, else next to the launcher, else in
// ../lib/measure/ (the installed layout); an absolute path without blank or colon.
std::string findLibrary(const Launcher& launcher);

// Creates or empties the output file `path` (a log, a trace); "" on success, else
// what is wrong, for "cannot open WHAT 'PATH': ...". A regular file or a character
// device (/dev/null) is taken; a FIFO, a directory or a disk is refused at once,
// never waited on.
std::string emptyOutputFile(const std::string& path);

// The working directory, for making relative file names absolute.
std::string workingDirectory(const Launcher& launcher);

// Puts `library` in front of LD_PRELOAD, or right after the last library named
// launcher.staysInFront there (for the guest only under BOARDSIM_EMULATOR),
// and replaces the process with `program`. Returns only when that failed, after the
// message: the exit status to end with.
int startPreloaded(const Launcher& launcher, const std::string& library, const std::vector<std::string>& program);
// The same, with `program` run as a child that the launcher waits for (runProgram in
// ProgramStart.h): returns its exit status, or ends by its signal.
int runPreloaded(const Launcher& launcher, const std::string& library, const std::vector<std::string>& program);

}  // namespace boardsim
