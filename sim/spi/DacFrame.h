// The board's DAC: a two-channel 12-bit converter with a 2.048 V internal reference
// that takes the 16-bit write command: its frames, as both backends read them.
//
// Bits of the command, first clocked first: 15 output (0 A, 1 B), 14 ignored,
// 13 gain (1 for gain 1, 0 for gain 2), 12 output enable (0 shuts the output down:
// 0 V), 11..0 the code. The command takes effect when chip select is released
// after at least 16 clocks; clocks after the 16th are ignored, and a period shorter
// than 16 clocks is dropped. Each output holds its voltage until the next command
// for it.
#pragma once

#include "CallLog.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace boardsim {

inline constexpr double kDacReferenceVolts = 2.048;
inline constexpr int kDacCodes = 4096;

struct DacCommand {
  int output = 0;          // 0 = A, 1 = B
  int gain = 1;            // 1 or 2
  bool enabled = true;
  std::uint16_t code = 0;  // 0..4095
  // The output voltage this command sets: gain x 2.048 V x code / 4096, 0 V when shut down.
  [[nodiscard]] double volts() const;
  [[nodiscard]] char outputName() const { return output == 0 ? 'A' : 'B'; }
};

// The command of one chip-select period, or nullopt when it had fewer than 16 clocks.
std::optional<DacCommand> decodeDacCommand(const std::uint8_t* tx, std::size_t len);

// The log fields of a command: "frame=short" for none, else "output=A|B gain=G
// enable=0|1 code=N volts=V", as both backends write them.
void logDacCommand(Fields& meaning, const std::optional<DacCommand>& command);

}  // namespace boardsim
