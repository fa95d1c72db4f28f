#include "processing/Dft.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>

#include "console/FailureReport.h"

namespace processing {
namespace {

constexpr const char* kSpectrumFileName = "mer_2_dft.txt";
constexpr double kMinusTwoPi = -6.283185307179586;
constexpr std::int64_t kNanosecondsPerMicrosecond = 1000;
constexpr std::int64_t kMicrosecondsPerMillisecond = 1000;
constexpr std::int64_t kMicrosecondsPerSecond = 1000000;

}  // namespace

ElapsedReport splitElapsed(std::int64_t nanoseconds) {
  const std::int64_t microseconds = nanoseconds / kNanosecondsPerMicrosecond;
  return ElapsedReport{microseconds / kMicrosecondsPerMillisecond, microseconds / kMicrosecondsPerSecond};
}

void sumDFT(const std::vector<double>& averaged, std::vector<std::complex<double>>& spectrum) {
  const auto n = static_cast<std::int32_t>(averaged.size());
  for (std::int32_t i = 0; i < n; ++i) {
    double re = 0.0;
    double im = 0.0;
    for (std::int32_t k = 0; k < n; ++k) {
      // One operation per statement: each is rounded on its own and none is fused.
      double angle = static_cast<double>(i) * kMinusTwoPi;
      angle = angle * static_cast<double>(k);
      angle = angle / static_cast<double>(n);
      const double c = std::cos(angle);
      const double s = std::sin(angle);
      const double termRe = averaged[k] * c;
      const double termIm = averaged[k] * s;
      re = re + termRe;
      im = im + termIm;
    }
    spectrum[i] = std::complex<double>(re, im);
  }
}

void computeDFT(const std::vector<double>& averaged, std::vector<std::complex<double>>& spectrum) {
  std::cout << "dft" << std::endl;

  const auto start = std::chrono::steady_clock::now();
  const auto n = static_cast<std::int32_t>(averaged.size());
  sumDFT(averaged, spectrum);
  const auto end = std::chrono::steady_clock::now();

  const auto elapsed = splitElapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
  std::cout << "cas vypoctu: " << elapsed.milliseconds << " milisekund" << std::endl;
  std::cout << "to je: " << elapsed.seconds << " sekund" << std::endl;

  std::ofstream file(kSpectrumFileName);
  if (!file.is_open()) {
    console::reportFailure("Nelze otevrit soubor ", kSpectrumFileName, " pro zapis.");
    return;
  }
  for (std::int32_t i = 0; i < n; ++i) {
    file << "Re " << spectrum[i].real() << " Im " << spectrum[i].imag() << '\n' << std::flush;
  }
  // A line that did not reach the file leaves the stream failed, and so does a failed close.
  file.close();
  if (file.fail()) console::reportFailure("Zapis do souboru ", kSpectrumFileName, " se nezdaril.");
}

}  // namespace processing
