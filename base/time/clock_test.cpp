/*
 * Tests that SystemClock is shared and reads the system time in the local offset. Also tests that
 * FakeClock moves only when Set or Advance is called, including under concurrent Advance calls.
 */
#include "base/time/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace nuvrel::base {
namespace {

using std::chrono::milliseconds;

TEST(SystemClockTest, ReadsTheSystemTimeInTheLocalZone) {
  std::shared_ptr<Clock> clock = SystemClock();
  ASSERT_NE(clock, nullptr);
  EXPECT_EQ(clock, SystemClock()) << "one shared instance";

  // Now is read between two system_clock samples, so its nanosecond count must fall between them.
  const auto before = std::chrono::system_clock::now();
  const Time now = clock->Now();
  const auto after = std::chrono::system_clock::now();
  const auto to_ns = [](std::chrono::system_clock::time_point p) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(p.time_since_epoch()).count();
  };
  EXPECT_GE(now.UnixNano(), to_ns(before));
  EXPECT_LE(now.UnixNano(), to_ns(after));
  // Local recomputes the offset for the same instant, so a time already in the local zone keeps
  // its offset.
  EXPECT_EQ(now.Offset(), now.Local().Offset());
}

TEST(FakeClockTest, StandsStillUntilSetOrAdvanced) {
  FakeClock zero_clock;
  EXPECT_TRUE(zero_clock.Now().IsZero());

  const Time start = Time::Date(2026, 3, 4, 5, 6, 7, 0, 3600);
  FakeClock clock(start);
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(clock.Now(), start);

  // 1.5s carries the seconds field from 07 to 08.5; the negative advance then takes half a second
  // back off.
  clock.Advance(milliseconds(1500));
  EXPECT_EQ(clock.Now().FormatRFC3339Nano(), "2026-03-04T05:06:08.5+01:00");
  clock.Advance(milliseconds(-500));
  EXPECT_EQ(clock.Now().FormatRFC3339Nano(), "2026-03-04T05:06:08+01:00");

  clock.Set(Time());
  EXPECT_TRUE(clock.Now().IsZero());

  // Usable through the interface.
  const Clock& as_clock = clock;
  EXPECT_TRUE(as_clock.Now().IsZero());
}

TEST(FakeClockTest, ConcurrentAdvancesAreAllCounted) {
  const Time start = Time::FromUnix(1'000'000, 0);
  FakeClock clock(start);
  constexpr int kThreads = 4;
  constexpr int kSteps = 1000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread only advances forward. Every read it makes must therefore be later than its own
    // previous read, whatever the other threads did in between.
    threads.emplace_back([&clock] {
      Time last = clock.Now();
      for (int j = 0; j < kSteps; ++j) {
        clock.Advance(milliseconds(1));
        const Time now = clock.Now();
        EXPECT_TRUE(now.After(last));
        last = now;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 1000 steps of 1ms is 4s; an Advance lost to a race would leave the total
  // short.
  EXPECT_EQ(clock.Now().Sub(start), milliseconds(kThreads * kSteps));
}

}  // namespace
}  // namespace nuvrel::base
