#pragma once
// A model provider for tests: a real HTTP server on 127.0.0.1 that speaks
// the OpenAI-compatible chat completions API (POST /v1/chat/completions) and
// the Anthropic Messages API (POST /v1/messages), and answers each request
// with the next scripted reply: server-sent events when the request asks for
// a stream, one JSON document otherwise. Replies can carry reasoning, text,
// tool calls and usage, be delayed or held until the test lets them go, stream at a pace
// and stop part-way at latches, or fail with a status. Every request is
// recorded.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync/latch.h"
#include "base/testing/test_server.h"

namespace nuvrel::testsupport {

enum class FakeAPI { kOpenAI, kAnthropic };

struct FakeToolCall {
  std::string ID{};
  std::string Name{};
  std::string Arguments = "{}";  // JSON object text
};

// Holds a stream after its first `AfterPieces` (from 1) text events until
// `Latch` is set (or the server stops), so a test can look at a half-told
// answer.
struct FakeHold {
  std::size_t AfterPieces = 0;
  std::shared_ptr<const base::Latch> Latch{};
};

// One answer of the model.
struct FakeReply {
  std::string Text{};
  // The model's reasoning, before the text: OpenAI's "reasoning_content",
  // Anthropic's thinking block; streamed in two halves.
  std::string Reasoning{};
  std::vector<FakeToolCall> ToolCalls{};
  std::int64_t PromptTokens = 7;
  std::int64_t CompletionTokens = 3;
  std::chrono::milliseconds Delay{0};          // waited before answering
  std::shared_ptr<const base::Latch> Await{};  // held until set (or the server stops)
  int Status = 200;                            // another status answers ErrorBody
  std::string ErrorBody{};
  // Header fields of an answer with another status (such as Retry-After).
  std::vector<std::pair<std::string, std::string>> ErrorHeaders{};
  // A stream's text in events of at most this many bytes (never splitting a
  // UTF-8 sequence); 0 sends it in two halves.
  std::size_t ChunkBytes = 0;
  // A paced stream: waited after each text event.
  std::chrono::milliseconds EventPause{0};
  std::vector<FakeHold> Holds{};
};

// What a request asked, decoded.
struct FakeRequest {
  FakeAPI API = FakeAPI::kOpenAI;
  bool Stream = false;
  std::string Model{};
  // The system text: OpenAI's system messages, Anthropic's "system" blocks.
  std::string System{};
  // The text of every message after the system text, in order; a tool
  // result counts as one message holding its content.
  std::vector<std::string> Messages{};
  std::vector<std::string> ToolResults{};  // contents of the tool results, in order
  std::vector<std::string> ToolNames{};    // the tools offered
  std::int64_t MaxTokens = 0;              // "max_tokens" (or "max_completion_tokens")
  base::testkit::RecordedRequest Raw{};
};

// Decodes a request made to one of the two routes.
FakeRequest DecodeFakeRequest(const base::testkit::RecordedRequest& raw);

// The bodies the server answers, for tests that build their own routes.
std::string FakeReplyJSON(FakeAPI api, const FakeReply& reply, std::string_view model);
std::string FakeReplySSE(FakeAPI api, const FakeReply& reply, std::string_view model);
// The stream as it is played: each event sent, with the reply's pauses and
// holds between them.
std::vector<base::testkit::ScriptStep> FakeReplySteps(FakeAPI api, const FakeReply& reply,
                                                      std::string_view model);

class FakeModelServer {
 public:
  using Responder = std::function<FakeReply(const FakeRequest&)>;

  // Starts listening; until a reply is scripted every request gets "ok".
  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // "http://127.0.0.1:<port>": the Anthropic base URL.
  std::string BaseURL() const;
  // BaseURL() + "/v1": the OpenAI-compatible base URL.
  std::string OpenAIBaseURL() const;

  // Appends replies to the script. Requests take them in order; the last
  // one repeats once the script is used up.
  void Reply(FakeReply reply);
  void Reply(std::vector<FakeReply> replies);
  // Answers every request with what `responder` makes of it instead.
  void Respond(Responder responder);

  // Every request received so far, decoded, in arrival order.
  std::vector<FakeRequest> Requests() const;

 private:
  base::testkit::TestResponse answer(const base::testkit::RecordedRequest& raw, FakeAPI api);

  mutable std::mutex mu_;
  std::vector<FakeReply> script_;
  std::size_t next_ = 0;
  Responder responder_;
  base::Latch stopping_;
  // Last, so that it stops (and joins its handlers) before the rest goes.
  base::testkit::TestServer server_;
};

}  // namespace nuvrel::testsupport
