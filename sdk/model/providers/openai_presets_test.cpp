/*
 * Checks the presets end to end: each case builds an adapter against a local TestServer that
 * answers with a fixed chat reply, sends one fixed history and compares the exact JSON body of the
 * last captured POST plus its bearer header. Expected bodies are built from string-literal macros
 * for three history shapes: the DeepSeek one, the one for toggle-only presets, and the plain one
 * sent when reasoning is stripped. A second test calls the effort normalizer and model check
 * directly with edge-case inputs.
 */
#include "sdk/model/providers/openai_presets.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/testing/test_server.h"
#include "sdk/model/model.h"
#include "sdk/model/providers/provider_test_support.h"

namespace nuvrel::sdk::model::providers {
namespace {

using base::testkit::TestServer;
using testsupport::AssistantMessage;
using testsupport::kChatPath;
using testsupport::ToolResultMessage;

using Constructor = std::shared_ptr<LLM> (*)(std::string, Config);

// The history every case sends: a question, an answer with reasoning, a tool
// call without reasoning, its result and a final answer without reasoning.
Request History(std::string effort, std::optional<OutputSpec> output) {
  // The tool-call message has empty text and reasoning, and the last answer has text but no
  // reasoning. This lets each expected body show which empty reasoning_content fields a preset
  // adds.
  Request request;
  request.Messages = {
      NewTextMessage(kRoleUser, "q"),
      AssistantMessage("a", "r"),
      AssistantMessage("", "", {ToolCall{.ID = "c1", .Name = "t", .Args = "{}"}}),
      ToolResultMessage("c1", "t", *base::Parse(R"({"ok":true})")),
      AssistantMessage("done", ""),
  };
  // Effort is passed raw, so cases with spaces or capitals exercise the presets' own trimming and
  // lowering.
  request.Reasoning.Effort = std::move(effort);
  request.Output = std::move(output);
  return request;
}

// These macros are literal fragments joined by adjacent-literal concatenation; each expected body
// must match byte for byte, key order included.
#define USER R"({"role":"user","content":[{"type":"text","text":"q"}]})"
// CALL ends with the brace closing an assistant object opened by the preceding fragment, so it
// only fits right after an unclosed assistant message.
#define CALL \
  R"("tool_calls":[{"id":"c1","type":"function","function":{"name":"t","arguments":"{}"}}]})"
#define RESULT R"({"role":"tool","content":"{\"ok\":true}","tool_call_id":"c1"})"
// Every assistant message carries reasoning_content, empty when it had none.
#define DEEPSEEK_HISTORY                                                                   \
  R"("messages":[)" USER R"(,{"role":"assistant","content":"a","reasoning_content":"r"},)" \
  R"({"role":"assistant","reasoning_content":"",)" CALL "," RESULT                         \
  R"(,{"role":"assistant","content":"done","reasoning_content":""}])"
// Reasoning, and the empty one of tool-call messages, but nothing on other
// assistant messages without reasoning.
#define TOGGLE_HISTORY                                                                     \
  R"("messages":[)" USER R"(,{"role":"assistant","content":"a","reasoning_content":"r"},)" \
  R"({"role":"assistant","reasoning_content":"",)" CALL "," RESULT                         \
  R"(,{"role":"assistant","content":"done"}])"
// No reasoning_content anywhere, not even the earlier "r": this is what DeepSeek sends when
// thinking is off or the model lacks it.
#define PLAIN_HISTORY                                                                       \
  R"("messages":[)" USER R"(,{"role":"assistant","content":"a"},{"role":"assistant",)" CALL \
  "," RESULT R"(,{"role":"assistant","content":"done"}])"

// Cases cover both edges of the DeepSeek clamp, case and space handling of effort, and schema
// output becoming json_object for every preset.
TEST(OpenAIPresetsTest, RequestBodies) {
  struct Case {
    std::string name;
    Constructor preset;
    std::string model;
    std::string effort;
    // Copied into Config::MaxOutputTok; 0 leaves it unset, which only DeepSeek turns into 32768
    // while the other presets send no max_tokens.
    std::int64_t config_max = 0;
    // Request-level output spec; the "caps a huge requested limit" case shows a per-request limit
    // also passes through DeepSeek's ceiling.
    std::optional<OutputSpec> output{};
    std::string want;
  };
  // Asks for schema output; every preset sends response_format json_object instead, without the
  // schema.
  const OutputSpec schema{.Mode = "schema", .JSONSchema = *base::Parse(R"({"type":"object"})")};
  // The first case checks that the model string goes to the wire untrimmed while still matching as
  // a thinking model after trimming.
  const Case cases[] = {
      {"deepseek thinking model in any case, no effort", NewDeepSeek, " DeepSeek-V4-Pro ", "", 0,
       std::nullopt,
       R"({"model":" DeepSeek-V4-Pro ",)" DEEPSEEK_HISTORY
       R"(,"stream":false,"max_tokens":32768,"reasoning_effort":"high","thinking":{"type":"enabled"}})"},
      {"deepseek xhigh is max", NewDeepSeek, "deepseek-v4-flash", " XHigh ", 0, std::nullopt,
       R"({"model":"deepseek-v4-flash",)" DEEPSEEK_HISTORY
       R"(,"stream":false,"max_tokens":32768,"reasoning_effort":"max","thinking":{"type":"enabled"}})"},
      {"deepseek low is high", NewDeepSeek, "deepseek-v4-pro", "low", 0, std::nullopt,
       R"({"model":"deepseek-v4-pro",)" DEEPSEEK_HISTORY
       R"(,"stream":false,"max_tokens":32768,"reasoning_effort":"high","thinking":{"type":"enabled"}})"},
      {"deepseek thinking on raises a small limit", NewDeepSeek, "deepseek-v4-pro", "max", 4096,
       std::nullopt,
       R"({"model":"deepseek-v4-pro",)" DEEPSEEK_HISTORY
       R"(,"stream":false,"max_tokens":32768,"reasoning_effort":"max","thinking":{"type":"enabled"}})"},
      {"deepseek thinking on caps a huge limit", NewDeepSeek, "deepseek-v4-pro", "high", 1000000,
       std::nullopt,
       R"({"model":"deepseek-v4-pro",)" DEEPSEEK_HISTORY
       R"(,"stream":false,"max_tokens":393216,"reasoning_effort":"high","thinking":{"type":"enabled"}})"},
      {"deepseek effort none switches thinking off", NewDeepSeek, "deepseek-v4-pro", "None", 4096,
       std::nullopt,
       R"({"model":"deepseek-v4-pro",)" PLAIN_HISTORY
       R"(,"stream":false,"max_tokens":4096,"thinking":{"type":"disabled"}})"},
      {"deepseek other model", NewDeepSeek, "deepseek-chat", "high", 0, std::nullopt,
       R"({"model":"deepseek-chat",)" PLAIN_HISTORY R"(,"stream":false,"max_tokens":32768})"},
      {"deepseek other model keeps a small limit", NewDeepSeek, "deepseek-chat", "", 4096,
       std::nullopt,
       R"({"model":"deepseek-chat",)" PLAIN_HISTORY R"(,"stream":false,"max_tokens":4096})"},
      {"deepseek other model caps a huge limit", NewDeepSeek, "deepseek-chat", "", 1000000,
       std::nullopt,
       R"({"model":"deepseek-chat",)" PLAIN_HISTORY R"(,"stream":false,"max_tokens":393216})"},
      {"deepseek caps a huge requested limit", NewDeepSeek, "deepseek-chat", "", 0,
       OutputSpec{.MaxOutputTokens = 1000000},
       R"({"model":"deepseek-chat",)" PLAIN_HISTORY R"(,"stream":false,"max_tokens":393216})"},
      {"deepseek schema output", NewDeepSeek, "deepseek-chat", "", 0, schema,
       R"({"model":"deepseek-chat",)" PLAIN_HISTORY
       R"(,"stream":false,"max_tokens":32768,"response_format":{"type":"json_object"}})"},
      {"mimo no effort sends no switch", NewMimo, "mimo-v2-pro", "  ", 0, std::nullopt,
       R"({"model":"mimo-v2-pro",)" TOGGLE_HISTORY R"(,"stream":false})"},
      {"mimo none", NewMimo, "mimo-v2-pro", "none", 0, std::nullopt,
       R"({"model":"mimo-v2-pro",)" TOGGLE_HISTORY
       R"(,"stream":false,"thinking":{"type":"disabled"}})"},
      {"mimo medium", NewMimo, "mimo-v2-pro", " Medium ", 2048, std::nullopt,
       R"({"model":"mimo-v2-pro",)" TOGGLE_HISTORY
       R"(,"stream":false,"max_tokens":2048,"thinking":{"type":"enabled"}})"},
      {"mimo schema output", NewMimo, "mimo-v2-pro", "", 0, schema,
       R"({"model":"mimo-v2-pro",)" TOGGLE_HISTORY
       R"(,"stream":false,"response_format":{"type":"json_object"}})"},
      {"volcengine no effort is auto", NewVolcengine, "doubao-seed-2.0-pro", "", 0, std::nullopt,
       R"({"model":"doubao-seed-2.0-pro",)" TOGGLE_HISTORY
       R"(,"stream":false,"thinking":{"type":"auto"}})"},
      {"volcengine none", NewVolcengine, "doubao-seed-2.0-pro", "NONE", 0, std::nullopt,
       R"({"model":"doubao-seed-2.0-pro",)" TOGGLE_HISTORY
       R"(,"stream":false,"thinking":{"type":"disabled"}})"},
      {"volcengine high keeps the limit", NewVolcengine, "doubao-seed-2.0-pro", "high", 1000000,
       std::nullopt,
       R"({"model":"doubao-seed-2.0-pro",)" TOGGLE_HISTORY
       R"(,"stream":false,"max_tokens":1000000,"thinking":{"type":"enabled"}})"},
      {"volcengine schema output", NewVolcengine, "doubao-seed-2.0-pro", "", 0, schema,
       R"({"model":"doubao-seed-2.0-pro",)" TOGGLE_HISTORY
       R"(,"stream":false,"response_format":{"type":"json_object"},"thinking":{"type":"auto"}})"},
      {"volcengine coding plan no effort is auto", NewVolcengineCodingPlan, "doubao-seed-code", "",
       0, std::nullopt,
       R"({"model":"doubao-seed-code",)" TOGGLE_HISTORY
       R"(,"stream":false,"thinking":{"type":"auto"}})"},
      {"volcengine coding plan schema output", NewVolcengineCodingPlan, "doubao-seed-code", "low",
       0, schema,
       R"({"model":"doubao-seed-code",)" TOGGLE_HISTORY
       R"(,"stream":false,"response_format":{"type":"json_object"},"thinking":{"type":"enabled"}})"},
  };
  // One server serves all cases; captured requests accumulate, which is why only the last one is
  // compared.
  TestServer server;
  // A minimal non-streamed reply, enough for Generate to finish without error so the body can be
  // inspected.
  server.Reply("POST", kChatPath, 200,
               R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.Provider = "p";
    config.Model = c.model;
    // The chat request from this base must land on kChatPath, or the reply above would not match.
    config.BaseURL = server.BaseURL() + "/v1/";
    config.MaxOutputTok = c.config_max;
    // The token "tok" passed here is checked below as the Authorization bearer value.
    auto llm = c.preset("tok", config);
    testsupport::Outcome out = testsupport::Generate(*llm, History(c.effort, c.output));
    // ASSERT stops the whole test at the first failing case, and SCOPED_TRACE names it.
    ASSERT_FALSE(out.err) << out.err.Message();
    auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    // A plain string comparison, so spacing, key order and omitted fields all count.
    EXPECT_EQ(requests.back().body, c.want);
    EXPECT_EQ(requests.back().Header("Authorization"), "Bearer tok");
  }
}

TEST(OpenAIPresetsTest, DeepSeekEffortsAndModels) {
  // "very high" with a space is not an alias and falls to "high", unlike "very_high" and
  // "VeryHigh".
  const std::pair<std::string, std::string> efforts[] = {
      {"", "high"},       {"none", "none"},      {" NONE ", "none"},   {"max", "max"},
      {"xhigh", "max"},   {"VeryHigh", "max"},   {"very_high", "max"}, {"minimal", "high"},
      {"medium", "high"}, {"very high", "high"},
  };
  for (const auto& [effort, want] : efforts) {
    EXPECT_EQ(NormalizeDeepSeekReasoningEffort(effort), want) << effort;
  }
  EXPECT_TRUE(DeepSeekModelSupportsThinking(" DEEPSEEK-V4-FLASH "));
  EXPECT_TRUE(DeepSeekModelSupportsThinking("deepseek-v4-pro"));
  // Only the two exact ids count; a dated variant or another DeepSeek model is rejected.
  EXPECT_FALSE(DeepSeekModelSupportsThinking("deepseek-v4-pro-0501"));
  EXPECT_FALSE(DeepSeekModelSupportsThinking("deepseek-reasoner"));
}

}  // namespace
}  // namespace nuvrel::sdk::model::providers
