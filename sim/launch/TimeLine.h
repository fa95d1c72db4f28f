// The line at the head of a log or trace that says what its times mean.
//
// Each launcher writes it once, when it empties the file, before any call's line:
//   boardsim:   log=boardsim time=<real|speed|virtual> [speed=<N>] time_scale=1
//   boardtrace: log=boardtrace time=<real|speed|virtual|unknown> [speed=<N>] clock=<host|board>
//               time_scale=<N|none|unknown>
// time= is the board's time mode (real time, real time sped up --speed N times, or the
// threads' virtual clocks of --no-wait; a real board runs in real time). clock= is what
// the tracer read: the host's CLOCK_MONOTONIC, or the simulated board's clock, which
// boardsim --virtual-clock shows to everything above it. time_scale= is how many seconds
// of the board's time one second of the file's times stands for: boardsim's log is in
// the board's time (1); a trace read from the host's clock under --speed N stands for N
// times as much (N); one read from the host's clock while the board ran in virtual time
// measures nothing of the board's time (none); one under a simulated board that did not
// say its mode cannot be told (unknown).
//
// boardsim tells a boardtrace started under it its mode in kTimeVariable, in the same
// words (time=... [speed=...] clock=...).
#pragma once

#include <string>

namespace boardsim {

inline constexpr const char* kTimeVariable = "BOARDSIM_TIME";

// What boardsim puts in kTimeVariable: its mode, and the clock its programs read
// (`virtualClock`: the board's).
std::string boardTimeWords(bool noWait, double speed, bool virtualClock);

// The line of boardsim's log, without line end.
std::string simulatorTimeLine(bool noWait, double speed);

// The line of boardtrace's trace, without line end, from kTimeVariable's value
// (`boardWords`, null when it is not set) and whether a simulated board is preloaded
// below the tracer all the same (`boardBelow`).
std::string tracerTimeLine(const char* boardWords, bool boardBelow);

// Appends `line` and a line end to the file at `path`, which the launcher has just
// emptied. A file that takes no line (a full disk) is left to the library, which says
// so once, at the first line it cannot write, while PROGRAM runs on.
void writeTimeLine(const std::string& path, const std::string& line);

}  // namespace boardsim
