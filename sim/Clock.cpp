#include "Clock_internal.h"

#include <algorithm>
#include <cmath>

namespace boardsim {
namespace {

using std::chrono::steady_clock;

// A thread started through pthread_create counts as a possible DAC writer for this
// long of real time before its first call on a node; afterwards only a thread that
// holds the DAC node open does.
constexpr auto kPendingGrace = std::chrono::milliseconds(1000);
// A conversion waits at most this long of real time for the writers.
constexpr auto kWaitLimit = std::chrono::seconds(10);
constexpr auto kWaitSlice = std::chrono::milliseconds(5);

// Owns the calling thread's state and tells the clock's handler when the thread ends.
struct ThreadHandle {
  std::shared_ptr<ThreadState> state;
  Clock* clock = nullptr;
  Clock::ThreadEndHandler onEnd = nullptr;
  ~ThreadHandle() {
    if (state && clock && onEnd) onEnd(*clock, *state);
  }
};

thread_local ThreadHandle tlsThread;

}  // namespace

void Clock::configure(bool noWait, double speed) {
  noWait_ = noWait;
  speed_ = speed;
  start_ = steady_clock::now();
  nextId_ = 1;
  for (auto& t : threads_) {
    t->id = 0;
    t->virtualNs = 0;
    t->pending = false;
    t->scheduled = false;
  }
}

const std::shared_ptr<ThreadState>& Clock::current(const ThreadState* starting) {
  if (!tlsThread.state) {
    const auto prepared = std::find_if(threads_.begin(), threads_.end(),
                                       [starting](const std::shared_ptr<ThreadState>& t) { return t.get() == starting; });
    if (starting != nullptr && prepared != threads_.end()) {
      tlsThread.state = *prepared;
    } else {
      tlsThread.state = std::make_shared<ThreadState>();
      threads_.push_back(tlsThread.state);
    }
    tlsThread.clock = this;
    tlsThread.onEnd = onThreadEnd_;
  }
  return tlsThread.state;
}

void Clock::number(ThreadState& thread) {
  if (thread.id == 0) thread.id = nextId_++;
}

Nanos Clock::now(const ThreadState& thread) const {
  if (noWait_) return thread.virtualNs;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now() - start_).count();
  if (speed_ == 1.0) return elapsed;
  return static_cast<Nanos>(std::llround(static_cast<double>(elapsed) * speed_));
}

Sleep Clock::pause(ThreadState& thread, std::uint64_t micros) {
  Sleep sleep;
  if (noWait_) {
    thread.virtualNs += static_cast<Nanos>(micros) * kNanosPerMicro;
    return sleep;
  }
  if (speed_ == 1.0) {
    sleep.micros = micros;
    return sleep;
  }
  const auto length = std::chrono::nanoseconds(
      std::llround(static_cast<double>(micros) * static_cast<double>(kNanosPerMicro) / speed_));
  const auto now = steady_clock::now();
  const bool onSchedule = thread.scheduled && thread.pauseEnd <= now && now - thread.pauseEnd < length;
  sleep.until = true;
  sleep.end = (onSchedule ? thread.pauseEnd : now) + length;
  thread.scheduled = true;
  thread.pauseEnd = sleep.end;
  return sleep;
}

std::shared_ptr<ThreadState> Clock::prepareChild(const ThreadState& parent) {
  auto child = std::make_shared<ThreadState>();
  child->virtualNs = parent.virtualNs;
  child->pending = true;
  child->startedAt = steady_clock::now();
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
  const auto begin = steady_clock::now();
  self.waiting = true;
  for (;;) {
    const auto now = steady_clock::now();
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
    changed.wait_for(lock, kWaitSlice);
  }
  self.waiting = false;
  return true;
}

}  // namespace boardsim
