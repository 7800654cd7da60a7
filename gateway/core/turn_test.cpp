/*
 * Exercises a turn end to end through the gateway fixture: starting it, reading its event queue,
 * replaying its log, cancelling, interrupting, submitting input and tracking bindings. Each test
 * scripts the runner by pushing steps with Emit, ends the run with EndRun, then reads the handle's
 * queue with Next or Drain until it closes. Several tests also inspect the gateway's active-turn
 * set, the runtime's recorded requests or the runner's cancel and close counts after the queue has
 * closed. Waiting on asynchronous effects goes through Eventually.
 */
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/sync/latch.h"
#include "base/testing/deadline.h"
#include "gateway/core/turn_test_support.h"

namespace nuvrel::gateway::core {
namespace {

using base::Json;
using testfakes::CodeOf;
using testfakes::RunStep;
namespace session = sdk::session;
namespace runtime = sdk::runtime;

// A turn allocates a cursor for any event that has no ID. The test expects it to begin with the
// handle id, then "-cursor-", then a timestamp-shaped suffix.
const std::regex kAllocatedCursor(R"(^handle-1-cursor-\d{4}-\d\d-\d\dT.*)");

// Keeps the envelopes' order, so the result can be compared directly against an expected cursor
// list.
std::vector<std::string> CursorsOf(const std::vector<EventEnvelope>& envelopes) {
  std::vector<std::string> out;
  for (const EventEnvelope& e : envelopes) out.push_back(e.Cursor);
  return out;
}

// Polls `done` for some seconds.
template <typename F>
bool Eventually(F done) {
  // The result is false if `done` never held in time, so callers wrap it in ASSERT or EXPECT.
  return base::testkit::WaitUntil(done);
}

// An empty cursor reads the whole log, and a failed read counts as 0, so this can be polled while
// the turn is still writing.
std::size_t LogSize(const TurnHandle& handle) {
  auto log = handle.EventsAfter("");
  return log ? log->Events.size() : 0;
}

class TurnTest : public testfakes::TurnFixture {};

TEST_F(TurnTest, RunsTheTurnAndPublishesItsEvents) {
  // This is set on the resolver's output, so the run request must carry false even though the
  // "tui" surface would otherwise stream.
  resolved_.RunRequest.Request.Stream = false;  // the resolver's options win
  auto handle = Begin();
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->HandleID(), "handle-1");
  EXPECT_EQ(handle->RunID(), "run-2");
  EXPECT_EQ(handle->TurnID(), "turn-3");
  EXPECT_EQ(handle->SessionRef().SessionID, "s1");
  // The fake clock never advances here, so creation time equals its current time.
  EXPECT_EQ(handle->CreatedAt(), clock_->Now());

  // The first event keeps its own ID as its cursor; the second has none and gets an allocated
  // cursor.
  Emit(Said("event-1", "first"));
  Emit(Said("", "no id"));
  EndRun();
  const std::vector<EventEnvelope> got = Drain(*handle);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Cursor, "event-1");
  EXPECT_TRUE(std::regex_match(got[1].Cursor, kAllocatedCursor)) << got[1].Cursor;
  for (const EventEnvelope& e : got) {
    EXPECT_EQ(e.Event.Kind, "assistant_message");
    EXPECT_EQ(e.Event.HandleID, "handle-1");
    EXPECT_EQ(e.Event.RunID, "run-2");
    EXPECT_EQ(e.Event.TurnID, "turn-3");
    EXPECT_EQ(e.Event.SessionRef.SessionID, "s1");
    EXPECT_FALSE(e.Err);
  }
  EXPECT_EQ(got[0].Event.Narrative->Text, "first");
  // Once the queue has drained, the runner has been closed and the session is no longer listed as
  // active.
  EXPECT_TRUE(runner_->Closed());
  EXPECT_TRUE(gw().ActiveTurns().empty());

  const std::vector<runtime::RunRequest> runs = runtime_->Requests();
  ASSERT_EQ(runs.size(), 1u);
  // "nuvrel" is the app name the fixture stored the session under, which shows the run uses the
  // stored reference rather than the request's bare ID.
  EXPECT_EQ(runs[0].SessionRef.AppName, "nuvrel") << "the stored session's reference";
  EXPECT_EQ(runs[0].Input, "hello") << "a blank resolved input takes the request's";
  ASSERT_EQ(runs[0].ContentParts.size(), 1u);
  EXPECT_EQ(runs[0].Request.Stream, false);
  // The gateway always supplies an approval requester to the run, even though no test step asks
  // for approval.
  EXPECT_NE(runs[0].ApprovalRequester, nullptr);

  // The next turn takes the next three ids; the policy fills open options.
  runner_ = std::make_shared<testfakes::ScriptedRunner>();
  // The previous runner's steps were closed, so a fresh runner must be served before the next
  // Begin.
  runtime_->Serve(runner_);
  // With Stream unset, the policy fills it from the request's "tui" surface; the check below
  // expects true.
  resolved_.RunRequest.Request.Stream.reset();
  resolved_.RunRequest.Input = "resolved input";
  auto next = Begin();
  ASSERT_TRUE(next);
  // A single counter is shared by handle, run and turn ids: the first turn takes 1, 2 and 3, so
  // this one takes 4, 5 and 6.
  EXPECT_EQ(next->HandleID(), "handle-4");
  EXPECT_EQ(next->RunID(), "run-5");
  EXPECT_EQ(next->TurnID(), "turn-6");
  EndRun();
  // No events were emitted, so the queue closes empty.
  EXPECT_TRUE(Drain(*next).empty());
  EXPECT_EQ(runtime_->Requests().back().Request.Stream, true) << "surface tui streams";
  EXPECT_EQ(runtime_->Requests().back().Input, "resolved input");
}

TEST_F(TurnTest, OneLiveTurnPerSession) {
  auto first = Begin();
  ASSERT_TRUE(first);
  // Waiting until the runtime sees the request makes sure the turn is live before the active set
  // is read.
  ASSERT_TRUE(Eventually([&] { return runtime_->Requests().size() == 1; }));
  const auto active = gw().ActiveTurns();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0], (ActiveTurnState{.SessionRef = first->SessionRef(),
                                        .HandleID = "handle-1",
                                        .RunID = "run-2",
                                        .TurnID = "turn-3",
                                        .StartedAt = clock_->Now()}));
  // The session ID is trimmed before lookup, so " s1 " finds the turn, while a blank ID finds
  // nothing.
  EXPECT_EQ(gw().ActiveTurn(" s1 "), active[0]);
  EXPECT_FALSE(gw().ActiveTurn("s2"));
  EXPECT_FALSE(gw().ActiveTurn(" "));
  EXPECT_EQ(gw().ActiveCounts().Turns, 1u);

  // The first turn still runs, so a second turn on the same session is refused.
  auto second = gw().BeginTurn(ctx_, {.SessionRef = {.SessionID = "s1"}});
  ASSERT_FALSE(second);
  EXPECT_STREQ(CodeOf(second.error()), "active_run_conflict");
  EXPECT_EQ(second.error().Message(), "gateway: session already has an active run");

  // The resolver is asked first: its failure wins over the conflict.
  resolve_error_ = base::Error::New("resolver down");
  auto refused = gw().BeginTurn(ctx_, {.SessionRef = {.SessionID = "s1"}});
  ASSERT_FALSE(refused);
  // The resolver's error comes back unchanged rather than wrapped in a gateway code.
  EXPECT_TRUE(refused.error().SameAs(resolve_error_));
  // Restoring an empty error lets the resolver succeed again for the later calls.
  resolve_error_ = base::Error();

  // Then the store: an unknown session is mapped.
  auto unknown = gw().BeginTurn(ctx_, {.SessionRef = {.SessionID = "nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_STREQ(CodeOf(unknown.error()), "session_not_found");
  // None of the three refusals added a request; the one recorded is the first turn's.
  EXPECT_EQ(runtime_->Requests().size(), 1u) << "refused turns never reach the runtime";

  // Ending and draining the first run frees "s1" for a new turn.
  EndRun();
  EXPECT_TRUE(Drain(*first).empty());
  runner_ = std::make_shared<testfakes::ScriptedRunner>();
  runtime_->Serve(runner_);
  EXPECT_TRUE(Begin()) << "free again once the queue has closed";
  EndRun();
}

// A run that fails before producing a runner must yield exactly one lifecycle envelope that
// carries the error. A plain error maps to "internal_error" and is not user-visible, while a
// gateway error keeps its code and visibility.
TEST_F(TurnTest, AFailedRunIsOneErrorEnvelope) {
  struct Case {
    const char* name;
    base::Error err;
    const char* code;
    bool user_visible;
  };
  const Case cases[] = {
      {"a plain error", base::Error::New("model unreachable"), "internal_error", false},
      {"a gateway error keeps its code", ErrControlPlaneUnsupported(), "control_plane_unsupported",
       true},
  };
  for (const Case& c : cases) {
    gateway_.reset();  // a fresh gateway counts from 1 again
    // The callback captures `c` by reference, and it is only called within this iteration's Begin.
    runtime_->OnRun(
        [&](const base::Context&, const runtime::RunRequest&) -> base::Result<runtime::RunResult> {
          return std::unexpected(c.err);
        });
    auto handle = Begin();
    ASSERT_TRUE(handle) << c.name;
    const std::vector<EventEnvelope> got = Drain(*handle);
    ASSERT_EQ(got.size(), 1u) << c.name;
    const EventEnvelope& e = got[0];
    EXPECT_EQ(e.Event.Kind, "lifecycle") << c.name;
    EXPECT_EQ(e.Event.HandleID, "handle-1");
    EXPECT_EQ(e.Event.TurnID, "turn-3");
    // The failure envelope has no event time and no lifecycle payload, only the error.
    EXPECT_TRUE(e.Event.OccurredAt.IsZero());
    EXPECT_FALSE(e.Event.Lifecycle);
    EXPECT_TRUE(std::regex_match(e.Cursor, kAllocatedCursor)) << e.Cursor;
    ASSERT_TRUE(e.Err) << c.name;
    EXPECT_EQ(e.Err->Code, c.code) << c.name;
    EXPECT_EQ(e.Err->Message, c.err.Message()) << c.name;
    EXPECT_EQ(e.Err->UserVisible, c.user_visible) << c.name;
  }
}

// An error step stops consumption, so "event-2" after it is never read. The failure arrives as the
// second envelope, and the runner is still closed.
TEST_F(TurnTest, AnErrorInTheRunEndsConsumption) {
  auto handle = Begin();
  Emit(Said("event-1", "partial"));
  runner_->Steps().Push(RunStep{.err = base::Error::New("stream broke")});
  Emit(Said("event-2", "never published"));
  const std::vector<EventEnvelope> got = Drain(*handle);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Cursor, "event-1");
  ASSERT_TRUE(got[1].Err);
  EXPECT_EQ(got[1].Err->Message, "stream broke");
  EXPECT_TRUE(runner_->Closed());
}

// A run result without a runner closes the queue at once with no envelopes and frees the session.
TEST_F(TurnTest, NoRunnerClosesTheQueueWithoutEnvelopes) {
  runtime_->OnRun(
      [](const base::Context&, const runtime::RunRequest&) -> base::Result<runtime::RunResult> {
        return runtime::RunResult{};
      });
  auto handle = Begin();
  EXPECT_TRUE(Drain(*handle).empty());
  EXPECT_TRUE(gw().ActiveTurns().empty());
}

TEST_F(TurnTest, CancelAndInterrupt) {
  auto handle = Begin();
  ASSERT_TRUE(Eventually([&] { return !runtime_->Requests().empty(); }));
  // Only the first cancel reports true; a repeat returns false.
  EXPECT_TRUE(handle->Cancel());
  EXPECT_FALSE(handle->Cancel());
  // The run may have started without its runner stored yet: the runner is
  // cancelled as it arrives, once either way.
  EXPECT_TRUE(Eventually([&] { return runner_->Cancels() == 1; }));
  // After a cancel, the session counts as having no active run, whether or not the task has
  // finished yet.
  auto again = gw().Interrupt(ctx_, {.SessionRef = {.SessionID = "s1"}});
  ASSERT_FALSE(again);
  EXPECT_STREQ(CodeOf(again.error()), "no_active_run") << "cancelled or gone, either way";
  Drain(*handle);
  // Draining to the end adds no second cancel: the runner is cancelled exactly once.
  EXPECT_EQ(runner_->Cancels(), 1);

  // A live turn, named through its binding key.
  runner_ = std::make_shared<testfakes::ScriptedRunner>();
  runtime_->Serve(runner_);
  // Binding "cli" to "s1" lets the later interrupt name the turn by its key alone.
  ASSERT_TRUE(gw().BindSession(ctx_, {.SessionRef = {.SessionID = "s1"}, .BindingKey = "cli"}));
  auto live = Begin();
  // The second run's request must reach the runtime before the interrupt, so that there is a turn
  // to cancel.
  ASSERT_TRUE(Eventually([&] { return runtime_->Requests().size() == 2; }));
  ASSERT_TRUE(gw().Interrupt(ctx_, {.BindingKey = "cli", .Reason = "user"}));
  EXPECT_TRUE(Eventually([&] { return runner_->Cancels() == 1; }));
  Drain(*live);

  struct Case {
    const char* name;
    InterruptRequest request;
    const char* want;
  };
  const Case cases[] = {
      {"no live turn", {.SessionRef = {.SessionID = "s2"}}, "gateway: session has no active run"},
      {"nothing named", {}, "gateway: session ref or binding key is required"},
      {"unknown key", {.BindingKey = "nope"}, "gateway: binding not found"},
  };
  for (const Case& c : cases) {
    auto got = gw().Interrupt(ctx_, c.request);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // The context is already cancelled, and its cancellation is expected to win over the "no active
  // run" that "s1" would otherwise give.
  auto [done, cancel] = base::WithCancel(ctx_);
  cancel();
  auto ended = gw().Interrupt(done, {.SessionRef = {.SessionID = "s1"}});
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::Canceled));
}

// The turn is tied to the context passed to BeginTurn, so cancelling that context stops the run
// and closes the queue.
TEST_F(TurnTest, CancellingTheCallersContextEndsTheTurn) {
  auto [caller, cancel] = base::WithCancel(ctx_);
  auto begun = gw().BeginTurn(caller, {.SessionRef = {.SessionID = "s1"}});
  ASSERT_TRUE(begun);
  Emit(Said("event-1", "a"));
  // One delivered envelope proves the run was live before the cancel.
  ASSERT_TRUE(Next(*begun->Handle));
  cancel();
  EXPECT_FALSE(Next(*begun->Handle)) << "the queue closes once the run has stopped";
  EXPECT_TRUE(gw().ActiveTurns().empty());
}

TEST_F(TurnTest, ARunnerStoredAfterCancelIsCancelledOnArrival) {
  auto gate = std::make_shared<base::Latch>();
  // With a gate, the runtime holds back the runner until Set. This is the window in which the turn
  // is cancelled before any runner is stored.
  runtime_->Serve(runner_, gate);
  auto handle = Begin();
  ASSERT_TRUE(Eventually([&] { return !runtime_->Requests().empty(); }));
  EXPECT_TRUE(handle->Cancel());
  // Nothing can be cancelled yet; the cancel is applied once the runner arrives after Set.
  EXPECT_EQ(runner_->Cancels(), 0);
  gate->Set();
  EXPECT_TRUE(Eventually([&] { return runner_->Cancels() == 1; }));
  Drain(*handle);
}

// After Close, events are still logged but no longer delivered, and the queue still closes when
// the run ends. The log therefore holds all three cursors, while the reader saw only the first.
TEST_F(TurnTest, CloseKeepsLoggingAndTheQueueStillCloses) {
  auto handle = Begin();
  Emit(Said("event-1", "a"));
  ASSERT_TRUE(Next(*handle));
  ASSERT_TRUE(handle->Close());
  Emit(Said("event-2", "b"));
  Emit(Said("event-3", "c"));
  EndRun();
  EXPECT_FALSE(Next(*handle)) << "nothing more is delivered, and the queue closes";
  auto log = handle->EventsAfter("");
  ASSERT_TRUE(log);
  EXPECT_EQ(CursorsOf(log->Events), (std::vector<std::string>{"event-1", "event-2", "event-3"}));
}

// The log keeps less than the envelopes it delivered; what it replays must
// still be those envelopes, for events of every kind and for the failure.
TEST_F(TurnTest, TheLogReplaysWhatWasDelivered) {
  namespace session = sdk::session;
  auto handle = Begin();
  // The set mixes events with and without IDs, a user event with a time, a UI-only streamed chunk,
  // a tool call carrying Meta, and its result.
  const std::vector<session::Event> events = {
      Said("event-1", "an answer"),
      {.ID = "event-2",
       .Type = session::kEventTypeUser,
       .Visibility = session::kVisibilityCanonical,
       .Time = base::Time::FromUnix(1700000000, 123456789),
       .Message = sdk::model::NewTextMessage(sdk::model::kRoleUser, "a question"),
       .Text = "a question"},
      {.Type = session::kEventTypeAssistant,
       .Visibility = session::kVisibilityUIOnly,
       .Protocol = session::EventProtocol{
           .Method = session::kMethodSessionUpdate,
           .Update = session::ProtocolUpdate{.SessionUpdate = session::kUpdateAgentMessageChunk}},
       .Text = "a streamed piece"},
      {.ID = "event-3",
       .Type = session::kEventTypeToolCall,
       .Protocol = session::EventProtocol{
           .Method = session::kMethodSessionUpdate,
           .Update = session::ProtocolUpdate{.SessionUpdate = session::kUpdateToolCall,
                                             .ToolCallID = "c1",
                                             .Title = "Read a.txt",
                                             .RawInput = base::Json{{"path", "a.txt"}}}},
       .Meta = base::Json{{"nuvrel", {{"version", 1}}}}},
      {.ID = "event-4",
       .Type = session::kEventTypeToolResult,
       .Protocol = session::EventProtocol{
           .Method = session::kMethodSessionUpdate,
           .Update = session::ProtocolUpdate{.SessionUpdate = session::kUpdateToolCallUpdate,
                                             .ToolCallID = "c1",
                                             .Status = "completed",
                                             .RawOutput = base::Json{{"text", "x"}}}}},
  };
  // Streamed pieces as the chat agent sends them: the log keeps their text
  // alone while the rest matches the piece before.
  auto piece = [](const char* kind, const std::string& text) {
    // Thought chunks carry a reasoning message, while message chunks carry plain text.
    const bool thought = std::string_view(kind) == session::kUpdateAgentThoughtChunk;
    return session::Event{
        .Type = session::kEventTypeAssistant,
        .Visibility = session::kVisibilityUIOnly,
        .Scope = session::EventScope{.TurnID = "turn-3"},
        .Message = thought ? sdk::model::NewReasoningMessage(sdk::model::kRoleAssistant, text,
                                                             sdk::model::kReasoningVisible)
                           : sdk::model::NewTextMessage(sdk::model::kRoleAssistant, text),
        .Protocol = session::EventProtocol{
            .Update = session::ProtocolUpdate{.SessionUpdate = kind,
                                              .Content = session::TextContentObject(text)},
            .UpdateType = kind},
        .Text = text};
  };
  std::vector<session::Event> all = events;
  // The empty piece checks that a chunk with no text still replays exactly.
  for (const char* text : {"word1 ", "word2 ", ""}) {
    all.push_back(piece(session::kUpdateAgentMessageChunk, text));
  }
  all.push_back(piece(session::kUpdateAgentThoughtChunk, "hmm"));
  all.push_back(piece(session::kUpdateAgentMessageChunk, "word3 "));
  // Text that differs from the content breaks the match with the previous piece, so the log must
  // keep this event whole.
  session::Event odd = piece(session::kUpdateAgentMessageChunk, "word4 ");
  odd.Text = "not the content";
  all.push_back(odd);
  session::Event other_scope = piece(session::kUpdateAgentMessageChunk, "word5 ");
  // A different turn scope likewise breaks the match with the piece before.
  other_scope.Scope->TurnID = "turn-9";
  all.push_back(other_scope);
  for (const session::Event& e : all) Emit(e);
  // The error step adds a failure envelope, which is why more envelopes are delivered than events
  // were emitted.
  runner_->Steps().Push(RunStep{.err = base::Error::New("the model went away")});
  EndRun();
  const std::vector<EventEnvelope> delivered = Drain(*handle);
  ASSERT_GT(delivered.size(), all.size());
  auto log = handle->EventsAfter("");
  ASSERT_TRUE(log);
  // Replay must have the same length and order, and each entry must match both as an event and in
  // its JSON form.
  ASSERT_EQ(log->Events.size(), delivered.size());
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    SCOPED_TRACE(delivered[i].Cursor);
    EXPECT_EQ(log->Events[i].Event, delivered[i].Event);
    EXPECT_EQ(base::MustMarshal(ToJson(log->Events[i])), base::MustMarshal(ToJson(delivered[i])));
  }
}

// A stored event the log publishes is held as the store keeps it (without
// the memory-only model message), unless that would replay differently.
TEST_F(TurnTest, TheLogHoldsTheStoresOwnEventsAndStillReplaysWhatWasDelivered) {
  namespace model = sdk::model;
  const session::SessionRef ref{.SessionID = "s1"};
  // The file store assigns the ID, and the stored copy is returned so that later emits publish it
  // under that ID.
  auto store = [&](session::Event event) {
    auto stored = sessions_->AppendEvent(ctx_, {.SessionRef = ref, .Event = std::move(event)});
    EXPECT_TRUE(stored);
    return stored.value_or(session::Event{});
  };
  const std::vector<model::ToolCall> calls = {
      {.ID = "c1", .Name = "READ", .Args = R"({"path":"a.txt"})"}};
  const session::Event call = store({
      .Type = session::kEventTypeToolCall,
      .Message = model::MessageFromToolCalls(model::kRoleAssistant, calls, "reading"),
      .Protocol = session::EventProtocol{
          .Method = session::kMethodSessionUpdate,
          .Update = session::ProtocolUpdate{.SessionUpdate = session::kUpdateToolCall,
                                            .ToolCallID = "c1",
                                            .Title = "READ a.txt",
                                            .Status = "pending",
                                            .RawInput = base::Json{{"path", "a.txt"}}}},
      .Text = "reading",
      .Meta = base::Json{{"nuvrel", {{"version", 1}}}},
  });
  const base::Json output{{"text", "x"}, {"lines", 1}};
  const session::Event result = store({
      .Type = session::kEventTypeToolResult,
      .Message =
          model::Message{.Role = model::kRoleTool,
                         .Parts = {model::NewToolResultJSONPart("c1", "READ", output, false)}},
      .Protocol = session::EventProtocol{
          .Method = session::kMethodSessionUpdate,
          .Update = session::ProtocolUpdate{.SessionUpdate = session::kUpdateToolCallUpdate,
                                            .ToolCallID = "c1",
                                            .Status = "completed",
                                            .RawOutput = output}},
  });
  // An empty ID means the store assigns one.
  const session::Event answer = store(Said("", "the answer"));
  // Published under a stored id but not as stored: the log keeps its own copy.
  session::Event changed = result;
  // These two reuse stored IDs with changed content; the log must keep its own copies so replay
  // shows what was actually sent.
  changed.Protocol->Update->RawOutput = base::Json{{"text", "y"}};
  session::Event retold = answer;
  retold.Message = model::NewTextMessage(model::kRoleAssistant, "another answer");

  auto handle = Begin();
  for (const session::Event& e : {call, result, answer, changed, retold}) Emit(e);
  EndRun();
  const std::vector<EventEnvelope> delivered = Drain(*handle);
  auto log = handle->EventsAfter("");
  ASSERT_TRUE(log);
  ASSERT_EQ(log->Events.size(), delivered.size());
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    SCOPED_TRACE(delivered[i].Cursor);
    EXPECT_EQ(base::MustMarshal(ToJson(log->Events[i])), base::MustMarshal(ToJson(delivered[i])));
  }
  // The order emitted is call, result, answer, changed, retold, so index 4 is the retold answer.
  EXPECT_EQ(delivered[4].Event.Narrative->Text, "another answer");

  // The file-backed service must also expose shared events, or the holder counts below cannot be
  // read.
  auto reader = std::dynamic_pointer_cast<session::SharedEventReader>(sessions_);
  ASSERT_TRUE(reader);
  struct Case {
    const session::Event* event;
    long holders;  // the store, this test, and the log when it holds the store's
  };
  // Three holders: the store, `kept` in this test, and the log, which shares the store's copy when
  // it replays identically.
  for (const Case& c : {Case{&call, 3}, Case{&result, 3}, Case{&answer, 3}}) {
    session::SharedEvent kept = reader->SharedEventByID(ctx_, handle->SessionRef(), c.event->ID);
    ASSERT_TRUE(kept) << c.event->ID;
    EXPECT_EQ(kept.use_count(), c.holders) << c.event->ID;
  }
  // The turn's task lets go of the handle as it ends, which may come just
  // after the queue closed: the log is gone once the last holder is.
  std::weak_ptr<TurnHandle> gone = handle;
  handle.reset();
  ASSERT_TRUE(Eventually([&] { return gone.expired(); })) << "the turn's task keeps the handle";
  // After the handle is gone, only the store and this call's temporary result hold the event.
  EXPECT_EQ(reader->SharedEventByID(ctx_, {.SessionID = "s1"}, call.ID).use_count(), 2)
      << "the log lets go with the handle";
}

// Checks reading after a cursor: a blank cursor means the start, and reading after the last cursor
// gives no events and an empty next cursor. An unknown cursor fails with "cursor_not_found", with
// the trimmed cursor as the detail.
TEST_F(TurnTest, EventsAfterACursor) {
  auto handle = Begin();
  for (const char* id : {"event-1", "event-2", "event-3"}) Emit(Said(id, id));
  EndRun();
  Drain(*handle);
  struct Case {
    const char* cursor;
    std::vector<std::string> want;
    const char* next;
  };
  const Case cases[] = {
      {"  ", {"event-1", "event-2", "event-3"}, "event-3"},
      {"event-1", {"event-2", "event-3"}, "event-3"},
      {"event-3", {}, ""},
  };
  for (const Case& c : cases) {
    auto got = handle->EventsAfter(c.cursor);
    ASSERT_TRUE(got) << c.cursor;
    EXPECT_EQ(CursorsOf(got->Events), c.want) << c.cursor;
    EXPECT_EQ(got->NextCursor, c.next) << c.cursor;
  }
  auto unknown = handle->EventsAfter(" event-9 ");
  ASSERT_FALSE(unknown);
  EXPECT_STREQ(CodeOf(unknown.error()), "cursor_not_found");
  EXPECT_EQ(base::As<Error>(unknown.error())->Detail, "event-9");
}

TEST_F(TurnTest, SubmitGoesToThePendingApprovalOrTheRunner) {
  auto gate = std::make_shared<base::Latch>();
  // The gate keeps the runner unstored, so the first submissions find nothing to reach.
  runtime_->Serve(runner_, gate);
  auto handle = Begin();

  // An approval that carries a decision is refused because no approval is pending. The submissions
  // below have no decision, or are steers, and are unsupported while no runner exists.
  auto not_pending = handle->Submit(ctx_, {.Kind = "approval", .Approval = ApprovalDecision{}});
  ASSERT_FALSE(not_pending);
  EXPECT_STREQ(CodeOf(not_pending.error()), "approval_not_pending");
  EXPECT_EQ(not_pending.error().Message(), "gateway: no approval is pending");
  for (const SubmitRequest& r :
       {SubmitRequest{.Kind = "steer", .Text = "x"}, SubmitRequest{.Kind = "approval"}}) {
    auto early = handle->Submit(ctx_, r);
    ASSERT_FALSE(early) << r.Kind;
    EXPECT_STREQ(CodeOf(early.error()), "submission_unsupported");
  }

  gate->Set();
  // Once the runner is stored, input reaches it with a copy of the metadata.
  ASSERT_TRUE(Eventually([&] {
    return handle->Submit(ctx_, {.Kind = "steer", .Text = "go left", .Metadata = Json{{"k", 1}}})
        .has_value();
  }));
  // A kind the gateway does not handle itself, such as "note", is also passed on to the runner.
  ASSERT_TRUE(handle->Submit(ctx_, {.Kind = "note"}));
  const auto submissions = runner_->Submissions();
  ASSERT_EQ(submissions.size(), 2u);
  EXPECT_EQ(submissions[0].Kind, "steer");
  EXPECT_EQ(submissions[0].Text, "go left");
  EXPECT_EQ(base::MustMarshal(submissions[0].Metadata.Get()), R"({"k":1})");
  // The metadata arrives as a copy of {"k":1}; a submission without metadata arrives with it
  // absent rather than as an empty map.
  EXPECT_TRUE(submissions[1].Metadata.IsAbsent()) << "no map when empty";
  EndRun();
  Drain(*handle);
}

TEST_F(TurnTest, BindingsFollowTheTurn) {
  ASSERT_TRUE(gw().BindSession(ctx_, {.SessionRef = {.SessionID = "s1"}, .BindingKey = "cli"}));
  ASSERT_TRUE(gw().BindSession(ctx_, {.SessionRef = {.SessionID = "s2"}, .BindingKey = "other"}));
  auto handle = Begin();
  // The binding for the turn's session shows it as active with the new ids. The binding for "s2"
  // is left untouched.
  BindingState state = *gw().LookupBinding({.BindingKey = "cli"});
  EXPECT_TRUE(state.HasActiveTurn);
  EXPECT_EQ(state.LastHandleID, "handle-1");
  EXPECT_EQ(state.LastRunID, "run-2");
  EXPECT_EQ(state.LastTurnID, "turn-3");
  EXPECT_EQ(state.LastEventCursor, "");
  EXPECT_EQ(gw().LookupBinding({.BindingKey = "other"})->LastHandleID, "");

  Emit(Said("event-1", "a"));
  Emit(Said("", "no id"));
  ASSERT_TRUE(Next(*handle));
  ASSERT_TRUE(Next(*handle));
  // The second event had no ID; the binding's cursor stays at "event-1" rather than taking the
  // allocated cursor.
  EXPECT_EQ(gw().LookupBinding({.BindingKey = "cli"})->LastEventCursor, "event-1");
  EndRun();
  Drain(*handle);
  state = *gw().LookupBinding({.BindingKey = "cli"});
  // When the turn ends, the binding keeps the last ids and cursor but drops the active flag.
  EXPECT_FALSE(state.HasActiveTurn);
  EXPECT_EQ(state.LastTurnID, "turn-3");
  EXPECT_EQ(state.LastEventCursor, "event-1");
}

// Worked numbers: of the 40 events, 32 fill the queue and the 33rd is logged while its delivery
// blocks. That leaves 40 - 33 = 7 steps unread. Close lets the remaining 7 be logged without
// delivery, and Drain still returns the 32 already queued.
TEST_F(TurnTest, ALaggingReaderStallsTheTurnUntilClose) {
  auto handle = Begin();
  for (int i = 0; i < 40; ++i) Emit(Said("event-" + std::to_string(i), "x"));
  // 32 envelopes wait on the queue and the 33rd is logged while its delivery waits.
  ASSERT_TRUE(Eventually([&] { return LogSize(*handle) == 33; }));
  // The pause gives a turn that is wrongly running ahead time to log more events before the size
  // is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(LogSize(*handle), 33u) << "the turn must wait for the reader";
  EXPECT_EQ(runner_->Steps().Size(), 7u);

  ASSERT_TRUE(handle->Close());
  ASSERT_TRUE(Eventually([&] { return LogSize(*handle) == 40; })) << "Close frees the turn";
  EndRun();
  EXPECT_EQ(Drain(*handle).size(), 32u);
  EXPECT_TRUE(gw().ActiveTurns().empty());
}

TEST_F(TurnTest, DroppingTheGatewayEndsLiveTurns) {
  auto handle = Begin();
  for (int i = 0; i < 40; ++i) Emit(Said("event-" + std::to_string(i), "x"));
  ASSERT_TRUE(Eventually([&] { return LogSize(*handle) == 33; }));
  // Nobody reads and nobody closes: the teardown must still end the turn.
  gateway_.reset();
  EXPECT_EQ(runner_->Cancels(), 1);
  EXPECT_TRUE(runner_->Closed());
  // Envelopes already queued remain readable after the gateway is gone.
  EXPECT_EQ(Drain(*handle).size(), 32u);
}

// Empty ids are omitted from the JSON, while session_ref is always written and a zero start time
// is serialized.
TEST(ActiveTurnJsonTest, IdsOmittedWhenEmpty) {
  EXPECT_EQ(base::MustMarshal(ToJson(ActiveTurnState{.HandleID = "handle-1"})),
            R"({"session_ref":{},"handle_id":"handle-1","started_at":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace nuvrel::gateway::core
