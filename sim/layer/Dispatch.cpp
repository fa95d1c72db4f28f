#include "Dispatch.h"

#include "Backend.h"
#include "Descriptors.h"
#include "NodePath.h"
#include "StatStructs.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <cstdlib>
#include <linux/close_range.h>
#include <pthread.h>
#include <unistd.h>

namespace boardsim {
namespace {

std::atomic<Backend*> gBackend{nullptr};
// The backend's answers for the nodes' files; null when the kernel answers (the tracer).
std::atomic<const NodeFiles*> gFiles{nullptr};
// Made on first use: install() adds the inherited descriptors from another file's
// constructor, which may run before this file's objects are constructed.
Descriptors& descriptors() {
  static Descriptors* instance = new Descriptors;
  return *instance;
}

std::mutex& mutex() {
  // Never destroyed: threads and exit handlers may still call in during exit.
  static std::mutex* instance = new std::mutex;
  return *instance;
}

#if defined(__SANITIZE_THREAD__)
#define BOARDSIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BOARDSIM_TSAN 1
#endif
#endif

#ifdef BOARDSIM_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

// ThreadSanitizer's own usleep, read and write (in a build with it) call ours inside
// a blocking region, where it does not see our mutex being taken; this tells it
// explicitly. Does nothing in other builds.
void sanitizerAcquire([[maybe_unused]] void* address) {
#ifdef BOARDSIM_TSAN
  __tsan_acquire(address);
#endif
}
void sanitizerRelease([[maybe_unused]] void* address) {
#ifdef BOARDSIM_TSAN
  __tsan_release(address);
#endif
}

// Whether the calling thread is within the layer (it holds the mutex): the clocks it
// reads there, also through the standard library, are the host's.
[[gnu::tls_model("initial-exec")]] thread_local bool tlsInLayer = false;

// The common part of every call the layer takes: errno saved, the mutex held for
// the guard's life (or until passOn/finish), errno set on the way out.
class Guard {
public:
  Guard() : savedErrno_(errno), lock_(mutex()), context_{lock_} {
    sanitizerAcquire(&mutex());
    tlsInLayer = true;
  }
  ~Guard() { release(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  CallContext& context() { return context_; }
  [[nodiscard]] bool logging() const { return callLog().enabled(); }

  // The call is not a node's after all: the C library makes it, with errno as it was.
  template <typename PassOn>
  auto passOn(PassOn pass) {
    release();
    errno = savedErrno_;
    return pass();
  }

  // Logs the outcome, makes the pause it asks for, and returns its result.
  long finish(const Outcome& outcome) {
    callLog().write(outcome);
    if (outcome.pauseMicros > 0) gBackend.load()->pause(outcome.pauseMicros, context_);
    leave(outcome.result < 0, outcome.error);
    return outcome.result;
  }

  // Releases the mutex; errno becomes `error` after a failure, else what it was.
  void leave(bool failed, int error) {
    release();
    errno = failed ? error : savedErrno_;
  }

private:
  void release() {
    context_.unlock();
    tlsInLayer = false;
  }

  int savedErrno_;
  std::unique_lock<std::mutex> lock_;
  CallContext context_;
};

// A call on descriptor `fd`: `passOn` makes it when the descriptor is not a node's,
// `handle(outcome, context)` when it is.
template <typename PassOn, typename Handle>
long onDescriptor(int fd, const char* call, PassOn passOn, Handle handle) {
  if (gBackend.load() == nullptr || !Descriptors::mayBeNode(fd)) return passOn();
  Guard guard;
  Node node = Node::Adc;
  if (!descriptors().find(fd, node)) return guard.passOn(passOn);
  Outcome outcome(guard.logging(), call);
  outcome.node = node;
  outcome.fd = fd;
  handle(outcome, guard.context());
  return guard.finish(outcome);
}

// A call that closes or replaces descriptors `first` to `last` unless it fails:
// made with the mutex held, so no node is opened on a number meanwhile.
template <typename Call>
auto replacing(int first, int last, Call call) {
  if (gBackend.load() == nullptr) return call();
  Guard guard;
  const auto result = call();
  const int error = errno;
  if (result >= 0) {
    for (const NodeDescriptor& d : descriptors().within(first, last)) {
      descriptors().remove(d.fd);
      gBackend.load()->forget(d.fd, d.node);
    }
  }
  guard.leave(result < 0, error);
  return result;
}

// A call that makes a new descriptor `result` of the same file as `from` (dup,
// dup2, dup3, fcntl F_DUPFD...), replacing descriptor `replaced` if it is one (-1:
// none). Made with the mutex held, as replacing() is.
template <typename Call>
int duplicating(int from, int replaced, Call call) {
  Backend* backend = gBackend.load();
  if (backend == nullptr || (replaced < 0 && !Descriptors::mayBeNode(from))) return call();
  Guard guard;
  const int result = call();
  const int error = errno;
  if (result >= 0) {
    Node node = Node::Adc;
    if (replaced >= 0 && descriptors().find(replaced, node)) {
      descriptors().remove(replaced);
      backend->forget(replaced, node);
    }
    if (descriptors().find(from, node)) {
      descriptors().add(result, node);
      backend->duplicated(from, result, node);
    }
  }
  guard.leave(result < 0, error);
  return result;
}

// The descriptors the process has at load, which it may have inherited across exec.
std::vector<int> openDescriptorsAtLoad() {
  std::vector<int> out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd != own) out.push_back(static_cast<int>(fd));
  }
  closedir(dir);
  return out;
}

// Set in the forking thread from our prepare handler to our handler after the fork.
// Another library's fork handler that runs in between (ThreadSanitizer's child handler
// starts its background thread) may call pthread_create while the mutex is held.
[[gnu::tls_model("initial-exec")]] thread_local bool tlsForking = false;

void beforeFork() {
  mutex().lock();
  tlsForking = true;
  if (Backend* backend = gBackend.load()) backend->forking();
}
void afterForkInParent() {
  tlsForking = false;
  mutex().unlock();
}
void afterForkInChild() {
  tlsForking = false;
  forgetProcessId();
  if (Backend* backend = gBackend.load()) backend->forked();
  mutex().unlock();
}

}  // namespace

void CallContext::unlock() {
  if (!lock.owns_lock()) return;
  sanitizerRelease(lock.mutex());
  lock.unlock();
}

void install(Backend& backend, const NodeFiles* files) {
  gFiles.store(files);
  pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
  {
    // Descriptors of the nodes that came across exec (bash's exec 3<>/dev/spidev0.0,
    // a parent that opened a node for its child) are the nodes' here too.
    std::lock_guard<std::mutex> lock(mutex());
    for (const NodeDescriptor& d : backend.inherited(openDescriptorsAtLoad())) descriptors().add(d.fd, d.node);
  }
  gBackend.store(&backend);
}

std::mutex& layerMutex() { return mutex(); }

CallLog& callLog() {
  static CallLog* log = new CallLog;
  return *log;
}

int openCall(OpenEntry entry, int dirfd, const char* path, int flags, unsigned mode) {
  Backend* backend = gBackend.load();
  Node node = Node::Adc;
  if (backend == nullptr) return realOpen(entry, dirfd, path, flags, mode);
  // O_NOFOLLOW on a link: the host refuses it (ELOOP), as the kernel would.
  switch (nodeOfOpen(dirfd, path, node, (flags & O_NOFOLLOW) == 0)) {
    case NodePath::None:
      return realOpen(entry, dirfd, path, flags, mode);
    case NodePath::NotADirectory:
      if (gFiles.load() == nullptr) return realOpen(entry, dirfd, path, flags, mode);
      errno = ENOTDIR;
      return -1;
    case NodePath::Node:
      break;
  }
  Guard guard;
  Outcome outcome(guard.logging(), "open");
  outcome.node = node;
  backend->open(OpenRequest{path, flags, entry, dirfd, mode}, outcome, guard.context());
  if (outcome.result >= 0) descriptors().add(static_cast<int>(outcome.result), node);
  return static_cast<int>(guard.finish(outcome));
}

int ioctlCall(IoctlEntry entry, int fd, unsigned long request, void* arg) {
  return static_cast<int>(onDescriptor(
      fd, "ioctl", [&] { return realIoctl(entry, fd, request, arg); },
      [&](Outcome& outcome, CallContext& ctx) {
        gBackend.load()->ioctl(entry, request, arg, outcome, ctx);
      }));
}

int closeCall(int fd) {
  return static_cast<int>(onDescriptor(
      fd, "close", [&] { return real().close(fd); },
      [&](Outcome& outcome, CallContext& ctx) {
        gBackend.load()->close(outcome, ctx);
        descriptors().remove(fd);
      }));
}

int dupCall(int from) {
  return duplicating(from, -1, [&] { return real().dup(from); });
}

int dup2Call(int from, int to) {
  if (from == to) return real().dup2(from, to);
  return duplicating(from, to, [&] { return real().dup2(from, to); });
}

int dup3Call(int from, int to, int flags) {
  if (from == to) return real().dup3(from, to, flags);
  return duplicating(from, to, [&] { return real().dup3(from, to, flags); });
}

int fcntlCall(FcntlEntry entry, int fd, int command, void* arg) {
  auto call = [&] {
    const RealCalls& r = real();
    if (entry == FcntlEntry::Fcntl64 && r.fcntl64 != nullptr) return r.fcntl64(fd, command, arg);
    if (entry == FcntlEntry::FcntlTime64 && r.fcntl_time64 != nullptr) return r.fcntl_time64(fd, command, arg);
    return r.fcntl(fd, command, arg);
  };
  if (command != F_DUPFD && command != F_DUPFD_CLOEXEC) return call();
  return duplicating(fd, -1, call);
}

int closeRangeCall(unsigned first, unsigned last, int flags) {
  auto call = [&] { return real().close_range(first, last, flags); };
  // Only marked close-on-exec, nothing closed.
  if ((flags & CLOSE_RANGE_CLOEXEC) != 0 || first > INT_MAX) return call();
  return replacing(static_cast<int>(first), last > INT_MAX ? INT_MAX : static_cast<int>(last), call);
}

void closerangeCall(int first, int last) {
  replacing(first, last, [&] {
    if (real().closerange != nullptr) {
      real().closerange(first, last);
    } else if (first >= 0 && first <= last) {
      real().close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0);
    }
    return 0;
  });
}

long readCall(int fd, void* buffer, unsigned long count, unsigned long bufferSize, bool checked) {
  auto passOn = [&] {
    const RealCalls& r = real();
    if (checked && r.read_chk != nullptr) return r.read_chk(fd, buffer, count, bufferSize);
    return r.read(fd, buffer, count);
  };
  if (checked && count > bufferSize && Descriptors::mayBeNode(fd)) {
    Node node = Node::Adc;
    std::lock_guard<std::mutex> lock(mutex());
    if (descriptors().find(fd, node)) std::abort();  // as __read_chk does for an overflow
  }
  return onDescriptor(fd, "read", passOn, [&](Outcome& outcome, CallContext& ctx) {
    gBackend.load()->transfer(true, buffer, count, outcome, ctx);
  });
}

long writeCall(int fd, const void* buffer, unsigned long count) {
  return onDescriptor(
      fd, "write", [&] { return real().write(fd, buffer, count); },
      [&](Outcome& outcome, CallContext& ctx) {
        gBackend.load()->transfer(false, const_cast<void*>(buffer), count, outcome, ctx);
      });
}

static_assert(kNotSeekable == ESPIPE);

void setErrno(int error) { errno = error; }

bool isNodeDescriptor(int fd) {
  if (gBackend.load() == nullptr || !Descriptors::mayBeNode(fd)) return false;
  std::lock_guard<std::mutex> lock(mutex());
  Node node = Node::Adc;
  return descriptors().find(fd, node);
}

namespace {

// The struct an entry point fills: this library's struct stat on 64-bit targets and
// for the 64-bit-time entry points of 32-bit ones; the 32-bit-time layouts for the
// others there (StatStructs.h).
constexpr bool kOneStatLayout = sizeof(long) == 8;

StatLayout layoutOf(StatEntry entry) {
  if (kOneStatLayout) return StatLayout::Native;
  switch (entry) {
    case StatEntry::Fstat:
    case StatEntry::Fxstat: return StatLayout::Stat32;
    case StatEntry::Fstat64:
    case StatEntry::Fxstat64: return StatLayout::Stat64Time32;
    case StatEntry::FstatTime64: break;
  }
  return StatLayout::Native;
}

StatLayout layoutOf(PathStatEntry entry) {
  if (kOneStatLayout) return StatLayout::Native;
  switch (entry) {
    case PathStatEntry::Stat:
    case PathStatEntry::Lstat:
    case PathStatEntry::Fstatat:
    case PathStatEntry::Xstat:
    case PathStatEntry::Lxstat:
    case PathStatEntry::Fxstatat: return StatLayout::Stat32;
    case PathStatEntry::Stat64:
    case PathStatEntry::Lstat64:
    case PathStatEntry::Fstatat64:
    case PathStatEntry::Xstat64:
    case PathStatEntry::Lxstat64:
    case PathStatEntry::Fxstatat64: return StatLayout::Stat64Time32;
    case PathStatEntry::StatTime64:
    case PathStatEntry::LstatTime64:
    case PathStatEntry::FstatatTime64: break;
  }
  return StatLayout::Native;
}

}  // namespace

int fstatCall(StatEntry entry, int version, int fd, void* buffer) {
  const RealCalls& r = real();
  auto call = [&] {
    switch (entry) {
      case StatEntry::Fstat: return r.fstat(fd, buffer);
      case StatEntry::Fstat64: return r.fstat64 != nullptr ? r.fstat64(fd, buffer) : r.fstat(fd, buffer);
      case StatEntry::FstatTime64: return r.fstat_time64(fd, buffer);
      case StatEntry::Fxstat: return r.fxstat(version, fd, buffer);
      case StatEntry::Fxstat64: return r.fxstat64(version, fd, buffer);
    }
    return -1;
  };
  const NodeFiles* files = gFiles.load();
  Node node = Node::Adc;
  bool isNode = false;
  // The layer's own fstat (of the log, whose number may once have been a node's) comes
  // with the mutex held: it is never a node's.
  if (files != nullptr && !tlsInLayer && Descriptors::mayBeNode(fd)) {
    std::lock_guard<std::mutex> lock(mutex());
    isNode = descriptors().find(fd, node);
  }
  const int result = call();
  if (result != 0 || !isNode || buffer == nullptr) return result;
  // The placeholder's answer in the caller's layout, amended.
  const StatLayout layout = layoutOf(entry);
  struct stat st {};
  fromLayout(buffer, layout, st);
  files->stat(node, true, st);
  toLayout(st, layout, buffer);
  return result;
}

namespace {

// Whether `path` (relative to `dirfd`) names a node of a backend that stands in for
// them: then isNode, or false with errno set when the kernel would refuse the name (a
// trailing slash on a node).
bool nodeOfPath(int dirfd, const char* path, Node& node, bool& isNode, bool followLinks = true) {
  isNode = false;
  if (gFiles.load() == nullptr || path == nullptr) return true;
  switch (nodeOfOpen(dirfd, path, node, followLinks)) {
    case NodePath::None:
      return true;
    case NodePath::NotADirectory:
      errno = ENOTDIR;
      return false;
    case NodePath::Node:
      isNode = true;
      return true;
  }
  return true;
}

}  // namespace

int pathStatCall(PathStatEntry entry, int version, int dirfd, const char* path, void* buffer, int flags) {
  const RealCalls& r = real();
  auto call = [&]() -> int {
    auto orFail = [](auto f, auto... args) -> int {
      if (f == nullptr) {
        errno = ENOSYS;
        return -1;
      }
      return f(args...);
    };
    switch (entry) {
      case PathStatEntry::Stat: return orFail(r.stat, path, buffer);
      case PathStatEntry::Stat64: return orFail(r.stat64, path, buffer);
      case PathStatEntry::StatTime64: return orFail(r.stat_time64, path, buffer);
      case PathStatEntry::Lstat: return orFail(r.lstat, path, buffer);
      case PathStatEntry::Lstat64: return orFail(r.lstat64, path, buffer);
      case PathStatEntry::LstatTime64: return orFail(r.lstat_time64, path, buffer);
      case PathStatEntry::Fstatat: return orFail(r.fstatat, dirfd, path, buffer, flags);
      case PathStatEntry::Fstatat64: return orFail(r.fstatat64, dirfd, path, buffer, flags);
      case PathStatEntry::FstatatTime64: return orFail(r.fstatat_time64, dirfd, path, buffer, flags);
      case PathStatEntry::Xstat: return orFail(r.xstat, version, path, buffer);
      case PathStatEntry::Xstat64: return orFail(r.xstat64, version, path, buffer);
      case PathStatEntry::Lxstat: return orFail(r.lxstat, version, path, buffer);
      case PathStatEntry::Lxstat64: return orFail(r.lxstat64, version, path, buffer);
      case PathStatEntry::Fxstatat: return orFail(r.fxstatat, version, dirfd, path, buffer, flags);
      case PathStatEntry::Fxstatat64: return orFail(r.fxstatat64, version, dirfd, path, buffer, flags);
    }
    return -1;
  };
  Node node = Node::Adc;
  bool isNode = false;
  if (buffer == nullptr) return call();
  const bool follows = entry != PathStatEntry::Lstat && entry != PathStatEntry::Lstat64 &&
                       entry != PathStatEntry::LstatTime64 && entry != PathStatEntry::Lxstat &&
                       entry != PathStatEntry::Lxstat64 && (flags & AT_SYMLINK_NOFOLLOW) == 0;
  if (!nodeOfPath(dirfd, path, node, isNode, follows)) return -1;
  if (!isNode) return call();
  struct stat st {};
  gFiles.load()->stat(node, false, st);
  toLayout(st, layoutOf(entry), buffer);
  return 0;
}

int statxCall(int dirfd, const char* path, int flags, unsigned mask, void* buffer) {
  auto call = [&]() -> int {
    if (real().statx == nullptr) {
      errno = ENOSYS;
      return -1;
    }
    return real().statx(dirfd, path, flags, mask, buffer);
  };
  Node node = Node::Adc;
  bool isNode = false;
  if (buffer == nullptr) return call();
  if (!nodeOfPath(dirfd, path, node, isNode, (flags & AT_SYMLINK_NOFOLLOW) == 0)) return -1;
  if (!isNode) return call();
  gFiles.load()->statx(node, *static_cast<struct statx*>(buffer));
  return 0;
}

int accessCall(int dirfd, const char* path, int mode, int flags, bool at) {
  Node node = Node::Adc;
  bool isNode = false;
  if (!nodeOfPath(dirfd, path, node, isNode)) return -1;
  if (!isNode) {
    if (at) return real().faccessat != nullptr ? real().faccessat(dirfd, path, mode, flags) : -1;
    return real().access(path, mode);
  }
  if (const int error = gFiles.load()->access(node, mode); error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

long getxattrCall(bool follow, const char* path, const char* name, void* value, unsigned long size) {
  Node node = Node::Adc;
  bool isNode = false;
  if (!nodeOfPath(AT_FDCWD, path, node, isNode, follow)) return -1;
  // A null name goes on too: the kernel's EFAULT.
  if (!isNode || name == nullptr) return (follow ? real().getxattr : real().lgetxattr)(path, name, value, size);
  errno = gFiles.load()->attribute(node, name);
  return -1;
}

long listxattrCall(bool follow, const char* path, char* list, unsigned long size) {
  Node node = Node::Adc;
  bool isNode = false;
  if (!nodeOfPath(AT_FDCWD, path, node, isNode, follow)) return -1;
  if (!isNode) return (follow ? real().listxattr : real().llistxattr)(path, list, size);
  return gFiles.load()->attributeNames(node, list, size);
}

int usleepCall(unsigned int micros) {
  std::int64_t remaining = 0;
  const SleepRequest request{SleepCall::Usleep, ProgramClock::Monotonic, false, static_cast<std::int64_t>(micros) * 1000, micros};
  const int result = sleepCall(request, remaining);
  if (result == kPassOn) return real().usleep(micros);
  if (result == 0) return 0;
  errno = result;
  return -1;
}

int sleepCall(const SleepRequest& request, std::int64_t& remaining) {
  Backend* backend = gBackend.load();
  if (backend == nullptr) return kPassOn;
  Guard guard;
  const int result = backend->sleep(request, remaining, guard.context());
  guard.leave(false, 0);
  return result;
}

bool clockCall(ProgramClock clock, std::int64_t& ns) {
  Backend* backend = gBackend.load();
  if (backend == nullptr || tlsInLayer) return false;
  return backend->programTime(clock, ns);
}

bool modeTimeCall(std::int64_t& ns) {
  Backend* backend = gBackend.load();
  if (backend == nullptr || tlsInLayer) return false;
  return backend->modeTime(ns);
}

int pthreadCreateCall(void* thread, const void* attr, void* (*start)(void*), void* arg) {
  Backend* backend = gBackend.load();
  // A thread that a fork handler starts is no thread of the program's, nor one that the
  // backend starts from within the layer (the tracer's writer in a forked child, whose
  // creation a sanitizer's interceptor sends back here).
  if (backend == nullptr || tlsForking || tlsInLayer) return real().pthread_create(thread, attr, start, arg);
  const int savedErrno = errno;
  const int result = backend->startThread(thread, attr, start, arg);
  errno = savedErrno;
  return result;
}

int forkCall() {
  const int child = real().fork();
  Backend* backend = gBackend.load();
  if (child == 0 || backend == nullptr) return child;
  const int savedErrno = errno;
  {
    std::lock_guard<std::mutex> lock(mutex());
    backend->forkReturned(child);
  }
  errno = savedErrno;
  return child;
}

int spawnCall(bool search, int* pid, const char* path, const void* actions, const void* attributes,
              char* const* argv, char* const* envp) {
  auto spawn = search ? real().posix_spawnp : real().posix_spawn;
  Backend* backend = gBackend.load();
  if (backend == nullptr) return spawn(pid, path, actions, attributes, argv, envp);
  const int savedErrno = errno;
  {
    std::lock_guard<std::mutex> lock(mutex());
    backend->forking();
  }
  int child = -1;
  const int result = spawn(&child, path, actions, attributes, argv, envp);
  {
    std::lock_guard<std::mutex> lock(mutex());
    backend->forkReturned(result == 0 ? child : -1);
  }
  if (result == 0 && pid != nullptr) *pid = child;
  errno = savedErrno;
  return result;
}

void endingCall(bool replaced) {
  Backend* backend = gBackend.load();
  if (backend == nullptr) return;
  const int savedErrno = errno;
  backend->ending(replaced);
  errno = savedErrno;
}

int pthreadJoinCall(unsigned long thread, void** result) {
  Backend* backend = gBackend.load();
  if (backend == nullptr) return real().pthread_join(thread, result);
  const int savedErrno = errno;
  const int answer = backend->joinThread(thread, result);
  errno = savedErrno;
  return answer;
}

}  // namespace boardsim
