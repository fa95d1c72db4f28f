// The exported entry points that take the place of the C library's. They only
// forward to the interposition layer (Dispatch.h); see there for why no
// system header is included here.
#include "Dispatch.h"
#include "TimeStructs.h"

#include <cerrno>
#include <cstdarg>

#define BOARDSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kCurrentDirectory = -100;  // AT_FDCWD
constexpr int kClockRealtime = 0;        // CLOCK_REALTIME
constexpr int kClockMonotonic = 1;       // CLOCK_MONOTONIC
constexpr int kTimerAbstime = 1;         // TIMER_ABSTIME

using boardsim::ProgramClock;
using boardsim::SleepRequest;

// The calling thread's last reading of each clock that the C library answered.
struct Reading {
  bool taken = false;
  std::int64_t ns = 0;
  bool hasModeTime = false;  // and the backend's time then (boardsim's virtual or scaled time)
  std::int64_t modeTime = 0;
};
[[gnu::tls_model("initial-exec")]] thread_local Reading tlsReadings[2];

Reading& readingOf(ProgramClock clock) { return tlsReadings[clock == ProgramClock::Realtime ? 1 : 0]; }

bool programClock(int clock, ProgramClock& out) {
  if (clock == kClockMonotonic) {
    out = ProgramClock::Monotonic;
  } else if (clock == kClockRealtime) {
    out = ProgramClock::Realtime;
  } else {
    return false;
  }
  return true;
}

// nanosleep and __nanosleep64: -1 with errno on failure, as the C library.
template <typename Timespec, typename PassOn>
int nanosleepFor(const Timespec* request, Timespec* remain, PassOn passOn) {
  if (request == nullptr) return passOn();  // the C library's EFAULT
  if (!boardsim::validTimespec(*request)) {
    errno = EINVAL;
    return -1;
  }
  std::int64_t left = 0;
  const int result = boardsim::sleepCall(SleepRequest{boardsim::SleepCall::Nanosleep, ProgramClock::Monotonic, false,
                                                      boardsim::timespecNanos(*request), 0},
                                         left);
  if (result == boardsim::kPassOn) return passOn();
  if (result == 0) return 0;
  if (remain != nullptr) *remain = boardsim::nanosTimespec<Timespec>(left);
  errno = result;
  return -1;
}

// clock_nanosleep and __clock_nanosleep_time64: the error number itself on failure.
template <typename Timespec, typename PassOn>
int clockNanosleepFor(int clock, int flags, const Timespec* request, Timespec* remain, PassOn passOn) {
  ProgramClock which{};
  if (request == nullptr || !programClock(clock, which)) return passOn();
  const bool absolute = (flags & kTimerAbstime) != 0;
  if (!boardsim::validTimespec(*request)) return EINVAL;
  const int savedErrno = errno;
  std::int64_t left = 0;
  SleepRequest sleep{boardsim::SleepCall::ClockNanosleep, which, absolute, boardsim::timespecNanos(*request), 0};
  if (absolute) {
    const Reading& reading = readingOf(which);
    sleep.readClock = reading.taken;
    sleep.lastReading = reading.ns;
    sleep.readingHasModeTime = reading.hasModeTime;
    sleep.readingModeTime = reading.modeTime;
  }
  const int result = boardsim::sleepCall(sleep, left);
  errno = savedErrno;
  if (result == boardsim::kPassOn) return passOn();
  if (result != 0 && !absolute && remain != nullptr) *remain = boardsim::nanosTimespec<Timespec>(left);
  return result;
}

template <typename Timespec, typename PassOn>
int clockGettimeOf(int clock, Timespec* time, PassOn passOn) {
  ProgramClock which{};
  std::int64_t ns = 0;
  if (time == nullptr || !programClock(clock, which)) return passOn();
  if (!boardsim::clockCall(which, ns)) {
    const int result = passOn();
    if (result == 0) {
      Reading reading{true, boardsim::timespecNanos(*time)};
      reading.hasModeTime = boardsim::modeTimeCall(reading.modeTime);
      readingOf(which) = reading;
    }
    return result;
  }
  *time = boardsim::nanosTimespec<Timespec>(ns);
  return 0;
}

}  // namespace

// The open family from one definition each: with a mode argument when the flags ask
// for one, and the fortified forms (__open_2 ...), which have none.
#define BOARDSIM_WRAP_OPEN(name, entry)                                                              \
  BOARDSIM_EXPORT int name(const char* path, int flags, ...) {                                       \
    va_list ap;                                                                                      \
    va_start(ap, flags);                                                                             \
    const unsigned mode = boardsim::modeArgument(flags, &ap);                                        \
    va_end(ap);                                                                                      \
    return boardsim::openCall(boardsim::OpenEntry::entry, kCurrentDirectory, path, flags, mode);     \
  }
#define BOARDSIM_WRAP_OPEN_2(name, entry)                                                            \
  BOARDSIM_EXPORT int name(const char* path, int flags) {                                            \
    return boardsim::openCall(boardsim::OpenEntry::entry, kCurrentDirectory, path, flags, 0);        \
  }
#define BOARDSIM_WRAP_OPENAT(name, entry)                                                            \
  BOARDSIM_EXPORT int name(int dirfd, const char* path, int flags, ...) {                            \
    va_list ap;                                                                                      \
    va_start(ap, flags);                                                                             \
    const unsigned mode = boardsim::modeArgument(flags, &ap);                                        \
    va_end(ap);                                                                                      \
    return boardsim::openCall(boardsim::OpenEntry::entry, dirfd, path, flags, mode);                 \
  }
#define BOARDSIM_WRAP_OPENAT_2(name, entry)                                                          \
  BOARDSIM_EXPORT int name(int dirfd, const char* path, int flags) {                                 \
    return boardsim::openCall(boardsim::OpenEntry::entry, dirfd, path, flags, 0);                    \
  }

BOARDSIM_WRAP_OPEN(open, Open)
BOARDSIM_WRAP_OPEN(open64, Open64)
BOARDSIM_WRAP_OPEN_2(__open_2, Open2)
BOARDSIM_WRAP_OPEN_2(__open64_2, Open64_2)
BOARDSIM_WRAP_OPENAT(openat, OpenAt)
BOARDSIM_WRAP_OPENAT(openat64, OpenAt64)
BOARDSIM_WRAP_OPENAT_2(__openat_2, OpenAt2)
BOARDSIM_WRAP_OPENAT_2(__openat64_2, OpenAt64_2)

// ioctl, and its 64-bit-time entry point of 32-bit targets.
#define BOARDSIM_WRAP_IOCTL(name, entry)                                                             \
  BOARDSIM_EXPORT int name(int fd, unsigned long request, ...) {                                     \
    va_list ap;                                                                                      \
    va_start(ap, request);                                                                           \
    void* arg = va_arg(ap, void*);                                                                   \
    va_end(ap);                                                                                      \
    return boardsim::ioctlCall(boardsim::IoctlEntry::entry, fd, request, arg);                       \
  }

BOARDSIM_WRAP_IOCTL(ioctl, Ioctl)
BOARDSIM_WRAP_IOCTL(__ioctl_time64, IoctlTime64)

BOARDSIM_EXPORT int close(int fd) { return boardsim::closeCall(fd); }
BOARDSIM_EXPORT int dup(int from) { return boardsim::dupCall(from); }
BOARDSIM_EXPORT int dup2(int from, int to) { return boardsim::dup2Call(from, to); }
BOARDSIM_EXPORT int dup3(int from, int to, int flags) { return boardsim::dup3Call(from, to, flags); }
// fcntl's third argument is an int or a pointer, as the command says; passed on as
// the C library's own fcntl reads it.
#define BOARDSIM_WRAP_FCNTL(name, entry)                                                             \
  BOARDSIM_EXPORT int name(int fd, int command, ...) {                                               \
    va_list ap;                                                                                      \
    va_start(ap, command);                                                                           \
    void* arg = va_arg(ap, void*);                                                                   \
    va_end(ap);                                                                                      \
    return boardsim::fcntlCall(boardsim::FcntlEntry::entry, fd, command, arg);                       \
  }

BOARDSIM_WRAP_FCNTL(fcntl, Fcntl)
BOARDSIM_WRAP_FCNTL(fcntl64, Fcntl64)
BOARDSIM_WRAP_FCNTL(__fcntl_time64, FcntlTime64)

BOARDSIM_EXPORT int close_range(unsigned first, unsigned last, int flags) {
  return boardsim::closeRangeCall(first, last, flags);
}
BOARDSIM_EXPORT void closerange(int first, int last) { boardsim::closerangeCall(first, last); }

// ssize_t and size_t are long and unsigned long wide on every Linux target.
BOARDSIM_EXPORT long read(int fd, void* buffer, unsigned long count) {
  return boardsim::readCall(fd, buffer, count, 0, false);
}

BOARDSIM_EXPORT long __read_chk(int fd, void* buffer, unsigned long count, unsigned long bufferSize) {
  return boardsim::readCall(fd, buffer, count, bufferSize, true);
}

BOARDSIM_EXPORT long write(int fd, const void* buffer, unsigned long count) {
  return boardsim::writeCall(fd, buffer, count);
}

// A node cannot seek: lseek, pread and pwrite fail with ESPIPE on it.
BOARDSIM_EXPORT long lseek(int fd, long offset, int whence) {
  return boardsim::unseekable(fd, [&] { return boardsim::real().lseek(fd, offset, whence); });
}
BOARDSIM_EXPORT long long lseek64(int fd, long long offset, int whence) {
  return boardsim::unseekable(fd, [&] {
    const auto& r = boardsim::real();
    return r.lseek64 != nullptr ? r.lseek64(fd, offset, whence) : static_cast<long long>(r.lseek(fd, static_cast<long>(offset), whence));
  });
}
BOARDSIM_EXPORT long pread(int fd, void* buffer, unsigned long count, long offset) {
  return boardsim::unseekable(fd, [&] { return boardsim::real().pread(fd, buffer, count, offset); });
}
BOARDSIM_EXPORT long pread64(int fd, void* buffer, unsigned long count, long long offset) {
  return boardsim::unseekable(fd, [&] {
    const auto& r = boardsim::real();
    return r.pread64 != nullptr ? r.pread64(fd, buffer, count, offset) : r.pread(fd, buffer, count, static_cast<long>(offset));
  });
}
BOARDSIM_EXPORT long __pread_chk(int fd, void* buffer, unsigned long count, long offset, unsigned long size) {
  return boardsim::unseekable(fd, [&] { return boardsim::real().pread_chk(fd, buffer, count, offset, size); });
}
BOARDSIM_EXPORT long __pread64_chk(int fd, void* buffer, unsigned long count, long long offset, unsigned long size) {
  return boardsim::unseekable(fd, [&] { return boardsim::real().pread64_chk(fd, buffer, count, offset, size); });
}
BOARDSIM_EXPORT long pwrite(int fd, const void* buffer, unsigned long count, long offset) {
  return boardsim::unseekable(fd, [&] { return boardsim::real().pwrite(fd, buffer, count, offset); });
}
BOARDSIM_EXPORT long pwrite64(int fd, const void* buffer, unsigned long count, long long offset) {
  return boardsim::unseekable(fd, [&] {
    const auto& r = boardsim::real();
    return r.pwrite64 != nullptr ? r.pwrite64(fd, buffer, count, offset)
                                 : r.pwrite(fd, buffer, count, static_cast<long>(offset));
  });
}

// fstat of a node: a character device of spidev's (32-bit targets: the 64-bit-time
// form only, whose struct the library knows).
BOARDSIM_EXPORT int fstat(int fd, void* buffer) { return boardsim::fstatCall(boardsim::StatEntry::Fstat, 0, fd, buffer); }
BOARDSIM_EXPORT int fstat64(int fd, void* buffer) {
  return boardsim::fstatCall(boardsim::StatEntry::Fstat64, 0, fd, buffer);
}
BOARDSIM_EXPORT int __fstat64_time64(int fd, void* buffer) {
  return boardsim::fstatCall(boardsim::StatEntry::FstatTime64, 0, fd, buffer);
}
BOARDSIM_EXPORT int __fxstat(int version, int fd, void* buffer) {
  return boardsim::fstatCall(boardsim::StatEntry::Fxstat, version, fd, buffer);
}
BOARDSIM_EXPORT int __fxstat64(int version, int fd, void* buffer) {
  return boardsim::fstatCall(boardsim::StatEntry::Fxstat64, version, fd, buffer);
}

// The stat family by name, statx and access on a node's path.
#define BOARDSIM_WRAP_STAT(name, entry)                                                              \
  BOARDSIM_EXPORT int name(const char* path, void* buffer) {                                         \
    return boardsim::pathStatCall(boardsim::PathStatEntry::entry, 0, kCurrentDirectory, path, buffer, 0); \
  }
#define BOARDSIM_WRAP_STATAT(name, entry)                                                            \
  BOARDSIM_EXPORT int name(int dirfd, const char* path, void* buffer, int flags) {                   \
    return boardsim::pathStatCall(boardsim::PathStatEntry::entry, 0, dirfd, path, buffer, flags);    \
  }
#define BOARDSIM_WRAP_XSTAT(name, entry)                                                             \
  BOARDSIM_EXPORT int name(int version, const char* path, void* buffer) {                            \
    return boardsim::pathStatCall(boardsim::PathStatEntry::entry, version, kCurrentDirectory, path, buffer, 0); \
  }
#define BOARDSIM_WRAP_FXSTATAT(name, entry)                                                          \
  BOARDSIM_EXPORT int name(int version, int dirfd, const char* path, void* buffer, int flags) {      \
    return boardsim::pathStatCall(boardsim::PathStatEntry::entry, version, dirfd, path, buffer, flags); \
  }
BOARDSIM_WRAP_STAT(stat, Stat)
BOARDSIM_WRAP_STAT(stat64, Stat64)
BOARDSIM_WRAP_STAT(__stat64_time64, StatTime64)
BOARDSIM_WRAP_STAT(lstat, Lstat)
BOARDSIM_WRAP_STAT(lstat64, Lstat64)
BOARDSIM_WRAP_STAT(__lstat64_time64, LstatTime64)
BOARDSIM_WRAP_STATAT(fstatat, Fstatat)
BOARDSIM_WRAP_STATAT(fstatat64, Fstatat64)
BOARDSIM_WRAP_STATAT(__fstatat64_time64, FstatatTime64)
BOARDSIM_WRAP_XSTAT(__xstat, Xstat)
BOARDSIM_WRAP_XSTAT(__xstat64, Xstat64)
BOARDSIM_WRAP_XSTAT(__lxstat, Lxstat)
BOARDSIM_WRAP_XSTAT(__lxstat64, Lxstat64)
BOARDSIM_WRAP_FXSTATAT(__fxstatat, Fxstatat)
BOARDSIM_WRAP_FXSTATAT(__fxstatat64, Fxstatat64)
BOARDSIM_EXPORT int statx(int dirfd, const char* path, int flags, unsigned mask, void* buffer) {
  return boardsim::statxCall(dirfd, path, flags, mask, buffer);
}
BOARDSIM_EXPORT int access(const char* path, int mode) {
  return boardsim::accessCall(kCurrentDirectory, path, mode, 0, false);
}
BOARDSIM_EXPORT int faccessat(int dirfd, const char* path, int mode, int flags) {
  return boardsim::accessCall(dirfd, path, mode, flags, true);
}

// Extended attributes of a node's path (ssize_t and size_t as long and unsigned long).
BOARDSIM_EXPORT long getxattr(const char* path, const char* name, void* value, unsigned long size) {
  return boardsim::getxattrCall(true, path, name, value, size);
}
BOARDSIM_EXPORT long lgetxattr(const char* path, const char* name, void* value, unsigned long size) {
  return boardsim::getxattrCall(false, path, name, value, size);
}
BOARDSIM_EXPORT long listxattr(const char* path, char* list, unsigned long size) {
  return boardsim::listxattrCall(true, path, list, size);
}
BOARDSIM_EXPORT long llistxattr(const char* path, char* list, unsigned long size) {
  return boardsim::listxattrCall(false, path, list, size);
}

// Streams on a node (FILE* as void*: no <stdio.h> here either).
BOARDSIM_EXPORT void* fopen(const char* path, const char* mode) {
  return boardsim::fopenCall(boardsim::StreamEntry::Fopen, path, mode);
}
BOARDSIM_EXPORT void* fopen64(const char* path, const char* mode) {
  return boardsim::fopenCall(boardsim::StreamEntry::Fopen64, path, mode);
}
BOARDSIM_EXPORT void* freopen(const char* path, const char* mode, void* stream) {
  return boardsim::freopenCall(boardsim::StreamEntry::Fopen, path, mode, stream);
}
BOARDSIM_EXPORT void* freopen64(const char* path, const char* mode, void* stream) {
  return boardsim::freopenCall(boardsim::StreamEntry::Fopen64, path, mode, stream);
}

BOARDSIM_EXPORT int usleep(unsigned int micros) { return boardsim::usleepCall(micros); }

// The other sleeps, and the clocks an absolute sleep is measured against.
using boardsim::PlainTimespec;
using boardsim::real;

BOARDSIM_EXPORT int nanosleep(const PlainTimespec* request, PlainTimespec* remain) {
  return nanosleepFor(request, remain, [&] { return real().nanosleep(request, remain); });
}

BOARDSIM_EXPORT int clock_nanosleep(int clock, int flags, const PlainTimespec* request, PlainTimespec* remain) {
  return clockNanosleepFor(clock, flags, request, remain,
                           [&] { return real().clock_nanosleep(clock, flags, request, remain); });
}

BOARDSIM_EXPORT int clock_gettime(int clock, PlainTimespec* time) {
  return clockGettimeOf(clock, time, [&] { return boardsim::realClockGettime(false, clock, time); });
}

#if __SIZEOF_LONG__ == 4
using boardsim::Timespec64;

BOARDSIM_EXPORT int __nanosleep64(const Timespec64* request, Timespec64* remain) {
  return nanosleepFor(request, remain, [&] { return real().nanosleep64(request, remain); });
}

BOARDSIM_EXPORT int __clock_nanosleep_time64(int clock, int flags, const Timespec64* request, Timespec64* remain) {
  return clockNanosleepFor(clock, flags, request, remain,
                           [&] { return real().clock_nanosleep64(clock, flags, request, remain); });
}

BOARDSIM_EXPORT int __clock_gettime64(int clock, Timespec64* time) {
  return clockGettimeOf(clock, time, [&] { return boardsim::realClockGettime(true, clock, time); });
}
#endif

BOARDSIM_EXPORT unsigned sleep(unsigned seconds) {
  std::int64_t left = 0;
  const int result = boardsim::sleepCall(
      SleepRequest{boardsim::SleepCall::Sleep, ProgramClock::Monotonic, false, static_cast<std::int64_t>(seconds) * boardsim::kNanosPerSecond, 0},
      left);
  if (result == boardsim::kPassOn) return real().sleep(seconds);
  if (result == 0) return 0;
  errno = result;
  // The seconds not slept, rounded up, as the C library reports them.
  return static_cast<unsigned>((left + boardsim::kNanosPerSecond - 1) / boardsim::kNanosPerSecond);
}

BOARDSIM_EXPORT int pthread_create(void* thread, const void* attr, void* (*start)(void*), void* arg) {
  return boardsim::pthreadCreateCall(thread, attr, start, arg);
}

// pthread_t is an unsigned long on every Linux target.
BOARDSIM_EXPORT int pthread_join(unsigned long thread, void** result) {
  return boardsim::pthreadJoinCall(thread, result);
}

BOARDSIM_EXPORT int fork() { return boardsim::forkCall(); }
BOARDSIM_EXPORT int vfork() { return boardsim::forkCall(); }
BOARDSIM_EXPORT int posix_spawn(int* pid, const char* path, const void* actions, const void* attributes,
                                char* const argv[], char* const envp[]) {
  return boardsim::spawnCall(false, pid, path, actions, attributes, argv, envp);
}
BOARDSIM_EXPORT int posix_spawnp(int* pid, const char* file, const void* actions, const void* attributes,
                                 char* const argv[], char* const envp[]) {
  return boardsim::spawnCall(true, pid, file, actions, attributes, argv, envp);
}

// The exec family and _exit: the backend's records go out first (an exec replaces the
// image, _exit skips the destructors that would write them). The l forms gather their
// arguments and call the v forms of the C library.
namespace {

constexpr int kNoSuchCall = 38;  // ENOSYS

// The arguments from `first` to the null one, in `out` (room for all and the null).
template <typename Out>
void gather(const char* first, va_list args, Out* out) {
  out[0] = const_cast<Out>(first);
  std::size_t n = 1;
  if (first != nullptr) {
    for (const char* a = va_arg(args, const char*); a != nullptr; a = va_arg(args, const char*)) out[n++] = const_cast<Out>(a);
  }
  out[n] = nullptr;
}

std::size_t countArguments(const char* first, va_list args) {
  std::size_t n = 1;
  if (first == nullptr) return n;
  while (va_arg(args, const char*) != nullptr) ++n;
  return n;
}

}  // namespace

BOARDSIM_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
  boardsim::endingCall(true);
  return real().execve(path, argv, envp);
}
BOARDSIM_EXPORT int execv(const char* path, char* const argv[]) {
  boardsim::endingCall(true);
  return real().execv(path, argv);
}
BOARDSIM_EXPORT int execvp(const char* file, char* const argv[]) {
  boardsim::endingCall(true);
  return real().execvp(file, argv);
}
BOARDSIM_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) {
  boardsim::endingCall(true);
  return real().execvpe(file, argv, envp);
}
BOARDSIM_EXPORT int fexecve(int fd, char* const argv[], char* const envp[]) {
  boardsim::endingCall(true);
  return real().fexecve(fd, argv, envp);
}
BOARDSIM_EXPORT int execveat(int dirfd, const char* path, char* const argv[], char* const envp[], int flags) {
  boardsim::endingCall(true);
  if (real().execveat == nullptr) {
    errno = kNoSuchCall;
    return -1;
  }
  return real().execveat(dirfd, path, argv, envp, flags);
}

// The arguments of an l form in `argv` (on the stack); `args` is left after the null
// one, where execle has its environment.
#define BOARDSIM_GATHER(first, argv)                                                   \
  va_list args;                                                                         \
  va_start(args, first);                                                                \
  va_list counting;                                                                     \
  va_copy(counting, args);                                                              \
  const std::size_t count = countArguments(first, counting);                            \
  va_end(counting);                                                                     \
  auto** argv = static_cast<char**>(__builtin_alloca((count + 1) * sizeof(char*)));      \
  gather(first, args, argv)

BOARDSIM_EXPORT int execl(const char* path, const char* arg, ...) {
  BOARDSIM_GATHER(arg, argv);
  va_end(args);
  boardsim::endingCall(true);
  return real().execv(path, argv);
}
BOARDSIM_EXPORT int execlp(const char* file, const char* arg, ...) {
  BOARDSIM_GATHER(arg, argv);
  va_end(args);
  boardsim::endingCall(true);
  return real().execvp(file, argv);
}
BOARDSIM_EXPORT int execle(const char* path, const char* arg, ...) {
  BOARDSIM_GATHER(arg, argv);
  char* const* envp = va_arg(args, char* const*);
  va_end(args);
  boardsim::endingCall(true);
  return real().execve(path, argv, envp);
}
#undef BOARDSIM_GATHER

BOARDSIM_EXPORT __attribute__((noreturn)) void _exit(int status) {
  boardsim::endingCall(false);
  real().exit_now(status);
  __builtin_unreachable();
}
BOARDSIM_EXPORT __attribute__((noreturn)) void _Exit(int status) {
  boardsim::endingCall(false);
  real().Exit_now(status);
  __builtin_unreachable();
}
