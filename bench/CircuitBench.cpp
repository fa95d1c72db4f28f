// The cost of one simulated conversion with each kind of circuit, the simulator linked
// in-process (boardsim_preload) on the virtual clock (--no-wait), so that no pause is slept:
//   BM_Conversion        a pause of 1 ms, then one conversion of ADC channel 1: the circuit
//                        advances over 1 ms with its input held;
//   BM_ConversionAfterWrites  ten times a DAC write and a pause of 1 ms, then one conversion:
//                        the circuit advances over ten spans (as measure's generator at 1 ms
//                        and its sampler at 10 ms), and the time counts the ten writes too.
// The open circuit computes nothing: the difference to it is what the circuit costs.
// BM_Pause is the 1 ms virtual pause alone, to take out of BM_Conversion.
//   BM_Advance           the model alone: one span of the state (1 ms, or an uneven span of
//                        up to 16 ms) and the output, for the same circuits.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "BoardSim.h"
#include "CircuitText.h"
#include "LinearModel.h"

namespace {

// Butterworth low-passes at 50 Hz (w0 = 2 pi 50), denominators highest power first.
const char* const kCircuits[] = {
    "open",
    "rc:5",
    "lowpass2:20,5",
    "tf:9.7409091e9;1,820.93772,3.3696937e5,8.1023306e7,9.7409091e9",
    "lowpass2:50,0.51+lowpass2:50,0.6+lowpass2:50,0.9+lowpass2:50,2.56+lowpass2:60,0.51+lowpass2:60,0.6+"
    "lowpass2:60,0.9+lowpass2:60,2.56",
};
const char* const kLabels[] = {"open", "rc", "lowpass2", "tf4", "cascade16"};

struct Nodes {
  int adc = -1;
  int dac = -1;
};

Nodes setUp(benchmark::State& state) {
  const std::string options = std::string("--no-wait --circuit ") + kCircuits[state.range(0)];
  Nodes n;
  if (boardsim_configure(options.c_str()) != 0) {
    state.SkipWithError("configure failed");
    return n;
  }
  n.adc = ::open("/dev/spidev0.0", O_RDWR);
  n.dac = ::open("/dev/spidev0.1", O_RDWR);
  if (n.adc < 0 || n.dac < 0) state.SkipWithError("cannot open the simulated nodes");
  state.SetLabel(kLabels[state.range(0)]);
  return n;
}

void tearDown(const Nodes& n) {
  ::close(n.adc);
  ::close(n.dac);
}

int transfer(int fd, const std::uint8_t* tx, std::uint8_t* rx, std::uint32_t len) {
  spi_ioc_transfer tr{};
  tr.tx_buf = static_cast<__u64>(reinterpret_cast<uintptr_t>(tx));
  tr.rx_buf = static_cast<__u64>(reinterpret_cast<uintptr_t>(rx));
  tr.len = len;
  tr.speed_hz = 1100000;
  tr.bits_per_word = 8;
  return ::ioctl(fd, SPI_IOC_MESSAGE(1), &tr);
}


void BM_Conversion(benchmark::State& state) {
  const Nodes n = setUp(state);
  std::uint8_t dacFrame[2] = {0xB8, 0x00};  // output B, gain 1, on, code 2048
  transfer(n.dac, dacFrame, nullptr, 2);
  // On the stack, as a driver's buffers are: the simulator copies those directly.
  std::uint8_t convert[3] = {0x01, 0x80, 0x00};
  std::uint8_t rx[3] = {};
  for (auto _ : state) {
    ::usleep(1000);
    benchmark::DoNotOptimize(transfer(n.adc, convert, rx, 3));
    benchmark::DoNotOptimize(rx);
  }
  tearDown(n);
}

void BM_Pause(benchmark::State& state) {
  const Nodes n = setUp(state);
  for (auto _ : state) ::usleep(1000);
  tearDown(n);
}

void BM_ConversionAfterWrites(benchmark::State& state) {
  const Nodes n = setUp(state);
  std::uint8_t convert[3] = {0x01, 0x80, 0x00};
  std::uint8_t rx[3] = {};
  unsigned code = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      code = (code + 397) % 4096;
      std::uint8_t dacFrame[2] = {static_cast<std::uint8_t>(0xB0 | (code >> 8)), static_cast<std::uint8_t>(code)};
      transfer(n.dac, dacFrame, nullptr, 2);
      ::usleep(1000);
    }
    benchmark::DoNotOptimize(transfer(n.adc, convert, rx, 3));
    benchmark::DoNotOptimize(rx);
  }
  tearDown(n);
}

void BM_Advance(benchmark::State& state) {
  std::vector<boardsim::CircuitSection> sections;
  const char* circuit = kCircuits[state.range(0)];
  if (boardsim::parseLinearCircuit(circuit, sections) != "") {
    state.SkipWithError("not a linear circuit");
    return;
  }
  boardsim::LinearModel model;
  model.build(sections);
  boardsim::LinearState x;
  const bool uneven = state.range(1) != 0;
  std::uint64_t span = 1000000;
  double u = 1.0;
  for (auto _ : state) {
    if (uneven) span = (span * 6364136223846793005ULL + 1442695040888963407ULL) >> 40;  // up to 16.7 ms
    model.advance(x, static_cast<boardsim::Nanos>(span), u);
    benchmark::DoNotOptimize(model.output(x, u));
    u = 2.0 - u;
  }
  state.SetLabel(std::string(kLabels[state.range(0)]) + (uneven ? " uneven" : " 1 ms"));
}

BENCHMARK(BM_Advance)->ArgsProduct({{1, 2, 3, 4}, {0, 1}});
BENCHMARK(BM_Pause)->Arg(0);
BENCHMARK(BM_Conversion)->DenseRange(0, 4);
BENCHMARK(BM_ConversionAfterWrites)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
