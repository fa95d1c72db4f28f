// The C library's own entry points behind the wrapped ones (private to sim/).
//
// Each is looked up once with dlsym(RTLD_NEXT, ...) and cached, so the emulation
// never calls one of its own wrappers. A pointer is null only when the C library
// has no such entry point (__ioctl_time64 exists on 32-bit targets only); the
// callers then fall back to the plain form.
#pragma once

#include <cstdarg>

namespace boardsim {

// Which wrapper a call came through; a call that is not emulated goes to the same
// entry point of the C library.
enum class OpenEntry { Open, Open64, Open2, Open64_2, OpenAt, OpenAt64, OpenAt2, OpenAt64_2 };
enum class IoctlEntry { Ioctl, IoctlTime64 };

struct RealCalls {
  int (*open)(const char*, int, ...) = nullptr;
  int (*open64)(const char*, int, ...) = nullptr;
  int (*open_2)(const char*, int) = nullptr;
  int (*open64_2)(const char*, int) = nullptr;
  int (*openat)(int, const char*, int, ...) = nullptr;
  int (*openat64)(int, const char*, int, ...) = nullptr;
  int (*openat_2)(int, const char*, int) = nullptr;
  int (*openat64_2)(int, const char*, int) = nullptr;
  int (*ioctl)(int, unsigned long, ...) = nullptr;
  int (*ioctl_time64)(int, unsigned long, ...) = nullptr;
  int (*close)(int) = nullptr;
  long (*read)(int, void*, unsigned long) = nullptr;
  long (*write)(int, const void*, unsigned long) = nullptr;
  long (*read_chk)(int, void*, unsigned long, unsigned long) = nullptr;
  int (*usleep)(unsigned int) = nullptr;
  int (*pthread_create)(void*, const void*, void* (*)(void*), void*) = nullptr;
};

// The cached pointers; the first call looks them up (thread-safe).
const RealCalls& real();

// Passes a call that is not emulated on to the C library. `mode` is used only when
// the flags ask for it (O_CREAT, O_TMPFILE).
int realOpen(OpenEntry entry, int dirfd, const char* path, int flags, unsigned mode);
int realIoctl(IoctlEntry entry, int fd, unsigned long request, void* arg);

}  // namespace boardsim
