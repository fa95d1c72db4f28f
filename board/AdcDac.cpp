#include "board/AdcDac.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace board {
namespace {

constexpr const char* kAdcDevice = "/dev/spidev0.0";
constexpr const char* kDacDevice = "/dev/spidev0.1";
constexpr std::uint8_t kSpiMode = 0;
constexpr std::uint32_t kAdcSpeedHz = 1100000;
constexpr std::uint32_t kDacSpeedHz = 20000000;
constexpr std::uint8_t kBitsPerWord = 8;

// ADC frame: start bit in byte 0, command in byte 1, byte 2 only clocks the rest of the code.
constexpr std::uint8_t kAdcStartByte = 0x01;
constexpr std::uint8_t kAdcSingleChannel1 = 0x80;
constexpr std::uint8_t kAdcSingleChannel2 = 0xC0;
constexpr std::uint8_t kAdcDiffChannel1 = 0x00;
constexpr std::uint8_t kAdcDiffChannel2 = 0x40;
constexpr std::uint8_t kAdcModeSingle = 0;
constexpr std::uint8_t kAdcModeDiff = 1;
constexpr std::uint16_t kAdcCodeHighMask = 0x0F00;
constexpr double kAdcCodeSpan = 4096.0;
constexpr double kAdcDefaultRefVoltage = 3.3;

// DAC frame, byte 0: bit 7 output select, bit 5 gain 1 (clear for gain 2), bit 4 output enable.
constexpr std::uint8_t kDacGainAndEnable = 0x30;
constexpr std::uint8_t kDacGainBit = 0x20;
constexpr double kDacReferenceVoltage = 2.048;
constexpr double kDacCodeSpan = 4096.0;
constexpr double kDacMaxVoltageGain1 = 2.048;
constexpr double kDacMaxVoltageGain2 = 3.3;

constexpr const char* kDacChannelError = "set_dac_voltage channel out of range: 1 or 2";
constexpr const char* kDacVoltageError = "set_dac_voltage voltage out of range";
constexpr const char* kDacTransferError = "error setting the dac raw value";

constexpr int kFailed = -1;

__u64 bufferAddress(const void* p) { return static_cast<__u64>(reinterpret_cast<std::uintptr_t>(p)); }

// Opens a node and writes clock, then mode; the descriptor is stored before it is tested. A
// failure returns at once, so errno stays that of the failed call for the caller's message.
int openNode(const char* path, int& fd, const std::uint32_t& speedHz, const std::uint8_t& mode) {
  fd = ::open(path, O_RDWR);
  if (fd < 0) return 0;
  if (::ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speedHz) == kFailed) return 0;
  if (::ioctl(fd, SPI_IOC_WR_MODE, &mode) == kFailed) return 0;
  return 1;
}

}  // namespace

AdcDac::AdcDac()
    : spi_mode(kSpiMode),
      adc_speed_hz(kAdcSpeedHz),
      dac_speed_hz(kDacSpeedHz),
      adc_tx{kAdcStartByte, kAdcSingleChannel1, 0x00},
      adc_refvoltage(kAdcDefaultRefVoltage),
      dac_gain(1),
      dac_max_voltage(kDacMaxVoltageGain1),
      adc_failed_transfers(0) {}

int AdcDac::open_adc() { return openNode(kAdcDevice, adc_fd, adc_speed_hz, spi_mode); }

void AdcDac::close_adc() { ::close(adc_fd); }

std::uint16_t AdcDac::read_adc_raw(std::uint8_t channel, std::uint8_t mode) {
  std::uint8_t command = 0;
  if (channel == 1 && mode == kAdcModeSingle) {
    command = kAdcSingleChannel1;
  } else if (channel == 2 && mode == kAdcModeSingle) {
    command = kAdcSingleChannel2;
  } else if (channel == 1 && mode == kAdcModeDiff) {
    command = kAdcDiffChannel1;
  } else if (channel == 2 && mode == kAdcModeDiff) {
    command = kAdcDiffChannel2;
  } else {
    return 0;
  }
  adc_tx[1] = command;

  spi_ioc_transfer tr{};
  tr.tx_buf = bufferAddress(adc_tx);
  tr.rx_buf = bufferAddress(adc_rx);
  tr.len = sizeof adc_tx;
  tr.speed_hz = adc_speed_hz;
  tr.bits_per_word = kBitsPerWord;
  if (::ioctl(adc_fd, SPI_IOC_MESSAGE(1), &tr) == kFailed) {
    ++adc_failed_transfers;
    return 0;
  }

  return static_cast<std::uint16_t>(((adc_rx[1] << 8) & kAdcCodeHighMask) + adc_rx[2]);
}

double AdcDac::read_adc_voltage(std::uint8_t channel, std::uint8_t mode) {
  const std::uint16_t code = read_adc_raw(channel, mode);
  return (adc_refvoltage / kAdcCodeSpan) * static_cast<double>(code);
}

void AdcDac::set_adc_refvoltage(double refvoltage) { adc_refvoltage = refvoltage; }

int AdcDac::open_dac() { return openNode(kDacDevice, dac_fd, dac_speed_hz, spi_mode); }

void AdcDac::close_dac() { ::close(dac_fd); }

void AdcDac::set_dac_gain(std::uint8_t gain) {
  if (gain == 1) {
    dac_gain = 1;
    dac_max_voltage = kDacMaxVoltageGain1;
  } else if (gain == 2) {
    dac_gain = 2;
    dac_max_voltage = kDacMaxVoltageGain2;
  }
}

void AdcDac::set_dac_voltage(double voltage, std::uint8_t channel) {
  if (channel != 1 && channel != 2) throw std::out_of_range(kDacChannelError);
  // Written as "not >=" and "not <" so that NaN fails the check.
  if (!(voltage >= 0.0)) throw std::out_of_range(kDacVoltageError);
  if (!(voltage < dac_max_voltage)) throw std::out_of_range(kDacVoltageError);
  const double code = ((voltage / kDacReferenceVoltage) * kDacCodeSpan) / static_cast<double>(dac_gain);
  set_dac_raw(static_cast<std::uint16_t>(static_cast<unsigned>(code)), channel);
}

void AdcDac::set_dac_raw(std::uint16_t raw, std::uint8_t channel) {
  std::uint8_t frame[2];
  frame[0] = static_cast<std::uint8_t>((raw >> 8) | (((channel - 1) & 1) << 7) | kDacGainAndEnable);
  if (dac_gain == 2) frame[0] = static_cast<std::uint8_t>(frame[0] & ~kDacGainBit);
  frame[1] = static_cast<std::uint8_t>(raw & 0xFF);

  spi_ioc_transfer tr{};
  tr.tx_buf = bufferAddress(frame);
  tr.len = sizeof frame;
  tr.speed_hz = dac_speed_hz;
  tr.bits_per_word = kBitsPerWord;
  if (::ioctl(dac_fd, SPI_IOC_MESSAGE(1), &tr) == kFailed) throw std::runtime_error(kDacTransferError);
}

}  // namespace board
