// Reader for the simulated board's call log (boardsim --log FILE).
//
// Each line of the log describes one call on an emulated SPI node as blank-separated
// key=value tokens, for example
//   t=0.001000 thread=1 node=spidev0.0 call=ioctl fd=5 req=SPI_IOC_MESSAGE(1) req_code=0x40206b00 ... tx=01:80:00 rx=f8:08:00 ...
// Byte lists are two hex digits per byte joined by ':'.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simlog {

struct Entry {
  std::map<std::string, std::string> fields;

  // The value of `key`, or an empty string when the line has no such key.
  [[nodiscard]] std::string get(const std::string& key) const;
  [[nodiscard]] bool has(const std::string& key) const { return fields.count(key) != 0; }
  // A byte list such as "01:80:00"; empty when the key is missing or empty.
  [[nodiscard]] std::vector<std::uint8_t> bytes(const std::string& key) const;
  // An unsigned number written in decimal or as 0x-prefixed hex; nullopt when missing or malformed.
  [[nodiscard]] std::optional<std::uint64_t> number(const std::string& key) const;
};

// Parses one log line; tokens without '=' are ignored.
Entry parseLine(const std::string& line);

// Reads every non-empty line of the log file at `path`; an unreadable file gives no entries.
std::vector<Entry> readLog(const std::string& path);

// The entries whose `key` equals `value`, in log order.
std::vector<Entry> select(const std::vector<Entry>& log, const std::string& key, const std::string& value);

}  // namespace simlog
