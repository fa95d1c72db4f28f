// The board's ADC: a two-channel 12-bit converter with a 3.3 V reference that
// speaks the 3-byte conversion command format: its frames, as both backends read them.
//
// On the wire, while chip select is active, the converter waits for the start bit
// (the first 1 on its data input), then takes SGL/DIFF, ODD/SIGN and MSBF on the
// next three clocks. On the clock after MSBF it answers a null bit (0), then the
// code's bits 11 to 0, most significant first; with MSBF 0 it repeats bits 1 to 11
// least significant first, and then answers zeros. Before the null bit its output is
// not driven: the model answers 1s there, so a reader that does not mask those bits
// sees them.
#pragma once

#include "CallLog.h"

#include <cstddef>
#include <cstdint>

namespace boardsim {

inline constexpr double kAdcReferenceVolts = 3.3;
inline constexpr int kAdcCodes = 4096;
inline constexpr std::uint16_t kAdcMaxCode = 4095;

struct AdcCommand {
  bool started = false;   // a start bit was clocked in
  bool complete = false;  // SGL/DIFF, ODD/SIGN and MSBF were clocked in after it
  std::size_t startBit = 0;  // clock index of the start bit, 0 = first bit of the frame
  bool single = true;     // SGL/DIFF: single-ended (true) or differential
  bool odd = false;       // ODD/SIGN: channel 2 (single) or channel 2 as positive input (diff)
  bool msbFirstOnly = false;  // MSBF
  // The board's channel number (1 or 2) that is converted, or that is the positive input.
  [[nodiscard]] int channel() const { return odd ? 2 : 1; }
};

// Decodes the command of one chip-select period from the bytes sent (MSB first).
AdcCommand decodeAdcCommand(const std::uint8_t* tx, std::size_t len);

// The bytes the converter answers in that period for `code` (0..4095); with an
// incomplete command every bit is 1 (output not driven).
void encodeAdcReply(const AdcCommand& command, std::uint16_t code, std::uint8_t* rx, std::size_t len);

// The code in a converter's answer `rx` to `command` (bits 11..0 after the null
// bit): false when the period was too short to hold them.
bool decodeAdcReply(const AdcCommand& command, const std::uint8_t* rx, std::size_t len, std::uint16_t& code);

// The input voltage that `code` stands for: code x 3.3/4096 V.
inline double adcCodeVolts(std::uint16_t code) { return code * kAdcReferenceVolts / kAdcCodes; }

// The log fields of a command: "frame=no-start" or "frame=incomplete" (false), else
// "channel=N mode=single|diff" (true), as both backends write them.
bool logAdcCommand(Fields& meaning, const AdcCommand& command);

}  // namespace boardsim
