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

// Whether set_dac_voltage lets a voltage past its range check: a voltage that passes goes
// on to the transfer, which fails on a node that was never opened (runtime_error); one
// that does not is refused first (out_of_range). A fresh object has gain 1; a gain other
// than 1 or 2 leaves the gain and its bound as they were.
TEST(AdcDacDac, GainSetsTheBoundOfTheVoltagesLetThrough) {
  struct Case {
    std::vector<std::uint8_t> gains;  // set in this order on a fresh object
    double voltage;
    bool letThrough;
  };
  const std::vector<Case> cases = {
      {{}, 2.0, true},         {{}, 2.048, false},      {{2}, 3.2, true},
      {{2}, 3.3, false},       {{2, 0}, 3.2, true},     {{2, 3}, 3.2, true},
      {{2, 255}, 3.2, true},   {{2, 1}, 2.5, false},    {{2, 1}, 2.0, true},
      {{1, 3}, 2.5, false},    {{0}, 2.5, false},
  };
  for (const auto& c : cases) {
    std::string gains;
    for (const auto g : c.gains) gains += std::to_string(g) + " ";
    SCOPED_TRACE("gains " + gains + "voltage " + std::to_string(c.voltage));
    board::AdcDac d;
    d.dac_fd = -1;  // no node: a transfer fails with EBADF
    for (const auto g : c.gains) d.set_dac_gain(g);
    if (c.letThrough) {
      EXPECT_THROW(d.set_dac_voltage(c.voltage, 2), std::runtime_error);
    } else {
      EXPECT_THROW(d.set_dac_voltage(c.voltage, 2), std::out_of_range);
    }
  }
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
