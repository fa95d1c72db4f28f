// A program's sleep as the interposition layer hands it to a backend. usleep,
// nanosleep, clock_nanosleep and sleep (and the 64-bit-time entry points of 32-bit
// targets) all become one of these; clock_nanosleep on a clock other than
// CLOCK_MONOTONIC or CLOCK_REALTIME goes to the C library unchanged.
// Includes no system header, for EntryPoints.cpp (see Dispatch.h).
#pragma once

#include <cstdint>

namespace boardsim {

enum class ProgramClock { Monotonic, Realtime };

// The entry point a sleep came through.
enum class SleepCall { Usleep, Nanosleep, ClockNanosleep, Sleep };

// "usleep", "nanosleep", "clock_nanosleep", "sleep": the call's name in the log.
inline const char* sleepCallName(SleepCall call) {
  switch (call) {
    case SleepCall::Usleep: return "usleep";
    case SleepCall::Nanosleep: return "nanosleep";
    case SleepCall::ClockNanosleep: return "clock_nanosleep";
    case SleepCall::Sleep: return "sleep";
  }
  return "unknown";
}

struct SleepRequest {
  SleepCall call = SleepCall::Usleep;
  ProgramClock clock = ProgramClock::Monotonic;  // the clock of an absolute time
  bool absolute = false;                         // TIMER_ABSTIME: `ns` is a time of `clock`
  std::int64_t ns = 0;                           // the length (0 or more), or the time, in ns
  std::uint64_t micros = 0;                      // usleep's argument, for the log
  // For an absolute time: the calling thread's last reading of `clock` through
  // clock_gettime (a program usually reads the clock and adds its interval), if any.
  bool readClock = false;
  std::int64_t lastReading = 0;
  // And the time of the backend's own clock at that reading (Backend::modeTime), if
  // it keeps one: a deadline then lies as far after that time as after the reading.
  bool readingHasModeTime = false;
  std::int64_t readingModeTime = 0;
};

}  // namespace boardsim
