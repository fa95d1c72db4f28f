// SPI requests as a client of the nodes makes them, for the simulator's own tests
// (the library is linked in-process, so the calls below reach the simulated board).
#pragma once

#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Fixture.h"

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
inline Reply transfer(int fd, const std::vector<std::uint8_t>& tx, bool receive = true,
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
