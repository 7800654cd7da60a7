/*
 * Drives the Anthropic adapter against a local TestServer and checks both the requests it sends
 * and the events it produces. The fixture's BaseConfig points the adapter at server_, Anthropic()
 * builds it with the fallback output limit, and LastRequest or LastBody read the most recently
 * recorded request. Generate from the shared test support runs a request and collects its deltas,
 * its final Response and any error into an Outcome. The tests cover output limits and thinking
 * budgets, credential headers, base URL handling, request conversion, streamed and whole reply
 * decoding, finish reasons, retries, timeouts, cancellation and decode errors.
 */
#include "sdk/model/providers/anthropic.h"
#include "sdk/model/providers/anthropic_client.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/strfmt/strfmt.h"
#include "base/testing/test_server.h"
#include "base/text/text.h"
#include "sdk/model/model.h"
#include "sdk/model/providers/minimax.h"
#include "sdk/model/providers/provider_test_support.h"
#include "sdk/model/retry.h"
#include "sdk/model/tool_input.h"

namespace nuvrel::sdk::model::providers {
namespace {

using testsupport::Generate;
using testsupport::Outcome;
using testsupport::TextRequest;

using base::testkit::RecordedRequest;
using base::testkit::ScriptStep;
using base::testkit::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every adapter request should arrive at this path, whatever suffix the configured base URL has.
constexpr char kPath[] = "/v1/messages";

// Compares JSON texts as values, ignoring key order.
nlohmann::json Plain(std::string_view text) {
  return nlohmann::json::parse(text);
}

std::string Sse(std::string_view type, std::string_view data) {
  // An SSE frame is an event line, a data line and a blank line; the blank line ends the event, so
  // frames can simply be concatenated.
  return base::Sprintf("event: %s\ndata: %s\n\n", type, data);
}

std::string Reply(std::string_view stop_reason,
                  std::string_view content = R"([{"type":"text","text":"ok"}])") {
  // A whole non-streamed reply with the given stop reason, usage of 5 input and 2 output tokens,
  // and by default a single "ok" text block.
  return base::Sprintf(
      R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-reply","content":%s,)"
      R"("stop_reason":"%s","stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":2}})",
      content, stop_reason);
}

class AnthropicTest : public ::testing::Test {
 protected:
  // Each adapter built from this config reaches this fixture's server and uses API-key auth,
  // unless a case overrides these fields.
  Config BaseConfig() const {
    Config config;
    config.Provider = "anthropic";
    config.API = std::string(kAPITypeAnthropic);
    config.Model = "claude-test";
    config.BaseURL = server_.BaseURL();
    config.Auth.Type = std::string(kAuthTypeAPIKey);
    return config;
  }

  std::shared_ptr<LLM> Anthropic(Config config, std::string token = "tok") const {
    // An empty default provider and a default limit of 0 leave the adapter with the 1024-token
    // fallback when the config gives no limit.
    return NewAnthropicWithDefaults(std::move(token), "", kAnthropicDefaultBaseURL, 0,
                                    std::move(config));
  }

  RecordedRequest LastRequest() const {
    auto requests = server_.Requests();
    // EXPECT rather than ASSERT, so a missing request gives an empty record and the test goes on
    // to report its other mismatches.
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? RecordedRequest{} : requests.back();
  }

  nlohmann::json LastBody() const { return Plain(LastRequest().body); }

  TestServer server_;
};

TEST_F(AnthropicTest, OutputLimitAndThinkingBudget) {
  struct Case {
    std::string name;
    bool minimax;
    std::string provider;
    std::int64_t config_max;
    std::int64_t request_max;
    std::int64_t budget;
    std::string effort;
    std::int64_t want_max;
    // MiniMax cases use NewMiniMax, which the expectations show defaulting to a 4096-token limit
    // and a 4096-token thinking budget.
    std::int64_t want_budget;  // 0: no "thinking" key
  };
  // Thinking needs max_tokens above the budget, so the budget is added on top
  // of the answer's allowance whenever the limit does not already exceed it.
  const Case cases[] = {
      {"anthropic default", false, "anthropic", 0, 0, 0, "", 1024, 0},
      {"minimax default thinks", true, "", 0, 0, 0, "", 4096 + 4096, 4096},
      {"request limit wins", false, "anthropic", 0, 2000, 0, "", 2000, 0},
      {"request limit wins for minimax", true, "", 0, 2000, 0, "", 2000 + 4096, 4096},
      {"config limit", false, "anthropic", 30000, 0, 0, "high", 30000, 8192},
      {"effort high", false, "anthropic", 0, 0, 0, "high", 1024 + 8192, 8192},
      {"effort medium, any case", false, "anthropic", 0, 0, 0, " Medium ", 1024 + 4096, 4096},
      {"effort low", false, "anthropic", 0, 0, 0, "low", 1024 + 1024, 1024},
      {"small budget raised", false, "anthropic", 0, 0, 500, "", 1024 + 1024, 1024},
      {"budget beats effort", false, "anthropic", 0, 0, 2048, "high", 1024 + 2048, 2048},
      {"effort none", false, "anthropic", 0, 0, 0, "none", 1024, 0},
      {"effort xhigh is unknown", false, "anthropic", 0, 0, 0, "xhigh", 1024, 0},
      {"minimax provider on the anthropic kind", false, " MiniMax ", 0, 0, 0, "none", 1024 + 4096,
       4096},
      {"minimax with a budget", true, "", 0, 0, 2048, "", 4096, 2048},
  };
  // One canned 200 reply answers every case, and only the body of the last request is checked.
  server_.Reply("POST", kPath, 200, Reply("end_turn"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = BaseConfig();
    config.Provider = c.provider;
    config.MaxOutputTok = c.config_max;
    // Worked examples from the table: "effort high" has no limit, so 1024 + 8192 = 9216. "config
    // limit" has 30000, which already exceeds the 8192 budget, so it stays at 30000. "small budget
    // raised" lifts 500 to 1024 and gets 2048. "minimax with a budget" keeps 4096 because it
    // already exceeds 2048.
    auto llm = c.minimax ? NewMiniMax("tok", config) : Anthropic(config);
    Request request = TextRequest("hi");
    // A request limit of 0 leaves Output unset, so the config limit or the fallback applies.
    if (c.request_max > 0) request.Output = OutputSpec{.MaxOutputTokens = c.request_max};
    request.Reasoning = ReasoningConfig{.BudgetTokens = c.budget, .Effort = c.effort};
    Outcome out = Generate(*llm, request);
    ASSERT_FALSE(out.err) << out.err.Message();

    nlohmann::json body = LastBody();
    EXPECT_EQ(body["model"], "claude-test");
    EXPECT_EQ(body["max_tokens"], c.want_max);
    if (c.want_budget == 0) {
      EXPECT_FALSE(body.contains("thinking"));
    } else {
      EXPECT_EQ(body["thinking"],
                Plain(base::Sprintf(R"({"type":"enabled","budget_tokens":%d})", c.want_budget)));
    }
    // A request that is not streamed sends no "stream" key at all, not "stream": false.
    EXPECT_FALSE(body.contains("stream"));
  }
}

TEST_F(AnthropicTest, CredentialHeaders) {
  struct Case {
    std::string name;
    bool minimax;
    std::string type;
    std::string header_key;
    std::string prefix;
    std::string token;
    std::map<std::string, std::string> headers;
    std::vector<std::pair<std::string, std::string>> want;  // "" value: absent
  };
  const Case cases[] = {
      {"api key",
       false,
       "api_key",
       "",
       "",
       "tok",
       {},
       {{"X-Api-Key", "tok"}, {"Authorization", ""}}},
      {"bearer",
       false,
       "bearer_token",
       "",
       "",
       "tok",
       {},
       {{"Authorization", "Bearer tok"}, {"X-Api-Key", ""}}},
      {"oauth",
       false,
       "oauth_token",
       "",
       "",
       "tok",
       {},
       {{"Authorization", "Bearer tok"}, {"X-Api-Key", ""}}},
      {"none", false, "none", "", "", "tok", {}, {{"Authorization", ""}, {"X-Api-Key", ""}}},
      {"no token", false, "api_key", "", "", "", {}, {{"Authorization", ""}, {"X-Api-Key", ""}}},
      {"other type", false, "", "", "", "tok", {}, {{"X-Api-Key", "tok"}, {"Authorization", ""}}},
      {"custom header with prefix",
       false,
       "bearer_token",
       " Api-Key ",
       " Token ",
       "tok",
       {},
       {{"Api-Key", "Token tok"}, {"Authorization", ""}, {"X-Api-Key", ""}}},
      {"custom header without prefix",
       false,
       "none",
       "api-key",
       "",
       "tok",
       {},
       {{"Api-Key", "tok"}, {"Authorization", ""}, {"X-Api-Key", ""}}},
      {"configured header replaces the credential",
       false,
       "api_key",
       "",
       "",
       "tok",
       {{"x-api-key", " other "}, {"X-Trace", "t1"}, {"X-Blank", "  "}},
       {{"X-Api-Key", "other"}, {"X-Trace", "t1"}, {"X-Blank", ""}}},
      {"minimax defaults to bearer",
       true,
       "",
       "",
       "",
       "tok",
       {},
       {{"Authorization", "Bearer tok"}, {"X-Api-Key", ""}}},
  };
  // Worked cases: " Api-Key " and " Token " are trimmed into the header "Api-Key: Token tok". Auth
  // type "none" still sends the token when a custom header key is given. An empty or unknown auth
  // type falls back to X-Api-Key. An empty token sends no credential.
  server_.Reply("POST", kPath, 200, Reply("end_turn"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = BaseConfig();
    config.Auth = AuthConfig{.Type = c.type, .HeaderKey = c.header_key, .Prefix = c.prefix};
    // Configured headers have their values trimmed and win over the credential header of the same
    // name, whatever its case; a value that is blank after trimming removes the header.
    config.Headers = c.headers;
    auto llm = c.minimax ? NewMiniMax(c.token, config) : Anthropic(config, c.token);
    Outcome out = Generate(*llm, TextRequest("hi"));
    ASSERT_FALSE(out.err) << out.err.Message();

    RecordedRequest req = LastRequest();
    EXPECT_EQ(req.path, kPath);
    // The version header is sent on every request, whatever the auth type.
    EXPECT_EQ(req.Header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(req.Header("content-type"), "application/json");
    for (const auto& [name, value] : c.want) EXPECT_EQ(req.Header(name), value) << name;
    // Each header name may appear only once, ignoring case, so the lowercase "x-api-key" from the
    // config must replace the credential's "X-Api-Key" rather than sit beside it.
    for (const auto& [name, value] : req.headers) {
      int same = 0;
      for (const auto& [other, ignored] : req.headers) same += base::EqualFold(name, other);
      EXPECT_EQ(same, 1) << "header sent twice: " << name;
    }
  }
}

TEST_F(AnthropicTest, BaseURLVersionSuffixReachesTheSameEndpoint) {
  server_.Reply("POST", kPath, 200, Reply("end_turn"));
  // Surrounding spaces, a trailing slash, and a "/v1" suffix in any case, even followed by doubled
  // slashes, must all reduce to the same /v1/messages path.
  for (std::string suffix : {"", "/", "/v1", "/v1/", "/V1//"}) {
    Config config = BaseConfig();
    config.BaseURL = "  " + server_.BaseURL() + suffix + " ";
    Outcome out = Generate(*Anthropic(config), TextRequest("hi"));
    EXPECT_FALSE(out.err) << suffix << ": " << out.err.Message();
    EXPECT_EQ(LastRequest().path, kPath) << suffix;
  }
}

Part TextPartOf(std::string text) {
  return Part{.Kind = kPartText, .Text = TextPart{text}};
}

Part ImagePart(std::string data, std::string mime, std::string kind = kMediaSourceInline) {
  return Part{.Kind = kPartMedia,
              .Media = MediaPart{.Modality = kModalityImage,
                                 .Source = MediaSource{.Kind = kind, .Data = data},
                                 .MimeType = mime}};
}

Part ReasoningOf(std::optional<std::string> text, std::string visibility, std::string token = "",
                 RawJSONMap details = {}) {
  ReasoningPart r{.VisibleText = text, .Visibility = visibility, .ProviderDetails = details};
  // The replay is tagged with the provider "other", yet the expected body below still sends the
  // trimmed token as the thinking signature.
  if (!token.empty()) r.Replay = ReplayMeta{.Provider = "other", .Kind = "k", .Token = token};
  return Part{.Kind = kPartReasoning, .Reasoning = r};
}

Part ToolUseOf(std::string id, std::string name, std::string input) {
  return Part{
      .Kind = kPartToolUse,
      .ToolUse = ToolUsePart{.ID = id, .Name = name, .Input = NormalizeToolUseInput(input)}};
}

Part ToolResultOf(std::string id, std::vector<Part> content, bool is_error) {
  return Part{
      .Kind = kPartToolResult,
      .ToolResult = ToolResultPart{.ToolUseID = id, .Content = content, .IsError = is_error}};
}

TEST_F(AnthropicTest, RequestConversion) {
  server_.Reply("POST", kPath, 200, Reply("end_turn"));
  Request request;
  // Instructions become system blocks: text that is empty or only whitespace is dropped, reasoning
  // parts are dropped, and kept text is not trimmed ("  Be brief.  ").
  request.Instructions = {TextPartOf("You are helpful."), TextPartOf(""), TextPartOf(" \n "),
                          ReasoningOf("not an instruction", kReasoningVisible),
                          TextPartOf("  Be brief.  ")};
  // The system-role message is never sent, and neither is the "narrator" message. In user turns,
  // images with empty data or a url source are dropped, along with reasoning and blank text. In
  // assistant turns, a visible thought with a token becomes thinking with a trimmed signature, and
  // redacted details become trimmed redacted_thinking data. Reasoning that has neither, reasoning
  // with a blank token, and images are dropped. A user message holding only reasoning disappears
  // entirely.
  request.Messages = {
      NewTextMessage(kRoleSystem, "never sent"),
      Message{.Role = kRoleUser,
              .Parts = {TextPartOf("Look"), ImagePart("AAAA", "image/png"),
                        ImagePart("", "image/png"), ImagePart("CCCC", "image/png", "url"),
                        ReasoningOf("user reasoning", kReasoningVisible), TextPartOf(""),
                        TextPartOf("  ")}},
      Message{.Role = kRoleAssistant,
              .Parts = {ReasoningOf("thinking...", kReasoningVisible, " sig1 "),
                        ReasoningOf(std::nullopt, kReasoningRedacted, "",
                                    {{"anthropic", R"({"data":" opaque "})"}}),
                        ReasoningOf("shown", kReasoningRedacted),
                        ReasoningOf(std::nullopt, kReasoningVisible),
                        ReasoningOf("", kReasoningVisible, "  "), TextPartOf("Calling"),
                        ImagePart("DDDD", "image/png"),
                        ToolUseOf("call_1", "read", R"( {"path":"a.txt"} )"),
                        ToolUseOf("call_2", "sh", "ls -la"), ToolUseOf("call_3", "noargs", "")}},
      Message{.Role = kRoleUser, .Parts = {ReasoningOf("only reasoning", kReasoningVisible)}},
      Message{.Role = kRoleTool,
              .Parts = {ToolResultOf(
                  "call_1", {Part{.Kind = kPartJSON, .JSON = JSONPart{R"({"ok":true})"}}}, false)}},
      Message{
          .Role = kRoleTool,
          .Parts = {ToolResultOf("call_2", {}, true),
                    ToolResultOf(
                        "call_3",
                        {Part{.Kind = kPartFileRef,
                              .FileRef =
                                  FileRefPart{.URI = " ", .FileID = "f-1", .LocalRef = " /tmp/x "}},
                         TextPartOf("done"), ImagePart("BBBB", "image/jpeg"),
                         Part{.Kind = kPartJSON, .JSON = JSONPart{""}},
                         Part{.Kind = kPartFileRef, .FileRef = FileRefPart{.URI = "  "}}},
                        false),
                    ToolResultOf("call_4",
                                 {TextPartOf(""), TextPartOf("\t"), Part{.Kind = "other"}},
                                 false)}},
      Message{.Role = "narrator", .Parts = {TextPartOf("unknown role")}},
  };
  // Tool descriptions are trimmed, and additionalProperties and $schema are stripped from a
  // schema. A missing schema, or one whose "required" is not a list, becomes {"type":"object"}.
  // The mcp tool and the nameless function are left out.
  request.Tools = {
      ToolSpec{.Kind = kToolSpecFunction,
               .Function =
                   FunctionToolSpec{
                       .Name = "read",
                       .Description = "  Read a file  ",
                       .Parameters = *base::Parse(
                           R"({"type":"object","properties":{"path":{"type":"string"}},)"
                           R"("required":["path"],"additionalProperties":false,"$schema":"x"})")}},
      ToolSpec{.Kind = kToolSpecFunction, .Function = FunctionToolSpec{.Name = "noop"}},
      ToolSpec{.Kind = kToolSpecFunction,
               .Function = FunctionToolSpec{.Name = "bad",
                                            .Parameters = *base::Parse(
                                                R"({"properties":{"a":{}},"required":"a"})")}},
      ToolSpec{.Kind = "mcp", .MCP = MCPToolSpec{.Name = "m", .Server = "s", .Tool = "t"}},
      ToolSpec{.Kind = kToolSpecFunction},
  };
  Outcome out = Generate(*Anthropic(BaseConfig()), request);
  ASSERT_FALSE(out.err) << out.err.Message();

  // Tool messages become user messages of tool_result blocks. A JSON part is sent as its text, and
  // a result with nothing usable gets the text "{}". A file reference with a blank URI falls back
  // to its trimmed LocalRef; the FileID is not used. Empty JSON parts and blank references are
  // dropped.
  const nlohmann::json want = Plain(R"({
    "model": "claude-test",
    "max_tokens": 1024,
    "system": [{"type": "text", "text": "You are helpful."},
               {"type": "text", "text": "  Be brief.  "}],
    "messages": [
      {"role": "user", "content": [
        {"type": "text", "text": "Look"},
        {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "AAAA"}}]},
      {"role": "assistant", "content": [
        {"type": "thinking", "thinking": "thinking...", "signature": "sig1"},
        {"type": "redacted_thinking", "data": "opaque"},
        {"type": "text", "text": "Calling"},
        {"type": "tool_use", "id": "call_1", "name": "read", "input": {"path": "a.txt"}},
        {"type": "tool_use", "id": "call_2", "name": "sh",
         "input": {"__nuvrel_raw_tool_input_wrapped": true, "__nuvrel_raw_tool_input": "ls -la"}},
        {"type": "tool_use", "id": "call_3", "name": "noargs", "input": {}}]},
      {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "call_1", "is_error": false,
         "content": [{"type": "text", "text": "{\"ok\":true}"}]}]},
      {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "call_2", "is_error": true,
         "content": [{"type": "text", "text": "{}"}]},
        {"type": "tool_result", "tool_use_id": "call_3", "is_error": false,
         "content": [{"type": "text", "text": "/tmp/x"},
                     {"type": "text", "text": "done"},
                     {"type": "image", "source": {"type": "base64", "media_type": "image/jpeg", "data": "BBBB"}}]},
        {"type": "tool_result", "tool_use_id": "call_4", "is_error": false,
         "content": [{"type": "text", "text": "{}"}]}]}
    ],
    "tools": [
      {"name": "read", "description": "Read a file",
       "input_schema": {"type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"]}},
      {"name": "noop", "description": "", "input_schema": {"type": "object"}},
      {"name": "bad", "description": "", "input_schema": {"type": "object"}}
    ]
  })");
  EXPECT_EQ(LastBody(), want) << "got " << LastBody().dump(2);
}

TEST_F(AnthropicTest, StreamedAnswer) {
  const std::string stream =
      Sse("message_start",
          R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
          R"("model":"claude-stream","content":[],"stop_reason":null,"stop_sequence":null,)"
          R"("usage":{"input_tokens":10,"cache_creation_input_tokens":0,"cache_read_input_tokens":3,"output_tokens":1}}})") +
      Sse("ping", R"({"type":"ping"})") +
      Sse("content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})") +
      Sse("content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me"}})") +
      Sse("content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":" think"}})") +
      Sse("content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig-abc"}})") +
      Sse("content_block_stop", R"({"type":"content_block_stop","index":0})") +
      Sse("content_block_start",
          R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})") +
      Sse("content_block_delta",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hel"}})") +
      Sse("content_block_delta",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"lo"}})") +
      Sse("content_block_stop", R"({"type":"content_block_stop","index":1})") +
      Sse("content_block_start",
          R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"read","input":{}}})") +
      Sse("content_block_delta",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})") +
      Sse("content_block_delta",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})") +
      Sse("content_block_delta",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"th\": \"a.t"}})") +
      Sse("content_block_delta",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"xt\"}"}})") +
      Sse("content_block_stop", R"({"type":"content_block_stop","index":2})") +
      Sse("message_delta",
          R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
          R"("usage":{"input_tokens":10,"cache_read_input_tokens":3,"output_tokens":42}})") +
      Sse("message_stop", R"({"type":"message_stop"})");
  // Chunk borders fall inside events and lines.
  server_.Script("POST", kPath,
                 {ScriptStep::Send(stream.substr(0, 100)),
                  ScriptStep::Send(stream.substr(100, 777)), ScriptStep::Send(stream.substr(877))});

  // The second TextRequest argument asks for a streamed answer, which the body confirms with
  // "stream": true.
  Outcome out = Generate(*Anthropic(BaseConfig()), TextRequest("read a.txt", true));
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(LastBody()["stream"], true);
  // Reasoning deltas carry no index because block 0 is omitted, while text deltas name block 1.
  // The signature arrives as a replay delta. Ping events, block stops and tool input fragments
  // produce no part_delta.
  EXPECT_THAT(
      out.DeltaJson(),
      ElementsAre(
          R"({"type":"part_delta","part_delta":{"kind":"reasoning","text_delta":"Let me"}})",
          R"({"type":"part_delta","part_delta":{"kind":"reasoning","text_delta":" think"}})",
          R"({"type":"part_delta","part_delta":{"kind":"reasoning","replay":{"provider":"anthropic","kind":"thinking_signature","token":"sig-abc"}}})",
          R"({"type":"part_delta","part_delta":{"index":1,"kind":"text","text_delta":"Hel"}})",
          R"({"type":"part_delta","part_delta":{"index":1,"kind":"text","text_delta":"lo"}})"));

  const Response* final = out.Final();
  ASSERT_NE(final, nullptr);
  // Six events: five part deltas followed by the one closing turn_done.
  EXPECT_EQ(out.events.size(), 6u);
  EXPECT_EQ(Plain(*base::Marshal(ToJson(final->Message))), Plain(R"({
    "role": "assistant",
    "parts": [
      {"kind": "reasoning", "reasoning": {"visible_text": "Let me think", "visibility": "visible",
        "replay": {"provider": "anthropic", "kind": "thinking_signature", "token": "sig-abc"}}},
      {"kind": "text", "text": {"text": "Hello"}},
      {"kind": "tool_use", "tool_use": {"id": "toolu_1", "name": "read", "input": {"path": "a.txt"}}}
    ],
    "origin": {"provider": "anthropic", "model": "claude-stream", "raw_finish_reason": "tool_use"}
  })"));
  // The tool arguments are the streamed fragments joined exactly as sent, keeping the space after
  // the colon rather than being reformatted.
  EXPECT_EQ(final->Message.ToolCalls().at(0).Args, R"({"path": "a.txt"})");
  EXPECT_TRUE(final->StepComplete);
  EXPECT_TRUE(final->TurnComplete);
  EXPECT_EQ(final->Status, kResponseStatusCompleted);
  EXPECT_EQ(final->FinishReason, kFinishReasonToolCalls);
  EXPECT_EQ(final->RawFinishReason, "tool_use");
  EXPECT_EQ(final->Model, "claude-stream");
  EXPECT_EQ(final->Provider, "anthropic");
  // Prompt tokens 10 and cached tokens 3 come from the usage, and completion tokens 42 from
  // message_delta. The total is 10 + 42 = 52, so the cache read is not counted twice.
  EXPECT_EQ(final->Usage.PromptTokens, 10);
  EXPECT_EQ(final->Usage.CachedInputTokens, 3);
  EXPECT_EQ(final->Usage.CompletionTokens, 42);
  EXPECT_EQ(final->Usage.TotalTokens, 52);
}

TEST_F(AnthropicTest, StreamedBlockStartsBlankSignaturesAndMissingUsage) {
  server_.Script(
      "POST", kPath,
      {ScriptStep::Send(
          Sse("message_start",
              R"({"type":"message_start","message":{"model":"m","content":[],"usage":{"input_tokens":9,"output_tokens":1}}})") +
          Sse("content_block_start",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"pre","signature":" s0 "}})") +
          Sse("content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"  "}})") +
          Sse("content_block_start",
              R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":"Hi"}})") +
          Sse("content_block_delta",
              R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":""}})") +
          Sse("content_block_start",
              R"({"type":"content_block_start","index":2,"content_block":{"type":"redacted_thinking","data":"zz"}})") +
          Sse("content_block_start",
              R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"t","name":"n","input":{}}})") +
          Sse("message_delta",
              R"({"type":"message_delta","delta":{"stop_reason":"weird"},"usage":{"output_tokens":5}})") +
          Sse("message_stop", R"({"type":"message_stop"})"))});

  // The blocks' starting content is reported as deltas too, not only the later delta events.
  Outcome out = Generate(*Anthropic(BaseConfig()), TextRequest("hi", true));
  ASSERT_FALSE(out.err) << out.err.Message();
  // The delta form of the start's signature " s0 " is trimmed, and the blank signature delta still
  // yields a bare reasoning delta. The empty text delta yields nothing, and so do the
  // redacted_thinking and tool_use starts.
  EXPECT_THAT(
      out.DeltaJson(),
      ElementsAre(
          R"({"type":"part_delta","part_delta":{"kind":"reasoning","text_delta":"pre","replay":{"provider":"anthropic","kind":"thinking_signature","token":"s0"}}})",
          R"({"type":"part_delta","part_delta":{"kind":"reasoning"}})",
          R"({"type":"part_delta","part_delta":{"index":1,"kind":"text","text_delta":"Hi"}})"));
  const Response* final = out.Final();
  ASSERT_NE(final, nullptr);
  // The final message keeps the signature untrimmed and concatenated: " s0 " + "  " gives " s0
  // ".
  EXPECT_EQ(Plain(*base::Marshal(ToJson(final->Message))), Plain(R"({
    "role": "assistant",
    "parts": [
      {"kind": "reasoning", "reasoning": {"visible_text": "pre", "visibility": "visible",
        "replay": {"provider": "anthropic", "kind": "thinking_signature", "token": " s0   "}}},
      {"kind": "text", "text": {"text": "Hi"}},
      {"kind": "reasoning", "reasoning": {"visibility": "redacted",
        "provider_details": {"anthropic": {"data": "zz"}}}},
      {"kind": "tool_use", "tool_use": {"id": "t", "name": "n", "input": {}}}
    ],
    "origin": {"provider": "anthropic", "model": "m", "raw_finish_reason": "weird"}
  })"));
  // An unknown stop reason maps to an empty FinishReason, while the raw value is kept.
  EXPECT_EQ(final->FinishReason, "");
  EXPECT_EQ(final->RawFinishReason, "weird");
  // PromptTokens is 0 even though message_start reported 9, because the expected counts follow the
  // message_delta usage, which gives only output_tokens; the total is 0 + 5.
  EXPECT_EQ(final->Usage.PromptTokens, 0);
  EXPECT_EQ(final->Usage.CompletionTokens, 5);
  EXPECT_EQ(final->Usage.TotalTokens, 5);
}

TEST_F(AnthropicTest, ConsumerDecliningADeltaEndsTheStream) {
  server_.Script(
      "POST", kPath,
      {ScriptStep::Send(
          Sse("message_start", R"({"type":"message_start","message":{"model":"m","content":[]}})") +
          Sse("content_block_start",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
          Sse("content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"one"}})") +
          Sse("content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"two"}})") +
          Sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"))});
  // decline_at=1 makes the consumer refuse the first item it is handed.
  Outcome out = Generate(*Anthropic(BaseConfig()), TextRequest("hi", true), /*decline_at=*/1);
  // After the refusal, the call ends without an error and without a closing turn_done, and the
  // second delta is never delivered.
  EXPECT_EQ(out.items, 1);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.Final(), nullptr);
}

TEST_F(AnthropicTest, WholeAnswer) {
  server_.Reply(
      "POST", kPath, 200,
      R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-reply","content":[)"
      R"({"type":"thinking","thinking":"hmm","signature":" s1 "},)"
      R"({"type":"redacted_thinking","data":"xyz"},)"
      R"({"type":"redacted_thinking","data":"  "},)"
      R"({"type":"thinking","thinking":"","signature":""},)"
      R"({"type":"text","text":"Answer"},)"
      R"({"type":"tool_use","id":"t1","name":"read","input":{"path":"a.txt","n":12345678901234567890}},)"
      R"({"type":"tool_use","id":"t2","name":"noargs","input":{}},)"
      R"({"type":"server_tool_use","id":"s","name":"web_search","input":{}}],)"
      R"("stop_reason":"pause_turn","stop_sequence":null,)"
      R"("usage":{"input_tokens":100,"cache_creation_input_tokens":7,"cache_read_input_tokens":40,"output_tokens":20}})");
  Config config = BaseConfig();
  config.Provider = "";
  // The blank configured provider takes the default " vendor ", which shows up trimmed as "vendor"
  // in the replay and the origin.
  auto llm = NewAnthropicWithDefaults("tok", " vendor ", kAnthropicDefaultBaseURL, 0, config);
  Outcome out = Generate(*llm, TextRequest("hi"));
  ASSERT_FALSE(out.err) << out.err.Message();
  // A whole answer produces no deltas, only the closing event.
  ASSERT_EQ(out.events.size(), 1u);
  const Response* final = out.Final();
  ASSERT_NE(final, nullptr);
  // Unlike the streamed case, the whole answer keeps the signature " s1 " untrimmed in the replay.
  // Redacted thinking with blank data has no provider_details. An empty thinking block still
  // becomes a visible reasoning part. The server_tool_use block is dropped, pause_turn maps to
  // "stop", and the 7 cache-creation tokens appear nowhere (100 + 20 = 120).
  EXPECT_EQ(Plain(*base::Marshal(ToJson(*final))), Plain(R"({
    "message": {
      "role": "assistant",
      "parts": [
        {"kind": "reasoning", "reasoning": {"visible_text": "hmm", "visibility": "visible",
          "replay": {"provider": "vendor", "kind": "thinking_signature", "token": " s1 "}}},
        {"kind": "reasoning", "reasoning": {"visibility": "redacted",
          "provider_details": {"anthropic": {"data": "xyz"}}}},
        {"kind": "reasoning", "reasoning": {"visibility": "redacted"}},
        {"kind": "reasoning", "reasoning": {"visibility": "visible"}},
        {"kind": "text", "text": {"text": "Answer"}},
        {"kind": "tool_use", "tool_use": {"id": "t1", "name": "read",
          "input": {"path": "a.txt", "n": 12345678901234567890}}},
        {"kind": "tool_use", "tool_use": {"id": "t2", "name": "noargs", "input": {}}}
      ],
      "origin": {"provider": "vendor", "model": "claude-reply", "raw_finish_reason": "pause_turn"}
    },
    "step_complete": true,
    "turn_complete": true,
    "status": "completed",
    "finish_reason": "stop",
    "raw_finish_reason": "pause_turn",
    "usage": {"prompt_tokens": 100, "cached_input_tokens": 40, "completion_tokens": 20, "total_tokens": 120},
    "model": "claude-reply",
    "provider": "vendor"
  })"));
  // The big number keeps its digits.
  EXPECT_THAT(final->Message.Parts[5].ToolUse->Input, HasSubstr("12345678901234567890"));
}

// Counts at the end of the int64 range add up as Go adds them, wrapping
// around, instead of overflowing.
TEST_F(AnthropicTest, ExtremeUsageCountsDoNotOverflow) {
  server_.Reply("POST", kPath, 200,
                R"({"model":"m","content":[],"stop_reason":"end_turn",)"
                R"("usage":{"input_tokens":9223372036854775807,"output_tokens":1}})");
  Outcome out = Generate(*Anthropic(BaseConfig()), TextRequest("hi"));
  ASSERT_FALSE(out.err) << out.err.Message();
  const Response* final = out.Final();
  ASSERT_NE(final, nullptr);
  // The total is INT64_MAX + 1, which wraps to INT64_MIN.
  EXPECT_EQ(final->Usage.PromptTokens, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(final->Usage.CompletionTokens, 1);
  EXPECT_EQ(final->Usage.TotalTokens, std::numeric_limits<std::int64_t>::min());
}

TEST_F(AnthropicTest, FinishReasons) {
  // Pairs of raw stop reason and expected FinishReason; any reason not listed, including the empty
  // one, maps to "".
  const std::pair<std::string, std::string> cases[] = {
      {"end_turn", "stop"},
      {"stop_sequence", "stop"},
      {"pause_turn", "stop"},
      {"refusal", "stop"},
      {"tool_use", "tool_calls"},
      {"max_tokens", "length"},
      {"model_context_window_exceeded", ""},
      {"", ""},
  };
  for (const auto& [stop, want] : cases) {
    // Each case gets a fresh server, so the reply for one stop reason cannot answer another case.
    TestServer server;
    server.Reply("POST", kPath, 200, Reply(stop));
    Config config = BaseConfig();
    config.BaseURL = server.BaseURL();
    Outcome out = Generate(*Anthropic(config), TextRequest("hi"));
    ASSERT_NE(out.Final(), nullptr) << stop << ": " << out.err.Message();
    EXPECT_EQ(out.Final()->FinishReason, want) << stop;
    EXPECT_EQ(out.Final()->RawFinishReason, stop);
  }
}

TEST_F(AnthropicTest, IdentityAndDefaults) {
  Config config = BaseConfig();
  config.Provider = " Custom ";
  config.ContextWindowTokens = 200000;
  auto llm = Anthropic(config);
  // Name() reports the configured model, not the provider.
  EXPECT_EQ(llm->Name(), "claude-test");
  // A configured provider is reported untrimmed.
  EXPECT_EQ(std::dynamic_pointer_cast<ProviderNamer>(llm)->ProviderName(), " Custom ");
  EXPECT_EQ(std::dynamic_pointer_cast<ContextWindowReporter>(llm)->ContextWindowTokens(), 200000);

  config.Provider = "  ";
  // For MiniMax a whitespace-only provider counts as missing and becomes "minimax", while the
  // Anthropic adapter reports the "  " as given.
  EXPECT_EQ(std::dynamic_pointer_cast<ProviderNamer>(NewMiniMax("t", config))->ProviderName(),
            "minimax");
  EXPECT_EQ(std::dynamic_pointer_cast<ProviderNamer>(Anthropic(config))->ProviderName(), "  ");

  // WithMiniMaxDefaults fills the provider, the base URL and bearer auth, but keeps an auth type
  // or base URL the config already sets.
  Config mm = WithMiniMaxDefaults(Config{.Auth = AuthConfig{.Type = "api_key"}});
  EXPECT_EQ(mm.Provider, "minimax");
  EXPECT_EQ(mm.BaseURL, kMiniMaxBaseURL);
  EXPECT_EQ(mm.Auth.Type, "api_key");
  EXPECT_EQ(WithMiniMaxDefaults(Config{}).Auth.Type, "bearer_token");
  EXPECT_EQ(WithMiniMaxDefaults(Config{.Provider = "mm", .BaseURL = "https://x"}).BaseURL,
            "https://x");
}

// Answers every request itself and records where it was sent; nothing leaves
// the process.
class RecordingClient final : public HttpClient {
 public:
  base::Result<base::Response> Do(const base::Context&, const base::Request& req) override {
    urls.push_back(req.url);
    return base::Response{.status = 200, .body = Reply("end_turn")};
  }
  base::Status Stream(const base::Context&, const base::Request& req, const base::OnHead&,
                      const base::OnChunk&) override {
    urls.push_back(req.url);
    // Only whole answers go through this client; any streamed call fails.
    return std::unexpected(base::Error::New("not scripted"));
  }
  std::vector<std::string> urls;
};

TEST_F(AnthropicTest, ConfiguredClientAndDefaultEndpoints) {
  auto client = std::make_shared<RecordingClient>();
  Config config = BaseConfig();
  config.HTTPClient = client;
  // An empty base URL takes each adapter's own default endpoint.
  config.BaseURL = "";
  ASSERT_FALSE(Generate(*Anthropic(config), TextRequest("hi")).err);
  ASSERT_FALSE(Generate(*NewMiniMax("tok", config), TextRequest("hi")).err);
  config.BaseURL = "https://proxy.example/v1/";
  // A base URL ending in "/v1/" reaches /v1/messages without the version appearing twice.
  ASSERT_FALSE(Generate(*NewMiniMax("tok", config), TextRequest("hi")).err);
  EXPECT_THAT(client->urls, ElementsAre("https://api.anthropic.com/v1/messages",
                                        "https://api.minimax.io/anthropic/v1/messages",
                                        "https://proxy.example/v1/messages"));
  // With an HTTPClient configured, no request reaches the fixture's server.
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

// Through the retry wrapper, as the factory hands the adapter out.
TEST_F(AnthropicTest, FailureStatusesAndTheRetryWrapper) {
  const std::string overloaded =
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  const std::string too_long =
      R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})";
  const std::string ok_stream =
      Sse("message_start", R"({"type":"message_start","message":{"model":"m","content":[]}})") +
      Sse("content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"fine"}})") +
      Sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
      Sse("message_stop", R"({"type":"message_stop"})");
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool stream;
    std::vector<base::Duration> want_waits;
    bool succeeds;
    std::string want_error;
  };
  using std::chrono::seconds;
  // The 529 case waits 5 seconds and the 500 cases 1 second before the successful retry. The 400
  // and 401 cases are not retried at all. A 400 whose body says the prompt is too long is wrapped
  // as a context overflow.
  const Case cases[] = {
      {"529 overloaded, streamed", 529, overloaded, true, {seconds(5)}, true, ""},
      {"500, whole answer", 500, "internal", false, {seconds(1)}, true, ""},
      {"500, streamed", 500, "", true, {seconds(1)}, true, ""},
      {"context overflow",
       400,
       too_long,
       false,
       {},
       false,
       "model: context overflow: model: http status 400 body=" + too_long},
      {"bad request", 401, "nope", true, {}, false, "model: http status 401 body=nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    // The failure is registered first and the success second; successful cases expect the retried
    // request to get the second answer.
    server.Reply("POST", kPath, c.status, c.body);
    if (c.stream) {
      server.Script("POST", kPath, {ScriptStep::Send(ok_stream)});
    } else {
      server.Reply("POST", kPath, 200, Reply("end_turn"));
    }
    Config config = BaseConfig();
    config.BaseURL = server.BaseURL();
    std::vector<base::Duration> waits;
    auto llm = WithRetry(Anthropic(config),
                         RetryConfig{.Sleep = [&](const base::Context&, base::Duration d) {
                           waits.push_back(d);
                           return base::Ok();
                         }});
    Outcome out = Generate(*llm, TextRequest("hi", c.stream));
    EXPECT_EQ(waits, c.want_waits);
    if (c.succeeds) {
      EXPECT_FALSE(out.err) << out.err.Message();
      EXPECT_NE(out.Final(), nullptr);
    } else {
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err.Message(), c.want_error);
      // Only the 400 case is expected to be a ContextOverflowError; the 401 case is a plain status
      // error.
      EXPECT_EQ(base::As<ContextOverflowError>(out.err) != nullptr, c.status == 400);
      // Failing cases must send exactly one request, which shows they were not retried.
      EXPECT_EQ(server.Requests().size(), 1u);
    }
  }
}

TEST_F(AnthropicTest, StreamedDeltasExtendTheBlockTheirIndexNames) {
  // Block 1 starts before block 0 has finished streaming.
  server_.Script(
      "POST", kPath,
      {ScriptStep::Send(
          Sse("message_start", R"({"type":"message_start","message":{"model":"m","content":[]}})") +
          Sse("content_block_start",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"a"}})") +
          Sse("content_block_start",
              R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":"X"}})") +
          Sse("content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"b"}})") +
          Sse("content_block_delta",
              R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Y"}})") +
          Sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
          Sse("message_stop", R"({"type":"message_stop"})"))});
  Outcome out = Generate(*Anthropic(BaseConfig()), TextRequest("hi", true));
  ASSERT_FALSE(out.err) << out.err.Message();
  ASSERT_NE(out.Final(), nullptr);
  // "ab" and "XY" show that each delta went to the block its index names, not to the block started
  // last.
  EXPECT_EQ(out.Final()->Message.ReasoningText(), "ab");
  EXPECT_EQ(out.Final()->Message.TextContent(), "XY");
}

TEST_F(AnthropicTest, StreamFailures) {
  const std::string start =
      Sse("message_start", R"({"type":"message_start","message":{"model":"m","content":[]}})");
  const std::string error_event = Sse(
      "error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  const std::string text_block = Sse(
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"partial"}})");
  struct Case {
    std::string name;
    std::string stream;
    std::string want_error;
    int want_deltas;
  };
  // An error event puts the whole trimmed payload into the message. A text block start counts as
  // one delta before a later failure. A stream that ends without message_stop fails even after a
  // stop reason. Decode errors use the JSON library's wording.
  const Case cases[] = {
      {"error event", start + error_event,
       R"(providers: anthropic stream error: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       0},
      {"error event after a delta", start + text_block + error_event,
       R"(providers: anthropic stream error: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       1},
      {"delta before any block",
       start +
           Sse("content_block_delta",
               R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"),
       "providers: anthropic stream: received event of type content_block_delta but there was no "
       "content block",
       0},
      {"delta to a block never started",
       start + text_block +
           Sse("content_block_delta",
               R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"x"}})"),
       "providers: anthropic stream: content block index 1 out of range (1 blocks started)", 1},
      {"stream cut before message_stop",
       start + text_block +
           Sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"),
       "providers: anthropic stream ended before the answer was complete", 1},
      {"undecodable event", start + "data: {not json\n\n",
       "invalid character 'n' looking for beginning of object key string", 0},
      {"field of the wrong type",
       start +
           Sse("content_block_start",
               R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":7}})"),
       "json: cannot unmarshal number into Go value of type string", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.Script("POST", kPath, {ScriptStep::Send(c.stream)});
    Config config = BaseConfig();
    config.BaseURL = server.BaseURL();
    Outcome out = Generate(*Anthropic(config), TextRequest("hi", true));
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.Message(), c.want_error);
    // Deltas sent before a failure stay delivered, but there is never a final response.
    EXPECT_EQ(out.DeltaJson().size(), static_cast<size_t>(c.want_deltas));
    EXPECT_EQ(out.Final(), nullptr);
  }
}

TEST_F(AnthropicTest, TimeoutBoundsOnlyWholeAnswers) {
  // The server never answers, so only the configured timeout can end the whole-answer call.
  server_.Hang("POST", kPath);
  Config config = BaseConfig();
  config.Timeout = std::chrono::milliseconds(100);
  Outcome out = Generate(*Anthropic(config), TextRequest("hi"));
  ASSERT_TRUE(out.err);
  // The 100 ms timeout turns into DeadlineExceeded for the whole answer.
  EXPECT_TRUE(base::Is(out.err, base::DeadlineExceeded)) << out.err.Message();

  TestServer slow;
  slow.Script(
      "POST", kPath,
      {ScriptStep::Send(Sse("message_start",
                            R"({"type":"message_start","message":{"model":"m","content":[]}})")),
       ScriptStep::Pause(std::chrono::milliseconds(300)),
       ScriptStep::Send(
           Sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})") +
           Sse("message_stop", R"({"type":"message_stop"})"))});
  config.BaseURL = slow.BaseURL();
  // The stream pauses for 300 ms, longer than the timeout, and still completes, so the timeout
  // does not cut streams short.
  out = Generate(*Anthropic(config), TextRequest("hi", true));
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_NE(out.Final(), nullptr);
}

TEST_F(AnthropicTest, CancelledContextEndsTheCall) {
  server_.Hang("POST", kPath);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelling before the call must end it with Canceled rather than hang on the server.
  cancel();
  Outcome out = Generate(*Anthropic(BaseConfig()), TextRequest("hi", true), 0, ctx);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(base::Is(out.err, base::Canceled)) << out.err.Message();
}

// Type errors name the kinds as Go does, also for numbers kept as their text.
TEST(AnthropicDecodeTest, TypeErrorsNameGoKinds) {
  // Each value of the wrong kind for "content" must name its JSON kind and the list type in the
  // error text.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"content":5})",
       "json: cannot unmarshal number into Go value of type []anthropic.ContentBlock"},
      {R"({"content":true})",
       "json: cannot unmarshal bool into Go value of type []anthropic.ContentBlock"},
      {R"({"content":"x"})",
       "json: cannot unmarshal string into Go value of type []anthropic.ContentBlock"},
  };
  for (const auto& [json, want] : cases) {
    auto got = ParseAnthropicMessage(json);
    ASSERT_FALSE(got) << json;
    EXPECT_EQ(got.error().Message(), want);
  }
}

}  // namespace
}  // namespace nuvrel::sdk::model::providers
