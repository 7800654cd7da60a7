/*
 * Tests the CodeFree chat adapter against a scripted local HTTP server. They cover how the
 * endpoint is derived and what body and headers are sent. They also cover how streamed events and
 * whole JSON answers turn into deltas and a final response, and how service errors inside HTTP 200
 * answers are classified and summarized. The fixture stores a credential record in a private HOME
 * before each test, and Adapter builds a new adapter each time it is called. ChatRequests counts
 * only chat-path calls, which keeps token-endpoint traffic out of the checks.
 */
#include "sdk/model/providers/codefree.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/strfmt/strfmt.h"
#include "base/testing/test_server.h"
#include "sdk/model/providers/codefree_testing.h"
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
using codefree_test::CodeFreeTestBase;
using codefree_test::EncryptAPIKey;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Frames one server-sent event: Event("{}") gives "data: {}\n\n", where the blank line ends the
// event.
std::string Event(std::string_view data) {
  return "data: " + std::string(data) + "\n\n";
}

class CodeFreeChatTest : public CodeFreeTestBase {
 protected:
  // Points the credentials path at a file under the private HOME and stores user u-1 with the key
  // sk-1, encrypted under the test cipher. Every test therefore starts with usable credentials,
  // and the Apikey header must show the decrypted "sk-1".
  CodeFreeChatTest() {
    env_.Set(kCodeFreeCredsPathEnv, CredPath());
    Store(CodeFreeCachedCredentials{.UserID = "u-1", .APIKey = EncryptAPIKey("sk-1")});
  }

  std::string CredPath() const { return home_.Join("creds.json"); }

  void Store(const CodeFreeCachedCredentials& record) {
    ASSERT_TRUE(SaveCodeFreeStoredCredentials(CredPath(), record));
  }

  // The model carries surrounding spaces on purpose: the body, the Modelname header and the final
  // response all expect "cf-model", so the adapter trims it. MaxOutputTok 64 is only a fallback
  // that a request's own output limit replaces.
  std::shared_ptr<LLM> Adapter(base::Duration timeout = base::Duration(0)) const {
    Config config;
    config.Provider = "codefree";
    config.API = std::string(kAPITypeCodeFree);
    config.Model = " cf-model ";
    config.BaseURL = server_.BaseURL();
    config.MaxOutputTok = 64;
    config.ContextWindowTokens = 32000;
    config.Timeout = timeout;
    return NewCodeFree(config);
  }

  // Filters by path so that calls to the token endpoint made during a refresh are not counted as
  // chat requests.
  std::vector<RecordedRequest> ChatRequests() const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : server_.Requests()) {
      if (r.path == kCodeFreeChatPath) out.push_back(r);
    }
    return out;
  }

  TestServer server_;
};

TEST(CodeFreeEndpointTest, ChatURLUnderTheBaseURL) {
  struct Case {
    std::string base;
    std::string want;
  };
  // A base ending in a slash gets the chat path appended. A base already ending in that path is
  // kept after trimming, matched without regard to case. Repeated trailing slashes collapse before
  // the path is appended.
  const std::vector<Case> cases = {
      {"https://h/api/acbackend/codechat/v1/", "https://h/api/acbackend/codechat/v1/completions"},
      {" https://h/API/ACBACKEND/CODECHAT/V1/COMPLETIONS ",
       "https://h/API/ACBACKEND/CODECHAT/V1/COMPLETIONS"},
      {"https://h/Base//", "https://h/Base/api/acbackend/codechat/v1/completions"},
  };
  for (const Case& c : cases) EXPECT_EQ(CodeFreeChatEndpoint(c.base).value_or("?"), c.want);

  // A plain TEST has no fixture to restore the process-wide settings, so the previous ones are
  // saved here and put back at the end.
  CodeFreeServiceSettings saved = CodeFreeSettings();
  CodeFreeServiceSettings settings = saved;
  settings.DefaultBaseURL = "";
  SetCodeFreeSettings(settings);
  // A blank base URL falls back to DefaultBaseURL; when that is empty too, the endpoint is an
  // error.
  EXPECT_EQ(CodeFreeChatEndpoint("  ").error().Message(),
            "providers: codefree base url is not configured");
  settings.DefaultBaseURL = "https://default.example/";
  SetCodeFreeSettings(settings);
  EXPECT_EQ(CodeFreeChatEndpoint("").value_or("?"),
            "https://default.example/api/acbackend/codechat/v1/completions");
  SetCodeFreeSettings(saved);
}

TEST_F(CodeFreeChatTest, StreamsTextReasoningAndToolCallsWithTheServiceHeaders) {
  // The first event carries text and reasoning together, and text is emitted first. "code":0 is
  // not an error. The tool call's arguments arrive in two pieces under index 0 and join to
  // {"path":1}. The usage event has no choices. The retCode 51 event after [DONE] is ignored,
  // since the request succeeds.
  server_.Script(
      "POST", kCodeFreeChatPath,
      {ScriptStep::Send(
           Event(R"({"choices":[{"delta":{"content":"Hel","reasoning_content":"think"}}]})")),
       ScriptStep::Send(Event(R"({"code":0,"choices":[{"delta":{"content":"lo"}}]})")),
       ScriptStep::Send(Event(
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call-1","function":{"name":"READ","arguments":"{\"pa"}}]}}]})")),
       ScriptStep::Send(Event(
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":1}"}}]},"finish_reason":"tool_calls"}]})")),
       ScriptStep::Send(
           Event(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})")),
       ScriptStep::Send("data: [DONE]\n\n"), ScriptStep::Send(Event(R"({"retCode":51})"))});

  Request request = TextRequest("hi", true);
  request.Instructions.push_back(Part{.Kind = kPartText, .Text = TextPart{.Text = "be brief"}});
  request.Output = OutputSpec{.Mode = kOutputModeSchema, .MaxOutputTokens = 256};
  request.Reasoning.Effort = "high";
  auto llm = Adapter();
  Outcome out = Generate(*llm, request);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_THAT(out.Deltas(), ElementsAre("text:Hel", "reasoning:think", "text:lo"));
  const Response* final = out.Final();
  ASSERT_NE(final, nullptr);
  EXPECT_EQ(final->FinishReason, "tool_calls");
  EXPECT_EQ(final->Model, "cf-model");
  EXPECT_EQ(final->Provider, "codefree");
  // Prompt 10 plus completion 5.
  EXPECT_EQ(final->Usage.TotalTokens, 15);
  EXPECT_EQ(final->Message.TextContent(), "Hello");
  EXPECT_EQ(final->Message.ReasoningText(), "think");
  auto calls = final->Message.ToolCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ID, "call-1");
  EXPECT_EQ(calls[0].Args, R"({"path":1})");

  const auto sent = ChatRequests();
  ASSERT_EQ(sent.size(), 1u);
  // The instruction becomes a system message, and the request's 256 replaces the configured 64.
  // Schema output is sent as a json_object response_format. The reasoning effort does not appear
  // in the body.
  EXPECT_EQ(sent[0].body,
            R"({"model":"cf-model","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":[{"type":"text","text":"hi"}]}],"stream":true,)"
            R"("stream_options":{"include_usage":true},"max_tokens":256,"temperature":0,)"
            R"("top_p":1,"response_format":{"type":"json_object"}})");
  // Authorization is the default ChatAuthorization value, which the test base does not change.
  // Clientversion is the value sent while CODEFREE_CLIENT_VERSION is unset. Userid and Apikey come
  // from the stored record, the key decrypted.
  const std::vector<std::pair<const char*, std::string>> headers = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json, text/event-stream"},
      {"Authorization", "Igtusm buhrziwi"},
      {"Subservice", "cli_chat"},
      {"Clienttype", "codefree-cli"},
      {"Clientversion", "0.3.6"},
      {"Userid", "u-1"},
      {"Apikey", "sk-1"},
      {"Modelname", "cf-model"},
  };
  for (const auto& [name, value] : headers) EXPECT_EQ(sent[0].Header(name), value) << name;
  // Sessionid is a random version 4 UUID written in lowercase hex.
  EXPECT_THAT(sent[0].Header("Sessionid"),
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));

  // Every request gets a new session id; the client version comes from the environment.
  env_.Set(kCodeFreeClientVersionEnv, " 9.9.9 ");
  server_.Reply("POST", kCodeFreeChatPath, 200, R"({"choices":[{"message":{"content":"x"}}]})");
  ASSERT_FALSE(Generate(*llm, TextRequest("again", false)).err);
  const auto both = ChatRequests();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[1].Header("Sessionid"), both[0].Header("Sessionid"));
  EXPECT_EQ(both[1].Header("Clientversion"), "9.9.9");
  // A whole-answer request asks for JSON only, without text/event-stream.
  EXPECT_EQ(both[1].Header("Accept"), "application/json");
}

TEST_F(CodeFreeChatTest, ServiceErrorsInSuccessfulAnswersCarryTheExactTexts) {
  struct Case {
    const char* name;
    bool stream;
    std::string body;
    std::string content_type;
    std::string want;
    bool retryable;
  };
  // Each answer is HTTP 200 with an error inside. The summary re-serializes JSON with its keys
  // sorted, so msg comes before retCode. The string "51" counts as the overload code.
  // Credential-like fields are redacted: code shows only [redacted], while apikey also shows its
  // length, 3 for "abc".
  const std::vector<Case> cases = {
      {"overloaded, in an event", true, Event(R"({"retCode": "51", "msg": "busy"})"),
       "text/event-stream",
       R"(model: codefree server overloaded (retCode=51 message="busy" content-type="text/event-stream" body={"msg":"busy","retCode":"51"}))",
       true},
      {"expired, as JSON", false, R"({"code": 401, "message": "expired"})", "application/json",
       R"(model: codefree error (code=401 message="expired" content-type="application/json" body={"code":"[redacted]","message":"expired"}))",
       false},
      {"no choices and no code", false, R"({"choices":[],"apikey":"abc"})", "application/json",
       R"(model: empty choices (content-type="application/json" body={"apikey":"[redacted len=3]","choices":[]}))",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reply("POST", kCodeFreeChatPath, 200, c.body, c.content_type);
    auto llm = Adapter();
    Outcome out = Generate(*llm, TextRequest("hi", c.stream));
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.Message(), c.want);
    // No delta or final response reaches the consumer before the error.
    EXPECT_TRUE(out.events.empty());
    EXPECT_EQ(IsRetryableLLMError(out.err), c.retryable);
    EXPECT_EQ(IsBackpressureLLMError(out.err), c.retryable);
    // Only answers that carry a return code yield CodeFreeProviderError; empty choices produce a
    // different error.
    EXPECT_EQ(base::As<CodeFreeProviderError>(out.err) != nullptr,
              std::string_view(c.name) != "no choices and no code");
  }
}

TEST_F(CodeFreeChatTest, OverloadIsRetriedOnTheBackpressureSchedule) {
  // The first reply is an overload inside a 200 body, and the second is a success.
  server_.Reply("POST", kCodeFreeChatPath, 200, R"({"retCode":51,"msg":"busy"})");
  server_.Reply("POST", kCodeFreeChatPath, 200,
                R"({"model":"m","choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})");
  std::vector<base::Duration> waits;
  RetryConfig retry;
  retry.Sleep = [&](const base::Context&, base::Duration d) {
    waits.push_back(d);
    return base::Ok();
  };
  auto llm = WithRetry(Adapter(), retry);
  Outcome out = Generate(*llm, TextRequest("hi", false));
  ASSERT_FALSE(out.err) << out.err.Message();
  // Exactly one wait, of five seconds, separates the overloaded try from the successful one.
  EXPECT_THAT(waits, ElementsAre(std::chrono::seconds(5)));
  EXPECT_EQ(ChatRequests().size(), 2u);
}

TEST_F(CodeFreeChatTest, AStreamingRequestAcceptsJsonAndAWholeAnswerKeepsItsModel) {
  struct Case {
    const char* name;
    bool stream;
    std::vector<std::string> chunks;
    std::string content_type;
    std::string want_error;
    std::string want_text;
    std::string want_model;
  };
  const std::string reply =
      R"({"choices":[{"message":{"content":"hi"},"finish_reason":"length"}],"usage":{"total_tokens":3}})";
  // More than the look-ahead, arriving in small pieces, under a JSON content type.
  std::string long_stream;
  // Forty events of "ab" give 80 characters of text. Cutting the stream into 100-byte chunks makes
  // events straddle chunk boundaries.
  for (int i = 0; i < 40; ++i) long_stream += Event(R"({"choices":[{"delta":{"content":"ab"}}]})");
  long_stream += "data: [DONE]\n\n";
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "ab";
  std::vector<std::string> long_chunks;
  for (std::size_t i = 0; i < long_stream.size(); i += 100)
    long_chunks.push_back(long_stream.substr(i, 100));
  // A streaming request accepts a whole JSON answer, even with leading spaces under an
  // event-stream type, and also accepts events under a JSON type. A streamed answer reports the
  // configured model, while a whole answer without a model field reports none. An error event
  // without retCode takes its status from error.code, 504 here, even after the delta "a".
  const std::vector<Case> cases = {
      {"JSON under an event-stream type",
       true,
       {"  " + reply},
       "text/event-stream",
       "",
       "hi",
       "cf-model"},
      {"whole answer without a model", false, {reply}, "application/json", "", "hi", ""},
      {"empty event stream",
       true,
       {},
       "text/event-stream",
       "model: codefree stream ended before the answer was complete",
       "",
       ""},
      {"error event without a return code",
       true,
       {Event(R"({"choices":[{"delta":{"content":"a"}}]})") +
        Event(R"({"error":{"message":"upstream timed out","code":504}})")},
       "text/event-stream",
       R"(model: http status 504 body={"error":{"message":"upstream timed out","code":504}})",
       "",
       ""},
      {"events under a JSON type", true, long_chunks, "application/json", "", long_text,
       "cf-model"},
      {"empty JSON body",
       true,
       {},
       "application/json",
       "model: empty codefree response body",
       "",
       ""},
      {"text that is neither",
       false,
       {"hello"},
       "application/json",
       R"(model: decode codefree JSON response: invalid character 'h' looking for beginning of value (content-type="application/json" body="hello"))",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptStep> steps;
    for (const std::string& chunk : c.chunks) steps.push_back(ScriptStep::Send(chunk));
    server_.Script("POST", kCodeFreeChatPath, steps, 200, c.content_type);
    auto llm = Adapter();
    Outcome out = Generate(*llm, TextRequest("hi", c.stream));
    // Error cases stop at the message; the final response is checked only on success.
    if (!c.want_error.empty()) {
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err.Message(), c.want_error);
      continue;
    }
    ASSERT_FALSE(out.err) << out.err.Message();
    const Response* final = out.Final();
    ASSERT_NE(final, nullptr);
    EXPECT_EQ(final->Message.TextContent(), c.want_text);
    EXPECT_EQ(final->Model, c.want_model);
    EXPECT_EQ(final->Message.Role, kRoleAssistant);
  }
}

TEST_F(CodeFreeChatTest, ADecliningConsumerEndsTheStreamQuietly) {
  server_.Script("POST", kCodeFreeChatPath,
                 {ScriptStep::Send(Event(R"({"choices":[{"delta":{"content":"a"}}]})")),
                  ScriptStep::Send(Event(R"({"choices":[{"delta":{"content":"b"}}]})"))});
  auto llm = Adapter();
  // The consumer declines after the first item, so the adapter stops with neither an error nor a
  // final response, although a second event was scripted.
  Outcome out = Generate(*llm, TextRequest("hi", true), /*decline_at=*/1);
  EXPECT_EQ(out.items, 1);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.Final(), nullptr);
}

TEST_F(CodeFreeChatTest, FailureStatusesAreStatusErrors) {
  // The same reply serves both iterations. The 400 surfaces as a ContextOverflowError whose
  // message prefixes the status error, in both modes.
  server_.Reply("POST", kCodeFreeChatPath, 400, "maximum context length exceeded", "text/plain");
  for (bool stream : {false, true}) {
    auto llm = Adapter();
    Outcome out = Generate(*llm, TextRequest("hi", stream));
    ASSERT_TRUE(out.err);
    EXPECT_EQ(
        out.err.Message(),
        "model: context overflow: model: http status 400 body=maximum context length exceeded");
    EXPECT_NE(base::As<ContextOverflowError>(out.err), nullptr);
  }
}

TEST_F(CodeFreeChatTest, CredentialsAreLoadedAndRefreshedBeforeEveryRequest) {
  server_.Reply("POST", kCodeFreeChatPath, 200, R"({"choices":[{"message":{"content":"x"}}]})");
  server_.Reply("POST", kCodeFreeTokenPath, 500, "down");
  // One millisecond after the Unix epoch, so the record is long expired and each request tries a
  // refresh first.
  const std::int64_t past = 1;

  // The refresh fails, but the stored record still serves.
  Store({.RefreshToken = "rt",
         .UserID = "u-2",
         .APIKey = EncryptAPIKey("sk-2"),
         .BaseURL = server_.BaseURL(),
         .ExpiresAtUnixMilli = past});
  // The adapter is built once and reused below, so the records stored later reach it only through
  // the credentials file.
  auto llm = Adapter();
  ASSERT_FALSE(Generate(*llm, TextRequest("hi", false)).err);
  ASSERT_EQ(ChatRequests().size(), 1u);
  EXPECT_EQ(ChatRequests().back().Header("Apikey"), "sk-2");

  struct Case {
    const char* name;
    CodeFreeCachedCredentials record;
    std::string want;
  };
  // With no API key, the failed refresh becomes the error. Ten bytes are not a multiple of the
  // 16-byte AES block, so the key's length is refused. A record without a user id is rejected
  // before anything is sent.
  const std::vector<Case> cases = {
      {"refresh failed and no API key",
       {.RefreshToken = "rt",
        .UserID = "u-2",
        .BaseURL = server_.BaseURL(),
        .ExpiresAtUnixMilli = past},
       "providers: codefree token endpoint http status 500 body=down"},
      {"API key of a bad length",
       {.UserID = "u-2", .APIKey = base::Base64StdEncode("0123456789")},
       "providers: invalid codefree encrypted api key length"},
      {"no user id",
       {.APIKey = EncryptAPIKey("sk")},
       "providers: codefree credentials missing id_token/userId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(c.record);
    Outcome out = Generate(*llm, TextRequest("hi", true));
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.Message(), c.want);
  }
  EXPECT_EQ(ChatRequests().size(), 1u) << "nothing is sent without usable credentials";
}

TEST(CodeFreeResponseErrorTest, FindsReturnCodesAndMessages) {
  struct Case {
    std::string body;
    std::string want;  // empty: no error
  };
  // First case: retCode 51.0 does not give the overload error. The code comes from the leading
  // number of " 7 apples", the blank errMsg is passed over for error.msg, and the redacted length
  // 8 counts the trimmed value. Second case: lowercase retcode and a plain string error are read,
  // and the trailing text stops the body from parsing as JSON, so it is quoted raw. A retCode of 0
  // wins over code 5.
  const std::vector<Case> cases = {
      {R"({"retCode":51.0,"code":" 7 apples","errMsg":" "," description":"x","error":{"msg":"inner"}})",
       R"(model: codefree error (code=7 message="inner" body={" description":"x","code":"[redacted len=8]","errMsg":"","error":{"msg":"inner"},"retCode":51.0}))"},
      {R"({"retcode":-3,"error":"plain"} trailing)",
       R"(model: codefree error (retcode=-3 message="plain" body="{\"retcode\":-3,\"error\":\"plain\"} trailing"))"},
      {R"({"retCode":0,"code":5})", ""},
      {R"({"code":"none"})", ""},
      {R"([{"code":5}])", ""},
      {"  ", ""},
      {"{}", ""},
  };
  for (const Case& c : cases) {
    // An empty content type leaves the content-type part out of the message.
    base::Error err = CodeFreeResponseError(c.body, "");
    EXPECT_EQ(err.Message(), c.want) << c.body;
  }
}

TEST(CodeFreeResponseErrorTest, SummariesAreCutAfter2048Characters) {
  std::string long_text;
  // Each é is two bytes, so 3000 of them are 6000 bytes, but the cut counts characters. The
  // opening quote plus 2047 é make 2048, and then the marker follows.
  for (int i = 0; i < 3000; ++i) long_text += "\xC3\xA9";  // é
  std::string want = "\"";
  for (int i = 0; i < 2047; ++i) want += "\xC3\xA9";
  EXPECT_EQ(SummarizeCodeFreeResponseBody(long_text), want + "...[truncated]");
  // A JSON body is compacted. The Authorization value " t " is redacted with the length of its
  // trimmed form, 1.
  EXPECT_EQ(SummarizeCodeFreeResponseBody(" [\"a\", {\"Authorization\": \" t \"}] "),
            R"(["a",{"Authorization":"[redacted len=1]"}])");
  EXPECT_EQ(SummarizeCodeFreeResponseBody("  "), "");
}

}  // namespace
}  // namespace nuvrel::sdk::model::providers
