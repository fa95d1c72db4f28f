// How long the simulated board's calls and a thread's pauses take.
//
// Without a model a pause lasts exactly its nominal time and a call on a node takes
// none. With one (--timing, --call-cost, --wake-latency, --stall):
// - a call on a node costs a fixed time (the system call and the driver), and a
//   transfer then lasts its bits at the clock of the node (24 bits at 1.1 MHz for a
//   conversion, 16 at 20 MHz for a DAC write); with a core clock (--timing pi,
//   --core-clock) at the clock the Pi's SPI controller really gives for that
//   request: the core clock divided by an even divisor (effectiveClockHz);
// - a pause of more than 0 us ends late by a wake-up latency: a fixed part, plus an
//   exponentially distributed part of a given mean, plus, at a given rate, a stall
//   of a given length (a busy machine). The random parts come from the thread's own
//   generator, seeded from --seed and the thread's number, so a run repeats.
// All times are nanoseconds.
#pragma once

#include "Nanos.h"

#include <cstdint>
#include <string>

namespace boardsim {

struct CostModel {
  Nanos callCost = 0;        // every call on a node, ns
  Nanos wakeFixed = 0;       // added to every pause above 0, ns
  Nanos wakeRandomMean = 0;  // mean of the exponential part, ns
  Nanos stallLength = 0;     // ns
  double stallsPerSecond = 0.0;  // mean rate over the time a thread spends pausing
  std::uint32_t coreClockHz = 0;  // the SPI controller's source clock, Hz; 0: a transfer
                                  // runs at exactly the clock it asks for

  // Whether a call or a pause takes anything but its nominal time.
  [[nodiscard]] bool active() const {
    return callCost > 0 || wakeFixed > 0 || wakeRandomMean > 0 || (stallLength > 0 && stallsPerSecond > 0.0);
  }
  bool operator==(const CostModel&) const = default;
};

// The figures of --timing pi: a Raspberry Pi 3/4 under Raspberry Pi OS (docs/cost-model.md
// gives their sources; an approximation), its core clock at 250 MHz. No stalls.
CostModel piTiming();

// The clock, Hz, that the BCM2835 SPI controller (Raspberry Pi 1 to 4) runs a
// transfer asking for `requestedHz` (above 0) at, from its source `coreClockHz`: the
// core clock divided by the smallest even divisor (2 to 65536) that gives at most the
// request, as the kernel's spi-bcm2835 driver chooses it (250 MHz: 1.1 MHz becomes
// 1096491 Hz, 20 MHz becomes 17857142 Hz); `requestedHz` itself when `coreClockHz` is 0.
std::uint32_t effectiveClockHz(std::uint32_t requestedHz, std::uint32_t coreClockHz);

// The time `bytes` take on the wire at `clockHz` (8 bits a byte), rounded up to
// whole ns; 0 when the clock is 0.
Nanos wireNanos(std::uint64_t bytes, std::uint32_t clockHz);

// Option values; each returns an error text (without the option's name) or "".
//   --timing NAME           none | pi
//   --call-cost US          a time in us, 0 or more
//   --wake-latency F[+R]    fixed part F us and mean R us of the random part
//   --stall MS@PER_S        stalls of MS ms, PER_S a second on average; 0 for none
//   --core-clock HZ         the SPI controller's source clock, 1 MHz to 4 GHz; 0 for none
std::string parseTimingPreset(const std::string& value, CostModel& model);
std::string parseCallCost(const std::string& value, Nanos& cost);
std::string parseWakeLatency(const std::string& value, Nanos& fixed, Nanos& randomMean);
std::string parseStall(const std::string& value, Nanos& length, double& perSecond);
std::string parseCoreClock(const std::string& value, std::uint32_t& hz);

// A thread's source of wake-up latencies (splitmix64: small, and the same on every
// platform, unlike the standard distributions).
class WakeRandom {
public:
  void seed(std::uint64_t seed, int thread);
  [[nodiscard]] bool seeded() const { return seeded_; }
  // How late a pause of `pauseNs` ends; `stalled` tells whether a stall is part of it.
  Nanos lateness(const CostModel& model, Nanos pauseNs, bool& stalled);

private:
  double uniform();  // in (0, 1)
  std::uint64_t state_ = 0;
  bool seeded_ = false;
};

}  // namespace boardsim
