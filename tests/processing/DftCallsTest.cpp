// computeDFT calls sin and cos of the C maths library afresh for every term: this binary puts
// counting versions of both in front of libm's (they forward to libm through RTLD_NEXT).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <iostream>
#include <sstream>
#include <vector>

#include "Fixture.h"
#include "processing/Dft.h"

namespace {

std::atomic<long> sinCalls{0};
std::atomic<long> cosCalls{0};

using MathFunction = double (*)(double);

MathFunction next(const char* name) { return reinterpret_cast<MathFunction>(dlsym(RTLD_NEXT, name)); }

}  // namespace

extern "C" double sin(double x) {
  static const MathFunction real = next("sin");
  ++sinCalls;
  return real(x);
}

extern "C" double cos(double x) {
  static const MathFunction real = next("cos");
  ++cosCalls;
  return real(x);
}

namespace {

class DftCalls : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    enterDirectory();
    captureStreams();
  }
};

TEST_F(DftCalls, OneSinAndOneCosPerTerm) {
  for (const int n : {100, 256}) {
    SCOPED_TRACE(n);
    const std::vector<double> x(n, 1.0);
    std::vector<std::complex<double>> spectrum(n);
    sinCalls = 0;
    cosCalls = 0;
    processing::computeDFT(x, spectrum);
    EXPECT_EQ(sinCalls.load(), static_cast<long>(n) * n);
    EXPECT_EQ(cosCalls.load(), static_cast<long>(n) * n);
    EXPECT_NEAR(spectrum[0].real(), n, 1e-9);
  }
}

}  // namespace
