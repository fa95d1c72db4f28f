#include "console/ConsoleLine.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SlowLineCapture.h"

namespace {

TEST(ConsoleLine, PiecesAreFormattedAsTheStreamWouldFormatThem) {
  struct Case {
    std::string expected;
    void (*write)(std::ostream&);
  };
  const std::vector<Case> cases = {
      {"sample interval: 10\n", [](std::ostream& s) { console::writeLine(s, "sample interval: ", 10.0); }},
      {"sample interval: 2.14748e+07\n", [](std::ostream& s) { console::writeLine(s, "sample interval: ", 21474836.0); }},
      {"generate interval: -2\n", [](std::ostream& s) { console::writeLine(s, "generate interval: ", -2.0); }},
      {"generate end\n", [](std::ostream& s) { console::writeLine(s, "generate end"); }},
      {"u 7 z 100 vzorku\n", [](std::ostream& s) { console::writeLine(s, "u ", 7U, " z ", 100, " vzorku"); }},
      {"\n", [](std::ostream& s) { console::writeLine(s); }},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    c.write(out);
    EXPECT_EQ(out.str(), c.expected);
  }
}

// A buffer that counts the flushes it is asked for.
class FlushCount : public std::stringbuf {
 public:
  int flushes = 0;

 protected:
  int sync() override {
    ++flushes;
    return std::stringbuf::sync();
  }
};

TEST(ConsoleLine, TheLineReachesTheStreamWhenTheCallReturnsAndIsFlushed) {
  FlushCount buffer;
  std::ostream stream(&buffer);
  console::writeLine(stream, "dft");
  EXPECT_EQ(buffer.str(), "dft\n");
  EXPECT_EQ(buffer.flushes, 1);
}

TEST(ConsoleLine, LinesOfTwoThreadsNeverMixInsideALine) {
  SlowLineCapture capture;
  std::ostream stream(&capture);
  constexpr int kLinesPerThread = 40;
  auto writer = [&stream](const char* text, double value) {
    for (int i = 0; i < kLinesPerThread; ++i) console::writeLine(stream, text, value, " end");
  };
  std::thread other(writer, "generate interval: ", 1.0);
  writer("sample interval: ", 10.0);
  other.join();

  std::map<std::string, int> seen;
  for (const auto& line : capture.lines()) ++seen[line];
  const std::map<std::string, int> expected = {{"generate interval: 1 end", kLinesPerThread},
                                               {"sample interval: 10 end", kLinesPerThread}};
  EXPECT_EQ(seen, expected);
}

}  // namespace
