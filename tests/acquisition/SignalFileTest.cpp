#include "acquisition/SignalFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

using acquisition::SignalRead;

struct FileCase {
  const char* what;
  std::string text;
  std::vector<double> values;  // what is read before the loop ends
  SignalRead last;             // how it ends
};

TEST(SignalFile, ValuesAreReadUntilTheEndOrTheFirstTextThatIsNotAValue) {
  const std::vector<FileCase> cases = {
      {"empty", "", {}, SignalRead::End},
      {"whitespace only", " \n\t\r\n\v\f ", {}, SignalRead::End},
      {"one value per line", "0.5\n1.5\n2.5\n", {0.5, 1.5, 2.5}, SignalRead::End},
      {"several per line, last without a line end", "0.1 0.2\t0.3\n0.4", {0.1, 0.2, 0.3, 0.4}, SignalRead::End},
      {"carriage returns", "1\r\n2\r\n", {1.0, 2.0}, SignalRead::End},
      {"forms of a number", "-0 +0 .5 5. 1e-1 2E+0 0.0000015e6", {-0.0, 0.0, 0.5, 5.0, 0.1, 2.0, 1.5},
       SignalRead::End},
      {"out of the DAC's range is still a value", "3.3 -1 7", {3.3, -1.0, 7.0}, SignalRead::End},
      {"a heading", "Napeti\n1.0\n", {}, SignalRead::Invalid},
      {"a decimal comma", "1,5\n2\n", {1.0}, SignalRead::Invalid},
      {"a unit after the number", "0.5V\n1\n", {0.5}, SignalRead::Invalid},
      {"a byte-order mark", "\xEF\xBB\xBF" "1.0\n", {}, SignalRead::Invalid},
      {"a word between values", "1 2 abc 3", {1.0, 2.0}, SignalRead::Invalid},
      {"hexadecimal", "0x10", {0.0}, SignalRead::Invalid},
      {"inf", "inf", {}, SignalRead::Invalid},
      {"nan", "1 nan", {1.0}, SignalRead::Invalid},
      {"a lone sign", "1 - 2", {1.0}, SignalRead::Invalid},
      {"a lone point", ".", {}, SignalRead::Invalid},
      {"an exponent without digits at the end", "1 2e", {1.0}, SignalRead::Invalid},
      {"beyond the range of a double", "1e999 1", {}, SignalRead::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::istringstream in(c.text);
    std::vector<double> values;
    double value = 0.0;
    SignalRead read;
    while ((read = acquisition::readSignalValue(in, value)) == SignalRead::Value) values.push_back(value);
    EXPECT_EQ(read, c.last);
    ASSERT_EQ(values.size(), c.values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(values[i], c.values[i]) << "value " << i;
      EXPECT_EQ(std::signbit(values[i]), std::signbit(c.values[i])) << "value " << i;
    }
    // The whole file at once gives the same values and the same end.
    std::istringstream whole(c.text);
    const acquisition::SignalValues file = acquisition::readSignalFile(whole);
    EXPECT_EQ(file.stoppedAtInvalid, c.last == SignalRead::Invalid);
    ASSERT_EQ(file.values.size(), c.values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(file.values[i], c.values[i]) << "value " << i;
      EXPECT_EQ(std::signbit(file.values[i]), std::signbit(c.values[i])) << "value " << i;
    }
  }
}

}  // namespace
