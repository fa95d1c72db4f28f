// The sampler on this thread and the generator on a second one, run after run as main runs them,
// on the simulated board linked in-process (no real pauses). Built with ThreadSanitizer (the tsan
// preset) this is where a race between the two threads, in the program or in the simulator they
// both call, shows. Each case checks that every conversion the board made is in the run records
// (a refused one as 0 V), that the DAC was given the file's values in order in every run, and
// that a failure ends only the generator's playing, never the thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Fixture.h"
#include "SlowLineCapture.h"
#include "console/FailureReport.h"
#include "acquisition/Sampler.h"
#include "acquisition/SignalGenerator.h"
#include "acquisition/SignalRuns.h"

namespace {

constexpr double kAdcVoltsPerCode = 3.3 / 4096;
// The DAC's code is the voltage's whole number of steps (gain 2), so it sets up to one step below.
constexpr double kDacVoltsPerCode = 2 * 2.048 / 4096;
constexpr double kRounding = 1e-9;

struct RunsCase {
  const char* what;
  int runs;
  std::int32_t periodMs;
  std::int32_t sampleCount;
  std::string faults;
  long dacLimit;  // N of dac-transfer@N, 0 without
  bool failure;   // whether an error line is expected
};

void PrintTo(const RunsCase& c, std::ostream* os) { *os << c.what; }

class ThreadedRuns : public Fixture, public ::testing::WithParamInterface<RunsCase> {};

TEST_P(ThreadedRuns, EveryRunKeepsEverySampleAndPlaysTheWholeFile) {
  const RunsCase& c = GetParam();
  std::vector<double> signal;
  for (int k = 1; k <= 30; ++k) signal.push_back(0.1 * k);
  const std::string signalFile = (dir_ / "sig.txt").string();
  {
    std::ofstream out(signalFile);
    for (double v : signal) out << v << "\n";
  }
  configure("--no-wait --circuit wire " + c.faults);
  console::resetFailureReport();
  acquisition::resetSignalRuns();

  std::vector<std::vector<double>> records(static_cast<std::size_t>(c.runs));
  for (auto& record : records) {
    std::jthread generator(
        [](std::string name, std::int32_t period) { acquisition::generateAndWriteSignal(name, period); }, signalFile,
        c.periodMs);
    acquisition::readAndSaveADCData(c.periodMs, c.sampleCount, record);
    generator.join();
  }
  EXPECT_EQ(console::failureReported(), c.failure);

  const auto log = calls();
  std::vector<simlog::Entry> conversions;
  std::vector<simlog::Entry> writes;
  for (const auto& e : simlog::select(log, "req", "SPI_IOC_MESSAGE(1)")) {
    (e.get("node") == "spidev0.0" ? conversions : writes).push_back(e);
  }

  ASSERT_EQ(conversions.size(), static_cast<std::size_t>(c.runs * c.sampleCount));
  for (int r = 0; r < c.runs; ++r) {
    ASSERT_EQ(records[static_cast<std::size_t>(r)].size(), static_cast<std::size_t>(c.sampleCount)) << "run " << r + 1;
    for (int i = 0; i < c.sampleCount; ++i) {
      const auto& e = conversions[static_cast<std::size_t>(r * c.sampleCount + i)];
      const double expected = e.get("result") == "-1" ? 0.0 : static_cast<double>(*e.number("code")) * kAdcVoltsPerCode;
      ASSERT_NEAR(records[static_cast<std::size_t>(r)][static_cast<std::size_t>(i)], expected, 1e-12)
          << "run " << r + 1 << ", sample " << i + 1;
    }
  }

  // Runs whose every value was taken; every transfer after a refused one is refused too.
  const long total = static_cast<long>(c.runs * signal.size());
  const long taken = c.dacLimit > 0 && c.dacLimit <= total ? c.dacLimit - 1 : total;
  const long played = taken / static_cast<long>(signal.size());
  const long refused = c.dacLimit > 0 && c.dacLimit <= total ? c.runs - played : 0;
  ASSERT_EQ(static_cast<long>(writes.size()), taken + refused);
  long k = 0;
  for (const auto& e : writes) {
    if (e.get("result") == "-1") continue;
    ASSERT_EQ(e.get("output"), "B") << "write " << k + 1;
    const double volts = std::stod(e.get("volts"));
    const double value = signal[static_cast<std::size_t>(k) % signal.size()];
    ASSERT_TRUE(volts <= value + kRounding && volts > value - kDacVoltsPerCode - kRounding)
        << "write " << k + 1 << ": " << volts << " V for " << value << " V";
    ++k;
  }
  EXPECT_EQ(k, taken);
  // Every node opened was closed again, by both threads in every run.
  EXPECT_EQ(simlog::select(log, "call", "open").size(), simlog::select(log, "call", "close").size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadedRuns,
    ::testing::Values(RunsCase{"three_runs", 3, 1000, 100, "", 0, false},
                      RunsCase{"ten_runs_without_pauses", 10, 0, 256, "", 0, false},
                      RunsCase{"dac_fails_in_the_second_run", 3, 1000, 100, "--fail dac-transfer@45", 45, true},
                      RunsCase{"adc_fails_in_the_first_run", 2, 1000, 100, "--fail adc-transfer@30", 0, true}),
    [](const auto& info) { return std::string(info.param.what); });

// Both threads print at the start and at the end of every run: the interval lines, the
// sampler's count of failed conversions, the generator's bad value and its end. Standard output
// and standard error go to one buffer that pauses after every piece it takes, so a line written
// in pieces would be split by the other thread's pieces; every line must arrive whole.
class TwoThreadsPrinting : public Fixture {};

TEST_F(TwoThreadsPrinting, LinesNeverMixInsideALine) {
  const std::string signalFile = (dir_ / "sig.txt").string();
  std::ofstream(signalFile) << "1.0\n2.0\nkonec\n";
  configure("--no-wait --circuit wire --fail adc-transfer@1");
  console::resetFailureReport();
  acquisition::resetSignalRuns();
  SlowLineCapture capture;
  auto* oldOut = std::cout.rdbuf(&capture);
  auto* oldErr = std::cerr.rdbuf(&capture);
  constexpr int kRuns = 8;
  for (int run = 0; run < kRuns; ++run) {
    std::vector<double> record;
    std::jthread generator(
        [](std::string name, std::int32_t period) { acquisition::generateAndWriteSignal(name, period); }, signalFile,
        0);
    acquisition::readAndSaveADCData(0, 100, record);
  }
  std::cout.rdbuf(oldOut);
  std::cerr.rdbuf(oldErr);

  std::map<std::string, int> seen;
  for (const auto& line : capture.lines()) ++seen[line];
  const std::map<std::string, int> expected = {
      {"sample interval: 0", kRuns},
      {"Prevod ADC se nezdaril u 100 z 100 vzorku, zapsano jako 0 V.", kRuns},
      {"generate interval: 0", kRuns},
      {"Soubor " + signalFile + ": neplatna hodnota na pozici 3, prehravani ukonceno.", kRuns},
      {"generate end", kRuns}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(capture.text().back(), '\n');
}

}  // namespace
