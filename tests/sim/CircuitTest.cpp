// The circuits' responses to steps of DAC output B, against their closed forms,
// sampled on the virtual clock (--no-wait) and in the other time modes; and the
// circuits refused.
#include "SpiRequests.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <numbers>
#include <tuple>

namespace {

struct RcCase {
  double tauMs;
};
void PrintTo(const RcCase& c, std::ostream* os) { *os << "tau " << c.tauMs << " ms"; }

class RcCircuit : public Fixture, public ::testing::WithParamInterface<RcCase> {};

// Output B: gain 1, on, code 4000 = 2.0 V; then code 0.
const std::vector<std::uint8_t> kBTwoVolts = {0xBF, 0xA0};
const std::vector<std::uint8_t> kBZero = {0xB0, 0x00};
constexpr double kHigh = 2.0;
constexpr unsigned kSampleMicros = 500;
constexpr int kSamples = 60;
constexpr int kStepDownSample = 20;  // output B back to 0 V before this sample

TEST_P(RcCircuit, StepResponseFollowsTheFormula) {
  const double tau = GetParam().tauMs * 1e-3;
  configure("--no-wait --circuit rc:" + std::to_string(GetParam().tauMs));
  const int dac = openNode(kDacNode);
  const int adc = openNode(kAdcNode);
  ASSERT_GE(dac, 0);
  ASSERT_GE(adc, 0);
  ASSERT_EQ(transfer(dac, kBTwoVolts, false).result, 2);  // at t = 0
  const double tDown = kStepDownSample * kSampleMicros * 1e-6;
  const double atDown = kHigh * (1.0 - std::exp(-tDown / tau));
  for (int i = 0; i < kSamples; ++i) {
    if (i == kStepDownSample) {
      ASSERT_EQ(transfer(dac, kBZero, false).result, 2);
    }
    ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
    ::usleep(kSampleMicros);
  }
  const auto log = transfers();
  int sample = 0;
  for (const auto& e : log) {
    if (e.get("node") != "spidev0.0") continue;
    const double t = sample * kSampleMicros * 1e-6;
    const double expected = t < tDown ? kHigh * (1.0 - std::exp(-t / tau)) : atDown * std::exp(-(t - tDown) / tau);
    EXPECT_NEAR(std::stod(e.get("volts_in")), expected, 1e-6) << "sample " << sample << " tau " << tau;
    const double code = static_cast<double>(*e.number("code"));
    EXPECT_NEAR(code, std::floor(expected / kAdcStep), 1.0) << "sample " << sample;
    ++sample;
  }
  EXPECT_EQ(sample, kSamples);
}

INSTANTIATE_TEST_SUITE_P(TimeConstants, RcCircuit, ::testing::Values(RcCase{1.0}, RcCase{5.0}, RcCase{20.0}));

// Second-order sections, tf: and cascades. Output B steps to kFirstVolts at t = 0
// and to kSecondVolts at kSecondStepMicros; conversions at uneven instants, some
// of them at the very time of the second step. The circuit's output then is
// kFirstVolts s(t) + (kSecondVolts - kFirstVolts) s(t - t2), s the unit step response.
using StepResponse = std::function<double(double t)>;  // t in s, 0 before t = 0

struct LinearCase {
  const char* name;
  std::string circuit;
  StepResponse step;
};
void PrintTo(const LinearCase& c, std::ostream* os) { *os << c.name; }

constexpr double kFirstVolts = 4000 * kDacStep;   // 2.0 V
constexpr double kSecondVolts = 1000 * kDacStep;  // 0.5 V
const std::vector<std::uint8_t> kBFirst = {0xBF, 0xA0};
const std::vector<std::uint8_t> kBSecond = {0xB3, 0xE8};
constexpr unsigned kSecondStepMicros = 23417;
// Pauses between conversions, us: the second step falls after the seventh.
const std::vector<unsigned> kPausesMicros = {37, 211, 1009, 2503, 4999, 7333, 7325, 0, 1, 613, 3889, 12007, 20011, 50023};

double omega(double f0) { return 2.0 * std::numbers::pi * f0; }

// The unit step response of w^2 / (s^2 + (w/Q) s + w^2), for each kind of damping.
double lowpassStep(double f0, double q, double t) {
  if (t < 0.0) return 0.0;
  const double w = omega(f0);
  const double z = 1.0 / (2.0 * q);
  if (z < 1.0) {
    const double wd = w * std::sqrt(1.0 - z * z);
    return 1.0 - std::exp(-z * w * t) * (std::cos(wd * t) + z * w / wd * std::sin(wd * t));
  }
  if (z == 1.0) return 1.0 - (1.0 + w * t) * std::exp(-w * t);
  const double r = w * std::sqrt(z * z - 1.0);
  const double p1 = z * w - r;
  const double p2 = z * w + r;
  return 1.0 - (p2 * std::exp(-p1 * t) - p1 * std::exp(-p2 * t)) / (p2 - p1);
}

// s^2 / (...): the step response is the impulse response of s / (...).
double highpassStep(double f0, double q, double t) {
  if (t < 0.0) return 0.0;
  const double w = omega(f0);
  const double z = 1.0 / (2.0 * q);
  const double wd = w * std::sqrt(1.0 - z * z);
  return std::exp(-z * w * t) * (std::cos(wd * t) - z * w / wd * std::sin(wd * t));
}

// (w/Q) s / (...), underdamped.
double bandpassStep(double f0, double q, double t) {
  if (t < 0.0) return 0.0;
  const double w = omega(f0);
  const double z = 1.0 / (2.0 * q);
  const double wd = w * std::sqrt(1.0 - z * z);
  return w / q / wd * std::exp(-z * w * t) * std::sin(wd * t);
}

// The step response of B(s) / (a0 prod (s - p_i)) with distinct poles, from its
// residues: D + sum r_i (e^{p_i t} - 1) / p_i.
double stepFromPoles(const std::vector<double>& num, double a0, const std::vector<std::complex<double>>& poles, double t) {
  if (t < 0.0) return 0.0;
  double y = num.size() == poles.size() + 1 ? num.front() / a0 : 0.0;
  std::complex<double> sum = 0.0;
  for (std::size_t i = 0; i < poles.size(); ++i) {
    std::complex<double> n = 0.0;
    for (const double b : num) n = n * poles[i] + b;
    std::complex<double> d = a0;
    for (std::size_t j = 0; j < poles.size(); ++j) {
      if (j != i) d *= poles[i] - poles[j];
    }
    sum += n / d * (std::exp(poles[i] * t) - 1.0) / poles[i];
  }
  return y + sum.real();
}

std::vector<std::complex<double>> secondOrderPoles(double f0, double q) {
  const double w = omega(f0);
  const double z = 1.0 / (2.0 * q);
  const double wd = w * std::sqrt(1.0 - z * z);
  return {{-z * w, wd}, {-z * w, -wd}};
}

// Butterworth poles of order n at f0, and the denominator's coefficients as text.
std::vector<std::complex<double>> butterworthPoles(int n, double f0) {
  std::vector<std::complex<double>> poles;
  for (int k = 0; k < n; ++k) {
    poles.push_back(std::polar(omega(f0), std::numbers::pi * (2.0 * k + n + 1) / (2.0 * n)));
  }
  return poles;
}
std::string coefficientsOf(const std::vector<std::complex<double>>& poles) {
  std::vector<std::complex<double>> c = {1.0};
  for (const auto& p : poles) {
    c.push_back(0.0);
    for (std::size_t i = c.size() - 1; i > 0; --i) c[i] -= p * c[i - 1];
  }
  std::string text;
  for (const auto& v : c) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", v.real());
    text += (text.empty() ? "" : ",") + std::string(buffer);
  }
  return text;
}

std::vector<LinearCase> linearCases() {
  const auto butter4 = butterworthPoles(4, 30.0);
  const double w4 = std::pow(omega(30.0), 4.0);
  std::vector<std::complex<double>> cascade = secondOrderPoles(50.0, 0.707);
  cascade.push_back(-1.0 / 0.003);
  const double wc = omega(50.0) * omega(50.0) / 0.003;
  std::vector<std::complex<double>> zeroPoles = {-1.0 / 0.0011, -1.0 / 0.004};
  return {
      {"lowpass2_resonant", "lowpass2:20,5", [](double t) { return lowpassStep(20, 5, t); }},
      {"lowpass2_butterworth", "lowpass2:100,0.7071", [](double t) { return lowpassStep(100, 0.7071, t); }},
      {"lowpass2_critical", "lowpass2:80,0.5", [](double t) { return lowpassStep(80, 0.5, t); }},
      {"lowpass2_overdamped", "lowpass2:60,0.3", [](double t) { return lowpassStep(60, 0.3, t); }},
      {"highpass2", "highpass2:40,2", [](double t) { return highpassStep(40, 2, t); }},
      {"bandpass2", "bandpass2:70,1.5", [](double t) { return bandpassStep(70, 1.5, t); }},
      {"notch2", "notch2:55,0.8", [](double t) { return t < 0.0 ? 0.0 : 1.0 - bandpassStep(55, 0.8, t); }},
      {"tf_first_order", "tf:1;0.005,1", [](double t) { return t < 0.0 ? 0.0 : 1.0 - std::exp(-t / 0.005); }},
      {"tf_with_zero", "tf:0.0022,1.5;4.4e-6,0.0051,1",
       [zeroPoles](double t) { return stepFromPoles({0.0022, 1.5}, 4.4e-6, zeroPoles, t); }},
      {"tf_butterworth4", "tf:" + std::to_string(w4) + ";" + coefficientsOf(butter4),
       [butter4, w4](double t) { return stepFromPoles({w4}, 1.0, butter4, t); }},
      {"cascade_lowpass2_rc", "lowpass2:50,0.707+rc:3",
       [cascade, wc](double t) { return stepFromPoles({wc}, 1.0, cascade, t); }},
      {"cascade_gain", "tf:3;2+rc:1.5+tf:1e+0;1",
       [](double t) { return t < 0.0 ? 0.0 : 1.5 * (1.0 - std::exp(-t / 0.0015)); }},
  };
}

class LinearCircuit : public Fixture, public ::testing::WithParamInterface<LinearCase> {};

TEST_P(LinearCircuit, StepResponseAtUnevenInstantsFollowsTheClosedForm) {
  const LinearCase& c = GetParam();
  configure("--no-wait --circuit " + c.circuit);
  const int dac = openNode(kDacNode);
  const int adc = openNode(kAdcNode);
  ASSERT_GE(dac, 0);
  ASSERT_GE(adc, 0);
  ASSERT_EQ(transfer(dac, kBFirst, false).result, 2);  // at t = 0
  std::vector<double> times;
  unsigned now = 0;
  bool stepped = false;
  for (const unsigned pause : kPausesMicros) {
    if (!stepped && now >= kSecondStepMicros) {
      ASSERT_EQ(now, kSecondStepMicros);
      ASSERT_EQ(transfer(dac, kBSecond, false).result, 2);
      stepped = true;
    }
    ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
    times.push_back(now * 1e-6);
    ::usleep(pause);
    now += pause;
  }
  ASSERT_TRUE(stepped);
  const double t2 = kSecondStepMicros * 1e-6;
  std::size_t i = 0;
  for (const auto& e : transfers()) {
    if (e.get("node") != "spidev0.0") continue;
    ASSERT_LT(i, times.size());
    const double t = times[i];
    const double expected = kFirstVolts * c.step(t) + (kSecondVolts - kFirstVolts) * c.step(t - t2);
    EXPECT_NEAR(std::stod(e.get("circuit_out")), expected, 2e-6) << "t " << t;
    EXPECT_EQ(e.get("volts_in"), e.get("circuit_out")) << "t " << t;
    // The converter clips what lies outside its range.
    const double ideal = std::clamp(std::floor(expected / kAdcStep), 0.0, 4095.0);
    EXPECT_NEAR(static_cast<double>(*e.number("code")), ideal, 1.0) << "t " << t;
    ++i;
  }
  EXPECT_EQ(i, times.size());
}

INSTANTIATE_TEST_SUITE_P(Sections, LinearCircuit, ::testing::ValuesIn(linearCases()),
                         [](const ::testing::TestParamInfo<LinearCase>& info) { return std::string(info.param.name); });

// The same steps in the other time modes, where the instants are the Pi's or the
// host's: the expected output comes from the logged times of both writes and each
// conversion. The log keeps whole nanoseconds (truncated), so each true instant lies
// within 1 ns after its logged one, and the output lies between the closed form's
// values at the corners of those intervals. The call cost is set to 0: the exchange
// then happens at the call's logged start (with a cost it comes that much later).
struct TimeMode {
  const char* name;
  const char* options;
  bool uneven;  // the cost model moves the instants off the nominal pauses
};
const TimeMode kTimeModes[] = {
    {"pi_virtual", "--no-wait --timing pi --call-cost 0", true},
    {"scaled", "--speed 20", false},
    {"pi_scaled", "--speed 20 --timing pi --call-cost 0", true},
};

class LinearCircuitTimeModes : public Fixture,
                               public ::testing::WithParamInterface<std::tuple<LinearCase, TimeMode>> {};

TEST_P(LinearCircuitTimeModes, StepResponseAtTheLoggedInstantsFollowsTheClosedForm) {
  const auto& [c, mode] = GetParam();
  configure(std::string(mode.options) + " --circuit " + c.circuit);
  const int dac = openNode(kDacNode);
  const int adc = openNode(kAdcNode);
  ASSERT_GE(dac, 0);
  ASSERT_GE(adc, 0);
  ASSERT_EQ(transfer(dac, kBFirst, false).result, 2);
  constexpr std::size_t kSecondStepBefore = 7;  // after the first seven pauses, as above
  for (std::size_t i = 0; i < kPausesMicros.size(); ++i) {
    if (i == kSecondStepBefore) {
      ASSERT_EQ(transfer(dac, kBSecond, false).result, 2);
    }
    ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
    ::usleep(kPausesMicros[i]);
  }
  std::vector<double> writes;
  std::vector<simlog::Entry> conversions;
  for (const auto& e : transfers()) {
    if (e.get("node") == "spidev0.1") writes.push_back(std::stod(e.get("t")));
    if (e.get("node") == "spidev0.0") conversions.push_back(e);
  }
  ASSERT_EQ(writes.size(), 2U);
  ASSERT_EQ(conversions.size(), kPausesMicros.size());
  constexpr double kResolution = 1e-9;
  bool offNominal = false;
  double nominal = std::stod(conversions.front().get("t"));
  for (std::size_t i = 0; i < conversions.size(); ++i) {
    const double t = std::stod(conversions[i].get("t"));
    if (std::abs(t - nominal) > 2 * kResolution) offNominal = true;
    nominal += kPausesMicros[i] * 1e-6;
    double low = INFINITY;
    double high = -INFINITY;
    for (const double dc : {0.0, kResolution}) {
      for (const double d1 : {0.0, kResolution}) {
        for (const double d2 : {0.0, kResolution}) {
          const double y = kFirstVolts * c.step(t + dc - writes[0] - d1) +
                           (kSecondVolts - kFirstVolts) * c.step(t + dc - writes[1] - d2);
          low = std::min(low, y);
          high = std::max(high, y);
        }
      }
    }
    const double out = std::stod(conversions[i].get("circuit_out"));
    EXPECT_GE(out, low - 2e-6) << "t " << t;
    EXPECT_LE(out, high + 2e-6) << "t " << t;
    // The code of that output (the log's six decimals of it may cross a step's edge).
    const double ideal = std::clamp(std::floor(out / kAdcStep), 0.0, 4095.0);
    EXPECT_NEAR(static_cast<double>(*conversions[i].number("code")), ideal, 1.0) << "t " << t;
  }
  if (mode.uneven) {
    EXPECT_TRUE(offNominal) << "the cost model left every instant at its nominal time";
  }
}

INSTANTIATE_TEST_SUITE_P(Sections, LinearCircuitTimeModes,
                         ::testing::Combine(::testing::ValuesIn(linearCases()), ::testing::ValuesIn(kTimeModes)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// --bias: the circuit's reference node at V. The circuit sees output B - V and channel 1
// reads V + its output, so by linearity a biased circuit reads V (1 - H(0)) more than the
// same circuit without a bias, at every instant: before the first write (at rest for
// output B's 0 V held for ever), and after each step. The closed forms above give the rest.
struct BiasCase {
  const char* name;
  std::string circuit;
  double bias;
  double dcGain;  // H(0)
  StepResponse step;
};
void PrintTo(const BiasCase& c, std::ostream* os) { *os << c.name; }

double unitStep(double t) { return t < 0.0 ? 0.0 : 1.0; }

std::vector<BiasCase> biasCases() {
  return {
      {"highpass2_mid", "highpass2:40,2", 1.65, 0.0, [](double t) { return highpassStep(40, 2, t); }},
      {"highpass2_none", "highpass2:40,2", 0.0, 0.0, [](double t) { return highpassStep(40, 2, t); }},
      {"bandpass2_low", "bandpass2:70,1.5", 1.0, 0.0, [](double t) { return bandpassStep(70, 1.5, t); }},
      {"lowpass2_high", "lowpass2:20,5", 2.5, 1.0, [](double t) { return lowpassStep(20, 5, t); }},
      {"rc_mid", "rc:5", 1.65, 1.0, [](double t) { return t < 0.0 ? 0.0 : 1.0 - std::exp(-t / 0.005); }},
      {"cascade_gain", "tf:3;2+rc:1.5", 0.5, 1.5,
       [](double t) { return t < 0.0 ? 0.0 : 1.5 * (1.0 - std::exp(-t / 0.0015)); }},
      {"wire_mid", "wire", 1.65, 1.0, unitStep},
  };
}

class BiasedCircuit : public Fixture, public ::testing::WithParamInterface<BiasCase> {};

TEST_P(BiasedCircuit, ReadsTheBiasPlusTheResponseToTheInputAgainstIt) {
  const BiasCase& c = GetParam();
  configure("--no-wait --bias " + std::to_string(c.bias) + " --circuit " + c.circuit);
  const int dac = openNode(kDacNode);
  const int adc = openNode(kAdcNode);
  ASSERT_GE(dac, 0);
  ASSERT_GE(adc, 0);
  constexpr unsigned kFirstWriteMicros = 1000;
  // Two conversions before any write: at rest, and still at rest a millisecond later.
  ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
  ::usleep(kFirstWriteMicros);
  ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
  ASSERT_EQ(transfer(dac, kBFirst, false).result, 2);
  std::vector<double> times = {0.0, kFirstWriteMicros * 1e-6};
  unsigned now = kFirstWriteMicros;
  bool stepped = false;
  for (const unsigned pause : kPausesMicros) {
    if (!stepped && now >= kFirstWriteMicros + kSecondStepMicros) {
      ASSERT_EQ(transfer(dac, kBSecond, false).result, 2);
      stepped = true;
    }
    ASSERT_EQ(transfer(adc, {0x01, 0x80, 0x00}).result, 3);
    times.push_back(now * 1e-6);
    ::usleep(pause);
    now += pause;
  }
  ASSERT_TRUE(stepped);
  const double t1 = kFirstWriteMicros * 1e-6;
  const double t2 = (kFirstWriteMicros + kSecondStepMicros) * 1e-6;  // as the times above, to the bit
  const double atRest = c.bias * (1.0 - c.dcGain);
  std::size_t i = 0;
  for (const auto& e : transfers()) {
    if (e.get("node") != "spidev0.0") continue;
    ASSERT_LT(i, times.size());
    const double t = times[i];
    // The second conversion comes at the first write's time but before it.
    const double expected = i < 2 ? atRest
                                  : atRest + kFirstVolts * c.step(t - t1) + (kSecondVolts - kFirstVolts) * c.step(t - t2);
    EXPECT_NEAR(std::stod(e.get("circuit_out")), expected, 2e-6) << "t " << t;
    const double ideal = std::clamp(std::floor(expected / kAdcStep), 0.0, 4095.0);
    EXPECT_NEAR(static_cast<double>(*e.number("code")), ideal, 1.0) << "t " << t;
    ++i;
  }
  EXPECT_EQ(i, times.size());
}

INSTANTIATE_TEST_SUITE_P(Biases, BiasedCircuit, ::testing::ValuesIn(biasCases()),
                         [](const ::testing::TestParamInfo<BiasCase>& info) { return std::string(info.param.name); });

// A circuit that blocks DC, driven by a sine around 2.0 V: with a bias its output swings
// around the bias, whatever the sine's offset, inside the ADC's range; without one the
// lower half of every swing reads code 0.
struct CentreCase {
  const char* circuit;
  double bias;
};
void PrintTo(const CentreCase& c, std::ostream* os) { *os << c.circuit << " bias " << c.bias; }

class BiasCentres : public Fixture, public ::testing::WithParamInterface<CentreCase> {};

TEST_P(BiasCentres, DcBlockingCircuitSwingsAroundTheBias) {
  const CentreCase& c = GetParam();
  configure("--no-wait --bias " + std::to_string(c.bias) + " --circuit " + c.circuit);
  const int dac = openNode(kDacNode);
  const int adc = openNode(kAdcNode);
  ASSERT_GE(dac, 0);
  ASSERT_GE(adc, 0);
  constexpr double kOffset = 2.0;
  constexpr double kAmplitude = 0.5;
  constexpr double kToneHz = 20.0;
  constexpr int kValues = 2000;     // one a millisecond: 40 cycles
  constexpr int kSettled = 1000;    // the first 20 cycles let the step to the offset pass
  std::vector<double> codes;
  for (int k = 0; k < kValues; ++k) {
    // Gain 2: code k sets k mV.
    const auto mv = static_cast<unsigned>(std::lround(1000.0 * (kOffset + kAmplitude * std::sin(2.0 * std::numbers::pi * kToneHz * k * 1e-3))));
    ASSERT_EQ(transfer(dac, {static_cast<std::uint8_t>(0x90 | (mv >> 8)), static_cast<std::uint8_t>(mv & 0xFF)}, false).result, 2);
    ::usleep(500);
    const Reply r = transfer(adc, {0x01, 0x80, 0x00});
    ASSERT_EQ(r.result, 3);
    if (k >= kSettled) codes.push_back(((r.rx[1] & 0x0F) << 8) | r.rx[2]);
    ::usleep(500);
  }
  const auto [low, high] = std::minmax_element(codes.begin(), codes.end());
  const auto atZero = std::count(codes.begin(), codes.end(), 0.0);
  if (c.bias == 0.0) {
    EXPECT_GT(atZero, static_cast<long>(codes.size() / 3)) << "codes " << *low << " .. " << *high;
    return;
  }
  double mean = 0.0;
  for (const double code : codes) mean += code;
  mean /= static_cast<double>(codes.size());
  // Whole cycles: the mean is H(0) x the offset against the bias (0) plus the bias, up
  // to half a code of truncation.
  EXPECT_NEAR(mean * kAdcStep, c.bias - kAdcStep / 2, 1.5 * kAdcStep);
  EXPECT_GT(*low, 8.0);
  EXPECT_LT(*high, 4095.0 - 8.0);
  // The swing is the circuit's, not clipped: at least half the amplitude's 2 x 0.5 V.
  EXPECT_GT((*high - *low) * kAdcStep, kAmplitude);
}

INSTANTIATE_TEST_SUITE_P(Biases, BiasCentres,
                         ::testing::Values(CentreCase{"highpass2:10,0.7", 1.65}, CentreCase{"bandpass2:20,2", 1.65},
                                           CentreCase{"highpass2:10,0.7", 1.2}, CentreCase{"bandpass2:20,2", 2.4},
                                           CentreCase{"highpass2:10,0.7", 0.0}, CentreCase{"bandpass2:20,2", 0.0}));

class Circuits : public Fixture {};

TEST_F(Circuits, OpenCircuitIgnoresTheDac) {
  configure("--no-wait --circuit open --open-volts 0.5");
  const int dac = openNode(kDacNode);
  const int adc = openNode(kAdcNode);
  ASSERT_EQ(transfer(dac, kBTwoVolts, false).result, 2);
  const Reply r = transfer(adc, {0x01, 0x80, 0x00});
  // 0.5 V / (3.3 V / 4096) = 620.6
  EXPECT_EQ(((r.rx[1] & 0x0F) << 8) | r.rx[2], 620);
}

TEST_F(Circuits, ConfigureStartsTheCircuitAndOutputsAnew) {
  configure("--no-wait --circuit wire");
  const int dac = openNode(kDacNode);
  const int adc = openNode(kAdcNode);
  ASSERT_EQ(transfer(dac, kBTwoVolts, false).result, 2);
  configure("--no-wait --circuit rc:1");
  // The descriptors stay valid; output B is back at 0 V, so is the capacitor.
  const Reply r = transfer(adc, {0x01, 0x80, 0x00});
  ASSERT_EQ(r.result, 3);
  EXPECT_EQ(((r.rx[1] & 0x0F) << 8) | r.rx[2], 0);
}

// Each bad circuit: refused with one line that names what is wrong.
struct BadCircuit {
  const char* value;
  const char* says;
};
const BadCircuit kBadCircuits[] = {
    {"lowpass2:abc,1", "lowpass2:F0_HZ,Q: 'abc' is not a number"},
    {"lowpass2:100", "lowpass2:F0_HZ,Q needs two numbers"},
    {"highpass2:100,1,2", "highpass2:F0_HZ,Q needs two numbers"},
    {"bandpass2:,1", "bandpass2:F0_HZ,Q has an empty entry"},
    {"notch2:", "notch2:F0_HZ,Q is empty"},
    {"lowpass2:0,1", "needs F0_HZ above 0 Hz"},
    {"lowpass2:-5,1", "needs F0_HZ above 0 Hz"},
    {"highpass2:50,0", "needs Q above 0"},
    {"notch2:50,-0.7", "needs Q above 0"},
    {"lowpass2:nan,1", "'nan' is not a number"},
    {"lowpass2:1e400,1", "'1e400' is neither 0 nor of a magnitude from 1e-300 to 1e300"},
    {"tf:1;1e-400,1", "the denominator: '1e-400' is neither 0 nor of a magnitude from 1e-300 to 1e300"},
    {"tf:1e-310;1,1", "the numerator: '1e-310' is neither 0"},
    {"tf:1;+1,+1", ""},  // signs, not a cascade
    {"tf:+2;+.5,1+rc:+1", ""},
    // Poles and zeros beyond what the realisation holds, which read NaN or 0 V.
    {"lowpass2:1e-200,1", "lowpass2:F0_HZ,Q has a pole outside 1e-6 to 1e9 rad/s"},
    {"lowpass2:1e20,1", "lowpass2:F0_HZ,Q has a pole outside"},
    {"lowpass2:1,1e-12", "lowpass2:F0_HZ,Q has a pole outside"},
    {"tf:1;1e300,1e-300", "tf:B;A has a pole outside"},
    {"tf:1e300;1e-300,1", "tf:B;A has a pole outside"},
    {"tf:1;1e-100,1", "tf:B;A has a pole outside"},
    {"tf:1;1e-20,1", "tf:B;A has a pole outside"},
    {"tf:1e-20,1;1,1", "tf:B;A has a zero outside 1e-6 to 1e9 rad/s"},
    {"rc:1e-7", "rc:TAU_MS has a pole outside"},
    {"rc:1+tf:1;1e-20,1", "element 2 of the cascade 'tf:1;1e-20,1': tf:B;A has a pole outside"},
    // At the ends of the range: taken.
    {"rc:1e9", ""},
    {"rc:1e-6", ""},
    {"tf:1e3;1,1e9,1e3", ""},  // poles at 1e9 and 1e-6 rad/s
    {"highpass2:1e-3,1", ""},  // zeros at 0
    {"lowpass2:0x10,1", "'0x10' is not a number"},
    {"tf:1;inf,1", "'inf' is not a number"},
    {"tf:1,2", "separated by one ';'"},
    {"tf:1;2;3", "separated by one ';'"},
    {"tf:;1,1", "the numerator is empty"},
    {"tf:1;", "the denominator is empty"},
    {"tf:1;1,,1", "the denominator has an empty entry"},
    {"tf:1;1,x", "the denominator: 'x' is not a number"},
    {"tf:1,2,3;1,1", "improper: the numerator's degree 2 is above the denominator's 1"},
    {"tf:1;0,1,1", "the denominator's leading coefficient is 0"},
    {"tf:0,1;1,1", "the numerator's leading coefficient is 0"},
    {"tf:1;1,-1", "unstable"},
    {"tf:1;1,0", "unstable"},
    {"tf:1;1,0,1", "unstable"},
    {"tf:1;-1,-2,-1", ""},  // the same polynomial as (s + 1)^2 times -1: stable
    {"tf:1;1,1,2,3", "unstable"},
    {"tf:1;1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1", "degree 17 is above 16"},
    {"lowpass2:1,1+lowpass2:1,1+lowpass2:1,1+lowpass2:1,1+lowpass2:1,1+lowpass2:1,1+lowpass2:1,1+lowpass2:1,1+rc:1",
     "the cascade's order 17 is above 16"},
    {"lowpass2:100,0.7+", "element 2 of the cascade is empty"},
    {"+rc:1", "element 1 of the cascade is empty"},
    {"rc:1++rc:2", "element 2 of the cascade is empty"},
    {"rc:1+rc:0", "element 2 of the cascade 'rc:0': rc:TAU_MS needs a time constant above 0 ms"},
    {"rc:1+wire", "element 2 of the cascade 'wire': unknown element"},
    {"lowpass3:10,1", "open, wire, rc:TAU_MS, lowpass2:F0_HZ,Q"},
};

TEST_F(Circuits, BadLinearCircuitsAreRefusedWithWhatIsWrong) {
  for (const BadCircuit& c : kBadCircuits) {
    const std::string option = std::string("--circuit ") + c.value;
    ::testing::internal::CaptureStderr();
    const int result = boardsim_configure(option.c_str());
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (*c.says == '\0') {
      EXPECT_EQ(result, 0) << c.value << ": " << err;
      continue;
    }
    EXPECT_EQ(result, -1) << c.value;
    EXPECT_EQ(err.rfind(std::string("boardsim: bad value for --circuit: '") + c.value + "' (", 0), 0U) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.value << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST_F(Circuits, BadCircuitsAreRefusedAndTheOldOneStays) {
  configure("--no-wait --open-volts 1.65");
  for (const char* bad : {"--circuit rc:", "--circuit rc:abc", "--circuit rc:0", "--circuit rc:-2",
                          "--circuit tf:1;1,-1", "--circuit lowpass2:0,1", "--circuit rc:1+",
                          "--circuit codes:", "--circuit codes:/nonexistent/codes.txt", "--circuit short",
                          "--open-volts x", "--speed 0", "--noise -1", "--no-wait --speed 2", "--bogus"}) {
    EXPECT_EQ(boardsim_configure(bad), -1) << bad;
  }
  const auto path = dir_ / "bad-codes.txt";
  std::ofstream(path) << "1 2 4096\n";
  EXPECT_EQ(boardsim_configure(("--circuit codes:" + path.string()).c_str()), -1);
  std::ofstream(path) << "\n";
  EXPECT_EQ(boardsim_configure(("--circuit codes:" + path.string()).c_str()), -1) << "no code";
  const int adc = openNode(kAdcNode);
  const Reply r = transfer(adc, {0x01, 0x80, 0x00});
  EXPECT_EQ(((r.rx[1] & 0x0F) << 8) | r.rx[2], 2048);
}

}  // namespace
