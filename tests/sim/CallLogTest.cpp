// The call log's line: its time in whole ns, and errno by its symbolic name.
#include "CallLog.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using boardsim::errnoName;
using boardsim::formatLine;
using boardsim::Outcome;

TEST(CallLog, ErrnoByItsSymbolicName) {
  const struct {
    int error;
    const char* name;
  } cases[] = {
      {EACCES, "EACCES"}, {EPERM, "EPERM"},   {EBUSY, "EBUSY"},   {ENODEV, "ENODEV"}, {ESPIPE, "ESPIPE"},
      {ENOSYS, "ENOSYS"}, {ENOENT, "ENOENT"}, {EINVAL, "EINVAL"}, {EINTR, "EINTR"},   {EAGAIN, "EAGAIN"},
      {ENXIO, "ENXIO"},   {EOVERFLOW, "EOVERFLOW"},
      // A value the C library has no name for keeps its number.
      {4095, "4095"},
  };
  for (const auto& c : cases) EXPECT_EQ(errnoName(c.error), c.name) << c.error;
}

TEST(CallLog, LineHasTheTimeInWholeNanosAndTheErrnoName) {
  const struct {
    boardsim::Nanos time;
    long result;
    int error;
    const char* shown;
    const char* rest;
  } cases[] = {
      {1'000'300, -1, EACCES, "t=0.001000300", "thread=2 node=spidev0.1 call=open result=-1 errno=EACCES"},
      {1'000'700, 0, 0, "t=0.001000700", "thread=2 node=spidev0.1 call=open result=0"},
      {4'294'968'795'001, -1, EBUSY, "t=4294.968795001", "thread=2 node=spidev0.1 call=open result=-1 errno=EBUSY"},
      {-2'500, -1, ENOSYS, "t=-0.000002500", "thread=2 node=spidev0.1 call=open result=-1 errno=ENOSYS"},
  };
  // The process's id after the time.
  const std::string pid = " pid=" + std::to_string(getpid()) + " ";
  for (const auto& c : cases) {
    Outcome o(true, "open");
    o.node = boardsim::Node::Dac;
    o.thread = 2;
    o.time = c.time;
    o.result = c.result;
    o.error = c.error;
    EXPECT_EQ(formatLine(o), c.shown + pid + c.rest);
  }
}

}  // namespace
