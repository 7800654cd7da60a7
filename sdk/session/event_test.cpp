/*
 * Table-driven tests for session events. They cover how a type is derived, where notices and text
 * come from, what canonicalisation writes into the payload and _meta, the visibility predicates
 * and the main agent's view, how clones trim nested records, and how shared events memoise token
 * estimates and boolean facts. Several cases encode and decode the event to check that derived
 * values survive storage.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "sdk/model/message.h"
#include "sdk/session/reasoning.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::session {
namespace {

using base::Json;

// Builds an event from its stored JSON text. A parse or decode failure is reported as a test
// failure, but whatever was decoded is still returned so the case can run.
Event FromStored(const std::string& text) {
  Event out;
  auto parsed = base::Parse(text);
  EXPECT_TRUE(parsed) << text;
  auto ok = FromJson(parsed.value_or(Json()), out);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().Message());
  return out;
}

// An assistant message with one tool call and empty text, used to show that a tool call outranks
// the assistant role.
model::Message ToolCallMessage() {
  return model::MessageFromToolCalls(model::kRoleAssistant,
                                     {{.ID = "c1", .Name = "READ", .Args = "{}"}}, "");
}

TEST(EventTest, EventTypeOfFollowsTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    std::optional<Event> event;
    const char* want;
  };
  // Cases follow the order of EventTypeOf's rules. An explicit type beats a tool-call message, a
  // _meta notice beats a handoff method, a padded method still matches, and "warning:" is no
  // notice prefix, so that system message stays system.
  const Case cases[] = {
      {"absent", std::nullopt, kEventTypeCustom},
      {"set type wins", Event{.Type = "whatever", .Message = ToolCallMessage()}, "whatever"},
      {"notice view", Event{.Notice = EventNotice{.Level = "info", .Text = "x"}}, kEventTypeNotice},
      {"notice in _meta",
       Event{.Protocol = EventProtocol{.Method = kMethodHandoff},
             .Meta = Json{{"notice_level", "warn"}, {"notice_text", "t"}}},
       kEventTypeNotice},
      {"lifecycle view", Event{.Lifecycle = EventLifecycle{.Status = "x"}}, kEventTypeLifecycle},
      {"handoff method", Event{.Protocol = EventProtocol{.Method = " nuvrel/handoff "}},
       kEventTypeHandoff},
      {"lifecycle method", Event{.Protocol = EventProtocol{.Method = kMethodLifecycle}},
       kEventTypeLifecycle},
      {"checkpoint method", Event{.Protocol = EventProtocol{.Method = kMethodContextCheckpoint}},
       kEventTypeCompact},
      {"permission method", Event{.Protocol = EventProtocol{.Method = kMethodRequestPermission}},
       kEventTypeLifecycle},
      {"tool_call_update update",
       Event{.Protocol =
                 EventProtocol{.Update = ProtocolUpdate{.SessionUpdate = "tool_call_update"}}},
       kEventTypeToolResult},
      {"agent_thought_chunk update",
       Event{.Protocol =
                 EventProtocol{.Update = ProtocolUpdate{.SessionUpdate = "agent_thought_chunk"}}},
       kEventTypeAssistant},
      {"user chunk with untrimmed kind",
       Event{.Protocol =
                 EventProtocol{.Update = ProtocolUpdate{.SessionUpdate = " user_message_chunk "}}},
       kEventTypeUser},
      {"update type Plan, no update", Event{.Protocol = EventProtocol{.UpdateType = " Plan "}},
       kEventTypePlan},
      {"unknown update kind falls to the tool-call view",
       Event{.Protocol = EventProtocol{.UpdateType = "other", .ToolCall = ProtocolToolCall{}}},
       kEventTypeToolCall},
      {"approval view", Event{.Protocol = EventProtocol{.Approval = ProtocolApproval{}}},
       kEventTypeLifecycle},
      {"assistant with a tool call", Event{.Message = ToolCallMessage()}, kEventTypeToolCall},
      {"assistant with text", Event{.Message = model::NewTextMessage(model::kRoleAssistant, "hi")},
       kEventTypeAssistant},
      {"tool message", Event{.Message = model::NewTextMessage(model::kRoleTool, "r")},
       kEventTypeToolResult},
      {"system message that is no notice",
       Event{.Message = model::NewTextMessage(model::kRoleSystem, "warning: x")}, kEventTypeSystem},
      {"unknown role", Event{.Message = model::NewTextMessage("critic", "x")}, kEventTypeCustom},
      {"nothing", Event{}, kEventTypeCustom},
  };
  // The absent case passes nullptr to exercise the null guard.
  for (const Case& c : cases) {
    EXPECT_EQ(EventTypeOf(c.event ? &*c.event : nullptr), c.want) << c.name;
  }
}

TEST(EventTest, NoticeOfTriesEachSourceInTurn) {
  struct Case {
    const char* name;
    Event event;
    std::optional<EventNotice> want;
  };
  // Every field is padded and the level is capitalised, so the expected notice shows both trimming
  // and lowercasing.
  const Json meta{{"notice_level", " Info "}, {"notice_text", " saved "}, {"kind", " save "}};
  // The empty view has a level but no text, so the _meta notice is used and its whole _meta is
  // carried along.
  const Case cases[] = {
      {"view, normalised",
       Event{.Notice = EventNotice{.Level = " WARN ", .Text = " t ", .Kind = " k "}},
       EventNotice{.Level = "warn", .Text = "t", .Kind = "k"}},
      {"empty view falls through to _meta",
       Event{.Notice = EventNotice{.Level = "warn"}, .Meta = meta},
       EventNotice{.Level = "info", .Text = "saved", .Kind = "save", .Meta = meta}},
      {"_meta without text", Event{.Meta = Json{{"notice_level", "info"}, {"notice_text", ""}}},
       std::nullopt},
      {"_meta with a non-text level",
       Event{.Meta = Json{{"notice_level", 3}, {"notice_text", "x"}}}, std::nullopt},
      {"WARN: system message",
       Event{.Message = model::NewTextMessage(model::kRoleSystem, "  WARN:  disk is low ")},
       EventNotice{.Level = "warn", .Text = "disk is low"}},
      {"note: system message",
       Event{.Message = model::NewTextMessage(model::kRoleSystem, "note: n")},
       EventNotice{.Level = "note", .Text = "n"}},
      {"warning: is no notice",
       Event{.Message = model::NewTextMessage(model::kRoleSystem, "warning: x")}, std::nullopt},
      {"prefix without remark",
       Event{.Message = model::NewTextMessage(model::kRoleSystem, "warn: ")}, std::nullopt},
      {"user message", Event{.Message = model::NewTextMessage(model::kRoleUser, "warn: x")},
       std::nullopt},
  };
  // Each case checks the full notice, including Kind and Meta.
  for (const Case& c : cases) {
    EXPECT_EQ(NoticeOf(c.event), c.want) << c.name;
  }
  // A null event has no notice.
  EXPECT_EQ(NoticeOf(nullptr), std::nullopt);
}

TEST(EventTest, EventTextTakesTheFirstNonEmptySource) {
  struct Case {
    const char* name;
    Event event;
    const char* want;
  };
  // The cases show that Text stays untrimmed while notice text is trimmed. A number under "text"
  // falls back to "content", and a tool-call view without an update gives nothing, because
  // EventText reads the update only where it is stored.
  const Case cases[] = {
      {"message first", Event{.Message = model::NewTextMessage(model::kRoleUser, "m"), .Text = "t"},
       "m"},
      {"text untrimmed", Event{.Text = "  t "}, "  t "},
      {"notice text trimmed", Event{.Notice = EventNotice{.Text = " n "}}, "n"},
      {"stored list of text objects",
       FromStored(
           R"({"protocol":{"update":{"content":[{"type":"text","text":"a"},{"x":1},{"content":"b"}]}}})"),
       "a\nb"},
      {"stored plain string", FromStored(R"({"protocol":{"update":{"content":"plain"}}})"),
       "plain"},
      {"text key must be text",
       FromStored(R"({"protocol":{"update":{"content":{"text":1,"content":"c"}}}})"), "c"},
      {"number content", FromStored(R"({"protocol":{"update":{"content":4}}})"), ""},
      {"untrimmed update content",
       Event{.Protocol = EventProtocol{.Update = ProtocolUpdate{.SessionUpdate = " tool_call ",
                                                                .Content = Json(" c ")}}},
       " c "},
      {"tool-call view without update",
       Event{.Protocol = EventProtocol{.ToolCall = ProtocolToolCall{.ID = "c1", .Title = "t"}}},
       ""},
      {"nothing", Event{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EventText(c.event), c.want) << c.name;
  }
  // A null event gives empty text.
  EXPECT_EQ(EventText(nullptr), "");

  // Raw content that is no JSON is taken as text; raw JSON is read like any value.
  auto raw = base::MakeRaw(R"([{"text":"x"}])");
  // The raw value holds valid JSON, so it is parsed and read like an array of text objects.
  ASSERT_TRUE(raw);
  EXPECT_EQ(EventText(Event{.Protocol = EventProtocol{.Update = ProtocolUpdate{.Content = *raw}}}),
            "x");
}

TEST(EventTest, CanonicalizeCarriesTextIntoThePayload) {
  struct Case {
    const char* name;
    Event in;
    const char* want_protocol;  // null: no payload
    const char* want_type;
  };
  // Each expected payload shows which fields were filled: a user update keeps its own content and
  // only gains the kind, a thought keeps agent_thought_chunk, and a system event gets no payload
  // even though it has text.
  const Case cases[] = {
      {"user message", Event{.Message = model::NewTextMessage(model::kRoleUser, "hi")},
       R"({"method":"session/update","update":{"sessionUpdate":"user_message_chunk","content":{"text":"hi","type":"text"}}})",
       kEventTypeUser},
      {"compact with text and no payload", Event{.Type = kEventTypeCompact, .Text = "summary"},
       R"({"method":"nuvrel/context_checkpoint","update":{"sessionUpdate":"compact","content":{"text":"summary","type":"text"}}})",
       kEventTypeCompact},
      {"system with text gets no payload", Event{.Type = kEventTypeSystem, .Text = "s"}, nullptr,
       kEventTypeSystem},
      {"user update with content keeps it, fills the kind",
       Event{.Type = kEventTypeUser,
             .Protocol = EventProtocol{.Update = ProtocolUpdate{.Content = Json("own")}},
             .Text = "other"},
       R"({"method":"session/update","update":{"sessionUpdate":"user_message_chunk","content":"own"}})",
       kEventTypeUser},
      {"assistant thought keeps its kind",
       Event{.Type = kEventTypeAssistant,
             .Protocol = EventProtocol{.UpdateType = "agent_thought_chunk"},
             .Text = "think"},
       R"({"method":"session/update","update":{"sessionUpdate":"agent_thought_chunk","content":{"text":"think","type":"text"}}})",
       kEventTypeAssistant},
      {"assistant answer", Event{.Message = model::NewTextMessage(model::kRoleAssistant, "answer")},
       R"({"method":"session/update","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"answer","type":"text"}}})",
       kEventTypeAssistant},
      {"tool call with text and a view",
       Event{.Type = kEventTypeToolCall,
             .Protocol = EventProtocol{.ToolCall = ProtocolToolCall{.ID = "c1", .Name = "LIST"}},
             .Text = "listing"},
       R"({"method":"session/update","update":{"sessionUpdate":"tool_call","content":{"text":"listing","type":"text"},"toolCallId":"c1","kind":"LIST"}})",
       kEventTypeToolCall},
      {"no text leaves the payload absent", Event{.Type = kEventTypeUser}, nullptr, kEventTypeUser},
  };
  for (const Case& c : cases) {
    // The Type is checked first because canonicalisation fills it before it writes the payload.
    const Event out = CanonicalizeEvent(c.in);
    EXPECT_EQ(out.Type, c.want_type) << c.name;
    if (c.want_protocol == nullptr) {
      EXPECT_FALSE(out.Protocol.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(out.Protocol.has_value()) << c.name;
    // The payload is compared as exact marshalled text against the expected string.
    EXPECT_EQ(base::Marshal(ToJson(*out.Protocol)).value_or(""), c.want_protocol) << c.name;
    // What survives a trip through the stored form is the payload's text.
    Event back;
    // After decoding, the type is also derived through EventTypeOf rather than read from the
    // field.
    ASSERT_TRUE(FromJson(ToJson(out), back)) << c.name;
    EXPECT_FALSE(EventText(back).empty()) << c.name;
    EXPECT_EQ(EventTypeOf(back), c.want_type) << c.name;
  }
  // Canonicalising a null event gives nothing.
  EXPECT_EQ(CanonicalizeEvent(nullptr), std::nullopt);
}

// The reasoning a model response came with is stored beside its answer, in
// `_meta`, never in the content the model is later given as the answer.
TEST(EventTest, CanonicalizeKeepsTheReasoningBesideTheAnswer) {
  // An assistant message whose only part is redacted reasoning, so it yields no reasoning text and
  // therefore no _meta entry.
  const model::Message redacted{
      .Role = model::kRoleAssistant,
      .Parts = {
          model::Part{.Kind = model::kPartReasoning,
                      .Reasoning = model::ReasoningPart{.Visibility = model::kReasoningRedacted}}}};
  struct Case {
    const char* name;
    Event in;
    const char* want_meta;  // sorted; null: no `_meta`
    const char* want_text;
  };
  // The first case shows that existing keys under the root, such as sdk, sit beside the added
  // reasoning. A tool call's reasoning is stored too, and a ui_only thought is transient, so it
  // gets none.
  const Case cases[] = {
      {"an answer with reasoning, beside the response's own meta",
       Event{.Message = model::MessageFromAssistantParts("answer", "why", {}),
             .Meta = Json{{"nuvrel", {{"version", 1}, {"sdk", {{"model", "m"}}}}}}},
       R"({"nuvrel":{"reasoning":"why","sdk":{"model":"m"},"version":1}})", "answer"},
      {"reasoning alone, as a cancel leaves it",
       Event{.Type = kEventTypeAssistant,
             .Message = model::MessageFromAssistantParts("", "half a thought", {})},
       R"({"nuvrel":{"reasoning":"half a thought","version":1}})", ""},
      {"a tool call's reasoning",
       Event{.Type = kEventTypeToolCall,
             .Message = model::MessageFromAssistantParts(
                 "looking", "look first", {{.ID = "c1", .Name = "READ", .Args = "{}"}})},
       R"({"nuvrel":{"reasoning":"look first","version":1}})", "looking"},
      {"a streamed thought is not stored, so it gets none",
       Event{.Visibility = kVisibilityUIOnly,
             .Message = model::NewReasoningMessage(model::kRoleAssistant, "chunk",
                                                   model::kReasoningVisible)},
       nullptr, ""},
      {"no visible reasoning, no entry",
       Event{.Message = model::NewTextMessage(model::kRoleAssistant, "plain")}, nullptr, "plain"},
      {"redacted reasoning has nothing to show", Event{.Message = redacted}, nullptr, ""},
  };
  for (const Case& c : cases) {
    const Event out = CanonicalizeEvent(c.in);
    if (c.want_meta == nullptr) {
      // On failure, the message prints the _meta that was written.
      EXPECT_TRUE(out.Meta.Empty()) << c.name << ": " << base::MustMarshal(out.Meta.Get());
      continue;
    }
    // Keys are sorted before marshalling, so the expected string does not depend on insertion
    // order.
    EXPECT_EQ(base::MustMarshal(base::SortKeys(out.Meta.Get())), c.want_meta) << c.name;
    // Read back, the record shows the reasoning apart from the text.
    Event back;
    ASSERT_TRUE(FromJson(ToJson(out), back)) << c.name;
    // The decoded event must give the same reasoning as the canonical one, whether it comes from
    // the message or from _meta.
    EXPECT_EQ(EventReasoning(back), EventReasoning(out)) << c.name;
    // The reasoning must not leak into the text, so a reasoning-only event reads as empty.
    EXPECT_EQ(EventText(back), c.want_text) << c.name;
  }
}

TEST(EventTest, VisibilityPredicates) {
  struct Case {
    const char* name;
    Event event;
    bool transient, history, visible;
  };
  const Json notice{{"notice_level", "warn"}, {"notice_text", "x"}};
  // Overlay is transient yet still visible, mirror is not transient but is excluded from history
  // and visibility, a _meta notice is transient whatever its visibility, and a capitalised UI_ONLY
  // counts as unknown, so it is canonical.
  const Case cases[] = {
      {"empty", Event{}, false, true, true},
      {"canonical", Event{.Visibility = kVisibilityCanonical}, false, true, true},
      {"unknown visibility", Event{.Visibility = "weird"}, false, true, true},
      {"ui_only", Event{.Visibility = kVisibilityUIOnly}, true, false, false},
      {"overlay", Event{.Visibility = kVisibilityOverlay}, true, false, true},
      {"mirror", Event{.Visibility = kVisibilityMirror}, false, false, false},
      {"canonical notice", Event{.Meta = notice}, true, false, false},
      {"overlay notice", Event{.Visibility = kVisibilityOverlay, .Meta = notice}, true, false,
       false},
      {"case matters", Event{.Visibility = "UI_ONLY"}, false, true, true},
  };
  for (const Case& c : cases) {
    // The three predicates are checked on each case.
    EXPECT_EQ(IsTransient(c.event), c.transient) << c.name;
    EXPECT_EQ(IsCanonicalHistoryEvent(c.event), c.history) << c.name;
    EXPECT_EQ(IsInvocationVisibleEvent(c.event), c.visible) << c.name;
  }
  // Null is transient but belongs to neither history nor any view.
  EXPECT_TRUE(IsTransient(nullptr));
  EXPECT_FALSE(IsCanonicalHistoryEvent(nullptr));
  EXPECT_FALSE(IsInvocationVisibleEvent(nullptr));
  EXPECT_FALSE(IsSharedDialogueEvent(nullptr));
  EXPECT_FALSE(IsMainInvocationVisibleEvent(nullptr));
}

TEST(EventTest, MainAgentSeesOnlySideParticipantsDialogue) {
  // Builds a copy of the event scoped to a participant with the given id, role and optional
  // source.
  auto scoped = [](Event e, std::string id, std::string role, std::string source = "") {
    e.Scope = EventScope{.Source = std::move(source),
                         .Participant = {.ID = std::move(id), .Role = std::move(role)}};
    return e;
  };
  // A user event, an assistant answer and a tool call serve as bases for the scoped cases.
  const Event user{.Type = kEventTypeUser, .Text = "u"};
  const Event answer{.Message = model::NewTextMessage(model::kRoleAssistant, "a")};
  const Event tool{.Type = kEventTypeToolCall};
  struct Case {
    const char* name;
    Event event;
    bool shared, main;
  };
  // A blank participant id counts as the main agent's own event. Delegated and spawned events are
  // hidden even when they are dialogue, a padded delegated role does not match, and a sidecar tool
  // call is hidden because it is not dialogue.
  const Case cases[] = {
      {"own user event", user, true, true},
      {"own tool call", tool, false, true},
      {"blank participant id counts as own", scoped(tool, "  ", kParticipantDelegated), false,
       true},
      {"delegated user message", scoped(user, "p1", kParticipantDelegated), true, false},
      {"sidecar answer", scoped(answer, "p1", kParticipantSidecar), true, true},
      {"sidecar tool call", scoped(tool, "p1", kParticipantSidecar), false, false},
      {"spawned source", scoped(user, "p1", kParticipantSidecar, " Agent_Spawn "), true, false},
      {"delegated role with spaces is not delegated",
       scoped(user, "p1", " delegated ", "acp_participant"), true, true},
      {"overlay is visible but not dialogue",
       scoped(Event{.Type = kEventTypeUser, .Visibility = kVisibilityOverlay}, "p1",
              kParticipantSidecar),
       false, false},
  };
  for (const Case& c : cases) {
    // Shared dialogue and main visibility are checked separately, because an own tool call is
    // visible without being dialogue.
    EXPECT_EQ(IsSharedDialogueEvent(c.event), c.shared) << c.name;
    EXPECT_EQ(IsMainInvocationVisibleEvent(c.event), c.main) << c.name;
  }
}

TEST(EventTest, ClonesTrimTextButKeepNamedKinds) {
  // Free-text fields such as ID and Label are trimmed, while Kind and Role keep their spaces;
  // ContextSyncSeq passes through unchanged.
  const ParticipantBinding p = CloneParticipantBinding(
      {.ID = " p ", .Kind = " acp ", .Role = " sidecar ", .Label = " Label ", .ContextSyncSeq = 4});
  EXPECT_EQ(
      p,
      (ParticipantBinding{
          .ID = "p", .Kind = " acp ", .Role = " sidecar ", .Label = "Label", .ContextSyncSeq = 4}));
  // For an actor, only Kind keeps its spaces.
  EXPECT_EQ(CloneActorRef({.Kind = " user ", .ID = " i ", .Role = " r ", .Name = " n "}),
            (ActorRef{.Kind = " user ", .ID = "i", .Role = "r", .Name = "n"}));
  // In a scope, Controller.Kind, Participant.Kind and Participant.Role keep their spaces, and
  // every other field shown is trimmed.
  EXPECT_EQ(CloneEventScope({.TurnID = " t ",
                             .Controller = {.Kind = " acp ", .ID = " c ", .EpochID = " e "},
                             .Participant = {.ID = " p ", .Kind = " k ", .Role = " r "},
                             .ACP = {.SessionID = " s ", .EventType = " x "}}),
            (EventScope{.TurnID = "t",
                        .Controller = {.Kind = " acp ", .ID = "c", .EpochID = "e"},
                        .Participant = {.ID = "p", .Kind = " k ", .Role = " r "},
                        .ACP = {.SessionID = "s", .EventType = "x"}}));

  Session session;
  // The session's reference part is set through its SessionRef base.
  static_cast<SessionRef&>(session) = {.AppName = " a ", .SessionID = " s "};
  session.Title = " t ";
  session.Controller = {.Kind = " acp ", .Label = " l "};
  const Session copy = CloneSession(session);
  EXPECT_EQ(copy.Ref(), (SessionRef{.AppName = "a", .SessionID = "s"}));
  EXPECT_EQ(copy.Title, "t");
  // The controller's Kind keeps its spaces while Label is trimmed.
  EXPECT_EQ(copy.Controller, (ControllerBinding{.Kind = " acp ", .Label = "l"}));

  // An event's own fields are copied as they are; nested records are normalised.
  const Event e{.ID = " id ",
                .Type = " user ",
                .Notice = EventNotice{.Level = " WARN ", .Text = " t "},
                .Lifecycle = EventLifecycle{.Status = " s "},
                .Protocol = EventProtocol{.ToolCall = ProtocolToolCall{.ID = " c "}},
                .Text = " text "};
  // CloneEvent keeps ID, Type and Text as they are, lowercases and trims the notice, trims the
  // lifecycle status, and turns the tool-call view into an update that carries the trimmed id.
  const Event c = CloneEvent(e);
  EXPECT_EQ(c.ID, " id ");
  EXPECT_EQ(c.Type, " user ");
  EXPECT_EQ(c.Text, " text ");
  EXPECT_EQ(c.Notice, (EventNotice{.Level = "warn", .Text = "t"}));
  EXPECT_EQ(c.Lifecycle->Status, "s");
  ASSERT_TRUE(c.Protocol->Update.has_value());
  EXPECT_EQ(c.Protocol->Update->ToolCallID, "c");
  // Cloning a null event gives nothing, and cloning no bindings gives an empty list.
  EXPECT_EQ(CloneEvent(nullptr), std::nullopt);
  EXPECT_TRUE(CloneParticipantBindings({}).empty());
}

// A shared event is estimated once, whoever asks; other handles every time.
TEST(EventTest, ASharedEventKeepsItsEstimate) {
  // The counter is static so the captureless lambda can update it; it accumulates over the whole
  // test.
  static int calls = 0;
  auto estimate = [](const Event& e) -> std::int64_t {
    ++calls;
    return static_cast<std::int64_t>(e.Text.size());
  };
  const SharedEvent shared = ShareEvent({.Text = "four"});
  // Copying the handle shares the event and its memo, so only the first of the next two asks calls
  // estimate.
  const SharedEvent other = shared;
  EXPECT_EQ(MemoizedTokens(shared, estimate), 4);
  EXPECT_EQ(MemoizedTokens(other, estimate), 4);
  EXPECT_EQ(calls, 1);

  // An event made with make_shared instead of ShareEvent has no memo, so both asks call estimate
  // and bring the count to 3.
  const SharedEvent plain = std::make_shared<const Event>(Event{.Text = "six!!!"});
  EXPECT_EQ(MemoizedTokens(plain, estimate), 6);
  EXPECT_EQ(MemoizedTokens(plain, estimate), 6);
  EXPECT_EQ(calls, 3);

  // A copy may be changed, so it starts without the estimate.
  Event copy = *shared;
  copy.Text = "longer";
  EXPECT_EQ(MemoizedTokens(ShareEvent(std::move(copy)), estimate), 6);
  // That brings the count to 4.
  EXPECT_EQ(calls, 4);
}

// Each fact of a shared event is worked out once and apart from the others,
// whichever value it has; other handles are looked at every time.
TEST(EventTest, ASharedEventKeepsEachFactApart) {
  // As above, the static counter is shared by both lambdas and grows through the whole test.
  static int calls = 0;
  auto user = [](const Event& e) {
    ++calls;
    return e.Type == kEventTypeUser;
  };
  auto texted = [](const Event& e) {
    ++calls;
    return !e.Text.empty();
  };
  struct Ask {
    EventFact fact;
    bool (*compute)(const Event&);
    bool want;
    int calls;  // the calls made so far
  };
  const SharedEvent shared = ShareEvent({.Type = kEventTypeUser});
  // Each fact has its own slot. A false answer for kCheckpoint is cached just as a true one is,
  // returning to kMainInvocationVisible costs nothing, and kInvocationVisible is computed once
  // more even with the same function.
  const std::vector<Ask> asks = {
      {EventFact::kMainInvocationVisible, user, true, 1},
      {EventFact::kMainInvocationVisible, user, true, 1},
      {EventFact::kCheckpoint, texted, false, 2},
      {EventFact::kCheckpoint, texted, false, 2},
      {EventFact::kMainInvocationVisible, user, true, 2},
      {EventFact::kInvocationVisible, user, true, 3},
  };
  for (std::size_t i = 0; i < asks.size(); ++i) {
    // The trace names the ask that failed.
    SCOPED_TRACE(i);
    EXPECT_EQ(MemoizedFact(shared, asks[i].fact, asks[i].compute), asks[i].want);
    EXPECT_EQ(calls, asks[i].calls);
  }

  // Without a memo, both kCheckpoint asks run texted, which brings the count to 5.
  const SharedEvent plain = std::make_shared<const Event>(Event{.Text = "t"});
  EXPECT_TRUE(MemoizedFact(plain, EventFact::kCheckpoint, texted));
  EXPECT_TRUE(MemoizedFact(plain, EventFact::kCheckpoint, texted));
  EXPECT_EQ(calls, 5);
  // A changed copy, shared again, starts with no facts, so the user check runs again and now
  // returns false.
  Event copy = *shared;
  copy.Type = kEventTypeAssistant;
  EXPECT_FALSE(MemoizedFact(ShareEvent(std::move(copy)), EventFact::kMainInvocationVisible, user));
  EXPECT_EQ(calls, 6);
}

}  // namespace
}  // namespace nuvrel::sdk::session
