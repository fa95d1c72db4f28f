// A client that paces with something other than usleep: a DAC writer thread sets
// output B to a staircase while the main thread converts ADC channel 1, each
// pausing by METHOD after every value or sample.
//
//   sleep_pacer METHOD VALUES VALUE_US SAMPLES SAMPLE_US
//
// METHOD: sleep_for (std::this_thread::sleep_for), sleep_until (std::this_thread::
// sleep_until on the steady clock, deadlines one interval apart), nanosleep,
// clock_nanosleep (relative, CLOCK_MONOTONIC), abstime (clock_nanosleep with
// TIMER_ABSTIME on CLOCK_MONOTONIC, deadlines one interval apart, as cyclictest
// does), abstime_realtime (the same on CLOCK_REALTIME) or sleep (sleep(), whole
// seconds: VALUE_US and SAMPLE_US must be multiples of 1000000).
// Value k (from 0) is DAC code 100 * (k + 1) at gain 1. Prints one ADC code a line.
// Exits 2 on bad usage, 1 when a node cannot be opened or a transfer fails.
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr long kNanosPerSecond = 1000000000L;
constexpr int kCodeStep = 100;

enum class Method { SleepFor, SleepUntil, Nanosleep, ClockNanosleep, Abstime, AbstimeRealtime, Sleep };

bool parseMethod(const std::string& name, Method& m) {
  static const struct {
    const char* name;
    Method method;
  } kMethods[] = {{"sleep_for", Method::SleepFor},     {"sleep_until", Method::SleepUntil},
                  {"nanosleep", Method::Nanosleep},     {"clock_nanosleep", Method::ClockNanosleep},
                  {"abstime", Method::Abstime},         {"abstime_realtime", Method::AbstimeRealtime},
                  {"sleep", Method::Sleep}};
  for (const auto& entry : kMethods) {
    if (name == entry.name) {
      m = entry.method;
      return true;
    }
  }
  return false;
}

timespec plus(timespec t, long micros) {
  const long long ns = static_cast<long long>(t.tv_nsec) + static_cast<long long>(micros) * 1000;
  t.tv_sec += static_cast<time_t>(ns / kNanosPerSecond);
  t.tv_nsec = static_cast<long>(ns % kNanosPerSecond);
  return t;
}

// Pauses one interval after the other, each by its method.
class Pacer {
public:
  Pacer(Method method, long micros) : method_(method), micros_(micros) {
    clock_ = method == Method::AbstimeRealtime ? CLOCK_REALTIME : CLOCK_MONOTONIC;
    clock_gettime(clock_, &deadline_);
    steadyDeadline_ = std::chrono::steady_clock::now();
  }

  void pause() {
    const timespec length{static_cast<time_t>(micros_ / 1000000), (micros_ % 1000000) * 1000};
    switch (method_) {
      case Method::SleepFor:
        std::this_thread::sleep_for(std::chrono::microseconds(micros_));
        break;
      case Method::SleepUntil:
        steadyDeadline_ += std::chrono::microseconds(micros_);
        std::this_thread::sleep_until(steadyDeadline_);
        break;
      case Method::Nanosleep:
        nanosleep(&length, nullptr);
        break;
      case Method::ClockNanosleep:
        clock_nanosleep(CLOCK_MONOTONIC, 0, &length, nullptr);
        break;
      case Method::Abstime:
      case Method::AbstimeRealtime:
        deadline_ = plus(deadline_, micros_);
        while (clock_nanosleep(clock_, TIMER_ABSTIME, &deadline_, nullptr) == EINTR) {
        }
        break;
      case Method::Sleep:
        sleep(static_cast<unsigned>(micros_ / 1000000));
        break;
    }
  }

private:
  Method method_;
  long micros_;
  clockid_t clock_ = CLOCK_MONOTONIC;
  timespec deadline_{};
  std::chrono::steady_clock::time_point steadyDeadline_;
};

bool transfer(int fd, const std::uint8_t* tx, std::uint8_t* rx, unsigned len, std::uint32_t hz) {
  spi_ioc_transfer tr{};
  tr.tx_buf = static_cast<__u64>(reinterpret_cast<uintptr_t>(tx));
  tr.rx_buf = static_cast<__u64>(reinterpret_cast<uintptr_t>(rx));
  tr.len = len;
  tr.speed_hz = hz;
  tr.bits_per_word = 8;
  return ioctl(fd, SPI_IOC_MESSAGE(1), &tr) == static_cast<int>(len);
}

bool parseCount(const char* text, long& out) {
  char* end = nullptr;
  out = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  Method method{};
  long values = 0;
  long valueMicros = 0;
  long samples = 0;
  long sampleMicros = 0;
  if (argc != 6 || !parseMethod(argv[1], method) || !parseCount(argv[2], values) ||
      !parseCount(argv[3], valueMicros) || !parseCount(argv[4], samples) || !parseCount(argv[5], sampleMicros)) {
    std::fprintf(stderr, "usage: sleep_pacer METHOD VALUES VALUE_US SAMPLES SAMPLE_US\n");
    return 2;
  }
  bool failed = false;
  std::thread writer([&] {
    const int dac = open("/dev/spidev0.1", O_RDWR);
    if (dac < 0) {
      failed = true;
      return;
    }
    Pacer pacer(method, valueMicros);
    for (long k = 0; k < values; ++k) {
      const long code = kCodeStep * (k + 1);
      // output B, gain 1, output on, 12-bit code
      const std::uint8_t frame[2] = {static_cast<std::uint8_t>(0xB0 | (code >> 8)), static_cast<std::uint8_t>(code & 0xFF)};
      std::uint8_t ignored[2] = {0, 0};
      if (!transfer(dac, frame, ignored, 2, 20000000)) failed = true;
      pacer.pause();
    }
    close(dac);
  });
  const int adc = open("/dev/spidev0.0", O_RDWR);
  if (adc < 0) failed = true;
  Pacer pacer(method, sampleMicros);
  for (long i = 0; i < samples && adc >= 0; ++i) {
    const std::uint8_t frame[3] = {0x01, 0x80, 0x00};  // start, single-ended channel 1 (CH0)
    std::uint8_t reply[3] = {0, 0, 0};
    if (!transfer(adc, frame, reply, 3, 1100000)) failed = true;
    std::printf("%d\n", ((reply[1] & 0x0F) << 8) | reply[2]);
    pacer.pause();
  }
  if (adc >= 0) close(adc);
  writer.join();
  return failed ? 1 : 0;
}
