#include "SharedBoard.h"

#include "CallLog.h"
#include "RealCalls.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace boardsim {
namespace {

static_assert(sizeof(BoardState) <= kBoardBytes, "the board's state must fit the launcher's memory");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the set-up flag is shared between processes");

constexpr std::uint32_t kFresh = 0;
constexpr std::uint32_t kSettingUp = 1;
constexpr std::uint32_t kReady = 2;
constexpr std::uint32_t kDefaultMaxSpeedHz = 125000000;
constexpr std::uint8_t kDefaultBitsPerWord = 8;

// Robust where the system supports it (qemu-user lacks the kernel's robust list).
bool initialiseMutex(pthread_mutex_t& m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  // The kernel keeps the list of robust mutexes a thread holds; without it (qemu-user
  // answers ENOSYS) a robust mutex would not be released at the holder's death.
  void* head = nullptr;
  std::size_t length = 0;
  const bool listed = syscall(SYS_get_robust_list, 0, &head, &length) == 0;
  const bool robust = listed && pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                      pthread_mutex_init(&m, &attr) == 0;
  if (!robust) {
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_STALLED);
    pthread_mutex_init(&m, &attr);
  }
  pthread_mutexattr_destroy(&attr);
  return robust;
}

// Sets up a board in fresh (zero-filled) memory, or waits until another process has.
void setUp(BoardState& b) {
  std::uint32_t expected = kFresh;
  if (b.ready.compare_exchange_strong(expected, kSettingUp)) {
    b.layout = sizeof(BoardState);
    b.robust = initialiseMutex(b.mutex) ? 1 : 0;
    resetBoard(b, kDefaultMaxSpeedHz);
    b.ready.store(kReady, std::memory_order_release);
    return;
  }
  while (b.ready.load(std::memory_order_acquire) != kReady) sched_yield();
}

BoardState* mapBoard() {
  const char* name = std::getenv(kBoardVariable);
  void* memory = MAP_FAILED;
  if (name != nullptr && *name != '\0') {
    const int fd = realOpen(OpenEntry::Open, AT_FDCWD, name, O_RDWR | O_CLOEXEC, 0);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= sizeof(BoardState)) {
      memory = mmap(nullptr, sizeof(BoardState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (fd >= 0) real().close(fd);
    if (memory == MAP_FAILED) {
      writeError(kSimulatorTool, "cannot map the board named by BOARDSIM_BOARD (has its launcher ended?); this process gets a board of its own");
    }
  }
  if (memory == MAP_FAILED) {
    // Shared with the children this process forks.
    memory = mmap(nullptr, sizeof(BoardState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
  }
  auto* b = static_cast<BoardState*>(memory);
  setUp(*b);
  if (b->layout != sizeof(BoardState)) {
    writeError(kSimulatorTool, "the board named by BOARDSIM_BOARD comes from another build; this process gets a board of its own");
    munmap(memory, sizeof(BoardState));
    memory = mmap(nullptr, sizeof(BoardState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    b = static_cast<BoardState*>(memory);
    setUp(*b);
  }
  return b;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }
// A fork's hold (-P) lives as long as the forking process P.
bool holderAlive(pid_t holder) { return alive(holder < 0 ? -holder : holder); }

// Puts `holder` in a free place of `f` (or one of a process that has ended).
void addHolder(OpenFile& f, pid_t holder) {
  for (pid_t& p : f.holders) {
    if (p == 0 || !holderAlive(p)) {
      p = holder;
      return;
    }
  }
  // More processes than places: the last place changes hands, so the file stays
  // open at least as long as one of them lives.
  f.holders[kFileHolders - 1] = holder;
}

void closeFile(BoardState& b, int file) {
  OpenFile& f = b.files[file];
  const int node = static_cast<int>(f.node);
  f = OpenFile{};
  if (!nodeInUse(b, node)) b.nodes[node].speedHz = b.maxSpeedHz;
}

}  // namespace

BoardState* board() {
  static BoardState* const mapped = mapBoard();
  return mapped;
}

void resetBoard(BoardState& b, std::uint32_t maxSpeedHz) {
  b.maxSpeedHz = maxSpeedHz;
  for (NodeSettings& n : b.nodes) n = NodeSettings{0, maxSpeedHz, kDefaultBitsPerWord};
  for (OpenFile& f : b.files) f = OpenFile{};
  for (OpenPeriod& p : b.periods) p = OpenPeriod{};
  b.dacWrites = 0;
  b.nextCode = 0;
  b.latestVirtualNs = 0;
}

BoardLock::BoardLock(BoardState& b) : board_(b) {
  if (pthread_mutex_lock(&b.mutex) == EOWNERDEAD) {
    // Its holder died mid-call; what it left is taken as the board's state.
    pthread_mutex_consistent(&b.mutex);
  }
}

BoardLock::~BoardLock() { pthread_mutex_unlock(&board_.mutex); }

int addFile(BoardState& b, int node, int flags, std::uint64_t device, std::uint64_t inode, pid_t holder) {
  for (int i = 0; i < kBoardFiles; ++i) {
    OpenFile& f = b.files[i];
    if (f.used != 0) continue;
    f = OpenFile{};
    f.used = 1;
    f.node = static_cast<std::uint32_t>(node);
    f.flags = flags;
    f.device = device;
    f.inode = inode;
    f.holders[0] = holder;
    return i;
  }
  return -1;
}

int findFile(const BoardState& b, std::uint64_t device, std::uint64_t inode) {
  for (int i = 0; i < kBoardFiles; ++i) {
    const OpenFile& f = b.files[i];
    if (f.used != 0 && f.device == device && f.inode == inode) return i;
  }
  return -1;
}

void hold(BoardState& b, int file, pid_t holder) {
  OpenFile& f = b.files[file];
  for (pid_t p : f.holders) {
    if (p == holder) return;
  }
  addHolder(f, holder);
}

void forkHold(BoardState& b, int file, pid_t parent) { addHolder(b.files[file], -parent); }

void childHolds(BoardState& b, int file, pid_t parent, pid_t child, bool byChild) {
  OpenFile& f = b.files[file];
  if (f.used == 0) return;
  for (pid_t p : f.holders) {
    if (p == child) return;
  }
  for (pid_t& p : f.holders) {
    if (p == -parent) {
      p = child;
      return;
    }
  }
  // None left: the parent's was taken by the child, which may have closed the file
  // since; the child's own is gone only when the parent ended before the child came.
  if (byChild) addHolder(f, child);
}

void dropForkHold(BoardState& b, int file, pid_t parent) {
  if (b.files[file].used == 0) return;
  for (pid_t& p : b.files[file].holders) {
    if (p == -parent) {
      p = 0;
      break;
    }
  }
  release(b, file, 0);
}

void release(BoardState& b, int file, pid_t holder) {
  OpenFile& f = b.files[file];
  bool held = false;
  for (pid_t& p : f.holders) {
    if (p == holder) p = 0;
    held = held || p != 0;
  }
  if (!held) closeFile(b, file);
}

void forgetDeadHolders(BoardState& b) {
  // One kill() a process rather than one a hold, so that a table full of a few
  // programs' files stays cheap to scan at every open.
  constexpr std::size_t kKnown = 32;
  struct Known {
    pid_t pid;
    bool alive;
  } known[kKnown];
  std::size_t count = 0;
  auto lives = [&](pid_t pid) {
    for (std::size_t k = 0; k < count; ++k) {
      if (known[k].pid == pid) return known[k].alive;
    }
    const bool answer = alive(pid);
    if (count < kKnown) known[count++] = Known{pid, answer};
    return answer;
  };
  for (int i = 0; i < kBoardFiles; ++i) {
    OpenFile& f = b.files[i];
    if (f.used == 0) continue;
    bool held = false;
    for (pid_t& p : f.holders) {
      // A fork's hold (-P) lives as long as the forking process P.
      if (p != 0 && !lives(p < 0 ? -p : p)) p = 0;
      held = held || p != 0;
    }
    if (!held) closeFile(b, i);
  }
}

bool nodeInUse(const BoardState& b, int node) {
  for (const OpenFile& f : b.files) {
    if (f.used != 0 && static_cast<int>(f.node) == node) return true;
  }
  return false;
}

void publish(BoardState& b, pid_t writer, int output, Nanos time, double volts) {
  const std::uint64_t n = ++b.dacWrites;
  b.ring[(n - 1) % kDacWriteRing] = DacWrite{n, writer, output, time, volts};
}

}  // namespace boardsim
