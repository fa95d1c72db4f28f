// The tracer: the backend of libboardtrace.so behind the interposition layer. It
// emulates nothing: every call on "/dev/spidev0.0" and "/dev/spidev0.1", and every
// sleep (usleep, nanosleep, clock_nanosleep, sleep), goes to the next definition (the
// C library's, or the simulated board's when stacked over boardsim) unchanged, with
// its own result and errno. Around each it reads CLOCK_MONOTONIC and keeps a record:
// calls on the nodes always, a sleep when the calling thread holds a node open.
//
// Recording stays off the paced path's way: a record is copied into a preallocated
// buffer (TraceBuffer) after the call returns, without allocation, system call or file
// output, and a writer thread of the tracer's own (started with the C library's
// pthread_create directly, so that no layer below counts it as the program's, at the
// lowest priority and with every signal blocked) writes every record so far out every
// kWriterPeriodMs, and whatever is left at exit; before a fork, an exec or an _exit
// (which skips the exit's destructors) everything so far goes out at once, and so it
// does on a stop signal that would end the program (Signals.h). A forked child gets a
// buffer and a writer of its own at its first record. The trace file is named by
// BOARDTRACE_LOG, which the launcher sets; when the program takes its descriptor, it
// is opened again by that name.
#include "Backend.h"
#include "Emulator.h"
#include "Nodes.h"
#include "RealCalls.h"
#include "Sanitizers.h"
#include "Signals.h"
#include "SpidevRequests.h"
#include "TraceBuffer.h"
#include "TraceRecord.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace boardsim {
namespace {

constexpr const char* kTraceVariable = "BOARDTRACE_LOG";
constexpr int kWriterPeriodMs = 20;
constexpr int kWriterNice = 19;
// How long a stop signal's handler waits for the writer to write the records out
// (bounded: a writer that cannot go on must not keep the process from ending).
constexpr int kStopFlushWaitMs = 2000;
constexpr std::int64_t kNanosPerMilli = 1'000'000;
// The transfer records and the data a record keeps: a message with more records, or
// bytes beyond that, is kept without them (data=cut).
constexpr std::size_t kMaxRecords = 8;
constexpr std::size_t kMaxData = TraceBuffer::kMaxRecord - sizeof(TraceRecord) - kMaxRecords * kTransferRecordBytes;

// The calling thread's number (0: none yet). Initial-exec TLS: no allocation on first use.
[[gnu::tls_model("initial-exec")]] thread_local int tlsThread = 0;

// How many descriptors of each node each thread opened (or duplicated, or had at load
// across exec) and has not closed, whichever thread closes them (as the simulator counts
// what a thread holds): a count of its own for each thread, reached by the thread
// itself through tlsHolds and by a closer through the opener of each descriptor. The
// counts are never freed (a thread that ended may still be named by a descriptor it
// opened); they are made in blocks at a thread's first open, with the layer's mutex
// held, as the openers' table grows.
struct Holds {
  std::atomic<int> held[kNodeCount];
};
constexpr std::size_t kHoldsBlock = 256;
[[gnu::tls_model("initial-exec")]] thread_local Holds* tlsHolds = nullptr;
Holds* gFreeHolds = nullptr;
std::size_t gFreeLeft = 0;
std::vector<Holds*>& openers() {
  static auto* table = new std::vector<Holds*>;  // never destroyed, as the tracer
  return *table;
}

Holds& ownHolds() {
  if (tlsHolds == nullptr) {
    if (gFreeLeft == 0) {
      gFreeHolds = new Holds[kHoldsBlock]();
      gFreeLeft = kHoldsBlock;
      static auto* blocks = new std::vector<Holds*>;  // every block stays reachable
      blocks->push_back(gFreeHolds);
    }
    tlsHolds = gFreeHolds++;
    --gFreeLeft;
  }
  return *tlsHolds;
}

bool holdsNode(Node& node) {
  const Holds* holds = tlsHolds;
  if (holds == nullptr) return false;
  for (Node n : {Node::Adc, Node::Dac}) {
    if (holds->held[static_cast<int>(n)].load(std::memory_order_relaxed) > 0) {
      node = n;
      return true;
    }
  }
  return false;
}
void opened(int fd, Node node) {
  if (fd < 0) return;
  std::vector<Holds*>& table = openers();
  if (static_cast<std::size_t>(fd) >= table.size()) table.resize(static_cast<std::size_t>(fd) + 1, nullptr);
  Holds& holds = ownHolds();
  table[static_cast<std::size_t>(fd)] = &holds;
  holds.held[static_cast<int>(node)].fetch_add(1, std::memory_order_relaxed);
}
void closed(int fd, Node node) {
  std::vector<Holds*>& table = openers();
  if (fd < 0 || static_cast<std::size_t>(fd) >= table.size() || table[static_cast<std::size_t>(fd)] == nullptr) return;
  std::atomic<int>& held = table[static_cast<std::size_t>(fd)]->held[static_cast<int>(node)];
  if (held.load(std::memory_order_relaxed) > 0) held.fetch_sub(1, std::memory_order_relaxed);
  table[static_cast<std::size_t>(fd)] = nullptr;
}

constexpr const char* kTool = "boardtrace";  // the prefix of the tracer's messages

constexpr bool kThreadSanitizer = kUnderThreadSanitizer;

// A record under construction on the caller's stack: the head, then the transfer
// records and the data, in the layout the buffer keeps.
struct Pending {
  TraceRecord head;
  std::uint8_t whole[TraceBuffer::kMaxRecord];
  std::size_t used = sizeof(TraceRecord);

  void addTransfer(const void* record) {
    std::memcpy(whole + used, record, kTransferRecordBytes);
    used += kTransferRecordBytes;
    ++head.records;
  }
  // Room for `len` bytes of data, as long as it fits: where they go, else null.
  std::uint8_t* reserveData(std::size_t len) {
    if (head.dataCut || used + len > sizeof whole || head.dataBytes + len > kMaxData) {
      head.dataCut = true;
      return nullptr;
    }
    std::uint8_t* at = whole + used;
    used += len;
    head.dataBytes += static_cast<std::uint32_t>(len);
    return at;
  }
  // Data from the caller's buffers, as long as it fits, that the call has just moved
  // (another thread may have unmapped them since).
  void addData(const void* from, std::size_t len) {
    std::uint8_t* at = reserveData(len);
    if (at == nullptr || copyAfterCall(at, from, len)) return;
    used -= len;
    head.dataBytes -= static_cast<std::uint32_t>(len);
    head.dataCut = true;
  }
};

// A message's records and the bytes it sends, taken before the call (a transfer in
// place, tx_buf == rx_buf, overwrites them), with room for the bytes it receives.
struct MessageCopy {
  bool readable = false;
  std::size_t count = 0;
  spi_ioc_transfer xfers[kMaxRecords]{};
  std::uint8_t* rxAt[kMaxRecords]{};  // where each record's received bytes go, or null
  std::size_t dataStart = 0;          // Pending::used before the data
};

// Starts the writer thread (below); false when it could not.
bool startWriter(pthread_t& thread);

class Tracer final : public Backend {
public:
  TraceBuffer* buffer = new TraceBuffer;
  TraceBuffer* parentBuffer = nullptr;  // in the child of a fork: the parent's, kept but not used
  int fd = -1;
  std::string path;  // the trace file's, for the messages
  std::atomic<bool> stop{false};
  pthread_t writerThread{};
  bool writerRunning = false;
  // The writer's wake-up (a stop signal's handler posts it), the flushes asked for since
  // its last drain, and one post of `flushed` for each when it has drained.
  sem_t wake{};
  sem_t flushed{};
  std::atomic<int> flushesWanted{0};

  void open(const OpenRequest& request, Outcome& o, CallContext&) override {
    Pending p;
    start(p, TraceCall::Open, o);
    p.head.request = static_cast<std::uint32_t>(request.flags);
    const int result = realOpen(request.entry, request.dirfd, request.path, request.flags, request.mode);
    finish(p, result, o);
    if (result >= 0) opened(result, o.node);
    keep(p);
  }

  void ioctl(IoctlEntry entry, unsigned long request, void* arg, Outcome& o, CallContext& ctx) override {
    Pending p;
    start(p, TraceCall::Ioctl, o);
    p.head.request = request;
    ctx.unlock();
    MessageCopy message;
    copyMessage(p, request, arg, message);
    const int result = realIoctl(entry, o.fd, request, arg);
    finish(p, result, o);
    describe(p, request, arg, result, message);
    keep(p);
  }

  void transfer(bool reading, void* data, std::size_t len, Outcome& o, CallContext& ctx) override {
    Pending p;
    start(p, reading ? TraceCall::Read : TraceCall::Write, o);
    p.head.request = len;
    ctx.unlock();
    const long result = reading ? real().read(o.fd, data, len) : real().write(o.fd, data, len);
    finish(p, result, o);
    if (result > 0) p.addData(data, static_cast<std::size_t>(result));
    keep(p);
  }

  void close(Outcome& o, CallContext&) override {
    Pending p;
    start(p, TraceCall::Close, o);
    const int result = real().close(o.fd);
    finish(p, result, o);
    closed(o.fd, o.node);
    keep(p);
  }

  void forget(int fd, Node node) override { closed(fd, node); }
  void duplicated(int, int to, Node node) override { opened(to, node); }
  // Descriptors that came across exec: those that are the nodes' character devices, as
  // fstat of the descriptor and stat of the node's path show them (the kernel, or the
  // simulated board when stacked over it, which has taken them over by now: its
  // constructor runs first).
  std::vector<NodeDescriptor> inherited(const std::vector<int>& candidates) override {
    std::vector<NodeDescriptor> out;
    struct stat nodes[kNodeCount] {};
    bool present[kNodeCount] = {};
    for (Node n : {Node::Adc, Node::Dac}) {
      const int i = static_cast<int>(n);
      present[i] = ::stat(n == Node::Adc ? kAdcPath : kDacPath, &nodes[i]) == 0 && S_ISCHR(nodes[i].st_mode);
    }
    if (!present[0] && !present[1]) return out;
    for (int candidate : candidates) {
      struct stat st {};
      if (candidate == fd || fstat(candidate, &st) != 0 || !S_ISCHR(st.st_mode)) continue;
      for (Node n : {Node::Adc, Node::Dac}) {
        const int i = static_cast<int>(n);
        if (!present[i] || st.st_rdev != nodes[i].st_rdev) continue;
        out.push_back(NodeDescriptor{candidate, n});
        opened(candidate, n);
      }
    }
    return out;
  }
  int pause(std::uint64_t, CallContext&) override { return 0; }

  int sleep(const SleepRequest& r, std::int64_t& remaining, CallContext& ctx) override {
    Node held = Node::Adc;
    const bool recorded = holdsNode(held);
    if (recorded) ownBuffer();
    ctx.unlock();
    Pending p;
    p.head.call = TraceCall::Sleep;
    p.head.sleep = r.call;
    p.head.node = held;
    p.head.thread = tlsThread;
    p.head.request = r.call == SleepCall::Usleep ? r.micros : static_cast<std::uint64_t>(r.ns);
    p.head.realtime = r.clock == ProgramClock::Realtime;
    p.head.absolute = r.absolute;
    p.head.before = hostNanos();
    const int error = realSleep(r, remaining);
    p.head.after = hostNanos();
    p.head.result = error == 0 ? 0 : -1;
    p.head.error = error;
    if (recorded) keep(p);
    return error;
  }

  bool programTime(ProgramClock, std::int64_t&) override { return false; }

  int startThread(void* thread, const void* attr, void* (*start)(void*), void* arg) override {
    {
      // The parent is numbered before its child, as the simulator numbers them.
      std::lock_guard<std::mutex> lock(layerMutex());
      number();
    }
    return real().pthread_create(thread, attr, start, arg);
  }

  int joinThread(unsigned long thread, void** result) override { return real().pthread_join(thread, result); }

  // Only the calling thread lives on in the child: the records the parent's other
  // threads made during the fork are the parent's to write, and the buffer's lock may
  // have been held by a thread that is gone. The child makes a buffer and a writer of its own at its first record (the
  // parent's buffer is left as it is: freeing it could meet its lock held).
  // Before a fork, the records so far go out: the trace has them before any of the child's.
  void forking() override {
    if (fd >= 0) drain();
  }
  void forkReturned(int) override {}
  void forked() override {
    parentBuffer = buffer;
    buffer = nullptr;
    writerRunning = false;
    parentDrainLock_ = drainLock_;  // may have been held by the parent's writer: kept, not used
    drainLock_ = new std::mutex;
    sem_init(&wake, 0, 0);  // the semaphores' counts are the parent's
    sem_init(&flushed, 0, 0);
    flushesWanted.store(0);
  }

  // Before an exec or an _exit: every record so far goes out, and what was dropped is
  // said, since the writer and the exit's destructor will not run in this image.
  void ending(bool) override {
    if (fd < 0) return;
    drain();
    reportDropped();
  }

  // The records dropped since the last report, in one message.
  void reportDropped() {
    const std::uint64_t lost = buffer != nullptr ? buffer->dropped() : 0;
    if (lost <= reported_) return;
    writeError(kTool, std::to_string(lost - reported_) + " records dropped: the trace's writer fell behind");
    reported_ = lost;
  }

  // The buffer, made with its writer at the first record of a forked child (with the
  // layer's mutex held: once per process, on its first call). ThreadSanitizer, and a
  // user-mode emulator (qemu-arm asserts), end a process that starts a thread after a
  // fork of a process with threads: there the child's records go out at its exit,
  // exec or _exit (with at most kSpareChunks chunks kept until then).
  void ownBuffer() {
    if (buffer != nullptr) return;
    buffer = new TraceBuffer;
    reported_ = 0;
    const char* emulator = std::getenv(kEmulatorVariable);
    const bool emulated = emulator != nullptr && *emulator != '\0';
    writerRunning = !kThreadSanitizer && !emulated && startWriter(writerThread);
  }

  // Writes out every record so far, one drain at a time (the lines of two drains never
  // change places).
  void drain() {
    TracerSection section;
    std::lock_guard<std::mutex> lock(*drainLock_);
    TraceFormatter& f = formatter_;
    std::string text;
    if (buffer == nullptr) return;
    buffer->drain([&](const std::uint8_t* record, std::size_t len) { f.line(record, len, text); });
    if (text.empty() || fd < 0) return;
    if (!stillOurs() && !reopen()) {
      if (!writeFailed_) writeError(kTool, "cannot write the trace '" + path + "': " + std::strerror(errno));
      writeFailed_ = true;
      return;
    }
    std::size_t done = 0;
    while (done < text.size()) {
      const long n = real().write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!writeFailed_) writeError(kTool, "cannot write the trace '" + path + "': " + std::strerror(n < 0 ? errno : ENOSPC));
        writeFailed_ = true;
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

  // From a stop signal's handler: every record so far written out, by the writer where
  // there is one (waiting for it at most kStopFlushWaitMs), else here (also once the
  // exit has stopped the writer).
  void flushForStop() {
    if (fd < 0) return;
    if (!writerRunning || stop.load()) return drain();
    flushesWanted.fetch_add(1);
    sem_post(&wake);
    const std::int64_t deadline = hostNanos() + kStopFlushWaitMs * kNanosPerMilli;
    const timespec until{static_cast<time_t>(deadline / kNanosPerSecond), static_cast<long>(deadline % kNanosPerSecond)};
    while (sem_clockwait(&flushed, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
    }
  }

  // The writer's round: it waits kWriterPeriodMs or until woken, then writes out every
  // record so far, and tells each stop signal that asked before it drained.
  void writerRound() {
    const std::int64_t deadline = hostNanos() + kWriterPeriodMs * kNanosPerMilli;
    const timespec until{static_cast<time_t>(deadline / kNanosPerSecond), static_cast<long>(deadline % kNanosPerSecond)};
    while (sem_clockwait(&wake, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
    }
    const int wanted = flushesWanted.exchange(0);
    drain();
    for (int i = 0; i < wanted; ++i) sem_post(&flushed);
  }

  // Opens the trace and notes which file it is.
  bool openTrace() {
    fd = realOpen(OpenEntry::Open, AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return false;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return true;
  }

private:
  int nextThread_ = 1;
  unsigned long device_ = 0;
  unsigned long inode_ = 0;

  // The program may close the trace's descriptor and open its own file on the number
  // (closerange, dup2): then the number is the program's, left alone, and the trace
  // is opened again by its name, so its lines never land in the program's files.
  bool stillOurs() const {
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
  }
  bool reopen() { return openTrace(); }

  std::mutex* drainLock_ = new std::mutex;  // one drain at a time; never destroyed
  std::mutex* parentDrainLock_ = nullptr;
  TraceFormatter formatter_;                // the drain's
  bool writeFailed_ = false;
  std::uint64_t reported_ = 0;  // dropped records already reported

  // Numbers the calling thread at its first call on a node (lock held).
  int number() {
    if (tlsThread == 0) tlsThread = nextThread_++;
    return tlsThread;
  }

  void start(Pending& p, TraceCall call, const Outcome& o) {
    p.head.call = call;
    p.head.node = o.node;
    p.head.fd = o.fd;
    p.head.thread = number();
    ownBuffer();
    p.head.before = hostNanos();
  }

  template <typename Result>
  static void finish(Pending& p, Result result, Outcome& o) {
    const int error = errno;
    p.head.after = hostNanos();
    p.head.result = result;
    p.head.error = result < 0 ? error : 0;
    o.result = static_cast<long>(result);
    o.error = p.head.error;
    if (o.fd < 0 && result >= 0 && p.head.call == TraceCall::Open) p.head.fd = static_cast<int>(result);
  }

  // Before a message: its records and the bytes it sends (MessageCopy).
  static void copyMessage(Pending& p, unsigned long request, const void* arg, MessageCopy& m) {
    const auto code = static_cast<unsigned>(request);
    if (_IOC_TYPE(code) != SPI_IOC_MAGIC || _IOC_NR(code) != _IOC_NR(SPI_IOC_MESSAGE(1)) ||
        _IOC_DIR(code) != _IOC_WRITE || _IOC_SIZE(code) % kTransferRecordBytes != 0 || arg == nullptr) {
      return;
    }
    m.count = _IOC_SIZE(code) / kTransferRecordBytes;
    if (m.count > kMaxRecords) {
      m.readable = true;  // more records than a trace record holds: none are kept
      return;
    }
    m.readable = copyFromCaller(m.xfers, reinterpret_cast<std::uintptr_t>(arg), m.count * kTransferRecordBytes);
    if (!m.readable) return;
    for (std::size_t i = 0; i < m.count; ++i) p.addTransfer(&m.xfers[i]);
    m.dataStart = p.used;
    for (std::size_t i = 0; i < m.count; ++i) {
      const spi_ioc_transfer& x = m.xfers[i];
      if (x.tx_buf != 0) {
        std::uint8_t* at = p.reserveData(x.len);
        if (at != nullptr && !copyFromCaller(at, static_cast<std::uintptr_t>(x.tx_buf), x.len)) {
          std::memset(at, 0, x.len);  // the call fails with EFAULT: the data is dropped below
        }
      }
      if (x.rx_buf != 0) m.rxAt[i] = p.reserveData(x.len);
    }
  }

  // After the call: the argument of a setting request, and a message's records and
  // bytes (the received ones now).
  static void describe(Pending& p, unsigned long request, const void* arg, int result, const MessageCopy& m) {
    std::size_t size = 0;
    bool writes = false;
    // A failed call's argument is still the caller's, unless it was a bad address.
    const bool readable = arg != nullptr && (result >= 0 || p.head.error != EFAULT);
    if (spidevSetting(request, size, writes) && readable && (writes || result >= 0)) {
      std::uint32_t value = 0;
      if (size == 1) {
        value = *static_cast<const std::uint8_t*>(arg);
      } else {
        std::memcpy(&value, arg, sizeof value);
      }
      p.head.value = value;
      p.head.hasValue = true;
    }
    if (m.count == 0) return;
    if (!readable || !m.readable) {
      // A bad address somewhere in the message: nothing of it is kept.
      p.used = sizeof(TraceRecord);
      p.head.records = 0;
      p.head.dataBytes = 0;
      p.head.dataCut = false;
      return;
    }
    if (m.count > kMaxRecords) {
      p.head.dataCut = true;
      return;
    }
    if (result < 0) {
      // Nothing was sent or received.
      p.used = m.dataStart;
      p.head.dataBytes = 0;
      p.head.dataCut = false;
      return;
    }
    // From the records as they were before the call (another thread may change them).
    for (std::size_t i = 0; i < m.count; ++i) {
      const auto* rx = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(m.xfers[i].rx_buf));
      if (m.rxAt[i] != nullptr && !copyAfterCall(m.rxAt[i], rx, m.xfers[i].len)) {
        std::memset(m.rxAt[i], 0, m.xfers[i].len);  // unmapped since the call: nothing to show
      }
    }
  }

  void keep(Pending& p) {
    std::memcpy(p.whole, &p.head, sizeof p.head);
    TracerSection section;
    buffer->append(p.whole, p.used);
  }
};

Tracer& tracer() {
  // Never destroyed: threads and exit handlers may still call in during exit.
  static Tracer* instance = new Tracer;
  return *instance;
}

void* writerLoop(void*) {
  Tracer& t = tracer();
  // The lowest priority of a normal thread: a paced thread that wakes takes the processor
  // from the writer at once, and the writer's own wake-ups do not push a paced thread aside.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWriterNice);
  // A semaphore's wait rather than a sleep: no layer below (the simulated board) takes
  // it as a pause of the program's.
  while (!t.stop.load()) t.writerRound();
  return nullptr;
}

// The C library's own pthread_create and pthread_join, past every preloaded
// definition: the writer thread is no thread of the program's. In a build with a
// sanitizer, its interceptor of them (__interceptor_NAME), which must see every thread.
void* libcSymbol(const char* name) {
  const std::string intercepted = std::string("__interceptor_") + name;
  if (void* symbol = dlsym(RTLD_DEFAULT, intercepted.c_str())) return symbol;
  void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  void* symbol = libc != nullptr ? dlsym(libc, name) : nullptr;
  return symbol != nullptr ? symbol : dlsym(RTLD_NEXT, name);
}
using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using JoinThread = int (*)(pthread_t, void**);

// The writer starts with every signal blocked: a signal meant for the program never
// lands in it (a program that waits for one with sigwait gets it as without the tracer).
bool startWriter(pthread_t& thread) {
  auto create = reinterpret_cast<CreateThread>(libcSymbol("pthread_create"));
  if (create == nullptr) return false;
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const bool started = create(&thread, nullptr, writerLoop, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

void flushForStop() { tracer().flushForStop(); }

__attribute__((constructor)) void startTracing() {
  const char* path = std::getenv(kTraceVariable);
  if (path == nullptr || *path == '\0') return;  // not started by boardtrace: nothing to trace into
  Tracer& t = tracer();
  t.path = path;
  if (!t.openTrace()) {
    writeError(kTool, std::string("cannot open the trace '") + path + "': " + std::strerror(errno));
    return;
  }
  sem_init(&t.wake, 0, 0);
  sem_init(&t.flushed, 0, 0);
  t.writerRunning = startWriter(t.writerThread);
  install(t);
  installTracerSignals(flushForStop);
}

__attribute__((destructor)) void finishTracing() {
  Tracer& t = tracer();
  if (t.fd < 0) return;
  if (t.writerRunning) {
    t.stop.store(true);
    sem_post(&t.wake);
    if (auto join = reinterpret_cast<JoinThread>(libcSymbol("pthread_join")); join != nullptr) join(t.writerThread, nullptr);
    t.writerRunning = false;
  }
  t.drain();
  t.reportDropped();
}

}  // namespace
}  // namespace boardsim
