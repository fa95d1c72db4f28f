// --report: the summary on standard error at exit, from a child process that ends
// with exit() as a program does.
#include "SpiRequests.h"

namespace {

// Three conversions 1000 us and 3000 us apart, then, after a pause of 50 ms with the
// node closed, two more 2000 us apart; two DAC writes, the second failing; the DAC
// node left open.
void session(const char* options) {
  if (boardsim_configure(options) != 0) std::_Exit(3);
  int adc = ::open(kAdcNode, O_RDWR);
  const int dac = ::open(kDacNode, O_RDWR);
  transfer(adc, {0x01, 0x80, 0x00});
  transfer(dac, {0x30, 0x00});
  ::usleep(500);
  transfer(dac, {0x30, 0x00});
  ::usleep(500);
  transfer(adc, {0x01, 0x80, 0x00});
  ::usleep(3000);
  transfer(adc, {0x01, 0x80, 0x00});
  ::close(adc);
  ::usleep(50000);
  adc = ::open(kAdcNode, O_RDWR);
  transfer(adc, {0x01, 0x80, 0x00});
  ::usleep(2000);
  transfer(adc, {0x01, 0x80, 0x00});
  ::close(adc);
  std::exit(0);
}

TEST(Report, SummarisesTransfersSpacingAndOpenDescriptors) {
  const char* options = "--no-wait --report --fail dac-transfer@2";
  EXPECT_EXIT(session(options), ::testing::ExitedWithCode(0), "boardsim: transfers spidev0\\.0: 5 \\(failed 0\\)");
  EXPECT_EXIT(session(options), ::testing::ExitedWithCode(0), "boardsim: transfers spidev0\\.1: 2 \\(failed 1\\)");
  EXPECT_EXIT(session(options), ::testing::ExitedWithCode(0),
              "boardsim: ADC conversions: 5, spacing us mean 2000\\.000 min 1000\\.000 max 3000\\.000");
  EXPECT_EXIT(session(options), ::testing::ExitedWithCode(0), "boardsim: DAC writes: 1\n");
  EXPECT_EXIT(session(options), ::testing::ExitedWithCode(0), "boardsim: open descriptors: 1 spidev0\\.1\\(fd [0-9]+\\)");
}

TEST(Report, NothingWithoutTheOption) {
  EXPECT_EXIT(session("--no-wait"), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
