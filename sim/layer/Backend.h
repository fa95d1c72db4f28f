// What stands behind the interposition layer: the simulated board, or any other
// backend that serves the nodes' calls (Dispatch.h).
//
// The layer calls a backend only for calls on the nodes, each with the layer's
// mutex held (CallContext::lock). A handler fills the Outcome the layer gave it: the
// time and thread of the call, what was asked (Outcome::request), what it meant
// (Outcome::meaning), the result and, on failure, the errno. The layer logs it.
#pragma once

#include "CallLog.h"
#include "Descriptors.h"
#include "RealCalls.h"
#include "SleepRequest.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct stat;   // <sys/stat.h>
struct statx;  // <sys/stat.h>

namespace boardsim {

struct CallContext {
  // The layer's mutex, held. A handler may wait on it (a condition variable), or
  // release it with unlock() for a sleep at its very end.
  std::unique_lock<std::mutex>& lock;
  void unlock();
};

struct OpenRequest {
  const char* path;
  int flags;
  // How the program made the call, for a backend that passes it on unchanged.
  OpenEntry entry = OpenEntry::Open;
  int dirfd = -100;  // AT_FDCWD
  unsigned mode = 0;
};

class Backend {
public:
  // open() of a node's path; result: the new descriptor, or -1.
  virtual void open(const OpenRequest& request, Outcome& outcome, CallContext& ctx) = 0;
  // ioctl() on a descriptor of outcome.node (outcome.fd), made through `entry`.
  virtual void ioctl(IoctlEntry entry, unsigned long request, void* arg, Outcome& outcome, CallContext& ctx) = 0;
  // read() (`reading`: into `buffer`) or write() (from `buffer`) of `len` bytes.
  virtual void transfer(bool reading, void* buffer, std::size_t len, Outcome& outcome, CallContext& ctx) = 0;
  // close() of a node's descriptor; the layer forgets the descriptor afterwards.
  virtual void close(Outcome& outcome, CallContext& ctx) = 0;
  // The program put another file on a node's descriptor, or closed it without
  // close() (dup2, dup3, close_range): the descriptor is no longer the node's.
  virtual void forget(int fd, Node node) = 0;
  // dup, dup2, dup3 or fcntl(F_DUPFD...) made `to` another descriptor of the same
  // open node as `from` (`to` was closed or replaced first, see forget()).
  virtual void duplicated(int from, int to, Node node) = 0;
  // At load, lock held: which of the process's descriptors `candidates` (those it
  // inherited across exec) are the nodes'.
  virtual std::vector<NodeDescriptor> inherited(const std::vector<int>& candidates) = 0;
  // The delays a transfer asked for (`micros` us), made after the call; returns 0.
  // The lock may be released while sleeping.
  virtual int pause(std::uint64_t micros, CallContext& ctx) = 0;
  // A sleep of the calling thread (usleep, nanosleep, clock_nanosleep, sleep): 0, or
  // EINTR with `remaining` (ns) set when a signal cut it short. The lock may be
  // released while sleeping.
  virtual int sleep(const SleepRequest& request, std::int64_t& remaining, CallContext& ctx) = 0;
  // The time of `clock` that the program is to see, in ns: false when it is the
  // C library's. Called with no lock held, never from within the layer.
  virtual bool programTime(ProgramClock clock, std::int64_t& ns) = 0;
  // The calling thread's time of the backend's own clock (ns), when it keeps one
  // that differs from the host's (virtual or scaled time), for the layer to note
  // with each clock reading that the C library answered; false otherwise. Called
  // with no lock held, never from within the layer.
  virtual bool modeTime(std::int64_t& /*ns*/) { return false; }
  // pthread_create(), with no lock held.
  virtual int startThread(void* thread, const void* attr, void* (*start)(void*), void* arg) = 0;
  // pthread_join(), with no lock held.
  virtual int joinThread(unsigned long thread, void** result) = 0;
  // A fork: forking() before it, in the parent, lock held; forked() in the child, lock
  // held: only the calling thread lives on; forkReturned() in the parent once fork()
  // has returned `child` (-1 when it failed), lock held. posix_spawn has forking()
  // and forkReturned() around it, and no forked() (its child runs no fork handlers).
  // A fork that another entry point than the layer's fork, vfork and posix_spawn
  // makes has no forkReturned().
  virtual void forking() = 0;
  virtual void forked() = 0;
  virtual void forkReturned(int child) = 0;
  // The process is about to replace its image (exec, `replaced`) or to end without
  // its exit handlers and destructors (_exit, _Exit), no lock held: what the backend
  // keeps for later must go out now. An exec that fails returns to the program.
  virtual void ending(bool replaced) = 0;

protected:
  ~Backend() = default;
};

// What the files of the nodes show, from a backend that stands in for them (the
// simulated board).
class NodeFiles {
public:
  // The stat family on `node`: by path (stat, lstat, fstatat, the __xstat forms) `st`
  // is filled whole; for fstat of a node's descriptor (`ofDescriptor`) it holds the C
  // library's answer for the descriptor that stands in for the node, to be amended.
  // `st` is this build's struct stat.
  virtual void stat(Node node, bool ofDescriptor, struct stat& st) const = 0;
  virtual void statx(Node node, struct statx& st) const = 0;
  // access() and faccessat() of a node's path with `mode` (F_OK, or R_OK, W_OK and
  // X_OK): 0, or the errno.
  virtual int access(Node node, int mode) const = 0;
  // getxattr and lgetxattr of the extended attribute `name` of a node's path: the errno.
  virtual int attribute(Node node, const char* name) const = 0;
  // listxattr and llistxattr: what the call returns, with the names put into `list`
  // (`size` bytes; 0: only their length is asked for), or -1 with errno set.
  virtual long attributeNames(Node node, char* list, unsigned long size) const = 0;

protected:
  ~NodeFiles() = default;
};

// Puts `backend` behind the layer (once, at load); calls before it pass through.
// With `files` the backend stands in for the nodes: the layer answers for their paths
// as the kernel does for a device node that is there (ENOTDIR for a node's name
// followed by a slash) and `files` answers the stat family, access and extended
// attributes on them.
// Without (the tracer), every such call goes to the C library: the kernel answers.
void install(Backend& backend, const NodeFiles* files = nullptr);

// The layer's mutex and log, for a backend's own configuration.
std::mutex& layerMutex();
CallLog& callLog();

}  // namespace boardsim
