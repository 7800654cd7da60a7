#include "sdk/sandbox/internal/runnerruntime/sandbox_runner.h"
#include "sdk/sandbox/output_cap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/proc/exit_status.h"
#include "base/proc/test_helpers.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/sandbox/internal/cmdsession/session_testing.h"

namespace nuvrel::sdk::sandbox::internal::runnerruntime {
namespace {

using namespace std::chrono_literals;
using base::testing_proc::MarkerGone;
using base::testing_proc::SleepMarker;
using Clock = std::chrono::steady_clock;

// A runner named "test" whose confining program is plain bash, recording the
// directory each command's roots were resolved against.
struct Fixture {
  explicit Fixture(sandbox::Config config = {.CWD = "/"}) {
    runner = std::make_shared<SandboxRunner>(SandboxRunnerOptions{
        .Backend = "test",
        .Config = std::move(config),
        .Wrap =
            [this](const std::string& root_dir, const policy::Policy&, const std::string& command) {
              std::lock_guard lock(mu);
              roots.push_back(root_dir);
              return WrappedCommand{.Program = "bash", .Args = {"-c", command}};
            },
        .Sessions = cmdsession::SessionManager::New(0, 0s, 30min),
    });
  }

  CommandOutcome Run(Request request, const base::Context& ctx = {}) {
    return runner->Run(ctx, request);
  }

  std::mutex mu;
  std::vector<std::string> roots;
  std::shared_ptr<SandboxRunner> runner;
};

TEST(SandboxRunnerHelpersTest, ExitCodesSummariesAndLists) {
  EXPECT_EQ(resolveExitCode({}), 0);
  EXPECT_EQ(resolveExitCode(base::ExitStatus::Exited(3).ToError()), 3);
  EXPECT_EQ(resolveExitCode(base::Errorf("wrapped: %w", base::ExitStatus::Exited(255).ToError())),
            255);
  EXPECT_EQ(resolveExitCode(base::ExitStatus::Signaled(9).ToError()), -1);
  EXPECT_EQ(resolveExitCode(base::Error::New("other")), -1);

  struct Case {
    CommandResult result;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{.Stdout = " out\n", .Stderr = "err\t"}, "stdout=\"out\" stderr=\"err\""},
           {{.Stdout = "a \"q\" \\ \x01 é\nb"}, "stdout=\"a \\\"q\\\" \\\\ \\x01 é\\nb\""},
           {{.Stderr = "only"}, "stderr=\"only\""},
           {{.Stdout = " \n", .Stderr = "\t"}, "no output"},
       }) {
    EXPECT_EQ(commandOutputSummary(c.result), c.want);
  }
  EXPECT_EQ(normalizeStringList({" a ", "", "b", "a", "  "}), (std::vector<std::string>{"a", "b"}));
}

TEST(SandboxRunnerTest, FailuresCarryTheResultAndTheSummary) {
  Fixture f;
  const CommandOutcome failed = f.Run({.Command = "exit 3"});
  EXPECT_EQ(failed.Result, (CommandResult{.ExitCode = 3, .Route = "sandbox", .Backend = "test"}));
  EXPECT_EQ(failed.Err.Message(), "tool: test sandbox command failed: exit status 3; no output");
  EXPECT_NE(base::As<base::ExitError>(failed.Err), nullptr) << "the wait error stays recognisable";

  const CommandOutcome ok = f.Run({.Command = "echo out; echo err >&2"});
  ASSERT_FALSE(ok.Err) << ok.Err.Message();
  EXPECT_EQ(ok.Result, (CommandResult{.Stdout = "out\n",
                                      .Stderr = "err\n",
                                      .ExitCode = 0,
                                      .Route = "sandbox",
                                      .Backend = "test"}));

  auto missing = std::make_shared<SandboxRunner>(SandboxRunnerOptions{
      .Backend = "test", .Wrap = [](const std::string&, const policy::Policy&, const std::string&) {
        return WrappedCommand{.Program = "/no/such/program"};
      }});
  const CommandOutcome unstarted = missing->Run({}, {.Command = "true"});
  EXPECT_EQ(unstarted.Result, CommandResult{});
  EXPECT_THAT(unstarted.Err.Message(),
              ::testing::StartsWith("tool: test sandbox command start failed: "));
}

TEST(SandboxRunnerTest, KeepsTheHeadAndTailOfALongOutput) {
  Fixture f;
  const CommandOutcome ran =
      f.Run({.Command = "head -c 4194304 /dev/zero | tr '\\0' y; printf END >&2; exit 1"});
  const std::string note =
      "\n[... " + std::to_string(4194304 - 2 * kOutputKeepBytes) + " bytes left out ...]\n";
  EXPECT_EQ(ran.Result.Stdout,
            std::string(kOutputKeepBytes, 'y') + note + std::string(kOutputKeepBytes, 'y'));
  EXPECT_EQ(ran.Result.Stderr, "END");
  // The failure's summary is made of the kept text.
  EXPECT_LT(ran.Err.Message().size(), 4 * kOutputKeepBytes);
}

TEST(SandboxRunnerTest, TimeLimits) {
  // Limits of seconds, so that even a busy machine has printed by then; the
  // commands would run for minutes.
  Fixture f;
  const std::string marker = SleepMarker();
  auto start = Clock::now();
  const CommandOutcome timed = f.Run({.Command = "echo x; sleep " + marker, .Timeout = 4s});
  EXPECT_GE(Clock::now() - start, 4s);
  EXPECT_LT(Clock::now() - start, 120s);
  EXPECT_EQ(timed.Err.Message(), "tool: test sandbox command timed out after 4s; stdout=\"x\"");
  EXPECT_EQ(timed.Result.ExitCode, -1);
  EXPECT_EQ(timed.Result.Stdout, "x\n");
  EXPECT_TRUE(MarkerGone(marker)) << "the time-out kills the whole group";

  auto [deadline, cancel] = base::WithTimeout(base::Context::Background(), 1s);
  const CommandOutcome callers = f.Run({.Command = "sleep " + SleepMarker()}, deadline);
  cancel();
  EXPECT_EQ(callers.Err.Message(),
            "tool: test sandbox command timed out after context deadline; no output");

  const CommandOutcome quiet =
      f.Run({.Command = "echo x >&2; sleep " + SleepMarker(), .IdleTimeout = 4500ms});
  EXPECT_EQ(quiet.Err.Message(),
            "tool: test sandbox command produced no output for 4.5s and was terminated; "
            "stderr=\"x\"");
  EXPECT_EQ(quiet.Result.ExitCode, -1);

  auto [cancelled, cancel_now] = base::WithCancel(base::Context::Background());
  cancel_now();
  const CommandOutcome gone = f.Run({.Command = "true"}, cancelled);
  EXPECT_EQ(gone.Err.Message(), "tool: test sandbox command failed: context canceled; no output");

  // A child left in the background neither holds the run nor outlives it.
  const std::string left = SleepMarker();
  start = Clock::now();
  const CommandOutcome done = f.Run({.Command = "sleep " + left + " & echo done"});
  ASSERT_FALSE(done.Err) << done.Err.Message();
  EXPECT_EQ(done.Result.Stdout, "done\n");
  EXPECT_LT(Clock::now() - start, 120s) << "returned once the shell exited, not when its child did";
  EXPECT_TRUE(MarkerGone(left));
}

TEST(SandboxRunnerTest, EnvironmentOutputAndRoots) {
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-test-secret", 1);
  Fixture f({.CWD = "/srv/config", .CredentialEnv = {"NUVREL_TEST_TOKEN"}});
  ::setenv("NUVREL_TEST_TOKEN", "configured-secret", 1);
  std::mutex mu;
  std::string streamed;
  const CommandOutcome out = f.Run({
      .Command = "echo \"[$PATH][${ANTHROPIC_API_KEY-}][${NUVREL_TEST_TOKEN-}][$MINE]\"",
      .EnvOverrides = {{"", "ignored"}, {"PATH", "/usr/bin:/bin"}, {"MINE", "1"}},
      .OnOutput =
          [&](const OutputChunk& chunk) {
            std::lock_guard lock(mu);
            streamed += chunk.Stream + ":" + chunk.Text;
          },
  });
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("NUVREL_TEST_TOKEN");
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Result.Stdout, "[/usr/bin:/bin][][][1]\n");
  EXPECT_EQ(streamed, "stdout:[/usr/bin:/bin][][][1]\n");

  // Roots resolve against the workspace, whatever the working directory.
  f.Run({.Command = "true", .Dir = "/"});
  f.Run({.Command = "true", .Dir = "/", .Constraints = {.Workspace = "/srv/session"}});
  f.Run({.Command = "true", .Constraints = {.Workspace = "relative"}});
  EXPECT_EQ(f.roots, (std::vector<std::string>{"/srv/config", "/srv/config", "/srv/session",
                                               "/srv/config/relative"}));
}

TEST(SandboxRunnerTest, BackgroundSessions) {
  Fixture f;
  auto tty = f.runner->StartAsync({}, {.Command = "true", .TTY = true});
  ASSERT_FALSE(tty);
  EXPECT_EQ(tty.error().Message(), "tool: test async tty is not supported");

  auto id = f.runner->StartAsync({}, {.Command = "pwd; echo $MINE; exit 2",
                                      .Dir = "/usr",
                                      .EnvOverrides = {{"MINE", "mine"}},
                                      .Constraints = {.Workspace = "/srv/ws"}});
  ASSERT_TRUE(id) << id.error().Message();
  const CommandOutcome result = f.runner->WaitSession({}, *id, 0s);
  ASSERT_FALSE(result.Err) << result.Err.Message();
  EXPECT_EQ(result.Result,
            (CommandResult{
                .Stdout = "/usr\nmine\n", .ExitCode = 2, .Route = "sandbox", .Backend = "test"}));
  EXPECT_EQ(f.roots.back(), "/srv/ws");
  auto session = f.runner->GetSession(*id);
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)->Status().CaptureCapBytes, 256 * 1024);

  const std::string marker = SleepMarker();
  auto running = f.runner->StartAsync({}, {.Command = "sleep " + marker});
  ASSERT_TRUE(running);
  auto start = Clock::now();
  const CommandOutcome bounded = f.runner->WaitSession({}, *running, 200ms);
  EXPECT_TRUE(base::Is(bounded.Err, base::DeadlineExceeded)) << bounded.Err.Message();
  EXPECT_LT(Clock::now() - start, 120s) << "the limit ended the wait, not the command";
  ASSERT_TRUE(f.runner->TerminateSession(*running));
  EXPECT_EQ(f.runner->WaitSession({}, *running, 0s).Result.ExitCode, -1);
  EXPECT_TRUE(MarkerGone(marker));
  EXPECT_TRUE(
      base::Is(f.runner->WaitSession({}, "unknown", 0s).Err, cmdsession::ErrSessionNotFound));

  ASSERT_TRUE(f.runner->Close());
  ASSERT_TRUE(f.runner->Close()) << "more than once";
  const std::string closed = "sdk/sandbox/test: runner is closed";
  EXPECT_EQ(f.runner->StartAsync({}, {.Command = "true"}).error().Message(), closed);
  EXPECT_EQ(f.runner->GetSessionStatus(*id).error().Message(), closed);
  EXPECT_EQ(f.runner->ReadOutput(*id, 0, 0).error().Message(), closed);
  EXPECT_EQ(f.runner->TerminateSession(*id).error().Message(), closed);
  EXPECT_EQ(f.runner->WriteInput(*id, "x").error().Message(), closed);
  EXPECT_EQ(f.runner->GetSession(*id).error().Message(), closed);
  EXPECT_EQ(f.runner->WaitSession({}, *id, 0s).Err.Message(), closed);
  EXPECT_EQ(f.Run({.Command = "echo still"}).Result.Stdout, "still\n") << "blocking runs go on";
}

TEST(SandboxRunnerTest, ProbeRunsToTheEndWithStderrTrimmed) {
  Fixture f;
  auto [ok, quiet] = f.runner->RunProbe({}, "bash", {"-c", "echo out"});
  EXPECT_TRUE(ok);
  EXPECT_EQ(quiet, "");
  auto [failed, text] = f.runner->RunProbe({}, "bash", {"-c", "echo ' no uid map ' >&2; exit 1"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "exit status 1");
  EXPECT_EQ(text, "no uid map");
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox::internal::runnerruntime
