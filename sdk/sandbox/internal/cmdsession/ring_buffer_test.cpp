/*
 * Checks RingBuffer through its public calls alone, mostly with a capacity of 4 so each case can
 * be traced by hand. It covers Kept joining the head and the tail, the absolute counters after
 * wrapping writes, offset-based polling with ReadNewSince and ReadAndConsume, and the write time
 * against a fake clock. It also checks consistency under concurrent writers and memory that grows
 * only with the output. Several tests walk tables of cases and compare all counters at once
 * through Counters and Of.
 */
#include "sdk/sandbox/internal/cmdsession/ring_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/time/clock.h"

namespace nuvrel::sdk::sandbox::cmdsession {
namespace {

// All four observable values at once, so one EXPECT_EQ with the defaulted equality compares a
// whole state and prints every field on a mismatch.
struct Counters {
  std::string retained;
  std::int64_t total;
  std::int64_t dropped;
  std::int64_t earliest;
  friend bool operator==(const Counters&, const Counters&) = default;
};

Counters Of(const RingBuffer& ring) {
  return {ring.ReadAll(), ring.TotalWritten(), ring.DroppedBytes(), ring.EarliestMarker()};
}

TEST(RingBufferTest, KeptShowsBothEndsOfAStreamThatOutgrewIt) {
  // A capacity below the head's size keeps a head of the capacity.
  struct Case {
    std::vector<std::string> writes;
    std::string want;
  };
  // With capacity 4 the head holds offsets 0 to 3 and the tail the last four. "abcdefgh" loses
  // nothing because the head ends where the tail begins. "abc" then "defghi" loses only offset 4,
  // the "e", which gives the one-byte marker line.
  const Case cases[] = {
      {{"abcd"}, "abcd"},
      {{"abcdef"}, "abcdef"},
      {{"abcdefgh"}, "abcdefgh"},
      {{"abc", "defghi"}, "abcd\n[... 1 bytes left out ...]\nfghi"},
      {{"abcdefghijkl"}, "abcd\n[... 4 bytes left out ...]\nijkl"},
      {{"ab", "cd", "ef", "gh", "ij", "kl"}, "abcd\n[... 4 bytes left out ...]\nijkl"},
  };
  for (const Case& c : cases) {
    RingBuffer ring(4);
    std::string whole;
    for (const std::string& w : c.writes) {
      ring.Write(w);
      whole += w;
    }
    SCOPED_TRACE(whole);
    EXPECT_EQ(ring.Kept(), c.want);
    EXPECT_EQ(ring.ReadAll(), whole.substr(whole.size() - std::min<std::size_t>(4, whole.size())));
  }
  // 3 MiB of filler between "begin\n" and "\nend" overflows a 1 MiB buffer in a single write; the
  // size bound leaves room for the retained capacity, at most 64 KiB of head and a short marker
  // line.
  RingBuffer large(1 << 20);
  const std::string flood(3 << 20, 'x');
  large.Write("begin\n" + flood + "\nend");
  const std::string kept = large.Kept();
  EXPECT_TRUE(kept.starts_with("begin\nxx")) << kept.substr(0, 16);
  EXPECT_TRUE(kept.ends_with("xx\nend"));
  EXPECT_NE(kept.find("bytes left out"), std::string::npos);
  EXPECT_LT(kept.size(), std::size_t{(1 << 20) + (64 << 10) + 64});
}

TEST(RingBufferTest, KeepsTheLastCapacityBytesWithAbsoluteCounters) {
  struct Case {
    std::vector<std::string> writes;
    Counters want;
  };
  // In {"abc","defghij"} ten bytes arrive and only the last four, offsets 6 to 9, stay, so dropped
  // and earliest are both 6; with nothing consumed the two agree in every row.
  const Case cases[] = {
      {{"abcdef"}, {"cdef", 6, 2, 2}},
      {{"ab", "cdef"}, {"cdef", 6, 2, 2}},
      {{"abc", "de"}, {"bcde", 5, 1, 1}},
      {{"abcd"}, {"abcd", 4, 0, 0}},
      {{"ab", "cd"}, {"abcd", 4, 0, 0}},
      {{"a", "b", "c", "d", "e", "f", "g"}, {"defg", 7, 3, 3}},
      {{"abc", "defghij"}, {"ghij", 10, 6, 6}},
      {{"ab", ""}, {"ab", 2, 0, 0}},
      {{}, {"", 0, 0, 0}},
  };
  for (const Case& c : cases) {
    RingBuffer ring(4);
    // Write reports the whole length, even for bytes that did not fit.
    for (const std::string& w : c.writes) EXPECT_EQ(ring.Write(w), w.size());
    EXPECT_EQ(Of(ring), c.want) << ::testing::PrintToString(c.writes);
    EXPECT_EQ(ring.Len(), static_cast<std::int64_t>(c.want.retained.size()));
  }
  // A capacity of zero or below falls back to 65,536.
  EXPECT_EQ(RingBuffer(0).Cap(), 65536);
  EXPECT_EQ(RingBuffer(-3).Cap(), 65536);
}

TEST(RingBufferTest, ReadNewSinceFollowsAbsoluteOffsets) {
  // After ten bytes into capacity 4, the retained bytes are offsets 6 to 9 and the end is 10.
  // Offsets past the end clamp to 10, and offsets before the earliest marker, negatives included,
  // clamp to 6.
  RingBuffer ring(4);
  ring.Write("0123456789");
  using Read = std::pair<std::string, std::int64_t>;
  EXPECT_EQ(ring.ReadNewSince(10), (Read{"", 10}));
  EXPECT_EQ(ring.ReadNewSince(99), (Read{"", 10}));
  EXPECT_EQ(ring.ReadNewSince(0), (Read{"6789", 10})) << "older bytes are skipped";
  EXPECT_EQ(ring.ReadNewSince(-5), (Read{"6789", 10}));
  EXPECT_EQ(ring.ReadNewSince(8), (Read{"89", 10}));
  ring.Write("ab");
  EXPECT_EQ(ring.ReadNewSince(10), (Read{"ab", 12}));

  // Consuming moves the earliest marker to the end, 12, and leaves dropped at 8: only offsets 0 to
  // 7 were overwritten unread, and the four consumed bytes do not count.
  EXPECT_EQ(ring.ReadAndConsume(), "89ab");
  EXPECT_EQ(Of(ring), (Counters{"", 12, 8, 12}));
  // Old offsets after consumption yield nothing rather than reading consumed bytes again.
  for (std::int64_t offset : {0, 10, 12}) EXPECT_EQ(ring.ReadNewSince(offset), (Read{"", 12}));
  ring.Write("c");
  EXPECT_EQ(ring.ReadNewSince(0), (Read{"c", 13}));
}

TEST(RingBufferTest, EmptyWritesLeaveTheTimeAndResetClearsCounters) {
  // The fake clock makes each write time exact: created at 100, written at 101, and the empty
  // write at 102 leaves 101.
  auto clock = std::make_shared<base::FakeClock>(base::Time::FromUnix(100, 0));
  RingBuffer ring(4, clock);
  EXPECT_EQ(ring.LastWriteTime(), base::Time::FromUnix(100, 0)) << "the creation time at first";
  clock->Advance(std::chrono::seconds(1));
  ring.Write("xy");
  EXPECT_EQ(ring.LastWriteTime(), base::Time::FromUnix(101, 0));
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(ring.Write(""), 0u);
  EXPECT_EQ(ring.LastWriteTime(), base::Time::FromUnix(101, 0));
  EXPECT_EQ(ring.TotalWritten(), 2);

  ring.Write("abcdef");
  // Reset zeroes the counters but the write time stays at 102 instead of returning to the creation
  // time 100. The next bytes are counted from offset 0 again, so "hello" drops only the "h".
  ring.Reset();
  EXPECT_EQ(Of(ring), (Counters{"", 0, 0, 0}));
  EXPECT_EQ(ring.LastWriteTime(), base::Time::FromUnix(102, 0));
  ring.Write("hello");
  EXPECT_EQ(Of(ring), (Counters{"ello", 5, 1, 1}));
}

TEST(RingBufferTest, ConcurrentWritersAndReadersSeeConsistentCounters) {
  // Four writers of 2000 ten-byte chunks give 80,000 bytes, and the reader never consumes, so all
  // but the last 1,000 count as dropped. Capacity and chunk are both multiples of ten, so an
  // offset that is not one would mean a reader saw half a write.
  RingBuffer ring(1000);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&ring] {
      for (int i = 0; i < 2000; ++i) ring.Write("0123456789");
    });
  }
  for (int i = 0; i < 2000; ++i) {
    auto [bytes, next] = ring.ReadNewSince(0);
    ASSERT_LE(bytes.size(), 1000u);
    ASSERT_EQ(next % 10, 0);
    ASSERT_EQ(ring.EarliestMarker() % 10, 0);
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(ring.TotalWritten(), 80000);
  EXPECT_EQ(ring.DroppedBytes(), 79000);
  EXPECT_EQ(ring.ReadAll().size(), 1000u);
}

TEST(RingBufferTest, MemoryGrowsWithTheOutputUpToTheCapacity) {
  constexpr std::int64_t kCap = 100000;
  RingBuffer ring(kCap);
  EXPECT_EQ(ring.Reserved(), 0);
  // Every byte tells its absolute offset apart from its neighbours', so a
  // byte moved by a growth shows.
  std::string all;
  std::int64_t consumed = 0;
  const auto write = [&](std::int64_t n) {
    std::string chunk;
    for (std::int64_t i = 0; i < n; ++i) {
      const auto k = static_cast<std::int64_t>(all.size()) + i;
      // 89 is prime and 31 is not a multiple of it, so neighbouring bytes always differ and the
      // pattern repeats only every 89 bytes; a copy shifted by a growth fails the comparison.
      chunk += static_cast<char>('!' + (k * 31) % 89);
    }
    all += chunk;
    ring.Write(chunk);
  };
  const struct {
    std::int64_t write;  // 0: ReadAndConsume
    std::int64_t max_reserved;
  } steps[] = {
      // Growing, consumed, growing to the capacity, wrapping around, full,
      // and one write larger than the whole buffer.
      {10, 4096},    {5000, 16384}, {3000, 16384}, {0, 16384},    {20000, 65536},
      {30000, kCap}, {40000, kCap}, {4000, kCap},  {10000, kCap}, {kCap + 3, kCap},
  };
  for (const auto& step : steps) {
    if (step.write == 0) {
      ring.ReadAndConsume();
      consumed = static_cast<std::int64_t>(all.size());
    } else {
      write(step.write);
    }
    const auto total = static_cast<std::int64_t>(all.size());
    // The expected start is the later of the consumed point and total minus capacity. After
    // 102,010 bytes with 8,010 consumed it is still 8,010; after 112,010 bytes it is 12,010.
    const std::int64_t from = std::max(consumed, total - kCap);
    EXPECT_EQ(ring.ReadAll(), all.substr(static_cast<std::size_t>(from))) << step.write;
    // Reading from three bytes before the end also checks a read that can cross the wrap point.
    EXPECT_EQ(ring.ReadNewSince(total - 3).first,
              all.substr(static_cast<std::size_t>(std::max(from, total - 3))))
        << step.write;
    EXPECT_EQ(ring.EarliestMarker(), from) << step.write;
    EXPECT_LE(ring.Reserved(), step.max_reserved) << step.write;
  }
  EXPECT_EQ(ring.Reserved(), kCap) << "a wrapped buffer holds the whole capacity";
  // After Reset the full-size memory is reused, and five new bytes must read back on their own.
  ring.Reset();
  write(5);
  EXPECT_EQ(ring.ReadAll(), all.substr(all.size() - 5));
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox::cmdsession
