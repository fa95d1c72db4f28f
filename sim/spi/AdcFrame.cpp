#include "AdcFrame.h"

namespace boardsim {
namespace {

constexpr std::size_t kConfigBits = 3;   // SGL/DIFF, ODD/SIGN, MSBF after the start bit
constexpr std::size_t kCodeBits = 12;

bool bitAt(const std::uint8_t* bytes, std::size_t index) {
  return ((bytes[index / 8] >> (7 - index % 8)) & 1U) != 0;
}

void setBit(std::uint8_t* bytes, std::size_t index, bool value) {
  const auto mask = static_cast<std::uint8_t>(1U << (7 - index % 8));
  if (value) {
    bytes[index / 8] = static_cast<std::uint8_t>(bytes[index / 8] | mask);
  } else {
    bytes[index / 8] = static_cast<std::uint8_t>(bytes[index / 8] & ~mask);
  }
}

}  // namespace

AdcCommand decodeAdcCommand(const std::uint8_t* tx, std::size_t len) {
  AdcCommand c;
  const std::size_t bits = len * 8;
  std::size_t i = 0;
  while (i < bits && !bitAt(tx, i)) ++i;
  if (i == bits) return c;
  c.started = true;
  c.startBit = i;
  if (i + kConfigBits >= bits) return c;
  c.complete = true;
  c.single = bitAt(tx, i + 1);
  c.odd = bitAt(tx, i + 2);
  c.msbFirstOnly = bitAt(tx, i + 3);
  return c;
}

void encodeAdcReply(const AdcCommand& command, std::uint16_t code, std::uint8_t* rx, std::size_t len) {
  const std::size_t bits = len * 8;
  for (std::size_t i = 0; i < bits; ++i) {
    bool value = true;  // not driven
    if (command.complete && i > command.startBit + kConfigBits) {
      // k = 1 is the null bit, k = 2..13 code bits 11..0, then (MSBF 0) bits 1..11.
      const std::size_t k = i - command.startBit - kConfigBits;
      if (k == 1) {
        value = false;
      } else if (k <= 1 + kCodeBits) {
        value = ((code >> (1 + kCodeBits - k)) & 1U) != 0;
      } else if (!command.msbFirstOnly && k <= 2 * kCodeBits) {
        value = ((code >> (k - 1 - kCodeBits)) & 1U) != 0;
      } else {
        value = false;
      }
    }
    setBit(rx, i, value);
  }
}

bool decodeAdcReply(const AdcCommand& command, const std::uint8_t* rx, std::size_t len, std::uint16_t& code) {
  const std::size_t nullBit = command.startBit + kConfigBits + 1;
  if (!command.complete || nullBit + kCodeBits >= len * 8) return false;
  code = 0;
  for (std::size_t k = 1; k <= kCodeBits; ++k) code = static_cast<std::uint16_t>((code << 1) | (bitAt(rx, nullBit + k) ? 1U : 0U));
  return true;
}

bool logAdcCommand(Fields& meaning, const AdcCommand& command) {
  if (!command.complete) {
    meaning.add("frame", command.started ? "incomplete" : "no-start");
    return false;
  }
  meaning.addDecimal("channel", static_cast<unsigned>(command.channel()));
  meaning.add("mode", command.single ? "single" : "diff");
  return true;
}

}  // namespace boardsim
