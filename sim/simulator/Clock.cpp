#include "Clock.h"

#include "RealCalls.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace boardsim {
namespace {

// A thread started through pthread_create counts as a possible DAC writer for this
// long of real time before its first call on a node; afterwards only a thread that
// holds the DAC node open does.
constexpr Nanos kPendingGrace = 1000000000;
// A conversion waits at most this long of real time for the writers, in slices.
constexpr Nanos kWaitLimit = 10000000000;
constexpr Nanos kWaitSlice = 5000000;

// ns * factor, held within the range of Nanos.
Nanos scaled(Nanos ns, double factor) {
  if (factor == 1.0) return ns;
  const double product = static_cast<double>(ns) * factor;
  if (product >= 9.2e18) return INT64_MAX;
  if (product <= -9.2e18) return INT64_MIN;
  return static_cast<Nanos>(std::llround(product));
}

// Owns the calling thread's state and tells the clock's handler when the thread ends.
struct ThreadHandle {
  std::shared_ptr<ThreadState> state;
  Clock* clock = nullptr;
  Clock::ThreadEndHandler onEnd = nullptr;
  ~ThreadHandle();
};

thread_local ThreadHandle tlsThread;
// Set once the handle is destroyed: trivially destructible, so still readable then.
thread_local bool tlsHandleGone = false;
// Set once the handle holds the thread's state; trivially destructible too, so that
// asking does not construct the handle.
thread_local bool tlsHasState = false;

ThreadHandle::~ThreadHandle() {
  tlsHandleGone = true;
  if (state && clock && onEnd) onEnd(*clock, *state);
}

}  // namespace

void Clock::configure(bool noWait, double speed, const CostModel& model, std::uint64_t seed, Nanos origin) {
  noWait_ = noWait;
  speed_ = speed;
  model_ = model;
  seed_ = seed;
  origin_ = origin;
  start_ = hostNanos();
  realtimeStart_ = hostNanos(true);
  nextId_ = 1;
  for (auto& t : threads_) {
    t->id = 0;
    t->virtualNs = origin;
    t->pending = false;
    t->scheduled = false;
    t->owedNs = 0;
    t->random = WakeRandom{};
  }
}

const std::shared_ptr<ThreadState>& Clock::current(const ThreadState* starting) {
  if (tlsHandleGone) {
    if (!afterEnd_) {
      afterEnd_ = std::make_shared<ThreadState>();
      afterEnd_->alive = false;
      for (const auto& t : threads_) afterEnd_->virtualNs = std::max(afterEnd_->virtualNs, t->virtualNs);
    }
    return afterEnd_;
  }
  if (!tlsThread.state) {
    const auto prepared = std::find_if(threads_.begin(), threads_.end(),
                                       [starting](const std::shared_ptr<ThreadState>& t) { return t.get() == starting; });
    if (starting != nullptr && prepared != threads_.end()) {
      tlsThread.state = *prepared;
    } else {
      tlsThread.state = std::make_shared<ThreadState>();
      tlsThread.state->virtualNs = origin_;
      threads_.push_back(tlsThread.state);
    }
    tlsThread.clock = this;
    tlsThread.onEnd = onThreadEnd_;
    tlsHasState = true;
  }
  return tlsThread.state;
}

void Clock::number(ThreadState& thread) {
  if (thread.id == 0) thread.id = nextId_++;
}

Nanos Clock::now(const ThreadState& thread) const {
  if (noWait_) return thread.virtualNs;
  return scaled(hostNanos() - start_, speed_);
}

bool Clock::sharedNow(Nanos& ns) const {
  if (noWait_) return false;
  ns = scaled(hostNanos() - start_, speed_);
  return true;
}

bool Clock::threadHasState() { return !tlsHandleGone && tlsHasState; }

Nanos Clock::toBoard(Nanos time) const {
  if (noWait_) return time;
  return start_ + scaled(time, 1.0 / speed_);
}

Nanos Clock::fromBoard(Nanos time) const {
  if (noWait_) return time;
  return scaled(time - start_, speed_);
}

Nanos Clock::programNow(const ThreadState& thread, ProgramClock clock) const {
  return saturatedSum(clock == ProgramClock::Realtime ? realtimeStart_ : start_, now(thread));
}

Nanos Clock::fromProgram(Nanos time, ProgramClock clock) const {
  return saturatedSum(time, -(clock == ProgramClock::Realtime ? realtimeStart_ : start_));
}

void Clock::spend(ThreadState& thread, Nanos ns) {
  if (ns <= 0) return;
  if (noWait_) {
    thread.virtualNs = saturatedSum(thread.virtualNs, ns);
  } else {
    thread.owedNs = saturatedSum(thread.owedNs, ns);
  }
}

namespace {

// The wake-up latency of a pause of `length` ns, from the thread's own generator.
Nanos lateness(ThreadState& thread, const CostModel& model, std::uint64_t seed, Nanos length, PauseInfo& info) {
  if (!model.active()) return 0;
  if (!thread.random.seeded()) thread.random.seed(seed, thread.id);
  info.lateNs = thread.random.lateness(model, length, info.stalled);
  return info.lateNs;
}

}  // namespace

Sleep Clock::pause(ThreadState& thread, Nanos length, bool wakes, PauseInfo& info) {
  Sleep sleep;
  if (length < 0) length = 0;
  const Nanos late = wakes ? lateness(thread, model_, seed_, length, info) : 0;
  if (noWait_) {
    thread.virtualNs = saturatedSum(thread.virtualNs, saturatedSum(length, late));
    return sleep;
  }
  if (speed_ == 1.0 && !model_.active()) {
    sleep.sleeps = length > 0;
    sleep.until = saturatedSum(hostNanos(), length);
    return sleep;
  }
  const Nanos real = scaled(saturatedSum(saturatedSum(length, late), thread.owedNs), 1.0 / speed_);
  thread.owedNs = 0;
  const Nanos now = hostNanos();
  const bool onSchedule = thread.scheduled && thread.pauseEnd <= now && now - thread.pauseEnd < real;
  sleep.sleeps = true;
  sleep.until = saturatedSum(onSchedule ? thread.pauseEnd : now, real);
  thread.scheduled = true;
  thread.pauseEnd = sleep.until;
  return sleep;
}

Sleep Clock::pauseUntil(ThreadState& thread, Nanos time, PauseInfo& info) {
  Sleep sleep;
  const Nanos from = now(thread);
  const Nanos late = lateness(thread, model_, seed_, time > from ? time - from : 0, info);
  if (noWait_) {
    thread.virtualNs = saturatedSum(std::max(thread.virtualNs, time), time > from ? late : 0);
    return sleep;
  }
  const Nanos hostNow = hostNanos();
  const Nanos end = saturatedSum(start_, scaled(saturatedSum(time, late), 1.0 / speed_));
  thread.owedNs = 0;
  thread.scheduled = true;
  thread.pauseEnd = std::max(end, hostNow);
  sleep.sleeps = end > hostNow;
  sleep.until = end;
  return sleep;
}

std::shared_ptr<ThreadState> Clock::prepareChild(const ThreadState& parent) {
  auto child = std::make_shared<ThreadState>();
  child->virtualNs = parent.virtualNs;
  child->pending = true;
  child->startedAt = hostNanos();
  threads_.push_back(child);
  return child;
}

void Clock::discard(const std::shared_ptr<ThreadState>& state) {
  threads_.erase(std::remove(threads_.begin(), threads_.end(), state), threads_.end());
}

void Clock::ended(ThreadState& thread) {
  thread.alive = false;
  threads_.erase(std::remove_if(threads_.begin(), threads_.end(),
                                [&thread](const std::shared_ptr<ThreadState>& t) { return t.get() == &thread; }),
                 threads_.end());
}

void Clock::forked() {
  for (auto& t : threads_) {
    if (t != tlsThread.state) t->alive = false;
  }
  threads_.erase(std::remove_if(threads_.begin(), threads_.end(),
                                [](const std::shared_ptr<ThreadState>& t) { return !t->alive; }),
                 threads_.end());
}

bool Clock::waitForWriters(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                           ThreadState& self, Nanos time) {
  if (!noWait_) return true;
  const Nanos begin = hostNanos();
  self.waiting = true;
  for (;;) {
    const Nanos now = hostNanos();
    bool mustWait = false;
    for (const auto& t : threads_) {
      if (t.get() == &self || !t->alive || t->waiting) continue;
      const bool writer = t->dacOpen > 0 || (t->pending && now - t->startedAt < kPendingGrace);
      if (writer && t->virtualNs <= time) {
        mustWait = true;
        break;
      }
    }
    if (!mustWait) break;
    if (now - begin > kWaitLimit) {
      self.waiting = false;
      return false;
    }
    changed.wait_for(lock, std::chrono::nanoseconds(kWaitSlice));
  }
  self.waiting = false;
  return true;
}

}  // namespace boardsim
