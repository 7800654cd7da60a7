/*
 * Tests the Gemini adapter end to end. Most cases build an LLM with NewGemini from a Config and
 * run it through testsupport::Generate. They then check the requests that reached the fixture's
 * local TestServer, or the ones captured by RecordingClient, which answers in process. Cases that
 * script a new reply each iteration start their own TestServer and point config.BaseURL at it.
 * Free-standing tests call the helpers directly: URL splitting, version recognition, image and
 * signature decoding, call merging and answer decoding. Bodies are compared as parsed JSON, so key
 * order never decides a result.
 */
#include "sdk/model/providers/gemini.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context/context.h"
#include "base/encoding/base64.h"
#include "base/json/json.h"
#include "base/strfmt/strfmt.h"
#include "base/testing/test_server.h"
#include "sdk/model/model.h"
#include "sdk/model/providers/gemini_client.h"
#include "sdk/model/providers/provider_test_support.h"
#include "sdk/model/retry.h"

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

// A bare model name, so the client itself adds the "models/" collection.
constexpr char kModel[] = "gemini-2.5-flash";
// BaseConfig's server address has no path, so no version is split off and the default "v1beta"
// appears here.
constexpr char kPath[] = "/v1beta/models/gemini-2.5-flash:generateContent";
// No "?alt=sse" here: the TestServer keeps the query apart, and StreamedAnswer checks it as
// LastRequest().query.
constexpr char kStreamPath[] = "/v1beta/models/gemini-2.5-flash:streamGenerateContent";

// Compares JSON texts as values, ignoring key order.
nlohmann::json Plain(std::string_view text) {
  // nlohmann's parse throws on malformed text, so a body that is not JSON ends the test with an
  // exception rather than a value mismatch.
  return nlohmann::json::parse(text);
}

// A JSON value as the records hold it.
base::Json Obj(std::string_view text) {
  // The result is dereferenced without a check, so callers pass only well-formed JSON literals.
  return *base::Parse(text);
}

// One event; the JSON is put on one line.
std::string Sse(std::string_view data) {
  // An event is one "data:" line closed by a blank line. Newlines inside the raw literals would
  // otherwise start lines without the prefix.
  std::string line(data);
  std::erase(line, '\n');
  return base::Sprintf("data: %s\r\n\r\n", line);
}

// The smallest accepted whole answer: one text candidate and no finish reason. Whole answers
// succeed without one; only streams demand it.
constexpr char kOkAnswer[] =
    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"ok"}]}}]})";

// Builds a replayed assistant turn holding tool calls and optional text, as the history tests send
// back.
Message AssistantWithCalls(std::vector<ToolCall> calls, std::string text = "") {
  return MessageFromToolCalls(kRoleAssistant, calls, text);
}

// result_json goes through Obj, so it must be well-formed JSON.
Message ToolResult(std::string id, std::string name, std::string result_json) {
  Message message;
  message.Role = kRoleTool;
  message.Parts.push_back(NewToolResultJSONPart(id, name, Obj(result_json), false));
  return message;
}

// Answers every request itself and records it; nothing leaves the process.
class RecordingClient final : public HttpClient {
 public:
  // Answers every whole request with 200 and kOkAnswer whatever its URL, so URL and header tests
  // need no route.
  base::Result<base::Response> Do(const base::Context&, const base::Request& req) override {
    requests.push_back(req);
    return base::Response{.status = 200, .body = kOkAnswer};
  }
  // Records and then fails. Streamed calls through this client are only used to capture the URL,
  // and their outcome is ignored.
  base::Status Stream(const base::Context&, const base::Request& req, const base::OnHead&,
                      const base::OnChunk&) override {
    requests.push_back(req);
    return std::unexpected(base::Error::New("not scripted"));
  }
  // Requests in the order they were sent; the tests read it only after Generate returns.
  std::vector<base::Request> requests;
};

class GeminiTest : public ::testing::Test {
 protected:
  // Provider "google" is what the final event's "provider" field and ProviderName report back.
  Config BaseConfig() const {
    Config config;
    config.Provider = "google";
    config.API = std::string(kAPITypeGemini);
    config.Model = kModel;
    config.BaseURL = server_.BaseURL();
    return config;
  }

  // "key-1" is the value tests expect in the x-goog-api-key header. An empty token makes
  // GeminiClient::New fail.
  std::shared_ptr<LLM> Gemini(Config config, std::string token = "key-1") const {
    return NewGemini(std::move(token), std::move(config));
  }

  // EXPECT_FALSE records the failure and goes on, so an empty RecordedRequest is returned instead
  // of reading past an empty vector.
  RecordedRequest LastRequest() const {
    auto requests = server_.Requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? RecordedRequest{} : requests.back();
  }

  nlohmann::json LastBody() const { return Plain(LastRequest().body); }

  // Replies registered for one route are served in registration order:
  // RetryWrapperRetriesServerErrors registers 503 then 200 and expects the second request to
  // succeed.
  TestServer server_;
};

// ---------------------------------------------------------------------------
// Where requests go

TEST(GeminiHTTPOptionsTest, SplitsVersionFromBaseURL) {
  struct Case {
    std::string in;
    std::string base;
    std::string version;
  };
  // Traced cases. In "v1.5" the dot fails the version check, so the URL stays whole. "
  // .../V1Alpha2// " is trimmed, loses its trailing slashes and keeps the version's own case. A
  // query stays with the base while the last path segment becomes the version. A URL without a
  // scheme is still split. "%zz" is not a valid escape, so that URL is kept whole, its "v1"
  // included.
  const Case cases[] = {
      {"https://proxy.example/proxy/v1beta/", "https://proxy.example/proxy", "v1beta"},
      {"https://proxy.example/proxy/v1.5", "https://proxy.example/proxy/v1.5", ""},
      {"", "", ""},
      {"   ", "", ""},
      {" https://h.example/V1Alpha2// ", "https://h.example", "V1Alpha2"},
      {"https://h.example/v1", "https://h.example", "v1"},
      {"https://h.example", "https://h.example", ""},
      {"https://h.example/api/", "https://h.example/api", ""},
      {"https://h.example/p/v1beta?key=k", "https://h.example/p?key=k", "v1beta"},
      {"http://127.0.0.1:8080/v2", "http://127.0.0.1:8080", "v2"},
      {"proxy.example/v1beta", "proxy.example", "v1beta"},
      // Not a URL: kept whole.
      {"https://h.example/%zz/v1", "https://h.example/%zz/v1", ""},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(SplitGeminiBaseURL(c.in), Pair(c.base, c.version)) << c.in;
  }
}

TEST(GeminiHTTPOptionsTest, RecognisesAPIVersions) {
  // Accepted: several digits ("v10"), a signed number after the stage ("v1beta-2", "v1beta+2"),
  // and padding around the segment (" v3 ").
  for (const char* yes : {"v1", "v1beta", "v1alpha", "v1beta1", "v2alpha3", "V1BETA", "v10",
                          "v1alphabeta", "v1beta-2", "v1beta+2", " v3 "}) {
    EXPECT_TRUE(LooksLikeGeminiAPIVersion(yes)) << yes;
  }
  // Rejected: a sign without digits, two signs, no digits after "v" ("vbeta"), a leading digit,
  // and an over-long twenty-digit suffix, while short suffixes pass.
  for (const char* no : {"", "v", "version", "v1.5", "v1gamma", "beta1", "v1beta+", "v1beta+-1",
                         "1v", "v1beta99999999999999999999", "vbeta"}) {
    EXPECT_FALSE(LooksLikeGeminiAPIVersion(no)) << no;
  }
}

// The configured path ends in "/v1alpha/", so the split gives base ".../proxy" and version
// "v1alpha", and the reply route rebuilds both. The token overrides a configured X-Goog-Api-Key. A
// bearer Auth setting adds no Authorization header, because the key travels only in
// x-goog-api-key.
TEST_F(GeminiTest, SendsToSplitBaseURLWithKeyAndHeaders) {
  server_.Reply("POST", "/proxy/v1alpha/models/gemini-2.5-flash:generateContent", 200, kOkAnswer);
  Config config = BaseConfig();
  config.BaseURL = server_.BaseURL() + "/proxy/v1alpha/";
  config.Headers = {{"x-custom", "yes"}, {"X-Goog-Api-Key", "configured"}};
  config.Auth =
      AuthConfig{.Type = "bearer_token", .HeaderKey = "Authorization", .Prefix = "Bearer"};
  Outcome out = Generate(*Gemini(config), TextRequest("hi"));
  ASSERT_FALSE(out.err) << out.err.Message();
  RecordedRequest req = LastRequest();
  EXPECT_EQ(req.Header("x-goog-api-key"), "key-1");
  EXPECT_EQ(req.Header("X-Custom"), "yes");
  EXPECT_EQ(req.Header("Authorization"), "");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
}

// An empty BaseURL selects the public endpoint. The injected RecordingClient keeps every request
// in process, which the last check on server_ confirms.
TEST_F(GeminiTest, DefaultEndpointAndExactHeaders) {
  auto client = std::make_shared<RecordingClient>();
  Config config = BaseConfig();
  config.BaseURL = "";
  config.HTTPClient = client;
  config.Headers = {{"x-custom", " padded "}, {"  ", "dropped"}, {"x-goog-api-key", "configured"}};
  ASSERT_FALSE(Generate(*Gemini(config), TextRequest("hi")).err);
  // An explicit "models/" prefix is not doubled, as the second URL shows.
  config.Model = "models/gemini-3-pro";
  ASSERT_FALSE(Generate(*Gemini(config), TextRequest("hi")).err);
  // Its result is ignored: RecordingClient's Stream always fails, and only the recorded URL with
  // "?alt=sse" matters.
  Generate(*Gemini(config), TextRequest("hi", /*stream=*/true));

  ASSERT_EQ(client->requests.size(), 3u);
  // The prefix up to the version is the default base URL joined with the default version.
  EXPECT_EQ(
      client->requests[0].url,
      "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(client->requests[1].url,
            "https://generativelanguage.googleapis.com/v1beta/models/gemini-3-pro:generateContent");
  EXPECT_EQ(client->requests[2].url,
            "https://generativelanguage.googleapis.com/v1beta/models/"
            "gemini-3-pro:streamGenerateContent?alt=sse");
  // Values go out as configured; the key replaces a configured header of its name.
  EXPECT_THAT(client->requests[0].headers,
              ElementsAre(Pair("Content-Type", "application/json"), Pair("X-Custom", " padded "),
                          Pair("x-goog-api-key", "key-1")));
  // ElementsAre pins count and order to exactly three headers. The blank-named header is dropped,
  // " padded " keeps its spaces, and the configured key header gives way to one entry carrying the
  // token.
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

// A name gets "models/" unless it already starts with "models/" or "tunedModels/". The rest is
// escaped as one segment: '/' becomes %2F, '?' %3F, '#' %23, ' ' %20 and '%' %25, while '.' and
// '=' stay. So "models/../../admin" keeps its collection and sends "..%2F..%2Fadmin", with the
// dots held inside one segment.
TEST_F(GeminiTest, ModelNameStaysOneSegmentOfThePath) {
  struct Case {
    std::string model;
    std::string path;  // after the version, before ":generateContent"
  };
  const std::vector<Case> cases = {
      {"gemini-2.5-flash", "models/gemini-2.5-flash"},
      {"models/gemini-3-pro", "models/gemini-3-pro"},
      {"tunedModels/my-tune-7", "tunedModels/my-tune-7"},
      {"../../admin", "models/..%2F..%2Fadmin"},
      {"models/../../admin", "models/..%2F..%2Fadmin"},
      {"x?key=stolen#", "models/x%3Fkey=stolen%23"},
      {"a/b c", "models/a%2Fb%20c"},
      {"100%", "models/100%25"},
  };
  // One client serves all cases, so requests.back() is always the current case's request.
  auto client = std::make_shared<RecordingClient>();
  Config config = BaseConfig();
  config.BaseURL = "https://example.test/v1beta";
  config.HTTPClient = client;
  for (const Case& c : cases) {
    config.Model = c.model;
    ASSERT_FALSE(Generate(*Gemini(config), TextRequest("hi")).err) << c.model;
    EXPECT_EQ(client->requests.back().url,
              "https://example.test/v1beta/" + c.path + ":generateContent")
        << c.model;
  }
}

// With Auth "none" and an empty token, construction fails. Both the whole and the streamed path
// return that error with no events, and nothing reaches the server.
TEST_F(GeminiTest, MissingKeyFailsEveryCallBeforeSending) {
  Config config = BaseConfig();
  config.Auth.Type = "none";
  for (bool stream : {false, true}) {
    Outcome out = Generate(*Gemini(config, ""), TextRequest("hi", stream));
    EXPECT_TRUE(out.err);
    EXPECT_TRUE(out.events.empty());
  }
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Request

TEST_F(GeminiTest, ThinkingSettingsByModelVersion) {
  struct Case {
    std::string model;
    std::string effort;
    std::int64_t budget;
    std::string want;  // thinkingConfig, or "null" for none
  };
  // Traced rules. 2.5 and 1.5 models send thinkingBudget. An explicit budget wins when effort is
  // empty or "auto", and "auto" with no budget gives 4096. A named effort overrides the budget:
  // minimal 512, low 1024, medium 4096, high and xhigh 8192. Gemini 3 and unrecognised names
  // ("my-model", "gemini-exp-1206") send an upper-case thinkingLevel instead, with xhigh capped at
  // HIGH and "none" sending MINIMAL without thoughts. For those models a bare budget sends
  // nothing. Effort is matched trimmed and in any case.
  const Case cases[] = {
      {"gemini-2.5-pro", "none", 0, R"({"includeThoughts":false,"thinkingBudget":0})"},
      {"gemini-2.5-pro", "auto", 3000, R"({"includeThoughts":true,"thinkingBudget":3000})"},
      {"gemini-2.5-pro", "", 3000, R"({"includeThoughts":true,"thinkingBudget":3000})"},
      {"gemini-2.5-pro", "auto", 0, R"({"includeThoughts":true,"thinkingBudget":4096})"},
      {"gemini-2.5-pro", "", 0, "null"},
      {"gemini-2.5-flash", "minimal", 3000, R"({"includeThoughts":true,"thinkingBudget":512})"},
      {"gemini-2.5-flash", " Low ", 0, R"({"includeThoughts":true,"thinkingBudget":1024})"},
      {"gemini-2.5-flash", "medium", 0, R"({"includeThoughts":true,"thinkingBudget":4096})"},
      {"gemini-2.5-flash", "HIGH", 0, R"({"includeThoughts":true,"thinkingBudget":8192})"},
      {"gemini-1.5-pro", "xhigh", 0, R"({"includeThoughts":true,"thinkingBudget":8192})"},
      {"gemini-3-pro-preview", "high", 0, R"({"includeThoughts":true,"thinkingLevel":"HIGH"})"},
      {"gemini-3-pro-preview", "xhigh", 0, R"({"includeThoughts":true,"thinkingLevel":"HIGH"})"},
      {"gemini-3-pro-preview", "medium", 0, R"({"includeThoughts":true,"thinkingLevel":"MEDIUM"})"},
      {"gemini-3-pro-preview", "low", 0, R"({"includeThoughts":true,"thinkingLevel":"LOW"})"},
      {"gemini-3-pro-preview", "minimal", 0,
       R"({"includeThoughts":true,"thinkingLevel":"MINIMAL"})"},
      {"models/gemini-3-pro-preview", "none", 0,
       R"({"includeThoughts":false,"thinkingLevel":"MINIMAL"})"},
      {"gemini-3-pro-preview", "", 3000, "null"},
      {"gemini-3-pro-preview", "auto", 3000, "null"},
      {"my-model", "low", 0, R"({"includeThoughts":true,"thinkingLevel":"LOW"})"},
      {"gemini-exp-1206", "high", 0, R"({"includeThoughts":true,"thinkingLevel":"HIGH"})"},
  };
  for (const Case& c : cases) {
    // A fresh client per case, so requests[0] is this case's only request.
    auto client = std::make_shared<RecordingClient>();
    Config config = BaseConfig();
    config.Model = c.model;
    config.HTTPClient = client;
    Request request = TextRequest("hi");
    request.Reasoning = ReasoningConfig{.BudgetTokens = c.budget, .Effort = c.effort};
    ASSERT_FALSE(Generate(*Gemini(config), std::move(request)).err);
    ASSERT_EQ(client->requests.size(), 1u);
    nlohmann::json body = Plain(client->requests[0].body);
    // A missing generationConfig and a missing thinkingConfig both become JSON null, which is what
    // "null" in want parses to.
    nlohmann::json got = body.contains("generationConfig")
                             ? body["generationConfig"].value("thinkingConfig", nlohmann::json())
                             : nlohmann::json();
    EXPECT_EQ(got, Plain(c.want)) << c.model << " effort=" << c.effort << " budget=" << c.budget;
  }
}

TEST_F(GeminiTest, ToolsOutputAndLimits) {
  server_.Reply("POST", kPath, 200, kOkAnswer);
  Config config = BaseConfig();
  // The adapter-wide output limit, used whenever the request's OutputSpec sets none.
  config.MaxOutputTok = 1000;

  // The adapter's limit, tools in order; a tool without parameters sends none.
  Request request = TextRequest("hi");
  // All function tools go into one functionDeclarations entry, in order, with their schema under
  // parametersJsonSchema. The "mcp" tool is skipped, and "now" without parameters carries no
  // schema key.
  request.Tools = {
      ToolSpec{.Kind = kToolSpecFunction,
               .Function =
                   FunctionToolSpec{.Name = "read",
                                    .Description = "Read a file",
                                    .Parameters = Obj(
                                        R"({"type":"object","properties":{"path":{"type":"string"}},
                                          "required":["path"]})")}},
      ToolSpec{.Kind = "mcp", .MCP = MCPToolSpec{.Name = "ignored"}},
      ToolSpec{.Kind = kToolSpecFunction, .Function = FunctionToolSpec{.Name = "now"}},
  };
  ASSERT_FALSE(Generate(*Gemini(config), request).err);
  EXPECT_EQ(LastBody()["tools"], Plain(R"([{"functionDeclarations":[
    {"name":"read","description":"Read a file","parametersJsonSchema":
      {"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}},
    {"name":"now"}]}])"));
  EXPECT_EQ(LastBody()["generationConfig"], Plain(R"({"maxOutputTokens":1000})"));

  struct Case {
    std::string name;
    std::optional<OutputSpec> output;
    std::string want;  // generationConfig
  };
  // Traced rules. The OutputSpec's own limit of 50 replaces 1000, and json and schema modes add
  // the JSON mime type. The schema is cut down: types are upper-cased, and an unknown type becomes
  // TYPE_UNSPECIFIED. A type list becomes an empty schema. Enums keep only non-blank strings,
  // trimmed, and required keeps only strings. additionalProperties is dropped, and so are
  // properties that are empty or not objects. Schema mode without a schema sends only the mime
  // type.
  const Case cases[] = {
      {"json mode and own limit", OutputSpec{.Mode = "json", .MaxOutputTokens = 50},
       R"({"maxOutputTokens":50,"responseMimeType":"application/json"})"},
      {"schema subset", OutputSpec{.Mode = "schema", .JSONSchema = Obj(R"({
         "type":"object","description":"answer","additionalProperties":false,
         "properties":{
           "kind":{"type":"string","enum":["a"," b ",3,""]},
           "tags":{"type":"array","items":{"type":"string"}},
           "any":{"type":["string","null"]},
           "n":{"type":"Integer"},
           "odd":{"type":"tuple"},
           "empty":{},
           "bad":"string"},
         "required":["kind",7]})")},
       R"({"maxOutputTokens":1000,"responseMimeType":"application/json","responseSchema":{
         "type":"OBJECT","description":"answer","required":["kind"],
         "properties":{
           "kind":{"type":"STRING","enum":["a","b"]},
           "tags":{"type":"ARRAY","items":{"type":"STRING"}},
           "any":{},
           "n":{"type":"INTEGER"},
           "odd":{"type":"TYPE_UNSPECIFIED"}}}})"},
      {"schema without schema", OutputSpec{.Mode = "schema"},
       R"({"maxOutputTokens":1000,"responseMimeType":"application/json"})"},
      {"free text", OutputSpec{.Mode = "", .MaxOutputTokens = 0}, R"({"maxOutputTokens":1000})"},
  };
  for (const Case& c : cases) {
    Request r = TextRequest("hi");
    r.Output = c.output;
    ASSERT_FALSE(Generate(*Gemini(config), r).err) << c.name;
    EXPECT_EQ(LastBody()["generationConfig"], Plain(c.want)) << c.name;
  }

  // Nothing at all: no generation settings, no tools.
  config.MaxOutputTok = 0;
  ASSERT_FALSE(Generate(*Gemini(config), TextRequest("hi")).err);
  EXPECT_EQ(LastBody(), Plain(R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"));
}

TEST_F(GeminiTest, ConversationBecomesContents) {
  server_.Reply("POST", kPath, 200, kOkAnswer);
  // The expected data: standard base64 of the bytes that the URL-safe, unpadded text below decodes
  // to.
  const std::string png = base::Base64StdEncode(std::string("\xfb\xff\x00", 3));
  Request request;
  // Instructions and system messages are trimmed, joined by a blank line and moved to
  // systemInstruction. A blank system message adds nothing.
  request.Instructions = {Part{.Kind = kPartText, .Text = TextPart{.Text = "  Be brief. "}}};
  // Traced rules. An empty user message still sends one empty text part. Assistant text is trimmed
  // and its reasoning is not sent. A message holding only reasoning and a message with an unknown
  // role are left out. Consecutive user messages stay separate entries.
  request.Messages = {
      NewTextMessage(kRoleSystem, " Workspace: /w "),
      NewTextMessage(kRoleSystem, "   "),
      MessageFromContentParts(
          kRoleUser, {ContentPart{.Type = "text", .Text = "look"},
                      // URL-safe alphabet, no padding: sent as standard base64.
                      ContentPart{.Type = "image", .MimeType = "image/png", .Data = " -_8A "}}),
      Message{.Role = kRoleUser},
      MessageFromAssistantParts("  Sure.  ", "thinking hidden", {}),
      NewReasoningMessage(kRoleAssistant, "only reasoning", "visible"),
      NewTextMessage("critic", "ignored role"),
      NewTextMessage(kRoleUser, "next"),
  };
  ASSERT_FALSE(Generate(*Gemini(BaseConfig()), request).err);
  EXPECT_EQ(LastBody(), Plain(base::Sprintf(R"({
    "contents":[
      {"role":"user","parts":[{"text":"look"},{"inlineData":{"mimeType":"image/png","data":"%s"}}]},
      {"role":"user","parts":[{"text":""}]},
      {"role":"model","parts":[{"text":"Sure."}]},
      {"role":"user","parts":[{"text":"next"}]}],
    "systemInstruction":{"parts":[{"text":"Be brief.\n\nWorkspace: /w"}]}})",
                                            png)));
}

// Image data that is blank after trimming, or that is not base64, fails with the given message
// before any event or request.
TEST_F(GeminiTest, BadImageFailsBeforeSending) {
  struct Case {
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"  ", "model: invalid empty image content"},
      {"not base64!", "model: invalid base64 image content"},
  };
  for (const Case& c : cases) {
    Request request;
    request.Messages = {MessageFromContentParts(
        kRoleUser, {ContentPart{.Type = "image", .MimeType = "image/png", .Data = c.data}})};
    Outcome out = Generate(*Gemini(BaseConfig()), request);
    EXPECT_EQ(out.err.Message(), c.want);
    EXPECT_TRUE(out.events.empty());
  }
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST(GeminiImageTest, DecodesEveryBase64Form) {
  const std::string bytes("\xfb\xff", 2);
  // Standard and URL-safe alphabets, padded or not, with surrounding whitespace, all decode to the
  // same two bytes.
  for (const char* text : {"+/8=", "+/8", "-_8=", "-_8", " +/8=\n"}) {
    auto decoded = DecodeBase64Image(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(GeminiSignatureTest, StoredFormRoundTrips) {
  const std::string bytes("\x00\x01\xfe", 3);
  // The stored form is "b64:" followed by the standard base64 of the bytes.
  EXPECT_EQ(EncodeGeminiThoughtSignature(bytes), "b64:AAH+");
  struct Case {
    std::string stored;
    std::string sent;
  };
  // Only a lowercase "b64:" prefix followed by decodable text turns into bytes. Anything else,
  // "B64:" and undecodable text included, is sent as its own bytes, and an empty signature stays
  // empty.
  const Case cases[] = {
      {"", ""},
      {"b64:AAH+", bytes},
      {"b64:not base64", "b64:not base64"},  // not decodable: its own bytes
      {"opaque-token", "opaque-token"},
      {"B64:AAH+", "B64:AAH+"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeGeminiThoughtSignature(c.stored), c.sent) << c.stored;
}

// Calls go back with their signatures; calls of a message without any
// signature are left out together with their results, so that no result
// answers a call the API never sees.
TEST_F(GeminiTest, HistoryCallsSignaturesAndResults) {
  server_.Reply("POST", kPath, 200, kOkAnswer);
  const std::string sig_b64 = base::Base64StdEncode(std::string("\x01\x02\x03", 3));
  Request request = TextRequest("start");
  // In this message c1 is signed, so all three calls are kept. The unsigned c2 goes without a
  // signature. Blank args and "not json" become {}, and the undecodable "opaque" signature is sent
  // as base64 of its own bytes.
  request.Messages.push_back(AssistantWithCalls(
      {
          ToolCall{.ID = "c1",
                   .Name = "read",
                   .Args = R"({"path":"a","n":1})",
                   .ThoughtSignature = "b64:" + sig_b64},
          // Parallel call: the API signs only the first one.
          ToolCall{.ID = "c2", .Name = "read", .Args = "  "},
          ToolCall{.ID = "c3", .Name = "grep", .Args = "not json", .ThoughtSignature = "opaque"},
      },
      "Reading."));
  request.Messages.push_back(ToolResult("c1", "read", R"({"z":1,"a":2})"));
  request.Messages.push_back(ToolResult("c2", "read", R"({"ok":true})"));
  request.Messages.push_back(ToolResult("c3", "grep", R"({})"));
  // Another model's calls: no signature anywhere.
  request.Messages.push_back(AssistantWithCalls({ToolCall{.ID = "o1", .Name = "list"}}));
  request.Messages.push_back(ToolResult("o1", "list", R"({"files":[]})"));
  // Its text survives while the unsigned call is dropped. The result id " o2 " still matches after
  // trimming, so that result is dropped too.
  request.Messages.push_back(
      AssistantWithCalls({ToolCall{.ID = "o2", .Name = "list"}}, "Listing again."));
  request.Messages.push_back(ToolResult(" o2 ", "list", R"({"files":["x"]})"));
  // A result without an id is kept as it is.
  request.Messages.push_back(ToolResult("", "free", R"({"v":1})"));
  ASSERT_FALSE(Generate(*Gemini(BaseConfig()), request).err);

  // Each tool result becomes its own user entry with the call's id; the result without an id has
  // no "id" field.
  EXPECT_EQ(LastBody()["contents"], Plain(base::Sprintf(R"([
    {"role":"user","parts":[{"text":"start"}]},
    {"role":"model","parts":[
      {"text":"Reading."},
      {"functionCall":{"name":"read","args":{"path":"a","n":1}},"thoughtSignature":"%s"},
      {"functionCall":{"name":"read","args":{}}},
      {"functionCall":{"name":"grep","args":{}},"thoughtSignature":"%s"}]},
    {"role":"user","parts":[{"functionResponse":{"id":"c1","name":"read","response":{"a":2,"z":1}}}]},
    {"role":"user","parts":[{"functionResponse":{"id":"c2","name":"read","response":{"ok":true}}}]},
    {"role":"user","parts":[{"functionResponse":{"id":"c3","name":"grep","response":{}}}]},
    {"role":"model","parts":[{"text":"Listing again."}]},
    {"role":"user","parts":[{"functionResponse":{"name":"free","response":{"v":1}}}]}
  ])",
                                                        sig_b64, base::Base64StdEncode("opaque"))));
}

// ---------------------------------------------------------------------------
// Answers

TEST_F(GeminiTest, WholeAnswer) {
  // Traced rules. Thought parts become one reasoning part, and the blank thought is dropped. The
  // null part and inlineData are skipped. Non-blank texts are joined by "\n", with the leading
  // space of " Hello " dropped and its trailing space kept. A text part's signature is not kept.
  // The oversized integer argument keeps its exact digits. Calls without an id take the function
  // name, then name_2 for the next one. " call-9 " is trimmed, and missing args become {}.
  server_.Reply("POST", kPath, 200, R"({
    "candidates":[{"content":{"role":"model","parts":[
      {"text":"Thinking about it","thought":true},
      {"text":"  ","thought":true},
      null,
      {"text":" Hello "},
      {"text":"   "},
      {"inlineData":{"mimeType":"image/png","data":"AA=="}},
      {"text":"world","thoughtSignature":"AQID"},
      {"functionCall":{"name":"read","args":{"path":"a","n":12345678901234567890}},"thoughtSignature":"AQID"},
      {"functionCall":{"name":"read","args":{"path":"b"}}},
      {"functionCall":{"id":" call-9 ","name":"grep"}}]},
      "finishReason":"STOP"}],
    "usageMetadata":{"promptTokenCount":10,"cachedContentTokenCount":4,"candidatesTokenCount":6,
                     "totalTokenCount":25,"thoughtsTokenCount":9},
    "modelVersion":"gemini-2.5-flash-001"})");
  Outcome out = Generate(*Gemini(BaseConfig()), TextRequest("hi"));
  ASSERT_FALSE(out.err) << out.err.Message();
  ASSERT_EQ(out.events.size(), 1u);
  // Two calls of one function without ids get ids of their own.
  EXPECT_EQ(out.FinalJson(), Plain(R"({
    "message":{"role":"assistant","parts":[
      {"kind":"reasoning","reasoning":{"visible_text":"Thinking about it","visibility":"visible"}},
      {"kind":"text","text":{"text":"Hello \nworld"}},
      {"kind":"tool_use","tool_use":{"id":"read","name":"read",
        "input":{"n":12345678901234567890,"path":"a"},"replay":{"token":"b64:AQID"}}},
      {"kind":"tool_use","tool_use":{"id":"read_2","name":"read","input":{"path":"b"}}},
      {"kind":"tool_use","tool_use":{"id":"call-9","name":"grep","input":{}}}]},
    "step_complete":true,"turn_complete":true,"status":"completed",
    "usage":{"prompt_tokens":10,"cached_input_tokens":4,"completion_tokens":6,"total_tokens":25},
    "model":"gemini-2.5-flash","provider":"google"})"));
  // A STOP finish shows as status "completed" while FinishReason stays empty.
  EXPECT_EQ(out.Final()->FinishReason, "");
  EXPECT_EQ(LastRequest().query, "");
}

TEST_F(GeminiTest, WholeAnswerWithoutCandidate) {
  // Each body lacks a usable candidate: no list, an empty list, a null candidate, a candidate
  // without content, or JSON null. All give the same ErrGeminiEmptyCandidates error.
  for (const char* body : {R"({})", R"({"candidates":[]})", R"({"candidates":[null]})",
                           R"({"candidates":[{"finishReason":"SAFETY"}]})", "null"}) {
    TestServer server;
    server.Reply("POST", kPath, 200, body);
    Config config = BaseConfig();
    config.BaseURL = server.BaseURL();
    Outcome out = Generate(*Gemini(config), TextRequest("hi"));
    EXPECT_TRUE(base::Is(out.err, ErrGeminiEmptyCandidates)) << body << ": " << out.err.Message();
    EXPECT_EQ(out.err.Message(), "model: empty candidates");
  }
}

// Replaying an answer's calls sends the API back the exact signature bytes.
TEST_F(GeminiTest, SignatureSurvivesTheRoundTrip) {
  // The answer carries the signature in standard base64. It is stored in the "b64:" form and must
  // reappear on the wire unchanged.
  const std::string wire = base::Base64StdEncode(std::string("\xff\x00sig", 5));
  server_.Reply("POST", kPath, 200,
                base::Sprintf(R"({"candidates":[{"content":{"role":"model","parts":[
                  {"functionCall":{"id":"c1","name":"read","args":{}},"thoughtSignature":"%s"}]}}]})",
                              wire));
  Request request = TextRequest("hi");
  Outcome first = Generate(*Gemini(BaseConfig()), request);
  ASSERT_NE(first.Final(), nullptr) << first.err.Message();
  request.Messages.push_back(first.Final()->Message);
  request.Messages.push_back(ToolResult("c1", "read", R"({"ok":true})"));
  ASSERT_FALSE(Generate(*Gemini(BaseConfig()), request).err);
  nlohmann::json contents = LastBody()["contents"];
  // Three entries: the user's "hi", the replayed model call, and the tool result answering id c1.
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(contents[1]["parts"][0]["thoughtSignature"], wire);
  EXPECT_EQ(contents[2]["parts"][0]["functionResponse"]["id"], "c1");
}

TEST_F(GeminiTest, StreamedAnswer) {
  // Traced stream. Thought parts within one item join with "\n" into one reasoning delta, and the
  // null item yields nothing. Text parts within one item join with "\n", skipping the empty one.
  // Successive deltas are concatenated as they are in the final text. The second delivery of c1
  // supplies its args and signature. The two id-less grep calls in one item stay two calls, grep
  // and grep_2. Usage comes from the last item.
  server_.Script(
      "POST", kStreamPath,
      {ScriptStep::Send(Sse(R"({"candidates":[{"content":{"role":"model","parts":[
           {"text":"Let me","thought":true},{"text":" see","thought":true}]}}],
           "usageMetadata":{"promptTokenCount":3}})")),
       ScriptStep::Send(Sse("null")),
       ScriptStep::Send(
           Sse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hello"}]}}]})")),
       ScriptStep::Send(Sse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":" wor"},
           {"text":"ld "},{"text":""},
           {"functionCall":{"id":"c1","name":"read"}}]}}]})")),
       // The API delivers c1 again, now with its arguments, and two parallel
       // calls of one function without ids.
       ScriptStep::Send(Sse(R"({"candidates":[{"content":{"role":"model","parts":[
           {"functionCall":{"id":"c1","name":"read","args":{"path":"a"}},"thoughtSignature":"AQID"},
           {"functionCall":{"name":"grep","args":{"q":"x"}}},
           {"functionCall":{"name":"grep","args":{"q":"x"}}}]}}]})")),
       ScriptStep::Send(
           Sse(R"({"candidates":[{"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":10,
           "cachedContentTokenCount":2,"candidatesTokenCount":5,"totalTokenCount":15}})"))});
  Outcome out = Generate(*Gemini(BaseConfig()), TextRequest("hi", /*stream=*/true));
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_THAT(out.DeltaPairs(), ElementsAre(Pair("reasoning", "Let me\n see"),
                                            Pair("text", "Hello"), Pair("text", " wor\nld ")));
  EXPECT_EQ(out.FinalJson(), Plain(R"({
    "message":{"role":"assistant","parts":[
      {"kind":"reasoning","reasoning":{"visible_text":"Let me\n see","visibility":"visible"}},
      {"kind":"text","text":{"text":"Hello wor\nld "}},
      {"kind":"tool_use","tool_use":{"id":"c1","name":"read","input":{"path":"a"},
        "replay":{"token":"b64:AQID"}}},
      {"kind":"tool_use","tool_use":{"id":"grep","name":"grep","input":{"q":"x"}}},
      {"kind":"tool_use","tool_use":{"id":"grep_2","name":"grep","input":{"q":"x"}}}]},
    "step_complete":true,"turn_complete":true,"status":"completed",
    "usage":{"prompt_tokens":10,"cached_input_tokens":2,"completion_tokens":5,"total_tokens":15},
    "model":"gemini-2.5-flash","provider":"google"})"));
  EXPECT_EQ(LastRequest().query, "alt=sse");
  EXPECT_EQ(LastRequest().Header("x-goog-api-key"), "key-1");
}

TEST_F(GeminiTest, StreamWithoutCandidatesOrUsage) {
  // The first item's usage is lost because the closing item brings none. A message without parts
  // serializes as its role alone.
  server_.Script("POST", kStreamPath,
                 {ScriptStep::Send(Sse(R"({"usageMetadata":{"promptTokenCount":7}})")),
                  // A last item without usage leaves none.
                  ScriptStep::Send(Sse(R"({"candidates":[{"finishReason":"STOP"}]})"))});
  Outcome out = Generate(*Gemini(BaseConfig()), TextRequest("hi", true));
  ASSERT_FALSE(out.err) << out.err.Message();
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.FinalJson()["message"], Plain(R"({"role":"assistant"})"));
  EXPECT_EQ(out.Final()->Usage.PromptTokens, 0);
}

TEST_F(GeminiTest, DecliningADeltaEndsTheCall) {
  const std::string item =
      Sse(R"({"candidates":[{"content":{"parts":[{"text":"a","thought":true},{"text":"b"}]}}]})");
  // Each item yields a reasoning delta and then a text delta. Declining at the first or the second
  // handled item ends the call at once, with success and without a final event.
  for (int decline_at : {1, 2}) {
    TestServer server;
    server.Script("POST", kStreamPath, {ScriptStep::Send(item), ScriptStep::Send(item)});
    Config config = BaseConfig();
    config.BaseURL = server.BaseURL();
    Outcome out = Generate(*Gemini(config), TextRequest("hi", true), decline_at);
    EXPECT_EQ(out.items, decline_at);
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.Final(), nullptr);
  }
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(GeminiTest, FailuresNameTheHTTPStatus) {
  const std::string too_long =
      R"({"error":{"code":400,"message":"input is too long for the maximum context"}})";
  struct Case {
    std::string name;
    bool stream;
    int status;
    std::vector<ScriptStep> steps;
    std::string want;
  };
  std::vector<Case> cases;
  // The overflow wording in a whole answer's 400 body stays a plain status error and is not turned
  // into ContextOverflowError.
  cases.push_back({"whole, overflow phrase stays a status error",
                   false,
                   400,
                   {},
                   "gemini: http status 400 body=" + too_long});
  // A failing stream's body is trimmed into the message. An empty body drops the " body=" part.
  cases.push_back({"streamed failure status",
                   true,
                   429,
                   {ScriptStep::Send("  slow down  ")},
                   "gemini: http status 429 body=slow down"});
  cases.push_back({"streamed empty failure", true, 503, {}, "gemini: http status 503"});
  // An error event with a code is reported as that HTTP status together with the event's JSON,
  // even after partial output. Without a code it becomes a "stream error".
  cases.push_back(
      {"error event mid-stream",
       true,
       200,
       {ScriptStep::Send(Sse(R"({"candidates":[{"content":{"parts":[{"text":"partial"}]}}]})")),
        ScriptStep::Send(Sse(R"({"error":{"code":500,"message":"internal"}})"))},
       R"(gemini: http status 500 body={"error":{"code":500,"message":"internal"}})"});
  cases.push_back({"error event without code",
                   true,
                   200,
                   {ScriptStep::Send(Sse(R"({"error":{"message":"bad"}})"))},
                   R"(gemini: stream error: {"error":{"message":"bad"}})"});
  cases.push_back(
      {"stream cut before a finish reason",
       true,
       200,
       {ScriptStep::Send(Sse(R"({"candidates":[{"content":{"parts":[{"text":"partial"}]}}]})"))},
       "gemini: stream ended before the answer was complete"});
  // A decoder failure's message passes through with no gemini prefix.
  cases.push_back({"undecodable event",
                   true,
                   200,
                   {ScriptStep::Send(Sse("{nope"))},
                   "invalid character 'n' looking for beginning of object key string"});
  for (Case& c : cases) {
    TestServer server;
    if (c.stream) {
      server.Script("POST", kStreamPath, std::move(c.steps), c.status);
    } else {
      // Whole-answer cases always reply with too_long, at the case's status.
      server.Reply("POST", kPath, c.status, too_long);
    }
    Config config = BaseConfig();
    config.BaseURL = server.BaseURL();
    Outcome out = Generate(*Gemini(config), TextRequest("hi", c.stream));
    EXPECT_EQ(out.err.Message(), c.want) << c.name;
    EXPECT_EQ(base::As<ContextOverflowError>(out.err), nullptr) << c.name;
    EXPECT_EQ(out.Final(), nullptr) << c.name;
  }
}

TEST_F(GeminiTest, RetryWrapperRetriesServerErrors) {
  server_.Reply("POST", kPath, 503, "busy");
  server_.Reply("POST", kPath, 200, kOkAnswer);
  std::vector<base::Duration> waits;
  // The injected Sleep only records the wait, so the retry happens at once: one wait, then the
  // second reply succeeds.
  auto llm = WithRetry(Gemini(BaseConfig()),
                       RetryConfig{.Sleep = [&](const base::Context&, base::Duration d) {
                         waits.push_back(d);
                         return base::Ok();
                       }});
  Outcome out = Generate(*llm, TextRequest("hi"));
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(GeminiTest, TimeoutBoundsOnlyWholeAnswers) {
  using namespace std::chrono_literals;
  Config config = BaseConfig();
  config.Timeout = 200ms;
  // A whole call against a hung route ends with DeadlineExceeded once the 200ms timeout passes.
  server_.Hang("POST", kPath);
  Outcome whole = Generate(*Gemini(config), TextRequest("hi"));
  EXPECT_TRUE(base::Is(whole.err, base::DeadlineExceeded)) << whole.err.Message();

  // A pause of twice the timeout before the first event still succeeds, so the timeout does not
  // bound streamed answers.
  server_.Script(
      "POST", kStreamPath,
      {ScriptStep::Pause(400ms),
       ScriptStep::Send(Sse(
           R"({"candidates":[{"content":{"parts":[{"text":"late"}]},"finishReason":"STOP"}]})"))});
  Outcome streamed = Generate(*Gemini(config), TextRequest("hi", true));
  ASSERT_FALSE(streamed.err) << streamed.err.Message();
  EXPECT_THAT(streamed.DeltaPairs(), ElementsAre(Pair("text", "late")));
}

TEST_F(GeminiTest, Identity) {
  Config config = BaseConfig();
  // Name reports the model, and ProviderName and ContextWindowTokens report the configured values
  // as they are.
  config.ContextWindowTokens = 1048576;
  auto llm = Gemini(config);
  EXPECT_EQ(llm->Name(), kModel);
  EXPECT_EQ(std::dynamic_pointer_cast<ProviderNamer>(llm)->ProviderName(), "google");
  EXPECT_EQ(std::dynamic_pointer_cast<ContextWindowReporter>(llm)->ContextWindowTokens(), 1048576);
}

// ---------------------------------------------------------------------------
// Merging repeated deliveries

TEST(DedupToolCallsTest, MergesRepeatedDeliveries) {
  struct Case {
    std::string name;
    std::vector<ToolCall> in;
    std::vector<ToolCall> want;
  };
  // Traced rules. Calls with the same trimmed id and the same name merge: first position, later
  // non-blank args, earliest signature (s1 over s2), trimmed id. The same id under another name
  // stays a separate call. Without an id, calls match by name and trimmed args. The third merges
  // into the first's position, taking its args text and its signature "s". Blank later args keep
  // the earlier ones.
  const Case cases[] = {
      {"empty", {}, {}},
      {"same id and name: later args, earlier signature, first position",
       {{.ID = "c1", .Name = "read", .Args = "", .ThoughtSignature = "s1"},
        {.ID = "c2", .Name = "grep", .Args = "{}"},
        {.ID = " c1 ", .Name = "read", .Args = R"({"p":1})", .ThoughtSignature = "s2"}},
       {{.ID = "c1", .Name = "read", .Args = R"({"p":1})", .ThoughtSignature = "s1"},
        {.ID = "c2", .Name = "grep", .Args = "{}"}}},
      {"same id, other name: two calls",
       {{.ID = "c1", .Name = "read"}, {.ID = "c1", .Name = "grep"}},
       {{.ID = "c1", .Name = "read"}, {.ID = "c1", .Name = "grep"}}},
      {"no id: told apart by arguments",
       {{.Name = "read", .Args = R"({"p":1})"},
        {.Name = "read", .Args = R"({"p":2})"},
        {.Name = "read", .Args = R"( {"p":1} )", .ThoughtSignature = "s"}},
       {{.Name = "read", .Args = R"( {"p":1} )", .ThoughtSignature = "s"},
        {.Name = "read", .Args = R"({"p":2})"}}},
      {"blank later fields keep the earlier ones",
       {{.ID = "", .Name = "now"}, {.ID = "", .Name = "now", .Args = "  "}},
       {{.ID = "", .Name = "now"}}},
  };
  for (const Case& c : cases) {
    std::vector<ToolCall> got = DedupToolCalls(c.in);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      // Calls are compared through their marshalled JSON text, so every field counts, the raw args
      // text included.
      EXPECT_EQ(*base::Marshal(ToJson(got[i])), *base::Marshal(ToJson(c.want[i])))
          << c.name << " #" << i;
    }
  }
}

// Type errors name the kinds as Go does, also for numbers kept as their text.
TEST(GeminiDecodeTest, TypeErrorsNameGoKinds) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"candidates":true})",
       "json: cannot unmarshal bool into Go value of type []*genai.Candidate"},
      {R"({"candidates":[{"content":{"parts":3}}]})",
       "json: cannot unmarshal number into Go value of type []*genai.Part"},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":[1]}}]}}]})",
       "json: cannot unmarshal array into Go value of type map[string]interface {}"},
  };
  for (const auto& [json, want] : cases) {
    // Each of these type errors fails the whole decode; no partial response is returned.
    auto got = ParseGeminiResponse(json);
    ASSERT_FALSE(got) << json;
    EXPECT_EQ(got.error().Message(), want);
  }
}

}  // namespace
}  // namespace nuvrel::sdk::model::providers
