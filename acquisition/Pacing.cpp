#include "acquisition/Pacing.h"

#include <sys/prctl.h>

namespace acquisition {
namespace {

constexpr double kMicrosecondsPerMillisecond = 1000.0;
constexpr unsigned long kMinimumTimerSlackNs = 1;

}  // namespace

double pacingIntervalMs(std::int32_t periodMs, std::int32_t divisor) {
  return static_cast<double>(periodMs / divisor);
}

std::uint32_t pauseMicroseconds(double intervalMs) {
  const double pause = intervalMs * kMicrosecondsPerMillisecond;
  if (!(pause > 0.0)) return 0;
  if (pause >= static_cast<double>(kMaxPauseMicroseconds)) return kMaxPauseMicroseconds;
  return static_cast<std::uint32_t>(pause);
}

void minimizeTimerSlack() { static_cast<void>(prctl(PR_SET_TIMERSLACK, kMinimumTimerSlackNs)); }

}  // namespace acquisition
