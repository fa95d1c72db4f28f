// The emulation behind the exported wrappers (private to sim/).
//
// Interpose.cpp only forwards to these functions. Each one decides whether a call
// concerns an emulated node ("/dev/spidev0.0", "/dev/spidev0.1" and the descriptors
// opened on them); every other call goes to the C library's own entry point
// unchanged. All state sits under one mutex, since two threads call in. errno is
// left as it was on success and set only on failure.
//
// This header deliberately includes no system header that declares open or ioctl:
// on 32-bit targets with 64-bit time and file offsets those declarations rename the
// functions (to open64, __ioctl_time64), which would break the wrappers' own names.
#pragma once

#include "RealCalls_internal.h"

#include <cstdarg>

namespace boardsim {

// `modeArgs` holds the optional mode argument of the open call (read only when the
// flags need it); null for the __open_2 forms, which have none.
int openCall(OpenEntry entry, int dirfd, const char* path, int flags, std::va_list* modeArgs);
int ioctlCall(IoctlEntry entry, int fd, unsigned long request, void* arg);
int closeCall(int fd);
// `bufferSize` is the size of the buffer for __read_chk (the fortified read), or 0.
long readCall(int fd, void* buffer, unsigned long count, unsigned long bufferSize, bool checked);
long writeCall(int fd, const void* buffer, unsigned long count);
int usleepCall(unsigned int micros);
int pthreadCreateCall(void* thread, const void* attr, void* (*start)(void*), void* arg);

int configure(const char* options);
void flushLog();

}  // namespace boardsim
