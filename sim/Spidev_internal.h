// The kernel's spidev driver for the two nodes of the simulated board, on a
// Raspberry Pi's SPI controller (private to sim/).
//
// Answers the requests as Linux spidev does: SPI_IOC_RD_/WR_ MODE, MODE32,
// LSB_FIRST, BITS_PER_WORD and MAX_SPEED_HZ, and SPI_IOC_MESSAGE(n) with the
// kernel's checks of the transfer records. The controller supports SPI modes 0-3,
// CS_HIGH and NO_CS, 8 bits per word, most significant bit first, single-line
// transfers and clocks up to 125 MHz (faster ones are lowered to that); a message
// moves at most 4096 bytes each way. The converters see the first 16384 bytes of a
// chip-select period (longer ones can only be records without buffers). Results are
// those of the ioctl call: 0 or the message's byte count, or -1 with the kernel's
// errno (EINVAL, EFAULT, EMSGSIZE, ENOTTY, and EIO for an injected fault). A buffer
// in the first page of the address space (null included) is a bad address (EFAULT);
// any other is taken as the caller's memory. Node settings persist across opens,
// and the speed returns to the node's maximum when its last descriptor is closed, as
// the kernel does. read() and write() on a node are half-duplex transfers, as with
// spidev.
#pragma once

#include "Backend_internal.h"
#include "CallLog_internal.h"
#include "Clock_internal.h"
#include "Faults_internal.h"
#include "Report_internal.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct spi_ioc_transfer;  // <linux/spi/spidev.h>

namespace boardsim {

struct RequestContext;

// What the log calls ioctl `request` on a node ("SPI_IOC_WR_MODE",
// "SPI_IOC_MESSAGE(1)", "unknown"...); for a request that reads or writes one
// setting also the size of its argument in bytes (else 0) and whether it writes it.
std::string spidevRequestName(unsigned long request, std::size_t& argumentSize, bool& writes);
// The same size and direction for a request that reads or writes one setting (true),
// without allocating: the tracer asks on the paced path.
bool spidevSetting(unsigned long request, std::size_t& argumentSize, bool& writes);
// The fields of one transfer record, in the log's order, without its data.
void logTransferRecord(Fields& request, const spi_ioc_transfer& record);

// A setting of a node that a request reads or writes.
enum class NodeSetting { Mode, Mode32, LsbFirst, BitsPerWord, SpeedHz };

// The converters behind the chip selects (implemented by the simulator). One call
// is one chip-select period at `time`: `tx` the bytes clocked out (len of them),
// `rx` the bytes to answer, preset to 0xFF (not driven). `selected` is false when
// the node's mode leaves the chip select inactive (CS_HIGH, NO_CS), so the
// converter sees nothing. What the period meant goes to ctx.outcome.meaning.
class Bus {
public:
  virtual void exchange(Node node, bool selected, const std::uint8_t* tx, std::uint8_t* rx, std::size_t len,
                        Nanos time, RequestContext& ctx) = 0;

protected:
  ~Bus() = default;
};

// One request on a node: what it may touch, and where its outcome goes.
struct RequestContext {
  Faults& faults;
  Report& report;
  Bus& bus;
  Nanos time;
  // The calling thread and the layer's lock, for a conversion that waits for the
  // DAC's writers.
  ThreadState& thread;
  CallContext& call;
  // The request and its arguments go to outcome.request, the result and errno to
  // outcome.result and outcome.error, a message's delays to outcome.pauseMicros.
  Outcome& outcome;
};

class Spidev {
public:
  // Back to the settings of a freshly booted system (descriptors stay).
  void resetNodes();

  void opened(int fd, Node node, std::shared_ptr<ThreadState> owner);
  // Forgets the descriptor; returns its owner (who opened it), or null.
  std::shared_ptr<ThreadState> closed(int fd);
  [[nodiscard]] std::vector<OpenDescriptor> openDescriptors() const;

  // One ioctl on a descriptor of `node`.
  void ioctl(Node node, unsigned long request, void* arg, RequestContext& ctx);

  // read() (`reading`, into `buffer`) or write() (from `buffer`) of `len` bytes on a
  // descriptor of `node`, as spidev_read and spidev_write do it: one transfer at the
  // node's clock, chip select active throughout; more than 4096 bytes fail with
  // EMSGSIZE, a bad buffer with EFAULT.
  void halfDuplex(Node node, bool reading, void* buffer, std::size_t len, RequestContext& ctx);

private:
  struct Settings {
    std::uint32_t mode = 0;
    std::uint8_t bitsPerWord = 8;
    std::uint32_t speedHz = 0;
    int users = 0;
  };
  struct Descriptor {
    Node node;
    std::shared_ptr<ThreadState> owner;
  };

  void message(Node node, unsigned count, const void* records, RequestContext& ctx);
  // Writes a setting after the SPI core's checks; 0 or the errno.
  int write(Node node, NodeSetting setting, std::uint32_t value, const Faults& faults);

  Settings nodes_[kNodeCount];
  std::map<int, Descriptor> descriptors_;
};

}  // namespace boardsim
