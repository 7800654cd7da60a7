// What a kernel turn hands the model, over a table of stored sessions: the
// instructions and messages of every model call of the turn (a checkpoint's
// summary request included), compared with testdata/turn_prompts.json. How
// the history is read (from the store's file or from memory, shared or
// copied) must never change a byte of it.
//
// NUVREL_UPDATE_GOLDEN=1 rewrites the file from what the code sends now.

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/strfmt/strfmt.h"
#include "sdk/compact/compact.h"
#include "sdk/model/model.h"
#include "sdk/policy/policy.h"
#include "sdk/runtime/agents/chat/chat.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/testing_test.h"
#include "sdk/session/service.h"
#include "tests/support/scripted_llm.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using testsupport::ScriptedLLM;
using testsupport::ScriptedRound;
using testsupport::TextRound;
using testsupport::ToolCallRound;

// Every case runs against this reference. StartSession asks for "s1" as its preferred ID, so the
// runs and the seeded events point at the same session.
const session::SessionRef kRef{.AppName = "app", .UserID = "u", .SessionID = "s1"};

// Forwards to a store but answers the event reads from the completed events
// it appended, messages and texts included, as a service that keeps its
// sessions in memory does.
class InMemoryEvents final : public session::Service {
 public:
  explicit InMemoryEvents(std::shared_ptr<session::Service> inner) : inner_(std::move(inner)) {}

  // Appends through the inner store first, then keeps a copy of each successful, non-transient
  // event exactly as the store returned it. Later reads are answered from those copies.
  base::Result<session::Event> AppendEvent(const base::Context& ctx,
                                           const session::AppendEventRequest& req) override {
    auto stored = inner_->AppendEvent(ctx, req);
    std::lock_guard lk(mu_);
    if (stored && !session::IsTransient(*stored)) events_.push_back(*stored);
    return stored;
  }
  // Events are served from memory, filtered by the request's limit and its transient flag; the
  // inner store is not read.
  base::Result<std::vector<session::Event>> Events(const base::Context&,
                                                   const session::EventsRequest& req) override {
    std::lock_guard lk(mu_);
    return session::FilterEvents(events_, req.Limit, req.IncludeTransient);
  }
  base::Result<session::LoadedSession> LoadSession(
      const base::Context& ctx, const session::LoadSessionRequest& req) override {
    // Session metadata comes from the inner store, but its events are replaced with the ones held
    // in memory.
    auto loaded = inner_->LoadSession(ctx, req);
    if (!loaded) return loaded;
    std::lock_guard lk(mu_);
    loaded->Events = session::FilterEvents(events_, req.Limit, req.IncludeTransient);
    return loaded;
  }
  base::Result<session::Session> BindController(
      const base::Context& ctx, const session::BindControllerRequest& req) override {
    return inner_->BindController(ctx, req);
  }
  base::Result<session::SessionList> ListSessions(
      const base::Context& ctx, const session::ListSessionsRequest& req) override {
    return inner_->ListSessions(ctx, req);
  }
  base::Result<session::Session> PutParticipant(
      const base::Context& ctx, const session::PutParticipantRequest& req) override {
    return inner_->PutParticipant(ctx, req);
  }
  base::Result<session::Session> RemoveParticipant(
      const base::Context& ctx, const session::RemoveParticipantRequest& req) override {
    return inner_->RemoveParticipant(ctx, req);
  }
  base::Status ReplaceState(const base::Context& ctx, const session::SessionRef& ref,
                            const Json& state) override {
    return inner_->ReplaceState(ctx, ref, state);
  }
  base::Result<session::Session> Session(const base::Context& ctx,
                                         const session::SessionRef& ref) override {
    return inner_->Session(ctx, ref);
  }
  base::Result<Json> SnapshotState(const base::Context& ctx,
                                   const session::SessionRef& ref) override {
    return inner_->SnapshotState(ctx, ref);
  }
  base::Result<session::Session> StartSession(const base::Context& ctx,
                                              const session::StartSessionRequest& req) override {
    return inner_->StartSession(ctx, req);
  }
  base::Status UpdateState(const base::Context& ctx, const session::SessionRef& ref,
                           const session::StateUpdateFunc& fn) override {
    return inner_->UpdateState(ctx, ref, fn);
  }

 private:
  std::shared_ptr<session::Service> inner_;
  // Guards `events_`, which appends and reads may reach at the same time.
  std::mutex mu_;
  std::vector<session::Event> events_;
};

class NoopTool final : public tool::Tool {
 public:
  base::Result<tool::Result> Call(const base::Context&, const tool::Call& call) override {
    // The result carries only an ok marker in Meta and no content, so the tool result in the
    // prompt is the same for every call.
    return tool::Result{.ID = call.ID, .Name = "NOOP", .Meta = Json{{"ok", true}}};
  }
  tool::Definition Definition() const override {
    return {.Name = "NOOP", .Description = "Does nothing."};
  }
};

// The usual turn: one call of the tool, then an answer.
std::vector<ScriptedRound> ToolThenAnswer(const std::string& answer) {
  // The call ID comes from the answer, so "first" gives "call-first". The second round answers
  // with text and reports 45 total tokens.
  return {ToolCallRound("", {{.ID = "call-" + answer, .Name = "NOOP", .Args = R"({"n":1})"}}),
          TextRound(answer, {.PromptTokens = 40, .CompletionTokens = 5, .TotalTokens = 45})};
}

session::Event Text(const char* type, std::string text) {
  session::Event e;
  e.Type = type;
  // Only user events get the user role; every other type, including system and compact, gets the
  // assistant role.
  e.Message = model::NewTextMessage(
      e.Type == session::kEventTypeUser ? model::kRoleUser : model::kRoleAssistant, text);
  e.Text = std::move(text);
  return e;
}

// An event of a participant of the session.
session::Event Participant(session::Event e, std::string id, std::string role) {
  // Any earlier scope is replaced. The participant ID and role vary, but the actor is always a
  // participant named "helper".
  e.Scope = session::EventScope{
      .Participant = {.ID = std::move(id), .Kind = "acp", .Role = std::move(role)}};
  e.Actor = {.Kind = "participant", .Name = "helper"};
  return e;
}

session::Event WithVisibility(session::Event e, const char* visibility) {
  e.Visibility = visibility;
  return e;
}

// Builds a compact event whose message is cleared, so only its Text and Meta carry the checkpoint;
// the data marks it as summarizing through "event-2".
session::Event Checkpoint(std::vector<std::string> retained, std::vector<session::Event> history) {
  compact::CompactEventData data{.Revision = 1,
                                 .SummarizedThroughID = "event-2",
                                 .Generator = compact::kGeneratorModelMarkdown,
                                 .Trigger = compact::kTriggerManual,
                                 .RetainedUserInputs = std::move(retained),
                                 .ReplacementHistory = std::move(history)};
  session::Event e = Text(session::kEventTypeCompact, "CONTEXT CHECKPOINT\n- Objective: ship it");
  e.Message.reset();
  Json meta = Json::object();
  meta[compact::kMetaKey] = compact::CompactEventDataValue(data);
  e.Meta = std::move(meta);
  return e;
}

struct Case {
  std::string name{};
  std::vector<std::string> earlier_turns{};  // run before, each a tool call and an answer
  std::vector<session::Event> seeded{};      // appended after the earlier turns
  std::vector<ScriptedRound> rounds{};       // of the recorded turn
  CompactionConfig compaction{};
  // Passed to the scripted model of the recorded turn only; the auto_compaction case is the only
  // one that sets it, to 600.
  std::int64_t window = 0;
  std::vector<session::ParticipantBinding> participants{};
};

std::vector<Case> Cases() {
  // Two 900-character inputs make the earlier history large next to the 600-token window, so the
  // recorded turn has something to compact.
  const std::string long_text(900, 'x');
  return {
      {.name = "fresh", .rounds = ToolThenAnswer("first")},
      {.name = "dialogue",
       .earlier_turns = {"  list the files ", "and now the tests"},
       .rounds = ToolThenAnswer("third")},
      {.name = "hidden_kinds",
       .earlier_turns = {"start"},
       .seeded = {WithVisibility(Text(session::kEventTypeAssistant, "mirrored"),
                                 session::kVisibilityMirror),
                  [] {
                    // A notice with no type or text set, to test how an event with only a notice
                    // is treated.
                    session::Event notice;
                    notice.Notice = session::EventNotice{.Level = "warn", .Text = "careful"};
                    return notice;
                  }(),
                  Text(session::kEventTypeSystem, "note: the system speaks"),
                  Text(session::kEventTypeAssistant, "   padded answer   ")},
       .rounds = ToolThenAnswer("fine")},
      {.name = "participants",
       .earlier_turns = {"hello"},
       .seeded = {Participant(Text(session::kEventTypeUser, "what do you think?"), "p1",
                              session::kParticipantSidecar),
                  Participant(Text(session::kEventTypeAssistant, "looks right"), "p1",
                              session::kParticipantSidecar),
                  Participant(Text(session::kEventTypeAssistant, "delegated work"), "p2",
                              session::kParticipantDelegated),
                  Participant(Text(session::kEventTypeUser, "unbound"), "p3",
                              session::kParticipantSidecar)},
       .rounds = ToolThenAnswer("noted"),
       .participants = {{.ID = "p1",
                         .Kind = "acp",
                         .Role = session::kParticipantSidecar,
                         .AgentName = "Code Reviewer",
                         .Label = "@rev"}}},
      {.name = "checkpoint_replacement",
       .earlier_turns = {"old work"},
       .seeded = {Checkpoint({"keep this"}, {Text(session::kEventTypeUser, "replayed input"),
                                             Text(session::kEventTypeAssistant, "summary")}),
                  Text(session::kEventTypeUser, "after the checkpoint")},
       .rounds = ToolThenAnswer("continued")},
      {.name = "checkpoint_retained",
       .earlier_turns = {"old work"},
       .seeded = {Checkpoint({"keep this", "and this"}, {})},
       .rounds = ToolThenAnswer("continued")},
      {.name = "auto_compaction",
       .earlier_turns = {"objective: build the parser " + long_text, "next: " + long_text},
       .rounds =
           [] {
             // The first scripted answer is a checkpoint summary, used by the summary request the
             // compaction makes before the tool call and the answer.
             std::vector<ScriptedRound> rounds{
                 TextRound("CONTEXT CHECKPOINT\n- Objective: build the parser\nWork so far.")};
             for (auto& r : ToolThenAnswer("compacted")) rounds.push_back(std::move(r));
             return rounds;
           }(),
       .compaction = {.Enabled = true, .WatermarkRatio = 0.1, .ForceWatermarkRatio = 0.2},
       .window = 600},
  };
}

// Runs one turn of `input` with the model to its end.
void RunTurn(Runtime& rt, const std::shared_ptr<model::LLM>& llm, const std::string& input) {
  // Each turn uses a new agent spec named "main" with the NOOP tool, and only the model changes.
  RunRequest request{.SessionRef = kRef, .Input = input};
  request.AgentSpec = {.Name = "main", .Model = llm, .Tools = {std::make_shared<NoopTool>()}};
  auto run = rt.Run(base::Context(), request);
  ASSERT_TRUE(run) << run.error().Message();
  // Drains the run handle, then reports each published error as a non-fatal failure prefixed with
  // the input.
  const testing::Drained drained = testing::Drain(*run->Handle);
  for (const base::Error& err : drained.errors) ADD_FAILURE() << input << ": " << err.Message();
}

// Only instructions and messages are recorded, so other request fields never affect the
// comparison.
Json RequestJson(const model::Request& request) {
  Json out = Json::object();
  Json instructions = Json::array();
  for (const model::Part& part : request.Instructions) instructions.push_back(model::ToJson(part));
  Json messages = Json::array();
  for (const model::Message& message : request.Messages) messages.push_back(model::ToJson(message));
  out["instructions"] = std::move(instructions);
  out["messages"] = std::move(messages);
  return out;
}

// The requests of the case's last turn, over the file store alone or with
// the events read from memory.
Json RecordCase(const Case& c, bool in_memory) {
  // Each recording gets its own temporary directory and store, so the file and memory runs of a
  // case share nothing.
  base::testkit::TempDir dir;
  // The store and the runtime share one fake clock starting at testing::kStart, which keeps stored
  // times the same from run to run.
  auto clock = std::make_shared<base::FakeClock>(testing::kStart);
  std::shared_ptr<session::Service> sessions =
      session::file::NewService(session::file::NewStore(dir.path(), nullptr, nullptr, clock));
  if (in_memory) sessions = std::make_shared<InMemoryEvents>(sessions);
  const base::Context ctx;
  auto started = sessions->StartSession(ctx, {.AppName = kRef.AppName,
                                              .UserID = kRef.UserID,
                                              .Workspace = {.CWD = "/w"},
                                              .PreferredSessionID = kRef.SessionID});
  EXPECT_TRUE(started) << started.error().Message();
  for (const session::ParticipantBinding& p : c.participants) {
    EXPECT_TRUE(sessions->PutParticipant(ctx, {.SessionRef = kRef, .Binding = p}));
  }
  // A mode that allows every call: the prompts are the subject, not the policy.
  auto policies = policy::NewMemory({std::make_shared<policy::NamedMode>("auto-review", nullptr)});
  auto rt = New({.Sessions = sessions,
                 .AgentFactory = std::make_shared<runtime::agents::chat::Factory>(),
                 .Clock = clock,
                 .Compaction = c.compaction,
                 .Policies = *policies});
  EXPECT_TRUE(rt) << rt.error().Message();
  if (!rt) return Json();

  const testsupport::ScriptedLLMOptions options{.ContextWindowTokens = c.window};
  // Each earlier turn gets its own scripted model answering "answer 0", "answer 1" and so on, and
  // the clock moves one second between turns.
  for (std::size_t i = 0; i < c.earlier_turns.size(); ++i) {
    auto llm = std::make_shared<ScriptedLLM>(ToolThenAnswer(base::Sprintf("answer %d", i)));
    RunTurn(**rt, llm, c.earlier_turns[i]);
    clock->Advance(std::chrono::seconds(1));
  }
  for (const session::Event& e : c.seeded) {
    // Seeded events go straight to the store and are not passed through the runtime's
    // normalization.
    auto stored = sessions->AppendEvent(ctx, {.SessionRef = kRef, .Event = e});
    EXPECT_TRUE(stored) << stored.error().Message();
  }
  auto llm = std::make_shared<ScriptedLLM>(c.rounds, options);
  // Only this model's requests are recorded, so the earlier turns shape the history but are not
  // themselves compared.
  RunTurn(**rt, llm, "Next step, please.");
  Json out = Json::array();
  for (const model::Request& request : llm->Requests()) out.push_back(RequestJson(request));
  return out;
}

std::string GoldenPath() {
  return std::string(NUVREL_TESTDATA_DIR) + "/turn_prompts.json";
}

TEST(TurnPromptTest, TheModelIsSentWhatTheStoredSessionsHold) {
  Json got = Json::object();
  for (const Case& c : Cases()) {
    // Each case is recorded twice, under "name/file" and "name/memory", and the golden file holds
    // both.
    got[c.name + "/file"] = RecordCase(c, false);
    got[c.name + "/memory"] = RecordCase(c, true);
  }
  const std::string text = *base::MarshalIndent(got) + "\n";
  // The file is rewritten only when the variable starts with '1'; after rewriting, the test is
  // skipped instead of comparing.
  if (const char* update = std::getenv("NUVREL_UPDATE_GOLDEN"); update && *update == '1') {
    ASSERT_TRUE(base::WriteFile(GoldenPath(), text, 0644));
    GTEST_SKIP() << "rewrote " << GoldenPath();
  }
  auto want = base::ReadFile(GoldenPath());
  ASSERT_TRUE(want) << want.error().Message();
  auto parsed = base::Parse(*want);
  ASSERT_TRUE(parsed);
  // Each golden key must exist in the output and match it as marshaled text. The size check that
  // follows catches cases that are present in the output but missing from the file.
  for (const auto& [name, requests] : parsed->items()) {
    ASSERT_TRUE(got.contains(name)) << name;
    EXPECT_EQ(base::MustMarshal(got[name]), base::MustMarshal(requests)) << name;
  }
  EXPECT_EQ(got.size(), parsed->size());
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
