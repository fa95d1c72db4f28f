// The kernel's side of the nodes: requests, the checks of the transfer record and
// the errno values spidev gives, descriptors, and what passes through untouched.
#include "SpiRequests.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <thread>

namespace {

class Spidev : public Fixture {
protected:
  void SetUp() override {
    Fixture::SetUp();
    configure("--no-wait");
    fd_ = openNode(kAdcNode);
    ASSERT_GE(fd_, 0);
  }
  int fd_ = -1;
};

// A message of one record, set up from the default ADC conversion and changed by `edit`.
struct RecordCase {
  const char* name;
  void (*edit)(spi_ioc_transfer&);
  int result;
  int error;
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class SpidevRecord : public Spidev, public ::testing::WithParamInterface<RecordCase> {};

std::uint8_t gTx[8192];
std::uint8_t gRx[8192];

TEST_P(SpidevRecord, ChecksTheRecordAsTheKernelDoes) {
  const RecordCase& c = GetParam();
  gTx[0] = 0x01;
  gTx[1] = 0x80;
  gTx[2] = 0x00;
  spi_ioc_transfer tr{};
  tr.tx_buf = reinterpret_cast<uintptr_t>(gTx);
  tr.rx_buf = reinterpret_cast<uintptr_t>(gRx);
  tr.len = 3;
  tr.speed_hz = kAdcClockHz;
  tr.bits_per_word = 8;
  c.edit(tr);
  errno = 0;
  const int result = ::ioctl(fd_, SPI_IOC_MESSAGE(1), &tr);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(errno, c.error);
  const auto log = transfers();
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log[0].get("result"), std::to_string(c.result));
}

INSTANTIATE_TEST_SUITE_P(
    Records, SpidevRecord,
    ::testing::Values(
        RecordCase{"Conversion", [](spi_ioc_transfer&) {}, 3, 0},
        RecordCase{"BitsPerWordZeroMeansTheNodes", [](spi_ioc_transfer& t) { t.bits_per_word = 0; }, 3, 0},
        RecordCase{"BitsPerWord16", [](spi_ioc_transfer& t) { t.bits_per_word = 16; }, -1, EINVAL},
        RecordCase{"BitsPerWord7", [](spi_ioc_transfer& t) { t.bits_per_word = 7; }, -1, EINVAL},
        RecordCase{"SpeedZeroMeansTheNodes", [](spi_ioc_transfer& t) { t.speed_hz = 0; }, 3, 0},
        RecordCase{"DualTransmit", [](spi_ioc_transfer& t) { t.tx_nbits = 2; }, -1, EINVAL},
        RecordCase{"QuadReceive", [](spi_ioc_transfer& t) { t.rx_nbits = 4; }, -1, EINVAL},
        RecordCase{"NbitsWithoutItsBufferIsIgnored",
                   [](spi_ioc_transfer& t) {
                     t.rx_buf = 0;
                     t.rx_nbits = 4;
                   },
                   3, 0},
        RecordCase{"LengthZero", [](spi_ioc_transfer& t) { t.len = 0; }, 0, 0},
        RecordCase{"BufferSize", [](spi_ioc_transfer& t) { t.len = 4096; }, 4096, 0},
        RecordCase{"ReceiveAboveBufferSize", [](spi_ioc_transfer& t) { t.len = 4097; }, -1, EMSGSIZE},
        RecordCase{"TransmitAboveBufferSize",
                   [](spi_ioc_transfer& t) {
                     t.rx_buf = 0;
                     t.len = 4097;
                   },
                   -1, EMSGSIZE},
        RecordCase{"NoBuffersAtAll",
                   [](spi_ioc_transfer& t) {
                     t.tx_buf = 0;
                     t.rx_buf = 0;
                     t.len = 8000;
                   },
                   8000, 0},
        // The largest length the kernel takes: nothing to copy, so no buffer limit.
        RecordCase{"LongestWithoutBuffers",
                   [](spi_ioc_transfer& t) {
                     t.tx_buf = 0;
                     t.rx_buf = 0;
                     t.len = 0x7FFFFFFF;
                   },
                   0x7FFFFFFF, 0},
        RecordCase{"TotalAboveIntMax",
                   [](spi_ioc_transfer& t) {
                     t.tx_buf = 0;
                     t.rx_buf = 0;
                     t.len = 0x80000000U;
                   },
                   -1, EMSGSIZE},
        RecordCase{"BadTransmitAddress", [](spi_ioc_transfer& t) { t.tx_buf = 16; }, -1, EFAULT},
        RecordCase{"BadReceiveAddress", [](spi_ioc_transfer& t) { t.rx_buf = 16; }, -1, EFAULT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Spidev, MessageCountsRecordsAndReturnsTheTotalLength) {
  std::uint8_t tx[5] = {0x01, 0x80, 0x00, 0x30, 0x00};
  spi_ioc_transfer tr[2]{};
  tr[0].tx_buf = reinterpret_cast<uintptr_t>(tx);
  tr[0].len = 3;
  tr[0].cs_change = 1;
  tr[1].tx_buf = reinterpret_cast<uintptr_t>(tx + 3);
  tr[1].len = 2;
  EXPECT_EQ(::ioctl(fd_, SPI_IOC_MESSAGE(2), tr), 5);
  // SPI_IOC_MESSAGE(0), spelled out: the macro's char[0] is not standard C++.
  EXPECT_EQ(::ioctl(fd_, _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, 0), tr), 0);
  errno = 0;
  EXPECT_EQ(::ioctl(fd_, SPI_IOC_MESSAGE(1), nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  // A size that is not a whole number of records.
  errno = 0;
  EXPECT_EQ(::ioctl(fd_, _IOC(_IOC_WRITE, SPI_IOC_MAGIC, 0, 33), tr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Spidev, SpeedZeroInTheRecordUsesTheNodesClock) {
  const std::uint32_t speed = 500000;
  ASSERT_EQ(::ioctl(fd_, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
  ASSERT_EQ(transfer(fd_, {0x01, 0x80, 0x00}, true, 0).result, 3);
  // Faster than the controller can: lowered to its 125 MHz.
  ASSERT_EQ(transfer(fd_, {0x01, 0x80, 0x00}, true, 200000000).result, 3);
  const auto log = transfers();
  ASSERT_EQ(log.size(), 2U);
  EXPECT_EQ(log[0].number("speed_hz"), 0U);
  EXPECT_EQ(log[0].number("clock_hz"), speed);
  EXPECT_EQ(log[1].number("clock_hz"), 125000000U);
}

// A write request, the value read back by its read request afterwards, and the result.
struct SettingCase {
  const char* name;
  unsigned long write;
  unsigned long read;
  std::uint32_t value;
  int size;  // bytes of the argument
  int result;
  int error;
  std::uint32_t readBack;
};
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class SpidevSetting : public Spidev, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SpidevSetting, WritesAndReadsBack) {
  const SettingCase& c = GetParam();
  std::uint32_t value32 = c.value;
  auto value8 = static_cast<std::uint8_t>(c.value);
  void* arg = c.size == 1 ? static_cast<void*>(&value8) : static_cast<void*>(&value32);
  errno = 0;
  EXPECT_EQ(::ioctl(fd_, c.write, arg), c.result);
  EXPECT_EQ(errno, c.error);
  std::uint32_t back32 = 0xDEADBEEF;
  std::uint8_t back8 = 0xAA;
  void* readArg = c.size == 1 ? static_cast<void*>(&back8) : static_cast<void*>(&back32);
  ASSERT_EQ(::ioctl(fd_, c.read, readArg), 0);
  EXPECT_EQ(c.size == 1 ? back8 : back32, c.readBack);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SpidevSetting,
    ::testing::Values(
        SettingCase{"Mode3", SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_MODE_3, 1, 0, 0, SPI_MODE_3},
        SettingCase{"ModeCsHigh", SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_CS_HIGH, 1, 0, 0, SPI_CS_HIGH},
        SettingCase{"ModeLsbFirstUnsupported", SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_LSB_FIRST, 1, -1, EINVAL, 0},
        SettingCase{"ModeThreeWireAsThePisController", SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_3WIRE, 1, 0, 0, SPI_3WIRE},
        SettingCase{"ModeLoopUnsupported", SPI_IOC_WR_MODE, SPI_IOC_RD_MODE, SPI_LOOP, 1, -1, EINVAL, 0},
        SettingCase{"Mode32", SPI_IOC_WR_MODE32, SPI_IOC_RD_MODE32, SPI_MODE_1, 4, 0, 0, SPI_MODE_1},
        SettingCase{"Mode32DualDropped", SPI_IOC_WR_MODE32, SPI_IOC_RD_MODE32, SPI_TX_DUAL | SPI_MODE_2, 4, 0, 0,
                    SPI_MODE_2},
        SettingCase{"Mode32AboveUserBits", SPI_IOC_WR_MODE32, SPI_IOC_RD_MODE32, 0x10000, 4, -1, EINVAL, 0},
        SettingCase{"LsbFirstOff", SPI_IOC_WR_LSB_FIRST, SPI_IOC_RD_LSB_FIRST, 0, 1, 0, 0, 0},
        SettingCase{"LsbFirstOn", SPI_IOC_WR_LSB_FIRST, SPI_IOC_RD_LSB_FIRST, 1, 1, -1, EINVAL, 0},
        SettingCase{"BitsPerWord8", SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_RD_BITS_PER_WORD, 8, 1, 0, 0, 8},
        SettingCase{"BitsPerWord0Is8", SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_RD_BITS_PER_WORD, 0, 1, 0, 0, 8},
        SettingCase{"BitsPerWord16", SPI_IOC_WR_BITS_PER_WORD, SPI_IOC_RD_BITS_PER_WORD, 16, 1, -1, EINVAL, 8},
        SettingCase{"Speed", SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_RD_MAX_SPEED_HZ, 1100000, 4, 0, 0, 1100000},
        SettingCase{"SpeedZero", SPI_IOC_WR_MAX_SPEED_HZ, SPI_IOC_RD_MAX_SPEED_HZ, 0, 4, -1, EINVAL, 125000000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Spidev, UnknownRequestsAreNotTheNodes) {
  struct Case {
    unsigned long request;
  };
  for (const Case c : {Case{_IOR(SPI_IOC_MAGIC, 9, __u8)}, Case{_IOW(SPI_IOC_MAGIC, 6, __u32)},
                       Case{_IOR(SPI_IOC_MAGIC, 0, char[32])}, Case{0x5401 /* TCGETS */}}) {
    std::uint32_t value = 0;
    errno = 0;
    EXPECT_EQ(::ioctl(fd_, c.request, &value), -1) << std::hex << c.request;
    EXPECT_EQ(errno, ENOTTY) << std::hex << c.request;
  }
  for (const auto& e : calls()) {
    if (e.get("call") == "ioctl") {
      EXPECT_EQ(e.get("req"), "unknown");
      EXPECT_EQ(e.get("errno"), "ENOTTY");
    }
  }
}

TEST_F(Spidev, ChipSelectInactiveLeavesTheConverterDeaf) {
  const std::uint8_t mode = SPI_CS_HIGH;
  ASSERT_EQ(::ioctl(fd_, SPI_IOC_WR_MODE, &mode), 0);
  const Reply r = transfer(fd_, {0x01, 0x80, 0x00});
  EXPECT_EQ(r.result, 3);
  EXPECT_EQ(hexBytes(r.rx), "ff:ff:ff");
  EXPECT_EQ(transfers().back().get("selected"), "0");
}

TEST_F(Spidev, SettingsPersistAndTheSpeedResetsWhenTheLastDescriptorCloses) {
  const std::uint32_t speed = 1100000;
  const std::uint8_t mode = SPI_MODE_3;
  ASSERT_EQ(::ioctl(fd_, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
  ASSERT_EQ(::ioctl(fd_, SPI_IOC_WR_MODE, &mode), 0);
  const int second = openNode(kAdcNode);
  ASSERT_GE(second, 0);
  std::uint32_t back = 0;
  ASSERT_EQ(::ioctl(second, SPI_IOC_RD_MAX_SPEED_HZ, &back), 0);
  EXPECT_EQ(back, speed) << "one node, one setting";
  closeNode(second);
  closeNode(fd_);
  fd_ = openNode(kAdcNode);
  ASSERT_EQ(::ioctl(fd_, SPI_IOC_RD_MAX_SPEED_HZ, &back), 0);
  EXPECT_EQ(back, 125000000U);
  std::uint8_t modeBack = 0;
  ASSERT_EQ(::ioctl(fd_, SPI_IOC_RD_MODE, &modeBack), 0);
  EXPECT_EQ(modeBack, mode);
}

TEST_F(Spidev, OpenFlagsAndEntryPoints) {
  errno = 0;
  EXPECT_EQ(::open(kAdcNode, O_RDWR | O_CREAT | O_EXCL, 0600), -1);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_EQ(::open(kDacNode, O_RDONLY | O_DIRECTORY), -1);
  EXPECT_EQ(errno, ENOTDIR);
  const int at = ::openat(AT_FDCWD, kDacNode, O_RDWR | O_CLOEXEC);
  ASSERT_GE(at, 0);
  closeAtEnd(at);
  EXPECT_EQ(::fcntl(at, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(transfer(at, {0x30, 0x00}, false).result, 2);
  const auto log = calls();
  const auto opens = simlog::select(log, "call", "open");
  ASSERT_EQ(opens.size(), 4U);  // the fixture's first
  EXPECT_EQ(opens[1].get("errno"), "EEXIST");
  EXPECT_EQ(opens[2].get("errno"), "ENOTDIR");
  EXPECT_EQ(opens[3].get("path"), kDacNode);
  EXPECT_EQ(opens[3].number("result"), static_cast<std::uint64_t>(at));
}

TEST_F(Spidev, OtherPathsAndDescriptorsPassThrough) {
  errno = 0;
  EXPECT_EQ(::open("/dev/spidev0.2", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::uint32_t speed = 1;
  // The same answer as the system call itself gives (ENOTTY from Linux; an
  // emulator may answer ENOSYS for a request it does not know).
  errno = 0;
  const long direct = ::syscall(SYS_ioctl, pipeFds[0], SPI_IOC_WR_MAX_SPEED_HZ, &speed);
  const int directErrno = errno;
  ASSERT_EQ(direct, -1);
  errno = 0;
  EXPECT_EQ(::ioctl(pipeFds[0], SPI_IOC_WR_MAX_SPEED_HZ, &speed), -1);
  EXPECT_EQ(errno, directErrno);
  EXPECT_EQ(::close(pipeFds[0]), 0);
  EXPECT_EQ(::close(pipeFds[1]), 0);
  errno = 0;
  EXPECT_EQ(::close(pipeFds[1]), -1) << "closed twice";
  EXPECT_EQ(errno, EBADF);
  // None of it reached the log; the fixture's open of the ADC node did.
  const auto log = calls();
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log[0].get("call"), "open");
}

TEST_F(Spidev, ReadAndWriteAreHalfDuplexTransfers) {
  configure("--no-wait --circuit wire --fail dac-transfer@3");
  const int dac = openNode(kDacNode);
  const int adc = openNode(kAdcNode);
  ASSERT_GE(dac, 0);
  ASSERT_GE(adc, 0);
  const std::uint8_t oneVoltOnB[2] = {0x93, 0xE8};
  EXPECT_EQ(::write(dac, oneVoltOnB, 2), 2);
  // Reading clocks out zeros: no start bit, nothing driven.
  std::uint8_t reply[3] = {0, 0, 0};
  EXPECT_EQ(::read(adc, reply, 3), 3);
  EXPECT_EQ(hexBytes({reply[0], reply[1], reply[2]}), "ff:ff:ff");
  // The written frame set output B: 1.0 V / (3.3 V / 4096) = 1241.2
  const Reply r = transfer(adc, {0x01, 0x80, 0x00});
  EXPECT_EQ(((r.rx[1] & 0x0F) << 8) | r.rx[2], 1241);
  static std::uint8_t big[4097];
  errno = 0;
  EXPECT_EQ(::write(dac, big, sizeof big), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  volatile std::uintptr_t unmapped = 16;  // volatile: the compiler must not see through it
  errno = 0;
  EXPECT_EQ(::write(dac, reinterpret_cast<const void*>(unmapped), 2), -1);
  EXPECT_EQ(errno, EFAULT);
  errno = 0;
  EXPECT_EQ(::write(dac, oneVoltOnB, 2), -1) << "the third transfer on the DAC fails";
  EXPECT_EQ(errno, EIO);
  const auto log = calls();
  const auto writes = simlog::select(log, "call", "write");
  ASSERT_EQ(writes.size(), 4U);
  EXPECT_EQ(writes[0].get("tx"), "93:e8");
  EXPECT_EQ(writes[0].get("output"), "B");
  EXPECT_EQ(writes[0].get("volts"), "1.000000");
  EXPECT_EQ(writes[1].get("errno"), "EMSGSIZE");
  const auto reads = simlog::select(log, "call", "read");
  ASSERT_EQ(reads.size(), 1U);
  EXPECT_EQ(reads[0].get("rx"), "ff:ff:ff");
  EXPECT_EQ(reads[0].get("frame"), "no-start");
}

// Buffers no process can have: the kernel's copy to or from them fails with EFAULT.
TEST_F(Spidev, ReadAndWriteWithABadBufferFailWithEfault) {
  const int dac = openNode(kDacNode);
  ASSERT_GE(dac, 0);
  struct Case {
    const char* name;
    bool reading;
    std::uintptr_t address;
  };
  for (const Case& c : {Case{"read into null", true, 0}, Case{"read into the first page", true, 16},
                        Case{"write from null", false, 0}, Case{"write from the first page", false, 16}}) {
    volatile std::uintptr_t address = c.address;  // volatile: the compiler must not see through it
    void* buffer = reinterpret_cast<void*>(address);
    errno = 0;
    EXPECT_EQ(c.reading ? ::read(fd_, buffer, 3) : ::write(dac, buffer, 2), -1) << c.name;
    EXPECT_EQ(errno, EFAULT) << c.name;
  }
  std::vector<std::string> errors;
  for (const auto& e : calls()) {
    if (e.get("call") == "read" || e.get("call") == "write") errors.push_back(e.get("errno"));
  }
  EXPECT_EQ(errors, std::vector<std::string>(4, "EFAULT"));
}

TEST_F(Spidev, ErrnoIsLeftAloneOnSuccess) {
  const std::uint32_t speed = kAdcClockHz;
  errno = 1234;
  ASSERT_EQ(::ioctl(fd_, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
  EXPECT_EQ(errno, 1234);
  errno = 1234;
  ASSERT_EQ(transfer(fd_, {0x01, 0x80, 0x00}).result, 3);
  errno = 4321;
  const int fd = ::open(kDacNode, O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(errno, 4321);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(errno, 4321);
  errno = 77;
  EXPECT_EQ(::usleep(10), 0);
  EXPECT_EQ(errno, 77);
}

TEST_F(Spidev, LogLinesBeginWithTimeProcessThreadNodeAndCall) {
  const std::uint32_t speed = kAdcClockHz;
  ASSERT_EQ(::ioctl(fd_, SPI_IOC_WR_MAX_SPEED_HZ, &speed), 0);
  ASSERT_EQ(transfer(fd_, {0x01, 0x80, 0x00}).result, 3);
  closeNode(fd_);
  const auto text = logLines();
  ASSERT_EQ(text.size(), 4U);
  const std::string fd = std::to_string(fd_);
  const std::string head = "t=0.000000000 pid=" + std::to_string(getpid()) + " thread=1 node=spidev0.0";
  EXPECT_EQ(text[0], head + " call=open path=/dev/spidev0.0 flags=0x2 result=" + fd);
  EXPECT_EQ(text[1], head + " call=ioctl fd=" + fd +
                         " req=SPI_IOC_WR_MAX_SPEED_HZ req_code=0x40046b04 value=1100000 result=0");
  EXPECT_EQ(text[2].rfind(head + " call=ioctl fd=" + fd +
                              " req=SPI_IOC_MESSAGE(1) req_code=0x40206b00 tx_buf=0x",
                          0),
            0U)
      << text[2];
  // The record's fields in the kernel's order, then the frames, then their meaning.
  std::vector<std::string> keys;
  std::istringstream in(text[2]);
  std::string token;
  while (in >> token) keys.push_back(token.substr(0, token.find('=')));
  const std::vector<std::string> expected = {
      "t", "pid", "thread", "node", "call", "fd", "req", "req_code", "tx_buf", "rx_buf", "len", "speed_hz", "delay_usecs",
      "bits_per_word", "cs_change", "tx_nbits", "rx_nbits", "word_delay_usecs", "pad", "tx", "rx", "clock_hz",
      "channel", "mode", "volts_in", "code", "result"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(text[3], head + " call=close fd=" + fd + " result=0");
}

TEST_F(Spidev, ThreadsAreNumberedParentFirst) {
  // Numbers afresh; the fixture's descriptor stays open. The started thread calls on
  // a node before its parent does, but the parent was numbered when it started it.
  configure("--no-wait");
  std::thread child([] {
    const int fd = ::open(kDacNode, O_RDWR);
    ::close(fd);
  });
  child.join();
  closeNode(fd_);
  const auto log = calls();
  ASSERT_EQ(log.size(), 3U);
  EXPECT_EQ(log[0].get("node"), "spidev0.1");
  EXPECT_EQ(log[0].get("thread"), "2");
  EXPECT_EQ(log[1].get("thread"), "2");
  EXPECT_EQ(log[2].get("call"), "close");
  EXPECT_EQ(log[2].get("thread"), "1");
}

}  // namespace
