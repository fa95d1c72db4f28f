// What the driver decides before it reaches a device: its defaults and its argument checks.
// No node is opened here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/AdcDac.h"

namespace {

TEST(AdcDacDefaults, FreshObjectHoldsTheBoardsSettings) {
  const board::AdcDac d;
  EXPECT_EQ(d.spi_mode, 0);
  EXPECT_EQ(d.adc_speed_hz, 1100000U);
  EXPECT_EQ(d.dac_speed_hz, 20000000U);
  EXPECT_EQ(d.adc_tx[0], 0x01);
  EXPECT_EQ(d.adc_tx[1], 0x80);
  EXPECT_EQ(d.adc_tx[2], 0x00);
  EXPECT_EQ(d.adc_refvoltage, 3.3);
  EXPECT_EQ(d.dac_gain, 1);
  EXPECT_EQ(d.dac_max_voltage, 2.048);
  EXPECT_EQ(d.adc_failed_transfers, 0U);
}

TEST(AdcDacAdc, RejectedChannelOrModeGivesZeroAndLeavesTheFrame) {
  struct Case {
    std::uint8_t channel;
    std::uint8_t mode;
  };
  for (const Case c : std::vector<Case>{{0, 0}, {3, 0}, {1, 2}, {2, 255}, {255, 1}, {0, 1}}) {
    SCOPED_TRACE(std::to_string(c.channel) + "/" + std::to_string(c.mode));
    board::AdcDac d;
    d.adc_tx[1] = 0x40;
    EXPECT_EQ(d.read_adc_raw(c.channel, c.mode), 0);
    EXPECT_EQ(d.read_adc_voltage(c.channel, c.mode), 0.0);
    EXPECT_EQ(d.adc_tx[0], 0x01);
    EXPECT_EQ(d.adc_tx[1], 0x40);
    EXPECT_EQ(d.adc_tx[2], 0x00);
    EXPECT_EQ(d.adc_failed_transfers, 0U);  // nothing was sent, so nothing failed
  }
}

TEST(AdcDacAdc, ReferenceIsStoredUnchecked) {
  board::AdcDac d;
  for (const double ref : {5.0, 0.0, -1.0, std::numeric_limits<double>::infinity()}) {
    d.set_adc_refvoltage(ref);
    EXPECT_EQ(d.adc_refvoltage, ref);
  }
}

TEST(AdcDacDac, GainSetsItsBoundAndIgnoresOtherValues) {
  board::AdcDac d;
  d.set_dac_gain(2);
  EXPECT_EQ(d.dac_gain, 2);
  EXPECT_EQ(d.dac_max_voltage, 3.3);
  for (const std::uint8_t bad : {0, 3, 255}) {
    d.set_dac_gain(bad);
    EXPECT_EQ(d.dac_gain, 2);
    EXPECT_EQ(d.dac_max_voltage, 3.3);
  }
  d.set_dac_gain(1);
  EXPECT_EQ(d.dac_gain, 1);
  EXPECT_EQ(d.dac_max_voltage, 2.048);
  d.set_dac_gain(3);
  EXPECT_EQ(d.dac_gain, 1);
  EXPECT_EQ(d.dac_max_voltage, 2.048);
}

struct RejectedWrite {
  std::uint8_t gain;
  double voltage;
  std::uint8_t channel;
  const char* message;
};

// Every one of these is refused before a frame is built, so no node is needed.
TEST(AdcDacDac, OutOfRangeChannelOrVoltageThrowsItsMessage) {
  const char* channel = "set_dac_voltage channel out of range: 1 or 2";
  const char* voltage = "set_dac_voltage voltage out of range";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<RejectedWrite> cases = {
      {1, 1.0, 0, channel},       {1, 1.0, 3, channel},
      {2, -1.0, 3, channel},      {2, nan, 255, channel},
      {1, 2.048, 1, voltage},     {1, 3.0, 2, voltage},
      {1, -1e-300, 1, voltage},   {1, nan, 1, voltage},
      {2, 3.3, 2, voltage},       {2, inf, 2, voltage},
      {2, -inf, 2, voltage},      {2, -0.001, 1, voltage},
      {0, 2.048, 1, voltage},  // a rejected gain keeps the bound of gain 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.gain) + " " + std::to_string(c.voltage) + " " + std::to_string(c.channel));
    board::AdcDac d;
    d.set_dac_gain(c.gain);
    try {
      d.set_dac_voltage(c.voltage, c.channel);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
