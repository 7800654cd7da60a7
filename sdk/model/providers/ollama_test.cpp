/*
 * Tests the Ollama adapter against a local TestServer. Each test stubs or scripts a reply at
 * /api/chat, runs the shared Generate helper and then checks either the recorded request body or
 * the events and error in the Outcome. Whole answers use Reply. Streamed answers use Script with
 * one ScriptStep::Send per chunk, so chunk boundaries fall exactly where a test places them.
 * Failure cases compare the full error message text, so wording changes in the adapter show up
 * here.
 */
#include "sdk/model/providers/ollama.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context/context.h"
#include "base/json/json.h"
#include "base/testing/test_server.h"
#include "sdk/model/model.h"
#include "sdk/model/providers/provider_test_support.h"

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
using ::testing::Pair;

// Every request is expected at this path, whatever suffix the configured base URL carries.
constexpr char kPath[] = "/api/chat";

// Compares JSON texts as values, ignoring key order.
nlohmann::json Plain(std::string_view text) {
  // nlohmann's default object type keeps keys sorted, so two parses of the same members compare
  // equal. Malformed text throws rather than comparing unequal.
  return nlohmann::json::parse(text);
}

// A JSON value as the records hold it.
base::Json Obj(std::string_view text) {
  // Schemas, tool parameters and tool results are held as base::Json in the request types, so test
  // literals go through this instead of Plain.
  return *base::Parse(text);
}

// Smallest successful non-streamed reply. Tests that only inspect the outgoing request use it.
constexpr char kOkAnswer[] =
    R"({"model":"llama3","message":{"role":"assistant","content":"ok"},"done":true})";

// The fixture's server_ serves tests that need a single stub. Tests that need several replies or
// statuses start their own TestServer.
class OllamaTest : public ::testing::Test {
 protected:
  // Sets only provider, API type, model and base URL, so each test adds just the setting it
  // checks.
  Config BaseConfig() const {
    Config config;
    config.Provider = "ollama";
    config.API = std::string(kAPITypeOllama);
    config.Model = "llama3";
    config.BaseURL = server_.BaseURL();
    return config;
  }

  // EXPECT_FALSE records the failure but lets the test go on. The fallback returns an empty
  // RecordedRequest instead of reading back() of an empty vector.
  RecordedRequest LastRequest() const {
    auto requests = server_.Requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? RecordedRequest{} : requests.back();
  }

  // Parses the last body as JSON, so body checks ignore key order and spacing.
  nlohmann::json LastBody() const { return Plain(LastRequest().body); }

  // Plays `lines` as the streamed answer, one chunk each, and generates.
  Outcome Streamed(std::vector<std::string> chunks, int decline_at = 0) {
    // A fresh server per call lets a test call Streamed repeatedly in a loop without earlier
    // scripts interfering. A nonzero decline_at makes the consumer stop early, as the declining
    // test checks.
    TestServer server;
    std::vector<ScriptStep> steps;
    for (std::string& chunk : chunks) steps.push_back(ScriptStep::Send(std::move(chunk)));
    // Status 200 with an NDJSON content type. Each chunk is sent as a separate write.
    server.Script("POST", kPath, std::move(steps), 200, "application/x-ndjson");
    Config config = BaseConfig();
    config.BaseURL = server.BaseURL();
    return Generate(*NewOllama(config), TextRequest("hi", /*stream=*/true), decline_at);
  }

  TestServer server_;
};

// ---------------------------------------------------------------------------
// Where requests go

TEST(OllamaBaseURLTest, DropsTrailingSlashesAndOneV1) {
  // Surrounding whitespace is trimmed and "v1" matches in any case. Only one "/v1" is removed
  // ("v1/v1" keeps one). Slashes go before the v1 check. "v10" is no v1 suffix, and blank input
  // becomes empty.
  const std::pair<std::string, std::string> cases[] = {
      {" http://127.0.0.1:11434/v1/ ", "http://127.0.0.1:11434"},
      {"http://host/V1", "http://host"},
      {"http://host/v1/v1", "http://host/v1"},
      {"http://host/api//", "http://host/api"},
      {"http://host/v10", "http://host/v10"},
      {"  ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(OllamaBaseURL(in), want) << in;
}

// Auth and custom headers are configured but neither reaches the wire. The "/V1/" suffix still
// resolves to /api/chat.
TEST_F(OllamaTest, PostsToApiChatWithoutCredentials) {
  server_.Reply("POST", kPath, 200, kOkAnswer);
  Config config = BaseConfig();
  config.BaseURL = server_.BaseURL() + "/V1/";
  config.Auth = AuthConfig{.Type = "api_key", .Token = "secret"};
  config.Headers = {{"X-Custom", "yes"}};
  ASSERT_FALSE(Generate(*NewOllama(config), TextRequest("hi")).err);
  RecordedRequest req = LastRequest();
  EXPECT_EQ(req.path, kPath);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), "");
  EXPECT_EQ(req.Header("X-Custom"), "");
}

// Both paths fail with no event and without contacting the server.
TEST_F(OllamaTest, EmptyBaseURLFailsBeforeAnything) {
  Config config = BaseConfig();
  config.BaseURL = "";
  for (bool stream : {false, true}) {
    Outcome out = Generate(*NewOllama(config), TextRequest("hi", stream));
    EXPECT_TRUE(out.err) << stream;
    EXPECT_TRUE(out.events.empty());
  }
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Request

TEST_F(OllamaTest, ThinkFormatAndLimits) {
  server_.Reply("POST", kPath, 200, kOkAnswer);
  const std::string schema = R"({"type":"object","properties":{"a":{"type":"string"}}})";
  // Each case fixes the adapter's output limit, the reasoning effort and the output spec, then
  // compares the body after removing model, messages and stream.
  struct Case {
    std::string name;
    std::int64_t adapter_limit;
    std::string effort;
    std::optional<OutputSpec> output;
    std::string want;  // the body without model, messages and stream
  };
  // "none" sends think false. Any other nonblank effort, trimmed and case-insensitive as " High "
  // and "low" show, sends think true. json or schema mode without an effort sends think false.
  // Schema mode without a schema falls back to format "json", and "text" mode adds nothing. A
  // request's MaxOutputTokens replaces the adapter limit in options.num_predict.
  const Case cases[] = {
      {"nothing", 0, "", std::nullopt, "{}"},
      {"effort none", 0, "none", std::nullopt, R"({"think":false})"},
      {"effort high with schema", 0, " High ",
       OutputSpec{.Mode = "schema", .JSONSchema = Obj(schema)},
       R"({"format":)" + schema + R"(,"think":true})"},
      {"json without effort", 0, "", OutputSpec{.Mode = "json"},
       R"({"format":"json","think":false})"},
      {"schema without members", 0, "", OutputSpec{.Mode = "schema"},
       R"({"format":"json","think":false})"},
      {"other mode", 0, "", OutputSpec{.Mode = "text"}, "{}"},
      {"adapter limit", 1000, "", std::nullopt, R"({"options":{"num_predict":1000}})"},
      {"output limit replaces it", 1000, "", OutputSpec{.MaxOutputTokens = 500},
       R"({"options":{"num_predict":500}})"},
      {"output limit alone", 0, "low", OutputSpec{.MaxOutputTokens = 500},
       R"({"think":true,"options":{"num_predict":500}})"},
  };
  for (const Case& c : cases) {
    Config config = BaseConfig();
    config.MaxOutputTok = c.adapter_limit;
    Request request = TextRequest("hi");
    // BudgetTokens is set in every case, yet no expected body holds it: the body carries no
    // budget.
    request.Reasoning = ReasoningConfig{.BudgetTokens = 2048, .Effort = c.effort};
    request.Output = c.output;
    ASSERT_FALSE(Generate(*NewOllama(config), request).err) << c.name;
    nlohmann::json body = LastBody();
    EXPECT_EQ(body["model"], "llama3");
    EXPECT_EQ(body["stream"], false);
    body.erase("model");
    body.erase("messages");
    body.erase("stream");
    EXPECT_EQ(body, Plain(c.want)) << c.name;
  }
}

TEST_F(OllamaTest, ConversationAndTools) {
  server_.Reply("POST", kPath, 200, kOkAnswer);
  Request request;
  request.Instructions = {Part{.Kind = kPartText, .Text = TextPart{.Text = "Be brief."}}};
  Message assistant =
      MessageFromAssistantParts("Reading.", "  need the file  ",
                                {ToolCall{.ID = "c1",
                                          .Name = "read",
                                          .Args = R"( {"path":"a&b","n":12345678901234567890} )",
                                          .ThoughtSignature = "sig"},
                                 ToolCall{.ID = "c2", .Name = "now", .Args = "  "}});
  assistant.Parts.push_back(
      Part{.Kind = kPartMedia,
           .Media = MediaPart{.Modality = "image",
                              .Source = MediaSource{.Kind = "inline", .Data = "QUJD"},
                              .MimeType = "image/png"}});
  Message tool;
  tool.Role = kRoleTool;
  tool.Parts.push_back(NewToolResultJSONPart("c1", "read", Obj(R"({"z":1,"a":"<x>"})"), false));
  // The expectations below show the mapping. Instructions lead as a system message, and each
  // image's data goes into "images", with blank image data dropped. Reasoning is trimmed into
  // "thinking". Tool calls lose their id and thought signature. An assistant media part is not
  // sent. A mid-conversation system message stays in place, and an empty user message is sent with
  // its role only.
  request.Messages = {
      MessageFromContentParts(
          kRoleUser, {ContentPart{.Type = "text", .Text = "look"},
                      ContentPart{.Type = "image", .MimeType = "image/png", .Data = "QUJD"},
                      ContentPart{.Type = "image", .MimeType = "image/png", .Data = "  "}}),
      assistant,
      tool,
      NewTextMessage(kRoleSystem, "Mind the tests."),
      Message{.Role = kRoleUser},
  };
  request.Tools = {
      ToolSpec{.Kind = kToolSpecFunction,
               .Function = FunctionToolSpec{.Name = "read",
                                            .Description = "Read a file",
                                            .Parameters = Obj(R"({"type":"object"})")}},
      ToolSpec{.Kind = kToolSpecFunction, .Function = FunctionToolSpec{.Name = "now"}},
  };
  ASSERT_FALSE(Generate(*NewOllama(BaseConfig()), request).err);
  EXPECT_EQ(LastBody(), Plain(R"({
    "model":"llama3",
    "messages":[
      {"role":"system","content":"Be brief."},
      {"role":"user","content":"look","images":["QUJD"]},
      {"role":"assistant","content":"Reading.","thinking":"need the file","tool_calls":[
        {"function":{"name":"read","arguments":{"path":"a&b","n":12345678901234567890}}},
        {"function":{"name":"now","arguments":{}}}]},
      {"role":"tool","content":"{\"a\":\"\\u003cx\\u003e\",\"z\":1}","tool_name":"read"},
      {"role":"system","content":"Mind the tests."},
      {"role":"user"}],
    "tools":[
      {"type":"function","function":{"name":"read","description":"Read a file",
        "parameters":{"type":"object"}}},
      {"type":"function","function":{"name":"now"}}],
    "stream":false})"));
  // The big number keeps its digits.
  EXPECT_THAT(LastRequest().body, HasSubstr("12345678901234567890"));
}

// Arguments that are not an object never fail the request. Plain text and an array become {}. A
// JSON string holding an object is unwrapped, and a fenced code block is stripped.
TEST_F(OllamaTest, ArgumentsThatAreNoObjectAreSentLeniently) {
  server_.Reply("POST", kPath, 200, kOkAnswer);
  struct Case {
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"path=a", "{}"},
      {R"("{\"path\":\"a\"}")", R"({"path":"a"})"},
      {"```json\n{\"path\":\"b\"}\n```", R"({"path":"b"})"},
      {"[1,2]", "{}"},
  };
  for (const Case& c : cases) {
    Request request = TextRequest("hi");
    // An assistant message with one tool call and no text, so the last message's first call is the
    // one checked.
    request.Messages.push_back(MessageFromToolCalls(
        kRoleAssistant, {ToolCall{.ID = "c1", .Name = "read", .Args = c.args}}, ""));
    Outcome out = Generate(*NewOllama(BaseConfig()), request);
    ASSERT_FALSE(out.err) << c.args << ": " << out.err.Message();
    EXPECT_EQ(LastBody()["messages"].back()["tool_calls"][0]["function"]["arguments"],
              Plain(c.want))
        << c.args;
  }
}

// ---------------------------------------------------------------------------
// Answers

TEST_F(OllamaTest, WholeAnswer) {
  // Text after the object is ignored, and message images do not appear in the parts. A tool call
  // whose name is blank is dropped but still uses up its position, so the next id is
  // ollama-call-2. Names are trimmed, duplicates kept and missing arguments become {}. Usage total
  // is 12 + 8 = 20, and the model is reported untrimmed.
  server_.Reply("POST", kPath, 200, R"({
    "model":" llama3:8b ","created_at":"2024-01-01T00:00:00Z",
    "message":{"role":"assistant","content":"Done.","thinking":"checked",
      "images":["QUJD"],
      "tool_calls":[
        {"function":{"name":"read","arguments":{"path":"a","n":12345678901234567890}}},
        {"function":{"name":"  ","arguments":{}}},
        {"function":{"name":" read ","arguments":{"path":"a","n":12345678901234567890}}},
        {"function":{"name":"now"}}]},
    "done":true,"done_reason":"stop","prompt_eval_count":12,"eval_count":8} trailing)");
  Outcome out = Generate(*NewOllama(BaseConfig()), TextRequest("hi"));
  ASSERT_FALSE(out.err) << out.err.Message();
  // A whole answer gives no deltas, only the single turn_done event.
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.FinalJson(), Plain(R"({
    "message":{"role":"assistant","parts":[
      {"kind":"reasoning","reasoning":{"visible_text":"checked","visibility":"visible"}},
      {"kind":"text","text":{"text":"Done."}},
      {"kind":"tool_use","tool_use":{"id":"ollama-call-0","name":"read",
        "input":{"path":"a","n":12345678901234567890}}},
      {"kind":"tool_use","tool_use":{"id":"ollama-call-2","name":"read",
        "input":{"path":"a","n":12345678901234567890}}},
      {"kind":"tool_use","tool_use":{"id":"ollama-call-3","name":"now","input":{}}}]},
    "step_complete":true,"turn_complete":true,"status":"completed",
    "usage":{"prompt_tokens":12,"completion_tokens":8,"total_tokens":20},
    "model":" llama3:8b ","provider":"ollama"})"));
}

TEST_F(OllamaTest, WholeAnswerFailures) {
  // Decode errors pass through as their own messages. A 400 whose body mentions the context window
  // becomes a ContextOverflowError wrapping the status error. Status bodies are trimmed, so " boom
  // " shows as "boom". No case yields any event.
  const std::string overflow = R"({"error":"the input is too long for the context window"})";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;
    bool overflow;
  };
  const Case cases[] = {
      {"empty body", 200, "", "EOF", false},
      {"cut-off body", 200, R"({"model":"x",)", "unexpected EOF", false},
      {"wrong type", 200, R"({"model":7})",
       "json: cannot unmarshal number into Go value of type string", false},
      {"tool calls that are no list", 200, R"({"message":{"tool_calls":7}})",
       "json: cannot unmarshal number into Go value of type []providers.ollamaToolCall", false},
      {"overflow", 400, overflow,
       "model: context overflow: model: http status 400 body=" + overflow, true},
      {"server error", 500, " boom ", "model: http status 500 body=boom", false},
  };
  for (const Case& c : cases) {
    // Each case needs its own status and body, so each gets its own server.
    TestServer server;
    server.Reply("POST", kPath, c.status, c.body);
    Config config = BaseConfig();
    config.BaseURL = server.BaseURL();
    Outcome out = Generate(*NewOllama(config), TextRequest("hi"));
    EXPECT_EQ(out.err.Message(), c.want) << c.name;
    EXPECT_EQ(base::As<ContextOverflowError>(out.err) != nullptr, c.overflow) << c.name;
    EXPECT_TRUE(out.events.empty()) << c.name;
  }
}

TEST_F(OllamaTest, StreamedAnswer) {
  // Values are read one after another regardless of line breaks. Two objects share one line, one
  // is split across chunks, one spans lines and blank lines are skipped. Empty thinking or content
  // produces no delta. Deltas are joined into one reasoning part and one text part. Reading
  // continues after done. The last counts given (10 and 4) win, for a total of 14, and the model
  // is the last one given.
  Outcome out = Streamed({
      R"({"model":"llama3","message":{"role":"assistant","thinking":"Let me ","content":""},"done":false})"
      "\n",
      R"({"model":"  ","message":{"role":"assistant","thinking":"think.","content":"Hel"},"done":false})"
      "\n",
      // Two objects on one line, then one cut by a chunk boundary.
      R"({"message":{"content":"lo"}} {"message":{"content":" "}})"
      "\n{\"message\":{\"con",
      "tent\":\"there\"},\"prompt_eval_count\":3}\n",
      // An object written over several lines.
      "{\"message\":\n{\"content\":\"!\"}}\n\n",
      R"({"model":"llama3:latest","message":{"content":""},"done":true,"prompt_eval_count":10,"eval_count":4})"
      "\n",
      // After "done", still read; without counts, the last counts stay.
      R"({"message":{"content":" More."},"done":true})",
  });
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_THAT(out.DeltaPairs(),
              ElementsAre(Pair("reasoning", "Let me "), Pair("reasoning", "think."),
                          Pair("text", "Hel"), Pair("text", "lo"), Pair("text", " "),
                          Pair("text", "there"), Pair("text", "!"), Pair("text", " More.")));
  EXPECT_EQ(out.FinalJson(), Plain(R"({
    "message":{"role":"assistant","parts":[
      {"kind":"reasoning","reasoning":{"visible_text":"Let me think.","visibility":"visible"}},
      {"kind":"text","text":{"text":"Hello there! More."}}]},
    "step_complete":true,"turn_complete":true,"status":"completed",
    "usage":{"prompt_tokens":10,"completion_tokens":4,"total_tokens":14},
    "model":"llama3:latest","provider":"ollama"})"));
}

// Counts at the ends of the int64 range add up as Go adds them, wrapping
// around, instead of overflowing.
TEST_F(OllamaTest, ExtremeCountsDoNotOverflow) {
  // Whole answer: int64 max plus 1 wraps to int64 min. Streamed below: int64 min plus -1 wraps to
  // int64 max.
  server_.Reply("POST", kPath, 200,
                R"({"message":{"content":"a"},"prompt_eval_count":9223372036854775807,)"
                R"("eval_count":1})");
  Outcome whole = Generate(*NewOllama(BaseConfig()), TextRequest("hi"));
  ASSERT_FALSE(whole.err) << whole.err.Message();
  ASSERT_NE(whole.Final(), nullptr);
  EXPECT_EQ(whole.Final()->Usage.PromptTokens, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(whole.Final()->Usage.TotalTokens, std::numeric_limits<std::int64_t>::min());

  Outcome streamed = Streamed({
      R"({"message":{"content":"a"},"prompt_eval_count":-9223372036854775808,"eval_count":-1,)"
      R"("done":true})"
      "\n",
  });
  ASSERT_FALSE(streamed.err) << streamed.err.Message();
  ASSERT_NE(streamed.Final(), nullptr);
  EXPECT_EQ(streamed.Final()->Usage.PromptTokens, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(streamed.Final()->Usage.CompletionTokens, -1);
  EXPECT_EQ(streamed.Final()->Usage.TotalTokens, std::numeric_limits<std::int64_t>::max());
}

// Each object numbers its calls from 0; across the answer the calls must stay
// apart, each with an id of its own.
TEST_F(OllamaTest, StreamedToolCallsStayDistinct) {
  // Ids come from one counter over the whole answer, not per object. The blank-named call in the
  // third object takes position 2 and is dropped, so grep gets 3 and now gets 4. Tool calls
  // produce no deltas, and with no counts anywhere usage is empty.
  Outcome out = Streamed({
      R"({"message":{"tool_calls":[{"function":{"name":"read","arguments":{"path":"a"}}}]}})"
      "\n",
      R"({"message":{"tool_calls":[{"function":{"name":"read","arguments":{"path":"b"}}}]}})"
      "\n",
      R"({"message":{"tool_calls":[{"function":{"name":" ","arguments":{}}},)"
      R"({"function":{"name":"grep","arguments":{"q":"x"}}},{"function":{"name":"now"}}]}})"
      "\n",
      R"({"done":true})",
  });
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_THAT(out.DeltaPairs(), IsEmpty());
  EXPECT_EQ(out.FinalJson()["message"], Plain(R"({"role":"assistant","parts":[
    {"kind":"tool_use","tool_use":{"id":"ollama-call-0","name":"read","input":{"path":"a"}}},
    {"kind":"tool_use","tool_use":{"id":"ollama-call-1","name":"read","input":{"path":"b"}}},
    {"kind":"tool_use","tool_use":{"id":"ollama-call-3","name":"grep","input":{"q":"x"}}},
    {"kind":"tool_use","tool_use":{"id":"ollama-call-4","name":"now","input":{}}}]})"));
  EXPECT_EQ(out.FinalJson()["usage"], Plain("{}"));
}

TEST_F(OllamaTest, StreamEndings) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::pair<std::string, std::string>> deltas;
    std::string err;  // empty: ends with turn_done
  };
  const std::string hello = R"({"message":{"content":"hi"}})";
  // Only a done object ends cleanly; a stream that ends without one is incomplete. An error line
  // stops reading, so the hello after it gives no delta. An error object with a numeric code is
  // reported as that HTTP status. Malformed, cut-off or non-object values surface their decode
  // message.
  const Case cases[] = {
      {"done only",
       {"\n"
        R"({"done":true})"
        "\n"},
       {},
       ""},
      {"empty body", {}, {}, "model: stream ended before the answer was complete"},
      {"blank lines only", {"\n \n"}, {}, "model: stream ended before the answer was complete"},
      {"ends without done",
       {hello + "\n"},
       {{"text", "hi"}},
       "model: stream ended before the answer was complete"},
      {"error line",
       {hello + "\n",
        R"({"error":"model 'x' not found"})"
        "\n",
        hello + "\n"},
       {{"text", "hi"}},
       R"(model: stream error: {"error":"model 'x' not found"})"},
      {"error with a status",
       {R"({"error":{"code":503,"message":"loading"}})"},
       {},
       R"(model: http status 503 body={"error":{"code":503,"message":"loading"}})"},
      {"malformed object",
       {hello + "\n", "{\"message\":}\n", hello + "\n"},
       {{"text", "hi"}},
       "invalid character '}' looking for beginning of value"},
      {"cut off",
       {hello + "\n", R"({"message":{"content":"h)"},
       {{"text", "hi"}},
       "unexpected EOF"},
      {"not an object",
       {hello + "\n[1]\n"},
       {{"text", "hi"}},
       "json: cannot unmarshal array into Go value of type providers.ollamaChatResponse"},
  };
  for (const Case& c : cases) {
    Outcome out = Streamed(c.chunks);
    // Deltas already delivered before a failure stay delivered; a failure only withholds the final
    // event.
    EXPECT_EQ(out.DeltaPairs(), c.deltas) << c.name;
    if (c.err.empty()) {
      ASSERT_FALSE(out.err) << c.name << ": " << out.err.Message();
      // A clean ending with no content still gives an assistant message holding just its role.
      EXPECT_EQ(out.FinalJson()["message"], Plain(R"({"role":"assistant"})")) << c.name;
    } else {
      EXPECT_EQ(out.err.Message(), c.err) << c.name;
      EXPECT_EQ(out.Final(), nullptr) << c.name;
    }
  }
}

TEST_F(OllamaTest, ObjectsCutAcrossLines) {
  // The escaped quote and the brace inside the string do not end the first object, so its text is
  // h"}. The last object is split right after "message":, and its rest adds done true.
  Outcome cut =
      Streamed({"{\"message\":\n", "{\"content\":\n\"h\\\"}\"}}\n",
                "{\"message\":{\"content\":\"i\"}} {\"message\":\n", "{}, \"done\": true}\n"});
  ASSERT_FALSE(cut.err) << cut.err.Message();
  EXPECT_EQ(cut.DeltaPairs(),
            (std::vector<std::pair<std::string, std::string>>{{"text", "h\"}"}, {"text", "i"}}));

  // Text that never closes is bounded like one line, however it is cut.
  std::string endless = "{\"message\":{\"content\":[";
  // About three million "1,\n" pieces leave an array that never closes. The size limit counts the
  // whole unfinished value, so the newlines inside it do not reset the count.
  for (int i = 0; i < 3'000'000; ++i) endless += "1,\n";
  Outcome unbounded = Streamed({std::move(endless)});
  EXPECT_EQ(unbounded.err.Message(), "bufio.Scanner: token too long");
}

TEST_F(OllamaTest, StreamedFailureStatusAndDeclining) {
  // A streamed request with a 404 reports the status and body without parsing any lines.
  server_.Script("POST", kPath, {ScriptStep::Send("model \"x\" not found")}, 404);
  Outcome failed = Generate(*NewOllama(BaseConfig()), TextRequest("hi", true));
  EXPECT_EQ(failed.err.Message(), "model: http status 404 body=model \"x\" not found");

  const std::string both = R"({"message":{"thinking":"a","content":"b"}})"
                           "\n";
  // Each line yields two deltas, reasoning "a" then text "b". Declining after the first or second
  // ends the call with exactly that many items, no error and no final event.
  for (int decline_at : {1, 2}) {
    Outcome out = Streamed({both, both}, decline_at);
    EXPECT_EQ(out.items, decline_at);
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.Final(), nullptr);
  }
}

TEST_F(OllamaTest, TimeoutBoundsOnlyWholeAnswers) {
  using namespace std::chrono_literals;
  // A 200ms timeout: the hung whole request ends with DeadlineExceeded. The streamed request
  // paused for 400ms still completes, so the timeout does not bound streams.
  Config config = BaseConfig();
  config.Timeout = 200ms;
  server_.Hang("POST", kPath);
  Outcome whole = Generate(*NewOllama(config), TextRequest("hi"));
  EXPECT_TRUE(base::Is(whole.err, base::DeadlineExceeded)) << whole.err.Message();

  TestServer slow;
  slow.Script(
      "POST", kPath,
      {ScriptStep::Pause(400ms), ScriptStep::Send(R"({"message":{"content":"late"},"done":true})")},
      200, "application/x-ndjson");
  config.BaseURL = slow.BaseURL();
  Outcome streamed = Generate(*NewOllama(config), TextRequest("hi", true));
  ASSERT_FALSE(streamed.err) << streamed.err.Message();
  EXPECT_THAT(streamed.DeltaPairs(), ElementsAre(Pair("text", "late")));
}

TEST_F(OllamaTest, Identity) {
  // Name reports the model, the provider name comes back untrimmed and the context window is taken
  // from the config.
  Config config = BaseConfig();
  config.Provider = " local ";
  config.ContextWindowTokens = 8192;
  auto llm = NewOllama(config);
  EXPECT_EQ(llm->Name(), "llama3");
  EXPECT_EQ(std::dynamic_pointer_cast<ProviderNamer>(llm)->ProviderName(), " local ");
  EXPECT_EQ(std::dynamic_pointer_cast<ContextWindowReporter>(llm)->ContextWindowTokens(), 8192);
}

}  // namespace
}  // namespace nuvrel::sdk::model::providers
