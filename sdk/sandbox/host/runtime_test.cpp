#include "sdk/sandbox/host/runtime.h"
#include "sdk/sandbox/output_cap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/fs/fs.h"
#include "base/proc/test_helpers.h"
#include "base/testing/deadline.h"
#include "base/text/path.h"
#include "base/time/clock.h"
#include "sdk/sandbox/runtime.h"

namespace nuvrel::sdk::sandbox::host {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const base::Context kBackground;

std::shared_ptr<Runtime> MustNew(Options options = {}) {
  auto runtime = New("", std::move(options));
  EXPECT_TRUE(runtime) << runtime.error().Message();
  return runtime ? *runtime : nullptr;
}

CommandRequest Cmd(std::string command) {
  CommandRequest request;
  request.Command = std::move(command);
  return request;
}

using base::testing_proc::MarkerGone;
using base::testing_proc::MarkerRunning;
using base::testing_proc::MarkerStarts;

std::string Marker() {
  return base::testing_proc::SleepMarker();
}

// Waits for a session to end.
SessionStatus Ended(Session& session) {
  auto status = session.Wait(kBackground, 20s);
  EXPECT_TRUE(status) << status.error().Message();
  EXPECT_FALSE(status->Running) << "the session did not end";
  return *status;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(HostRunTest, CollectsBothStreamsTheExitCodeAndTheRoute) {
  auto runtime = MustNew();
  CommandOutcome ran = runtime->Run(kBackground, Cmd("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(
      ran.Result,
      (CommandResult{
          .Stdout = "out", .Stderr = "err", .ExitCode = 3, .Route = "host", .Backend = "host"}));
  EXPECT_EQ(ran.Err.Message(), "exit status 3");

  CommandRequest sandboxed = Cmd("true");
  sandboxed.Constraints.Route = "sandbox";
  CommandOutcome routed = runtime->Run(kBackground, sandboxed);
  EXPECT_FALSE(routed.Err);
  EXPECT_EQ(routed.Result.Route, "sandbox");
  EXPECT_EQ(routed.Result.Backend, "host");

  CommandRequest fed = Cmd("cat; echo \"$GREETING\"");
  fed.Stdin = "from stdin\n";
  fed.Env = {{"GREETING", "hi"}};
  CommandOutcome cat = runtime->Run(kBackground, fed);
  EXPECT_FALSE(cat.Err);
  EXPECT_EQ(cat.Result.Stdout, "from stdin\nhi\n");

  CommandOutcome missing = runtime->Run(kBackground, [] {
    CommandRequest r = Cmd("true");
    r.Dir = "/nonexistent/dir";
    return r;
  }());
  EXPECT_EQ(missing.Err.Message(), "chdir /nonexistent/dir: no such file or directory");
  EXPECT_EQ(missing.Result.ExitCode, 0) << "the shell never started";
}

TEST(HostRunTest, KeepsTheHeadAndTailOfALongOutput) {
  auto runtime = MustNew();
  // 8 MiB on stdout between two marks, a little on stderr.
  CommandOutcome ran = runtime->Run(
      kBackground, Cmd("printf START; head -c 8388608 /dev/zero | tr '\\0' x; printf END; "
                       "printf short >&2"));
  ASSERT_FALSE(ran.Err) << ran.Err.Message();
  const std::string& out = ran.Result.Stdout;
  const std::string note =
      "\n[... " + std::to_string(8388608 + 8 - 2 * kOutputKeepBytes) + " bytes left out ...]\n";
  EXPECT_EQ(out.size(), 2 * kOutputKeepBytes + note.size());
  EXPECT_TRUE(out.starts_with("STARTxxx"));
  EXPECT_TRUE(out.ends_with("xxxEND"));
  EXPECT_EQ(out.substr(kOutputKeepBytes, note.size()), note);
  EXPECT_EQ(ran.Result.Stderr, "short");
}

TEST(HostRunTest, OnOutputGetsEachStreamOnceAfterTheEnd) {
  auto runtime = MustNew();
  struct Case {
    std::string command;
    std::vector<OutputChunk> want;
  };
  const Case cases[] = {
      {"echo a; echo b >&2; echo c",
       {{.Stream = "stdout", .Text = "a\nc\n"}, {.Stream = "stderr", .Text = "b\n"}}},
      {"echo only >&2", {{.Stream = "stderr", .Text = "only\n"}}},
      {"true", {}},
  };
  for (const Case& c : cases) {
    std::vector<OutputChunk> got;
    CommandRequest request = Cmd(c.command);
    request.OnOutput = [&got](const OutputChunk& chunk) { got.push_back(chunk); };
    runtime->Run(kBackground, request);
    EXPECT_EQ(got, c.want) << c.command;
  }
}

TEST(HostRunTest, WorkingDirectoryComesFromDirThenWorkspaceThenTheRuntime) {
  auto tmp = base::MkdirTemp("", "nuvrel-host-*");
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(base::Mkdir(*tmp + "/sub", 0755));
  auto runtime = New(*tmp);
  ASSERT_TRUE(runtime);
  struct Case {
    std::string dir;
    std::string workspace;
    std::string want;
  };
  const Case cases[] = {
      {"", "", *tmp},
      {"/", "", "/"},
      {"sub", "", *tmp + "/sub"},
      {"", "/", "/"},
      {"sub", *tmp, *tmp + "/sub"},
      {"/tmp", "/", "/tmp"},
  };
  for (const Case& c : cases) {
    CommandRequest request = Cmd("pwd -P");
    request.Dir = c.dir;
    request.Constraints.Workspace = c.workspace;
    CommandOutcome ran = (*runtime)->Run(kBackground, request);
    ASSERT_FALSE(ran.Err) << ran.Err.Message();
    auto real = [](const std::string& p) {
      char buf[PATH_MAX];
      return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
    };
    EXPECT_EQ(ran.Result.Stdout, real(c.want) + "\n") << c.dir << " | " << c.workspace;
  }
  auto fs = (*runtime)->FileSystemFor({.Workspace = "/"});
  EXPECT_EQ(fs->Getwd().value_or(""), "/");
  EXPECT_EQ((*runtime)->FileSystem()->Getwd().value_or(""), *tmp);
  EXPECT_EQ((*runtime)->FileSystemFor({.Route = "host"})->Getwd().value_or(""), *tmp);
  ASSERT_TRUE(base::RemoveAll(*tmp));
}

TEST(HostRunTest, TimeOutKillsTheShellAndKeepsTheOutputSoFar) {
  auto runtime = MustNew();
  // A limit of seconds, so that even a busy machine has printed by then.
  CommandRequest request = Cmd("echo started; sleep 120");
  request.Timeout = 4s;
  const auto start = std::chrono::steady_clock::now();
  CommandOutcome ran = runtime->Run(kBackground, request);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100s) << "the limit ended the command";
  EXPECT_EQ(ran.Result.ExitCode, -1);
  EXPECT_EQ(ran.Result.Stdout, "started\n");
  EXPECT_EQ(ran.Err.Message(), "signal: killed");

  auto [ctx, cancel] = base::WithCancel(kBackground);
  cancel();
  CommandOutcome cancelled = runtime->Run(ctx, Cmd("echo never"));
  EXPECT_TRUE(base::Is(cancelled.Err, base::Canceled));
  EXPECT_EQ(cancelled.Result.Stdout, "");
}

TEST(HostRunTest, NeverWaitsOnTheBackgroundProcessesOfItsGroup) {
  auto runtime = MustNew();
  {
    const std::string marker = Marker();
    CommandRequest request = Cmd("sleep " + marker + " & sleep " + marker);
    request.Timeout = 1s;
    const auto start = std::chrono::steady_clock::now();
    CommandOutcome ran = runtime->Run(kBackground, request);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(ran.Err.Message(), "signal: killed");
    EXPECT_EQ(ran.Result.ExitCode, -1);
    EXPECT_TRUE(MarkerGone(marker)) << "the time-out ends the whole group";
  }
  {
    const std::string marker = Marker();
    const auto start = std::chrono::steady_clock::now();
    CommandOutcome ran = runtime->Run(kBackground, Cmd("sleep " + marker + " & echo done"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s)
        << "returned once the shell exited, not when its child did";
    EXPECT_FALSE(ran.Err) << ran.Err.Message();
    EXPECT_EQ(ran.Result.Stdout, "done\n");
    EXPECT_TRUE(MarkerGone(marker)) << "what the shell left behind is killed";
  }
}

TEST(HostRunTest, CommandsSeePathButNoCredentials) {
  ScopedEnv anthropic("ANTHROPIC_API_KEY", "sk-ant-secret");
  ScopedEnv configured("NUVREL_TEST_PROVIDER_TOKEN", "configured-secret");
  const std::string probe =
      "echo \"path=${PATH:+set}\"; env | grep -c -e sk-ant-secret -e configured-secret";

  // Through the factory, as New builds it: the configuration's names count.
  auto runtime = NewFactory()->Build({.CredentialEnv = {" NUVREL_TEST_PROVIDER_TOKEN "}});
  ASSERT_TRUE(runtime);
  CommandOutcome ran = (*runtime)->Run(kBackground, Cmd(probe));
  EXPECT_EQ(ran.Result.Stdout, "path=set\n0\n");

  auto session = (*runtime)->Start(kBackground, Cmd(probe));
  ASSERT_TRUE(session);
  Ended(**session);
  EXPECT_EQ((*session)->Result(kBackground).Result.Stdout, "path=set\n0\n");

  // An explicit override stays.
  CommandRequest explicit_key = Cmd("echo $ANTHROPIC_API_KEY");
  explicit_key.Env = {{"ANTHROPIC_API_KEY", "given"}};
  EXPECT_EQ((*runtime)->Run(kBackground, explicit_key).Result.Stdout, "given\n");
}

TEST(HostSessionTest, StartsAtOnceAndReportsItsEnd) {
  auto runtime = MustNew();
  // It ends when the test writes a line, or at its limit, long after the
  // bound below.
  CommandRequest request = Cmd("echo out; echo err >&2; read go; exit 2");
  request.Timeout = 300s;
  request.Backend = " bwrap ";  // routed here without a sandbox: the label says so
  const auto start = std::chrono::steady_clock::now();
  auto session = runtime->Start(kBackground, request);
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100s) << "did not wait for the end";

  const SessionRef ref = (*session)->Ref();
  const TerminalRef terminal = (*session)->Terminal();
  EXPECT_EQ(ref.Backend, "bwrap");
  EXPECT_TRUE(std::regex_match(ref.SessionID, std::regex("exec-[0-9a-f]{16}"))) << ref.SessionID;
  EXPECT_TRUE(std::regex_match(terminal.TerminalID, std::regex("term-[0-9a-f]{16}")))
      << terminal.TerminalID;
  EXPECT_EQ(terminal.SessionID, ref.SessionID);
  EXPECT_EQ(terminal.Backend, "bwrap");

  auto running = (*session)->Status(kBackground);
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->Running);
  EXPECT_TRUE(running->SupportsInput);
  EXPECT_EQ(running->ExitCode, 0);
  EXPECT_EQ(static_cast<const SessionRef&>(*running), ref);
  CommandOutcome early = (*session)->Result(kBackground);
  EXPECT_EQ(early.Err.Message(),
            "sdk/sandbox/host: session \"" + ref.SessionID + "\" is still running");

  ASSERT_TRUE((*session)->WriteInput(kBackground, "go\n"));
  const SessionStatus ended = Ended(**session);
  EXPECT_EQ(ended.ExitCode, 2);
  EXPECT_FALSE(ended.StartedAt.After(ended.UpdatedAt));
  CommandOutcome result = (*session)->Result(kBackground);
  EXPECT_EQ(result.Result, (CommandResult{.Stdout = "out\n",
                                          .Stderr = "err\n",
                                          .ExitCode = 2,
                                          .Route = "host",
                                          .Backend = "bwrap"}));
  EXPECT_EQ(result.Err.Message(), "exit status 2");

  auto clean = runtime->Start(kBackground, Cmd("true"));
  ASSERT_TRUE(clean);
  EXPECT_EQ(Ended(**clean).ExitCode, 0);
  EXPECT_FALSE((*clean)->Result(kBackground).Err);
}

TEST(HostSessionTest, ReadOutputByAbsoluteOffsetsAndInput) {
  auto runtime = MustNew();
  auto session = runtime->Start(kBackground, Cmd("echo ready; echo e >&2; cat"));
  ASSERT_TRUE(session);
  Session& s = **session;

  auto read_until = [&](std::int64_t out_offset, std::size_t want) {
    OutputRead got;
    base::testkit::WaitUntil([&] {
      got = s.ReadOutput(kBackground, out_offset, 0).value();
      return got.Stdout.size() >= want && !got.Stderr.empty();
    });
    return got;
  };
  OutputRead first = read_until(0, 6);
  EXPECT_EQ(
      first,
      (OutputRead{
          .Stdout = "ready\n", .Stderr = "e\n", .NextStdoutOffset = 6, .NextStderrOffset = 2}));
  EXPECT_EQ(s.ReadOutput(kBackground, 100, 100).value(),
            (OutputRead{.NextStdoutOffset = 6, .NextStderrOffset = 2}));
  EXPECT_EQ(s.ReadOutput(kBackground, -5, -1).value(), first);
  EXPECT_EQ(s.ReadOutput(kBackground, 6, 2).value(),
            (OutputRead{.NextStdoutOffset = 6, .NextStderrOffset = 2}));

  ASSERT_TRUE(s.WriteInput(kBackground, ""));
  ASSERT_TRUE(s.WriteInput(kBackground, "typed\n"));
  OutputRead more = read_until(6, 6);
  EXPECT_EQ(more.Stdout, "typed\n");
  EXPECT_EQ(more.NextStdoutOffset, 12);

  ASSERT_TRUE(s.Terminate(kBackground));
  Ended(s);
  auto late = s.WriteInput(kBackground, "x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(),
            "sdk/sandbox/host: session \"" + s.Ref().SessionID + "\" is not running");
  EXPECT_TRUE(s.Terminate(kBackground)) << "terminating an ended session is a no-op";
}

TEST(HostSessionTest, WaitReturnsAtOnceAtTheEndOrWhenTheContextEnds) {
  auto runtime = MustNew();
  // It ends when the test writes a line.
  auto session = runtime->Start(kBackground, Cmd("read go"));
  ASSERT_TRUE(session);
  Session& s = **session;

  auto now = s.Wait(kBackground, 0s);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->Running);

  auto [ctx, cancel] = base::WithTimeout(kBackground, 50ms);
  auto cut = s.Wait(ctx, 30s);
  cancel();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), base::DeadlineExceeded));

  ASSERT_TRUE(s.WriteInput(kBackground, "go\n"));
  const auto start = std::chrono::steady_clock::now();
  auto ended = s.Wait(kBackground, 300s);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->Running);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100s) << "returned with the end";

  // Several waiters at once all see the end.
  auto slow = runtime->Start(kBackground, Cmd("sleep 0.3"));
  ASSERT_TRUE(slow);
  std::vector<std::thread> waiters;
  std::atomic<int> saw_end{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      auto st = (*slow)->Wait(kBackground, 30s);
      if (st && !st->Running) ++saw_end;
    });
  }
  for (auto& w : waiters) w.join();
  EXPECT_EQ(saw_end.load(), 4);
}

TEST(HostSessionTest, TerminateEndsTheGroupAndTheSessionOutlivesItsCaller) {
  auto runtime = MustNew();
  const std::string marker = Marker();
  auto session = runtime->Start(kBackground, Cmd("sleep " + marker + " & sleep " + marker));
  ASSERT_TRUE(session);
  ASSERT_TRUE(MarkerStarts(marker));
  ASSERT_TRUE((*session)->Terminate(kBackground));
  EXPECT_EQ(Ended(**session).ExitCode, -1);
  EXPECT_TRUE(MarkerGone(marker));

  // A background child holding the streams keeps the session running after
  // the shell exits, until Terminate ends it. The shell is the one process
  // whose command line has the echo.
  const std::string held = Marker();
  auto holder = runtime->Start(kBackground, Cmd("sleep " + held + " & echo bye; : " + held));
  ASSERT_TRUE(holder);
  ASSERT_TRUE(MarkerStarts(held));
  ASSERT_TRUE(MarkerGone("echo bye; : " + held)) << "the shell exits";
  // It stays running: a wait of a second ends at its limit, not with it.
  auto held_on = (*holder)->Wait(kBackground, 1s);
  ASSERT_TRUE(held_on);
  EXPECT_TRUE(held_on->Running);
  ASSERT_TRUE((*holder)->Terminate(kBackground));
  const SessionStatus holder_end = Ended(**holder);
  EXPECT_EQ(holder_end.ExitCode, 0) << "the shell itself had exited cleanly";
  EXPECT_EQ((*holder)->Result(kBackground).Result.Stdout, "bye\n");
  EXPECT_TRUE(MarkerGone(held));

  // The caller's context ending does not end the session.
  auto [ctx, cancel] = base::WithCancel(kBackground);
  auto survivor = runtime->Start(ctx, Cmd("sleep 0.3; echo survived"));
  ASSERT_TRUE(survivor);
  cancel();
  Ended(**survivor);
  EXPECT_EQ((*survivor)->Result(kBackground).Result.Stdout, "survived\n");
  auto refused = runtime->Start(ctx, Cmd("true"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), base::Canceled));

  // Its own time-out ends it, group and all.
  const std::string timed = Marker();
  CommandRequest request = Cmd("sleep " + timed + " & sleep " + timed);
  request.Timeout = 300ms;
  auto limited = runtime->Start(kBackground, request);
  ASSERT_TRUE(limited);
  EXPECT_EQ(Ended(**limited).ExitCode, -1);
  EXPECT_TRUE(MarkerGone(timed));
}

TEST(HostSessionTest, OutputCallbackSeesEveryChunkOfBothStreamsInOrder) {
  auto runtime = MustNew();
  std::mutex mu;
  std::string out;
  std::string err;
  CommandRequest request =
      Cmd("i=0; while [ $i -lt 200 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done");
  request.OnOutput = [&](const OutputChunk& chunk) {
    std::lock_guard lock(mu);  // both readers may call at once
    (chunk.Stream == "stdout" ? out : err) += chunk.Text;
  };
  auto session = runtime->Start(kBackground, request);
  ASSERT_TRUE(session);
  Ended(**session);
  CommandOutcome result = (*session)->Result(kBackground);
  std::lock_guard lock(mu);
  EXPECT_EQ(out, result.Result.Stdout);
  EXPECT_EQ(err, result.Result.Stderr);
  EXPECT_THAT(out, ::testing::EndsWith("o199\n"));
}

TEST(HostSessionTest, KeepsTheLastMebibyteOfEachStreamAndItsBeginning) {
  auto runtime = MustNew();
  // 16-byte lines: 3 MiB in, the last 1 MiB (65,536 lines) kept for reads,
  // and the first 64 KiB (4,096 lines) too for the result.
  auto session = runtime->Start(kBackground, Cmd("yes 0123456789abcde | head -c 3145728"));
  ASSERT_TRUE(session);
  Ended(**session);
  auto read = (*session)->ReadOutput(kBackground, 0, 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->NextStdoutOffset, 3 << 20);
  ASSERT_EQ(read->Stdout.size(), 1u << 20);
  std::string want;
  for (int i = 0; i < 65536; ++i) want += "0123456789abcde\n";
  EXPECT_TRUE(read->Stdout == want);
  std::string head;
  for (int i = 0; i < 4096; ++i) head += "0123456789abcde\n";
  EXPECT_TRUE((*session)->Result(kBackground).Result.Stdout ==
              head + "\n[... 2031616 bytes left out ...]\n" + want);
  // An offset inside the dropped part skips to the earliest retained byte.
  EXPECT_EQ((*session)->ReadOutput(kBackground, 5, 0)->Stdout.size(), 1u << 20);
  EXPECT_EQ((*session)->ReadOutput(kBackground, (3 << 20) - 16, 0)->Stdout, "0123456789abcde\n");
}

TEST(HostSessionTest, ExitedSessionsAreDroppedAfterTheRetention) {
  auto clock = std::make_shared<base::FakeClock>(base::Time::FromUnix(1'000'000, 0));
  auto runtime = MustNew({.Retention = 30min, .CleanupInterval = 10ms, .Clock = clock});
  auto session = runtime->Start(kBackground, Cmd("echo kept"));
  ASSERT_TRUE(session);
  const std::string id = (*session)->Ref().SessionID;
  Ended(**session);

  clock->Advance(29min);
  std::this_thread::sleep_for(100ms);  // several cleanups
  ASSERT_TRUE(runtime->OpenSession(id)) << "still within the retention";
  auto reopened = runtime->OpenSessionRef({.Backend = "", .SessionID = " " + id + " "});
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Result(kBackground).Result.Stdout, "kept\n");

  clock->Advance(2min);
  EXPECT_TRUE(base::testkit::WaitUntil([&] { return !runtime->OpenSession(id); }));
  // A handle kept by a caller still reads.
  EXPECT_EQ((*session)->Result(kBackground).Result.Stdout, "kept\n");
}

// Many short sessions in a row: each one's descriptors and threads go once it
// has ended, and the runtime keeps a bounded number of ended sessions, those
// whose result nobody has read yet last.
TEST(HostSessionTest, EndedSessionsHoldNoDescriptorsOrThreads) {
  auto runtime = MustNew();
  CommandRequest quick = Cmd("true");
  quick.Timeout = 10min;  // a time limit watched while it runs
  auto unread = runtime->Start(kBackground, quick);
  ASSERT_TRUE(unread);
  Ended(**unread);
  const std::string unread_id = (*unread)->Ref().SessionID;
  unread->reset();
  auto run = [&] {
    auto session = runtime->Start(kBackground, quick);
    EXPECT_TRUE(session) << session.error().Message();
    if (!session) return std::string();
    Ended(**session);
    EXPECT_EQ((*session)->Result(kBackground).Result.ExitCode, 0);
    return (*session)->Ref().SessionID;
  };
  const std::string read_id = run();
  const int fds = base::testing_proc::CountOpenFds();
  const long long mapped = base::testing_proc::AddressSpaceBytes();
  for (int i = 0; i < 200; ++i) run();
  EXPECT_EQ(base::testing_proc::CountOpenFds(), fds);
  // Each leaked thread stack would be 8 MiB: far beyond this after 200.
  EXPECT_LT(base::testing_proc::AddressSpaceBytes() - mapped, 256LL << 20)
      << "thread stacks or other mappings kept per command";
  EXPECT_FALSE(runtime->OpenSession(read_id)) << "ended sessions are not kept without bound";
  EXPECT_TRUE(runtime->OpenSession(unread_id)) << "an unread result is kept";
}

TEST(HostRuntimeTest, LookupDescriptionAndClose) {
  auto runtime = MustNew();
  auto unknown = runtime->OpenSession(" nope ");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), R"(sdk/sandbox/host: session " nope " not found)");
  auto other = runtime->OpenSessionRef({.Backend = "seatbelt", .SessionID = "x"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), R"(sdk/sandbox/host: backend "seatbelt" is unsupported)");

  EXPECT_EQ(runtime->Describe(),
            (Descriptor{.Backend = "host",
                        .Isolation = "host",
                        .Capabilities = {.FileSystem = true,
                                         .CommandExec = true,
                                         .AsyncSessions = true,
                                         .TTY = true,
                                         .EnvPolicy = true},
                        .DefaultConstraints = {.Route = "host",
                                               .Backend = "host",
                                               .Permission = "danger_full_access",
                                               .Isolation = "host",
                                               .Network = "inherit"}}));
  EXPECT_EQ(runtime->Status(), (Status{.RequestedBackend = "host", .ResolvedBackend = "host"}));
  EXPECT_EQ(runtime->SupportedBackends(), std::vector<Backend>{"host"});

  const std::string marker = Marker();
  auto session = runtime->Start(kBackground, Cmd("sleep " + marker));
  ASSERT_TRUE(session);
  auto done = runtime->Start(kBackground, Cmd("true"));
  ASSERT_TRUE(done);
  Ended(**done);
  ASSERT_TRUE(runtime->Close());
  EXPECT_FALSE((*session)->Status(kBackground)->Running) << "Close waits for the end";
  EXPECT_TRUE(MarkerGone(marker));
  EXPECT_TRUE(runtime->OpenSession((*session)->Ref().SessionID)) << "the table stays";
  auto late = runtime->Start(kBackground, Cmd("true"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "sdk/sandbox/host: runtime is closed");
  ASSERT_TRUE(runtime->Close());
}

TEST(HostRuntimeTest, NewResolvesTheDirectoryAndRegistersOnce) {
  auto wd = base::Getwd();
  ASSERT_TRUE(wd);
  auto here = New("");
  ASSERT_TRUE(here);
  EXPECT_EQ((*here)->FileSystem()->Getwd().value_or(""), *wd);
  auto relative = New(" sub/.. ");
  ASSERT_TRUE(relative);
  EXPECT_EQ((*relative)->FileSystem()->Getwd().value_or(""), *wd);

  Register();
  Register();
  auto again = RegisterBackendFactory(NewFactory());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), R"(sdk/sandbox: duplicated backend factory "host")");

  // The composite built from the process-wide registry.
  auto composite = sandbox::New({.RequestedBackend = "host"});
  ASSERT_TRUE(composite) << composite.error().Message();
  EXPECT_EQ((*composite)->Run(kBackground, Cmd("echo composite")).Result.Stdout, "composite\n");
  auto session = (*composite)->Start(kBackground, Cmd("echo s"));
  ASSERT_TRUE(session);
  const SessionRef ref = (*session)->Ref();
  auto reopened = (*composite)->OpenSession(ref.Backend + ":" + ref.SessionID);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_TRUE((*composite)->Close());
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox::host
