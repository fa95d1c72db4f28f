// Options of the simulated board, shared by the launcher (boardsim) and the
// preloaded library.
//
// The launcher parses its command line with parseOptions() and hands the options
// to the library in the environment variable kOptionsVariable: the option words,
// one per line. The library parses that text with the same function, so both
// sides accept exactly the same options.
#pragma once

#include "CircuitText.h"
#include "Faults.h"
#include "CostModel.h"

#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

inline constexpr const char* kOptionsVariable = "BOARDSIM_OPTIONS";

// The --speed factors whose pauses and clock stay representable.
inline constexpr double kMinSpeed = 1e-3;
inline constexpr double kMaxSpeed = 1e6;

// --bias lies in 0 <= V < this: the board's 3.3 V supply, within which a single-supply
// circuit's reference node sits (at half of it, as a rule).
inline constexpr double kBiasLimitVolts = 3.3;

// Linear: the sections of Options::sections in cascade (rc: alone stays Rc).
enum class CircuitKind { Open, Wire, Rc, Linear, Codes };

struct Options {
  CircuitKind circuit = CircuitKind::Open;
  double tauMs = 0.0;                 // rc: time constant in ms, > 0
  std::vector<CircuitSection> sections;  // Linear: the cascade, input first
  std::vector<std::uint16_t> codes;   // codes: its codes (0..4095), at least one
  double openVolts = 0.0;             // ADC channel 1 with --circuit open, volts
  double ch2Volts = 0.0;              // ADC channel 2 in every circuit, volts
  double biasVolts = 0.0;             // the circuit's reference node, 0 <= V < kBiasLimitVolts
  bool noWait = false;                // virtual per-thread clocks, no real pause
  double speed = 1.0;                 // real pauses divided by this, kMinSpeed..kMaxSpeed
  double noiseLsb = 0.0;              // standard deviation of the ADC noise in LSB, >= 0
  std::uint64_t seed = 1;             // seed of the noise and of the wake-up latencies
  CostModel timing;                 // --timing, then --call-cost, --wake-latency, --stall
  bool virtualClock = false;          // clock_gettime shows the threads' clocks
  std::vector<Fault> faults;
  std::string logFile;                // empty: no log
  bool report = false;                // report on standard error at exit
};

// An option as given, by its long name; `value` is empty for a flag.
struct GivenOption {
  std::string name;
  std::string value;
  bool hasValue;
};

// The cost options given one by one, which override the preset whatever their order.
struct TimingOverrides {
  bool callCost = false;
  bool wakeLatency = false;
  bool stall = false;
  bool coreClock = false;
  CostModel values;
};

struct ParseResult {
  Options options;
  TimingOverrides timing;
  std::vector<GivenOption> given;  // in the order given
  bool ok = true;
  bool help = false;          // --help was given
  std::string error;          // one line, without "boardsim: " and without line end
  std::size_t programIndex = 0;  // index of PROGRAM in the words (launcher), or words.size()
};

// Parses option words. With `expectProgram` the words end in "--" PROGRAM ARGS...
// (or in PROGRAM when it starts with no '-'), and programIndex tells where PROGRAM
// is; a missing PROGRAM is an error unless --help was given. Without it every word
// must be an option. A value goes in the next word or after '=' ("--log=FILE"); a
// next word that begins with "--" is no value. Reads the codes file of
// --circuit codes:FILE.
ParseResult parseOptions(const std::vector<std::string>& words, bool expectProgram);

// Splits the text of kOptionsVariable (one word per line) or of boardsim_configure
// (words separated by blanks, tabs or line ends).
std::vector<std::string> splitWords(const std::string& text, bool linesOnly);

// The words that stand for the options given in kOptionsVariable: "--name=value"
// or "--name", with every relative file name (--log FILE, --circuit codes:FILE)
// made absolute against `workingDirectory`, so that a process that changes its
// directory still finds them.
std::vector<std::string> environmentWords(const std::vector<GivenOption>& given, const std::string& workingDirectory);

// The words joined one a line, for kOptionsVariable.
std::string joinLines(const std::vector<std::string>& words);

// The text of `boardsim --help`.
const char* helpText();

}  // namespace boardsim
