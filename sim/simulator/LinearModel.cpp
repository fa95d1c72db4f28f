#include "LinearModel.h"

#include <Eigen/Dense>
#include <unsupported/Eigen/MatrixFunctions>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

namespace boardsim {
namespace {

constexpr double kSecondsPerNano = 1e-9;

struct StateSpace {
  Eigen::MatrixXd a;
  Eigen::VectorXd b;
  Eigen::RowVectorXd c;
  double d = 1.0;
};

// A section in controllable canonical form. The companion matrix is formed in
// p = s / w, w the geometric mean of the poles' magnitudes, so that its entries
// are of order 1 whatever the section's frequency; then scaled back by w.
StateSpace realise(const CircuitSection& section) {
  const std::size_t n = section.den.size() - 1;
  const std::size_t m = section.num.size() - 1;
  const double lead = section.den.front();
  StateSpace s;
  if (n == 0) {
    s.a.resize(0, 0);
    s.b.resize(0);
    s.c.resize(0);
    s.d = section.num.front() / lead;
    return s;
  }
  // alpha[i], beta[i]: coefficients of s^i, the denominator made monic.
  std::vector<double> alpha(n + 1, 0.0);
  std::vector<double> beta(n + 1, 0.0);
  for (std::size_t i = 0; i <= n; ++i) alpha[i] = section.den[n - i] / lead;
  for (std::size_t i = 0; i <= m; ++i) beta[i] = section.num[m - i] / lead;
  const double w = std::pow(std::fabs(alpha[0]), 1.0 / static_cast<double>(n));
  for (std::size_t i = 0; i <= n; ++i) {
    const double scale = std::pow(w, static_cast<double>(i) - static_cast<double>(n));
    alpha[i] *= scale;
    beta[i] *= scale;
  }
  s.d = beta[n];
  s.a = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  s.b = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n));
  s.c.resize(static_cast<Eigen::Index>(n));
  const auto last = static_cast<Eigen::Index>(n - 1);
  for (Eigen::Index i = 0; i < last; ++i) s.a(i, i + 1) = w;
  for (std::size_t i = 0; i < n; ++i) {
    s.a(last, static_cast<Eigen::Index>(i)) = -alpha[i] * w;
    s.c(static_cast<Eigen::Index>(i)) = beta[i] - s.d * alpha[i];
  }
  s.b(last) = w;
  return s;
}

// `first` followed by `second`: second's input is first's output.
StateSpace series(const StateSpace& first, const StateSpace& second) {
  const Eigen::Index n1 = first.a.rows();
  const Eigen::Index n2 = second.a.rows();
  StateSpace s;
  s.a = Eigen::MatrixXd::Zero(n1 + n2, n1 + n2);
  s.a.topLeftCorner(n1, n1) = first.a;
  s.a.bottomLeftCorner(n2, n1) = second.b * first.c;
  s.a.bottomRightCorner(n2, n2) = second.a;
  s.b.resize(n1 + n2);
  s.b.head(n1) = first.b;
  s.b.tail(n2) = second.b * first.d;
  s.c.resize(n1 + n2);
  s.c.head(n1) = second.d * first.c;
  s.c.tail(n2) = second.c;
  s.d = second.d * first.d;
  return s;
}

}  // namespace

void LinearModel::build(const std::vector<CircuitSection>& sections) {
  StateSpace total;
  total.a.resize(0, 0);
  total.b.resize(0);
  total.c.resize(0);
  total.d = 1.0;
  for (const CircuitSection& section : sections) total = series(total, realise(section));
  const Eigen::Index n = total.a.rows();
  n_ = static_cast<std::size_t>(n);
  c_.assign(total.c.data(), total.c.data() + n);
  d_ = total.d;
  levels_.clear();
  restPerVolt_.clear();
  if (n == 0) return;
  const Eigen::VectorXd rest = -total.a.partialPivLu().solve(total.b);
  restPerVolt_.assign(rest.data(), rest.data() + n);
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(n + 1, n + 1);
  m.topLeftCorner(n, n) = total.a;
  m.topRightCorner(n, 1) = total.b;
  levels_.reserve(static_cast<std::size_t>(kLevels) * (n_ * n_ + n_));
  for (int k = 0; k < kLevels; ++k) {
    const double span = std::ldexp(kSecondsPerNano, k);
    const Eigen::MatrixXd e = (m * span).exp();
    for (Eigen::Index j = 0; j < n; ++j) {
      for (Eigen::Index i = 0; i < n; ++i) levels_.push_back(e(i, j));
    }
    for (Eigen::Index i = 0; i < n; ++i) levels_.push_back(e(i, n));
  }
}

namespace {

// One span for a model of order N: the compiler unrolls and vectorises the products.
// Each level holds Phi column by column, then Gamma.
template <std::size_t N>
void advanceOrder(const double* levels, double* x, std::uint64_t bits, double u) {
  constexpr std::size_t stride = N * N + N;
  double s[N];
  for (std::size_t i = 0; i < N; ++i) s[i] = x[i];
  while (bits != 0) {
    const int k = std::countr_zero(bits);
    bits &= bits - 1;
    const double* phi = levels + static_cast<std::size_t>(k) * stride;
    const double* gamma = phi + N * N;
    double next[N];
    for (std::size_t i = 0; i < N; ++i) next[i] = gamma[i] * u;
    for (std::size_t j = 0; j < N; ++j) {
      for (std::size_t i = 0; i < N; ++i) next[i] += phi[j * N + i] * s[j];
    }
    for (std::size_t i = 0; i < N; ++i) s[i] = next[i];
  }
  for (std::size_t i = 0; i < N; ++i) x[i] = s[i];
}

template <std::size_t... N>
constexpr auto kernels(std::index_sequence<N...>) {
  return std::array<void (*)(const double*, double*, std::uint64_t, double), sizeof...(N)>{&advanceOrder<N + 1>...};
}

// kAdvance[n - 1] advances a model of order n.
constexpr auto kAdvance = kernels(std::make_index_sequence<kMaxCircuitOrder>{});

}  // namespace

void LinearModel::advance(LinearState& state, Nanos span, double u) const {
  if (n_ == 0 || span <= 0) return;
  kAdvance[n_ - 1](levels_.data(), state.x, static_cast<std::uint64_t>(span), u);
}

LinearState LinearModel::rest(double u) const {
  LinearState state;
  if (u == 0.0) return state;
  for (std::size_t i = 0; i < n_; ++i) state.x[i] = restPerVolt_[i] * u;
  return state;
}

double LinearModel::output(const LinearState& state, double u) const {
  double y = d_ * u;
  for (std::size_t i = 0; i < n_; ++i) y += c_[i] * state.x[i];
  return y;
}

}  // namespace boardsim
