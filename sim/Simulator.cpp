// The simulated board: the backend behind the interposition layer that answers the
// nodes' calls with the kernel's spidev driver (Spidev), the converters, the circuit
// between them and the time modes, and boardsim_configure for tests.
#include "AdcModel_internal.h"
#include "BoardSim.h"
#include "CallLog_internal.h"
#include "Circuit_internal.h"
#include "Clock_internal.h"
#include "DacModel_internal.h"
#include "Faults_internal.h"
#include "Interposer_internal.h"
#include "Options_internal.h"
#include "Report_internal.h"
#include "Spidev_internal.h"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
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

int sleepFor(const Sleep& sleep) {
  if (sleep.until) {
    std::this_thread::sleep_until(sleep.end);
    return 0;
  }
  std::uint64_t micros = sleep.micros;
  while (micros > 0) {
    const std::uint64_t slice = micros > kMaxRealSleepMicros ? kMaxRealSleepMicros : micros;
    if (const int result = real().usleep(static_cast<unsigned>(slice)); result != 0) return result;
    micros -= slice;
  }
  return 0;
}

int startWithState(void* thread, const void* attr, void* (*start)(void*), void* arg);

// Every member is used with the layer's mutex held.
class Simulator final : public Backend, public Bus {
public:
  std::condition_variable changed;  // a clock advanced, a DAC node closed, a thread began or ended
  Options options;
  Clock clock;
  Spidev spidev;
  Faults faults;
  Circuit circuit;
  AdcQuantiser quantiser;
  Report report;

  // `fromLauncher`: the launcher has emptied the log file already, and every
  // process it starts (PROGRAM, and what PROGRAM starts in turn) appends to it.
  void apply(const Options& o, bool fromLauncher) {
    options = o;
    clock.configure(o.noWait, o.speed);
    spidev.resetNodes();
    faults = Faults(o.faults);
    circuit.configure(o);
    quantiser.configure(o.noiseLsb, o.seed);
    report.reset();
    if (!callLog().open(o.logFile, !fromLauncher)) {
      writeError("cannot open log file '" + o.logFile + "': " + std::strerror(errno));
    }
    changed.notify_all();
  }

  void open(const OpenRequest& request, Outcome& o, CallContext&) override {
    ThreadState& thread = enter(o);
    o.request.add("path", request.path);
    o.request.addHex("flags", static_cast<unsigned>(request.flags));
    o.result = -1;
    if (faults.failsOpen(o.node)) {
      o.error = ENOENT;
    } else if ((request.flags & O_CREAT) != 0 && (request.flags & O_EXCL) != 0) {
      o.error = EEXIST;
    } else if ((request.flags & O_DIRECTORY) != 0) {
      o.error = ENOTDIR;
    } else {
      // A real descriptor keeps the number unique in the process; the node's
      // requests never reach it.
      const int fd = realOpen(OpenEntry::Open, AT_FDCWD, kPlaceholderPath,
                              O_RDWR | (request.flags & (O_CLOEXEC | O_NONBLOCK)), 0);
      if (fd < 0) {
        o.error = errno;
        return;
      }
      o.result = fd;
      spidev.opened(fd, o.node, clock.current(tlsStarting));
      report.opened(o.node);
      if (o.node == Node::Dac) ++thread.dacOpen;
    }
  }

  void ioctl(unsigned long request, void* arg, Outcome& o, CallContext& call) override {
    ThreadState& thread = enter(o);
    RequestContext ctx{faults, report, *this, o.time, thread, call, o};
    spidev.ioctl(o.node, request, arg, ctx);
  }

  void transfer(bool reading, void* buffer, std::size_t len, Outcome& o, CallContext& call) override {
    ThreadState& thread = enter(o);
    RequestContext ctx{faults, report, *this, o.time, thread, call, o};
    spidev.halfDuplex(o.node, reading, buffer, len, ctx);
  }

  void close(Outcome& o, CallContext&) override {
    enter(o);
    forget(o.fd, o.node);
    real().close(o.fd);
    o.result = 0;
  }

  void forget(int fd, Node node) override {
    const auto owner = spidev.closed(fd);
    if (node == Node::Dac && owner && owner->dacOpen > 0) --owner->dacOpen;
    changed.notify_all();
  }

  int pause(std::uint64_t micros, CallContext& call) override {
    ThreadState& thread = *clock.current(tlsStarting);
    const Sleep sleep = clock.pause(thread, micros);
    changed.notify_all();
    if (clock.virtualTime()) return 0;
    call.unlock();
    return sleepFor(sleep);
  }

  int startThread(void* thread, const void* attr, void* (*start)(void*), void* arg) override {
    return startWithState(thread, attr, start, arg);
  }

  void forked() override { clock.forked(); }

  // The calling thread, numbered, as a caller on a node; stamps the outcome with its
  // time and number.
  ThreadState& enter(Outcome& o) {
    ThreadState& t = enter();
    o.time = clock.now(t);
    o.thread = t.id;
    return t;
  }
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
                RequestContext& ctx) override {
    if (!selected) {
      ctx.outcome.meaning.add("selected", "0");
    } else if (node == Node::Adc) {
      convert(tx, rx, len, time, ctx);
    } else {
      setOutput(tx, len, time, ctx.outcome.meaning);
    }
  }

private:
  void convert(const std::uint8_t* tx, std::uint8_t* rx, std::size_t len, Nanos time, RequestContext& ctx) {
    Fields& meaning = ctx.outcome.meaning;
    const AdcCommand command = decodeAdcCommand(tx, len);
    if (!command.complete) {
      meaning.add("frame", command.started ? "incomplete" : "no-start");
      return;
    }
    const bool followsDac = options.circuit == CircuitKind::Wire || options.circuit == CircuitKind::Rc;
    // The mutex is released while waiting: other calls may run meanwhile.
    if (followsDac && !clock.waitForWriters(ctx.call.lock, changed, ctx.thread, time)) meaning.add("wait", "timeout");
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

  void setOutput(const std::uint8_t* tx, std::size_t len, Nanos time, Fields& meaning) {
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

// Runs when a thread that called in ends.
void threadEnded(Clock& clock, ThreadState& thread) {
  std::lock_guard<std::mutex> lock(layerMutex());
  clock.ended(thread);
  sim().changed.notify_all();
}

struct ThreadStart {
  void* (*start)(void*);
  void* arg;
  std::shared_ptr<ThreadState> state;
  const ThreadState* prepared;  // state.get(), for the trampoline
};

void threadReturned(ThreadStart* box) {
  threadEnded(sim().clock, *box->state);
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

int startWithState(void* thread, const void* attr, void* (*start)(void*), void* arg) {
  Simulator& s = sim();
  std::shared_ptr<ThreadState> child;
  {
    std::lock_guard<std::mutex> lock(layerMutex());
    // The parent is numbered before its child, whichever calls on a node first.
    ThreadState& parent = s.enter();
    child = s.clock.prepareChild(parent);
  }
  auto* box = new ThreadStart{start, arg, child, child.get()};
  const int result = real().pthread_create(thread, attr, threadTrampoline, box);
  if (result != 0) {
    delete box;
    std::lock_guard<std::mutex> lock(layerMutex());
    s.clock.discard(child);
  }
  return result;
}

// The first configuration, from the launcher's environment variable; then the
// simulator goes behind the layer.
__attribute__((constructor)) void configureAtLoad() {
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
  s.clock.onThreadEnd(threadEnded);
  {
    std::lock_guard<std::mutex> lock(layerMutex());
    s.apply(o, true);
  }
  install(s);
}

__attribute__((destructor)) void reportAtExit() {
  Simulator& s = sim();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(layerMutex());
    if (!s.options.report) return;
    const CallLog& log = callLog();
    text = s.report.text(s.spidev.openDescriptors(), !s.options.logFile.empty(), log.lostLines());
  }
  const long n = real().write(STDERR_FILENO, text.data(), text.size());
  (void)n;
}

}  // namespace

}  // namespace boardsim

extern "C" __attribute__((visibility("default"))) int boardsim_configure(const char* text) {
  using namespace boardsim;
  const ParseResult r = parseOptions(splitWords(text == nullptr ? "" : text, false), false);
  if (!r.ok) {
    writeError(r.error);
    return -1;
  }
  std::lock_guard<std::mutex> lock(layerMutex());
  sim().apply(r.options, false);
  return 0;
}
