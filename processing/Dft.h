// The discrete Fourier transform of the averaged record, timed, and the spectrum file.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace processing {

// A span of time as the transform's report gives it, each count truncated toward zero.
struct ElapsedReport {
  std::int64_t milliseconds;
  std::int64_t seconds;
};

// Nanoseconds to whole microseconds, then to whole milliseconds and whole seconds.
ElapsedReport splitElapsed(std::int64_t nanoseconds);

// The summation alone, without output: sets spectrum[i] (i < N = averaged.size(); spectrum must
// hold N entries) to sum over k of averaged[k] * e^(-j*2*pi*i*k/N) as computeDFT describes.
void sumDFT(const std::vector<double>& averaged, std::vector<std::complex<double>>& spectrum);

// Prints "dft", sets spectrum[i] (i < N = averaged.size(); spectrum must hold N entries) to
// sum over k of averaged[k] * e^(-j*2*pi*i*k/N) by direct summation, with the angle formed as
// ((i * -6.283185307179586) * k) / N and sin and cos called for every term; no scaling. Prints
// the time of the summation ("cas vypoctu: <ms> milisekund", "to je: <s> sekund"), measured on
// the monotonic clock, then writes "mer_2_dft.txt" ("Re <re> Im <im>" per bin, six significant
// digits). When the file cannot be opened it reports
// "Nelze otevrit soubor mer_2_dft.txt pro zapis.", when a line cannot be written or the file
// cannot be closed "Zapis do souboru mer_2_dft.txt se nezdaril." after the close; spectrum keeps
// the bins.
void computeDFT(const std::vector<double>& averaged, std::vector<std::complex<double>>& spectrum);

}  // namespace processing
