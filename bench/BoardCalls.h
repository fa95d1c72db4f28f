// What the board benchmarks (bench_usleep_floor, bench_trace_calls) ask of the board: the
// sampler's conversion (ADC channel 1, single-ended) and the generator's write (1 V on DAC
// channel 2 at gain 2), and how they read a count from their command line.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace bench {

constexpr int kUsageStatus = 2;
constexpr std::uint8_t kAdcChannel = 1;
constexpr std::uint8_t kSingleEnded = 0;
constexpr std::uint8_t kDacChannel = 2;
constexpr std::uint8_t kDacGain = 2;
constexpr double kDacVolts = 1.0;

// A whole decimal number, nothing before or after it.
inline bool parse(const char* text, unsigned long& value) {
  char* end = nullptr;
  value = std::strtoul(text, &end, 10);
  return *text != '\0' && *end == '\0';
}

}  // namespace bench
