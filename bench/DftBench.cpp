// The transform's summation against its floor: a kernel that forms the same angles and calls
// sin and cos once each per term, and keeps nothing but what stops the compiler from dropping
// the calls. The ratio of the two is what the summation adds around the maths library.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "processing/Dft.h"

namespace {

constexpr double kMinusTwoPi = -6.283185307179586;
constexpr std::int64_t kRecordLengths[] = {100, 256};

// A record in the range of the ADC, with no structure the transform could profit from.
std::vector<double> record(std::int64_t n) {
  std::vector<double> x;
  x.reserve(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) x.push_back(1.65 + 1.2 * std::sin(0.37 * static_cast<double>(k)));
  return x;
}

// The same N x N angles, formed in the same order, and the same calls of sin and cos.
__attribute__((noinline)) void sinCosFloor(std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i) {
    for (std::int32_t k = 0; k < n; ++k) {
      double angle = static_cast<double>(i) * kMinusTwoPi;
      angle = angle * static_cast<double>(k);
      angle = angle / static_cast<double>(n);
      double c = std::cos(angle);
      double s = std::sin(angle);
      benchmark::DoNotOptimize(c);
      benchmark::DoNotOptimize(s);
    }
  }
}

__attribute__((noinline)) void sumDFT(const std::vector<double>& x, std::vector<std::complex<double>>& spectrum) {
  processing::sumDFT(x, spectrum);
  benchmark::DoNotOptimize(spectrum.data());
  benchmark::ClobberMemory();
}

void BM_SumDFT(benchmark::State& state) {
  const std::vector<double> x = record(state.range(0));
  std::vector<std::complex<double>> spectrum(x.size());
  for (auto _ : state) sumDFT(x, spectrum);
}

void BM_SinCosFloor(benchmark::State& state) {
  const auto n = static_cast<std::int32_t>(state.range(0));
  for (auto _ : state) sinCosFloor(n);
}

// The ratio itself, robust against a shared machine whose speed drifts: every iteration times
// one transform and one floor right after each other (in alternating order) and the counter
// "ratio" is the median of the per-pair ratios transform / floor.
void BM_SumDFTOverFloor(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::vector<double> x = record(state.range(0));
  const auto n = static_cast<std::int32_t>(x.size());
  std::vector<std::complex<double>> spectrum(x.size());
  std::vector<double> ratios;
  bool transformFirst = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (transformFirst) sumDFT(x, spectrum); else sinCosFloor(n);
    const auto t1 = Clock::now();
    if (transformFirst) sinCosFloor(n); else sumDFT(x, spectrum);
    const auto t2 = Clock::now();
    const double first = std::chrono::duration<double>(t1 - t0).count();
    const double second = std::chrono::duration<double>(t2 - t1).count();
    ratios.push_back(transformFirst ? first / second : second / first);
    transformFirst = !transformFirst;
  }
  std::sort(ratios.begin(), ratios.end());
  const std::size_t m = ratios.size() / 2;
  state.counters["ratio"] = ratios.size() % 2 == 1 ? ratios[m] : (ratios[m - 1] + ratios[m]) / 2.0;
}

void lengths(benchmark::internal::Benchmark* b) {
  for (const std::int64_t n : kRecordLengths) b->Arg(n);
  b->ArgName("N")->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_SumDFT)->Apply(lengths);
BENCHMARK(BM_SinCosFloor)->Apply(lengths);
BENCHMARK(BM_SumDFTOverFloor)->Apply(lengths);

}  // namespace

BENCHMARK_MAIN();
