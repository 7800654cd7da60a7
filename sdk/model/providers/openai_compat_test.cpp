/*
 * Tests the OpenAI-compatible chat adapter end to end against a local scripted HTTP server, and
 * tests the shared request, body-cache and stream pieces directly. Most cases build an adapter
 * from BaseConfig pointed at a TestServer, run one request through testsupport::Generate, and
 * compare exact values: the body and headers the server recorded, the delta events in order, and
 * the final Response. The memo and body-cache tests use a different check: every body sent through
 * a reused cache, a recycled buffer or a rebuilt adapter must equal the body that a cache built
 * from nothing produces for the same request. The failure tests check error texts, the overflow
 * error type and whether the error counts as retryable.
 */
#include "sdk/model/providers/openai_compat.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/testing/test_server.h"
#include "base/text/text.h"
#include "sdk/model/model.h"
#include "sdk/model/providers/openai_compat_shared.h"
#include "sdk/model/providers/openai_presets.h"
#include "sdk/model/providers/provider_test_support.h"

namespace nuvrel::sdk::model::providers {
namespace {

using base::testkit::RecordedRequest;
using base::testkit::ScriptStep;
using base::testkit::TestServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::AssistantMessage;
using testsupport::kChatPath;
using testsupport::MessageJson;
using testsupport::Outcome;
using testsupport::Sse;
using testsupport::SseStream;
using testsupport::TextRequest;
using testsupport::ToolResultMessage;

// Parses test JSON and dereferences the Result without checking it, so only well-formed literals
// may be passed.
base::Json J(std::string_view text) {
  return *base::Parse(text);
}

// A member of a request body as its compact text ("" when absent).
std::string Member(const std::string& body, std::string_view key) {
  base::Json parsed = J(body);
  auto it = parsed.find(std::string(key));
  return it == parsed.end() ? "" : base::MustMarshal(*it);
}

// An empty parameters text leaves fn.Parameters unset. RequestBodyAndHeaders relies on this: the
// "now" tool goes out as {"name":"now"}, with no "parameters" and, because its description is
// empty, no "description".
ToolSpec FunctionTool(std::string name, std::string description, std::string parameters) {
  FunctionToolSpec fn{.Name = std::move(name), .Description = std::move(description)};
  if (!parameters.empty()) fn.Parameters = J(parameters);
  return ToolSpec{.Kind = kToolSpecFunction, .Function = std::move(fn)};
}

// One server_ lives for the whole test. ReplyWith and StreamWith install the answer for kChatPath.
// Cases that each need their own answer create a separate TestServer and point BaseURL at it.
class OpenAICompatTest : public ::testing::Test {
 protected:
  // The "acme" provider name is what the final Response's Provider must carry. BaseURL ends in
  // "/v1", and requests are expected to arrive at kChatPath beneath it.
  Config BaseConfig() const {
    Config config;
    config.Provider = "acme";
    config.API = std::string(kAPITypeOpenAICompatible);
    config.Model = "gpt-test";
    config.BaseURL = server_.BaseURL() + "/v1";
    return config;
  }

  // decline_at is passed to testsupport::Generate. DecliningAnEventEndsTheCall shows that a value
  // of n stops the call after n events. Every other test leaves it at 0 and runs to a final
  // response.
  Outcome Run(Request request, Config config, int decline_at = 0) {
    auto llm = NewOpenAICompat("tok", std::move(config));
    return testsupport::Generate(*llm, std::move(request), decline_at);
  }
  Outcome Run(Request request) { return Run(std::move(request), BaseConfig()); }

  // EXPECT_FALSE records a failure instead of aborting. The empty RecordedRequest then lets the
  // calling test go on and report its own mismatches.
  RecordedRequest LastRequest() const {
    auto requests = server_.Requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? RecordedRequest{} : requests.back();
  }

  // A whole reply answers with status 200 and this fixed body. StreamWith sends the entire SSE
  // text as a single scripted step.
  void ReplyWith(std::string body) { server_.Reply("POST", kChatPath, 200, std::move(body)); }
  void StreamWith(std::string events) {
    server_.Script("POST", kChatPath, {ScriptStep::Send(std::move(events))});
  }

  TestServer server_;
};

// The smallest whole reply that succeeds. Tests use it when only the request side matters.
constexpr char kStopReply[] =
    R"({"model":"m","choices":[{"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";

// Checks the exact request bytes and headers for a conversation that passes through every
// message-conversion rule at once: instructions, an image part, a tool call with reasoning,
// results that are kept and results that are dropped, tool declarations, the reasoning effort, the
// output limit and configured headers.
TEST_F(OpenAICompatTest, RequestBodyAndHeaders) {
  ReplyWith(kStopReply);
  Request request;
  request.Instructions.push_back(NewTextMessage(kRoleSystem, "Be brief.").Parts.front());
  // Expected outcome for these messages: the image becomes a data URL built from MimeType and
  // Data. The assistant's "thinking" reasoning is not sent, because the plain adapter leaves
  // IncludeReasoningContent off. The "c1" result goes out with sorted keys. The tool text without
  // a result is dropped, and so is the result for "ghost", which no earlier call asked for.
  request.Messages = {
      MessageFromContentParts(
          kRoleUser,
          {ContentPart{.Type = kContentPartText, .Text = "Look"},
           ContentPart{.Type = kContentPartImage, .MimeType = "image/png", .Data = "aGk="}}),
      AssistantMessage("", "thinking",
                       {ToolCall{.ID = "c1", .Name = "read", .Args = R"({"path":"a.txt"})"}}),
      ToolResultMessage("c1", "read", J(R"({"b":1,"a":"x"})")),
      NewTextMessage(kRoleTool, "a tool message without a result"),
      ToolResultMessage("ghost", "read", J(R"({"a":1})")),
      AssistantMessage("done", "because"),
      NewTextMessage(kRoleUser, "thanks"),
  };
  // The MCP spec is not a function tool, so it is left out of "tools". Only "read" and "now"
  // appear, in their original order.
  request.Tools = {
      FunctionTool(
          "read", "Read a file",
          R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"),
      FunctionTool("now", "", ""),
      ToolSpec{.Kind = "mcp", .MCP = MCPToolSpec{.Name = "remote", .Server = "s", .Tool = "t"}},
  };
  // The surrounding spaces are trimmed. The effort then goes out both as "reasoning_effort" and as
  // "reasoning":{"effort":...}, the way ApplyOpenAIReasoning writes it.
  request.Reasoning.Effort = " high ";
  Config config = BaseConfig();
  // Even with a trailing "//" on the base URL, the request still has to reach kChatPath exactly.
  config.BaseURL += "//";
  config.MaxOutputTok = 1000;
  // The header name and value are both trimmed, so " x-trace " carrying " 7 " reads back as
  // X-Trace: 7. A value made only of spaces reads back as empty.
  config.Headers = {{" x-trace ", " 7 "}, {"x-empty", "  "}};

  Outcome out = Run(request, config);
  ASSERT_FALSE(out.err) << out.err.Message();

  RecordedRequest sent = LastRequest();
  EXPECT_EQ(sent.path, kChatPath);
  // Keys come in the documented order: model, messages, tools, stream, max_tokens, then the
  // reasoning fields. "stream":false is always written. The final user message uses the
  // content-parts list form, while the system message uses plain text.
  EXPECT_EQ(
      sent.body,
      R"({"model":"gpt-test","messages":[)"
      R"({"role":"system","content":"Be brief."},)"
      R"({"role":"user","content":[{"type":"text","text":"Look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,aGk="}}]},)"
      R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a.txt\"}"}}]},)"
      R"({"role":"tool","content":"{\"a\":\"x\",\"b\":1}","tool_call_id":"c1"},)"
      R"({"role":"assistant","content":"done"},)"
      R"({"role":"user","content":[{"type":"text","text":"thanks"}]}],)"
      R"("tools":[{"type":"function","function":{"name":"read","description":"Read a file","parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}}},)"
      R"({"type":"function","function":{"name":"now"}}],)"
      R"("stream":false,"max_tokens":1000,"reasoning_effort":"high","reasoning":{"effort":"high"}})");
  // The bearer token comes from the "tok" passed to NewOpenAICompat, since no Authorization header
  // is configured here.
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent.Header("X-Trace"), "7");
  EXPECT_EQ(sent.Header("X-Empty"), "");
}

// Adapters carry what they encoded from round to round of a conversation in
// its memo; each body must be the one a fresh adapter builds for the same
// request, whether the round extends the last one, repeats it, or starts
// anew, and two adapters of other options sharing the memo keep apart. An
// adapter built afresh for the round (as a model lookup builds one for every
// turn) goes on from the memo as well.
TEST_F(OpenAICompatTest, EachRoundSendsWhatAFreshAdapterWould) {
  const std::string reply =
      R"({"model":"m","choices":[{"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";
  // Each change is applied to the request from the round before, so the steps add up. The
  // conversation grows, is edited and is cut in sequence, just as successive turns would do.
  struct Step {
    std::string name;
    std::function<void(Request&)> change;  // applied to the previous round's request
  };
  // An assistant message that carries reasoning and asks for one "read" call. When the preset
  // sends reasoning back, "weighing <id>" ends up in the body.
  auto call = [](std::string id) {
    return AssistantMessage("", "weighing " + id,
                            {ToolCall{.ID = id, .Name = "read", .Args = R"({"path":"a"})"}});
  };
  const std::vector<Step> steps = {
      {"first round",
       [](Request& r) {
         r.Instructions = {NewTextMessage(kRoleSystem, "Be brief.").Parts.front()};
         r.Messages = {NewTextMessage(kRoleUser, "look")};
       }},
      {"a call and its result added",
       [&](Request& r) {
         r.Messages.push_back(call("c1"));
         r.Messages.push_back(ToolResultMessage("c1", "read", J(R"({"b":1,"a":"x"})")));
       }},
      {"the same request again", [](Request&) {}},
      {"a result for an earlier call, one for no call, a tool text",
       [&](Request& r) {
         // The "c1" result added here refers to a call made two rounds earlier. Its cached
         // encoding is therefore only correct if the builder remembers, across rounds, which calls
         // were asked for. The "ghost" result and the tool text without a result must still be
         // dropped.
         r.Messages.push_back(call("c2"));
         r.Messages.push_back(ToolResultMessage("ghost", "read", J(R"({"a":1})")));
         r.Messages.push_back(ToolResultMessage("c1", "read", J(R"({"again":true})")));
         r.Messages.push_back(NewTextMessage(kRoleTool, "no result"));
         r.Messages.push_back(ToolResultMessage("c2", "read", J(R"({"c":2})")));
       }},
      {"reasoning switched off", [](Request& r) { r.Reasoning.Effort = "none"; }},
      {"an answer added without reasoning",
       [](Request& r) { r.Messages.push_back(AssistantMessage("done", "because")); }},
      {"reasoning back on", [](Request& r) { r.Reasoning.Effort = "high"; }},
      {"new instructions",
       [](Request& r) {
         r.Instructions = {NewTextMessage(kRoleSystem, "Be thorough.").Parts.front()};
       }},
      {"compacted: a summary and the last message",
       [](Request& r) {
         // The compacted list keeps the very shared item of the previous last message. Its first
         // item is new, though, so the prefix of shared messages is empty and the cache has to
         // start over.
         MessageList compacted = {NewTextMessage(kRoleUser, "summary of the work so far")};
         compacted.push_back(r.Messages.SharedItems().back());
         r.Messages = std::move(compacted);
       }},
      {"a result for a call the summary dropped",
       [](Request& r) {
         // The summary dropped the message that asked for "c1". A fresh encoding therefore drops
         // this result, and the cache must not remember "c1" from before the compaction.
         r.Messages.push_back(ToolResultMessage("c1", "read", J(R"({"late":1})")));
       }},
      {"the first message edited",
       [](Request& r) { r.Messages.Mutable(0) = NewTextMessage(kRoleUser, "look again"); }},
      {"the same messages copied anew", [](Request& r) { r.Messages = r.Messages.ToVector(); }},
      {"a shorter conversation", [](Request& r) { r.Messages.pop_back(); }},
      {"another call and its result",
       [&](Request& r) {
         r.Messages.push_back(call("c3"));
         r.Messages.push_back(ToolResultMessage("c3", "read", J(R"({"d":4})")));
       }},
      {"the call taken back, its result left",
       [](Request& r) {
         // This removes the "c3" call and its result and then re-appends only the result. Because
         // the prefix now ends before the call, the builder has to be rewound to its mark there,
         // so that "c3" is forgotten and the orphaned result is dropped.
         const auto& items = r.Messages.SharedItems();
         MessageList kept(std::vector<MessageList::Shared>(items.begin(), items.end() - 2));
         kept.push_back(items.back());
         r.Messages = std::move(kept);
       }},
      {"the newest messages made anew",
       [](Request& r) {
         // The last two messages are copied into new Message objects with the same content. Since
         // these are not the shared items that were encoded before, the reusable prefix ends just
         // before them, and they have to be encoded again, together with the new question.
         const auto& items = r.Messages.SharedItems();
         MessageList kept(std::vector<MessageList::Shared>(items.begin(), items.end() - 2));
         kept.push_back(Message(*items[items.size() - 2]));
         kept.push_back(Message(*items.back()));
         kept.push_back(NewTextMessage(kRoleUser, "and now?"));
         r.Messages = std::move(kept);
       }},
      {"no instructions", [](Request& r) { r.Instructions.clear(); }},
  };
  // This model name is used for both kinds, so the NewDeepSeek preset and the plain adapter run
  // the same steps with different switches.
  Config config = BaseConfig();
  config.Model = "deepseek-v4-pro";
  using Make = std::shared_ptr<LLM> (*)(std::string, Config);
  const std::vector<Make> kinds = {NewDeepSeek, NewOpenAICompat};
  // These adapters live across all rounds, so they keep whatever state they carry between calls.
  // The adapters built inside the loop do not.
  std::vector<std::shared_ptr<LLM>> kept;
  for (Make make : kinds) kept.push_back(make("tok", config));
  Request request;
  request.Memo = std::make_shared<ConversationMemo>();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(request);
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      ReplyWith(reply);
      // Resetting the memo gives a request with no history, and the body that a fresh adapter
      // sends for it is the reference. The kept adapter and a newly built adapter both reuse the
      // shared memo, and each must produce exactly that body.
      Request alone = request;
      alone.Memo.reset();
      ASSERT_FALSE(testsupport::Generate(*kinds[k]("tok", config), alone).err);
      const std::string want = LastRequest().body;
      ASSERT_FALSE(testsupport::Generate(*kept[k], request).err);
      EXPECT_EQ(LastRequest().body, want) << "adapter " << k;
      ASSERT_FALSE(testsupport::Generate(*kinds[k]("tok", config), request).err);
      EXPECT_EQ(LastRequest().body, want) << "adapter " << k << " built afresh";
    }
  }
}

// Adapters built afresh for each turn find the slot of the turns before
// when they encode alike: the same model under the same switches.
TEST_F(OpenAICompatTest, AdaptersThatEncodeAlikeShareTheirSlotInAMemo) {
  auto with_model = [&](std::string model) {
    Config config = BaseConfig();
    config.Model = std::move(model);
    return config;
  };
  // Options hold a std::function, which cannot be compared. An adapter with its own writer can
  // therefore never be recognised as encoding like another one, and it takes a new slot even when
  // the same lambda is passed again.
  auto own_writer = [](OpenAICompatRequest& request, std::int64_t, std::string_view) {
    request.ReasoningEffort = "set";
  };
  // NewOpenAICompat("tok", ...) is shown to share its slot with these options, so they match the
  // plain adapter's switches. The token is not part of the match either, as the "another token"
  // step shows.
  const OpenAICompatOptions plain{.ApplyReasoning = ApplyOpenAIReasoning};
  struct Step {
    const char* name;
    std::function<std::shared_ptr<LLM>()> make;
    bool new_slot;
  };
  const std::vector<Step> steps = {
      {"first adapter", [&] { return NewOpenAICompat("tok", with_model("m1")); }, true},
      {"the same built again", [&] { return NewOpenAICompat("tok", with_model("m1")); }, false},
      {"another token", [&] { return NewOpenAICompat("other", with_model("m1")); }, false},
      {"the same switches given as options",
       [&] { return NewOpenAICompatWithOptions("tok", with_model("m1"), plain); }, false},
      {"another model", [&] { return NewOpenAICompat("tok", with_model("m2")); }, true},
      {"a preset of other switches", [&] { return NewDeepSeek("tok", with_model("m1")); }, true},
      {"the preset again", [&] { return NewDeepSeek("tok", with_model("m1")); }, false},
      {"reasoning content kept",
       [&] {
         OpenAICompatOptions options = plain;
         options.IncludeReasoningContent = true;
         return NewOpenAICompatWithOptions("tok", with_model("m1"), options);
       },
       true},
      {"a writer of its own",
       [&] {
         return NewOpenAICompatWithOptions("tok", with_model("m1"), {.ApplyReasoning = own_writer});
       },
       true},
      {"that writer again, which cannot be told the same",
       [&] {
         return NewOpenAICompatWithOptions("tok", with_model("m1"), {.ApplyReasoning = own_writer});
       },
       true},
  };
  Request request;
  request.Messages = {NewTextMessage(kRoleUser, "look")};
  request.Memo = std::make_shared<ConversationMemo>();
  std::size_t slots = 0;
  // Kept, so no later adapter's token takes the address of a dead one's.
  std::vector<std::shared_ptr<LLM>> adapters;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ReplyWith(kStopReply);
    adapters.push_back(step.make());
    ASSERT_FALSE(testsupport::Generate(*adapters.back(), request).err);
    // The memo's slot count rises by exactly one when an adapter does not encode like any adapter
    // seen before, and otherwise stays the same.
    EXPECT_EQ(request.Memo->Slots(), slots + (step.new_slot ? 1 : 0));
    slots = request.Memo->Slots();
  }
}

// AppendJson writes straight into a string for speed, yet it must produce byte for byte what
// Marshal(ToJson(...)) produces. The cases cover absent and empty content, markup characters,
// quotes, control and non-ASCII bytes, a parts list next to content that is ignored, an empty text
// part, empty reasoning that must still be sent, tool calls with an empty id or a negative index,
// and an empty role.
TEST(OpenAICompatReqMsgTest, AppendedTextIsWhatTheEncoderWrites) {
  const std::vector<OpenAICompatReqMsg> cases = {
      {.Role = "user"},
      {.Role = "user", .Content = ""},
      {.Role = "system", .Content = "Be <brief> & \"exact\"\n\t\xff \xe2\x80\xa8 é"},
      {.Role = "user",
       .ContentParts = {{.Type = "text", .Text = "look <here>"},
                        {.Type = "text"},
                        {.Type = "image_url", .ImageURL = OpenAIImageURL{.URL = "data:a&b"}}},
       .Content = "ignored while parts are present"},
      {.Role = "assistant", .Content = "done", .ReasoningContent = ""},
      {.Role = "assistant",
       .ReasoningContent = "weighing",
       .ToolCalls = {{.ID = "c1",
                      .Type = "function",
                      .Function = {.Name = "READ", .Arguments = R"({"path":"a<b"})"}},
                     {.ID = "", .Index = -3, .Function = {}},
                     {.ID = "c2", .Index = 2, .Type = "function", .Function = {.Name = "x"}}}},
      {.Role = "tool", .Content = R"({"a":1})", .ToolCallID = "c1"},
      {.Role = "", .ToolCallID = "\x01"},
  };
  for (const OpenAICompatReqMsg& message : cases) {
    const std::string want = base::Marshal(ToJson(message)).value_or("<failed>");
    // Starting with "[" checks that AppendJson appends after the existing text instead of
    // replacing it, as it does when building the comma-separated messages array.
    std::string got = "[";
    AppendJson(got, message);
    EXPECT_EQ(got, "[" + want);
  }
}

// The builder's result message has to equal the one FromKernelMessage produces from the decoded
// tool response. Whitespace, key order, nested maps, "1.50", escapes, arrays and empty or non-JSON
// text must all come out as the decoder and encoder would write them.
TEST(OpenAICompatMessageBuilderTest, AToolResultGoesOutAsItsDecodedValueWouldBeWritten) {
  const std::string texts[] = {
      R"({"a":1,"b":"x<y"})",
      R"({"b":1,"a":2})",
      R"({"a": 1})",
      R"({"a":{"d":1,"c":2}})",
      R"({"f":1.50})",
      R"({"s":"\u0041"})",
      R"([1])",
      "{}",
      "",
      "not json",
      R"({"a":1} )",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Message call =
        MessageFromToolCalls(kRoleAssistant, {{.ID = "c1", .Name = "READ", .Args = "{}"}}, "");
    Part json{.Kind = kPartJSON, .JSON = JSONPart{.Value = text}};
    // The result's id " c1" has a leading space, yet out must contain two messages. The id is
    // therefore trimmed before it is matched against the "c1" call, rather than the result being
    // dropped as unasked.
    const Message result{
        .Role = kRoleTool,
        .Parts = {Part{.Kind = kPartToolResult,
                       .ToolResult = ToolResultPart{.ToolUseID = " c1", .Content = {json}}}}};
    OpenAICompatMessageBuilder builder({});
    std::vector<OpenAICompatReqMsg> out;
    builder.Add(call, out);
    builder.Add(result, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(base::Marshal(ToJson(out[1])).value_or("<failed>"),
              base::Marshal(ToJson(FromKernelMessage(result, {}))).value_or("<failed>"));
  }
}

// The cache hands out its own encoding and appends the next round to it once
// given back; whatever comes back, or does not, each body must be the one a
// fresh cache builds for the same request.
TEST(OpenAICompatBodyCacheTest, BodiesGivenBackOrNotMatchAFreshCache) {
  // These describe what the caller does with a body after sending it. kSame returns the very
  // buffer, kNothing keeps it, kCopy returns equal bytes in another buffer, and kCut returns the
  // buffer shortened. Only kSame lets the next round append in place.
  enum class Back { kSame, kNothing, kCopy, kCut };
  struct Step {
    std::string name;
    Back back;  // what the caller gives back after this round's body
    std::string model;
  };
  // Following the steps: round 2 appends to round 1's returned body. Round 3 must start over
  // because round 2's body was never returned. The copy and the cut body are rejected, so rounds 4
  // and 5 start over as well. Round 6 changes the head's length without changing the messages.
  const std::vector<Step> steps = {
      {"first round, given back", Back::kSame, "m"},
      {"appended to, not given back", Back::kNothing, "m"},
      {"started over, a copy given back", Back::kCopy, "m"},
      {"started over, given back cut short", Back::kCut, "m"},
      {"started over, given back", Back::kSame, "m"},
      {"another model around the same messages", Back::kSame, "a-longer-model-name"},
      {"appended to again", Back::kSame, "a-longer-model-name"},
  };
  const OpenAICompatOptions options{.ApplyReasoning = ApplyOpenAIReasoning};
  OpenAICompatBodyCache cache;
  Request request;
  request.Instructions = {NewTextMessage(kRoleSystem, "Be brief.").Parts.front()};
  int round = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Every round adds one user message. A round that comes after a returned body therefore
    // extends the encoded prefix by exactly one message.
    request.Messages.push_back(NewTextMessage(kRoleUser, "message " + std::to_string(++round)));
    OpenAICompatRequest wire;
    wire.Model = step.model;
    auto body = cache.Body(wire, request, options);
    ASSERT_TRUE(body) << body.error().Message();
    // A cache built from nothing has no history, so its body is what the reused cache must match
    // no matter what was returned earlier.
    auto fresh = OpenAICompatBodyCache().Body(wire, request, options);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*body, *fresh);
    switch (step.back) {
      case Back::kSame:
        // Moving the string hands back the very buffer Body gave out. This is the only case in
        // which the next round appends in place instead of starting over.
        cache.Recycle(std::move(*body));
        break;
      case Back::kNothing:
        break;
      case Back::kCopy:
        cache.Recycle(std::string(*body));
        break;
      case Back::kCut:
        body->resize(body->size() / 2);
        cache.Recycle(std::move(*body));
        break;
    }
  }
}

// Exactly one Authorization field must be sent. With an empty token the scheme is still sent as
// "Bearer" with no trailing space. A configured header, even one named in lower case, replaces the
// bearer header instead of being added beside it.
TEST_F(OpenAICompatTest, AuthorizationHeader) {
  struct Case {
    std::string name;
    std::string token;
    std::map<std::string, std::string> headers;
    std::string want;
  };
  const Case cases[] = {
      {"bearer token", "tok", {}, "Bearer tok"},
      {"empty token still sends the scheme", "", {}, "Bearer"},
      {"configured header replaces it", "tok", {{"authorization", "Token abc"}}, "Token abc"},
  };
  ReplyWith(kStopReply);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = BaseConfig();
    config.Headers = c.headers;
    auto llm = NewOpenAICompat(c.token, config);
    Outcome out = testsupport::Generate(*llm, TextRequest("hi"));
    ASSERT_FALSE(out.err) << out.err.Message();
    RecordedRequest sent = LastRequest();
    EXPECT_EQ(sent.Header("Authorization"), c.want);
    int fields = 0;
    // Header names are compared with EqualFold, so the count would catch an "authorization" field
    // sent next to an "Authorization" one.
    for (const auto& [name, value] : sent.headers) fields += base::EqualFold(name, "authorization");
    EXPECT_EQ(fields, 1);
  }
}

// kClosed closes additionalProperties and requires its only property, so it may be sent as strict.
// kOpen does neither, so it goes out without "strict". In every case where the output spec sets no
// limit of its own, the configured 500 remains as max_tokens.
TEST_F(OpenAICompatTest, OutputSettings) {
  constexpr char kClosed[] =
      R"({"type":"object","additionalProperties":false,"properties":{"a":{"type":"string"}},"required":["a"]})";
  constexpr char kOpen[] = R"({"type":"object","properties":{"a":{"type":"string"}}})";
  struct Case {
    std::string name;
    std::optional<OutputSpec> output;
    std::string want_format;  // "" when absent
    std::string want_max;     // "" when absent
  };
  // Expected results: "json" gives json_object. "schema" gives json_schema, with name, then
  // strict, then the schema with sorted keys. Schema keys are trimmed, and a key that is blank is
  // dropped. "schema" without a schema, or a mode that differs in case, sends no response_format.
  // MaxOutputTokens 77 replaces the configured 500.
  const Case cases[] = {
      {"no output spec", std::nullopt, "", "500"},
      {"json mode", OutputSpec{.Mode = "json"}, R"({"type":"json_object"})", "500"},
      {"strict schema", OutputSpec{.Mode = "schema", .JSONSchema = J(kClosed)},
       R"({"type":"json_schema","json_schema":{"name":"nuvrel_output","strict":true,"schema":)"
       R"({"additionalProperties":false,"properties":{"a":{"type":"string"}},"required":["a"],"type":"object"}}})",
       "500"},
      {"schema that may not be strict", OutputSpec{.Mode = "schema", .JSONSchema = J(kOpen)},
       R"({"type":"json_schema","json_schema":{"name":"nuvrel_output","schema":)"
       R"({"properties":{"a":{"type":"string"}},"type":"object"}}})",
       "500"},
      {"schema keys are trimmed",
       OutputSpec{.Mode = "schema", .JSONSchema = J(R"({" type ":"string","  ":1})")},
       R"({"type":"json_schema","json_schema":{"name":"nuvrel_output","strict":true,"schema":{"type":"string"}}})",
       "500"},
      {"schema mode without a schema", OutputSpec{.Mode = "schema"}, "", "500"},
      {"modes are exact", OutputSpec{.Mode = "JSON"}, "", "500"},
      {"output limit replaces the configured one", OutputSpec{.MaxOutputTokens = 77}, "", "77"},
  };
  ReplyWith(kStopReply);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = BaseConfig();
    config.MaxOutputTok = 500;
    Request request = TextRequest("hi");
    request.Output = c.output;
    Outcome out = Run(request, config);
    ASSERT_FALSE(out.err) << out.err.Message();
    const std::string body = LastRequest().body;
    EXPECT_EQ(Member(body, "response_format"), c.want_format);
    EXPECT_EQ(Member(body, "max_tokens"), c.want_max);
  }
}

// The table shows these rules. An empty schema is not strict. A non-object type, even a non-string
// value like 7, counts as strict. The object type is trimmed and compared without case. Required
// names are trimmed, and non-string entries are ignored. Nested objects, including array items,
// must also close additionalProperties.
TEST(OpenAICompatStrictSchemaTest, Cases) {
  struct Case {
    std::string schema;
    bool want;
  };
  const Case cases[] = {
      {R"({})", false},
      {R"({"type":"string"})", true},
      {R"({"type":7})", true},
      {R"({"type":"object"})", false},
      {R"({"type":"object","additionalProperties":"false"})", false},
      {R"({"type":"object","additionalProperties":true})", false},
      {R"({"type":" Object ","additionalProperties":false})", true},
      {R"({"type":"object","additionalProperties":false,"properties":{"a":{},"b":{}},"required":["a"]})",
       false},
      {R"({"type":"object","additionalProperties":false,"properties":{"a":{}},"required":[" a ",7]})",
       true},
      {R"({"type":"object","additionalProperties":false,"properties":{"a":{"type":"object"}},"required":["a"]})",
       false},
      {R"({"type":"object","additionalProperties":false,"required":["a"],)"
       R"("properties":{"a":{"type":"object","additionalProperties":false}}})",
       true},
      {R"({"type":"array"})", true},
      {R"({"type":"array","items":{"type":"object"}})", false},
      {R"({"type":"array","items":{"type":"object","additionalProperties":false}})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OpenAICompatStrictSchema(J(c.schema)), c.want) << c.schema;
  }
}

TEST_F(OpenAICompatTest, StreamedReply) {
  // Tracing the chunks: text and reasoning pieces are passed on per chunk, text first. A null
  // content passes nothing on. The call at index 1 arrives before the one at index 0 and gets its
  // arguments in two pieces, "{\"y\"" and ":2}". "TOOL_CALLS" normalises to "tool_calls". A total
  // of 0 falls back to 10+5=15. The null finish reason and null usage in the last chunk change
  // nothing.
  StreamWith(SseStream({
      R"({"model":"m","choices":[{"delta":{"role":"assistant","content":"Hel","reasoning_content":"think "}}]})",
      R"({"choices":[{"delta":{"content":"lo","reasoning_content":" ","tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"b","arguments":"{\"y\""}}]}}]})",
      R"({"choices":[{"delta":{"content":"\n","tool_calls":[{"index":0,"id":"call_a","function":{"name":"a","arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{"content":null,"tool_calls":[{"index":1,"function":{"arguments":":2}"}}]},"finish_reason":"TOOL_CALLS"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":0,"prompt_tokens_details":{"cached_tokens":3}}})",
      R"({"choices":[{"delta":{},"finish_reason":null}],"usage":null})",
  }));
  Outcome out = Run(TextRequest("hi", true));
  ASSERT_FALSE(out.err) << out.err.Message();

  EXPECT_EQ(Member(LastRequest().body, "stream_options"), R"({"include_usage":true})");
  EXPECT_THAT(out.Deltas(),
              ElementsAre("text:Hel", "reasoning:think ", "text:lo", "reasoning: ", "text:\n"));
  const Response* final = out.Final();
  ASSERT_NE(final, nullptr);
  EXPECT_EQ(MessageJson(final->Message),
            R"({"role":"assistant","parts":[)"
            R"({"kind":"reasoning","reasoning":{"visible_text":"think  ","visibility":"visible"}},)"
            R"({"kind":"text","text":{"text":"Hello\n"}},)"
            R"({"kind":"tool_use","tool_use":{"id":"call_a","name":"a","input":{}}},)"
            R"({"kind":"tool_use","tool_use":{"id":"call_b","name":"b","input":{"y":2}}}]})");
  EXPECT_EQ(final->FinishReason, "tool_calls");
  EXPECT_EQ(final->RawFinishReason, "");
  EXPECT_EQ(final->Usage.PromptTokens, 10);
  EXPECT_EQ(final->Usage.CompletionTokens, 5);
  EXPECT_EQ(final->Usage.TotalTokens, 15);
  EXPECT_EQ(final->Usage.CachedInputTokens, 3);
  EXPECT_TRUE(final->StepComplete);
  EXPECT_TRUE(final->TurnComplete);
  EXPECT_EQ(final->Status, kResponseStatusCompleted);
  // In a streamed reply the final Model is the configured "gpt-test", not the chunk's "m".
  // WholeReply shows that a whole reply instead reports the model the server returned.
  EXPECT_EQ(final->Model, "gpt-test");
  EXPECT_EQ(final->Provider, "acme");
}

TEST_F(OpenAICompatTest, ArgumentsInTenPiecesMakeOneCall) {
  // The arguments text is 50 characters, so step = (50+9)/10 = 5 and the loop produces exactly ten
  // 5-character pieces. Only the first piece carries the id and the name. The later pieces are
  // matched to the call by index 0.
  const std::string args = R"({"path":"src/main.cpp","limit":200,"mode":"lines"})";
  std::vector<std::string> chunks;
  const std::size_t step = (args.size() + 9) / 10;
  for (std::size_t at = 0, n = 0; at < args.size(); at += step, ++n) {
    base::Json call = {{"index", 0}, {"function", {{"arguments", args.substr(at, step)}}}};
    if (n == 0) {
      call["id"] = "call_1";
      call["function"]["name"] = "read";
    }
    base::Json chunk = {{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}};
    chunks.push_back(base::MustMarshal(chunk));
  }
  ASSERT_EQ(chunks.size(), 10u);
  StreamWith(SseStream(chunks));

  Outcome out = Run(TextRequest("hi", true));
  ASSERT_FALSE(out.err) << out.err.Message();
  // Tool-call deltas are collected and not passed on. A stream made only of calls therefore
  // produces no delta events.
  EXPECT_THAT(out.Deltas(), IsEmpty());
  ASSERT_NE(out.Final(), nullptr);
  std::vector<ToolCall> calls = out.Final()->Message.ToolCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ID, "call_1");
  EXPECT_EQ(calls[0].Name, "read");
  EXPECT_EQ(calls[0].Args, args);
  EXPECT_TRUE(base::ValidJson(out.Final()->Message.ToolUses()[0].Input));
}

TEST_F(OpenAICompatTest, StreamedToolCallEdgeCases) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string want_message;
  };
  // Expected results: deltas without an index all merge into index 0. A later non-empty id
  // replaces the earlier one, while an empty id does not. A call without arguments has no "input".
  // Arguments that are not JSON are trimmed and wrapped under the raw-input keys. A role from a
  // delta is kept, but a blank role does not replace it. No chunks at all gives a bare assistant
  // message.
  const Case cases[] = {
      {"deltas without an index merge into one call",
       {R"({"choices":[{"delta":{"tool_calls":[{"id":"first","function":{"name":"f","arguments":"{\"a\":"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"id":"second","function":{"arguments":"1}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"id":"","function":{"arguments":""}}]}}]})"},
       R"({"role":"assistant","parts":[{"kind":"tool_use","tool_use":{"id":"second","name":"f","input":{"a":1}}}]})"},
      {"arguments that never arrive give no input",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]}}]})"},
       R"({"role":"assistant","parts":[{"kind":"tool_use","tool_use":{"id":"c","name":"f"}}]})"},
      {"arguments that are not JSON are kept as raw input",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":" ls -la "}}]}}]})"},
       R"({"role":"assistant","parts":[{"kind":"tool_use","tool_use":{"id":"c","name":"f","input":)"
       R"({"__nuvrel_raw_tool_input":"ls -la","__nuvrel_raw_tool_input_wrapped":true}}}]})"},
      {"a role named by the deltas is kept",
       {R"({"choices":[{"delta":{"role":"system","content":"x"}}]})",
        R"({"choices":[{"delta":{"role":"  "}}]})"},
       R"({"role":"system","parts":[{"kind":"text","text":{"text":"x"}}]})"},
      {"no chunk at all", {}, R"({"role":"assistant"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.Script("POST", kChatPath, {ScriptStep::Send(SseStream(c.chunks))});
    Config config = BaseConfig();
    config.BaseURL = server.BaseURL() + "/v1";
    Outcome out = Run(TextRequest("hi", true), config);
    ASSERT_FALSE(out.err) << out.err.Message();
    ASSERT_NE(out.Final(), nullptr);
    EXPECT_EQ(MessageJson(out.Final()->Message), c.want_message);
  }
}

TEST_F(OpenAICompatTest, EmptyStream) {
  // Both a bare "[DONE]" and a choice whose finish reason is empty end the stream with exactly one
  // event: the final one, with no parts, no finish reason and zero usage. An empty finish reason
  // normalises to nothing, so it does not replace the running one.
  for (const std::string& body :
       {std::string("data: [DONE]\n\n"),
        Sse(R"({"choices":[{"delta":{},"finish_reason":""}]})") + "data: [DONE]\n\n"}) {
    SCOPED_TRACE(body);
    TestServer server;
    server.Script("POST", kChatPath, {ScriptStep::Send(body)});
    Config config = BaseConfig();
    config.BaseURL = server.BaseURL() + "/v1";
    Outcome out = Run(TextRequest("hi", true), config);
    ASSERT_FALSE(out.err) << out.err.Message();
    ASSERT_EQ(out.events.size(), 1u);
    const Response* final = out.Final();
    ASSERT_NE(final, nullptr);
    EXPECT_EQ(MessageJson(final->Message), R"({"role":"assistant"})");
    EXPECT_EQ(final->FinishReason, "");
    EXPECT_EQ(final->Usage.TotalTokens, 0);
  }
}

TEST(OpenAICompatFinishReasonTest, Table) {
  // Reasons are trimmed and lower-cased. "max_tokens" maps to "length" and "function_call" maps to
  // "tool_calls". Any other reason passes through, as the resource case shows.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"stop", "stop"},
      {" STOP ", "stop"},
      {"length", "length"},
      {"max_tokens", "length"},
      {"tool_calls", "tool_calls"},
      {"function_call", "tool_calls"},
      {"content_filter", "content_filter"},
      {" Insufficient_System_Resource ", "insufficient_system_resource"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NormalizeOpenAICompatFinishReason(in), want) << in;
  }
}

TEST(OpenAICompatUsageTest, Mapping) {
  struct Case {
    std::string usage;
    bool any;
    Usage want;
  };
  // Usage braces list PromptTokens, CachedInputTokens, CompletionTokens, TotalTokens. From the
  // cases, the cached count is taken from the first non-zero of prompt_cache_hit_tokens,
  // cached_tokens, input_tokens_details, prompt_tokens_details. A cached count on its own still
  // counts as usage. For the totals, 10 and 5 give 15, while a total of 20 that was sent is kept
  // as it is.
  const Case cases[] = {
      {R"({})", false, {}},
      {R"({"prompt_tokens":10,"completion_tokens":5})", true, {10, 0, 5, 15}},
      {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":20})", true, {10, 0, 5, 20}},
      {R"({"prompt_tokens_details":{"cached_tokens":4}})", true, {0, 4, 0, 0}},
      // The total of counts at the end of the range wraps around as in Go.
      {R"({"prompt_tokens":9223372036854775807,"completion_tokens":1})",
       true,
       {std::numeric_limits<std::int64_t>::max(), 0, 1, std::numeric_limits<std::int64_t>::min()}},
      {R"({"cached_tokens":2,"prompt_tokens_details":{"cached_tokens":4},"input_tokens_details":{"cached_tokens":3}})",
       true,
       {0, 2, 0, 0}},
      {R"({"prompt_cache_hit_tokens":1,"cached_tokens":2,"input_tokens_details":{"cached_tokens":3}})",
       true,
       {0, 1, 0, 0}},
      {R"({"input_tokens_details":{"cached_tokens":3},"prompt_tokens_details":{"cached_tokens":4}})",
       true,
       {0, 3, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    OpenAICompatUsage usage;
    ASSERT_TRUE(FromJson(J(c.usage), usage));
    EXPECT_EQ(HasOpenAICompatUsage(usage), c.any);
    Usage got = UsageFromOpenAICompat(usage);
    EXPECT_EQ(got.PromptTokens, c.want.PromptTokens);
    EXPECT_EQ(got.CachedInputTokens, c.want.CachedInputTokens);
    EXPECT_EQ(got.CompletionTokens, c.want.CompletionTokens);
    EXPECT_EQ(got.TotalTokens, c.want.TotalTokens);
  }
}

TEST_F(OpenAICompatTest, WholeReply) {
  struct Case {
    std::string name;
    std::string reply;
    std::string want_message;
    std::string want_finish;
    std::string want_model;
    std::int64_t want_total = 0;
  };
  // Expected results: the finish reason "function_call" maps to tool_calls, and usage 3+4 gives a
  // total of 7. A missing role means assistant. Content sent as a list is not text, so the message
  // has no parts. A user-role reply keeps only its text and drops reasoning and calls. A blank
  // text under another role leaves no parts.
  const Case cases[] = {
      {"assistant with reasoning, text and calls",
       R"({"model":"served","choices":[{"message":{"role":"assistant","content":"Sure.","reasoning_content":"plan",)"
       R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{\"d\":\".\"}"}}]},)"
       R"("finish_reason":"function_call"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       R"({"role":"assistant","parts":[{"kind":"reasoning","reasoning":{"visible_text":"plan","visibility":"visible"}},)"
       R"({"kind":"text","text":{"text":"Sure."}},{"kind":"tool_use","tool_use":{"id":"c1","name":"ls","input":{"d":"."}}}]})",
       "tool_calls", "served", 7},
      {"no role counts as assistant; the model may be empty",
       R"({"choices":[{"message":{"content":"hi"},"finish_reason":"max_tokens"}]})",
       R"({"role":"assistant","parts":[{"kind":"text","text":{"text":"hi"}}]})", "length", ""},
      {"content that is not a text is ignored",
       R"({"model":"m","choices":[{"message":{"role":"assistant","content":[{"type":"text","text":"x"}]}}]})",
       R"({"role":"assistant"})", "", "m"},
      {"another role keeps only its text",
       R"({"model":"m","choices":[{"message":{"role":"user","content":"echo","reasoning_content":"r",)"
       R"("tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"stop"}]})",
       R"({"role":"user","parts":[{"kind":"text","text":{"text":"echo"}}]})", "stop", "m"},
      {"another role with blank text has no parts",
       R"({"model":"m","choices":[{"message":{"role":"tool","content":"  "}}]})",
       R"({"role":"tool"})", "", "m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.Reply("POST", kChatPath, 200, c.reply);
    Config config = BaseConfig();
    config.BaseURL = server.BaseURL() + "/v1";
    Outcome out = Run(TextRequest("hi"), config);
    ASSERT_FALSE(out.err) << out.err.Message();
    // A whole reply produces no deltas, only the single final event.
    ASSERT_EQ(out.events.size(), 1u);
    const Response* final = out.Final();
    ASSERT_NE(final, nullptr);
    EXPECT_EQ(MessageJson(final->Message), c.want_message);
    EXPECT_EQ(final->FinishReason, c.want_finish);
    EXPECT_EQ(final->Model, c.want_model);
    EXPECT_EQ(final->Provider, "acme");
    EXPECT_EQ(final->Usage.TotalTokens, c.want_total);
  }
}

TEST_F(OpenAICompatTest, Failures) {
  constexpr char kOverflow[] =
      R"({"error":{"message":"This model's maximum context length is 128000 tokens."}})";
  struct Case {
    std::string name;
    bool stream;
    int status;
    std::string body;
    std::string want_error;
    std::vector<std::string> want_deltas;
    bool overflow = false;
  };
  // Expected results: the error body is trimmed into the message, and an empty body adds no
  // "body=". A 400 with a context-length message and a 413 both come back as ContextOverflowError
  // wrapping the status text. Decoder errors keep their own wording. In the broken-chunk case, the
  // "a" delta already passed on stays in the outcome, but there is no final response.
  const Case cases[] = {
      {"server error", false, 500, " boom \n", "model: http status 500 body=boom", {}},
      {"streamed server error", true, 503, "", "model: http status 503", {}},
      {"context overflow",
       false,
       400,
       kOverflow,
       std::string("model: context overflow: model: http status 400 body=") + kOverflow,
       {},
       true},
      {"streamed context overflow",
       true,
       413,
       "prompt is too long",
       "model: context overflow: model: http status 413 body=prompt is too long",
       {},
       true},
      {"reply that is no JSON",
       false,
       200,
       "<html>",
       "invalid character '<' looking for beginning of value",
       {}},
      {"reply without choices", false, 200, R"({"choices":[]})", "model: empty choices", {}},
      {"reply field of the wrong type",
       false,
       200,
       R"({"choices":[{"message":{"role":5}}]})",
       "json: cannot unmarshal number into Go value of type string",
       {}},
      {"undecodable chunk after a delta",
       true,
       200,
       Sse(R"({"choices":[{"delta":{"content":"a"}}]})") + "data: {oops\n\n",
       "invalid character 'o' looking for beginning of object key string",
       {"text:a"}},
      {"chunk whose choices are not a list",
       true,
       200,
       Sse(R"({"choices":{}})"),
       "json: cannot unmarshal object into Go value of type []providers.openAICompatStreamChoice",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    // Only a streamed 200 answer needs the scripted SSE body. Every failure status, streamed or
    // not, is a plain reply with that status.
    if (c.stream && c.status == 200) {
      server.Script("POST", kChatPath, {ScriptStep::Send(c.body)});
    } else {
      server.Reply("POST", kChatPath, c.status, c.body);
    }
    Config config = BaseConfig();
    config.BaseURL = server.BaseURL() + "/v1";
    Outcome out = Run(TextRequest("hi", c.stream), config);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.Message(), c.want_error);
    EXPECT_EQ(base::As<ContextOverflowError>(out.err) != nullptr, c.overflow);
    EXPECT_EQ(out.Deltas(), c.want_deltas);
    EXPECT_EQ(out.Final(), nullptr);
  }
}

// Failures after a 200 head: what the server reports inside the stream, a
// stream cut before its end, and an answer that is no event stream.
TEST_F(OpenAICompatTest, StreamFailuresAfterTheHead) {
  const std::string delta = Sse(R"({"choices":[{"delta":{"content":"a"}}]})");
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    std::string want_error;
    std::vector<std::string> want_deltas;
    bool retryable;
  };
  // Expected results: an error chunk whose code is a status becomes an HTTP status error and is
  // retryable, and the string code "429" counts as well. An error chunk without a status becomes a
  // stream error and is not retryable. A stream that ends with neither "[DONE]" nor a finish
  // reason is incomplete and retryable. A response that is not an event stream is rejected by its
  // content type.
  const Case cases[] = {
      {"error chunk with a status",
       delta + Sse(R"({"error":{"message":"upstream failed","code":502}})"),
       "text/event-stream",
       R"(model: http status 502 body={"error":{"message":"upstream failed","code":502}})",
       {"text:a"},
       true},
      {"error chunk without a status",
       delta + Sse(R"({"error":{"message":"bad things","type":"server_error"}})"),
       "text/event-stream",
       R"(model: stream error: {"error":{"message":"bad things","type":"server_error"}})",
       {"text:a"},
       false},
      {"error object as vLLM writes it",
       Sse(R"({"object":"error","message":"too many","code":"429"})"),
       "text/event-stream",
       R"(model: http status 429 body={"object":"error","message":"too many","code":"429"})",
       {},
       true},
      {"stream cut before its end",
       delta,
       "text/event-stream",
       "model: stream ended before the answer was complete",
       {"text:a"},
       true},
      {"nothing at all",
       "",
       "text/event-stream",
       "model: stream ended before the answer was complete",
       {},
       true},
      {"a proxy's page",
       "<html><body>Gateway</body></html>",
       "text/html; charset=utf-8",
       R"(providers: streamed answer has content type "text/html; charset=utf-8", not an event stream)",
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.Script("POST", kChatPath, {ScriptStep::Send(c.body)}, 200, c.content_type);
    Config config = BaseConfig();
    config.BaseURL = server.BaseURL() + "/v1";
    Outcome out = Run(TextRequest("hi", true), config);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.Message(), c.want_error);
    EXPECT_EQ(out.Deltas(), c.want_deltas);
    EXPECT_EQ(out.Final(), nullptr);
    EXPECT_EQ(IsRetryableLLMError(out.err), c.retryable);
  }
}

// Nothing reached the caller before the stream broke off, so the retry
// wrapper tries again.
TEST_F(OpenAICompatTest, AStreamCutBeforeAnyEventIsRetried) {
  // The first attempt gets only an SSE comment and then the end of the stream, so it is incomplete
  // before any event. The second script answers the retry. Exactly one wait is recorded between
  // the two attempts.
  server_.Script("POST", kChatPath, {ScriptStep::Send(": keep-alive\n\n")});
  server_.Script("POST", kChatPath,
                 {ScriptStep::Send(SseStream({R"({"choices":[{"delta":{"content":"ok"}}]})"}))});
  std::vector<base::Duration> waits;
  auto llm = WithRetry(NewOpenAICompat("tok", BaseConfig()),
                       RetryConfig{.Sleep = [&](const base::Context&, base::Duration d) {
                         waits.push_back(d);
                         return base::Ok();
                       }});
  Outcome out = testsupport::Generate(*llm, TextRequest("hi", true));
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_THAT(out.Deltas(), ElementsAre("text:ok"));
  EXPECT_EQ(waits.size(), 1u);
}

// A request that can never be sent fails at once instead of waiting out the
// retry schedule.
TEST_F(OpenAICompatTest, RequestsThatCannotBeSentAreNotRetried) {
  struct Case {
    std::string name;
    std::string base_url;
    std::map<std::string, std::string> headers;
    std::string want_suffix;
  };
  // An unsupported scheme and a newline in a header value both fail before anything is sent. The
  // error must end with the transport's text, no retry wait may be recorded, and the server must
  // see no request at all.
  const Case cases[] = {
      {"bad scheme", "ftp://127.0.0.1/v1", {}, R"(: unsupported protocol scheme "ftp")"},
      {"bad header value",
       server_.BaseURL() + "/v1",
       {{"X-Team", "a\nb"}},
       R"(: net/http: invalid header field value for "X-Team")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = BaseConfig();
    config.BaseURL = c.base_url;
    config.Headers = c.headers;
    std::vector<base::Duration> waits;
    auto llm = WithRetry(NewOpenAICompat("tok", config),
                         RetryConfig{.Sleep = [&](const base::Context&, base::Duration d) {
                           waits.push_back(d);
                           return base::Ok();
                         }});
    Outcome out = testsupport::Generate(*llm, TextRequest("hi", true));
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(out.err.Message().ends_with(c.want_suffix)) << out.err.Message();
    EXPECT_THAT(waits, IsEmpty());
  }
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST_F(OpenAICompatTest, CallsOfOneAdapterShareAConnection) {
  ReplyWith(kStopReply);
  server_.Script("POST", kChatPath,
                 {ScriptStep::Send(SseStream({R"({"choices":[{"delta":{"content":"ok"}}]})"}))});
  auto llm = NewOpenAICompat("tok", BaseConfig());
  ASSERT_FALSE(testsupport::Generate(*llm, TextRequest("hi")).err);
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(testsupport::Generate(*llm, TextRequest("hi", true)).err);
  // Each connection has its own client port. One whole call followed by three streamed calls from
  // the same adapter must therefore all show the same remote port.
  std::set<int> connections;
  for (const RecordedRequest& r : server_.Requests()) connections.insert(r.remote_port);
  EXPECT_EQ(server_.Requests().size(), 4u);
  EXPECT_EQ(connections.size(), 1u);
}

TEST_F(OpenAICompatTest, DecliningAnEventEndsTheCall) {
  // The stream produces three deltas, text "a", reasoning "r" and text "b", and the final event
  // would be the fourth. Declining at event 1, 2 or 3 stops the call right there, without an error
  // and without a final response.
  StreamWith(SseStream({
      R"({"choices":[{"delta":{"content":"a","reasoning_content":"r"}}]})",
      R"({"choices":[{"delta":{"content":"b"}}]})",
  }));
  for (int decline_at : {1, 2, 3}) {
    SCOPED_TRACE(decline_at);
    Outcome out = Run(TextRequest("hi", true), BaseConfig(), decline_at);
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.events.size(), static_cast<std::size_t>(decline_at));
    EXPECT_EQ(out.Final(), nullptr);
  }
}

TEST_F(OpenAICompatTest, TimeoutBoundsOnlyWholeReplies) {
  server_.Hang("POST", kChatPath);
  Config config = BaseConfig();
  // The route hangs, so a whole reply under the 100 ms timeout must fail with DeadlineExceeded.
  config.Timeout = std::chrono::milliseconds(100);
  Outcome out = Run(TextRequest("hi"), config);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(base::Is(out.err, base::DeadlineExceeded)) << out.err.Message();

  TestServer slow;
  // A 300 ms pause in the middle of the stream is longer than the 100 ms timeout, yet the streamed
  // call must succeed with "ab". The timeout therefore bounds only whole replies.
  slow.Script(
      "POST", kChatPath,
      {ScriptStep::Send(Sse(R"({"choices":[{"delta":{"content":"a"}}]})")),
       ScriptStep::Pause(std::chrono::milliseconds(300)),
       ScriptStep::Send(Sse(R"({"choices":[{"delta":{"content":"b"}}]})") + "data: [DONE]\n\n")});
  config.BaseURL = slow.BaseURL() + "/v1";
  out = Run(TextRequest("hi", true), config);
  ASSERT_FALSE(out.err) << out.err.Message();
  ASSERT_NE(out.Final(), nullptr);
  EXPECT_EQ(out.Final()->Message.TextContent(), "ab");
}

TEST_F(OpenAICompatTest, CapabilitiesAndRetries) {
  Config config = BaseConfig();
  config.ContextWindowTokens = 128000;
  // The retry wrapper must still expose the adapter's name, provider and context window through
  // dynamic_pointer_cast to the capability interfaces.
  auto llm = WithRetry(
      NewOpenAICompat("tok", config),
      RetryConfig{.Sleep = [](const base::Context&, base::Duration) { return base::Ok(); }});
  EXPECT_EQ(llm->Name(), "gpt-test");
  auto namer = std::dynamic_pointer_cast<ProviderNamer>(llm);
  auto window = std::dynamic_pointer_cast<ContextWindowReporter>(llm);
  ASSERT_NE(namer, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(namer->ProviderName(), "acme");
  EXPECT_EQ(window->ContextWindowTokens(), 128000);

  // A failure status before any event is retried; the text names the status.
  server_.Reply("POST", kChatPath, 502, "bad gateway");
  // The 502 answers the first attempt and kStopReply answers the retry. The call succeeds after
  // exactly two requests reach the server.
  ReplyWith(kStopReply);
  Outcome out = testsupport::Generate(*llm, TextRequest("hi"));
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(server_.Requests().size(), 2u);
}

}  // namespace
}  // namespace nuvrel::sdk::model::providers
