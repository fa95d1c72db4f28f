// The record store of the tracer: paced threads append records
// without allocating, writing a file or waiting for the thread that writes them out.
//
// Records are byte strings of at most kMaxRecord bytes, kept in chunks of kChunkBytes.
// append() copies a record into the current chunk under a short lock; when the chunk
// is full it is queued for the writer and a spare chunk is taken. Only the writer
// (drain(), called by the tracer's writer thread and at exit) allocates: it hands
// the records of the queued chunks and of the current one to a sink, gives the chunks
// back, and keeps
// kSpareChunks spare ones, so a run of any length keeps every record as long as the
// writer keeps up. A record that finds no spare chunk (the writer fell behind by
// more than the spare chunks) is dropped and counted; drain() reports the count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace boardsim {

class TraceBuffer {
public:
  static constexpr std::size_t kChunkBytes = 1 << 20;
  static constexpr std::size_t kMaxRecord = 4096;
  static constexpr std::size_t kSpareChunks = 8;

  TraceBuffer();
  ~TraceBuffer();
  TraceBuffer(const TraceBuffer&) = delete;
  TraceBuffer& operator=(const TraceBuffer&) = delete;

  // Copies `len` bytes (1 .. kMaxRecord) as one record. Returns false when the
  // record was dropped. Never allocates, never blocks but for the short lock.
  bool append(const void* record, std::size_t len);

  // Hands every record appended so far to `sink`, in the order appended: the queued
  // chunks and the current one, which a spare chunk replaces. Then tops up the spare
  // chunks. Only one drain at a time.
  using Sink = std::function<void(const std::uint8_t* record, std::size_t len)>;
  void drain(const Sink& sink);

  // Records dropped so far.
  [[nodiscard]] std::uint64_t dropped() const;

private:
  struct Chunk {
    // Zero-filled when made, so its pages are mapped before a paced thread writes to them.
    std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[kChunkBytes]()};
    std::size_t used = 0;
  };
  // A fixed ring of chunk pointers, so queueing never allocates.
  static constexpr std::size_t kRing = 64;
  struct Ring {
    std::array<Chunk*, kRing> items{};
    std::size_t head = 0;
    std::size_t count = 0;
    bool push(Chunk* c);
    Chunk* pop();
  };

  static void emit(const Chunk& chunk, const Sink& sink);

  mutable std::mutex mutex_;  // guards current_, full_, spare_, dropped_
  Chunk* current_ = nullptr;
  Ring full_;
  Ring spare_;
  std::uint64_t dropped_ = 0;
  std::mutex drainMutex_;  // one drain at a time
};

}  // namespace boardsim
