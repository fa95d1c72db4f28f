// A client that counts the allocations its own thread makes while it paces: COUNT
// conversions of ADC channel 1, DAC writes and usleep(1000) in turn, after one round of
// each to warm up (what a first call sets up once is not the paced path's). It defines
// malloc, calloc, realloc, aligned_alloc, posix_memalign and memalign itself, which come
// before any preloaded library's, and counts those made on the calling thread only (a
// tracer's writer thread allocates on its own). Prints the count.
//   paced_allocations COUNT
// Exits 2 on bad usage, 1 when a node cannot be opened or a transfer fails.
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

[[gnu::tls_model("initial-exec")]] thread_local unsigned long tlsAllocations = 0;

bool transfer(int fd, const std::uint8_t* tx, std::uint8_t* rx, unsigned len, unsigned speed) {
  spi_ioc_transfer t{};
  t.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
  t.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
  t.len = len;
  t.speed_hz = speed;
  t.bits_per_word = 8;
  return ioctl(fd, SPI_IOC_MESSAGE(1), &t) == static_cast<int>(len);
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  ++tlsAllocations;
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  ++tlsAllocations;
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  ++tlsAllocations;
  return __libc_realloc(p, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  ++tlsAllocations;
  return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
  ++tlsAllocations;
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  ++tlsAllocations;
  *out = __libc_memalign(alignment, size);
  return *out == nullptr ? 12 : 0;  // ENOMEM
}
}

int main(int argc, char** argv) {
  char* end = nullptr;
  const long count = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
  if (argc != 2 || *end != '\0' || count < 1) {
    std::fprintf(stderr, "usage: paced_allocations COUNT\n");
    return 2;
  }
  const int adc = ::open("/dev/spidev0.0", O_RDWR);
  const int dac = ::open("/dev/spidev0.1", O_RDWR);
  if (adc < 0 || dac < 0) return 1;
  const std::uint8_t convert[3] = {0x01, 0x80, 0x00};
  const std::uint8_t write[2] = {0xB4, 0x00};
  std::uint8_t reply[3] = {};
  auto round = [&] {
    const bool ok = transfer(adc, convert, reply, 3, 1100000) && transfer(dac, write, nullptr, 2, 20000000);
    ::usleep(1000);
    return ok;
  };
  if (!round()) return 1;
  tlsAllocations = 0;
  for (long i = 0; i < count; ++i) {
    if (!round()) return 1;
  }
  const unsigned long made = tlsAllocations;
  ::close(adc);
  ::close(dac);
  std::printf("%lu\n", made);
  return 0;
}
