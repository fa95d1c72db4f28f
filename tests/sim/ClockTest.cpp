// The time modes: real pauses, --speed and the virtual per-thread clocks of
// --no-wait with the coupling of a converting thread to a DAC-writing thread.
#include "SpiRequests.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

double seconds(const simlog::Entry& e) { return std::stod(e.get("t")); }

class VirtualClock : public Fixture {};

TEST_F(VirtualClock, PausesAdvanceOnlyTheCallersClock) {
  configure("--no-wait");
  const int adc = openNode(kAdcNode);
  ASSERT_GE(adc, 0);
  ::usleep(1500);
  ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
  ::usleep(4294967295U);  // the longest pause the program can ask for: returns at once
  ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
  std::thread other([] {
    // Starts at its parent's clock; its own pause does not move the parent's.
    ::usleep(250);
    const int fd = ::open(kDacNode, O_RDWR);
    ::close(fd);
  });
  ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
  other.join();
  // Joining waits for the thread's end: the parent's clock moves on to the child's.
  ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
  const auto log = calls();
  ASSERT_EQ(log.size(), 7U);
  EXPECT_EQ(log[0].get("t"), "0.000000000");
  EXPECT_EQ(log[1].get("t"), "0.001500000");
  EXPECT_EQ(log[2].get("t"), "4294.968795000");
  // The two threads' lines interleave as the host ran them.
  std::vector<std::string> parent, child;
  for (std::size_t i = 3; i < log.size(); ++i) {
    (log[i].get("thread") == "1" ? parent : child).push_back(log[i].get("call") + "@" + log[i].get("t"));
  }
  EXPECT_EQ(child, (std::vector<std::string>{"open@4294.969045000", "close@4294.969045000"}));
  EXPECT_EQ(parent, (std::vector<std::string>{"ioctl@4294.968795000", "ioctl@4294.969045000"}));
}

// measure's runs: each run's generator is joined before the next run starts. Run 1's
// generator (A) sets 1000 and, 5 ms later, 2000; its sampler stops after 1 ms. Run 2's
// generator (B) sets 3000 at once, and its sampler converts 4.5 ms after its start,
// over a wire. Had run 2 begun at the sampler's own 1 ms rather than at A's end, that
// conversion would fall after A's value 2000 in virtual time, and see it.
TEST_F(VirtualClock, ARunAfterAJoinStartsWhereTheJoinedThreadEnded) {
  for (const char* options : {"--no-wait --circuit wire", "--no-wait --circuit wire --timing pi"}) {
    SCOPED_TRACE(options);
    configure(options);
    auto generator = [](std::initializer_list<int> codes, unsigned pauseMicros) {
      return std::thread([codes = std::vector<int>(codes), pauseMicros] {
        const int dac = ::open(kDacNode, O_RDWR);
        for (int code : codes) {
          transfer(dac, {static_cast<std::uint8_t>(0xB0 | (code >> 8)), static_cast<std::uint8_t>(code & 0xFF)},
                   false, 20000000);
          ::usleep(pauseMicros);
        }
        ::close(dac);
      });
    };
    std::thread a = generator({1000, 2000}, 5000);
    int adc = ::open(kAdcNode, O_RDWR);
    ::usleep(1000);
    ::close(adc);
    a.join();
    std::thread b = generator({3000}, 10000);
    adc = ::open(kAdcNode, O_RDWR);
    ::usleep(4500);
    const Reply r = transfer(adc, {0x01, 0x80, 0x00});
    ::close(adc);
    b.join();
    const int code = ((r.rx[1] & 0x0F) << 8) | r.rx[2];
    EXPECT_EQ(code, static_cast<int>(std::floor(3000 * kDacStep / kAdcStep + 1e-9)));
    // Every call of run 2 lies after every call of run 1's generator.
    double endOfA = 0, startOfRun2 = 1e9;
    for (const auto& e : calls()) {
      if (e.get("thread") == "2") endOfA = std::max(endOfA, seconds(e));
      if (e.get("thread") == "3" || (e.get("thread") == "1" && e.get("call") == "ioctl")) {
        startOfRun2 = std::min(startOfRun2, seconds(e));
      }
    }
    EXPECT_GE(startOfRun2, endOfA);
  }
}

// A generator thread sets output B every 1000 us while the main thread converts
// every 300 us, both starting together at t = 0, over a wire. Each conversion must
// see the value set at the same virtual time, whatever the real interleaving; a
// value set at the very time of a conversion counts.
TEST_F(VirtualClock, ConversionSeesTheOutputSetAtTheSameVirtualTime) {
  constexpr int kValues = 20;
  constexpr unsigned kValueMicros = 1000;
  constexpr int kSamples = 70;
  constexpr unsigned kSampleMicros = 300;
  auto dacCode = [](int k) { return 100 * (k + 1); };
  for (int round = 0; round < 10; ++round) {
    configure("--no-wait --circuit wire");
    std::thread generator([&] {
      const int dac = ::open(kDacNode, O_RDWR);
      for (int k = 0; k < kValues; ++k) {
        const int code = dacCode(k);
        // output B, gain 1, on
        transfer(dac, {static_cast<std::uint8_t>(0xB0 | (code >> 8)), static_cast<std::uint8_t>(code & 0xFF)},
                 false);
        ::usleep(kValueMicros);
      }
      ::close(dac);
    });
    const int adc = ::open(kAdcNode, O_RDWR);
    std::vector<int> seen;
    for (int i = 0; i < kSamples; ++i) {
      const Reply r = transfer(adc, {0x01, 0x80, 0x00});
      seen.push_back(((r.rx[1] & 0x0F) << 8) | r.rx[2]);
      ::usleep(kSampleMicros);
    }
    ::close(adc);
    generator.join();
    for (int i = 0; i < kSamples; ++i) {
      const int k = std::min(kValues - 1, static_cast<int>(i * kSampleMicros / kValueMicros));
      const double volts = dacCode(k) * kDacStep;
      ASSERT_EQ(seen[i], static_cast<int>(std::floor(volts / kAdcStep + 1e-9)))
          << "round " << round << " sample " << i << " at " << i * kSampleMicros << " us";
    }
  }
}

// Real pauses: a pause of P us sleeps P / N us, and the log's clock runs N times
// faster than real time. Only bounds that a slow machine cannot break are checked.
struct SpeedCase {
  const char* options;
  double speed;
};
void PrintTo(const SpeedCase& c, std::ostream* os) { *os << "speed " << c.speed; }

class RealClock : public Fixture, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(RealClock, PausesAreDividedAndTheClockScaled) {
  constexpr unsigned kPauseMicros = 20000;
  configure(GetParam().options);
  const double speed = GetParam().speed;
  const int adc = openNode(kAdcNode);
  ASSERT_GE(adc, 0);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
  ::usleep(kPauseMicros);
  ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
  const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  const auto log = transfers();
  ASSERT_EQ(log.size(), 2U);
  const double logged = seconds(log[1]) - seconds(log[0]);
  EXPECT_GE(real, kPauseMicros * 1e-6 / speed * 0.999);
  EXPECT_GE(logged, kPauseMicros * 1e-6 - 2e-6);
  EXPECT_LE(logged, real * speed + 2e-6);
}

INSTANTIATE_TEST_SUITE_P(Speeds, RealClock,
                         ::testing::Values(SpeedCase{"", 1.0}, SpeedCase{"--speed 0.25", 0.25},
                                           SpeedCase{"--speed 10", 10.0}));

}  // namespace

namespace {

std::int64_t clockNanos(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// clock_gettime shows the thread's virtual time only when asked; every sleep
// advances that time, an absolute one to its deadline.
TEST_F(VirtualClock, ClockGettimeFollowsTheSleepsOnlyWithTheVirtualClock) {
  struct Case {
    const char* options;
    clockid_t clock;
    bool virtualised;
  };
  const Case cases[] = {
      {"--no-wait --virtual-clock", CLOCK_MONOTONIC, true},
      {"--no-wait --virtual-clock", CLOCK_REALTIME, true},
      {"--no-wait", CLOCK_MONOTONIC, false},
      {"--no-wait", CLOCK_REALTIME, false},
  };
  constexpr std::int64_t kSecond = 1000000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options) + (c.clock == CLOCK_MONOTONIC ? " monotonic" : " realtime"));
    configure(c.options);
    const std::int64_t start = clockNanos(c.clock);
    ::usleep(10000000);                           // 10 s
    const timespec ten{10, 0};
    ASSERT_EQ(::nanosleep(&ten, nullptr), 0);     // 20 s
    ASSERT_EQ(::clock_nanosleep(CLOCK_MONOTONIC, 0, &ten, nullptr), 0);  // 30 s
    ASSERT_EQ(::sleep(10), 0U);                   // 40 s
    const std::int64_t after = clockNanos(c.clock);
    if (c.virtualised) {
      EXPECT_EQ(after - start, 40 * kSecond);
      // To an absolute deadline of the same clock, and not back for one that has passed.
      const timespec deadline{static_cast<time_t>((after + 5 * kSecond) / kSecond),
                              static_cast<long>((after + 5 * kSecond) % kSecond)};
      ASSERT_EQ(::clock_nanosleep(c.clock, TIMER_ABSTIME, &deadline, nullptr), 0);
      EXPECT_EQ(clockNanos(c.clock) - start, 45 * kSecond);
      ASSERT_EQ(::clock_nanosleep(c.clock, TIMER_ABSTIME, &deadline, nullptr), 0);
      EXPECT_EQ(clockNanos(c.clock) - start, 45 * kSecond);
    } else {
      // The host's clock: the 40 s of pauses took no real time.
      EXPECT_LT(after - start, 40 * kSecond);
    }
  }
}

TEST_F(VirtualClock, InvalidSleepsFailWithoutPausing) {
  configure("--no-wait --virtual-clock");
  const std::int64_t start = clockNanos(CLOCK_MONOTONIC);
  struct Case {
    timespec request;
    bool absolute;
  };
  const Case cases[] = {
      {{0, 1000000000}, false},
      {{0, -1}, false},
      {{-1, 0}, false},
      {{0, 1000000000}, true},
      {{-1, 0}, true},  // the kernel refuses a negative absolute time too
  };
  for (const auto& c : cases) {
    timespec left{7, 7};
    errno = 0;
    if (!c.absolute) {
      EXPECT_EQ(::nanosleep(&c.request, &left), -1);
      EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(::clock_nanosleep(CLOCK_MONOTONIC, c.absolute ? TIMER_ABSTIME : 0, &c.request, &left), EINVAL);
    EXPECT_EQ(left.tv_sec, 7);
  }
  EXPECT_EQ(clockNanos(CLOCK_MONOTONIC), start);
}

// Centuries of virtual pauses: the clock stops at its largest time, it never wraps
// to a negative one.
TEST_F(VirtualClock, TheVirtualClockSaturates) {
  configure("--no-wait --virtual-clock");
  const int adc = openNode(kAdcNode);
  ASSERT_GE(adc, 0);
  std::int64_t before = clockNanos(CLOCK_MONOTONIC);
  for (int i = 0; i < 4; ++i) {  // 136 years each
    ASSERT_EQ(::sleep(4294967295U), 0U);
    const std::int64_t after = clockNanos(CLOCK_MONOTONIC);
    EXPECT_GE(after, before) << i;
    before = after;
  }
  EXPECT_EQ(before, INT64_MAX);
  ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
  const auto log = transfers();
  ASSERT_EQ(log.size(), 1U);
  EXPECT_GT(seconds(log[0]), 9.2e9);
}

// A cyclictest-like loop that reads the host's clock once and sleeps to deadlines one
// interval apart (clock_nanosleep with TIMER_ABSTIME), without --virtual-clock: in
// every mode whose clock differs from the host's, the k-th deadline still falls at
// k intervals on the board's clock (from the first conversion, just after the
// reading), where it fell at k (k + 1) / 2 intervals when each deadline was taken as
// a pause from the reading. Real time gets half an interval of slack either way for
// the host (the time from the reading to that conversion, a late wake-up).
struct DeadlineCase {
  const char* options;
  std::int64_t intervalNs;  // of the program's clock
  bool exact;               // virtual time: within the modelled wake-up latency
};
void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.options; }

class AbsoluteDeadlines : public Fixture, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(AbsoluteDeadlines, StayOneIntervalApart) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer this test's clock readings do not carry the board's time (its
  // runtime intercepts clock_gettime); why is not yet understood. The other stages run it.
  GTEST_SKIP() << "clock readings under AddressSanitizer carry no board time";
#endif
  const DeadlineCase& c = GetParam();
  configure(c.options);
  const int adc = openNode(kAdcNode);
  ASSERT_GE(adc, 0);
  constexpr int kDeadlines = 6;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
  for (int k = 0; k < kDeadlines; ++k) {
    const std::int64_t ns = static_cast<std::int64_t>(next.tv_nsec) + c.intervalNs;
    next.tv_sec += static_cast<time_t>(ns / 1000000000);
    next.tv_nsec = static_cast<long>(ns % 1000000000);
    ASSERT_EQ(::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr), 0);
    ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
  }
  const auto log = transfers();
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kDeadlines + 1));
  const double interval = static_cast<double>(c.intervalNs) * 1e-9;
  const double slack = c.exact ? 1e-3 : interval / 2;
  for (int k = 1; k <= kDeadlines; ++k) {
    const double since = seconds(log[k]) - seconds(log[0]);
    EXPECT_GE(since, k * interval - slack) << "deadline " << k;
    EXPECT_LE(since, k * interval + slack) << "deadline " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, AbsoluteDeadlines,
                         ::testing::Values(DeadlineCase{"--no-wait", 10000000, true},
                                           DeadlineCase{"--no-wait --timing pi", 10000000, true},
                                           DeadlineCase{"--no-wait --call-cost 500", 10000000, true},
                                           DeadlineCase{"--speed 10", 200000000, false},
                                           DeadlineCase{"--speed 1 --timing pi", 20000000, false}));

// The cost model in virtual time: a call costs its fixed part before it reaches the
// board and its bits after; a sleep ends late by the wake-up latency.
TEST_F(VirtualClock, CallsAndSleepsTakeTheModelledTime) {
  configure("--no-wait --call-cost 10 --wake-latency 5");
  const int adc = openNode(kAdcNode);  // 10 us
  ASSERT_GE(adc, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);  // 10 us + 21.819 us
    ::usleep(1000);                                          // 1005 us
  }
  const auto log = transfers();
  ASSERT_EQ(log.size(), 3U);
  // Each conversion's call starts 1036.819 us after the one before.
  const char* expected[] = {"0.000010000", "0.001046819", "0.002083638"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(log[i].get("t"), expected[i]) << i;
  // With a cost model the sleeps of a thread that holds a node are logged too.
  int pauses = 0;
  for (const auto& e : calls()) {
    if (e.get("call") != "usleep") continue;
    ++pauses;
    EXPECT_EQ(e.get("micros"), "1000");
    EXPECT_EQ(e.get("late_ns"), "5000");
    EXPECT_EQ(e.get("node"), "spidev0.0");
  }
  EXPECT_EQ(pauses, 3);
}

// With a core clock a transfer's bits take their time at the clock the Pi's controller
// gives: 1.1 MHz asked, 250 MHz / 228 = 1096491 Hz given, 24 bits in 21889 ns; the log
// has both clocks. --core-clock overrides the preset's, in either order; 0 asks for none.
TEST_F(VirtualClock, TransfersTakeTheirBitsAtTheClockThePiGives) {
  const struct {
    const char* options;
    const char* effective;  // effective_hz=, "" for none
    const char* second;     // t= of the second: the open, the call, the bits and the pause
  } cases[] = {
      {"--no-wait --call-cost 10 --core-clock 250000000", "1096491", "0.001041889"},
      {"--no-wait --core-clock 400000000 --timing pi --call-cost 10 --wake-latency 0", "1098901", "0.001041841"},
      {"--no-wait --timing pi --core-clock 0 --call-cost 10 --wake-latency 0", "", "0.001041819"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    configure(c.options);
    const int adc = openNode(kAdcNode);
    ASSERT_GE(adc, 0);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
      ::usleep(1000);
    }
    ::close(adc);
    const auto log = transfers();
    ASSERT_EQ(log.size(), 2U);
    EXPECT_EQ(log[0].get("clock_hz"), "1100000");
    EXPECT_EQ(log[0].get("effective_hz"), c.effective);
    EXPECT_EQ(log[1].get("t"), c.second);
  }
}

// A conversion sees the circuit after its call's fixed cost; a DAC value holds from
// the end of its call's fixed cost. Writer: open (100 us), value A from 200 us, its
// 0.8 us of bits, a 1000 us pause, value B from 1300.8 us. The converter's call at
// 1150 us samples at 1250 us (A), at 1250 us samples at 1350 us (B).
TEST_F(VirtualClock, AConversionSeesTheCircuitAtItsModelledInstant) {
  struct Case {
    unsigned convertAtMicros;
    bool seesB;
  };
  const Case cases[] = {{1150, false}, {1250, true}};
  constexpr int kCodeA = 1000;
  constexpr int kCodeB = 3000;
  for (const auto& c : cases) {
    configure("--no-wait --circuit wire --call-cost 100");
    std::thread writer([] {
      const int dac = ::open(kDacNode, O_RDWR);  // the open costs its 100 us too
      for (int code : {kCodeA, kCodeB}) {
        transfer(dac, {static_cast<std::uint8_t>(0xB0 | (code >> 8)), static_cast<std::uint8_t>(code & 0xFF)},
                    false, 20000000);
        ::usleep(1000);
      }
      ::close(dac);
    });
    // The open's own cost counts: it is converted from at entry + 100 us.
    const int adc = ::open(kAdcNode, O_RDWR);
    ::usleep(c.convertAtMicros - 100);
    const Reply r = transfer(adc, {0x01, 0x80, 0x00});
    ::close(adc);
    writer.join();
    const int code = ((r.rx[1] & 0x0F) << 8) | r.rx[2];
    const int expectedDac = c.seesB ? kCodeB : kCodeA;
    EXPECT_EQ(code, static_cast<int>(std::floor(expectedDac * kDacStep / kAdcStep + 1e-9)))
        << "conversion at " << c.convertAtMicros << " us";
  }
}

// Two threads paced by usleep as the program's sampler and generator are; the log's
// lines without the descriptor numbers.
class ModelledRun : public Fixture {
protected:
  std::vector<std::string> run(const std::string& options) {
    configure("--no-wait --circuit rc:2 " + options);
    std::thread generator([] {
      const int dac = ::open(kDacNode, O_RDWR);
      for (int k = 0; k < 60; ++k) {
        const int code = (k % 2) * 2000;
        transfer(dac, {static_cast<std::uint8_t>(0xB0 | (code >> 8)), static_cast<std::uint8_t>(code & 0xFF)},
                    false, 20000000);
        ::usleep(1000);
      }
      ::close(dac);
    });
    const int adc = ::open(kAdcNode, O_RDWR);
    for (int i = 0; i < 20; ++i) {
      transfer(adc, {0x01, 0x80, 0x00});
      ::usleep(3000);
    }
    ::close(adc);
    generator.join();
    // Each thread's lines in their order; the two threads' lines interleave in the
    // file as the host ran them.
    std::vector<std::string> lines;
    for (const char* thread : {"1", "2"}) {
      for (const auto& e : calls()) {
        if (e.get("thread") != thread) continue;
        lines.push_back("t=" + e.get("t") + " thread=" + thread + " call=" + e.get("call") + " code=" + e.get("code") +
                        " late_ns=" + e.get("late_ns") + " stall=" + e.get("stall"));
      }
    }
    return lines;
  }
  static std::vector<std::string> stalls(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.size() >= 8 && l.compare(l.size() - 8, 8, " stall=1") == 0) out.push_back(l);
    }
    return out;
  }
};

TEST_F(ModelledRun, RepeatsForASeedAndChangesWithIt) {
  const auto first = run("--timing pi --seed 3");
  EXPECT_EQ(run("--timing pi --seed 3"), first);
  EXPECT_NE(run("--timing pi --seed 4"), first);
  EXPECT_TRUE(stalls(first).empty()) << "the preset has no stalls";
}

TEST_F(ModelledRun, StallsShowInTheLog) {
  // 5 ms stalls at 50 a second over about 80 pauses of 1 to 3 ms: a handful stall.
  const auto stalled = stalls(run("--timing pi --stall 5@50"));
  EXPECT_GT(stalled.size(), 0U);
  EXPECT_LT(stalled.size(), 30U);
  for (const auto& l : stalled) {
    const auto at = l.find("late_ns=") + 8;
    EXPECT_GE(std::stoll(l.substr(at)), 5000000) << l;
  }
}

TEST_F(ModelledRun, ExplicitFiguresOverrideThePresetInAnyOrder) {
  EXPECT_EQ(run("--wake-latency 1 --core-clock 0 --timing pi --call-cost 0"), run("--timing none --wake-latency 1"));
}

}  // namespace
