// Injected faults of the simulated board.
//
// A fault names a node and a step of the driver's use of it: the open, the clock
// request (SPI_IOC_WR_MAX_SPEED_HZ), the mode request (SPI_IOC_WR_MODE and
// SPI_IOC_WR_MODE32) or the transfers (SPI_IOC_MESSAGE(n), and read and write on the
// node). Open faults fail with ENOENT, clock and mode faults with EINVAL, transfer
// faults with EIO from the N-th transfer on that node on (N counted from 1 since the
// configuration).
#pragma once

#include "Nodes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace boardsim {

enum class FaultStep { Open, Speed, Mode, Transfer };

struct Fault {
  Node node = Node::Adc;
  FaultStep step = FaultStep::Open;
  std::uint64_t fromTransfer = 1;  // only for FaultStep::Transfer; 1 = every transfer
};

// Parses "adc-open", "dac-speed", "adc-transfer@3", ...; nullopt for anything else
// (also for "@0" and for "@N" on a step other than transfer).
std::optional<Fault> parseFault(const std::string& text);

// The set of faults of one configuration and the transfer counters they look at.
class Faults {
public:
  Faults() = default;
  explicit Faults(std::vector<Fault> faults) : faults_(std::move(faults)) {}

  [[nodiscard]] bool failsOpen(Node node) const { return has(node, FaultStep::Open); }
  [[nodiscard]] bool failsSpeed(Node node) const { return has(node, FaultStep::Speed); }
  [[nodiscard]] bool failsMode(Node node) const { return has(node, FaultStep::Mode); }
  // Counts one transfer request on `node` and tells whether it is to fail.
  bool countTransferAndCheck(Node node);

private:
  [[nodiscard]] bool has(Node node, FaultStep step) const;

  std::vector<Fault> faults_;
  std::uint64_t transfers_[kNodeCount] = {0, 0};
};

}  // namespace boardsim
