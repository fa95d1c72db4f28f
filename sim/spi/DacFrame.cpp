#include "DacFrame.h"

namespace boardsim {
namespace {

constexpr std::size_t kCommandBytes = 2;
constexpr unsigned kOutputBit = 15;
constexpr unsigned kGainBit = 13;
constexpr unsigned kEnableBit = 12;
constexpr unsigned kCodeMask = 0x0FFF;

}  // namespace

double DacCommand::volts() const {
  if (!enabled) return 0.0;
  return gain * kDacReferenceVolts * code / kDacCodes;
}

std::optional<DacCommand> decodeDacCommand(const std::uint8_t* tx, std::size_t len) {
  if (len < kCommandBytes) return std::nullopt;
  const unsigned word = (static_cast<unsigned>(tx[0]) << 8) | tx[1];
  DacCommand c;
  c.output = ((word >> kOutputBit) & 1U) != 0 ? 1 : 0;
  c.gain = ((word >> kGainBit) & 1U) != 0 ? 1 : 2;
  c.enabled = ((word >> kEnableBit) & 1U) != 0;
  c.code = static_cast<std::uint16_t>(word & kCodeMask);
  return c;
}

void logDacCommand(Fields& meaning, const std::optional<DacCommand>& command) {
  if (!command) {
    meaning.add("frame", "short");
    return;
  }
  meaning.add("output", std::string(1, command->outputName()));
  meaning.addDecimal("gain", static_cast<unsigned>(command->gain));
  meaning.addDecimal("enable", command->enabled ? 1U : 0U);
  meaning.addDecimal("code", command->code);
  meaning.addVolts("volts", command->volts());
}

}  // namespace boardsim
