/*
 * Pins the JSON form of sessions, events and their parts: the exact text written, which fields are
 * left out, what a stored event keeps when read back, and that failed decodes report errors
 * without touching the target. The helpers fail the test but still return a value, so one bad case
 * does not stop the rest.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/time/time.h"
#include "sdk/model/message.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::session {
namespace {

using base::Json;

// An encoding failure is recorded with its message and yields an empty string, which then fails
// the comparison against the wanted text.
std::string EncodeJson(const Json& json) {
  auto out = base::Marshal(json);
  EXPECT_TRUE(out) << out.error().Message();
  return out.value_or("");
}

// A parse failure shows the input text and falls back to a null Json value.
Json Parse(const std::string& text) {
  auto parsed = base::Parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Json());
}

TEST(SessionJsonTest, StoredAssistantAnswer) {
  // An answer as the chat agent builds it, canonicalised and completed as the
  // store does before writing it.
  Event answer{
      .Type = kEventTypeAssistant,
      .Visibility = kVisibilityCanonical,
      .Message = model::NewTextMessage(model::kRoleAssistant, "Done <ok> & more"),
      .Protocol =
          EventProtocol{.Update = ProtocolUpdate{.SessionUpdate = kUpdateAgentMessageChunk}},
      .Text = "Done <ok> & more",
      .Meta = Json{{"nuvrel",
                    {{"version", 1},
                     {"sdk",
                      {{"model", "m1"},
                       {"provider", "anthropic"},
                       {"finish_reason", "stop"},
                       {"usage",
                        {{"prompt_tokens", 10},
                         {"cached_input_tokens", 0},
                         {"completion_tokens", 5},
                         {"total_tokens", 15}}}}}}}},
  };
  // The store's steps are done by hand: canonicalising, then the id, the session and a time of
  // 120,000,000 ns past the second at an offset of 3600 s, which is written as .12 and +01:00.
  Event stored = CanonicalizeEvent(answer);
  stored.ID = "event-12";
  stored.SessionID = "s-abc";
  stored.Time = base::Time::Date(2025, 1, 2, 3, 4, 5, 120'000'000, 3600);
  EXPECT_EQ(
      EncodeJson(ToJson(stored)),
      R"({"id":"event-12","session_id":"s-abc","type":"assistant","visibility":"canonical","time":"2025-01-02T03:04:05.12+01:00","actor":{},"protocol":{"method":"session/update","update":{"sessionUpdate":"agent_message_chunk","content":{"text":"Done \u003cok\u003e \u0026 more","type":"text"}}},"_meta":{"nuvrel":{"sdk":{"finish_reason":"stop","model":"m1","provider":"anthropic","usage":{"cached_input_tokens":0,"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}},"version":1}}})");

  // Read back, only the stored form remains and the views come from it.
  Event back;
  ASSERT_TRUE(FromJson(ToJson(stored), back));
  // Message and Text are not in the stored form, so reading back leaves them empty and EventText
  // gets the answer from the stored protocol content instead.
  EXPECT_FALSE(back.Message.has_value());
  EXPECT_EQ(back.Text, "");
  EXPECT_EQ(back.Time, stored.Time);
  EXPECT_EQ(EventText(back), "Done <ok> & more");
  EXPECT_EQ(EventTypeOf(back), kEventTypeAssistant);
  EXPECT_EQ(EncodeJson(ToJson(back)), EncodeJson(ToJson(stored)))
      << "stored events re-encode unchanged";
}

TEST(SessionJsonTest, KeysAndOmission) {
  struct Case {
    const char* name;
    Json json;
    const char* want;
  };
  Session full;
  // Assigns through the SessionRef base so the designated initialiser can set the reference fields
  // of a Session.
  static_cast<SessionRef&>(full) = {
      .AppName = "app", .UserID = "u", .SessionID = "s1", .WorkspaceKey = "/w"};
  full.CWD = "/w/p";
  full.Title = "T";
  full.Metadata = Json{{"b", 1}, {"a", 2}};
  full.Controller = {.Kind = kControllerACP, .ContextSyncSeq = 3};
  full.Participants = {{.ID = "p1", .Role = kParticipantSidecar}};
  full.CreatedAt = base::Time::FromUnix(0, 0);
  // One second and 5 ns after the epoch, written as 1970-01-01T00:00:01.000000005Z, while a zero
  // time is written as year 1.
  full.UpdatedAt = base::Time::FromUnix(1, 5);
  // Empty strings and absent optionals are left out, but the controller, the times and the actor
  // are written even when unset, as the first and empty-event cases show.
  const Case cases[] = {
      {"session never set", ToJson(Session{}),
       R"({"controller":{"attached_at":"0001-01-01T00:00:00Z"},"created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})"},
      {"session", ToJson(full),
       R"({"app_name":"app","user_id":"u","session_id":"s1","workspace_key":"/w","cwd":"/w/p","title":"T","metadata":{"a":2,"b":1},"controller":{"kind":"acp","context_sync_seq":3,"attached_at":"0001-01-01T00:00:00Z"},"participants":[{"id":"p1","role":"sidecar","attached_at":"0001-01-01T00:00:00Z"}],"created_at":"1970-01-01T00:00:00Z","updated_at":"1970-01-01T00:00:01.000000005Z"})"},
      {"empty event", ToJson(Event{}), R"({"time":"0001-01-01T00:00:00Z","actor":{}})"},
      {"in-memory fields are never written",
       ToJson(Event{.Message = model::NewTextMessage(model::kRoleUser, "m"),
                    .Notice = EventNotice{.Level = "warn", .Text = "t"},
                    .Lifecycle = EventLifecycle{.Status = "s"},
                    .Text = "text",
                    .Meta = Json::object()}),
       R"({"time":"0001-01-01T00:00:00Z","actor":{}})"},
      {"scope writes its references always",
       ToJson(Event{.Actor = {.Kind = "user", .Name = "n"}, .Scope = EventScope{.TurnID = "t"}}),
       R"({"time":"0001-01-01T00:00:00Z","actor":{"kind":"user","name":"n"},"scope":{"turn_id":"t","controller":{},"participant":{},"acp":{}}})"},
      {"full participant",
       ToJson(ParticipantBinding{.ID = "p",
                                 .Kind = "acp",
                                 .Role = "delegated",
                                 .AgentName = "a",
                                 .Label = "l",
                                 .SessionID = "r",
                                 .Source = "s",
                                 .ParentTurnID = "t",
                                 .DelegationID = "d",
                                 .ContextSyncSeq = -1,
                                 .ControllerRef = "c"}),
       R"({"id":"p","kind":"acp","role":"delegated","agent_name":"a","label":"l","session_id":"r","source":"s","parent_turn_id":"t","delegation_id":"d","context_sync_seq":-1,"attached_at":"0001-01-01T00:00:00Z","controller_ref":"c"})"},
      {"notice",
       ToJson(EventNotice{.Level = "warn", .Text = "t", .Kind = "k", .Meta = Json{{"x", 1}}}),
       R"({"level":"warn","text":"t","kind":"k","meta":{"x":1}})"},
  };
  // Each failure carries the case name, so a mismatch shows which table row it came from.
  for (const Case& c : cases) EXPECT_EQ(EncodeJson(c.json), c.want) << c.name;
}

TEST(SessionJsonTest, DecodeRoundTripsAndRejectsMismatches) {
  Session in;
  static_cast<SessionRef&>(in) = {.AppName = "app", .SessionID = "s1"};
  in.Metadata = Json{{"k", "v"}};
  // The attach time is one nanosecond past the second at a -3 h offset; the round trip must keep
  // both, as the offset check below confirms.
  in.Controller = {.Kind = kControllerACP,
                   .ControllerID = "c",
                   .AttachedAt = base::Time::Date(2024, 5, 6, 7, 8, 9, 1, -3 * 3600)};
  in.Participants = {{.ID = "p1"}, {.ID = "p2", .ContextSyncSeq = 9}};
  in.CreatedAt = base::Time::Date(2024, 5, 6, 7, 8, 9, 0, 0);
  in.UpdatedAt = in.CreatedAt;
  Session back;
  ASSERT_TRUE(FromJson(ToJson(in), back));
  EXPECT_EQ(back, in);
  EXPECT_EQ(back.Controller.AttachedAt.Offset(), -3 * 3600);

  Event event;
  // Keys spelled "ID" and "Type" still fill ID and Type, and the unknown key is ignored rather
  // than failing the decode.
  ASSERT_TRUE(FromJson(
      Parse(
          R"({"ID":"e1","Type":"user","unknown":[1],"scope":{"participant":{"role":"sidecar"}},"_meta":{"compact":{"retained":true}}})"),
      event));
  EXPECT_EQ(event.ID, "e1");
  EXPECT_EQ(event.Type, "user");
  ASSERT_TRUE(event.Scope.has_value());
  EXPECT_EQ(event.Scope->Participant.Role, "sidecar");
  EXPECT_EQ(event.Meta.Get(), (Json{{"compact", {{"retained", true}}}}));

  struct Bad {
    const char* json;
    const char* error;
  };
  // An empty error means only the failure is checked, not its message.
  const Bad bad[] = {
      {R"({"time":"yesterday"})", ""},
      {R"({"time":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"_meta":[1]})",
       "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {R"({"actor":{"kind":1}})", "json: cannot unmarshal number into Go value of type string"},
      {R"({"protocol":{"update":"x"}})", ""},
      {R"("event")", "json: cannot unmarshal string into Go value of type session.Event"},
  };
  for (const Bad& b : bad) {
    // The target starts with an id so each case can check that a failed decode leaves it as it
    // was.
    Event kept{.ID = "kept"};
    auto st = FromJson(Parse(b.json), kept);
    ASSERT_FALSE(st) << b.json;
    if (*b.error != '\0') {
      EXPECT_EQ(st.error().Message(), b.error) << b.json;
    }
    EXPECT_EQ(kept.ID, "kept") << b.json;
  }

  Session kept_session;
  kept_session.Title = "kept";
  // A bad field inside a participant fails the whole session decode and leaves the title set
  // before it.
  EXPECT_FALSE(FromJson(Parse(R"({"participants":[{"context_sync_seq":"x"}]})"), kept_session));
  EXPECT_EQ(kept_session.Title, "kept");
}

}  // namespace
}  // namespace nuvrel::sdk::session
