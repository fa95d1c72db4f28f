#include "processing/MeasurementTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Fixture.h"
#include "console/FailureReport.h"

namespace {

using Runs = std::vector<std::vector<double>>;

class MeasurementTable : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    enterDirectory();
    console::resetFailureReport();
    captureStreams();
  }
};

// Voltages in the ADC's range, different in every sample and run, with more than six decimals.
Runs makeRuns(int samples, int runs) {
  Runs out(runs);
  for (int run = 0; run < runs; ++run) {
    for (int i = 0; i < samples; ++i) out[run].push_back(std::fmod(0.0123456789 * (i + 1) * (run + 3), 3.29));
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST_F(MeasurementTable, SmallTableHasItsExactText) {
  const Runs runs = {{0.0, 1.23456789, 3.2991943359375}, {-0.5, 1e-7, 2.0000005}};
  std::vector<double> averaged(3, 0.0);
  processing::ProcessMeasuredData(3, 2, runs, averaged);
  EXPECT_EQ(readFile("measurements_2.txt"),
            "1.1:0.000000 1.2:-0.500000 \n"
            "2.1:1.234568 2.2:0.000000 \n"
            "3.1:3.299194 3.2:2.000001 \n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_FALSE(console::failureReported());
}

struct SizeCase {
  int samples;
  int runs;
};

class TableSizes : public MeasurementTable, public ::testing::WithParamInterface<SizeCase> {};

// Every field parsed back: its labels in order, six decimals, the value within rounding.
TEST_P(TableSizes, EveryLineHoldsEveryRunOfItsSample) {
  const auto [samples, runCount] = GetParam();
  const Runs runs = makeRuns(samples, runCount);
  std::vector<double> averaged(samples, 0.0);
  processing::ProcessMeasuredData(samples, runCount, runs, averaged);

  const std::string text = readFile("measurements_2.txt");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto table = lines(text);
  ASSERT_EQ(static_cast<int>(table.size()), samples);
  for (int i = 0; i < samples; ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    const std::string& line = table[i];
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), ' ');
    std::istringstream fields(line);
    std::string field;
    int run = 0;
    while (fields >> field) {
      const std::string label = std::to_string(i + 1) + "." + std::to_string(run + 1) + ":";
      ASSERT_EQ(field.substr(0, label.size()), label);
      const std::string number = field.substr(label.size());
      ASSERT_EQ(number.size() - number.find('.'), 7U) << number;  // six decimals
      EXPECT_NEAR(std::strtod(number.c_str(), nullptr), runs[run][i], 5.000001e-7);
      ++run;
    }
    EXPECT_EQ(run, runCount);
  }
  EXPECT_EQ(table.back().substr(0, std::to_string(samples).size() + 3), std::to_string(samples) + ".1:");
}

INSTANTIATE_TEST_SUITE_P(SamplesAndRuns, TableSizes,
                         ::testing::Values(SizeCase{100, 1}, SizeCase{256, 1}, SizeCase{100, 10}, SizeCase{256, 10}));

TEST_F(MeasurementTable, AverageAddsRunAfterRunToZeroThenDivides) {
  // In run order the 1.0 is lost against 1e16; any other order keeps it.
  const Runs runs = {{1e16, 0.1, 1e-7}, {1.0, 0.2, 1e-7}, {-1e16, 0.3, 1e-7}};
  std::vector<double> averaged(3, 0.0);
  processing::ProcessMeasuredData(3, 3, runs, averaged);
  EXPECT_EQ(averaged[0], ((0.0 + 1e16) + 1.0 + -1e16) / 3.0);
  EXPECT_EQ(averaged[0], 0.0);
  EXPECT_EQ(averaged[1], (((0.0 + 0.1) + 0.2) + 0.3) / 3.0);
  // From the stored doubles, not from the six decimals of the file.
  EXPECT_EQ(averaged[2], (((0.0 + 1e-7) + 1e-7) + 1e-7) / 3.0);
}

TEST_F(MeasurementTable, OneRunIsItsOwnAverage) {
  const Runs runs = makeRuns(100, 1);
  std::vector<double> averaged(100, 0.0);
  processing::ProcessMeasuredData(100, 1, runs, averaged);
  EXPECT_EQ(averaged, runs[0]);
}

TEST_F(MeasurementTable, ExistingFileIsReplaced) {
  std::ofstream("measurements_2.txt") << std::string(100000, 'x') << "\n";
  const Runs runs = {{0.25}};
  std::vector<double> averaged(1, 0.0);
  processing::ProcessMeasuredData(1, 1, runs, averaged);
  EXPECT_EQ(readFile("measurements_2.txt"), "1.1:0.250000 \n");
}

TEST_F(MeasurementTable, FileThatCannotBeOpenedIsReportedAndTheRunsAreStillAveraged) {
  std::filesystem::create_directory("measurements_2.txt");  // cannot be opened for writing, not even by root
  const Runs runs = {{1.0, 2.0}, {2.0, 3.0}};
  std::vector<double> averaged(2, 0.0);
  processing::ProcessMeasuredData(2, 2, runs, averaged);
  EXPECT_EQ(err_.str(), "Nelze otevrit soubor measurements_2.txt pro zapis.\n");
  EXPECT_TRUE(console::failureReported());
  EXPECT_EQ(averaged, (std::vector<double>{1.5, 2.5}));
  EXPECT_TRUE(std::filesystem::is_directory("measurements_2.txt"));
}

// /dev/full takes the open and refuses every write, as a full disk does: the lines cannot reach
// the file, and the failure is said once, after the close.
TEST_F(MeasurementTable, FileThatCannotBeWrittenIsReportedAndTheRunsAreStillAveraged) {
  std::filesystem::create_symlink("/dev/full", "measurements_2.txt");
  for (const int samples : {1, 100}) {
    SCOPED_TRACE(samples);
    err_.str("");
    console::resetFailureReport();
    const Runs runs = makeRuns(samples, 2);
    std::vector<double> averaged(samples, 0.0);
    processing::ProcessMeasuredData(samples, 2, runs, averaged);
    EXPECT_EQ(err_.str(), "Zapis do souboru measurements_2.txt se nezdaril.\n");
    EXPECT_TRUE(console::failureReported());
    for (int i = 0; i < samples; ++i) ASSERT_EQ(averaged[i], (runs[0][i] + runs[1][i]) / 2.0) << i;
  }
}

}  // namespace
