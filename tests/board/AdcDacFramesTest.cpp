// The driver on the simulated board: open sequences, frames, transfer records and the failed
// paths, checked from the simulator's log of every call.
#include <gtest/gtest.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Fixture.h"
#include "board/AdcDac.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint64_t address(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// One node's open sequence and its outcome.
struct OpenCase {
  const char* what;
  bool dac;
  std::string fault;
  int flag;
  std::vector<std::string> requests;  // "open", "SPI_IOC_WR_MAX_SPEED_HZ", "SPI_IOC_WR_MODE"
  bool opened;                        // the descriptor is valid, so close logs a call
  int error;                          // errno after a failed open: that of the failed call
};

class Open : public Fixture, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Open, SendsClockThenModeAndStopsAtTheFirstFailure) {
  const OpenCase& c = GetParam();
  configure(c.fault.empty() ? "--no-wait" : "--no-wait --fail " + c.fault);
  board::AdcDac d;
  errno = 0;
  const int flag = c.dac ? d.open_dac() : d.open_adc();
  const int error = errno;
  const int fd = c.dac ? d.dac_fd : d.adc_fd;
  EXPECT_EQ(flag, c.flag);
  if (flag == 0) {
    EXPECT_EQ(error, c.error) << "the caller words the reason from errno";
  }
  if (c.opened) {
    EXPECT_GE(fd, 0);
  } else {
    EXPECT_EQ(fd, -1);
  }
  c.dac ? d.close_dac() : d.close_adc();

  const std::string node = c.dac ? "spidev0.1" : "spidev0.0";
  const std::uint64_t speed = c.dac ? 20000000 : 1100000;
  const auto log = calls();
  std::vector<std::string> requests;
  for (const auto& e : log) {
    EXPECT_EQ(e.get("node"), node);
    if (e.get("call") == "open") {
      requests.push_back("open");
      EXPECT_EQ(e.get("path"), "/dev/" + node);
      EXPECT_EQ(e.get("flags"), "0x2");  // O_RDWR and nothing else
    } else if (e.get("call") == "close") {
      requests.push_back("close");
    } else {
      requests.push_back(e.get("req"));
      EXPECT_EQ(e.number("fd"), static_cast<std::uint64_t>(fd));
      if (e.get("req") == "SPI_IOC_WR_MAX_SPEED_HZ") {
        EXPECT_EQ(e.number("req_code"), 0x40046B04U);
        EXPECT_EQ(e.number("value"), speed);
      } else {
        EXPECT_EQ(e.number("req_code"), 0x40016B01U);
        EXPECT_EQ(e.number("value"), 0U);
      }
    }
  }
  std::vector<std::string> expected = c.requests;
  if (c.opened) expected.push_back("close");  // close(-1) reaches no node
  EXPECT_EQ(requests, expected);
  // The failed call is the last one of the sequence.
  ASSERT_EQ(log.size(), expected.size());
  for (std::size_t i = 0; i < c.requests.size(); ++i) {
    const bool failed = c.flag == 0 && i + 1 == c.requests.size();
    EXPECT_EQ(log[i].get("result") == "-1", failed) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothNodes, Open,
    ::testing::Values(
        OpenCase{"adc", false, "", 1, {"open", "SPI_IOC_WR_MAX_SPEED_HZ", "SPI_IOC_WR_MODE"}, true, 0},
        OpenCase{"adc_open_fails", false, "adc-open", 0, {"open"}, false, ENOENT},
        OpenCase{"adc_clock_fails", false, "adc-speed", 0, {"open", "SPI_IOC_WR_MAX_SPEED_HZ"}, true, EINVAL},
        OpenCase{"adc_mode_fails", false, "adc-mode", 0, {"open", "SPI_IOC_WR_MAX_SPEED_HZ", "SPI_IOC_WR_MODE"},
                 true, EINVAL},
        OpenCase{"dac", true, "", 1, {"open", "SPI_IOC_WR_MAX_SPEED_HZ", "SPI_IOC_WR_MODE"}, true, 0},
        OpenCase{"dac_open_fails", true, "dac-open", 0, {"open"}, false, ENOENT},
        OpenCase{"dac_clock_fails", true, "dac-speed", 0, {"open", "SPI_IOC_WR_MAX_SPEED_HZ"}, true, EINVAL},
        OpenCase{"dac_mode_fails", true, "dac-mode", 0, {"open", "SPI_IOC_WR_MAX_SPEED_HZ", "SPI_IOC_WR_MODE"},
                 true, EINVAL}),
    [](const auto& info) { return std::string(info.param.what); });

using AdcFrames = Fixture;

// Checks one transfer record of the log against the fields every transfer shares.
void expectRecord(const simlog::Entry& e, int fd, std::uint64_t len, std::uint64_t speed) {
  EXPECT_EQ(e.get("call"), "ioctl");
  EXPECT_EQ(e.get("req"), "SPI_IOC_MESSAGE(1)");
  EXPECT_EQ(e.number("fd"), static_cast<std::uint64_t>(fd));
  EXPECT_EQ(e.number("len"), len);
  EXPECT_EQ(e.number("speed_hz"), speed);
  EXPECT_EQ(e.number("bits_per_word"), 8U);
  for (const char* zero : {"delay_usecs", "cs_change", "tx_nbits", "rx_nbits", "word_delay_usecs", "pad"}) {
    EXPECT_EQ(e.number(zero), 0U) << zero;
  }
}

TEST_F(AdcFrames, EachPairSendsItsCommandAndMasksTheReply) {
  struct Case {
    std::uint8_t channel;
    std::uint8_t mode;
    Bytes tx;
  };
  const std::vector<Case> cases = {
      {2, 1, {0x01, 0x40, 0x00}}, {1, 0, {0x01, 0x80, 0x00}}, {2, 0, {0x01, 0xC0, 0x00}}, {1, 1, {0x01, 0x00, 0x00}}};
  const std::vector<int> replies = {2755, 4095, 0, 2048};
  configure("--no-wait " + codes({2755, 4095, 0, 2048}));
  board::AdcDac d;
  ASSERT_EQ(d.open_adc(), 1);
  std::vector<std::uint16_t> got;
  for (const auto& c : cases) {
    got.push_back(d.read_adc_raw(c.channel, c.mode));
    EXPECT_EQ(d.adc_tx[1], c.tx[1]);  // holds the last command
  }
  d.close_adc();

  const auto transfers = simlog::select(calls(), "req", "SPI_IOC_MESSAGE(1)");
  ASSERT_EQ(transfers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = transfers[i];
    expectRecord(e, d.adc_fd, 3, 1100000);
    EXPECT_EQ(e.number("tx_buf"), address(d.adc_tx));
    EXPECT_EQ(e.number("rx_buf"), address(d.adc_rx));
    EXPECT_EQ(e.bytes("tx"), cases[i].tx);
    const Bytes rx = e.bytes("rx");
    ASSERT_EQ(rx.size(), 3U);
    EXPECT_EQ(got[i], replies[i]);
    EXPECT_EQ(got[i], ((rx[1] << 8) & 0x0F00) + rx[2]);
  }
  // The converter leaves its output undriven (ones) before the null bit: masking matters.
  EXPECT_NE(transfers[0].bytes("rx")[1] & 0xF0, 0);
}

TEST_F(AdcFrames, VoltageIsReferenceOver4096TimesCode) {
  configure("--no-wait " + codes({4095, 2048, 1, 4095}));
  board::AdcDac d;
  ASSERT_EQ(d.open_adc(), 1);
  EXPECT_EQ(d.read_adc_voltage(1, 0), 3.2991943359375);
  EXPECT_EQ(d.read_adc_voltage(1, 0), 1.65);
  EXPECT_EQ(d.read_adc_voltage(1, 0), 0.0008056640625);
  d.set_adc_refvoltage(5.0);
  EXPECT_EQ(d.read_adc_voltage(1, 0), 4.998779296875);
  d.close_adc();
}

TEST_F(AdcFrames, RejectedPairsSendNothing) {
  configure("--no-wait " + codes({1000}));
  board::AdcDac d;
  ASSERT_EQ(d.open_adc(), 1);
  EXPECT_EQ(d.read_adc_raw(0, 0), 0);
  EXPECT_EQ(d.read_adc_raw(3, 0), 0);
  EXPECT_EQ(d.read_adc_raw(1, 2), 0);
  EXPECT_EQ(d.read_adc_raw(1, 0), 1000);
  d.close_adc();
  EXPECT_EQ(simlog::select(calls(), "req", "SPI_IOC_MESSAGE(1)").size(), 1U);
}

TEST_F(AdcFrames, FailedTransfersGiveZero) {
  configure("--no-wait " + codes({3000}) + " --fail adc-transfer@2");
  board::AdcDac d;
  ASSERT_EQ(d.open_adc(), 1);
  EXPECT_EQ(d.read_adc_raw(1, 0), 3000);
  EXPECT_EQ(d.read_adc_raw(2, 0), 0);
  EXPECT_EQ(d.adc_tx[1], 0xC0);  // the command was written before the transfer failed
  EXPECT_EQ(d.read_adc_voltage(1, 0), 0.0);
  d.close_adc();
  const auto transfers = simlog::select(calls(), "req", "SPI_IOC_MESSAGE(1)");
  ASSERT_EQ(transfers.size(), 3U);
  EXPECT_EQ(transfers[1].get("result"), "-1");
  EXPECT_EQ(transfers[1].get("errno"), "EIO");
}

TEST_F(AdcFrames, AfterAFailedOpenEveryConversionFailsWithoutANode) {
  configure("--no-wait " + codes({3000}) + " --fail adc-open");
  board::AdcDac d;
  EXPECT_EQ(d.open_adc(), 0);
  EXPECT_EQ(d.adc_fd, -1);
  EXPECT_EQ(d.read_adc_voltage(1, 0), 0.0);
  d.close_adc();
  const auto log = calls();
  ASSERT_EQ(log.size(), 1U);  // the failed open; the rest went to descriptor -1
  EXPECT_EQ(log[0].get("result"), "-1");
  EXPECT_EQ(log[0].get("errno"), "ENOENT");
}

// adc_failed_transfers counts the transfer requests that returned -1, whichever of the two
// conversion calls made them; a rejected pair sends nothing and is not counted.
struct FailedCountCase {
  const char* what;
  std::string fault;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> pairs;  // channel, mode; in turn raw, voltage
  std::uint32_t failed;
};

void PrintTo(const FailedCountCase& c, std::ostream* os) { *os << c.what; }

constexpr double kStep = 3.3 / 4096.0;

class FailedTransferCount : public Fixture, public ::testing::WithParamInterface<FailedCountCase> {};

TEST_P(FailedTransferCount, CountsOnlyRequestsThatFailed) {
  const FailedCountCase& c = GetParam();
  configure("--no-wait " + codes({1234}) + (c.fault.empty() ? "" : " --fail " + c.fault));
  board::AdcDac d;
  d.open_adc();
  for (std::size_t i = 0; i < c.pairs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto [channel, mode] = c.pairs[i];
    const bool accepted = (channel == 1 || channel == 2) && (mode == 0 || mode == 1);
    const std::uint32_t before = d.adc_failed_transfers;
    const double code = i % 2 == 0 ? d.read_adc_raw(channel, mode) : d.read_adc_voltage(channel, mode) / kStep;
    const std::uint32_t added = d.adc_failed_transfers - before;
    // One more for a failed transfer, which reads 0; none for a taken or a rejected one.
    EXPECT_LE(added, accepted ? 1U : 0U);
    EXPECT_EQ(code, accepted && added == 0 ? 1234.0 : 0.0);
  }
  EXPECT_EQ(d.adc_failed_transfers, c.failed);
  d.close_adc();
  EXPECT_EQ(d.adc_failed_transfers, c.failed);  // closing changes nothing

  // Where the requests reached the node, the simulator's log shows the same failures.
  const auto transfers = simlog::select(calls(), "req", "SPI_IOC_MESSAGE(1)");
  if (!transfers.empty()) {
    const auto refused = std::count_if(transfers.begin(), transfers.end(),
                                       [](const simlog::Entry& e) { return e.get("result") == "-1"; });
    EXPECT_EQ(static_cast<std::uint32_t>(refused), c.failed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedTransferCount,
    ::testing::Values(
        FailedCountCase{"no_fault", "", {{1, 0}, {2, 0}, {1, 1}, {2, 1}, {1, 0}}, 0},
        // Transfers 1 and 2 pass, 3 and 4 fail; the rejected pairs between them are not transfers.
        FailedCountCase{"from_the_third", "adc-transfer@3", {{1, 0}, {2, 1}, {0, 0}, {1, 0}, {1, 2}, {2, 0}}, 2},
        FailedCountCase{"from_the_first", "adc-transfer@1", {{1, 0}, {3, 0}, {1, 0}, {2, 1}, {1, 0}, {255, 1}}, 4},
        FailedCountCase{"limit_after_the_last", "adc-transfer@6", {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}, 0},
        FailedCountCase{"only_rejected_pairs", "adc-transfer@1", {{0, 0}, {3, 1}, {1, 2}}, 0},
        FailedCountCase{"node_not_opened", "adc-open", {{1, 0}, {0, 1}, {2, 0}, {1, 1}}, 3},
        FailedCountCase{"settings_refused", "adc-speed", {{1, 0}, {2, 0}}, 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(AdcFrames, EachConversionIsOneRequest) {
  configure("--no-wait " + codes({1, 2, 3}));
  board::AdcDac d;
  ASSERT_EQ(d.open_adc(), 1);
  const auto before = calls().size();
  for (int i = 0; i < 50; ++i) d.read_adc_raw(1, 0);
  EXPECT_EQ(calls().size() - before, 50U);
  d.close_adc();
}

using DacFrames = Fixture;

struct DacWrite {
  std::uint8_t gain;  // set before the write
  bool raw;           // set_dac_raw instead of set_dac_voltage
  double voltage;
  std::uint16_t code;
  std::uint8_t channel;
  Bytes frame;
};

TEST_F(DacFrames, WritesSendTheirFrames) {
  const double below2048 = std::nextafter(2.048, 0.0);
  const double below33 = std::nextafter(3.3, 0.0);
  const std::vector<DacWrite> writes = {
      {1, false, 2.0, 0, 1, {0x3F, 0xA0}},
      {1, false, below2048, 0, 1, {0x3F, 0xFF}},
      {1, false, 0.043, 0, 1, {0x30, 0x55}},  // code 85
      {1, false, -0.0, 0, 2, {0xB0, 0x00}},
      {2, false, 1.0, 0, 2, {0x93, 0xE8}},    // code 1000, output B, gain bit clear
      {2, false, below33, 0, 2, {0x9C, 0xE3}},  // code 3299
      {2, false, 1.65, 0, 1, {0x16, 0x71}},   // code 1649
      {2, false, 0.043, 0, 2, {0x90, 0x2A}},  // code 42
      {0, false, 1.0, 0, 2, {0x93, 0xE8}},    // gain 0 ignored: still gain 2
      {1, true, 0, 0, 1, {0x30, 0x00}},
      {2, true, 0, 0, 1, {0x10, 0x00}},
      {1, true, 0, 4095, 2, {0xBF, 0xFF}},
      {3, true, 0, 100, 0, {0xB0, 0x64}},     // gain 3 ignored: still gain 1; channel 0 is output B
      {1, true, 0, 100, 3, {0x30, 0x64}},     // channel 3 is output A
  };
  configure("--no-wait");
  board::AdcDac d;
  ASSERT_EQ(d.open_dac(), 1);
  for (const auto& w : writes) {
    d.set_dac_gain(w.gain);
    w.raw ? d.set_dac_raw(w.code, w.channel) : d.set_dac_voltage(w.voltage, w.channel);
  }
  d.close_dac();
  EXPECT_EQ(d.dac_gain, 1);

  const auto transfers = simlog::select(calls(), "req", "SPI_IOC_MESSAGE(1)");
  ASSERT_EQ(transfers.size(), writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    expectRecord(transfers[i], d.dac_fd, 2, 20000000);
    EXPECT_EQ(transfers[i].number("rx_buf"), 0U);
    EXPECT_NE(transfers[i].number("tx_buf"), 0U);
    EXPECT_EQ(transfers[i].bytes("tx"), writes[i].frame);
  }
}

TEST_F(DacFrames, RejectedWritesSendNothing) {
  configure("--no-wait");
  board::AdcDac d;
  ASSERT_EQ(d.open_dac(), 1);
  EXPECT_THROW(d.set_dac_voltage(2.048, 1), std::out_of_range);
  EXPECT_THROW(d.set_dac_voltage(1.0, 3), std::out_of_range);
  d.set_dac_gain(2);
  EXPECT_THROW(d.set_dac_voltage(3.3, 2), std::out_of_range);
  d.close_dac();
  EXPECT_TRUE(simlog::select(calls(), "req", "SPI_IOC_MESSAGE(1)").empty());
}

TEST_F(DacFrames, FailedTransferThrowsRuntimeError) {
  struct Case {
    const char* what;
    std::string fault;
    std::size_t goodWrites;
  };
  for (const Case& c : std::vector<Case>{{"failed open", "dac-open", 0}, {"third transfer", "dac-transfer@3", 2}}) {
    SCOPED_TRACE(c.what);
    configure("--no-wait --fail " + c.fault);
    board::AdcDac d;
    d.open_dac();
    d.set_dac_gain(2);
    EXPECT_EQ(d.dac_max_voltage, 3.3);
    for (std::size_t i = 0; i < c.goodWrites; ++i) d.set_dac_voltage(1.0, 2);
    try {
      d.set_dac_voltage(1.0, 2);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range&) {
      ADD_FAILURE() << "wrong exception type";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "error setting the dac raw value");
    }
    d.close_dac();
  }
}

}  // namespace
