// A client that forks while another of its threads is calling on a node: the child
// must find the simulated board usable, never its lock held by a thread that does
// not exist in the child.
#include "SpiRequests.h"

#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace {

// A child that has not finished its calls on the nodes after this long is stuck
// (they take microseconds).
constexpr unsigned kChildWatchdogSeconds = 10;
constexpr int kForks = 150;

using Fork = Fixture;

TEST_F(Fork, ChildrenUseTheBoardWhileAnotherThreadHoldsItsLock) {
#if defined(__SANITIZE_ADDRESS__)
  // GCC 12's AddressSanitizer does not hold its allocator across fork, as glibc's malloc
  // does: a child forked while the calling thread allocates inherits the allocator's lock
  // and hangs at its first allocation, whatever the board does.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe with other threads allocating";
#endif
  configure("--no-wait");
  const int adc = openNode(kAdcNode);
  ASSERT_GE(adc, 0);
  std::atomic<bool> stop{false};
  // Calls in a tight loop, so that a fork often happens while this thread is inside one.
  std::thread caller([&] {
    while (!stop.load()) transfer(adc, {0x01, 0x80, 0x00});
  });
  int stuck = 0;
  int failed = 0;
  for (int i = 0; i < kForks; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(kChildWatchdogSeconds);
      const int fd = ::open(kDacNode, O_RDWR);
      const bool ok = fd >= 0 && transfer(fd, {0x30, 0x00}, false).result == 2 && ::close(fd) == 0 &&
                      transfer(adc, {0x01, 0x80, 0x00}).result == 3;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ++stuck;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    if (failed > 0) break;  // one is enough, and each stuck one costs the watchdog's time
  }
  stop.store(true);
  caller.join();
  EXPECT_EQ(stuck, 0) << "children stuck in a call on a node";
  EXPECT_EQ(failed, 0) << "children whose calls failed";
}

TEST_F(Fork, EachProcessLogsItsOwnId) {
  // Two processes on one board write one log: each line names the process that made the
  // call, the child its own id, not the one its parent had read before the fork.
  configure("--no-wait");
  const int adc = openNode(kAdcNode);
  ASSERT_GE(adc, 0);
  ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(transfer(adc, {0x01, 0x80, 0x00}).result == 3 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
  std::vector<std::string> pids;
  for (const auto& e : transfers()) pids.push_back(e.get("pid"));
  const std::string parent = std::to_string(getpid());
  EXPECT_EQ(pids, (std::vector<std::string>{parent, std::to_string(child), parent}));
}

}  // namespace
