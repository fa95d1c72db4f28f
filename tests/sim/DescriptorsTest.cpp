// The client's own files: a node's descriptor number that the client puts another
// file on is that file's, and the simulator's log cannot be taken over by closing
// its descriptor.
#include "SpiRequests.h"

#include <sys/wait.h>

#include <climits>

extern "C" void closerange(int first, int last);  // newer C libraries declare it; the simulator has it

namespace {

struct ReplaceCase {
  const char* name;
  // Puts the file `file` on descriptor number `node` (a node's), by the call under test.
  bool (*replace)(int file, int node);
};
void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class Replaced : public Fixture, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(Replaced, DescriptorIsTheNewFilesAndNoLongerTheNodes) {
  configure("--no-wait");
  const int node = ::open(kDacNode, O_RDWR);
  ASSERT_GE(node, 0);
  const auto path = dir_ / "client.txt";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_TRUE(GetParam().replace(file, node));
  ::close(file);
  EXPECT_EQ(::write(node, "ab", 2), 2);
  EXPECT_EQ(::close(node), 0);
  EXPECT_EQ(readFile(path), "ab") << "the write went to the file now on the number";
  const auto log = calls();
  ASSERT_EQ(log.size(), 1U) << "only the open reached the node";
  EXPECT_EQ(log[0].get("call"), "open");
}

// F_DUPFD gives the lowest free number from `node` on: `node` itself once it is closed.
bool onFreedNumber(int file, int node) { return ::fcntl(file, F_DUPFD, node) == node; }

INSTANTIATE_TEST_SUITE_P(
    Calls, Replaced,
    ::testing::Values(ReplaceCase{"dup2", [](int file, int node) { return ::dup2(file, node) == node; }},
                      ReplaceCase{"dup3", [](int file, int node) { return ::dup3(file, node, O_CLOEXEC) == node; }},
                      ReplaceCase{"close_range",
                                  [](int file, int node) {
                                    return ::close_range(static_cast<unsigned>(node), static_cast<unsigned>(node), 0) ==
                                               0 &&
                                           onFreedNumber(file, node);
                                  }},
                      ReplaceCase{"closerange",
                                  [](int file, int node) {
                                    closerange(node, node);
                                    return onFreedNumber(file, node);
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

using ClientDescriptors = Fixture;

TEST_F(ClientDescriptors, CloseRangeMarkingCloseOnExecKeepsTheNode) {
  configure("--no-wait");
  const int node = openNode(kDacNode);
  ASSERT_GE(node, 0);
  ASSERT_EQ(::close_range(static_cast<unsigned>(node), static_cast<unsigned>(node), CLOSE_RANGE_CLOEXEC), 0);
  EXPECT_EQ(transfer(node, {0x30, 0x00}, false).result, 2);
  EXPECT_EQ(transfers().size(), 1U);
}

// The log's descriptor number, found among the process's open files.
int logDescriptor(const std::string& log) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == log) return std::stoi(entry.path().filename());
  }
  return -1;
}

// As a client that closes every descriptor above 2 (Python's os.closerange, a daemon)
// and then opens its own file, which gets the log's number.
TEST_F(ClientDescriptors, ClosingTheLogsDescriptorDoesNotHandTheLogToTheClient) {
  configure("--no-wait");
  const auto client = dir_ / "client.txt";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int logFd = logDescriptor(log_);
    if (logFd < 0) _exit(3);
    ::close_range(3, UINT_MAX, 0);
    const int fd = ::open(client.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd != logFd && (::dup2(fd, logFd) != logFd || ::close(fd) != 0)) _exit(4);
    const int adc = ::open(kAdcNode, O_RDWR);
    const bool ok = adc >= 0 && transfer(adc, {0x01, 0x80, 0x00}).result == 3 && ::close(adc) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(client), "") << "the client's file got log lines";
  const auto log = calls();
  ASSERT_EQ(log.size(), 3U) << "the child's open, transfer and close are in the log";
  EXPECT_EQ(log[0].get("call"), "open");
  EXPECT_EQ(log[1].get("req"), "SPI_IOC_MESSAGE(1)");
  EXPECT_EQ(log[2].get("call"), "close");
}

}  // namespace
