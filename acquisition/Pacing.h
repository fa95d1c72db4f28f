// Pacing of the sampler and the generator: a whole-millisecond interval and the pause it gives.
#pragma once

#include <cstdint>

namespace acquisition {

// The longest pause usleep is given, in microseconds.
inline constexpr std::uint32_t kMaxPauseMicroseconds = 4294967295U;

// periodMs / divisor in 32-bit integer division (truncated toward zero), as a double holding
// whole milliseconds. divisor must be at least 1.
double pacingIntervalMs(std::int32_t periodMs, std::int32_t divisor);

// The pause after each sample or value: intervalMs * 1000.0 in microseconds, fraction dropped,
// 0 for a negative (or NaN) product, kMaxPauseMicroseconds for a product above it.
std::uint32_t pauseMicroseconds(double intervalMs);

// Sets the calling thread's timer slack to its minimum (1 ns, PR_SET_TIMERSLACK), so that each
// usleep wakes as soon after its pause as the kernel can, instead of up to 50 us later (the
// default slack), an overshoot that adds up over a run. The thread keeps the setting; threads
// it starts afterwards inherit it. A failure is ignored: the pauses only stay less exact.
void minimizeTimerSlack();

}  // namespace acquisition
