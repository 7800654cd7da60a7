// Delegated children as real processes: the SDK's test agent
// (tests/acp_sdk/sdk_agent.mjs) under node, and small sh agents where the
// child must misbehave in ways the SDK would not let it.
#include "sdk/subagent/acp/runner.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/transport/stdio/process.h"
#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/sync/latch.h"
#include "base/testing/deadline.h"
#include "base/testing/temp_dir.h"
#include "base/text/text.h"
#include "tests/support/acp_sdk.h"

namespace nuvrel::sdk::subagent::acp {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace schema = ::nuvrel::acp::schema;

// The cases pin down the preview rules: surrounding whitespace is trimmed, and only the last
// non-blank line is kept. A text of up to 160 characters stays whole. Anything longer keeps its
// first 80 and last 48 characters around " ...[truncated]... ", and each cut piece is trimmed
// again.
TEST(ProgressText, CompactPreview) {
  // 80 + 33 + 48 = 161 characters, one past the 160 that the all-'x' case keeps whole. So the
  // preview is exactly the 80 'a' head and the 48 'c' tail, with every 'b' dropped.
  const std::string long_line = std::string(80, 'a') + std::string(33, 'b') + std::string(48, 'c');
  ASSERT_EQ(long_line.size(), 161u);
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \n\r ", ""},
      {"  one line  ", "one line"},
      {"first\nsecond\r\n\n  third  \n", "third"},
      {"first\n   \n", "first"},  // a blank last piece: the whole text
      {std::string(160, 'x'), std::string(160, 'x')},
      {long_line, std::string(80, 'a') + " ...[truncated]... " + std::string(48, 'c')},
      // The cut pieces are trimmed again.
      {std::string(79, 'a') + " " + std::string(50, 'b') + " " + std::string(47, 'c'),
       std::string(79, 'a') + " ...[truncated]... " + std::string(47, 'c')},
  };
  // The input is printed on failure because several cases differ only in whitespace.
  for (const auto& c : cases) EXPECT_EQ(CompactPreview(c.in), c.want) << c.in;
}

// A non-blank title wins over kind and status. Otherwise kind and status are joined by a space and
// blank ones are dropped. Everything is trimmed and lowercased. Status alone does not count: the
// last case has only "completed" and still yields "working".
TEST(ProgressText, ToolActivity) {
  const struct {
    const char* title;
    const char* kind;
    const char* status;
    const char* want;
  } cases[] = {
      {" Read notes.txt ", "read", "pending", "read notes.txt"},
      {"", " Execute ", " In_Progress ", "execute in_progress"},
      {" ", "edit", " ", "edit"},
      {"", "", "completed", "working"},
  };
  // Title and kind are printed on failure; status is left out of the message.
  for (const auto& c : cases) {
    EXPECT_EQ(ToolActivity(c.title, c.kind, c.status), c.want) << c.title << "|" << c.kind;
  }
}

// Each case feeds its chunks through AppendAgentMessage in order and checks both the final message
// and the delta returned for each chunk.
TEST(ProgressText, AgentMessageFromChunks) {
  // "|" before a chunk: it comes after a tool call or a plan.
  const struct {
    std::vector<std::string> chunks;
    std::string want;
    std::vector<std::string> deltas;  // "-" for a chunk that changes nothing
  } cases[] = {
      {{"Hel", "lo"}, "Hello", {"Hel", "lo"}},
      {{"A", "", "B"}, "AB", {"A", "-", "B"}},
      // Increments that repeat the start of the message are text of their own.
      {{"- one\n", "-", " two\n", "- three"},
       "- one\n- two\n- three",
       {"- one\n", "-", " two\n", "- three"}},
      {{"ha", "ha"}, "haha", {"ha", "ha"}},
      // A chunk that starts with the whole message and goes on resends it,
      // and so does one that repeats a message of a few bytes whole.
      {{"Hel", "Hello"}, "Hello", {"Hel", "lo"}},
      {{"A", "AB", "ABC"}, "ABC", {"A", "B", "C"}},
      {{"Hello", "Hello"}, "Hello", {"Hello", ""}},
      {{"H", "Hi", "Hi"}, "Hi", {"H", "i", ""}},
      // Once the child is seen resending, a repeat of the start is one too.
      {{"Hel", "Hello", "He"}, "Hello", {"Hel", "lo", "-"}},
      {{"Hel", "lo", "He"}, "HelloHe", {"Hel", "lo", "He"}},
      {{"Hel", "lo", "Hello", "He", "Hello!"}, "Hello!", {"Hel", "lo", "", "-", "!"}},
      // Messages after a tool call are set apart; re-sends are compared with
      // the new message alone, and the child's habit carries over.
      {{"Hel", "lo", "|Hi"}, "Hello\n\nHi", {"Hel", "lo", "\n\nHi"}},
      {{"Ann", "|Bee", "Bees", "Be"}, "Ann\n\nBees", {"Ann", "\n\nBee", "s", "-"}},
      {{"Ann", "Anne", "|B", "Bc"}, "Anne\n\nBc", {"Ann", "e", "\n\nB", "c"}},
      {{"|A", "B"}, "AB", {"A", "B"}},
      // An empty chunk after the call starts nothing: the next one does.
      {{"A", "|", "B"}, "A\n\nB", {"A", "-", "\n\nB"}},
  };
  // The four pieces of state are fresh for each case. AppendAgentMessage carries them between
  // calls by reference, as the runner does for one child.
  for (const auto& c : cases) {
    std::string said;
    // Starts at 0 for a case; from then on only AppendAgentMessage changes it.
    std::size_t start = 0;
    // Once AppendAgentMessage sets this, the child is treated as one that resends its message, and
    // that habit persists across later messages.
    bool resends = false;
    // Set when a "|" marker says a tool call or plan came before this chunk.
    bool next = false;
    std::vector<std::string> deltas;
    // Taken by value so the leading "|" can be erased before the text is passed on.
    for (std::string chunk : c.chunks) {
      if (chunk.starts_with('|')) {
        next = true;
        chunk.erase(0, 1);
      }
      const std::optional<std::string> delta =
          AppendAgentMessage(said, start, resends, next, chunk);
      // Only a chunk that yields a delta uses up the pending break. An empty chunk right after a
      // call leaves `next` set, so the following chunk gets the "\n\n".
      if (delta) next = false;
      // A nullopt delta means the chunk added nothing; it is recorded as "-" to match the expected
      // list.
      deltas.push_back(delta.value_or("-"));
    }
    EXPECT_EQ(said, c.want);
    EXPECT_EQ(deltas, c.deltas) << c.want;
  }
}

// ---------------------------------------------------------------------------
// Fakes

class RecordingSink final : public stream::Sink {
 public:
  // Frames are appended under the mutex, so publishes and reads by the test can happen at the same
  // time.
  void PublishStream(const base::Context&, const stream::Frame& frame) override {
    std::lock_guard lk(mu_);
    frames_.push_back(frame);
  }
  // Returns a copy taken under the lock, so the caller can iterate while more frames arrive.
  std::vector<stream::Frame> Frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::vector<stream::Frame> frames_;
};

// Records every approval request and answers each one with the same response given at
// construction.
class ScriptedRequester final : public ApprovalRequester {
 public:
  // Every call returns this answer, whatever the request holds.
  explicit ScriptedRequester(ApprovalResponse answer) : answer_(std::move(answer)) {}
  base::Result<ApprovalResponse> RequestSubagentApproval(const base::Context&,
                                                         const ApprovalRequest& request) override {
    std::lock_guard lk(mu_);
    asked_.push_back(request);
    return answer_;
  }
  std::vector<ApprovalRequest> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  // Const, so it can be returned from concurrent calls without locking; only `asked_` needs the
  // mutex.
  const ApprovalResponse answer_;
  std::mutex mu_;
  std::vector<ApprovalRequest> asked_;
};

// Records every permission request and always answers by selecting the option "allow".
class FixedBridge final : public PermissionBridge {
 public:
  base::Result<schema::RequestPermissionResponse> RequestPermission(
      const base::Context&, const PermissionRequest& request) override {
    std::lock_guard lk(mu_);
    seen_.push_back(request);
    // A fixed outcome, so a test can tell the bridge answered by the child's reply "selected
    // allow".
    return schema::RequestPermissionResponse{
        .Outcome = {.Outcome = "selected", .OptionID = "allow"}};
  }
  std::vector<PermissionRequest> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<PermissionRequest> seen_;
};

// Whether the process still runs (a zombie has ended).
bool Alive(int pid) {
  // A missing stat file means the process is gone and reaped.
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The state letter follows the last ')', because the command name in parentheses may itself
  // contain ')'.
  auto close = stat->rfind(')');
  // A stat file that cannot be parsed counts as alive. For "123 (sh) Z 1 ...", the ')' is at index
  // 7 and index 9 holds 'Z', so the result is false.
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

// Polls every 20 ms until the process is gone, returning false if it still lives after `bound`.
bool GoneWithin(int pid, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (Alive(pid)) {
    // Checked only while the process is alive, so a process that ends right at the bound still
    // counts as gone.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs real child processes; each test gets fresh temporary folders for logs and for the
// children's working directory.
class RunnerTest : public ::testing::Test {
 protected:
  // FindAcpSdk reports either a reason to skip or an error. A skip reason skips the test and an
  // error fails it.
  void SetUp() override {
    sdk_ = testsupport::FindAcpSdk();
    // GTEST_SKIP returns from SetUp, so the error check below runs only when the SDK was found.
    if (!sdk_.skip.empty()) GTEST_SKIP() << sdk_.skip;
    ASSERT_TRUE(sdk_.error.empty()) << sdk_.error;
  }

  // The SDK agent under `name`, each child logging its requests to its own
  // file in the log folder.
  plugin::AgentConfig Agent(std::string name, std::string scenario, Json setup = Json::object()) {
    // The lowercased name must match the path Pids reads, so "Codex" logs to "codex.log".
    setup["log"] = logs_.Join(base::ToLower(name) + ".log");
    // The scenario and the setup JSON reach sdk_agent.mjs as two separate arguments, and the setup
    // is serialised to one string.
    return {.Name = std::move(name),
            .Command = sdk_.node,
            .Args = {sdk_.dir + "/sdk_agent.mjs", std::move(scenario), setup.dump()},
            .WorkDir = sdk_.dir,
            .StartupTimeoutMS = testsupport::AcpSdkStartupTimeoutMS()};
  }

  // Builds a registry from the configs and a runner over it. A failure at either step is reported
  // through EXPECT_TRUE.
  std::shared_ptr<Runner> Make(std::vector<plugin::AgentConfig> agents,
                               RunnerOptions options = {}) {
    auto registry = Registry::New(agents);
    EXPECT_TRUE(registry) << registry.error().Message();
    auto runner = NewRunner(*registry, std::move(options));
    EXPECT_TRUE(runner) << runner.error().Message();
    return *runner;
  }

  // The padded app name, session id, CWD and task id let tests check which values the runner
  // trims. For example, " task-7 " becomes the anchor's "task-7", while a permission bridge gets
  // it unchanged.
  SpawnContext Context(std::string mode = "auto-review",
                       std::shared_ptr<ApprovalRequester> requester = nullptr) {
    // `sink_` is read here, so a test that swaps the sink must do it before this call.
    SpawnContext spawn{.SessionRef = {.AppName = " app ", .UserID = "u", .SessionID = " parent "},
                       .CWD = " " + work_.path() + " ",
                       .TaskID = " task-7 ",
                       .Mode = std::move(mode),
                       .ApprovalRequester = std::move(requester),
                       .Streams = sink_};
    // `Session` is set unpadded; the parent request test expects a clone of it.
    spawn.Session.SessionID = "parent";
    spawn.Session.Title = "the parent";
    return spawn;
  }

  // Passes the prompt through unchanged and returns only the anchor, or an empty anchor when Spawn
  // failed.
  delegation::Anchor Spawn(Runner& runner, std::string agent, std::string prompt,
                           SpawnContext spawn = {}) {
    // Context() always sets a non-blank TaskID, so an empty one means the caller gave no context.
    if (spawn.TaskID.empty()) spawn = Context();
    auto started =
        runner.Spawn(ctx_, spawn, {.Agent = std::move(agent), .Prompt = std::move(prompt)});
    EXPECT_TRUE(started) << started.error().Message();
    // The first report from Spawn is dropped here; FirstReportWaitsAndCancel reads it directly.
    return started ? started->first : delegation::Anchor{};
  }

  // Waits up to 20 seconds. A child still running after that is a failure, and its state is
  // printed.
  delegation::Result Finished(Runner& runner, const delegation::Anchor& anchor) {
    // The yield is in milliseconds, as in Wait's other calls here.
    auto report = runner.Wait(ctx_, anchor, 20000);
    if (!report) {
      ADD_FAILURE() << report.error().Message();
      return {};
    }
    EXPECT_FALSE(report->Running) << report->State;
    return *report;
  }

  // The pids of the children that logged under `name`, in start order.
  // The SDK agent under `name`, each of whose children writes its
  // environment to a file named after its pid (LoggedEnv) before it starts.
  plugin::AgentConfig EnvLogged(std::string name, std::map<std::string, std::string> env = {}) {
    // Starts from the "echo" scenario and wraps its command so the child's environment is captured
    // first.
    plugin::AgentConfig agent = Agent(name, "echo");
    // `$$` is the shell's pid, and `exec` keeps that pid for node. The env file is therefore named
    // after the same pid the SDK agent logs at initialize, which LoggedEnv relies on. "sh" fills
    // $0, so "$@" is the node command followed by its own arguments.
    std::vector<std::string> args = {"-c", "env > " + logs_.Join("env.") + "$$; exec \"$@\"", "sh",
                                     agent.Command};
    args.insert(args.end(), agent.Args.begin(), agent.Args.end());
    // The original Command has been moved into the argument list, so `sh` replaces it.
    agent.Command = "sh";
    agent.Args = std::move(args);
    agent.Env = std::move(env);
    return agent;
  }
  // The environment the child number `n` of `name` started with.
  std::string LoggedEnv(const std::string& name, std::size_t n = 0) {
    auto pids = Pids(name);
    EXPECT_GT(pids.size(), n) << name;
    // An empty string is returned when too few children started; the EXPECT_GT above has already
    // failed in that case.
    if (pids.size() <= n) return std::string();
    return base::ReadFile(logs_.Join("env." + std::to_string(pids[n]))).value_or("");
  }

  // Reads the child log written through the "log" setup in Agent and keeps pids in file order.
  std::vector<int> Pids(const std::string& name) {
    std::vector<int> out;
    auto log = base::ReadFile(logs_.Join(base::ToLower(name) + ".log"));
    if (!log) return out;
    for (const std::string& line : base::Split(*log, "\n")) {
      if (line.empty()) continue;
      // Every non-empty line must be a JSON object; a malformed line throws.
      Json entry = Json::parse(line);
      // Only initialize entries count, so each started child contributes one pid however many
      // requests it logged.
      if (entry["event"] == "initialize") out.push_back(entry["pid"].get<int>());
    }
    return out;
  }

  // A default context that never ends, shared by every runner call in a test.
  base::Context ctx_;
  testsupport::AcpSdk sdk_;
  base::testkit::TempDir logs_;
  base::testkit::TempDir work_;
  // Each SpawnContext built by Context() shares this sink, so every frame lands in one recorder
  // until a test replaces it.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// ---------------------------------------------------------------------------
// Starting children

TEST_F(RunnerTest, ArgumentAndLookupErrors) {
  // NewRunner accepts a null registry and reports it as an error instead of building a runner.
  EXPECT_EQ(NewRunner(nullptr).error().Message(), "sdk/subagent/acp: registry is required");
  auto runner = Make({Agent("sdk", "echo")});
  auto unknown = runner->Spawn(ctx_, Context(), {.Agent = "nobody", .Prompt = "hi"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "sdk/subagent/acp: agent \"nobody\" not found");
  // Leaving `Agent` unset looks up "self", which this registry lacks.
  auto no_self = runner->Spawn(ctx_, Context(), {.Prompt = "hi"});
  ASSERT_FALSE(no_self);
  EXPECT_EQ(no_self.error().Message(), "sdk/subagent/acp: agent \"self\" not found");

  // A real child exists, so the lookup failures below come from the anchors and not from an empty
  // runner.
  const delegation::Anchor anchor = Spawn(*runner, "sdk", "hi");
  const struct {
    delegation::Anchor anchor;
    const char* want;
  } cases[] = {
      {{.SessionID = "  "}, "sdk/subagent/acp: session_id is required"},
      {{.SessionID = " elsewhere "}, "sdk/subagent/acp: child session \"elsewhere\" not found"},
      // Another agent's child of the same session id is not this one.
      {{.SessionID = anchor.SessionID, .AgentID = "other-009"},
       "sdk/subagent/acp: child session \"sdk-session-1\" not found"},
  };
  // Wait, Cancel and Continue share the same lookup and give the same message for each bad anchor.
  for (const auto& c : cases) {
    auto waited = runner->Wait(ctx_, c.anchor, 0);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().Message(), c.want);
    EXPECT_EQ(runner->Cancel(ctx_, c.anchor).error().Message(), c.want);
    EXPECT_EQ(runner->Continue(ctx_, c.anchor, {.Prompt = "x"}).error().Message(), c.want);
  }
  // Continue on a running child fails with "still running", so the child is finished first. That
  // way the blank prompt is the only thing wrong.
  Finished(*runner, anchor);
  // The prompt is trimmed before the check, so whitespace and newlines alone count as blank.
  auto blank = runner->Continue(ctx_, anchor, {.Prompt = " \n "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "sdk/subagent/acp: continuation prompt is required");
}

// The expectations show agent ids are the lowercased name plus a three-digit counter shared by
// every agent in the runner: codex-001, self-002, self-003. A blank agent name resolves to "self",
// and " Codex " resolves after trimming.
TEST_F(RunnerTest, AgentIDsAndTheSelfEnvironment) {
  auto logged = [&](std::string name, std::map<std::string, std::string> env) {
    return EnvLogged(std::move(name), std::move(env));
  };
  // Codex is withheld a variable of ours, and one its own Env sets anyway.
  base::testing_fs::ScopedEnv key("RUNNER_TEST_KEY", "ours");
  // Codex's own Env sets CODEX_TOKEN. The expectations show that withholding it does not remove
  // it, because withholding applies only to what the child would inherit.
  plugin::AgentConfig codex_agent = logged("Codex", {{"CODEX_TOKEN", "t"}});
  // RUNNER_TEST_KEY comes from ScopedEnv above and must not reach Codex, while self still inherits
  // it.
  codex_agent.WithheldEnv = {"RUNNER_TEST_KEY", "CODEX_TOKEN"};
  auto runner = Make({codex_agent, logged("self", {})});
  const delegation::Anchor codex = Spawn(*runner, " Codex ", "hi");
  const delegation::Anchor self = Spawn(*runner, "self", "hi");
  const delegation::Anchor blank = Spawn(*runner, "", "hi");
  // The counter follows spawn order across agents, so a different order would renumber these ids.
  EXPECT_EQ(codex.AgentID, "codex-001");
  EXPECT_EQ(codex.Agent, "Codex");
  EXPECT_EQ(self.AgentID, "self-002");
  EXPECT_EQ(blank.AgentID, "self-003");
  EXPECT_EQ(blank.Agent, "self");
  EXPECT_EQ(codex.TaskID, "task-7");

  // Our own depth: these tests may themselves run under an agent.
  const char* ours = std::getenv(::nuvrel::acp::transport::stdio::kDepthVariable);
  // The expected line is this process's depth plus one, with an unset variable counting as 0.
  const std::string child_depth = std::string(::nuvrel::acp::transport::stdio::kDepthVariable) +
                                  "=" + std::to_string((ours ? std::atoi(ours) : 0) + 1) + "\n";
  auto env_of = [&](const std::string& name) { return LoggedEnv(name); };
  const std::string self_env = env_of("self");
  // The surrounding newlines make the match a whole `env` line, not part of another variable.
  EXPECT_THAT(self_env, HasSubstr("\nSDK_ACP_ENABLE_SPAWN=0\n"));
  EXPECT_THAT(self_env, HasSubstr("\nSDK_ACP_CHILD_NO_SPAWN=1\n"));
  const std::string codex_env = env_of("codex");
  EXPECT_THAT(codex_env, HasSubstr("\nCODEX_TOKEN=t\n"));
  // Only the self agent gets SDK_ACP_ variables; another agent gets none at all.
  EXPECT_THAT(codex_env, Not(HasSubstr("SDK_ACP_")));
  EXPECT_THAT(codex_env, Not(HasSubstr("RUNNER_TEST_KEY")));
  EXPECT_THAT(self_env, HasSubstr("\nRUNNER_TEST_KEY=ours\n"));
  // Both kinds of child get the incremented depth.
  for (const std::string* env : {&self_env, &codex_env}) {
    EXPECT_THAT(*env, HasSubstr(child_depth));
  }
  // Each child is waited out so no turn is still running when the runner goes.
  for (const auto& anchor : {codex, self, blank}) Finished(*runner, anchor);
}

// Claims that record what the runner asks of them.
class recordingClaims final : public session::ChildClaims {
 public:
  // Records the trimmed parent id and returns "token-N", where N is how many claims have been
  // issued, starting at 1.
  base::Result<std::string> IssueChildClaim(const base::Context&,
                                            const session::SessionRef& parent) override {
    std::lock_guard lock(mu_);
    issued.push_back(base::TrimSpace(parent.SessionID));
    // The first claim is "token-1", which the test then expects in the child's environment.
    return "token-" + std::to_string(issued.size());
  }
  // Records "<parent> <token>" and always accepts the claim.
  bool RedeemChildClaim(const base::Context&, const session::SessionRef& parent,
                        std::string_view token) override {
    std::lock_guard lock(mu_);
    redeemed.push_back(base::TrimSpace(parent.SessionID) + " " + std::string(token));
    return true;
  }
  // These fields are public so the test can read them directly, which it does only between runner
  // calls.
  std::vector<std::string> issued, redeemed;  // guarded by mu_ while a runner calls

 private:
  std::mutex mu_;
};

// Our own child is told its parent only with a claim of the store, which the
// runner drops once the child answered; a parent id in our own environment
// is never handed on, and without claims the child is told none.
TEST_F(RunnerTest, TheSelfChildIsToldItsParentOnlyWithAClaim) {
  // Our own parent variables are set to forged values to show they never reach a child.
  base::testing_fs::ScopedEnv forged(kParentSessionVariable, "forged");
  base::testing_fs::ScopedEnv forged_claim(kParentClaimVariable, "forged-token");
  auto claims = std::make_shared<recordingClaims>();
  // With Claims set, the runner issues a claim for the parent and hands it to the child.
  auto runner = Make({EnvLogged("self")}, {.Claims = claims});
  const delegation::Anchor self = Spawn(*runner, "self", "hi");
  // One claim is issued, for the trimmed parent id of the padded SessionRef " parent ".
  EXPECT_EQ(claims->issued, std::vector<std::string>{"parent"});
  // The claim is redeemed by the time Spawn returns, so the token cannot be used again.
  EXPECT_EQ(claims->redeemed, std::vector<std::string>{"parent token-1"})
      << "dropped once Spawn returned";
  const std::string env = LoggedEnv("self");
  EXPECT_THAT(env, HasSubstr("\nSDK_ACP_PARENT_SESSION_ID=parent\n"));
  EXPECT_THAT(env, HasSubstr("\nSDK_ACP_PARENT_CLAIM=token-1\n"));
  Finished(*runner, self);

  // A second runner without Claims, to show the child is then told no parent at all.
  auto unproven = Make({EnvLogged("self")});
  const delegation::Anchor other = Spawn(*unproven, "self", "hi");
  // Both runners' self children log to "self.log", so this child's pid is the second entry.
  const std::string env2 = LoggedEnv("self", 1);
  // "forged" appears in neither forged variable's value once inherited values are not passed on.
  EXPECT_THAT(env2, Not(HasSubstr("forged"))) << "our own variables are not handed on";
  Finished(*unproven, other);
}

// With the depth variable at 3, Spawn refuses before any process starts, so no pid is logged and
// no child is registered.
TEST_F(RunnerTest, NothingIsEnteredAtTheNestingLimit) {
  // The variable is scoped to this test; the AgentIDs test reads the ambient value instead.
  base::testing_fs::ScopedEnv depth(::nuvrel::acp::transport::stdio::kDepthVariable, "3");
  auto runner = Make({Agent("sdk", "echo")});
  auto started = runner->Spawn(ctx_, Context(), {.Agent = "sdk", .Prompt = "hi"});
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().Message(), HasSubstr("nesting limit"));
  // No initialize was logged, which shows no child process started.
  EXPECT_TRUE(Pids("sdk").empty());
  // No child entered the runner, so the session id the echo agent would have used is unknown.
  EXPECT_FALSE(runner->Wait(ctx_, {.SessionID = "sdk-session-1"}, 0));
}

// Covers two cases: a child with an unusable session id, and two children that share the same
// session id.
TEST_F(RunnerTest, SessionIdsMustNameOneChild) {
  // An agent whose session/new answers an empty id.
  const std::string pid_file = logs_.Join("blank.pid");
  // A hand-written agent that writes its pid, answers initialize, and returns an empty sessionId
  // for session/new. The request id is taken from the first `"id":N` on each line.
  const std::string script = "echo $$ > " + pid_file + R"(
while IFS= read -r line; do
  id=$(printf '%s' "$line" | grep -o '"id":[0-9]*' | head -n 1 | cut -d: -f2)
  case "$line" in
    *'"initialize"'*) printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":1,"agentCapabilities":{}}}\n' "$id" ;;
    *'"session/new"'*) printf '{"jsonrpc":"2.0","id":%s,"result":{"sessionId":""}}\n' "$id" ;;
  esac
done)";
  // The sh agent needs no node, unlike the two SDK agents beside it.
  auto runner = Make({{.Name = "blank", .Command = "sh", .Args = {"-c", script}},
                      Agent("first", "echo"),
                      Agent("second", "echo")});
  auto blank = runner->Spawn(ctx_, Context(), {.Agent = "blank", .Prompt = "hi"});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "sdk/subagent/acp: agent \"blank\" returned no session id");
  auto pid = base::ReadFile(pid_file);
  ASSERT_TRUE(pid);
  // Checked at once, with no polling, because Spawn must close the child before it returns the
  // error. A zombie counts as gone.
  EXPECT_FALSE(Alive(std::stoi(*pid))) << "the child is closed before Spawn returns";

  // Both SDK agents number their first session 1.
  const delegation::Anchor first = Spawn(*runner, "first", "one");
  // Both SDK agents start counting sessions at 1, so the two anchors differ only in AgentID.
  const delegation::Anchor second = Spawn(*runner, "second", "two");
  ASSERT_EQ(first.SessionID, second.SessionID);
  EXPECT_EQ(Finished(*runner, first).Result, "one");
  EXPECT_EQ(Finished(*runner, second).Result, "two");
  // Without an agent id the latest child of the id answers.
  auto latest = runner->Wait(ctx_, {.SessionID = first.SessionID}, 0);
  // With no AgentID in the anchor, the most recently spawned child of that session id answers,
  // here "second".
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Result, "two");

  // Cancelling `first` by its full anchor leaves `second` untouched.
  ASSERT_TRUE(runner->Cancel(ctx_, first));
  EXPECT_EQ(runner->Wait(ctx_, first, 0)->State, "cancelled");
  // The follow-up answer begins with the earlier one, so "two" then "three" gives "twothree".
  auto again = runner->Continue(ctx_, second, {.Prompt = "three", .YieldTimeMS = 20000});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->State, "completed");
  // Follow-up answers accumulate: the echo agent's second turn starts from the first turn's text.
  EXPECT_EQ(again->Result, "twothree");
}

// Agents that never finish starting: each writes its pid and a reason on
// stderr, then keeps its stdin open without answering one call or the other.
TEST_F(RunnerTest, AnAgentThatDoesNotStartFailsWithinItsLimitAndLeavesNoProcess) {
  // Answers initialize and then reads on without ever answering session/new. The child therefore
  // passes the first step of startup but never finishes it.
  const std::string answer_init = R"(
while IFS= read -r line; do
  id=$(printf '%s' "$line" | grep -o '"id":[0-9]*' | head -n 1 | cut -d: -f2)
  case "$line" in
    *'"initialize"'*) printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":1,"agentCapabilities":{}}}\n' "$id" ;;
  esac
done)";
  // One runner per case, each with a 700 ms startup limit. The expected message names that limit.
  const struct {
    std::string name;
    std::string after;  // what the agent does once it has said why
    std::string want;
  } cases[] = {
      // Ignores its closed input too: only a kill ends it.
      {"silent", "trap '' TERM HUP; exec sleep 600", "did not start within 700ms"},
      {"sessionless", answer_init, "did not start within 700ms"},
      {"quitter", "exit 3", "failed to start"},
  };
  // Each case writes its own pid file, so a process left over from one case cannot be mistaken for
  // another's.
  for (const auto& c : cases) {
    const std::string pid_file = logs_.Join(c.name + ".pid");
    // The pid and a stderr reason always come first; the case's own behaviour follows.
    const std::string script =
        "echo $$ > " + pid_file + "; echo 'missing license for " + c.name + "' >&2; " + c.after;
    // The 700 ms limit is the one the expected "did not start within 700ms" message names.
    auto runner = Make({{.Name = c.name,
                         .Command = "sh",
                         .Args = {"-c", script},
                         .StartupTimeoutMS = 700}});
    // Bounded only so that a hang fails here instead of stalling the suite.
    auto [bounded, stop] = base::WithTimeout(ctx_, std::chrono::seconds(30));
    // The outer 30-second bound only catches a hang; the runner's own 700 ms limit must end the
    // call first.
    auto started = runner->Spawn(bounded, Context(), {.Agent = c.name, .Prompt = "hi"});
    // Read before stop() is called, so it tells only whether the 30-second bound ran out.
    const bool hung = bounded.Done();
    stop();
    ASSERT_FALSE(started) << c.name;
    // A Spawn that returned only because of the outer bound fails here, even though it also
    // returned an error.
    EXPECT_FALSE(hung) << c.name << ": " << started.error().Message();
    const std::string& text = started.error().Message();
    EXPECT_THAT(text, HasSubstr("agent \"" + c.name + "\" " + c.want)) << text;
    // The child's stderr is appended after "\nstderr:\n", which lets the reason reach the caller.
    EXPECT_THAT(text, HasSubstr("\nstderr:\nmissing license for " + c.name)) << text;
    auto pid = base::ReadFile(pid_file);
    ASSERT_TRUE(pid) << c.name;
    // Up to 10 seconds for the process to be gone. This includes "silent", which ignores TERM and
    // HUP.
    EXPECT_TRUE(GoneWithin(std::stoi(*pid), std::chrono::seconds(10))) << c.name;
    // No session was entered after any of the three failures.
    EXPECT_FALSE(runner->Wait(ctx_, {.SessionID = "sdk-session-1"}, 0)) << "nothing entered";
  }
}

// Both "waiter" children stay busy until cancelled, and a "done" child goes idle after one answer.
TEST_F(RunnerTest, ChildrenAreCappedAndAnIdleOneMakesRoom) {
  // MaxChildren 2 counts both working children and idle ones kept for follow-ups.
  auto runner = Make({Agent("waiter", "wait"), Agent("done", "echo")}, {.MaxChildren = 2});
  const delegation::Anchor first = Spawn(*runner, "waiter", "one");
  const delegation::Anchor second = Spawn(*runner, "waiter", "two");
  // Both still work: a third is refused and never started.
  auto third = runner->Spawn(ctx_, Context(), {.Agent = "waiter", .Prompt = "three"});
  // A third spawn is refused before any process starts, so only two waiter pids are logged.
  ASSERT_FALSE(third);
  EXPECT_THAT(third.error().Message(), HasSubstr("2 sub-agents are already working"));
  // A refused spawn starts no process, so only the two waiters logged an initialize.
  EXPECT_EQ(Pids("waiter").size(), 2u);

  // A cancelled child frees its place.
  ASSERT_TRUE(runner->Cancel(ctx_, first));
  // The place freed by cancelling `first` lets the "done" child start.
  const delegation::Anchor finished = Spawn(*runner, "done", "hi");
  EXPECT_EQ(Finished(*runner, finished).State, "completed");
  // At the cap with one child idle: the idle one is closed for the new one.
  const std::vector<int> idle = Pids("done");
  // The "done" child stays alive after completing, because a completed child waits for follow-ups.
  ASSERT_EQ(idle.size(), 1u);
  // Now at the cap with one child running and one idle: the idle "done" child is closed to make
  // room.
  const delegation::Anchor fourth = Spawn(*runner, "done", "again");
  EXPECT_EQ(Finished(*runner, fourth).Result, "again");
  // The idle child goes away; the one still running is kept.
  EXPECT_TRUE(GoneWithin(idle[0], std::chrono::seconds(10)));
  std::vector<int> alive;
  for (const std::string name : {"waiter", "done"}) {
    for (int pid : Pids(name)) {
      if (Alive(pid)) alive.push_back(pid);
    }
  }
  // No more processes are alive than the cap, across both agents.
  EXPECT_LE(alive.size(), 2u);
  // The second waiter was never chosen to make room, since it is still working.
  EXPECT_TRUE(runner->Wait(ctx_, second, 0)->Running);
}

// ---------------------------------------------------------------------------
// Progress and outcomes

TEST_F(RunnerTest, FirstReportWaitsAndCancel) {
  // The "wait" scenario says "Waiting." and then blocks until cancelled.
  auto runner = Make({Agent("sdk", "wait")});
  auto started = runner->Spawn(ctx_, Context(), {.Agent = "sdk", .Prompt = " go "});
  ASSERT_TRUE(started) << started.error().Message();
  // Spawn returns the anchor and a first report.
  const auto& [anchor, first] = *started;
  // The first report comes back before the child has said anything, marked running and yielded.
  EXPECT_EQ(first.State, "running");
  EXPECT_TRUE(first.Running);
  EXPECT_TRUE(first.Yielded);
  EXPECT_EQ(first.Result, "");
  // The first report carries no task id, while the anchor carries the trimmed "task-7".
  EXPECT_EQ(first.TaskID, "");

  // "Waiting." arrives, then the child waits for a cancel that never comes.
  delegation::Result now;
  // Polls until the preview is non-empty, and stops early if a poll fails so the EXPECT_TRUE can
  // report it.
  base::testkit::WaitUntil([&] {
    auto polled = runner->Wait(ctx_, anchor, 0);
    EXPECT_TRUE(polled);
    if (polled) now = *polled;
    // A failed poll ends the wait too, so an error cannot loop forever.
    return !polled || !now.OutputPreview.empty();
  });
  EXPECT_EQ(now.OutputPreview, "Waiting.");
  EXPECT_EQ(now.State, "running");
  EXPECT_EQ(now.Result, "") << "no answer while running";

  // A wait with a yield ends with its yield; a wait of an ended context at once.
  auto yielded = runner->Wait(ctx_, anchor, 200);
  // A 200 ms yield on a running child returns with Yielded set.
  ASSERT_TRUE(yielded);
  EXPECT_TRUE(yielded->Yielded);
  // An already-ended context makes even a 60-second Wait return at once. The 30-second check
  // leaves room for a slow machine.
  auto [ended, end] = base::WithCancel(ctx_);
  end();
  const auto before = std::chrono::steady_clock::now();
  // A Wait with an ended context still succeeds and returns a report.
  ASSERT_TRUE(runner->Wait(ended, anchor, 60000));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30)) << "did not wait";

  // A follow-up while the child is running is refused and changes nothing.
  auto busy = runner->Continue(ctx_, anchor, {.Prompt = "more"});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(),
            "sdk/subagent/acp: child session \"sdk-session-1\" is still running; use TASK wait "
            "before write");
  // The failed Continue left the running turn as it was.
  auto unchanged = runner->Wait(ctx_, anchor, 0);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->State, "running");
  EXPECT_EQ(unchanged->OutputPreview, "Waiting.");

  // Cancel ends the running turn; the next Wait shows "cancelled" as both state and preview.
  ASSERT_TRUE(runner->Cancel(ctx_, anchor));
  auto cancelled = runner->Wait(ctx_, anchor, 20000);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->State, "cancelled");
  // The preview after a cancel is the word "cancelled", not the last thing the child said.
  EXPECT_EQ(cancelled->OutputPreview, "cancelled");
  EXPECT_FALSE(cancelled->Running);
  auto pids = Pids("sdk");
  ASSERT_EQ(pids.size(), 1u);
  // Cancel ends the process too.
  EXPECT_TRUE(GoneWithin(pids[0], std::chrono::seconds(10)));

  // A follow-up to a killed child fails; the report says so, no error does.
  auto after = runner->Continue(ctx_, anchor, {.Prompt = "more", .YieldTimeMS = 20000});
  // A follow-up to a killed child returns a report in the state "interrupted", not an error.
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_FALSE(after->Running);
  // A child killed by Cancel cannot take a new turn, and the report says so.
  EXPECT_EQ(after->State, "interrupted");
}

// A completed child is kept alive for follow-ups until Cancel kills it.
TEST_F(RunnerTest, CancellingACompletedChildKillsIt) {
  auto runner = Make({Agent("sdk", "echo")});
  const delegation::Anchor anchor = Spawn(*runner, "sdk", "hi");
  EXPECT_EQ(Finished(*runner, anchor).State, "completed");
  // The longest yield the TASK tool passes on, and longer still.
  for (std::int64_t yield : {std::int64_t{9223372036854}, INT64_MAX}) {
    // Both yields, including INT64_MAX, must be accepted and return the finished report.
    auto waited = runner->Wait(ctx_, anchor, yield);
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->State, "completed");
  }
  auto pids = Pids("sdk");
  ASSERT_EQ(pids.size(), 1u);
  // The process outlives its completed turn.
  EXPECT_TRUE(Alive(pids[0])) << "a completed child waits for follow-ups";
  // Cancel works on a completed child as well as a running one.
  ASSERT_TRUE(runner->Cancel(ctx_, anchor));
  EXPECT_EQ(runner->Wait(ctx_, anchor, 0)->State, "cancelled");
  EXPECT_TRUE(GoneWithin(pids[0], std::chrono::seconds(10)));
}

// Message chunks become both the child's answer and published frames; resent text yields only its
// new part.
TEST_F(RunnerTest, MessageChunksBecomeTheAnswerAndFrames) {
  // Builds a session/update of the given kind with one text content block.
  auto chunk = [](const char* kind, const char* text) {
    return Json{{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
  };
  // The frames expected for each case are written as "stream:text".
  const struct {
    std::vector<Json> script;
    std::string want_result;
    std::vector<std::string> want_frames;  // stream:text
  } cases[] = {
      {{chunk("agent_message_chunk", "Hel"), chunk("agent_message_chunk", "lo")},
       "Hello",
       {"stdout:Hel", "stdout:lo"}},
      {{chunk("agent_message_chunk", "Hel"), chunk("agent_message_chunk", "Hello"),
        chunk("agent_message_chunk", "He")},
       "Hello",
       {"stdout:Hel", "stdout:lo"}},
      {{chunk("agent_message_chunk", "- one\n"), chunk("agent_message_chunk", "-"),
        chunk("agent_message_chunk", " two\n"), chunk("agent_message_chunk", "- three")},
       "- one\n- two\n- three",
       {"stdout:- one\n", "stdout:-", "stdout: two\n", "stdout:- three"}},
      // Thoughts are frames of their own stream and no part of the answer;
      // the user's own chunks are nothing.
      {{chunk("agent_thought_chunk", "hmm"), chunk("user_message_chunk", "you said"),
        chunk("agent_message_chunk", "Hi")},
       "Hi",
       {"reasoning:hmm", "stdout:Hi"}},
  };
  // Each case gets its own sink, runner and child, so frames and session numbers start over.
  for (const auto& c : cases) {
    // Replaced before Spawn calls Context(), which captures `sink_`.
    sink_ = std::make_shared<RecordingSink>();
    auto runner = Make({Agent("sdk", "script", {{"script", c.script}})});
    const delegation::Anchor anchor = Spawn(*runner, "sdk", "go");
    const delegation::Result done = Finished(*runner, anchor);
    EXPECT_EQ(done.State, "completed");
    EXPECT_EQ(done.Result, c.want_result);
    // A copy, so the closing frame can be popped and checked on its own.
    std::vector<stream::Frame> published = sink_->Frames();
    // The last frame ends the turn, for the task that follows the child.
    ASSERT_FALSE(published.empty());
    // The closing frame is marked completed and not running, with no text and no event.
    const stream::Frame end = published.back();
    published.pop_back();
    // Frames are keyed by the child's session id and the trimmed task id, not by the padded one.
    EXPECT_EQ(end.Ref, (stream::Ref{.SessionID = "sdk-session-1", .TaskID = "task-7"}));
    EXPECT_EQ(end.State, "completed");
    EXPECT_FALSE(end.Running);
    EXPECT_EQ(end.Text, "");
    // Only the closing frame lacks an Event; every running frame has one.
    EXPECT_FALSE(end.Event);
    std::vector<std::string> frames;
    // Every frame before the last is a running frame carrying an Event with the same text.
    for (const stream::Frame& frame : published) {
      frames.push_back(frame.Stream + ":" + frame.Text);
      EXPECT_EQ(frame.Ref, (stream::Ref{.SessionID = "sdk-session-1", .TaskID = "task-7"}));
      EXPECT_EQ(frame.State, "running");
      EXPECT_TRUE(frame.Running);
      ASSERT_TRUE(frame.Event);
      EXPECT_EQ(frame.Event->Text, frame.Text);
      ASSERT_TRUE(frame.Event->Scope);
      // The Event's scope source marks the frame as coming from a delegated ACP child.
      EXPECT_EQ(frame.Event->Scope->Source, "acp_subagent");
    }
    EXPECT_EQ(frames, c.want_frames) << c.want_result;
  }
}

// A tool call between two messages makes them separate messages of one answer, joined by a blank
// line.
TEST_F(RunnerTest, MessagesAroundAToolCallStayApart) {
  // The second message is a copy of this one with different text.
  const Json message = {{"sessionUpdate", "agent_message_chunk"},
                        {"content", {{"type", "text"}, {"text", "reading first"}}}};
  Json second = message;
  second["content"]["text"] = "three lines";
  // A pending tool call with a title; it sits between the two messages in the script.
  const Json call = {{"sessionUpdate", "tool_call"},
                     {"toolCallId", "r1"},
                     {"title", "read notes.txt"},
                     {"kind", "read"},
                     {"status", "pending"}};
  // A fresh sink, so only this child's frames are counted.
  sink_ = std::make_shared<RecordingSink>();
  auto runner = Make({Agent("sdk", "script", {{"script", {message, call, second}}})});
  const delegation::Anchor anchor = Spawn(*runner, "sdk", "go");
  // The answer joins the two messages with a blank line.
  EXPECT_EQ(Finished(*runner, anchor).Result, "reading first\n\nthree lines");
  std::vector<std::string> texts, events;
  for (const stream::Frame& frame : sink_->Frames()) {
    // Frames with no text, such as the closing one, are skipped.
    if (frame.Text.empty()) continue;
    texts.push_back(frame.Text);
    ASSERT_TRUE(frame.Event);
    events.push_back(frame.Event->Text);
  }
  // The output stream shows the break; each message's event is its own text.
  EXPECT_EQ(texts, (std::vector<std::string>{"reading first", "\n\nthree lines"}));
  // Each Event carries only its own message, so the "\n\n" stays in the stream text alone.
  EXPECT_EQ(events, (std::vector<std::string>{"reading first", "three lines"}));
}

// A child that answers with megabytes: the answer kept is its head and its
// latest part around a marker.
TEST_F(RunnerTest, ALongAnswerIsKeptAsItsHeadAndTail) {
  // A hand-written agent that answers a prompt with "BEGIN ", then 40 chunks of 65536 'x'
  // characters (2,621,440 in all), then " END". It ends the turn with end_turn.
  const std::string script = R"(
say() { printf '{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"long-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"%s"}}}}\n' "$1"; }
while IFS= read -r line; do
  id=$(printf '%s' "$line" | grep -o '"id":[0-9]*' | head -n 1 | cut -d: -f2)
  case "$line" in
    *'"initialize"'*) printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":1,"agentCapabilities":{}}}\n' "$id" ;;
    *'"session/new"'*) printf '{"jsonrpc":"2.0","id":%s,"result":{"sessionId":"long-1"}}\n' "$id" ;;
    *'"session/prompt"'*)
      say "BEGIN "
      body=$(head -c 65536 /dev/zero | tr '\000' x)
      i=0
      while [ $i -lt 40 ]; do say "$body"; i=$((i+1)); done
      say " END"
      printf '{"jsonrpc":"2.0","id":%s,"result":{"stopReason":"end_turn"}}\n' "$id" ;;
  esac
done)";
  // The sh agent sends a far larger answer than the runner keeps.
  auto runner = Make({{.Name = "long", .Command = "sh", .Args = {"-c", script}}});
  const delegation::Result done = Finished(*runner, Spawn(*runner, "long", "say a lot"));
  EXPECT_EQ(done.State, "completed");
  // Both ends survive the cut: the head starts with "BEGIN" and the tail ends with "END".
  EXPECT_TRUE(done.Result.starts_with("BEGIN x")) << done.Result.substr(0, 20);
  EXPECT_TRUE(done.Result.ends_with("x END"));
  EXPECT_THAT(done.Result, HasSubstr("\n...[truncated]...\n"));
  // Of roughly 2.5 MiB sent, less than 600 KiB is kept.
  EXPECT_LT(done.Result.size(), std::size_t{600} * 1024);
  // The preview is built from the last line of the kept answer: the tail after the newline-wrapped
  // marker, all 'x' and then " END". Its last 48 characters are 44 'x' plus " END", and its first
  // 80 are 'x'.
  EXPECT_EQ(done.OutputPreview, std::string(80, 'x') + " ...[truncated]... " +
                                    std::string(44, 'x') + " END");
}

// A follow-up goes to the same child process, and its answer starts with the earlier one.
TEST_F(RunnerTest, AFollowUpAnswerBeginsWithTheEarlierOne) {
  auto runner = Make({Agent("sdk", "echo")});
  const delegation::Anchor anchor = Spawn(*runner, "sdk", "A");
  EXPECT_EQ(Finished(*runner, anchor).Result, "A");
  // `Agent` in a follow-up is ignored, and the prompt " B " is trimmed.
  auto next =
      runner->Continue(ctx_, anchor, {.Agent = "ignored", .Prompt = " B ", .YieldTimeMS = 20000});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->State, "completed");
  // The echo answer "B" comes after the earlier "A".
  EXPECT_EQ(next->Result, "AB");
  // Only one initialize was logged, so no new child was started.
  EXPECT_EQ(Pids("sdk").size(), 1u) << "the same child answered";
}

// When the child said nothing, the preview of its last update also serves as the answer.
TEST_F(RunnerTest, PreviewsOfFinishedChildren) {
  const std::string long_text = std::string(80, 'a') + std::string(33, 'b') + std::string(48, 'c');
  // Builds an agent message chunk with the given text.
  auto say = [](const std::string& text) {
    return Json{{"sessionUpdate", "agent_message_chunk"},
                {"content", {{"type", "text"}, {"text", text}}}};
  };
  // Makes a tool_call_update for the one call id, with whichever title, kind and status fields are
  // given.
  auto tool = [](Json fields) {
    fields["sessionUpdate"] = "tool_call_update";
    fields["toolCallId"] = "call-1";
    return fields;
  };
  // A plan update, which reads as "updating plan".
  const Json plan = {
      {"sessionUpdate", "plan"},
      {"entries", {{{"content", "read"}, {"priority", "high"}, {"status", "pending"}}}}};
  // Each case runs one script, then checks the finished preview and answer.
  const struct {
    std::vector<Json> script;
    std::string want_preview;
    std::string want_result;
  } cases[] = {
      {{plan}, "updating plan", "updating plan"},
      {{say(long_text)},
       std::string(80, 'a') + " ...[truncated]... " + std::string(48, 'c'),
       long_text},
      {{say("first line\nsecond line\n\n")}, "second line", "first line\nsecond line"},
      {{tool({{"title", "Read notes.txt"}, {"kind", "read"}})}, "read notes.txt", "read notes.txt"},
      {{tool({{"kind", "execute"}, {"status", "in_progress"}})},
       "execute in_progress",
       "execute in_progress"},
      {{tool(Json::object())}, "working", "working"},
      // The answer stays what the child said; the preview follows the last update.
      {{say("done"), tool({{"title", "Run tests"}})}, "run tests", "done"},
  };
  // Each case gets its own runner and child, so no state carries between scripts.
  for (const auto& c : cases) {
    auto runner = Make({Agent("sdk", "script", {{"script", c.script}})});
    const delegation::Result done = Finished(*runner, Spawn(*runner, "sdk", "go"));
    EXPECT_EQ(done.State, "completed");
    EXPECT_EQ(done.OutputPreview, c.want_preview);
    EXPECT_EQ(done.Result, c.want_result);
  }
}

// The "die" scenario writes a line to stderr and exits during the prompt.
TEST_F(RunnerTest, AChildDyingMidPromptFailsWithItsLastStderrLine) {
  auto runner = Make({Agent("sdk", "die")});
  const delegation::Anchor anchor = Spawn(*runner, "sdk", "go");
  const delegation::Result done = Finished(*runner, anchor);
  EXPECT_EQ(done.State, "failed");
  // The preview is the child's last stderr line, and the answer stays empty.
  EXPECT_EQ(done.OutputPreview, "sdk_agent: dying mid-prompt");
  EXPECT_EQ(done.Result, "");
}

// ---------------------------------------------------------------------------
// Permission requests

TEST_F(RunnerTest, PermissionChain) {
  // The requester's answer is decided by its option id, trimmed from " reject ". Approved being
  // true does not turn it into "allow".
  const ApprovalResponse pick_reject{
      .Outcome = "selected", .OptionID = " reject ", .Approved = true};
  // Approved but cancelled: with no option chosen, the child is refused.
  const ApprovalResponse pick_nothing{.Outcome = "cancelled", .Approved = true};
  // Each case sets up the agent, mode, and which of requester, handler and bridge exist. It then
  // names the option the child receives and how often the parent was asked.
  const struct {
    const char* name;
    std::string agent;
    std::string mode;
    std::optional<ApprovalResponse> requester;
    bool handler = false;
    bool bridge = false;
    std::string want;  // the option the child got
    std::size_t want_asked = 0;
  } cases[] = {
      {"full access approves for another agent", "sdk", "full_access", pick_reject, false, false,
       "allow", 0},
      {"our own agent always asks", "self", "full_access", pick_reject, false, false, "reject", 1},
      {"the parent decides", "sdk", "auto-review", pick_reject, false, false, "reject", 1},
      {"a decision without an option refuses", "sdk", "auto-review", pick_nothing, false, false,
       "reject", 1},
      {"nobody to ask refuses", "sdk", "auto-review", std::nullopt, false, false, "reject", 0},
      {"a handler answers in place of the chain", "self", "auto-review", pick_reject, true, false,
       "allow", 0},
      {"a bridge answers first", "self", "auto-review", pick_reject, true, true, "allow", 0},
  };
  // Each case gets its own runner and child, so the bridge sees one request per case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerOptions options;
    // Declared per case, so a handler left over from one case cannot mark the next.
    bool handled = false;
    if (c.handler) {
      // The handler answers "allow" and records that it ran.
      options.PermissionHandler = [&](const base::Context&, const schema::RequestPermissionRequest&)
          -> base::Result<schema::RequestPermissionResponse> {
        handled = true;
        return schema::RequestPermissionResponse{
            .Outcome = {.Outcome = "selected", .OptionID = "allow"}};
      };
    }
    // Always created but only installed when the case asks for a bridge, so Seen() is empty
    // otherwise.
    auto bridge = std::make_shared<FixedBridge>();
    // A bridge takes precedence over the handler, so `handled` stays false.
    if (c.bridge) options.PermissionBridge = bridge;
    std::shared_ptr<ScriptedRequester> requester;
    if (c.requester) requester = std::make_shared<ScriptedRequester>(*c.requester);
    auto runner = Make({Agent(c.agent, "permission")}, options);
    const delegation::Anchor anchor = Spawn(*runner, c.agent, "go", Context(c.mode, requester));
    // The SDK's "permission" scenario reports back the outcome and option it received.
    EXPECT_EQ(Finished(*runner, anchor).Result, "permission: selected " + c.want);
    // A requester that never exists counts as asked zero times.
    EXPECT_EQ(requester ? requester->Asked().size() : 0u, c.want_asked);
    // The handler runs only when set, and never when a bridge is also present.
    EXPECT_EQ(handled, c.handler && !c.bridge);
    if (c.bridge) {
      auto seen = bridge->Seen();
      ASSERT_EQ(seen.size(), 1u);
      // The bridge gets the child's agent id and config, the raw SpawnContext, and the child's own
      // tool call.
      EXPECT_EQ(seen[0].AgentID, "self-001");
      EXPECT_EQ(seen[0].Agent.Name, "self");
      // Untrimmed: the bridge receives the SpawnContext as the caller passed it.
      EXPECT_EQ(seen[0].Spawn.TaskID, " task-7 ");
      EXPECT_EQ(seen[0].Request.ToolCall.ToolCallID, "call-2");
    }
  }
}

// The parent is asked under the agent's configured name, with trimmed ids and the child's tool
// call and options.
TEST_F(RunnerTest, TheParentSeesTheChildsRequestUnderItsName) {
  // Answers "allow", which the child reports back.
  auto requester = std::make_shared<ScriptedRequester>(
      ApprovalResponse{.Outcome = "selected", .OptionID = "allow"});
  auto runner = Make({Agent("Reviewer", "permission")});
  SpawnContext spawn = Context("auto-review", requester);
  const delegation::Anchor anchor = Spawn(*runner, "Reviewer", "go", spawn);
  EXPECT_EQ(Finished(*runner, anchor).Result, "permission: selected allow");
  auto asked = requester->Asked();
  ASSERT_EQ(asked.size(), 1u);
  // The SessionRef and TaskID come back trimmed, unlike the padded values Context() passed. The
  // agent keeps its configured case, "Reviewer", and the options arrive in the child's order.
  ApprovalRequest want{
      .SessionRef = {.AppName = "app", .UserID = "u", .SessionID = "parent"},
      .Session = session::CloneSession(spawn.Session),
      .TaskID = "task-7",
      .Agent = "Reviewer",
      .Mode = "auto-review",
      .ToolCall = {.ID = "call-2",
                   .Name = "UNKNOWN",
                   .Kind = "edit",
                   .Title = "Write notes.txt",
                   .Status = "pending"},
      .Options = {{.ID = "allow", .Name = "Allow", .Kind = "allow_once"},
                  {.ID = "reject", .Name = "Reject", .Kind = "reject_once"}},
  };
  // Compared whole, so any extra or missing field fails the test.
  EXPECT_EQ(asked[0], want);
}

// Waits for the decision until its context ends, as a person might never answer.
class UnansweredRequester final : public ApprovalRequester {
 public:
  // Blocks until the runner ends the request's context, then returns that context's error.
  base::Result<ApprovalResponse> RequestSubagentApproval(const base::Context& ctx,
                                                         const ApprovalRequest&) override {
    // Signals the test that the request arrived before the call starts blocking.
    asked_.Set();
    // Only the runner can release this wait, by ending the request's context.
    ctx.Wait();
    gave_up_.Set();
    return std::unexpected(ctx.Err());
  }
  base::Latch asked_;
  base::Latch gave_up_;
};

// A cancel must end the wait for a decision that would otherwise never come.
TEST_F(RunnerTest, CancellingTheChildEndsTheWaitForADecision) {
  auto requester = std::make_shared<UnansweredRequester>();
  auto runner = Make({Agent("sdk", "late_permission")});
  const delegation::Anchor anchor = Spawn(*runner, "sdk", "go", Context("auto-review", requester));
  // The turn completes on its own; the permission request may arrive after it.
  EXPECT_EQ(Finished(*runner, anchor).State, "completed");
  // Waits up to 20 seconds for the child's request to reach the requester.
  ASSERT_TRUE(requester->asked_.WaitFor(std::chrono::seconds(20)));
  ASSERT_TRUE(runner->Cancel(ctx_, anchor));
  // Cancel must end the requester's context so its call returns.
  EXPECT_TRUE(requester->gave_up_.WaitFor(std::chrono::seconds(20)))
      << "still waiting for a cancelled child";
}

// ---------------------------------------------------------------------------
// Owned children

TEST_F(RunnerTest, DestroyingTheRunnerLeavesNoChild) {
  // One child stays running and another sits idle after completing, so both kinds are owned when
  // the runner goes.
  auto runner = Make({Agent("waiter", "wait"), Agent("done", "echo")});
  const delegation::Anchor waiting = Spawn(*runner, "waiter", "go");
  EXPECT_EQ(Finished(*runner, Spawn(*runner, "done", "hi")).State, "completed");
  // The waiter is still running when the runner is destroyed.
  ASSERT_TRUE(runner->Wait(ctx_, waiting, 0)->Running);
  std::vector<int> pids = Pids("waiter");
  for (int pid : Pids("done")) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 2u);
  for (int pid : pids) EXPECT_TRUE(Alive(pid));
  // Drops the only reference, which destroys the runner.
  runner.reset();
  // Checked at once, with no polling: each child has exited by the time reset returns, and a
  // zombie counts as gone.
  for (int pid : pids) EXPECT_FALSE(Alive(pid)) << pid;
}

}  // namespace
}  // namespace nuvrel::sdk::subagent::acp
