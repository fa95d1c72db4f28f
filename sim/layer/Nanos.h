// Times of the simulated board and of the tracer: nanoseconds.
#pragma once

#include <cstdint>

namespace boardsim {

using Nanos = std::int64_t;
inline constexpr Nanos kNanosPerMicro = 1000;
inline constexpr Nanos kNanosPerSecond = 1000000000;

// a + b, held at the ends of the range rather than wrapping: a clock that virtual
// pauses advance (centuries of them) stops at its largest time.
inline Nanos saturatedSum(Nanos a, Nanos b) {
  Nanos sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

}  // namespace boardsim
