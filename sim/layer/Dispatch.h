// The interposition layer's dispatch: what the exported entry points
// (EntryPoints.cpp) call, and what a backend (Backend.h) sits behind.
//
// It decides whether a call concerns a node: an open of "/dev/spidev0.0" or
// "/dev/spidev0.1", or a call on a descriptor opened that way. Every other call goes
// to the C library's own entry point unchanged, without taking the mutex when the
// descriptor's mark says it is surely no node's. For a node's call it saves errno,
// takes the mutex, hands the call to the backend, writes the outcome's log line,
// and sets errno only on failure. A descriptor stops being a node's when it is
// closed or replaced by any call (close, dup2, dup3, close_range, closerange). The
// mutex is held across fork (pthread_atfork), so a child never inherits it locked.
//
// The backends' side of the layer is in Backend.h. This header
// deliberately includes no system header that declares open, ioctl or pthread_create:
// on 32-bit targets with 64-bit time and file offsets those declarations rename the
// functions (to open64, __ioctl_time64), which would break the wrappers' own names.
#pragma once

#include "RealCalls.h"
#include "SleepRequest.h"

namespace boardsim {

inline constexpr int kNotSeekable = 29;  // ESPIPE (no <cerrno> here, see above)
void setErrno(int error);

// The calls of the wrappers. `mode` is the open call's mode argument (0 without one).
int openCall(OpenEntry entry, int dirfd, const char* path, int flags, unsigned mode);
int ioctlCall(IoctlEntry entry, int fd, unsigned long request, void* arg);
int closeCall(int fd);
int dupCall(int from);
int dup2Call(int from, int to);
int dup3Call(int from, int to, int flags);
// fcntl and its 64-bit-offset and 64-bit-time entry points; `arg` is the optional
// third argument.
enum class FcntlEntry { Fcntl, Fcntl64, FcntlTime64 };
int fcntlCall(FcntlEntry entry, int fd, int command, void* arg);
int closeRangeCall(unsigned first, unsigned last, int flags);
void closerangeCall(int first, int last);
// `bufferSize` is the size of the buffer for __read_chk (the fortified read).
long readCall(int fd, void* buffer, unsigned long count, unsigned long bufferSize, bool checked);
long writeCall(int fd, const void* buffer, unsigned long count);
// lseek, pread and pwrite and their 64-bit-offset forms: a node is no file one
// can seek in (ESPIPE); `passOn` makes the call on every other descriptor.
template <typename PassOn>
auto unseekable(int fd, PassOn passOn) -> decltype(passOn());
bool isNodeDescriptor(int fd);
// The fstat family; `version` is __fxstat's first argument (0 for the others),
// `buffer` the caller's struct stat of that entry point.
enum class StatEntry { Fstat, Fstat64, FstatTime64, Fxstat, Fxstat64 };
int fstatCall(StatEntry entry, int version, int fd, void* buffer);
// The stat family by name (stat, lstat, fstatat, the __xstat forms, their 64 and
// 64-bit-time forms), statx, access and faccessat: a node's path is a character
// device of spidev's; `version` as above, `flags` fstatat's (0 for the others).
enum class PathStatEntry {
  Stat, Stat64, StatTime64, Lstat, Lstat64, LstatTime64, Fstatat, Fstatat64, FstatatTime64,
  Xstat, Xstat64, Lxstat, Lxstat64, Fxstatat, Fxstatat64
};
int pathStatCall(PathStatEntry entry, int version, int dirfd, const char* path, void* buffer, int flags);
int statxCall(int dirfd, const char* path, int flags, unsigned mask, void* buffer);
int accessCall(int dirfd, const char* path, int mode, int flags, bool at);
// getxattr and lgetxattr (`follow` false), listxattr and llistxattr of a path: a
// node's extended attributes are the backend's NodeFiles' (ls -l asks for them).
long getxattrCall(bool follow, const char* path, const char* name, void* value, unsigned long size);
long listxattrCall(bool follow, const char* path, char* list, unsigned long size);
// fopen, fopen64, freopen and freopen64 (FILE* as void*). A node's stream reads
// and writes through the node; a reopened stream gets the node's descriptor.
enum class StreamEntry { Fopen, Fopen64 };
void* fopenCall(StreamEntry entry, const char* path, const char* mode);
void* freopenCall(StreamEntry entry, const char* path, const char* mode, void* stream);
int usleepCall(unsigned int micros);
// Any other sleep: 0; or EINTR with `remaining` (ns) set; or kPassOn when no backend
// is installed yet and the wrapper is to call the C library itself.
inline constexpr int kPassOn = -1;
int sleepCall(const SleepRequest& request, std::int64_t& remaining);
// clock_gettime of `clock`: true with `ns` set when the backend shows the program a
// time of its own (boardsim --virtual-clock); false to let the C library answer.
bool clockCall(ProgramClock clock, std::int64_t& ns);
// After a clock reading that the C library answered: the backend's time then, if it
// keeps one (Backend::modeTime).
bool modeTimeCall(std::int64_t& ns);
int pthreadCreateCall(void* thread, const void* attr, void* (*start)(void*), void* arg);
int pthreadJoinCall(unsigned long thread, void** result);
// fork() and vfork(), both made as fork (a vfork child may do only what a fork child
// may). pid_t is an int on every Linux target.
int forkCall();
// posix_spawn and posix_spawnp (`search`): a fork and an exec in one, without fork
// handlers; the child's holds are made before it, as for fork. The attributes and
// file actions are passed on as they are.
int spawnCall(bool search, int* pid, const char* path, const void* actions, const void* attributes,
              char* const* argv, char* const* envp);
// Before an exec (`replaced`) or an _exit: the backend's ending().
void endingCall(bool replaced);

template <typename PassOn>
auto unseekable(int fd, PassOn passOn) -> decltype(passOn()) {
  if (!isNodeDescriptor(fd)) return passOn();
  setErrno(kNotSeekable);
  return -1;
}

}  // namespace boardsim
