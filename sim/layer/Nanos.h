// Times of the simulated board and of the tracer: nanoseconds.
#pragma once

#include <cstdint>

namespace boardsim {

using Nanos = std::int64_t;
inline constexpr Nanos kNanosPerMicro = 1000;

}  // namespace boardsim
