// Reading the values of a signal file: plain text of numbers in volts, separated by whitespace.
#pragma once

#include <istream>
#include <vector>

namespace acquisition {

enum class SignalRead {
  Value,    // a value was read into `value`
  End,      // only whitespace was left before the end of the stream: the normal end
  Invalid,  // text that is not a value (or a number beyond the range of a double)
};

// Reads the next value by the stream's formatted extraction of a double, as a file stream in the
// classic locale does it: optional sign, digits with at most one point, optional exponent; no
// hex, inf or nan. A value that ends at the end of the stream is read; the call after it gives
// End. After Invalid the stream is failed and no further value should be read from it.
SignalRead readSignalValue(std::istream& in, double& value);

// The values of a whole signal file, in file order (volts, not range-checked).
struct SignalValues {
  std::vector<double> values;
  // True when reading stopped at text that is not a value; it stands at position
  // values.size() + 1, counted from 1. False for a normal end.
  bool stoppedAtInvalid = false;
};

// Reads values with readSignalValue until the end or the first text that is not a value.
SignalValues readSignalFile(std::istream& in);

}  // namespace acquisition
