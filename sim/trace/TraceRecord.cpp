#include "TraceRecord.h"

#include "AdcFrame.h"
#include "CallLog.h"
#include "DacFrame.h"
#include "SpidevRequests.h"

#include <cstring>
#include <linux/spi/spidev.h>
#include <vector>

namespace boardsim {
namespace {

static_assert(sizeof(spi_ioc_transfer) == kTransferRecordBytes);

const char* callName(const TraceRecord& r) {
  switch (r.call) {
    case TraceCall::Open: return "open";
    case TraceCall::Ioctl: return "ioctl";
    case TraceCall::Close: return "close";
    case TraceCall::Read: return "read";
    case TraceCall::Write: return "write";
    case TraceCall::Sleep: return sleepCallName(r.sleep);
  }
  return "unknown";
}

// What a conversion's or a DAC write's bytes meant, as the simulator's log says it.
void addMeaning(Node node, const std::vector<std::uint8_t>& tx, const std::vector<std::uint8_t>& rx, bool received,
                Fields& meaning) {
  if (node == Node::Dac) return logDacCommand(meaning, decodeDacCommand(tx.data(), tx.size()));
  const AdcCommand command = decodeAdcCommand(tx.data(), tx.size());
  std::uint16_t code = 0;
  if (logAdcCommand(meaning, command) && received && decodeAdcReply(command, rx.data(), rx.size(), code)) {
    meaning.addDecimal("code", code);
    meaning.addVolts("volts", adcCodeVolts(code));
  }
}

// The bytes a record holds after its transfer records.
struct RecordData {
  const std::uint8_t* begin;
  const std::uint8_t* end;
};

// read() and write(): the bytes moved, and what they meant.
void addMoved(const TraceRecord& r, RecordData data, std::uint32_t speedHz, Outcome& o) {
  o.request.addDecimal("len", r.request);
  if (r.dataCut || r.result <= 0) return;
  const std::vector<std::uint8_t> moved(data.begin, data.end);
  o.request.addBytes(r.call == TraceCall::Read ? "rx" : "tx", moved.data(), moved.size());
  if (speedHz != 0) o.meaning.addDecimal("clock_hz", speedHz);
  const std::vector<std::uint8_t> none(moved.size(), 0);
  addMeaning(r.node, r.call == TraceCall::Write ? moved : none, moved, r.call == TraceCall::Read, o.meaning);
}

// SPI_IOC_MESSAGE: every transfer record with its bytes, then what the bytes of all
// records (one chip-select period for the converters) meant.
void addMessage(const TraceRecord& r, const std::uint8_t* records, RecordData data, std::uint32_t speedHz,
                Outcome& o) {
  std::vector<spi_ioc_transfer> xfers(r.records);
  std::memcpy(xfers.data(), records, r.records * kTransferRecordBytes);
  std::vector<std::uint8_t> tx;
  std::vector<std::uint8_t> rx;
  const std::uint8_t* at = data.begin;
  bool received = false;
  std::vector<std::vector<std::uint8_t>> rxOf(r.records);
  const bool haveData = !r.dataCut && r.result >= 0;
  for (std::size_t i = 0; i < xfers.size(); ++i) {
    logTransferRecord(o.request, xfers[i]);
    const std::size_t len = xfers[i].len;
    if (xfers[i].tx_buf != 0 && haveData && at + len <= data.end) {
      o.request.addBytes("tx", at, len);
      tx.insert(tx.end(), at, at + len);
      at += len;
    } else {
      tx.insert(tx.end(), len, 0);
    }
    if (xfers[i].rx_buf != 0 && haveData && at + len <= data.end) {
      rxOf[i].assign(at, at + len);
      rx.insert(rx.end(), at, at + len);
      received = true;
      at += len;
    } else {
      rx.insert(rx.end(), len, 0);
    }
  }
  for (const auto& bytesIn : rxOf) {
    if (!bytesIn.empty()) o.request.addBytes("rx", bytesIn.data(), bytesIn.size());
  }
  if (!haveData) return;
  const std::uint32_t speed = xfers[0].speed_hz != 0 ? xfers[0].speed_hz : speedHz;
  if (speed != 0) o.meaning.addDecimal("clock_hz", speed);
  addMeaning(r.node, tx, rx, received, o.meaning);
}

}  // namespace

void TraceFormatter::line(const std::uint8_t* bytes, std::size_t len, std::string& out) {
  TraceRecord r;
  if (len < sizeof r) return;
  std::memcpy(&r, bytes, sizeof r);
  const std::size_t expected = sizeof r + r.records * kTransferRecordBytes + r.dataBytes;
  if (len != expected) return;
  const std::uint8_t* records = bytes + sizeof r;
  const std::uint8_t* data = records + r.records * kTransferRecordBytes;
  const RecordData recordData{data, data + r.dataBytes};

  Outcome o(true, callName(r));
  o.node = r.node;
  o.time = r.before;
  o.thread = r.thread;
  o.fd = r.call == TraceCall::Open || r.call == TraceCall::Sleep ? -1 : r.fd;
  o.result = static_cast<long>(r.result);
  o.error = r.error;
  std::uint32_t& speedHz = speedHz_[static_cast<int>(r.node)];
  switch (r.call) {
    case TraceCall::Open:
      o.request.add("path", r.node == Node::Adc ? kAdcPath : kDacPath);
      o.request.addHex("flags", r.request);
      break;
    case TraceCall::Close:
      break;
    case TraceCall::Sleep:
      // As the simulator logs a pause.
      if (r.sleep == SleepCall::Usleep) {
        o.request.addDecimal("micros", r.request);
        break;
      }
      o.request.add("clock", r.realtime ? "realtime" : "monotonic");
      if (r.absolute) o.request.addDecimal("abstime", 1);
      o.request.addSigned("ns", static_cast<std::int64_t>(r.request));
      break;
    case TraceCall::Read:
    case TraceCall::Write:
      addMoved(r, recordData, speedHz, o);
      break;
    case TraceCall::Ioctl: {
      std::size_t argumentSize = 0;
      bool writes = false;
      o.request.add("req", spidevRequestName(static_cast<unsigned long>(r.request), argumentSize, writes));
      o.request.addHex("req_code", r.request);
      if (r.hasValue) {
        o.request.addDecimal("value", r.value);
        if (writes && r.result >= 0 && static_cast<unsigned>(r.request) == SPI_IOC_WR_MAX_SPEED_HZ) speedHz = r.value;
      }
      if (r.records != 0) addMessage(r, records, recordData, speedHz, o);
      break;
    }
  }
  if (r.dataCut) o.meaning.add("data", "cut");
  o.meaning.addSigned("before_ns", r.before);
  o.meaning.addSigned("after_ns", r.after);
  out += formatLine(o);
  out += '\n';
}

}  // namespace boardsim
