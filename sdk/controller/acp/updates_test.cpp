/*
 * Checks how ACP session updates turn into session events, how prompt input turns into content
 * blocks, and how IDSequence numbers identifiers. Most tests are table-driven. A case decodes raw
 * update JSON through the real client decoder, normalises it with a fixed clock and one shared
 * binding, then checks the event's type, visibility, text, actor, message and protocol view.
 * BuildPromptParts cases compare exact block text, and the IDSequence test runs concurrent callers
 * to show that no value repeats.
 */
#include "sdk/controller/acp/updates.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nuvrel::sdk::controller::acp {
namespace {

namespace client = ::nuvrel::acp::client;
namespace schema = ::nuvrel::acp::schema;
using base::Json;

// The controller ID, label and epoch carry blanks, so every case also checks that the scope and
// actor name come out trimmed ("ctl-7", "Codex CLI", "epoch-3"); the agent name is never expected
// in the actor.
const session::ControllerBinding kBinding{.Kind = session::kControllerACP,
                                          .ControllerID = " ctl-7 ",
                                          .AgentName = "codex",
                                          .Label = "  Codex CLI ",
                                          .EpochID = " epoch-3 "};

// A failed decode is reported as a test failure with the raw text and the decoder's message. A
// default Update is then returned, so the case goes on to fail its own checks instead of
// dereferencing an error.
client::Update Decode(const std::string& raw) {
  auto update = client::DecodeUpdate(raw);
  EXPECT_TRUE(update) << raw << ": " << update.error().Message();
  return update ? *update : client::Update{};
}

// The fake clock stays at Unix time 1700000000, and the remote and turn IDs are padded with
// blanks, so each case also exercises trimming of these inputs.
std::optional<session::Event> Normalize(const client::Update& update) {
  auto clock = std::make_shared<base::FakeClock>(base::Time::FromUnix(1700000000, 0));
  return NormalizeACPUpdateEvent(clock, " remote-1 ", " turn-9 ", update, kBinding);
}

// A map's compact JSON; empty when absent.
std::string Text(const base::JSONMap& map) {
  // An empty expected string therefore means the map is absent. An empty JSON object would print
  // as "{}", which lets the raw-input case tell "dropped" apart from "empty".
  return map.IsAbsent() ? "" : base::MustMarshal(map.Get());
}

// A single text chunk is enough to check every field the normaliser fills regardless of the
// update's kind.
TEST(NormalizeTest, EveryEventNamesControllerTurnAndRemoteSession) {
  auto clock = std::make_shared<base::FakeClock>(base::Time::FromUnix(1700000000, 0));
  auto event = NormalizeACPUpdateEvent(
      clock, " remote-1 ", " turn-9 ",
      client::ContentChunk{.SessionUpdate = " agent_message_chunk ",
                           .Content = R"({"type":"text","text":"hi","n":1.50})"},
      kBinding);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->ID, "");
  EXPECT_EQ(event->SessionID, "");
  // The fake clock never advances, so the event time must equal Now() exactly.
  EXPECT_EQ(event->Time, clock->Now());
  EXPECT_EQ(event->Actor, (session::ActorRef{.Kind = "controller", .Name = "Codex CLI"}));
  EXPECT_EQ(
      event->Scope,
      (session::EventScope{
          .TurnID = "turn-9",
          .Source = "acp",
          .Controller = {.Kind = session::kControllerACP, .ID = "ctl-7", .EpochID = "epoch-3"},
          .ACP = {.SessionID = "remote-1", .EventType = "agent_message_chunk"}}));
  ASSERT_TRUE(event->Protocol);
  EXPECT_EQ(event->Protocol->Method, "");  // CloneEventProtocol fills it
  // UpdateType keeps the raw kind with its blanks, while the decoded update's SessionUpdate (next
  // check) and the scope's EventType are trimmed.
  EXPECT_EQ(event->Protocol->UpdateType, " agent_message_chunk ");
  ASSERT_TRUE(event->Protocol->Update);
  EXPECT_EQ(event->Protocol->Update->SessionUpdate, "agent_message_chunk");
  // The block as it came, digits and unknown members included.
  EXPECT_EQ(Text(event->Protocol->Update->Content), R"({"type":"text","text":"hi","n":1.50})");
  EXPECT_TRUE(event->Meta.IsAbsent());
  EXPECT_FALSE(event->Notice);
  EXPECT_FALSE(event->Lifecycle);

  // The method is the one CloneEventProtocol gives a bare update.
  EXPECT_EQ(session::CloneEventProtocol(*event->Protocol).Method, "session/update");

  // No clock: the system's.
  auto now = NormalizeACPUpdateEvent(
      nullptr, "r", "t",
      client::ContentChunk{.SessionUpdate = "agent_message_chunk", .Content = R"("x")"}, kBinding);
  ASSERT_TRUE(now);
  // The system time varies, so only a non-zero time can be asserted.
  EXPECT_FALSE(now->Time.IsZero());
}

TEST(NormalizeTest, ContentChunks) {
  struct Case {
    const char* name;
    std::string kind;
    std::string content;  // raw block
    bool event = false;
    // The fields after event are checked only when an event is expected; role differs from actor
    // kind for agent chunks ("controller" versus "assistant").
    std::string type{}, visibility{}, text{}, actor_kind{}, role{};
    bool reasoning = false;
  };
  // Text comes only from text-like members, in any letter case: image, audio and resource blocks
  // give no event, and neither does an empty text. JSON text keeps its blanks, but input that is
  // not JSON is trimmed. List items join with no separator, so "one " and "two" give "one two".
  const std::vector<Case> cases = {
      {"answer keeps its blanks", "agent_message_chunk", R"({"type":"text","text":"  so  "})", true,
       "assistant", "ui_only", "  so  ", "controller", "assistant", false},
      {"member names in any case", "agent_message_chunk", R"({"Type":"text","TEXT":" a"})", true,
       "assistant", "ui_only", " a", "controller", "assistant", false},
      {"image", "agent_message_chunk", R"({"type":"image","mimeType":"image/png","data":"AA=="})",
       false},
      {"audio", "agent_message_chunk", R"({"type":"audio","mimeType":"audio/wav","data":"AA=="})",
       false},
      {"resource link", "agent_message_chunk",
       R"({"type":"resource_link","uri":"file:///a","name":"a"})", false},
      {"embedded resource text is not looked at", "agent_message_chunk",
       R"({"type":"resource","resource":{"uri":"file:///a","text":"inside"}})", false},
      {"empty text", "agent_message_chunk", R"({"type":"text","text":""})", false},
      {"bare string", "agent_message_chunk", R"(" plain ")", true, "assistant", "ui_only",
       " plain ", "controller", "assistant", false},
      {"list of text and content", "agent_message_chunk", R"([{"text":"one "},{"content":"two"}])",
       true, "assistant", "ui_only", "one two", "controller", "assistant", false},
      {"nested detailedContent", "agent_message_chunk",
       R"({"text":"","content":{"detailedContent":"deep"}})", true, "assistant", "ui_only", "deep",
       "controller", "assistant", false},
      {"not JSON is its trimmed text", "agent_message_chunk", "  not {json ", true, "assistant",
       "ui_only", "not {json", "controller", "assistant", false},
      {"user chunk is canonical", "user_message_chunk", R"({"type":"text","text":"do it"})", true,
       "user", "canonical", "do it", "user", "user", false},
      {"thought is reasoning", "agent_thought_chunk", R"({"type":"text","text":"hmm"})", true,
       "assistant", "ui_only", "hmm", "controller", "assistant", true},
      {"other kind counts as answer", "agent_other_chunk", R"({"type":"text","text":"x"})", true,
       "assistant", "ui_only", "x", "controller", "assistant", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = Normalize(client::ContentChunk{.SessionUpdate = c.kind, .Content = c.content});
    ASSERT_EQ(event.has_value(), c.event);
    if (!c.event) continue;
    EXPECT_EQ(event->Type, c.type);
    EXPECT_EQ(event->Visibility, c.visibility);
    EXPECT_EQ(event->Text, c.text);
    EXPECT_EQ(event->Actor.Kind, c.actor_kind);
    // User chunks are attributed to the actor "user", whatever the binding's label is; all other
    // chunks use the trimmed label.
    EXPECT_EQ(event->Actor.Name, c.actor_kind == "user" ? "user" : "Codex CLI");
    ASSERT_TRUE(event->Message);
    EXPECT_EQ(event->Message->Role, c.role);
    // Each chunk message holds exactly one part.
    ASSERT_EQ(event->Message->Parts.size(), 1u);
    const auto& part = event->Message->Parts[0];
    // Thought text goes into the reasoning part's visible text and not into a text part.
    if (c.reasoning) {
      ASSERT_TRUE(part.Reasoning);
      EXPECT_EQ(part.Reasoning->VisibleText, c.text);
      EXPECT_EQ(part.Reasoning->Visibility, model::kReasoningVisible);
    } else {
      ASSERT_TRUE(part.Text);
      EXPECT_EQ(part.Text->Text, c.text);
    }
    // Chunks never carry a tool or plan view.
    EXPECT_FALSE(event->Protocol->ToolCall);
    EXPECT_FALSE(event->Protocol->Plan);
  }
}

TEST(NormalizeTest, ToolCallsAndUpdates) {
  struct Case {
    const char* name;
    std::string raw;
    std::string type, text, tool_name, status;
    std::string raw_input, raw_output;  // compact JSON; empty: absent
  };
  // Status decides the type only as ToolEventTypeFromStatus allows: a new "tool_call" that reports
  // "failed" stays "tool_call" and loses its raw output. The text is the trimmed title, else the
  // kind, else a default phrase; the name is the kind, else the title. A scalar raw input becomes
  // {"text": ...}, and an empty object is dropped. Content texts join with "\n", diffs are
  // skipped, and the terminal ID replaces any in the raw output.
  const std::vector<Case> cases = {
      {"Completed with blanks is a result",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":" Completed "})",
       "tool_result", "tool update", "", "Completed", "", ""},
      {"failed is a result",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"FAILED"})", "tool_result",
       "tool update", "", "FAILED", "", ""},
      {"cancelled is a result",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"cancelled"})",
       "tool_result", "tool update", "", "cancelled", "", ""},
      {"canceled is not",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"canceled"})", "tool_call",
       "tool update", "", "canceled", "", ""},
      {"in progress",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress"})",
       "tool_call", "tool update", "", "in_progress", "", ""},
      {"update with kind and title",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","kind":" edit ","title":" a.go "})",
       "tool_call", "a.go", "edit", "", "", ""},
      {"update with title only",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"Run"})", "tool_call",
       "Run", "Run", "", "", ""},
      {"update with kind only",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","kind":"read"})", "tool_call",
       "read", "read", "", "", ""},
      {"new call failed stays a call, its output dropped",
       R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"x","status":"failed",)"
       R"("rawOutput":{"error":"boom"},"content":[{"type":"terminal","terminalId":"t1"}]})",
       "tool_call", "x", "x", "failed", "", ""},
      {"new call with neither kind nor title nor status",
       R"({"sessionUpdate":"tool_call","toolCallId":"c1"})", "tool_call", "tool call", "", "", "",
       ""},
      {"raw input string", R"({"sessionUpdate":"tool_call","toolCallId":"c1","rawInput":"  ls "})",
       "tool_call", "tool call", "", "", R"({"text":"ls"})", ""},
      {"raw input number", R"({"sessionUpdate":"tool_call","toolCallId":"c1","rawInput":42})",
       "tool_call", "tool call", "", "", R"({"text":"42"})", ""},
      {"raw input empty object", R"({"sessionUpdate":"tool_call","toolCallId":"c1","rawInput":{}})",
       "tool_call", "tool call", "", "", "", ""},
      {"content, terminal and diff items",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","content":[)"
       R"({"type":"content","content":{"type":"text","text":" first "}},)"
       R"({"type":"diff","path":"a","oldText":"x","newText":"y"},)"
       R"({"type":"terminal","terminalId":" term-1 "},)"
       R"({"type":"content","content":{"type":"text","text":"second"}}]})",
       "tool_call", "tool update", "", "", "",
       R"({"text":"first\nsecond","terminal_id":"term-1"})"},
      {"raw output text wins, terminal id replaced",
       R"({"sessionUpdate":"tool_call_update","toolCallId":"c1",)"
       R"("rawOutput":{"text":"own","terminal_id":"old"},"content":[)"
       R"({"type":"content","content":{"type":"text","text":"block"}},)"
       R"({"type":"terminal","terminalId":"t1"}]})",
       "tool_call", "tool update", "", "", "", R"({"text":"own","terminal_id":"t1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Going through Decode means the JSON member names are exercised exactly as an agent would
    // send them.
    auto event = Normalize(Decode(c.raw));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Type, c.type);
    EXPECT_EQ(event->Visibility, "ui_only");
    EXPECT_EQ(event->Text, c.text);
    EXPECT_EQ(event->Actor.Name, "Codex CLI");
    // Tool activity never carries a message, so none of it reaches the shared history.
    EXPECT_FALSE(event->Message);
    ASSERT_TRUE(event->Protocol->ToolCall);
    const auto& view = *event->Protocol->ToolCall;
    EXPECT_EQ(view.ID, "c1");
    EXPECT_EQ(view.Name, c.tool_name);
    EXPECT_EQ(view.Status, c.status);
    EXPECT_EQ(Text(view.RawInput), c.raw_input);
    EXPECT_EQ(Text(view.RawOutput), c.raw_output);
    const auto& update = *event->Protocol->Update;
    EXPECT_EQ(update.ToolCallID, "c1");
    EXPECT_EQ(update.Status, c.status);
    EXPECT_EQ(Text(update.RawInput), c.raw_input);
    EXPECT_EQ(Text(update.RawOutput), c.raw_output);
    // Content items appear only folded into RawOutput; the protocol update keeps neither content
    // nor locations.
    EXPECT_TRUE(update.Content.IsAbsent());
    EXPECT_TRUE(update.Locations.empty());
  }
}

// The _meta object is copied unchanged, while locations are dropped even when present; the kind
// stays on the update and the scope names the trimmed kind of update.
TEST(NormalizeTest, ToolMetaIsCopiedAndLocationsDropped) {
  auto event = Normalize(
      Decode(R"({"sessionUpdate":"tool_call","toolCallId":"c1","kind":"read","_meta":{"k":"v"},)"
             R"("locations":[{"path":"a.go","line":3}]})"));
  ASSERT_TRUE(event);
  EXPECT_EQ(Text(event->Protocol->Update->Meta), R"({"k":"v"})");
  EXPECT_TRUE(event->Protocol->Update->Locations.empty());
  EXPECT_EQ(event->Protocol->Update->Kind, "read");
  EXPECT_EQ(event->Scope->ACP.EventType, "tool_call");
}

TEST(NormalizeTest, Plans) {
  struct Case {
    const char* name;
    std::string raw;
    std::vector<session::ProtocolPlanEntry> want;
  };
  // Content and status are trimmed and priority is dropped. A blank entry is kept, and an empty
  // list still produces a plan event.
  const std::vector<Case> cases = {
      {"priority dropped, blank entry kept",
       R"({"sessionUpdate":"plan","entries":[)"
       R"({"content":" write tests ","status":" pending ","priority":"high"},)"
       R"({"content":"","status":"completed","priority":"low"}]})",
       {{.Content = "write tests", .Status = "pending"}, {.Content = "", .Status = "completed"}}},
      {"empty plan", R"({"sessionUpdate":"plan","entries":[]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = Normalize(Decode(c.raw));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Type, "plan");
    EXPECT_EQ(event->Visibility, "ui_only");
    EXPECT_EQ(event->Text, "plan updated");
    // The same entries must appear both on the update and on the plan view.
    EXPECT_EQ(event->Protocol->Update->Entries, c.want);
    ASSERT_TRUE(event->Protocol->Plan);
    EXPECT_EQ(event->Protocol->Plan->Entries, c.want);
  }
}

// Mode, option, session-information and command updates only change state, so Normalize returns
// nothing for each of them.
TEST(NormalizeTest, StateOnlyUpdatesGiveNoEvent) {
  for (const std::string raw : {
           R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})",
           R"({"sessionUpdate":"config_option_update","configOptions":[]})",
           R"({"sessionUpdate":"session_info_update","title":"t"})",
           R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"x"}]})",
       }) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(Normalize(Decode(raw)));
  }
}

TEST(BuildPromptPartsTest, Blocks) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<model::ContentPart> parts;
    std::vector<std::string> want;
  };
  // Non-empty blocks from the parts replace the input entirely; the trimmed input is used only
  // when the parts yield no block. Image fields are trimmed and FileName becomes "name". The type
  // match is case-sensitive, so "Image" is handled as text and its data is ignored.
  const std::vector<Case> cases = {
      {"input alone, trimmed", "  fix it  ", {}, {R"({"type":"text","text":"fix it"})"}},
      {"blank input, no parts", "  ", {}, {}},
      {"image part wins over the input",
       "look",
       {{.Type = "image", .MimeType = " image/png ", .Data = " AAAA ", .FileName = " a.png "}},
       {R"({"type":"image","mimeType":"image/png","data":"AAAA","name":"a.png"})"}},
      {"image without data still a block", "", {{.Type = "image"}}, {R"({"type":"image"})"}},
      {"blank text part gives way to the input",
       "the input",
       {{.Type = "text", .Text = "  "}},
       {R"({"type":"text","text":"the input"})"}},
      {"parts in order, Image is no image",
       "ignored",
       {{.Type = "text", .Text = " one "}, {.Type = "Image", .Text = "two", .Data = "AA"}},
       {R"({"type":"text","text":"one"})", R"({"type":"text","text":"two"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected blocks are exact text, so member order and the compact form are part of what is
    // checked.
    EXPECT_EQ(BuildPromptParts(c.input, c.parts), c.want);
  }
}

TEST(IDSequenceTest, OneCounterForAllPrefixes) {
  IDSequence ids;
  EXPECT_EQ(ids.Next("controller"), "controller-1");
  // "x-2" rather than "x-1" shows that the counter is shared across prefixes.
  EXPECT_EQ(ids.Next("x"), "x-2");

  // Concurrent callers never get the same value.
  IDSequence shared;
  // Four threads make 100 calls each, and each thread writes only its own vector, so the output
  // needs no lock.
  std::vector<std::vector<std::string>> got(4);
  {
    // The jthreads join when this block ends, so every vector is complete before it is read below.
    std::vector<std::jthread> threads;
    for (auto& out : got) {
      threads.emplace_back([&shared, &out] {
        for (int i = 0; i < 100; ++i) out.push_back(shared.Next("p"));
      });
    }
  }
  std::set<std::string> all;
  for (const auto& out : got) all.insert(out.begin(), out.end());
  // 400 distinct values from 400 calls means no two callers received the same number, and "p-400"
  // shows that the count reached 400 from its start at 1.
  EXPECT_EQ(all.size(), 400u);
  EXPECT_TRUE(all.contains("p-400"));
}

}  // namespace
}  // namespace nuvrel::sdk::controller::acp
