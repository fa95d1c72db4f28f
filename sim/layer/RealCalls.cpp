#include "RealCalls.h"

#include "TimeStructs.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace boardsim {
namespace {

template <typename F>
void lookUp(F& target, const char* name) {
  target = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

RealCalls lookUpAll() {
  RealCalls r;
#define BOARDSIM_REAL_LOOKUP(member, symbol, type) lookUp(r.member, symbol);
  BOARDSIM_REAL_CALLS(BOARDSIM_REAL_LOOKUP)
#undef BOARDSIM_REAL_LOOKUP
  return r;
}

bool needsMode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

constexpr int kClockRealtime = 0;   // CLOCK_REALTIME
constexpr int kClockMonotonic = 1;  // CLOCK_MONOTONIC
constexpr int kTimerAbstime = 1;    // TIMER_ABSTIME
constexpr int kInterrupted = 4;     // EINTR

// Set once the table is complete; a clock read before that makes the system call.
std::atomic<const RealCalls*> gFilled{nullptr};

// Fills the table at load, before a sanitizer can read the clock under its lock.
[[gnu::constructor(101)]] void fillAtLoad() { real(); }

}  // namespace

int realClockGettime(bool time64, int clock, void* time) {
  const RealCalls* r = gFilled.load(std::memory_order_acquire);
#ifdef SYS_clock_gettime64
  if (time64) {
    if (r != nullptr && r->clock_gettime64 != nullptr) return r->clock_gettime64(clock, time);
    return static_cast<int>(syscall(SYS_clock_gettime64, clock, time));
  }
#else
  (void)time64;
#endif
  if (r != nullptr) return r->clock_gettime(clock, time);
  return static_cast<int>(syscall(SYS_clock_gettime, clock, time));
}

std::int64_t hostNanos(bool realtime) {
  const int clock = realtime ? kClockRealtime : kClockMonotonic;
  const RealCalls& r = real();
  if (r.clock_gettime64 != nullptr) {
    Timespec64 t{};
    realClockGettime(true, clock, &t);
    return timespecNanos(t);
  }
  PlainTimespec t{};
  realClockGettime(false, clock, &t);
  return timespecNanos(t);
}

namespace {
std::atomic<int> gProcessId{0};  // 0: not read yet in this process
}  // namespace

int processId() {
  int pid = gProcessId.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int>(getpid());
    gProcessId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

void forgetProcessId() { gProcessId.store(0, std::memory_order_relaxed); }

int hostSleepUntil(std::int64_t monotonicNanos) {
  const RealCalls& r = real();
  int result = 0;
  if (r.clock_nanosleep64 != nullptr) {
    const auto t = nanosTimespec<Timespec64>(monotonicNanos);
    result = r.clock_nanosleep64(kClockMonotonic, kTimerAbstime, &t, nullptr);
  } else {
    const auto t = nanosTimespec<PlainTimespec>(monotonicNanos);
    result = r.clock_nanosleep(kClockMonotonic, kTimerAbstime, &t, nullptr);
  }
  return result == kInterrupted ? kInterrupted : 0;
}

const RealCalls& real() {
  static const RealCalls calls = lookUpAll();
  gFilled.store(&calls, std::memory_order_release);
  return calls;
}

int realOpen(OpenEntry entry, int dirfd, const char* path, int flags, unsigned mode) {
  const RealCalls& r = real();
  const bool withMode = needsMode(flags);
  switch (entry) {
    case OpenEntry::Open:
      return withMode ? r.open(path, flags, mode) : r.open(path, flags);
    case OpenEntry::Open64:
      if (r.open64 == nullptr) break;
      return withMode ? r.open64(path, flags, mode) : r.open64(path, flags);
    case OpenEntry::Open2:
      if (r.open_2 == nullptr) break;
      return r.open_2(path, flags);
    case OpenEntry::Open64_2:
      if (r.open64_2 == nullptr) break;
      return r.open64_2(path, flags);
    case OpenEntry::OpenAt:
      return withMode ? r.openat(dirfd, path, flags, mode) : r.openat(dirfd, path, flags);
    case OpenEntry::OpenAt64:
      if (r.openat64 == nullptr) return realOpen(OpenEntry::OpenAt, dirfd, path, flags, mode);
      return withMode ? r.openat64(dirfd, path, flags, mode) : r.openat64(dirfd, path, flags);
    case OpenEntry::OpenAt2:
      if (r.openat_2 == nullptr) return realOpen(OpenEntry::OpenAt, dirfd, path, flags, mode);
      return r.openat_2(dirfd, path, flags);
    case OpenEntry::OpenAt64_2:
      if (r.openat64_2 == nullptr) return realOpen(OpenEntry::OpenAt, dirfd, path, flags, mode);
      return r.openat64_2(dirfd, path, flags);
  }
  return withMode ? r.open(path, flags, mode) : r.open(path, flags);
}

unsigned modeArgument(int flags, std::va_list* args) {
  if (args == nullptr || !needsMode(flags)) return 0;
  return va_arg(*args, unsigned);
}

int realIoctl(IoctlEntry entry, int fd, unsigned long request, void* arg) {
  const RealCalls& r = real();
  if (entry == IoctlEntry::IoctlTime64 && r.ioctl_time64 != nullptr) return r.ioctl_time64(fd, request, arg);
  return r.ioctl(fd, request, arg);
}

int realSleep(const SleepRequest& request, std::int64_t& remaining) {
  const RealCalls& r = real();
  remaining = 0;
  if (request.call == SleepCall::Usleep) {
    return r.usleep(static_cast<unsigned>(request.micros)) == 0 ? 0 : errno;
  }
  if (request.call == SleepCall::Sleep) {
    const unsigned left = r.sleep(static_cast<unsigned>(request.ns / kNanosPerSecond));
    remaining = static_cast<std::int64_t>(left) * kNanosPerSecond;
    return left == 0 ? 0 : kInterrupted;
  }
  const bool plain = request.call == SleepCall::Nanosleep;
  const int clock = request.clock == ProgramClock::Realtime ? kClockRealtime : kClockMonotonic;
  const int flags = request.absolute ? kTimerAbstime : 0;
  int result = 0;
  if (plain ? r.nanosleep64 != nullptr : r.clock_nanosleep64 != nullptr) {
    const auto t = nanosTimespec<Timespec64>(request.ns);
    Timespec64 left{};
    result = plain ? (r.nanosleep64(&t, &left) == 0 ? 0 : errno) : r.clock_nanosleep64(clock, flags, &t, &left);
    if (result == kInterrupted && !request.absolute) remaining = timespecNanos(left);
  } else {
    const auto t = nanosTimespec<PlainTimespec>(request.ns);
    PlainTimespec left{};
    result = plain ? (r.nanosleep(&t, &left) == 0 ? 0 : errno) : r.clock_nanosleep(clock, flags, &t, &left);
    if (result == kInterrupted && !request.absolute) remaining = timespecNanos(left);
  }
  return result;
}

}  // namespace boardsim
