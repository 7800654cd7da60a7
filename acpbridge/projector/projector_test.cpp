// The exact bytes a client receives for each kind of session event.

#include "acpbridge/projector/projector.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "sdk/model/message.h"

namespace nuvrel::acpbridge::projector {
namespace {

using base::Json;
using sdk::model::Message;
using sdk::session::Event;
using sdk::session::EventProtocol;
using sdk::session::ProtocolToolCall;

// Unwraps the parse result with value(), so every literal handed to it in these tests has to be
// valid JSON.
Json obj(const char* text) {
  return base::Parse(text).value();
}

// Renders a record through acp::schema::ToJson and base::Marshal. The expected strings are
// compared byte for byte, so Marshal's key order and spacing are part of what every case checks.
template <typename T>
std::string bytes(const T& record) {
  return base::Marshal(acp::schema::ToJson(record)).value();
}

// Runs ProjectEvent on a fresh EventProjector and renders each update in the order returned. On an
// error it records a failure and then yields an empty list through value_or, so the case's own
// comparison still runs and reports as well.
std::vector<std::string> projected(const Event& event) {
  auto updates = EventProjector{}.ProjectEvent(&event);
  EXPECT_TRUE(updates) << updates.error().Message();
  std::vector<std::string> out;
  for (const auto& update : updates.value_or(std::vector<acp::schema::Update>{})) {
    out.push_back(bytes(update));
  }
  return out;
}

// An event as the runtime hands it over: the payload's views filled in.
Event toolEvent(const char* update_type, ProtocolToolCall call) {
  // Sets only SessionID and Protocol and leaves Type at its default, so the projector has to
  // choose its path from UpdateType and the stored call alone.
  Event event;
  event.SessionID = "s-1";
  event.Protocol = EventProtocol{.UpdateType = update_type, .ToolCall = std::move(call)};
  return event;
}

// Sets Type and UpdateType to plan together, with the entries passed through unchanged.
Event planEvent(std::vector<sdk::session::ProtocolPlanEntry> entries) {
  Event event;
  event.Type = sdk::session::kEventTypePlan;
  event.Protocol = EventProtocol{.UpdateType = "plan", .Plan = sdk::session::ProtocolPlan{entries}};
  return event;
}

// A chunk as it comes back from the store: no text, no message.
Event storedChunk(const char* kind, const char* text) {
  // Leaves Text and Message empty, so any text that appears in the output can only come from the
  // payload's Content.
  Event event;
  event.Protocol = EventProtocol{
      .Update = sdk::session::ProtocolUpdate{.SessionUpdate = kind,
                                             .Content = sdk::session::TextContentObject(text)},
      .UpdateType = kind};
  return event;
}

// Gives "Looking" as the message text and "think first" as the reasoning. The first call's ID has
// blanks, so seeing "call-r" in the output shows that it was trimmed. The second call's args are
// not JSON, so its rawInput is expected to be null.
Message assistantWithCalls() {
  return sdk::model::MessageFromAssistantParts(
      "Looking", "think first",
      {{.ID = " call-r ", .Name = "READ", .Args = R"({"path":"a.txt"})"},
       {.ID = "call-b", .Name = "BASH", .Args = "not json"}});
}

// The event builder runs fresh for each case. want lists the exact bytes of each expected update,
// in order, and an empty list means nothing is shown.
struct Case {
  const char* name;
  std::function<Event()> event;
  std::vector<std::string> want;
};

TEST(ProjectEventTest, Updates) {
  const std::vector<Case>
      cases =
          {
              {"a stored tool update without an id shows nothing",
               [] {
                 // The ID " " trims to empty. A stored update with that ID is dropped without an
                 // error, because projected would flag a failed result here. An approval with a
                 // blank ID does fail, as tested further down.
                 return toolEvent("tool_call_update",
                                  {.ID = " ", .Name = "BASH", .Status = "running"});
               },
               {}},
              {"an update type in capitals with blanks is recognised",
               [] {
                 Event e;
                 e.Text = "hello ";
                 // The update type is trimmed and lowercased before it is matched. The event's
                 // Text "hello " keeps its trailing blank in the expected output.
                 e.Protocol = EventProtocol{.UpdateType = " AGENT_MESSAGE_CHUNK "};
                 return e;
               },
               {R"({"sessionUpdate":"agent_message_chunk","content":{"text":"hello ","type":"text"}})"}},
              {"a thought chunk takes the message's reasoning, not the event's text",
               [] {
                 Event e;
                 e.Text = "answer";
                 e.Message = sdk::model::MessageFromAssistantParts("answer", "pondering", {});
                 // The thought chunk's text comes from the message's reasoning, "pondering", and
                 // the event's Text "answer" is not used.
                 e.Protocol = EventProtocol{.UpdateType = "Agent_Thought_Chunk"};
                 return e;
               },
               {R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"pondering","type":"text"}})"}},
              {"a failed BASH result without a protocol tool call",
               [] {
                 // With no protocol tool call, the update is built from the message's tool result
                 // part. The part gives the id call-1. BASH gives kind execute and a terminal
                 // item. The error flag true gives status failed, and the JSON result becomes
                 // rawOutput.
                 Event e;
                 e.Type = sdk::session::kEventTypeToolResult;
                 e.Message = Message{
                     .Role = sdk::model::kRoleTool,
                     .Parts = {sdk::model::NewToolResultJSONPart(
                         "call-1", "BASH", obj(R"({"exit_code":2,"output":"boom"})"), true)}};
                 e.Meta = obj(R"({"is_error":true,"terminal_id":"call-1"})");
                 return e;
               },
               {R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","kind":"execute","status":"failed","rawOutput":{"exit_code":2,"output":"boom"},"content":[{"type":"terminal","terminalId":"call-1"}]})"}},
              {"a tool result with an empty result writes rawOutput as null",
               [] {
                 // WRITE maps to kind edit and the error flag false gives completed. The empty
                 // Json() result is written as rawOutput null rather than left out, and no title
                 // appears on this path.
                 Event e;
                 e.Type = sdk::session::kEventTypeToolResult;
                 e.Message = Message{.Role = sdk::model::kRoleTool,
                                     .Parts = {sdk::model::NewToolResultJSONPart("call-9", "WRITE",
                                                                                 Json(), false)}};
                 return e;
               },
               {R"({"sessionUpdate":"tool_call_update","toolCallId":"call-9","kind":"edit","status":"completed","rawOutput":null})"}},
              {"a stored tool update keeps only non-empty raw maps and adds its terminal (under "
               "the call's id) and text",
               [] {
                 // The empty RawInput object is left out while the non-empty RawOutput is kept.
                 // The terminal item uses the call's id, call-1, not the term-7 found in
                 // rawOutput. The event's Text is trimmed and added as a second content item after
                 // the terminal.
                 Event e = toolEvent("TOOL_CALL_UPDATE",
                                     {.ID = "call-1",
                                      .Name = "BASH",
                                      .Status = "completed",
                                      .RawInput = Json::object(),
                                      .RawOutput = obj(R"({"terminal_id":"term-7"})")});
                 e.Text = " all done ";
                 return e;
               },
               {R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","title":"BASH","kind":"execute","status":"completed","rawOutput":{"terminal_id":"term-7"},"content":[{"type":"terminal","terminalId":"call-1"},{"type":"content","content":{"text":"all done","type":"text"}}]})"}},
              {"a stored BASH call gets its title, kind, status and display terminal",
               [] {
                 // The title joins the tool name with the command, giving "BASH ls -la". An empty
                 // Status becomes pending. The workdir is trimmed into terminal_info's cwd, while
                 // rawInput keeps " /work " as given. A stored call always writes rawOutput, as
                 // null here.
                 return toolEvent("tool_call",
                                  {.ID = "call-1",
                                   .Name = "BASH",
                                   .RawInput = obj(R"({"command":"ls -la","workdir":" /work "})")});
               },
               {R"({"sessionUpdate":"tool_call","toolCallId":"call-1","title":"BASH ls -la","kind":"execute","status":"pending","rawInput":{"command":"ls -la","workdir":" /work "},"rawOutput":null,"content":[{"type":"terminal","terminalId":"call-1"}],"_meta":{"terminal_info":{"cwd":"/work","terminal_id":"call-1"}}})"}},
              {"a stored SPAWN call is followed by its terminal's first output",
               [] {
                 // running maps to in_progress and the title takes the agent, giving "SPAWN
                 // coder". terminal_info has no cwd because there is no workdir. A second update
                 // follows, and its terminal_output data joins "SPAWN agent=coder" with the
                 // prompt, each ending in a newline.
                 return toolEvent("tool_call",
                                  {.ID = "call-2",
                                   .Name = "SPAWN",
                                   .Status = "running",
                                   .RawInput = obj(R"({"agent":"coder","prompt":"fix it"})")});
               },
               {R"({"sessionUpdate":"tool_call","toolCallId":"call-2","title":"SPAWN coder","kind":"execute","status":"in_progress","rawInput":{"agent":"coder","prompt":"fix it"},"rawOutput":null,"content":[{"type":"terminal","terminalId":"call-2"}],"_meta":{"terminal_info":{"terminal_id":"call-2"}}})",
                R"({"sessionUpdate":"tool_call_update","toolCallId":"call-2","_meta":{"terminal_output":{"data":"SPAWN agent=coder\nfix it\n","terminal_id":"call-2"}}})"}},
              {"a stored call of another tool keeps its own title and kind, no terminal",
               [] {
                 // A call that names its own Kind and Title keeps both, with the title trimmed to
                 // "Read notes". Tools other than BASH and SPAWN get no terminal.
                 return toolEvent(
                     "tool_call",
                     {.ID = "call-3", .Name = "READ", .Kind = "read", .Title = " Read notes "});
               },
               {R"({"sessionUpdate":"tool_call","toolCallId":"call-3","title":"Read notes","kind":"read","status":"pending","rawInput":null,"rawOutput":null})"}},
              {"tool calls inferred from the message: every call, raw input null when not an "
               "object",
               [] {
                 // A tool_call event type with no protocol takes every call in the message. The
                 // thought and the message text come first, then one tool_call per call, with no
                 // rawOutput key. READ's title takes its path, giving "READ a.txt".
                 Event e;
                 e.Type = sdk::session::kEventTypeToolCall;
                 e.Message = assistantWithCalls();
                 return e;
               },
               {R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"think first","type":"text"}})", R"({"sessionUpdate":"agent_message_chunk","content":{"text":"Looking","type":"text"}})", R"({"sessionUpdate":"tool_call","toolCallId":"call-r","title":"READ a.txt","kind":"read","status":"pending","rawInput":{"path":"a.txt"}})", R"({"sessionUpdate":"tool_call","toolCallId":"call-b","title":"BASH","kind":"execute","status":"pending","rawInput":null,"content":[{"type":"terminal","terminalId":"call-b"}],"_meta":{"terminal_info":{"terminal_id":"call-b"}}})"}},
              {"an explicit tool call without a stored call takes the message's first call only",
               [] {
                 // An explicit tool_call update type without a stored call uses only the message's
                 // first call, call-r. call-b is dropped, while the thought and message chunks are
                 // still shown.
                 Event e;
                 e.Protocol = EventProtocol{.UpdateType = "tool_call"};
                 e.Message = assistantWithCalls();
                 return e;
               },
               {R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"think first","type":"text"}})",
                R"({"sessionUpdate":"agent_message_chunk","content":{"text":"Looking","type":"text"}})",
                R"({"sessionUpdate":"tool_call","toolCallId":"call-r","title":"READ a.txt","kind":"read","status":"pending","rawInput":{"path":"a.txt"}})"}},
              {"plan entries get a priority, and unknown words the client's defaults",
               [] {
                 // Content is trimmed and an empty priority becomes medium. The unknown status
                 // "Blocked" falls back to pending, and "HIGH" is lowercased to high.
                 return planEvent(
                     {{.Content = " write tests ", .Status = "in_progress", .Priority = ""},
                      {.Content = "ship", .Status = "Blocked", .Priority = "HIGH"}});
               },
               {R"({"sessionUpdate":"plan","entries":[{"content":"write tests","status":"in_progress","priority":"medium"},{"content":"ship","status":"pending","priority":"high"}]})"}},
              {"a plan without entries",
               [] { return planEvent({}); },
               {R"({"sessionUpdate":"plan","entries":[]})"}},
              {"a user event falls back to the message text, trimmed",
               [] {
                 // With no protocol and no Text, the user message's own text is used, trimmed from
                 // "  do it  " to "do it".
                 Event e;
                 e.Type = sdk::session::kEventTypeUser;
                 e.Message = sdk::model::NewTextMessage("user", "  do it  ");
                 return e;
               },
               {R"({"sessionUpdate":"user_message_chunk","content":{"text":"do it","type":"text"}})"}},
              {"a stored message keeps only its payload's content",
               [] { return storedChunk("user_message_chunk", " hi "); },
               {R"({"sessionUpdate":"user_message_chunk","content":{"text":"hi","type":"text"}})"}},
              {"a stored thought keeps only its payload's content",
               [] { return storedChunk("agent_thought_chunk", "hmm"); },
               {R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"hmm","type":"text"}})"}},
              {"an assistant event without message and text gives nothing",
               [] {
                 // With no message and no text there is nothing to show, so not even an empty
                 // chunk is sent.
                 Event e;
                 e.Type = sdk::session::kEventTypeAssistant;
                 return e;
               },
               {}},
              {"unknown update and event types give nothing",
               [] {
                 // The update type current_mode_update and the event type notice are both
                 // unrecognised, so Text "hi" is not shown either.
                 Event e;
                 e.Type = "notice";
                 e.Text = "hi";
                 e.Protocol = EventProtocol{.UpdateType = "current_mode_update"};
                 return e;
               },
               {}},
          };
  // Each event is built when its case runs, and the case name is streamed on a mismatch so the
  // failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(projected(c.event()), c.want) << c.name;
}

// Events read back from a session document as the runtime writes it: the
// stored call names its ACP kind, the tool's own name is in _meta.
Event stored(const char* text) {
  // Decodes a session document into an Event. A decode failure is flagged, but the partly filled
  // event is still returned and projected.
  Event event;
  EXPECT_TRUE(sdk::session::FromJson(obj(text), event));
  return event;
}

TEST(ProjectEventTest, StoredRuntimeEvents) {
  const std::vector<Case> cases = {
      {"a BASH call with narration: the text, then the call with its terminal",
       [] {
         // The record's kind is execute, while _meta names the tool BASH; that name is what makes
         // the terminal appear. The record's content text "Let me look." is sent first as an
         // agent_message_chunk, and the tool_call itself then carries only the terminal.
         return stored(
             R"({"_meta":{"nuvrel":{"runtime":{"tool":{"name":"BASH"}},"version":1}},"id":"event-2","protocol":{"method":"session/update","update":{"content":{"text":"Let me look.","type":"text"},"kind":"execute","rawInput":{"command":"ls"},"sessionUpdate":"tool_call","status":"pending","title":"BASH ls","toolCallId":"c1"}},"session_id":"s-1","type":"tool_call","visibility":"canonical"})");
       },
       {R"({"sessionUpdate":"agent_message_chunk","content":{"text":"Let me look.","type":"text"}})",
        R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"BASH ls","kind":"execute","status":"pending","rawInput":{"command":"ls"},"rawOutput":null,"content":[{"type":"terminal","terminalId":"c1"}],"_meta":{"terminal_info":{"terminal_id":"c1"}}})"}},
      {"the reasoning before a call: the thought, the narration, then the call",
       [] {
         // The reasoning under _meta.nuvrel becomes a thought chunk ahead of the narration. READ
         // gets no terminal.
         return stored(
             R"({"_meta":{"nuvrel":{"reasoning":"Look first.","runtime":{"tool":{"name":"READ"}},"version":1}},"id":"event-2","protocol":{"method":"session/update","update":{"content":{"text":"Reading.","type":"text"},"kind":"read","rawInput":{"path":"a"},"sessionUpdate":"tool_call","status":"pending","title":"READ a","toolCallId":"c3"}},"session_id":"s-1","type":"tool_call","visibility":"canonical"})");
       },
       {R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"Look first.","type":"text"}})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"text":"Reading.","type":"text"}})",
        R"({"sessionUpdate":"tool_call","toolCallId":"c3","title":"READ a","kind":"read","status":"pending","rawInput":{"path":"a"},"rawOutput":null})"}},
      {"an answer with its reasoning: the thought first",
       [] {
         // An assistant answer's reasoning is sent as a thought before the message chunk.
         return stored(
             R"({"_meta":{"nuvrel":{"reasoning":"Why not.","version":1}},"id":"event-4","protocol":{"method":"session/update","update":{"content":{"text":"Done.","type":"text"},"sessionUpdate":"agent_message_chunk"}},"session_id":"s-1","type":"assistant","visibility":"canonical"})");
       },
       {R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"Why not.","type":"text"}})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"text":"Done.","type":"text"}})"}},
      {"reasoning that a cancel cut before any answer",
       [] {
         // The update has no content, so only the thought is sent and no empty message chunk
         // follows it.
         return stored(
             R"({"_meta":{"nuvrel":{"reasoning":"Half a","version":1}},"id":"event-4","protocol":{"method":"session/update","update":{"sessionUpdate":"agent_message_chunk"}},"session_id":"s-1","type":"assistant","visibility":"canonical"})");
       },
       {R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"Half a","type":"text"}})"}},
      {"its result names the terminal by the call's id, not the stream's",
       [] {
         // rawOutput's terminal_id 3cfc is kept verbatim inside rawOutput, but the terminal item
         // is named by the call id c1.
         return stored(
             R"({"_meta":{"nuvrel":{"runtime":{"tool":{"name":"BASH"}},"version":1}},"id":"event-3","protocol":{"method":"session/update","update":{"kind":"execute","rawInput":{"command":"ls"},"rawOutput":{"exit_code":0,"state":"completed","task_id":"task-3","terminal_id":"3cfc"},"sessionUpdate":"tool_call_update","status":"completed","title":"BASH ls","toolCallId":"c1"}},"session_id":"s-1","type":"tool_result","visibility":"canonical"})");
       },
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"BASH ls","kind":"execute","status":"completed","rawInput":{"command":"ls"},"rawOutput":{"exit_code":0,"state":"completed","task_id":"task-3","terminal_id":"3cfc"},"content":[{"type":"terminal","terminalId":"c1"}]})"}},
      {"a SPAWN call: its terminal and the first output",
       [] {
         // The first output is built from the stored rawInput: "SPAWN agent=sdk", a newline, then
         // the prompt "go" and a newline.
         return stored(
             R"({"_meta":{"nuvrel":{"runtime":{"tool":{"name":"SPAWN"}},"version":1}},"id":"event-2","protocol":{"method":"session/update","update":{"kind":"execute","rawInput":{"agent":"sdk","prompt":"go"},"sessionUpdate":"tool_call","status":"pending","title":"SPAWN sdk","toolCallId":"c2"}},"session_id":"s-1","type":"tool_call","visibility":"canonical"})");
       },
       {R"({"sessionUpdate":"tool_call","toolCallId":"c2","title":"SPAWN sdk","kind":"execute","status":"pending","rawInput":{"agent":"sdk","prompt":"go"},"rawOutput":null,"content":[{"type":"terminal","terminalId":"c2"}],"_meta":{"terminal_info":{"terminal_id":"c2"}}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c2","_meta":{"terminal_output":{"data":"SPAWN agent=sdk\ngo\n","terminal_id":"c2"}}})"}},
  };
  for (const Case& c : cases) EXPECT_EQ(projected(c.event()), c.want) << c.name;
}

TEST(ProjectEventTest, StoredStatusesAreMappedToTheClientsWords) {
  // The stored value is trimmed and matched in any case. waiting_approval counts as in_progress,
  // while timed_out and interrupted count as failed. Both queued and the empty string give "",
  // which leaves the status out.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"running", "in_progress"},     {" Waiting_Approval ", "in_progress"},
      {"canceled", "failed"},         {"TIMED_OUT", "failed"},
      {"interrupted", "failed"},      {"PENDING", "pending"},
      {" completed ", "completed"},   {"", ""},
      {"In_Progress", "in_progress"}, {"queued", ""},
  };
  for (const auto& [stored, want] : cases) EXPECT_EQ(ACPToolStatus(stored), want) << stored;

  // The address of the temporary Event stays valid for the whole call, since the temporary lives
  // until the end of the full expression. The mapping also applies on the projection path, so
  // canceled shows as failed.
  auto updates = EventProjector{}.ProjectEvent(&static_cast<const Event&>(
      toolEvent("tool_call_update", {.ID = "c", .Name = "BASH", .Status = "canceled"})));
  ASSERT_TRUE(updates);
  ASSERT_EQ(updates->size(), 1u);
  EXPECT_EQ(updates->front().As<acp::schema::ToolCallUpdate>()->Status, "failed");
}

// The blanks around the session id, an option id and an option name are all expected to be trimmed
// in the request. The same call is set both as the protocol's ToolCall and inside the approval.
Event approvalEvent(const char* id) {
  Event event;
  event.SessionID = " s-1 ";
  event.Text = "may I?";
  sdk::session::ProtocolApproval approval{
      .ToolCall = {.ID = id,
                   .Name = "BASH",
                   .Status = "waiting_approval",
                   .RawInput = obj(R"({"command":"rm x"})")},
      .Options = {{.ID = " allow ", .Name = "Allow", .Kind = "allow_once"},
                  {.ID = "deny", .Name = " Deny ", .Kind = "reject_once"}}};
  event.Protocol = EventProtocol{.Method = "session/request_permission",
                                 .UpdateType = "tool_call",
                                 .ToolCall = approval.ToolCall,
                                 .Approval = approval};
  return event;
}

TEST(ProjectPermissionRequestTest, AnApprovalIsOneRequestAndNoUpdate) {
  const Event event = approvalEvent("call-1");
  // The approval's call is shaped as a tool_call_update. waiting_approval becomes in_progress and
  // the title becomes "BASH rm x". The event text "may I?" is not shown.
  auto request = EventProjector{}.ProjectPermissionRequest(&event);
  ASSERT_TRUE(request) << request.error().Message();
  ASSERT_TRUE(request->has_value());
  EXPECT_EQ(
      bytes(**request),
      R"({"sessionId":"s-1","toolCall":{"sessionUpdate":"tool_call_update","toolCallId":"call-1","title":"BASH rm x","kind":"execute","status":"in_progress","rawInput":{"command":"rm x"}},"options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},{"optionId":"deny","name":"Deny","kind":"reject_once"}]})");
  // An event that carries an approval produces no session updates; it reaches the client only as
  // the request.
  EXPECT_EQ(projected(event), std::vector<std::string>{});
}

TEST(ProjectPermissionRequestTest, AnApprovalWithoutIdFailsOnEveryRoad) {
  // A blank approval id fails with ErrMissingToolCallID. ProjectEvent and ProjectNotifications
  // pass that same error on instead of returning nothing.
  const Event event = approvalEvent("  ");
  const EventProjector projector;
  auto request = projector.ProjectPermissionRequest(&event);
  ASSERT_FALSE(request);
  EXPECT_TRUE(base::Is(request.error(), ErrMissingToolCallID));
  EXPECT_EQ(request.error().Message(),
            "acpbridge/projector: approval or tool update missing tool call id");
  EXPECT_FALSE(projector.ProjectEvent(&event));
  EXPECT_FALSE(projector.ProjectNotifications(&event));
}

TEST(ProjectPermissionRequestTest, NoApprovalIsNoRequest) {
  // An event without an approval succeeds with an empty optional rather than an error, and so does
  // a null event.
  const Event event = toolEvent("tool_call", {.ID = "c", .Name = "READ"});
  auto request = EventProjector{}.ProjectPermissionRequest(&event);
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->has_value());
  auto none = EventProjector{}.ProjectPermissionRequest(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(ProjectNotificationsTest, EachUpdateCarriesTheTrimmedSessionID) {
  // The blanks around " s-7 " are trimmed away in every notification. The thought "why" comes
  // first and the message "done" second.
  Event event;
  event.SessionID = " s-7 ";
  event.Type = sdk::session::kEventTypeAssistant;
  event.Message = sdk::model::MessageFromAssistantParts("done", "why", {});
  auto notifications = EventProjector{}.ProjectNotifications(&event);
  ASSERT_TRUE(notifications) << notifications.error().Message();
  ASSERT_EQ(notifications->size(), 2u);
  EXPECT_EQ(
      bytes((*notifications)[0]),
      R"({"sessionId":"s-7","update":{"sessionUpdate":"agent_thought_chunk","content":{"text":"why","type":"text"}}})");
  EXPECT_EQ((*notifications)[1].SessionID, "s-7");

  // A null event gives an empty list, not an error.
  auto none = EventProjector{}.ProjectNotifications(nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(HelpersTest, ParseObjectAndMergeMeta) {
  // ParseObject trims the text around an object. It rejects empty and blank text, arrays, strings
  // and malformed JSON.
  EXPECT_EQ(ParseObject(R"( {"a":1} )"), obj(R"({"a":1})"));
  for (const char* text : {"", "  ", "[1]", "\"x\"", "{broken"})
    EXPECT_FALSE(ParseObject(text)) << text;

  // On a duplicate key, extra wins, so b becomes 3. An empty base just takes extra, and the final
  // check shows that base itself is left unchanged after merging.
  const base::JSONMap base = obj(R"({"a":1,"b":2})");
  EXPECT_EQ(MergeMeta(base, {}), base);
  EXPECT_EQ(MergeMeta(base, obj(R"({"b":3,"c":4})")).Get(), obj(R"({"a":1,"b":3,"c":4})"));
  EXPECT_EQ(MergeMeta({}, obj(R"({"c":4})")).Get(), obj(R"({"c":4})"));
  EXPECT_EQ(base.Get(), obj(R"({"a":1,"b":2})"));
}

}  // namespace
}  // namespace nuvrel::acpbridge::projector
