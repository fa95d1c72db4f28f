#include "acquisition/Pacing.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace {

struct IntervalCase {
  std::int32_t periodMs;
  std::int32_t divisor;
  double intervalMs;
};

TEST(Pacing, IntervalIsTheTruncatedIntegerQuotient) {
  const std::vector<IntervalCase> cases = {
      {1000, 100, 10.0},       {1000, 256, 3.0},        {50, 100, 0.0},        {99, 100, 0.0},
      {-1000, 100, -10.0},     {-99, 100, 0.0},         {100000000, 100, 1000000.0},
      {2147483647, 100, 21474836.0},                    {-2147483647 - 1, 256, -8388608.0},
      {999, 1000, 0.0},        {1999, 1000, 1.0},       {5000, 1000, 5.0},     {-2500, 1000, -2.0},
      {2147483647, 1000, 2147483.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.periodMs) + " / " + std::to_string(c.divisor));
    const double interval = acquisition::pacingIntervalMs(c.periodMs, c.divisor);
    EXPECT_EQ(interval, c.intervalMs);
    EXPECT_FALSE(std::signbit(interval) && interval == 0.0) << "a zero interval must print as 0, not -0";
  }
}

struct PauseCase {
  double intervalMs;
  std::uint32_t pauseUs;
};

TEST(Pacing, PauseIsTheIntervalInMicrosecondsTruncatedAndCapped) {
  const std::vector<PauseCase> cases = {
      {0.0, 0},
      {-0.0, 0},
      {-10.0, 0},
      {-2147483648.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {0.0015, 1},  // 1.5 us: the fraction is dropped
      {3.0, 3000},
      {1000000.0, 1000000000U},
      {2147483.0, 2147483000U},
      {4294967.0, 4294967000U},
      {4294967.295, acquisition::kMaxPauseMicroseconds},
      {21474836.0, acquisition::kMaxPauseMicroseconds},
      {std::numeric_limits<double>::infinity(), acquisition::kMaxPauseMicroseconds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intervalMs);
    EXPECT_EQ(acquisition::pauseMicroseconds(c.intervalMs), c.pauseUs);
  }
  EXPECT_EQ(acquisition::kMaxPauseMicroseconds, 4294967295U);
}

// On a thread of its own, so the test's thread keeps its slack; it starts from the default.
TEST(Pacing, TimerSlackIsLoweredToOneNanosecondOnTheCallingThread) {
  constexpr int kDefaultSlackNs = 50000;
  int before = -1;
  int after = -1;
  std::thread([&] {
    prctl(PR_SET_TIMERSLACK, kDefaultSlackNs);
    before = prctl(PR_GET_TIMERSLACK);
    acquisition::minimizeTimerSlack();
    after = prctl(PR_GET_TIMERSLACK);
  }).join();
  EXPECT_EQ(before, kDefaultSlackNs);
  EXPECT_EQ(after, 1);
}

}  // namespace
