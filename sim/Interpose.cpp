// The exported entry points that take the place of the C library's. They only
// forward to the interposition layer (Interposer_internal.h); see there for why no
// system header is included here.
#include "Interposer_internal.h"

#include <cstdarg>

#define BOARDSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr int kCurrentDirectory = -100;  // AT_FDCWD
}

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
BOARDSIM_EXPORT int dup2(int from, int to) { return boardsim::dup2Call(from, to); }
BOARDSIM_EXPORT int dup3(int from, int to, int flags) { return boardsim::dup3Call(from, to, flags); }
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

BOARDSIM_EXPORT int usleep(unsigned int micros) { return boardsim::usleepCall(micros); }

BOARDSIM_EXPORT int pthread_create(void* thread, const void* attr, void* (*start)(void*), void* arg) {
  return boardsim::pthreadCreateCall(thread, attr, start, arg);
}
