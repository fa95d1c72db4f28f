// One call of a traced program, as the tracer keeps it until it is written out.
//
// A paced thread only fills a record (plain bytes, no allocation) and appends it to
// the TraceBuffer; the writer turns records into the lines of the simulator's log
// (CallLog.h), with what the frames meant, so that one reader serves both.
// Record layout: the fixed TraceRecord, then `records` transfer records of the
// message (struct spi_ioc_transfer, 32 bytes each), then `dataBytes` of data: for
// each record its bytes sent (when it has a transmit buffer) and received (when it
// has a receive buffer), or for read() and write() the bytes moved.
#pragma once

#include "Nodes.h"
#include "SleepRequest.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace boardsim {

enum class TraceCall : std::uint8_t { Open, Ioctl, Close, Read, Write, Sleep };

struct TraceRecord {
  std::int64_t before = 0;    // CLOCK_MONOTONIC ns when the call was made
  std::int64_t after = 0;     // and when it returned
  std::int64_t result = 0;
  std::uint64_t request = 0;  // ioctl: the request; open: the flags; read, write: the length;
                              // usleep: the us; another sleep: its ns (a length, or the time)
  std::int32_t thread = 0;
  std::int32_t fd = -1;
  std::int32_t error = 0;     // errno when result < 0
  std::uint32_t value = 0;    // a setting request's argument, as written or read
  std::uint32_t dataBytes = 0;
  std::uint16_t records = 0;
  TraceCall call = TraceCall::Open;
  SleepCall sleep = SleepCall::Usleep;  // a sleep's entry point
  Node node = Node::Adc;
  bool hasValue = false;
  bool dataCut = false;       // the data did not fit in a record and was left out
  bool realtime = false;      // a sleep's clock: CLOCK_REALTIME, else CLOCK_MONOTONIC
  bool absolute = false;      // a sleep until a time (TIMER_ABSTIME)
};

inline constexpr std::size_t kTransferRecordBytes = 32;  // sizeof(spi_ioc_transfer)

// Turns records into log lines, one a call, each with its line end. Keeps what the
// lines before told of the nodes (the clock set with SPI_IOC_WR_MAX_SPEED_HZ).
class TraceFormatter {
public:
  // Appends the line of the record `bytes` (len of them) to `out`; a record that is
  // not whole is skipped.
  void line(const std::uint8_t* bytes, std::size_t len, std::string& out);

private:
  std::uint32_t speedHz_[kNodeCount] = {0, 0};
};

}  // namespace boardsim
