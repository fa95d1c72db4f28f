// The cost model's figures: the wire time of a frame, the option values, and the
// wake-up latencies a seed gives.
#include "CostModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using boardsim::Nanos;
using boardsim::CostModel;
using boardsim::WakeRandom;

TEST(Timing, WireTimeIsTheBitsAtTheClockRoundedUp) {
  struct Case {
    std::uint64_t bytes;
    std::uint32_t hz;
    Nanos ns;
  };
  const Case cases[] = {
      {3, 1100000, 21819},   // a conversion: 24 bits at 1.1 MHz = 21818.18 ns
      {2, 20000000, 800},    // a DAC write: 16 bits at 20 MHz
      {0, 1100000, 0},
      {1, 0, 0},             // no clock: no time
      {4096, 1, 32768000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(boardsim::wireNanos(c.bytes, c.hz), c.ns) << c.bytes << " @ " << c.hz;
}

// The kernel's spi-bcm2835 rule: the core clock over the smallest even divisor, 2 to
// 65536, that gives at most the asked clock.
TEST(Timing, EffectiveClockIsTheCoreClockOverAnEvenDivisor) {
  struct Case {
    std::uint32_t requested;
    std::uint32_t core;
    std::uint32_t effective;
  };
  const Case cases[] = {
      {1100000, 250000000, 1096491},     // the ADC's clock: divisor 228 (227.3 up, even)
      {20000000, 250000000, 17857142},   // the DAC's: 12.5 -> 13 -> 14
      {1000000, 250000000, 1000000},     // an even divisor that divides: the request itself
      {83333334, 250000000, 62500000},   // 2.99999 -> 3 -> 4
      {125000000, 250000000, 125000000}, // half the core clock: the fastest, divisor 2
      {200000000, 250000000, 125000000}, // above it: still divisor 2
      {1000, 250000000, 3814},           // below core / 65536: the slowest, 65536
      {1100000, 400000000, 1098901},     // a Pi 3's core_freq=400: divisor 364
      {1100000, 0, 1100000},             // no core clock: the asked clock
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boardsim::effectiveClockHz(c.requested, c.core), c.effective) << c.requested << " from " << c.core;
  }
  EXPECT_EQ(boardsim::piTiming().coreClockHz, 250000000U);
}

TEST(Timing, CoreClockValues) {
  const struct {
    const char* value;
    bool ok;
    std::uint32_t hz;
  } cases[] = {
      {"250000000", true, 250000000}, {"4e8", true, 400000000}, {"0", true, 0},
      {"999999", false, 0},           {"4000000001", false, 0}, {"250000000.5", false, 0},
      {"-250000000", false, 0},       {"250MHz", false, 0},     {"nan", false, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t hz = 7;
    const std::string error = boardsim::parseCoreClock(c.value, hz);
    EXPECT_EQ(error.empty(), c.ok) << c.value << ": " << error;
    if (c.ok) {
      EXPECT_EQ(hz, c.hz) << c.value;
    }
  }
}

TEST(Timing, OptionValues) {
  struct Case {
    const char* option;
    const char* value;
    bool ok;
    Nanos a;  // the cost, the fixed latency or the stall length
    Nanos b;  // the random mean
    double rate;
  };
  const Case cases[] = {
      {"call-cost", "12", true, 12000, 0, 0},
      {"call-cost", "0.5", true, 500, 0, 0},
      {"call-cost", "0", true, 0, 0, 0},
      {"call-cost", "-1", false, 0, 0, 0},
      {"call-cost", "12us", false, 0, 0, 0},
      {"call-cost", "", false, 0, 0, 0},
      {"call-cost", "nan", false, 0, 0, 0},
      {"call-cost", "1e10", false, 0, 0, 0},  // longer than an hour
      {"wake-latency", "60", true, 60000, 0, 0},
      {"wake-latency", "60+15", true, 60000, 15000, 0},
      {"wake-latency", "0+2.5", true, 0, 2500, 0},
      {"wake-latency", "60+", false, 0, 0, 0},
      {"wake-latency", "+15", false, 0, 0, 0},
      {"wake-latency", "60+-1", false, 0, 0, 0},
      {"wake-latency", "60+15+1", false, 0, 0, 0},
      {"stall", "100@0.5", true, 100000000, 0, 0.5},
      {"stall", "0", true, 0, 0, 0},
      {"stall", "100", false, 0, 0, 0},
      {"stall", "0@1", false, 0, 0, 0},
      {"stall", "100@0", false, 0, 0, 0},
      {"stall", "100@-1", false, 0, 0, 0},
      {"stall", "@1", false, 0, 0, 0},
      {"stall", "100@x", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string option = c.option;
    Nanos a = -1;
    Nanos b = -1;
    double rate = -1;
    std::string error;
    if (option == "call-cost") {
      error = boardsim::parseCallCost(c.value, a);
      b = 0;
      rate = 0;
    } else if (option == "wake-latency") {
      error = boardsim::parseWakeLatency(c.value, a, b);
      rate = 0;
    } else {
      error = boardsim::parseStall(c.value, a, rate);
      b = 0;
    }
    SCOPED_TRACE(option + " " + c.value);
    EXPECT_EQ(error.empty(), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(a, c.a);
      EXPECT_EQ(b, c.b);
      EXPECT_DOUBLE_EQ(rate, c.rate);
    }
  }
}

TEST(Timing, Presets) {
  CostModel m;
  ASSERT_EQ(boardsim::parseTimingPreset("pi", m), "");
  EXPECT_EQ(m, boardsim::piTiming());
  EXPECT_TRUE(m.active());
  ASSERT_EQ(boardsim::parseTimingPreset("none", m), "");
  EXPECT_EQ(m, CostModel{});
  EXPECT_FALSE(m.active());
  EXPECT_NE(boardsim::parseTimingPreset("pi4", m), "");
}

CostModel model(Nanos fixed, Nanos mean, Nanos stall = 0, double rate = 0) {
  CostModel m;
  m.wakeFixed = fixed;
  m.wakeRandomMean = mean;
  m.stallLength = stall;
  m.stallsPerSecond = rate;
  return m;
}

TEST(Timing, LatencyRepeatsForASeedAndDiffersBetweenThreads) {
  const CostModel m = model(60000, 15000);
  WakeRandom a, again, other;
  a.seed(7, 1);
  again.seed(7, 1);
  other.seed(7, 2);
  int same = 0;
  for (int i = 0; i < 100; ++i) {
    bool stalled = false;
    const Nanos x = a.lateness(m, 1000000, stalled);
    EXPECT_EQ(x, again.lateness(m, 1000000, stalled));
    EXPECT_GE(x, 60000);
    same += x == other.lateness(m, 1000000, stalled) ? 1 : 0;
  }
  EXPECT_LT(same, 5);
}

TEST(Timing, LatencyMeanAndStallRate) {
  // 100000 pauses of 10 ms with stalls of 50 ms at 2 a second: about 0.02 + 0.02 ...
  const Nanos pause = 10000000;
  const CostModel m = model(60000, 15000, 50000000, 2.0);
  WakeRandom r;
  r.seed(1, 1);
  constexpr int kPauses = 100000;
  double randomSum = 0;
  int stalls = 0;
  for (int i = 0; i < kPauses; ++i) {
    bool stalled = false;
    const Nanos late = r.lateness(m, pause, stalled);
    stalls += stalled ? 1 : 0;
    randomSum += static_cast<double>(late - m.wakeFixed - (stalled ? m.stallLength : 0));
  }
  EXPECT_NEAR(randomSum / kPauses, 15000.0, 300.0);
  // The chance of a stall in one pause of 10.075 ms at 2 a second.
  const double chance = 1.0 - std::exp(-2.0 * 0.010075);
  EXPECT_NEAR(static_cast<double>(stalls) / kPauses, chance, 0.002);
}

TEST(Timing, AZeroPauseIsNotLate) {
  WakeRandom r;
  r.seed(1, 1);
  bool stalled = true;
  EXPECT_EQ(r.lateness(model(60000, 15000, 1000000, 1e6), 0, stalled), 0);
  EXPECT_FALSE(stalled);
}

}  // namespace
