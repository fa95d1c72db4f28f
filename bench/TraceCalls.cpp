// What one call on the board costs, for the tracer's benchmark (bench/trace_cost.py):
// COUNT conversions of ADC channel 1, COUNT writes to DAC channel 2 (both through the board
// driver, as measure makes them) and COUNT pauses usleep(PAUSE_US) of a thread that holds
// both nodes, each loop timed as a whole:
//   bench_trace_calls COUNT PAUSE_US
// Prints "calls COUNT: conversion ns X write ns Y pause ns Z", the mean time of one call.
// Under `boardsim --no-wait` a pause is only its call (virtual time), so run with and
// without boardtrace below the simulator, the difference is what the tracer adds per call.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "BoardCalls.h"
#include "board/AdcDac.h"

namespace {

using bench::kUsageStatus;
using bench::kAdcChannel;
using bench::kSingleEnded;
using bench::kDacChannel;
using bench::kDacGain;
using bench::kDacVolts;
using bench::parse;

using Clock = std::chrono::steady_clock;

int usage(const char* what) {
  std::fprintf(stderr, "bench_trace_calls: %s\nusage: bench_trace_calls COUNT PAUSE_US\n", what);
  return kUsageStatus;
}

// The mean ns of one call of `call`, over `count` calls in a row.
template <typename Call>
double meanNs(unsigned long count, Call call) {
  const auto start = Clock::now();
  for (unsigned long i = 0; i < count; ++i) call();
  const auto end = Clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long count = 0;
  unsigned long pause = 0;
  if (argc != 3) return usage("wrong number of arguments");
  if (!parse(argv[1], count) || count < 1) return usage("COUNT must be at least 1");
  if (!parse(argv[2], pause) || pause > 4294967295UL) return usage("PAUSE_US must be a 32-bit count");

  board::AdcDac board;
  if (board.open_adc() == 0) return usage("cannot open the ADC node");
  if (board.open_dac() == 0) return usage("cannot open the DAC node");
  board.set_dac_gain(kDacGain);
  double sink = 0.0;
  double conversion = 0.0;
  double write = 0.0;
  try {
    conversion = meanNs(count, [&] { sink += board.read_adc_voltage(kAdcChannel, kSingleEnded); });
    write = meanNs(count, [&] { board.set_dac_voltage(kDacVolts, kDacChannel); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_trace_calls: %s\n", e.what());
    return 1;
  }
  const auto micros = static_cast<useconds_t>(pause);
  const double sleep = meanNs(count, [&] { ::usleep(micros); });
  board.close_adc();
  board.close_dac();
  std::printf("calls %lu: conversion ns %.1f write ns %.1f pause ns %.1f\n", count, conversion, write, sleep);
  return sink < 0.0 ? 1 : 0;
}
