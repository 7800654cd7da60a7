/*
 * Tests for Context: a background context that never ends, cancel trees where ending a node ends
 * all its descendants but not its ancestors, deadlines that are inherited and clamped, cancel
 * causes, OnDone callbacks and their removal, values, and WithoutCancel. Several tests start
 * threads. Each std::jthread joins when it leaves scope or when its vector is cleared, so the
 * checks that follow see every worker finished.
 */
#include "base/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace nuvrel::base {
namespace {

using namespace std::chrono_literals;

// A liveness bound: the waits below are 10 s, so returning within this shows
// the wake-up came from cancellation, not from the wait running out.
constexpr auto kPrompt = 60s;  // well under the 300 s sleep it ends

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
  bool ran = false;
  // The registration is held until the end of the test, so the callback could still fire during
  // that time. It must not, because a background context never ends.
  auto reg = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CancelEndsChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithCancel(child);

  // Cancelling a middle node shows that cancellation flows down to the grandchild and never up to
  // the parent.
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().SameAs(Canceled));
  EXPECT_EQ(child.Err().Message(), "context canceled");

  // The second call must keep the error already recorded and must not fail. Cancelling the parent
  // afterwards then ends the one node still live.
  cancel_child();  // a second call changes nothing
  cancel_parent();
  EXPECT_TRUE(parent.Err().SameAs(Canceled));
}

TEST(ContextTest, ChildOfEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  // A child made from a parent that has already ended must report Done straight away, without
  // waiting for any later signal from the parent.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().SameAs(Canceled));
}

TEST(ContextTest, DeadlinePassesToErr) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  ASSERT_TRUE(ctx.Deadline());
  // The 20 ms deadline fires long before the 10 s wait runs out, so a true result here comes from
  // the deadline.
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Err().SameAs(DeadlineExceeded));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  // Once the deadline has set Err, a later cancel must not replace DeadlineExceeded with Canceled.
  cancel();  // after the deadline the error stays
  EXPECT_TRUE(ctx.Err().SameAs(DeadlineExceeded));

  // A negative timeout puts the deadline in the past, so the context is already ended when
  // WithTimeout returns.
  auto [past, cancel_past] = WithTimeout(Context(), -1s);
  EXPECT_TRUE(past.Err().SameAs(DeadlineExceeded));
}

TEST(ContextTest, HugeTimeoutsSaturateInsteadOfWrapping) {
  // now plus nanoseconds::max() would overflow the clock. These cases check that the deadline is
  // clamped to a far-future time rather than wrapping into the past.
  for (auto timeout : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max() / 2}) {
    auto [ctx, cancel] = WithTimeout(Context(), timeout);
    ASSERT_TRUE(ctx.Deadline());
    EXPECT_GT(*ctx.Deadline(), std::chrono::steady_clock::now() + 24h * 365);
    // For max() the wait is about 9 ms. A deadline that had wrapped into the past would make
    // WaitFor return true at once, while a clamped one lets the wait time out and return false.
    EXPECT_FALSE(ctx.WaitFor(timeout / 1'000'000'000'000)) << "a wrapped deadline ends at once";
    EXPECT_FALSE(ctx.Err());
  }
  // Saturation also works in the negative direction: the most negative offset must land before
  // now, not wrap to a future time.
  EXPECT_LT(SteadyAfter(std::chrono::nanoseconds::min()), std::chrono::steady_clock::now());
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = WithTimeout(Context(), 1h);
  auto [child, c2] = WithTimeout(parent, 5h);
  // A child asking for 5 h under a 1 h parent is clamped to the parent's exact deadline. A shorter
  // timeout keeps its own, sooner deadline.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [sooner, c3] = WithTimeout(parent, 1min);
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
}

TEST(ContextTest, DeadlineOfParentEndsChildWithDeadlineError) {
  auto [parent, c1] = WithTimeout(Context(), 20ms);
  auto [child, c2] = WithCancel(parent);
  // The child has no deadline of its own. It ends through its parent, and it inherits the parent's
  // DeadlineExceeded error instead of getting Canceled.
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_TRUE(child.Err().SameAs(DeadlineExceeded));
}

TEST(ContextTest, CancelWakesBlockedWaiterPromptly) {
  auto [ctx, cancel] = WithCancel(Context());
  auto start = std::chrono::steady_clock::now();
  // The thread cancels after 50 ms while the main thread is blocked in Sleep. The jthread joins at
  // scope exit, so `cancel` stays alive long enough.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  Status st = Sleep(ctx, 300s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), Canceled));
  // A return well under the 300 s sleep proves the cancel woke the sleeper instead of the sleep
  // running to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
}

TEST(ContextTest, SleepCompletesWhenNotCancelled) {
  auto [ctx, cancel] = WithCancel(Context());
  EXPECT_TRUE(Sleep(ctx, 1ms));
}

TEST(ContextTest, CauseIsKeptBesideErr) {
  const Error reason = Error::New("shutting down");
  // cancel takes an Error here. Err still reports Canceled, while Cause reports the reason given,
  // and descendants inherit that reason.
  auto [ctx, cancel] = WithCancelCause(Context());
  auto [child, c2] = WithCancel(ctx);
  cancel(reason);
  EXPECT_TRUE(ctx.Err().SameAs(Canceled));
  EXPECT_TRUE(ctx.Cause().SameAs(reason));
  EXPECT_TRUE(child.Cause().SameAs(reason));
  auto [plain, c3] = WithCancel(Context());
  c3();
  // A plain cancel has no separate reason, so Cause falls back to Canceled.
  EXPECT_TRUE(plain.Cause().SameAs(Canceled));
}

TEST(ContextTest, OnDoneRunsOnceAndRespectsRemoval) {
  auto [ctx, cancel] = WithCancel(Context());
  int runs = 0;
  int removed_runs = 0;
  auto reg = ctx.OnDone([&] { ++runs; });
  {
    // `gone` is destroyed at the end of this block, which removes its callback before the cancel,
    // so removed_runs stays 0.
    auto gone = ctx.OnDone([&] { ++removed_runs; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);

  int late = 0;
  // Registering on a context that has already ended runs the callback synchronously, inside
  // OnDone.
  auto after = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "a callback on an ended context runs at once";
}

TEST(ContextTest, RemovingRegistrationWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  // The registration is held in a unique_ptr so the test can destroy it at a chosen moment, while
  // the callback is sleeping on the canceller thread.
  auto reg = std::make_unique<Registration>(ctx.OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  std::jthread canceller([&cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  // The spin above guarantees the callback has started. Destroying the registration must then
  // block until the callback returns, or `finished` would still be false.
  reg.reset();
  EXPECT_TRUE(finished) << "removal returned while the callback still ran";
}

TEST(ContextTest, ValuesAndWithoutCancel) {
  static const ContextKey<std::string> kUser{"user"};
  static const ContextKey<int> kDepth{"depth"};
  auto [base, cancel] = WithCancel(Context());
  Context with_user = WithValue(base, kUser, std::string("ada"));
  Context with_depth = WithValue(with_user, kDepth, 2);
  // Setting kDepth again on a descendant shadows the older value for that descendant and below,
  // while with_depth still sees 2.
  Context shadow = WithValue(with_depth, kDepth, 3);
  // detached keeps the value chain of shadow but not its cancellation, so the later cancel()
  // leaves it running.
  Context detached = WithoutCancel(shadow);

  ASSERT_NE(with_depth.Value(kUser), nullptr);
  EXPECT_EQ(*with_depth.Value(kUser), "ada");
  EXPECT_EQ(*shadow.Value(kDepth), 3);
  EXPECT_EQ(*with_depth.Value(kDepth), 2);
  EXPECT_EQ(with_user.Value(kDepth), nullptr);

  cancel();
  EXPECT_TRUE(shadow.Done()) << "value contexts end with their parent";
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value(kUser), "ada");
}

// Fifty rounds race the creation of children against the root's cancel. Each child must end
// whether it attached before or after the cancel.
TEST(ContextTest, ManyConcurrentCancelsAndChildren) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = WithCancel(Context());
    std::vector<std::jthread> threads;
    std::atomic<int> ended{0};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&root, &ended] {
        auto [child, c] = WithCancel(root);
        child.Wait();
        ++ended;
      });
    }
    threads.emplace_back([&cancel] { cancel(); });
    // Clearing the vector joins every jthread, so all four Wait calls have returned before `ended`
    // is checked.
    threads.clear();
    EXPECT_EQ(ended, 4);
  }
}

}  // namespace
}  // namespace nuvrel::base
