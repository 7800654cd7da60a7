/*
 * Drives the runtime through FakeRunner, whose background sessions are real ones in a
 * SessionManager, and LookupRunner, which adds session lookup for waits with a limit. RuntimeOver
 * builds a runtime with neither a base file system nor a policy, so most tests exercise only
 * commands and sessions. The cases cover result defaults, a missing runner, request translation,
 * opening handles by id and by reference, waits with and without a limit, and the copied
 * descriptor. A fixture with a project directory and a session workspace that holds .git checks
 * how the workspace base and a re-evaluated policy govern file access.
 */
#include "sdk/sandbox/internal/runnerruntime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/fs/path_error.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/sandbox/host/runtime.h"
#include "sdk/sandbox/internal/cmdsession/session_manager.h"
#include "sdk/sandbox/internal/cmdsession/session_testing.h"
#include "sdk/sandbox/internal/fsboundary/outside_scratch.h"

namespace nuvrel::sdk::sandbox::internal::runnerruntime {
namespace {

using namespace std::chrono_literals;
using cmdsession::SessionManager;
using Clock = std::chrono::steady_clock;

// A runner whose background sessions are real ones in a SessionManager. Run
// answers `run_answer` when one is set, and otherwise runs the command as a
// session to its end. StartAsync pads the id with blanks.
class FakeRunner : public Runner {
 public:
  base::Status Close() override { return manager_->Close(); }
  base::Result<cmdsession::SessionStatus> GetSessionStatus(const std::string& id) override {
    return manager_->GetSessionStatus(id);
  }
  base::Result<OutputRead> ReadOutput(const std::string& id, std::int64_t stdout_offset,
                                      std::int64_t stderr_offset) override {
    return manager_->ReadOutput(id, stdout_offset, stderr_offset);
  }
  // A set run_answer short-circuits everything; otherwise the command runs as a session to its
  // end, and all of stdout is passed on afterwards as a single chunk.
  CommandOutcome Run(const base::Context& ctx, const Request& request) override {
    if (run_answer) return *run_answer;
    auto id = StartAsync(ctx, request);
    if (!id) return CommandOutcome{.Err = id.error()};
    // Trimmed because this runner's own StartAsync pads the id.
    CommandOutcome out = WaitSession(ctx, base::TrimSpace(*id), 0s);
    request.OnOutput(OutputChunk{.Stream = "stdout", .Text = out.Result.Stdout});
    return out;
  }
  base::Result<std::string> StartAsync(const base::Context&, const Request& request) override {
    // Only Command and Dir reach the manager; timeouts, TTY and Env are ignored by this fake.
    auto session = manager_->StartSession({.Command = request.Command, .Dir = request.Dir});
    if (!session) return std::unexpected(session.error());
    // The two leading blanks and the trailing tab let the tests prove that the runtime trims the
    // ids it receives.
    return "  " + (*session)->ID() + "\t";
  }
  base::Status TerminateSession(const std::string& id) override {
    return manager_->TerminateSession(id);
  }
  CommandOutcome WaitSession(const base::Context& ctx, const std::string& id,
                             base::Duration) override {
    // The timeout is ignored: this waits until the session exits or ctx ends, then fetches the
    // full result.
    if (auto code = manager_->WaitSession(ctx, id); !code)
      return CommandOutcome{.Err = code.error()};
    auto result = manager_->GetResult(id);
    if (!result) return CommandOutcome{.Err = result.error()};
    return CommandOutcome{.Result = *result};
  }
  base::Status WriteInput(const std::string& id, std::string_view data) override {
    return manager_->WriteInput(id, data);
  }

  std::optional<CommandOutcome> run_answer;

 protected:
  // Each fake owns its own manager, so sessions started on one runner are unknown to another.
  std::shared_ptr<SessionManager> manager_ = SessionManager::New(0, 0s, 30min);
};

// Deriving from sessionLookup as well is what lets getSession find this runner, enabling Wait with
// a positive limit.
class LookupRunner final : public FakeRunner, public sessionLookup {
 public:
  base::Result<std::shared_ptr<cmdsession::AsyncSession>> GetSession(
      const std::string& id) override {
    return manager_->GetSession(id);
  }
};

// No base file system and no policy, so FileSystem returns null here; the descriptor and status
// name the same backend.
std::shared_ptr<Runtime> RuntimeOver(std::shared_ptr<Runner> runner,
                                     sandbox::Backend backend = kBackendBwrap) {
  return New(backend, Descriptor{.Backend = backend, .Isolation = kIsolationContainer},
             sandbox::Status{.RequestedBackend = backend, .ResolvedBackend = backend}, nullptr,
             nullptr, std::move(runner));
}

// On failure the expectation records the error and null is returned, so the caller's ASSERT_TRUE
// stops the test.
std::shared_ptr<Session> MustStart(Runtime& runtime, std::string command) {
  auto session = runtime.Start({}, {.Command = std::move(command)});
  EXPECT_TRUE(session) << session.error().Message();
  return session.value_or(nullptr);
}

SessionStatus MustStatus(Session& session) {
  auto status = session.Status({});
  EXPECT_TRUE(status) << status.error().Message();
  return status.value_or(SessionStatus{});
}

TEST(RunnerRuntimeTest, RunAppliesRouteAndBackendDefaults) {
  const base::Error failure = base::Error::New("runner failed");
  struct Case {
    const char* name;
    CommandOutcome answer;
    CommandResult want;
  };
  // The first case shows defaults filled in even beside an error while stdout and exit code 3 pass
  // through; the second shows that non-empty values are kept.
  const std::vector<Case> cases = {
      {"empty, with an error",
       {.Result = {.Stdout = "partial", .ExitCode = 3}, .Err = failure},
       {.Stdout = "partial", .ExitCode = 3, .Route = "sandbox", .Backend = "bwrap"}},
      {"the runner's own values stay",
       {.Result = {.Route = "host", .Backend = "other"}},
       {.Route = "host", .Backend = "other"}},
  };
  for (const Case& c : cases) {
    auto runner = std::make_shared<FakeRunner>();
    runner->run_answer = c.answer;
    const CommandOutcome out = RuntimeOver(runner)->Run({}, {.Command = "true"});
    EXPECT_EQ(out.Result, c.want) << c.name;
    EXPECT_EQ(static_cast<bool>(out.Err), static_cast<bool>(c.answer.Err)) << c.name;
    if (c.answer.Err) {
      // The runner's error must come back as the same error, not a new one with the same text.
      EXPECT_TRUE(out.Err.SameAs(failure)) << c.name;
    }
  }
}

// A runtime with no runner and no base: Run and Start fail with the unavailable error, Close still
// succeeds, and there is no file system.
TEST(RunnerRuntimeTest, WithoutRunner) {
  auto runtime = RuntimeOver(nullptr, kBackendSeatbelt);
  const CommandOutcome run = runtime->Run({}, {.Command = "true"});
  EXPECT_EQ(run.Result, CommandResult{});
  EXPECT_EQ(run.Err.Message(), "sdk/sandbox: backend \"seatbelt\" runner is unavailable");
  auto start = runtime->Start({}, {.Command = "true"});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Message(), "sdk/sandbox: backend \"seatbelt\" runner is unavailable");
  EXPECT_TRUE(runtime->Close());
  EXPECT_EQ(runtime->FileSystem(), nullptr);
}

TEST(RunnerRuntimeTest, TranslateRequestCopiesAndDropsStdin) {
  std::vector<sandbox::OutputChunk> seen;
  Request translated;
  {
    CommandRequest request{
        .Command = "  ls -l  ",
        .Dir = " /tmp ",
        .Timeout = 5s,
        .IdleTimeout = 2s,
        .TTY = true,
        .Env = {{"A", "1"}},
        .Stdin = "secret input",
        .Permission = "read_only",
        .RouteHint = "sandbox",
        .Backend = " bwrap ",
        .Constraints = {.Network = " disabled ", .Workspace = " /work "},
        .OnOutput = [&seen](const sandbox::OutputChunk& chunk) { seen.push_back(chunk); },
    };
    translated = translateRequest(request);
  }
  // The caller's request is gone; the forwarder still reaches its callback.
  translated.OnOutput({.Stream = "stderr", .Text = "late"});
  EXPECT_EQ(seen, (std::vector<sandbox::OutputChunk>{{.Stream = "stderr", .Text = "late"}}));
  // Blanks around Command, Dir and the constraint values are gone, and RouteHint, Backend and
  // Permission now sit in the constraints.
  EXPECT_EQ(translated.Command, "ls -l");
  EXPECT_EQ(translated.Dir, "/tmp");
  EXPECT_EQ(translated.Timeout, 5s);
  EXPECT_EQ(translated.IdleTimeout, 2s);
  EXPECT_TRUE(translated.TTY);
  EXPECT_EQ(translated.EnvOverrides, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(translated.Constraints, (Constraints{.Route = "sandbox",
                                                 .Backend = "bwrap",
                                                 .Permission = "read_only",
                                                 .Network = "disabled",
                                                 .Workspace = "/work"}));

  // Without a callback the forwarder does nothing.
  translateRequest({.Command = "true"}).OnOutput({.Stream = "stdout", .Text = "x"});

  // Run end to end: the command finds no input although the request had some.
  auto runner = std::make_shared<FakeRunner>();
  std::vector<sandbox::OutputChunk> streamed;
  // read waits at most half a second for a line; since Stdin is dropped, it times out and the
  // command prints "none".
  const CommandOutcome out = RuntimeOver(runner)->Run(
      {}, {.Command = "if read -t 0.5 line; then echo \"got $line\"; else echo none; fi",
           .Stdin = "secret input\n",
           .OnOutput = [&](const sandbox::OutputChunk& c) { streamed.push_back(c); }});
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Result.Stdout, "none\n");
  // Exactly one chunk because FakeRunner::Run passes stdout on once, after the session has ended.
  EXPECT_EQ(streamed, (std::vector<sandbox::OutputChunk>{{.Stream = "stdout", .Text = "none\n"}}));
}

TEST(RunnerRuntimeTest, SessionsByIdAndReference) {
  auto runner = std::make_shared<LookupRunner>();
  auto runtime = RuntimeOver(runner, kBackendSeatbelt);
  // The expected final output, "ready\ntyped\n", shows that this command prints "ready" before cat
  // starts.
  auto session = MustStart(*runtime, cmdsession::testing::AfterReady("cat"));
  ASSERT_TRUE(session);
  const std::string id = session->Ref().SessionID;
  EXPECT_EQ(id, base::TrimSpace(id)) << "the runner's blanks are removed";
  // 36 characters, three fewer than the padded 39 StartAsync returned.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(session->Ref(), (SessionRef{.Backend = "seatbelt", .SessionID = id}));
  EXPECT_EQ(session->Terminal(),
            (TerminalRef{.Backend = "seatbelt", .SessionID = id, .TerminalID = id}));

  struct Case {
    const char* name;
    std::function<base::Result<std::shared_ptr<Session>>()> open;
    std::string error;  // empty: opens
  };
  // Each case either opens a handle whose Ref equals the original's or fails with exactly the
  // given message.
  const std::vector<Case> cases = {
      {"id with blanks", [&] { return runtime->OpenSession(" " + id + " "); }, ""},
      {"blank id", [&] { return runtime->OpenSession("  "); },
       "sdk/sandbox: session id is required"},
      {"unknown id", [&] { return runtime->OpenSession("no-such-id"); }, "session not found"},
      {"reference without backend", [&] { return runtime->OpenSessionRef({.SessionID = id}); }, ""},
      {"reference to this backend",
       [&] { return runtime->OpenSessionRef({.Backend = " seatbelt ", .SessionID = id}); }, ""},
      {"reference to another backend",
       [&] { return runtime->OpenSessionRef({.Backend = "host", .SessionID = id}); },
       "sdk/sandbox: backend \"host\" is unsupported by \"seatbelt\" runtime"},
      {"reference with a blank id",
       [&] { return runtime->OpenSessionRef({.Backend = "seatbelt", .SessionID = " "}); },
       "sdk/sandbox: session id is required"},
  };
  for (const Case& c : cases) {
    auto opened = c.open();
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().Message();
      EXPECT_EQ((*opened)->Ref(), session->Ref()) << c.name;
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().Message(), c.error) << c.name;
    }
  }

  // A handle opened by id reaches the same session as the one Start gave.
  ASSERT_TRUE(cmdsession::testing::BecomesReady(*runner->GetSession(id).value()));
  auto reopened = runtime->OpenSession(id).value();
  ASSERT_TRUE(reopened->WriteInput({}, "typed\n"));
  // Polls up to 1000 times 5 ms, about five seconds; offset 6 skips "ready\n", and the echoed
  // "typed\n" adds 6 more, so the next offset is 12.
  for (int i = 0; i < 1000 && session->ReadOutput({}, 6, 0).value().Stdout.empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(session->ReadOutput({}, 6, 0).value(),
            (OutputRead{.Stdout = "typed\n", .NextStdoutOffset = 12}));
  const SessionStatus running = MustStatus(*reopened);
  EXPECT_TRUE(running.Running);
  EXPECT_TRUE(running.SupportsInput);
  // While running, the exit code is -1.
  EXPECT_EQ(running.ExitCode, -1);
  EXPECT_EQ(running.Terminal, session->Terminal());
  EXPECT_FALSE(running.StartedAt.IsZero());
  EXPECT_FALSE(running.StartedAt.After(running.UpdatedAt));

  // Terminating through the reopened handle and reading the result through the original shows both
  // reach one session; the terminated session's exit code is -1 and the defaults are filled in.
  ASSERT_TRUE(reopened->Terminate({}));
  const CommandOutcome result = session->Result({});
  ASSERT_FALSE(result.Err) << result.Err.Message();
  EXPECT_EQ(
      result.Result,
      (CommandResult{
          .Stdout = "ready\ntyped\n", .ExitCode = -1, .Route = "sandbox", .Backend = "seatbelt"}));
  const SessionStatus ended = MustStatus(*session);
  EXPECT_FALSE(ended.Running);
  EXPECT_TRUE(ended.SupportsInput);
  EXPECT_EQ(ended.ExitCode, -1);

  // Closing the runtime closes the runner's manager, so a handle that still exists can no longer
  // find its session.
  ASSERT_TRUE(runtime->Close());
  auto gone = session->Status({});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), cmdsession::ErrSessionNotFound)) << "closing ends the runner";
}

TEST(RunnerRuntimeTest, WaitWithAndWithoutTimeLimit) {
  auto runner = std::make_shared<LookupRunner>();
  auto runtime = RuntimeOver(runner);

  auto exited = MustStart(*runtime, "exit 4");
  ASSERT_TRUE(exited);
  // The result waits for the exit, so the later Wait with 0s already sees code 4.
  EXPECT_EQ(exited->Result({}).Result.ExitCode, 4);
  const SessionStatus done = exited->Wait({}, 0s).value();
  EXPECT_FALSE(done.Running);
  EXPECT_EQ(done.ExitCode, 4);

  // The long session would not end within the test, while the short one ends after about a second.
  auto long_one = MustStart(*runtime, cmdsession::testing::AfterReady("sleep 120"));
  auto short_one = MustStart(*runtime, "sleep 1");
  ASSERT_TRUE(long_one && short_one);

  auto start = Clock::now();
  auto now = long_one->Wait({}, 0s);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->Running);
  // Waiting for the end would have taken minutes.
  EXPECT_LT(Clock::now() - start, 30s) << "a zero time-out answers at once";

  start = Clock::now();
  // The 2 s limit passes while the command still runs: no error, still running, exit code -1.
  auto bounded = long_one->Wait({}, 2s);
  ASSERT_TRUE(bounded) << "a time limit that passes is no error";
  EXPECT_TRUE(bounded->Running);
  EXPECT_EQ(bounded->ExitCode, -1);
  EXPECT_GE(Clock::now() - start, 2s);
  EXPECT_LT(Clock::now() - start, 60s) << "the limit ended the wait, not the command";

  start = Clock::now();
  // A generous limit returns as soon as the one-second command exits, with its code 0.
  auto finished = short_one->Wait({}, 60s);
  ASSERT_TRUE(finished) << finished.error().Message();
  EXPECT_FALSE(finished->Running);
  EXPECT_EQ(finished->ExitCode, 0);
  EXPECT_LT(Clock::now() - start, 50s) << "returned with the end, not the limit";

  // The caller's own context ending is an error.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is already cancelled, so the bounded wait ends at once and ctx.Err() turns it into
  // a Canceled error.
  cancel();
  auto cancelled = long_one->Wait(ctx, 10s);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled));

  // A runner without session lookup cannot wait with a limit.
  auto plain = RuntimeOver(std::make_shared<FakeRunner>());
  auto unbounded = MustStart(*plain, "true");
  ASSERT_TRUE(unbounded);
  // FakeRunner lacks the lookup capability, so a wait with a limit fails, while Result, which
  // needs no lookup, still works.
  auto refused = unbounded->Wait({}, 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "sdk/sandbox: backend session lookup is unavailable");
  EXPECT_EQ(unbounded->Result({}).Result.ExitCode, 0);
  ASSERT_TRUE(runtime->Close());
}

TEST(RunnerRuntimeTest, DescribeStatusAndBackends) {
  Descriptor descriptor{
      .Backend = "bwrap",
      .Capabilities = {.CommandExec = true},
      .DefaultConstraints = {.PathRules = {{.Path = "/data", .Access = "read_only"}}}};
  const sandbox::Status status{.RequestedBackend = "", .ResolvedBackend = "bwrap"};
  // No base, policy or runner is needed for describing.
  auto runtime = New("bwrap", descriptor, status, nullptr, nullptr, nullptr);
  // Editing the caller's descriptor after New must not show in Describe.
  descriptor.DefaultConstraints.PathRules[0].Path = "/changed";
  EXPECT_EQ(runtime->Describe().DefaultConstraints.PathRules[0].Path, "/data")
      << "the descriptor was copied";
  EXPECT_EQ(runtime->Describe().Capabilities, (CapabilitySet{.CommandExec = true}));
  EXPECT_EQ(runtime->Status(), status);
  EXPECT_EQ(runtime->SupportedBackends(), (std::vector<sandbox::Backend>{"bwrap"}));
}

class RunnerRuntimeFileSystemTest : public ::testing::Test {
 protected:
  // The test is skipped when the root lies in a scratch directory; project stands for the
  // backend's working directory and session for a workspace that holds a .git directory.
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    if (root_.InScratch()) {
      GTEST_SKIP() << "the build tree " << root_.path() << " lies in a scratch directory";
    }
    ASSERT_TRUE(base::MkdirAll(P("project"), 0755));
    ASSERT_TRUE(base::MkdirAll(P("session/.git"), 0755));
  }

  std::string P(const std::string& rel) const { return root_.Join(rel); }

  std::shared_ptr<Runtime> RuntimeWith(PolicyFunc policy) {
    // The base is the project directory, and there is no runner, since only file access is tested.
    return New("bwrap", {}, {}, host::NewFileSystem(P("project")), std::move(policy), nullptr);
  }

  // Reads restricted to the working directory, so that reads are checked
  // (and resolved) as writes are.
  static PolicyFunc DefaultPolicy() {
    return [](const Constraints& constraints) {
      return policy::Default({.ReadableRoots = {"."}}, constraints);
    };
  }

  // The refusal must be a permission error, not some other failure such as a missing path.
  static void ExpectRefused(const base::Status& status, const std::string& what) {
    ASSERT_FALSE(status) << what;
    EXPECT_TRUE(base::IsPermission(status.error())) << what << ": " << status.error().Message();
  }

  fsboundary::testing::OutsideScratchDir root_{"runnerruntime-test-"};
};

TEST_F(RunnerRuntimeFileSystemTest, WorkspaceIsTheBaseOfRelativePathsAndRoots) {
  auto runtime = RuntimeWith(DefaultPolicy());
  const std::string workspace = P("session");
  // The blanks around the workspace are trimmed, and Getwd naming the workspace proves the base
  // was switched for this call.
  auto fs = runtime->FileSystemFor({.Workspace = " " + workspace + " "});
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->Getwd().value_or(""), workspace);

  // A relative path lands in the workspace, not in the project.
  ASSERT_TRUE(fs->WriteFile("notes.txt", "hello", 0644));
  EXPECT_EQ(base::ReadFile(workspace + "/notes.txt").value_or(""), "hello");
  auto read = fs->ReadFile("notes.txt");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, "hello");
  auto dot = fs->Stat(".");
  ASSERT_TRUE(dot) << dot.error().Message();
  EXPECT_TRUE(dot->IsDir());
  auto entries = fs->ReadDir(".");
  ASSERT_TRUE(entries) << entries.error().Message();
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) names.push_back(e.Name);
  // "." lists the workspace, so its entries are .git and notes.txt.
  EXPECT_THAT(names, ::testing::ElementsAre(".git", "notes.txt"));

  // Although it lies inside the workspace, the .git directory stays unwritable.
  ExpectRefused(fs->WriteFile(".git/config", "x", 0644), "the workspace's .git");
  // With a workspace the readable root "." is the workspace, so the project directory cannot be
  // listed.
  auto project = fs->ReadDir(P("project"));
  ASSERT_FALSE(project);
  EXPECT_TRUE(base::IsPermission(project.error())) << "the backend's directory is not readable";
  ExpectRefused(fs->WriteFile(P("project/out.txt"), "x", 0644),
                "the backend's directory is outside this call's workspace");
  // The refused write left no file behind.
  EXPECT_FALSE(base::Exists(workspace + "/.git/config"));

  // Without a workspace the backend's directory is the base.
  auto plain = runtime->FileSystem();
  EXPECT_EQ(plain->Getwd().value_or(""), P("project"));
  ASSERT_TRUE(plain->WriteFile("out.txt", "x", 0644));
  EXPECT_TRUE(base::Exists(P("project/out.txt")));
  // Without a workspace the session directory lies outside the project and is refused.
  ExpectRefused(plain->WriteFile(workspace + "/notes.txt", "y", 0644), "outside the project");
}

TEST_F(RunnerRuntimeFileSystemTest, PolicyIsEvaluatedOnEveryCheck) {
  std::atomic<bool> full_access{false};
  std::atomic<int> calls{0};
  auto runtime = RuntimeWith([&](const Constraints& constraints) {
    ++calls;
    // The policy receives the normalised constraints, so " read_only " arrives trimmed.
    EXPECT_EQ(constraints.Permission, "read_only") << "normalised constraints";
    if (full_access) return policy::Policy{.Type = policy::kTypeDangerFullAccess};
    return policy::Default({}, constraints);
  });
  auto fs = runtime->FileSystemFor({.Permission = " read_only "});
  const std::string outside = P("session/free.txt");
  // The default policy refuses a write outside the project; the same file system allows it once
  // the flag changes, since the policy runs on each check, at least twice in all.
  ExpectRefused(fs->WriteFile(outside, "x", 0644), "before the change");
  full_access = true;
  ASSERT_TRUE(fs->WriteFile(outside, "x", 0644)) << "the same file system, the new policy";
  EXPECT_GE(calls.load(), 2);

  // Without a policy the base is handed out unchecked.
  auto unchecked = RuntimeWith(nullptr)->FileSystem();
  // With no policy, even a write into .git succeeds.
  ASSERT_TRUE(unchecked->WriteFile(P("session/.git/config"), "x", 0644));
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox::internal::runnerruntime
