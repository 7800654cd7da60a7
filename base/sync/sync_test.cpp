/*
 * Tests Seq, Chan, Latch and TaskGroup, mostly with real threads. A helper thread sleeps and then
 * pushes, closes, cancels or sets, and the test checks that the blocked call woke with the right
 * result. kPrompt serves only as an upper bound, so these tests fail when a wakeup is missed, not
 * when the machine is slow. The TaskGroup tests use Latches to keep tasks running while counts and
 * thread ids are checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/sync/chan.h"
#include "base/sync/latch.h"
#include "base/sync/seq.h"
#include "base/sync/task_group.h"

namespace nuvrel::base {
namespace {

using namespace std::chrono_literals;
// A wakeup that came through a context returns far sooner than this; a wait close to 300 s would
// mean only the timeout ended it.
constexpr auto kPrompt = 60s;  // well under the 300 s waits used below

TEST(SeqTest, ConsumerStopsProducer) {
  int produced = 0;
  Seq<int> counting = [&produced](const Yield<int>& yield) {
    for (int i = 0; i < 100; ++i) {
      ++produced;
      if (!yield(i)) return;
    }
  };
  std::vector<int> seen;
  counting([&seen](int v) {
    seen.push_back(v);
    return v < 2;
  });
  // The consumer returns false once it sees 2, so the producer stops at once: three values seen
  // and three produced out of 100.
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(produced, 3);
  EXPECT_EQ(Collect(SeqOf<std::string>({"a", "b"})), (std::vector<std::string>{"a", "b"}));
}

TEST(ChanTest, FifoBoundAndClose) {
  Chan<std::string> ch(2);
  EXPECT_TRUE(ch.TryPush("a"));
  EXPECT_TRUE(ch.Push("b"));
  EXPECT_FALSE(ch.TryPush("c")) << "full";
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close()) << "closes once";
  // Push after Close fails even though items remain, and Pop still drains the two that are left,
  // in order, before it returns nullopt.
  EXPECT_FALSE(ch.Push("d"));
  EXPECT_EQ(ch.Pop(), "a");
  EXPECT_EQ(ch.TryPop(), "b");
  EXPECT_EQ(ch.Pop(), std::nullopt) << "closed and drained";
}

TEST(ChanTest, PushBlocksUntilRoom) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Push(1));
  std::atomic<bool> pushed{false};
  std::jthread producer([&] {
    ch.Push(2);
    pushed = true;
  });
  // The sleep gives the producer time to block; if Push(2) had not waited for room, pushed would
  // already be true.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(ch.Pop(), 1);
  EXPECT_EQ(ch.Pop(), 2);
}

TEST(ChanTest, CloseWakesBlockedPopAndPush) {
  Chan<int> empty(1);
  Chan<int> full(1);
  full.Push(0);
  // The start values differ from the expected results, so the check proves that the threads really
  // wrote them.
  std::optional<int> popped = 7;
  bool push_ok = true;
  std::jthread popper([&] { popped = empty.Pop(); });
  std::jthread pusher([&] { push_ok = full.Push(1); });
  std::this_thread::sleep_for(20ms);
  empty.Close();
  full.Close();
  popper.join();
  pusher.join();
  EXPECT_EQ(popped, std::nullopt);
  EXPECT_FALSE(push_ok);
}

TEST(ChanTest, CancelWakesBlockedPopPromptly) {
  Chan<int> ch(4);
  // The 300 s timeout would also end Pop. Cancelling after 50 ms and then checking for Canceled
  // shows that the cancel is what woke it.
  auto [ctx, cancel] = WithTimeout(Context(), 300s);
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.Pop(ctx), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  EXPECT_TRUE(ctx.Err().SameAs(Canceled));
}

TEST(ChanTest, PushWithContextReportsWhyItFailed) {
  Chan<int> ch(1);
  ch.Push(1);
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  // The queue is full and the deadline is 20 ms, so Push gives up with the context's
  // DeadlineExceeded, not with ErrChanClosed.
  Status st = ch.Push(ctx, 2);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(DeadlineExceeded));
  ch.Close();
  // A closed queue reports ErrChanClosed even with a context that never ends.
  Status closed = ch.Push(Context(), 3);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().SameAs(ErrChanClosed));
  EXPECT_TRUE(Chan<int>(1).Push(Context(), 1));
}

TEST(ChanTest, ManyProducersOneConsumerLoseNothing) {
  Chan<int> ch(8);
  constexpr int kPer = 2000;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&ch] {
      for (int i = 0; i < kPer; ++i) ch.Push(1);
    });
  }
  long sum = 0;
  // Each of the 8000 pushes adds 1, so a sum of 8000 shows that no item was lost or duplicated
  // through the 8-slot queue.
  for (int i = 0; i < 4 * kPer; ++i) sum += *ch.Pop();
  EXPECT_EQ(sum, 4 * kPer);
}

TEST(LatchTest, SetOnceAndWaits) {
  Latch latch;
  EXPECT_FALSE(latch.WaitFor(1ms));
  std::jthread setter([&] {
    std::this_thread::sleep_for(10ms);
    latch.Set();
  });
  latch.Wait();
  EXPECT_TRUE(latch.IsSet());
  EXPECT_FALSE(latch.Set());
  EXPECT_TRUE(latch.Wait(Context()));
}

TEST(LatchTest, ContextEndsTheWait) {
  Latch latch;
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(latch.Wait(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
}

TEST(TaskGroupTest, WaitJoinsEveryTaskAndReleasesWhatItCaptured) {
  TaskGroup group;
  Latch release;
  std::atomic<int> finished{0};
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  for (int i = 0; i < 3; ++i) {
    group.Go([&release, &finished, owned] {
      release.Wait();
      ++finished;
    });
  }
  // The tasks now hold the only copies of owned, so watch can expire only after every task's
  // capture has been destroyed.
  owned.reset();
  EXPECT_EQ(group.Running(), 3);
  release.Set();
  group.Wait();
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(group.Running(), 0);
  EXPECT_TRUE(watch.expired()) << "the tasks' captures are gone once Wait returns";
  group.Go([&finished] { ++finished; });  // usable again after Wait
  group.Wait();
  EXPECT_EQ(finished, 4);
}

TEST(TaskGroupTest, AnIdleThreadTakesTheNextTaskAndEndsWithWait) {
  // An hour of keep-idle means the first thread stays idle instead of ending, so the second task
  // should land on it.
  TaskGroup group(std::chrono::hours(1));
  std::thread::id first, second;
  Latch ran;
  group.Go([&] {
    first = std::this_thread::get_id();
    ran.Set();
  });
  ASSERT_TRUE(ran.WaitFor(10s));
  // The task has returned once its thread no longer counts as running.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       group.Running() > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  ASSERT_EQ(group.Running(), 0);
  Latch ran_again;
  group.Go([&] {
    second = std::this_thread::get_id();
    ran_again.Set();
  });
  ASSERT_TRUE(ran_again.WaitFor(10s));
  EXPECT_EQ(first, second) << "the idle thread was not reused";

  // Tasks that overlap still run at once, each on its own thread.
  Latch both_started;
  std::atomic<int> started{0};
  for (int i = 0; i < 2; ++i) {
    group.Go([&] {
      // Each task waits until both have started, so the test passes only if they run on two
      // threads at once.
      if (++started == 2) both_started.Set();
      both_started.Wait();
    });
  }
  EXPECT_TRUE(both_started.WaitFor(10s));

  // Wait does not sit out the hour the idle threads would keep.
  auto start = std::chrono::steady_clock::now();
  group.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
  EXPECT_EQ(group.Running(), 0);
}

TEST(TaskGroupTest, TasksBeyondTheBoundWaitForAThread) {
  // Six tasks on at most two threads: the rest wait in the queue until a thread finishes its task.
  TaskGroup group(std::chrono::hours(1), /*max_threads=*/2);
  Latch release;
  std::mutex mu;
  std::set<std::thread::id> threads;
  int running = 0, peak = 0, finished = 0;
  for (int i = 0; i < 6; ++i) {
    group.Go([&] {
      {
        std::lock_guard lk(mu);
        threads.insert(std::this_thread::get_id());
        peak = std::max(peak, ++running);
      }
      release.Wait();
      std::lock_guard lk(mu);
      --running;
      ++finished;
    });
  }
  EXPECT_EQ(group.Running(), 6) << "the waiting tasks count as started";
  release.Set();
  group.Wait();
  EXPECT_EQ(finished, 6);
  EXPECT_LE(peak, 2);
  EXPECT_LE(threads.size(), 2u);
  EXPECT_EQ(group.Running(), 0);
}

TEST(TaskGroupTest, DestructionWaitsForARunningTask) {
  Latch release;
  std::atomic<bool> finished{false};
  // Declared outside the block so the releaser outlives the group; the group's destructor must
  // block until release is set 30 ms later.
  std::jthread releaser;
  {
    TaskGroup group;
    group.Go([&] {
      release.Wait();
      finished = true;
    });
    releaser = std::jthread([&release] {
      std::this_thread::sleep_for(30ms);
      release.Set();
    });
  }
  // finished is true only if the destructor waited for the task to end.
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace nuvrel::base
