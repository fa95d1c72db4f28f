// A conversion allocates nothing: this binary replaces the global operator new to count calls.
// The node is a descriptor that fails (-1), so the real ioctl is made and nothing is opened.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "board/AdcDac.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(Conversion, AllocatesNothing) {
  board::AdcDac d;
  d.adc_fd = -1;
  const long before = allocations.load();
  double sum = 0.0;
  for (int i = 0; i < 1000; ++i) sum += d.read_adc_voltage(1, 0) + d.read_adc_raw(2, 1);
  const long after = allocations.load();
  EXPECT_EQ(after - before, 0);
  EXPECT_EQ(sum, 0.0);
  // The counter sees allocations at all.
  void* volatile probe = ::operator new(16);
  ::operator delete(probe);
  EXPECT_EQ(allocations.load() - after, 1);
}

}  // namespace
