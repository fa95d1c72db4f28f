// --report: the summary on standard error at exit, from a child process that ends
// with exit() as a program does.
#include "SpiRequests.h"

#include <sys/wait.h>

#include <regex>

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

// The standard error of one session in a child process, and whether it exited with 0.
std::string reportOf(const char* options, bool& exitedWithZero) {
  char path[] = "/tmp/measure-report-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(fd, STDERR_FILENO);
    session(options);
  }
  int status = 0;
  waitpid(child, &status, 0);
  exitedWithZero = child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  ::unlink(path);
  return text;
}

TEST(Report, SummarisesTransfersSpacingAndOpenDescriptors) {
  bool exited = false;
  const std::string report = reportOf("--no-wait --report --fail dac-transfer@2", exited);
  EXPECT_TRUE(exited);
  for (const char* line : {"boardsim: transfers spidev0\\.0: 5 \\(failed 0\\)\n",
                           "boardsim: transfers spidev0\\.1: 2 \\(failed 1\\)\n",
                           "boardsim: ADC conversions: 5, spacing us mean 2000\\.000 min 1000\\.000 max 3000\\.000\n",
                           "boardsim: DAC writes: 1\n",
                           "boardsim: open descriptors: 1 spidev0\\.1\\(fd [0-9]+\\)\n"}) {
    EXPECT_TRUE(std::regex_search(report, std::regex(line))) << line << " in:\n" << report;
  }
}

TEST(Report, NothingWithoutTheOption) {
  EXPECT_EXIT(session("--no-wait"), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
