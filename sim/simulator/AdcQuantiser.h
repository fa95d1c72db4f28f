// The board's ADC converting a voltage: the quantiser with its noise (the frames
// are in spi/AdcFrame.h).
#pragma once

#include <cstdint>
#include <random>

namespace boardsim {

// Quantises an input voltage as the converter does: code k for inputs from
// k x 3.3/4096 V up to the next step, clipped to 0..4095; noise (standard deviation
// in LSB, from a seeded generator) is added before the quantisation.
class AdcQuantiser {
public:
  void configure(double noiseLsb, std::uint64_t seed);
  std::uint16_t quantise(double volts);

private:
  double gaussian();

  double noiseLsb_ = 0.0;
  std::mt19937_64 random_{1};
  bool haveSpare_ = false;
  double spare_ = 0.0;
};

}  // namespace boardsim
