// The tracer's record store: records come out whole and in order, also across
// chunks and while two threads append, and a writer that falls behind loses
// records only by count.
#include "TraceBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using boardsim::TraceBuffer;

std::vector<std::string> drainAll(TraceBuffer& b) {
  std::vector<std::string> out;
  b.drain([&](const std::uint8_t* r, std::size_t len) { out.emplace_back(reinterpret_cast<const char*>(r), len); });
  return out;
}

bool add(TraceBuffer& b, const std::string& s) { return b.append(s.data(), s.size()); }

TEST(TraceBuffer, RecordsComeOutWholeAndInOrderAcrossChunks) {
  TraceBuffer b;
  // Records of every length up to the largest, enough of them to fill several chunks.
  std::vector<std::string> in;
  std::size_t total = 0;
  for (std::size_t i = 0; total < 3 * TraceBuffer::kChunkBytes; ++i) {
    const std::size_t len = 1 + (i * 37) % TraceBuffer::kMaxRecord;
    std::string r(len, static_cast<char>('a' + i % 26));
    r.replace(0, std::min(len, std::to_string(i).size()), std::to_string(i).substr(0, len));
    total += len;
    in.push_back(r);
    ASSERT_TRUE(add(b, r)) << i;
  }
  EXPECT_EQ(drainAll(b), in);
  EXPECT_EQ(b.dropped(), 0U);
  EXPECT_TRUE(drainAll(b).empty());
}

TEST(TraceBuffer, EachDrainTakesTheRecordsOfAChunkNotYetFull) {
  // The writer's periodic drain gets a record as soon as it is appended, not only when
  // its chunk fills; the chunk it took serves again, so appends go on between drains.
  TraceBuffer b;
  for (int round = 0; round < 3 * static_cast<int>(TraceBuffer::kSpareChunks); ++round) {
    const std::string r = "record " + std::to_string(round);
    ASSERT_TRUE(add(b, r));
    EXPECT_EQ(drainAll(b), std::vector<std::string>{r});
  }
  EXPECT_TRUE(drainAll(b).empty());
  EXPECT_EQ(b.dropped(), 0U);
}

TEST(TraceBuffer, RejectsEmptyAndOversizedRecords) {
  TraceBuffer b;
  const std::string big(TraceBuffer::kMaxRecord + 1, 'x');
  EXPECT_FALSE(b.append("", 0));
  EXPECT_FALSE(add(b, big));
  EXPECT_TRUE(add(b, big.substr(1)));
  EXPECT_EQ(drainAll(b).size(), 1U);
}

TEST(TraceBuffer, AWriterThatFallsBehindLosesRecordsOnlyByCount) {
  TraceBuffer b;
  const std::string r(TraceBuffer::kMaxRecord, 'r');
  const std::size_t perChunk = TraceBuffer::kChunkBytes / (r.size() + 2);
  // The current chunk and the spares, then no room until the writer drains.
  const std::size_t fits = perChunk * (TraceBuffer::kSpareChunks + 1);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < fits + 100; ++i) kept += add(b, r) ? 1 : 0;
  EXPECT_EQ(kept, fits);
  EXPECT_EQ(b.dropped(), 100U);
  EXPECT_EQ(drainAll(b).size(), kept);
  // The writer made new spares: appends succeed again.
  EXPECT_TRUE(add(b, r));
}

TEST(TraceBuffer, TwoThreadsAppendingWhileAWriterDrainsKeepEachThreadsOrder) {
  TraceBuffer b;
  constexpr int kPerThread = 200000;
  std::vector<std::string> out;
  auto sink = [&](const std::uint8_t* rec, std::size_t len) { out.emplace_back(reinterpret_cast<const char*>(rec), len); };
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done.load()) b.drain(sink);
  });
  auto producer = [&](char who) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string r = std::string(1, who) + std::to_string(i) + std::string(40, '.');
      while (!add(b, r)) std::this_thread::yield();
    }
  };
  std::thread a(producer, 'a');
  std::thread c(producer, 'c');
  a.join();
  c.join();
  done.store(true);
  writer.join();
  b.drain(sink);
  ASSERT_EQ(out.size(), 2U * kPerThread);
  int next[2] = {0, 0};
  for (const auto& r : out) {
    const int who = r[0] == 'a' ? 0 : 1;
    ASSERT_EQ(std::stoi(r.substr(1)), next[who]) << r;
    ++next[who];
  }
}

}  // namespace
