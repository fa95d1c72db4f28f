// Each injected fault, on the node it names and only there.
#include "SpiRequests.h"

namespace {

// What the open sequence of the driver (open, clock, mode, then transfers) gets on
// one node: the errno of each step, 0 for success.
struct Outcome {
  int open = 0;
  int speed = 0;
  int mode = 0;
  std::vector<int> transfers = {0, 0, 0, 0};
};

struct FaultCase {
  const char* name;
  const char* options;
  Outcome adc;
  Outcome dac;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

Outcome run(const char* path, const std::vector<std::uint8_t>& frame) {
  Outcome o;
  o.transfers.clear();
  errno = 0;
  const int fd = ::open(path, O_RDWR);
  if (fd < 0) {
    o.open = errno;
    return o;
  }
  const std::uint32_t speed = 1000000;
  const std::uint8_t mode = 0;
  errno = 0;
  o.speed = ::ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) == 0 ? 0 : errno;
  errno = 0;
  o.mode = ::ioctl(fd, SPI_IOC_WR_MODE, &mode) == 0 ? 0 : errno;
  for (int i = 0; i < 4; ++i) {
    const Reply r = transfer(fd, frame);
    o.transfers.push_back(r.result == static_cast<int>(frame.size()) ? 0 : r.error);
  }
  ::close(fd);
  return o;
}

class Faults : public Fixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, FailTheStepTheyName) {
  const FaultCase& c = GetParam();
  configure(std::string("--no-wait ") + c.options);
  const Outcome adc = run(kAdcNode, {0x01, 0x80, 0x00});
  const Outcome dac = run(kDacNode, {0x30, 0x00});
  auto check = [](const Outcome& got, const Outcome& want, const char* node) {
    EXPECT_EQ(got.open, want.open) << node;
    if (want.open != 0) return;
    EXPECT_EQ(got.speed, want.speed) << node;
    EXPECT_EQ(got.mode, want.mode) << node;
    EXPECT_EQ(got.transfers, want.transfers) << node;
  };
  check(adc, c.adc, "adc");
  check(dac, c.dac, "dac");
  // The log shows every failure with its errno name.
  for (const auto& e : calls()) {
    if (e.get("result") == "-1") {
      EXPECT_FALSE(e.get("errno").empty()) << e.get("req");
    }
  }
}

const Outcome kFine{};
const Outcome kNoOpen{ENOENT, 0, 0, {}};
const Outcome kNoSpeed{0, EINVAL, 0, {0, 0, 0, 0}};
const Outcome kNoMode{0, 0, EINVAL, {0, 0, 0, 0}};
const Outcome kFromThird{0, 0, 0, {0, 0, EIO, EIO}};
const Outcome kFromFirst{0, 0, 0, {EIO, EIO, EIO, EIO}};

INSTANTIATE_TEST_SUITE_P(
    Each, Faults,
    ::testing::Values(FaultCase{"None", "", kFine, kFine}, FaultCase{"AdcOpen", "--fail adc-open", kNoOpen, kFine},
                      FaultCase{"AdcSpeed", "--fail adc-speed", kNoSpeed, kFine},
                      FaultCase{"AdcMode", "--fail adc-mode", kNoMode, kFine},
                      FaultCase{"AdcTransfer3", "--fail adc-transfer@3", kFromThird, kFine},
                      FaultCase{"AdcTransfer1", "--fail adc-transfer@1", kFromFirst, kFine},
                      FaultCase{"DacOpen", "--fail dac-open", kFine, kNoOpen},
                      FaultCase{"DacSpeed", "--fail dac-speed", kFine, kNoSpeed},
                      FaultCase{"DacMode", "--fail dac-mode", kFine, kNoMode},
                      FaultCase{"DacTransfer3", "--fail dac-transfer@3", kFine, kFromThird},
                      FaultCase{"Repeated", "--fail adc-speed --fail dac-transfer@1", kNoSpeed, kFromFirst}),
    [](const auto& info) { return std::string(info.param.name); });

class FaultCounting : public Fixture {};

TEST_F(FaultCounting, TransfersCountFromTheConfiguration) {
  configure("--no-wait --fail adc-transfer@2");
  int fd = openNode(kAdcNode);
  EXPECT_EQ(transfer(fd, {0x01, 0x80, 0x00}).result, 3);
  configure("--no-wait --fail adc-transfer@2");
  EXPECT_EQ(transfer(fd, {0x01, 0x80, 0x00}).result, 3);
  const Reply failed = transfer(fd, {0x01, 0x80, 0x00});
  EXPECT_EQ(failed.result, -1);
  EXPECT_EQ(failed.error, EIO);
  const auto log = transfers();
  ASSERT_EQ(log.size(), 2U);
  EXPECT_EQ(log[1].get("errno"), "EIO");
  EXPECT_FALSE(log[1].has("rx")) << "a failed transfer answers nothing";
}

TEST_F(FaultCounting, BadFaultsAreRefusedAndTheOldConfigurationStays) {
  configure("--no-wait --fail adc-open");
  for (const char* bad : {"--fail adc-transfer@0", "--fail adc-transfer@", "--fail adc-close", "--fail dac-open@2",
                          "--fail spi-open", "--fail", "--fail adc-transfer@x"}) {
    EXPECT_EQ(boardsim_configure(bad), -1) << bad;
  }
  errno = 0;
  EXPECT_EQ(::open(kAdcNode, O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
