// The floor of the sampler's and the generator's pacing: COUNT bare usleep(PAUSE_US) calls in a
// row with the given timer slack, nothing else in the loop. Prints the mean, min and max spacing
// of the returns from usleep in microseconds, as the simulated board reports the spacing of
// conversions and DAC writes:
//   bench_usleep_floor PAUSE_US COUNT [SLACK_NS [adc|dac]]
// SLACK_NS (default 1, the sampler's and generator's) sets PR_SET_TIMERSLACK on this thread;
// 0 leaves the thread's inherited slack alone. With adc (dac) every usleep follows one
// conversion of ADC channel 1 (one write of 1 V to DAC channel 2) through the board driver: the
// floor plus what the board's transfer costs, without the rest of the sampler or generator.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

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

constexpr unsigned long kDefaultSlackNs = 1;

enum class Transfer { None, Adc, Dac };

int usage(const char* what) {
  std::fprintf(stderr,
               "bench_usleep_floor: %s\nusage: bench_usleep_floor PAUSE_US COUNT [SLACK_NS [adc|dac]]\n", what);
  return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) return usage("wrong number of arguments");
  unsigned long pause = 0;
  unsigned long count = 0;
  unsigned long slack = kDefaultSlackNs;
  Transfer transfer = Transfer::None;
  if (!parse(argv[1], pause) || pause > 4294967295UL) return usage("PAUSE_US must be a 32-bit count");
  if (!parse(argv[2], count) || count < 2) return usage("COUNT must be at least 2");
  if (argc >= 4 && !parse(argv[3], slack)) return usage("SLACK_NS must be a number");
  if (argc == 5) {
    if (std::strcmp(argv[4], "adc") == 0) {
      transfer = Transfer::Adc;
    } else if (std::strcmp(argv[4], "dac") == 0) {
      transfer = Transfer::Dac;
    } else {
      return usage("the transfer must be adc or dac");
    }
  }
  if (slack != 0 && prctl(PR_SET_TIMERSLACK, slack) != 0) return usage("PR_SET_TIMERSLACK failed");

  board::AdcDac board;
  if (transfer == Transfer::Adc && board.open_adc() == 0) return usage("cannot open the ADC node");
  if (transfer == Transfer::Dac) {
    if (board.open_dac() == 0) return usage("cannot open the DAC node");
    board.set_dac_gain(kDacGain);
  }

  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> returns(count);
  const auto micros = static_cast<useconds_t>(pause);
  double sink = 0.0;
  try {
    for (auto& t : returns) {
      if (transfer == Transfer::Adc) sink += board.read_adc_voltage(kAdcChannel, kSingleEnded);
      if (transfer == Transfer::Dac) board.set_dac_voltage(kDacVolts, kDacChannel);
      ::usleep(micros);
      t = Clock::now();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_usleep_floor: %s\n", e.what());
    return 1;
  }
  if (transfer == Transfer::Adc) board.close_adc();
  if (transfer == Transfer::Dac) board.close_dac();

  double sum = 0.0;
  double least = 0.0;
  double most = 0.0;
  for (std::size_t i = 1; i < returns.size(); ++i) {
    const double gap = std::chrono::duration<double, std::micro>(returns[i] - returns[i - 1]).count();
    sum += gap;
    least = i == 1 ? gap : std::min(least, gap);
    most = i == 1 ? gap : std::max(most, gap);
  }
  std::printf("usleep floor: %lu x %lu us, slack %lu ns, %s, spacing us mean %.3f min %.3f max %.3f\n", count,
              pause, slack, transfer == Transfer::None ? "bare" : argv[4], sum / static_cast<double>(returns.size() - 1),
              least, most);
  return sink < 0.0 ? 1 : 0;
}
