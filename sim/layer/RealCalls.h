// The C library's own entry points behind the wrapped ones.
//
// Each is looked up once with dlsym(RTLD_NEXT, ...) and cached, so the layer and its
// backends never call one of their own wrappers. A pointer is null only when the C
// library has no such entry point (__ioctl_time64, __fcntl_time64, __nanosleep64 and
// the other 64-bit-time entry points exist on 32-bit targets only, closerange and
// fcntl64 in newer C libraries); the callers then fall back to the plain form. The
// time calls take their time structures as void*: their layouts are in
// TimeStructs.h, since <time.h> would rename the functions.
#pragma once

#include "SleepRequest.h"

#include <cstdarg>
#include <cstdint>
#include <type_traits>

namespace boardsim {

// Which wrapper a call came through; a call that is not emulated goes to the same
// entry point of the C library.
enum class OpenEntry { Open, Open64, Open2, Open64_2, OpenAt, OpenAt64, OpenAt2, OpenAt64_2 };
enum class IoctlEntry { Ioctl, IoctlTime64 };

// X(member, symbol, type): every entry point the library looks up. ssize_t and
// size_t are long and unsigned long wide on every Linux target, and so is off_t of
// the plain forms (the 64 forms take long long).
#define BOARDSIM_REAL_CALLS(X)                                                   \
  X(open, "open", int (*)(const char*, int, ...))                                \
  X(open64, "open64", int (*)(const char*, int, ...))                            \
  X(open_2, "__open_2", int (*)(const char*, int))                               \
  X(open64_2, "__open64_2", int (*)(const char*, int))                           \
  X(openat, "openat", int (*)(int, const char*, int, ...))                       \
  X(openat64, "openat64", int (*)(int, const char*, int, ...))                   \
  X(openat_2, "__openat_2", int (*)(int, const char*, int))                      \
  X(openat64_2, "__openat64_2", int (*)(int, const char*, int))                  \
  X(ioctl, "ioctl", int (*)(int, unsigned long, ...))                            \
  X(ioctl_time64, "__ioctl_time64", int (*)(int, unsigned long, ...))            \
  X(close, "close", int (*)(int))                                                \
  X(dup, "dup", int (*)(int))                                                    \
  X(dup2, "dup2", int (*)(int, int))                                             \
  X(dup3, "dup3", int (*)(int, int, int))                                        \
  X(fcntl, "fcntl", int (*)(int, int, ...))                                      \
  X(fcntl64, "fcntl64", int (*)(int, int, ...))                                  \
  X(fcntl_time64, "__fcntl_time64", int (*)(int, int, ...))                      \
  X(close_range, "close_range", int (*)(unsigned, unsigned, int))                \
  X(closerange, "closerange", void (*)(int, int))                                \
  X(read, "read", long (*)(int, void*, unsigned long))                           \
  X(write, "write", long (*)(int, const void*, unsigned long))                   \
  X(read_chk, "__read_chk", long (*)(int, void*, unsigned long, unsigned long))  \
  X(lseek, "lseek", long (*)(int, long, int))                                    \
  X(lseek64, "lseek64", long long (*)(int, long long, int))                      \
  X(pread, "pread", long (*)(int, void*, unsigned long, long))                   \
  X(pread64, "pread64", long (*)(int, void*, unsigned long, long long))          \
  X(pread_chk, "__pread_chk", long (*)(int, void*, unsigned long, long, unsigned long))          \
  X(pread64_chk, "__pread64_chk", long (*)(int, void*, unsigned long, long long, unsigned long))  \
  X(pwrite, "pwrite", long (*)(int, const void*, unsigned long, long))           \
  X(pwrite64, "pwrite64", long (*)(int, const void*, unsigned long, long long))  \
  X(fstat, "fstat", int (*)(int, void*))                                         \
  X(fstat64, "fstat64", int (*)(int, void*))                                     \
  X(fstat_time64, "__fstat64_time64", int (*)(int, void*))                       \
  X(fxstat, "__fxstat", int (*)(int, int, void*))                                \
  X(fxstat64, "__fxstat64", int (*)(int, int, void*))                            \
  X(stat, "stat", int (*)(const char*, void*))                                   \
  X(stat64, "stat64", int (*)(const char*, void*))                               \
  X(stat_time64, "__stat64_time64", int (*)(const char*, void*))                 \
  X(lstat, "lstat", int (*)(const char*, void*))                                 \
  X(lstat64, "lstat64", int (*)(const char*, void*))                             \
  X(lstat_time64, "__lstat64_time64", int (*)(const char*, void*))               \
  X(fstatat, "fstatat", int (*)(int, const char*, void*, int))                   \
  X(fstatat64, "fstatat64", int (*)(int, const char*, void*, int))               \
  X(fstatat_time64, "__fstatat64_time64", int (*)(int, const char*, void*, int)) \
  X(xstat, "__xstat", int (*)(int, const char*, void*))                          \
  X(xstat64, "__xstat64", int (*)(int, const char*, void*))                      \
  X(lxstat, "__lxstat", int (*)(int, const char*, void*))                        \
  X(lxstat64, "__lxstat64", int (*)(int, const char*, void*))                    \
  X(fxstatat, "__fxstatat", int (*)(int, int, const char*, void*, int))           \
  X(fxstatat64, "__fxstatat64", int (*)(int, int, const char*, void*, int))       \
  X(statx, "statx", int (*)(int, const char*, int, unsigned, void*))             \
  X(access, "access", int (*)(const char*, int))                                 \
  X(faccessat, "faccessat", int (*)(int, const char*, int, int))                 \
  X(getxattr, "getxattr", long (*)(const char*, const char*, void*, unsigned long))  \
  X(lgetxattr, "lgetxattr", long (*)(const char*, const char*, void*, unsigned long)) \
  X(listxattr, "listxattr", long (*)(const char*, char*, unsigned long))         \
  X(llistxattr, "llistxattr", long (*)(const char*, char*, unsigned long))       \
  X(fopen, "fopen", void* (*)(const char*, const char*))                         \
  X(fopen64, "fopen64", void* (*)(const char*, const char*))                     \
  X(freopen, "freopen", void* (*)(const char*, const char*, void*))              \
  X(freopen64, "freopen64", void* (*)(const char*, const char*, void*))          \
  X(usleep, "usleep", int (*)(unsigned int))                                     \
  X(sleep, "sleep", unsigned (*)(unsigned int))                                  \
  X(nanosleep, "nanosleep", int (*)(const void*, void*))                         \
  X(nanosleep64, "__nanosleep64", int (*)(const void*, void*))                   \
  X(clock_nanosleep, "clock_nanosleep", int (*)(int, int, const void*, void*))   \
  X(clock_nanosleep64, "__clock_nanosleep_time64", int (*)(int, int, const void*, void*)) \
  X(clock_gettime, "clock_gettime", int (*)(int, void*))                         \
  X(clock_gettime64, "__clock_gettime64", int (*)(int, void*))                   \
  X(pthread_create, "pthread_create", int (*)(void*, const void*, void* (*)(void*), void*)) \
  X(pthread_join, "pthread_join", int (*)(unsigned long, void**))              \
  X(fork, "fork", int (*)())                                                     \
  X(posix_spawn, "posix_spawn", int (*)(int*, const char*, const void*, const void*, char* const*, char* const*)) \
  X(posix_spawnp, "posix_spawnp", int (*)(int*, const char*, const void*, const void*, char* const*, char* const*)) \
  X(execve, "execve", int (*)(const char*, char* const*, char* const*))          \
  X(execv, "execv", int (*)(const char*, char* const*))                          \
  X(execvp, "execvp", int (*)(const char*, char* const*))                        \
  X(execvpe, "execvpe", int (*)(const char*, char* const*, char* const*))        \
  X(fexecve, "fexecve", int (*)(int, char* const*, char* const*))                \
  X(execveat, "execveat", int (*)(int, const char*, char* const*, char* const*, int)) \
  X(exit_now, "_exit", void (*)(int))                                            \
  X(Exit_now, "_Exit", void (*)(int))

struct RealCalls {
#define BOARDSIM_REAL_MEMBER(member, symbol, type) std::type_identity_t<type> member = nullptr;
  BOARDSIM_REAL_CALLS(BOARDSIM_REAL_MEMBER)
#undef BOARDSIM_REAL_MEMBER
};

// The cached pointers; the first call looks them up (thread-safe).
const RealCalls& real();

// The C library's clock_gettime (`time64`: its 64-bit-time entry point where the
// target has one). A sanitizer's allocator reads the clock while it holds its lock,
// and the lookup allocates, so this never looks up: until the table is filled
// (at load, by a constructor) it makes the system call itself.
int realClockGettime(bool time64, int clock, void* time);

// Passes a call that is not emulated on to the C library. `mode` is used only when
// the flags ask for it (O_CREAT, O_TMPFILE).
int realOpen(OpenEntry entry, int dirfd, const char* path, int flags, unsigned mode);
int realIoctl(IoctlEntry entry, int fd, unsigned long request, void* arg);

// The host's own clocks and sleeps, whatever a backend shows the program: the time
// of CLOCK_MONOTONIC (`realtime` false) or CLOCK_REALTIME in ns, and a sleep until
// such a time (0, or EINTR when a signal cut it short).
std::int64_t hostNanos(bool realtime = false);
int hostSleepUntil(std::int64_t monotonicNanos);

// The calling process's id, read once per process: the layer's fork handler forgets it
// in a child (forgetProcessId), which then reads its own.
int processId();
void forgetProcessId();

// Makes the program's sleep `request` unchanged with the C library's entry point for
// it (the 64-bit-time one where there is one): 0, or the errno (EINTR when a signal
// cut it short, with `remaining` set to the ns not slept of a relative sleep).
int realSleep(const SleepRequest& request, std::int64_t& remaining);

// The mode argument of an open call when its flags ask for one, else 0; `args` is
// null for the __open_2 forms, which have none.
unsigned modeArgument(int flags, std::va_list* args);

}  // namespace boardsim
