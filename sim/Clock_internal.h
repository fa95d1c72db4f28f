// Time of the simulated board and the threads that call into it (private to sim/).
//
// Times are nanoseconds of the time mode's clock:
// - real (default): the steady clock since the configuration, multiplied by --speed;
//   a pause of P us sleeps P / speed us of real time. With a speed other than 1 each
//   thread's pauses keep to a schedule: a pause ends P / speed after the end of the
//   thread's previous pause when the thread has come back within that time, so the
//   host's wake-up latency (tens of us per pause, which the speed would multiply on
//   the simulated clock) does not pile up and a measurement keeps its shape;
// - --no-wait: the calling thread's virtual clock, which starts at 0 with the
//   configuration (a thread started later through pthread_create starts at its
//   parent's clock) and which only the thread's own pauses advance; nothing sleeps.
//
// Every member is used with the simulator's mutex held; the mutex and the condition
// variable that announces clock changes belong to the caller (see Simulator).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace boardsim {

using Nanos = std::int64_t;
inline constexpr Nanos kNanosPerMicro = 1000;

struct ThreadState {
  int id = 0;               // 1, 2, ... in the order of the first call; 0 while not numbered
  Nanos virtualNs = 0;      // the thread's virtual clock (--no-wait)
  int dacOpen = 0;          // emulated DAC descriptors that this thread opened and still holds
  bool pending = false;     // started through pthread_create, no call on a node yet
  bool waiting = false;     // blocked in waitForWriters()
  bool alive = true;        // false once the thread has ended
  std::chrono::steady_clock::time_point startedAt{};
  bool scheduled = false;   // pauseEnd holds the end of the last pause (--speed)
  std::chrono::steady_clock::time_point pauseEnd{};
};

// What the caller of Clock::pause sleeps once it has released the mutex.
struct Sleep {
  std::uint64_t micros = 0;  // a plain pause of this many us (0: none)
  bool until = false;        // or a pause until `end`
  std::chrono::steady_clock::time_point end{};
};

class Clock {
public:
  // Starts the clocks anew: real time counts from now, every virtual clock is 0 and
  // threads are numbered afresh.
  void configure(bool noWait, double speed);

  [[nodiscard]] bool virtualTime() const { return noWait_; }

  // What runs when a thread that called in ends (at its exit, from its thread-local
  // state, with no lock held): it is to take the caller's lock and call ended().
  using ThreadEndHandler = void (*)(Clock& clock, ThreadState& thread);
  void onThreadEnd(ThreadEndHandler handler) { onThreadEnd_ = handler; }

  // The calling thread's state, created on its first use; `starting` is the state
  // prepared for the thread by prepareChild() when it was started through
  // pthread_create (else null), which it then takes on.
  const std::shared_ptr<ThreadState>& current(const ThreadState* starting);
  // Gives the thread its number if it has none yet; a call on a node also ends its
  // pending state.
  void number(ThreadState& thread);
  // The time of the mode's clock for `thread`.
  [[nodiscard]] Nanos now(const ThreadState& thread) const;

  // A pause of `micros` us on `thread`: advances its virtual clock and returns no
  // sleep, or (real time) returns the sleep, which the caller sleeps after it has
  // released the mutex.
  Sleep pause(ThreadState& thread, std::uint64_t micros);

  // State for a thread about to be started by `parent`; it inherits the parent's
  // clock. discard() drops it when the start failed.
  std::shared_ptr<ThreadState> prepareChild(const ThreadState& parent);
  void discard(const std::shared_ptr<ThreadState>& state);
  // Called when a thread ends.
  void ended(ThreadState& thread);
  // In the child of a fork: only the calling thread lives on.
  void forked();

  // --no-wait: blocks while another living thread that may still set the DAC output
  // (it holds the DAC node open, or it was just started and has not called yet) has a
  // clock that has not passed `time`. Returns false when it gave up after a long
  // real-time wait (a writer that never pauses or never ends).
  bool waitForWriters(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                      ThreadState& self, Nanos time);

private:
  bool noWait_ = false;
  double speed_ = 1.0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  int nextId_ = 1;
  std::vector<std::shared_ptr<ThreadState>> threads_;
  ThreadEndHandler onThreadEnd_ = nullptr;
};

}  // namespace boardsim
