// The call log of --log FILE (private to sim/).
//
// One line per call on an emulated node, blank-separated key=value tokens with no
// blank inside a value, beginning with
//   t=<seconds, 6 decimals> thread=<N> node=<spidev0.0|spidev0.1> call=<open|ioctl|close>
// Each line goes to the file with a single write(), so it is complete as soon as
// the call has returned, also while two threads log.
#pragma once

#include "Clock_internal.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace boardsim {

// One line being built. A line built with `enabled` false (no log) ignores every
// addition, so a call costs no formatting when nothing is logged.
class LogLine {
public:
  LogLine(bool enabled, Nanos time, int thread, const char* node, const char* call);
  explicit LogLine(bool enabled) : enabled_(enabled) {}  // a fragment, to be appended to a line
  void append(const LogLine& fragment) {
    if (enabled_) text_ += fragment.text_;
  }
  void add(const char* key, const std::string& value);
  void add(const char* key, const char* value);
  void addDecimal(const char* key, std::uint64_t value);
  void addSigned(const char* key, std::int64_t value);
  void addHex(const char* key, std::uint64_t value);
  void addVolts(const char* key, double volts);
  void addBytes(const char* key, const std::uint8_t* bytes, std::size_t len);
  [[nodiscard]] const std::string& text() const { return text_; }

private:
  bool enabled_ = true;
  std::string text_;
};

class CallLog {
public:
  // Opens `path` for appending, creating it, and empties it first when `empty`; an
  // empty path logs nothing. Returns false when the file cannot be opened (nothing
  // is logged then).
  bool open(const std::string& path, bool empty);
  void close();
  [[nodiscard]] bool enabled() const { return fd_ >= 0; }
  void write(const LogLine& line);

private:
  int fd_ = -1;
};

// The name of an errno value as <errno.h> spells it ("EINVAL"), or its number.
std::string errnoName(int error);

}  // namespace boardsim
