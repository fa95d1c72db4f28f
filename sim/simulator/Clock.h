// Time of the simulated board and the threads that call into it.
//
// Times are nanoseconds of the time mode's clock:
// - real (default): the host's monotonic clock since the configuration, multiplied
//   by --speed; a pause of P us sleeps P / speed us of real time. With a speed other
//   than 1, or a cost model, each thread's pauses keep to a schedule: a pause ends
//   (P + the modelled time since the previous pause) / speed after the end of the
//   thread's previous pause when the thread has come back within that time, so the
//   host's own call times and wake-up latency (tens of us per pause, which the speed
//   would multiply on the simulated clock) do not pile up, and the modelled ones take
//   their place;
// - --no-wait: the calling thread's virtual clock, which starts at 0 with the
//   configuration (a thread started later through pthread_create starts at its
//   parent's clock) and which only the thread's own pauses and, with a cost model
//   (CostModel.h), its calls on the nodes advance; nothing sleeps.
//
// The host's clocks are read through the C library's own entry points
// (RealCalls.h), never through the standard library, whose clocks and
// sleeps may be the program's virtual ones.
//
// Every member is used with the simulator's mutex held; the mutex and the condition
// variable that announces clock changes belong to the caller (see Simulator).
#pragma once

#include "Nanos.h"
#include "SleepRequest.h"
#include "CostModel.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace boardsim {

struct ThreadState {
  int id = 0;               // 1, 2, ... in the order of the first call; 0 while not numbered
  Nanos virtualNs = 0;      // the thread's virtual clock (--no-wait)
  int dacOpen = 0;          // emulated DAC descriptors that this thread opened and still holds
  int adcOpen = 0;          // and ADC descriptors
  bool pending = false;     // started through pthread_create, no call on a node yet
  bool waiting = false;     // blocked in waitForWriters()
  bool alive = true;        // false once the thread has ended
  Nanos startedAt = 0;      // host monotonic time of prepareChild()
  bool scheduled = false;   // pauseEnd holds the end of the last pause (--speed, a cost model)
  Nanos pauseEnd = 0;       // host monotonic time
  Nanos owedNs = 0;         // modelled call time since the last pause, not yet on the schedule
  WakeRandom random;        // the thread's wake-up latencies, seeded at its first pause
};

// What the caller of a pause sleeps once it has released the mutex.
struct Sleep {
  bool sleeps = false;
  Nanos until = 0;  // host monotonic time
};

// How a pause came out, for the log.
struct PauseInfo {
  Nanos lateNs = 0;     // the modelled wake-up latency, stall included
  bool stalled = false;
};

class Clock {
public:
  // Starts the clocks anew: real time counts from now, every virtual clock is at
  // `origin` (ns) and threads are numbered afresh. `seed` seeds the wake-up latencies.
  void configure(bool noWait, double speed, const CostModel& model, std::uint64_t seed, Nanos origin = 0);

  [[nodiscard]] bool virtualTime() const { return noWait_; }
  [[nodiscard]] const CostModel& model() const { return model_; }

  // What runs when a thread that called in ends (at its exit, from its thread-local
  // state, with no lock held): it is to take the caller's lock and call ended().
  using ThreadEndHandler = void (*)(Clock& clock, ThreadState& thread);
  void onThreadEnd(ThreadEndHandler handler) { onThreadEnd_ = handler; }

  // The calling thread's state, created on its first use; `starting` is the state
  // prepared for the thread by prepareChild() when it was started through
  // pthread_create (else null), which it then takes on. A call after the thread's own
  // state was destroyed (a library's destructor at exit, after the thread-local
  // ones) gets a state of its own that no other thread waits for.
  const std::shared_ptr<ThreadState>& current(const ThreadState* starting);
  // Gives the thread its number if it has none yet; a call on a node also ends its
  // pending state.
  void number(ThreadState& thread);
  // The time of the mode's clock for `thread`.
  [[nodiscard]] Nanos now(const ThreadState& thread) const;
  // The mode's clock where no thread's state is needed (real or scaled time): true
  // with `ns` set; false under --no-wait, where each thread keeps its own time.
  bool sharedNow(Nanos& ns) const;
  // Whether the calling thread has its state and it is not yet destroyed: without
  // one, current() would have to create it.
  [[nodiscard]] static bool threadHasState();
  // A time of this clock as the board's clock that every process shares has it, and
  // back: the same virtual ns (--no-wait), or ns of the steady clock (real time).
  [[nodiscard]] Nanos toBoard(Nanos time) const;
  [[nodiscard]] Nanos fromBoard(Nanos time) const;

  // The time of `clock` that the program sees under --virtual-clock: the host's
  // clock at the configuration plus now(thread).
  [[nodiscard]] Nanos programNow(const ThreadState& thread, ProgramClock clock) const;
  // An absolute time of `clock` as a time of the mode's clock.
  [[nodiscard]] Nanos fromProgram(Nanos time, ProgramClock clock) const;

  // Modelled time that a call on a node takes (its cost, its bits on the wire):
  // advances the virtual clock, or is owed to the schedule (real time).
  void spend(ThreadState& thread, Nanos ns);

  // A pause of `length` ns on `thread`, lengthened by the model's wake-up latency
  // when `wakes` (a sleep, not a transfer's delay): advances its virtual clock and
  // returns no sleep, or (real time) returns the sleep, which the caller sleeps after
  // it has released the mutex.
  Sleep pause(ThreadState& thread, Nanos length, bool wakes, PauseInfo& info);
  // A pause until `time` of the mode's clock (an absolute sleep under --virtual-clock).
  Sleep pauseUntil(ThreadState& thread, Nanos time, PauseInfo& info);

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
  CostModel model_;
  std::uint64_t seed_ = 1;
  Nanos origin_ = 0;         // --no-wait: where a new thread's clock starts
  Nanos start_ = 0;          // host monotonic time of the configuration
  Nanos realtimeStart_ = 0;  // host real time of the configuration
  int nextId_ = 1;
  std::vector<std::shared_ptr<ThreadState>> threads_;
  std::shared_ptr<ThreadState> afterEnd_;  // current() of a thread whose state is gone
  ThreadEndHandler onThreadEnd_ = nullptr;
};

}  // namespace boardsim
