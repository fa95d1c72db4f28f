// The call log of --log FILE.
//
// One line per call on a node, blank-separated key=value tokens with no blank inside
// a value:
//   t=<seconds, 9 decimals: whole ns> pid=<process> thread=<N> node=<spidev0.0|spidev0.1>
//   call=<open|ioctl|close|read|write>
//   [fd=<descriptor>] <what was asked> <what the frames meant> result=<N> [errno=<NAME>]
// A request handler fills an Outcome; CallLog::write turns it into the line, in one
// place, and writes it with one write(), so it is complete as soon as the call has
// returned, also while two threads log.
#pragma once

#include "Nanos.h"
#include "Nodes.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace boardsim {

// Key=value tokens being gathered for a line. Built with `enabled` false (no log),
// it ignores every addition, so a call costs no formatting when nothing is logged.
class Fields {
public:
  explicit Fields(bool enabled) : enabled_(enabled) {}
  void add(const char* key, const std::string& value);  // blanks in the value become '_'
  void add(const char* key, const char* value);
  void addDecimal(const char* key, std::uint64_t value);
  void addSigned(const char* key, std::int64_t value);
  void addHex(const char* key, std::uint64_t value);
  void addVolts(const char* key, double volts);  // 6 decimals
  void addBytes(const char* key, const std::uint8_t* bytes, std::size_t len);  // "01:80:00"
  [[nodiscard]] bool enabled() const { return enabled_; }
  // " key=value key=value", or empty.
  [[nodiscard]] const std::string& text() const { return text_; }

private:
  bool enabled_;
  std::string text_;
};

// What one call on a node did: filled by the handler, logged by CallLog::write.
struct Outcome {
  explicit Outcome(bool logging, const char* callName) : call(callName), request(logging), meaning(logging) {}
  const char* call;       // "open", "ioctl", "close", "read", "write"
  Node node = Node::Adc;
  Nanos time = 0;         // when the call was made
  int thread = 0;         // the calling thread's number
  int fd = -1;            // the descriptor the call was made on; -1 for open
  Fields request;         // what was asked: path and flags, a request and its arguments, the frames
  Fields meaning;         // what the frames meant to the converters
  long result = 0;
  int error = 0;          // errno when result < 0
  std::uint64_t pauseMicros = 0;  // a pause the call asks for after it (a message's delays), us
  Nanos wireNs = 0;               // how long the transfer's bits take at the node's clock
};

// The line of an outcome, without line end, with the calling process's id (the line is
// made in the process whose call it is).
std::string formatLine(const Outcome& outcome);

// The log file. Its descriptor is checked before every line: when the program has
// closed it or put another file on its number (close, dup2, closerange...), the log is
// opened again by its path (appending), so log lines never land in the program's own
// files. Used under the interposition layer's mutex.
class CallLog {
public:
  // Opens `path` for appending, creating it, and empties it first when `empty`; an
  // empty path logs nothing. Returns false when the file cannot be opened (nothing
  // is logged then). Resets the count of lost lines.
  bool open(const std::string& path, bool empty);
  void close();
  [[nodiscard]] bool enabled() const { return !path_.empty() && fd_ >= 0; }
  // Writes the outcome's line. A line that cannot be written whole counts as lost;
  // the first failure is reported on standard error, with the log's name and the reason.
  void write(const Outcome& outcome);
  [[nodiscard]] std::uint64_t lostLines() const { return lost_; }

private:
  bool stillOurs() const;
  bool reopen();
  void lose(int error);

  std::string path_;
  int fd_ = -1;
  unsigned long device_ = 0;
  unsigned long inode_ = 0;
  std::uint64_t lost_ = 0;
  bool reported_ = false;
};

// The prefix of the simulator's messages on standard error (the call log is its --log).
inline constexpr const char* kSimulatorTool = "boardsim";

// Writes "<tool>: <text>" and a line end to standard error, whole, with the C
// library's write() (never a wrapper): a message of the library to the user.
void writeError(const char* tool, const std::string& text);

// The name of an errno value as <errno.h> spells it ("EINVAL", "EACCES"), from the C
// library's table; its number for a value the C library has no name for.
std::string errnoName(int error);

}  // namespace boardsim
