/*
 * Drives SessionManager with real processes, mostly shells that sleep or read a line and bare cat
 * commands, with a fake clock where times matter. The tests cover the cap on running sessions, and
 * every per-id call reaching its session or failing at once for an unknown id. They also cover
 * removal and Close ending processes, retention counted from the exit, and many short commands
 * leaving no descriptors or threads behind. Helpers such as MustStart and MustWaitExit record a
 * failure and return null or -99, so a test can go on or stop with an ASSERT.
 */
#include "sdk/sandbox/internal/cmdsession/session_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/test_helpers.h"
#include "sdk/sandbox/internal/cmdsession/session_testing.h"

namespace nuvrel::sdk::sandbox::cmdsession {
namespace {

using namespace std::chrono_literals;
using base::testing_proc::MarkerGone;
using base::testing_proc::SleepMarker;
using testing::AfterReady;
using testing::BecomesReady;

// Returns null on failure after recording it, so callers check the pointer before use.
std::shared_ptr<AsyncSession> MustStart(SessionManager& manager, AsyncSessionConfig config) {
  auto session = manager.StartSession(std::move(config));
  EXPECT_TRUE(session) << session.error().Message();
  return session.value_or(nullptr);
}

// A shell that sleeps with `marker` once past its profile.
std::shared_ptr<AsyncSession> MustSleep(SessionManager& manager, const std::string& marker) {
  // The marker handed to sleep is what the tests later pass to MarkerGone once the session is
  // ended.
  auto session = MustStart(manager, {.Command = AfterReady("sleep " + marker)});
  if (session) {
    EXPECT_TRUE(BecomesReady(*session));
  }
  return session;
}

// -99 stands for a failed wait; terminated sessions give -1 in these tests and finished ones 0, so
// neither is mistaken for it.
int MustWaitExit(AsyncSession& session) {
  auto code = session.WaitWithTimeout(30s);
  EXPECT_TRUE(code) << code.error().Message();
  return code.value_or(-99);
}

// Polls until `done` holds, for some seconds.
bool Eventually(const std::function<bool()>& done) {
  return base::testkit::WaitUntil(done);
}

bool Holds(const SessionManager& manager, const std::string& id) {
  return manager.GetSession(id).has_value();
}

// A session that runs `cat` directly: cheap, and it runs until its input ends.
AsyncSessionConfig Cat() {
  // BuildCommand hands back the argument list directly, so cat runs with no shell around it.
  return {.Command = "cat", .BuildCommand = [](const base::Context&, const AsyncSessionConfig&) {
            return base::Result<PreparedCommand>(PreparedCommand{.Args = {"cat"}});
          }};
}

TEST(SessionManagerTest, CapCountsOnlyRunningSessions) {
  // A cap of two with no cleanup task, so nothing leaves the table by retention during the test.
  auto manager = SessionManager::New(2, 0s, 30min);
  const std::string first_marker = SleepMarker();
  const std::string second_marker = SleepMarker();
  auto first = MustSleep(*manager, first_marker);
  auto second = MustSleep(*manager, second_marker);
  ASSERT_TRUE(first && second);

  // Two sleepers already run, so a third start is refused.
  auto third = manager->StartSession({.Command = "true"});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "maximum sessions (2) reached");

  ASSERT_TRUE(manager->TerminateSession(first->ID()));
  EXPECT_EQ(MustWaitExit(*first), -1);
  EXPECT_TRUE(MarkerGone(first_marker));
  EXPECT_EQ(manager->SessionCount(), 2u) << "an exited session is still kept";
  EXPECT_EQ(manager->ActiveSessionCount(), 1u);

  // first has exited but is still held; only running sessions count against the cap, so this start
  // succeeds and the table holds three.
  auto replacement = MustStart(*manager, Cat());
  ASSERT_TRUE(replacement) << "the exited session no longer counts against the cap";
  EXPECT_EQ(manager->SessionCount(), 3u);
  EXPECT_EQ(manager->ListSessions().size(), 3u);
  std::vector<std::string> active;
  for (const SessionInfo& info : manager->ListActiveSessions()) active.push_back(info.ID);
  EXPECT_THAT(active, ::testing::UnorderedElementsAre(second->ID(), replacement->ID()));

  // The per-id operations reach the session they name.
  ASSERT_TRUE(manager->WriteInput(replacement->ID(), "echoed\n"));
  ASSERT_TRUE(Eventually(
      [&] { return manager->ReadOutput(replacement->ID(), 0, 0).value().Stdout == "echoed\n"; }));
  // From offset 3 of "echoed\n" the bytes are "oed\n", and the next offset is 7, the stream's end.
  EXPECT_EQ(manager->ReadOutput(replacement->ID(), 3, 0).value(),
            (OutputRead{.Stdout = "oed\n", .NextStdoutOffset = 7}));
  EXPECT_EQ(manager->GetSessionStatus(replacement->ID()).value().State, kStateRunning);
  // cat is still waiting for input, so a 50 ms wait runs out with DeadlineExceeded instead of
  // giving an exit code.
  auto cut = manager->WaitSessionWithTimeout(replacement->ID(), 50ms);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), base::DeadlineExceeded));
  ASSERT_TRUE(manager->TerminateSession(replacement->ID()));
  EXPECT_EQ(manager->WaitSession({}, replacement->ID()).value_or(-99), -1);
  auto result = manager->GetResult(replacement->ID());
  ASSERT_TRUE(result) << result.error().Message();
  // The output written before the kill survives in the result, next to the -1 exit of a terminated
  // session.
  EXPECT_EQ(*result, (CommandResult{.Stdout = "echoed\n", .ExitCode = -1}));
  ASSERT_TRUE(manager->Close());
}

TEST(SessionManagerTest, ZeroMaximumMeansOneHundred) {
  auto manager = SessionManager::New(0, 0s, 30min);
  // A zero maximum gives 100; each cat keeps running, so the 101st start is refused.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(MustStart(*manager, Cat())) << i;
  auto refused = manager->StartSession(Cat());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "maximum sessions (100) reached");
  ASSERT_TRUE(manager->Close());
  EXPECT_EQ(manager->SessionCount(), 0u);
}

TEST(SessionManagerTest, FailedStartIsNotRegistered) {
  auto manager = SessionManager::New(1, 0s, 30min);
  const base::Error refusal = base::Error::New("builder says no");
  // The builder fails with its own error before any process exists.
  AsyncSessionConfig failing{.Command = "true",
                             .BuildCommand = [&](const base::Context&, const AsyncSessionConfig&) {
                               return base::Result<PreparedCommand>(std::unexpected(refusal));
                             }};
  auto failed = manager->StartSession(failing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(refusal)) << "returned unchanged";
  EXPECT_EQ(manager->SessionCount(), 0u);
  EXPECT_TRUE(manager->ListSessions().empty());
  // With a cap of one, a successful start afterwards shows that the failed one holds no slot.
  EXPECT_TRUE(MustStart(*manager, Cat())) << "the failed start took no place";
}

template <typename T>
base::Status StatusOf(const base::Result<T>& result) {
  if (result) return base::Ok();
  return std::unexpected(result.error());
}

TEST(SessionManagerTest, UnknownIdsFailAtOnce) {
  auto manager = SessionManager::New(0, 0s, 30min);
  // An id that no session was ever given.
  const std::string id = "00000000-0000-4000-8000-000000000000";
  const std::vector<std::pair<const char*, std::function<base::Status()>>> calls = {
      {"GetSession", [&] { return StatusOf(manager->GetSession(id)); }},
      {"GetSessionStatus", [&] { return StatusOf(manager->GetSessionStatus(id)); }},
      {"WriteInput", [&] { return manager->WriteInput(id, "x"); }},
      {"ReadOutput", [&] { return StatusOf(manager->ReadOutput(id, 0, 0)); }},
      {"TerminateSession", [&] { return manager->TerminateSession(id); }},
      {"RemoveSession", [&] { return manager->RemoveSession(id); }},
      {"WaitSession", [&] { return StatusOf(manager->WaitSession({}, id)); }},
      {"WaitSessionWithTimeout", [&] { return StatusOf(manager->WaitSessionWithTimeout(id, 1h)); }},
      {"GetResult", [&] { return StatusOf(manager->GetResult(id)); }},
  };
  // Every call, the two waits included, must fail with ErrSessionNotFound well within a minute,
  // far under the hour that WaitSessionWithTimeout asks for.
  for (const auto& [name, call] : calls) {
    const auto start = std::chrono::steady_clock::now();
    const base::Status status = call();
    ASSERT_FALSE(status) << name;
    EXPECT_TRUE(base::Is(status.error(), ErrSessionNotFound)) << name;
    EXPECT_EQ(status.error().Message(), "session not found") << name;
    // The longest wait asked for is an hour.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << name << " returns at once";
  }
}

TEST(SessionManagerTest, RemoveSessionKillsAndForgets) {
  auto manager = SessionManager::New(0, 0s, 30min);
  const std::string marker = SleepMarker();
  auto session = MustSleep(*manager, marker);
  ASSERT_TRUE(session);
  // RemoveSession closes the running sleeper before it returns, so the session has exited and its
  // process is gone at once.
  ASSERT_TRUE(manager->RemoveSession(session->ID()));
  EXPECT_TRUE(session->HasExited());
  EXPECT_TRUE(MarkerGone(marker));
  EXPECT_EQ(manager->SessionCount(), 0u);
  // The id is forgotten, so a second removal fails with not found.
  auto again = manager->RemoveSession(session->ID());
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrSessionNotFound));
}

TEST(SessionManagerTest, CloseEndsEverySessionAndRefusesNewOnes) {
  // A 10 ms interval starts a cleanup thread, so Close has a thread to stop and join.
  auto manager = SessionManager::New(0, 10ms, 30min);
  const std::string marker = SleepMarker();
  auto session = MustSleep(*manager, marker);
  ASSERT_TRUE(session);

  ASSERT_TRUE(manager->Close());
  EXPECT_TRUE(session->HasExited()) << "Close waits for the end";
  EXPECT_TRUE(MarkerGone(marker));
  auto start = manager->StartSession({.Command = "true"});
  ASSERT_FALSE(start);
  EXPECT_TRUE(base::Is(start.error(), ErrSessionServiceClosed));
  EXPECT_EQ(start.error().Message(), "async session service is closed");
  // Close also emptied the table, so even the id it held is now unknown.
  auto known = manager->GetSession(session->ID());
  ASSERT_FALSE(known);
  EXPECT_EQ(known.error().Message(), "session not found");
  EXPECT_EQ(manager->SessionCount(), 0u);
  EXPECT_TRUE(manager->Close()) << "a second Close reports nothing";

  // Dropping an open manager ends its sessions as well.
  const std::string dropped = SleepMarker();
  auto other = SessionManager::New(0, 10ms, 30min);
  ASSERT_TRUE(MustSleep(*other, dropped));
  // Dropping the last pointer runs the destructor, which closes the manager and ends its sleeper.
  other.reset();
  EXPECT_TRUE(MarkerGone(dropped));
}

// A session that has printed and then waits for one line of input, so the
// test decides when it exits.
std::shared_ptr<AsyncSession> PrintsThenWaits(SessionManager& manager) {
  // read waits for one line of input, so the session runs until Finish sends it.
  auto session = MustStart(manager, {.Command = AfterReady("read line")});
  if (session) {
    EXPECT_TRUE(BecomesReady(*session));
  }
  return session;
}

void Finish(AsyncSession& session) {
  // The newline ends read, and the shell exits with 0.
  ASSERT_TRUE(session.WriteInput("\n"));
  EXPECT_EQ(MustWaitExit(session), 0);
}

TEST(SessionManagerTest, RetentionCountsFromTheExit) {
  auto clock = std::make_shared<base::FakeClock>(base::Time::Date(2025, 3, 1, 12, 0, 0, 0, 0));
  // A 30 minute retention with a 10 ms tick on the fake clock, so every pass sees exactly the time
  // the test has advanced to.
  auto manager = SessionManager::New(0, 10ms, 30min, clock);
  // No cleanup task: exited sessions stay however old they are.
  auto keeper = SessionManager::New(0, 0s, 30min, clock);

  auto early = PrintsThenWaits(*manager);
  auto silent = PrintsThenWaits(*manager);
  auto running = PrintsThenWaits(*manager);
  auto kept = PrintsThenWaits(*keeper);
  ASSERT_TRUE(early && silent && running && kept);
  Finish(*early);
  Finish(*kept);

  // `silent` prints nothing for 40 minutes, then exits.
  clock->Advance(40min);
  Finish(*silent);
  // Both printed only before the advance, so their last activity matches; only the exit of silent
  // lies 40 minutes later.
  EXPECT_EQ(silent->LastActivityTime(), early->LastActivityTime());
  EXPECT_EQ(silent->ExitTime().Sub(early->ExitTime()), 40min);

  // One minute later `early` exited 41 minutes ago and goes at the next
  // tick; `silent` exited one minute ago and survives that tick.
  clock->Advance(1min);
  ASSERT_TRUE(Eventually([&] { return !Holds(*manager, early->ID()); }));
  EXPECT_TRUE(Holds(*manager, silent->ID()));
  EXPECT_TRUE(Holds(*manager, running->ID()));

  // 29 minutes after its exit it is still there; at 31 it is dropped.
  clock->Advance(28min);
  // The sleep lets several 10 ms passes run 29 minutes after silent's exit, and none of them may
  // drop it.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Holds(*manager, silent->ID()));
  // Now 31 minutes after silent's exit, beyond the 30 minute retention.
  clock->Advance(2min);
  ASSERT_TRUE(Eventually([&] { return !Holds(*manager, silent->ID()); }));

  // A running session is never dropped, however long it has been silent.
  clock->Advance(24h);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Holds(*manager, running->ID()));
  EXPECT_TRUE(Holds(*keeper, kept->ID()));
  // Only running is left; early and silent were dropped by retention.
  EXPECT_EQ(manager->SessionCount(), 1u);
  ASSERT_TRUE(manager->Close());
}

TEST(SessionManagerTest, SessionTimesComeFromTheManagersClock) {
  const base::Time start = base::Time::Date(2025, 3, 1, 12, 0, 0, 0, 0);
  auto clock = std::make_shared<base::FakeClock>(start);
  // The configuration names no clock, so the session takes the manager's fake one.
  auto manager = SessionManager::New(0, 0s, 30min, clock);
  auto session = PrintsThenWaits(*manager);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->ExitTime().IsZero()) << "none while it runs";
  EXPECT_TRUE(session->StartTime().Equal(start));
  clock->Advance(5s);
  Finish(*session);
  // The last activity stays at the start time because the output came before the advance, while
  // the exit takes the advanced time.
  EXPECT_TRUE(session->LastActivityTime().Equal(start));
  EXPECT_TRUE(session->ExitTime().Equal(start.Add(5s)));
}

// Many short commands in a row: each one's descriptors and threads go once it
// has ended, and the table keeps a bounded number of ended sessions, those
// whose result nobody has read yet last.
TEST(SessionManagerTest, EndedSessionsHoldNoDescriptorsOrThreads) {
  // No cleanup task: nothing is freed by the retention.
  auto manager = SessionManager::New(0, 0s, 30min);
  const AsyncSessionConfig quick = {
      .Command = "true",
      .Timeout = 10min,  // a limit, so each session has its time keeper too
      .BuildCommand = [](const base::Context&, const AsyncSessionConfig&) {
        return base::Result<PreparedCommand>(PreparedCommand{.Args = {"true"}});
      }};
  // This result is never read, and it must outlive the 200 sessions whose results are.
  auto unread = MustStart(*manager, quick);
  ASSERT_TRUE(unread);
  EXPECT_EQ(MustWaitExit(*unread), 0);
  auto run = [&] {
    auto session = MustStart(*manager, quick);
    if (!session) return;
    EXPECT_EQ(MustWaitExit(*session), 0);
    // Reading the result makes these ended sessions the first ones the sweep drops, ahead of the
    // unread one.
    EXPECT_TRUE(session->GetResult());
  };
  run();
  // Measured after one run, so the one-time allocations of the first run do not count as a leak.
  const int fds = base::testing_proc::CountOpenFds();
  const long long mapped = base::testing_proc::AddressSpaceBytes();
  for (int i = 0; i < 200; ++i) run();
  // Each start joins the threads of ended sessions, so after 200 runs the descriptor count must be
  // back where it was.
  EXPECT_EQ(base::testing_proc::CountOpenFds(), fds);
  // Each leaked thread stack would be 8 MiB: far beyond this after 200.
  EXPECT_LT(base::testing_proc::AddressSpaceBytes() - mapped, 256LL << 20)
      << "thread stacks or other mappings kept per command";
  // The sweep runs before the new session is added, so the table can hold the kept ended sessions
  // plus the newest one.
  EXPECT_LE(manager->SessionCount(), kMaxEndedSessions + 1);
  EXPECT_TRUE(Holds(*manager, unread->ID())) << "an unread result is kept";
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox::cmdsession
