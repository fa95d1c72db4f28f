// The generator's signal-file reader fed arbitrary bytes, checked against a parse of its own.
//
// The reference below follows the file's format as written down for the operator, not the
// stream: whitespace (blank, tab, newline, carriage return, vertical tab, form feed) separates
// values; a value is an optional sign, digits with at most one point (at least one digit), and
// an optional exponent (e or E, an optional sign, at least one digit) that may follow only a
// digit or the point after one; taking stops at the first character that cannot continue that
// form; what was taken must be a complete number whose size a double holds (a number too large
// is text that is not a value; a very small one rounds towards 0 like any other). Its value is
// strtod's on the characters taken. Every value read must equal the reference bit for bit, the
// count must match, and so must the reason for stopping.
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "acquisition/SignalFile.h"

namespace {

struct Reference {
  std::vector<double> values;
  bool stoppedAtInvalid = false;
};

bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Reference parse(const std::string& text) {
  Reference ref;
  std::size_t at = 0;
  for (;;) {
    while (at < text.size() && isSeparator(text[at])) ++at;
    if (at == text.size()) return ref;

    std::string taken;
    if (text[at] == '+' || text[at] == '-') taken += text[at++];
    bool mantissaDigit = false;
    bool point = false;
    while (at < text.size() && (isDigit(text[at]) || (text[at] == '.' && !point))) {
      if (text[at] == '.') point = true;
      else mantissaDigit = true;
      taken += text[at++];
    }
    bool exponentComplete = true;
    if (mantissaDigit && at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
      taken += text[at++];
      if (at < text.size() && (text[at] == '+' || text[at] == '-')) taken += text[at++];
      exponentComplete = false;
      while (at < text.size() && isDigit(text[at])) {
        exponentComplete = true;
        taken += text[at++];
      }
    }
    if (!mantissaDigit || !exponentComplete) break;

    char* end = nullptr;
    const double value = std::strtod(taken.c_str(), &end);
    if (end != taken.c_str() + taken.size()) std::abort();  // the reference itself is wrong
    if (std::isinf(value)) break;
    ref.values.push_back(value);
  }
  ref.stoppedAtInvalid = true;
  return ref;
}

[[noreturn]] void finding(const char* what, std::size_t index) {
  std::fprintf(stderr, "fuzz_signal_file: %s (value %zu, counted from 1)\n", what, index + 1);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Reference expected = parse(text);

  // As the generator opens it: a text stream in the classic locale.
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  const acquisition::SignalValues read = acquisition::readSignalFile(in);

  const std::size_t common = std::min(read.values.size(), expected.values.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (std::memcmp(&read.values[i], &expected.values[i], sizeof(double)) != 0) finding("value differs", i);
  }
  if (read.values.size() != expected.values.size()) finding("count differs at", common);
  if (read.stoppedAtInvalid != expected.stoppedAtInvalid) finding("end differs after", common);
  return 0;
}
