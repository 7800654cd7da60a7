/*
 * Tests ACPUpdateEvent on updates decoded from wire JSON. A table of tool calls and tool call
 * updates checks type, text, tool name, status and the shaping of raw input and output. Further
 * cases cover chunks, including the given-text override and content that fails to parse, plus
 * plans and the kinds that give no event. A last test checks the actor, scope and meta, then their
 * fallbacks as identity fields are removed. A shared identity with padded agent and task strings
 * exercises trimming and precedence.
 */
#include "sdk/subagent/acp/translate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nuvrel::sdk::subagent::acp {
namespace {

namespace client = ::nuvrel::acp::client;
namespace schema = ::nuvrel::acp::schema;
using base::Json;

// The padded agent and child task id test trimming. The anchor's task and session ids are the
// fallbacks that lose while the child task and an envelope session are set.
const ChildIdentity kChild{.Anchor = {.TaskID = "task-a",
                                      .SessionID = "child-s",
                                      .Agent = " coder ",
                                      .AgentID = "coder-1"},
                           .TaskID = " task-1 "};

// A failed decode is reported with its message, and a default Update is returned so the loop
// continues.
client::Update Decode(const std::string& raw) {
  auto update = client::DecodeUpdate(raw);
  EXPECT_TRUE(update) << raw << ": " << update.error().Message();
  return update ? *update : client::Update{};
}

TEST(TranslateTest, ToolCalls) {
  struct Case {
    const char* name;
    std::string raw;
    std::string type, text, tool_name, status;
    std::string raw_input, raw_output;  // JSON text; empty: absent
  };
  // Without a title, text falls back to "tool call" or "tool update". The status is trimmed but
  // keeps its case ("Completed"), while the type check ignores case. A string or number rawInput
  // is wrapped as {"text": ...}, and an empty object is dropped. rawOutput text wins over content
  // text, and a terminal id is added alongside.
  const std::vector<Case> cases = {
      {"tool call without status is pending",
       R"({"sessionUpdate":"tool_call","toolCallId":" c1 ","title":"notes.txt","kind":"read"})",
       "tool_call", "notes.txt", "read", "pending", "", ""},
      {"update without status keeps it empty",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"Run"})", "tool_call",
       "Run", "Run", "", "", ""},
      {"canceled is a result",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"canceled"})",
       "tool_result", "tool update", "", "canceled", "", ""},
      {"Completed with blanks is a result",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":" Completed "})",
       "tool_result", "tool update", "", "Completed", "", ""},
      {"nothing set", R"({"sessionUpdate":"tool_call_update","toolCallId":"c1"})", "tool_call",
       "tool update", "", "", "", ""},
      {"raw input as a string",
       R"({"sessionUpdate":"tool_call","toolCallId":"c1","rawInput":"  ls "})", "tool_call",
       "tool call", "", "pending", R"({"text":"ls"})", ""},
      {"raw input as a number", R"({"sessionUpdate":"tool_call","toolCallId":"c1","rawInput":42})",
       "tool_call", "tool call", "", "pending", R"({"text":"42"})", ""},
      {"empty raw input dropped",
       R"({"sessionUpdate":"tool_call","toolCallId":"c1","rawInput":{}})", "tool_call", "tool call",
       "", "pending", "", ""},
      {"raw output text kept over content, terminal added",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","rawOutput":{"text":"own"},)"
       R"("content":[{"type":"content","content":{"type":"text","text":"block"}},{"type":"terminal","terminalId":"t1"}]})",
       "tool_call", "tool update", "", "", "", R"({"text":"own","terminal_id":"t1"})"},
      {"output from content",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1",)"
       R"("content":[{"type":"content","content":{"type":"text","text":"block"}},{"type":"terminal","terminalId":"t1"}]})",
       "tool_call", "tool update", "", "", "", R"({"text":"block","terminal_id":"t1"})"},
  };
  for (const auto& c : cases) {
    // The envelope session is empty and the time is zero; the time must come back as now, as
    // checked at the end of the loop.
    auto event = ACPUpdateEvent(kChild, "", Decode(c.raw), base::Time());
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ(event->Type, c.type) << c.name;
    EXPECT_EQ(event->Text, c.text) << c.name;
    ASSERT_TRUE(event->Protocol && event->Protocol->ToolCall && event->Protocol->Update) << c.name;
    const auto& view = *event->Protocol->ToolCall;
    EXPECT_EQ(view.ID, "c1") << c.name;
    EXPECT_EQ(view.Name, c.tool_name) << c.name;
    EXPECT_EQ(view.Status, c.status) << c.name;
    EXPECT_EQ(event->Protocol->Update->Status, c.status) << c.name;
    // An empty expectation means the map must be absent, not merely empty. Otherwise the parsed
    // JSON is compared, so key order does not matter.
    auto expect_map = [&](const base::JSONMap& got, const std::string& want, const char* what) {
      if (want.empty()) {
        EXPECT_TRUE(got.IsAbsent()) << c.name << " " << what << ": " << got.Get().dump();
      } else {
        EXPECT_EQ(got.Get(), Json::parse(want)) << c.name << " " << what;
      }
    };
    expect_map(view.RawInput, c.raw_input, "raw input");
    expect_map(view.RawOutput, c.raw_output, "raw output");
    // Raw input is checked on both the view and the update, raw output on the view only.
    expect_map(event->Protocol->Update->RawInput, c.raw_input, "update raw input");
    EXPECT_FALSE(event->Time.IsZero());
  }
}

TEST(TranslateTest, ChunksAndPlans) {
  // Two text blocks in an array join into "hello".
  auto message = ACPUpdateEvent(
      kChild, "",
      Decode(
          R"({"sessionUpdate":"agent_message_chunk","content":[{"type":"text","text":"hel"},{"type":"text","text":"lo"}]})"),
      base::Time());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->Type, "assistant");
  EXPECT_EQ(message->Text, "hello");

  // The given text replaces "hmm" as the event text. The protocol content stays the received
  // block, and only SessionUpdate marks this as a thought.
  auto thought = ACPUpdateEvent(
      kChild, "",
      Decode(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})"),
      base::Time(), std::string("given"));
  ASSERT_TRUE(thought);
  EXPECT_EQ(thought->Type, "assistant");
  EXPECT_EQ(thought->Text, "given");
  EXPECT_EQ(thought->Protocol->Update->SessionUpdate, "agent_thought_chunk");
  EXPECT_EQ(thought->Protocol->Update->Content.Get(),
            Json::parse(R"({"type":"text","text":"hmm"})"));

  // Content that is no JSON at all gives its trimmed text.
  client::ContentChunk broken{.SessionUpdate = "agent_message_chunk", .Content = "  not json "};
  // The chunk is built by hand with unparseable content. The event still comes out, with its
  // Content left unset.
  auto raw = ACPUpdateEvent(kChild, "", broken, base::Time());
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Text, "not json");

  auto plan = ACPUpdateEvent(
      kChild, "",
      Decode(
          R"({"sessionUpdate":"plan","entries":[{"content":" a ","status":"pending","priority":" high "}]})"),
      base::Time());
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Type, "plan");
  EXPECT_EQ(plan->Text, "plan updated");
  ASSERT_TRUE(plan->Protocol->Plan);
  // Positional order is content, status, priority; both " a " and " high " come back trimmed.
  EXPECT_EQ(plan->Protocol->Plan->Entries,
            (std::vector<session::ProtocolPlanEntry>{{"a", "pending", "high"}}));

  // A user chunk, an empty agent chunk, a commands update and a mode update must each give
  // nullopt.
  for (const char* none : {
           R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hi"}})",
           R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}})",
           R"({"sessionUpdate":"available_commands_update","availableCommands":[]})",
           R"({"sessionUpdate":"current_mode_update","currentModeId":"x"})",
       }) {
    EXPECT_FALSE(ACPUpdateEvent(kChild, "", Decode(none), base::Time())) << none;
  }
}

TEST(TranslateTest, IdentityScopeAndMeta) {
  // The update's _meta lands in the protocol update's Meta, apart from the event Meta built from
  // identity.
  auto update = Decode(R"({"sessionUpdate":"tool_call","toolCallId":"c1","_meta":{"k":1}})");
  // The padded envelope session wins over the anchor's "child-s" and comes out trimmed.
  auto event = ACPUpdateEvent(kChild, " env-s ", update, base::Time());
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Visibility, "canonical");
  EXPECT_EQ(event->Actor,
            (session::ActorRef{.Kind = "participant", .ID = "coder-1", .Name = "coder"}));
  ASSERT_TRUE(event->Scope);
  EXPECT_EQ(*event->Scope,
            (session::EventScope{.Source = "acp_subagent",
                                 .Controller = {.Kind = "acp", .ID = "coder"},
                                 .Participant = {.ID = "coder-1",
                                                 .Kind = "subagent",
                                                 .Role = "delegated",
                                                 .DelegationID = "task-1"},
                                 .ACP = {.SessionID = "env-s", .EventType = "tool_call"}}));
  EXPECT_EQ(event->Protocol->UpdateType, "tool_call");
  EXPECT_EQ(event->Protocol->Update->Meta.Get(), Json::parse(R"({"k":1})"));
  EXPECT_EQ(
      event->Meta.Get(),
      Json::parse(
          R"({"nuvrel":{"version":1,"runtime":{"subagent":)"
          R"({"task_id":"task-1","agent":"coder","agent_id":"coder-1","session_id":"env-s"}}}})"));

  // Fallbacks; the four keys stay even when empty.
  ChildIdentity bare{.Anchor = {.TaskID = "task-a", .SessionID = "child-s", .AgentID = "id-only"}};
  auto fallback = ACPUpdateEvent(bare, "", update, base::Time());
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->Actor.Name, "id-only");
  EXPECT_EQ(fallback->Scope->Participant.DelegationID, "task-a");
  EXPECT_EQ(fallback->Scope->ACP.SessionID, "child-s");
  EXPECT_EQ(
      fallback->Meta.Get(),
      Json::parse(
          R"({"nuvrel":{"version":1,"runtime":{"subagent":)"
          R"({"task_id":"task-a","agent":"","agent_id":"id-only","session_id":"child-s"}}}})"));
  ChildIdentity none;
  // A fully empty identity still yields an event, just with empty ids.
  auto empty = ACPUpdateEvent(none, "", update, base::Time());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Actor.ID, "");
  // The empty identity still produces all four meta keys.
  EXPECT_EQ(empty->Meta.Get()["nuvrel"]["runtime"]["subagent"].size(), 4u);
}

}  // namespace
}  // namespace nuvrel::sdk::subagent::acp
