/*
 * Tests how a background tool's result becomes a stream request and how that stream's frames
 * become gateway events for the parent turn. A running BASH, TASK or spawn result with a session,
 * a call and a task or terminal id yields a StreamRequest, and its Key names the stream and the
 * call. Each frame then maps to progress events marked "append", a closing event marked "final",
 * and sub-agent events it carries, with parent-call echoes left out. The helper tests pin the meta
 * markers and the loose JSON-to-integer and JSON-to-bool conversions that the projection relies
 * on.
 */
#include "gateway/core/stream_projection.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "sdk/session/protocol.h"

namespace nuvrel::gateway::core {
namespace {

using base::Json;
namespace session = sdk::session;
namespace stream = sdk::stream;

// Fixed stamp so OccurredAt can be compared exactly; a frame whose UpdatedAt is zero is stamped
// with the current time instead.
const base::Time kFrameTime = base::Time::FromUnix(1700000000, 0);

// A tool result of the main agent, as a turn handle publishes it.
Event ToolResultEvent(std::string tool, std::string status, Json raw_output,
                      Json raw_input = Json::object()) {
  Event e;
  e.Kind = kEventToolResult;
  // Padded on purpose: a request built from this event must carry "handle-1", which shows that ids
  // are trimmed.
  e.HandleID = " handle-1 ";
  e.RunID = "run-2";
  e.TurnID = "turn-3";
  e.SessionRef = {.AppName = "app", .SessionID = "s1"};
  // The call id is padded like the handle, and the request expects "call-1".
  e.ToolResult = ToolResultPayload{.CallID = " call-1 ",
                                   .ToolName = std::move(tool),
                                   .RawInput = std::move(raw_input),
                                   .RawOutput = std::move(raw_output),
                                   .Status = std::move(status)};
  return e;
}

// Reads nuvrel.runtime.stream.mode from the event's meta: "append" for progress, "final" for a
// closing frame.
std::string MetaMode(const EventEnvelope& env) {
  return EventMetaString(env.Event.Meta.Get(), {"nuvrel", "runtime", "stream", "mode"});
}

TEST(StreamRequestTest, OnlyARunningBackgroundToolWithAStreamGivesARequest) {
  struct Case {
    std::string name;
    Event event;
    bool want;
  };
  // A tool call is not a tool result, so no request comes from it even though its output looks
  // like a running task.
  Event tool_call = ToolResultEvent("BASH", "running", {{"task_id", "t1"}});
  tool_call.Kind = kEventToolCall;
  Event no_payload = ToolResultEvent("BASH", "running", {{"task_id", "t1"}});
  no_payload.ToolResult.reset();
  Event no_session = ToolResultEvent("BASH", "running", {{"task_id", "t1"}});
  // A blank session id counts as missing; with no session_id in the raw output either, there is no
  // stream to follow.
  no_session.SessionRef.SessionID = " ";
  Event session_in_output =
      ToolResultEvent("BASH", "running", {{"task_id", "t1"}, {"session_id", "s9"}});
  // With the event's session cleared, the raw output's session_id is used instead, so a request is
  // still made.
  session_in_output.SessionRef.SessionID = "";
  Event no_call = ToolResultEvent("TASK", "running", {{"task_id", "t1"}});
  // Without a call id there is no request, even for a streamable running tool.
  no_call.ToolResult->CallID = "";

  // Running is judged from the status, from an output "running" that is the bool true or the text
  // "true" after trimming ("yes" is not), or from a state of "running" in any case. A task id may
  // also come from the raw input. A READ is never streamed.
  const std::vector<Case> cases = {
      {"a running READ", ToolResultEvent("READ", "running", {{"task_id", "t1"}}), false},
      {"a tool call", tool_call, false},
      {"no tool result payload", no_payload, false},
      {"completed, not running, another state",
       ToolResultEvent("BASH", "completed",
                       {{"task_id", "t1"}, {"running", false}, {"state", "exited"}}),
       false},
      {"running given as the text true",
       ToolResultEvent("BASH", "completed", {{"task_id", "t1"}, {"running", " true "}}), true},
      {"running given as the text yes",
       ToolResultEvent("BASH", "completed", {{"task_id", "t1"}, {"running", "yes"}}), false},
      {"state running in any case",
       ToolResultEvent("spawn", "completed", {{"task_id", "t1"}, {"state", " RUNNING "}}), true},
      {"no task id and no terminal id", ToolResultEvent("BASH", "running", {{"stdout", "x"}}),
       false},
      {"the task id of the raw input",
       ToolResultEvent("TASK", "running", Json::object(), {{"task_id", "t1"}}), true},
      {"no session id anywhere", no_session, false},
      {"the session id of the raw output", session_in_output, true},
      {"no call id", no_call, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only whether a request exists is checked here; the next test checks its fields.
    EXPECT_EQ(StreamRequestFromEvent(c.event).has_value(), c.want);
  }
}

TEST(StreamRequestTest, CarriesTheEventsIdsStreamAndCursor) {
  // Each value here is padded or odd on purpose: " 12 " parses to 12 and 3.9 is cut to 3, like
  // int64FromAny. The empty task_id of the input leaves TaskID empty, so the terminal id alone
  // names the stream.
  Event e = ToolResultEvent(" Bash ", "running",
                            {{"terminal_id", " term-1 "},
                             {"stdout_cursor", " 12 "},
                             {"stderr_cursor", 3.9},
                             {"session_id", "ignored"}},
                            {{"command", "make"}, {"task_id", ""}});
  // With empty actor and scope on the payload, the request takes both from the event's origin.
  e.ToolResult->Actor = "";
  e.ToolResult->Scope = "";
  e.Origin = EventOrigin{.Scope = "subagent", .Actor = "helper", .ParticipantID = "p1"};
  auto r = StreamRequestFromEvent(e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->HandleID, "handle-1");
  EXPECT_EQ(r->RunID, "run-2");
  EXPECT_EQ(r->TurnID, "turn-3");
  EXPECT_EQ(r->SessionRef, e.SessionRef);
  EXPECT_EQ(r->CallID, "call-1");
  EXPECT_EQ(r->ToolName, "Bash");
  EXPECT_EQ(r->RawInput.Get()["command"], "make");
  // The stream's SessionID is the event's "s1"; the output's session_id "ignored" is used only
  // when the event has none.
  EXPECT_EQ(r->Ref, (stream::Ref{.SessionID = "s1", .TaskID = "", .TerminalID = "term-1"}));
  EXPECT_EQ(r->Cursor, (stream::Cursor{.Stdout = 12, .Stderr = 3, .Events = 0}));
  EXPECT_EQ(r->Origin, e.Origin);
  EXPECT_EQ(r->Actor, "helper") << "taken from the origin";
  EXPECT_EQ(r->Scope, "subagent");
  EXPECT_EQ(r->ParticipantID, "p1");

  // Once the payload has its own actor and scope, they win over the origin, and " main " is
  // trimmed.
  e.ToolResult->Actor = " main ";
  e.ToolResult->Scope = "main";
  r = StreamRequestFromEvent(e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Actor, "main") << "the payload's own wins";
  EXPECT_EQ(r->Scope, "main");
}

TEST(StreamRequestTest, KeyNamesTheStreamAndTheCall) {
  StreamRequest a{.HandleID = "h1",
                  .SessionRef = {.SessionID = " s1 "},
                  .CallID = " c1 ",
                  .Ref = {.TaskID = " t1 "},
                  .Cursor = {.Stdout = 5}};
  // Key is session|task|terminal|call, each part trimmed; an empty terminal id leaves two
  // separators side by side.
  EXPECT_EQ(a.Key(), "s1|t1||c1");
  StreamRequest b = a;
  b.HandleID = "h2";
  b.Cursor = {.Stdout = 99, .Stderr = 1};
  // Handle and cursor are not part of the key, so two requests for the same stream and call share
  // a key however far each has read.
  EXPECT_EQ(b.Key(), a.Key());
  b.Ref.TerminalID = "term";
  EXPECT_EQ(b.Key(), "s1|t1|term|c1");
  // An empty request still gives three separators.
  EXPECT_EQ(StreamRequest{}.Key(), "|||");
}

// The request's Ref holds "req-task" and "req-term", so each test can tell whether an id in the
// output came from the frame or from the request.
StreamRequest BashRequest(std::string tool = "BASH") {
  return StreamRequest{.HandleID = "handle-1",
                       .RunID = "run-2",
                       .TurnID = "turn-3",
                       .SessionRef = {.SessionID = "s1"},
                       .CallID = "call-1",
                       .ToolName = std::move(tool),
                       .RawInput = Json{{"command", "make"}},
                       .Ref = {.SessionID = "s1", .TaskID = "req-task", .TerminalID = "req-term"},
                       .Origin = EventOrigin{.Scope = "main", .ScopeID = "s1"},
                       .Actor = "main",
                       .Scope = "main"};
}

TEST(StreamFrameTest, ARunningFrameIsAnAppendEvent) {
  stream::Frame frame{.Ref = {.TaskID = "frame-task"},
                      .Stream = " stdout ",
                      .Text = "  building\n",
                      .Cursor = {.Stdout = 40, .Stderr = 2},
                      .Running = true,
                      .UpdatedAt = kFrameTime};
  // A running frame with text gives exactly one event, its progress as an append.
  const std::vector<EventEnvelope> got = StreamFrameEvents(BashRequest(), frame);
  ASSERT_EQ(got.size(), 1u);
  const EventEnvelope& env = got[0];
  // Tool-progress events carry no cursor; only embedded sub-agent events carry their own event id.
  EXPECT_EQ(env.Cursor, "");
  EXPECT_FALSE(env.Err);
  const Event& e = env.Event;
  EXPECT_EQ(e.Kind, "tool_result");
  EXPECT_EQ(e.HandleID, "handle-1");
  EXPECT_EQ(e.RunID, "run-2");
  EXPECT_EQ(e.TurnID, "turn-3");
  EXPECT_EQ(e.OccurredAt, kFrameTime);
  EXPECT_EQ(e.Origin, BashRequest().Origin);
  EXPECT_EQ(MetaMode(env), "append");
  EXPECT_EQ(e.Meta.Get()["nuvrel"]["transient"], true);
  EXPECT_EQ(e.Meta.Get()["nuvrel"]["version"], 1);

  // For this BASH frame the frame's task id wins, while the terminal id falls back to the
  // request's because the frame has none. The stream name is trimmed, but running text keeps its
  // spaces and newline.
  const Json want_output = {{"task_id", "frame-task"}, {"terminal_id", "req-term"},
                            {"stream", "stdout"},      {"text", "  building\n"},
                            {"running", true},         {"state", "running"},
                            {"stdout_cursor", 40},     {"stderr_cursor", 2}};
  ASSERT_TRUE(e.ToolResult);
  EXPECT_EQ(e.ToolResult->RawOutput.Get(), want_output);
  EXPECT_EQ(e.ToolResult->Status, "running");
  EXPECT_FALSE(e.ToolResult->Error);
  EXPECT_EQ(e.ToolResult->CallID, "call-1");
  EXPECT_EQ(e.ToolResult->RawInput.Get(), (Json{{"command", "make"}}));
  EXPECT_EQ(e.ToolResult->Actor, "main");
  // ToolKind stays empty on the payload; the tool name reaches clients through the protocol
  // update's Kind.
  EXPECT_EQ(e.ToolResult->ToolKind, "");

  ASSERT_TRUE(e.Protocol && e.Protocol->Update);
  EXPECT_EQ(e.Protocol->Method, "session/update");
  EXPECT_EQ(e.Protocol->UpdateType, "tool_call_update");
  const session::ProtocolUpdate& u = *e.Protocol->Update;
  EXPECT_EQ(u.SessionUpdate, "tool_call_update");
  EXPECT_EQ(u.ToolCallID, "call-1");
  EXPECT_EQ(u.Kind, "BASH");
  EXPECT_EQ(u.Status, "running");
  EXPECT_EQ(u.RawOutput.Get(), want_output);

  // Without an update time the event is stamped now.
  frame.UpdatedAt = {};
  // A zero UpdatedAt makes the event take the current time, so OccurredAt is never zero.
  EXPECT_FALSE(StreamFrameEvent(BashRequest(), frame).Event.OccurredAt.IsZero());
}

TEST(StreamFrameTest, WhatABashFrameGives) {
  struct Case {
    std::string name;
    stream::Frame frame;
    std::vector<std::string> modes;  // of the events made
    std::string status;              // of the last
    // Most closing cases end without error, so the flag defaults to false.
    bool error = false;
    std::string raw_state;
  };
  // Reasoning frames and running frames with no text give nothing. For a closed frame the status
  // comes from its state or the result's, then from the exit code, so "exited" with code 1 fails.
  // A failed state beats exit code 0, and " Canceled " becomes "cancelled". The raw state keeps
  // the state's own text.
  const std::vector<Case> cases = {
      {"reasoning text",
       {.Stream = " Reasoning ", .Text = "thinking", .Running = true},
       {},
       "",
       false,
       ""},
      {"a running frame without text", {.Stream = "stdout", .Running = true}, {}, "", false, ""},
      {"exit code 2 without a state",
       {.Closed = true, .ExitCode = 2},
       {"final"},
       "failed",
       true,
       "failed"},
      {"exit code 0", {.Closed = true, .ExitCode = 0}, {"final"}, "completed", false, "completed"},
      {"no exit code", {.Closed = true}, {"final"}, "completed", false, "completed"},
      {"the frame's own state",
       {.State = " Canceled ", .Closed = true, .ExitCode = 0},
       {"final"},
       "cancelled",
       true,
       "Canceled"},
      {"the result's state",
       {.Result = Json{{"state", "interrupted"}}, .Closed = true},
       {"final"},
       "interrupted",
       true,
       "interrupted"},
      {"a failed state wins over exit code 0",
       {.State = "FAILED", .Closed = true, .ExitCode = 0},
       {"final"},
       "failed",
       true,
       "FAILED"},
      {"an unknown state with a failing exit code",
       {.State = "exited", .Closed = true, .ExitCode = 1},
       {"final"},
       "failed",
       true,
       "exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<EventEnvelope> got = StreamFrameEvents(BashRequest(), c.frame);
    std::vector<std::string> modes;
    for (const EventEnvelope& env : got) modes.push_back(MetaMode(env));
    EXPECT_EQ(modes, c.modes);
    // Cases that give no event have no final payload to inspect.
    if (got.empty()) continue;
    const ToolResultPayload& p = *got.back().Event.ToolResult;
    EXPECT_EQ(p.Status, c.status);
    EXPECT_EQ(got.back().Event.Protocol->Update->Status, c.status);
    EXPECT_EQ(p.Error, c.error);
    EXPECT_EQ(p.RawOutput.Get()["state"], c.raw_state);
    // A closing event always says the tool is no longer running.
    EXPECT_EQ(p.RawOutput.Get()["running"], false);
  }
}

TEST(StreamFrameTest, AFinalBashEventKeepsTheResultTexts) {
  // The result mixes kept and dropped keys: text fields are trimmed, the blank stderr and the
  // non-text error 3 are dropped, and the unknown key is left out.
  stream::Frame frame{.Ref = {.TaskID = "frame-task", .TerminalID = "frame-term"},
                      .Stream = "stdout",
                      .Text = "  done \n",
                      .Result = Json{{"output", " all good "},
                                     {"stderr", "   "},
                                     {"error", 3},
                                     {"finalMessage", "bye"},
                                     {"unknown", "x"}},
                      .Cursor = {.Stdout = 7},
                      .Closed = true,
                      .ExitCode = 0};
  // Called directly because the frame is already known to be closed; the TASK request keeps its
  // own task id while the frame supplies the terminal id.
  const EventEnvelope env = streamFinalFrameEvent(BashRequest("TASK"), frame);
  EXPECT_EQ(env.Event.ToolResult->RawOutput.Get(), (Json{{"task_id", "req-task"},
                                                         {"terminal_id", "frame-term"},
                                                         {"running", false},
                                                         {"state", "completed"},
                                                         {"exit_code", 0},
                                                         {"stream", "stdout"},
                                                         {"text", "done"},
                                                         {"stdout_cursor", 7},
                                                         {"stderr_cursor", 0},
                                                         {"finalMessage", "bye"},
                                                         {"output", "all good"}}));
}

TEST(StreamFrameTest, SpawnFrames) {
  const StreamRequest spawn = BashRequest("spawn");
  {
    SCOPED_TRACE("a closed frame with only a final message");
    // For spawn the final message is turned into plain text, "## Summary\n- fixed **it**" into
    // "Summary\nfixed it". The agent name is trimmed, and output_preview and the frame's text are
    // not used while the result has an answer.
    stream::Frame frame{.Ref = {.TaskID = "frame-task"},
                        .Text = "ignored",
                        .Result = Json{{"final_message", "## Summary\n- fixed **it**"},
                                       {"agent", " reviewer "},
                                       {"output_preview", "not this"}},
                        .Closed = true,
                        .ExitCode = 0};
    const std::vector<EventEnvelope> got = StreamFrameEvents(spawn, frame);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(MetaMode(got[0]), "final");
    const Json& out = got[0].Event.ToolResult->RawOutput.Get();
    EXPECT_EQ(out, (Json{{"task_id", "req-task"},
                         {"terminal_id", "req-term"},
                         {"running", false},
                         {"state", "completed"},
                         {"exit_code", 0},
                         {"agent", "reviewer"},
                         {"result", "Summary\nfixed it"}}));
  }
  {
    SCOPED_TRACE("the frame's text serves when the result has no answer");
    // With no answer in the result, the frame's text is used after the same clean-up, "**done**"
    // to "done".
    stream::Frame frame{.Text = "**done**", .Closed = true};
    EXPECT_EQ(subagentFinalFrameEvent(spawn, frame).Event.ToolResult->RawOutput.Get()["result"],
              "done");
    // Blank text gives no "result" key at all, not an empty one.
    frame.Text = "  ";
    EXPECT_FALSE(
        subagentFinalFrameEvent(spawn, frame).Event.ToolResult->RawOutput.Get().contains("result"));
  }
  {
    SCOPED_TRACE("an open frame that is not running");
    // An open spawn frame that is not running has nothing to report.
    EXPECT_TRUE(StreamFrameEvents(spawn, {.Text = "text", .Running = false}).empty());
  }
  {
    // Unlike the BASH running frame, a spawn request's task id beats the frame's and yields to it
    // only when blank.
    SCOPED_TRACE("a running frame: the request's task id wins");
    auto got = StreamFrameEvents(
        spawn, {.Ref = {.TaskID = "frame-task"}, .Text = "working", .Running = true});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Event.ToolResult->RawOutput.Get()["task_id"], "req-task");
    StreamRequest no_task = spawn;
    no_task.Ref.TaskID = " ";
    got = StreamFrameEvents(no_task,
                            {.Ref = {.TaskID = "frame-task"}, .Text = "working", .Running = true});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Event.ToolResult->RawOutput.Get()["task_id"], "frame-task");
  }
}

// A sub-agent's event as its stream carries it.
session::Event SubagentEvent(std::string update_type, std::string call_id, std::string title) {
  // The id becomes the envelope's cursor when the event is passed on.
  session::Event e;
  e.ID = "sub-event-1";
  e.Actor = {.Kind = "agent", .ID = "reviewer"};
  // The sub-agent's turn id replaces the parent's turn on the event it is passed on as.
  e.Scope =
      session::EventScope{.TurnID = "sub-turn", .Participant = {.ID = "sub-1", .Kind = "subagent"}};
  e.Protocol = session::EventProtocol{
      .Method = "session/update",
      .Update = session::ProtocolUpdate{.SessionUpdate = std::move(update_type),
                                        .ToolCallID = std::move(call_id),
                                        .Title = std::move(title)}};
  return e;
}

TEST(StreamFrameTest, EmbeddedSubagentEvents) {
  const StreamRequest spawn = BashRequest("SPAWN");
  struct Case {
    std::string name;
    session::Event event;
    bool delivered;
  };
  // An echo needs the parent's call id and the same tool after trimming and ignoring case; the
  // same call id under another tool is not an echo.
  for (const Case& c : std::vector<Case>{
           {"an echo of the parent tool call", SubagentEvent("tool_call", "call-1", "spawn"),
            false},
           {"an echo of the parent tool result",
            SubagentEvent("tool_call_update", " call-1 ", "SPAWN"), false},
           {"another call", SubagentEvent("tool_call", "call-2", "spawn"), true},
           {"the same call id under another tool", SubagentEvent("tool_call", "call-1", "READ"),
            true},
       }) {
    SCOPED_TRACE(c.name);
    // The frame has no text, so any event it gives is the embedded one.
    stream::Frame frame{.Ref = {.TaskID = "frame-task"}, .Event = c.event, .UpdatedAt = kFrameTime};
    const std::vector<EventEnvelope> got = StreamFrameEvents(spawn, frame);
    ASSERT_EQ(got.size(), c.delivered ? 1u : 0u) << "no text: no tool event";
    if (!c.delivered) continue;
    const EventEnvelope& env = got[0];
    EXPECT_EQ(env.Cursor, "sub-event-1");
    EXPECT_EQ(env.Event.HandleID, "handle-1");
    EXPECT_EQ(env.Event.RunID, "run-2");
    // Handle and run come from the request, but the turn comes from the sub-agent's event.
    EXPECT_EQ(env.Event.TurnID, "sub-turn");
    EXPECT_EQ(env.Event.SessionRef.SessionID, "s1");
    EXPECT_EQ(env.Event.OccurredAt, kFrameTime);
    const Json& meta = env.Event.Meta.Get();
    EXPECT_EQ(meta["nuvrel"]["transient"], true);
    // The meta ties the event to the parent call and tool and marks it transient, which lets
    // clients attach it under the spawn.
    EXPECT_EQ(EventMetaString(meta, {"nuvrel", "runtime", "stream", "parent_call_id"}), "call-1");
    EXPECT_EQ(EventMetaString(meta, {"nuvrel", "runtime", "stream", "parent_tool"}), "SPAWN");
    EXPECT_EQ(MetaMode(env), "append");
    ASSERT_TRUE(env.Event.Origin);
    EXPECT_EQ(env.Event.Origin->Scope, "subagent");
    // The origin's ScopeID is the frame's task id, which names the sub-agent.
    EXPECT_EQ(env.Event.Origin->ScopeID, "frame-task") << "the task id names the sub-agent";
    ASSERT_TRUE(env.Event.Protocol);
    // The embedded event is a copy: the frame's own event still has no meta object.
    EXPECT_FALSE(c.event.Meta.Get().is_object()) << "the frame's event is not changed";
  }
}

TEST(StreamFrameTest, EmbeddedEventGetsTheTaskAsDelegation) {
  auto participant_event = [](std::string kind, std::string delegation) {
    session::Event e;
    e.ID = "sub-event-2";
    e.Scope = session::EventScope{
        .Participant = {.ID = "sub-1", .Kind = std::move(kind), .DelegationID = delegation}};
    e.Protocol = session::EventProtocol{.Method = "nuvrel/participant",
                                        .Participant = session::ProtocolParticipant{"started"}};
    return e;
  };
  struct Case {
    std::string name;
    session::Event event;
    std::string frame_task;
    std::string want;
  };
  // A sub-agent participant without a delegation id gets the frame's task id, else the request's.
  // An id it already has is kept, and a participant of another kind is left as is.
  for (const Case& c : std::vector<Case>{
           {"the frame's task id", participant_event("subagent", ""), "frame-task", "frame-task"},
           {"else the request's", participant_event("subagent", ""), "", "req-task"},
           {"an own delegation id stays", participant_event("subagent", "d1"), "frame-task", "d1"},
           {"only for sub-agents", participant_event("acp", ""), "frame-task", ""},
       }) {
    SCOPED_TRACE(c.name);
    stream::Frame frame{.Ref = {.TaskID = c.frame_task}, .Event = c.event};
    // Called on its own to inspect the embedded event; an optional, since an echo gives none.
    auto got = streamFrameEmbeddedEvent(BashRequest("SPAWN"), frame);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->Event.Participant);
    EXPECT_EQ(got->Event.Participant->DelegationID, c.want);
    // The frame's event keeps its original delegation id, whatever the copy got.
    EXPECT_EQ(frame.Event->Scope->Participant.DelegationID, c.event.Scope->Participant.DelegationID)
        << "the frame's event is not changed";
  }
}

TEST(StreamFrameTest, ReasoningOfASubagentIsDeliveredButNotShownAsToolOutput) {
  session::Event event = SubagentEvent("agent_message_chunk", "", "");
  event.Protocol->Update->Content = Json{{"type", "text"}, {"text", "hi"}};
  stream::Frame frame{.Ref = {.TaskID = "frame-task"},
                      .Text = "hi",
                      .Running = true,
                      .Event = event,
                      .UpdatedAt = kFrameTime};
  std::vector<EventEnvelope> got = StreamFrameEvents(BashRequest("SPAWN"), frame);
  // A message chunk with text gives the embedded event first, then the tool progress that shows
  // its text.
  ASSERT_EQ(got.size(), 2u) << "the sub-agent's event, then the tool's progress";
  EXPECT_EQ(got[0].Cursor, "sub-event-1");
  EXPECT_EQ(MetaMode(got[1]), "append");
  EXPECT_EQ(got[1].Event.ToolResult->RawOutput.Get()["text"], "hi");

  // As a thought chunk the same frame gives only the embedded event; its text is not shown as tool
  // output.
  frame.Event->Protocol->Update->SessionUpdate = "agent_thought_chunk";
  got = StreamFrameEvents(BashRequest("SPAWN"), frame);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Cursor, "sub-event-1");
}

TEST(StreamFrameTest, TextWorthShowing) {
  auto with_event = [](std::string update, std::string view_type) {
    session::Event e;
    e.Protocol = session::EventProtocol{.UpdateType = std::move(view_type)};
    if (!update.empty()) e.Protocol->Update = session::ProtocolUpdate{.SessionUpdate = update};
    return stream::Frame{.Stream = "stdout", .Text = "x", .Event = e};
  };
  struct Case {
    std::string name;
    stream::Frame frame;
    bool want;
  };
  // Text is hidden for a reasoning stream in any case or spacing, and for a thought chunk named by
  // the update or by the view type. A message chunk is shown.
  for (const Case& c : std::vector<Case>{
           {"plain output", {.Stream = "stdout", .Text = "x"}, true},
           {"reasoning stream", {.Stream = " REASONING ", .Text = "x"}, false},
           {"a thought chunk update", with_event(" agent_thought_chunk ", ""), false},
           {"a thought chunk view", with_event("", "agent_thought_chunk"), false},
           {"a message chunk", with_event("agent_message_chunk", ""), true},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shouldProjectFrameTextToParentTool(c.frame), c.want);
  }
}

TEST(StreamFrameTest, EchoNeedsTheSameCallAndACompatibleTool) {
  auto call = [](std::string id, std::string tool) {
    Event e;
    e.Kind = kEventToolCall;
    e.ToolCall = ToolCallPayload{.CallID = std::move(id), .ToolName = std::move(tool)};
    return e;
  };
  StreamRequest req = BashRequest("SPAWN");
  // Kind alone is not enough: without its payload there is no call id to compare.
  Event result_kind_without_payload;
  result_kind_without_payload.Kind = kEventToolResult;
  struct Case {
    std::string name;
    StreamRequest request;
    Event event;
    bool want;
  };
  StreamRequest no_call = req;
  no_call.CallID = "  ";
  StreamRequest no_tool = req;
  no_tool.ToolName = "";
  // Call ids must match after trimming, and a request with a blank call id never matches. Tools
  // match ignoring case, or when either side names none.
  for (const Case& c : std::vector<Case>{
           {"same call, tool in another case", req, call(" call-1 ", "spawn"), true},
           {"same call, the event names no tool", req, call("call-1", " "), true},
           {"same call, the request names no tool", no_tool, call("call-1", "READ"), true},
           {"same call, another tool", req, call("call-1", "READ"), false},
           {"another call", req, call("call-2", "SPAWN"), false},
           {"a request without call id", no_call, call("", "SPAWN"), false},
           {"a tool result kind without its payload", req, result_kind_without_payload, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(streamFrameEventIsParentToolEcho(c.request, c.event), c.want);
  }
}

TEST(StreamMarkersTest, MarkersKeepWhatTheMetaHad) {
  // The mode is trimmed; the version 1 and transient markers are always set.
  EXPECT_EQ(streamFrameMeta(" final "), (Json{{"nuvrel",
                                               {{"version", 1},
                                                {"runtime", {{"stream", {{"mode", "final"}}}}},
                                                {"transient", true}}}}));
  // A blank mode still makes the stream object, but an empty one.
  EXPECT_EQ(
      streamFrameMeta(" "),
      (Json{{"nuvrel",
             {{"version", 1}, {"runtime", {{"stream", Json::object()}}}, {"transient", true}}}}));

  const Json meta = {{"usage", {{"total_tokens", 3}}}};
  // An empty tool name leaves parent_tool out; the call id is trimmed and the mode is set to
  // append.
  const Json anchored = markStreamFrameAnchor(meta, " call-1 ", "");
  EXPECT_EQ(anchored["usage"], meta["usage"]);
  EXPECT_EQ(anchored["nuvrel"]["transient"], true);
  EXPECT_EQ(anchored["nuvrel"]["runtime"]["stream"],
            (Json{{"mode", "append"}, {"parent_call_id", "call-1"}}));
  // A blank call id gives no anchor, and the meta comes back equal to the input.
  EXPECT_EQ(markStreamFrameAnchor(meta, " ", ""), meta) << "nothing to anchor to";
  // The marker works on a copy and leaves the caller's JSON as it was.
  EXPECT_EQ(meta, (Json{{"usage", {{"total_tokens", 3}}}})) << "the argument is not changed";
}

TEST(ConversionTest, Int64FromAny) {
  struct Case {
    std::string name;
    Json value;
    std::int64_t want;
  };
  // Only whole integers in the signed 64-bit range are taken: 2^63 as a number or as text gives 0,
  // and so does decimal text. Floats are cut toward zero, so -4.9 gives -4. Text may be padded and
  // signed, and every other kind gives 0.
  for (const Case& c : std::vector<Case>{
           {"an integer", Json(-7), -7},
           {"an unsigned integer", Json(std::uint64_t{42}), 42},
           {"beyond the signed range", Json(std::uint64_t{9223372036854775808ull}), 0},
           {"a float toward zero", Json(-4.9), -4},
           {"text between spaces", Json(" 42 "), 42},
           {"signed text", Json("+5"), 5},
           {"negative text", Json("-12"), -12},
           {"decimal text", Json("4.2"), 0},
           {"text beyond the range", Json("9223372036854775808"), 0},
           {"empty text", Json(""), 0},
           {"a boolean", Json(true), 0},
           {"null", Json(), 0},
           {"an object", Json::object(), 0},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(int64FromAny(c.value), c.want);
  }
  // Numbers read by base::Parse must convert too, not only ones built in code.
  auto raw = base::Parse(R"({"n":123})");
  ASSERT_TRUE(raw);
  EXPECT_EQ(int64FromAny((*raw)["n"]), 123) << "a number kept as the decoder read it";
}

TEST(ConversionTest, BoolValue) {
  struct Case {
    Json value;
    bool want;
  };
  // Only the bool true, or after trimming the texts 1, t, T, TRUE, True or true, count as true.
  // "yes", mixed case like "tRUE", "0" and the number 1 do not.
  for (const Case& c : std::vector<Case>{
           {Json(true), true},
           {Json(false), false},
           {Json(" 1 "), true},
           {Json("t"), true},
           {Json("T"), true},
           {Json("TRUE"), true},
           {Json("True"), true},
           {Json("true"), true},
           {Json("yes"), false},
           {Json("tRUE"), false},
           {Json("0"), false},
           {Json(1), false},
           {Json(), false},
       }) {
    // The cases have no names, so the dumped value labels each trace.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(boolValue(c.value), c.want);
  }
}

}  // namespace
}  // namespace nuvrel::gateway::core
