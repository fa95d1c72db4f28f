#include "CircuitText.h"

#include "Numbers.h"

#include <Eigen/Core>
#include <unsupported/Eigen/Polynomials>

#include <cmath>
#include <cstdlib>
#include <numbers>

namespace boardsim {
namespace {

constexpr double kSecondsPerMilli = 1e-3;
// The magnitudes a coefficient may have, besides 0.
constexpr double kMinCoefficient = 1e-300;
constexpr double kMaxCoefficient = 1e300;
// The magnitudes of poles and zeros (other than zeros at 0) that the realisation holds
// accurately, in rad/s, with a relative margin for rounding at the ends.
constexpr double kMinRootRadPerSecond = 1e-6;
constexpr double kMaxRootRadPerSecond = 1e9;
constexpr double kRootMargin = 1e-9;
// exp() of more than this overflows.
constexpr double kMaxExponent = 700.0;

struct Parsed {
  std::vector<double> values;
  std::string error;
};

// A comma-separated list of finite numbers; `what` names it in the error.
Parsed parseList(const std::string& text, const std::string& what) {
  Parsed p;
  if (text.empty()) {
    p.error = what + " is empty";
    return p;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item.empty()) {
      p.error = what + " has an empty entry";
      return p;
    }
    // Plain decimals only (no blanks, hex, inf or nan), as the tools read them too.
    const bool decimal = item.find_first_not_of("0123456789+-.eE") == std::string::npos;
    char* end = nullptr;
    const double v = decimal ? std::strtod(item.c_str(), &end) : 0.0;
    if (!decimal || end == item.c_str() || *end != '\0') {
      p.error = what + ": '" + item + "' is not a number";
      return p;
    }
    // What overflows, and a nonzero number that reads as 0 or below the normal range.
    const bool nonzero = item.substr(0, item.find_first_of("eE")).find_first_of("123456789") != std::string::npos;
    const double magnitude = std::fabs(v);
    if (!(magnitude <= kMaxCoefficient) || (nonzero && !(magnitude >= kMinCoefficient))) {
      p.error = what + ": '" + item + "' is neither 0 nor of a magnitude from 1e-300 to 1e300";
      return p;
    }
    p.values.push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return p;
}

// "1e+3" holds a '+' that does not join two elements.
bool isExponentSign(const std::string& text, std::size_t plus) {
  if (plus < 2 || plus + 1 >= text.size()) return false;
  const char e = text[plus - 1];
  const char before = text[plus - 2];
  const char after = text[plus + 1];
  return (e == 'e' || e == 'E') && ((before >= '0' && before <= '9') || before == '.') &&
         ((after >= '0' && after <= '9') || after == '.');
}

// So does the sign of a number that begins a value or an entry: "tf:1;+1,+1".
bool isNumberSign(const std::string& text, std::size_t plus) {
  if (plus == 0 || plus + 1 >= text.size()) return false;
  const char before = text[plus - 1];
  const char after = text[plus + 1];
  return (before == ':' || before == ';' || before == ',') && ((after >= '0' && after <= '9') || after == '.');
}

std::vector<std::string> splitCascade(const std::string& text) {
  std::vector<std::string> elements;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && !isExponentSign(text, i) && !isNumberSign(text, i)) {
      elements.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  elements.push_back(text.substr(start));
  return elements;
}

struct SecondOrder {
  const char* name;
  // Numerator for w0 and Q; the denominator is s^2 + (w0/Q) s + w0^2 for all.
  std::vector<double> (*num)(double w0, double q);
};

const SecondOrder kSecondOrder[] = {
    {"lowpass2", [](double w0, double) { return std::vector<double>{w0 * w0}; }},
    {"highpass2", [](double, double) { return std::vector<double>{1.0, 0.0, 0.0}; }},
    {"bandpass2", [](double w0, double q) { return std::vector<double>{w0 / q, 0.0}; }},
    {"notch2", [](double w0, double) { return std::vector<double>{1.0, 0.0, w0 * w0}; }},
};

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Whether every root of the polynomial `a` (highest power first, a.front() != 0) has
// a magnitude within the realisation's range; roots at 0 count as within it when
// `zerosAtOrigin` (a numerator's). The polynomial is taken in p = s / w, w the
// geometric mean of the roots' magnitudes worked out in logarithms, so that no
// coefficient overflows however far the roots lie.
bool rootsInRange(std::vector<double> a, bool zerosAtOrigin) {
  if (zerosAtOrigin) {
    while (a.size() > 1 && a.back() == 0.0) a.pop_back();
  } else if (a.back() == 0.0) {
    return false;
  }
  const std::size_t n = a.size() - 1;
  if (n == 0) return true;
  const double logLead = std::log(std::fabs(a.front()));
  const double logW = (std::log(std::fabs(a.back())) - logLead) / static_cast<double>(n);
  // The monic polynomial in p, lowest power first.
  Eigen::VectorXd c(static_cast<Eigen::Index>(n + 1));
  for (std::size_t i = 0; i < n; ++i) {
    const double coefficient = a[n - i];
    if (coefficient == 0.0) {
      c(static_cast<Eigen::Index>(i)) = 0.0;
      continue;
    }
    const double exponent = std::log(std::fabs(coefficient)) - logLead + (static_cast<double>(i) - static_cast<double>(n)) * logW;
    if (exponent > kMaxExponent) return false;  // roots spread wider than any range holds
    const double sign = (coefficient > 0.0) == (a.front() > 0.0) ? 1.0 : -1.0;
    c(static_cast<Eigen::Index>(i)) = sign * std::exp(exponent);
  }
  c(static_cast<Eigen::Index>(n)) = 1.0;
  Eigen::PolynomialSolver<double, Eigen::Dynamic> solver;
  solver.compute(c);
  const double low = std::log(kMinRootRadPerSecond) - kRootMargin;
  const double high = std::log(kMaxRootRadPerSecond) + kRootMargin;
  for (Eigen::Index k = 0; k < solver.roots().size(); ++k) {
    const double magnitude = std::abs(solver.roots()(k));
    if (!(magnitude > 0.0) || !std::isfinite(magnitude)) return false;
    const double logMagnitude = std::log(magnitude) + logW;
    if (!(logMagnitude >= low && logMagnitude <= high)) return false;
  }
  return true;
}

// `usage` followed by what lies outside the range, or "" when the section is within it.
std::string rangeError(const std::string& usage, const CircuitSection& section) {
  if (!rootsInRange(section.den, false)) return usage + " has a pole outside 1e-6 to 1e9 rad/s";
  if (!rootsInRange(section.num, true)) return usage + " has a zero outside 1e-6 to 1e9 rad/s";
  return {};
}

// One element of a cascade; an error text, or empty with `out` set.
std::string parseElement(const std::string& text, CircuitSection& out) {
  if (text.empty()) return "no circuit given";
  if (startsWith(text, "rc:")) {
    const Parsed p = parseList(text.substr(3), "the time constant");
    if (!p.error.empty() || p.values.size() != 1 || !(p.values[0] > 0.0)) {
      return "rc:TAU_MS needs a time constant above 0 ms";
    }
    out.num = {1.0};
    out.den = {p.values[0] * kSecondsPerMilli, 1.0};
    return rangeError("rc:TAU_MS", out);
  }
  for (const SecondOrder& form : kSecondOrder) {
    const std::string prefix = std::string(form.name) + ":";
    if (!startsWith(text, prefix)) continue;
    const std::string usage = std::string(form.name) + ":F0_HZ,Q";
    const Parsed p = parseList(text.substr(prefix.size()), usage);
    if (!p.error.empty()) return p.error;
    if (p.values.size() != 2) return usage + " needs two numbers, F0_HZ and Q";
    const double f0 = p.values[0];
    const double q = p.values[1];
    if (!(f0 > 0.0)) return usage + " needs F0_HZ above 0 Hz";
    if (!(q > 0.0)) return usage + " needs Q above 0";
    const double w0 = 2.0 * std::numbers::pi * f0;
    if (!std::isfinite(w0 * w0)) return usage + ": F0_HZ is too large";
    out.num = form.num(w0, q);
    out.den = {1.0, w0 / q, w0 * w0};
    return rangeError(usage, out);
  }
  if (startsWith(text, "tf:")) {
    const std::string body = text.substr(3);
    const std::size_t semi = body.find(';');
    if (semi == std::string::npos || body.find(';', semi + 1) != std::string::npos) {
      return "tf:B;A needs the numerator's and the denominator's coefficients separated by one ';'";
    }
    const Parsed b = parseList(body.substr(0, semi), "tf:B;A: the numerator");
    if (!b.error.empty()) return b.error;
    const Parsed a = parseList(body.substr(semi + 1), "tf:B;A: the denominator");
    if (!a.error.empty()) return a.error;
    if (b.values.front() == 0.0) return "tf:B;A: the numerator's leading coefficient is 0";
    if (a.values.front() == 0.0) return "tf:B;A: the denominator's leading coefficient is 0";
    if (b.values.size() > a.values.size()) {
      return "tf:B;A is improper: the numerator's degree " + std::to_string(b.values.size() - 1) +
             " is above the denominator's " + std::to_string(a.values.size() - 1);
    }
    if (a.values.size() - 1 > kMaxCircuitOrder) {
      return "tf:B;A: the denominator's degree " + std::to_string(a.values.size() - 1) + " is above " +
             std::to_string(kMaxCircuitOrder);
    }
    if (!hurwitzStable(a.values)) return "tf:B;A is unstable: the denominator has a root with real part 0 or above";
    out.num = b.values;
    out.den = a.values;
    return rangeError("tf:B;A", out);
  }
  return "unknown element (rc:TAU_MS, lowpass2:F0_HZ,Q, highpass2:F0_HZ,Q, bandpass2:F0_HZ,Q, notch2:F0_HZ,Q or tf:B;A)";
}

}  // namespace

bool hurwitzStable(const std::vector<double>& a) {
  if (a.empty() || a.front() == 0.0) return false;
  const double sign = a.front() > 0.0 ? 1.0 : -1.0;
  // A stable polynomial has all coefficients of one sign, none 0.
  for (const double c : a) {
    if (!(c * sign > 0.0)) return false;
  }
  if (a.size() <= 2) return true;
  // The Routh array's first column stays positive exactly when every root lies in
  // the open left half-plane.
  std::vector<double> upper;
  std::vector<double> lower;
  for (std::size_t i = 0; i < a.size(); ++i) (i % 2 == 0 ? upper : lower).push_back(a[i] * sign);
  while (!lower.empty()) {
    if (!(lower.front() > 0.0)) return false;
    std::vector<double> next;
    for (std::size_t j = 0; j + 1 < upper.size(); ++j) {
      const double l = j + 1 < lower.size() ? lower[j + 1] : 0.0;
      next.push_back((lower.front() * upper[j + 1] - upper.front() * l) / lower.front());
    }
    upper = std::move(lower);
    lower = std::move(next);
  }
  return true;
}

bool looksLinear(const std::string& text) {
  if (splitCascade(text).size() > 1) return true;
  for (const char* name : {"rc:", "tf:"}) {
    if (startsWith(text, name)) return true;
  }
  for (const SecondOrder& form : kSecondOrder) {
    if (startsWith(text, std::string(form.name) + ":")) return true;
  }
  return false;
}

std::string parseLinearCircuit(const std::string& text, std::vector<CircuitSection>& sections) {
  const std::vector<std::string> elements = splitCascade(text);
  std::vector<CircuitSection> parsed;
  std::size_t order = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    CircuitSection section;
    const std::string error = parseElement(elements[i], section);
    if (!error.empty()) {
      if (elements.size() == 1) return error;
      const std::string which = "element " + std::to_string(i + 1) + " of the cascade";
      if (elements[i].empty()) return which + " is empty";
      return which + " '" + elements[i] + "': " + error;
    }
    order += section.den.size() - 1;
    parsed.push_back(std::move(section));
  }
  if (order > kMaxCircuitOrder) {
    return "the cascade's order " + std::to_string(order) + " is above " + std::to_string(kMaxCircuitOrder);
  }
  sections = std::move(parsed);
  return {};
}

}  // namespace boardsim
