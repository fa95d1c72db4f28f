// The tracer's signal handlers, which the program does not see.
//
// Stop signals (SIGINT, SIGTERM, SIGHUP): where the program leaves one at its default
// action, the tracer's handler writes out every record so far (the flush given at
// install) and then ends the process with the same signal, as the default action
// would: what was measured before a Ctrl-C or a kill is in the trace.
//
// Faults (SIGSEGV, SIGBUS): where the program leaves both at their default action, the
// tracer reads a caller's buffer before a call with a plain copy, and a bad address ends
// that copy (the call then gets the kernel's EFAULT) in place of the process; a fault
// of the program's own gets the default action, as without the tracer. Elsewhere (the
// program has its own handler, a sanitizer's runtime owns them) the copy goes through
// process_vm_readv, which answers a bad address with an error; where the system lacks
// it (qemu-user) only the first page counts as bad, as on the simulated board.
//
// The program's sigaction() and signal() come through the tracer (programSigaction):
// a signal that has the tracer's handler looks to the program as SIG_DFL; an action the
// program sets takes the tracer's handler's place, except SIG_DFL, which the tracer's
// handler keeps standing for.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace boardsim {

// Installs the handlers where their signals are at the default action. `flush` writes
// out the records so far; it is called from a stop signal's handler, never while the
// interrupted thread is inside a TracerSection.
void installTracerSignals(void (*flush)());

// Copies `len` bytes of the caller's memory at `from`, as the kernel would read them:
// false, and nothing usable read, where it would fail with EFAULT.
bool copyFromCaller(void* to, std::uintptr_t from, std::size_t len);

// Copies `len` bytes of a caller's buffer that a call has just read or written without
// EFAULT: a plain copy, which a fault (another thread unmapped the buffer since) ends
// with false where the tracer's fault handler is in place.
bool copyAfterCall(void* to, const void* from, std::size_t len);

// The program's sigaction and signal (see above).
int programSigaction(int sig, const struct sigaction* act, struct sigaction* old);
using SignalHandler = void (*)(int);
SignalHandler programSignal(int sig, SignalHandler handler);

// A stretch of the tracer's own code on a program's thread that holds the tracer's
// locks (appending a record, writing records out): a stop signal that arrives in it
// is acted on when it ends, so that the flush never waits for a lock this thread holds.
class TracerSection {
public:
  TracerSection();
  ~TracerSection();
  TracerSection(const TracerSection&) = delete;
  TracerSection& operator=(const TracerSection&) = delete;
};

}  // namespace boardsim
