// The kernel's spidev driver for the two nodes of the simulated board, on a
// Raspberry Pi's SPI controller.
//
// Answers the requests as Linux spidev does: SPI_IOC_RD_/WR_ MODE, MODE32,
// LSB_FIRST, BITS_PER_WORD and MAX_SPEED_HZ, and SPI_IOC_MESSAGE(n) with the
// kernel's checks of the transfer records. The controller supports SPI modes 0-3,
// CS_HIGH, NO_CS and 3-wire (which the board, wired for four, answers as in
// 4-wire), 8 bits per word, most significant bit first, single-line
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

#include "Backend.h"
#include "CallLog.h"
#include "Clock.h"
#include "Faults.h"
#include "Report.h"
#include "SharedBoard.h"
#include "SpidevRequests.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

struct spi_ioc_transfer;  // <linux/spi/spidev.h>

namespace boardsim {

struct RequestContext;

// How the chip-select period of an exchange stands. cs_change on the last record of
// a message keeps the chip select active after it, so the next message on the node
// goes on with the same period: its exchange then begins with the bytes clocked out
// before (`continued`), and a period that stays open does not end with it (`ends`).
// The ADC takes one sample a period, whose code is kept here for the rest of it.
struct PeriodState {
  bool continued = false;
  bool ends = true;
  bool converted = false;
  std::uint16_t code = 0;
  double volts = 0.0;
};

// The converters behind the chip selects (implemented by the simulator). One call
// is one chip-select period at `time`, or its part up to now (ctx.period): `tx` the
// bytes clocked out (len of them), `rx` the bytes to answer, preset to 0xFF (not
// driven). `selected` is false when the node's mode leaves the chip select
// inactive (CS_HIGH, NO_CS), so the converter sees nothing. What the period meant
// goes to ctx.outcome.meaning.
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
  // The period of the exchange under way (set by Spidev for each exchange).
  PeriodState* period = nullptr;
};

class Spidev {
public:
  // The board whose nodes these are (shared with the other processes under one
  // launcher); set once, before any other call.
  void attach(BoardState& board) { board_ = &board; }
  // The controller's source clock, Hz (CostModel.h): a transfer's bits then take their
  // time at the clock the controller really gives, logged as effective_hz= beside the
  // asked clock_hz=; 0 (the default): at the asked clock.
  void setCoreClock(std::uint32_t hz) { coreClockHz_ = hz; }
  // Back to the settings of a freshly booted system: every node's settings and open
  // files on the board (descriptors stay, but hold no open file any more).
  void resetNodes();

  // A node's open() succeeded on `fd`, whose identity (device, inode) stands for the
  // new open file on the board. Returns 0, or ENFILE when the board's table is full.
  int opened(int fd, Node node, int flags, std::uint64_t device, std::uint64_t inode,
             std::shared_ptr<ThreadState> owner);
  // dup() and its kin made `to` a descriptor of the same open file as `from`.
  void duplicated(int from, int to, std::shared_ptr<ThreadState> owner);
  // Forgets the descriptor (the open file ends with the last one on the board);
  // returns its owner (who opened it), or null.
  std::shared_ptr<ThreadState> closed(int fd);
  // A fork, in three steps. forking(), before it: each open file the process's
  // descriptors refer to gets a hold for the child to come (SharedBoard.h), so none
  // closes with the parent's close however soon it follows fork. forked(), in the
  // child: the child holds them. forkReturned(), in the parent once fork has
  // returned `child` (-1: it failed): the child holds them, or the holds go.
  void forking();
  void forked();
  void forkReturned(pid_t child);
  // At load: the descriptors this process inherited (across exec) that refer to an
  // open file of the board, found by their identity; `identify` gives a
  // descriptor's (device, inode), false for one that is no node's placeholder.
  // Open files the process held before the exec and has no descriptor of any more
  // (close-on-exec) are released.
  template <typename Identify>
  std::vector<std::pair<int, Node>> adopt(const std::vector<int>& candidates, Identify identify,
                                          const std::shared_ptr<ThreadState>& owner);
  // At exit: the process releases every open file it holds.
  void exiting();
  [[nodiscard]] std::vector<OpenDescriptor> openDescriptors() const;

  // One ioctl on a descriptor of `node`.
  void ioctl(Node node, unsigned long request, void* arg, RequestContext& ctx);

  // read() (`reading`, into `buffer`) or write() (from `buffer`) of `len` bytes on
  // descriptor ctx.outcome.fd of `node`, as spidev_read and spidev_write do it: one
  // transfer at the node's clock, chip select active throughout; a descriptor not
  // opened for it fails with EBADF, more than 4096 bytes with EMSGSIZE, a bad buffer
  // with EFAULT.
  void halfDuplex(Node node, bool reading, void* buffer, std::size_t len, RequestContext& ctx);

private:
  struct Descriptor {
    Node node;
    int file;  // index of the open file on the board, -1 for none
    std::shared_ptr<ThreadState> owner;
  };

  void message(Node node, unsigned count, const void* records, RequestContext& ctx);
  // A message's chip-select periods: the chip select stays active across records
  // until one asks for cs_change (or the message ends), and each period is one
  // command for the converter. Fills `rx`, adds the bits' time to the outcome, and
  // returns the delays of all records, us.
  std::uint64_t exchangePeriods(Node node, const NodeSettings& s, const std::vector<spi_ioc_transfer>& xfers,
                                const std::vector<std::vector<std::uint8_t>>& tx,
                                std::vector<std::vector<std::uint8_t>>& rx, RequestContext& ctx);
  // Ends the period that a cs_change left open on node `other`, which selecting
  // another node on the bus deselects.
  void deselect(Node other, const OpenPeriod& deselected, Nanos time, RequestContext& ctx);
  // One chip-select period (or its part in this message) at `time`: goes on with a
  // period that an earlier message left open, and leaves it open when `staysOpen`.
  // Returns the bytes received for `out`.
  std::vector<std::uint8_t> exchangePeriod(Node node, bool selected, const std::vector<std::uint8_t>& out,
                                           Nanos time, bool staysOpen, RequestContext& ctx);
  // Writes a setting after the SPI core's checks; 0 or the errno.
  int write(Node node, NodeSetting setting, std::uint32_t value, const Faults& faults);
  // Drops this process's hold on `file` when no descriptor of it is left here
  // (board lock held).
  void releaseIfLast(int file);

  BoardState* board_ = nullptr;
  std::uint32_t coreClockHz_ = 0;
  // The clock of a transfer that asks for `speedHz` (0: the node's), and its log fields.
  std::uint32_t wireClock(std::uint32_t speedHz) const;
  void logClock(std::uint32_t speedHz, Fields& meaning) const;
  std::map<int, Descriptor> descriptors_;
};

template <typename Identify>
std::vector<std::pair<int, Node>> Spidev::adopt(const std::vector<int>& candidates, Identify identify,
                                                const std::shared_ptr<ThreadState>& owner) {
  std::vector<std::pair<int, Node>> found;
  const pid_t self = getpid();
  BoardLock lock(*board_);
  bool held[kBoardFiles] = {};
  for (int fd : candidates) {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    if (!identify(fd, device, inode)) continue;
    const int file = findFile(*board_, device, inode);
    if (file < 0) continue;
    const Node node = static_cast<Node>(board_->files[file].node);
    descriptors_[fd] = Descriptor{node, file, owner};
    // A child that posix_spawn started takes the hold its parent made for it.
    childHolds(*board_, file, getppid(), self, true);
    held[file] = true;
    found.emplace_back(fd, node);
  }
  for (int file = 0; file < kBoardFiles; ++file) {
    if (!held[file] && board_->files[file].used != 0) release(*board_, file, self);
  }
  return found;
}

}  // namespace boardsim
