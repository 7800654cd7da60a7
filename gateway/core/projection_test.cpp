/*
 * Checks how session events become gateway envelopes, using table-driven cases and focused
 * scenarios. Events are built in place with designated initializers, and the Chunk and ToolEvent
 * helpers keep the streaming and tool cases short. The cases cover envelope ids and order,
 * narrative roles and the final flag, tool status mapping, the name and raw-map fall-backs, and
 * the plan, participant and lifecycle payloads. A last test edits a projected envelope and checks
 * that the source event is left unchanged. Each table row streams its name or status into the
 * failure message, so a failing row can be identified.
 */
#include "gateway/core/projection.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "gateway/core/test_print.h"
#include "sdk/model/message.h"

namespace nuvrel::gateway::core {
namespace {

using base::Json;
namespace session = sdk::session;
namespace model = sdk::model;

// A bad fixture is recorded as a non-fatal failure and an empty Json is returned, so the test
// continues to its own checks.
Json ParseProjection(const std::string& text) {
  auto parsed = base::Parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Json());
}

// Wraps one update in a protocol that has no view, plan or participant, the shape most cases need.
session::EventProtocol UpdateProtocol(session::ProtocolUpdate update) {
  return session::EventProtocol{.Update = std::move(update)};
}

// Builds an agent_message_chunk event with no Type, so its kind comes from session::EventTypeOf.
// The narrative rows vary only the id and scope passed here.
session::Event Chunk(std::string id, std::string text, session::EventScope scope) {
  return session::Event{
      .ID = std::move(id),
      .Scope = std::move(scope),
      .Protocol = UpdateProtocol(
          {.SessionUpdate = "agent_message_chunk", .Content = session::TextContentObject(text)}),
  };
}

TEST(ProjectionTest, OneEnvelopePerPresentEventInOrder) {
  const session::SessionRef ref{.AppName = "nuvrel", .SessionID = "s1"};
  const session::Event first{.ID = "event-1",
                             .Type = "user",
                             .Time = base::Time::FromUnix(1700000000, 0),
                             .Scope = session::EventScope{.TurnID = " turn-a "},
                             .Text = "hello"};
  const session::Event second{.ID = "event-2", .Type = "compact"};
  // The null between the two events checks both that it is skipped and that the cursors keep input
  // order.
  const std::vector<const session::Event*> events = {&first, nullptr, &second};

  const std::vector<EventEnvelope> out = projectSessionEvents(ref, events);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Cursor, "event-1");
  EXPECT_EQ(out[1].Cursor, "event-2");
  for (const EventEnvelope& env : out) {
    EXPECT_EQ(env.Event.HandleID, "");
    EXPECT_EQ(env.Event.RunID, "");
    EXPECT_EQ(env.Event.SessionRef, ref);
    EXPECT_FALSE(env.Err);
    EXPECT_FALSE(env.Event.ApprovalPayload) << "the projection never makes approvals";
  }
  EXPECT_EQ(out[0].Event.Kind, "user_message");
  // The scope's " turn-a " arrives trimmed.
  EXPECT_EQ(out[0].Event.TurnID, "turn-a");
  EXPECT_EQ(out[0].Event.OccurredAt, first.Time);
  EXPECT_EQ(out[0].Event.Origin, (EventOrigin{.Scope = "main", .ScopeID = "s1"}));
  ASSERT_TRUE(out[0].Event.Narrative);
  EXPECT_EQ(out[0].Event.Narrative->Text, "hello");
  // A compact event carries no typed payload.
  EXPECT_EQ(out[1].Event.Kind, "compact");
  // Every builder declines an event that lacks its data, so only the kind is set.
  EXPECT_FALSE(out[1].Event.Narrative || out[1].Event.ToolCall || out[1].Event.ToolResult ||
               out[1].Event.Plan || out[1].Event.Participant || out[1].Event.Lifecycle);

  // The vector overload projects every event alike.
  const std::vector<session::Event> stored = {first, second};
  // The value overload gives the same count without any null entries.
  EXPECT_EQ(projectSessionEvents(ref, stored).size(), 2u);
}

TEST(ProjectionTest, LiveFormTakesTheHandlesIds) {
  const LiveEventIDs ids{.HandleID = "handle-1",
                         .RunID = "run-2",
                         .TurnID = "turn-3",
                         .SessionRef = {.SessionID = "s-handle"}};
  session::Event event{
      .Type = "assistant", .Scope = session::EventScope{.TurnID = "runtime-turn"}, .Text = "hi"};
  EventEnvelope env = projectLiveSessionEvent(ids, event);
  EXPECT_EQ(env.Cursor, "") << "the handle allocates a cursor for an event without id";
  EXPECT_EQ(env.Event.HandleID, "handle-1");
  EXPECT_EQ(env.Event.RunID, "run-2");
  EXPECT_EQ(env.Event.TurnID, "turn-3");
  EXPECT_EQ(env.Event.SessionRef.SessionID, "s-handle");
  // The origin comes from the handle's reference, since the event itself carries none.
  EXPECT_EQ(env.Event.Origin, (EventOrigin{.Scope = "main", .ScopeID = "s-handle"}));
  // Once the event has an id, the cursor follows it.
  event.ID = "event-9";
  EXPECT_EQ(projectLiveSessionEvent(ids, event).Cursor, "event-9");
}

// Each row changes one thing about an event and compares the whole payload, so a stray field set
// by another path fails the equality.
TEST(NarrativeTest, RolesTextsAndTheFinalFlag) {
  model::Message reasoning_only = model::NewReasoningMessage("assistant", "thinking...", "");
  model::Message text_and_reasoning =
      model::MessageFromAssistantParts("  answer  ", "why", std::vector<model::ToolCall>{});
  struct Case {
    const char* name;
    session::Event event;
    std::optional<NarrativePayload> want;
  };
  // The final-flag rows trace isLiveStreamingNarrativeUpdate. The two live rows have no id and an
  // ACP source or controller. Adding id "event-4", or using source "runtime", makes Final true. A
  // white-space chunk keeps "  ", while a plain assistant event with "   " gives none.
  const Case cases[] = {
      {"reasoning-only assistant message",
       {.ID = "e1", .Type = "assistant", .Message = reasoning_only},
       NarrativePayload{
           .Role = "assistant", .ReasoningText = "thinking...", .Final = true, .Scope = "main"}},
      {"assistant message text is kept as the message holds it",
       {.ID = "e1", .Type = "assistant", .Visibility = "canonical", .Message = text_and_reasoning},
       NarrativePayload{.Role = "assistant",
                        .Text = "  answer  ",
                        .ReasoningText = "why",
                        .Final = true,
                        .Visibility = "canonical",
                        .Scope = "main"}},
      {"live ACP chunk of white space", Chunk("", "  ", {.Source = " ACP:claude "}),
       NarrativePayload{.Role = "assistant",
                        .Text = "  ",
                        .Final = false,
                        .UpdateType = "agent_message_chunk",
                        .Scope = "main"}},
      {"live chunk from an ACP controller", Chunk("", "x", {.Controller = {.Kind = "acp"}}),
       NarrativePayload{.Role = "assistant",
                        .Text = "x",
                        .Final = false,
                        .UpdateType = "agent_message_chunk",
                        .Scope = "main"}},
      {"the same chunk stored with an id is final", Chunk("event-4", "  ", {.Source = "acp"}),
       NarrativePayload{.Role = "assistant",
                        .Text = "  ",
                        .Final = true,
                        .UpdateType = "agent_message_chunk",
                        .Scope = "main"}},
      {"a chunk not from ACP is final", Chunk("", "x", {.Source = "runtime"}),
       NarrativePayload{.Role = "assistant",
                        .Text = "x",
                        .Final = true,
                        .UpdateType = "agent_message_chunk",
                        .Scope = "main"}},
      {"a thought chunk is reasoning",
       {.Scope = session::EventScope{.Source = "acp"},
        .Protocol = UpdateProtocol({.SessionUpdate = "agent_thought_chunk",
                                    .Content = session::TextContentObject(" hm ")})},
       NarrativePayload{.Role = "assistant",
                        .ReasoningText = " hm ",
                        .Final = false,
                        .UpdateType = "agent_thought_chunk",
                        .Scope = "main"}},
      {"ui_only assistant is never final",
       {.ID = "e5", .Type = "assistant", .Visibility = "ui_only", .Text = " partial "},
       NarrativePayload{.Role = "assistant",
                        .Text = "partial",
                        .Final = false,
                        .Visibility = "ui_only",
                        .Scope = "main"}},
      {"white space outside a stream is no narrative",
       {.ID = "e6", .Type = "assistant", .Text = "   "},
       std::nullopt},
      {"user text trimmed, actor and participant",
       {.Type = "user",
        .Actor = {.ID = " u1 "},
        .Scope = session::EventScope{.Participant = {.ID = " p1 ", .Kind = "acp"}},
        .Text = "  hi  "},
       NarrativePayload{.Role = "user",
                        .Actor = "u1",
                        .Text = "hi",
                        .Final = true,
                        .Scope = "participant",
                        .ParticipantID = "p1"}},
      {"system",
       {.Type = "system", .Text = " sys "},
       NarrativePayload{.Role = "system", .Text = "sys", .Final = true, .Scope = "main"}},
      {"notice text",
       {.Type = "notice", .Notice = session::EventNotice{.Level = "warn", .Text = " careful "}},
       NarrativePayload{.Role = "notice", .Text = "careful", .Final = true, .Scope = "main"}},
      {"a blank notice takes the event text",
       {.Type = "notice", .Notice = session::EventNotice{.Text = "  "}, .Text = " fallback "},
       NarrativePayload{.Role = "notice", .Text = "fallback", .Final = true, .Scope = "main"}},
      {"custom has no narrative", {.Type = "custom", .Text = "x"}, std::nullopt},
  };
  // Each failure message names its row.
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalNarrativePayload(c.event), c.want) << c.name;
  }
  // "custom" has no narrative yet still maps to the notice kind.
  EXPECT_EQ(sessionEventKind(session::Event{.Type = "custom"}), "notice");
}

// Carries only an update, with no view, so the status always comes from update.Status.
session::Event ToolEvent(std::string type, session::ProtocolUpdate update) {
  return session::Event{.Type = std::move(type), .Protocol = UpdateProtocol(std::move(update))};
}

// Each status goes through both a call event and a result event built from the same update, so the
// two mappings can be compared row by row.
TEST(ToolPayloadTest, StatusesAndTheErrorFlag) {
  struct Case {
    const char* status;
    const char* want_call;
    const char* want_result;
    bool want_error;
  };
  // Worked rows: "" is started for a call but completed for a result, because a blank result
  // status with no error is completed. "pending" stays "started" for both because a non-blank
  // result status defers to the call mapping. Only "FAILED" and "Error" set the error flag.
  const Case cases[] = {
      {"", "started", "completed", false},
      {"pending", "started", "started", false},
      {" in_progress ", "running", "running", false},
      {"Running", "running", "running", false},
      {"completed", "completed", "completed", false},
      {"FAILED", "failed", "failed", true},
      {"Error", "failed", "failed", true},
      {"canceled", "cancelled", "cancelled", false},
      {"interrupted", "interrupted", "interrupted", false},
      {"waiting_approval", "waiting_approval", "waiting_approval", false},
      {" Done ", "Done", "Done", false},
  };
  for (const Case& c : cases) {
    // ToolCallID "c1" keeps both payloads present whatever the status.
    const session::ProtocolUpdate update{.SessionUpdate = "tool_call_update",
                                         .ToolCallID = "c1",
                                         .Kind = "execute",
                                         .Status = c.status};
    auto call = canonicalToolCallPayload(ToolEvent("tool_call", update));
    auto result = canonicalToolResultPayload(ToolEvent("tool_result", update));
    ASSERT_TRUE(call && result) << c.status;
    EXPECT_EQ(call->Status, c.want_call) << c.status;
    EXPECT_EQ(result->Status, c.want_result) << c.status;
    EXPECT_EQ(result->Error, c.want_error) << c.status;
  }

  // A tool call stored with only its view starts, whatever the view says.
  session::Event view_only{
      .Type = "tool_call",
      .Protocol = session::EventProtocol{.ToolCall = session::ProtocolToolCall{
                                             .ID = " c2 ", .Name = "READ", .Status = "completed"}}};
  // The view says completed, but with no update the status is blank and so reads "started". The id
  // " c2 " is trimmed.
  auto call = canonicalToolCallPayload(view_only);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->CallID, "c2");
  EXPECT_EQ(call->ToolName, "READ");
  EXPECT_EQ(call->Status, "started");

  // Lifecycle words are lower-cased only when known; an unknown word keeps its case.
  EXPECT_EQ(canonicalLifecycleStatus(" Waiting_Approval "), "waiting_approval");
  EXPECT_EQ(canonicalLifecycleStatus(" Paused "), "Paused");
}

TEST(ToolPayloadTest, ToolNamePrecedence) {
  // The metadata name has spaces around it, and the first row expects it trimmed to "SPAWN".
  const Json meta_name = ParseProjection(R"({"nuvrel":{"runtime":{"tool":{"name":" SPAWN "}}}})");
  struct Case {
    const char* name;
    session::Event event;
    const char* want;
  };
  // Each row removes the source that won in the row above, walking down the precedence chain. In
  // the last row the blank title has no words, so the kind " read " is used.
  const Case cases[] = {
      {"the runtime's tool metadata wins",
       {.Type = "tool_call",
        .Protocol = session::EventProtocol{.Update = session::ProtocolUpdate{.Title = "Run ls",
                                                                             .Kind = "execute"},
                                           .ToolCall = session::ProtocolToolCall{.Name = "BASH"}},
        .Meta = meta_name},
       "SPAWN"},
      {"then the tool-call view",
       {.Type = "tool_call",
        .Protocol =
            session::EventProtocol{
                .Update = session::ProtocolUpdate{.Title = "Run ls", .Kind = "execute"},
                .ToolCall = session::ProtocolToolCall{.Name = " BASH "}}},
       "BASH"},
      {"then the first word of the title",
       ToolEvent("tool_call", {.Title = "  READ  /etc/hosts ", .Kind = "read"}), "READ"},
      {"then the kind",
       ToolEvent("tool_call", {.ToolCallID = "c", .Title = "  ", .Kind = " read "}), "read"},
  };
  for (const Case& c : cases) {
    auto call = canonicalToolCallPayload(c.event);
    ASSERT_TRUE(call) << c.name;
    EXPECT_EQ(call->ToolName, c.want) << c.name;
  }

  // Nothing to name the call and no arguments anywhere: no payload, but the
  // event itself is still delivered.
  session::Event bare{.ID = "e1", .Type = "tool_call"};
  // No id, no name and no input anywhere means no payload.
  EXPECT_FALSE(canonicalToolCallPayload(bare));
  const std::vector<session::Event> events = {bare};
  // The envelope still appears with the tool_call kind.
  const auto envs = projectSessionEvents({}, events);
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0].Event.Kind, "tool_call");
  EXPECT_FALSE(envs[0].Event.ToolCall);
  // The same emptiness rule holds for results.
  EXPECT_FALSE(canonicalToolResultPayload(session::Event{.Type = "tool_result"}));
}

TEST(ToolPayloadTest, RawInputAndOutputFallBacks) {
  // The message holds three calls: another id, the matching id whose
  // arguments are no object, and the matching one with an object.
  model::Message message = model::MessageFromToolCalls(
      "assistant",
      {{.ID = "other", .Name = "bash", .Args = R"({"command":"wrong"})"},
       {.ID = "c1", .Name = "bash", .Args = "not json"},
       {.ID = "c1", .Name = "Bash", .Args = R"({"command":"ls"})"}},
      "");
  // The title "BASH" becomes the wanted name and "c1" the wanted id. The first "c1" call matches
  // by name but is skipped for its non-object arguments, and the next one, "Bash", matches
  // ignoring case.
  session::Event from_message{
      .Type = "tool_call",
      .Message = message,
      .Protocol =
          UpdateProtocol({.SessionUpdate = "tool_call", .ToolCallID = "c1", .Title = "BASH"})};
  auto call = canonicalToolCallPayload(from_message);
  ASSERT_TRUE(call);
  EXPECT_EQ(base::MustMarshal(call->RawInput.Get()), R"({"command":"ls"})");

  // A wanted name that no call carries finds nothing.
  session::Event wrong_name = from_message;
  // With the title "READ", no "c1" call has that name, so the message lookup finds nothing even
  // though the ids match.
  wrong_name.Protocol->Update->Title = "READ";
  EXPECT_TRUE(toolUseRawInputFromMessage(wrong_name, &*wrong_name.Protocol->Update).IsAbsent());

  // The update's raw input comes first, then the view's.
  session::Event with_update = from_message;
  // The update's input beats the view's. After the update's map is emptied to {}, the view's is
  // used.
  with_update.Protocol->Update->RawInput = ParseProjection(R"({"from":"update"})");
  with_update.Protocol->ToolCall =
      session::ProtocolToolCall{.RawInput = ParseProjection(R"({"from":"view"})")};
  EXPECT_EQ(canonicalToolCallPayload(with_update)->RawInput.Get()["from"], "update");
  with_update.Protocol->Update->RawInput = Json::object();
  EXPECT_EQ(canonicalToolCallPayload(with_update)->RawInput.Get()["from"], "view");

  // The result's update holds an empty RawOutput, so the view's output is used.
  session::Event result{
      .Type = "tool_result",
      .Protocol = session::EventProtocol{
          .Update = session::ProtocolUpdate{.ToolCallID = "c1", .RawOutput = Json::object()},
          .ToolCall =
              session::ProtocolToolCall{.RawOutput = ParseProjection(R"({"exit_code":0})")}}};
  EXPECT_EQ(base::MustMarshal(canonicalToolResultPayload(result)->RawOutput.Get()),
            R"({"exit_code":0})");

  // Blank, array, null and truncated JSON all give nothing.
  EXPECT_TRUE(rawInputFromJSONString("  ").IsAbsent());
  EXPECT_TRUE(rawInputFromJSONString("[1]").IsAbsent());
  EXPECT_TRUE(rawInputFromJSONString("null").IsAbsent());
  EXPECT_TRUE(rawInputFromJSONString("{").IsAbsent());
  // An empty object still parses and is returned, because this step does not require entries.
  EXPECT_EQ(base::MustMarshal(rawInputFromJSONString(" {} ").Get()), "{}");
}

TEST(PayloadTest, PlanParticipantAndLifecycle) {
  session::Event blank_plan{
      .Protocol = UpdateProtocol({.SessionUpdate = "plan", .Entries = {{.Content = "  "}, {}}})};
  EXPECT_FALSE(canonicalPlanPayload(blank_plan));
  session::Event plan{
      .Protocol = session::EventProtocol{
          .Plan = session::ProtocolPlan{
              .Entries = {{.Content = " read ", .Status = " done "}, {}, {.Priority = " high "}}}}};
  EXPECT_EQ(
      canonicalPlanPayload(plan),
      (PlanPayload{.Entries = {{.Content = "read", .Status = "done"}, {.Priority = "high"}}}));
  // With no protocol at all, there is no plan.
  EXPECT_FALSE(canonicalPlanPayload(session::Event{}));

  session::Event no_participant{.Protocol = session::EventProtocol{
                                    .Participant = session::ProtocolParticipant{.Action = " "}}};
  EXPECT_FALSE(canonicalParticipantPayload(no_participant));
  // Every field carries spaces to show trimming, and the action's capital letter shows
  // lower-casing.
  session::Event participant{
      .Actor = {.ID = " ctl "},
      .Scope = session::EventScope{.TurnID = " t1 ",
                                   .Participant = {.ID = " p1 ",
                                                   .Kind = " subagent ",
                                                   .Role = " delegated ",
                                                   .DelegationID = " task-4 "},
                                   .ACP = {.SessionID = " acp-1 "}},
      .Protocol = session::EventProtocol{.Participant =
                                             session::ProtocolParticipant{.Action = " Attached "}}};
  EXPECT_EQ(canonicalParticipantPayload(participant),
            (ParticipantPayload{.ParticipantID = "p1",
                                .ParticipantKind = "subagent",
                                .Role = "delegated",
                                .Action = "attached",
                                .SessionID = "acp-1",
                                .ParentTurnID = "t1",
                                .DelegationID = "task-4",
                                .Actor = "ctl",
                                .Scope = "participant"}))
      << "the kind is compared untrimmed, so \" subagent \" is a participant";

  // Both fields blank after trimming give none.
  EXPECT_FALSE(canonicalLifecyclePayload(
      session::Event{.Lifecycle = session::EventLifecycle{.Status = " ", .Reason = ""}}));
  // " FAILED " becomes "failed" and the reason is trimmed. The actor stays empty because the event
  // sets none.
  EXPECT_EQ(canonicalLifecyclePayload(session::Event{
                .Lifecycle = session::EventLifecycle{.Status = " FAILED ", .Reason = " boom "}}),
            (LifecyclePayload{.Status = "failed", .Reason = "boom", .Scope = "main"}));
}

// Projects an event, edits the envelope's meta, protocol and payload maps, then compares the
// source event's JSON with a snapshot taken before.
TEST(ProjectionTest, NeverChangesTheSessionEvent) {
  session::Event event{
      .ID = "event-3",
      .Type = "tool_result",
      .Actor = {.ID = "agent"},
      .Scope = session::EventScope{.TurnID = "t"},
      .Protocol = UpdateProtocol({.SessionUpdate = "tool_call_update",
                                  .ToolCallID = "c1",
                                  .Status = "completed",
                                  .RawInput = ParseProjection(R"({"command":"ls"})"),
                                  .RawOutput = ParseProjection(R"({"stdout":"a"})")}),
      .Meta = ParseProjection(
          R"({"nuvrel":{"version":1,"runtime":{"tool":{"name":"BASH"}}},"usage":{"prompt_tokens":2}})"),
  };
  // The snapshot is taken before projecting, so any change made through the projection would show
  // in the later comparison.
  const std::string before = base::MustMarshal(session::ToJson(event));

  const std::vector<session::Event> events = {event};
  std::vector<EventEnvelope> out = projectSessionEvents({.SessionID = "s"}, events);
  ASSERT_EQ(out.size(), 1u);
  Event& projected = out[0].Event;
  // withNuvrelRuntimeSection is applied to the projected meta and assigned back to the envelope.
  projected.Meta =
      withNuvrelRuntimeSection(projected.Meta.Get(), "stream", Json{{"mode", "append"}});
  // Each of these writes targets a map the envelope owns. The source event's copies must stay as
  // they were.
  projected.Meta.Mutable()["nuvrel"]["runtime"]["tool"]["name"] = "READ";
  projected.Protocol->Update->RawOutput.Mutable()["stdout"] = "changed";
  projected.ToolResult->RawInput.Mutable()["command"] = "rm";
  projected.ToolResult->RawOutput.Mutable()["stdout"] = "changed";

  EXPECT_EQ(base::MustMarshal(session::ToJson(event)), before);
  // The tool name was taken from the metadata at projection time, so editing the meta afterwards
  // leaves "BASH" in place.
  EXPECT_EQ(out[0].Event.ToolResult->ToolName, "BASH");
  // The test expects the total to equal the prompt count when the meta gives only prompt_tokens.
  EXPECT_EQ(out[0].Event.Usage, (UsageSnapshot{.PromptTokens = 2, .TotalTokens = 2}));
}

}  // namespace
}  // namespace nuvrel::gateway::core
