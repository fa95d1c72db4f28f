// The spidev requests as the log names them, and the fields of a transfer record:
// shared by the simulated board's driver (Spidev) and the tracer, so that both write
// the same lines.
#pragma once

#include "CallLog.h"

#include <cstddef>
#include <string>

struct spi_ioc_transfer;  // <linux/spi/spidev.h>

namespace boardsim {

// A setting of a node that a request reads or writes.
enum class NodeSetting { Mode, Mode32, LsbFirst, BitsPerWord, SpeedHz };

// A request that reads or writes one setting of a node.
struct SettingRequest {
  unsigned code;
  const char* name;  // "SPI_IOC_WR_MODE"...
  bool write;
  NodeSetting setting;
  std::size_t size;  // bytes of the argument
};

// The setting request with ioctl number `code`, or null.
const SettingRequest* settingRequest(unsigned code);

// What the log calls ioctl `request` on a node ("SPI_IOC_WR_MODE",
// "SPI_IOC_MESSAGE(1)", "unknown"...); for a request that reads or writes one
// setting also the size of its argument in bytes (else 0) and whether it writes it.
std::string spidevRequestName(unsigned long request, std::size_t& argumentSize, bool& writes);
// The same size and direction for a request that reads or writes one setting (true),
// without allocating: the tracer asks on the paced path.
bool spidevSetting(unsigned long request, std::size_t& argumentSize, bool& writes);

// The fields of one transfer record, in the log's order, without its data.
void logTransferRecord(Fields& request, const spi_ioc_transfer& record);
// Only its buffers and length (tx_buf, rx_buf, len).
void logTransferBuffers(Fields& request, const spi_ioc_transfer& record);

}  // namespace boardsim
