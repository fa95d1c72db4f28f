// The floor of the sampler's and the generator's pacing: COUNT bare usleep(PAUSE_US) calls in a
// row with the given timer slack, nothing else in the loop. Prints the mean, min and max spacing
// of the returns from usleep in microseconds, as the simulated board reports the spacing of
// conversions and DAC writes:
//   bench_usleep_floor PAUSE_US COUNT [SLACK_NS]
// SLACK_NS (default 1, the sampler's and generator's) sets PR_SET_TIMERSLACK on this thread;
// 0 leaves the thread's inherited slack alone.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kDefaultSlackNs = 1;
constexpr int kUsageStatus = 2;

int usage(const char* what) {
  std::fprintf(stderr, "bench_usleep_floor: %s\nusage: bench_usleep_floor PAUSE_US COUNT [SLACK_NS]\n", what);
  return kUsageStatus;
}

bool parse(const char* text, unsigned long& value) {
  char* end = nullptr;
  value = std::strtoul(text, &end, 10);
  return *text != '\0' && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) return usage("wrong number of arguments");
  unsigned long pause = 0;
  unsigned long count = 0;
  unsigned long slack = kDefaultSlackNs;
  if (!parse(argv[1], pause) || pause > 4294967295UL) return usage("PAUSE_US must be a 32-bit count");
  if (!parse(argv[2], count) || count < 2) return usage("COUNT must be at least 2");
  if (argc == 4 && !parse(argv[3], slack)) return usage("SLACK_NS must be a number");
  if (slack != 0 && prctl(PR_SET_TIMERSLACK, slack) != 0) return usage("PR_SET_TIMERSLACK failed");

  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> returns(count);
  const auto micros = static_cast<useconds_t>(pause);
  for (auto& t : returns) {
    ::usleep(micros);
    t = Clock::now();
  }

  double sum = 0.0;
  double least = 0.0;
  double most = 0.0;
  for (std::size_t i = 1; i < returns.size(); ++i) {
    const double gap = std::chrono::duration<double, std::micro>(returns[i] - returns[i - 1]).count();
    sum += gap;
    least = i == 1 ? gap : std::min(least, gap);
    most = i == 1 ? gap : std::max(most, gap);
  }
  std::printf("usleep floor: %lu x %lu us, slack %lu ns, spacing us mean %.3f min %.3f max %.3f\n", count, pause,
              slack, sum / static_cast<double>(returns.size() - 1), least, most);
  return 0;
}
