#include "sdk/sandbox/internal/cmdsession/ring_buffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/time/clock.h"

namespace nuvrel::sdk::sandbox::cmdsession {
namespace {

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

TEST(RingBufferTest, KeepsTheLastCapacityBytesWithAbsoluteCounters) {
  struct Case {
    std::vector<std::string> writes;
    Counters want;
  };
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
    for (const std::string& w : c.writes) EXPECT_EQ(ring.Write(w), w.size());
    EXPECT_EQ(Of(ring), c.want) << ::testing::PrintToString(c.writes);
    EXPECT_EQ(ring.Len(), static_cast<std::int64_t>(c.want.retained.size()));
  }
  EXPECT_EQ(RingBuffer(0).Cap(), 65536);
  EXPECT_EQ(RingBuffer(-3).Cap(), 65536);
}

TEST(RingBufferTest, ReadNewSinceFollowsAbsoluteOffsets) {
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

  EXPECT_EQ(ring.ReadAndConsume(), "89ab");
  EXPECT_EQ(Of(ring), (Counters{"", 12, 8, 12}));
  for (std::int64_t offset : {0, 10, 12}) EXPECT_EQ(ring.ReadNewSince(offset), (Read{"", 12}));
  ring.Write("c");
  EXPECT_EQ(ring.ReadNewSince(0), (Read{"c", 13}));
}

TEST(RingBufferTest, EmptyWritesLeaveTheTimeAndResetClearsCounters) {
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
  ring.Reset();
  EXPECT_EQ(Of(ring), (Counters{"", 0, 0, 0}));
  EXPECT_EQ(ring.LastWriteTime(), base::Time::FromUnix(102, 0));
  ring.Write("hello");
  EXPECT_EQ(Of(ring), (Counters{"ello", 5, 1, 1}));
}

TEST(RingBufferTest, ConcurrentWritersAndReadersSeeConsistentCounters) {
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

}  // namespace
}  // namespace nuvrel::sdk::sandbox::cmdsession
