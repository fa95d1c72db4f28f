// The simulated board: the backend behind the interposition layer that answers the
// nodes' calls with the kernel's spidev driver (Spidev), the converters, the circuit
// between them and the time modes, and boardsim_configure for tests.
#include "AdcFrame.h"
#include "AdcQuantiser.h"
#include "BoardSim.h"
#include "CallLog.h"
#include "Circuit.h"
#include "Clock.h"
#include "DacFrame.h"
#include "Faults.h"
#include "NodeFiles.h"
#include "Options.h"
#include "Report.h"
#include "SharedBoard.h"
#include "Spidev.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace boardsim {
namespace {

constexpr const char* kPlaceholderPath = "/dev/null";
constexpr int kInterrupted = EINTR;
// The name of a placeholder's memory file, as /proc/self/fd shows it: "/memfd:" NAME.
constexpr const char* kPlaceholderPrefix = "boardsim-";
constexpr const char* kMemfdLink = "/memfd:";

// A node's descriptor: a memory file of its own, so that its identity (device,
// inode) names its open file on the board in every process that has it. Where
// memory files are missing, /dev/null (the open file then stays in this process).
int openPlaceholder(Node node, int flags, std::uint64_t& device, std::uint64_t& inode) {
  const std::string name = std::string(kPlaceholderPrefix) + nodeName(node);
  int fd = memfd_create(name.c_str(), (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
  if (fd < 0) {
    fd = realOpen(OpenEntry::Open, AT_FDCWD, kPlaceholderPath, O_RDWR | (flags & O_CLOEXEC), 0);
    device = 0;
    inode = 0;
    return fd;
  }
  if (const int access = flags & O_ACCMODE; access == O_RDONLY || access == O_WRONLY) {
    // Opened again through /proc with the node's access mode, so that fcntl(F_GETFL)
    // shows it, and put on the memory file's number (the lowest free one, as open()
    // gives); the identity stays that of the memory file.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int reopened = realOpen(OpenEntry::Open, AT_FDCWD, self.c_str(), access | O_CLOEXEC, 0);
    if (reopened >= 0) {
      real().dup3(reopened, fd, flags & O_CLOEXEC);
      real().close(reopened);
    }
  }
  if ((flags & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, O_NONBLOCK);
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    device = st.st_dev;
    inode = st.st_ino;
  }
  return fd;
}

// The identity of `fd` when it is a node's placeholder.
bool placeholderIdentity(int fd, std::uint64_t& device, std::uint64_t& inode) {
  char link[64];
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  const std::string expected = std::string(kMemfdLink) + kPlaceholderPrefix;
  if (std::strncmp(link, expected.c_str(), expected.size()) != 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  device = st.st_dev;
  inode = st.st_ino;
  return true;
}

// The state prepared for the calling thread when it was started through
// pthread_create; taken on at its first call (Clock::current). Initial-exec TLS of a
// plain pointer: the trampoline sets it with a single store.
[[gnu::tls_model("initial-exec")]] thread_local const ThreadState* tlsStarting = nullptr;

// Sleeps on the host; 0, or EINTR with the real time left in `remaining`.
int sleepFor(const Sleep& sleep, Nanos& remaining) {
  remaining = 0;
  if (!sleep.sleeps) return 0;
  if (hostSleepUntil(sleep.until) != kInterrupted) return 0;
  remaining = std::max<Nanos>(0, sleep.until - hostNanos());
  return kInterrupted;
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
  // A configuration from a test (not `fromLauncher`) boots the board afresh; the
  // launcher's is the same in every process, which share the board as it is.
  // Read by programTime() without the lock: whether the program sees virtual clocks.
  std::atomic<bool> virtualClock{false};
  // Read by modeTime() without the lock: whether the board's clock is other than the
  // host's (--no-wait, --speed, a cost model), so that an absolute deadline of the
  // host's clock is to be carried over to it.
  std::atomic<bool> modeClock{false};

  void apply(const Options& o, bool fromLauncher) {
    options = o;
    BoardState& b = *board();
    spidev.attach(b);
    spidev.setCoreClock(o.timing.coreClockHz);
    if (!fromLauncher) spidev.resetNodes();
    Nanos origin = 0;
    {
      BoardLock lock(b);
      origin = b.latestVirtualNs;
      // Every DAC write still on the board counts, also those from before this process.
      seenWrites_ = 0;
    }
    // --no-wait: a process starts where the board's time has got to, after what
    // the processes before it did.
    clock.configure(o.noWait, o.speed, o.timing, o.seed, origin);
    virtualClock.store(o.virtualClock);
    modeClock.store(o.noWait || o.speed != 1.0 || o.timing.active());
    faults = Faults(o.faults);
    circuit.configure(o);
    quantiser.configure(o.noiseLsb, o.seed);
    report.reset();
    if (!callLog().open(o.logFile, !fromLauncher)) {
      writeError(kSimulatorTool, "cannot open log file '" + o.logFile + "': " + std::strerror(errno));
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
      // A real descriptor keeps the number unique in the process and goes where
      // descriptors go (dup, fork, exec); the node's requests never reach it. Its
      // identity names the open file on the board.
      std::uint64_t device = 0;
      std::uint64_t inode = 0;
      const int fd = openPlaceholder(o.node, request.flags, device, inode);
      if (fd < 0) {
        o.error = errno;
        return;
      }
      if (const int error = spidev.opened(fd, o.node, request.flags, device, inode, clock.current(tlsStarting));
          error != 0) {
        real().close(fd);
        o.error = error;
        if (error == ENFILE && !tableFullTold_) {
          tableFullTold_ = true;
          writeError(kSimulatorTool, "the simulated board holds at most " + std::to_string(kBoardFiles) +
                                         " open files of the nodes over all processes; this open gets ENFILE");
        }
        return;
      }
      o.result = fd;
      report.opened(o.node);
      ++(o.node == Node::Dac ? thread.dacOpen : thread.adcOpen);
    }
  }

  // A request sees the board after the call's fixed cost; its bits then take their
  // time on the wire (with a cost model).
  void ioctl(IoctlEntry, unsigned long request, void* arg, Outcome& o, CallContext& call) override {
    ThreadState& thread = enter(o);
    RequestContext ctx{faults, report, *this, exchangeTime(thread, o), thread, call, o};
    spidev.ioctl(o.node, request, arg, ctx);
    if (clock.model().active()) clock.spend(thread, o.wireNs);
  }

  void transfer(bool reading, void* buffer, std::size_t len, Outcome& o, CallContext& call) override {
    ThreadState& thread = enter(o);
    RequestContext ctx{faults, report, *this, exchangeTime(thread, o), thread, call, o};
    spidev.halfDuplex(o.node, reading, buffer, len, ctx);
    if (clock.model().active()) clock.spend(thread, o.wireNs);
  }

  void close(Outcome& o, CallContext&) override {
    enter(o);
    forget(o.fd, o.node);
    real().close(o.fd);
    o.result = 0;
  }

  void forget(int fd, Node node) override {
    const auto owner = spidev.closed(fd);
    if (owner) {
      int& held = node == Node::Dac ? owner->dacOpen : owner->adcOpen;
      if (held > 0) --held;
    }
    changed.notify_all();
  }

  void duplicated(int from, int to, Node node) override {
    const auto& owner = clock.current(tlsStarting);
    spidev.duplicated(from, to, owner);
    ++(node == Node::Dac ? owner->dacOpen : owner->adcOpen);
  }

  std::vector<NodeDescriptor> inherited(const std::vector<int>& candidates) override {
    std::vector<NodeDescriptor> out;
    for (const auto& [fd, node] : spidev.adopt(candidates, placeholderIdentity, clock.current(tlsStarting))) {
      out.push_back(NodeDescriptor{fd, node});
      ThreadState& thread = *clock.current(tlsStarting);
      ++(node == Node::Dac ? thread.dacOpen : thread.adcOpen);
    }
    return out;
  }

  int pause(std::uint64_t micros, CallContext& call) override {
    ThreadState& thread = *clock.current(tlsStarting);
    PauseInfo info;
    const Sleep sleep = clock.pause(thread, static_cast<Nanos>(micros) * kNanosPerMicro, false, info);
    Nanos remaining = 0;
    takePause(thread, sleep, call, remaining);
    return 0;
  }

  int sleep(const SleepRequest& r, std::int64_t& remaining, CallContext& call) override {
    ThreadState& thread = *clock.current(tlsStarting);
    const Nanos start = clock.now(thread);
    PauseInfo info;
    Sleep sleep;
    if (r.absolute && options.virtualClock) {
      sleep = clock.pauseUntil(thread, clock.fromProgram(r.ns, r.clock), info);
    } else if (r.absolute && !clock.virtualTime() && options.speed == 1.0 && !clock.model().active()) {
      // Real time: until that time of the host's clock.
      sleep.sleeps = true;
      sleep.until = r.ns - (r.clock == ProgramClock::Realtime ? hostNanos(true) - hostNanos() : 0);
    } else if (r.absolute && r.readClock && r.readingHasModeTime) {
      // A time of the host's clock, as the program read it: the deadline lies as far
      // after the board's time at the thread's last reading of that clock as after
      // the reading, so deadlines one interval apart stay one interval apart (a
      // cyclictest-like loop) and one just after the reading is a pause from it
      // (Python's time.sleep).
      sleep = clock.pauseUntil(thread, saturatedSum(r.readingModeTime, saturatedSum(r.ns, -r.lastReading)), info);
    } else if (r.absolute) {
      // A deadline of a clock the thread has not read: from now.
      sleep = clock.pause(thread, saturatedSum(r.ns, -hostNanos(r.clock == ProgramClock::Realtime)), true, info);
    } else {
      sleep = clock.pause(thread, r.ns, true, info);
    }
    if (clock.model().active()) {
      report.pause(info.lateNs, info.stalled);
      logPause(r, thread, start, info);
    }
    Nanos left = 0;
    const int result = takePause(thread, sleep, call, left);
    // What is left of the program's time, on the scaled clock.
    remaining = result != 0 ? static_cast<std::int64_t>(static_cast<double>(left) * options.speed) : 0;
    return result;
  }

  // How often modeTime() tries the mutex before the reading goes without board time.
  static constexpr int kModeTimeTries = 10000;

  bool modeTime(std::int64_t& ns) override {
    if (!modeClock.load(std::memory_order_relaxed)) return false;
    Nanos shared = 0;
    if (clock.sharedNow(shared)) {
      ns = shared;
      return true;
    }
    // Under --no-wait the thread's own time, from its state. A thread that has none yet,
    // or whose state is gone, takes no lock and its reading carries no board time: a
    // sanitizer's runtime reads the clock while it tears a thread down, where taking
    // the mutex crashes it.
    if (!Clock::threadHasState()) return false;
    // Nor does a reading that the thread makes while it holds the mutex itself (a
    // sanitizer's allocator reads the clock inside whatever allocated): the lock is only
    // tried, a bounded number of times, so another thread's short hold is waited out.
    std::unique_lock<std::mutex> lock(layerMutex(), std::defer_lock);
    for (int tries = 0; !lock.try_lock(); ++tries) {
      if (tries == kModeTimeTries) return false;
      sched_yield();
    }
    ns = clock.now(*clock.current(tlsStarting));
    return true;
  }

  bool programTime(ProgramClock which, std::int64_t& ns) override {
    if (!virtualClock.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(layerMutex());
    ns = clock.programNow(*clock.current(tlsStarting), which);
    return true;
  }

  int startThread(void* thread, const void* attr, void* (*start)(void*), void* arg) override {
    return startWithState(thread, attr, start, arg);
  }

  // A thread that joins another has waited for its end: under --no-wait its clock
  // moves on to the ended thread's, as a real wait would have taken that long (so
  // that what a program starts after the join, such as measure's next run, cannot
  // happen at virtual times before what the joined thread did).
  int joinThread(unsigned long thread, void** result) override {
    const int answer = real().pthread_join(thread, result);
    if (answer != 0) return answer;
    std::lock_guard<std::mutex> lock(layerMutex());
    const auto found = started.find(thread);
    if (found == started.end()) return answer;
    const std::shared_ptr<ThreadState> ended = found->second;
    started.erase(found);
    if (clock.virtualTime()) {
      ThreadState& self = *clock.current(tlsStarting);
      self.virtualNs = std::max(self.virtualNs, ended->virtualNs);
      changed.notify_all();
    }
    return answer;
  }

  // The threads started through pthread_create and not yet joined, by their
  // pthread_t (a detached thread's entry stays: one small state per such thread).
  std::map<unsigned long, std::shared_ptr<ThreadState>> started;

  void forking() override { spidev.forking(); }
  void forked() override {
    clock.forked();
    spidev.forked();
  }
  void forkReturned(int child) override { spidev.forkReturned(child); }
  // The log's lines are out as each call ends; the board's holds stay with the process
  // ID across exec, and go with the process at its end.
  void ending(bool) override {}

  // The calling thread, numbered, as a caller on a node; stamps the outcome with its
  // time and number.
  ThreadState& enter(Outcome& o) {
    ThreadState& t = enter();
    o.time = clock.now(t);
    o.thread = t.id;
    clock.spend(t, clock.model().callCost);
    return t;
  }
  // When a request's exchange happens: on the virtual clock after the call's fixed cost;
  // in real and scaled time at the logged start itself, so that the log tells the instant
  // the circuit was sampled at (a second reading of the host's clock comes later, by the
  // host's time between them times --speed; the cost is owed to the next pause there).
  Nanos exchangeTime(const ThreadState& t, const Outcome& o) const {
    return clock.virtualTime() ? clock.now(t) : o.time;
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
    } else if (ctx.period != nullptr && !ctx.period->ends) {
      // The DAC takes its frame when the chip select goes inactive.
      ctx.outcome.meaning.add("frame", "open");
    } else {
      setOutput(tx, len, time, ctx.outcome.meaning);
    }
  }

private:
  // The end of a pause that the clock has counted: on the virtual clock the board's
  // time moves on, nothing sleeps; else the lock is released and the host sleeps.
  // 0, or EINTR with the real time left in `left`.
  int takePause(const ThreadState& thread, const Sleep& sleep, CallContext& call, Nanos& left) {
    changed.notify_all();
    left = 0;
    if (clock.virtualTime()) {
      reachedOnTheBoard(thread);
      return 0;
    }
    call.unlock();
    return sleepFor(sleep, left);
  }

  // With a cost model, a pause of a thread that holds a node is logged: the request
  // and how late the modelled wake-up made it.
  void logPause(const SleepRequest& r, const ThreadState& thread, Nanos start, const PauseInfo& info) {
    CallLog& log = callLog();
    if (!log.enabled() || thread.id == 0 || (thread.adcOpen == 0 && thread.dacOpen == 0)) return;
    Outcome o(true, sleepCallName(r.call));
    o.node = thread.adcOpen > 0 ? Node::Adc : Node::Dac;
    o.time = start;
    o.thread = thread.id;
    if (r.call == SleepCall::Usleep) {
      o.request.addDecimal("micros", r.micros);
    } else {
      o.request.add("clock", r.clock == ProgramClock::Realtime ? "realtime" : "monotonic");
      if (r.absolute) o.request.addDecimal("abstime", 1);
      o.request.addSigned("ns", r.ns);
    }
    o.meaning.addSigned("late_ns", info.lateNs);
    if (info.stalled) o.meaning.addDecimal("stall", 1);
    o.result = 0;
    log.write(o);
  }

  // Takes the DAC writes that other processes made on the board since the last look
  // into this process's circuit.
  void catchUpWithOtherProcesses() {
    const pid_t self = getpid();
    BoardLock lock(*board());
    catchUp(*board(), seenWrites_, [&](const DacWrite& w) {
      if (w.writer != self && w.output == 1) circuit.outputBSet(clock.fromBoard(w.time), w.volts);
    });
  }

  std::uint64_t seenWrites_ = 0;  // the board's DAC writes this process has taken
  bool tableFullTold_ = false;    // the board's table of open files was full once

  // --no-wait: the board's time has got at least to where `thread` is, for the
  // processes that start after this one.
  void reachedOnTheBoard(const ThreadState& thread) {
    BoardLock lock(*board());
    if (thread.virtualNs > board()->latestVirtualNs) board()->latestVirtualNs = thread.virtualNs;
  }

  void convert(const std::uint8_t* tx, std::uint8_t* rx, std::size_t len, Nanos time, RequestContext& ctx) {
    Fields& meaning = ctx.outcome.meaning;
    const AdcCommand command = decodeAdcCommand(tx, len);
    if (!command.complete) {
      logAdcCommand(meaning, command);
      return;
    }
    PeriodState* period = ctx.period;
    if (period != nullptr && period->converted) {
      // The sample of this period was taken in an earlier message; the ADC goes on
      // clocking it out.
      encodeAdcReply(command, period->code, rx, len);
      meaning.add("period", "continued");
      meaning.addDecimal("code", period->code);
      return;
    }
    const bool followsDac = options.circuit == CircuitKind::Wire || options.circuit == CircuitKind::Rc ||
                            options.circuit == CircuitKind::Linear;
    // The mutex is released while waiting: other calls may run meanwhile.
    if (followsDac && !clock.waitForWriters(ctx.call.lock, changed, ctx.thread, time)) meaning.add("wait", "timeout");
    if (followsDac) catchUpWithOtherProcesses();
    std::uint16_t code = 0;
    double volts = 0.0;
    double circuitOut = 0.0;
    if (circuit.answersCodes()) {
      std::uint64_t index = 0;
      {
        // The codes go on in turn over every process on the board.
        BoardLock lock(*board());
        index = board()->nextCode++;
      }
      code = circuit.code(index);
      volts = adcCodeVolts(code);
    } else {
      const double ch1 = circuit.channel1(time);
      circuitOut = ch1;
      const double ch2 = circuit.channel2();
      if (command.single) {
        volts = command.odd ? ch2 : ch1;
      } else {
        volts = command.odd ? ch2 - ch1 : ch1 - ch2;
      }
      code = quantiser.quantise(volts);
    }
    encodeAdcReply(command, code, rx, len);
    if (period != nullptr) {
      period->converted = true;
      period->code = code;
      period->volts = volts;
    }
    logAdcCommand(meaning, command);
    meaning.addVolts("volts_in", volts);
    if (followsDac) meaning.addVolts("circuit_out", circuitOut);
    meaning.addDecimal("code", code);
    report.conversion(time);
  }

  void setOutput(const std::uint8_t* tx, std::size_t len, Nanos time, Fields& meaning) {
    const auto command = decodeDacCommand(tx, len);
    logDacCommand(meaning, command);
    if (!command) return;
    if (command->output == 1) circuit.outputBSet(time, command->volts());
    {
      // For the other processes on the board.
      BoardLock lock(*board());
      publish(*board(), getpid(), command->output, clock.toBoard(time), command->volts());
    }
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
// The box goes however the thread ends: by returning, or by pthread_exit (Python's
// threads end so), whose unwinding runs the guard's destructor too.
struct StartGuard {
  ThreadStart* box;
  ~StartGuard() { threadReturned(box); }
};

__attribute__((no_sanitize("address", "thread", "undefined"))) void* threadTrampoline(void* p) {
  const StartGuard guard{static_cast<ThreadStart*>(p)};
  tlsStarting = guard.box->prepared;
  return guard.box->start(guard.box->arg);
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
  std::lock_guard<std::mutex> lock(layerMutex());
  if (result != 0) {
    delete box;
    s.clock.discard(child);
  } else {
    s.started[*static_cast<const unsigned long*>(thread)] = child;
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
      writeError(kSimulatorTool, r.error + " (in " + kOptionsVariable + ")");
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
  static const SpidevNodeFiles files;
  install(s, &files);
}

// Whether this process is the program that the launcher started (its child, named
// in the board's "/proc/PID/fd/N"), or one that no launcher started (a test).
bool startedByTheLauncher() {
  const char* name = std::getenv(kBoardVariable);
  if (name == nullptr || *name == '\0') return true;
  int launcher = 0;
  if (std::sscanf(name, "/proc/%d/fd/", &launcher) != 1) return true;
  return getppid() == launcher;
}

__attribute__((destructor)) void reportAtExit() {
  Simulator& s = sim();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(layerMutex());
    // The kernel closes the process's descriptors next.
    s.spidev.exiting();
    if (!s.options.report) return;
    const std::vector<OpenDescriptor> open = s.spidev.openDescriptors();
    const bool named = startedByTheLauncher();
    // Another process (a shell, what the program starts) reports only what it did
    // on the board, under its own name.
    if (!named && !s.report.used() && open.empty()) return;
    const CallLog& log = callLog();
    text = s.report.text(open, !s.options.logFile.empty(), log.lostLines());
    if (!named) {
      text = labelled(text, "process " + std::to_string(getpid()) + " (" + program_invocation_short_name + ")");
    }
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
    writeError(kSimulatorTool, r.error);
    return -1;
  }
  std::lock_guard<std::mutex> lock(layerMutex());
  sim().apply(r.options, false);
  return 0;
}
