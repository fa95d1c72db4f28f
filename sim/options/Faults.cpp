#include "Faults.h"

#include "Numbers.h"

namespace boardsim {

std::optional<Fault> parseFault(const std::string& text) {
  Fault fault;
  std::string rest;
  if (text.rfind("adc-", 0) == 0) {
    fault.node = Node::Adc;
  } else if (text.rfind("dac-", 0) == 0) {
    fault.node = Node::Dac;
  } else {
    return std::nullopt;
  }
  rest = text.substr(4);
  if (rest == "open") {
    fault.step = FaultStep::Open;
  } else if (rest == "speed") {
    fault.step = FaultStep::Speed;
  } else if (rest == "mode") {
    fault.step = FaultStep::Mode;
  } else if (rest.rfind("transfer@", 0) == 0) {
    fault.step = FaultStep::Transfer;
    if (!parseWhole(rest.substr(9), fault.fromTransfer) || fault.fromTransfer == 0) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return fault;
}

bool Faults::has(Node node, FaultStep step) const {
  for (const auto& f : faults_) {
    if (f.node == node && f.step == step) return true;
  }
  return false;
}

bool Faults::countTransferAndCheck(Node node) {
  const std::uint64_t n = ++transfers_[static_cast<int>(node)];
  for (const auto& f : faults_) {
    if (f.node == node && f.step == FaultStep::Transfer && n >= f.fromTransfer) return true;
  }
  return false;
}

}  // namespace boardsim
