// The ADC's answers to hand-worked frames: where the start bit falls, SGL/DIFF,
// ODD/SIGN, MSBF, the undriven bits before the null bit, and the quantiser.
#include "SpiRequests.h"

#include <cmath>

namespace {

// Layout of the reply for a code of 0xA53 (1010 0101 0011) from a codes file, so
// every bit position is visible. U = undriven (1), N = null bit (0).
struct LayoutCase {
  const char* name;
  std::vector<std::uint8_t> tx;
  std::vector<std::uint8_t> rx;
  const char* frame;  // the log's frame= value, or "" for a decoded command
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class AdcLayout : public Fixture, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(AdcLayout, AnswersTheBitsInTheirPositions) {
  const LayoutCase& c = GetParam();
  configure("--no-wait " + codes({0xA53}));
  const int fd = openNode(kAdcNode);
  ASSERT_GE(fd, 0);
  const Reply r = transfer(fd, c.tx);
  ASSERT_EQ(r.result, static_cast<int>(c.tx.size()));
  EXPECT_EQ(hexBytes(r.rx), hexBytes(c.rx));
  const auto log = transfers();
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log[0].get("tx"), hexBytes(c.tx));
  EXPECT_EQ(log[0].get("rx"), hexBytes(c.rx));
  EXPECT_EQ(log[0].get("frame"), c.frame);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, AdcLayout,
    ::testing::Values(
        // Start bit at clock 7: UUUUUUUU UUUN1010 01010011
        LayoutCase{"Standard", {0x01, 0x80, 0x00}, {0xFF, 0xEA, 0x53}, ""},
        // Same, one more byte: MSBF 0 repeats b1..b8 LSB first: 1001 0100
        LayoutCase{"StandardLsbRepeat", {0x01, 0x80, 0x00, 0x00}, {0xFF, 0xEA, 0x53, 0x94}, ""},
        // Two leading zero bytes delay everything by 16 clocks.
        LayoutCase{"LeadingZeros", {0x00, 0x00, 0x01, 0x80, 0x00}, {0xFF, 0xFF, 0xFF, 0xEA, 0x53}, ""},
        // Start bit at clock 0 (1 1 0 0 = start, SGL, ODD 0, MSBF 0):
        // UUUUN101 00101001 1 1001010 0101 0000 (b0, then b1..b11, then zeros)
        LayoutCase{"StartAtFirstClock", {0xC0, 0x00, 0x00, 0x00}, {0xF5, 0x29, 0xCA, 0x50}, ""},
        // MSBF 1: after b0 only zeros.
        LayoutCase{"MsbFirstOnly", {0xD0, 0x00, 0x00, 0x00}, {0xF5, 0x29, 0x80, 0x00}, ""},
        // A frame that ends after 16 clocks still carries the top code bits.
        LayoutCase{"CutShort", {0x01, 0x80}, {0xFF, 0xEA}, ""},
        // The start bit comes on the last clock: no command, nothing driven.
        LayoutCase{"StartTooLate", {0x00, 0x00, 0x01}, {0xFF, 0xFF, 0xFF}, "incomplete"},
        LayoutCase{"NoStartBit", {0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF}, "no-start"}),
    [](const auto& info) { return std::string(info.param.name); });

// Channel and mode selection with channel 1 at 1.65 V (code 2048 = 0x800) and
// channel 2 at 0.825 V (code 1024 = 0x400).
struct SelectCase {
  std::uint8_t command;  // byte 1 of the standard frame
  std::uint8_t replyByte1;
  std::uint8_t replyByte2;
  const char* channel;
  const char* mode;
  unsigned code;
};
void PrintTo(const SelectCase& c, std::ostream* os) { *os << "command " << static_cast<int>(c.command); }

class AdcSelect : public Fixture, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(AdcSelect, ConvertsTheChosenInput) {
  const SelectCase& c = GetParam();
  configure("--no-wait --circuit open --open-volts 1.65 --ch2-volts 0.825");
  const int fd = openNode(kAdcNode);
  ASSERT_GE(fd, 0);
  const Reply r = transfer(fd, {0x01, c.command, 0x00});
  ASSERT_EQ(r.result, 3);
  EXPECT_EQ(hexBytes(r.rx), hexBytes({0xFF, c.replyByte1, c.replyByte2}));
  const auto log = transfers();
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log[0].get("channel"), c.channel);
  EXPECT_EQ(log[0].get("mode"), c.mode);
  EXPECT_EQ(log[0].number("code"), c.code);
}

INSTANTIATE_TEST_SUITE_P(Commands, AdcSelect,
                         ::testing::Values(SelectCase{0x80, 0xE8, 0x00, "1", "single", 2048},
                                           SelectCase{0xC0, 0xE4, 0x00, "2", "single", 1024},
                                           // channel 1 - channel 2 = 0.825 V
                                           SelectCase{0x00, 0xE4, 0x00, "1", "diff", 1024},
                                           // channel 2 - channel 1 < 0: clipped to 0
                                           SelectCase{0x40, 0xE0, 0x00, "2", "diff", 0}));

// The quantiser: code k from k steps up to the next step, clipped to 0..4095.
struct QuantCase {
  double volts;
  unsigned code;
};
void PrintTo(const QuantCase& c, std::ostream* os) { *os << c.volts << " V"; }

class AdcQuantise : public Fixture, public ::testing::WithParamInterface<QuantCase> {};

TEST_P(AdcQuantise, GivesTheCodeOfTheStep) {
  const QuantCase& c = GetParam();
  char option[96];
  std::snprintf(option, sizeof option, "--no-wait --open-volts %.17g", c.volts);
  configure(option);
  const int fd = openNode(kAdcNode);
  ASSERT_GE(fd, 0);
  const Reply r = transfer(fd, {0x01, 0x80, 0x00});
  ASSERT_EQ(r.result, 3);
  EXPECT_EQ(((r.rx[1] & 0x0F) << 8) | r.rx[2], static_cast<int>(c.code)) << c.volts << " V";
}

INSTANTIATE_TEST_SUITE_P(Steps, AdcQuantise,
                         ::testing::Values(QuantCase{0.0, 0}, QuantCase{0.999 * kAdcStep, 0},
                                           QuantCase{kAdcStep, 1}, QuantCase{1.65, 2048},
                                           QuantCase{2048.5 * kAdcStep, 2048}, QuantCase{3.29, 4083},
                                           QuantCase{4095 * kAdcStep, 4095}, QuantCase{3.3, 4095},
                                           QuantCase{5.0, 4095}, QuantCase{-1.0, 0}));

class AdcFrames : public Fixture {};

// The chip select stays active across records without cs_change: the command may
// be split over two records.
TEST_F(AdcFrames, CommandSplitOverTwoRecordsOfOneMessage) {
  configure("--no-wait " + codes({0xA53}));
  const int fd = openNode(kAdcNode);
  ASSERT_GE(fd, 0);
  std::uint8_t tx0[1] = {0x01};
  std::uint8_t tx1[2] = {0x80, 0x00};
  std::uint8_t rx0[1] = {0};
  std::uint8_t rx1[2] = {0, 0};
  spi_ioc_transfer tr[2]{};
  tr[0].tx_buf = reinterpret_cast<uintptr_t>(tx0);
  tr[0].rx_buf = reinterpret_cast<uintptr_t>(rx0);
  tr[0].len = 1;
  tr[1].tx_buf = reinterpret_cast<uintptr_t>(tx1);
  tr[1].rx_buf = reinterpret_cast<uintptr_t>(rx1);
  tr[1].len = 2;
  ASSERT_EQ(::ioctl(fd, SPI_IOC_MESSAGE(2), tr), 3);
  EXPECT_EQ(rx0[0], 0xFF);
  EXPECT_EQ(rx1[0], 0xEA);
  EXPECT_EQ(rx1[1], 0x53);

  // With cs_change the first record is a period of its own: its start bit comes
  // last, and the second record starts a new command (0x80: start, differential).
  tr[0].cs_change = 1;
  ASSERT_EQ(::ioctl(fd, SPI_IOC_MESSAGE(2), tr), 3);
  EXPECT_EQ(rx0[0], 0xFF);
  // 1 000 0000 0: start, SGL 0, ODD 0, MSBF 0, null at clock 4, b11..b9 at 5..7
  EXPECT_EQ(rx1[0], 0xF5);
}

TEST_F(AdcFrames, CodesFileAnswersInTurnAndCycles) {
  configure("--no-wait " + codes({1, 4095, 0}));
  const int fd = openNode(kAdcNode);
  ASSERT_GE(fd, 0);
  std::vector<int> seen;
  for (int i = 0; i < 5; ++i) {
    const Reply r = transfer(fd, {0x01, 0x80, 0x00});
    ASSERT_EQ(r.result, 3);
    seen.push_back(((r.rx[1] & 0x0F) << 8) | r.rx[2]);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 4095, 0, 1, 4095}));
}

TEST_F(AdcFrames, NoiseIsSeededAndOfTheGivenSize) {
  auto run = [this](const std::string& options) {
    configure("--no-wait --open-volts 1.65 " + options);
    const int fd = openNode(kAdcNode);
    std::vector<int> out;
    for (int i = 0; i < 400; ++i) {
      const Reply r = transfer(fd, {0x01, 0x80, 0x00});
      out.push_back(((r.rx[1] & 0x0F) << 8) | r.rx[2]);
    }
    closeNode(fd);
    return out;
  };
  const auto a = run("--noise 3 --seed 7");
  const auto b = run("--noise 3 --seed 7");
  const auto c = run("--noise 3 --seed 8");
  const auto quiet = run("");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(quiet, std::vector<int>(400, 2048));
  // Standard deviation of the codes near 3 LSB (truncation adds about 1/12 LSB^2).
  double sum = 0.0;
  double squares = 0.0;
  for (int v : a) {
    sum += v;
    squares += static_cast<double>(v) * v;
  }
  const double mean = sum / a.size();
  const double sd = std::sqrt(squares / a.size() - mean * mean);
  EXPECT_NEAR(mean, 2047.5, 0.6);
  EXPECT_NEAR(sd, 3.0, 0.4);
}

}  // namespace
