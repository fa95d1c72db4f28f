#include "Circuit.h"

#include <algorithm>
#include <cmath>

namespace boardsim {
namespace {

constexpr double kNanosPerMilli = 1e6;

}  // namespace

void Circuit::configure(const Options& options) {
  kind_ = options.circuit;
  openVolts_ = options.openVolts;
  ch2Volts_ = options.ch2Volts;
  biasVolts_ = options.biasVolts;
  tauNs_ = options.tauMs * kNanosPerMilli;
  codes_ = options.codes;
  history_.clear();
  state_ = CircuitState{};
  model_.build(kind_ == CircuitKind::Linear ? options.sections : std::vector<CircuitSection>{});
}

void Circuit::outputBSet(Nanos time, double volts) {
  const auto pos = std::upper_bound(history_.begin(), history_.end(), time,
                                    [](Nanos t, const Write& w) { return t < w.time; });
  history_.insert(pos, Write{time, volts});
  // A write at the state's own time only changes the input from then on.
  if (state_.valid && time < state_.time) state_.valid = false;
}

double Circuit::outputBAt(Nanos time) const {
  const auto pos = std::upper_bound(history_.begin(), history_.end(), time,
                                    [](Nanos t, const Write& w) { return t < w.time; });
  return pos == history_.begin() ? 0.0 : std::prev(pos)->volts;
}

void Circuit::restartIfBehind(Nanos time) {
  if (state_.valid && time >= state_.time) return;
  // Before the first write output B is at 0 V, and has been for ever.
  state_.time = std::min(time, history_.front().time);
  state_.linear = restBeforeWrites();
  state_.valid = true;
}

LinearState Circuit::restBeforeWrites() const {
  const double u = referred(0.0);
  if (kind_ != CircuitKind::Rc) return model_.rest(u);
  LinearState state;
  state.x[0] = u;
  return state;
}

double Circuit::filtered(Nanos time) {
  if (history_.empty()) return grounded(restBeforeWrites().x[0]);
  restartIfBehind(time);
  Nanos t = state_.time;
  double v = state_.linear.x[0];
  double u = referred(outputBAt(t));
  auto next = std::upper_bound(history_.begin(), history_.end(), t,
                               [](Nanos x, const Write& w) { return x < w.time; });
  for (; next != history_.end() && next->time <= time; ++next) {
    v = u + (v - u) * std::exp(-static_cast<double>(next->time - t) / tauNs_);
    t = next->time;
    u = referred(next->volts);
  }
  v = u + (v - u) * std::exp(-static_cast<double>(time - t) / tauNs_);
  state_.time = time;
  state_.linear.x[0] = v;
  return grounded(v);
}

double Circuit::linearOutput(Nanos time) {
  if (history_.empty()) {
    // At rest for no input the output is exactly 0 V (the sum of signed zeros may be -0).
    const double u = referred(0.0);
    return grounded(u == 0.0 ? 0.0 : model_.output(model_.rest(u), u));
  }
  restartIfBehind(time);
  Nanos t = state_.time;
  double u = referred(outputBAt(t));
  auto next = std::upper_bound(history_.begin(), history_.end(), t,
                               [](Nanos x, const Write& w) { return x < w.time; });
  for (; next != history_.end() && next->time <= time; ++next) {
    model_.advance(state_.linear, next->time - t, u);
    t = next->time;
    u = referred(next->volts);
  }
  model_.advance(state_.linear, time - t, u);
  state_.time = time;
  return grounded(model_.output(state_.linear, u));
}

double Circuit::channel1(Nanos time) {
  switch (kind_) {
    case CircuitKind::Open:
      return openVolts_;
    case CircuitKind::Wire:
      return outputBAt(time);
    case CircuitKind::Rc:
      return filtered(time);
    case CircuitKind::Linear:
      return linearOutput(time);
    case CircuitKind::Codes:
      break;
  }
  return 0.0;
}

std::uint16_t Circuit::code(std::uint64_t index) const {
  if (codes_.empty()) return 0;
  return codes_[index % codes_.size()];
}

}  // namespace boardsim
