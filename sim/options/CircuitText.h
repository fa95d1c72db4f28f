// The text of a linear circuit, as given to --circuit, checked and turned into
// transfer functions.
//
//   rc:TAU_MS                first-order low-pass, 1 / (tau s + 1)
//   lowpass2:F0_HZ,Q         w0^2 / (s^2 + (w0/Q) s + w0^2), w0 = 2 pi F0
//   highpass2:F0_HZ,Q        s^2 / (...)
//   bandpass2:F0_HZ,Q        (w0/Q) s / (...), gain 1 at F0
//   notch2:F0_HZ,Q           (s^2 + w0^2) / (...)
//   tf:B;A                   B(s) / A(s), coefficients highest power first, s in 1/s
//   X+Y+...                  a cascade: X drives Y, and so on
//
// Every section is proper and stable, with its poles and zeros (zeros at 0 aside) of
// magnitudes 1e-6 to 1e9 rad/s, which its realisation holds accurately; a coefficient
// is 0 or of magnitude 1e-300 to 1e300; a '+' right after ':', ';' or ',' is a
// number's sign. A cascade's order is at most kMaxCircuitOrder.
// Shared by the launcher and the library, which builds its model from the sections.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace boardsim {

// The highest order of a circuit: the length of its state vector.
inline constexpr std::size_t kMaxCircuitOrder = 16;

// One section's transfer function in s (time in seconds): coefficients highest
// power first, den.front() != 0, num.size() <= den.size().
struct CircuitSection {
  std::vector<double> num;
  std::vector<double> den;
};

// Parses `text` (the value of --circuit) as a linear circuit into `sections`, in
// the order the input passes them. Returns an empty string on success, otherwise
// what is wrong (one line, naming the element of a cascade), and leaves `sections`
// as it was.
std::string parseLinearCircuit(const std::string& text, std::vector<CircuitSection>& sections);

// Whether `text` starts like a linear circuit (one of the names above or a cascade),
// so that its errors are told in those terms.
bool looksLinear(const std::string& text);

// Whether every root of the polynomial (highest power first, a.front() != 0) has a
// negative real part (Routh-Hurwitz).
bool hurwitzStable(const std::vector<double>& a);

}  // namespace boardsim
