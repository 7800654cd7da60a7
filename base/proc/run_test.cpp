#include "base/proc/run.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/fs/test_fixture.h"
#include "base/proc/test_helpers.h"

namespace nuvrel::base {
namespace {

using namespace std::chrono_literals;
using testing_fs::ScopedEnv;
using testing_proc::Sh;

RunResult MustRun(const SpawnOptions& o, std::string_view in = {}) {
  auto r = base::Run(Context::Background(), o, in);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : RunResult{};
}

TEST(RunTest, CapturesStdoutAndStderr) {
  RunResult r = MustRun(Sh("printf out; printf err >&2; printf ' more'; exit 3"));
  EXPECT_EQ(r.stdout_data, "out more");
  EXPECT_EQ(r.stderr_data, "err");
  EXPECT_EQ(r.status, ExitStatus::Exited(3));
  EXPECT_EQ(r.status.ToError().Message(), "exit status 3");

  SpawnOptions merged = Sh("echo a; echo b >&2; echo c");
  merged.merge_stderr = true;
  r = MustRun(merged);
  EXPECT_EQ(r.stdout_data, "a\nb\nc\n");
  EXPECT_EQ(r.stderr_data, "");

  // Streams the options left as /dev/null are captured anyway.
  SpawnOptions unpiped;
  unpiped.args = {"/bin/sh", "-c", "echo x; echo y >&2"};
  r = MustRun(unpiped);
  EXPECT_EQ(r.stdout_data, "x\n");
  EXPECT_EQ(r.stderr_data, "y\n");
}

// A program that forks a server holding its output open (xclip does) is
// done once it exits: the server is neither waited for nor killed, and what
// the program wrote, and read, is all there.
TEST(RunTest, RunUntilExitEndsWithTheChildNotWithWhatHoldsItsOutput) {
  const std::string marker = testing_proc::SleepMarker();
  auto r = RunUntilExit(Context::Background(),
                        Sh("sleep " + marker + " & echo $!; cat >&2; exit 4"), "taken");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stderr_data, "taken");
  EXPECT_EQ(r->status, ExitStatus::Exited(4));
  ASSERT_FALSE(r->stdout_data.empty());
  const pid_t server = std::stoi(r->stdout_data);
  EXPECT_TRUE(testing_proc::Running(server)) << "the server was killed";
  ::kill(server, SIGKILL);
}

TEST(RunTest, LargeOutputOnBothStreamsAndLargeInput) {
  // Each stream alone overfills a pipe, so a runner reading them in turn, or
  // writing all input before reading, would deadlock.
  std::string input;
  for (int i = 0; input.size() < (2u << 20); ++i) input += std::to_string(i) + "\n";
  RunResult r =
      MustRun(Sh("head -c 500000 /dev/zero >&2; cat; head -c 300000 /dev/zero >&2"), input);
  EXPECT_TRUE(r.stdout_data == input);
  EXPECT_EQ(r.stderr_data.size(), 800000u);
  EXPECT_TRUE(r.status.success());
}

TEST(RunTest, StdinDataAndAChildThatDoesNotReadIt) {
  EXPECT_EQ(MustRun(Sh("tr a-z A-Z"), "hello").stdout_data, "HELLO");
  // Without data a piped stdin reads as empty rather than hanging.
  SpawnOptions piped = Sh("cat; echo done");
  piped.stdin_mode = Stdio::kPipe;
  EXPECT_EQ(MustRun(piped).stdout_data, "done\n");
  // Unread input is not an error (the broken pipe is the child's business).
  RunResult r = MustRun(Sh("exit 0"), std::string(4 << 20, 'x'));
  EXPECT_TRUE(r.status.success());
}

TEST(RunTest, EnvironmentOverlayAndReplacement) {
  ScopedEnv inherited("NUVREL_PROC_INHERITED", "parent");
  ScopedEnv replaced("NUVREL_PROC_REPLACED", "old");
  struct Case {
    const char* name;
    bool inherit;
    EnvList env;
    std::string want;
  };
  const Case cases[] = {
      {"inherit", true, {}, "parent|old|"},
      {"overlay, later entries win",
       true,
       {{"NUVREL_PROC_REPLACED", "first"},
        {"NUVREL_PROC_NEW", "a"},
        {"NUVREL_PROC_REPLACED", "new"}},
       "parent|new|a"},
      {"overlay with empty value", true, {{"NUVREL_PROC_INHERITED", ""}}, "|old|"},
      {"replacement", false, {{"NUVREL_PROC_NEW", "only"}}, "||only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions o =
        Sh("printf '%s|%s|%s' \"$NUVREL_PROC_INHERITED\" \"$NUVREL_PROC_REPLACED\" "
           "\"$NUVREL_PROC_NEW\"");
    o.inherit_env = c.inherit;
    o.env = c.env;
    EXPECT_EQ(MustRun(o).stdout_data, c.want);
  }

  // A replaced environment is exactly the list given, one entry per key.
  SpawnOptions exact;
  exact.args = {"/usr/bin/env"};
  exact.inherit_env = false;
  exact.env = {{"B", "1"}, {"A", "2"}, {"B", "3"}};
  EXPECT_EQ(MustRun(exact).stdout_data, "B=3\nA=2\n");
}

class RunDirTest : public testing_fs::TempDirTest {};

TEST_F(RunDirTest, WorkingDirectory) {
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir_.c_str(), real), nullptr);
  SpawnOptions o = Sh("pwd -P");
  o.dir = dir_;
  EXPECT_EQ(MustRun(o).stdout_data, std::string(real) + "\n");

  o.dir = P("missing");
  auto r = base::Run(Context::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "chdir " + P("missing") + ": no such file or directory");
}

TEST(RunTest, SpawnFailureIsReturned) {
  SpawnOptions o;
  o.args = {"/bin/nope"};
  auto r = base::Run(Context::Background(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fork/exec /bin/nope: no such file or directory");
}

TEST_F(RunDirTest, EndingContextKillsTheGroupPromptly) {
  // The cancel comes once what the script printed has been read; a deadline
  // is seconds away, so that even a busy machine has printed and read by
  // then. Either way the script would otherwise run for minutes.
  const std::string ready = P("ready");
  struct Case {
    const char* name;
    std::string script;
    bool timeout;  // else cancelled
  };
  const Case cases[] = {
      {"cancel", "echo started; sleep 300 & echo $!; echo $$ > '" + ready + "'; wait", false},
      {"deadline", "echo started; sleep 300 & echo $!; wait", true},
      // Output closed early: the runner is then waiting for the exit.
      {"closed output", "echo started; echo $$; exec >&- 2>&-; sleep 300", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::pair<Context, std::function<void()>> ctx_cancel =
        c.timeout ? WithTimeout(Context::Background(), 4s) : WithCancel(Context::Background());
    std::thread canceller;
    if (!c.timeout) {
      canceller = std::thread([cancel = ctx_cancel.second, &ready] {
        testkit::WaitUntil([&] {
          std::string pid = ReadFile(ready).value_or("");
          if (!pid.empty() && pid.back() == '\n') pid.pop_back();
          return !pid.empty() && testing_proc::StdoutPipeDrained(pid);
        });
        cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    auto r = base::Run(ctx_cancel.first, Sh(c.script));
    auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    ctx_cancel.second();

    ASSERT_FALSE(r);
    EXPECT_LT(took, 120s) << "the end of the context ended the run";
    EXPECT_TRUE(Is(r.error(), c.timeout ? DeadlineExceeded : Canceled)) << r.error().Message();
    const RunError* partial = As<RunError>(r.error());
    ASSERT_NE(partial, nullptr);
    EXPECT_EQ(partial->partial.status, ExitStatus::Signaled(SIGKILL));
    const std::string& out = partial->partial.stdout_data;
    ASSERT_EQ(out.rfind("started\n", 0), 0u) << out;
    pid_t other = std::stoi(out.substr(8));
    EXPECT_TRUE(testing_proc::StopsRunning(other));
  }
}

TEST(RunTest, EndedContextStartsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  ScopedEnv path("PATH", "");  // a start would fail differently
  SpawnOptions o;
  o.args = {"sh"};
  auto r = base::Run(ctx, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), Canceled));
}

}  // namespace
}  // namespace nuvrel::base
