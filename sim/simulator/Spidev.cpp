#include "Spidev.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <string>

namespace boardsim {
namespace {

// The Raspberry Pi's SPI controller and the nodes its device tree sets up.
constexpr std::uint32_t kControllerMaxSpeedHz = 125000000;
constexpr std::uint32_t kNodeMaxSpeedHz = 125000000;
constexpr std::uint32_t kControllerModeBits = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_NO_CS | SPI_3WIRE;
constexpr std::uint8_t kControllerBitsPerWord = 8;
constexpr std::uint8_t kDefaultBitsPerWord = 8;
// spidev's bounce buffers (module parameter bufsiz).
constexpr std::uint64_t kBufferSize = 4096;
// Mode bits a user may write (SPI_MODE_USER_MASK), and the multi-line bits the
// SPI core drops with a warning when the controller lacks them.
constexpr std::uint32_t kUserModeMask = 0xFFFF;
constexpr std::uint32_t kMultiLineBits = SPI_TX_DUAL | SPI_TX_QUAD | SPI_RX_DUAL | SPI_RX_QUAD
#ifdef SPI_TX_OCTAL
                                         | SPI_TX_OCTAL | SPI_RX_OCTAL
#endif
    ;
#ifdef SPI_CS_WORD
constexpr std::uint32_t kCoreModeBits = SPI_CS_WORD;
#else
constexpr std::uint32_t kCoreModeBits = 0;
#endif
constexpr std::uint8_t kSingleLine = 1;
// Bytes of one chip-select period that the converters see; the kernel's buffers
// bound the bytes with data to 4096 each way, only a record without buffers (zeros
// clocked out, nothing kept) can be longer.
constexpr std::size_t kModelledBytes = 16384;
constexpr std::uint8_t kUndrivenByte = 0xFF;
// Nothing is ever mapped in the first page of a process.
constexpr std::uintptr_t kFirstMappedAddress = 4096;

// Whether [address, address + len) can be the caller's memory; the kernel's
// copy_from_user and copy_to_user would fail (EFAULT) where it cannot.
bool usable(const void* address, std::size_t len) {
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  return len == 0 || (begin >= kFirstMappedAddress && begin + len >= begin);
}

bool copyIn(void* to, const void* from, std::size_t len) {
  if (!usable(from, len)) return false;
  if (len > 0) std::memcpy(to, from, len);
  return true;
}

bool copyOut(void* to, const void* from, std::size_t len) {
  if (!usable(to, len)) return false;
  if (len > 0) std::memcpy(to, from, len);
  return true;
}

void* pointerOf(std::uint64_t address) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)); }

// The SPI core's checks of the mode a user writes (spi_setup).
bool modeSupported(std::uint32_t& mode) {
  mode &= ~kMultiLineBits;
  return (mode & ~(kControllerModeBits | kCoreModeBits)) == 0;
}

bool selects(std::uint32_t mode) { return (mode & (SPI_CS_HIGH | SPI_NO_CS)) == 0; }

std::uint32_t clockOf(std::uint32_t speedHz) {
  return speedHz == 0 || speedHz > kControllerMaxSpeedHz ? kControllerMaxSpeedHz : speedHz;
}

void fail(Outcome& outcome, int error) {
  outcome.result = -1;
  outcome.error = error;
}

using Setting = NodeSetting;

void name(Fields& request, const char* text, unsigned code) {
  request.add("req", text);
  request.addHex("req_code", code);
}

// The argument of a write request, as the kernel's get_user of its size reads it.
bool readArgument(const void* arg, std::size_t size, std::uint32_t& value) {
  if (size == 1) {
    std::uint8_t byte = 0;
    if (!copyIn(&byte, arg, 1)) return false;
    value = byte;
    return true;
  }
  return copyIn(&value, arg, sizeof value);
}

bool writeArgument(void* arg, std::size_t size, std::uint32_t value) {
  if (size == 1) {
    const auto byte = static_cast<std::uint8_t>(value);
    return copyOut(arg, &byte, 1);
  }
  return copyOut(arg, &value, sizeof value);
}

}  // namespace

void Spidev::resetNodes() {
  BoardLock lock(*board_);
  resetBoard(*board_, kNodeMaxSpeedHz);
  for (auto& [fd, d] : descriptors_) d.file = -1;
}

int Spidev::opened(int fd, Node node, int flags, std::uint64_t device, std::uint64_t inode,
                   std::shared_ptr<ThreadState> owner) {
  BoardLock lock(*board_);
  // Processes that ended without closing: the kernel closed their descriptors.
  forgetDeadHolders(*board_);
  const int file = addFile(*board_, static_cast<int>(node), flags, device, inode, getpid());
  if (file < 0) return ENFILE;
  descriptors_[fd] = Descriptor{node, file, std::move(owner)};
  return 0;
}

void Spidev::duplicated(int from, int to, std::shared_ptr<ThreadState> owner) {
  const auto it = descriptors_.find(from);
  if (it == descriptors_.end()) return;
  descriptors_[to] = Descriptor{it->second.node, it->second.file, std::move(owner)};
}

void Spidev::releaseIfLast(int file) {
  if (file < 0) return;
  for (const auto& [fd, d] : descriptors_) {
    if (d.file == file) return;
  }
  release(*board_, file, getpid());
}

std::shared_ptr<ThreadState> Spidev::closed(int fd) {
  const auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) return nullptr;
  const int file = it->second.file;
  auto owner = std::move(it->second.owner);
  descriptors_.erase(it);
  BoardLock lock(*board_);
  releaseIfLast(file);
  return owner;
}

namespace {

// The open files given a hold for the child by the calling thread's fork under way,
// and the process that forks (read in the child, whose memory is the parent's copy).
constexpr int kFileWords = (kBoardFiles + 63) / 64;
[[gnu::tls_model("initial-exec")]] thread_local std::uint64_t tlsForkFiles[kFileWords];
[[gnu::tls_model("initial-exec")]] thread_local pid_t tlsForkParent = 0;

bool forkFile(int file) { return (tlsForkFiles[file / 64] >> (file % 64) & 1U) != 0; }

}  // namespace

void Spidev::forking() {
  BoardLock lock(*board_);
  tlsForkParent = getpid();
  for (std::uint64_t& word : tlsForkFiles) word = 0;
  for (const auto& [fd, d] : descriptors_) {
    if (d.file < 0 || forkFile(d.file) || board_->files[d.file].used == 0) continue;
    tlsForkFiles[d.file / 64] |= std::uint64_t{1} << (d.file % 64);
    forkHold(*board_, d.file, tlsForkParent);
  }
}

void Spidev::forked() {
  BoardLock lock(*board_);
  const pid_t self = getpid();
  for (const auto& [fd, d] : descriptors_) {
    if (d.file >= 0) childHolds(*board_, d.file, tlsForkParent, self, true);
  }
  for (std::uint64_t& word : tlsForkFiles) word = 0;
}

void Spidev::forkReturned(pid_t child) {
  BoardLock lock(*board_);
  for (int file = 0; file < kBoardFiles; ++file) {
    if (!forkFile(file)) continue;
    if (child > 0) {
      childHolds(*board_, file, tlsForkParent, child, false);
    } else {
      dropForkHold(*board_, file, tlsForkParent);
    }
  }
  for (std::uint64_t& word : tlsForkFiles) word = 0;
}

void Spidev::exiting() {
  BoardLock lock(*board_);
  const pid_t self = getpid();
  for (int file = 0; file < kBoardFiles; ++file) {
    if (board_->files[file].used != 0) release(*board_, file, self);
  }
}

std::vector<OpenDescriptor> Spidev::openDescriptors() const {
  std::vector<OpenDescriptor> out;
  for (const auto& [fd, d] : descriptors_) out.push_back(OpenDescriptor{fd, nodeName(d.node)});
  return out;
}

namespace {

std::uint32_t settingValue(Setting setting, std::uint32_t mode, std::uint8_t bitsPerWord, std::uint32_t speedHz) {
  switch (setting) {
    case Setting::Mode: return static_cast<std::uint8_t>(mode);
    case Setting::Mode32: return mode;
    case Setting::LsbFirst: return (mode & SPI_LSB_FIRST) != 0 ? 1 : 0;
    case Setting::BitsPerWord: return bitsPerWord;
    case Setting::SpeedHz: return speedHz;
  }
  return 0;
}

}  // namespace

void Spidev::ioctl(Node node, unsigned long request, void* arg, RequestContext& ctx) {
  Outcome& o = ctx.outcome;
  // The ioctl number is 32 bits wide in the kernel; requests that differ above
  // those bits are not spidev's.
  const auto code = static_cast<unsigned>(request);
  if (static_cast<unsigned long>(code) != request || _IOC_TYPE(code) != SPI_IOC_MAGIC) {
    name(o.request, "unknown", code);
    return fail(o, ENOTTY);
  }
  if (const SettingRequest* r = settingRequest(code)) {
    name(o.request, r->name, code);
    if (!r->write) {
      NodeSettings s{};
      {
        BoardLock lock(*board_);
        s = board_->nodes[static_cast<int>(node)];
      }
      const std::uint32_t value = settingValue(r->setting, s.mode, s.bitsPerWord, s.speedHz);
      o.request.addDecimal("value", value);
      if (!writeArgument(arg, r->size, value)) return fail(o, EFAULT);
      return;
    }
    std::uint32_t value = 0;
    if (!readArgument(arg, r->size, value)) return fail(o, EFAULT);
    o.request.addDecimal("value", value);
    if (const int error = write(node, r->setting, value, ctx.faults); error != 0) fail(o, error);
    return;
  }
  // SPI_IOC_MESSAGE(n): number 0, written by the caller, n records.
  if (_IOC_NR(code) != _IOC_NR(SPI_IOC_MESSAGE(1)) || _IOC_DIR(code) != _IOC_WRITE) {
    name(o.request, "unknown", code);
    return fail(o, ENOTTY);
  }
  const unsigned size = _IOC_SIZE(code);
  if (size % sizeof(spi_ioc_transfer) != 0) {
    name(o.request, "SPI_IOC_MESSAGE(bad-size)", code);
    return fail(o, EINVAL);
  }
  const unsigned count = size / sizeof(spi_ioc_transfer);
  name(o.request, ("SPI_IOC_MESSAGE(" + std::to_string(count) + ")").c_str(), code);
  message(node, count, arg, ctx);
}

int Spidev::write(Node node, NodeSetting setting, std::uint32_t value, const Faults& faults) {
  BoardLock lock(*board_);
  NodeSettings& s = board_->nodes[static_cast<int>(node)];
  switch (setting) {
    case Setting::Mode:
    case Setting::Mode32:
      if (faults.failsMode(node) || (value & ~kUserModeMask) != 0 || !modeSupported(value)) return EINVAL;
      s.mode = value;
      return 0;
    case Setting::LsbFirst: {
      std::uint32_t mode = value != 0 ? (s.mode | SPI_LSB_FIRST) : (s.mode & ~static_cast<std::uint32_t>(SPI_LSB_FIRST));
      if (!modeSupported(mode)) return EINVAL;
      s.mode = mode;
      return 0;
    }
    case Setting::BitsPerWord:
      if (value == 0) value = kDefaultBitsPerWord;
      if (value != kControllerBitsPerWord) return EINVAL;
      s.bitsPerWord = static_cast<std::uint8_t>(value);
      return 0;
    case Setting::SpeedHz:
      if (faults.failsSpeed(node) || value == 0) return EINVAL;
      s.speedHz = value;
      return 0;
  }
  return EINVAL;
}

namespace {

// As spidev_message: the sizes, then the transmit data into the bounce buffer
// (without a transmit buffer the controller sends zeros: tx[i] stays empty).
int gatherTransmit(const std::vector<spi_ioc_transfer>& xfers, std::vector<std::vector<std::uint8_t>>& tx,
                   Fields& request) {
  std::uint64_t total = 0;
  std::uint64_t txTotal = 0;
  std::uint64_t rxTotal = 0;
  for (std::size_t i = 0; i < xfers.size(); ++i) {
    const spi_ioc_transfer& r = xfers[i];
    logTransferRecord(request, r);
    total += r.len;
    if (total > INT_MAX || r.len > INT_MAX) return EMSGSIZE;
    if (r.rx_buf != 0) {
      rxTotal += r.len;
      if (rxTotal > kBufferSize) return EMSGSIZE;
    }
    if (r.tx_buf != 0) {
      txTotal += r.len;
      if (txTotal > kBufferSize) return EMSGSIZE;
      tx[i].assign(r.len, 0);
      if (!copyIn(tx[i].data(), pointerOf(r.tx_buf), r.len)) return EFAULT;
      request.addBytes("tx", tx[i].data(), r.len);
    }
  }
  return 0;
}

// As the SPI core's check of a message (__spi_validate). A 3-wire link has one data
// line that switches direction: a record may send or receive, not both.
int validate(const std::vector<spi_ioc_transfer>& xfers, std::uint8_t nodeBitsPerWord, std::uint32_t mode) {
  for (const spi_ioc_transfer& r : xfers) {
    if ((mode & SPI_3WIRE) != 0 && r.tx_buf != 0 && r.rx_buf != 0) return EINVAL;
    const std::uint8_t bits = r.bits_per_word != 0 ? r.bits_per_word : nodeBitsPerWord;
    if (bits != kControllerBitsPerWord) return EINVAL;
    if (r.tx_buf != 0 && r.tx_nbits != 0 && r.tx_nbits != kSingleLine) return EINVAL;
    if (r.rx_buf != 0 && r.rx_nbits != 0 && r.rx_nbits != kSingleLine) return EINVAL;
  }
  return 0;
}

// The bytes clocked out in the chip-select period of records first..last, as far as
// the converters see them.
std::vector<std::uint8_t> periodTransmit(const std::vector<spi_ioc_transfer>& xfers,
                                         const std::vector<std::vector<std::uint8_t>>& tx, unsigned first,
                                         unsigned last) {
  std::vector<std::uint8_t> out;
  for (unsigned k = first; k <= last && out.size() < kModelledBytes; ++k) {
    const std::size_t room = kModelledBytes - out.size();
    if (tx[k].empty()) {
      out.resize(out.size() + std::min<std::size_t>(room, xfers[k].len), 0);
    } else {
      out.insert(out.end(), tx[k].begin(), tx[k].begin() + static_cast<std::ptrdiff_t>(std::min(room, tx[k].size())));
    }
  }
  return out;
}

// Splits the period's answer into the receive buffers of records first..last.
void periodReceive(const std::vector<spi_ioc_transfer>& xfers, const std::vector<std::uint8_t>& answer,
                   unsigned first, unsigned last, std::vector<std::vector<std::uint8_t>>& rx) {
  std::size_t offset = 0;
  for (unsigned k = first; k <= last; ++k) {
    const std::size_t len = xfers[k].len;
    if (xfers[k].rx_buf != 0) {
      rx[k].assign(len, kUndrivenByte);
      for (std::size_t b = 0; b < len && offset + b < answer.size(); ++b) rx[k][b] = answer[offset + b];
    }
    offset += len;
  }
}

}  // namespace

void Spidev::message(Node node, unsigned count, const void* records, RequestContext& ctx) {
  NodeSettings s{};
  {
    BoardLock lock(*board_);
    s = board_->nodes[static_cast<int>(node)];
  }
  Outcome& o = ctx.outcome;
  auto failed = [&](int error) {
    ctx.report.transfer(node, true);
    fail(o, error);
  };
  std::vector<spi_ioc_transfer> xfers(count);
  const bool readable = count > 0 && copyIn(xfers.data(), records, count * sizeof(spi_ioc_transfer));
  if (ctx.faults.countTransferAndCheck(node)) {
    // The records are still shown, so a test sees which transfer failed.
    if (readable) {
      for (const auto& r : xfers) logTransferBuffers(o.request, r);
    }
    return failed(EIO);
  }
  if (count == 0) {
    ctx.report.transfer(node, false);
    o.result = 0;
    return;
  }
  if (!readable) return failed(EFAULT);
  std::vector<std::vector<std::uint8_t>> tx(count);
  int error = gatherTransmit(xfers, tx, o.request);
  if (error == 0) error = validate(xfers, s.bitsPerWord, s.mode);
  if (error != 0) return failed(error);
  logClock(xfers[0].speed_hz != 0 ? xfers[0].speed_hz : s.speedHz, o.meaning);

  std::vector<std::vector<std::uint8_t>> rx(count);
  const std::uint64_t delay = exchangePeriods(node, s, xfers, tx, rx, ctx);
  std::uint64_t total = 0;
  for (unsigned i = 0; i < count; ++i) {
    total += xfers[i].len;
    if (xfers[i].rx_buf == 0) continue;
    if (!copyOut(pointerOf(xfers[i].rx_buf), rx[i].data(), rx[i].size())) return failed(EFAULT);
    o.request.addBytes("rx", rx[i].data(), rx[i].size());
  }
  o.pauseMicros = delay;
  ctx.report.transfer(node, false);
  o.result = static_cast<long>(total);
}

std::uint32_t Spidev::wireClock(std::uint32_t speedHz) const {
  return effectiveClockHz(clockOf(speedHz), coreClockHz_);
}

void Spidev::logClock(std::uint32_t speedHz, Fields& meaning) const {
  meaning.addDecimal("clock_hz", clockOf(speedHz));
  if (coreClockHz_ != 0) meaning.addDecimal("effective_hz", wireClock(speedHz));
}

std::uint64_t Spidev::exchangePeriods(Node node, const NodeSettings& s, const std::vector<spi_ioc_transfer>& xfers,
                                      const std::vector<std::vector<std::uint8_t>>& tx,
                                      std::vector<std::vector<std::uint8_t>>& rx, RequestContext& ctx) {
  const auto count = static_cast<unsigned>(xfers.size());
  std::uint64_t delay = 0;  // the delays of the records before this one, us
  std::uint64_t periodDelay = 0;
  unsigned first = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (i == first) periodDelay = delay;
    delay += xfers[i].delay_usecs;
    ctx.outcome.wireNs += wireNanos(xfers[i].len, wireClock(xfers[i].speed_hz != 0 ? xfers[i].speed_hz : s.speedHz));
    if (i + 1 != count && xfers[i].cs_change == 0) continue;
    const std::vector<std::uint8_t> out = periodTransmit(xfers, tx, first, i);
    const bool staysOpen = i + 1 == count && xfers[i].cs_change != 0;
    const std::vector<std::uint8_t> answer =
        exchangePeriod(node, selects(s.mode), out, ctx.time + static_cast<Nanos>(periodDelay) * kNanosPerMicro,
                       staysOpen, ctx);
    periodReceive(xfers, answer, first, i, rx);
    first = i + 1;
  }
  return delay;
}

void Spidev::deselect(Node other, const OpenPeriod& deselected, Nanos time, RequestContext& ctx) {
  // A message to another device deselects the one whose chip select a cs_change on
  // a last record left active: the DAC takes the frame it got, the ADC's period ends.
  ctx.outcome.meaning.add("deselects", nodeName(other));
  if (other != Node::Dac) return;
  PeriodState ending;
  ending.continued = true;
  const std::size_t length = std::min<std::size_t>(deselected.length, kOpenPeriodBytes);
  std::vector<std::uint8_t> ignored(length, kUndrivenByte);
  ctx.period = &ending;
  ctx.bus.exchange(other, true, deselected.tx, ignored.data(), length, time, ctx);
  ctx.period = nullptr;
}

std::vector<std::uint8_t> Spidev::exchangePeriod(Node node, bool selected, const std::vector<std::uint8_t>& out,
                                                 Nanos time, bool staysOpen, RequestContext& ctx) {
  OpenPeriod& kept = board_->periods[static_cast<int>(node)];
  const Node other = node == Node::Adc ? Node::Dac : Node::Adc;
  OpenPeriod& otherKept = board_->periods[static_cast<int>(other)];
  OpenPeriod before{};
  OpenPeriod deselected{};
  {
    BoardLock lock(*board_);
    before = kept;
    deselected = otherKept;
    otherKept = OpenPeriod{};
  }
  if (deselected.open != 0) deselect(other, deselected, time, ctx);
  PeriodState period;
  period.ends = !staysOpen;
  std::vector<std::uint8_t> frame;
  if (before.open != 0) {
    // The converter goes on with the period it is in, from its start.
    period.continued = true;
    period.converted = before.converted != 0;
    period.code = before.code;
    period.volts = before.volts;
    frame.assign(before.tx, before.tx + std::min<std::size_t>(before.length, kOpenPeriodBytes));
    time = before.time;
  }
  const std::size_t earlier = frame.size();
  frame.insert(frame.end(), out.begin(), out.end());
  std::vector<std::uint8_t> answer(frame.size(), kUndrivenByte);
  ctx.period = &period;
  ctx.bus.exchange(node, selected, frame.data(), answer.data(), frame.size(), time, ctx);
  ctx.period = nullptr;
  OpenPeriod after{};
  if (staysOpen) {
    after.open = 1;
    after.length = static_cast<std::uint32_t>(std::min(frame.size(), kOpenPeriodBytes));
    std::copy(frame.begin(), frame.begin() + after.length, after.tx);
    after.time = time;
    after.converted = period.converted ? 1 : 0;
    after.code = period.code;
    after.volts = period.volts;
  }
  {
    BoardLock lock(*board_);
    kept = after;
  }
  answer.erase(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(earlier));
  return answer;
}

void Spidev::halfDuplex(Node node, bool reading, void* buffer, std::size_t len, RequestContext& ctx) {
  Outcome& o = ctx.outcome;
  o.request.addDecimal("len", len);
  // The file's access mode, as the kernel checks it before spidev sees the call.
  int flags = O_RDWR;
  NodeSettings s{};
  {
    BoardLock lock(*board_);
    s = board_->nodes[static_cast<int>(node)];
    const auto it = descriptors_.find(o.fd);
    if (it != descriptors_.end() && it->second.file >= 0) flags = board_->files[it->second.file].flags;
  }
  const int access = flags & O_ACCMODE;
  if (access != O_RDWR && access != (reading ? O_RDONLY : O_WRONLY)) return fail(o, EBADF);
  auto failed = [&](int error) {
    ctx.report.transfer(node, true);
    fail(o, error);
  };
  if (len > kBufferSize) return failed(EMSGSIZE);
  if (ctx.faults.countTransferAndCheck(node)) return failed(EIO);
  std::vector<std::uint8_t> out(len, 0);
  if (!reading) {
    if (!copyIn(out.data(), buffer, len)) return failed(EFAULT);
    o.request.addBytes("tx", out.data(), len);
  }
  logClock(s.speedHz, o.meaning);
  o.wireNs = wireNanos(len, wireClock(s.speedHz));
  const std::vector<std::uint8_t> in = exchangePeriod(node, selects(s.mode), out, ctx.time, false, ctx);
  if (reading) {
    if (!copyOut(buffer, in.data(), len)) return failed(EFAULT);
    o.request.addBytes("rx", in.data(), len);
  }
  ctx.report.transfer(node, false);
  o.result = static_cast<long>(len);
}

}  // namespace boardsim
