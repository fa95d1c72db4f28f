// The C library's time structures as the sleep and clock entry points take them,
// declared here rather than taken from <time.h>: on 32-bit targets built with 64-bit
// time, <time.h> renames nanosleep, clock_nanosleep and
// clock_gettime to their 64-bit entry points, and the wrappers must define both.
#pragma once

#include "Nanos.h"

#include <cstdint>

namespace boardsim {

// struct timespec of the plain entry points: time_t and the nanoseconds are both
// `long` there (32 bits on armhf, 64 on 64-bit targets).
struct PlainTimespec {
  long tv_sec;
  long tv_nsec;
};

// struct __timespec64 of the 64-bit-time entry points of 32-bit targets (little-endian:
// the padding follows the nanoseconds).
struct Timespec64 {
  std::int64_t tv_sec;
  std::int32_t tv_nsec;
  std::int32_t padding;
};

// Whether the structure holds a time that the kernel's sleeps accept: no negative
// seconds and nanoseconds 0 .. 999999999, for a length as for an absolute time.
template <typename T>
bool validTimespec(const T& t) {
  return t.tv_nsec >= 0 && t.tv_nsec < kNanosPerSecond && t.tv_sec >= 0;
}

// The time in ns, saturated to the range of int64_t.
template <typename T>
std::int64_t timespecNanos(const T& t) {
  constexpr std::int64_t kMaxSeconds = INT64_MAX / kNanosPerSecond - 1;
  const std::int64_t sec = static_cast<std::int64_t>(t.tv_sec);
  if (sec > kMaxSeconds) return INT64_MAX;
  if (sec < -kMaxSeconds) return INT64_MIN;
  return sec * kNanosPerSecond + static_cast<std::int64_t>(t.tv_nsec);
}

template <typename T>
T nanosTimespec(std::int64_t ns) {
  T t{};
  std::int64_t sec = ns / kNanosPerSecond;
  std::int64_t rest = ns % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    --sec;
  }
  t.tv_sec = static_cast<decltype(t.tv_sec)>(sec);
  t.tv_nsec = static_cast<decltype(t.tv_nsec)>(rest);
  return t;
}

}  // namespace boardsim
