// What belongs to the board rather than to one process: the
// nodes' settings, their open files, the writes to the DAC, the circuit's shared
// state and the board's clock, one copy for the launcher and every process it starts.
//
// The launcher creates an anonymous shared memory file (BoardMemory.h) and names it
// in kBoardVariable as "/proc/PID/fd/N"; it lives while the launcher does
// (the launcher waits for PROGRAM) and the kernel frees it after the last process
// that mapped it has ended, so nothing is left behind. The first process to map it
// sets it up. A process without the variable (a test that links the library) gets a
// board of its own, shared only with the children it forks.
//
// Everything in BoardState is plain data at fixed places (no pointers), used with
// the board's lock held: a process-shared mutex that is robust where the system
// supports it, so a process that dies while holding it (in the middle of a transfer)
// leaves the board usable; the next process to lock it takes the state as it is.
#pragma once

#include "BoardMemory.h"
#include "Nanos.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

namespace boardsim {

inline constexpr int kBoardNodes = 2;            // spidev0.0 (ADC), spidev0.1 (DAC)
// Open files of the nodes at one time, over all processes: spidev has no limit of its
// own, and this lies far beyond a program's default of 1024 descriptors.
inline constexpr int kBoardFiles = 4096;
inline constexpr int kFileHolders = 16;          // processes that hold one open file
inline constexpr std::size_t kDacWriteRing = 8192;  // DAC writes another process can catch up with
inline constexpr std::size_t kOpenPeriodBytes = 64; // bytes of a chip-select period left open

// The settings of one node that the kernel keeps across opens.
struct NodeSettings {
  std::uint32_t mode;
  std::uint32_t speedHz;
  std::uint8_t bitsPerWord;
};

// One open file of a node: what one successful open() made, shared by the
// descriptors dup() and fork() give and by those an exec keeps. It is known by the
// identity (device, inode) of the descriptor that stands in for it in every process.
struct OpenFile {
  std::uint32_t used;
  std::uint32_t node;
  std::int32_t flags;      // the open() flags: access mode, O_NONBLOCK
  std::uint64_t device;
  std::uint64_t inode;
  // Processes with a descriptor of it, 0 where free. -P is a hold that process P made
  // for a child it is forking, until the child or P (once fork returns) puts the
  // child's process ID in its place: so the file stays open however soon P closes
  // its own descriptor after the fork.
  pid_t holders[kFileHolders];
};

// One frame the DAC took, at `time` on the board's clock of the mode that wrote it:
// virtual ns (--no-wait), or ns of the steady clock (real time).
struct DacWrite {
  std::uint64_t sequence;  // 1, 2, ...
  pid_t writer;
  std::int32_t output;     // 0 = A, 1 = B
  Nanos time;
  double volts;
};

// A chip-select period that a message left open (cs_change on its last record):
// the bytes clocked out so far, when it began, and what the converter made of it.
struct OpenPeriod {
  std::uint32_t open;
  std::uint32_t length;
  std::uint8_t tx[kOpenPeriodBytes];
  Nanos time;
  std::uint32_t converted;  // the ADC took its sample in this period: code below
  std::uint16_t code;
  double volts;
};

struct BoardState {
  std::atomic<std::uint32_t> ready;  // 0 fresh, 1 being set up, 2 ready
  std::uint32_t layout;              // sizeof(BoardState), so a library of another build refuses it
  pthread_mutex_t mutex;
  std::uint32_t robust;              // 1 when the mutex is robust
  std::uint32_t maxSpeedHz;          // the nodes' clock after boot and after their last close
  NodeSettings nodes[kBoardNodes];
  OpenFile files[kBoardFiles];
  OpenPeriod periods[kBoardNodes];
  std::uint64_t dacWrites;           // the sequence number of the last write
  DacWrite ring[kDacWriteRing];
  std::uint64_t nextCode;            // codes:FILE: the next code's index, over all processes
  Nanos latestVirtualNs;             // --no-wait: the latest time any thread reached
};

// The calling process's board: mapped on first use from kBoardVariable, or its own.
// Null when the variable names something that cannot be mapped (reported once).
BoardState* board();

// Back to a freshly booted board (boardsim_configure): settings, files, periods,
// DAC writes, codes and time. `maxSpeedHz` is the nodes' clock after boot.
void resetBoard(BoardState& b, std::uint32_t maxSpeedHz);

// Open files, with the board's lock held. addFile() records a new one held by
// `holder` (the index, or -1 when the table is full); hold() and release() add and
// drop a process's hold; a file that no process holds any more is closed, and a
// node whose last file closes gets its clock back to maxSpeedHz, as spidev does on
// the last release. forgetDeadHolders() drops the holds of processes that ended
// without closing (the kernel closed their descriptors).
int addFile(BoardState& b, int node, int flags, std::uint64_t device, std::uint64_t inode, pid_t holder);
int findFile(const BoardState& b, std::uint64_t device, std::uint64_t inode);
void hold(BoardState& b, int file, pid_t holder);
void release(BoardState& b, int file, pid_t holder);
void forgetDeadHolders(BoardState& b);
// A fork under way in `parent`, with the board's lock held: forkHold() adds a hold
// for the child to come; childHolds() puts the child's process ID in the place of one
// such hold, unless the child holds the file already; it is called by the child after
// the fork (`byChild`: it adds a hold of its own when none is left) and by the parent
// once fork has returned, and whichever comes first does it. dropForkHold() takes one back after a failed fork.
void forkHold(BoardState& b, int file, pid_t parent);
void childHolds(BoardState& b, int file, pid_t parent, pid_t child, bool byChild);
void dropForkHold(BoardState& b, int file, pid_t parent);
// Whether a file of `node` is open.
bool nodeInUse(const BoardState& b, int node);

// The DAC's writes, with the lock held. publish() adds one; catchUp() hands every
// write after `seen` that is still in the ring to `take`, oldest first, and moves
// `seen` past them.
void publish(BoardState& b, pid_t writer, int output, Nanos time, double volts);
template <typename Take>
void catchUp(const BoardState& b, std::uint64_t& seen, Take take) {
  const std::uint64_t last = b.dacWrites;
  std::uint64_t first = seen + 1;
  if (last >= kDacWriteRing && first <= last - kDacWriteRing) first = last - kDacWriteRing + 1;
  for (std::uint64_t n = first; n <= last; ++n) take(b.ring[(n - 1) % kDacWriteRing]);
  seen = last;
}

// The board's lock, taken for the lifetime of the object.
class BoardLock {
public:
  explicit BoardLock(BoardState& b);
  ~BoardLock();
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;

private:
  BoardState& board_;
};

}  // namespace boardsim
