// What connects DAC output B to ADC channel 1, and the fixed voltage on ADC
// channel 2.
//
// The circuit keeps the history of output B (time in ns of the time mode's clock,
// volts), so that a conversion at time t sees the output that was set at t, also
// when the writing thread's clock ran ahead of the converting thread's (--no-wait).
// Before the first write the output is 0 V.
//
// A circuit's reference node sits at the bias (--bias V; 0 V by default), as on a
// single-supply board: the circuit sees output B - V, and channel 1 reads V plus its
// output. Before the first write it is at rest for the input it holds, output B at
// 0 V (-V against the reference) held for ever: a low-pass then reads 0 V, a circuit
// that blocks DC reads V.
//
// A circuit's run-time state is the plain CircuitState; its model (LinearModel)
// is built from the options alone.
#pragma once

#include "Clock.h"
#include "LinearModel.h"
#include "Options.h"

#include <cstdint>
#include <vector>

namespace boardsim {

// The state of rc: or of a linear circuit at `time`, valid while `valid`, against
// the reference node; rc: keeps its capacitor voltage in linear.x[0].
struct CircuitState {
  bool valid = false;
  Nanos time = 0;
  LinearState linear;
};

class Circuit {
public:
  void configure(const Options& options);

  // Output B was set to `volts` at `time`. Writes at the same time keep their order.
  void outputBSet(Nanos time, double volts);

  // Voltage on ADC channel 1 at `time`, against ground, before the converter clips it:
  // open: the fixed voltage; wire: output B (at any bias); rc: the capacitor of a
  // first-order low-pass from output B, v' = (u - v) / tau, starting at rest (0 V);
  // linear: the output of the cascade driven by output B, starting at rest.
  [[nodiscard]] double channel1(Nanos time);
  [[nodiscard]] double channel2() const { return ch2Volts_; }

  // codes:FILE: the ADC answers with these codes instead of converting, in turn: the
  // code of the `index`-th conversion on the board (from 0), cycling.
  [[nodiscard]] bool answersCodes() const { return kind_ == CircuitKind::Codes; }
  [[nodiscard]] std::uint16_t code(std::uint64_t index) const;

private:
  struct Write {
    Nanos time;
    double volts;
  };
  [[nodiscard]] double outputBAt(Nanos time) const;
  double filtered(Nanos time);
  double linearOutput(Nanos time);
  // Starts the state at rest before the first write, unless it is valid up to `time`.
  void restartIfBehind(Nanos time);
  // The state at rest for output B at 0 V, before any write.
  [[nodiscard]] LinearState restBeforeWrites() const;
  // Output B against the reference node, and a circuit's output against ground.
  [[nodiscard]] double referred(double volts) const { return volts - biasVolts_; }
  [[nodiscard]] double grounded(double volts) const { return biasVolts_ == 0.0 ? volts : biasVolts_ + volts; }

  CircuitKind kind_ = CircuitKind::Open;
  double openVolts_ = 0.0;
  double ch2Volts_ = 0.0;
  double biasVolts_ = 0.0;
  double tauNs_ = 1.0;
  std::vector<std::uint16_t> codes_;
  std::vector<Write> history_;
  LinearModel model_;
  CircuitState state_;
};

}  // namespace boardsim
