#include "SpidevRequests.h"

#include <linux/spi/spidev.h>

namespace boardsim {
namespace {

constexpr SettingRequest kSettingRequests[] = {
    {SPI_IOC_RD_MODE, "SPI_IOC_RD_MODE", false, NodeSetting::Mode, 1},
    {SPI_IOC_RD_MODE32, "SPI_IOC_RD_MODE32", false, NodeSetting::Mode32, 4},
    {SPI_IOC_RD_LSB_FIRST, "SPI_IOC_RD_LSB_FIRST", false, NodeSetting::LsbFirst, 1},
    {SPI_IOC_RD_BITS_PER_WORD, "SPI_IOC_RD_BITS_PER_WORD", false, NodeSetting::BitsPerWord, 1},
    {SPI_IOC_RD_MAX_SPEED_HZ, "SPI_IOC_RD_MAX_SPEED_HZ", false, NodeSetting::SpeedHz, 4},
    {SPI_IOC_WR_MODE, "SPI_IOC_WR_MODE", true, NodeSetting::Mode, 1},
    {SPI_IOC_WR_MODE32, "SPI_IOC_WR_MODE32", true, NodeSetting::Mode32, 4},
    {SPI_IOC_WR_LSB_FIRST, "SPI_IOC_WR_LSB_FIRST", true, NodeSetting::LsbFirst, 1},
    {SPI_IOC_WR_BITS_PER_WORD, "SPI_IOC_WR_BITS_PER_WORD", true, NodeSetting::BitsPerWord, 1},
    {SPI_IOC_WR_MAX_SPEED_HZ, "SPI_IOC_WR_MAX_SPEED_HZ", true, NodeSetting::SpeedHz, 4},
};

}  // namespace

const SettingRequest* settingRequest(unsigned code) {
  for (const SettingRequest& r : kSettingRequests) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

bool spidevSetting(unsigned long request, std::size_t& argumentSize, bool& writes) {
  argumentSize = 0;
  writes = false;
  const auto code = static_cast<unsigned>(request);
  if (static_cast<unsigned long>(code) != request) return false;
  const SettingRequest* r = settingRequest(code);
  if (r == nullptr) return false;
  argumentSize = r->size;
  writes = r->write;
  return true;
}

std::string spidevRequestName(unsigned long request, std::size_t& argumentSize, bool& writes) {
  const auto code = static_cast<unsigned>(request);
  if (spidevSetting(request, argumentSize, writes)) return settingRequest(code)->name;
  if (static_cast<unsigned long>(code) != request || _IOC_TYPE(code) != SPI_IOC_MAGIC) return "unknown";
  if (_IOC_NR(code) != _IOC_NR(SPI_IOC_MESSAGE(1)) || _IOC_DIR(code) != _IOC_WRITE) return "unknown";
  const unsigned size = _IOC_SIZE(code);
  if (size % sizeof(spi_ioc_transfer) != 0) return "SPI_IOC_MESSAGE(bad-size)";
  return "SPI_IOC_MESSAGE(" + std::to_string(size / sizeof(spi_ioc_transfer)) + ")";
}

void logTransferBuffers(Fields& request, const spi_ioc_transfer& r) {
  request.addHex("tx_buf", r.tx_buf);
  request.addHex("rx_buf", r.rx_buf);
  request.addDecimal("len", r.len);
}

void logTransferRecord(Fields& request, const spi_ioc_transfer& r) {
  logTransferBuffers(request, r);
  request.addDecimal("speed_hz", r.speed_hz);
  request.addDecimal("delay_usecs", r.delay_usecs);
  request.addDecimal("bits_per_word", r.bits_per_word);
  request.addDecimal("cs_change", r.cs_change);
  request.addDecimal("tx_nbits", r.tx_nbits);
  request.addDecimal("rx_nbits", r.rx_nbits);
  request.addDecimal("word_delay_usecs", r.word_delay_usecs);
  request.addDecimal("pad", r.pad);
}

}  // namespace boardsim
