// The tracer's signal handlers (sim/trace/Signals.h) in-process: the copy of a caller's
// buffer answers a bad address with false and no signal, a fault of the program's own
// still ends it with SIGSEGV, a stop signal flushes before the process ends with it, and
// the program's sigaction sees SIG_DFL where the tracer's handler is.
#include "Signals.h"

#include "Sanitizers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr bool kSanitizer = boardsim::kUnderSanitizer;

constexpr const char* kFlushed = "flushed before the end";

void flushForTest() {
  const long n = write(STDERR_FILENO, kFlushed, std::strlen(kFlushed));
  (void)n;
}

class TraceSignals : public ::testing::Test {
protected:
  static void SetUpTestSuite() { boardsim::installTracerSignals(flushForTest); }
};

// A page that a read faults on: PROT_NONE, or one given back.
struct BadPage {
  std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  explicit BadPage(bool unmapped) {
    if (unmapped) {
      munmap(at, size);
    } else {
      mprotect(at, size, PROT_NONE);
    }
  }
  ~BadPage() { munmap(at, size); }
  [[nodiscard]] std::uintptr_t address() const { return reinterpret_cast<std::uintptr_t>(at); }
};

TEST_F(TraceSignals, ACopyOfABadAddressIsFalseAndAGoodOneIsWhole) {
  const char text[] = "01:80:00 and more";
  char out[sizeof text] = {};
  EXPECT_TRUE(boardsim::copyFromCaller(out, reinterpret_cast<std::uintptr_t>(text), sizeof text));
  EXPECT_STREQ(out, text);
  EXPECT_TRUE(boardsim::copyFromCaller(out, 0, 0)) << "nothing to copy";
  EXPECT_FALSE(boardsim::copyFromCaller(out, 16, 3)) << "the first page";
  for (bool unmapped : {false, true}) {
    const BadPage page(unmapped);
    EXPECT_FALSE(boardsim::copyFromCaller(out, page.address(), 3)) << (unmapped ? "unmapped" : "PROT_NONE");
    // A buffer that runs from good memory into the bad page.
    EXPECT_FALSE(boardsim::copyFromCaller(out, page.address() - 2, 4)) << "across into the page";
  }
  // Again after the faults: the handler still in place.
  EXPECT_FALSE(boardsim::copyFromCaller(out, BadPage(false).address(), 3));
}

TEST_F(TraceSignals, AFaultOfTheProgramsOwnEndsItWithSigsegv) {
  if (kSanitizer) GTEST_SKIP() << "a sanitizer's runtime reports a fault";
  EXPECT_EXIT(
      {
        const BadPage page(false);
        *reinterpret_cast<volatile int*>(page.at) = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

TEST_F(TraceSignals, AStopSignalFlushesAndEndsTheProcessWithIt) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(raise(sig), ::testing::KilledBySignal(sig), kFlushed) << strsignal(sig);
  }
  // Set back to its default by the program, the handler stays.
  EXPECT_EXIT(
      {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        boardsim::programSigaction(SIGTERM, &dfl, nullptr);
        raise(SIGTERM);
      },
      ::testing::KilledBySignal(SIGTERM), kFlushed);
}

TEST_F(TraceSignals, TheProgramSeesItsOwnDispositions) {
  EXPECT_EXIT(
      {
        struct sigaction seen {};
        boardsim::programSigaction(SIGINT, nullptr, &seen);
        if (seen.sa_handler != SIG_DFL) _exit(1);
        // The program's own handler takes the tracer's place: no flush, and it runs.
        static volatile sig_atomic_t caught = 0;
        if (boardsim::programSignal(SIGINT, [](int) { caught = 1; }) != SIG_DFL) _exit(2);
        raise(SIGINT);
        if (caught != 1) _exit(3);
        // Back to the default: reported as what the program set, and the tracer's
        // handler stands for it again.
        if (boardsim::programSignal(SIGINT, SIG_DFL) == SIG_DFL) _exit(4);
        if (boardsim::programSignal(SIGINT, SIG_DFL) != SIG_DFL) _exit(5);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // A signal the program ignores stays ignored, and the program says so.
  EXPECT_EXIT(
      {
        if (boardsim::programSignal(SIGHUP, SIG_IGN) != SIG_DFL) _exit(1);
        raise(SIGHUP);
        if (boardsim::programSignal(SIGHUP, SIG_IGN) != SIG_IGN) _exit(2);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
