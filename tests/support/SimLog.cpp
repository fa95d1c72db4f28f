#include "SimLog.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace simlog {

std::string Entry::get(const std::string& key) const {
  const auto it = fields.find(key);
  return it == fields.end() ? std::string{} : it->second;
}

std::vector<std::uint8_t> Entry::bytes(const std::string& key) const {
  std::vector<std::uint8_t> out;
  std::istringstream in(get(key));
  std::string byte;
  while (std::getline(in, byte, ':')) {
    if (!byte.empty()) out.push_back(static_cast<std::uint8_t>(std::strtoul(byte.c_str(), nullptr, 16)));
  }
  return out;
}

std::optional<std::uint64_t> Entry::number(const std::string& key) const {
  const std::string text = get(key);
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  return value;
}

Entry parseLine(const std::string& line) {
  Entry entry;
  std::istringstream in(line);
  std::string token;
  while (in >> token) {
    const auto eq = token.find('=');
    if (eq == std::string::npos) continue;
    entry.fields[token.substr(0, eq)] = token.substr(eq + 1);
  }
  return entry;
}

std::vector<Entry> readLog(const std::string& path) {
  std::vector<Entry> log;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) log.push_back(parseLine(line));
  }
  return log;
}

std::vector<Entry> select(const std::vector<Entry>& log, const std::string& key, const std::string& value) {
  std::vector<Entry> out;
  for (const auto& e : log) {
    if (e.get(key) == value) out.push_back(e);
  }
  return out;
}

}  // namespace simlog
