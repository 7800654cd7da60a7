/*
 * Table-driven tests pin down how the chat agent's event helpers format their output. The argument
 * text passes through mustObject before any title is built. toolCallProtocol's payload is checked
 * as a typed struct and as its JSON update. The `_meta` builders and their merge are compared
 * after sorting keys. Stream deltas become display chunks, and toolResultMessage chooses its
 * single part from the result's content, then its meta, then an empty object.
 */
#include "sdk/runtime/agents/chat/events.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nuvrel::sdk::runtime::agents::chat {
namespace {

using base::Json;

// A parse failure is a non-fatal expectation naming the text, and a null Json is returned, so the
// caller's comparison fails instead of the test stopping.
Json ParseEvent(std::string_view text) {
  auto parsed = base::Parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Json());
}

TEST(ToolCallViewTest, KindsAndTitles) {
  struct Case {
    std::string name;
    std::string args;
    std::string kind;
    std::string title;
  };
  // The cases cover names with surrounding spaces and mixed case. A blank or non-string main
  // argument falls back to the trimmed name. SPAWN falls back from a blank agent to its prompt,
  // and TASK shows its action only together with a task_id. PLAN and unknown tools are "other"
  // with no argument in their title, and text that is not JSON yields no argument.
  const std::vector<Case> cases = {
      {"BASH", R"({"command":"  ls -la "})", "execute", "BASH ls -la"},
      {" bash ", R"({"command":"ls"})", "execute", "BASH ls"},
      {"bash", R"({"command":"  "})", "execute", "bash"},
      {"BASH", R"({"command":7})", "execute", "BASH"},
      {"SPAWN", R"({"agent":"scout","prompt":"look"})", "execute", "SPAWN scout"},
      {"SPAWN", R"({"agent":" ","prompt":" look "})", "execute", "SPAWN look"},
      {"SPAWN", "{}", "execute", "SPAWN"},
      {"TASK", R"({"action":"wait","task_id":"t-1"})", "execute", "TASK wait t-1"},
      {"TASK", R"({"action":"wait"})", "execute", "TASK"},
      {"read", R"({"path":" a.txt "})", "read", "read a.txt"},
      {"Write", R"({"path":"b"})", "edit", "Write b"},
      {"PATCH", "{}", "edit", "PATCH"},
      {"GLOB", R"({"path":"src"})", "search", "GLOB src"},
      {"LIST", R"({"path":"."})", "search", "LIST ."},
      {"SEARCH", R"({"path":"x"})", "search", "SEARCH x"},
      {"PLAN", R"({"path":"x"})", "other", "PLAN"},
      {" custom_tool ", R"({"command":"x"})", "other", "custom_tool"},
      {"READ", "not json", "read", "READ"},
  };
  for (const Case& c : cases) {
    const Json args = mustObject(c.args);
    EXPECT_EQ(toolKindForName(c.name), c.kind) << c.name;
    EXPECT_EQ(toolCallTitle(c.name, args), c.title) << c.name << " " << c.args;
  }
}

// Surrounding whitespace is tolerated, but anything that is not a JSON object decodes to null:
// blank text, an array, a string, null, broken JSON or plain words.
TEST(ToolCallViewTest, ArgumentsCountOnlyAsAnObject) {
  EXPECT_EQ(mustObject(R"(  {"a":1} )"), (Json{{"a", 1}}));
  for (const char* text : {"", "   ", "[1,2]", "\"text\"", "null", "{broken", "ls -la"}) {
    EXPECT_TRUE(mustObject(text).is_null()) << text;
  }
}

TEST(ToolCallViewTest, StatusFromStateOrErrorFlag) {
  struct Case {
    const char* meta;
    bool is_error;
    const char* status;
  };
  // The state is compared after trimming but case-sensitively, so "RUNNING" falls through to the
  // error flag, as do an unknown or non-string state and a null meta.
  const std::vector<Case> cases = {
      {R"({"state":"running"})", false, "running"},
      {R"({"state":" waiting_input "})", true, "waiting_input"},
      {R"({"state":"waiting_approval"})", false, "waiting_approval"},
      {R"({"state":"RUNNING"})", false, "completed"},
      {R"({"state":"done"})", true, "failed"},
      {R"({"state":1})", false, "completed"},
      {"null", true, "failed"},
  };
  for (const Case& c : cases) {
    tool::Result result{.Meta = ParseEvent(c.meta), .IsError = c.is_error};
    EXPECT_EQ(toolCallStatus(result), c.status) << c.meta;
  }
}

TEST(ToolCallViewTest, ProtocolCarriesViewAndUpdateWithOwnCopies) {
  // Id, name and status arrive padded and are expected trimmed. The kind and title come from the
  // name and the "path" input ("read" + "a" gives "read a"), and Method stays empty.
  session::EventProtocol p = toolCallProtocol(" c1 ", " read ", "tool_call_update", " completed ",
                                              Json{{"path", "a"}}, Json{{"ok", true}});
  EXPECT_EQ(p.Method, "");
  EXPECT_EQ(p.UpdateType, "tool_call_update");
  ASSERT_TRUE(p.ToolCall && p.Update);
  EXPECT_EQ(*p.ToolCall, (session::ProtocolToolCall{.ID = "c1",
                                                    .Name = "read",
                                                    .Kind = "read",
                                                    .Title = "read a",
                                                    .Status = "completed",
                                                    .RawInput = Json{{"path", "a"}},
                                                    .RawOutput = Json{{"ok", true}}}));
  EXPECT_EQ(session::ToJson(*p.Update), ParseEvent(R"({"sessionUpdate":"tool_call_update",
      "toolCallId":"c1","title":"read a","kind":"read","status":"completed",
      "rawInput":{"path":"a"},"rawOutput":{"ok":true}})"));
  // Writing into the update's raw input must leave the typed view's copy unchanged, which shows
  // the two hold separate copies.
  p.Update->RawInput.Mutable()["path"] = "changed";
  EXPECT_EQ(p.ToolCall->RawInput.Get(), (Json{{"path", "a"}}));
}

TEST(ToolCallViewTest, ProtocolWithText) {
  const session::EventProtocol bare{.UpdateType = "tool_call"};
  // Blank text returns the payload equal to the input, so no update is created.
  EXPECT_EQ(protocolWithText(bare, "  "), bare);

  session::EventProtocol added = protocolWithText(bare, "hello");
  ASSERT_TRUE(added.Update);
  EXPECT_EQ(added.Update->Content.Get(), session::TextContentObject("hello"));

  // Content that the update already has wins over the text.
  session::EventProtocol own = bare;
  own.Update = session::ProtocolUpdate{.Content = Json{{"type", "image"}}};
  EXPECT_EQ(protocolWithText(own, "hello").Update->Content.Get(), (Json{{"type", "image"}}));
}

TEST(EventMetaTest, ResponseAndToolMeta) {
  model::Response response{.FinishReason = "stop",
                           .Usage = {.PromptTokens = 7, .TotalTokens = 9},
                           .Model = " m-1 ",
                           .Provider = " acme "};
  // Model and provider are trimmed, and usage counters that were never set appear as 0. Both sides
  // are key-sorted, so key order is not tested.
  EXPECT_EQ(
      base::SortKeys(responseMeta(response).Get()),
      base::SortKeys(ParseEvent(R"({"nuvrel":{"version":1,"sdk":{"model":"m-1","provider":"acme",
      "finish_reason":"stop","usage":{"prompt_tokens":7,"cached_input_tokens":0,
      "completion_tokens":0,"total_tokens":9}}}})")));
  EXPECT_EQ(toolMeta(" BASH ").Get(),
            ParseEvent(R"({"nuvrel":{"version":1,"runtime":{"tool":{"name":"BASH"}}}})"));
  // A blank name gives no meta at all rather than an empty name.
  EXPECT_TRUE(toolMeta("  ").IsAbsent());
}

TEST(EventMetaTest, MergeFoldsMapsRecursively) {
  // The "nuvrel" objects merge recursively, while "a" (object then 5) and "b" (1 then object) are
  // simply replaced by the later value. The empty map in the middle contributes nothing.
  const base::JSONMap merged = mergeEventMeta({
      ParseEvent(R"({"nuvrel":{"version":1,"sdk":{"model":"m"}},"a":{"x":1},"b":1})"),
      base::JSONMap(),
      ParseEvent(R"({"nuvrel":{"runtime":{"tool":{"name":"READ"}}},"a":5,"b":{"y":2}})"),
  });
  EXPECT_EQ(base::SortKeys(merged.Get()),
            base::SortKeys(ParseEvent(R"({"nuvrel":{"version":1,"sdk":{"model":"m"},
      "runtime":{"tool":{"name":"READ"}}},"a":5,"b":{"y":2}})")));
  EXPECT_TRUE(mergeEventMeta({}).IsAbsent());
  // An explicitly empty JSON object counts as nothing, just like a default map.
  EXPECT_TRUE(mergeEventMeta({base::JSONMap(), Json::object()}).IsAbsent());
}

TEST(ChunkEventTest, OnlyTextAndReasoningDeltasMakeChunks) {
  auto delta = [](std::string kind, std::string text) {
    return model::StreamEvent{.Type = "part_delta",
                              .PartDelta = model::PartDelta{.Kind = kind, .TextDelta = text}};
  };
  // A text delta gives a ui_only assistant event whose text, message and agent_message_chunk
  // update all carry the delta, with no meta.
  auto text = chunkEventFromStreamEvent(delta("text", "Hel"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Type, "assistant");
  EXPECT_EQ(text->Visibility, "ui_only");
  EXPECT_EQ(text->Text, "Hel");
  EXPECT_EQ(text->Message->TextContent(), "Hel");
  EXPECT_EQ(text->Protocol->UpdateType, "agent_message_chunk");
  EXPECT_EQ(
      session::ToJson(*text->Protocol->Update),
      ParseEvent(
          R"({"sessionUpdate":"agent_message_chunk","content":{"text":"Hel","type":"text"}})"));
  EXPECT_TRUE(text->Meta.IsAbsent());

  // A reasoning delta maps to agent_thought_chunk with a reasoning part marked visible.
  auto thought = chunkEventFromStreamEvent(delta("reasoning", "hmm"));
  ASSERT_TRUE(thought);
  EXPECT_EQ(thought->Protocol->Update->SessionUpdate, "agent_thought_chunk");
  EXPECT_EQ(thought->Message->ReasoningText(), "hmm");
  EXPECT_EQ(thought->Message->Parts[0].Reasoning->Visibility, "visible");

  // Empty text, a differently-cased kind, a tool_use input delta and a non-delta event each give
  // no chunk.
  EXPECT_FALSE(chunkEventFromStreamEvent(delta("text", "")));
  EXPECT_FALSE(chunkEventFromStreamEvent(delta("Text", "x"))) << "kinds compare exactly";
  EXPECT_FALSE(chunkEventFromStreamEvent(model::StreamEvent{
      .PartDelta = model::PartDelta{.Kind = "tool_use", .InputDelta = R"({"a")"}}));
  EXPECT_FALSE(chunkEventFromStreamEvent(model::StreamEvent{.Type = "turn_done"}));
}

TEST(ToolMessageTest, ContentOrMetaOrEmptyObject) {
  const model::ToolCall call{.ID = " c1 ", .Name = " READ ", .Args = "{}"};
  const model::Part text_part = model::NewTextMessage("tool", "file body").Parts[0];
  struct Case {
    const char* label;
    tool::Result result;
    std::string id;
    std::string name;
    std::string content;  // the JSON of the content parts
  };
  // The result's own ID and Name override the call's. A blank result ID falls back to the call's
  // trimmed id (" c1 " gives "c1"). Without content, the meta becomes one JSON part, and with
  // neither, an empty object.
  const std::vector<Case> cases = {
      {"own content",
       {.ID = "r1", .Name = "read2", .Content = {text_part}, .Meta = Json{{"n", 1}}},
       "r1",
       "read2",
       R"([{"kind":"text","text":{"text":"file body"}}])"},
      {"meta when no content",
       {.ID = "  ", .Meta = Json{{"z", 1}, {"a", "<b>"}}},
       "c1",
       "READ",
       R"([{"kind":"json","json":{"value":{"a":"\u003cb\u003e","z":1}}}])"},
      {"empty object without meta",
       {.IsError = true},
       "c1",
       "READ",
       R"([{"kind":"json","json":{"value":{}}}])"},
  };
  for (const Case& c : cases) {
    const model::Message m = toolResultMessage(call, c.result);
    EXPECT_EQ(m.Role, "tool") << c.label;
    ASSERT_EQ(m.Parts.size(), 1u) << c.label;
    const model::ToolResultPart& part = *m.Parts[0].ToolResult;
    EXPECT_EQ(m.Parts[0].Kind, "tool_result");
    EXPECT_EQ(part.ToolUseID, c.id) << c.label;
    EXPECT_EQ(part.Name, c.name) << c.label;
    // The error flag is copied through even when the content is the fallback empty object.
    EXPECT_EQ(part.IsError, c.result.IsError) << c.label;
    Json content = Json::array();
    for (const model::Part& p : part.Content) content.push_back(model::ToJson(p));
    // Comparing the marshalled text of both sides checks the values in the form MustMarshal gives
    // them, including its escaping of "<" and ">".
    EXPECT_EQ(base::MustMarshal(content), base::MustMarshal(ParseEvent(c.content))) << c.label;
  }
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::agents::chat
