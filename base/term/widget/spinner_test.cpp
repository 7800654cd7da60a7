/*
 * Tests the spinner without a clock by running its commands by hand. fire unwraps the TickMsg and
 * calls its fire function to get the SpinnerTickMsg the spinner would receive. Tests can then feed
 * current, stale and foreign ticks to Update in any order and check the frames.
 */
#include "base/term/widget/spinner.h"

#include <gtest/gtest.h>

#include <chrono>

namespace nuvrel::base::term {
namespace {

// The message a spinner's tick command delivers when its timer fires.
Msg fire(const Cmd& cmd, Duration* after = nullptr) {
  const Msg m = cmd();
  const auto* tick = m.As<TickMsg>();
  EXPECT_NE(tick, nullptr);
  if (after != nullptr) *after = tick->after;
  return tick->fire(Time{});
}

TEST(SpinnerTest, EachTickAdvancesOneFrameAndSchedulesTheNext) {
  Spinner s;
  EXPECT_EQ(s.View(), "⠋");
  Duration after{};
  Msg msg = fire(s.Tick(), &after);
  EXPECT_EQ(after, std::chrono::milliseconds(60));
  for (int i = 1; i <= 12; ++i) {
    const Cmd next = s.Update(msg);
    ASSERT_TRUE(next);
    // Twelve ticks wrap once around the ten frames, ending on frame 2.
    EXPECT_EQ(s.frame(), i % 10);
    msg = fire(next);
  }
  EXPECT_EQ(s.View(), Spinner::DotFrames()[2]);
}

TEST(SpinnerTest, ForeignAndStaleTicksChangeNothing) {
  Spinner a({"1", "2", "3"}, std::chrono::milliseconds(10));
  Spinner b({"x", "y"}, std::chrono::milliseconds(10));
  EXPECT_NE(a.id(), b.id());

  const Msg of_b = fire(b.Tick());
  const Msg old = fire(a.Tick());
  const Msg current = fire(a.Tick());  // a restart: `old` is now stale

  EXPECT_FALSE(a.Update(of_b));
  EXPECT_FALSE(a.Update(old));
  EXPECT_FALSE(a.Update(Msg(std::string("other"))));
  EXPECT_EQ(a.View(), "1");

  EXPECT_TRUE(a.Update(current));
  EXPECT_EQ(a.View(), "2");
  EXPECT_FALSE(a.Update(current)) << "a tick is used once";
  EXPECT_EQ(a.View(), "2");
}

}  // namespace
}  // namespace nuvrel::base::term
