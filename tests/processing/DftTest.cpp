#include "processing/Dft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Fixture.h"
#include "console/FailureReport.h"

namespace {

using Spectrum = std::vector<std::complex<double>>;

class Dft : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    enterDirectory();
    console::resetFailureReport();
    captureStreams();
  }
};

std::vector<double> testSignal(int n) {
  std::vector<double> x;
  for (int k = 0; k < n; ++k) x.push_back(1.2 + 0.7 * std::sin(0.37 * k) + 0.05 * ((k * 7919) % 13));
  return x;
}

// An independent reference in long double with exact angle reduction by (i*k) mod N.
std::vector<std::complex<long double>> preciseDft(const std::vector<double>& x) {
  const int n = static_cast<int>(x.size());
  const long double pi = 3.141592653589793238462643383279502884L;
  std::vector<std::complex<long double>> out(n);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < n; ++k) {
      const long double a = -2.0L * pi * static_cast<long double>((static_cast<long>(i) * k) % n) / n;
      out[i] += std::complex<long double>(x[k] * std::cos(a), x[k] * std::sin(a));
    }
  }
  return out;
}

std::string g6(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

class DftSizes : public Dft, public ::testing::WithParamInterface<int> {};

TEST_P(DftSizes, SpectrumAndFileForTheRecord) {
  const int n = GetParam();
  const std::vector<double> x = testSignal(n);
  Spectrum spectrum(n, {123.0, -456.0});  // whatever it held before must not matter
  processing::computeDFT(x, spectrum);

  const auto precise = preciseDft(x);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE("bin " + std::to_string(i));
    // The mathematical transform: forward, negative exponent, unscaled.
    EXPECT_NEAR(spectrum[i].real(), static_cast<double>(precise[i].real()), 1e-9);
    EXPECT_NEAR(spectrum[i].imag(), static_cast<double>(precise[i].imag()), 1e-9);
  }
  // Bin 0 is the plain sum in index order, with an imaginary part of exactly zero.
  double sum = 0.0;
  for (double v : x) sum += v;
  EXPECT_EQ(spectrum[0].real(), sum);
  EXPECT_EQ(spectrum[0].imag(), 0.0);

  std::string file;
  for (int i = 0; i < n; ++i) file += "Re " + g6(spectrum[i].real()) + " Im " + g6(spectrum[i].imag()) + "\n";
  EXPECT_EQ(readFile("mer_2_dft.txt"), file);
  EXPECT_TRUE(std::regex_match(out_.str(), std::regex("dft\ncas vypoctu: [0-9]+ milisekund\nto je: [0-9]+ sekund\n")))
      << out_.str();
  EXPECT_EQ(err_.str(), "");
  EXPECT_FALSE(console::failureReported());
}

INSTANTIATE_TEST_SUITE_P(Lengths, DftSizes, ::testing::Values(100, 256));

// Records whose spectrum lines show the order of the summation in their six digits: ones, with
// 1e16 at index 0, -1e16 at index `minusAt` and 0.5 at the end. Added in index order, each 1 that
// meets the sum of 1e16 is lost (half a unit in the last place, rounded to even) until -1e16
// cancels it, so bin 0 reads the ones after `minusAt` plus 0.5; any other order of the terms
// reads otherwise (0 from the last term down, the exact sum when pairing). The imaginary parts
// of bins N/4 and N/2 are 1e16 times the sine of angles that lie close to multiples of pi/2: they
// show the last bits of each angle, so they change when the angle is formed in another order
// ((i * k) * -2pi / N, or -2pi / N * i * k, or from (i * k) mod N). The twiddles of these bins
// are exact or close to 0 and 1, so their digits do not hang on the last bits of the maths
// library.
struct GoldenCase {
  int n;
  int minusAt;
  std::vector<std::pair<int, std::string>> bins;  // bin, its line in the spectrum file
};

std::vector<double> goldenRecord(const GoldenCase& c) {
  std::vector<double> x(c.n, 1.0);
  x[0] = 1e16;
  x[c.minusAt] = -1e16;
  x[c.n - 1] = 0.5;
  return x;
}

TEST_F(Dft, GoldenSpectraHoldTheOrderOfTheSummation) {
  const std::vector<GoldenCase> cases = {
      {100, 94, {{0, "Re 4.5 Im 0"}, {25, "Re 2e+16 Im -49.523"}, {50, "Re -0.5 Im 98.046"},
                 {75, "Re 2e+16 Im -146.569"}}},
      {150, 130, {{0, "Re 18.5 Im 0"}, {75, "Re -0.5 Im -372.367"}}},
      {250, 241, {{0, "Re 7.5 Im 0"}, {125, "Re 2e+16 Im 970.155"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("N = " + std::to_string(c.n));
    Spectrum spectrum(c.n);
    processing::computeDFT(goldenRecord(c), spectrum);
    const std::string file = readFile("mer_2_dft.txt");
    std::vector<std::string> lines;
    std::istringstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.n));
    for (const auto& [bin, line] : c.bins) EXPECT_EQ(lines[bin], line) << "bin " << bin;
  }
}

TEST_F(Dft, AllZeroRecordGivesZeroLines) {
  Spectrum spectrum(100, {1.0, 1.0});
  processing::computeDFT(std::vector<double>(100, 0.0), spectrum);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "Re 0 Im 0\n";
  EXPECT_EQ(readFile("mer_2_dft.txt"), expected);
}

TEST_F(Dft, EmptyRecordStillReportsAndWritesAnEmptyFile) {
  std::ofstream("mer_2_dft.txt") << "old spectrum\n";
  Spectrum spectrum;
  processing::computeDFT({}, spectrum);
  EXPECT_EQ(out_.str(), "dft\ncas vypoctu: 0 milisekund\nto je: 0 sekund\n");
  EXPECT_TRUE(std::filesystem::exists("mer_2_dft.txt"));
  EXPECT_EQ(readFile("mer_2_dft.txt"), "");
}

TEST_F(Dft, FileThatCannotBeOpenedIsReportedAfterTheTransform) {
  std::filesystem::create_directory("mer_2_dft.txt");
  const std::vector<double> x = {1.0, 2.0, 3.0, 4.0};
  Spectrum spectrum(4);
  processing::computeDFT(x, spectrum);
  EXPECT_EQ(err_.str(), "Nelze otevrit soubor mer_2_dft.txt pro zapis.\n");
  EXPECT_TRUE(console::failureReported());
  EXPECT_TRUE(std::regex_match(out_.str(), std::regex("dft\ncas vypoctu: [0-9]+ milisekund\nto je: [0-9]+ sekund\n")));
  EXPECT_EQ(spectrum[0], std::complex<double>(10.0, 0.0));
}

TEST_F(Dft, FileThatCannotBeWrittenIsReportedAfterItIsClosed) {
  std::filesystem::create_symlink("/dev/full", "mer_2_dft.txt");
  const std::vector<double> x = {1.0, 2.0, 3.0, 4.0};
  Spectrum spectrum(4);
  processing::computeDFT(x, spectrum);
  EXPECT_EQ(err_.str(), "Zapis do souboru mer_2_dft.txt se nezdaril.\n");
  EXPECT_TRUE(console::failureReported());
  EXPECT_TRUE(std::regex_match(out_.str(), std::regex("dft\ncas vypoctu: [0-9]+ milisekund\nto je: [0-9]+ sekund\n")));
  EXPECT_EQ(spectrum[0], std::complex<double>(10.0, 0.0));
}

struct ElapsedCase {
  std::int64_t nanoseconds;
  std::int64_t milliseconds;
  std::int64_t seconds;
};

TEST(ElapsedReport, WholeMillisecondsAndSecondsTruncatedTowardZero) {
  const std::vector<ElapsedCase> cases = {
      {0, 0, 0},
      {999999, 0, 0},
      {1000000, 1, 0},
      {1999999999, 1999, 1},
      {2000000000, 2000, 2},
      {-999999, 0, 0},
      {-1500000, -1, 0},
      {-1000000000, -1000, -1},
      {-2999999999, -2999, -2},
      {9223372036854775807, 9223372036854, 9223372036},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanoseconds);
    const auto report = processing::splitElapsed(c.nanoseconds);
    EXPECT_EQ(report.milliseconds, c.milliseconds);
    EXPECT_EQ(report.seconds, c.seconds);
  }
}

}  // namespace
