// Fixture for the simulator's own tests: the library is linked in-process
// (boardsim_preload), so open/ioctl/close/usleep below reach the simulated board.
// Each test gets a fresh directory, a fresh simulator state and its call log.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/spi/spidev.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BoardSim.h"
#include "SimLog.h"

inline constexpr const char* kAdcNode = "/dev/spidev0.0";
inline constexpr const char* kDacNode = "/dev/spidev0.1";
inline constexpr std::uint32_t kAdcClockHz = 1100000;
// One step of the ADC against its 3.3 V reference, and of the DAC at gain 1.
inline constexpr double kAdcStep = 3.3 / 4096.0;
inline constexpr double kDacStep = 2.048 / 4096.0;

struct Reply {
  int result = 0;
  int error = 0;
  std::vector<std::uint8_t> rx;
};

// One SPI_IOC_MESSAGE(1) with a receive buffer of the frame's size (or none).
inline Reply spiTransfer(int fd, const std::vector<std::uint8_t>& tx, bool receive = true,
                       std::uint32_t speedHz = kAdcClockHz) {
  Reply r;
  r.rx.assign(tx.size(), 0);
  spi_ioc_transfer tr{};
  tr.tx_buf = static_cast<__u64>(reinterpret_cast<uintptr_t>(tx.data()));
  tr.rx_buf = receive ? static_cast<__u64>(reinterpret_cast<uintptr_t>(r.rx.data())) : 0;
  tr.len = static_cast<__u32>(tx.size());
  tr.speed_hz = speedHz;
  tr.bits_per_word = 8;
  errno = 0;
  r.result = ::ioctl(fd, SPI_IOC_MESSAGE(1), &tr);
  r.error = errno;
  return r;
}


class SimTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/simtest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    log_ = (dir_ / "calls.log").string();
  }
  void TearDown() override {
    for (int fd : open_) ::close(fd);
    std::filesystem::remove_all(dir_);
  }

  // Resets the simulator with a fresh log, then `options`.
  void configure(const std::string& options) {
    const std::string all = "--log " + log_ + " " + options;
    ASSERT_EQ(boardsim_configure(all.c_str()), 0) << all;
  }

  // A codes file that the ADC answers from in turn; its --circuit option.
  std::string codes(const std::vector<int>& values) {
    const auto path = dir_ / "codes.txt";
    std::ofstream out(path);
    for (int v : values) out << v << "\n";
    return "--circuit codes:" + path.string();
  }

  int openNode(const char* path) {
    const int fd = ::open(path, O_RDWR);
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }
  void closeNode(int fd) {
    ::close(fd);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  }

  // One SPI_IOC_MESSAGE(1) with a receive buffer of the frame's size (or none).
  static Reply transfer(int fd, const std::vector<std::uint8_t>& tx, bool receive = true,
                        std::uint32_t speedHz = kAdcClockHz) {
    return spiTransfer(fd, tx, receive, speedHz);
  }
  // Every call logged since the last configure().
  std::vector<simlog::Entry> calls() {
    return simlog::readLog(log_);
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  // The logged transfers (SPI_IOC_MESSAGE requests), in order.
  std::vector<simlog::Entry> transfers() {
    std::vector<simlog::Entry> out;
    for (const auto& e : calls()) {
      if (e.get("req").rfind("SPI_IOC_MESSAGE", 0) == 0) out.push_back(e);
    }
    return out;
  }

  std::filesystem::path dir_;
  std::string log_;
  std::vector<int> open_;
};

// "01:80:00" for a byte list, as the log writes it.
inline std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
  std::ostringstream out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out << ':';
    static const char* digits = "0123456789abcdef";
    out << digits[bytes[i] >> 4] << digits[bytes[i] & 0xF];
  }
  return out.str();
}
