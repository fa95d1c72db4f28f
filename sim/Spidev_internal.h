// The kernel's spidev driver for the two nodes of the simulated board, on a
// Raspberry Pi's SPI controller (private to sim/).
//
// Answers the requests as Linux spidev does: SPI_IOC_RD_/WR_ MODE, MODE32,
// LSB_FIRST, BITS_PER_WORD and MAX_SPEED_HZ, and SPI_IOC_MESSAGE(n) with the
// kernel's checks of the transfer records. The controller supports SPI modes 0-3,
// CS_HIGH and NO_CS, 8 bits per word, most significant bit first, single-line
// transfers and clocks up to 125 MHz (faster ones are lowered to that); a message
// moves at most 4096 bytes each way. The converters see the first 16384 bytes of a
// chip-select period (longer ones can only be records without buffers). Results are those of the ioctl call: 0 or the
// message's byte count, or -1 with the kernel's errno (EINVAL, EFAULT, EMSGSIZE,
// ENOTTY). A descriptor belongs to the simulated node until it is closed; node
// settings persist across opens, and the speed returns to the node's maximum when
// its last descriptor is closed, as the kernel does. read() and write() on a node
// are half-duplex transfers, as with spidev.
#pragma once

#include "CallLog_internal.h"
#include "Clock_internal.h"
#include "Faults_internal.h"
#include "Report_internal.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace boardsim {

inline constexpr const char* kAdcPath = "/dev/spidev0.0";
inline constexpr const char* kDacPath = "/dev/spidev0.1";
const char* nodeName(Node node);  // "spidev0.0", "spidev0.1"

// The converters behind the chip selects (implemented by the simulator). One call
// is one chip-select period at `time`: `tx` the bytes clocked out (len of them),
// `rx` the bytes to answer, preset to 0xFF (not driven). `selected` is false when
// the node's mode leaves the chip select inactive (CS_HIGH, NO_CS), so the
// converter sees nothing. What the period meant goes to ctx.meaning.
struct IoctlContext;

class Bus {
public:
  virtual void exchange(Node node, bool selected, const std::uint8_t* tx, std::uint8_t* rx, std::size_t len,
                        Nanos time, IoctlContext& ctx) = 0;

protected:
  ~Bus() = default;
};

struct IoctlContext {
  LogLine& line;
  LogLine& meaning;  // what the frames meant; the caller appends it after the request
  Faults& faults;
  Report& report;
  Bus& bus;
  Nanos time;
  // The calling thread and its hold on the simulator's mutex, for a conversion that
  // waits for the DAC's writers.
  ThreadState& thread;
  std::unique_lock<std::mutex>& lock;
  std::uint64_t delayMicros = 0;  // set by a message: the delays its records ask for
};

class Spidev {
public:
  // Back to the settings of a freshly booted system (descriptors stay).
  void resetNodes();

  void addDescriptor(int fd, Node node, std::shared_ptr<ThreadState> owner);
  // The node of an emulated descriptor, or nullptr.
  [[nodiscard]] const Node* find(int fd) const;
  // Whether `fd` may be emulated; false means it surely is not. Safe without the
  // mutex, so calls on other descriptors pass through without taking it (also from
  // a signal handler, or from a sanitizer's runtime while the mutex is held).
  [[nodiscard]] static bool mayBeEmulated(int fd);
  // Forgets the descriptor; returns its owner (who opened it).
  std::shared_ptr<ThreadState> removeDescriptor(int fd);
  [[nodiscard]] std::vector<OpenDescriptor> openDescriptors() const;

  // One ioctl on a descriptor of `node`; -1 with `error` set on failure. Logs the
  // request and its arguments to ctx.line (not the result).
  int ioctl(Node node, unsigned long request, void* arg, IoctlContext& ctx, int& error);

  // read() (tx null) or write() (rx null) of `len` bytes on a descriptor of `node`,
  // as spidev_read and spidev_write do it: one transfer at the node's clock, chip
  // select active throughout; more than 4096 bytes fail with EMSGSIZE, a bad buffer
  // with EFAULT. Returns len, or -1 with `error`. Logs to ctx.line.
  long halfDuplex(Node node, const void* tx, void* rx, std::size_t len, IoctlContext& ctx, int& error);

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

  int message(Node node, unsigned count, const void* records, IoctlContext& ctx, int& error);

  Settings nodes_[kNodeCount];
  std::map<int, Descriptor> descriptors_;
};

}  // namespace boardsim
