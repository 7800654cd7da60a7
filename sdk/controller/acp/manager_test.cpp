// The controller manager against the ACP SDK's agent side
// (tests/acp_sdk/sdk_agent.mjs under node): each test sets up what the agent
// declares and reads back, from the agent's own log, the requests it got.
#include "sdk/controller/acp/manager.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "base/text/text.h"
#include "tests/support/acp_sdk.h"

namespace nuvrel::sdk::controller::acp {
namespace {

using namespace std::chrono_literals;
using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Upper bound for every wait on the agent, well beyond the two-second close wait, so a slow
// machine does not turn a passing test into a failure.
constexpr auto kGenerous = 20s;

// Holds every approval until its context ends, or answers at once.
class FakeApprover final : public ApprovalRequester {
 public:
  // With hold set, every request blocks until its context ends; otherwise each request gets the
  // fixed answer at once.
  explicit FakeApprover(bool hold, ApprovalResponse answer = {})
      : hold_(hold), answer_(std::move(answer)) {}

  base::Result<ApprovalResponse> RequestControllerApproval(
      const base::Context& ctx, const ApprovalRequest& request) override {
    {
      std::lock_guard lk(mu_);
      // The request is recorded and waiters woken before the hold starts, so WaitForRequest
      // returns while the request is still pending.
      requests_.push_back(request);
    }
    cv_.notify_all();
    if (hold_) {
      // Blocks until the turn is cancelled and returns the context's error, which is how the
      // cancelled-permission tests end the wait.
      ctx.Wait();
      return std::unexpected(ctx.Err());
    }
    return answer_;
  }

  bool WaitForRequest() {
    std::unique_lock lk(mu_);
    // False if no request arrived within kGenerous.
    return cv_.wait_for(lk, kGenerous, [&] { return !requests_.empty(); });
  }
  std::vector<ApprovalRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  bool hold_;
  ApprovalResponse answer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ApprovalRequest> requests_;
};

// One entry of a turn's stream: an event, or the error the stream ended with.
struct Item {
  session::Event event;
  base::Error err;
};

// Reads the handle's stream until it closes, returning true from the callback so nothing stops
// early; it blocks until the turn ends.
std::vector<Item> Drain(const std::shared_ptr<TurnHandle>& handle) {
  std::vector<Item> items;
  handle->Events()([&](session::Event e, base::Error err) {
    items.push_back({std::move(e), std::move(err)});
    return true;
  });
  return items;
}

// Signal 0 sends nothing and only checks the pid, so a failing kill is taken as the process having
// exited. The pid > 0 check keeps 0 and negative values, which kill treats as process groups, from
// counting as gone.
bool ProcessGone(int pid) {
  return pid > 0 && ::kill(pid, 0) != 0;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk_ = testsupport::FindAcpSdk();
    // Skips when the scripted agent cannot be run here, but fails if finding it went wrong in
    // another way.
    if (!sdk_.skip.empty()) GTEST_SKIP() << sdk_.skip;
    ASSERT_TRUE(sdk_.error.empty()) << sdk_.error;
    // A fake clock makes AttachedAt and UpdatedAt exact values the tests can compare with
    // clock_->Now().
    clock_ = std::make_shared<base::FakeClock>(*base::ParseRFC3339("2026-03-01T10:00:00Z"));
  }

  // A manager whose agents "sdk" and "self" run `scenario` with `setup`
  // (see the agent).
  std::shared_ptr<Manager> NewManagerFor(const std::string& scenario, Json setup = Json::object()) {
    // Every agent of the manager appends to the same log file, which the helpers below read.
    setup["log"] = log_.path();
    std::vector<plugin::AgentConfig> agents;
    // Both names run the same script, so tests can attach by name ("sdk") or with a blank name,
    // which the manager treats as "self".
    for (const char* name : {"sdk", "self"}) {
      agents.push_back(plugin::AgentConfig{
          .Name = name,
          .Command = sdk_.node,
          .Args = {sdk_.dir + "/sdk_agent.mjs", scenario, setup.dump()},
          .WorkDir = sdk_.dir,
          .StartupTimeoutMS = testsupport::AcpSdkStartupTimeoutMS(),
      });
    }
    auto registry = subagent::acp::Registry::New(agents);
    EXPECT_TRUE(registry);
    // The fake clock is shared with the manager, so advancing it moves the manager's time too.
    auto manager = NewManager(*registry, std::nullopt, clock_);
    EXPECT_TRUE(manager);
    return *manager;
  }

  // Sets both the ref and the session id; CWD is what the agent should see when its session is
  // opened or resumed.
  static HandoffRequest Handoff(const std::string& session_id = "s-1") {
    HandoffRequest req;
    req.SessionRef.SessionID = session_id;
    req.Session.SessionID = session_id;
    req.Session.CWD = "/tmp";
    req.Agent = "sdk";
    return req;
  }
  // The fixed turn id lets the event checks expect "turn-1" in each scope.
  static TurnRequest Turn(const std::string& input, const std::string& session_id = "s-1") {
    TurnRequest req;
    req.SessionRef.SessionID = session_id;
    req.Session.SessionID = session_id;
    req.TurnID = "turn-1";
    req.Input = input;
    return req;
  }
  static session::SessionRef Ref(const std::string& session_id = "s-1") {
    session::SessionRef ref;
    ref.SessionID = session_id;
    return ref;
  }

  std::vector<Json> Received(const std::string& event) { return log_.Received(event); }
  // Waits for the agent to log `event` `count` times (requests without a
  // reply, or still running).
  std::vector<Json> AwaitReceived(const std::string& event, size_t count = 1) {
    return log_.Await(event, count);
  }
  // Process ids in the order the agents started, so index 0 is the first agent the test started.
  std::vector<int> Pids() { return log_.Pids(); }
  std::vector<std::string> PromptTexts(size_t index) { return log_.PromptTexts(index); }
  void ClearLog() { log_.Clear(); }

  base::Context ctx_;
  testsupport::AcpSdk sdk_;
  base::testkit::TempDir tmp_;
  // Created after tmp_ so the log path lives inside the temporary directory.
  testsupport::AcpSdkAgentLog log_{tmp_.Join("agent.log")};
  std::shared_ptr<base::FakeClock> clock_;
};

// The registry check runs before anything else, so no agent is needed.
TEST(NewManagerTest, RequiresRegistry) {
  auto manager = NewManager(nullptr);
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().Message(), "sdk/controller/acp: registry is required");
}

TEST_F(ManagerTest, ActivateBindsAndLabelsFromAgentInfo) {
  struct Case {
    std::string name;
    Json agent_info;
    std::string label;
  };
  // Label falls back from the agent's title to its name, and to the configured agent name when the
  // agent reports no info.
  for (const Case& c : std::vector<Case>{
           {"title", {{"name", "n"}, {"title", "The Agent"}, {"version", "1"}}, "The Agent"},
           {"name", {{"name", "n"}, {"version", "1"}}, "n"},
           {"none", nullptr, "sdk"},
       }) {
    SCOPED_TRACE(c.name);
    auto manager = NewManagerFor("cumulative", {{"agentInfo", c.agent_info}});
    auto binding = manager->Activate(ctx_, Handoff());
    ASSERT_TRUE(binding) << binding.error().Message();
    EXPECT_EQ(binding->Label, c.label);
    EXPECT_EQ(binding->Kind, "acp");
    EXPECT_EQ(binding->AgentName, "sdk");
    EXPECT_EQ(binding->ControllerID, "sdk");
    EXPECT_EQ(binding->Source, "handoff");
    // A new manager for each case, so the epoch sequence restarts at controller-1 every time.
    EXPECT_EQ(binding->EpochID, "controller-1");
    EXPECT_EQ(binding->RemoteSessionID, "sdk-session-1");
    // AttachedAt comes from the manager's clock, which here is the fake one.
    EXPECT_EQ(binding->AttachedAt, clock_->Now());
  }
}

TEST_F(ManagerTest, ActivateErrors) {
  auto manager = NewManagerFor("cumulative");
  auto req = Handoff();
  // A session id of only spaces counts as missing.
  req.Session.SessionID = " ";
  auto no_session = manager->Activate(ctx_, req);
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().Message(), "sdk/controller/acp: parent session id is required");
  req = Handoff();
  req.Agent = "ghost";
  auto no_agent = manager->Activate(ctx_, req);
  ASSERT_FALSE(no_agent);
  // The unknown-agent message comes from the registry lookup, so only the quoted name is checked.
  EXPECT_THAT(no_agent.error().Message(), HasSubstr("\"ghost\" not found"));
}

TEST_F(ManagerTest, StoredBindingResumesOnlyWithTheCapability) {
  struct Case {
    std::string name;
    std::string kind;
    Json caps;
    std::string method;  // what opens the agent's session
  };
  // A stored binding is resumed only when it is an ACP binding of this agent and the agent
  // declares resume; otherwise a new session is opened.
  for (const Case& c : std::vector<Case>{
           {"resume", "acp", {{"resume", Json::object()}}, "resume_session"},
           {"no capability", "acp", Json::object(), "new_session"},
           {"kernel binding", "kernel", {{"resume", Json::object()}}, "new_session"},
       }) {
    SCOPED_TRACE(c.name);
    ClearLog();
    auto manager = NewManagerFor("cumulative", {{"sessionCapabilities", c.caps}});
    auto req = Handoff();
    // AgentName "SDK" differs from "sdk" only in case, and the padded remote id must arrive
    // trimmed as "old-1".
    req.Session.Controller = {.Kind = c.kind, .AgentName = "SDK", .RemoteSessionID = " old-1 "};
    auto binding = manager->Activate(ctx_, req);
    ASSERT_TRUE(binding) << binding.error().Message();
    auto opened = Received(c.method);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["params"]["cwd"], "/tmp");
    if (c.method == "resume_session") {
      EXPECT_EQ(opened[0]["params"]["sessionId"], "old-1");
      EXPECT_EQ(binding->RemoteSessionID, "old-1");
    }
    // Loading a session is never used in place of resuming one.
    EXPECT_TRUE(Received("load_session").empty());
  }
}

TEST_F(ManagerTest, FailingResumeFailsActivateAndLeavesNoProcess) {
  auto manager = NewManagerFor(
      "cumulative", {{"sessionCapabilities", {{"resume", Json::object()}}}, {"failResume", true}});
  auto req = Handoff();
  req.Session.Controller = {.Kind = "acp", .AgentName = "sdk", .RemoteSessionID = "old-1"};
  auto binding = manager->Activate(ctx_, req);
  ASSERT_FALSE(binding);
  EXPECT_THAT(binding.error().Message(), HasSubstr("no such session"));
  EXPECT_TRUE(Received("new_session").empty());
  // The one agent started for the failed resume is gone, and no controller was registered for the
  // session.
  ASSERT_EQ(Pids().size(), 1u);
  EXPECT_TRUE(ProcessGone(Pids()[0]));
  auto status = manager->ControllerStatus(ctx_, Ref());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value());
}

TEST_F(ManagerTest, ActivatingTwiceReplacesWithoutClosingTheSession) {
  auto manager =
      NewManagerFor("cumulative", {{"sessionCapabilities", {{"close", Json::object()}}}});
  auto first = manager->Activate(ctx_, Handoff());
  ASSERT_TRUE(first);
  auto second = manager->Activate(ctx_, Handoff());
  ASSERT_TRUE(second);
  // Epoch ids keep counting across activations of the same session.
  EXPECT_EQ(first->EpochID, "controller-1");
  EXPECT_EQ(second->EpochID, "controller-2");
  // Replacing a controller shuts its agent down without asking it to close its remote session.
  EXPECT_TRUE(Received("close_session").empty());
  ASSERT_EQ(Pids().size(), 2u);
  EXPECT_TRUE(ProcessGone(Pids()[0]));
  // Only the first agent is gone; the replacement keeps running.
  EXPECT_FALSE(ProcessGone(Pids()[1]));
}

TEST_F(ManagerTest, DeactivateClosesTheSessionOnlyWhenTheAgentCan) {
  auto manager = NewManagerFor("cumulative");
  // Unknown and blank sessions deactivate successfully without doing anything.
  EXPECT_TRUE(manager->Deactivate(ctx_, Ref("nobody")));
  EXPECT_TRUE(manager->Deactivate(ctx_, Ref(" ")));

  ASSERT_TRUE(manager->Activate(ctx_, Handoff()));
  EXPECT_TRUE(manager->Deactivate(ctx_, Ref()));
  // Without the close capability no close request is sent, but the process is still ended.
  EXPECT_TRUE(Received("close_session").empty());
  EXPECT_TRUE(ProcessGone(Pids()[0]));
  auto gone = manager->RunTurn(ctx_, Turn("hi"));
  ASSERT_FALSE(gone);
  // Deactivation removes the controller, so the next turn fails with the quoted session id.
  EXPECT_EQ(gone.error().Message(),
            "sdk/controller/acp: no active ACP controller for session \"s-1\"");

  ClearLog();
  auto closing =
      NewManagerFor("cumulative", {{"sessionCapabilities", {{"close", Json::object()}}}});
  ASSERT_TRUE(closing->Activate(ctx_, Handoff()));
  EXPECT_TRUE(closing->Deactivate(ctx_, Ref()));
  auto closed = Received("close_session");
  ASSERT_EQ(closed.size(), 1u);
  // With the capability, the close names the agent's own session id.
  EXPECT_EQ(closed[0]["params"]["sessionId"], "sdk-session-1");
}

TEST_F(ManagerTest, DeactivateDoesNotWaitForeverForSessionClose) {
  auto manager = NewManagerFor(
      "cumulative", {{"sessionCapabilities", {{"close", Json::object()}}}, {"ignoreClose", true}});
  ASSERT_TRUE(manager->Activate(ctx_, Handoff()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager->Deactivate(ctx_, Ref()));
  // Checks only that Deactivate finished well within kGenerous; the exact bound is the manager's
  // close wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kGenerous);
  EXPECT_EQ(Received("close_session").size(), 1u);
  EXPECT_TRUE(ProcessGone(Pids()[0]));
}

TEST_F(ManagerTest, ReplacedControllerIsClosedOutsideTheLock) {
  // The agents outlive their closed stdin, so closing one takes the client's
  // whole grace, and only then is the agent killed.
  auto manager = NewManagerFor("cumulative", {{"ignoreStdin", true}});
  ASSERT_TRUE(manager->Activate(ctx_, Handoff("s-other")));
  ASSERT_TRUE(manager->Activate(ctx_, Handoff("s-1")));
  ASSERT_EQ(Pids().size(), 2u);
  // The s-1 agent, the second one started, is the one the next activation replaces.
  const int replaced = Pids()[1];
  std::atomic<bool> done{false};
  std::thread replace([&] {
    EXPECT_TRUE(manager->Activate(ctx_, Handoff("s-1")));
    done = true;
  });
  // The replaced agent's stdin has ended: its close has begun.
  const std::vector<Json> closing = AwaitReceived("stdin_end");
  EXPECT_FALSE(closing.empty());
  // A status asked while that close runs answers while the replaced agent
  // still lives; one that waited for the close would see it killed.
  bool answered_during_close = false;
  // Polls another session's status while the replacement runs. Getting an answer while the
  // replaced agent is still alive shows that the close is not holding the manager's lock.
  while (!closing.empty() && !done && !answered_during_close) {
    auto status = manager->ControllerStatus(ctx_, Ref("s-other"));
    EXPECT_TRUE(status && status->has_value());
    answered_during_close = !ProcessGone(replaced);
  }
  replace.join();
  // If the close was never observed the probe proves nothing, so these checks are skipped.
  if (!closing.empty()) {
    EXPECT_EQ(closing[0].value("pid", 0), replaced);
    EXPECT_TRUE(answered_during_close) << "every status waited for the close";
  }
}

TEST_F(ManagerTest, DestroyingTheManagerClosesItsAgents) {
  // The "wait" scenario keeps each prompt open, so the turn below is still running when the
  // manager goes.
  auto manager = NewManagerFor("wait");
  ASSERT_TRUE(manager->Activate(ctx_, Handoff("s-1")));
  ASSERT_TRUE(manager->Activate(ctx_, Handoff("s-2")));
  // A turn still running, whose events nobody reads, does not hold it up.
  auto turn = manager->RunTurn(ctx_, Turn("go", "s-1"));
  ASSERT_TRUE(turn);
  // Waits until the agent has the prompt, so destruction happens mid-turn.
  ASSERT_FALSE(AwaitReceived("prompt").empty());
  manager.reset();
  auto pids = Pids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(ProcessGone(pids[0]));
  EXPECT_TRUE(ProcessGone(pids[1]));
  // The turn's stream still ends, with an error, once its agent has been closed.
  auto items = Drain(turn->Handle);
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(items.back().err);
}

TEST_F(ManagerTest, EmptyTurnEndsAtOnce) {
  auto manager = NewManagerFor("cumulative");
  ASSERT_TRUE(manager->Activate(ctx_, Handoff()));
  // Input of only spaces builds no prompt blocks, so the turn ends with no events and nothing is
  // sent.
  auto turn = manager->RunTurn(ctx_, Turn("  "));
  ASSERT_TRUE(turn) << turn.error().Message();
  EXPECT_TRUE(Drain(turn->Handle).empty());
  EXPECT_TRUE(Received("prompt").empty());
}

TEST_F(ManagerTest, PreludesGoFirstAndTheHandoffOneOnlyOnce) {
  auto manager = NewManagerFor("cumulative");
  auto req = Handoff();
  // The handoff prelude is trimmed and sent once; the turn prelude is sent on every turn and goes
  // first.
  req.ContextPrelude = " earlier dialogue ";
  ASSERT_TRUE(manager->Activate(ctx_, req));
  auto turn = Turn("first");
  turn.ContextPrelude = "since then";
  auto first = manager->RunTurn(ctx_, turn);
  ASSERT_TRUE(first);
  Drain(first->Handle);
  turn.Input = "second";
  auto second = manager->RunTurn(ctx_, turn);
  ASSERT_TRUE(second);
  Drain(second->Handle);
  EXPECT_THAT(PromptTexts(0), ElementsAre("since then", "earlier dialogue", "first"));
  // The second prompt repeats the turn prelude but not the handoff one.
  EXPECT_THAT(PromptTexts(1), ElementsAre("since then", "second"));
  EXPECT_EQ(Received("prompt")[0]["params"]["sessionId"], "sdk-session-1");
}

TEST_F(ManagerTest, TurnEventsNonStreamingAndStreaming) {
  auto manager = NewManagerFor("cumulative");
  ASSERT_TRUE(manager->Activate(ctx_, Handoff()));
  // The "cumulative" script emits three updates per prompt; both delivery modes must yield the
  // same three events.
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streaming" : "collected");
    auto req = Turn("cumulative");
    req.Stream = stream;
    auto turn = manager->RunTurn(ctx_, req);
    ASSERT_TRUE(turn);
    auto items = Drain(turn->Handle);
    ASSERT_EQ(items.size(), 3u);
    for (const auto& item : items) {
      EXPECT_FALSE(item.err);
      ASSERT_TRUE(item.event.Scope);
      EXPECT_EQ(item.event.Scope->TurnID, "turn-1");
      // Each event carries the controller's epoch and the agent's session id from the binding.
      EXPECT_EQ(item.event.Scope->Controller.EpochID, "controller-1");
      EXPECT_EQ(item.event.Scope->ACP.SessionID, "sdk-session-1");
    }
  }
  // A streaming turn hands its events over while the prompt still runs; a
  // collected one only after the reply, so a cancelled one drops them.
  ClearLog();
  auto waiting = NewManagerFor("wait");
  ASSERT_TRUE(waiting->Activate(ctx_, Handoff()));
  auto req = Turn("go");
  req.Stream = true;
  auto streamed = waiting->RunTurn(ctx_, req);
  ASSERT_TRUE(streamed);
  std::vector<Item> items;
  streamed->Handle->Events()([&](session::Event e, base::Error err) {
    items.push_back({e, err});
    // Cancelling after the first streamed event leaves exactly that event plus a final error.
    if (items.size() == 1) streamed->Handle->Cancel();
    return true;
  });
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(items[0].err);
  EXPECT_TRUE(items[1].err);

  req.Stream = false;
  auto collected = waiting->RunTurn(ctx_, req);
  ASSERT_TRUE(collected);
  // The count is 2 because this manager's log already holds the streamed turn's prompt.
  ASSERT_EQ(AwaitReceived("prompt", 2).size(), 2u);
  // Gives the agent time to send updates that a collected turn holds back until the reply.
  std::this_thread::sleep_for(100ms);
  collected->Handle->Cancel();
  auto dropped = Drain(collected->Handle);
  // The held-back events are dropped on cancel, so only the error remains.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_TRUE(dropped[0].err);
}

TEST_F(ManagerTest, CancelStopsTheAgentToo) {
  auto manager = NewManagerFor("wait");
  ASSERT_TRUE(manager->Activate(ctx_, Handoff()));
  auto turn = manager->RunTurn(ctx_, Turn("go"));
  ASSERT_TRUE(turn);
  ASSERT_FALSE(AwaitReceived("prompt").empty());
  EXPECT_TRUE(turn->Handle->Cancel());
  // A second Cancel reports false: the turn was already cancelled.
  EXPECT_FALSE(turn->Handle->Cancel());
  auto items = Drain(turn->Handle);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.back().err.Message(), "context canceled");
  // The agent is sent a cancel for its session, not only the local turn ending.
  auto cancels = AwaitReceived("cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["params"]["sessionId"], "sdk-session-1");
  EXPECT_FALSE(AwaitReceived("prompt_end").empty());
  // Close still succeeds after the turn was cancelled and drained.
  EXPECT_TRUE(turn->Handle->Close());
}

TEST_F(ManagerTest, PermissionAnswers) {
  struct Case {
    std::string name;
    std::string mode;
    std::shared_ptr<FakeApprover> approver;
    std::string outcome;
    std::string option;
    bool asked;
  };
  // Full access allows without asking even if the approver would reject. The approver's answer is
  // normalised ("Selected", " reject " becomes selected/reject), an answer with no option becomes
  // a reject, and with no approver the answer is a reject.
  for (const Case& c : std::vector<Case>{
           {"full access", "full_access",
            std::make_shared<FakeApprover>(false, ApprovalResponse{"selected", "reject"}),
            "selected", "allow", false},
           {"approver decides", "default",
            std::make_shared<FakeApprover>(false, ApprovalResponse{"Selected", " reject "}),
            "selected", "reject", true},
           {"approver picks nothing", "default",
            std::make_shared<FakeApprover>(false, ApprovalResponse{"dismissed", "", true}),
            "selected", "reject", true},
           {"nobody to ask", "default", nullptr, "selected", "reject", false},
       }) {
    SCOPED_TRACE(c.name);
    ClearLog();
    auto manager = NewManagerFor("permission");
    ASSERT_TRUE(manager->Activate(ctx_, Handoff()));
    auto req = Turn("go");
    req.Mode = c.mode;
    req.ApprovalRequester = c.approver;
    auto turn = manager->RunTurn(ctx_, req);
    ASSERT_TRUE(turn);
    Drain(turn->Handle);
    auto outcomes = Received("permission_outcome");
    ASSERT_EQ(outcomes.size(), 1u);
    // Read from the agent's log, so these are the exact outcome fields the agent received.
    EXPECT_EQ(outcomes[0]["outcome"]["outcome"], c.outcome);
    EXPECT_EQ(outcomes[0]["outcome"]["optionId"], c.option);
    if (c.approver) {
      auto asked = c.approver->Requests();
      ASSERT_EQ(asked.size(), c.asked ? 1u : 0u);
      if (c.asked) {
        EXPECT_EQ(asked[0].Agent, "sdk");
        // The approver is told the turn's mode, its session and the tool call the agent asked
        // about.
        EXPECT_EQ(asked[0].Mode, "default");
        EXPECT_EQ(asked[0].SessionRef.SessionID, "s-1");
        EXPECT_EQ(asked[0].ToolCall.ID, "call-2");
        EXPECT_EQ(asked[0].ToolCall.Kind, "edit");
        EXPECT_EQ(asked[0].ToolCall.Title, "Write notes.txt");
        EXPECT_EQ(asked[0].ToolCall.Status, "pending");
        // The agent's options are passed on with id, name and kind, in the agent's order.
        EXPECT_THAT(asked[0].Options,
                    ElementsAre(ApprovalOption{"allow", "Allow", "allow_once"},
                                ApprovalOption{"reject", "Reject", "reject_once"}));
      }
    }
  }
}

TEST_F(ManagerTest, PermissionWithoutOpenTurnIsRejected) {
  // The agent asks after its prompt has been answered, when no turn is open, so the request is
  // rejected even in full access.
  auto manager = NewManagerFor("late_permission");
  ASSERT_TRUE(manager->Activate(ctx_, Handoff()));
  auto req = Turn("go");
  req.Mode = "full_access";
  auto turn = manager->RunTurn(ctx_, req);
  ASSERT_TRUE(turn);
  Drain(turn->Handle);
  auto outcomes = AwaitReceived("permission_outcome");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0]["outcome"]["optionId"], "reject");
}

TEST_F(ManagerTest, CancelAnswersAPendingPermissionCancelled) {
  auto manager = NewManagerFor("permission");
  ASSERT_TRUE(manager->Activate(ctx_, Handoff()));
  // The approver never answers on its own, so only cancelling the turn can end the request.
  auto approver = std::make_shared<FakeApprover>(true);
  auto req = Turn("go");
  req.ApprovalRequester = approver;
  auto turn = manager->RunTurn(ctx_, req);
  ASSERT_TRUE(turn);
  ASSERT_TRUE(approver->WaitForRequest());
  EXPECT_TRUE(turn->Handle->Cancel());
  auto items = Drain(turn->Handle);
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(items.back().err);
  auto outcomes = AwaitReceived("permission_outcome");
  ASSERT_EQ(outcomes.size(), 1u);
  // A request pending at cancel is answered "cancelled", with no option id.
  EXPECT_EQ(outcomes[0]["outcome"], Json({{"outcome", "cancelled"}}));
  EXPECT_FALSE(AwaitReceived("cancel").empty());
}

// ---------------------------------------------------------------------------
// Status, model and mode

Json SelectOption(const std::string& id, const std::string& name, const std::string& current,
                  std::vector<std::string> values, const std::string& category = "") {
  // Each choice's display name is its value in upper case, so tests can match on either.
  Json options = Json::array();
  for (const auto& v : values) options.push_back({{"value", v}, {"name", base::ToUpper(v)}});
  Json o = {{"type", "select"},
            {"id", id},
            {"name", name},
            {"currentValue", current},
            {"options", options}};
  // The category is set only when given.
  if (!category.empty()) o["category"] = category;
  return o;
}

TEST_F(ManagerTest, StatusOfNoControllerIsNotFound) {
  auto manager = NewManagerFor("cumulative");
  // An empty or unknown session yields an empty status, not an error.
  for (const auto& id : {"", "s-none"}) {
    auto status = manager->ControllerStatus(ctx_, Ref(id));
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->has_value());
  }
  // The controller lookup fails before the request is validated, so the no-controller message
  // wins.
  auto model = manager->SetControllerModel(ctx_, {.SessionRef = Ref(), .Model = "m"});
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().Message(),
            "sdk/controller/acp: no active ACP controller for session \"s-1\"");
  // A ref of only spaces fails on the session id before any lookup.
  auto mode = manager->SetControllerMode(ctx_, {.SessionRef = Ref(" "), .Mode = "m"});
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Message(), "sdk/controller/acp: session id is required");
}

TEST_F(ManagerTest, SetControllerModelErrorsSendNothing) {
  Json setup = {
      {"configOptions", {SelectOption("model", "Model", "small", {"small", "large"})}},
      {"modes",
       {{"currentModeId", "ask"}, {"availableModes", {{{"id", "ask"}, {"name", "Ask"}}}}}}};
  auto manager = NewManagerFor("cumulative", setup);
  ASSERT_TRUE(manager->Activate(ctx_, Handoff()));
  // A manager whose agent declares no config options and no modes, for the "does not declare"
  // errors.
  auto bare = NewManagerFor("cumulative");
  ASSERT_TRUE(bare->Activate(ctx_, Handoff()));
  struct Case {
    std::string name;
    std::shared_ptr<Manager> manager;
    SetControllerModelRequest req;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing",
            manager,
            {.SessionRef = Ref()},
            "sdk/controller/acp: model or reasoning effort is required"},
           {"no model option",
            bare,
            {.SessionRef = Ref(), .Model = "large"},
            "sdk/controller/acp: controller does not declare a model config option"},
           {"undeclared model",
            manager,
            {.SessionRef = Ref(), .Model = " huge "},
            "sdk/controller/acp: model \"huge\" is not declared by the controller"},
           {"undeclared effort",
            manager,
            {.SessionRef = Ref(), .ReasoningEffort = "high"},
            "sdk/controller/acp: reasoning effort \"high\" is not declared by the controller"},
       }) {
    SCOPED_TRACE(c.name);
    auto status = c.manager->SetControllerModel(ctx_, c.req);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), c.error);
  }
  struct ModeCase {
    std::string name;
    std::shared_ptr<Manager> manager;
    std::string mode;
    std::string error;
  };
  for (const ModeCase& c : std::vector<ModeCase>{
           {"empty", manager, " ", "sdk/controller/acp: mode is required"},
           {"no modes", bare, "ask",
            "sdk/controller/acp: controller does not declare session modes"},
           {"undeclared", manager, "code",
            "sdk/controller/acp: mode \"code\" is not declared by the controller"},
       }) {
    SCOPED_TRACE(c.name);
    auto status = c.manager->SetControllerMode(ctx_, {.SessionRef = Ref(), .Mode = c.mode});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), c.error);
  }
  // None of the failing calls may reach the agent.
  EXPECT_TRUE(Received("set_config_option").empty());
  EXPECT_TRUE(Received("set_model").empty());
  EXPECT_TRUE(Received("set_mode").empty());
}

TEST_F(ManagerTest, SetControllerModelThroughOptions) {
  Json setup = {{"configOptions",
                 {SelectOption("model", "Model", "small", {"small", "large"}),
                  SelectOption("effort", "Reasoning effort", "low", {"low", "high"})}}};
  auto manager = NewManagerFor("cumulative", setup);
  ASSERT_TRUE(manager->Activate(ctx_, Handoff()));

  // "HIGH" matches the declared "high", and the declared value is what the agent receives.
  auto effort = manager->SetControllerModel(ctx_, {.SessionRef = Ref(), .ReasoningEffort = "HIGH"});
  ASSERT_TRUE(effort) << effort.error().Message();
  auto sent = Received("set_config_option");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["configId"], "effort");
  EXPECT_EQ(sent[0]["params"]["value"], "high");
  EXPECT_EQ(effort->ReasoningEffort, "high");
  // The model is untouched by an effort-only change and still reads from its option.
  EXPECT_EQ(effort->Model, "small");

  auto both = manager->SetControllerModel(
      ctx_, {.SessionRef = Ref(), .Model = "Large", .ReasoningEffort = "low"});
  ASSERT_TRUE(both) << both.error().Message();
  sent = Received("set_config_option");
  // Three requests in all: the earlier effort, then the model, then the effort, in that order.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["params"]["configId"], "model");
  EXPECT_EQ(sent[1]["params"]["value"], "large");
  EXPECT_EQ(sent[2]["params"]["configId"], "effort");
  EXPECT_EQ(both->Model, "large");
  EXPECT_EQ(both->ReasoningEffort, "low");
  EXPECT_EQ(both->ModelOptions.size(), 2u);
  EXPECT_EQ(both->EffortOptions.size(), 2u);
  EXPECT_EQ(both->Agent, "sdk");
  EXPECT_EQ(both->RemoteSessionID, "sdk-session-1");
}

TEST_F(ManagerTest, SetEffortThroughModelIDs) {
  // No effort option, so effort lives in the model id, as the part after the model.
  Json setup = {{"models",
                 {{"currentModelId", "base/low"},
                  {"availableModels",
                   {{{"modelId", "base/low"}, {"name", "Base low"}},
                    {{"modelId", "base/high"}, {"name", "Base high"}}}}}}};
  auto manager = NewManagerFor("cumulative", setup);
  ASSERT_TRUE(manager->Activate(ctx_, Handoff()));
  auto before = manager->ControllerStatus(ctx_, Ref());
  ASSERT_TRUE(before && before->has_value());
  // Before any change, model and effort are split out of the current id base/low.
  EXPECT_EQ((*before)->Model, "base");
  EXPECT_EQ((*before)->ReasoningEffort, "low");

  auto status = manager->SetControllerModel(ctx_, {.SessionRef = Ref(), .ReasoningEffort = "high"});
  ASSERT_TRUE(status) << status.error().Message();
  auto sent = Received("set_model");
  ASSERT_EQ(sent.size(), 1u);
  // Setting effort switches the model id instead of setting an option.
  EXPECT_EQ(sent[0]["params"]["modelId"], "base/high");
  EXPECT_TRUE(Received("set_config_option").empty());
  EXPECT_EQ(status->Model, "base");
  EXPECT_EQ(status->ReasoningEffort, "high");
}

// Only a model list, no config options: status must come entirely from the current id.
TEST_F(ManagerTest, StatusFromModelStateAlone) {
  Json setup = {{"models",
                 {{"currentModelId", "base/high"},
                  {"availableModels",
                   {{{"modelId", "base/low"}, {"name", "Base low"}},
                    {{"modelId", "base/high"}, {"name", "Base high"}}}}}}};
  auto manager = NewManagerFor("cumulative", setup);
  ASSERT_TRUE(manager->Activate(ctx_, Handoff()));
  auto status = manager->ControllerStatus(ctx_, Ref());
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->Model, "base");
  EXPECT_EQ((*status)->ReasoningEffort, "high");
  ASSERT_EQ((*status)->EffortOptions.size(), 2u);
  EXPECT_EQ((*status)->EffortOptions[0].Value, "low");
  EXPECT_EQ((*status)->EffortOptions[1].Value, "high");
  // The per-model map has an entry for "base", from which EffortOptions is filled.
  EXPECT_EQ((*status)->EffortOptionsByModel.count("base"), 1u);
  EXPECT_TRUE((*status)->ConfigOptions.empty());
}

TEST_F(ManagerTest, SetModeByDisplayName) {
  Json setup = {{"modes",
                 {{"currentModeId", "ask"},
                  {"availableModes",
                   {{{"id", "ask"}, {"name", "Ask"}}, {{"id", "code"}, {"name", "Write Code"}}}}}}};
  auto manager = NewManagerFor("cumulative", setup);
  ASSERT_TRUE(manager->Activate(ctx_, Handoff()));
  // Advancing the clock proves UpdatedAt is set by the mode change itself, not left from
  // activation.
  clock_->Advance(std::chrono::seconds(5));
  auto status = manager->SetControllerMode(ctx_, {.SessionRef = Ref(), .Mode = "write code"});
  ASSERT_TRUE(status) << status.error().Message();
  auto sent = Received("set_mode");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["modeId"], "code");
  EXPECT_EQ(status->Mode, "code");
  // The declared modes are reported with the status.
  EXPECT_EQ(status->ModeOptions.size(), 2u);
  EXPECT_EQ(status->UpdatedAt, clock_->Now());
}

TEST_F(ManagerTest, UpdatesChangeTheStatus) {
  // "yesterday" does not parse, so UpdatedAt falls back to the manager's clock.
  Json script = {
      {{"sessionUpdate", "session_info_update"}, {"title", " Notes "}, {"updatedAt", "yesterday"}},
      {{"sessionUpdate", "config_option_update"},
       {"configOptions", {SelectOption("MODEL", "", "large", {"large"})}}},
      {{"sessionUpdate", "current_mode_update"}, {"currentModeId", " code "}},
      {{"sessionUpdate", "available_commands_update"},
       {"availableCommands", {{{"name", "review"}, {"description", "Review"}}}}},
  };
  Json setup = {{"configOptions", {SelectOption("model", "Model", "small", {"small"})}},
                {"script", script}};
  auto manager = NewManagerFor("script", setup);
  ASSERT_TRUE(manager->Activate(ctx_, Handoff()));
  // Moves the clock past activation, so UpdatedAt equal to Now() shows the updates stamped it.
  clock_->Advance(std::chrono::seconds(60));
  auto turn = manager->RunTurn(ctx_, Turn("go"));
  ASSERT_TRUE(turn);
  Drain(turn->Handle);
  auto status = manager->ControllerStatus(ctx_, Ref());
  ASSERT_TRUE(status && status->has_value());
  const auto& st = **status;
  EXPECT_EQ(st.RemoteTitle, "Notes");
  EXPECT_EQ(st.UpdatedAt, clock_->Now());
  ASSERT_EQ(st.ConfigOptions.size(), 1u);
  EXPECT_EQ(st.ConfigOptions[0].CurrentValue, "large");
  // Two choices after the merge: the original "small" plus the update's "large".
  EXPECT_EQ(st.ConfigOptions[0].Options.size(), 2u);
  EXPECT_EQ(st.Model, "large");
  // The padded " code " from the update is stored trimmed.
  EXPECT_EQ(st.Mode, "code");
  EXPECT_THAT(st.Commands, ElementsAre(ControllerCommand{"review", "Review"}));

  // A usable time from the agent is taken as it is.
  Json timed = {
      {{"sessionUpdate", "session_info_update"}, {"updatedAt", "2025-01-02T03:04:05.5Z"}}};
  ClearLog();
  auto other = NewManagerFor("script", {{"script", timed}});
  ASSERT_TRUE(other->Activate(ctx_, Handoff()));
  auto t = other->RunTurn(ctx_, Turn("go"));
  ASSERT_TRUE(t);
  Drain(t->Handle);
  auto stamped = other->ControllerStatus(ctx_, Ref());
  ASSERT_TRUE(stamped && stamped->has_value());
  // The agent's own time, not the fake clock, ends up in UpdatedAt.
  EXPECT_EQ((*stamped)->UpdatedAt, *base::ParseRFC3339("2025-01-02T03:04:05.5Z"));
}

// ---------------------------------------------------------------------------
// Side participants

AttachRequest AttachTo(const std::string& agent, const std::string& label = "",
                       const std::string& session_id = "s-1") {
  AttachRequest req;
  req.SessionRef.SessionID = session_id;
  req.Session.SessionID = session_id;
  req.Session.CWD = "/tmp";
  // The session's current controller is the kernel; its padded epoch id should reach the
  // participant's binding trimmed as ControllerRef.
  req.Session.Controller = {.Kind = "kernel", .EpochID = " kernel-7 "};
  req.Agent = agent;
  req.Label = label;
  return req;
}

ParticipantPromptRequest PromptTo(const std::string& id, const std::string& input,
                                  const std::string& session_id = "s-1") {
  ParticipantPromptRequest req;
  req.SessionRef.SessionID = session_id;
  req.Session.SessionID = session_id;
  req.ParticipantID = id;
  req.Input = input;
  return req;
}

TEST_F(ManagerTest, AttachedParticipantStampsItsEvents) {
  struct Case {
    std::string name;
    std::string agent;
    std::string label;
    std::string id;
    std::string binding_label;
    std::string actor;
    Json meta;
  };
  // A blank agent name makes a "self" participant with id participant-1 and no label. A named
  // agent gets "<name>-1", and a leading "@" is dropped from the label to form the handle, so "
  // @rev " gives mention "@rev" and handle "rev".
  for (const Case& c : std::vector<Case>{
           {"self", "", "", "participant-1", "", "participant-1", Json::object()},
           {"mention",
            " sdk ",
            " @rev ",
            "sdk-1",
            "@rev",
            "@rev",
            {{"agent", "sdk"}, {"mention", "@rev"}, {"handle", "rev"}}},
           {"plain label",
            "sdk",
            "rev",
            "sdk-1",
            "rev",
            "rev",
            {{"agent", "sdk"}, {"mention", "rev"}, {"handle", "rev"}}},
           {"no label",
            "sdk",
            "",
            "sdk-1",
            "sdk",
            "sdk",
            {{"agent", "sdk"}, {"mention", "sdk"}, {"handle", "sdk"}}},
       }) {
    SCOPED_TRACE(c.name);
    ClearLog();
    auto manager = NewManagerFor("cumulative");
    auto binding = manager->Attach(ctx_, AttachTo(c.agent, c.label));
    ASSERT_TRUE(binding) << binding.error().Message();
    EXPECT_EQ(binding->ID, c.id);
    EXPECT_EQ(binding->Kind, "acp");
    EXPECT_EQ(binding->Role, "sidecar");
    EXPECT_EQ(binding->Source, "user_attach");
    EXPECT_EQ(binding->AgentName, base::TrimSpace(c.agent));
    EXPECT_EQ(binding->Label, c.binding_label);
    EXPECT_EQ(binding->SessionID, "sdk-session-1");
    EXPECT_EQ(binding->ControllerRef, "kernel-7");
    EXPECT_EQ(binding->AttachedAt, clock_->Now());
    // Participants start with no context sequence.
    EXPECT_EQ(binding->ContextSyncSeq, 0);
    EXPECT_EQ(Received("new_session").size(), 1u);

    // No turn id: the participant's id stands in.
    auto turn = manager->PromptParticipant(ctx_, PromptTo(c.id, "go"));
    ASSERT_TRUE(turn) << turn.error().Message();
    auto items = Drain(turn->Handle);
    ASSERT_EQ(items.size(), 3u);
    for (const auto& item : items) {
      ASSERT_FALSE(item.err) << item.err.Message();
      // Events name the participant as actor, using its label when it has one and otherwise its
      // id.
      EXPECT_EQ(item.event.Actor,
                (session::ActorRef{.Kind = "participant", .ID = c.id, .Name = c.actor}));
      ASSERT_TRUE(item.event.Scope);
      EXPECT_EQ(item.event.Scope->Source, "acp_participant");
      // With no turn id in the request, the participant id takes the turn id's place.
      EXPECT_EQ(item.event.Scope->TurnID, c.id);
      // Participant events carry no controller in their scope.
      EXPECT_EQ(item.event.Scope->Controller, session::ControllerRef{});
      EXPECT_EQ(item.event.Scope->Participant,
                (session::ParticipantRef{.ID = c.id, .Kind = "acp", .Role = "sidecar"}));
      EXPECT_EQ(item.event.Scope->ACP.SessionID, "sdk-session-1");
      Json meta = item.event.Meta.Get();
      for (const char* key : {"agent", "mention", "handle"}) {
        // Keys absent from the expected meta must be absent from the event too; the self case
        // expects none of them.
        EXPECT_EQ(meta.contains(key) ? meta[key] : Json(),
                  c.meta.contains(key) ? c.meta[key] : Json())
            << key;
      }
    }
  }
}

TEST_F(ManagerTest, EveryAttachStartsANewParticipant) {
  auto manager = NewManagerFor("cumulative");
  auto req = AttachTo("sdk");
  req.Role = "delegated";
  // The source is trimmed, and the role given is kept instead of the sidecar default.
  req.Source = " slash_sdk ";
  auto first = manager->Attach(ctx_, req);
  auto second = manager->Attach(ctx_, req);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->ID, "sdk-1");
  // A second attach of the same agent gets a new id and a new process.
  EXPECT_EQ(second->ID, "sdk-2");
  EXPECT_EQ(first->Role, "delegated");
  EXPECT_EQ(first->Source, "slash_sdk");
  auto pids = Pids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_FALSE(ProcessGone(pids[0]));
  EXPECT_FALSE(ProcessGone(pids[1]));
  // The manager's end is theirs too.
  manager.reset();
  EXPECT_TRUE(ProcessGone(pids[0]));
  EXPECT_TRUE(ProcessGone(pids[1]));
}

TEST_F(ManagerTest, AttachErrors) {
  auto manager = NewManagerFor("cumulative");
  auto req = AttachTo("sdk");
  // Checked before the agent lookup; the message differs from the controller one.
  req.Session.SessionID = " ";
  auto no_session = manager->Attach(ctx_, req);
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().Message(), "sdk/controller/acp: session id is required");
  auto no_agent = manager->Attach(ctx_, AttachTo("ghost"));
  ASSERT_FALSE(no_agent);
  EXPECT_THAT(no_agent.error().Message(), HasSubstr("\"ghost\" not found"));
  // Neither failure starts a process.
  EXPECT_TRUE(Pids().empty());

  // An agent that cannot open a session is closed and never registered.
  auto failing = NewManagerFor("cumulative", {{"failNewSession", true}});
  auto refused = failing->Attach(ctx_, AttachTo("sdk"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("no sessions today"));
  ASSERT_EQ(Pids().size(), 1u);
  EXPECT_TRUE(ProcessGone(Pids()[0]));
  auto prompt = failing->PromptParticipant(ctx_, PromptTo("sdk-1", "go"));
  ASSERT_FALSE(prompt);
  // The refused participant was never registered, so its would-be id is unknown.
  EXPECT_THAT(prompt.error().Message(), HasSubstr("not found"));
}

TEST_F(ManagerTest, PromptParticipantErrorsSendNothing) {
  auto manager = NewManagerFor("cumulative");
  auto binding = manager->Attach(ctx_, AttachTo("sdk"));
  ASSERT_TRUE(binding);
  struct Case {
    std::string name;
    ParticipantPromptRequest req;
    std::string error;
  };
  // A participant of s-1 addressed from s-2 must look exactly like an unknown id.
  auto other_session = PromptTo("sdk-1", "go", "s-2");
  for (const Case& c : std::vector<Case>{
           {"no id", PromptTo(" ", "go"), "sdk/controller/acp: participant id is required"},
           {"unknown id", PromptTo("ghost", "go"),
            "sdk/controller/acp: participant \"ghost\" not found"},
           {"another session's participant", other_session,
            "sdk/controller/acp: participant \"sdk-1\" not found"},
           {"nothing to send", PromptTo("sdk-1", " \n"),
            "sdk/controller/acp: participant prompt is required"},
       }) {
    SCOPED_TRACE(c.name);
    auto turn = manager->PromptParticipant(ctx_, c.req);
    ASSERT_FALSE(turn);
    EXPECT_EQ(turn.error().Message(), c.error);
  }
  // No failing call sent a prompt to the agent.
  EXPECT_TRUE(Received("prompt").empty());
}

TEST_F(ManagerTest, PromptParticipantSendsThePreludeFirst) {
  auto manager = NewManagerFor("cumulative");
  ASSERT_TRUE(manager->Attach(ctx_, AttachTo("sdk")));
  auto req = PromptTo("sdk-1", "  ");
  req.ContextPrelude = " shared dialogue ";
  // Blank input still sends a prompt when there is a prelude, and the prelude is sent trimmed on
  // every prompt.
  for (const std::string input : {"  ", "hi"}) {
    req.Input = input;
    auto turn = manager->PromptParticipant(ctx_, req);
    ASSERT_TRUE(turn) << turn.error().Message();
    Drain(turn->Handle);
  }
  EXPECT_THAT(PromptTexts(0), ElementsAre("shared dialogue"));
  EXPECT_THAT(PromptTexts(1), ElementsAre("shared dialogue", "hi"));
  EXPECT_EQ(Received("prompt")[0]["params"]["sessionId"], "sdk-session-1");
}

TEST_F(ManagerTest, ParticipantPermissionAnswers) {
  struct Case {
    std::string name;
    std::string agent;
    std::string option;
    bool asked;
  };
  // In full access only a named agent is approved without asking: a blank
  // name is our own agent, whose requests always reach the approver.
  for (const Case& c : std::vector<Case>{
           {"named agent", "sdk", "allow", false},
           {"self", "", "reject", true},
       }) {
    SCOPED_TRACE(c.name);
    ClearLog();
    auto manager = NewManagerFor("permission");
    auto binding = manager->Attach(ctx_, AttachTo(c.agent));
    ASSERT_TRUE(binding);
    auto approver = std::make_shared<FakeApprover>(false, ApprovalResponse{"selected", "reject"});
    auto req = PromptTo(binding->ID, "go");
    req.Mode = "full_access";
    req.ApprovalRequester = approver;
    auto turn = manager->PromptParticipant(ctx_, req);
    ASSERT_TRUE(turn);
    Drain(turn->Handle);
    auto outcomes = Received("permission_outcome");
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0]["outcome"]["optionId"], c.option);
    EXPECT_EQ(approver->Requests().size(), c.asked ? 1u : 0u);
  }
}

TEST_F(ManagerTest, PermissionWhileAParticipantStartsIsRefused) {
  // The agent asks for permission while its session is being opened, before any prompt exists.
  auto manager = NewManagerFor("cumulative", {{"askOnNewSession", true}});
  auto binding = manager->Attach(ctx_, AttachTo("sdk"));
  ASSERT_TRUE(binding) << binding.error().Message();
  auto outcomes = Received("permission_outcome");
  ASSERT_EQ(outcomes.size(), 1u);
  // That request is answered with a reject instead of waiting for an approver.
  EXPECT_EQ(outcomes[0]["outcome"], Json({{"outcome", "selected"}, {"optionId", "reject"}}));
}

TEST_F(ManagerTest, CancelledParticipantPromptStopsTheAgent) {
  // Cancelled while the agent works, and while it waits for a permission,
  // which is then answered "cancelled".
  for (const std::string scenario : {"wait", "permission"}) {
    SCOPED_TRACE(scenario);
    ClearLog();
    auto manager = NewManagerFor(scenario);
    ASSERT_TRUE(manager->Attach(ctx_, AttachTo("sdk")));
    auto approver = std::make_shared<FakeApprover>(true);
    auto req = PromptTo("sdk-1", "go");
    req.ApprovalRequester = approver;
    auto turn = manager->PromptParticipant(ctx_, req);
    ASSERT_TRUE(turn);
    if (scenario == "wait") {
      ASSERT_FALSE(AwaitReceived("prompt").empty());
    } else {
      ASSERT_TRUE(approver->WaitForRequest());
    }
    EXPECT_TRUE(turn->Handle->Cancel());
    auto items = Drain(turn->Handle);
    ASSERT_FALSE(items.empty());
    // Both scenarios end the stream with the context's error.
    EXPECT_EQ(items.back().err.Message(), "context canceled");
    auto cancels = AwaitReceived("cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["params"]["sessionId"], "sdk-session-1");
    if (scenario == "permission") {
      auto outcomes = AwaitReceived("permission_outcome");
      ASSERT_EQ(outcomes.size(), 1u);
      EXPECT_EQ(outcomes[0]["outcome"], Json({{"outcome", "cancelled"}}));
    }
  }
}

TEST_F(ManagerTest, DetachClosesTheAgentWithoutClosingItsSession) {
  // The agent can close sessions, yet detaching must not ask it to.
  auto manager = NewManagerFor("wait", {{"sessionCapabilities", {{"close", Json::object()}}}});
  // Empty, blank and unknown ids all detach successfully without doing anything.
  for (const std::string id : {"", " ", "ghost"}) {
    DetachRequest nothing;
    nothing.SessionRef.SessionID = "s-1";
    nothing.ParticipantID = id;
    EXPECT_TRUE(manager->Detach(ctx_, nothing));
  }
  ASSERT_TRUE(manager->Attach(ctx_, AttachTo("sdk")));
  auto turn = manager->PromptParticipant(ctx_, PromptTo("sdk-1", "go"));
  ASSERT_TRUE(turn);
  ASSERT_FALSE(AwaitReceived("prompt").empty());

  DetachRequest req;
  req.SessionRef.SessionID = "s-1";
  // The id is trimmed before the lookup.
  req.ParticipantID = " sdk-1 ";
  EXPECT_TRUE(manager->Detach(ctx_, req));
  // Detaching ends the agent's process at once, even while its prompt is open.
  EXPECT_TRUE(ProcessGone(Pids()[0]));
  EXPECT_TRUE(Received("close_session").empty());
  // The open prompt ends with the closed connection.
  auto items = Drain(turn->Handle);
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(items.back().err);
  auto again = manager->PromptParticipant(ctx_, PromptTo("sdk-1", "go"));
  ASSERT_FALSE(again);
  // After detaching, the id no longer resolves.
  EXPECT_EQ(again.error().Message(), "sdk/controller/acp: participant \"sdk-1\" not found");
}

TEST_F(ManagerTest, AnotherSessionCannotReachAParticipant) {
  auto manager = NewManagerFor("cumulative");
  ASSERT_TRUE(manager->Attach(ctx_, AttachTo("sdk", "", "s-a")));
  DetachRequest detach;
  detach.SessionRef.SessionID = "s-b";
  detach.Session.SessionID = "s-b";
  detach.ParticipantID = "sdk-1";
  // Detaching from the wrong session succeeds but does nothing.
  EXPECT_TRUE(manager->Detach(ctx_, detach));
  auto stolen = manager->PromptParticipant(ctx_, PromptTo("sdk-1", "go", "s-b"));
  ASSERT_FALSE(stolen);
  EXPECT_EQ(stolen.error().Message(), "sdk/controller/acp: participant \"sdk-1\" not found");

  // The participant's agent is still running after the foreign detach and the refused prompt.
  EXPECT_FALSE(ProcessGone(Pids()[0]));
  EXPECT_TRUE(Received("prompt").empty());
  // The owning session can still prompt it, and gets the usual three events.
  auto own = manager->PromptParticipant(ctx_, PromptTo("sdk-1", "go", "s-a"));
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(Drain(own->Handle).size(), 3u);
}

}  // namespace
}  // namespace nuvrel::sdk::controller::acp
