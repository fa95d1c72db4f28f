// The sampler and the generator on the simulated board (no real pauses): intervals, pauses from
// the simulator's virtual clock, the values sent and read, and the error lines.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Fixture.h"
#include "console/FailureReport.h"
#include "acquisition/Sampler.h"
#include "acquisition/SignalGenerator.h"
#include "acquisition/SignalRuns.h"

namespace {

// The log's time stamp (seconds with nine decimals) in whole microseconds.
std::int64_t micros(const simlog::Entry& e) {
  const std::string t = e.get("t");
  const auto point = t.find('.');
  return std::stoll(t.substr(0, point)) * 1000000 + std::stoll(t.substr(point + 1)) / 1000;
}

// Gaps between successive entries, in microseconds.
std::vector<std::int64_t> gaps(const std::vector<simlog::Entry>& entries) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 1; i < entries.size(); ++i) out.push_back(micros(entries[i]) - micros(entries[i - 1]));
  return out;
}

// The simulated board with the console captured and the working directory in the test's
// directory, so that the signal files go by relative name.
class Acquisition : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    enterDirectory();
    console::resetFailureReport();
    acquisition::resetSignalRuns();
    captureStreams();
  }
  std::vector<simlog::Entry> transfers() { return simlog::select(calls(), "req", "SPI_IOC_MESSAGE(1)"); }
};

struct SamplerCase {
  std::int32_t periodMs;
  std::int32_t sampleCount;
  std::string line;    // the interval as printed
  std::int64_t pause;  // microseconds between conversions
};

class SamplerPacing : public Acquisition, public ::testing::WithParamInterface<SamplerCase> {};

TEST_P(SamplerPacing, IntervalLineAndPauseAfterEverySample) {
  const SamplerCase& c = GetParam();
  configure("--no-wait " + codes({0, 2048, 4095, 1}));
  std::vector<double> record = {9.5, 8.5};
  acquisition::readAndSaveADCData(c.periodMs, c.sampleCount, record);

  EXPECT_EQ(out_.str(), "sample interval: " + c.line + "\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_FALSE(console::failureReported());
  // What was there stays; then the codes in turn, channel 1 single-ended.
  ASSERT_EQ(record.size(), static_cast<std::size_t>(c.sampleCount) + 2);
  EXPECT_EQ(record[0], 9.5);
  EXPECT_EQ(record[1], 8.5);
  const double step = 3.3 / 4096.0;
  const int replies[] = {0, 2048, 4095, 1};
  for (std::int32_t i = 0; i < c.sampleCount; ++i) EXPECT_EQ(record[i + 2], step * replies[i % 4]) << i;

  auto log = calls();
  ASSERT_GE(log.size(), 4U);
  EXPECT_EQ(log.front().get("call"), "open");
  EXPECT_EQ(log.back().get("call"), "close");
  // The conversions and the close: one pause after every sample, the last one included.
  std::vector<simlog::Entry> paced(log.begin() + 3, log.end());
  ASSERT_EQ(paced.size(), static_cast<std::size_t>(c.sampleCount) + 1);
  for (std::size_t i = 0; i + 1 < paced.size(); ++i) {
    EXPECT_EQ(paced[i].bytes("tx"), (std::vector<std::uint8_t>{0x01, 0x80, 0x00}));
    EXPECT_EQ(paced[i].get("channel"), "1");
    EXPECT_EQ(paced[i].get("mode"), "single");
  }
  for (const std::int64_t gap : gaps(paced)) ASSERT_EQ(gap, c.pause);
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, SamplerPacing,
    ::testing::Values(SamplerCase{1000, 100, "10", 10000}, SamplerCase{1000, 256, "3", 3000},
                      SamplerCase{0, 100, "0", 0}, SamplerCase{99, 100, "0", 0}, SamplerCase{-50, 100, "0", 0},
                      SamplerCase{-1000, 100, "-10", 0}, SamplerCase{100000000, 100, "1e+06", 1000000000},
                      SamplerCase{2147483647, 100, "2.14748e+07", 4294967295LL}));

TEST_F(Acquisition, SamplerReportsAnAdcThatDoesNotOpenAndStillSamples) {
  struct Case {
    const char* fault;
    bool nodeOpen;       // conversions reach the node
    const char* reason;  // the C library's text for the failed call's errno
  };
  const std::string noConversion = "Prevod ADC se nezdaril u 100 z 100 vzorku, zapsano jako 0 V.\n";
  for (const Case c : {Case{"adc-open", false, "No such file or directory"}, Case{"adc-speed", true, "Invalid argument"},
                       Case{"adc-mode", true, "Invalid argument"}}) {
    SCOPED_TRACE(c.fault);
    configure("--no-wait " + codes({3000}) + " --fail " + c.fault);
    console::resetFailureReport();
    out_.str("");
    err_.str("");
    std::vector<double> record;
    acquisition::readAndSaveADCData(1000, 100, record);
    // Without the node every conversion fails, and that is said too, after the open's line.
    EXPECT_EQ(err_.str(),
              "Nelze otevrit ADC /dev/spidev0.0: " + std::string(c.reason) + "\n" + (c.nodeOpen ? "" : noConversion));
    EXPECT_EQ(out_.str(), "sample interval: 10\n");
    EXPECT_TRUE(console::failureReported());
    ASSERT_EQ(record.size(), 100U);
    const double expected = c.nodeOpen ? 3.3 / 4096.0 * 3000 : 0.0;
    for (double v : record) ASSERT_EQ(v, expected);
    EXPECT_EQ(transfers().size(), c.nodeOpen ? 100U : 0U);
  }
}

// A stream buffer that notes, at every flush that ends a line, how many calls the simulator
// had logged by then: where the sampler's error line falls among the conversions and the close.
class CallsAtLineEnds : public std::stringbuf {
 public:
  explicit CallsAtLineEnds(std::function<std::size_t()> count) : count_(std::move(count)) {}
  std::vector<std::size_t> seen;

 protected:
  int sync() override {
    const std::string text = str();
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (!text.empty() && text.back() == '\n' && seen.size() < lines) seen.push_back(count_());
    return std::stringbuf::sync();
  }

 private:
  std::function<std::size_t()> count_;
};

TEST_F(Acquisition, FailedConversionsAreStoredAsZeroAndCountedAfterTheRun) {
  struct Case {
    int limit;  // the N-th transfer and every later one fail
    std::int32_t sampleCount;
  };
  for (const Case c : {Case{3, 100}, Case{1, 100}, Case{100, 100}, Case{101, 100}, Case{150, 256}, Case{256, 256}}) {
    SCOPED_TRACE(std::to_string(c.limit) + " of " + std::to_string(c.sampleCount));
    configure("--no-wait " + codes({4095}) + " --fail adc-transfer@" + std::to_string(c.limit));
    console::resetFailureReport();
    CallsAtLineEnds err([this] { return calls().size(); });
    std::cerr.rdbuf(&err);
    std::vector<double> record = {7.5};  // kept, and not among the samples counted
    acquisition::readAndSaveADCData(100, c.sampleCount, record);
    std::cerr.rdbuf(err_.rdbuf());

    const auto count = static_cast<std::size_t>(c.sampleCount);
    const std::size_t good = std::min(count, static_cast<std::size_t>(c.limit - 1));
    const std::size_t failed = count - good;
    // Every sample has its place: the taken ones read the code, the failed ones 0 V.
    ASSERT_EQ(record.size(), count + 1);
    EXPECT_EQ(record[0], 7.5);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(record[i + 1], i < good ? 3.3 / 4096.0 * 4095 : 0.0) << i;

    const auto log = calls();
    const auto refused = std::count_if(log.begin(), log.end(), [](const auto& e) { return e.get("result") == "-1"; });
    ASSERT_EQ(static_cast<std::size_t>(refused), failed);
    EXPECT_EQ(console::failureReported(), failed > 0);
    if (failed == 0) {
      EXPECT_EQ(err.str(), "");
      continue;
    }
    EXPECT_EQ(err.str(), "Prevod ADC se nezdaril u " + std::to_string(failed) + " z " + std::to_string(c.sampleCount) +
                             " vzorku, zapsano jako 0 V.\n");
    // Once, after the last conversion and before the node is closed: open, clock, mode and the
    // conversions were logged by then, the close only after it.
    ASSERT_EQ(err.seen.size(), 1U);
    EXPECT_EQ(err.seen[0], 3 + count);
    EXPECT_EQ(log.size(), 4 + count);
    EXPECT_EQ(log.back().get("call"), "close");
  }
}

void writeFile(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }

struct GeneratorCase {
  const char* what;
  std::string text;
  std::int32_t periodMs;
  std::vector<int> codes;  // DAC codes sent to output B, in order
  std::string interval;
  std::int64_t pause;      // microseconds after every value
  std::string err;         // NAME stands for the file name
};

class Generator : public Acquisition, public ::testing::WithParamInterface<GeneratorCase> {};

TEST_P(Generator, PlaysTheFileOnOutputB) {
  const GeneratorCase& c = GetParam();
  configure("--no-wait");
  writeFile("sig.txt", c.text);
  acquisition::generateAndWriteSignal("sig.txt", c.periodMs);

  EXPECT_EQ(out_.str(), "generate interval: " + c.interval + "\ngenerate end\n");
  std::string err = c.err;
  if (const auto at = err.find("NAME"); at != std::string::npos) err.replace(at, 4, "sig.txt");
  EXPECT_EQ(err_.str(), err);
  EXPECT_EQ(console::failureReported(), !err.empty());

  const auto log = calls();
  ASSERT_GE(log.size(), 4U);
  EXPECT_EQ(log.front().get("call"), "open");
  EXPECT_EQ(log.back().get("call"), "close");
  std::vector<simlog::Entry> paced(log.begin() + 3, log.end());  // the writes and the close
  ASSERT_EQ(paced.size(), c.codes.size() + 1);
  for (std::size_t i = 0; i < c.codes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(paced[i].get("output"), "B");
    EXPECT_EQ(paced[i].get("gain"), "2");
    EXPECT_EQ(paced[i].number("code"), static_cast<std::uint64_t>(c.codes[i]));
  }
  for (const std::int64_t gap : gaps(paced)) ASSERT_EQ(gap, c.pause);
}

INSTANTIATE_TEST_SUITE_P(
    SignalFiles, Generator,
    ::testing::Values(
        GeneratorCase{"lines", "0.5\n1.0\n1.5\n", 5000, {500, 1000, 1500}, "5", 5000, ""},
        GeneratorCase{"empty", "", 1000, {}, "1", 1000, ""},
        GeneratorCase{"whitespace", " \n\t\r\n", 1000, {}, "1", 1000, ""},
        GeneratorCase{"last_value_without_line_end", "1.0 2.0\t0.043", 1000, {1000, 2000, 42}, "1", 1000, ""},
        GeneratorCase{"carriage_returns", "1\r\n2\r\n", 1999, {1000, 2000}, "1", 1000, ""},
        GeneratorCase{"zero_and_minus_zero", "0\n-0\n", 1000, {0, 0}, "1", 1000, ""},
        GeneratorCase{"period_999", "1 2", 999, {1000, 2000}, "0", 0, ""},
        GeneratorCase{"negative_period", "1 2", -2500, {1000, 2000}, "-2", 0, ""},
        GeneratorCase{"long_period", "1", 2000000000, {1000}, "2e+06", 2000000000, ""},
        GeneratorCase{"heading", "Napeti\n1.0\n", 1000, {}, "1", 1000,
                      "Soubor NAME: neplatna hodnota na pozici 1, prehravani ukonceno.\n"},
        GeneratorCase{"decimal_comma", "1,5\n2\n", 1000, {1000}, "1", 1000,
                      "Soubor NAME: neplatna hodnota na pozici 2, prehravani ukonceno.\n"},
        GeneratorCase{"unit", "0.25\n0.5V\n1\n", 1000, {250, 500}, "1", 1000,
                      "Soubor NAME: neplatna hodnota na pozici 3, prehravani ukonceno.\n"},
        GeneratorCase{"byte_order_mark", "\xEF\xBB\xBF" "1.0\n", 1000, {}, "1", 1000,
                      "Soubor NAME: neplatna hodnota na pozici 1, prehravani ukonceno.\n"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Acquisition, GeneratorStopsAtADriverError) {
  struct Case {
    const char* what;
    std::string options;
    std::string text;
    std::size_t writes;  // frames that reached the node
    std::string err;
  };
  const std::vector<Case> cases = {
      {"value out of range", "", "1.0\n3.3\n1.0\n", 1, "Chyba generatoru: set_dac_voltage voltage out of range\n"},
      {"negative value", "", "-0.1\n", 0, "Chyba generatoru: set_dac_voltage voltage out of range\n"},
      {"failed transfer", "--fail dac-transfer@2", "1 2 3\n", 2, "Chyba generatoru: error setting the dac raw value\n"},
      {"DAC does not open", "--fail dac-open", "1\n", 0,
       "Nelze otevrit DAC /dev/spidev0.1: No such file or directory\n"
       "Chyba generatoru: error setting the dac raw value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    configure(std::string("--no-wait ") + c.options);
    console::resetFailureReport();
    acquisition::resetSignalRuns();  // each case is run 1 of its own measurement
    out_.str("");
    err_.str("");
    writeFile("sig.txt", c.text);
    acquisition::generateAndWriteSignal("sig.txt", 1000);
    EXPECT_EQ(out_.str(), "generate interval: 1\n");  // no "generate end"
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_TRUE(console::failureReported());
    const auto log = calls();
    EXPECT_EQ(transfers().size(), c.writes);
    if (c.options != "--fail dac-open") {
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back().get("call"), "close");  // the node is closed after the error
    }
  }
}

TEST_F(Acquisition, GeneratorWithADacThatDoesNotOpenSaysWhyAndEndsNormallyOnAnEmptyFile) {
  struct Case {
    const char* fault;
    const char* reason;  // the C library's text for the failed call's errno
  };
  for (const Case c : {Case{"dac-open", "No such file or directory"}, Case{"dac-speed", "Invalid argument"},
                       Case{"dac-mode", "Invalid argument"}}) {
    SCOPED_TRACE(c.fault);
    configure(std::string("--no-wait --fail ") + c.fault);
    console::resetFailureReport();
    out_.str("");
    err_.str("");
    writeFile("sig.txt", "\n");
    acquisition::generateAndWriteSignal("sig.txt", 1000);
    EXPECT_EQ(out_.str(), "generate interval: 1\ngenerate end\n");
    EXPECT_EQ(err_.str(), "Nelze otevrit DAC /dev/spidev0.1: " + std::string(c.reason) + "\n");
    EXPECT_TRUE(console::failureReported());
  }
}

// The runs of one measurement, the file rewritten before each: a run that reads another number
// of values than run 1 says so after its playing; a run whose file does not open says only that.
TEST_F(Acquisition, GeneratorSaysWhenTheFileChangedAfterTheFirstRun) {
  struct Run {
    const char* text;  // nullptr: the file is removed
    std::string err;
  };
  const std::string changed = "Soubor sig.txt: v mereni ";
  const std::vector<Run> runs = {
      {"1 2 3\n", ""},
      {"1 2 3\n", ""},
      {"1\n", changed + "3 prehrano 1 hodnot, v mereni 1 3.\n"},
      {"", changed + "4 prehrano 0 hodnot, v mereni 1 3.\n"},
      {nullptr, "Nelze otevrit soubor sig.txt pro cteni.\n"},
      {"1 2 3 0.5\n", changed + "6 prehrano 4 hodnot, v mereni 1 3.\n"},
      {"1 2 x\n", "Soubor sig.txt: neplatna hodnota na pozici 3, prehravani ukonceno.\n" + changed +
                       "7 prehrano 2 hodnot, v mereni 1 3.\n"},
      {"3.3 1 1\n", "Chyba generatoru: set_dac_voltage voltage out of range\n"},
      {"1 2 3\n", ""},
  };
  configure("--no-wait");
  for (std::size_t r = 0; r < runs.size(); ++r) {
    SCOPED_TRACE("run " + std::to_string(r + 1));
    err_.str("");
    if (runs[r].text) {
      writeFile("sig.txt", runs[r].text);
    } else {
      std::filesystem::remove("sig.txt");
    }
    acquisition::generateAndWriteSignal("sig.txt", 1000);
    EXPECT_EQ(err_.str(), runs[r].err);
  }

  // Without a file in run 1 there is nothing to compare with.
  acquisition::resetSignalRuns();
  std::filesystem::remove("sig.txt");
  err_.str("");
  acquisition::generateAndWriteSignal("sig.txt", 1000);
  writeFile("sig.txt", "1\n");
  acquisition::generateAndWriteSignal("sig.txt", 1000);
  EXPECT_EQ(err_.str(), "Nelze otevrit soubor sig.txt pro cteni.\n");
}

TEST_F(Acquisition, GeneratorWithoutItsFileTouchesNoDevice) {
  configure("--no-wait");
  acquisition::generateAndWriteSignal("sig.txt", 1000);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "Nelze otevrit soubor sig.txt pro cteni.\n");
  EXPECT_TRUE(console::failureReported());
  EXPECT_TRUE(calls().empty());
}

// The timer slack the routine leaves on its thread, which starts from the default slack.
int slackAfter(const std::function<void()>& routine) {
  constexpr int kDefaultSlackNs = 50000;
  int slack = -1;
  std::thread([&] {
    prctl(PR_SET_TIMERSLACK, kDefaultSlackNs);
    routine();
    slack = prctl(PR_GET_TIMERSLACK);
  }).join();
  return slack;
}

TEST_F(Acquisition, SamplerAndGeneratorPaceWithTheSmallestTimerSlack) {
  configure("--no-wait");
  writeFile("sig.txt", "1.0\n");
  EXPECT_EQ(slackAfter([] {
              std::vector<double> record;
              acquisition::readAndSaveADCData(1000, 100, record);
            }),
            1);
  EXPECT_EQ(slackAfter([] { acquisition::generateAndWriteSignal("sig.txt", 1000); }), 1);
}

}  // namespace
