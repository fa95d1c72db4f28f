// The board's shared state: when an open file ends (and the node's clock goes back to
// its maximum), also across a fork, the DAC writes another process catches up with, and the lock of a
// process that died while holding it.
#include "SharedBoard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace boardsim;

constexpr std::uint32_t kMaxSpeedHz = 125000000;
constexpr std::uint32_t kSetSpeedHz = 1000000;
constexpr int kAdc = 0;
constexpr int kDac = 1;

// A process that lives until stop() (a holder of a file that has not ended).
class LivingProcess {
public:
  LivingProcess() {
    if (pipe(fds_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      char c = 0;
      close(fds_[1]);
      const ssize_t n = read(fds_[0], &c, 1);
      _exit(n == 0 ? 0 : 1);
    }
    close(fds_[0]);
  }
  ~LivingProcess() { stop(); }
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    close(fds_[1]);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

private:
  int fds_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// The number of a process that has ended and been reaped.
pid_t endedProcess() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class SharedBoard : public ::testing::Test {
protected:
  void SetUp() override {
    b_ = board();
    ASSERT_NE(b_, nullptr);
    BoardLock lock(*b_);
    resetBoard(*b_, kMaxSpeedHz);
  }
  BoardState* b_ = nullptr;
};

// Who holds the files of the ADC node and what happens; then whether the node is
// still in use and which clock it has.
struct LifetimeCase {
  const char* name;
  bool secondFile;       // another open file of the ADC stays open
  bool otherHolder;      // a living process also holds the first file
  bool deadHolderOnly;   // the first file is held only by a process that ended
  bool inUse;
  std::uint32_t speedHz;
};
void PrintTo(const LifetimeCase& c, std::ostream* os) { *os << c.name; }

class FileLifetime : public SharedBoard, public ::testing::WithParamInterface<LifetimeCase> {};

TEST_P(FileLifetime, TheClockGoesBackWithTheNodesLastFile) {
  const LifetimeCase& c = GetParam();
  LivingProcess other;
  const pid_t self = getpid();
  BoardLock lock(*b_);
  const pid_t first = c.deadHolderOnly ? endedProcess() : self;
  const int file = addFile(*b_, kAdc, O_RDWR, 1, 100, first);
  ASSERT_GE(file, 0);
  if (c.secondFile) {
    ASSERT_GE(addFile(*b_, kAdc, O_RDWR, 1, 101, self), 0);
  }
  if (c.otherHolder) hold(*b_, file, other.pid());
  // A file of the other node changes nothing for this one.
  ASSERT_GE(addFile(*b_, kDac, O_RDWR, 1, 102, self), 0);
  b_->nodes[kAdc].speedHz = kSetSpeedHz;
  if (c.deadHolderOnly) {
    forgetDeadHolders(*b_);
  } else {
    release(*b_, file, self);
  }
  EXPECT_EQ(nodeInUse(*b_, kAdc), c.inUse);
  EXPECT_EQ(b_->nodes[kAdc].speedHz, c.speedHz);
  EXPECT_EQ(findFile(*b_, 1, 100) >= 0, c.otherHolder);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, FileLifetime,
    ::testing::Values(LifetimeCase{"LastHolderCloses", false, false, false, false, kMaxSpeedHz},
                      LifetimeCase{"AnotherFileOfTheNodeKeepsTheClock", true, false, false, true, kSetSpeedHz},
                      LifetimeCase{"AnotherProcessStillHoldsIt", false, true, false, true, kSetSpeedHz},
                      LifetimeCase{"ItsOnlyHolderEndedWithoutClosing", false, false, true, false, kMaxSpeedHz}),
    [](const ::testing::TestParamInfo<LifetimeCase>& info) { return std::string(info.param.name); });

// A fork of a process that holds a file, step by step in some order: whether the
// file is still open after each step. The child's hold is made before fork and
// taken over by whichever of the two comes first; the file ends with its last
// holder, and never stays held by a hold nobody takes.
enum class ForkStep { Hold, ChildTakes, ParentTakes, Fails, ParentCloses, ChildCloses };
struct ForkCase {
  const char* name;
  std::vector<ForkStep> steps;
  std::vector<bool> open;  // after each step
};
void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

class ForkHolds : public SharedBoard, public ::testing::WithParamInterface<ForkCase> {};

TEST_P(ForkHolds, TheFileLivesWhileParentOrChildHoldsIt) {
  const ForkCase& c = GetParam();
  LivingProcess child;
  const pid_t parent = getpid();
  BoardLock lock(*b_);
  const int file = addFile(*b_, kAdc, O_RDWR, 1, 300, parent);
  ASSERT_GE(file, 0);
  ASSERT_EQ(c.steps.size(), c.open.size());
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    switch (c.steps[i]) {
      case ForkStep::Hold: forkHold(*b_, file, parent); break;
      case ForkStep::ChildTakes: childHolds(*b_, file, parent, child.pid(), true); break;
      case ForkStep::ParentTakes: childHolds(*b_, file, parent, child.pid(), false); break;
      case ForkStep::Fails: dropForkHold(*b_, file, parent); break;
      case ForkStep::ParentCloses: release(*b_, file, parent); break;
      case ForkStep::ChildCloses: release(*b_, file, child.pid()); break;
    }
    EXPECT_EQ(findFile(*b_, 1, 300) >= 0, c.open[i]) << "after step " << i;
  }
}

using S = ForkStep;
INSTANTIATE_TEST_SUITE_P(
    Orders, ForkHolds,
    ::testing::Values(
        ForkCase{"ParentClosesAtOnceChildFirst",
                 {S::Hold, S::ParentCloses, S::ChildTakes, S::ParentTakes, S::ChildCloses},
                 {true, true, true, true, false}},
        ForkCase{"ParentClosesAtOnceParentFirst",
                 {S::Hold, S::ParentTakes, S::ParentCloses, S::ChildTakes, S::ChildCloses},
                 {true, true, true, true, false}},
        ForkCase{"ChildClosesBeforeTheParentReturns",
                 {S::Hold, S::ChildTakes, S::ChildCloses, S::ParentTakes, S::ParentCloses},
                 {true, true, true, true, false}},
        ForkCase{"ForkFails", {S::Hold, S::Fails, S::ParentCloses}, {true, true, false}},
        ForkCase{"ForkFailsAfterTheParentClosed", {S::Hold, S::ParentCloses, S::Fails}, {true, true, false}}),
    [](const ::testing::TestParamInfo<ForkCase>& info) { return std::string(info.param.name); });

TEST_F(SharedBoard, AFullTableOfFilesRefusesTheNextOpen) {
  BoardLock lock(*b_);
  for (int i = 0; i < kBoardFiles; ++i) ASSERT_GE(addFile(*b_, kAdc, O_RDWR, 1, 200 + i, getpid()), 0);
  EXPECT_EQ(addFile(*b_, kAdc, O_RDWR, 1, 999, getpid()), -1);
}

// Writes that another process catches up with: all of them in order while they fit
// the ring, else the newest kDacWriteRing.
struct CatchUpCase {
  const char* name;
  std::size_t before;  // writes already seen
  std::size_t after;   // writes made since
};
void PrintTo(const CatchUpCase& c, std::ostream* os) { *os << c.name; }

class DacWrites : public SharedBoard, public ::testing::WithParamInterface<CatchUpCase> {};

TEST_P(DacWrites, CatchUpHandsOverTheWritesStillOnTheBoard) {
  const CatchUpCase& c = GetParam();
  BoardLock lock(*b_);
  for (std::size_t i = 0; i < c.before + c.after; ++i) {
    publish(*b_, 1, 1, static_cast<Nanos>(i), static_cast<double>(i));
  }
  std::uint64_t seen = c.before;
  std::vector<std::uint64_t> got;
  catchUp(*b_, seen, [&](const DacWrite& w) {
    got.push_back(w.sequence);
    EXPECT_EQ(w.time, static_cast<Nanos>(w.sequence - 1));
  });
  const std::size_t expected = c.after < kDacWriteRing ? c.after : kDacWriteRing;
  ASSERT_EQ(got.size(), expected);
  EXPECT_EQ(seen, c.before + c.after);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.before + c.after - expected + i + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ring, DacWrites,
    ::testing::Values(CatchUpCase{"Nothing", 0, 0}, CatchUpCase{"AllFromTheStart", 0, 3},
                      CatchUpCase{"OnlyTheNewOnes", 5, 2}, CatchUpCase{"TheRingExactly", 0, kDacWriteRing},
                      CatchUpCase{"MoreThanTheRingHolds", 3, kDacWriteRing + 5}),
    [](const ::testing::TestParamInfo<CatchUpCase>& info) { return std::string(info.param.name); });

// A process that ends while it holds the board's lock (killed in the middle of a
// transfer) leaves a board that the next one can lock and use. Without a robust
// lock this test does not end (ctest's timeout then fails it).
TEST_F(SharedBoard, ALockHeldByAProcessThatDiedIsTakenOver) {
  if (b_->robust == 0) GTEST_SKIP() << "the system has no robust process-shared mutexes (qemu-user)";
  const pid_t child = fork();
  if (child == 0) {
    new BoardLock(*b_);  // never released
    b_->nodes[kAdc].mode = 3;
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  {
    BoardLock lock(*b_);
    EXPECT_EQ(b_->nodes[kAdc].mode, 3U);
    b_->nodes[kAdc].mode = 0;
  }
  BoardLock again(*b_);
  EXPECT_EQ(b_->nodes[kAdc].mode, 0U);
}

}  // namespace
