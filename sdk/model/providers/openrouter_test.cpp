/*
 * Tests the OpenRouter adapter end to end against a scripted local HTTP server. It covers model id
 * normalisation, the exact JSON body built from a Config and a Request, which routing settings are
 * dropped when they clean to nothing, and how streamed and whole replies become one assistant
 * message. It also covers retry behaviour under WithRetry and failures reported inside a stream.
 * The fixture's BaseConfig points the adapter at the fixture's server, Run drives a new adapter to
 * the end through testsupport::Generate, and LastBody reads what the server last received.
 * Table-driven tests start a TestServer per case and repoint BaseURL at it, so replies queued for
 * one case never reach another.
 */
#include "sdk/model/providers/openrouter.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/testing/test_server.h"
#include "sdk/model/model.h"
#include "sdk/model/providers/provider_test_support.h"
#include "sdk/model/retry.h"

namespace nuvrel::sdk::model::providers {
namespace {

using base::testkit::ScriptStep;
using base::testkit::TestServer;
using ::testing::ElementsAre;
using testsupport::AssistantMessage;
using testsupport::kChatPath;
using testsupport::MessageJson;
using testsupport::Outcome;
using testsupport::SseStream;
using testsupport::TextRequest;

// Dereferences the parse result without checking it, so it is only meant for literals that are
// known to be valid JSON.
base::Json ParseJ(std::string_view text) {
  return *base::Parse(text);
}

class OpenRouterTest : public ::testing::Test {
 protected:
  // The id keeps its "openrouter/" prefix so tests can see it stripped in the request body while
  // the final Response still reports it unchanged. BaseURL ends in "/v1" because kChatPath is
  // "/v1/chat/completions".
  Config BaseConfig() const {
    Config config;
    config.Provider = "openrouter";
    config.API = std::string(kAPITypeOpenRouter);
    config.Model = "openrouter/anthropic/claude-sonnet-4";
    config.BaseURL = server_.BaseURL() + "/v1";
    return config;
  }

  // Each call builds a fresh adapter with token "tok", which the request-body test expects back as
  // "Bearer tok".
  Outcome Run(Request request, Config config) {
    return testsupport::Generate(*NewOpenRouter("tok", std::move(config)), std::move(request));
  }

  // Returning "" when nothing arrived lets the caller's comparison still run and fail with a
  // readable diff, next to the EXPECT that reports the missing request.
  std::string LastBody() const {
    auto requests = server_.Requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? "" : requests.back().body;
  }

  TestServer server_;
};

// A minimal whole reply that finishes with "stop" and the text "ok". It is used where only the
// request matters, and as the successful second reply in the retry test.
constexpr char kRouterStopReply[] =
    R"({"model":"m","choices":[{"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";

// The prefix is stripped in any case, but only when a vendor/model follows it. The router's own
// ids such as "openrouter/auto", a bare "openrouter/" and look-alikes such as "openrouterx/" stay
// whole. Blanks are trimmed, including the blank after the prefix, so " google/..." becomes
// "google/...".
TEST(OpenRouterModelIDTest, Normalisation) {
  const std::pair<std::string, std::string> cases[] = {
      {"openrouter/anthropic/claude-sonnet-4", "anthropic/claude-sonnet-4"},
      {"OpenRouter/Anthropic/Claude-Sonnet-4", "Anthropic/Claude-Sonnet-4"},
      {"  openrouter/ google/gemini-2.5-pro  ", "google/gemini-2.5-pro"},
      {"openrouter/auto", "openrouter/auto"},
      {"OPENROUTER/auto", "OPENROUTER/auto"},
      {"openrouter/", "openrouter/"},
      {"anthropic/claude-sonnet-4", "anthropic/claude-sonnet-4"},
      {"openrouterx/a/b", "openrouterx/a/b"},
      {"gpt-4o", "gpt-4o"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [id, want] : cases) {
    EXPECT_EQ(NormalizeOpenRouterModelID(id), want) << id;
  }
  // Three inputs give two ids: the blank entry is dropped and the order of the rest is kept.
  EXPECT_THAT(NormalizeOpenRouterModelIDs({" openrouter/openai/gpt-4o ", "  ", "openrouter/auto"}),
              ElementsAre("openai/gpt-4o", "openrouter/auto"));
  EXPECT_TRUE(NormalizeOpenRouterModelIDs({" ", ""}).empty());
}

// The expected body pins every cleaning step. The blank Models entry is dropped and Route is
// trimmed. Provider keys are trimmed, the blank key is removed and the keys come out in key order.
// The blank transform and the plugin whose only key is blank are dropped. The earlier turn's
// "secret reasoning" is not sent, and " medium " is trimmed and appears both as reasoning_effort
// and reasoning.effort.
TEST_F(OpenRouterTest, RequestBodyWithRoutingSettings) {
  // The stream holds only "[DONE]": this test checks the request, and Stream=true is what makes
  // the body ask for stream_options.include_usage.
  server_.Script("POST", kChatPath, {ScriptStep::Send(SseStream({}))});
  Config config = BaseConfig();
  config.MaxOutputTok = 2048;
  config.OpenRouter = OpenRouterConfig{
      .Models = {" openrouter/openai/gpt-4o ", "  ", "google/gemini-2.5-pro"},
      .Route = " fallback ",
      .Provider = ParseJ(R"({"order":["anthropic","openai"]," allow_fallbacks ":false,"  ":1})"),
      .Transforms = {"middle-out", " "},
      .Plugins = {ParseJ(R"({"id":"web","max_results":3})"), ParseJ(R"({" ":1})")},
  };
  // The header is read back below under the spelling "Http-Referer".
  config.Headers = {{"HTTP-Referer", "https://example.test"}};
  Request request;
  request.Instructions.push_back(NewTextMessage(kRoleSystem, "sys").Parts.front());
  request.Messages = {NewTextMessage(kRoleUser, "q"), AssistantMessage("a", "secret reasoning"),
                      NewTextMessage(kRoleUser, "next")};
  request.Reasoning.Effort = " medium ";
  request.Output = OutputSpec{
      .Mode = "schema",
      .JSONSchema = ParseJ(R"({"type":"object","additionalProperties":false,"properties":{}})")};
  request.Stream = true;

  Outcome out = Run(request, config);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(
      LastBody(),
      R"({"model":"anthropic/claude-sonnet-4","models":["openai/gpt-4o","google/gemini-2.5-pro"],)"
      R"("route":"fallback","messages":[{"role":"system","content":"sys"},)"
      R"({"role":"user","content":[{"type":"text","text":"q"}]},{"role":"assistant","content":"a"},)"
      R"({"role":"user","content":[{"type":"text","text":"next"}]}],)"
      R"("stream":true,"stream_options":{"include_usage":true},"max_tokens":2048,)"
      R"("response_format":{"type":"json_schema","json_schema":{"name":"nuvrel_output","strict":true,)"
      R"("schema":{"additionalProperties":false,"properties":{},"type":"object"}}},)"
      R"("reasoning_effort":"medium","reasoning":{"effort":"medium"},)"
      R"("transforms":["middle-out"],"provider":{"allow_fallbacks":false,"order":["anthropic","openai"]},)"
      R"("plugins":[{"id":"web","max_results":3}]})");
  auto requests = server_.Requests();
  EXPECT_EQ(requests.back().Header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests.back().Header("Http-Referer"), "https://example.test");
}

// A blank Model leaves out the "model" key entirely. Route, Provider, Transforms and Plugins all
// clean to empty and are omitted, and with no MaxOutputTok there is no max_tokens. Only "models"
// and an explicit "stream":false remain.
TEST_F(OpenRouterTest, EmptyRoutingSettingsAreLeftOut) {
  server_.Reply("POST", kChatPath, 200, kRouterStopReply);
  Config config = BaseConfig();
  config.Model = "  ";
  config.OpenRouter = OpenRouterConfig{.Models = {"openrouter/auto"},
                                       .Route = "  ",
                                       .Provider = ParseJ("{}"),
                                       .Transforms = {" ", ""},
                                       .Plugins = {ParseJ(R"({"  ":"x"})"), ParseJ("{}")}};
  Outcome out = Run(TextRequest("hi"), config);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(LastBody(), R"({"models":["openrouter/auto"],"messages":[{"role":"user","content":)"
                        R"([{"type":"text","text":"hi"}]}],"stream":false})");
}

// In each delta a non-blank "reasoning" wins over "reasoning_content". A blank "reasoning" falls
// back to "reasoning_content", and a delta where both are blank (" " and "\n") emits nothing. The
// "system" role in the first delta does not change the assistant role, and the usage-only chunk
// with empty choices supplies the totals.
TEST_F(OpenRouterTest, StreamedReasoningKeysAndRole) {
  server_.Script(
      "POST", kChatPath,
      {ScriptStep::Send(SseStream({
          R"({"choices":[{"delta":{"role":"system","reasoning":"from reasoning ","reasoning_content":"ignored"}}]})",
          R"({"choices":[{"delta":{"reasoning":"  ","reasoning_content":"from content"}}]})",
          R"({"choices":[{"delta":{"reasoning":" ","reasoning_content":"\n"}}]})",
          R"({"choices":[{"delta":{"reasoning":null,"content":"answer","tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})",
          R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":2,"total_tokens":9}})",
      }))});
  Outcome out = Run(TextRequest("hi", true), BaseConfig());
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_THAT(out.Deltas(),
              ElementsAre("reasoning:from reasoning ", "reasoning:from content", "text:answer"));
  const Response* final = out.Final();
  ASSERT_NE(final, nullptr);
  // The final message joins the two reasoning deltas into one part, keeping the trailing space:
  // "from reasoning " + "from content".
  EXPECT_EQ(
      MessageJson(final->Message),
      R"({"role":"assistant","parts":[)"
      R"({"kind":"reasoning","reasoning":{"visible_text":"from reasoning from content","visibility":"visible"}},)"
      R"({"kind":"text","text":{"text":"answer"}},)"
      R"({"kind":"tool_use","tool_use":{"id":"c","name":"f","input":{}}}]})");
  EXPECT_EQ(final->FinishReason, "tool_calls");
  EXPECT_EQ(final->Usage.TotalTokens, 9);
  // The final response reports the configured, unnormalised id rather than the id sent in the
  // body.
  EXPECT_EQ(final->Model, "openrouter/anthropic/claude-sonnet-4");
  EXPECT_EQ(final->Provider, "openrouter");
}

TEST_F(OpenRouterTest, WholeReply) {
  struct Case {
    std::string name;
    std::string reply;
    std::string want_message;
    std::string want_error;
  };
  // Reasoning is preferred over reasoning_content, and a "user" role in the reply still yields an
  // assistant message. A blank reasoning falls back to reasoning_content, a non-string reasoning
  // fails decoding, and null choices is an error rather than an empty message.
  const Case cases[] = {
      {"reasoning under its own key, another role ignored",
       R"({"model":"anthropic/claude","choices":[{"message":{"role":"user","content":"hi",)"
       R"("reasoning":"why","reasoning_content":"not this"}}]})",
       R"({"role":"assistant","parts":[{"kind":"reasoning","reasoning":{"visible_text":"why","visibility":"visible"}},)"
       R"({"kind":"text","text":{"text":"hi"}}]})",
       ""},
      {"reasoning_content when reasoning is blank",
       R"({"choices":[{"message":{"reasoning":" ","reasoning_content":"this"}}]})",
       R"({"role":"assistant","parts":[{"kind":"reasoning","reasoning":{"visible_text":"this","visibility":"visible"}}]})",
       ""},
      {"reasoning of the wrong type", R"({"choices":[{"message":{"reasoning":{"text":"x"}}}]})", "",
       "json: cannot unmarshal object into Go value of type string"},
      {"no choices", R"({"model":"m","choices":null})", "", "model: empty choices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.Reply("POST", kChatPath, 200, c.reply);
    Config config = BaseConfig();
    config.BaseURL = server.BaseURL() + "/v1";
    Outcome out = Run(TextRequest("hi"), config);
    if (!c.want_error.empty()) {
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err.Message(), c.want_error);
      continue;
    }
    ASSERT_FALSE(out.err) << out.err.Message();
    ASSERT_NE(out.Final(), nullptr);
    EXPECT_EQ(MessageJson(out.Final()->Message), c.want_message);
  }
}

// Sleep is injected so the waits are recorded instead of slept. Each server gets the failing reply
// first and the successful one second, so a retried call is answered by the second.
TEST_F(OpenRouterTest, RateLimitIsRetriedAndOverflowIsNot) {
  constexpr char kOverflow[] =
      R"({"error":{"code":400,"message":"This endpoint's maximum context length is 200000 tokens."}})";
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool stream;
    std::vector<base::Duration> want_waits;
    bool succeeds;
  };
  using std::chrono::seconds;
  // A 429 is retried once after 5 seconds, streamed or not, and the second request succeeds. A 400
  // whose message speaks of the maximum context length becomes a ContextOverflowError and is not
  // retried: no waits and exactly one request.
  const Case cases[] = {
      {"429, whole reply",
       429,
       R"({"error":{"message":"Rate limit exceeded"}})",
       false,
       {seconds(5)},
       true},
      {"429, streamed", 429, "", true, {seconds(5)}, true},
      {"context overflow", 400, kOverflow, false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.Reply("POST", kChatPath, c.status, c.body);
    if (c.stream) {
      server.Script("POST", kChatPath,
                    {ScriptStep::Send(SseStream({R"({"choices":[{"delta":{"content":"ok"}}]})"}))});
    } else {
      server.Reply("POST", kChatPath, 200, kRouterStopReply);
    }
    Config config = BaseConfig();
    config.BaseURL = server.BaseURL() + "/v1";
    std::vector<base::Duration> waits;
    auto llm = WithRetry(NewOpenRouter("tok", config),
                         RetryConfig{.Sleep = [&](const base::Context&, base::Duration d) {
                           waits.push_back(d);
                           return base::Ok();
                         }});
    Outcome out = testsupport::Generate(*llm, TextRequest("hi", c.stream));
    EXPECT_EQ(waits, c.want_waits);
    if (c.succeeds) {
      ASSERT_FALSE(out.err) << out.err.Message();
      ASSERT_NE(out.Final(), nullptr);
      EXPECT_EQ(out.Final()->Message.TextContent(), "ok");
      EXPECT_EQ(server.Requests().size(), 2u);
    } else {
      ASSERT_TRUE(out.err);
      EXPECT_NE(base::As<ContextOverflowError>(out.err), nullptr);
      // The overflow error wraps the HTTP status error, whose text carries the reply body
      // verbatim.
      EXPECT_EQ(out.err.Message(),
                std::string("model: context overflow: model: http status 400 body=") + kOverflow);
      EXPECT_EQ(server.Requests().size(), 1u);
    }
  }
}

// OpenRouter reports a provider failing mid-answer as an error chunk whose
// choice finishes with "error", or with that finish reason alone.
TEST_F(OpenRouterTest, FailuresInsideTheStreamEndTheCall) {
  // Each stream first delivers the text "a", so the cases check that deltas before the failure
  // still reach the caller while no turn-done event does.
  const std::string delta = R"({"choices":[{"delta":{"content":"a"}}]})";
  const std::string error_chunk =
      R"({"error":{"code":502,"message":"Provider returned error"},)"
      R"("choices":[{"delta":{"content":""},"finish_reason":"error"}]})";
  const std::string finish_error = R"({"choices":[{"delta":{},"finish_reason":"error"}]})";
  struct Case {
    std::string name;
    std::string chunk;
    std::string want_error;
  };
  // A chunk with its own "error" object is reported as an HTTP status error using that object's
  // code (502), with the chunk as the body. A bare finish_reason of "error" becomes a stream error
  // that carries the chunk.
  const Case cases[] = {
      {"error chunk", error_chunk, "model: http status 502 body=" + error_chunk},
      {"finish reason error alone", finish_error, "model: stream error: " + finish_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.Script("POST", kChatPath, {ScriptStep::Send(SseStream({delta, c.chunk}))});
    Config config = BaseConfig();
    config.BaseURL = server.BaseURL() + "/v1";
    Outcome out = Run(TextRequest("hi", true), config);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.Message(), c.want_error);
    EXPECT_THAT(out.Deltas(), ElementsAre("text:a"));
    EXPECT_EQ(out.Final(), nullptr);
  }
}

}  // namespace
}  // namespace nuvrel::sdk::model::providers
