#include "Simulator_internal.h"

#include "AdcModel_internal.h"
#include "CallLog_internal.h"
#include "Circuit_internal.h"
#include "Clock_internal.h"
#include "DacModel_internal.h"
#include "Faults_internal.h"
#include "Options_internal.h"
#include "Report_internal.h"
#include "Spidev_internal.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace boardsim {
namespace {

constexpr const char* kPlaceholderPath = "/dev/null";
constexpr std::uint64_t kMaxRealSleepMicros = 4000000000ULL;  // below the 32-bit limit of usleep

// The state prepared for the calling thread when it was started through
// pthread_create; taken on at its first call (Clock::current). Initial-exec TLS of a
// plain pointer: the trampoline sets it with a single store.
[[gnu::tls_model("initial-exec")]] thread_local const ThreadState* tlsStarting = nullptr;

void writeError(const std::string& text) {
  const std::string line = "boardsim: " + text + "\n";
  const long n = real().write(STDERR_FILENO, line.data(), line.size());
  (void)n;
}

class Simulator final : public Bus {
public:
  std::mutex mutex;
  std::condition_variable changed;  // a clock advanced, a DAC node closed, a thread began or ended
  Options options;
  Clock clock;
  Spidev spidev;
  Faults faults;
  Circuit circuit;
  AdcQuantiser quantiser;
  CallLog log;
  Report report;

  // Applies options with the mutex held. `fromLauncher`: the launcher has emptied
  // the log file already, and every process it starts (PROGRAM, and what PROGRAM
  // starts in turn) appends to it.
  void apply(const Options& o, bool fromLauncher) {
    options = o;
    clock.configure(o.noWait, o.speed);
    spidev.resetNodes();
    faults = Faults(o.faults);
    circuit.configure(o);
    quantiser.configure(o.noiseLsb, o.seed);
    report.reset();
    if (!log.open(o.logFile, !fromLauncher)) writeError("cannot open log file '" + o.logFile + "': " + std::strerror(errno));
    changed.notify_all();
  }

  // The calling thread, numbered, as a caller on a node.
  ThreadState& enter() {
    ThreadState& t = *clock.current(tlsStarting);
    clock.number(t);
    if (t.pending) {
      t.pending = false;
      changed.notify_all();
    }
    return t;
  }

  void exchange(Node node, bool selected, const std::uint8_t* tx, std::uint8_t* rx, std::size_t len, Nanos time,
                IoctlContext& ctx) override {
    if (!selected) {
      ctx.meaning.add("selected", "0");
      return;
    }
    if (node == Node::Adc) {
      convert(tx, rx, len, time, ctx);
    } else {
      setOutput(tx, len, time, ctx.meaning);
    }
  }

private:
  void convert(const std::uint8_t* tx, std::uint8_t* rx, std::size_t len, Nanos time, IoctlContext& ctx) {
    LogLine& meaning = ctx.meaning;
    const AdcCommand command = decodeAdcCommand(tx, len);
    if (!command.complete) {
      meaning.add("frame", command.started ? "incomplete" : "no-start");
      return;
    }
    const bool followsDac = options.circuit == CircuitKind::Wire || options.circuit == CircuitKind::Rc;
    // The mutex is released while waiting: other calls may run meanwhile.
    if (followsDac && !clock.waitForWriters(ctx.lock, changed, ctx.thread, time)) meaning.add("wait", "timeout");
    std::uint16_t code = 0;
    double volts = 0.0;
    if (circuit.answersCodes()) {
      code = circuit.nextCode();
      volts = code * kAdcReferenceVolts / kAdcCodes;
    } else {
      const double ch1 = circuit.channel1(time);
      const double ch2 = circuit.channel2();
      if (command.single) {
        volts = command.odd ? ch2 : ch1;
      } else {
        volts = command.odd ? ch2 - ch1 : ch1 - ch2;
      }
      code = quantiser.quantise(volts);
    }
    encodeAdcReply(command, code, rx, len);
    meaning.addDecimal("channel", static_cast<unsigned>(command.channel()));
    meaning.add("mode", command.single ? "single" : "diff");
    meaning.addVolts("volts_in", volts);
    meaning.addDecimal("code", code);
    report.conversion(time);
  }

  void setOutput(const std::uint8_t* tx, std::size_t len, Nanos time, LogLine& meaning) {
    const auto command = decodeDacCommand(tx, len);
    if (!command) {
      meaning.add("frame", "short");
      return;
    }
    if (command->output == 1) circuit.outputBSet(time, command->volts());
    meaning.add("output", std::string(1, command->outputName()));
    meaning.addDecimal("gain", static_cast<unsigned>(command->gain));
    meaning.addDecimal("enable", command->enabled ? 1U : 0U);
    meaning.addDecimal("code", command->code);
    meaning.addVolts("volts", command->volts());
    report.dacWrite(time);
    changed.notify_all();
  }
};

Simulator& sim() {
  // Never destroyed: threads and exit handlers may still call in during exit.
  static Simulator* instance = new Simulator;
  return *instance;
}

std::atomic<bool> configured{false};
std::once_flag configuredOnce;

// The first configuration, from the launcher's environment variable.
void ensureConfigured() {
  std::call_once(configuredOnce, [] {
    Options o;
    if (const char* text = std::getenv(kOptionsVariable); text != nullptr && *text != '\0') {
      const ParseResult r = parseOptions(splitWords(text, true), false);
      if (!r.ok) {
        writeError(r.error + " (in " + kOptionsVariable + ")");
        _exit(2);
      }
      o = r.options;
    }
    Simulator& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.apply(o, true);
    configured.store(true);
  });
}

const Node* nodeOfPath(const char* path) {
  static const Node adc = Node::Adc;
  static const Node dac = Node::Dac;
  if (path == nullptr) return nullptr;
  if (std::strcmp(path, kAdcPath) == 0) return &adc;
  if (std::strcmp(path, kDacPath) == 0) return &dac;
  return nullptr;
}

unsigned modeArgument(int flags, std::va_list* modeArgs) {
  if (modeArgs == nullptr) return 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return va_arg(*modeArgs, unsigned);
  return 0;
}

void sleepReal(std::uint64_t micros, int& result) {
  result = 0;
  while (micros > 0) {
    const std::uint64_t slice = micros > kMaxRealSleepMicros ? kMaxRealSleepMicros : micros;
    result = real().usleep(static_cast<unsigned>(slice));
    if (result != 0) return;
    micros -= slice;
  }
}

int sleepFor(const Sleep& sleep) {
  if (sleep.until) {
    std::this_thread::sleep_until(sleep.end);
    return 0;
  }
  int result = 0;
  sleepReal(sleep.micros, result);
  return result;
}

#if defined(__SANITIZE_THREAD__)
#define BOARDSIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BOARDSIM_TSAN 1
#endif
#endif

#ifdef BOARDSIM_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

// ThreadSanitizer's own usleep (in a build with it) calls ours inside a blocking
// region, where it does not see our mutex being taken; this tells it explicitly.
// Does nothing in other builds.
class SanitizerVisibleLock {
public:
  explicit SanitizerVisibleLock(void* mutex) : mutex_(mutex) {
#ifdef BOARDSIM_TSAN
    __tsan_acquire(mutex_);
#endif
  }
  void release() {
#ifdef BOARDSIM_TSAN
    if (mutex_ != nullptr) __tsan_release(mutex_);
#endif
    mutex_ = nullptr;
  }
  ~SanitizerVisibleLock() { release(); }
  SanitizerVisibleLock(const SanitizerVisibleLock&) = delete;
  SanitizerVisibleLock& operator=(const SanitizerVisibleLock&) = delete;

private:
  void* mutex_;
};

struct ThreadStart {
  void* (*start)(void*);
  void* arg;
  std::shared_ptr<ThreadState> state;
  const ThreadState* prepared;  // state.get(), for the trampoline
};

void threadReturned(ThreadStart* box) {
  {
    Simulator& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.clock.ended(*box->state);
    s.changed.notify_all();
  }
  delete box;
}

// Runs first in the new thread, before the start routine of a sanitizer's runtime
// (which may stand between pthread_create and us) has set the thread up: so up to
// the call it does nothing such a runtime watches, no lock, no allocation.
__attribute__((no_sanitize("address", "thread", "undefined"))) void* threadTrampoline(void* p) {
  ThreadStart* box = static_cast<ThreadStart*>(p);
  tlsStarting = box->prepared;
  void* result = box->start(box->arg);
  // A thread that ends with pthread_exit does not come back here; if it called on a
  // node, its thread-local state still tells the clock at its end.
  threadReturned(box);
  return result;
}

__attribute__((constructor)) void configureAtLoad() { ensureConfigured(); }

__attribute__((destructor)) void reportAtExit() {
  if (!configured.load()) return;
  Simulator& s = sim();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.options.report) return;
    text = s.report.text(s.spidev.openDescriptors());
  }
  const long n = real().write(STDERR_FILENO, text.data(), text.size());
  (void)n;
}

}  // namespace

void threadEnded(Clock& clock, ThreadState& thread) {
  Simulator& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  clock.ended(thread);
  s.changed.notify_all();
}

int openCall(OpenEntry entry, int dirfd, const char* path, int flags, std::va_list* modeArgs) {
  const unsigned mode = modeArgument(flags, modeArgs);
  const Node* node = nodeOfPath(path);
  if (node == nullptr) return realOpen(entry, dirfd, path, flags, mode);
  ensureConfigured();
  const int savedErrno = errno;
  Simulator& s = sim();
  std::unique_lock<std::mutex> lock(s.mutex);
  ThreadState& thread = s.enter();
  LogLine line(s.log.enabled(), s.clock.now(thread), thread.id, nodeName(*node), "open");
  line.add("path", path);
  line.addHex("flags", static_cast<unsigned>(flags));
  int error = 0;
  int result = -1;
  if (s.faults.failsOpen(*node)) {
    error = ENOENT;
  } else if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
    error = EEXIST;
  } else if ((flags & O_DIRECTORY) != 0) {
    error = ENOTDIR;
  } else {
    // A real descriptor keeps the number unique in the process; the node's
    // requests never reach it.
    const int fd = realOpen(OpenEntry::Open, AT_FDCWD, kPlaceholderPath, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)), 0);
    if (fd < 0) {
      error = errno;
    } else {
      result = fd;
      s.spidev.addDescriptor(fd, *node, s.clock.current(tlsStarting));
      s.report.opened(*node);
      if (*node == Node::Dac) ++thread.dacOpen;
    }
  }
  line.addSigned("result", result);
  if (result < 0) line.add("errno", errnoName(error));
  s.log.write(line);
  errno = result < 0 ? error : savedErrno;
  return result;
}

int ioctlCall(IoctlEntry entry, int fd, unsigned long request, void* arg) {
  if (!configured.load() || !Spidev::mayBeEmulated(fd)) return realIoctl(entry, fd, request, arg);
  const int savedErrno = errno;
  Simulator& s = sim();
  std::unique_lock<std::mutex> lock(s.mutex);
  const Node* found = s.spidev.find(fd);
  if (found == nullptr) {
    lock.unlock();
    errno = savedErrno;
    return realIoctl(entry, fd, request, arg);
  }
  const Node node = *found;
  ThreadState& thread = s.enter();
  const Nanos time = s.clock.now(thread);
  LogLine line(s.log.enabled(), time, thread.id, nodeName(node), "ioctl");
  line.addSigned("fd", fd);
  LogLine meaning(s.log.enabled());
  IoctlContext ctx{line, meaning, s.faults, s.report, s, time, thread, lock};
  int error = 0;
  const int result = s.spidev.ioctl(node, request, arg, ctx, error);
  line.append(meaning);
  line.addSigned("result", result);
  if (result < 0) line.add("errno", errnoName(error));
  s.log.write(line);
  Sleep delay;
  if (ctx.delayMicros > 0) {
    delay = s.clock.pause(thread, ctx.delayMicros);
    s.changed.notify_all();
  }
  lock.unlock();
  sleepFor(delay);
  errno = result < 0 ? error : savedErrno;
  return result;
}

int closeCall(int fd) {
  if (!configured.load() || !Spidev::mayBeEmulated(fd)) return real().close(fd);
  const int savedErrno = errno;
  Simulator& s = sim();
  std::unique_lock<std::mutex> lock(s.mutex);
  const Node* found = s.spidev.find(fd);
  if (found == nullptr) {
    lock.unlock();
    errno = savedErrno;
    return real().close(fd);
  }
  const Node node = *found;
  ThreadState& thread = s.enter();
  LogLine line(s.log.enabled(), s.clock.now(thread), thread.id, nodeName(node), "close");
  line.addSigned("fd", fd);
  const auto owner = s.spidev.removeDescriptor(fd);
  if (node == Node::Dac && owner && owner->dacOpen > 0) --owner->dacOpen;
  real().close(fd);
  line.addSigned("result", 0);
  s.log.write(line);
  s.changed.notify_all();
  errno = savedErrno;
  return 0;
}

namespace {

// One read() or write() on an emulated node; `passOn` makes the call when the
// descriptor is not emulated after all.
template <typename PassOn>
long halfDuplexCall(int fd, const void* tx, void* rx, unsigned long count, const char* call, PassOn passOn) {
  const int savedErrno = errno;
  Simulator& s = sim();
  std::unique_lock<std::mutex> lock(s.mutex);
  SanitizerVisibleLock visible(&s.mutex);  // read and write block, as usleep does
  const Node* found = s.spidev.find(fd);
  if (found == nullptr) {
    visible.release();
    lock.unlock();
    errno = savedErrno;
    return passOn();
  }
  const Node node = *found;
  ThreadState& thread = s.enter();
  const Nanos time = s.clock.now(thread);
  LogLine line(s.log.enabled(), time, thread.id, nodeName(node), call);
  line.addSigned("fd", fd);
  LogLine meaning(s.log.enabled());
  IoctlContext ctx{line, meaning, s.faults, s.report, s, time, thread, lock};
  int error = 0;
  const long result = s.spidev.halfDuplex(node, tx, rx, count, ctx, error);
  line.append(meaning);
  line.addSigned("result", result);
  if (result < 0) line.add("errno", errnoName(error));
  s.log.write(line);
  visible.release();
  lock.unlock();
  errno = result < 0 ? error : savedErrno;
  return result;
}

}  // namespace

long readCall(int fd, void* buffer, unsigned long count, unsigned long bufferSize, bool checked) {
  auto passOn = [&] {
    const RealCalls& r = real();
    if (checked && r.read_chk != nullptr) return r.read_chk(fd, buffer, count, bufferSize);
    return r.read(fd, buffer, count);
  };
  if (!configured.load() || !Spidev::mayBeEmulated(fd)) return passOn();
  if (checked && count > bufferSize) std::abort();  // as __read_chk does for an overflow
  return halfDuplexCall(fd, nullptr, buffer, count, "read", passOn);
}

long writeCall(int fd, const void* buffer, unsigned long count) {
  auto passOn = [&] { return real().write(fd, buffer, count); };
  if (!configured.load() || !Spidev::mayBeEmulated(fd)) return passOn();
  return halfDuplexCall(fd, buffer, nullptr, count, "write", passOn);
}

int usleepCall(unsigned int micros) {
  ensureConfigured();
  Simulator& s = sim();
  std::unique_lock<std::mutex> lock(s.mutex);
  SanitizerVisibleLock visible(&s.mutex);
  ThreadState& thread = *s.clock.current(tlsStarting);
  const Sleep pause = s.clock.pause(thread, micros);
  if (s.clock.virtualTime()) {
    s.changed.notify_all();
    return 0;
  }
  visible.release();
  lock.unlock();
  return sleepFor(pause);
}

int pthreadCreateCall(void* thread, const void* attr, void* (*start)(void*), void* arg) {
  ensureConfigured();
  const int savedErrno = errno;
  Simulator& s = sim();
  std::shared_ptr<ThreadState> child;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // The parent is numbered before its child, whichever calls on a node first.
    ThreadState& parent = s.enter();
    child = s.clock.prepareChild(parent);
  }
  auto* box = new ThreadStart{start, arg, child, child.get()};
  const int result = real().pthread_create(thread, attr, threadTrampoline, box);
  if (result != 0) {
    delete box;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.clock.discard(child);
  }
  errno = savedErrno;
  return result;
}

int configure(const char* text) {
  ensureConfigured();
  const ParseResult r = parseOptions(splitWords(text == nullptr ? "" : text, false), false);
  if (!r.ok) {
    writeError(r.error);
    return -1;
  }
  Simulator& s = sim();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.apply(r.options, false);
  return 0;
}

void flushLog() {}

}  // namespace boardsim
