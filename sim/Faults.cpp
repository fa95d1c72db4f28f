#include "Faults_internal.h"

#include <cstdlib>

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
    const std::string number = rest.substr(9);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 18) {
      return std::nullopt;
    }
    fault.step = FaultStep::Transfer;
    fault.fromTransfer = std::strtoull(number.c_str(), nullptr, 10);
    if (fault.fromTransfer == 0) return std::nullopt;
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
