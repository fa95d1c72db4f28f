// A linear circuit in state space, propagated exactly for an input held constant.
//
// x' = A x + B u, y = C x + D u, with the sections of a cascade in series. Over a
// span tau with u held, x(t + tau) = Phi(tau) x(t) + Gamma(tau) u, both taken from
// one matrix exponential of [[A, B], [0, 0]] tau. The model keeps that exponential
// for every span of 2^k ns and composes a span from the bits of its length, so any
// span of whole nanoseconds is exact up to rounding, however unevenly events fall.
//
// The model is immutable once built and is the same in every process that builds
// it from the same sections; the state it advances is a plain LinearState.
#pragma once

#include "CircuitText.h"
#include "Nanos.h"

#include <cstddef>
#include <vector>

namespace boardsim {

// The run-time state of a linear circuit: fixed size, no pointers.
struct LinearState {
  double x[kMaxCircuitOrder] = {};
};

class LinearModel {
public:
  // Builds the model of the cascade; an empty cascade is a wire.
  void build(const std::vector<CircuitSection>& sections);

  [[nodiscard]] std::size_t order() const { return n_; }

  // Advances `state` by `span` ns (>= 0) with the input held at `u` volts.
  void advance(LinearState& state, Nanos span, double u) const;

  // The output in volts for the state and the input now.
  [[nodiscard]] double output(const LinearState& state, double u) const;

  // The state at rest with the input held at `u` volts for ever: x = -A^-1 B u, the
  // zero state for u = 0 (the circuit is stable, so A is invertible).
  [[nodiscard]] LinearState rest(double u) const;

private:
  static constexpr int kLevels = 63;  // spans of 2^0 .. 2^62 ns
  std::size_t n_ = 0;
  // For level k, Phi(2^k ns) column by column (n_ x n_), then Gamma(2^k ns) (n_).
  std::vector<double> levels_;
  std::vector<double> c_;
  double d_ = 1.0;
  std::vector<double> restPerVolt_;  // -A^-1 B
};

}  // namespace boardsim
