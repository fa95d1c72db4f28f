#include "AdcQuantiser.h"

#include "AdcFrame.h"

#include <cmath>

namespace boardsim {
namespace {

// Tolerance of the quantiser against rounding in the caller's arithmetic: an input
// computed as exactly code x step converts to that code.
constexpr double kStepTolerance = 1e-9;

}  // namespace

void AdcQuantiser::configure(double noiseLsb, std::uint64_t seed) {
  noiseLsb_ = noiseLsb;
  random_.seed(seed);
  haveSpare_ = false;
}

double AdcQuantiser::gaussian() {
  // Box-Muller on our own uniform draws, so a seed gives the same noise with every
  // standard library.
  if (haveSpare_) {
    haveSpare_ = false;
    return spare_;
  }
  constexpr double kScale = 1.0 / 18446744073709551616.0;  // 2^-64
  double u1 = 0.0;
  do {
    u1 = static_cast<double>(random_()) * kScale;
  } while (u1 <= 0.0);
  const double u2 = static_cast<double>(random_()) * kScale;
  const double r = std::sqrt(-2.0 * std::log(u1));
  const double a = 2.0 * 3.14159265358979323846 * u2;
  spare_ = r * std::sin(a);
  haveSpare_ = true;
  return r * std::cos(a);
}

std::uint16_t AdcQuantiser::quantise(double volts) {
  double steps = volts / kAdcReferenceVolts * kAdcCodes;
  if (noiseLsb_ > 0.0) steps += noiseLsb_ * gaussian();
  if (!(steps > 0.0)) return 0;  // also NaN
  const double code = std::floor(steps + kStepTolerance);
  if (code >= kAdcMaxCode) return kAdcMaxCode;
  return static_cast<std::uint16_t>(code);
}

}  // namespace boardsim
