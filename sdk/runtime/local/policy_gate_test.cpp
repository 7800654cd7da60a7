/*
 * Tests for the policy gate. GateTest builds a runtime whose policy registry holds only a scripted
 * "fake" mode. It wraps fake tools with wrapToolsForPolicy, calls the gates, and checks four
 * things: what the inner tool received, the error results of refusals, the run state, and the
 * approval requests. AutoReviewBashTest uses the preset registry instead, over the built-in BASH
 * tool on a composite sandbox. It checks when the default mode asks before a command runs. The
 * fixtures share one session "s1" at workspace "/w" and a clock that ticks on every reading.
 */
#include "sdk/runtime/local/policy_gate.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/sync/latch.h"
#include "sdk/policy/presets/presets.h"
#include "sdk/runtime/local/internal.h"
#include "sdk/runtime/local/permissions.h"
#include "sdk/runtime/local/testing_test.h"
#include "sdk/sandbox/runtime.h"
#include "sdk/tool/builtin/shell/bash.h"
#include "tests/support/func_tool.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using testing::FakeRequester;

// Keys are sorted before marshalling, so two JSON values compare equal as strings whatever order
// their maps keep.
std::string SortedJson(const Json& value) {
  return base::MustMarshal(base::SortKeys(value));
}

// A clock that moves one second forward on every reading, so the order of
// readings shows in the times recorded.
class TickingClock final : public base::Clock {
 public:
  // Each reading increments the counter under the lock, so readings taken from the test thread and
  // from a call thread still differ: the first is kStart plus one second, the second kStart plus
  // two.
  base::Time Now() const override {
    std::lock_guard lk(mu_);
    return testing::kStart.Add(std::chrono::seconds(++ticks_));
  }

 private:
  // Mutable because Now is const; the mutex guards ticks_ against the gate's call thread in the
  // approval test.
  mutable std::mutex mu_;
  mutable int ticks_ = 0;
};

// A mode named "fake" that answers a fixed decision and records what it saw.
struct FakeMode {
  // The decision every call gets, unless err is set; tests change it between calls without
  // re-registering the mode.
  policy::Decision decision{};
  base::Error err{};
  // Every ToolContext the mode was asked about, in call order; guarded by mu because a gate may
  // call from another thread.
  std::vector<policy::ToolContext> seen{};
  std::mutex mu{};

  // The lambda captures this, so the FakeMode must outlive the registry and any runtime using it.
  // In GateTest, mode_ is declared before rt_ and so is destroyed after it.
  std::shared_ptr<policy::Mode> Mode() {
    return std::make_shared<policy::NamedMode>(
        "fake", [this](const base::Context&, const policy::ToolContext& input)
                    -> base::Result<policy::Decision> {
          std::lock_guard lk(mu);
          seen.push_back(input);
          // A set error wins over the decision: the mode then never returns a decision.
          if (err) return std::unexpected(err);
          return decision;
        });
  }
};

// An ask_approval decision with a protocol payload for call c1. In the refusal results, the
// payload appears trimmed to the tool call's id, kind, name, status and title, without raw input
// or options.
policy::Decision AskBash() {
  return {.Action = "ask_approval",
          .Approval = session::ProtocolApproval{
              .ToolCall = {.ID = "c1",
                           .Name = "BASH",
                           .Kind = "execute",
                           .Title = "BASH: ls",
                           .Status = "pending",
                           .RawInput = Json{{"command", "ls"}}},
              .Options = {{.ID = "allow_once", .Name = "Allow once", .Kind = "allow_once"}}}};
}

class GateTest : public testing::StoreFixture {
 protected:
  // EXPECT rather than ASSERT, because constructors can't return early; value_or(nullptr) keeps
  // construction going so the failure shows in the test.
  GateTest() {
    auto registry = policy::NewMemory({mode_.Mode()});
    EXPECT_TRUE(registry);
    RuntimeConfig config = Config();
    config.Policies = registry.value_or(nullptr);
    // The ticking clock lets UpdatedAt in the run state show the order in which the gate recorded
    // states.
    config.Clock = std::make_shared<TickingClock>();
    rt_ = NewRuntime(config);
    // The workspace "/w" reaches the mode as Options.WorkspaceRoot and is where relative grant
    // paths are resolved.
    session_ = StartSession("s1", "/w");
  }

  // One shared approvalContext for run-7/turn-8; without grants the gate has no store to widen its
  // options from.
  std::shared_ptr<const approvalContext> Approval(
      std::shared_ptr<runtime::ApprovalRequester> requester,
      std::shared_ptr<permissionGrantStore> grants = nullptr) {
    return std::make_shared<approvalContext>(approvalContext{.ctx = ctx_,
                                                             .requester = std::move(requester),
                                                             .runtime = rt_.get(),
                                                             .session = session_,
                                                             .sessionRef = session_.Ref(),
                                                             .runID = "run-7",
                                                             .turnID = "turn-8",
                                                             .grants = std::move(grants)});
  }

  // The gates of the agent's tools in the mode `mode`.
  std::vector<std::shared_ptr<tool::Tool>> Wrap(
      std::vector<std::shared_ptr<tool::Tool>> tools, std::shared_ptr<const approvalContext> approval,
      const char* mode = "fake") {
    // The mode is picked from the spec's "policy_mode" metadata; the state {"k":"v"} reaches the
    // mode as ToolContext.State.
    runtime::AgentSpec spec{.Tools = std::move(tools), .Metadata = Json{{"policy_mode", mode}}};
    return rt_->wrapToolsForPolicy(session_.Ref(), session_, Json{{"k", "v"}}, spec,
                                   std::move(approval));
  }

  std::shared_ptr<tool::Tool> Gate(std::shared_ptr<tool::Tool> inner,
                                   std::shared_ptr<runtime::ApprovalRequester> requester = nullptr,
                                   std::shared_ptr<permissionGrantStore> grants = nullptr) {
    auto wrapped = Wrap({std::move(inner)}, Approval(std::move(requester), std::move(grants)));
    // A gate over one tool; if wrapping drops it, the size check fails and nullptr is returned
    // instead of indexing an empty vector.
    EXPECT_EQ(wrapped.size(), 1u);
    return wrapped.empty() ? nullptr : wrapped[0];
  }

  tool::Call CallOf(const char* name = "BASH") {
    // The ID has spaces and the metadata has an own key. Allowed calls must keep both untouched,
    // while refusal results report the ID trimmed to "c1".
    return {.ID = " c1 ", .Name = name, .Input = R"({"command":"ls"})",
            .Metadata = Json{{"own", 1}}};
  }

  runtime::RunState State() {
    auto state = rt_->RunState(ctx_, {.SessionID = "s1"});
    // A failed read yields status "none", so comparisons still run and fail instead of throwing.
    return state.value_or(runtime::RunState{.Status = "none"});
  }

  FakeMode mode_;
  std::shared_ptr<Runtime> rt_;
  session::Session session_;
  // The name has spaces around it; the tests expect the gate's definition and the mode's
  // ToolContext to show "BASH".
  std::shared_ptr<testsupport::FuncTool> inner_ =
      std::make_shared<testsupport::FuncTool>(tool::Definition{.Name = " BASH "});
};

// Allowed calls keep the call's own metadata and add only what the decision set. An empty action
// is treated like "allow". Constraints are written only when some field or path rule is set, and a
// workspace alone counts. Decision metadata goes under policy_metadata.
TEST_F(GateTest, AllowedCallsCarryTheDecisionInTheirMetadata) {
  // Every constraint field is set, so the whole object must round-trip through sandbox::ToJson
  // into the call metadata.
  const sandbox::Constraints strict{.Route = "sandbox",
                                    .Permission = "workspace_write",
                                    .Isolation = "container",
                                    .Network = "inherit",
                                    .PathRules = {{"/w", "read_write"}},
                                    .Workspace = "/w"};
  const struct {
    const char* name;
    policy::Decision decision;
    std::string want_metadata;
  } cases[] = {
      {"empty action, nothing set", {}, R"({"own":1})"},
      {"allow, nothing set", {.Action = "allow"}, R"({"own":1})"},
      {"constraints only",
       {.Action = "allow", .Constraints = strict},
       R"({"own":1,"sandbox_constraints":)" + base::MustMarshal(sandbox::ToJson(strict)) + "}"},
      {"workspace alone is written",
       {.Constraints = {.Workspace = "/w"}},
       R"({"own":1,"sandbox_constraints":{"workspace":"/w"}})"},
      {"metadata only",
       {.Action = "allow", .Metadata = Json{{"why", "x"}}},
       R"({"own":1,"policy_metadata":{"why":"x"}})"},
  };
  for (const auto& c : cases) {
    mode_.decision = c.decision;
    // A fresh inner tool and gate per case, so Calls() holds only this case's call.
    auto inner = std::make_shared<testsupport::FuncTool>(tool::Definition{.Name = "BASH"});
    auto result = Gate(inner)->Call(ctx_, CallOf());
    ASSERT_TRUE(result) << c.name;
    const auto calls = inner->Calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(SortedJson(calls[0].Metadata.Get()), SortedJson(base::Parse(c.want_metadata).value()))
        << c.name;
    // The gate passes the call ID through untrimmed to the inner tool.
    EXPECT_EQ(calls[0].ID, " c1 ") << c.name;
  }
}

// The ToolContext the mode receives: mode name, session, turn state, the tool's definition, the
// raw call input, the tool's sandbox descriptor and the gate's options.
TEST_F(GateTest, TheModeSeesTheCallInItsContext) {
  mode_.decision = {.Action = "allow"};
  auto gate = Gate(inner_);
  EXPECT_EQ(gate->Definition().Name, "BASH");
  ASSERT_TRUE(gate->Call(ctx_, CallOf()));
  ASSERT_EQ(mode_.seen.size(), 1u);
  const policy::ToolContext& seen = mode_.seen[0];
  EXPECT_EQ(seen.Mode, "fake");
  EXPECT_EQ(seen.Session.SessionID, "s1");
  EXPECT_EQ(SortedJson(seen.State.Get()), R"({"k":"v"})");
  EXPECT_EQ(seen.Tool.Name, "BASH");
  EXPECT_EQ(seen.Call.Input, R"({"command":"ls"})");
  EXPECT_EQ(seen.Sandbox, sandbox::Descriptor{});  // the fake tool names no sandbox
  EXPECT_EQ(seen.Options.WorkspaceRoot, "/w");
  // TempRoot comes from base::TempDir, whatever the session's workspace.
  EXPECT_EQ(seen.Options.TempRoot, base::TempDir());
}

// Each refusal becomes a tool result with IsError, never an error of Call, and never runs the
// tool. The run state, seeded as running for run-7, must come out unchanged. "block" is an unknown
// action and is refused like "deny". An ask with no requester is refused with the approval payload
// attached. An ask whose decision has no approval payload is refused without asking the requester
// that exists.
TEST_F(GateTest, RefusalsNeverRunTheTool) {
  const runtime::RunState before{.Status = "running", .ActiveRunID = "run-7",
                                 .UpdatedAt = testing::kStart};
  rt_->setRunState("s1", before);

  const struct {
    const char* name;
    policy::Decision decision;
    std::shared_ptr<runtime::ApprovalRequester> requester;
    const char* want_content;
    const char* want_meta;
  } cases[] = {
      {"deny without reason",
       {.Action = "deny"},
       nullptr,
       R"({"error":"tool denied by policy","policy_action":"deny","policy_mode":"fake","tool_name":"BASH"})",
       R"({"error":"tool denied by policy","policy_action":"deny","policy_mode":"fake"})"},
      {"unknown action with reason",
       {.Action = "block", .Reason = " not today "},
       nullptr,
       R"({"error":"not today","policy_action":"block","policy_mode":"fake","tool_name":"BASH"})",
       R"({"error":"not today","policy_action":"block","policy_mode":"fake"})"},
      {"ask nobody can answer",
       AskBash(),
       nullptr,
       R"({"approval":{"tool_call":{"id":"c1","kind":"execute","name":"BASH","status":"pending","title":"BASH: ls"}},"approval_required":true,"error":"tool denied by policy","policy_action":"ask_approval","policy_mode":"fake","tool_name":"BASH"})",
       R"({"approval_required":true,"error":"tool denied by policy","policy_action":"ask_approval","policy_mode":"fake"})"},
      {"ask without payload",
       {.Action = "ask_approval", .Reason = "host execution requires user approval"},
       std::make_shared<FakeRequester>(),
       R"({"error":"host execution requires user approval","policy_action":"ask_approval","policy_mode":"fake","tool_name":"BASH"})",
       R"({"approval_required":true,"error":"host execution requires user approval","policy_action":"ask_approval","policy_mode":"fake"})"},
  };
  for (const auto& c : cases) {
    mode_.decision = c.decision;
    auto result = Gate(inner_, c.requester)->Call(ctx_, CallOf());
    ASSERT_TRUE(result) << c.name;
    EXPECT_TRUE(result->IsError) << c.name;
    EXPECT_EQ(result->ID, "c1") << c.name;
    EXPECT_EQ(result->Name, "BASH") << c.name;
    // A refusal fills Meta, not Metadata; Metadata is what an allowed call's inner tool receives.
    EXPECT_TRUE(result->Metadata.IsAbsent()) << c.name;
    ASSERT_EQ(result->Content.size(), 1u) << c.name;
    EXPECT_EQ(result->Content[0].Kind, model::kPartJSON) << c.name;
    EXPECT_EQ(result->Content[0].JSONValue().value_or(""), c.want_content) << c.name;
    EXPECT_EQ(SortedJson(result->Meta.Get()), c.want_meta) << c.name;
    // Only the case with a requester checks it; it must have received no request.
    if (auto* fake = dynamic_cast<FakeRequester*>(c.requester.get())) {
      EXPECT_TRUE(fake->requests().empty()) << c.name;
    }
  }
  EXPECT_TRUE(inner_->Calls().empty());
  EXPECT_EQ(State(), before);
}

// The error text comes from the answer's reason first, then its review text, then the decision's
// reason. The answer's outcome, option, reason and review text are reported trimmed. The third
// case shows that only the answer's Approved flag lets a call run: an outcome naming the
// allow_once option is still refused.
TEST_F(GateTest, RefusedApprovalReportsTheAnswer) {
  const struct {
    const char* name;
    runtime::ApprovalResponse answer;
    const char* decision_reason;
    const char* want_content;
    const char* want_meta;
  } cases[] = {
      {"reason and review text",
       {.Outcome = " selected ",
        .OptionID = " reject_once ",
        .Reason = " no ",
        .ReviewText = " looks risky "},
       "",
       R"({"approval":{"tool_call":{"id":"c1","kind":"execute","name":"BASH","status":"pending","title":"BASH: ls"}},"approval_reason":"no","approval_required":true,"approval_review_text":"looks risky","error":"no","policy_action":"ask_approval","policy_mode":"fake","tool_name":"BASH"})",
       R"({"approval_option_id":"reject_once","approval_outcome":"selected","approval_reason":"no","approval_required":true,"approval_review_text":"looks risky","error":"no","policy_action":"ask_approval","policy_mode":"fake"})"},
      {"nothing said: the decision's reason",
       {.Outcome = "cancelled"},
       "sandbox unavailable",
       R"({"approval":{"tool_call":{"id":"c1","kind":"execute","name":"BASH","status":"pending","title":"BASH: ls"}},"approval_required":true,"error":"sandbox unavailable","policy_action":"ask_approval","policy_mode":"fake","tool_name":"BASH"})",
       R"({"approval_outcome":"cancelled","approval_required":true,"error":"sandbox unavailable","policy_action":"ask_approval","policy_mode":"fake"})"},
      {"approved outcome without the flag is refused",
       {.Outcome = "selected", .OptionID = "allow_once", .ReviewText = "ok by me"},
       "",
       R"({"approval":{"tool_call":{"id":"c1","kind":"execute","name":"BASH","status":"pending","title":"BASH: ls"}},"approval_required":true,"approval_review_text":"ok by me","error":"ok by me","policy_action":"ask_approval","policy_mode":"fake","tool_name":"BASH"})",
       R"({"approval_option_id":"allow_once","approval_outcome":"selected","approval_required":true,"approval_review_text":"ok by me","error":"ok by me","policy_action":"ask_approval","policy_mode":"fake"})"},
  };
  for (const auto& c : cases) {
    mode_.decision = AskBash();
    // The first and third cases leave the decision's reason empty, so the error text must come
    // from the answer.
    mode_.decision.Reason = c.decision_reason;
    auto requester = std::make_shared<FakeRequester>(
        [&](const base::Context&, const ApprovalRequest&) { return c.answer; });
    auto result = Gate(inner_, requester)->Call(ctx_, CallOf());
    ASSERT_TRUE(result) << c.name;
    EXPECT_TRUE(result->IsError) << c.name;
    EXPECT_EQ(result->Content[0].JSONValue().value_or(""), c.want_content) << c.name;
    EXPECT_EQ(SortedJson(result->Meta.Get()), c.want_meta) << c.name;
  }
  EXPECT_TRUE(inner_->Calls().empty());
}

// An ask with a requester blocks the call while the run state reads waiting_approval for the
// active run. Once approved, the state returns to running and the inner tool runs with both the
// constraints and the decision's metadata.
TEST_F(GateTest, ApprovalWaitsInTheRunStateAndRunsTheApprovedCall) {
  mode_.decision = AskBash();
  mode_.decision.Constraints = {.Route = "host", .Workspace = "/w"};
  mode_.decision.Metadata = Json{{"sandbox_permissions", "require_escalated"}};
  // asked tells the test the requester was entered; answer holds the requester until the test has
  // read the waiting state.
  base::Latch asked;
  base::Latch answer;
  auto requester = std::make_shared<FakeRequester>(
      [&](const base::Context& ctx, const ApprovalRequest&) -> base::Result<ApprovalResponse> {
        asked.Set();
        // Waiting on the context lets a cancelled context end the call with the context's error
        // instead of hanging the thread.
        if (!answer.Wait(ctx)) return std::unexpected(ctx.Err());
        return ApprovalResponse{.Approved = true};
      });
  auto gate = Gate(inner_, requester);
  // Starts as an error, so if the thread never assigned a result, the ASSERT below fails instead
  // of passing.
  base::Result<tool::Result> result = std::unexpected(base::Error::New("not run"));
  std::thread call([&] { result = gate->Call(ctx_, CallOf()); });
  // Reading the state before the requester is entered would race with the gate recording
  // waiting_approval.
  asked.Wait();
  const runtime::RunState waiting = State();
  EXPECT_EQ(waiting.Status, "waiting_approval");
  EXPECT_TRUE(waiting.WaitingApproval);
  EXPECT_EQ(waiting.ActiveRunID, "run-7");
  EXPECT_TRUE(waiting.LastError.empty());
  answer.Set();
  // The thread writes result; join before reading it.
  call.join();
  ASSERT_TRUE(result) << result.error().Message();

  // The state is back to running, stamped with the reading taken right
  // after the waiting one, before the requester was asked.
  EXPECT_EQ(State(), (runtime::RunState{.Status = "running",
                                        .ActiveRunID = "run-7",
                                        .UpdatedAt = waiting.UpdatedAt.Add(std::chrono::seconds(1))}));

  const auto requests = requester->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].RunID, "run-7");
  EXPECT_EQ(requests[0].TurnID, "turn-8");
  EXPECT_EQ(requests[0].Mode, "fake");
  EXPECT_EQ(requests[0].Tool.Name, "BASH");
  // The request carries the call as the model sent it: the gate's sandbox_constraints and
  // policy_metadata keys are added only to the call that runs after approval.
  EXPECT_EQ(SortedJson(requests[0].Call.Metadata.Get()), R"({"own":1})");
  // The requester gets the decision's approval payload whole, unlike the trimmed copy in refusal
  // results.
  EXPECT_EQ(requests[0].Approval, mode_.decision.Approval);
  EXPECT_EQ(SortedJson(requests[0].Metadata.Get()),
            R"({"sandbox_permissions":"require_escalated"})");

  const auto calls = inner_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(
      SortedJson(calls[0].Metadata.Get()),
      R"({"own":1,"policy_metadata":{"sandbox_permissions":"require_escalated"},"sandbox_constraints":{"route":"host","workspace":"/w"}})");
}

// Failures are returned as Call errors, not as error results. A failing requester leaves the run
// state back at running and not waiting. A failing mode stops the call before any requester is
// asked. In neither case does the inner tool run.
TEST_F(GateTest, FailingRequesterOrModeIsTheCallsError) {
  mode_.decision = AskBash();
  const base::Error gone = base::Error::New("client went away");
  auto requester = std::make_shared<FakeRequester>(
      [&](const base::Context&, const ApprovalRequest&) -> base::Result<ApprovalResponse> {
        return std::unexpected(gone);
      });
  auto failed = Gate(inner_, requester)->Call(ctx_, CallOf());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().SameAs(gone));
  EXPECT_EQ(State().Status, "running");
  EXPECT_FALSE(State().WaitingApproval);

  // From here every gate's mode call fails, so the requester is never reached.
  mode_.err = base::Error::New("mode broke");
  auto undecided = Gate(inner_, requester)->Call(ctx_, CallOf());
  ASSERT_FALSE(undecided);
  EXPECT_TRUE(undecided.error().SameAs(mode_.err));
  EXPECT_TRUE(inner_->Calls().empty());
}

// A mode name missing from the registry refuses every call with the default text and that name,
// without consulting any registered mode. A null tool in the spec is dropped (three tools, two
// gates), and an empty spec gives no gates.
TEST_F(GateTest, UnknownModeRefusesEveryCall) {
  auto probe = std::make_shared<testsupport::FuncTool>(tool::Definition{.Name = "PLAN"});
  auto gates = Wrap({inner_, nullptr, probe}, Approval(nullptr), "nonesuch");
  ASSERT_EQ(gates.size(), 2u);
  for (const auto& gate : gates) {
    auto result = gate->Call(ctx_, CallOf());
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->IsError);
    EXPECT_EQ(result->Meta->at("error"), "tool denied by policy");
    EXPECT_EQ(result->Meta->at("policy_mode"), "nonesuch");
  }
  EXPECT_TRUE(inner_->Calls().empty());
  EXPECT_TRUE(probe->Calls().empty());
  EXPECT_TRUE(mode_.seen.empty());
  EXPECT_TRUE(Wrap({}, Approval(nullptr)).empty());
}

// Grants made through request_permissions widen the gate options for later calls of the same turn.
// The options are read afresh on each call, and the constraints the inner tool receives are
// widened after the mode decided. A new turn with a new store starts from the mode's decision
// again.
TEST_F(GateTest, GrantsWidenEveryLaterCallOfTheTurn) {
  mode_.decision = {.Action = "allow",
                    .Constraints = {.Route = "sandbox",
                                    .Network = "disabled",
                                    .PathRules = {{"/w", "read_write"}},
                                    .Workspace = "/w"}};
  auto grants = std::make_shared<permissionGrantStore>();
  auto requester = std::make_shared<FakeRequester>();
  runtime::AgentSpec spec{.Tools = {inner_}, .Metadata = Json{{"policy_mode", "fake"}}};
  // Runtime wrapping runs first and adds the extra tools; policy wrapping then gates all of them
  // with the same grant store.
  spec.Tools = rt_->wrapToolsForRuntime(session_.Ref(), session_, spec, "fake", requester, "run-7",
                                        "turn-8", grants);
  auto gates = rt_->wrapToolsForPolicy(session_.Ref(), session_, Json::object(), spec,
                                       Approval(requester, grants));
  // BASH, the TASK tool added beside it, request_permissions.
  ASSERT_EQ(gates.size(), 3u);
  auto& bash = gates[0];
  auto& permissions = gates[2];
  ASSERT_EQ(permissions->Definition().Name, "request_permissions");

  // The relative write path "out" is resolved against the workspace "/w", giving the root "/w/out"
  // below.
  auto granted = permissions->Call(
      ctx_, {.ID = "p1",
             .Name = "request_permissions",
             .Input = R"({"reason":"build output","permissions":{"file_system":{"write":["out"]},"network":{"enabled":true}}})"});
  ASSERT_TRUE(granted) << granted.error().Message();
  ASSERT_FALSE(granted->IsError);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(bash->Call(ctx_, CallOf()));
  }

  // Three mode calls: the request_permissions call itself, made before any grant, then the two
  // BASH calls.
  ASSERT_EQ(mode_.seen.size(), 3u);
  EXPECT_TRUE(mode_.seen[0].Options.ExtraWriteRoots.empty());
  for (int i : {1, 2}) {
    EXPECT_EQ(mode_.seen[i].Options.ExtraWriteRoots, std::vector<std::string>{"/w/out"});
  }
  const auto calls = inner_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    sandbox::Constraints got;
    ASSERT_TRUE(sandbox::FromJson(call.Metadata->at("sandbox_constraints"), got));
    // The mode said "disabled"; the network grant turns it into "enabled", and the write grant
    // appends a path rule after the mode's own.
    EXPECT_EQ(got.Network, "enabled");
    EXPECT_EQ(got.Workspace, "/w");
    EXPECT_EQ(got.PathRules,
              (std::vector<sandbox::PathRule>{{"/w", "read_write"}, {"/w/out", "read_write"}}));
  }

  // The next turn's gates start from a new store.
  auto next = Gate(inner_, requester, std::make_shared<permissionGrantStore>());
  ASSERT_TRUE(next->Call(ctx_, CallOf()));
  EXPECT_TRUE(mode_.seen.back().Options.ExtraWriteRoots.empty());
  sandbox::Constraints fresh;
  ASSERT_TRUE(sandbox::FromJson(inner_->Calls().back().Metadata->at("sandbox_constraints"), fresh));
  EXPECT_EQ(fresh.Network, "disabled");
  EXPECT_EQ(fresh.PathRules, (std::vector<sandbox::PathRule>{{"/w", "read_write"}}));
}

// The shipped modes over the built-in BASH: whether a command may run without
// asking depends on the sandbox it would run in.
class AutoReviewBashTest : public testing::StoreFixture {
 protected:
  // The approval requests made, the commands the host backend ran, and the BASH result.
  struct Outcome {
    std::vector<runtime::ApprovalRequest> asked;
    std::vector<std::string> ran;
    tool::Result result;
  };

  // A composite sandbox over a fake host backend and the given second backend, for platform
  // "linux". The built-in BASH runs on it under the preset registry, and one call of "echo hi" is
  // made. Only the host's commands are collected, so ran stays empty when the other backend ran
  // the command.
  Outcome RunBash(const sandbox::Config& config, std::shared_ptr<sandbox::BackendFactory> sandbox) {
    sandbox::BackendRegistry registry;
    auto host = std::make_shared<testing::FakeBackendFactory>(
        "host", sandbox::Descriptor{.Backend = "host", .Isolation = "host"});
    EXPECT_TRUE(registry.Register(host));
    EXPECT_TRUE(registry.Register(std::move(sandbox)));
    auto composite = sandbox::NewWithRegistry(config, registry, "linux");
    EXPECT_TRUE(composite) << composite.error().Message();
    auto bash = tool::builtin::shell::NewBash({.Runtime = composite.value_or(nullptr)});
    EXPECT_TRUE(bash);

    // The requester is a default FakeRequester; the tests below show that it approves what it is
    // asked.
    auto rt = NewRuntime(Config());  // the preset registry, "auto-review" by default
    const session::Session session = StartSession("s1", dir_.path());
    auto requester = std::make_shared<FakeRequester>();
    auto grants = std::make_shared<permissionGrantStore>();
    auto gates = rt->wrapToolsForPolicy(
        session.Ref(), session, Json::object(), {.Tools = {*bash}},
        std::make_shared<approvalContext>(approvalContext{.ctx = ctx_,
                                                          .requester = requester,
                                                          .runtime = rt.get(),
                                                          .session = session,
                                                          .sessionRef = session.Ref(),
                                                          .runID = "run-1",
                                                          .turnID = "turn-2",
                                                          .grants = grants}));
    EXPECT_EQ(gates.size(), 1u);
    auto result =
        gates[0]->Call(ctx_, {.ID = "b1", .Name = "BASH", .Input = R"({"command":"echo hi"})"});
    EXPECT_TRUE(result) << result.error().Message();
    Outcome out;
    out.asked = requester->requests();
    out.result = result.value_or(tool::Result{});
    // built() is null when the composite never built the host backend, leaving ran empty.
    if (auto built = host->built()) out.ran = built->commands();
    return out;
  }
};

// The second backend fails to build, so the command would fall back to the host. Auto-review then
// asks first, with a reason naming the unconfined host run, and the approved command runs there.
TEST_F(AutoReviewBashTest, FallbackToTheHostAsksFirst) {
  auto bwrap = std::make_shared<testing::FakeBackendFactory>(
      "bwrap", sandbox::Descriptor{}, base::Error::New("bwrap not found"));
  const Outcome out = RunBash({}, bwrap);
  ASSERT_EQ(out.asked.size(), 1u);
  EXPECT_EQ(out.asked[0].Metadata->at("approval_reason"), "sandbox unavailable: the command would run unconfined on the host");
  ASSERT_TRUE(out.asked[0].Approval);
  EXPECT_EQ(out.asked[0].Approval->ToolCall.Name, "BASH");
  // Approved: the command then ran on the host.
  EXPECT_EQ(out.ran, std::vector<std::string>{"echo hi"});
  EXPECT_FALSE(out.result.IsError);
}

// Asking the host explicitly skips the approval even though the other backend would fail. A
// working container backend also runs the command without asking, inside that backend rather than
// on the host.
TEST_F(AutoReviewBashTest, ExplicitHostOrARealSandboxRunsWithoutAsking) {
  {
    auto bwrap = std::make_shared<testing::FakeBackendFactory>(
        "bwrap", sandbox::Descriptor{}, base::Error::New("never built"));
    const Outcome out = RunBash({.RequestedBackend = "host"}, bwrap);
    EXPECT_TRUE(out.asked.empty());
    EXPECT_EQ(out.ran, std::vector<std::string>{"echo hi"});
  }
  {
    auto bwrap = std::make_shared<testing::FakeBackendFactory>(
        "bwrap", sandbox::Descriptor{.Backend = "bwrap", .Isolation = "container"});
    const Outcome out = RunBash({}, bwrap);
    EXPECT_TRUE(out.asked.empty());
    ASSERT_NE(bwrap->built(), nullptr);
    EXPECT_EQ(bwrap->built()->commands(), std::vector<std::string>{"echo hi"});
    EXPECT_FALSE(out.result.IsError);
  }
}

// When the workspace is a link, a grant of a relative path names the link's target. It does so
// both in the approval title shown to the requester and in the read roots the grants add to the
// options.
TEST_F(GateTest, AGrantOfALinkedPathNamesItsTarget) {
  testing::LinkedWorkspace linked;
  const std::string& target = linked.target;
  session_ = StartSession("linked", linked.workspace);
  mode_.decision = {.Action = "allow"};
  auto requester = std::make_shared<FakeRequester>();
  auto grants = std::make_shared<permissionGrantStore>();
  runtime::AgentSpec spec{.Tools = {inner_}, .Metadata = Json{{"policy_mode", "fake"}}};
  spec.Tools = rt_->wrapToolsForRuntime(session_.Ref(), session_, spec, "fake", requester, "r",
                                        "t", grants);
  auto gates = rt_->wrapToolsForPolicy(session_.Ref(), session_, Json::object(), spec,
                                       Approval(requester, grants));
  ASSERT_EQ(gates.size(), 3u);
  // The call goes to the third gate, request_permissions; its one approval request is the grant
  // itself, since the fake mode allows.
  auto result = gates[2]->Call(
      ctx_, {.ID = "p1",
             .Input = R"({"reason":"read shared data","permissions":{"file_system":{"read":["data"]}}})"});
  ASSERT_TRUE(result) << result.error().Message();
  const auto asked = requester->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Approval->ToolCall.Title, "request_permissions read " + target);
  // Applying the grants to empty options yields only the resolved target as an extra read root.
  EXPECT_EQ(applyToOptions(grants.get(), {}).ExtraReadRoots, std::vector<std::string>{target});
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
