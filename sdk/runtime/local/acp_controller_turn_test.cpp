/*
 * Drives the runtime's ACP controller turns against an in-memory back end whose RunTurn pops
 * scripted results from a queue and records every TurnRequest and HandoffRequest it receives.
 * Script queues a ScriptedTurn, which replays fixed events and, when held, blocks after them until
 * Cancel, then yields a cancellation error. SetUp binds the session to agent "reviewer" before any
 * runtime exists, Make builds a runtime over the back end, and RunToEnd runs one turn and drains
 * it. Tests then compare the drained stream, the stored history, the run state and what the back
 * end recorded. The approval bridge is checked on its own with a recording approver.
 */
#include "sdk/runtime/local/acp_controller_turn.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sdk/runtime/local/acp_narrative.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/testing_test.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using ::testing::HasSubstr;

// One scripted controller turn: its items, optionally held until released.
class ScriptedTurn final : public controller::TurnHandle {
 public:
  // One scripted stream entry; a set err makes the entry fail, which stops the relay at that
  // point.
  struct Item {
    session::Event event{};
    base::Error err{};
  };
  explicit ScriptedTurn(std::vector<Item> items, bool hold = false)
      : items_(std::move(items)), hold_(hold) {}

  // Returns true only on the first call. Setting the flag under the mutex and notifying releases
  // an Events call that is held.
  bool Cancel() override {
    std::lock_guard lk(mu_);
    const bool first = !cancelled_;
    cancelled_ = true;
    cv_.notify_all();
    return first;
  }
  // closed_ is atomic because the run thread sets it while the test thread reads it after
  // draining.
  base::Status Close() override {
    closed_ = true;
    return base::Ok();
  }
  // Stops as soon as yield returns false. A held turn then waits for Cancel after its last item,
  // which keeps the run active so a second Run can be tried.
  base::Seq2<session::Event, base::Error> Events() override {
    return [this](const std::function<bool(session::Event, base::Error)>& yield) {
      for (const Item& item : items_) {
        if (!yield(item.event, item.err)) return;
      }
      if (!hold_) return;
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return cancelled_; });
      lk.unlock();
      // This message becomes the run's LastError in the cancellation test.
      yield({}, base::Error::New("controller: turn cancelled"));
    };
  }
  std::atomic<bool> closed_ = false;

 private:
  std::vector<Item> items_;
  const bool hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

// A back end whose RunTurn answers from a script and records each request.
class FakeBackend : public controller::Backend {
 public:
  // Records the request and returns a binding with EpochID "epoch-2" and the requested
  // ContextSyncSeq, so tests can tell that the session was rebound after re-activation.
  base::Result<session::ControllerBinding> Activate(
      const base::Context&, const controller::HandoffRequest& request) override {
    std::lock_guard lk(mu_);
    activations.push_back(request);
    return session::ControllerBinding{.Kind = "acp",
                                      .ControllerID = "acp-" + request.Agent,
                                      .AgentName = request.Agent,
                                      .EpochID = "epoch-2",
                                      .ContextSyncSeq = request.ContextSyncSeq};
  }
  base::Status Deactivate(const base::Context&, const session::SessionRef&) override {
    return base::Ok();
  }
  base::Result<session::ParticipantBinding> Attach(const base::Context&,
                                                   const controller::AttachRequest&) override {
    return std::unexpected(base::Error::New("fake: no attach"));
  }
  base::Status Detach(const base::Context&, const controller::DetachRequest&) override {
    return base::Ok();
  }
  base::Result<controller::TurnResult> PromptParticipant(
      const base::Context&, const controller::ParticipantPromptRequest&) override {
    return std::unexpected(base::Error::New("fake: no prompts"));
  }
  // An empty script answers with a default TurnResult that has no handle, so the turn ends right
  // after the user event.
  base::Result<controller::TurnResult> RunTurn(const base::Context&,
                                               const controller::TurnRequest& request) override {
    std::lock_guard lk(mu_);
    turns.push_back(request);
    if (script.empty()) return controller::TurnResult{};
    auto next = std::move(script.front());
    script.pop_front();
    return next;
  }

  std::mutex mu_;
  // Entries may be errors, so a test can make a RunTurn call report that the controller is gone.
  std::deque<base::Result<controller::TurnResult>> script;
  std::vector<controller::TurnRequest> turns;
  std::vector<controller::HandoffRequest> activations;
};

// A back end that also reports status and takes settings.
class ConfigurableBackend final : public FakeBackend,
                                  public controller::ControllerStatusProvider,
                                  public controller::ControllerConfigurator {
 public:
  base::Result<std::optional<controller::ControllerStatus>> ControllerStatus(
      const base::Context&, const session::SessionRef& ref) override {
    return controller::ControllerStatus{.SessionRef = ref, .Agent = "reviewer"};
  }
  base::Result<controller::ControllerStatus> SetControllerMode(
      const base::Context&, const controller::SetControllerModeRequest& r) override {
    return controller::ControllerStatus{.SessionRef = r.SessionRef, .Mode = r.Mode};
  }
  base::Result<controller::ControllerStatus> SetControllerModel(
      const base::Context&, const controller::SetControllerModelRequest& r) override {
    return controller::ControllerStatus{
        .SessionRef = r.SessionRef, .Model = r.Model, .ReasoningEffort = r.ReasoningEffort};
  }
};

// Builds a UI-only protocol update with an assistant text message. The source defaults to "acp";
// another source makes the runtime treat the chunk as an ordinary event.
session::Event Update(std::string_view type, std::string_view text,
                      std::string_view source = "acp") {
  session::Event e;
  e.Visibility = session::kVisibilityUIOnly;
  e.Scope = session::EventScope{.Source = std::string(source)};
  e.Protocol = session::EventProtocol{.UpdateType = std::string(type)};
  e.Message = model::NewTextMessage("assistant", text);
  return e;
}

// The plan's text "the plan" becomes the explanation saved in state; the visibility decides
// whether the plan is stored.
session::Event Plan(std::string_view visibility, std::vector<session::ProtocolPlanEntry> entries) {
  session::Event e;
  e.Type = session::kEventTypePlan;
  e.Visibility = std::string(visibility);
  e.Scope = session::EventScope{.Source = "acp"};
  e.Text = "the plan";
  e.Protocol = session::EventProtocol{.Plan = session::ProtocolPlan{.Entries = std::move(entries)}};
  return e;
}

class ACPControllerTurnTest : public testing::StoreFixture {
 protected:
  // Binding AgentName "reviewer" is what re-activation later passes to Activate as the agent.
  void SetUp() override {
    StartSession();
    auto bound = sessions_->BindController(
        ctx_,
        {.SessionRef = ref_,
         .Binding = {.Kind = "acp", .ControllerID = "acp-reviewer", .AgentName = "reviewer"}});
    ASSERT_TRUE(bound) << bound.error().Message();
  }

  std::shared_ptr<Runtime> Make(std::shared_ptr<controller::Backend> backend) {
    RuntimeConfig config = Config();
    config.Controllers = std::move(backend);
    return NewRuntime(std::move(config));
  }

  // Returns the queued turn so a test can later check that the runtime closed it.
  std::shared_ptr<ScriptedTurn> Script(std::vector<ScriptedTurn::Item> items, bool hold = false) {
    auto turn = std::make_shared<ScriptedTurn>(std::move(items), hold);
    backend_->script.push_back(controller::TurnResult{.Handle = turn});
    return turn;
  }

  testing::Drained RunToEnd(Runtime& rt, std::string input = "hi") {
    auto run = rt.Run(ctx_, {.SessionRef = ref_, .Input = std::move(input)});
    EXPECT_TRUE(run) << run.error().Message();
    if (!run) return {};
    return testing::Drain(*run->Handle);
  }

  std::vector<session::Event> Stored() {
    auto events = sessions_->Events(ctx_, {.SessionRef = ref_});
    EXPECT_TRUE(events);
    return events.value_or(std::vector<session::Event>{});
  }

  runtime::RunState State(Runtime& rt) {
    auto state = rt.RunState(ctx_, ref_);
    EXPECT_TRUE(state);
    return state.value_or(runtime::RunState{});
  }

  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  const session::SessionRef ref_{
      .AppName = "app", .UserID = "u", .SessionID = "s1", .WorkspaceKey = "ws"};
};

// Covers the dropped echo, the thought that is never stored, cumulative chunks that become deltas
// plus one stored answer, a canonical chunk from another source that is stored, and the canonical
// plan with trimmed entries while the UI-only plan is skipped.
TEST_F(ACPControllerTurnTest, StreamedAnswerBecomesDeltasAndOneStoredAnswer) {
  session::Event echo;
  echo.Type = session::kEventTypeUser;
  echo.Scope = session::EventScope{.Source = "acp"};
  echo.Message = model::NewTextMessage("user", "hi");
  session::Event canonical_foreign = Update(kACPAnswerChunk, "x", "tool_result");
  canonical_foreign.Visibility = session::kVisibilityCanonical;
  Script({{.event = echo},
          {.event = Update(kACPThoughtChunk, "hmm")},
          {.event = Update(kACPAnswerChunk, "A")},
          {.event = Update(kACPAnswerChunk, "AB")},
          {.event = Update(kACPAnswerChunk, "ABC")},
          {.event = canonical_foreign},
          {.event = Plan("canonical", {{.Content = " write ", .Status = "pending "}})},
          {.event = Plan("ui_only", {{.Content = "ignored"}})}});
  auto rt = Make(backend_);
  auto drained = RunToEnd(*rt);
  ASSERT_TRUE(drained.errors.empty()) << drained.errors[0].Message();

  std::vector<std::string> deltas;
  int user_events = 0;
  for (const session::Event& e : drained.events) {
    if (e.Visibility == session::kVisibilityUIOnly && e.Protocol &&
        e.Protocol->UpdateType == kACPAnswerChunk && e.Scope->Source == "acp") {
      deltas.push_back(e.Text);
    }
    if (session::EventTypeOf(e) == session::kEventTypeUser) ++user_events;
  }
  EXPECT_EQ(deltas, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(user_events, 1);  // the runtime's own; the echo is dropped

  std::vector<std::string> stored;
  for (const session::Event& e : Stored()) {
    stored.push_back(session::EventTypeOf(e) + ":" + session::EventText(e));
  }
  // The chunk from a non-ACP source is stored like any event; thoughts never are.
  EXPECT_EQ(stored, (std::vector<std::string>{"user:hi", "assistant:x", "plan:", "assistant:ABC"}));
  auto header = sessions_->Session(ctx_, ref_);
  ASSERT_TRUE(header);
  auto state = sessions_->SnapshotState(ctx_, ref_);
  ASSERT_TRUE(state);
  const Json& plan = (*state)["plan"];
  EXPECT_EQ(plan["version"], 1);
  EXPECT_EQ(plan["entries"], Json::parse(R"([{"content":"write","status":"pending"}])"));
  EXPECT_EQ(plan["explanation"], "the plan");
  // A successful turn moves the controller checkpoint past zero.
  EXPECT_GT(header->Controller.ContextSyncSeq, 0);
  EXPECT_EQ(State(*rt).Status, runtime::kRunStatusCompleted);
  ASSERT_EQ(backend_->turns.size(), 1u);
  EXPECT_EQ(backend_->turns[0].Input, "hi");
}

TEST_F(ACPControllerTurnTest, EmptyInputOrNoHandleStillRunsTheTurn) {
  auto rt = Make(backend_);
  // Empty input produces no user event, and the unscripted back end returns no handle, so nothing
  // is published or stored.
  auto drained = RunToEnd(*rt, "");
  EXPECT_TRUE(drained.events.empty());
  EXPECT_TRUE(drained.errors.empty());
  EXPECT_EQ(backend_->turns.size(), 1u);
  EXPECT_TRUE(Stored().empty());

  drained = RunToEnd(*rt, "only me");  // no handle: the user event only
  ASSERT_EQ(drained.events.size(), 1u);
  EXPECT_EQ(session::EventTypeOf(drained.events[0]), session::kEventTypeUser);
  EXPECT_EQ(State(*rt).Status, runtime::kRunStatusCompleted);
}

TEST_F(ACPControllerTurnTest, ReactivatesOnceWhenTheControllerIsGone) {
  const base::Error gone =
      base::Error::New("sdk/controller/acp: no active ACP controller for session \"s1\"");
  // The first RunTurn reports that the controller is gone; the scripted turn answers the retry.
  backend_->script.push_back(std::unexpected(gone));
  Script({{.event = Update(kACPAnswerChunk, "back")}});
  auto rt = Make(backend_);
  auto drained = RunToEnd(*rt);
  ASSERT_TRUE(drained.errors.empty()) << drained.errors[0].Message();
  ASSERT_EQ(backend_->activations.size(), 1u);
  EXPECT_EQ(backend_->activations[0].Agent, "reviewer");
  ASSERT_EQ(backend_->turns.size(), 2u);
  // After re-activation the retry carries no prelude and sequence 0, because Activate already
  // received the context.
  EXPECT_TRUE(backend_->turns[1].ContextPrelude.empty());
  EXPECT_EQ(backend_->turns[1].ContextSyncSeq, 0);
  EXPECT_EQ(backend_->turns[1].Session.Controller.EpochID, "epoch-2");

  // A second "no active" after the re-activation fails the turn with its text.
  backend_->script.push_back(std::unexpected(gone));
  backend_->script.push_back(std::unexpected(gone));
  drained = RunToEnd(*rt);
  ASSERT_EQ(drained.errors.size(), 1u);
  EXPECT_THAT(drained.errors[0].Message(), HasSubstr("no active ACP controller"));
  // The second run re-activated once more before its retry failed, which brings the count to two.
  EXPECT_EQ(backend_->activations.size(), 2u);
  EXPECT_EQ(State(*rt).Status, runtime::kRunStatusFailed);
}

TEST_F(ACPControllerTurnTest, CancelledRunIsInterruptedAndASecondRunIsRefused) {
  // Held after "partial", the turn stays open until cancelled.
  auto turn = Script({{.event = Update(kACPAnswerChunk, "partial")}}, /*hold=*/true);
  auto rt = Make(backend_);
  auto run = rt->Run(ctx_, {.SessionRef = ref_, .Input = "long"});
  ASSERT_TRUE(run) << run.error().Message();
  // Waits until the run body has reached RunTurn, so the session's turn guard is certainly held.
  ASSERT_TRUE(testing::Eventually([&] { return backend_->turns.size() == 1; }));

  auto second = rt->Run(ctx_, {.SessionRef = ref_, .Input = "again"});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), HasSubstr("already has an active run"));

  // Cancel goes through the run's cancel hook to ScriptedTurn::Cancel, which ends the held stream
  // with an error.
  run->Handle->Cancel();
  auto drained = testing::Drain(*run->Handle);
  ASSERT_EQ(drained.errors.size(), 1u);
  // The turn is closed even though the run failed.
  EXPECT_TRUE(turn->closed_);
  const runtime::RunState state = State(*rt);
  EXPECT_EQ(state.Status, runtime::kRunStatusInterrupted);
  EXPECT_EQ(state.LastError, "controller: turn cancelled");
  // The "partial" chunk was never merged into a stored answer, because the stream ended with an
  // error.
  for (const session::Event& e : Stored()) {
    EXPECT_NE(session::EventTypeOf(e), session::kEventTypeAssistant);
  }
}

// Records what the approver is asked.
class RecordingAcpApprover final : public runtime::ApprovalRequester {
 public:
  // Answers with an untrimmed Outcome so the test can see that the bridge trims it.
  base::Result<runtime::ApprovalResponse> RequestApproval(
      const base::Context&, const runtime::ApprovalRequest& request) override {
    seen.push_back(request);
    return runtime::ApprovalResponse{
        .Outcome = " selected ", .OptionID = "allow", .Approved = true};
  }
  std::vector<runtime::ApprovalRequest> seen;
};

TEST(ControllerApprovalRequester, ClaimedNamesCarryTheAgentsPrefix) {
  struct Case {
    controller::ApprovalToolCall call;
    std::string name;
    std::string description;
    std::string input;
  };
  // The three cases cover Name with Kind, Title only (trimmed), and neither, which falls back to
  // "ACP_TOOL" and the fixed description.
  const std::vector<Case> cases = {
      {{.ID = "c1", .Name = "Bash", .Kind = "execute", .RawInput = Json{{"command", "ls"}}},
       "reviewer:Bash",
       "execute",
       R"({"command":"ls"})"},
      {{.ID = "c2", .Title = " Edit file "}, "reviewer:Edit file", "Edit file", ""},
      {{.ID = "c3"}, "reviewer:ACP_TOOL", "ACP controller requested permission", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto approver = std::make_shared<RecordingAcpApprover>();
    // " run-1 " is given untrimmed here and checked below as "run-1".
    auto requester = newControllerApprovalRequester(approver, {.SessionID = "s1"},
                                                    session::Session{}, " run-1 ", "turn-1");
    auto answer = requester->RequestControllerApproval(
        {}, {.Agent = " reviewer ",
             .Mode = "manual",
             .ToolCall = c.call,
             .Options = {{.ID = " allow ", .Name = "Allow", .Kind = "allow_once"}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (controller::ApprovalResponse{
                           .Outcome = "selected", .OptionID = "allow", .Approved = true}));
    ASSERT_EQ(approver->seen.size(), 1u);
    const runtime::ApprovalRequest& seen = approver->seen[0];
    EXPECT_EQ(seen.Tool.Name, c.name);
    EXPECT_EQ(seen.Tool.Description, c.description);
    EXPECT_EQ(seen.Call.Name, c.name);
    EXPECT_EQ(seen.Call.Input, c.input);
    EXPECT_EQ(seen.Approval->ToolCall.Name, c.name);
    EXPECT_EQ(seen.Approval->Options[0].ID, "allow");
    EXPECT_EQ(seen.RunID, "run-1");
    EXPECT_EQ(seen.Metadata.Get()["agent"], "reviewer");
  }
  // A null approver gives an empty response without calling anything and without an error.
  auto without = newControllerApprovalRequester(nullptr, {}, session::Session{}, "r", "t");
  auto empty = without->RequestControllerApproval({}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, controller::ApprovalResponse{});
}

TEST_F(ACPControllerTurnTest, ForwardingNeedsABackEndWithTheCapability) {
  // A runtime without a back end still answers status with an empty optional, while model changes
  // and turns fail with the not-configured text.
  auto none = Make(nullptr);
  auto status = none->ACPControllerStatus(ctx_, ref_);
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status);
  auto model = none->SetACPControllerModel(ctx_, {.SessionRef = ref_, .Model = "m"});
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().Message(), "sdk/runtime/local: ACP controller backend is not configured");
  auto ran = none->Run(ctx_, {.SessionRef = ref_, .Input = "hi"});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Message(), "sdk/runtime/local: ACP controller backend is not configured");

  auto plain = Make(backend_);
  EXPECT_EQ(plain->SetACPControllerMode(ctx_, {.SessionRef = ref_, .Mode = "x"}).error().Message(),
            "sdk/runtime/local: ACP controller backend does not expose mode configuration");
  EXPECT_EQ(plain->SetACPControllerModel(ctx_, {.SessionRef = ref_}).error().Message(),
            "sdk/runtime/local: ACP controller backend does not expose model configuration");

  // Only this back end has both capabilities, so the settings are forwarded, trimmed, and the
  // reported agent comes back.
  auto full = Make(std::make_shared<ConfigurableBackend>());
  auto set = full->SetACPControllerModel(
      ctx_, {.SessionRef = ref_, .Model = " m1 ", .ReasoningEffort = " high "});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Model, "m1");
  EXPECT_EQ(set->ReasoningEffort, "high");
  auto found = full->ACPControllerStatus(ctx_, ref_);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Agent, "reviewer");
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
