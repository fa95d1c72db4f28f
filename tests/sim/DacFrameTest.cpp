// The DAC's reading of hand-worked write frames, and what the log shows of them.
#include "SpiRequests.h"

namespace {

struct DacCase {
  std::vector<std::uint8_t> tx;
  const char* output;
  const char* gain;
  const char* enable;
  unsigned code;
  const char* volts;
};
void PrintTo(const DacCase& c, std::ostream* os) { *os << hexBytes(c.tx); }

class DacFrames : public Fixture, public ::testing::WithParamInterface<DacCase> {};

TEST_P(DacFrames, DecodesOutputGainEnableAndCode) {
  const DacCase& c = GetParam();
  configure("--no-wait");
  const int fd = openNode(kDacNode);
  ASSERT_GE(fd, 0);
  const Reply r = transfer(fd, c.tx, false, 20000000);
  ASSERT_EQ(r.result, static_cast<int>(c.tx.size()));
  const auto log = transfers();
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log[0].get("output"), c.output);
  EXPECT_EQ(log[0].get("gain"), c.gain);
  EXPECT_EQ(log[0].get("enable"), c.enable);
  EXPECT_EQ(log[0].number("code"), c.code);
  EXPECT_EQ(log[0].get("volts"), c.volts);
  EXPECT_FALSE(log[0].has("rx")) << "no receive buffer, no rx";
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DacFrames,
    ::testing::Values(
        DacCase{{0x30, 0x00}, "A", "1", "1", 0, "0.000000"},
        // 0011 1111 1010 0000: A, gain 1, on, 0xFA0 = 4000 -> 2.048 x 4000/4096
        DacCase{{0x3F, 0xA0}, "A", "1", "1", 4000, "2.000000"},
        // 1001 0011 1110 1000: B, gain 2, on, 0x3E8 = 1000 -> 2 x 2.048 x 1000/4096
        DacCase{{0x93, 0xE8}, "B", "2", "1", 1000, "1.000000"},
        DacCase{{0xBF, 0xFF}, "B", "1", "1", 4095, "2.047500"},
        // Output enable 0 shuts the output down.
        DacCase{{0x80, 0x64}, "B", "2", "0", 100, "0.000000"},
        // Bit 14 is ignored.
        DacCase{{0x70, 0x01}, "A", "1", "1", 1, "0.000500"},
        // Clocks after the 16th are ignored.
        DacCase{{0xB0, 0x64, 0xFF}, "B", "1", "1", 100, "0.050000"}));

class DacOutputs : public Fixture {};

TEST_F(DacOutputs, ShortFrameIsDropped) {
  configure("--no-wait --circuit wire");
  const int dac = openNode(kDacNode);
  const int adc = openNode(kAdcNode);
  ASSERT_GE(dac, 0);
  ASSERT_GE(adc, 0);
  ASSERT_EQ(transfer(dac, {0xB0, 0x64}, false).result, 2);  // B = 0.05 V
  ASSERT_EQ(transfer(dac, {0xBF}, false).result, 1);        // 8 clocks only
  const auto log = transfers();
  ASSERT_EQ(log.size(), 2U);
  EXPECT_EQ(log[1].get("frame"), "short");
  const Reply r = transfer(adc, {0x01, 0x80, 0x00});
  // 0.05 V / (3.3 V / 4096) = 62.06: code 62
  EXPECT_EQ(((r.rx[1] & 0x0F) << 8) | r.rx[2], 62);
}

TEST_F(DacOutputs, EachOutputHoldsItsVoltageAndOnlyBReachesTheAdc) {
  configure("--no-wait --circuit wire");
  const int dac = openNode(kDacNode);
  const int adc = openNode(kAdcNode);
  ASSERT_GE(dac, 0);
  ASSERT_GE(adc, 0);
  auto adcCode = [&] {
    const Reply r = transfer(adc, {0x01, 0x80, 0x00});
    return ((r.rx[1] & 0x0F) << 8) | r.rx[2];
  };
  EXPECT_EQ(adcCode(), 0) << "output B starts at 0 V";
  ASSERT_EQ(transfer(dac, {0x93, 0xE8}, false).result, 2);  // B = 1.0 V
  // 1.0 V / (3.3 V / 4096) = 1241.2
  EXPECT_EQ(adcCode(), 1241);
  ASSERT_EQ(transfer(dac, {0x3F, 0xA0}, false).result, 2);  // A = 2.0 V
  EXPECT_EQ(adcCode(), 1241);
  EXPECT_EQ(adcCode(), 1241);
  ASSERT_EQ(transfer(dac, {0x80, 0x00}, false).result, 2);  // B shut down
  EXPECT_EQ(adcCode(), 0);
}

TEST_F(DacOutputs, ReceiveBufferOnTheDacNodeIsNotDriven) {
  configure("--no-wait");
  const int dac = openNode(kDacNode);
  ASSERT_GE(dac, 0);
  const Reply r = transfer(dac, {0x30, 0x00}, true);
  EXPECT_EQ(hexBytes(r.rx), "ff:ff");
}

}  // namespace
