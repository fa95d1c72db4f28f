#include "acquisition/SignalFile.h"

namespace acquisition {

SignalRead readSignalValue(std::istream& in, double& value) {
  // Skip the whitespace first, so that a failed extraction can only mean text that is not a
  // value: the end of the stream is seen here, before any character of a value was taken.
  in >> std::ws;
  if (in.eof()) return SignalRead::End;
  if (!(in >> value)) return SignalRead::Invalid;
  return SignalRead::Value;
}

SignalValues readSignalFile(std::istream& in) {
  SignalValues file;
  double value = 0.0;
  SignalRead read;
  while ((read = readSignalValue(in, value)) == SignalRead::Value) file.values.push_back(value);
  file.stoppedAtInvalid = read == SignalRead::Invalid;
  return file;
}

}  // namespace acquisition
