#include "Signals.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <dlfcn.h>
#include <sys/uio.h>

#include "RealCalls.h"
#include "Sanitizers.h"

namespace boardsim {
namespace {

constexpr bool kSanitizer = kUnderSanitizer;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS};
constexpr int kSignalSlots = 65;  // signal numbers 1 .. 64
// Addresses below the first page are never the caller's memory (the null page).
constexpr std::uintptr_t kFirstPageBytes = 4096;

using Sigaction = int (*)(int, const struct sigaction*, struct sigaction*);
Sigaction gRealSigaction = nullptr;

Sigaction realSigaction() {
  if (gRealSigaction == nullptr) gRealSigaction = reinterpret_cast<Sigaction>(dlsym(RTLD_NEXT, "sigaction"));
  return gRealSigaction;
}

// Which signals have the tracer's handler now (for the program: SIG_DFL), and which the
// tracer handles at all (those it found at their default at load).
std::atomic<bool> gOwned[kSignalSlots];
bool gHandled[kSignalSlots] = {};
void (*gFlush)() = nullptr;

bool tracked(int sig) { return sig > 0 && sig < kSignalSlots && gHandled[sig]; }

// Where a stop signal waits while the thread it arrived in is inside the tracer.
[[gnu::tls_model("initial-exec")]] thread_local int tlsSectionDepth = 0;
[[gnu::tls_model("initial-exec")]] thread_local int tlsPendingStop = 0;
// Where a fault in the tracer's copy of a caller's buffer goes on.
[[gnu::tls_model("initial-exec")]] thread_local sigjmp_buf* tlsCopyEscape = nullptr;

// The records out, then the process ends with the signal's default action (the
// handler's SA_RESETHAND has put it back already).
void stopWith(int sig) {
  if (gFlush != nullptr) gFlush();
  gOwned[sig].store(false);
  raise(sig);
}

void onStop(int sig, siginfo_t*, void*) {
  const int savedErrno = errno;
  gOwned[sig].store(false);  // the default action now (SA_RESETHAND)
  if (tlsSectionDepth > 0) {
    tlsPendingStop = sig;
  } else {
    stopWith(sig);
  }
  errno = savedErrno;
}

void onFault(int sig, siginfo_t* info, void*) {
  if (sigjmp_buf* escape = tlsCopyEscape) siglongjmp(*escape, 1);
  // The program's own fault: the default action, as without the tracer. A fault recurs
  // as the handler returns; a signal that was sent is sent again.
  const int savedErrno = errno;
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  gOwned[sig].store(false);
  realSigaction()(sig, &fallback, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(sig);
  errno = savedErrno;
}

struct sigaction tracerAction(int sig) {
  struct sigaction action {};
  const bool stop = sig != SIGSEGV && sig != SIGBUS;
  action.sa_sigaction = stop ? onStop : onFault;
  // A stop signal's handler runs once (the default action from then on); a fault's may
  // leave by siglongjmp, without a mask to restore.
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART | (stop ? SA_RESETHAND : 0);
  sigemptyset(&action.sa_mask);
  return action;
}

bool isDefault(const struct sigaction& action) { return action.sa_handler == SIG_DFL; }

// The tracer's handler for `sig`; `old` gets what was there.
bool installOne(int sig, struct sigaction* old) {
  const struct sigaction mine = tracerAction(sig);
  if (realSigaction()(sig, &mine, old) != 0) return false;
  gOwned[sig].store(true);
  return true;
}

bool guardActive() {
  return !kSanitizer && gOwned[SIGSEGV].load(std::memory_order_relaxed) && gOwned[SIGBUS].load(std::memory_order_relaxed);
}

// A plain copy that a bad address ends with false in place of the process.
bool guardedCopy(void* to, const void* from, std::size_t len) {
  sigjmp_buf escape;
  if (sigsetjmp(escape, 0) != 0) {
    tlsCopyEscape = nullptr;
    return false;
  }
  tlsCopyEscape = &escape;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(to, from, len);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tlsCopyEscape = nullptr;
  return true;
}

}  // namespace

void installTracerSignals(void (*flush)()) {
  gFlush = flush;
  if (realSigaction() == nullptr) return;
  auto atDefault = [](int sig) {
    struct sigaction now {};
    return realSigaction()(sig, nullptr, &now) == 0 && isDefault(now);
  };
  for (int sig : kStopSignals) {
    if (atDefault(sig) && installOne(sig, nullptr)) gHandled[sig] = true;
  }
  // The faults only both together, and not where a sanitizer's runtime reports them.
  if (kSanitizer || !atDefault(SIGSEGV) || !atDefault(SIGBUS)) return;
  for (int sig : kFaultSignals) {
    if (installOne(sig, nullptr)) gHandled[sig] = true;
  }
}

bool copyFromCaller(void* to, std::uintptr_t from, std::size_t len) {
  if (len == 0) return true;
  if (from < kFirstPageBytes) return false;
  if (guardActive()) return guardedCopy(to, reinterpret_cast<const void*>(from), len);
  static std::atomic<bool> unavailable{false};
  if (!unavailable.load(std::memory_order_relaxed)) {
    iovec local{to, len};
    iovec remote{reinterpret_cast<void*>(from), len};
    const long n = process_vm_readv(processId(), &local, 1, &remote, 1, 0);
    if (n == static_cast<long>(len)) return true;
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return false;
    unavailable.store(true, std::memory_order_relaxed);
  }
  std::memcpy(to, reinterpret_cast<const void*>(from), len);
  return true;
}

bool copyAfterCall(void* to, const void* from, std::size_t len) {
  if (len == 0) return true;
  if (guardActive()) return guardedCopy(to, from, len);
  std::memcpy(to, from, len);
  return true;
}

int programSigaction(int sig, const struct sigaction* act, struct sigaction* old) {
  Sigaction next = realSigaction();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (!tracked(sig)) return next(sig, act, old);
  const bool wasOurs = gOwned[sig].load();
  int result = 0;
  if (act != nullptr && isDefault(*act)) {
    // The default action: the tracer's handler stands for it.
    result = wasOurs ? next(sig, nullptr, old) : (installOne(sig, old) ? 0 : -1);
  } else {
    result = next(sig, act, old);
    if (result == 0 && act != nullptr) gOwned[sig].store(false);
  }
  if (result == 0 && old != nullptr && old->sa_sigaction == tracerAction(sig).sa_sigaction) {
    std::memset(old, 0, sizeof *old);
    old->sa_handler = SIG_DFL;
  }
  return result;
}

SignalHandler programSignal(int sig, SignalHandler handler) {
  // As the C library's signal(): BSD semantics, the signal blocked in its handler and
  // calls restarted.
  struct sigaction act {};
  act.sa_handler = handler;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  if (sig > 0 && sig < kSignalSlots) sigaddset(&act.sa_mask, sig);
  struct sigaction old {};
  if (programSigaction(sig, &act, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

TracerSection::TracerSection() { ++tlsSectionDepth; }

TracerSection::~TracerSection() {
  if (--tlsSectionDepth > 0 || tlsPendingStop == 0) return;
  const int sig = tlsPendingStop;
  tlsPendingStop = 0;
  stopWith(sig);
}

}  // namespace boardsim
