/*
 * Tests how event payloads are normalised and put into JSON. The encoding cases compare exact
 * marshalled text, so they pin key order, trimming, sorting and escaping. The decoding cases check
 * the views rebuilt from the stored method, update and permission. The error cases check that a
 * failed decode leaves its target alone, and the clone case checks that stale views are dropped
 * and that normalising again changes nothing. Encode and Decode report failures with EXPECT rather
 * than ASSERT, so a case goes on and fails on its comparison.
 */
#include "sdk/session/protocol.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::session {
namespace {

using base::Json;

// On a marshal failure this records a failure and returns an empty string, so the caller's
// comparison fails with the case name attached.
std::string Encode(const Json& json) {
  auto out = base::Marshal(json);
  EXPECT_TRUE(out) << out.error().Message();
  return out.value_or("");
}

// A parse failure hands FromJson a null value; both failures are reported, and `out` starts
// default-constructed, so a failed decode yields an empty payload.
EventProtocol Decode(const std::string& text) {
  EventProtocol out;
  auto parsed = base::Parse(text);
  EXPECT_TRUE(parsed) << text;
  auto ok = FromJson(parsed.value_or(Json()), out);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().Message());
  return out;
}

TEST(ProtocolTest, EncodingNormalisesViewsIntoTheStoredUpdate) {
  struct Case {
    const char* name;
    EventProtocol in;
    const char* want;
  };
  // Note the precedence these cases fix. A participant or handoff view sets its own method even
  // over a given "session/update", but only when there is no update: an existing update, even
  // beside a tool-call view, is kept as it is. An empty approval still writes "tool_call":{}, and
  // an empty payload writes only the defaulted method.
  const Case cases[] = {
      {"tool-call view without kind",
       {.ToolCall = ProtocolToolCall{.ID = "c1", .Name = "READ", .Status = "pending"}},
       R"({"method":"session/update","update":{"sessionUpdate":"tool_call","toolCallId":"c1","kind":"READ","status":"pending"}})"},
      {"tool-call view with an update type, kind and maps",
       {.UpdateType = " tool_call_update ",
        .ToolCall = ProtocolToolCall{.ID = " c2 ",
                                     .Name = "BASH",
                                     .Kind = " execute ",
                                     .Title = " run ls ",
                                     .Status = "completed",
                                     .RawInput = Json{{"cmd", "ls"}},
                                     .RawOutput = Json{{"z", 1}, {"a", "<&>"}}}},
       R"({"method":"session/update","update":{"sessionUpdate":"tool_call_update","toolCallId":"c2","title":"run ls","kind":"execute","status":"completed","rawInput":{"cmd":"ls"},"rawOutput":{"a":"\u003c\u0026\u003e","z":1}}})"},
      {"plan view",
       {.Plan =
            ProtocolPlan{
                .Entries = {{.Content = " read ", .Status = "pending", .Priority = " high "}}}},
       R"({"method":"session/update","update":{"sessionUpdate":"plan","entries":[{"content":"read","status":"pending","priority":"high"}]}})"},
      {"permission request without method",
       {.Permission =
            ProtocolApproval{
                .ToolCall = {.ID = "c3", .Name = "WRITE"},
                .Options = {{.ID = " allow ", .Name = "Allow", .Kind = "allow_once"}}}},
       R"({"method":"session/request_permission","permission":{"tool_call":{"id":"c3","name":"WRITE"},"options":[{"id":"allow","name":"Allow","kind":"allow_once"}]}})"},
      {"approval view becomes the permission",
       {.Approval = ProtocolApproval{}},
       R"({"method":"session/request_permission","permission":{"tool_call":{}}})"},
      {"participant view replaces the method",
       {.Method = "session/update", .Participant = ProtocolParticipant{.Action = "  attached "}},
       R"({"method":"nuvrel/participant","update":{"sessionUpdate":"attached"}})"},
      {"handoff view",
       {.Handoff = ProtocolHandoff{.Phase = " completed "}},
       R"({"method":"nuvrel/handoff","update":{"sessionUpdate":"completed"}})"},
      {"participant view next to an update keeps the update",
       {.Update = ProtocolUpdate{.SessionUpdate = "agent_message_chunk"},
        .Participant = ProtocolParticipant{.Action = "attached"}},
       R"({"method":"session/update","update":{"sessionUpdate":"agent_message_chunk"}})"},
      {"update wins over views",
       {.Update = ProtocolUpdate{.SessionUpdate = " user_message_chunk ",
                                 .Content = TextContentObject("hi")},
        .ToolCall = ProtocolToolCall{.ID = "ignored"}},
       R"({"method":"session/update","update":{"sessionUpdate":"user_message_chunk","content":{"text":"hi","type":"text"}}})"},
      {"empty update kind takes the update type",
       {.Method = " nuvrel/context_checkpoint ",
        .Update = ProtocolUpdate{},
        .UpdateType = "compact"},
       R"({"method":"nuvrel/context_checkpoint","update":{"sessionUpdate":"compact"}})"},
      {"nothing at all", {}, R"({"method":"session/update"})"},
  };
  // Comparing text rather than Json values is what checks key order and escaping.
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(ToJson(c.in)), c.want) << c.name;
  }
}

// Every field is set, so the expected text fixes the whole key order, from sessionUpdate through
// to _meta. Nested maps are sorted too ("x" before "y" inside "a"), and a Line of 0 is still
// written because the optional holds a value.
TEST(ProtocolTest, UpdateKeysInOrderWithEveryField) {
  const ProtocolUpdate update{
      .SessionUpdate = "tool_call",
      .Content = Json::array({TextContentObject("a")}),
      .ToolCallID = "c1",
      .Title = "t",
      .Kind = "read",
      .Status = "pending",
      .RawInput = Json{{"path", "/x"}},
      .RawOutput = Json{{"b", 2}, {"a", {{"y", 1}, {"x", 0}}}},
      .Locations = {{.Path = "/x", .Line = 0}, {.Path = "/y"}},
      .Entries = {{.Content = "c"}},
      .Meta = Json{{"k", true}},
  };
  // The Content value "" is written because only an absent value is left out, while the empty
  // RawInput object is dropped.
  EXPECT_EQ(
      Encode(ToJson(update)),
      R"({"sessionUpdate":"tool_call","content":[{"text":"a","type":"text"}],"toolCallId":"c1","title":"t","kind":"read","status":"pending","rawInput":{"path":"/x"},"rawOutput":{"a":{"x":0,"y":1},"b":2},"locations":[{"path":"/x","line":0},{"path":"/y"}],"entries":[{"content":"c"}],"_meta":{"k":true}})");

  // Content is written whatever it holds, except nothing; empty maps are left out.
  EXPECT_EQ(Encode(ToJson(ProtocolUpdate{.Content = Json(""), .RawInput = Json::object()})),
            R"({"content":""})");
}

// The first decode has a kind but no name, so the view's Name comes from the kind. The second has
// neither a method nor a kind: the method defaults to session/update and the trimmed title names
// the call. A bare permission gets the request_permission method, and its tool call uses
// snake_case keys ("raw_input"), unlike the update's camel case. An unknown top-level key such as
// "extra" is ignored.
TEST(ProtocolTest, DecodingRebuildsViews) {
  const EventProtocol tool = Decode(
      R"({"method":"session/update","update":{"sessionUpdate":"tool_call","toolCallId":"c1","kind":"READ","status":"pending"}})");
  ASSERT_TRUE(tool.ToolCall.has_value());
  EXPECT_EQ(tool.ToolCall->ID, "c1");
  EXPECT_EQ(tool.ToolCall->Name, "READ");
  EXPECT_EQ(tool.ToolCall->Kind, "READ");
  EXPECT_EQ(tool.UpdateType, "tool_call");

  const EventProtocol result = Decode(
      R"({"update":{"sessionUpdate":"tool_call_update","toolCallId":" c1 ","title":" Read a file ","rawOutput":{"ok":true}}})");
  EXPECT_EQ(result.Method, kMethodSessionUpdate);
  ASSERT_TRUE(result.ToolCall.has_value());
  EXPECT_EQ(result.ToolCall->Name, "Read a file") << "the title names a call without kind";
  EXPECT_EQ(result.ToolCall->RawOutput.Get(), (Json{{"ok", true}}));

  const EventProtocol permission = Decode(
      R"({"permission":{"tool_call":{"id":"c1","name":"BASH","raw_input":{"cmd":"rm"}},"options":[{"id":"allow"}]}})");
  EXPECT_EQ(permission.Method, kMethodRequestPermission);
  ASSERT_TRUE(permission.Permission.has_value());
  EXPECT_EQ(permission.Approval, permission.Permission);
  EXPECT_EQ(permission.Permission->ToolCall.RawInput.Get(), (Json{{"cmd", "rm"}}));

  const EventProtocol plan = Decode(
      R"({"update":{"sessionUpdate":"plan","entries":[{"content":"a","status":"done"}]},"extra":1})");
  ASSERT_TRUE(plan.Plan.has_value());
  EXPECT_EQ(plan.Plan->Entries,
            (std::vector<ProtocolPlanEntry>{{.Content = "a", .Status = "done"}}));

  const EventProtocol participant =
      Decode(R"({"method":"nuvrel/participant","update":{"sessionUpdate":"attached"}})");
  // The participant view is not rebuilt on decode, yet EventTypeOf still classifies the event from
  // its method and update.
  EXPECT_FALSE(participant.Participant.has_value()) << "participant views do not come back";
  EXPECT_EQ(EventTypeOf(Event{.Protocol = participant}), kEventTypeParticipant);

  // Keys match case-insensitively, as Go's decoder matches them.
  const EventProtocol folded = Decode(
      R"({"METHOD":"session/update","Update":{"SESSIONUPDATE":"plan","LOCATIONS":[{"Line":3}]}})");
  ASSERT_TRUE(folded.Update.has_value());
  EXPECT_EQ(folded.UpdateType, "plan");
  ASSERT_EQ(folded.Update->Locations.size(), 1u);
  EXPECT_EQ(folded.Update->Locations[0].Line, std::optional<std::int64_t>(3));
}

// The bad inputs are: a method of the wrong type, a rawInput that is not a map, a non-integer
// line, options given as an object rather than a list, and a top-level array. Each starts with
// Method "kept" and must keep it, so a decode may write to `out` only after it has succeeded.
TEST(ProtocolTest, DecodingErrorLeavesThePayloadAlone) {
  const char* bad[] = {
      R"({"method":5})",
      R"({"update":{"rawInput":"not a map"}})",
      R"({"update":{"locations":[{"line":"x"}]}})",
      R"({"permission":{"options":{}}})",
      R"(["not","an","object"])",
  };
  for (const char* text : bad) {
    EventProtocol kept{.Method = "kept"};
    auto parsed = base::Parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_FALSE(FromJson(*parsed, kept)) << text;
    EXPECT_EQ(kept.Method, "kept") << text;
  }
}

// The UpdateType and ToolCall views contradict the stored plan update, and normalising rebuilds
// every view from the update alone. So UpdateType becomes "plan", ToolCall is cleared, and the
// entry " x " is trimmed to "x".
TEST(ProtocolTest, CloneRebuildsViewsAndDropsStaleOnes) {
  // A stale tool-call view next to a plan update is replaced by the plan view.
  const EventProtocol in{
      .Update = ProtocolUpdate{.SessionUpdate = "plan", .Entries = {{.Content = " x "}}},
      .UpdateType = "tool_call",
      .ToolCall = ProtocolToolCall{.ID = "stale"},
  };
  const EventProtocol out = CloneEventProtocol(in);
  EXPECT_EQ(out.UpdateType, "plan");
  EXPECT_FALSE(out.ToolCall.has_value());
  ASSERT_TRUE(out.Plan.has_value());
  EXPECT_EQ(out.Plan->Entries[0].Content, "x");
  // The second clone must equal the first, so normalisation is idempotent.
  EXPECT_EQ(CloneEventProtocol(out), out) << "normalising twice changes nothing more";
}

}  // namespace
}  // namespace nuvrel::sdk::session
