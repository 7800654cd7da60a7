/*
 * Drives chat agents through whole turns against a scripted model and function tools, then checks
 * the exact events, errors, model requests and tool calls each turn produces. RunTurn is the one
 * consumer every case uses: it records each event and the single error item, and counts anything
 * delivered after the turn should have stopped. Prompt builds the run context from one user event,
 * optionally under a cancellable context, while Summary and StoredCanonical reduce events to
 * comparable JSON or to what a store would give back. The cases cover streaming, final-response
 * edge cases, tool lookup and arguments, progress overflow, declining at every item, cancellation
 * during tools and during the model call, factory metadata, and repeated turns.
 */
#include "sdk/runtime/agents/chat/chat.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sync/latch.h"
#include "base/text/text.h"
#include "sdk/runtime/agents/chat/events.h"
#include "sdk/runtime/agents/chat/history.h"
#include "tests/support/func_tool.h"
#include "tests/support/scripted_llm.h"

namespace nuvrel::sdk::runtime::agents::chat {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testsupport::AssistantResponse;
using testsupport::FuncTool;
using testsupport::ScriptedLLM;
using testsupport::ScriptedRound;
using testsupport::TurnDone;

// Parses expected JSON text. A parse failure is reported as a test failure and yields a null Json,
// so the comparison that follows fails instead of reading an empty result.
Json Parse(std::string_view text) {
  auto parsed = base::Parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Json());
}

// Encodes the messages through model::ToJson into one JSON array string. Two lists then compare
// equal only when every message encodes identically and in the same order.
std::string Encode(const model::MessageList& messages) {
  Json list = Json::array();
  for (const model::Message& m : messages) list.push_back(model::ToJson(m));
  return base::MustMarshal(list);
}

// What one turn delivered. `after_end` counts items that came after an error
// item or after the consumer declined: there must be none.
struct TurnLog {
  std::vector<session::Event> events;
  base::Error err;
  int after_end = 0;
};

// Runs a turn; `accept` decides whether the consumer takes each event.
TurnLog RunTurn(const std::shared_ptr<runtime::Agent>& agent,
                std::shared_ptr<const runtime::Context> ctx,
                std::function<bool(const session::Event&)> accept = nullptr) {
  TurnLog log;
  bool ended = false;
  agent->Run(std::move(ctx))([&](session::Event event, base::Error err) {
    // Once the turn should be over, because an error came or an event was declined, every further
    // item is counted and declined. An agent that stops properly delivers none, so after_end stays
    // 0.
    if (ended) {
      ++log.after_end;
      return false;
    }
    // An error item must carry an empty event; the two are compared through their JSON forms.
    if (err) {
      EXPECT_EQ(session::ToJson(event), session::ToJson(session::Event{}))
          << "error items carry no event";
      log.err = err;
      ended = true;
      return false;
    }
    // A declined event is still recorded, so events.size() counts every event handed over, the
    // declined one included. ConsumerDecliningAnyItemEndsTheTurn relies on that count equalling
    // stop_at.
    log.events.push_back(event);
    const bool take = !accept || accept(event);
    ended = !take;
    return take;
  });
  return log;
}

// A run context whose only event is one user text message. Passing ctx puts the turn under that
// context, which the cancellation cases end from another thread.
std::shared_ptr<const runtime::Context> Prompt(std::string text,
                                               std::optional<base::Context> ctx = std::nullopt) {
  return runtime::NewContext(
      {.Context = std::move(ctx),
       .Events = {
           session::ShareEvent({.Type = "user", .Message = model::NewTextMessage("user", text)})}});
}

// The fields of an event that the turn's summary names, with sorted keys.
Json Summary(const session::Event& e) {
  // Type, visibility and text are always present, but the protocol fields and _meta are added only
  // when the event has them. An expected JSON that lacks "update" or "_meta" therefore requires
  // the event to lack them too. Sorting the keys makes key order in the expected strings
  // irrelevant.
  Json out = Json::object();
  out["type"] = e.Type;
  out["visibility"] = e.Visibility;
  out["text"] = e.Text;
  if (e.Protocol) {
    out["update_type"] = e.Protocol->UpdateType;
    if (e.Protocol->Update) out["update"] = session::ToJson(*e.Protocol->Update);
    if (e.Protocol->ToolCall) out["tool_call"] = session::ToJson(*e.Protocol->ToolCall);
  }
  if (!e.Meta.IsAbsent()) out["_meta"] = e.Meta.Get();
  return base::SortKeys(out);
}

// Takes the first content part of a JSON tool result built with an empty ID and name. The same
// JSON content can then go into a tool's result and into the expected tool message.
model::Part JsonPart(const Json& value) {
  return model::NewToolResultJSONPart("", "", value, false).ToolResult->Content[0];
}

// Each tool has an object schema with no properties. func may be null: CallsByNameAndArguments
// uses such tools and still expects their results to be reported as completed.
std::shared_ptr<FuncTool> Tool(std::string name, FuncTool::Func func = nullptr) {
  tool::Definition def{.Name = name,
                       .Description = "the " + name + " tool",
                       .InputSchema = Json{{"type", "object"}, {"properties", Json::object()}}};
  return std::make_shared<FuncTool>(std::move(def), std::move(func));
}

// Drops the reasoning parts: the history never replays them.
std::vector<model::Message> WithoutReasoning(std::vector<model::Message> messages) {
  for (model::Message& m : messages) {
    std::erase_if(m.Parts, [](const model::Part& p) { return p.Reasoning.has_value(); });
  }
  return messages;
}

// The events a session store would keep, as it gives them back.
std::vector<session::Event> StoredCanonical(const std::vector<session::Event>& events) {
  std::vector<session::Event> out;
  for (const session::Event& event : events) {
    // Progress events are ui_only and are not kept. Each kept event is canonicalized, then sent
    // through JSON and parsed back, as a stored event would be.
    if (event.Visibility == "ui_only") continue;
    session::Event canonical = session::CanonicalizeEvent(event);
    session::Event stored;
    EXPECT_TRUE(session::FromJson(Parse(base::MustMarshal(session::ToJson(canonical))), stored));
    out.push_back(std::move(stored));
  }
  return out;
}

// Upper-case names that match the tools exactly; CallsByNameAndArguments covers other letter cases
// and padding.
const model::ToolCall kRead{.ID = "c1", .Name = "READ", .Args = R"({"path":"a.txt"})"};
const model::ToolCall kBash{.ID = "c2", .Name = "BASH", .Args = R"({"command":"ls"})"};

// One streamed round with text, reasoning and two tool calls, then a plain answer. The test checks
// every event in order, the messages they carry, both requests, the calls the tools received, and
// that the stored events rebuild the conversation.
TEST(ChatTurnTest, TextAndTwoToolCallsThenAnAnswer) {
  const model::Usage first_usage{
      .PromptTokens = 10, .CachedInputTokens = 2, .CompletionTokens = 5, .TotalTokens = 15};
  const model::Response first =
      AssistantResponse("Let me look.", {kRead, kBash}, first_usage, "Need the file.");
  auto llm = std::make_shared<ScriptedLLM>(std::vector<ScriptedRound>{
      {.Events = {testsupport::TextDelta("Let me look."),
                  testsupport::ReasoningDelta("Need the file."), TurnDone(first)}},
      testsupport::TextRound("Done.",
                             {.PromptTokens = 20, .CompletionTokens = 3, .TotalTokens = 23}),
  });
  const Json read_meta{{"content", "hello"}};
  auto read =
      Tool("READ", [&](const base::Context&, const tool::Call& call) -> base::Result<tool::Result> {
        EXPECT_NE(call.Observer, nullptr);
        call.Observer->ObserveToolResult({.Meta = Json{{"state", "running"}, {"bytes", 10}},
                                          .Metadata = Json{{"nuvrel", {{"progress", 1}}}}});
        return tool::Result{.ID = "c1",
                            .Name = "READ",
                            .Content = {JsonPart(read_meta)},
                            .Meta = read_meta,
                            .Metadata = Json{{"display", "short"}}};
      });
  auto bash =
      Tool("BASH", [](const base::Context&, const tool::Call&) -> base::Result<tool::Result> {
        return tool::Result{.Meta = Json{{"exit_code", 0}, {"output", "a.txt"}}};
      });
  // Built directly only to check that the name is trimmed. The turn itself runs on the
  // factory-built agent, which adds streaming and the reasoning effort taken from metadata.
  auto agent = NewWithTools(" coder ", llm, {read, bash}, "  Be brief.  ");
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->Name(), "coder");

  Factory factory;
  // The padded system_prompt and reasoning_effort are trimmed to "Be brief." and "high", which
  // both requests are checked for below.
  auto built = factory.NewAgent(
      {}, {.Name = "coder",
           .Model = llm,
           .Tools = {read, bash},
           .Request = {.Stream = true},
           .Metadata = Json{{"system_prompt", "  Be brief.  "}, {"reasoning_effort", " high "}}});
  ASSERT_TRUE(built);
  const TurnLog log = RunTurn(*built, Prompt("list files"));
  ASSERT_FALSE(log.err) << log.err.Message();
  EXPECT_EQ(log.after_end, 0);

  // Nine events: two ui_only chunks from the deltas, then two tool_calls, the first carrying the
  // response text and the first round's usage. Next come READ's ui_only progress, the two final
  // results, the answer's chunk, and the canonical answer with the second round's usage. A
  // result's Metadata is merged into _meta: READ's progress adds "progress" under nuvrel, and its
  // final result adds "display" at the top level.
  const std::vector<std::string> want = {
      R"({"type":"assistant","visibility":"ui_only","text":"Let me look.",
          "update_type":"agent_message_chunk",
          "update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Let me look."}}})",
      R"({"type":"assistant","visibility":"ui_only","text":"Need the file.",
          "update_type":"agent_thought_chunk",
          "update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"Need the file."}}})",
      R"({"type":"tool_call","visibility":"","text":"Let me look.","update_type":"tool_call",
          "update":{"sessionUpdate":"tool_call","content":{"type":"text","text":"Let me look."},
                    "toolCallId":"c1","title":"READ a.txt","kind":"read","status":"pending",
                    "rawInput":{"path":"a.txt"}},
          "tool_call":{"id":"c1","name":"READ","kind":"read","title":"READ a.txt","status":"pending",
                       "raw_input":{"path":"a.txt"}},
          "_meta":{"nuvrel":{"version":1,
              "sdk":{"model":"scripted-model","provider":"scripted","finish_reason":"tool_calls",
                     "usage":{"prompt_tokens":10,"cached_input_tokens":2,"completion_tokens":5,"total_tokens":15}},
              "runtime":{"tool":{"name":"READ"}}}}})",
      R"({"type":"tool_call","visibility":"","text":"","update_type":"tool_call",
          "update":{"sessionUpdate":"tool_call","toolCallId":"c2","title":"BASH ls","kind":"execute",
                    "status":"pending","rawInput":{"command":"ls"}},
          "tool_call":{"id":"c2","name":"BASH","kind":"execute","title":"BASH ls","status":"pending",
                       "raw_input":{"command":"ls"}},
          "_meta":{"nuvrel":{"version":1,"runtime":{"tool":{"name":"BASH"}}}}})",
      R"({"type":"tool_result","visibility":"ui_only","text":"","update_type":"tool_call_update",
          "update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"READ a.txt","kind":"read",
                    "status":"running","rawInput":{"path":"a.txt"},"rawOutput":{"state":"running","bytes":10}},
          "tool_call":{"id":"c1","name":"READ","kind":"read","title":"READ a.txt","status":"running",
                       "raw_input":{"path":"a.txt"},"raw_output":{"state":"running","bytes":10}},
          "_meta":{"nuvrel":{"version":1,"runtime":{"tool":{"name":"READ"}},"progress":1}}})",
      R"({"type":"tool_result","visibility":"","text":"","update_type":"tool_call_update",
          "update":{"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"READ a.txt","kind":"read",
                    "status":"completed","rawInput":{"path":"a.txt"},"rawOutput":{"content":"hello"}},
          "tool_call":{"id":"c1","name":"READ","kind":"read","title":"READ a.txt","status":"completed",
                       "raw_input":{"path":"a.txt"},"raw_output":{"content":"hello"}},
          "_meta":{"nuvrel":{"version":1,"runtime":{"tool":{"name":"READ"}}},"display":"short"}})",
      R"({"type":"tool_result","visibility":"","text":"","update_type":"tool_call_update",
          "update":{"sessionUpdate":"tool_call_update","toolCallId":"c2","title":"BASH ls","kind":"execute",
                    "status":"completed","rawInput":{"command":"ls"},
                    "rawOutput":{"exit_code":0,"output":"a.txt"}},
          "tool_call":{"id":"c2","name":"BASH","kind":"execute","title":"BASH ls","status":"completed",
                       "raw_input":{"command":"ls"},"raw_output":{"exit_code":0,"output":"a.txt"}},
          "_meta":{"nuvrel":{"version":1,"runtime":{"tool":{"name":"BASH"}}}}})",
      R"({"type":"assistant","visibility":"ui_only","text":"Done.","update_type":"agent_message_chunk",
          "update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Done."}}})",
      R"({"type":"assistant","visibility":"canonical","text":"Done.","update_type":"agent_message_chunk",
          "update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Done."}},
          "_meta":{"nuvrel":{"version":1,
              "sdk":{"model":"scripted-model","provider":"scripted","finish_reason":"stop",
                     "usage":{"prompt_tokens":20,"cached_input_tokens":0,"completion_tokens":3,"total_tokens":23}}}}})",
  };
  // The sizes are asserted first so that the indexing below stays in range.
  ASSERT_EQ(log.events.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(Summary(log.events[i]), base::SortKeys(Parse(want[i]))) << "event " << i;
  }

  // Messages: the whole response on the first tool_call, the tool messages on
  // the results, none on progress, the answer on the final event.
  const model::Message read_message{
      .Role = "tool",
      .Parts = {{.Kind = "tool_result",
                 .ToolResult = model::ToolResultPart{
                     .ToolUseID = "c1", .Name = "READ", .Content = {JsonPart(read_meta)}}}}};
  const model::Message bash_message{
      .Role = "tool",
      .Parts = {model::NewToolResultJSONPart("c2", "BASH",
                                             Json{{"exit_code", 0}, {"output", "a.txt"}}, false)}};
  // Index 2 is READ's tool_call, which carries the whole response; 3 is BASH's tool_call and 4 the
  // progress, neither carrying a message; 5 and 6 are the results; 8 is the final answer.
  EXPECT_EQ(Encode({*log.events[2].Message}), Encode({first.Message}));
  EXPECT_FALSE(log.events[3].Message);
  EXPECT_FALSE(log.events[4].Message);
  EXPECT_EQ(Encode({*log.events[5].Message}), Encode({read_message}));
  EXPECT_EQ(Encode({*log.events[6].Message}), Encode({bash_message}));
  EXPECT_EQ(log.events[8].Message->TextContent(), "Done.");

  // The model's requests.
  const std::vector<model::Request> requests = llm->Requests();
  // One request per round. Both carry the trimmed instructions, the tools in the agent's order,
  // streaming and the trimmed effort.
  ASSERT_EQ(requests.size(), 2u);
  for (const model::Request& r : requests) {
    ASSERT_EQ(r.Instructions.size(), 1u);
    EXPECT_EQ(r.Instructions[0].Text->Text, "Be brief.");
    ASSERT_EQ(r.Tools.size(), 2u);
    EXPECT_EQ(r.Tools[0].Function->Name, "READ");
    EXPECT_EQ(r.Tools[1].Function->Name, "BASH");
    EXPECT_EQ(r.Tools[1].Function->Parameters.Get(),
              (Json{{"type", "object"}, {"properties", Json::object()}}));
    EXPECT_TRUE(r.Stream);
    EXPECT_EQ(r.Reasoning.Effort, "high");
  }
  // The second round sees the user prompt, the first response whole, and the two tool messages in
  // call order.
  const std::vector<model::Message> second = {model::NewTextMessage("user", "list files"),
                                              first.Message, read_message, bash_message};
  EXPECT_EQ(Encode(requests[1].Messages), Encode(second));

  // The tools got the calls as the model made them.
  ASSERT_EQ(read->Calls().size(), 1u);
  EXPECT_EQ(read->Calls()[0].ID, "c1");
  EXPECT_EQ(read->Calls()[0].Name, "READ");
  EXPECT_EQ(read->Calls()[0].Input, R"({"path":"a.txt"})");
  // The call carries no metadata of its own, only what the model's call supplied.
  EXPECT_TRUE(read->Calls()[0].Metadata.IsAbsent());

  // What the store keeps of this turn rebuilds the conversation the model saw.
  std::vector<session::Event> log_events = {
      {.Type = "user", .Message = model::NewTextMessage("user", "list files")}};
  log_events.insert(log_events.end(), log.events.begin(), log.events.end());
  // The user event plus every delivered event goes through StoredCanonical. The rebuilt history
  // lacks the reasoning parts and ends with the answer as a plain assistant text message.
  auto replay = runtime::NewContext({.Events = session::ShareEvents(StoredCanonical(log_events))});
  std::vector<model::Message> seen = WithoutReasoning(second);
  seen.push_back(model::NewTextMessage("assistant", "Done."));
  EXPECT_EQ(Encode(messagesFromContext(replay.get())), Encode(seen));
}

// Each case runs one scripted round. It lists the Text of every delivered event and the expected
// error message, empty when the turn succeeds.
TEST(ChatTurnTest, FinalResponseEdgeCases) {
  struct Case {
    const char* label;
    ScriptedRound round;
    bool stream;
    std::vector<std::string> texts;  // of the events, in order
    std::string error;
  };
  // A turn_done item whose response is not turn-complete does not count, so the stream ends with
  // no final response.
  model::Response not_done = AssistantResponse("partial");
  not_done.TurnComplete = false;
  // With streaming on, each text delta adds a ui_only chunk before the final answer, and with it
  // off only the final answer appears. A reasoning-only round ends with an empty text. When two
  // turn-complete items come, the later one is kept. A model error after a chunk still delivers
  // that chunk first.
  const std::vector<Case> cases = {
      {"reasoning only",
       {.Events = {testsupport::ReasoningDelta("hmm"),
                   TurnDone(AssistantResponse("", {}, {}, "hmm"))}},
       false,
       {""},
       ""},
      {"the last turn-complete item wins",
       {.Events = {TurnDone(AssistantResponse("first")), TurnDone(AssistantResponse("second"))}},
       false,
       {"second"},
       ""},
      {"no turn-complete item",
       {.Events = {testsupport::TextDelta("par"),
                   model::StreamEvent{.Type = "turn_done", .Response = not_done}}},
       true,
       {"par"},
       "sdk/runtime/agents/chat: model returned no final response"},
      {"streaming off sends no chunks",
       testsupport::TextRound("all at once"),
       false,
       {"all at once"},
       ""},
      {"streaming on",
       testsupport::TextRound("all at once"),
       true,
       {"all at once", "all at once"},
       ""},
      {"a model error after a chunk",
       {.Events = {testsupport::TextDelta("par")}, .Err = base::Error::New("http status 500")},
       true,
       {"par"},
       "http status 500"},
  };
  for (const Case& c : cases) {
    auto llm = std::make_shared<ScriptedLLM>(std::vector<ScriptedRound>{c.round});
    // A blank name becomes "chat". The turn itself runs on a factory-built agent whose default
    // prompt is empty, so its requests carry no instructions.
    auto agent = New("", llm, "");
    ASSERT_TRUE(agent);
    EXPECT_EQ((*agent)->Name(), "chat");
    runtime::AgentSpec spec{.Model = llm};
    if (c.stream) spec.Request.Stream = true;
    auto built = Factory().NewAgent({}, spec);
    ASSERT_TRUE(built);
    const TurnLog log = RunTurn(*built, Prompt("go"));
    std::vector<std::string> texts;
    for (const session::Event& e : log.events) texts.push_back(e.Text);
    EXPECT_EQ(texts, c.texts) << c.label;
    EXPECT_EQ(log.err.Message(), c.error) << c.label;
    EXPECT_EQ(llm->Requests()[0].Stream, c.stream) << c.label;
    EXPECT_TRUE(llm->Requests()[0].Instructions.empty()) << c.label;
    // Error cases stop here, since no final event follows the error.
    if (!c.error.empty()) continue;
    const session::Event& final_event = log.events.back();
    EXPECT_EQ(final_event.Type, "assistant") << c.label;
    EXPECT_EQ(final_event.Visibility, "canonical") << c.label;
    // A final event with empty text carries no content in its update.
    EXPECT_EQ(final_event.Protocol->Update->Content.IsAbsent(), final_event.Text.empty())
        << c.label;
  }
}

// The tool round completes, then the second round's context-overflow error ends the turn. The
// error is delivered as the same error, after the first round's tool_call and tool_result.
TEST(ChatTurnTest, ModelErrorsEndTheTurnUnchanged) {
  const base::Error overflow = model::NewContextOverflowError(base::Error::New("too long"));
  auto llm = std::make_shared<ScriptedLLM>(std::vector<ScriptedRound>{
      testsupport::ToolCallRound("", {kBash}), testsupport::ErrorRound(overflow)});
  auto agent = NewWithTools("", llm, {Tool("BASH")}, "");
  ASSERT_TRUE(agent);
  const TurnLog log = RunTurn(*agent, Prompt("go"));
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[1].Type, "tool_result");
  EXPECT_TRUE(log.err.SameAs(overflow));
  EXPECT_EQ(log.after_end, 0);

  // Both ways of building an agent fail without a model. The factory, given an empty spec, reaches
  // NewWithTools with a null model.
  EXPECT_TRUE(New("x", nullptr, "").error().SameAs(ErrModelRequired));
  EXPECT_TRUE(Factory().NewAgent({}, {}).error().SameAs(ErrModelRequired));
}

// The tool is found case-insensitively after trimming. The tool receives the trimmed name and
// arguments. Raw input, and the arguments' part of the title, appear only when the arguments parse
// to a JSON object; a list or non-JSON text leaves the bare name as the title.
TEST(ChatTurnTest, CallsByNameAndArguments) {
  struct Case {
    const char* label;
    model::ToolCall call;
    std::string input;      // what the tool receives
    std::string raw_input;  // of the tool_call event; "" for none
    std::string title;
  };
  const std::vector<Case> cases = {
      {"lower-case read",
       {.ID = "c1", .Name = "read", .Args = R"({"path":"a.txt"})"},
       R"({"path":"a.txt"})",
       R"({"path":"a.txt"})",
       "read a.txt"},
      {"lower-case bash",
       {.ID = "c1", .Name = " bash ", .Args = R"( {"command":"ls"} )"},
       R"({"command":"ls"})",
       R"({"command":"ls"})",
       "BASH ls"},
      {"arguments that are a list",
       {.ID = "c1", .Name = "READ", .Args = " [1, 2] "},
       "[1, 2]",
       "",
       "READ"},
      {"arguments that are not JSON",
       {.ID = "c1", .Name = "BASH", .Args = "ls -la"},
       "ls -la",
       "",
       "BASH"},
  };
  for (const Case& c : cases) {
    auto llm = std::make_shared<ScriptedLLM>(std::vector<ScriptedRound>{
        testsupport::ToolCallRound("", {c.call}), testsupport::TextRound("ok")});
    auto read = Tool("READ");
    auto bash = Tool("BASH");
    auto agent = NewWithTools("", llm, {read, bash}, "");
    ASSERT_TRUE(agent);
    const TurnLog log = RunTurn(*agent, Prompt("go"));
    ASSERT_FALSE(log.err) << c.label;
    ASSERT_EQ(log.events.size(), 3u) << c.label;
    // Only one of the two tools receives the call, so whichever one has it is checked.
    const std::vector<tool::Call> calls = read->Calls().empty() ? bash->Calls() : read->Calls();
    ASSERT_EQ(calls.size(), 1u) << c.label;
    EXPECT_EQ(calls[0].Input, c.input) << c.label;
    EXPECT_EQ(calls[0].Name, base::TrimSpace(c.call.Name)) << c.label;
    // The tool_call event and the tool_result event carry the same title and raw input.
    for (const session::Event& e : {log.events[0], log.events[1]}) {
      EXPECT_EQ(e.Protocol->Update->Title, c.title) << c.label;
      EXPECT_EQ(e.Protocol->Update->RawInput.IsAbsent()
                    ? ""
                    : base::MustMarshal(e.Protocol->Update->RawInput.Get()),
                c.raw_input)
          << c.label;
    }
    EXPECT_EQ(log.events[1].Protocol->Update->Status, "completed") << c.label;
  }
}

// A tool returning an error and a call to an unlisted tool both become failed results. The turn
// does not end on them, and the model is called a second time.
TEST(ChatTurnTest, FailedAndUnknownToolsBecomeErrorResults) {
  const model::ToolCall unknown{.ID = "c3", .Name = "NOPE", .Args = "{}"};
  auto llm = std::make_shared<ScriptedLLM>(std::vector<ScriptedRound>{
      testsupport::ToolCallRound("Trying.", {kBash, unknown}), testsupport::TextRound("Sorry.")});
  auto bash =
      Tool("BASH", [](const base::Context&, const tool::Call&) -> base::Result<tool::Result> {
        return std::unexpected(base::Error::New("permission denied: /etc"));
      });
  auto agent = NewWithTools("", llm, {bash}, "");
  ASSERT_TRUE(agent);
  const TurnLog log = RunTurn(*agent, Prompt("go"));
  ASSERT_FALSE(log.err);
  // Five events: the two tool_calls, the two failed results, and the final answer.
  ASSERT_EQ(log.events.size(), 5u);

  struct Want {
    std::string id, name, error;
  };
  const std::vector<Want> wants = {{"c2", "BASH", "permission denied: /etc"},
                                   {"c3", "NOPE", R"(tool "NOPE" not found)"}};
  std::vector<model::Message> tool_messages;
  for (std::size_t i = 0; i < wants.size(); ++i) {
    const session::Event& e = log.events[2 + i];
    // The error text becomes the raw output under "error". The tool message is a JSON tool-result
    // part marked as an error, with the call's ID and name.
    const Json error{{"error", wants[i].error}};
    EXPECT_EQ(e.Type, "tool_result");
    EXPECT_EQ(e.Protocol->Update->Status, "failed");
    EXPECT_EQ(e.Protocol->Update->RawOutput.Get(), error);
    EXPECT_EQ(e.Meta.Get(), toolMeta(wants[i].name).Get());
    const model::Message want_message{
        .Role = "tool",
        .Parts = {model::NewToolResultJSONPart(wants[i].id, wants[i].name, error, true)}};
    EXPECT_EQ(Encode({*e.Message}), Encode({want_message}));
    tool_messages.push_back(want_message);
  }
  // The model sees both failures in the next round, and so does the history
  // rebuilt from what is stored.
  const std::vector<model::Request> requests = llm->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The last two messages of the second request are the two tool messages, in call order.
  const std::vector<model::Message> sent(requests[1].Messages.end() - 2,
                                         requests[1].Messages.end());
  EXPECT_EQ(Encode(sent), Encode(tool_messages));

  std::vector<session::Event> stored = StoredCanonical(log.events);
  auto replay = runtime::NewContext({.Events = session::ShareEvents(stored)});
  const std::vector<model::Message> rebuilt = messagesFromContext(replay.get());
  // No user event is replayed here, so the rebuilt history is the response with its calls, the two
  // tool messages, and the answer.
  ASSERT_EQ(rebuilt.size(), 4u);
  EXPECT_EQ(Encode({rebuilt[1], rebuilt[2]}), Encode(tool_messages));
}

// The tool reports once, then waits until the consumer holds that first report. Meanwhile it makes
// seventeen more reports, one more than kToolProgressCapacity, so exactly one has to be dropped.
TEST(ChatTurnTest, QueuedProgressIsDeliveredAndOverflowDropped) {
  base::Latch first_seen;
  base::Latch all_reported;
  auto llm = std::make_shared<ScriptedLLM>(std::vector<ScriptedRound>{
      testsupport::ToolCallRound("", {kBash}), testsupport::TextRound("ok")});
  auto bash =
      Tool("BASH", [&](const base::Context&, const tool::Call& call) -> base::Result<tool::Result> {
        auto report = [&](int n) { call.Observer->ObserveToolResult({.Meta = Json{{"n", n}}}); };
        report(0);
        first_seen.Wait();
        // The agent is busy handing report 0 to the consumer: these queue up.
        for (int n = 1; n <= static_cast<int>(kToolProgressCapacity) + 1; ++n) report(n);
        all_reported.Set();
        return tool::Result{.Meta = Json{{"done", true}}};
      });
  auto agent = NewWithTools("", llm, {bash}, "");
  ASSERT_TRUE(agent);
  const TurnLog log = RunTurn(*agent, Prompt("go"), [&](const session::Event& e) {
    // Blocks the agent inside the yield of report 0 until the tool has made every report. Reports
    // 1 to 17 therefore meet a queue nobody drains: 1 to 16 fit and 17 is dropped.
    if (e.Visibility == "ui_only" && !first_seen.IsSet()) {
      first_seen.Set();
      all_reported.Wait();
    }
    return true;
  });
  ASSERT_FALSE(log.err);
  std::vector<int> progress;
  std::size_t result_at = 0;
  for (std::size_t i = 0; i < log.events.size(); ++i) {
    const session::Event& e = log.events[i];
    if (e.Type != "tool_result") continue;
    if (e.Visibility == "ui_only") {
      progress.push_back(e.Protocol->Update->RawOutput->at("n").get<int>());
    } else {
      result_at = i;
    }
  }
  std::vector<int> want;
  // The expected progress is reports 0 to 16, seventeen in all.
  for (int n = 0; n <= static_cast<int>(kToolProgressCapacity); ++n) want.push_back(n);
  EXPECT_EQ(progress, want) << "sixteen waiting reports arrive, the seventeenth is dropped";
  // The final result comes at index 18, after the tool_call at 0 and progress at 1 to 17. The
  // exchange hands over queued progress before the result.
  EXPECT_EQ(result_at, 1 + want.size()) << "after the tool_call and every progress event";
}

// For each stop_at from 1 to 9, the consumer declines the stop_at-th item. The turn must then
// deliver nothing more, report no error, and start no further tool or model call.
TEST(ChatTurnTest, ConsumerDecliningAnyItemEndsTheTurn) {
  auto script = [] {
    return std::vector<ScriptedRound>{
        {.Events = {testsupport::TextDelta("Look"),
                    TurnDone(AssistantResponse("Look", {kRead, kBash}))}},
        testsupport::TextRound("Done.")};
  };
  auto progress_tool = [](std::string name) {
    return Tool(name,
                [](const base::Context&, const tool::Call& call) -> base::Result<tool::Result> {
                  call.Observer->ObserveToolResult({.Meta = Json{{"state", "running"}}});
                  return tool::Result{};
                });
  };
  // chunk, 2 tool_calls, progress + result twice, chunk, final answer
  constexpr int kItems = 9;
  for (int stop_at = 1; stop_at <= kItems; ++stop_at) {
    auto llm = std::make_shared<ScriptedLLM>(script());
    auto read = progress_tool("READ");
    auto bash = progress_tool("BASH");
    auto agent =
        Factory().NewAgent({}, {.Model = llm, .Tools = {read, bash}, .Request = {.Stream = true}});
    ASSERT_TRUE(agent);
    int seen = 0;
    const TurnLog log =
        RunTurn(*agent, Prompt("go"), [&](const session::Event&) { return ++seen < stop_at; });
    EXPECT_EQ(static_cast<int>(log.events.size()), stop_at) << stop_at;
    EXPECT_FALSE(log.err) << stop_at;
    EXPECT_EQ(log.after_end, 0) << stop_at;
    const int tool_calls = static_cast<int>(read->Calls().size() + bash->Calls().size());
    // Items 1 to 3 are the chunk and the two tool_calls, so no tool has run yet. Items 4 and 5 are
    // READ's progress and result. From item 6 on, BASH has been called too.
    EXPECT_EQ(tool_calls, stop_at <= 3 ? 0 : stop_at <= 5 ? 1 : 2) << stop_at;
    // The second model call starts only after item 7, BASH's result, is accepted.
    EXPECT_EQ(llm->Calls(), stop_at <= 7 ? 1 : 2) << stop_at;
    // Expected to be 1 only when the declined item is a chunk: item 1 in the first round, or item
    // 8, the chunk of "Done.", in the second.
    EXPECT_EQ(llm->Declined(), stop_at == 1 || stop_at == 8 ? 1 : 0)
        << "declined chunk " << stop_at;
  }
}

// The tool ignores its context and blocks on release, so the turn has to end on cancel without it.
// After waiting kInterruptedCallGrace, the call is recorded as interrupted.
TEST(ChatTurnTest, CancellingTheTurnDoesNotWaitForTheTool) {
  auto release = std::make_shared<base::Latch>();
  auto started = std::make_shared<base::Latch>();
  auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
  auto released_by_test = std::make_shared<std::atomic<bool>>(false);
  auto llm = std::make_shared<ScriptedLLM>(std::vector<ScriptedRound>{
      testsupport::ToolCallRound("", {kBash}), testsupport::TextRound("never")});
  // Ignores its context and blocks until the test lets it go (or gives up).
  auto bash =
      Tool("BASH", [=](const base::Context& ctx, const tool::Call&) -> base::Result<tool::Result> {
        started->Set();
        *released_by_test = release->WaitFor(30s);
        *saw_cancel = ctx.Done();
        return tool::Result{};
      });
  // Once the test's own reference is dropped, only the agent and the running task hold the tool.
  // Its expiry after the agent is destroyed shows that nothing kept it.
  std::weak_ptr<FuncTool> tool_alive = bash;
  auto agent = NewWithTools("", llm, {bash}, "");
  ASSERT_TRUE(agent);
  bash.reset();

  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancels from another thread once the tool has started, while the turn is waiting on the call.
  std::jthread canceller([&, cancel = cancel] {
    started->Wait();
    cancel();
  });
  const TurnLog log = RunTurn(*agent, Prompt("go", ctx));
  EXPECT_TRUE(log.err.SameAs(base::Canceled));
  // The call, then its end on record: the tool gave no result in time.
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[1].Type, session::kEventTypeToolResult);
  // The tool gives no result within the grace wait, so the recorded end is the interrupted error
  // result.
  EXPECT_EQ(log.events[1].Protocol->ToolCall->Status, "failed");
  EXPECT_THAT(log.events[1].Protocol->ToolCall->RawOutput->value("error", ""),
              ::testing::HasSubstr("interrupted"));
  EXPECT_EQ(llm->Calls(), 1);

  // The turn is over while the tool still runs; the agent joins its task.
  release->Set();
  agent->reset();
  EXPECT_TRUE(*released_by_test) << "the turn ended before the tool did";
  EXPECT_TRUE(*saw_cancel) << "the tool's context was cancelled";
  EXPECT_TRUE(tool_alive.expired()) << "nothing of the call outlives the agent";
}

// A call the cancel interrupts reports how it ended (a killed command's own
// result), and the calls after it end as never run: every call is final.
TEST(ChatTurnTest, CancellingRecordsEveryCallOfTheResponse) {
  // BASH waits for its context to end and then returns its own error result. That result arrives
  // within the grace wait and is recorded instead of the interrupted text, and READ never starts.
  auto started = std::make_shared<base::Latch>();
  auto llm = std::make_shared<ScriptedLLM>(std::vector<ScriptedRound>{
      testsupport::ToolCallRound("", {kBash, kRead}), testsupport::TextRound("never")});
  auto bash =
      Tool("BASH", [=](const base::Context& ctx, const tool::Call&) -> base::Result<tool::Result> {
        started->Set();
        ctx.Wait();
        return tool::Result{.Meta = Json{{"state", "cancelled"}, {"exit_code", -1}},
                            .IsError = true};
      });
  int reads = 0;
  auto read = Tool("READ", [&](const base::Context&, const tool::Call&) -> base::Result<tool::Result> {
    ++reads;
    return tool::Result{};
  });
  auto agent = NewWithTools("", llm, {bash, read}, "");
  ASSERT_TRUE(agent);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread canceller([&, cancel = cancel] {
    started->Wait();
    cancel();
  });
  const TurnLog log = RunTurn(*agent, Prompt("go", ctx));
  EXPECT_TRUE(log.err.SameAs(base::Canceled));
  // Four events: both tool_calls, BASH's own result, and READ's not-run result.
  ASSERT_EQ(log.events.size(), 4u);
  const auto& bash_end = *log.events[2].Protocol->ToolCall;
  EXPECT_EQ(bash_end.ID, kBash.ID);
  EXPECT_EQ(bash_end.Status, "failed");
  EXPECT_EQ(bash_end.RawOutput->value("state", ""), "cancelled") << "the tool's own result";
  const auto& read_end = *log.events[3].Protocol->ToolCall;
  EXPECT_EQ(read_end.ID, kRead.ID);
  EXPECT_EQ(read_end.Status, "failed");
  EXPECT_THAT(read_end.RawOutput->value("error", ""), ::testing::HasSubstr("not run"));
  EXPECT_EQ(reads, 0);
}

// The round is set to wait for cancellation after one chunk, and the consumer cancels on that
// chunk. The turn ends with the cancel error after exactly that one event.
TEST(ChatTurnTest, CancellingWhileTheModelThinks) {
  auto llm = std::make_shared<ScriptedLLM>(std::vector<ScriptedRound>{
      {.Events = {testsupport::TextDelta("thin")}, .WaitForCancel = true}});
  auto agent = Factory().NewAgent({}, {.Model = llm, .Request = {.Stream = true}});
  ASSERT_TRUE(agent);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  const TurnLog log = RunTurn(*agent, Prompt("go", ctx), [cancel = cancel](const session::Event&) {
    cancel();
    return true;
  });
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_TRUE(log.err.SameAs(base::Canceled));
}

TEST(ChatFactoryTest, SettingsFromMetadata) {
  struct Case {
    const char* label;
    Json metadata;
    std::string instructions;
    model::ReasoningConfig reasoning;
  };
  // The default " Default. " is trimmed, and a blank or non-string system_prompt falls back to it.
  // A non-string effort is ignored. Budgets are truncated toward zero (1024.9 to 1024, -7.9 to
  // -7); a string budget leaves 0, and 1e300 is held at the int64 maximum.
  const std::vector<Case> cases = {
      {"nothing", Json(), "Default.", {}},
      {"own prompt and effort",
       Json{{"system_prompt", " Mine. "}, {"reasoning_effort", " low "}},
       "Mine.",
       {.Effort = "low"}},
      {"blank prompt falls back", Json{{"system_prompt", "  \n "}}, "Default.", {}},
      {"prompt of another kind",
       Json{{"system_prompt", 5}, {"reasoning_effort", 3}},
       "Default.",
       {}},
      {"budget truncated",
       Json{{"reasoning_budget_tokens", 1024.9}},
       "Default.",
       {.BudgetTokens = 1024}},
      {"negative budget toward zero",
       Json{{"reasoning_budget_tokens", -7.9}},
       "Default.",
       {.BudgetTokens = -7}},
      {"integer budget",
       Json{{"reasoning_budget_tokens", 2048}},
       "Default.",
       {.BudgetTokens = 2048}},
      {"budget as text", Json{{"reasoning_budget_tokens", "1024.9"}}, "Default.", {}},
      {"budget out of range",
       Json{{"reasoning_budget_tokens", 1e300}},
       "Default.",
       {.BudgetTokens = std::numeric_limits<std::int64_t>::max()}},
  };
  for (const Case& c : cases) {
    auto llm =
        std::make_shared<ScriptedLLM>(std::vector<ScriptedRound>{testsupport::TextRound("ok")});
    model::OutputSpec output{
        .Mode = "schema", .JSONSchema = Json{{"type", "object"}}, .MaxOutputTokens = 99};
    runtime::AgentSpec spec{
        .Model = llm, .Request = {.Stream = false, .Output = output}, .Metadata = c.metadata};
    auto agent = Factory(" Default. ").NewAgent({}, spec);
    ASSERT_TRUE(agent) << c.label;
    spec.Request.Output->MaxOutputTokens = 1;  // the agent keeps its own copy
    ASSERT_FALSE(RunTurn(*agent, Prompt("go")).err) << c.label;
    const model::Request request = llm->Requests().at(0);
    ASSERT_EQ(request.Instructions.size(), 1u) << c.label;
    EXPECT_EQ(request.Instructions[0].Text->Text, c.instructions) << c.label;
    EXPECT_EQ(request.Reasoning.Effort, c.reasoning.Effort) << c.label;
    EXPECT_EQ(request.Reasoning.BudgetTokens, c.reasoning.BudgetTokens) << c.label;
    ASSERT_TRUE(request.Output) << c.label;
    // Still 99, not 1, because NewAgent copied the request options before the spec was changed.
    EXPECT_EQ(request.Output->MaxOutputTokens, 99) << c.label;
    EXPECT_EQ(request.Output->JSONSchema.Get(), (Json{{"type", "object"}})) << c.label;
    EXPECT_FALSE(request.Stream) << c.label;
  }
}

TEST(ChatTurnTest, AnAgentRunsTurnsOverAndOver) {
  auto llm = std::make_shared<ScriptedLLM>(std::vector<ScriptedRound>{
      testsupport::ToolCallRound("", {kBash}), testsupport::TextRound("one"),
      testsupport::ToolCallRound("", {kBash}), testsupport::TextRound("two")});
  auto agent = NewWithTools("", llm, {Tool("BASH")}, "");
  ASSERT_TRUE(agent);
  auto turn = (*agent)->Run(Prompt("first"));  // nothing happens before iteration
  EXPECT_EQ(llm->Calls(), 0);
  std::vector<std::string> answers;
  // An agent from NewWithTools shares no history, so each turn's conversation starts with its own
  // prompt and the second turn's first message is "second".
  for (const char* prompt : {"first", "second"}) {
    const TurnLog log = RunTurn(*agent, Prompt(prompt));
    ASSERT_FALSE(log.err);
    answers.push_back(log.events.back().Text);
    EXPECT_EQ(llm->Requests().back().Messages[0].TextContent(), prompt)
        << "each turn has its own list";
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::agents::chat
