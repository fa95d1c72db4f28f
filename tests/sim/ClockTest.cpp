// The time modes: real pauses, --speed and the virtual per-thread clocks of
// --no-wait with the coupling of a converting thread to a DAC-writing thread.
#include "SpiRequests.h"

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
  other.join();
  ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
  const auto log = calls();
  ASSERT_EQ(log.size(), 6U);
  EXPECT_EQ(log[0].get("t"), "0.000000");
  EXPECT_EQ(log[1].get("t"), "0.001500");
  EXPECT_EQ(log[2].get("t"), "4294.968795");
  EXPECT_EQ(log[3].get("t"), "4294.969045");
  EXPECT_EQ(log[3].get("thread"), "2");
  EXPECT_EQ(log[5].get("t"), "4294.968795");
  EXPECT_EQ(log[5].get("thread"), "1");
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
