// openClosedStandardDescriptors in a child process, with some of descriptors 0, 1 and 2 closed:
// each closed one must come back as /dev/null, open for reading (0) or writing (1, 2), and the
// open ones must be left as they were, with no descriptor left over.
#include "control/StandardDescriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Case {
  const char* what;
  std::vector<int> closed;
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The lowest free descriptor number, which the next open would take.
int lowestFree() {
  const int fd = ::open("/dev/null", O_RDONLY);
  ::close(fd);
  return fd;
}

// Runs in the child; the exit status has bit fd set for every descriptor that is wrong after the
// call, and bit 3 when a descriptor was left over.
int checkInChild(const std::vector<int>& closed) {
  const int free = lowestFree();
  struct stat before[3];
  for (int fd = 0; fd < 3; ++fd) ::fstat(fd, &before[fd]);
  struct stat null {};
  if (::stat("/dev/null", &null) != 0) return 0xff;
  for (const int fd : closed) ::close(fd);

  control::openClosedStandardDescriptors();

  int wrong = 0;
  for (int fd = 0; fd < 3; ++fd) {
    struct stat now {};
    const bool wasClosed = std::find(closed.begin(), closed.end(), fd) != closed.end();
    if (::fstat(fd, &now) != 0) {
      wrong |= 1 << fd;
    } else if (wasClosed) {
      const int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
      if (!S_ISCHR(now.st_mode) || now.st_rdev != null.st_rdev || mode != (fd == 0 ? O_RDONLY : O_WRONLY)) {
        wrong |= 1 << fd;
      }
    } else if (!sameFile(now, before[fd])) {
      wrong |= 1 << fd;
    }
  }
  if (lowestFree() != free) wrong |= 1 << 3;
  return wrong;
}

class StandardDescriptors : public ::testing::TestWithParam<Case> {};

TEST_P(StandardDescriptors, ClosedOnesComeBackAsDevNull) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(checkInChild(GetParam().closed));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit N: descriptor N wrong; bit 3: one left over";
}

INSTANTIATE_TEST_SUITE_P(Combinations, StandardDescriptors,
                         ::testing::Values(Case{"none", {}}, Case{"input", {0}}, Case{"output", {1}},
                                           Case{"error", {2}}, Case{"input_and_error", {0, 2}},
                                           Case{"output_and_error", {1, 2}}, Case{"all", {0, 1, 2}}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
