#include "TraceBuffer.h"

#include <cstring>

namespace boardsim {
namespace {

// Each record in a chunk: its length (two bytes, little-endian), then its bytes.
constexpr std::size_t kLengthBytes = 2;
static_assert(TraceBuffer::kMaxRecord < (1U << 16));

}  // namespace

bool TraceBuffer::Ring::push(Chunk* c) {
  if (count == kRing) return false;
  items[(head + count) % kRing] = c;
  ++count;
  return true;
}

TraceBuffer::Chunk* TraceBuffer::Ring::pop() {
  if (count == 0) return nullptr;
  Chunk* c = items[head];
  head = (head + 1) % kRing;
  --count;
  return c;
}

TraceBuffer::TraceBuffer() {
  current_ = new Chunk;
  for (std::size_t i = 0; i < kSpareChunks; ++i) spare_.push(new Chunk);
}

TraceBuffer::~TraceBuffer() {
  delete current_;
  while (Chunk* c = full_.pop()) delete c;
  while (Chunk* c = spare_.pop()) delete c;
}

bool TraceBuffer::append(const void* record, std::size_t len) {
  if (len == 0 || len > kMaxRecord) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_->used + kLengthBytes + len > kChunkBytes) {
    Chunk* next = spare_.pop();
    if (next == nullptr || !full_.push(current_)) {
      if (next != nullptr) spare_.push(next);
      ++dropped_;
      return false;
    }
    current_ = next;
  }
  std::uint8_t* at = current_->bytes.get() + current_->used;
  at[0] = static_cast<std::uint8_t>(len & 0xFF);
  at[1] = static_cast<std::uint8_t>(len >> 8);
  std::memcpy(at + kLengthBytes, record, len);
  current_->used += kLengthBytes + len;
  return true;
}

void TraceBuffer::emit(const Chunk& chunk, const Sink& sink) {
  std::size_t at = 0;
  while (at + kLengthBytes <= chunk.used) {
    const std::size_t len = chunk.bytes[at] | (static_cast<std::size_t>(chunk.bytes[at + 1]) << 8);
    sink(chunk.bytes.get() + at + kLengthBytes, len);
    at += kLengthBytes + len;
  }
}

void TraceBuffer::drain(const Sink& sink) {
  std::lock_guard<std::mutex> draining(drainMutex_);
  // Everything queued and the current chunk are taken in one step, so the records come
  // out in the order they went in while appends go on into a spare chunk (a fresh one
  // only when none is left).
  Ring taken;
  Chunk* last = nullptr;
  bool wantsFresh = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (Chunk* c = full_.pop()) taken.push(c);
    if (current_->used > 0) {
      if (Chunk* next = spare_.pop()) {
        last = current_;
        current_ = next;
      } else {
        wantsFresh = true;
      }
    }
  }
  if (wantsFresh) {
    auto* fresh = new Chunk;
    std::lock_guard<std::mutex> lock(mutex_);
    last = current_;
    current_ = fresh;
  }
  auto giveBack = [&](Chunk* c) {
    emit(*c, sink);
    c->used = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_.push(c)) delete c;
  };
  while (Chunk* c = taken.pop()) giveBack(c);
  if (last != nullptr) giveBack(last);
  std::size_t spares = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    spares = spare_.count;
  }
  for (; spares < kSpareChunks; ++spares) {
    Chunk* c = new Chunk;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_.push(c)) {
      delete c;
      break;
    }
  }
}

std::uint64_t TraceBuffer::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

}  // namespace boardsim
