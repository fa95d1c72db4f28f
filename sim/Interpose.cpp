// The exported entry points that take the place of the C library's. They only
// forward to the emulation (Simulator_internal.h); see there for why no system
// header is included here.
#include "BoardSim.h"
#include "Simulator_internal.h"

#include <cstdarg>

#define BOARDSIM_EXPORT extern "C" __attribute__((visibility("default")))

using boardsim::IoctlEntry;
using boardsim::OpenEntry;

namespace {
constexpr int kCurrentDirectory = -100;  // AT_FDCWD
}

BOARDSIM_EXPORT int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int r = boardsim::openCall(OpenEntry::Open, kCurrentDirectory, path, flags, &ap);
  va_end(ap);
  return r;
}

BOARDSIM_EXPORT int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int r = boardsim::openCall(OpenEntry::Open64, kCurrentDirectory, path, flags, &ap);
  va_end(ap);
  return r;
}

BOARDSIM_EXPORT int __open_2(const char* path, int flags) {
  return boardsim::openCall(OpenEntry::Open2, kCurrentDirectory, path, flags, nullptr);
}

BOARDSIM_EXPORT int __open64_2(const char* path, int flags) {
  return boardsim::openCall(OpenEntry::Open64_2, kCurrentDirectory, path, flags, nullptr);
}

BOARDSIM_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int r = boardsim::openCall(OpenEntry::OpenAt, dirfd, path, flags, &ap);
  va_end(ap);
  return r;
}

BOARDSIM_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int r = boardsim::openCall(OpenEntry::OpenAt64, dirfd, path, flags, &ap);
  va_end(ap);
  return r;
}

BOARDSIM_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  return boardsim::openCall(OpenEntry::OpenAt2, dirfd, path, flags, nullptr);
}

BOARDSIM_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  return boardsim::openCall(OpenEntry::OpenAt64_2, dirfd, path, flags, nullptr);
}

BOARDSIM_EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return boardsim::ioctlCall(IoctlEntry::Ioctl, fd, request, arg);
}

BOARDSIM_EXPORT int __ioctl_time64(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return boardsim::ioctlCall(IoctlEntry::IoctlTime64, fd, request, arg);
}

BOARDSIM_EXPORT int close(int fd) { return boardsim::closeCall(fd); }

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

BOARDSIM_EXPORT int boardsim_configure(const char* options) { return boardsim::configure(options); }

BOARDSIM_EXPORT void boardsim_flush_log(void) { boardsim::flushLog(); }
