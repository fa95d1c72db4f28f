#include "CostModel.h"

#include "Numbers.h"

#include <cmath>

namespace boardsim {
namespace {

constexpr double kNanosPerMicroD = 1e3;
constexpr double kNanosPerMilliD = 1e6;
constexpr double kNanosPerSecondD = 1e9;
constexpr int kBitsPerByte = 8;
// No option value of a time may exceed an hour: more is a typing error, and keeps
// every sum of them far from the range of Nanos.
constexpr double kLongestNanos = 3600.0 * kNanosPerSecondD;

// Raspberry Pi 3/4 under Raspberry Pi OS: an ioctl on spidev costs about 10 to 15 us
// before and after the bits; a relative sleep of a normal thread ends about 50 us
// late from the default timer slack, plus the wake-up itself.
constexpr Nanos kPiCallCost = 12000;
constexpr Nanos kPiWakeFixed = 60000;
constexpr Nanos kPiWakeRandomMean = 15000;
// The VideoCore's core clock that feeds the SPI controller, at its default on the Pi 3
// and 4 (core_freq=250 in config.txt; it follows changes of the core clock, which a
// fixed core_freq prevents).
constexpr std::uint32_t kPiCoreClockHz = 250000000;
// The controller's clock divider (CDIV): even, 2 to 65536, where 0 in the register
// stands for 65536.
constexpr std::uint64_t kSmallestDivisor = 2;
constexpr std::uint64_t kLargestDivisor = 65536;
constexpr double kLowestCoreClockHz = 1e6;
constexpr double kHighestCoreClockHz = 4e9;

// A time in `unit` ns per unit, 0 or more and at most an hour.
bool parseTime(const std::string& text, double unit, Nanos& out) {
  double v = 0.0;
  if (!parseNumber(text, v) || v < 0.0 || v * unit > kLongestNanos) return false;
  out = static_cast<Nanos>(std::llround(v * unit));
  return true;
}

}  // namespace

CostModel piTiming() {
  CostModel m;
  m.callCost = kPiCallCost;
  m.wakeFixed = kPiWakeFixed;
  m.wakeRandomMean = kPiWakeRandomMean;
  m.coreClockHz = kPiCoreClockHz;
  return m;
}

std::uint32_t effectiveClockHz(std::uint32_t requestedHz, std::uint32_t coreClockHz) {
  if (coreClockHz == 0 || requestedHz == 0) return requestedHz;
  const std::uint64_t core = coreClockHz;
  std::uint64_t divisor = (core + requestedHz - 1) / requestedHz;  // at most the request
  divisor += divisor % 2;
  if (divisor < kSmallestDivisor) divisor = kSmallestDivisor;
  if (divisor > kLargestDivisor) divisor = kLargestDivisor;
  return static_cast<std::uint32_t>(core / divisor);
}

Nanos wireNanos(std::uint64_t bytes, std::uint32_t clockHz) {
  if (clockHz == 0) return 0;
  const std::uint64_t bits = bytes * kBitsPerByte;
  const std::uint64_t scaled = bits * 1000000000ULL;
  return static_cast<Nanos>((scaled + clockHz - 1) / clockHz);
}

std::string parseTimingPreset(const std::string& value, CostModel& model) {
  if (value == "none") {
    model = CostModel{};
  } else if (value == "pi") {
    model = piTiming();
  } else {
    return "none or pi";
  }
  return {};
}

std::string parseCallCost(const std::string& value, Nanos& cost) {
  if (!parseTime(value, kNanosPerMicroD, cost)) return "a time in us, 0 or more";
  return {};
}

std::string parseWakeLatency(const std::string& value, Nanos& fixed, Nanos& randomMean) {
  const auto plus = value.find('+');
  Nanos f = 0;
  Nanos r = 0;
  const bool ok = plus == std::string::npos
                      ? parseTime(value, kNanosPerMicroD, f)
                      : parseTime(value.substr(0, plus), kNanosPerMicroD, f) &&
                            parseTime(value.substr(plus + 1), kNanosPerMicroD, r);
  if (!ok) return "FIXED_US or FIXED_US+RANDOM_US, times in us, 0 or more";
  fixed = f;
  randomMean = r;
  return {};
}

std::string parseStall(const std::string& value, Nanos& length, double& perSecond) {
  constexpr const char* kExpected = "0, or MS@PER_S: stalls of MS ms, PER_S a second on average";
  if (value == "0") {
    length = 0;
    perSecond = 0.0;
    return {};
  }
  const auto at = value.find('@');
  if (at == std::string::npos) return kExpected;
  Nanos l = 0;
  double rate = 0.0;
  if (!parseTime(value.substr(0, at), kNanosPerMilliD, l) || l == 0 || !parseNumber(value.substr(at + 1), rate) ||
      !(rate > 0.0) || rate > 1e6) {
    return kExpected;
  }
  length = l;
  perSecond = rate;
  return {};
}

std::string parseCoreClock(const std::string& value, std::uint32_t& hz) {
  double v = 0.0;
  if (!parseNumber(value, v) || !(v == 0.0 || (v >= kLowestCoreClockHz && v <= kHighestCoreClockHz)) ||
      v != std::floor(v)) {
    return "a whole number of Hz, 1000000 to 4000000000, or 0 for none";
  }
  hz = static_cast<std::uint32_t>(v);
  return {};
}

void WakeRandom::seed(std::uint64_t seed, int thread) {
  state_ = seed ^ (0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(thread + 1));
  seeded_ = true;
}

double WakeRandom::uniform() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // 53 random bits, shifted off 0 so that log() below stays finite.
  return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
}

Nanos WakeRandom::lateness(const CostModel& model, Nanos pauseNs, bool& stalled) {
  stalled = false;
  if (pauseNs <= 0) return 0;
  Nanos late = model.wakeFixed;
  if (model.wakeRandomMean > 0) {
    late += static_cast<Nanos>(std::llround(-std::log(uniform()) * static_cast<double>(model.wakeRandomMean)));
  }
  if (model.stallLength > 0 && model.stallsPerSecond > 0.0) {
    // A Poisson process over the pause: the chance of at least one stall in it.
    const double seconds = static_cast<double>(pauseNs + late) / kNanosPerSecondD;
    const double chance = 1.0 - std::exp(-model.stallsPerSecond * seconds);
    if (uniform() < chance) {
      late += model.stallLength;
      stalled = true;
    }
  }
  return late;
}

}  // namespace boardsim
