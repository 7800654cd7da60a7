/*
 * Tests the control plane at three levels. The first is the continuity cursors, whether built by
 * one fold over events or kept by continuityCursors across reads. The second is the control-plane
 * state and its JSON forms. The third is the gateway's operations, run against ControlRuntime, a
 * scripted runtime that also answers as a control plane. ControlPlaneTest builds on TurnFixture:
 * Fresh installs a new ControlRuntime, and the next gw() builds a gateway over it. Participant
 * prompts run on participant_runner_, while ordinary turns use the fixture's runner_.
 */
#include "gateway/core/control_plane.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "gateway/core/continuity.h"
#include "gateway/core/turn_test_support.h"

namespace nuvrel::gateway::core {
namespace {

using base::Json;
using testfakes::CodeOf;
using testfakes::RunStep;
namespace session = sdk::session;
namespace runtime = sdk::runtime;

// ---------------------------------------------------------------------------
// Building the state

session::Event Scoped(std::string id, std::string epoch, std::string participant,
                      std::string acp_session = "", std::string acp_type = "") {
  // Blank arguments leave that part of the scope blank. Every event built here has type
  // "assistant".
  session::EventScope scope;
  scope.Controller.EpochID = std::move(epoch);
  scope.Participant.ID = std::move(participant);
  scope.ACP.SessionID = std::move(acp_session);
  scope.ACP.EventType = std::move(acp_type);
  return session::Event{.ID = std::move(id), .Type = "assistant", .Scope = std::move(scope)};
}

TEST(ContinuityStateTest, EachCursorIsTheLatestMatchingEvent) {
  struct Case {
    std::string name;
    std::string header_epoch;
    std::vector<session::Event> events;
    ContinuityState want;
  };
  // For "the epoch is compared trimmed", the header's " E1 " trims to E1, which matches e1 and "
  // E1" (e3) but not E0 or E2. That gives ControllerCursor e3 and LastEventCursor e4. An event
  // whose id is only blanks moves no cursor at all, not even the last one. For the ACP projection,
  // the id is kept as stored while the session id and event type are trimmed. An event with a
  // blank ACP session does not count, even when it has a type.
  const std::vector<Case> cases = {
      {"no events", "E1", {}, {}},
      {"a session without an epoch has no controller cursor",
       "",
       {Scoped("e1", "E1", ""), Scoped("e2", "E1", "")},
       {.LastEventCursor = "e2"}},
      {"the epoch is compared trimmed",
       " E1 ",
       {Scoped("e1", "E1", ""), Scoped("e2", "E0", ""), Scoped("e3", " E1", ""),
        Scoped("e4", "E2", "")},
       {.LastEventCursor = "e4", .ControllerCursor = "e3"}},
      {"participants p1, p2, then p1 again",
       "",
       {Scoped("e1", "", "p1"), Scoped("e2", "", " p2 "), Scoped("e3", "", "p1")},
       {.LastEventCursor = "e3", .ParticipantCursors = {{"p1", "e3"}, {"p2", "e2"}}}},
      {"an event whose id is blanks counts for nothing",
       "E1",
       {Scoped("e1", "E1", "p1", "acp-1", "agent_message_chunk"),
        Scoped("  ", "E1", "p2", "acp-2", "tool_call")},
       {.LastEventCursor = "e1",
        .ControllerCursor = "e1",
        .ParticipantCursors = {{"p1", "e1"}},
        .ACPProjection = {.Cursor = "e1",
                          .SessionID = "acp-1",
                          .EventType = "agent_message_chunk"}}},
      {"the latest ACP-scoped event, ids kept untrimmed",
       "",
       {Scoped("e1", "", "", "acp-1", "x"), Scoped(" e2 ", "", "", " acp-2 ", " plan "),
        Scoped("e3", "", "", "", "ignored")},
       {.LastEventCursor = "e3",
        .ACPProjection = {.Cursor = " e2 ", .SessionID = "acp-2", .EventType = "plan"}}},
      {"events without a scope move only the last cursor",
       "E1",
       {Scoped("e1", "E1", ""), session::Event{.ID = "e2", .Type = "user"}},
       {.LastEventCursor = "e2", .ControllerCursor = "e1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session::Session header;
    header.Controller.EpochID = c.header_epoch;
    // Each case folds its own plain events from scratch against a header carrying only the case's
    // epoch.
    EXPECT_EQ(buildContinuityState(header, c.events), c.want);
  }
}

// The cursors kept between reads are, read after read, those of the whole
// history: grown, unchanged, copied, cut, rewritten, under another epoch, of
// another session or with transient events.
TEST(ContinuityStateTest, KeptCursorsAreThoseOfTheWholeHistory) {
  // The history mixes two epochs, an unscoped event, a padded participant id and a final event
  // whose id is blanks. Each kind of change below therefore touches a different cursor.
  const std::vector<session::SharedEvent> history = session::ShareEvents({
      Scoped("e1", "E1", "p1"),
      Scoped("e2", "E1", "", "acp-1", "agent_message_chunk"),
      Scoped("e3", "E2", "p2"),
      session::Event{.ID = "e4", .Type = "user"},
      Scoped("e5", "E1", " p1 ", "acp-2", "tool_call"),
      Scoped("  ", "E1", "p3"),
  });
  // A prefix shares the very same event pointers as the history, so the steps below can tell a
  // grown list from a copied one.
  auto first = [&](std::size_t n) {
    return std::vector<session::SharedEvent>(history.begin(),
                                             history.begin() + static_cast<std::ptrdiff_t>(n));
  };
  // Keeps the same length and the same last id, e4, but puts a new event with a different epoch
  // and participant into the last slot. The kept cursors must notice the change.
  std::vector<session::SharedEvent> rewritten = first(4);
  rewritten.back() = session::ShareEvent(Scoped("e4", "E2", "p9"));
  auto header = [](std::string id, std::string epoch) {
    session::Session h;
    h.AppName = "nuvrel";
    h.SessionID = std::move(id);
    h.Controller.EpochID = std::move(epoch);
    return h;
  };

  struct Step {
    std::string name;
    session::Session header;
    std::vector<session::SharedEvent> events;
    bool transient = false;
  };
  std::vector<Step> steps;
  // Steps for prefixes of length zero through six of one session under epoch E1, so the kept
  // cursors grow one event at a time.
  for (std::size_t n = 0; n <= history.size(); ++n) {
    steps.push_back({std::to_string(n) + " events", header("s1", "E1"), first(n)});
  }
  // Order matters here, because one continuityCursors carries state across all steps. The steps
  // are: an unchanged repeat; equal copies behind new pointers; a padded epoch change; a cut to
  // three events; regrowth; a rewritten last event; another session; the first session again with
  // transient events read; then without them.
  steps.insert(steps.end(),
               {
                   {"nothing new", header("s1", "E1"), history},
                   {"copies of the same events", header("s1", "E1"),
                    session::ShareEvents(session::CloneEvents(history))},
                   {"another epoch", header("s1", " E2 "), history},
                   {"cut", header("s1", "E2"), first(3)},
                   {"grown", header("s1", "E2"), first(4)},
                   {"as long, the last event rewritten", header("s1", "E2"), rewritten},
                   {"another session", header("s2", "E1"), first(2)},
                   {"the first session with its transient events", header("s1", "E2"), history,
                    true},
                   {"and without", header("s1", "E2"), first(5)},
               });
  // One kept state is shared by every step, and each of its reads must equal a fresh fold over
  // that step's whole list.
  continuityCursors kept;
  for (const Step& step : steps) {
    std::vector<session::Event> events;
    // Copies the shared events into plain ones, so the expected state comes from the one-shot fold
    // with nothing kept.
    for (const session::SharedEvent& e : step.events) events.push_back(*e);
    EXPECT_EQ(kept.Read(step.header, step.events, step.transient),
              buildContinuityState(step.header, events))
        << step.name;
  }
}

// A read with nothing new does not walk the events: had it walked them, it
// would have seen the older events swapped behind the same last one. A new
// event is read alone.
TEST(ContinuityStateTest, AReadFoldsOnlyTheEventsStoredSinceTheLast) {
  session::Session header;
  header.SessionID = "s1";
  header.Controller.EpochID = "E1";
  std::vector<session::SharedEvent> events =
      session::ShareEvents({Scoped("e1", "E1", "p1"), Scoped("e2", "", "")});
  continuityCursors kept;
  // The first read folds both events, giving p1 the cursor e1.
  const ContinuityState first = kept.Read(header, events, false);
  EXPECT_EQ(first.ParticipantCursors.at("p1"), "e1");

  // Swaps the first event for a different one but leaves the count and the last event as they
  // were. The unchanged result shows that the read walked nothing.
  events[0] = session::ShareEvent(Scoped("swapped", "E1", "p2"));
  EXPECT_EQ(kept.Read(header, events, false), first);
  // Only e3 is new and folded. So p1 keeps e1 rather than the swapped event's p2, p3 gains e3, and
  // ControllerCursor stays e1, because e3 carries no epoch.
  events.push_back(session::ShareEvent(Scoped("e3", "", "p3")));
  const ContinuityState grown = kept.Read(header, events, false);
  EXPECT_EQ(grown.ParticipantCursors,
            (std::map<std::string, std::string>{{"p1", "e1"}, {"p3", "e3"}}));
  EXPECT_EQ(grown.ControllerCursor, "e1");
  EXPECT_EQ(grown.LastEventCursor, "e3");
}

TEST(ControlPlaneStateTest, ActiveTurnFollowsTheRuntimesRecord) {
  struct Case {
    std::string name;
    runtime::RunState run;
    bool want;
  };
  // "the status is compared exactly": "Running" with no run id and no approval is not active. "an
  // active run id": a completed status still counts as active while ActiveRunID is set.
  for (const Case& c : std::vector<Case>{
           {"never run", {}, false},
           {"running without an active run id", {.Status = "running"}, true},
           {"an active run id", {.Status = "completed", .ActiveRunID = "r1"}, true},
           {"waiting for approval", {.Status = "idle", .WaitingApproval = true}, true},
           {"the status is compared exactly", {.Status = "Running"}, false},
           {"completed", {.Status = "completed", .LastError = "boom"}, false},
       }) {
    SCOPED_TRACE(c.name);
    // An empty header and no events, so only the run state decides. The run state itself must come
    // back unchanged.
    ControlPlaneState state = buildControlPlaneState(session::Session{}, {}, c.run);
    EXPECT_EQ(state.HasActiveTurn, c.want);
    EXPECT_EQ(state.RunState, c.run);
  }
}

TEST(ControlPlaneStateTest, CopiesTheHeadersBindingsInOrder) {
  session::Session header;
  header.SessionID = "s1";
  header.AppName = "app";
  header.Controller = {.Kind = "acp",
                       .ControllerID = "c1",
                       .AgentName = "codex",
                       .Label = "Codex",
                       .EpochID = "E1",
                       .RemoteSessionID = "remote",
                       .ContextSyncSeq = 7,
                       .AttachedAt = base::Time::FromUnix(100, 0),
                       .Source = "handoff"};
  // Participants are pushed p2 before p1 to show the state keeps the header's order.
  for (const char* id : {"p2", "p1"}) {
    header.Participants.push_back({.ID = id,
                                   .Kind = "acp",
                                   .Role = "sidecar",
                                   .AgentName = "a",
                                   .Label = "@a",
                                   .SessionID = "remote-" + std::string(id),
                                   .Source = "user_attach",
                                   .ParentTurnID = "t",
                                   .DelegationID = "d",
                                   .ContextSyncSeq = 3,
                                   .AttachedAt = base::Time::FromUnix(200, 0),
                                   .ControllerRef = "E1"});
  }
  ControlPlaneState state = buildControlPlaneState(header, {}, {});
  EXPECT_EQ(state.SessionRef, header.Ref());
  EXPECT_EQ(state.Controller, (ControllerState{.Kind = "acp",
                                               .ControllerID = "c1",
                                               .AgentName = "codex",
                                               .Label = "Codex",
                                               .EpochID = "E1",
                                               .RemoteSessionID = "remote",
                                               .ContextSyncSeq = 7,
                                               .AttachedAt = base::Time::FromUnix(100, 0),
                                               .Source = "handoff"}));
  ASSERT_EQ(state.Participants.size(), 2u);
  EXPECT_EQ(state.Participants[0].ID, "p2");
  EXPECT_EQ(state.Participants[1], (ParticipantState{.ID = "p1",
                                                     .Kind = "acp",
                                                     .Role = "sidecar",
                                                     .AgentName = "a",
                                                     .Label = "@a",
                                                     .SessionID = "remote-p1",
                                                     .Source = "user_attach",
                                                     .ParentTurnID = "t",
                                                     .DelegationID = "d",
                                                     .ContextSyncSeq = 3,
                                                     .AttachedAt = base::Time::FromUnix(200, 0),
                                                     .ControllerRef = "E1"}));
}

TEST(ControlPlaneJsonTest, EmptyRecordsWriteOnlyWhatIsAlwaysWritten) {
  const Json zero_ref = session::ToJson(session::SessionRef{});
  // This is the RFC 3339 form of a default time, written for every controller and participant.
  const std::string zero_time = "0001-01-01T00:00:00Z";
  const Json state = ToJson(ControlPlaneState{});
  // A default state writes only the session reference, the controller's attached_at, an empty
  // acp_projection and the run state. participants and has_active_turn are left out.
  EXPECT_EQ(state, (Json{{"session_ref", zero_ref},
                         {"controller", {{"attached_at", zero_time}}},
                         {"continuity", {{"acp_projection", Json::object()}}},
                         {"run_state", runtime::ToJson(runtime::RunState{})}}))
      << state.dump();
  EXPECT_EQ(ToJson(ParticipantState{}), (Json{{"attached_at", zero_time}}));
  EXPECT_EQ(ToJson(ReplayEventsRequest{}), (Json{{"session_ref", zero_ref}}));
  // A default result leaves out events, next_cursor, durable and has_live_handle, but nests the
  // whole default state under control_plane.
  EXPECT_EQ(ToJson(ReplayEventsResult{}),
            (Json{{"session_ref", zero_ref}, {"control_plane", state}}));
}

TEST(ControlPlaneJsonTest, FilledRecordsUseTheirKeys) {
  ControlPlaneState state;
  state.Participants.push_back({.ID = "p1", .ContextSyncSeq = 2});
  state.Continuity = {.LastEventCursor = "e2",
                      .ControllerCursor = "e1",
                      .ParticipantCursors = {{"p1", "e2"}},
                      .ACPProjection = {.Cursor = "e2", .SessionID = "acp", .EventType = "plan"}};
  state.HasActiveTurn = true;
  const Json got = ToJson(state);
  EXPECT_EQ(got["participants"][0]["id"], "p1");
  EXPECT_EQ(got["participants"][0]["context_sync_seq"], 2);
  EXPECT_EQ(got["continuity"],
            (Json{{"last_event_cursor", "e2"},
                  {"controller_cursor", "e1"},
                  {"participant_cursors", {{"p1", "e2"}}},
                  {"acp_projection",
                   {{"cursor", "e2"}, {"session_id", "acp"}, {"event_type", "plan"}}}}));
  EXPECT_EQ(got["has_active_turn"], true);

  // A result with one event and every flag set writes each of its keys.
  const Json replay = ToJson(ReplayEventsResult{.Events = {EventEnvelope{.Cursor = "e1"}},
                                                .NextCursor = "e1",
                                                .Durable = true,
                                                .HasLiveHandle = true});
  EXPECT_EQ(replay["events"][0]["cursor"], "e1");
  EXPECT_EQ(replay["next_cursor"], "e1");
  EXPECT_EQ(replay["durable"], true);
  EXPECT_EQ(replay["has_live_handle"], true);
  // Compared as dumped text, so the key order and each value's JSON type are both checked.
  EXPECT_EQ(ToJson(ReplayEventsRequest{
                       .BindingKey = "k", .Cursor = "c", .Limit = 2, .IncludeTransient = true})
                .dump(),
            R"({"session_ref":)" + session::ToJson(session::SessionRef{}).dump() +
                R"(,"binding_key":"k","cursor":"c","limit":2,"include_transient":true})");
}

// ---------------------------------------------------------------------------
// The gateway's operations over a fake control plane

// A scripted runtime that is also a control plane: it records each request
// and answers with the session the test names; participant prompts get the
// fixture's runner.
class ControlRuntime : public testfakes::ScriptedRuntime, public runtime::SessionControlPlane {
 public:
  explicit ControlRuntime(std::shared_ptr<session::Service> sessions)
      : sessions_(std::move(sessions)) {}

  base::Result<session::Session> AttachACPParticipant(
      const base::Context& ctx, const runtime::AttachACPParticipantRequest& request) override {
    std::lock_guard lock(mu_);
    attaches.push_back(request);
    return answer(ctx);
  }
  base::Result<session::Session> DetachACPParticipant(
      const base::Context& ctx, const runtime::DetachACPParticipantRequest& request) override {
    std::lock_guard lock(mu_);
    detaches.push_back(request);
    return answer(ctx);
  }
  base::Result<session::Session> HandoffController(
      const base::Context& ctx, const runtime::HandoffControllerRequest& request) override {
    std::lock_guard lock(mu_);
    handoffs.push_back(request);
    return answer(ctx);
  }
  // Like the other operations, this records the request and honours fail. Otherwise it starts
  // prompt_runner with the request's approval requester and hands that same runner back as the run
  // handle.
  base::Result<runtime::RunResult> PromptACPParticipant(
      const base::Context& ctx, const runtime::PromptACPParticipantRequest& request) override {
    std::lock_guard lock(mu_);
    prompts.push_back(request);
    if (fail) return std::unexpected(fail);
    prompt_runner->Start(ctx, request.ApprovalRequester);
    return runtime::RunResult{.Handle = prompt_runner};
  }
  base::Result<runtime::RunState> RunState(const base::Context&,
                                           const session::SessionRef&) override {
    std::lock_guard lock(mu_);
    return run_state;
  }

  std::vector<runtime::AttachACPParticipantRequest> attaches;
  std::vector<runtime::DetachACPParticipantRequest> detaches;
  std::vector<runtime::HandoffControllerRequest> handoffs;
  std::vector<runtime::PromptACPParticipantRequest> prompts;
  // The binding key must follow this session after a successful operation, not the requested s1.
  std::string answer_session = "s2";  // the session every operation returns
  // A default Error counts as no failure, because each method tests it with if (fail).
  base::Error fail;
  // Tests set this to an error to reach readSessionView's not-found and other failure paths.
  base::Result<runtime::RunState> run_state = runtime::RunState{};
  std::shared_ptr<testfakes::ScriptedRunner> prompt_runner;

 private:
  // Looks the answer up in the same session service the gateway reads, so the session returned is
  // the stored one.
  base::Result<session::Session> answer(const base::Context& ctx) {
    if (fail) return std::unexpected(fail);
    return sessions_->Session(ctx, {.SessionID = answer_session});
  }

  std::mutex mu_;
  std::shared_ptr<session::Service> sessions_;
};

class ControlPlaneTest : public testfakes::TurnFixture {
 protected:
  ControlPlaneTest() { Fresh(); }

  // A new control plane and, at next use, a new gateway over it.
  void Fresh() {
    // Dropping the old gateway first makes the next gw() build one over the new runtime_, instead
    // of keeping the previous control plane.
    gateway_.reset();
    control_ = std::make_shared<ControlRuntime>(sessions_);
    participant_runner_ = std::make_shared<testfakes::ScriptedRunner>();
    control_->prompt_runner = participant_runner_;
    control_->Serve(runner_);
    runtime_ = control_;
  }

  // Stores the event through the session service directly, bypassing the gateway, as a runtime
  // would.
  void Append(const std::string& session_id, session::Event event) {
    auto appended = sessions_->AppendEvent(
        ctx_, {.SessionRef = {.SessionID = session_id}, .Event = std::move(event)});
    ASSERT_TRUE(appended) << appended.error().Message();
  }

  // The participant id, input and source are padded so that the sent request can show they were
  // trimmed. The content part is passed along as given.
  std::shared_ptr<TurnHandle> Prompt(const std::string& key = "") {
    auto begun = gw().PromptParticipant(ctx_, {.SessionRef = {.SessionID = "s1"},
                                               .BindingKey = key,
                                               .ParticipantID = " p1 ",
                                               .Input = " review this ",
                                               .ContentParts = {{.Type = "text", .Text = "part"}},
                                               .Source = " tui "});
    EXPECT_TRUE(begun) << (begun ? "" : begun.error().Message());
    // Uses EXPECT rather than ASSERT, so the caller gets null on failure and checks the handle
    // itself.
    return begun ? begun->Handle : nullptr;
  }

  std::shared_ptr<ControlRuntime> control_;
  std::shared_ptr<testfakes::ScriptedRunner> participant_runner_;
};

TEST_F(ControlPlaneTest, WithoutAControlPlaneOnlyTheReadsWork) {
  // The plain scripted runtime offers no control plane.
  runtime_ = std::make_shared<testfakes::ScriptedRuntime>();
  const session::SessionRef none{};  // no target either: the missing plane is told first
  EXPECT_STREQ(CodeOf(gw().HandoffController(ctx_, {.SessionRef = none}).error()),
               "control_plane_unsupported");
  EXPECT_STREQ(CodeOf(gw().AttachParticipant(ctx_, {.SessionRef = none}).error()),
               "control_plane_unsupported");
  EXPECT_STREQ(CodeOf(gw().DetachParticipant(ctx_, {.SessionRef = none}).error()),
               "control_plane_unsupported");
  // No control plane is reported before binding, so the key "k" stays unbound.
  auto prompted = gw().PromptParticipant(ctx_, {.SessionRef = none, .BindingKey = "k"});
  ASSERT_FALSE(prompted);
  EXPECT_EQ(prompted.error().Message(), "gateway: control plane is not available");
  EXPECT_FALSE(gw().CurrentSession("k"));

  // Reads need only the runtime's run state, so both succeed without a control plane.
  EXPECT_TRUE(gw().ControlPlaneState(ctx_, {.SessionRef = {.SessionID = "s1"}}));
  EXPECT_TRUE(gw().ReplayEvents(ctx_, {.SessionRef = {.SessionID = "s1"}}));
}

TEST_F(ControlPlaneTest, SessionOperationsPassTrimmedArgumentsAndBindTheReturnedSession) {
  struct Case {
    std::string name;
    std::function<base::Result<session::Session>(Gateway&, const std::string& key)> call;
    std::function<void(const ControlRuntime&)> check;
  };
  const session::SessionRef s1{.SessionID = "s1"};
  // Each case makes one call and a check of what the fake recorded. The Kind case shows it is the
  // only field that passes through untrimmed.
  const std::vector<Case> cases = {
      {"hand-off to an external agent",
       [&](Gateway& g, const std::string& key) {
         return g.HandoffController(ctx_, {.SessionRef = s1,
                                           .BindingKey = key,
                                           .Kind = "acp",
                                           .Agent = "  codex  ",
                                           .Source = " tui ",
                                           .Reason = " user asked "});
       },
       [](const ControlRuntime& c) {
         ASSERT_EQ(c.handoffs.size(), 1u);
         EXPECT_EQ(c.handoffs[0],
                   (runtime::HandoffControllerRequest{.SessionRef = {.SessionID = "s1"},
                                                      .Kind = "acp",
                                                      .Agent = "codex",
                                                      .Source = "tui",
                                                      .Reason = "user asked"}));
       }},
      {"the kind passes untrimmed",
       [&](Gateway& g, const std::string& key) {
         return g.HandoffController(ctx_, {.SessionRef = s1, .BindingKey = key, .Kind = " acp "});
       },
       [](const ControlRuntime& c) {
         ASSERT_EQ(c.handoffs.size(), 1u);
         EXPECT_EQ(c.handoffs[0].Kind, " acp ");
       }},
      {"attach",
       [&](Gateway& g, const std::string& key) {
         return g.AttachParticipant(ctx_, {.SessionRef = s1,
                                           .BindingKey = key,
                                           .Agent = " reviewer ",
                                           .Role = " sidecar ",
                                           .Source = " tui ",
                                           .Label = " @rev "});
       },
       [](const ControlRuntime& c) {
         ASSERT_EQ(c.attaches.size(), 1u);
         EXPECT_EQ(c.attaches[0],
                   (runtime::AttachACPParticipantRequest{.SessionRef = {.SessionID = "s1"},
                                                         .Agent = "reviewer",
                                                         .Role = " sidecar ",
                                                         .Source = "tui",
                                                         .Label = "@rev"}));
       }},
      {"detach",
       [&](Gateway& g, const std::string& key) {
         return g.DetachParticipant(
             ctx_, {.SessionRef = s1, .BindingKey = key, .ParticipantID = " p1 ", .Source = " x "});
       },
       [](const ControlRuntime& c) {
         ASSERT_EQ(c.detaches.size(), 1u);
         EXPECT_EQ(c.detaches[0],
                   (runtime::DetachACPParticipantRequest{
                       .SessionRef = {.SessionID = "s1"}, .ParticipantID = "p1", .Source = "x"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh control plane per case, so each check sees exactly one recorded request.
    Fresh();

    // The control plane answers with s2: the key follows what it returned.
    auto done = c.call(gw(), "k");
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(done->SessionID, "s2");
    c.check(*control_);
    auto bound = gw().CurrentSession("k");
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->SessionID, "s2");

    // A failing control plane: its error unchanged, the key untouched.
    control_->fail =
        base::Error::New("sdk/runtime/local: ACP controller backend is not configured");
    auto failed = c.call(gw(), "other");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), control_->fail.Message());
    EXPECT_EQ(base::As<Error>(failed.error()), nullptr) << "not mapped to a gateway error";
    EXPECT_FALSE(gw().CurrentSession("other"));
  }
}

TEST_F(ControlPlaneTest, OperationsByBindingKeyAndWithoutTarget) {
  // Binding s1 to "tui" lets the detach name no session: its target comes from the key.
  ASSERT_TRUE(gw().BindSession(ctx_, {.SessionRef = {.SessionID = "s1"}, .BindingKey = "tui"}));
  ASSERT_TRUE(gw().DetachParticipant(ctx_, {.BindingKey = "tui", .ParticipantID = "p1"}));
  ASSERT_EQ(control_->detaches.size(), 1u);
  EXPECT_EQ(control_->detaches[0].SessionRef.SessionID, "s1");

  // Three target failures: an unknown key gives binding_not_found, no session and no key gives
  // invalid_request, and an unknown session id gives session_not_found from the header read.
  EXPECT_STREQ(CodeOf(gw().AttachParticipant(ctx_, {.BindingKey = "unknown"}).error()),
               "binding_not_found");
  EXPECT_STREQ(CodeOf(gw().ControlPlaneState(ctx_, {}).error()), "invalid_request");
  EXPECT_STREQ(CodeOf(gw().ReplayEvents(ctx_, {.SessionRef = {.SessionID = "nope"}}).error()),
               "session_not_found");
}

TEST_F(ControlPlaneTest, PromptRunsAParticipantTurn) {
  // The gateway's reviewer answers the participant's approval ask; one approval is queued for it.
  reviewer_ = std::make_shared<testfakes::ScriptedReviewer>();
  auto* reviewer = static_cast<testfakes::ScriptedReviewer*>(reviewer_.get());
  reviewer->Queue(ApprovalReviewResult{.Approved = true, .Rationale = "fine"});

  auto handle = Prompt("k");
  ASSERT_TRUE(handle);
  // These are the ids registerTurn gave the turn, using the participant prefixes.
  EXPECT_EQ(handle->HandleID(), "handle-1");
  EXPECT_EQ(handle->RunID(), "participant-run-2");
  EXPECT_EQ(handle->TurnID(), "participant-turn-3");
  ASSERT_TRUE(gw().CurrentSession("k"));
  auto binding = gw().LookupBinding({.BindingKey = "k"});
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->LastRunID, "participant-run-2");
  EXPECT_TRUE(gw().ActiveTurn("s1"));

  // The script is one narrated event, then an approval ask for READ, then the end of the run.
  participant_runner_->Steps().Push(RunStep{.event = Said("e1", "looks good")});
  participant_runner_->Steps().Push(
      RunStep{.ask = runtime::ApprovalRequest{.Tool = {.Name = "READ"},
                                              .Call = {.ID = "c1", .Name = "READ"}}});
  participant_runner_->Steps().Close();
  // Drain collects envelopes until the handle's turn ends.
  std::vector<EventEnvelope> got = Drain(*handle);
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0].Cursor, "e1");
  EXPECT_EQ(got[0].Event.Narrative->Text, "looks good");
  EXPECT_EQ(got[0].Event.RunID, "participant-run-2");
  // The approval answer reaches the runner through the requester passed in the prompt, and it is
  // the reviewer's queued approval.
  auto answer = participant_runner_->Answers().Pop(ctx_);
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE((*answer)->Approved);
  ASSERT_EQ(reviewer->Requests().size(), 1u);
  // The review request carries no model.
  EXPECT_EQ(reviewer->Requests()[0].Model, nullptr) << "participant turns have no review model";
  EXPECT_TRUE(participant_runner_->Closed());
  EXPECT_FALSE(gw().ActiveTurn("s1"));

  ASSERT_EQ(control_->prompts.size(), 1u);
  // The request the control plane received: the stored header's reference, trimmed fields, the
  // content parts, streaming on and an approval requester attached.
  const runtime::PromptACPParticipantRequest& sent = control_->prompts[0];
  EXPECT_EQ(sent.SessionRef.AppName, "nuvrel") << "the stored header's reference";
  EXPECT_EQ(sent.ParticipantID, "p1");
  EXPECT_EQ(sent.Input, "review this");
  ASSERT_EQ(sent.ContentParts.size(), 1u);
  EXPECT_EQ(sent.Source, "tui");
  EXPECT_TRUE(sent.Stream) << "participant turns always stream";
  EXPECT_NE(sent.ApprovalRequester, nullptr);
  // Only the control plane's PromptACPParticipant runs the prompt; the runtime's own Run gets no
  // request.
  EXPECT_TRUE(runtime_->Requests().empty()) << "the runtime's own Run takes no part";
}

// PromptParticipant itself succeeds, because the turn is registered before the prompt is sent. The
// failure arrives as a single lifecycle envelope carrying the error, and the turn then ends.
TEST_F(ControlPlaneTest, AFailingPromptIsOneErrorEnvelope) {
  control_->fail = base::Error::New("participant p1 not found");
  auto handle = Prompt();
  ASSERT_TRUE(handle);
  std::vector<EventEnvelope> got = Drain(*handle);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Event.Kind, "lifecycle");
  ASSERT_TRUE(got[0].Err);
  EXPECT_EQ(got[0].Err->Message, "participant p1 not found");
  EXPECT_FALSE(gw().ActiveTurn("s1"));
}

// Within one session, a participant turn and an ordinary turn refuse each other. Another session
// stays free.
TEST_F(ControlPlaneTest, ParticipantAndOrdinaryTurnsExcludeEachOther) {
  {
    SCOPED_TRACE("a participant prompt while a turn runs");
    auto turn = Begin();
    ASSERT_TRUE(turn);
    auto refused = gw().PromptParticipant(
        ctx_, {.SessionRef = {.SessionID = "s1"}, .BindingKey = "late", .ParticipantID = "p1"});
    ASSERT_FALSE(refused);
    EXPECT_STREQ(CodeOf(refused.error()), "active_run_conflict");
    auto bound = gw().CurrentSession("late");
    ASSERT_TRUE(bound) << "the key is bound before the check";
    EXPECT_EQ(bound->SessionID, "s1");
    // Ends the ordinary turn and drains it, so the second block starts with s1 idle.
    EndRun();
    Drain(*turn);
  }
  {
    SCOPED_TRACE("a turn while a participant prompt runs");
    auto prompt = Prompt();
    ASSERT_TRUE(prompt);
    auto refused = gw().BeginTurn(ctx_, {.SessionRef = {.SessionID = "s1"}, .Input = "x"});
    ASSERT_FALSE(refused);
    EXPECT_STREQ(CodeOf(refused.error()), "active_run_conflict");
    EXPECT_TRUE(Begin("s2")) << "another session is free";
    // Closing the script ends the participant turn, freeing s1 for later tests in the fixture.
    participant_runner_->Steps().Close();
    Drain(*prompt);
  }
}

TEST_F(ControlPlaneTest, StateReadsTheStoreAndTheRunState) {
  // One stored event gives the participant p1 a cursor in every read below.
  Append("s1", Scoped("e1", "", "p1"));
  {
    SCOPED_TRACE("a session the runtime never ran");
    // ErrSessionNotFound means the runtime never ran the session: the state comes back with an
    // empty run state and no active turn.
    control_->run_state = std::unexpected(session::ErrSessionNotFound);
    auto state = gw().ControlPlaneState(ctx_, {.SessionRef = {.SessionID = "s1"}});
    ASSERT_TRUE(state) << state.error().Message();
    EXPECT_EQ(state->RunState, runtime::RunState{});
    EXPECT_FALSE(state->HasActiveTurn);
    EXPECT_EQ(state->Continuity.ParticipantCursors.at("p1"), "e1");
    // AppName comes from the stored header, not from the bare reference in the request.
    EXPECT_EQ(state->SessionRef.AppName, "nuvrel");
  }
  {
    SCOPED_TRACE("running without an active run id");
    control_->run_state = runtime::RunState{.Status = "running"};
    auto state = gw().ControlPlaneState(ctx_, {.SessionRef = {.SessionID = "s1"}});
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->HasActiveTurn);
  }
  {
    // Any other run-state error fails both the state read and the replay with that same error.
    SCOPED_TRACE("any other run-state failure is the answer");
    const base::Error boom = base::Error::New("runtime: state unreadable");
    control_->run_state = std::unexpected(boom);
    auto state = gw().ControlPlaneState(ctx_, {.SessionRef = {.SessionID = "s1"}});
    ASSERT_FALSE(state);
    EXPECT_TRUE(base::Is(state.error(), boom));
    auto replay = gw().ReplayEvents(ctx_, {.SessionRef = {.SessionID = "s1"}});
    ASSERT_FALSE(replay);
    EXPECT_TRUE(base::Is(replay.error(), boom));
  }
}

// The state read again after the session stored more events, or after its
// controller changed epoch, shows the whole history's cursors.
TEST_F(ControlPlaneTest, StateFollowsTheSessionBetweenReads) {
  // Every read goes through the gateway, so it uses the kept cursors, not a fresh fold.
  auto continuity = [&] {
    auto state = gw().ControlPlaneState(ctx_, {.SessionRef = {.SessionID = "s1"}});
    EXPECT_TRUE(state) << state.error().Message();
    return state ? state->Continuity : ContinuityState{};
  };
  Append("s1", Scoped("e1", "E1", "p1"));
  Append("s1", Scoped("e2", "E2", ""));
  // The header has no epoch yet, so neither e1's E1 nor e2's E2 sets a controller cursor.
  EXPECT_EQ(continuity(), (ContinuityState{.LastEventCursor = "e2",
                                           .ParticipantCursors = {{"p1", "e1"}}}));
  // Binding the controller to epoch E1 adds no events. The next read must still find e1 among
  // events it already read.
  ASSERT_TRUE(sessions_->BindController(
      ctx_, {.SessionRef = {.SessionID = "s1"}, .Binding = {.Kind = "acp", .EpochID = "E1"}}));
  EXPECT_EQ(continuity(), (ContinuityState{.LastEventCursor = "e2",
                                           .ControllerCursor = "e1",
                                           .ParticipantCursors = {{"p1", "e1"}}}));
  Append("s1", Scoped("e3", "E1", "p1"));
  // An event of s2 must not move any cursor of s1.
  Append("s2", Scoped("x1", "E1", "p9"));
  EXPECT_EQ(continuity(), (ContinuityState{.LastEventCursor = "e3",
                                           .ControllerCursor = "e3",
                                           .ParticipantCursors = {{"p1", "e3"}}}));
}

TEST_F(ControlPlaneTest, ReplaySelectsStoredEventsAfterTheCursor) {
  {
    SCOPED_TRACE("a session without events");
    // With no events stored, a blank cursor and an unknown one both give an empty, durable replay
    // with a blank NextCursor.
    for (const char* cursor : {"", "whatever"}) {
      auto replay = gw().ReplayEvents(ctx_, {.SessionRef = {.SessionID = "s2"}, .Cursor = cursor});
      ASSERT_TRUE(replay) << replay.error().Message();
      EXPECT_TRUE(replay->Events.empty());
      EXPECT_EQ(replay->NextCursor, "");
      EXPECT_TRUE(replay->Durable);
    }
  }
  for (int i = 1; i <= 5; ++i) {
    // Stores five narrated events, e1 through e5, in s1.
    Append("s1", Said("e" + std::to_string(i), "text " + std::to_string(i)));
  }
  struct Case {
    std::string name;
    std::string cursor;
    std::int64_t limit;
    std::vector<std::string> want;
  };
  // A cursor of blanks starts from the first event, a limit beyond what remains stops at the end,
  // and a negative limit means no limit.
  for (const Case& c : std::vector<Case>{
           {"limit 2 after the first", "e1", 2, {"e2", "e3"}},
           {"from the start", "  ", 0, {"e1", "e2", "e3", "e4", "e5"}},
           {"a limit beyond what remains", "e3", 10, {"e4", "e5"}},
           {"a negative limit is no limit", "e2", -1, {"e3", "e4", "e5"}},
           {"after the last", "e5", 0, {}},
       }) {
    SCOPED_TRACE(c.name);
    auto replay = gw().ReplayEvents(
        ctx_, {.SessionRef = {.SessionID = "s1"}, .Cursor = c.cursor, .Limit = c.limit});
    ASSERT_TRUE(replay) << replay.error().Message();
    std::vector<std::string> cursors;
    for (const EventEnvelope& e : replay->Events) {
      cursors.push_back(e.Cursor);
      // Replayed envelopes are from the store, so they carry no handle id, only the session
      // reference.
      EXPECT_EQ(e.Event.HandleID, "");
      EXPECT_EQ(e.Event.SessionRef.SessionID, "s1");
    }
    EXPECT_EQ(cursors, c.want);
    EXPECT_EQ(replay->NextCursor, c.want.empty() ? "" : c.want.back());
    EXPECT_TRUE(replay->Durable);
    EXPECT_FALSE(replay->HasLiveHandle);
    // The continuity covers every stored event, whatever the cursor and limit select.
    EXPECT_EQ(replay->ControlPlane.Continuity.LastEventCursor, "e5");
  }
  // Once s1 has events, a cursor naming none of them is an error.
  auto unknown = gw().ReplayEvents(ctx_, {.SessionRef = {.SessionID = "s1"}, .Cursor = "e9"});
  ASSERT_FALSE(unknown);
  EXPECT_STREQ(CodeOf(unknown.error()), "cursor_not_found");
}

// HasLiveHandle follows the gateway's own active turns by session id. It is true while the turn
// runs, false for another session and false once the turn has been drained.
TEST_F(ControlPlaneTest, ReplayTellsWhetherATurnIsLive) {
  ASSERT_TRUE(gw().BindSession(ctx_, {.SessionRef = {.SessionID = "s1"}, .BindingKey = "tui"}));
  auto turn = Begin();
  ASSERT_TRUE(turn);
  auto live = gw().ReplayEvents(ctx_, {.BindingKey = "tui"});
  ASSERT_TRUE(live) << live.error().Message();
  EXPECT_TRUE(live->HasLiveHandle);
  EXPECT_EQ(live->SessionRef.SessionID, "s1");
  auto other = gw().ReplayEvents(ctx_, {.SessionRef = {.SessionID = "s2"}});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->HasLiveHandle);
  EndRun();
  Drain(*turn);
  auto after = gw().ReplayEvents(ctx_, {.BindingKey = "tui"});
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->HasLiveHandle);
}

}  // namespace
}  // namespace nuvrel::gateway::core
