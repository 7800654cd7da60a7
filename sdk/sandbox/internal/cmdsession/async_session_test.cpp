#include "sdk/sandbox/internal/cmdsession/async_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "base/proc/test_helpers.h"
#include "base/testing/deadline.h"
#include "sdk/sandbox/internal/cmdsession/session_testing.h"

namespace nuvrel::sdk::sandbox::cmdsession {
namespace {

using namespace std::chrono_literals;
using base::testing_proc::MarkerGone;
using base::testing_proc::SleepMarker;
using testing::AfterReady;
using testing::BecomesReady;
using Clock = std::chrono::steady_clock;

std::shared_ptr<AsyncSession> Started(AsyncSessionConfig config) {
  auto session = AsyncSession::New(std::move(config));
  EXPECT_TRUE(session) << session.error().Message();
  if (!session) return nullptr;
  auto started = (*session)->Start();
  EXPECT_TRUE(started) << started.error().Message();
  return *session;
}

std::shared_ptr<AsyncSession> RunBash(std::string command) {
  return Started({.Command = std::move(command)});
}

// The command's end; bounded only against a hang, as a busy machine runs a
// loop of a few hundred short commands for minutes.
int MustWait(AsyncSession& session) {
  auto code = session.WaitWithTimeout(base::testkit::Deadline(std::chrono::minutes(5)));
  EXPECT_TRUE(code) << code.error().Message();
  return code.value_or(-99);
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A login shell reads the profile of whoever runs the tests, and a profile
// may hold a lock for a while: pyenv's rehash takes one and waits up to a
// minute for it, and a shell killed while holding it leaves it behind for
// every later shell of that user. Every shell these tests start runs with an
// empty home, so it reads the system's profile only.
class EmptyHome : public ::testing::Environment {
 public:
  void SetUp() override {
    auto dir = base::MkdirTemp("", "nuvrel-home-*");
    ASSERT_TRUE(dir) << dir.error().Message();
    dir_ = *dir;
    home_.emplace("HOME", dir_.c_str());
  }
  void TearDown() override {
    home_.reset();
    if (dir_.empty()) return;
    auto removed = base::RemoveAll(dir_);
    EXPECT_TRUE(removed) << removed.error().Message();
  }

 private:
  std::string dir_;
  std::optional<ScopedEnv> home_;
};
[[maybe_unused]] const ::testing::Environment* const kEmptyHome =
    ::testing::AddGlobalTestEnvironment(new EmptyHome);

TEST(AsyncSessionTest, EndStatesAndExitCodes) {
  auto failed = RunBash("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(failed);
  EXPECT_EQ(MustWait(*failed), 3);
  EXPECT_TRUE(failed->HasExited());
  EXPECT_EQ(failed->Status().State, kStateCompleted);
  EXPECT_EQ(failed->Status().Error, "") << "an exit status is not an error state";
  auto result = failed->GetResult();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (CommandResult{.Stdout = "out\n", .Stderr = "err\n", .ExitCode = 3}));
  // Two waits after the end both get the code.
  EXPECT_EQ(MustWait(*failed), 3);
  EXPECT_EQ(failed->Wait({}).value_or(-99), 3);

  auto clean = RunBash("true");
  ASSERT_TRUE(clean);
  EXPECT_EQ(MustWait(*clean), 0);
  EXPECT_EQ(clean->Info().State, kStateCompleted);
  EXPECT_FALSE(clean->Info().HasOutput);
  ASSERT_TRUE(clean->Terminate());
  EXPECT_EQ(clean->Status().State, kStateCompleted) << "Terminate after the end changes nothing";

  const std::string marker = SleepMarker();
  auto killed = RunBash(AfterReady("sleep " + marker));
  ASSERT_TRUE(killed);
  ASSERT_TRUE(BecomesReady(*killed));
  EXPECT_EQ(killed->ExitCode(), -1);
  EXPECT_EQ(killed->Status().State, kStateRunning);
  // Waiters before the end get the code as well.
  std::vector<std::thread> waiters;
  std::atomic<int> got_minus_one{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (killed->WaitWithTimeout(30s).value_or(0) == -1) ++got_minus_one;
    });
  }
  ASSERT_TRUE(killed->Terminate());
  EXPECT_EQ(killed->Status().State, kStateTerminated) << "set at once";
  for (auto& w : waiters) w.join();
  EXPECT_EQ(got_minus_one.load(), 3);
  EXPECT_EQ(killed->Status().State, kStateTerminated);
  EXPECT_TRUE(MarkerGone(marker));
}

TEST(AsyncSessionTest, ABackgroundChildNeverKeepsTheSessionAlive) {
  const std::string marker = SleepMarker();
  const auto start = Clock::now();
  auto session = RunBash("sleep " + marker + " & echo x");
  ASSERT_TRUE(session);
  EXPECT_EQ(MustWait(*session), 0);
  EXPECT_LT(Clock::now() - start, 25s) << "returned once the shell exited, not when its child did";
  EXPECT_EQ(session->ReadAllOutput().first, "x\n");
  EXPECT_TRUE(MarkerGone(marker)) << "what the shell left behind is ended with it";
}

// Many sessions at once, two in three killed at moments spread over their
// shells' start-up: every session ends, each waiter gets its own session's
// code, and nothing any of them started is left running.
TEST(AsyncSessionTest, ManySessionsAtOnce) {
  enum Kind { kExits, kLeavesAChild, kTerminated, kClosed };
  struct Case {
    Kind kind = kExits;
    std::shared_ptr<AsyncSession> session;
    std::atomic<int> first{-99};
    std::atomic<int> second{-99};
  };
  constexpr Kind kKinds[] = {kExits, kTerminated, kClosed, kLeavesAChild, kTerminated, kClosed};
  constexpr int kSessions = 48;
  constexpr int kThreads = 4;
  const std::string marker = SleepMarker();
  std::vector<Case> cases(kSessions);
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    starters.emplace_back([&, t] {
      for (int i = t; i < kSessions; i += kThreads) {
        Case& c = cases[i];
        c.kind = kKinds[i % std::size(kKinds)];
        const std::string n = std::to_string(i);
        switch (c.kind) {
          case kExits:
            c.session =
                RunBash("echo out" + n + "; echo err" + n + " >&2; exit " + std::to_string(i % 7));
            break;
          case kLeavesAChild:
            c.session = RunBash("sleep " + marker + " & echo bg" + n);
            break;
          case kTerminated:
          case kClosed:
            c.session = RunBash("sleep " + marker);
            break;
        }
      }
    });
  }
  for (auto& s : starters) s.join();

  // The kills land anywhere from at once to well past the shells' start-up.
  const auto started = Clock::now();
  std::vector<std::thread> killers;
  for (int t = 0; t < kThreads; ++t) {
    killers.emplace_back([&, t] {
      for (int i = t; i < kSessions; i += kThreads) {
        Case& c = cases[i];
        if (!c.session || (c.kind != kTerminated && c.kind != kClosed)) continue;
        std::this_thread::sleep_until(started + i * 40ms);
        if (c.kind == kTerminated) {
          EXPECT_TRUE(c.session->Terminate());
        } else {
          EXPECT_TRUE(c.session->Close());
        }
      }
    });
  }

  // Two waiters per session, all at once.
  std::vector<std::thread> waiters;
  for (Case& c : cases) {
    if (!c.session) continue;
    waiters.emplace_back([&c] { c.first = c.session->WaitWithTimeout(30s).value_or(-99); });
    waiters.emplace_back([&c] { c.second = c.session->WaitWithTimeout(30s).value_or(-99); });
  }
  for (auto& w : waiters) w.join();
  for (auto& k : killers) k.join();

  for (int i = 0; i < kSessions; ++i) {
    Case& c = cases[i];
    ASSERT_TRUE(c.session) << i;
    const std::string n = std::to_string(i);
    SCOPED_TRACE("session " + n);
    const int want = c.kind == kExits ? i % 7 : c.kind == kLeavesAChild ? 0 : -1;
    EXPECT_EQ(c.first.load(), want);
    EXPECT_EQ(c.second.load(), want);
    EXPECT_TRUE(c.session->HasExited());
    const auto [out, err] = c.session->ReadAllOutput();
    switch (c.kind) {
      case kExits:
        EXPECT_EQ(c.session->Status().State, kStateCompleted);
        EXPECT_EQ(out, "out" + n + "\n");
        EXPECT_EQ(err, "err" + n + "\n");
        break;
      case kLeavesAChild:
        EXPECT_EQ(c.session->Status().State, kStateCompleted);
        EXPECT_EQ(out, "bg" + n + "\n");
        break;
      case kTerminated:
      case kClosed:
        EXPECT_EQ(c.session->Status().State, kStateTerminated);
        break;
    }
  }
  EXPECT_TRUE(MarkerGone(marker));
}

TEST(AsyncSessionTest, IdleAndTotalLimits) {
  // Silent beyond the idle limit: killed long before the command's end. The
  // limit is seconds, so that even a busy machine has printed by then.
  const auto start = Clock::now();
  auto quiet = Started({.Command = "echo hi; sleep 300", .IdleTimeout = 3s});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(MustWait(*quiet), -1);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 120s);
  EXPECT_EQ(quiet->Status().State, kStateTerminated);
  EXPECT_EQ(quiet->ReadAllOutput().first, "hi\n");

  // Printing more often than the idle limit runs until the total limit,
  // counted from creation rather than from Start: created 16 s before its
  // start with a limit of 20 s, it has 4 s left, far from the 20 s that a
  // limit counted from Start would give it.
  auto chatty = AsyncSession::New(
      {.Command = "while true; do echo x; sleep 0.2; done", .Timeout = 20s, .IdleTimeout = 5s});
  ASSERT_TRUE(chatty);
  std::this_thread::sleep_for(16s);
  const auto started = Clock::now();
  ASSERT_TRUE((*chatty)->Start());
  EXPECT_EQ(MustWait(**chatty), -1);
  EXPECT_LT(Clock::now() - started, 14s) << "the limit counts from creation";
  EXPECT_EQ((*chatty)->Status().State, kStateTerminated);
  EXPECT_GT((*chatty)->Status().StdoutBytes, 0);
}

TEST(AsyncSessionTest, OutputQueueDropsWhatDoesNotFitButTheRingKeepsIt) {
  auto session = RunBash("for i in $(seq 1 400); do echo line$i; sleep 0.002; done; echo end");
  ASSERT_TRUE(session);
  MustWait(*session);
  auto& queue = session->OutputChannel();
  EXPECT_EQ(queue.Size(), 256u) << "the 257th chunk and later are dropped from the queue";
  std::string queued;
  while (auto chunk = queue.TryPop()) {
    EXPECT_EQ(chunk->Stream, "stdout");
    queued += chunk->Data;
  }
  const std::string all = session->ReadAllOutput().first;
  EXPECT_THAT(all, ::testing::StartsWith(queued));
  EXPECT_GT(all.size(), queued.size());
  EXPECT_THAT(all, ::testing::EndsWith("line400\nend\n"));

  const SessionStatus status = session->Status();
  EXPECT_EQ(status.CaptureCapBytes, 1 << 20) << "OutputBufferCap 0 means 1 MiB";
  EXPECT_EQ(status.StdoutBytes, static_cast<std::int64_t>(all.size()));
  EXPECT_EQ(status.StdoutRetainedBytes, status.StdoutBytes);
  EXPECT_EQ(status.StdoutDroppedBytes, 0);
  EXPECT_TRUE(session->Info().HasOutput);

  auto small = Started({.Command = "printf 0123456789", .OutputBufferCap = 4});
  ASSERT_TRUE(small);
  MustWait(*small);
  EXPECT_EQ(small->ReadOutput(0, 0),
            (OutputRead{.Stdout = "6789", .NextStdoutOffset = 10, .NextStderrOffset = 0}));
  EXPECT_EQ(small->Status().StdoutEarliestMarker, 6);
  EXPECT_EQ(small->Status().StdoutDroppedBytes, 6);
}

TEST(AsyncSessionTest, EnvironmentAndDirectory) {
  ScopedEnv term("TERM", "xterm");
  ScopedEnv anthropic("ANTHROPIC_API_KEY", "sk-ant-secret");
  ScopedEnv configured("NUVREL_TEST_PROVIDER_TOKEN", "configured-secret");
  const std::string probe =
      "echo \"$TERM $CI ${PATH:+path}\"; env | grep -c -e sk-ant-secret -e configured-secret";
  auto defaults = Started({.Command = probe, .CredentialEnv = {"NUVREL_TEST_PROVIDER_TOKEN"}});
  ASSERT_TRUE(defaults);
  MustWait(*defaults);
  EXPECT_EQ(defaults->ReadAllOutput().first, "dumb 1 path\n0\n");

  auto own = Started(
      {.Command = "echo \"$ONLY:$CI\"; pwd", .Dir = "/", .Env = {"ONLY=1", "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(own);
  MustWait(*own);
  EXPECT_EQ(own->ReadAllOutput().first, "1:\n/\n");

  // The builder's directory and environment come first.
  auto built = Started({.Command = "ignored",
                        .Dir = "/",
                        .Env = {"ONLY=config"},
                        .BuildCommand = [](const base::Context&, const AsyncSessionConfig& c) {
                          return base::Result<PreparedCommand>(PreparedCommand{
                              .Args = {"/bin/sh", "-c", "echo \"$ONLY\"; pwd; echo " + c.Command},
                              .Dir = "/tmp",
                              .Env = base::EnvList{{"ONLY", "builder"}}});
                        }});
  ASSERT_TRUE(built);
  MustWait(*built);
  char real_tmp[PATH_MAX];
  ASSERT_NE(::realpath("/tmp", real_tmp), nullptr);
  EXPECT_EQ(built->ReadAllOutput().first, "builder\n" + std::string(real_tmp) + "\nignored\n");
}

TEST(AsyncSessionTest, InputAndTerminal) {
  auto cat = RunBash("cat");
  ASSERT_TRUE(cat);
  ASSERT_TRUE(cat->WriteInput("typed\n"));
  for (int i = 0; i < 500 && cat->ReadOutput(0, 0).Stdout.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(cat->ReadOutput(0, 0).Stdout, "typed\n");
  EXPECT_EQ(cat->ReadOutput(6, 0).Stdout, "");
  ASSERT_TRUE(cat->Terminate());
  MustWait(*cat);
  auto late = cat->WriteInput("x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "session has already exited");

  auto tty =
      Started({.Command = "[ -t 0 ] && [ -t 1 ] && echo \"it's a terminal\"; exit 4", .TTY = true});
  ASSERT_TRUE(tty);
  EXPECT_EQ(MustWait(*tty), 4) << "the command's own exit code";
  EXPECT_THAT(tty->ReadAllOutput().first, ::testing::HasSubstr("it's a terminal"));
}

TEST(AsyncSessionTest, Failures) {
  auto idle = AsyncSession::New({.Command = "true"});
  ASSERT_TRUE(idle);
  auto no_stdin = (*idle)->WriteInput("x");
  ASSERT_FALSE(no_stdin);
  EXPECT_EQ(no_stdin.error().Message(), "stdin not available");
  auto early = (*idle)->GetResult();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "session has not exited yet");
  auto cut = (*idle)->WaitWithTimeout(50ms);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), base::DeadlineExceeded));

  const base::Error builder_error = base::Error::New("builder says no");
  auto refused = AsyncSession::New(
      {.Command = "true", .BuildCommand = [&](const base::Context&, const AsyncSessionConfig&) {
         return base::Result<PreparedCommand>(std::unexpected(builder_error));
       }});
  ASSERT_TRUE(refused);
  auto st = (*refused)->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(builder_error)) << "returned unchanged";

  auto empty_dir = base::MkdirTemp("", "nuvrel-empty-path-*");
  ASSERT_TRUE(empty_dir);
  {
    ScopedEnv path("PATH", empty_dir->c_str());
    auto no_bash = AsyncSession::New({.Command = "true"});
    ASSERT_TRUE(no_bash);
    auto failed = (*no_bash)->Start();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(),
              "failed to start command: exec: \"bash\": executable file not found in $PATH");
    auto no_script = BuildAsyncSessionCommand({}, "true", true);
    ASSERT_FALSE(no_script);
    EXPECT_EQ(no_script.error().Message(),
              "failed to locate script utility for tty mode: exec: \"script\": executable file "
              "not found in $PATH");
  }
  ASSERT_TRUE(base::RemoveAll(*empty_dir));

  auto twice = RunBash("true");
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->Start());
  MustWait(*twice);

  // Close has joined every thread already; a start after it would leave
  // threads nobody joins.
  auto closed = AsyncSession::New({.Command = "true"});
  ASSERT_TRUE(closed);
  ASSERT_TRUE((*closed)->Close());
  auto after_close = (*closed)->Start();
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error().Message(), "session already closed");
}

TEST(AsyncSessionTest, CloseEndsEverythingOnce) {
  const std::string marker = SleepMarker();
  auto session = Started({.Command = AfterReady("sleep " + marker), .Timeout = 1h});
  ASSERT_TRUE(session);
  ASSERT_TRUE(BecomesReady(*session));
  ASSERT_TRUE(session->Close());
  EXPECT_TRUE(session->HasExited()) << "Close waits for the end";
  EXPECT_EQ(session->Status().State, kStateTerminated);
  EXPECT_TRUE(MarkerGone(marker));
  EXPECT_TRUE(session->Close());

  // Dropping a running session ends it too.
  const std::string dropped = SleepMarker();
  auto dropped_session = RunBash(AfterReady("sleep " + dropped));
  ASSERT_TRUE(dropped_session);
  ASSERT_TRUE(BecomesReady(*dropped_session));
  dropped_session.reset();
  EXPECT_TRUE(MarkerGone(dropped));
  EXPECT_EQ(BuildAsyncSessionCommand({}, "ls", false)->Args,
            (std::vector<std::string>{"bash", "-lc", "ls"}));
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox::cmdsession
