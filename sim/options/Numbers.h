// The numbers of option values, read one way for every option.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace boardsim {

// A finite number that is the whole of `text` (no blank anywhere, no overflow).
inline bool parseNumber(const std::string& text, double& out) {
  if (text.empty() || text.find_first_of(" \t\n\v\f\r") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(value)) return false;
  out = value;
  return true;
}

// A whole number of decimal digits only that fits in 64 bits.
inline bool parseWhole(const std::string& text, std::uint64_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  out = value;
  return true;
}

}  // namespace boardsim
