#include "Spidev_internal.h"

#include "RealCalls_internal.h"

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <pthread.h>
#include <string>
#include <sys/uio.h>
#include <unistd.h>

namespace boardsim {
namespace {

// The Raspberry Pi's SPI controller and the nodes its device tree sets up.
constexpr std::uint32_t kControllerMaxSpeedHz = 125000000;
constexpr std::uint32_t kNodeMaxSpeedHz = 125000000;
constexpr std::uint32_t kControllerModeBits = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_NO_CS;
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

// Copies from and to the caller's memory as the kernel would, telling a bad address
// (EFAULT) from a good one. process_vm_readv/writev on the own process check the
// address; where they are missing (qemu-user) the bytes go through a pipe, whose
// write and read check it as well. Called with the simulator's mutex held, which
// also guards the pipe.
enum class Copy { Done, BadAddress, Unsupported };

Copy copyByProcessVm(void* to, const void* from, std::size_t len, bool out) {
  iovec local{out ? const_cast<void*>(from) : to, len};
  iovec remote{out ? to : const_cast<void*>(from), len};
  const ssize_t n = out ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                        : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (n == static_cast<ssize_t>(len)) return Copy::Done;
  if (n >= 0 || errno == EFAULT) return Copy::BadAddress;
  return Copy::Unsupported;
}

bool copyByPipe(void* to, const void* from, std::size_t len) {
  static int fds[2] = {-1, -1};
  if (fds[0] < 0 && pipe2(fds, O_CLOEXEC) != 0) return false;
  auto* dst = static_cast<std::uint8_t*>(to);
  const auto* src = static_cast<const std::uint8_t*>(from);
  constexpr std::size_t kChunk = 4096;  // below the pipe's capacity
  while (len > 0) {
    const std::size_t n = len < kChunk ? len : kChunk;
    if (real().write(fds[1], src, n) != static_cast<long>(n)) return false;
    const long got = real().read(fds[0], dst, n);
    if (got != static_cast<long>(n)) {
      // The destination was bad: empty the pipe for the next copy.
      std::uint8_t drain[kChunk];
      if (real().read(fds[0], drain, n) < 0) return false;
      return false;
    }
    dst += n;
    src += n;
    len -= n;
  }
  return true;
}

// The calling thread's stack, [low, high), or {1, 1} when it cannot be told.
struct StackRange {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
};
[[gnu::tls_model("initial-exec")]] thread_local StackRange tlsStack;

// Whether [address, address + len) lies between the current frame and the top of
// the calling thread's stack: memory that is surely mapped, readable and writable,
// where a caller's buffers and transfer records usually live. Saves the system
// calls of the checked copy.
__attribute__((noinline)) bool onLiveStack(const void* address, std::size_t len) {
  if (tlsStack.high == 0) {
    tlsStack = StackRange{1, 1};
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* low = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &low, &size) == 0 && low != nullptr) {
        tlsStack.low = reinterpret_cast<std::uintptr_t>(low);
        tlsStack.high = tlsStack.low + size;
      }
      pthread_attr_destroy(&attr);
    }
  }
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  // On an alternate signal stack the frame lies outside the thread's stack.
  if (frame < tlsStack.low || frame >= tlsStack.high) return false;
  return begin >= frame && begin < tlsStack.high && len <= tlsStack.high - begin;
}

bool copyMemory(void* to, const void* from, std::size_t len, bool out) {
  if (len == 0) return true;
  if ((out ? to : from) == nullptr) return false;
  if (onLiveStack(out ? to : from, len)) {
    std::memcpy(to, from, len);
    return true;
  }
  switch (copyByProcessVm(to, from, len, out)) {
    case Copy::Done: return true;
    case Copy::BadAddress: return false;
    case Copy::Unsupported: break;
  }
  return copyByPipe(to, from, len);
}

bool copyIn(void* to, const void* from, std::size_t len) { return copyMemory(to, from, len, false); }
bool copyOut(void* to, const void* from, std::size_t len) { return copyMemory(to, from, len, true); }

void* pointerOf(std::uint64_t address) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)); }

// The SPI core's checks of the mode a user writes (spi_setup).
bool modeSupported(std::uint32_t& mode) {
  mode &= ~kMultiLineBits;
  return (mode & ~(kControllerModeBits | kCoreModeBits)) == 0;
}

bool selects(std::uint32_t mode) { return (mode & (SPI_CS_HIGH | SPI_NO_CS)) == 0; }

// Marks of the emulated descriptors below kMarkedDescriptors; descriptors above are
// looked up under the mutex.
constexpr int kMarkedDescriptors = 65536;
std::atomic<bool> gMarked[kMarkedDescriptors];

void mark(int fd, bool emulated) {
  if (fd >= 0 && fd < kMarkedDescriptors) gMarked[fd].store(emulated, std::memory_order_release);
}

}  // namespace

bool Spidev::mayBeEmulated(int fd) {
  if (fd < 0) return false;
  if (fd >= kMarkedDescriptors) return true;
  return gMarked[fd].load(std::memory_order_acquire);
}

const char* nodeName(Node node) { return node == Node::Adc ? "spidev0.0" : "spidev0.1"; }

void Spidev::resetNodes() {
  for (auto& n : nodes_) {
    const int users = n.users;
    n = Settings{};
    n.bitsPerWord = kDefaultBitsPerWord;
    n.speedHz = kNodeMaxSpeedHz;
    n.users = users;
  }
}

void Spidev::addDescriptor(int fd, Node node, std::shared_ptr<ThreadState> owner) {
  descriptors_[fd] = Descriptor{node, std::move(owner)};
  ++nodes_[static_cast<int>(node)].users;
  mark(fd, true);
}

const Node* Spidev::find(int fd) const {
  const auto it = descriptors_.find(fd);
  return it == descriptors_.end() ? nullptr : &it->second.node;
}

std::shared_ptr<ThreadState> Spidev::removeDescriptor(int fd) {
  const auto it = descriptors_.find(fd);
  if (it == descriptors_.end()) return nullptr;
  Settings& n = nodes_[static_cast<int>(it->second.node)];
  if (--n.users == 0) n.speedHz = kNodeMaxSpeedHz;
  auto owner = std::move(it->second.owner);
  descriptors_.erase(it);
  mark(fd, false);
  return owner;
}

std::vector<OpenDescriptor> Spidev::openDescriptors() const {
  std::vector<OpenDescriptor> out;
  for (const auto& [fd, d] : descriptors_) out.push_back(OpenDescriptor{fd, nodeName(d.node)});
  return out;
}

int Spidev::ioctl(Node node, unsigned long request, void* arg, IoctlContext& ctx, int& error) {
  Settings& s = nodes_[static_cast<int>(node)];
  LogLine& line = ctx.line;
  const auto code = static_cast<unsigned>(request);
  auto fail = [&error](int e) {
    error = e;
    return -1;
  };
  auto named = [&line, code](const char* name) {
    line.add("req", name);
    line.addHex("req_code", code);
  };
  // Reads the argument of a write request; false (EFAULT) for a bad address.
  auto readArg = [arg](auto& value) { return copyIn(&value, arg, sizeof value); };
  auto writeArg = [arg](auto value) { return copyOut(arg, &value, sizeof value); };

  // The ioctl number is 32 bits wide in the kernel; requests that differ above
  // those bits are not spidev's.
  if (static_cast<unsigned long>(code) != request || _IOC_TYPE(code) != SPI_IOC_MAGIC) {
    named("unknown");
    return fail(ENOTTY);
  }

  switch (code) {
    case SPI_IOC_RD_MODE: {
      named("SPI_IOC_RD_MODE");
      const auto value = static_cast<std::uint8_t>(s.mode);
      line.addDecimal("value", value);
      return writeArg(value) ? 0 : fail(EFAULT);
    }
    case SPI_IOC_RD_MODE32: {
      named("SPI_IOC_RD_MODE32");
      const std::uint32_t value = s.mode;
      line.addDecimal("value", value);
      return writeArg(value) ? 0 : fail(EFAULT);
    }
    case SPI_IOC_RD_LSB_FIRST: {
      named("SPI_IOC_RD_LSB_FIRST");
      const std::uint8_t value = (s.mode & SPI_LSB_FIRST) != 0 ? 1 : 0;
      line.addDecimal("value", value);
      return writeArg(value) ? 0 : fail(EFAULT);
    }
    case SPI_IOC_RD_BITS_PER_WORD: {
      named("SPI_IOC_RD_BITS_PER_WORD");
      line.addDecimal("value", s.bitsPerWord);
      return writeArg(s.bitsPerWord) ? 0 : fail(EFAULT);
    }
    case SPI_IOC_RD_MAX_SPEED_HZ: {
      named("SPI_IOC_RD_MAX_SPEED_HZ");
      line.addDecimal("value", s.speedHz);
      return writeArg(s.speedHz) ? 0 : fail(EFAULT);
    }
    case SPI_IOC_WR_MODE:
    case SPI_IOC_WR_MODE32: {
      std::uint32_t value = 0;
      if (code == SPI_IOC_WR_MODE) {
        named("SPI_IOC_WR_MODE");
        std::uint8_t byte = 0;
        if (!readArg(byte)) return fail(EFAULT);
        value = byte;
      } else {
        named("SPI_IOC_WR_MODE32");
        if (!readArg(value)) return fail(EFAULT);
      }
      line.addDecimal("value", value);
      if (ctx.faults.failsMode(node)) return fail(EINVAL);
      if ((value & ~kUserModeMask) != 0) return fail(EINVAL);
      if (!modeSupported(value)) return fail(EINVAL);
      s.mode = value;
      return 0;
    }
    case SPI_IOC_WR_LSB_FIRST: {
      named("SPI_IOC_WR_LSB_FIRST");
      std::uint8_t value = 0;
      if (!readArg(value)) return fail(EFAULT);
      line.addDecimal("value", value);
      std::uint32_t mode = value != 0 ? (s.mode | SPI_LSB_FIRST) : (s.mode & ~static_cast<std::uint32_t>(SPI_LSB_FIRST));
      if (!modeSupported(mode)) return fail(EINVAL);
      s.mode = mode;
      return 0;
    }
    case SPI_IOC_WR_BITS_PER_WORD: {
      named("SPI_IOC_WR_BITS_PER_WORD");
      std::uint8_t value = 0;
      if (!readArg(value)) return fail(EFAULT);
      line.addDecimal("value", value);
      if (value == 0) value = kDefaultBitsPerWord;
      if (value != kControllerBitsPerWord) return fail(EINVAL);
      s.bitsPerWord = value;
      return 0;
    }
    case SPI_IOC_WR_MAX_SPEED_HZ: {
      named("SPI_IOC_WR_MAX_SPEED_HZ");
      std::uint32_t value = 0;
      if (!readArg(value)) return fail(EFAULT);
      line.addDecimal("value", value);
      if (ctx.faults.failsSpeed(node)) return fail(EINVAL);
      if (value == 0) return fail(EINVAL);
      s.speedHz = value;
      return 0;
    }
    default:
      break;
  }

  // SPI_IOC_MESSAGE(n): number 0, written by the caller, n records.
  if (_IOC_NR(code) != _IOC_NR(SPI_IOC_MESSAGE(1)) || _IOC_DIR(code) != _IOC_WRITE) {
    named("unknown");
    return fail(ENOTTY);
  }
  const unsigned size = _IOC_SIZE(code);
  if (size % sizeof(spi_ioc_transfer) != 0) {
    named("SPI_IOC_MESSAGE(bad-size)");
    return fail(EINVAL);
  }
  const unsigned count = size / sizeof(spi_ioc_transfer);
  const std::string name = "SPI_IOC_MESSAGE(" + std::to_string(count) + ")";
  named(name.c_str());
  return message(node, count, arg, ctx, error);
}

int Spidev::message(Node node, unsigned count, const void* records, IoctlContext& ctx, int& error) {
  Settings& s = nodes_[static_cast<int>(node)];
  LogLine& line = ctx.line;
  auto fail = [&](int e) {
    ctx.report.transfer(node, true);
    error = e;
    return -1;
  };
  if (ctx.faults.countTransferAndCheck(node)) {
    // The records are still shown, so a test sees which transfer failed.
    std::vector<spi_ioc_transfer> shown(count);
    if (count > 0 && copyIn(shown.data(), records, count * sizeof(spi_ioc_transfer))) {
      for (const auto& r : shown) {
        line.addHex("tx_buf", r.tx_buf);
        line.addHex("rx_buf", r.rx_buf);
        line.addDecimal("len", r.len);
      }
    }
    return fail(EIO);
  }
  if (count == 0) {
    ctx.report.transfer(node, false);
    return 0;
  }
  std::vector<spi_ioc_transfer> xfers(count);
  if (!copyIn(xfers.data(), records, count * sizeof(spi_ioc_transfer))) return fail(EFAULT);

  // As spidev_message: sizes, then the transmit data into the bounce buffer.
  std::uint64_t total = 0;
  std::uint64_t txTotal = 0;
  std::uint64_t rxTotal = 0;
  std::vector<std::vector<std::uint8_t>> tx(count);
  for (unsigned i = 0; i < count; ++i) {
    const spi_ioc_transfer& r = xfers[i];
    line.addHex("tx_buf", r.tx_buf);
    line.addHex("rx_buf", r.rx_buf);
    line.addDecimal("len", r.len);
    line.addDecimal("speed_hz", r.speed_hz);
    line.addDecimal("delay_usecs", r.delay_usecs);
    line.addDecimal("bits_per_word", r.bits_per_word);
    line.addDecimal("cs_change", r.cs_change);
    line.addDecimal("tx_nbits", r.tx_nbits);
    line.addDecimal("rx_nbits", r.rx_nbits);
    line.addDecimal("word_delay_usecs", r.word_delay_usecs);
    line.addDecimal("pad", r.pad);
    total += r.len;
    if (total > INT_MAX || r.len > INT_MAX) return fail(EMSGSIZE);
    if (r.rx_buf != 0) {
      rxTotal += r.len;
      if (rxTotal > kBufferSize) return fail(EMSGSIZE);
    }
    // Without a transmit buffer the controller sends zeros (tx[i] stays empty).
    if (r.tx_buf != 0) {
      txTotal += r.len;
      if (txTotal > kBufferSize) return fail(EMSGSIZE);
      tx[i].assign(r.len, 0);
      if (!copyIn(tx[i].data(), pointerOf(r.tx_buf), r.len)) return fail(EFAULT);
      line.addBytes("tx", tx[i].data(), r.len);
    }
  }

  // As the SPI core's check of a message (__spi_validate).
  for (const spi_ioc_transfer& r : xfers) {
    const std::uint8_t bits = r.bits_per_word != 0 ? r.bits_per_word : s.bitsPerWord;
    if (bits != kControllerBitsPerWord) return fail(EINVAL);
    if (r.tx_buf != 0 && r.tx_nbits != 0 && r.tx_nbits != kSingleLine) return fail(EINVAL);
    if (r.rx_buf != 0 && r.rx_nbits != 0 && r.rx_nbits != kSingleLine) return fail(EINVAL);
  }
  std::uint32_t clockHz = xfers[0].speed_hz != 0 ? xfers[0].speed_hz : s.speedHz;
  if (clockHz == 0 || clockHz > kControllerMaxSpeedHz) clockHz = kControllerMaxSpeedHz;
  ctx.meaning.addDecimal("clock_hz", clockHz);

  // The chip select stays active across records until one asks for cs_change (or
  // the message ends); each such period is one command for the converter, which
  // sees its first kModelledBytes bytes.
  std::vector<std::vector<std::uint8_t>> rx(count);
  const bool selected = selects(s.mode);
  std::uint64_t delay = 0;         // the delays of the records before this one, us
  std::uint64_t segmentDelay = 0;  // the same at the start of the current period
  unsigned first = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (i == first) segmentDelay = delay;
    delay += xfers[i].delay_usecs;
    const bool last = i + 1 == count;
    if (!last && xfers[i].cs_change == 0) continue;
    std::vector<std::uint8_t> segmentTx;
    for (unsigned k = first; k <= i && segmentTx.size() < kModelledBytes; ++k) {
      const std::size_t room = kModelledBytes - segmentTx.size();
      if (tx[k].empty()) {
        segmentTx.resize(segmentTx.size() + std::min<std::size_t>(room, xfers[k].len), 0);
      } else {
        segmentTx.insert(segmentTx.end(), tx[k].begin(),
                         tx[k].begin() + static_cast<std::ptrdiff_t>(std::min(room, tx[k].size())));
      }
    }
    std::vector<std::uint8_t> segmentRx(segmentTx.size(), kUndrivenByte);
    ctx.bus.exchange(node, selected, segmentTx.data(), segmentRx.data(), segmentTx.size(),
                     ctx.time + static_cast<Nanos>(segmentDelay) * kNanosPerMicro, ctx);
    std::size_t offset = 0;
    for (unsigned k = first; k <= i; ++k) {
      const std::size_t len = xfers[k].len;
      if (xfers[k].rx_buf != 0) {
        rx[k].assign(len, kUndrivenByte);
        for (std::size_t b = 0; b < len && offset + b < segmentRx.size(); ++b) rx[k][b] = segmentRx[offset + b];
      }
      offset += len;
    }
    first = i + 1;
  }
  for (unsigned i = 0; i < count; ++i) {
    if (xfers[i].rx_buf == 0) continue;
    if (!copyOut(pointerOf(xfers[i].rx_buf), rx[i].data(), rx[i].size())) return fail(EFAULT);
    line.addBytes("rx", rx[i].data(), rx[i].size());
  }
  ctx.delayMicros = delay;
  ctx.report.transfer(node, false);
  return static_cast<int>(total);
}

long Spidev::halfDuplex(Node node, const void* tx, void* rx, std::size_t len, IoctlContext& ctx, int& error) {
  Settings& s = nodes_[static_cast<int>(node)];
  LogLine& line = ctx.line;
  line.addDecimal("len", len);
  auto fail = [&](int e) {
    ctx.report.transfer(node, true);
    error = e;
    return -1L;
  };
  if (len > kBufferSize) return fail(EMSGSIZE);
  if (ctx.faults.countTransferAndCheck(node)) return fail(EIO);
  std::vector<std::uint8_t> out(len, 0);
  if (tx != nullptr) {
    if (!copyIn(out.data(), tx, len)) return fail(EFAULT);
    line.addBytes("tx", out.data(), len);
  }
  std::vector<std::uint8_t> in(len, kUndrivenByte);
  const std::uint32_t clockHz = s.speedHz == 0 || s.speedHz > kControllerMaxSpeedHz ? kControllerMaxSpeedHz : s.speedHz;
  ctx.meaning.addDecimal("clock_hz", clockHz);
  ctx.bus.exchange(node, selects(s.mode), out.data(), in.data(), len, ctx.time, ctx);
  if (rx != nullptr) {
    if (!copyOut(rx, in.data(), len)) return fail(EFAULT);
    line.addBytes("rx", in.data(), len);
  }
  ctx.report.transfer(node, false);
  return static_cast<long>(len);
}

}  // namespace boardsim
