/*
 * Tests the helpers that turn provider HTTP failures and streamed replies into errors and events.
 * StatusError and LooksLikeContextOverflow build and classify failure texts. ReadSSE and SSEReader
 * split server-sent-event bodies into data payloads, and InStreamError reads failures reported
 * inside a successful body. StreamSSE joins these over a local TestServer. Most cases pin exact
 * message texts, because the retry helpers read the status back out of those texts. The last test
 * checks how ToolArgsRaw and ToolArgsMap normalize tool-call arguments to JSON objects.
 */
#include "sdk/model/providers/http_errors.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/sync/latch.h"
#include "base/testing/test_server.h"
#include "base/text/text.h"
#include "sdk/model/model.h"
#include "sdk/model/retry.h"

namespace nuvrel::sdk::model::providers {
namespace {

using base::testkit::ScriptStep;
using base::testkit::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Each case pins the whole message and whether a ContextOverflowError wraps it. The max-context
// body with status 400 gains the "model: context overflow: " prefix, but the same body with 500
// does not. A blank or whitespace-only body drops " body=" entirely, and surrounding blanks are
// trimmed, so "  slow down \n" becomes "slow down".
TEST(StatusErrorTest, TextsAndContextOverflow) {
  const std::string max_context =
      R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})";
  struct Case {
    int status;
    std::string body;
    std::string want;
    bool overflow;
  };
  const Case cases[] = {
      {400, max_context, "model: context overflow: model: http status 400 body=" + max_context,
       true},
      {500, max_context, "model: http status 500 body=" + max_context, false},
      {413, "", "model: http status 413", false},
      {413, "  \n", "model: http status 413", false},
      {413, "Input is too long for requested model",
       "model: context overflow: model: http status 413 body=Input is too long for requested model",
       true},
      {400, "PROMPT IS TOO LONG",
       "model: context overflow: model: http status 400 body=PROMPT IS TOO LONG", true},
      {429, "  slow down \n", "model: http status 429 body=slow down", false},
      {401, "context window", "model: http status 401 body=context window", false},
  };
  for (const Case& c : cases) {
    // Tags every expectation with the status and the quoted body, so a failing row can be told
    // apart inside the loop.
    SCOPED_TRACE(base::Sprintf("%d %q", c.status, c.body));
    base::Response resp{.status = c.status, .body = c.body};
    base::Error err = StatusError(&resp);
    EXPECT_EQ(err.Message(), c.want);
    const auto* overflow = base::As<ContextOverflowError>(err);
    EXPECT_EQ(overflow != nullptr, c.overflow);
    if (overflow != nullptr) {
      // The overflow error keeps the plain status error as its Cause, so unwrapping it yields the
      // text without the overflow prefix.
      EXPECT_THAT(overflow->Cause.Message(), StartsWith("model: http status"));
    }
  }
  // A null response gives a fixed message instead of a status error.
  EXPECT_EQ(StatusError(nullptr).Message(), "model: empty http response");
}

// The body is kStatusErrorBodyLimit 'x' bytes followed by the phrase. The phrase starts at index
// kStatusErrorBodyLimit, so it is cut from the message and is also never searched, and no overflow
// is reported.
TEST(StatusErrorTest, OnlyTheFirst4096BytesAreKeptAndSearched) {
  const std::string head(kStatusErrorBodyLimit, 'x');
  base::Error err = StatusError(400, head + "context window exceeded");
  EXPECT_EQ(err.Message(), "model: http status 400 body=" + head);
  EXPECT_EQ(base::As<ContextOverflowError>(err), nullptr);

  // A phrase ending exactly at the limit is still seen.
  const std::string tail = "context window";
  // The 14-byte tail fills bytes limit-14 through limit-1, so the phrase ends exactly at the
  // limit; the trailing "zzz" falls past it and is dropped.
  const std::string body = std::string(kStatusErrorBodyLimit - tail.size(), 'y') + tail + "zzz";
  EXPECT_NE(base::As<ContextOverflowError>(StatusError(400, body)), nullptr);
}

TEST(StatusErrorTest, EveryPhraseCountsAnywhereForStatus400And413Only) {
  for (std::string_view phrase :
       {"context length", "context window", "prompt is too long", "too many tokens",
        "maximum context", "input is too long", "token limit", "max context"}) {
    // Wrapping the upper-cased phrase in "XX" shows that matching ignores case and needs no word
    // boundaries.
    const std::string body = "error: the XX" + base::ToUpper(phrase) + "XX was hit";
    EXPECT_TRUE(LooksLikeContextOverflow(body, 400)) << phrase;
    EXPECT_TRUE(LooksLikeContextOverflow(body, 413)) << phrase;
    EXPECT_FALSE(LooksLikeContextOverflow(body, 422)) << phrase;
    EXPECT_FALSE(LooksLikeContextOverflow(body, 500)) << phrase;
  }
  // A fragment of a phrase, or an empty body, never counts as overflow even for 400 or 413.
  EXPECT_FALSE(LooksLikeContextOverflow("context", 400));
  EXPECT_FALSE(LooksLikeContextOverflow("", 413));
}

TEST(StatusErrorTest, TheRetryWrapperReadsTheStatusFromTheText) {
  EXPECT_TRUE(IsRetryableLLMError(StatusError(503, "unavailable")));
  EXPECT_TRUE(IsBackpressureLLMError(StatusError(529, "")));
  EXPECT_TRUE(IsBackpressureLLMError(StatusError(429, "")));
  // A 400 stays non-retryable even when its body reads like a rate limit, so the decision follows
  // the status and not the body words.
  EXPECT_FALSE(IsRetryableLLMError(StatusError(400, "rate limit reached")));
  EXPECT_FALSE(IsRetryableLLMError(StatusError(400, "prompt is too long")));
}

// Runs ReadSSE over `body`, whole and split into one-byte chunks, and checks
// both give the same events and outcome.
struct SSERun {
  std::vector<std::string> events;
  base::Status status;
};

// Feeding one byte at a time hits every split point, including the middle of a CRLF pair. A false
// return from Feed stops feeding, just as the whole read stops.
SSERun RunSSE(std::string_view body, const SSEHandler& extra = nullptr) {
  SSERun whole;
  whole.status = ReadSSE(body, [&](std::string_view data) -> base::Status {
    whole.events.emplace_back(data);
    return extra ? extra(data) : base::Ok();
  });

  SSERun split;
  SSEReader reader([&](std::string_view data) -> base::Status {
    split.events.emplace_back(data);
    return extra ? extra(data) : base::Ok();
  });
  for (char c : body) {
    if (!reader.Feed(std::string_view(&c, 1))) break;
  }
  split.status = reader.Finish();
  EXPECT_EQ(whole.events, split.events);
  // Only success or failure is compared between the two runs, not the identity of the error.
  EXPECT_EQ(whole.status.has_value(), split.status.has_value());
  return whole;
}

// Data lines of one event join with "\n", and a single optional space after "data:" is dropped.
// "[DONE]" ends reading even when blanks surround it. An event whose joined data is blank is
// skipped, but an empty line inside a non-blank event is kept, so "a", "", "b" becomes "a\n\nb".
TEST(ReadSSETest, DataLinesEventsAndDone) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two data lines join", "data: a\ndata: b\n\n", {"a\nb"}},
      {"no space after the colon", "data:x\n\n", {"x"}},
      {"crlf lines", "data: {\"a\":1}\r\n\r\ndata: 2\r\n\r\n", {"{\"a\":1}", "2"}},
      {"other fields ignored", "event: delta\nid: 7\nretry: 10\n: keep-alive\ndata: x\n\n", {"x"}},
      {"prefix must be lower case in the first column", " data: a\n\nDATA: b\n\nData: c\n\n", {}},
      {"done stops reading", "data: a\n\ndata: [DONE]\n\ndata: b\n\n", {"a"}},
      {"done with blanks after it", "data:   [DONE]   \n\ndata: b\n\n", {}},
      {"last event without blank line", "data: a\n\ndata: last", {"a", "last"}},
      {"empty data lines skip the event", "data:\ndata:   \n\ndata: b\n\n", {"b"}},
      {"blank lines without data", "\n\n  \n\t\ndata: a\n\n\n\n", {"a"}},
      {"empty line inside an event", "data: a\ndata:\ndata: b\n\n", {"a\n\nb"}},
      {"empty body", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SSERun got = RunSSE(c.body);
    EXPECT_TRUE(got.status.has_value()) << got.status.error().Message();
    EXPECT_EQ(got.events, c.want);
  }
}

// A handler returning ErrStopSSE, bare or wrapped with %w, ends reading as a success. Any other
// error surfaces unchanged. In every case the third event is never delivered.
TEST(ReadSSETest, HandlerStopsAndFailures) {
  const std::string body = "data: 1\n\ndata: 2\n\ndata: 3\n\n";
  const base::Error boom = base::Error::New("boom");
  struct Case {
    std::string name;
    base::Error returned_on_2;
    bool fails;
  };
  const Case cases[] = {
      {"stop sentinel", ErrStopSSE, false},
      {"wrapped stop sentinel", base::Errorf("adapter: %w", ErrStopSSE), false},
      {"other error", boom, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SSERun got = RunSSE(body, [&](std::string_view data) -> base::Status {
      if (data == "2") return std::unexpected(c.returned_on_2);
      return base::Ok();
    });
    EXPECT_THAT(got.events, ElementsAre("1", "2"));
    if (c.fails) {
      ASSERT_FALSE(got.status.has_value());
      EXPECT_TRUE(got.status.error().SameAs(boom));
    } else {
      EXPECT_TRUE(got.status.has_value());
    }
  }
}

TEST(ReadSSETest, LineOverTheLimitAndBodyFailures) {
  std::vector<std::string> events;
  auto record = [&](std::string_view data) -> base::Status {
    events.emplace_back(data);
    return base::Ok();
  };
  const std::string huge =
      "data: a\n\ndata: " + std::string(base::LineReader::kDefaultMaxLine, 'x') + "\n\ndata: b\n\n";
  base::Status status = ReadSSE(huge, record);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "providers: sse scanner: bufio.Scanner: token too long");
  EXPECT_TRUE(base::Is(status.error(), base::ErrTokenTooLong));
  EXPECT_THAT(events, ElementsAre("a"));

  // Short lines that never end their event are bounded all the same.
  events.clear();
  std::string endless = "data: a\n\n";
  const std::string line = "data: " + std::string(1000, 'y') + "\n";
  while (endless.size() < 2 * base::LineReader::kDefaultMaxLine) endless += line;
  status = ReadSSE(endless, record);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "providers: sse scanner: sse: event too long");
  EXPECT_THAT(events, ElementsAre("a"));

  // A body that fails while read: the pending event is not delivered.
  events.clear();
  const base::Error reset = base::Error::New("connection reset by peer");
  SSEReader reader(record);
  EXPECT_TRUE(reader.Feed("data: a\n\ndata: b\n"));
  // Finish with an error drops the half-read event "b" and returns an error that wraps the given
  // cause under the scanner prefix.
  status = reader.Finish(reset);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "providers: sse scanner: connection reset by peer");
  EXPECT_TRUE(base::Is(status.error(), reset));
  EXPECT_THAT(events, ElementsAre("a"));
}

// Bodies with no error member, or a null one, are no failure, and neither is a non-object such as
// "[1]". A string error becomes a stream error. An object error whose code is a number or numeric
// string becomes a status error, while code 42 or a non-numeric code stays a stream error. A
// top-level "object":"error" with code 400 and an overflow phrase becomes a context overflow.
TEST(InStreamErrorTest, WhatServersReportAfterTheirHead) {
  struct Case {
    std::string doc;
    std::string want;  // empty: no failure
    bool overflow = false;
  };
  const Case cases[] = {
      {R"({"choices":[]})", ""},
      {R"({"error":null,"choices":[]})", ""},
      {R"({"object":"chat.completion.chunk"})", ""},
      {R"({"error":"model 'x' not found"})",
       R"(model: stream error: {"error":"model 'x' not found"})"},
      {R"({"error":{"message":"busy","code":503}})",
       R"(model: http status 503 body={"error":{"message":"busy","code":503}})"},
      {R"({"error":{"message":"busy","code":"429"}})",
       R"(model: http status 429 body={"error":{"message":"busy","code":"429"}})"},
      {R"({"error":{"message":"no","code":"invalid_api_key"}})",
       R"(model: stream error: {"error":{"message":"no","code":"invalid_api_key"}})"},
      {R"({"error":{"message":"odd","code":42}})",
       R"(model: stream error: {"error":{"message":"odd","code":42}})"},
      {R"({"object":"error","message":"maximum context length exceeded","code":400})",
       R"(model: context overflow: model: http status 400 body={"object":"error","message":"maximum context length exceeded","code":400})",
       true},
      {"[1]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // The raw text is passed with a leading space, and the expected messages carry none, so the
    // quoted body is trimmed.
    base::Error err = InStreamError(*base::Parse(c.doc, {.keep_number_text = true}), " " + c.doc);
    EXPECT_EQ(err ? err.Message() : "", c.want);
    EXPECT_EQ(base::As<ContextOverflowError>(err) != nullptr, c.overflow);
  }
  // A caller-given prefix and status builder replace the defaults, so code 529 is routed to the
  // callback's text.
  EXPECT_EQ(InStreamError(*base::Parse(R"({"error":{"code":529}})"), R"({"error":{"code":529}})",
                          "gemini: stream error",
                          [](int status, std::string_view) {
                            return base::Errorf("gemini: http status %d", status);
                          })
                .Message(),
            "gemini: http status 529");
}

class StreamSSETest : public ::testing::Test {
 protected:
  // Posts to /stream on the fixture server and records each data payload. Per the first stream
  // test, the true result means the stream ended with [DONE].
  base::Result<bool> Run(const base::Context& ctx = base::Context::Background()) {
    auto client = NewHttpClient();
    base::Request req{.method = "POST", .url = server_.BaseURL() + "/stream", .body = "{}"};
    return StreamSSE(*client, ctx, req, [&](std::string_view data) -> base::Status {
      events_.emplace_back(data);
      return base::Ok();
    });
  }

  TestServer server_;
  std::vector<std::string> events_;
};

TEST_F(StreamSSETest, ReadsASuccessBodyInChunks) {
  // The chunks split one JSON value and the "data" prefix across writes, so the parse must survive
  // arbitrary chunk boundaries.
  server_.Script("POST", "/stream",
                 {ScriptStep::Send("data: {\"n\":"), ScriptStep::Send("1}\n\nda"),
                  ScriptStep::Send("ta: 2\n\n"), ScriptStep::Send("data: [DONE]\n\n")});
  auto status = Run();
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_TRUE(*status) << "ended by [DONE]";
  EXPECT_THAT(events_, ElementsAre("{\"n\":1}", "2"));
}

TEST_F(StreamSSETest, FailureStatusBecomesStatusError) {
  struct Case {
    int status;
    std::string body;
    std::string want;
    bool overflow;
  };
  // On a failure status the handler is never called. The 3x-limit body shows the message keeps
  // exactly kStatusErrorBodyLimit bytes of it.
  const Case cases[] = {
      {500, "boom", "model: http status 500 body=boom", false},
      {400, R"({"error":"prompt is too long"})",
       R"(model: context overflow: model: http status 400 body={"error":"prompt is too long"})",
       true},
      {503, std::string(3 * kStatusErrorBodyLimit, 'z'),
       "model: http status 503 body=" + std::string(kStatusErrorBodyLimit, 'z'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer server;
    server.Reply("POST", "/stream", c.status, c.body, "text/plain");
    auto client = NewHttpClient();
    base::Request req{.method = "POST", .url = server.BaseURL() + "/stream"};
    bool called = false;
    auto status = StreamSSE(*client, base::Context::Background(), req, [&](std::string_view) {
      called = true;
      return base::Ok();
    });
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().Message(), c.want);
    EXPECT_EQ(base::As<ContextOverflowError>(status.error()) != nullptr, c.overflow);
    EXPECT_FALSE(called);
  }
}

TEST_F(StreamSSETest, AStreamEndsAtTheCapOfAWholeAnswer) {
  // A stream that never ends: one event per MiB, more than the cap allows.
  const std::string event = "data: " + std::string((1 << 20) - 8, 'x') + "\n\n";
  std::vector<ScriptStep> steps;
  // Each event is 6 prefix bytes, (2^20 - 8) payload bytes and 2 newline bytes, which is exactly 1
  // MiB. Steps are added until more than 2 MiB past kMaxResponseBody has been scheduled, so the
  // cap must trip first.
  for (std::size_t sent = 0; sent <= base::kMaxResponseBody + (2 << 20); sent += event.size()) {
    steps.push_back(ScriptStep::Send(event));
  }
  server_.Script("POST", "/stream", std::move(steps));
  std::size_t handed = 0;
  auto client = NewHttpClient();
  base::Request req{.method = "POST", .url = server_.BaseURL() + "/stream", .body = "{}"};
  auto status = StreamSSE(*client, base::Context::Background(), req, [&](std::string_view data) {
    handed += data.size();
    return base::Ok();
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(base::Is(status.error(), base::ErrBodyTooLarge)) << status.error().Message();
  // Even when the stream is cut, the payload bytes handed to the handler stay within the cap.
  EXPECT_LE(handed, base::kMaxResponseBody);
}

TEST_F(StreamSSETest, AFailureStatusCarriesTheWaitTheProviderAsksFor) {
  // A Retry-After of 7 must surface as a RetryAfterHint with a 7-second wait, on top of the usual
  // status message.
  server_.ReplyFn("POST", "/stream", [](const base::testkit::RecordedRequest&) {
    return base::testkit::TestResponse{
        .status = 429, .body = "slow down", .headers = {{"Retry-After", "7"}}};
  });
  auto status = Run();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "model: http status 429 body=slow down");
  const auto* hint = base::As<RetryAfterHint>(status.error());
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->Wait, std::chrono::seconds(7));
}

TEST_F(StreamSSETest, TransportFailuresBeforeAndDuringTheBody) {
  // Nothing listens on the port of a stopped server: the error comes back as is.
  std::string dead_url;
  {
    // The server is destroyed at the end of this block, so its port no longer accepts connections.
    TestServer gone;
    dead_url = gone.BaseURL() + "/stream";
  }
  auto client = NewHttpClient();
  auto refused = StreamSSE(*client, base::Context::Background(),
                           base::Request{.method = "POST", .url = dead_url},
                           [](std::string_view) { return base::Ok(); });
  ASSERT_FALSE(refused.has_value());
  // A refused connection comes back as the transport error text, with no status or scanner prefix.
  EXPECT_THAT(refused.error().Message(), StartsWith("Post \""));

  // Cancelled while the body streams: a body failure, wrapping the cause.
  auto seen = std::make_shared<base::Latch>();
  auto release = std::make_shared<base::Latch>();
  server_.Script("POST", "/stream",
                 {ScriptStep::Send("data: 1\n\n"), ScriptStep::Await(release),
                  ScriptStep::Send("data: 2\n\n")});
  // The handler cancels after the first event. The server then blocks at Await, so the
  // cancellation strikes while the body is still open.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto client2 = NewHttpClient();
  base::Request req{.method = "POST", .url = server_.BaseURL() + "/stream"};
  auto status = StreamSSE(*client2, ctx, req, [&](std::string_view data) -> base::Status {
    events_.emplace_back(data);
    cancel();
    return base::Ok();
  });
  // Released only after StreamSSE has returned, so "data: 2" can never reach the handler; this
  // lets the scripted step run on.
  release->Set();
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Message(), StartsWith("providers: sse scanner: "));
  EXPECT_TRUE(base::Is(status.error(), base::Canceled));
  EXPECT_THAT(events_, ElementsAre("1"));
}

TEST(ToolArgsTest, RawAndMap) {
  auto parse = [](std::string_view text) { return *base::Parse(text); };
  EXPECT_EQ(ToolArgsRaw(parse(R"({"b":1,"a":{"d":2,"c":[3]}})")), R"({"a":{"c":[3],"d":2},"b":1})");
  EXPECT_EQ(ToolArgsRaw(base::Json()), "{}");
  EXPECT_EQ(ToolArgsRaw(base::Json::object()), "{}");
  EXPECT_EQ(ToolArgsRaw(parse(R"({"q":"a<b"})")), R"({"q":"a\u003cb"})");

  // ToolArgsMap always yields an object. Blank text, arrays, non-JSON and null give {}, while a
  // ```json fence or a JSON string holding an object is unwrapped to that object.
  const std::pair<std::string, std::string> cases[] = {
      {"  ", "{}"},
      {"[1,2]", "{}"},
      {"not json", "{}"},
      {"null", "{}"},
      {R"({"a":1})", R"({"a":1})"},
      {"```json\n{\"a\":1}\n```", R"({"a":1})"},
      {R"("{\"a\":1}")", R"({"a":1})"},
  };
  for (const auto& [in, want] : cases) {
    base::Json got = ToolArgsMap(in);
    EXPECT_TRUE(got.is_object()) << in;
    EXPECT_EQ(*base::Marshal(got), want) << in;
  }
}

}  // namespace
}  // namespace nuvrel::sdk::model::providers
