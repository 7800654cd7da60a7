/*
 * Tests the local runtime's turn handling: each turn test starts a session "s1", runs a request
 * through Runtime::Run, drains what the run handle publishes, then compares that with the events
 * and state the session store kept. The cases cover a full headless turn with an approval-gated
 * BASH call and a PLAN call, plan state updates, blank input, ui_only chunks, compaction when the
 * context overflows, cancellation, and how an agent is assembled from its spec. Standalone tests
 * then check the internal helpers one at a time: event normalization, user event building, plan
 * extraction, overflow detection and pending event selection.
 */
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/strfmt/strfmt.h"
#include "base/sync/latch.h"
#include "sdk/compact/compact.h"
#include "sdk/model/model.h"
#include "sdk/runtime/agents/chat/chat.h"
#include "sdk/runtime/local/internal.h"
#include "sdk/runtime/local/policy_gate.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/testing_test.h"
#include "sdk/sandbox/host/runtime.h"
#include "sdk/sandbox/runtime.h"
#include "sdk/tool/builtin/plan/plan.h"
#include "sdk/tool/builtin/shell/bash.h"
#include "tests/support/scripted_llm.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using testing::AssistantEvent;
using testing::Drain;
using testing::FakeRequester;
using testing::MakeAgent;
using testsupport::ScriptedLLM;
using testsupport::ScriptedRound;

using testing::J;

// Keeps the event order, so a whole stored or published sequence can be checked with one vector
// comparison.
std::vector<std::string> Types(const std::vector<session::Event>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(session::EventTypeOf(event));
  return out;
}

// The JSON payload of the first tool result of an event.
Json ToolResultPayload(const session::Event& event) {
  // Each missing piece yields a null Json rather than a failure, so callers can use .value(key,
  // default). This covers no message, no tool results, empty content, a part with no JSON value
  // (read as "null"), and text that does not parse.
  if (!event.Message) return Json();
  const auto results = event.Message->ToolResults();
  if (results.empty() || results[0].Content.empty()) return Json();
  return base::Parse(results[0].Content[0].JSONValue().value_or("null")).value_or(Json());
}

// Builds a tool_result event with one result whose content is a single JSON part holding payload
// as given. The name is kept exactly as passed, blanks and case included, so tests can check how
// consumers normalize it. The call ID is always "call-p".
session::Event ToolResultEvent(std::string name, std::string payload, bool is_error = false) {
  session::Event event;
  event.Type = session::kEventTypeToolResult;
  event.Message = model::Message{
      .Role = model::kRoleTool,
      .Parts = {model::Part{
          .Kind = model::kPartToolResult,
          .ToolResult = model::ToolResultPart{
              .ToolUseID = "call-p",
              .Name = std::move(name),
              .Content = {model::Part{.Kind = model::kPartJSON,
                                      .JSON = model::JSONPart{.Value = std::move(payload)}}},
              .IsError = is_error}}}};
  return event;
}

// Every helper here is tied to session "s1", which each test starts first through the fixture.
class TurnTest : public testing::StoreFixture {
 protected:
  // Tests that leave agent null set AgentSpec instead, so the runtime's configured factory builds
  // the agent.
  RunRequest Request(std::string input, std::shared_ptr<runtime::Agent> agent = nullptr) {
    return RunRequest{.SessionRef = {.AppName = "app", .UserID = "u", .SessionID = "s1"},
                      .Input = std::move(input),
                      .Agent = std::move(agent)};
  }

  // On a store error, EXPECT_TRUE records the failure and an empty list is returned, so the test
  // goes on and fails on its own checks.
  std::vector<session::Event> Stored() {
    auto events = sessions_->Events(ctx_, {.SessionRef = {.SessionID = "s1"}});
    EXPECT_TRUE(events);
    return events.value_or(std::vector<session::Event>{});
  }

  Json StoredState() {
    auto state = sessions_->SnapshotState(ctx_, {.SessionID = "s1"});
    EXPECT_TRUE(state);
    return state.value_or(Json());
  }

  // Renders the run state as "status" or "status: last error", for example "failed: 400: prompt is
  // too long for this model". If RunState itself fails, its message is returned, so the comparison
  // fails with a readable value.
  std::string State(Runtime& rt) {
    auto state = rt.RunState(ctx_, {.SessionID = "s1"});
    return state ? state->Status + (state->LastError.empty() ? "" : ": " + state->LastError)
                 : state.error().Message();
  }
};

// The main road: a prompt, a shell command that needs approval because no
// sandbox could be built, a plan, an answer.
TEST_F(TurnTest, AHeadlessTurnEndToEnd) {
  const session::Session started = StartSession("s1", dir_.path());
  sandbox::BackendRegistry registry;
  ASSERT_TRUE(registry.Register(sandbox::host::NewFactory()));
  // Only the host backend is registered, so the composite for "linux" falls back to running on the
  // host. The next assertion checks this, and it is the reason BASH later asks for approval.
  auto composite = sandbox::NewWithRegistry({.CWD = dir_.path()}, registry, "linux");
  ASSERT_TRUE(composite) << composite.error().Message();
  ASSERT_TRUE((*composite)->Status().FallbackToHost);
  auto bash = tool::builtin::shell::NewBash({.Runtime = *composite});
  ASSERT_TRUE(bash);

  // The explanation has surrounding blanks, which the stored state and published text show
  // trimmed. The entries carry no priority, so the protocol entries get "medium".
  const Json plan_args = J(R"({"explanation":" two steps ","entries":[
      {"content":"run echo","status":"completed"},{"content":"answer","status":"in_progress"}]})");
  // Three scripted model rounds: a BASH call, a PLAN call, then a plain answer. This is why the
  // model receives exactly three requests.
  auto llm = std::make_shared<ScriptedLLM>(std::vector<ScriptedRound>{
      testsupport::ToolCallRound(
          "Running it.", {{.ID = "call-1", .Name = "BASH", .Args = R"({"command":"echo hi"})"}}),
      testsupport::ToolCallRound(
          "", {{.ID = "call-2", .Name = "PLAN", .Args = base::MustMarshal(plan_args)}}),
      testsupport::TextRound("It printed hi."),
  });
  // Records each approval request so the test can check which tool asked and why.
  auto requester = std::make_shared<FakeRequester>();
  auto rt = NewRuntime(Config(std::make_shared<agents::chat::Factory>()));
  RunRequest request = Request("say hi");
  request.ApprovalRequester = requester;
  request.AgentSpec = {.Name = "main",
                       .Model = llm,
                       .Tools = {*bash, std::make_shared<tool::builtin::plan::Tool>()},
                       .Request = {.Stream = true}};
  auto run = rt->Run(ctx_, request);
  ASSERT_TRUE(run) << run.error().Message();
  const testing::Drained published = Drain(*run->Handle);
  // The streamed message is only evaluated when the assertion fails, so indexing errors[0] is
  // reached only when the list is non-empty.
  ASSERT_TRUE(published.errors.empty()) << published.errors[0].Message();
  EXPECT_EQ(State(*rt), "completed");

  const std::vector<session::Event> stored = Stored();
  // The plan event comes right after the PLAN tool_result it is derived from, and before the final
  // answer.
  ASSERT_EQ(Types(stored), (std::vector<std::string>{"user", "tool_call", "tool_result",
                                                     "tool_call", "tool_result", "plan",
                                                     "assistant"}));
  for (const auto& event : stored) {
    EXPECT_FALSE(event.ID.empty());
    EXPECT_EQ(event.Time, clock_->Now());
    EXPECT_EQ(event.SessionID, "s1");
    ASSERT_TRUE(event.Scope);
    // All events of the turn share one turn ID and the kernel controller binding, whatever their
    // actor.
    EXPECT_EQ(event.Scope->TurnID, "turn-3");
    EXPECT_EQ(event.Scope->Controller.Kind, "kernel");
    EXPECT_EQ(event.Scope->Controller.ID, "sdk-kernel");
    EXPECT_EQ(event.Scope->Controller.EpochID, "kernel-1");
  }
  EXPECT_EQ(session::EventText(stored[0]), "say hi");
  EXPECT_EQ(stored[0].Actor, (session::ActorRef{.Kind = "user", .Name = "user"}));
  // The store keeps the result as the call's raw output.
  ASSERT_TRUE(stored[2].Protocol && stored[2].Protocol->Update);
  // Storage keeps the tool's raw output, where stdout is "hi\n". The published message instead
  // carries the result "hi", which is checked further down.
  const Json& raw_output = stored[2].Protocol->Update->RawOutput.Get();
  EXPECT_EQ(raw_output.value("stdout", ""), "hi\n") << raw_output.dump();
  EXPECT_EQ(stored[2].Actor.Kind, "tool");
  EXPECT_EQ(stored[2].Actor.Name, "BASH");

  // Index 5 is the plan event derived from the second tool result.
  const session::Event& plan = stored[5];
  ASSERT_TRUE(plan.Protocol && plan.Protocol->Update);
  EXPECT_EQ(plan.Protocol->Method, "session/update");
  EXPECT_EQ(plan.Protocol->Update->SessionUpdate, "plan");
  // Each entry is content, status, priority. Priority is "medium" because the PLAN arguments gave
  // none.
  EXPECT_EQ(plan.Protocol->Update->Entries,
            (std::vector<session::ProtocolPlanEntry>{{"run echo", "completed", "medium"},
                                                     {"answer", "in_progress", "medium"}}));
  // The plan event records the tool_result as its source and is attributed to the controller, not
  // to the tool.
  EXPECT_EQ(plan.Scope->Source, "tool_result");
  EXPECT_EQ(plan.Actor.Kind, "controller");
  // The "plan" state key holds version 1, the entries without priority, and the trimmed
  // explanation. SortKeys makes the comparison independent of key order.
  EXPECT_EQ(base::SortKeys(StoredState().at("plan")),
            base::SortKeys(J(R"({"version":1,"entries":[{"content":"run echo","status":"completed"},
                {"content":"answer","status":"in_progress"}],"explanation":"two steps"})")));
  EXPECT_EQ(session::EventText(stored[6]), "It printed hi.");

  // Everything stored was published, in order and as stored; the streamed
  // chunks were published too but never stored.
  std::vector<session::Event> canonical;
  // ui_only events are the streamed chunks. They are counted here and left out of the canonical
  // list that is matched against the store.
  int chunks = 0;
  for (const auto& event : published.events) {
    if (event.Visibility == "ui_only") {
      ++chunks;
      continue;
    }
    canonical.push_back(event);
  }
  EXPECT_GT(chunks, 0);
  // Equal length and pairwise equal IDs show that every stored event was published, in the same
  // order.
  ASSERT_EQ(canonical.size(), stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(canonical[i].ID, stored[i].ID) << i;
  }
  // What was published keeps what storage drops: messages and texts.
  EXPECT_EQ(ToolResultPayload(canonical[2]).value("result", ""), "hi");
  EXPECT_EQ(canonical[5].Text, "two steps");

  // BASH ran on the host only after the approval the fallback asked for.
  const auto asked = requester->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Tool.Name, "BASH");
  EXPECT_EQ(asked[0].RunID, "run-2");
  EXPECT_EQ(asked[0].TurnID, "turn-3");
  EXPECT_EQ(asked[0].Metadata->at("approval_reason"),
            "sandbox unavailable: the command would run unconfined on the host");

  // The model saw the runtime's request_permissions tool beside its own.
  const auto requests = llm->Requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> tool_names;
  // Only function tools count; entries without a Function are skipped.
  for (const auto& spec : requests[0].Tools) {
    if (spec.Function) tool_names.push_back(spec.Function->Name);
  }
  // Besides the spec's BASH and PLAN, the model was also offered TASK and request_permissions,
  // neither of which the spec passed.
  EXPECT_EQ(tool_names,
            (std::vector<std::string>{"BASH", "PLAN", "TASK", "request_permissions"}));
}

TEST_F(TurnTest, AFailedPlanCallLeavesThePlanAlone) {
  StartSession("s1");
  const char* good = R"({"entries":[{"content":"a","status":"in_progress"}]})";
  // This payload differs from the good one only by a second in_progress entry. The call is
  // recorded with status "failed" and leaves the stored plan unchanged.
  const char* bad =
      R"({"entries":[{"content":"a","status":"in_progress"},{"content":"b","status":"in_progress"}]})";
  auto llm = std::make_shared<ScriptedLLM>(std::vector<ScriptedRound>{
      testsupport::ToolCallRound("", {{.ID = "p1", .Name = "PLAN", .Args = good}}),
      testsupport::ToolCallRound("", {{.ID = "p2", .Name = "PLAN", .Args = bad}}),
      testsupport::TextRound("done"),
  });
  auto rt = NewRuntime(Config(std::make_shared<agents::chat::Factory>()));
  RunRequest request = Request("plan it");
  request.AgentSpec = {.Model = llm, .Tools = {std::make_shared<tool::builtin::plan::Tool>()}};
  auto run = rt->Run(ctx_, request);
  ASSERT_TRUE(run);
  const testing::Drained published = Drain(*run->Handle);
  EXPECT_TRUE(published.errors.empty());

  const auto stored = Stored();
  // Only the first, successful PLAN result is followed by a plan event.
  EXPECT_EQ(Types(stored), (std::vector<std::string>{"user", "tool_call", "tool_result", "plan",
                                                     "tool_call", "tool_result", "assistant"}));
  ASSERT_TRUE(stored[5].Protocol && stored[5].Protocol->Update);
  EXPECT_EQ(stored[5].Protocol->Update->Status, "failed");
  int plan_events = 0;
  // The bool comparison adds 0 or 1.
  for (const auto& event : published.events) plan_events += event.Type == "plan";
  EXPECT_EQ(plan_events, 1);
  // The explanation is "" because the good call gave none.
  EXPECT_EQ(base::SortKeys(StoredState().at("plan")),
            base::SortKeys(J(R"({"version":1,"entries":[{"content":"a","status":"in_progress"}],
                "explanation":""})")));
}

// Input made only of whitespace adds no user event. The agent sees only the stored history.
TEST_F(TurnTest, BlankInputRunsOnTheStoredHistory) {
  StartSession("s1");
  ASSERT_TRUE(sessions_->AppendEvent(ctx_, {.SessionRef = {.SessionID = "s1"},
                                            .Event = AssistantEvent("earlier")}));
  std::vector<std::string> seen;
  // Walks every event the agent's context exposes and records its text. Returning true keeps the
  // iteration going.
  auto agent = MakeAgent([&](std::shared_ptr<const runtime::Context> ctx, const auto& yield) {
    ctx->Events()->All()([&](session::Event event) {
      seen.push_back(session::EventText(event));
      return true;
    });
    yield(AssistantEvent("answer"), base::Error());
  });
  auto rt = NewRuntime(Config());
  auto run = rt->Run(ctx_, Request("  \n ", agent));
  ASSERT_TRUE(run);
  Drain(*run->Handle);
  EXPECT_EQ(seen, std::vector<std::string>{"earlier"});
  // Two assistant events are stored, the old one and the new answer, with no user event between
  // them.
  EXPECT_EQ(Types(Stored()), (std::vector<std::string>{"assistant", "assistant"}));

  // With input, the agent sees it last, as stored.
  seen.clear();
  // The input " next " reaches the agent trimmed to "next", after the earlier history.
  run = rt->Run(ctx_, Request(" next ", agent));
  ASSERT_TRUE(run);
  const testing::Drained published = Drain(*run->Handle);
  EXPECT_EQ(seen, (std::vector<std::string>{"earlier", "answer", "next"}));
  // The two published events are the stored user event, which already has its ID, and the answer.
  ASSERT_EQ(published.events.size(), 2u);
  EXPECT_EQ(published.events[0].Type, "user");
  EXPECT_FALSE(published.events[0].ID.empty());
}

TEST_F(TurnTest, ChunksArePublishedAndOnlyCanonicalEventsStored) {
  StartSession("s1");
  auto rt = NewRuntime(Config());
  // Empty input, so the only stored event is the final answer.
  auto run = rt->Run(ctx_, Request("", MakeAgent([](auto, const auto& yield) {
                                     session::Event chunk = AssistantEvent("par");
                                     chunk.Visibility = "ui_only";
                                     // yield returns false when the consumer stops accepting, and
                                     // the agent then stops without sending the final event.
                                     if (!yield(chunk, base::Error())) return;
                                     yield(AssistantEvent("partial answer"), base::Error());
                                   })));
  ASSERT_TRUE(run);
  const testing::Drained published = Drain(*run->Handle);
  ASSERT_EQ(published.events.size(), 2u);
  EXPECT_EQ(published.events[0].Visibility, "ui_only");
  // Chunks get no ID. Only events that are stored receive an ID and a time, and the published copy
  // carries the same values.
  EXPECT_TRUE(published.events[0].ID.empty());
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(published.events[1].ID, stored[0].ID);
  EXPECT_EQ(published.events[1].Time, stored[0].Time);
  ASSERT_TRUE(stored[0].Protocol && stored[0].Protocol->Update);
  // Normalization gives the stored assistant event an agent_message_chunk protocol update.
  EXPECT_EQ(stored[0].Protocol->Update->SessionUpdate, "agent_message_chunk");
}

// An engine that stores a checkpoint whenever it is asked to compact.
class CompactingEngine final : public compact::Engine {
 public:
  // Counts each overflow and answers each one with a fresh "overflow_recovery" checkpoint.
  base::Result<compact::Result> CompactOnOverflow(const base::Context&, const compact::Request&,
                                                  const base::Error&) override {
    ++overflows;
    return Checkpoint("overflow_recovery");
  }
  // Only the first Prepare of an engine with compact_in_prepare set returns a "context_watermark"
  // checkpoint. Every other call returns the prompt events that follow the latest compact event in
  // the request.
  base::Result<compact::Result> Prepare(const base::Context&,
                                        const compact::Request& request) override {
    ++prepares;
    if (compact_in_prepare && prepares == 1) return Checkpoint("context_watermark");
    return compact::Result{.PromptEvents = compact::PromptEventsFromLatestCompact(request.Events)};
  }

  // Atomic counters; the test reads them after the run has finished.
  std::atomic<int> overflows = 0;
  std::atomic<int> prepares = 0;
  bool compact_in_prepare = false;

 private:
  // A compact event with text "summary" whose meta, under compact::kMetaKey, holds revision 1 and
  // the given trigger. The result is flagged Compacted.
  static compact::Result Checkpoint(const char* trigger) {
    session::Event event;
    event.Type = session::kEventTypeCompact;
    event.Text = "summary";
    compact::CompactEventData data{.Revision = 1, .Trigger = trigger};
    event.Meta = Json{{compact::kMetaKey, compact::CompactEventDataValue(data)}};
    return compact::Result{.Compacted = true, .CompactText = "summary", .CompactEvent = event};
  }
};

TEST_F(TurnTest, OverflowsAreRecoveredThreeTimes) {
  StartSession("s1");
  // With 3 overflows, each is recovered by one compaction and the fourth attempt succeeds. With 4,
  // the fourth overflow comes after three recoveries and ends the run. The engine sees 3 overflows
  // in both cases.
  for (const int overflows : {3, 4}) {
    // A fresh engine and runtime for each case, on the same session. "before" is taken so the
    // events of the earlier iteration can be cut off.
    auto engine = std::make_shared<CompactingEngine>();
    RuntimeConfig config = Config();
    config.Compactor = engine;
    auto rt = NewRuntime(config);
    std::atomic<int> attempts = 0;
    auto agent = MakeAgent([&](auto, const auto& yield) {
      // attempts counts agent invocations. The first "overflows" of them report a context overflow
      // instead of an answer.
      if (++attempts <= overflows) {
        yield(session::Event{}, model::NewContextOverflowError(base::Error::New("too big")));
        return;
      }
      yield(AssistantEvent("fits now"), base::Error());
    });
    const std::size_t before = Stored().size();
    auto run = rt->Run(ctx_, Request(base::Sprintf("try %d", overflows), agent));
    ASSERT_TRUE(run);
    const testing::Drained published = Drain(*run->Handle);

    std::vector<session::Event> stored = Stored();
    // Drops the events stored by the previous iteration.
    stored.erase(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(engine->overflows.load(), 3);
    if (overflows == 3) {
      EXPECT_EQ(State(*rt), "completed");
      EXPECT_EQ(Types(stored), (std::vector<std::string>{"user", "compact", "compact", "compact",
                                                         "assistant"}));
      EXPECT_TRUE(published.errors.empty());
    } else {
      ASSERT_EQ(published.errors.size(), 1u);
      // The final error wraps the model's overflow. base::As still finds the ContextOverflowError
      // through the wrapping.
      EXPECT_EQ(published.errors[0].Message(),
                "sdk/runtime/local: context overflow persisted after 3 compaction recoveries: "
                "model: context overflow: too big");
      EXPECT_NE(base::As<model::ContextOverflowError>(published.errors[0]), nullptr);
      EXPECT_EQ(State(*rt),
                "failed: sdk/runtime/local: context overflow persisted after 3 compaction "
                "recoveries: model: context overflow: too big");
      // The three checkpoints stay stored even though the turn failed.
      EXPECT_EQ(Types(stored),
                (std::vector<std::string>{"user", "compact", "compact", "compact"}));
    }
    // Checkpoints are stored, never published.
    for (const auto& event : published.events) EXPECT_NE(event.Type, "compact");
  }
}

TEST_F(TurnTest, OverflowWithoutCompactionAndOtherErrorsEndTheTurn) {
  StartSession("s1");
  auto rt = NewRuntime(Config());  // the default engine compacts nothing
  // A plain error, not a ContextOverflowError. With an engine that compacts nothing, it is
  // returned unchanged (SameAs) and the run is marked failed with its text.
  const base::Error overflow = base::Error::New("400: prompt is too long for this model");
  auto run = rt->Run(ctx_, Request("x", MakeAgent([&](auto, const auto& yield) {
                                     yield(session::Event{}, overflow);
                                   })));
  ASSERT_TRUE(run);
  const testing::Drained published = Drain(*run->Handle);
  ASSERT_EQ(published.errors.size(), 1u);
  EXPECT_TRUE(published.errors[0].SameAs(overflow));
  EXPECT_EQ(State(*rt), "failed: 400: prompt is too long for this model");
}

TEST_F(TurnTest, ACheckpointMadeBeforeTheTurnShapesThePrompt) {
  StartSession("s1");
  ASSERT_TRUE(sessions_->AppendEvent(ctx_, {.SessionRef = {.SessionID = "s1"},
                                            .Event = AssistantEvent("old")}));
  auto engine = std::make_shared<CompactingEngine>();
  // The first Prepare stores a checkpoint before the agent runs. The agent's context then starts
  // after that checkpoint.
  engine->compact_in_prepare = true;
  RuntimeConfig config = Config();
  config.Compactor = engine;
  auto rt = NewRuntime(config);
  std::vector<std::string> seen;
  // The agent only reads its context and yields nothing, so nothing beyond the user event is
  // published.
  auto run = rt->Run(ctx_, Request("new", MakeAgent([&](auto ctx, const auto&) {
                                     ctx->Events()->All()([&](session::Event event) {
                                       seen.push_back(session::EventTypeOf(event) + ":" +
                                                      session::EventText(event));
                                       return true;
                                     });
                                   })));
  ASSERT_TRUE(run);
  const testing::Drained published = Drain(*run->Handle);
  // The checkpoint is stored between the old history and the new user event.
  EXPECT_EQ(Types(Stored()), (std::vector<std::string>{"assistant", "compact", "user"}));
  // "old" is behind the checkpoint; the checkpoint has no replacement history.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "user:new");
  for (const auto& text : seen) EXPECT_NE(text, "assistant:old");
  // Only the user event is published; the checkpoint is not.
  ASSERT_EQ(published.events.size(), 1u);
  EXPECT_EQ(published.events[0].Type, "user");
}

TEST_F(TurnTest, CancellationInterruptsWithTheErrorsText) {
  StartSession("s1");
  auto rt = NewRuntime(Config());
  // The latch makes sure Cancel is called only after the agent is running. The agent then blocks
  // until its context is canceled and reports an error wrapping ctx->Err().
  base::Latch started;
  auto run = rt->Run(ctx_, Request("wait", MakeAgent([&](auto ctx, const auto& yield) {
                                     started.Set();
                                     ctx->Ctx().Wait();
                                     yield(session::Event{},
                                           base::Errorf("model call: %w", ctx->Err()));
                                   })));
  ASSERT_TRUE(run);
  started.Wait();
  run->Handle->Cancel();
  const testing::Drained published = Drain(*run->Handle);
  ASSERT_EQ(published.errors.size(), 1u);
  // A canceled turn ends "interrupted", not "failed", with the agent's error text. The user event
  // stays stored.
  EXPECT_EQ(State(*rt), "interrupted: model call: context canceled");
  EXPECT_EQ(Types(Stored()), std::vector<std::string>{"user"});  // kept
}

TEST_F(TurnTest, TheAgentIsBuiltFromTheSpec) {
  StartSession("s1");
  // Session state selects mode "careful", whose runtime policy mode "manual" ends up in the built
  // spec's metadata.
  ASSERT_TRUE(sessions_->ReplaceState(ctx_, {.SessionID = "s1"},
                                      J(R"({"plugin.current_mode_id":"careful"})")));
  auto factory = std::make_shared<testing::FuncFactory>();
  RuntimeConfig config = Config(factory);
  config.Assembly.Modes = {{.ID = "careful", .Runtime = {.PolicyMode = "manual"}}};
  auto rt = NewRuntime(config);
  auto tool = std::make_shared<tool::builtin::plan::Tool>();
  RunRequest request = Request("go");
  // The request-level Stream=true wins over the spec's false. The spec's Output mode is kept.
  request.Request = {.Stream = true};
  request.AgentSpec = {.Name = "main",
                       .Tools = {tool},
                       .Request = {.Stream = false, .Output = model::OutputSpec{.Mode = "json"}},
                       .Metadata = J(R"({"keep":1})")};
  auto run = rt->Run(ctx_, request);
  ASSERT_TRUE(run);
  Drain(*run->Handle);
  EXPECT_EQ(State(*rt), "completed");
  const auto specs = factory->specs();
  ASSERT_EQ(specs.size(), 1u);
  const runtime::AgentSpec& spec = specs[0];
  EXPECT_EQ(spec.Name, "main");
  EXPECT_EQ(spec.Request.Stream, std::optional<bool>(true));
  ASSERT_TRUE(spec.Request.Output);
  EXPECT_EQ(spec.Request.Output->Mode, "json");
  // The built spec's metadata is the caller's plus policy_mode.
  EXPECT_EQ(base::MustMarshal(base::SortKeys(spec.Metadata.Get())),
            R"({"keep":1,"policy_mode":"manual"})");
  // The caller's AgentSpec metadata is not changed by the run.
  EXPECT_EQ(base::MustMarshal(request.AgentSpec.Metadata.Get()), R"({"keep":1})");
  ASSERT_EQ(spec.Tools.size(), 2u);
  std::vector<std::string> names;
  for (const auto& t : spec.Tools) {
    // Every tool handed to the factory is wrapped in policyWrappedTool, including the
    // request_permissions tool appended after the spec's own.
    EXPECT_NE(std::dynamic_pointer_cast<policyWrappedTool>(t), nullptr);
    names.push_back(t->Definition().Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"PLAN", "request_permissions"}));
}

// Trimmed "manual" matches in any case. Other strings such as "Strict" pass through trimmed with
// their case kept. "full_access", blanks, non-strings and missing metadata all give "auto-review".
TEST_F(TurnTest, PolicyModeAndOptionsOfATurn) {
  auto rt = NewRuntime(Config());
  const struct {
    Json metadata;
    const char* want;
  } cases[] = {
      {J(R"({"policy_mode":"  MANUAL "})"), "manual"},
      {J(R"({"policy_mode":" Strict "})"), "Strict"},
      {J(R"({"policy_mode":"full_access"})"), "auto-review"},
      {J(R"({"policy_mode":" "})"), "auto-review"},
      {J(R"({"policy_mode":1})"), "auto-review"},
      {Json(), "auto-review"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt->policyMode({.Metadata = c.metadata}), c.want) << c.metadata.dump();
  }

  session::Session session;
  // The session CWD is trimmed to become WorkspaceRoot "/w".
  session.CWD = " /w ";
  const runtime::AgentSpec spec{
      .Metadata = J(R"({"policy_extra_read_roots":["/a ", " ", 3, "/b"],
                        "policy_extra_write_roots":"/not-a-list"})")};
  // modeOptionsFromSession reads TMPDIR, so the value is saved and restored to keep other tests
  // unaffected. Unset gives "/tmp"; a set value is used as given, blanks included.
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_value = saved ? saved : "";
  ::unsetenv("TMPDIR");
  policy::ModeOptions options = modeOptionsFromSession(session, spec);
  EXPECT_EQ(options.TempRoot, "/tmp");
  ::setenv("TMPDIR", "/scratch/ ", 1);
  EXPECT_EQ(modeOptionsFromSession(session, spec).TempRoot, "/scratch/ ");
  if (saved) {
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(options.WorkspaceRoot, "/w");
  EXPECT_EQ(options.ExtraReadRoots, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(options.ExtraWriteRoots.empty());
  // Starts true to show that the call sets found to false when the value is not a list.
  bool found = true;
  EXPECT_TRUE(stringSliceMetadata(spec.Metadata, "policy_extra_write_roots", &found).empty());
  EXPECT_FALSE(found);
}

// normalizeEvent trims the turn and session IDs, derives the type, visibility, text, protocol
// update, scope and actor, and leaves ID and Time empty.
TEST(TurnEventsTest, NormalizeEvent) {
  session::Session session;
  session.SessionID = " s1 ";
  session.Controller = {.Kind = "kernel", .ControllerID = "kernel-1", .EpochID = "e1"};

  // An assistant message: everything is derived.
  session::Event assistant;
  assistant.Message = model::NewTextMessage(model::kRoleAssistant, "hello");
  session::Event got = normalizeEvent(" turn-1 ", assistant, session);
  EXPECT_EQ(got.Type, "assistant");
  EXPECT_EQ(got.Visibility, "canonical");
  EXPECT_EQ(got.Text, "hello");
  EXPECT_EQ(got.SessionID, "s1");
  ASSERT_TRUE(got.Protocol && got.Protocol->Update);
  EXPECT_EQ(got.Protocol->Update->SessionUpdate, "agent_message_chunk");
  EXPECT_EQ(base::MustMarshal(got.Protocol->Update->Content.Get()), R"({"type":"text","text":"hello"})");
  EXPECT_EQ(got.Scope, (session::EventScope{
                           .TurnID = "turn-1",
                           .Controller = {.Kind = "kernel", .ID = "kernel-1", .EpochID = "e1"}}));
  EXPECT_EQ(got.Actor, (session::ActorRef{.Kind = "controller"}));
  EXPECT_TRUE(got.ID.empty());
  EXPECT_TRUE(got.Time.IsZero());

  // An assistant update without content keeps its kind and gets the text.
  assistant.Protocol = session::EventProtocol{
      .Update = session::ProtocolUpdate{.SessionUpdate = "agent_thought_chunk"}};
  got = normalizeEvent("t", assistant, session);
  EXPECT_EQ(got.Protocol->Update->SessionUpdate, "agent_thought_chunk");
  EXPECT_EQ(got.Protocol->Update->Content->at("text"), "hello");

  // A user update is always a user chunk; other types keep their payload.
  session::Event user;
  user.Type = "user";
  user.Text = "hi";
  user.Protocol = session::EventProtocol{.Update = session::ProtocolUpdate{.SessionUpdate = "x"}};
  got = normalizeEvent("t", user, session);
  EXPECT_EQ(got.Protocol->Update->SessionUpdate, "user_message_chunk");
  EXPECT_EQ(got.Actor, (session::ActorRef{.Kind = "user", .Name = "user"}));

  session::Event notice;
  notice.Type = "notice";
  notice.Visibility = "ui_only";
  notice.Scope = session::EventScope{.TurnID = "own", .Source = "x"};
  // The event's own scope and visibility are kept. With an empty session, the controller kind
  // still defaults to "kernel". Notices get no protocol update and are attributed to the runtime.
  got = normalizeEvent("t", notice, {});
  EXPECT_FALSE(got.Protocol);
  EXPECT_EQ(got.Visibility, "ui_only");
  EXPECT_EQ(got.Scope->TurnID, "own");
  EXPECT_EQ(got.Scope->Controller.Kind, "kernel");  // no binding: the kernel
  EXPECT_EQ(got.Actor, (session::ActorRef{.Kind = "system", .Name = "runtime"}));

  const session::Event result = ToolResultEvent(" PLAN ", "{}");
  // The tool name is trimmed into the actor. A result with no message gets a tool actor with no
  // name.
  EXPECT_EQ(defaultActorForEvent(result), (session::ActorRef{.Kind = "tool", .Name = "PLAN"}));
  session::Event bare_result;
  bare_result.Type = "tool_result";
  EXPECT_EQ(defaultActorForEvent(bare_result), (session::ActorRef{.Kind = "tool"}));
}

TEST(TurnEventsTest, BuildUserEvent) {
  session::Session session;
  session.Controller.ControllerID = "k";
  // Whitespace-only text with no attachments yields no event. Otherwise the text and turn ID are
  // trimmed.
  EXPECT_FALSE(buildUserEvent("t", "  \t", {}, session));
  auto event = buildUserEvent(" t ", "  hi there ", {}, session);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Type, "user");
  EXPECT_EQ(event->Text, "hi there");
  EXPECT_EQ(event->Scope->TurnID, "t");
  EXPECT_EQ(event->Scope->Controller, (session::ControllerRef{.Kind = "kernel", .ID = "k"}));
  EXPECT_EQ(base::MustMarshal(event->Protocol->Update->Content.Get()),
            R"({"type":"text","text":"hi there"})");
  // An image alone still makes an event, with no text content.
  auto image = buildUserEvent("t", "", {{.Type = "image", .MimeType = "image/png", .Data = "AA=="}},
                              session);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->Text.empty());
  EXPECT_EQ(image->Protocol->Update->SessionUpdate, "user_message_chunk");
  EXPECT_TRUE(image->Protocol->Update->Content.IsAbsent());
}

TEST(TurnEventsTest, PlanEntriesFromEvent) {
  const struct {
    const char* name;
    session::Event event;
    bool is_plan;
    std::vector<tool::builtin::plan::Entry> entries;
    const char* explanation;
  } cases[] = {
      {"two valid entries and one without status",
       ToolResultEvent("PLAN", R"({"entries":[{"content":" a ","status":" pending "},
          {"content":"b","status":"completed"},{"content":"c"},{"content":"d","status":3},"e"],
          "explanation":" why "})"),
       true, {{"a", "pending"}, {"b", "completed"}}, "why"},
      {"lower case name with blanks", ToolResultEvent(" plan ", R"({"entries":[]})"), true, {}, ""},
      {"explanation as a number", ToolResultEvent("PLAN", R"({"explanation":12})"), true, {}, "12"},
      {"undecodable payload", ToolResultEvent("PLAN", "not json"), true, {}, ""},
      {"a failed call is not a plan", ToolResultEvent("PLAN", R"({"error":"x"})", true), false, {},
       ""},
      {"another tool", ToolResultEvent("BASH", R"({"entries":[]})"), false, {}, ""},
      {"no message", AssistantEvent(""), false, {}, ""},
  };
  for (const auto& c : cases) {
    const auto got = planEntriesFromEvent(c.event);
    ASSERT_EQ(got.has_value(), c.is_plan) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->entries, c.entries) << c.name;
    EXPECT_EQ(got->explanation, c.explanation) << c.name;
  }
  // Empty entries map to a null state value and an empty protocol list. stringValue gives "" for a
  // null pointer and for a null Json.
  EXPECT_TRUE(entriesToState({}).is_null());
  EXPECT_TRUE(entriesToProtocol({}).empty());
  EXPECT_EQ(stringValue(nullptr), "");
  const Json null_value;
  EXPECT_EQ(stringValue(&null_value), "");
}

// A lower-case "plan" result with an empty entry list still produces a plan event. The plan event
// has no entries, and the stored state records entries as null.
TEST_F(TurnTest, APlanResultWithoutEntriesStoresNull) {
  StartSession("s1");
  auto rt = NewRuntime(Config());
  auto run = rt->Run(ctx_, Request("", MakeAgent([](auto, const auto& yield) {
                                     yield(ToolResultEvent("plan", R"({"entries":[]})"),
                                           base::Error());
                                   })));
  ASSERT_TRUE(run);
  const testing::Drained published = Drain(*run->Handle);
  ASSERT_EQ(Types(published.events), (std::vector<std::string>{"tool_result", "plan"}));
  EXPECT_TRUE(published.events[1].Protocol->Update->Entries.empty());
  EXPECT_EQ(base::SortKeys(StoredState().at("plan")),
            base::SortKeys(J(R"({"version":1,"entries":null,"explanation":""})")));
}

// An empty error is not an overflow. A ContextOverflowError anywhere in the wrap chain is, and so
// are messages containing any of the listed phrases, whatever their case. An unrelated message
// like "rate limited" is not.
TEST(OverflowErrorTest, Detection) {
  EXPECT_FALSE(isCompactionOverflowError({}));
  EXPECT_TRUE(isCompactionOverflowError(
      base::Errorf("turn: %w", model::NewContextOverflowError(base::Error()))));
  for (const char* text : {"Context Length exceeded", "maximum context reached", "Too many tokens",
                           "input is too long", "token limit", "max context", "CONTEXT WINDOW",
                           "context overflow"}) {
    EXPECT_TRUE(isCompactionOverflowError(base::Error::New(text))) << text;
  }
  EXPECT_FALSE(isCompactionOverflowError(base::Error::New("rate limited")));
}

TEST(PendingEventsTest, OnlyMainInvocationEventsCount) {
  session::Event visible = AssistantEvent("a");
  session::Event hidden = AssistantEvent("b");
  hidden.Visibility = "ui_only";
  // A null pointer and a ui_only event give no pending events; a visible event gives one.
  EXPECT_EQ(pendingEventsForCompaction(nullptr).size(), 0u);
  EXPECT_EQ(pendingEventsForCompaction(&hidden).size(), 0u);
  EXPECT_EQ(pendingEventsForCompaction(&visible).size(), 1u);
  // ui_only events are dropped from the main invocation events, so two of the three remain.
  EXPECT_EQ(mainInvocationEvents(session::ShareEvents({visible, hidden, visible})).size(), 2u);
  // One prompt event plus a pending pair that includes a ui_only event gives two events. With no
  // pending events, the prompt events come back at their own size.
  EXPECT_EQ(promptEventsWithPending(session::ShareEvents({visible}),
                                    session::ShareEvents({hidden, visible}))
                .size(),
            2u);
  EXPECT_EQ(promptEventsWithPending(session::ShareEvents({visible}), {}).size(), 1u);
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
