// The rc circuit's response to steps of DAC output B, against the first-order
// low-pass formula, sampled on the virtual clock (--no-wait).
#include "SpiRequests.h"

#include <cmath>

namespace {

struct RcCase {
  double tauMs;
};
void PrintTo(const RcCase& c, std::ostream* os) { *os << "tau " << c.tauMs << " ms"; }

class RcCircuit : public Fixture, public ::testing::WithParamInterface<RcCase> {};

// Output B: gain 1, on, code 4000 = 2.0 V; then code 0.
const std::vector<std::uint8_t> kBTwoVolts = {0xBF, 0xA0};
const std::vector<std::uint8_t> kBZero = {0xB0, 0x00};
constexpr double kHigh = 2.0;
constexpr unsigned kSampleMicros = 500;
constexpr int kSamples = 60;
constexpr int kStepDownSample = 20;  // output B back to 0 V before this sample

TEST_P(RcCircuit, StepResponseFollowsTheFormula) {
  const double tau = GetParam().tauMs * 1e-3;
  configure("--no-wait --circuit rc:" + std::to_string(GetParam().tauMs));
  const int dac = openNode(kDacNode);
  const int adc = openNode(kAdcNode);
  ASSERT_GE(dac, 0);
  ASSERT_GE(adc, 0);
  ASSERT_EQ(transfer(dac, kBTwoVolts, false).result, 2);  // at t = 0
  const double tDown = kStepDownSample * kSampleMicros * 1e-6;
  const double atDown = kHigh * (1.0 - std::exp(-tDown / tau));
  for (int i = 0; i < kSamples; ++i) {
    if (i == kStepDownSample) {
      ASSERT_EQ(transfer(dac, kBZero, false).result, 2);
    }
    ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
    ::usleep(kSampleMicros);
  }
  const auto log = transfers();
  int sample = 0;
  for (const auto& e : log) {
    if (e.get("node") != "spidev0.0") continue;
    const double t = sample * kSampleMicros * 1e-6;
    const double expected = t < tDown ? kHigh * (1.0 - std::exp(-t / tau)) : atDown * std::exp(-(t - tDown) / tau);
    EXPECT_NEAR(std::stod(e.get("volts_in")), expected, 1e-6) << "sample " << sample << " tau " << tau;
    const double code = static_cast<double>(*e.number("code"));
    EXPECT_NEAR(code, std::floor(expected / kAdcStep), 1.0) << "sample " << sample;
    ++sample;
  }
  EXPECT_EQ(sample, kSamples);
}

INSTANTIATE_TEST_SUITE_P(TimeConstants, RcCircuit, ::testing::Values(RcCase{1.0}, RcCase{5.0}, RcCase{20.0}));

class Circuits : public Fixture {};

TEST_F(Circuits, OpenCircuitIgnoresTheDac) {
  configure("--no-wait --circuit open --open-volts 0.5");
  const int dac = openNode(kDacNode);
  const int adc = openNode(kAdcNode);
  ASSERT_EQ(transfer(dac, kBTwoVolts, false).result, 2);
  const Reply r = transfer(adc, {0x01, 0x80, 0x00});
  // 0.5 V / (3.3 V / 4096) = 620.6
  EXPECT_EQ(((r.rx[1] & 0x0F) << 8) | r.rx[2], 620);
}

TEST_F(Circuits, ConfigureStartsTheCircuitAndOutputsAnew) {
  configure("--no-wait --circuit wire");
  const int dac = openNode(kDacNode);
  const int adc = openNode(kAdcNode);
  ASSERT_EQ(transfer(dac, kBTwoVolts, false).result, 2);
  configure("--no-wait --circuit rc:1");
  // The descriptors stay valid; output B is back at 0 V, so is the capacitor.
  const Reply r = transfer(adc, {0x01, 0x80, 0x00});
  ASSERT_EQ(r.result, 3);
  EXPECT_EQ(((r.rx[1] & 0x0F) << 8) | r.rx[2], 0);
}

TEST_F(Circuits, BadCircuitsAreRefusedAndTheOldOneStays) {
  configure("--no-wait --open-volts 1.65");
  for (const char* bad : {"--circuit rc:", "--circuit rc:abc", "--circuit rc:0", "--circuit rc:-2",
                          "--circuit codes:", "--circuit codes:/nonexistent/codes.txt", "--circuit short",
                          "--open-volts x", "--speed 0", "--noise -1", "--no-wait --speed 2", "--bogus"}) {
    EXPECT_EQ(boardsim_configure(bad), -1) << bad;
  }
  const auto path = dir_ / "bad-codes.txt";
  std::ofstream(path) << "1 2 4096\n";
  EXPECT_EQ(boardsim_configure(("--circuit codes:" + path.string()).c_str()), -1);
  std::ofstream(path) << "\n";
  EXPECT_EQ(boardsim_configure(("--circuit codes:" + path.string()).c_str()), -1) << "no code";
  const int adc = openNode(kAdcNode);
  const Reply r = transfer(adc, {0x01, 0x80, 0x00});
  EXPECT_EQ(((r.rx[1] & 0x0F) << 8) | r.rx[2], 2048);
}

}  // namespace
