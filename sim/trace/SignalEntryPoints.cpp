// The program's sigaction() and signal(), which pass through the tracer so that its
// own handlers stay out of the program's sight (Signals.h). They only forward.
#include "Signals.h"

#include <csignal>

#define BOARDTRACE_EXPORT extern "C" __attribute__((visibility("default")))

BOARDTRACE_EXPORT int sigaction(int sig, const struct sigaction* act, struct sigaction* old) noexcept {
  return boardsim::programSigaction(sig, act, old);
}

BOARDTRACE_EXPORT boardsim::SignalHandler signal(int sig, boardsim::SignalHandler handler) noexcept {
  return boardsim::programSignal(sig, handler);
}
