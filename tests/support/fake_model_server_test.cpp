// The fake provider as the real adapters see it: both APIs, streamed and
// whole, reasoning, text, tool calls and usage, and the requests decoded back.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context/context.h"
#include "sdk/model/model.h"
#include "sdk/model/providers/anthropic.h"
#include "sdk/model/providers/config.h"
#include "sdk/model/providers/openai_compat.h"
#include "tests/support/fake_model_server.h"

namespace nuvrel::testsupport {
namespace {

namespace model = sdk::model;
namespace providers = sdk::model::providers;

// Builds a real adapter aimed at the server: Anthropic gets BaseURL(), the OpenAI-compatible
// adapter gets OpenAIBaseURL() with its "/v1", and both ask for model "m", which the tests later
// find in the decoded request.
std::shared_ptr<model::LLM> Adapter(FakeAPI api, const FakeModelServer& server) {
  providers::Config config;
  config.Model = "m";
  if (api == FakeAPI::kAnthropic) {
    config.Provider = "anthropic";
    config.BaseURL = server.BaseURL();
    return providers::NewAnthropicWithDefaults("t", "anthropic", "", 0, config);
  }
  config.Provider = "openai";
  config.BaseURL = server.OpenAIBaseURL();
  return providers::NewOpenAICompat("t", config);
}

// What one Generate call left behind: the final response from the turn-done event, the text and
// reasoning deltas joined in arrival order, and the error that stopped it.
struct Outcome {
  std::optional<model::Response> final;
  std::string deltas;    // text
  std::string thoughts;  // reasoning
  base::Error err;
};

// Sends one system instruction ("be brief") and one user message ("hi"), then drains the sequence;
// the first error ends the iteration by returning false.
Outcome Call(model::LLM& llm, bool stream) {
  model::Request request;
  request.Instructions.push_back(
      model::Part{.Kind = model::kPartText, .Text = model::TextPart{.Text = "be brief"}});
  request.Messages.push_back(model::NewTextMessage("user", "hi"));
  request.Stream = stream;
  Outcome out;
  llm.Generate(base::Context(), request)([&](model::StreamEvent event, base::Error err) {
    if (err) {
      out.err = err;
      return false;
    }
    // Reasoning deltas go to thoughts and every other delta kind to deltas; a whole (unstreamed)
    // call yields none, so both stay empty.
    if (event.Type == model::kStreamEventPartDelta && event.PartDelta) {
      (event.PartDelta->Kind == model::kPartReasoning ? out.thoughts : out.deltas) +=
          event.PartDelta->TextDelta;
    }
    // Only a turn-done event carrying a response counts as the final answer; a later one would
    // replace an earlier one.
    if (event.Type == model::kStreamEventTurnDone && event.Response) out.final = event.Response;
    return true;
  });
  return out;
}

// Runs one reply through all four pairs of API and streaming, each on a fresh server so that
// Requests() holds just that call; the text "<b>&" must come back byte for byte through both JSON
// encodings.
TEST(FakeModelServerTest, BothAPIsStreamedAndWhole) {
  for (FakeAPI api : {FakeAPI::kOpenAI, FakeAPI::kAnthropic}) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(api == FakeAPI::kOpenAI ? "openai" : "anthropic") +
                   (stream ? " streamed" : " whole"));
      FakeModelServer server;
      server.Reply(
          FakeReply{.Text = "Hello <b>&",
                    .Reasoning = "Thinking it over.",
                    .ToolCalls = {{.ID = "c1", .Name = "BASH", .Arguments = R"({"command":"ls"})"}},
                    .PromptTokens = 11,
                    .CompletionTokens = 2});
      auto llm = Adapter(api, server);
      Outcome out = Call(*llm, stream);
      ASSERT_FALSE(out.err) << out.err.Message();
      ASSERT_TRUE(out.final);
      EXPECT_EQ(out.final->Message.TextContent(), "Hello <b>&");
      EXPECT_EQ(out.final->Message.ReasoningText(), "Thinking it over.");
      const auto calls = out.final->Message.ToolCalls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].ID, "c1");
      EXPECT_EQ(calls[0].Name, "BASH");
      // Arguments are compared as parsed JSON, since an adapter may re-serialise them with other
      // spacing or key order.
      EXPECT_EQ(nlohmann::json::parse(calls[0].Args), nlohmann::json::parse(R"({"command":"ls"})"));
      EXPECT_EQ(out.final->Usage.PromptTokens, 11);
      EXPECT_EQ(out.final->Usage.CompletionTokens, 2);
      // Deltas arrive only when streaming; a whole answer comes solely as the final response.
      EXPECT_EQ(out.deltas, stream ? "Hello <b>&" : "");
      EXPECT_EQ(out.thoughts, stream ? "Thinking it over." : "");

      const auto requests = server.Requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].API, api);
      EXPECT_EQ(requests[0].Stream, stream);
      EXPECT_EQ(requests[0].Model, "m");
      EXPECT_EQ(requests[0].System, "be brief");
      EXPECT_EQ(requests[0].Messages, std::vector<std::string>{"hi"});
      // Comparing the conjunction with false passes when either header is set, since the two APIs
      // carry the token in different header fields.
      EXPECT_EQ(requests[0].Raw.Header("Authorization").empty() &&
                    requests[0].Raw.Header("x-api-key").empty(),
                false)
          << "the token travels in a header";
    }
  }
}

// Small events for readers that must cope with many deltas: every piece is
// whole UTF-8 within the size asked, and together they are the text.
TEST(FakeModelServerTest, StreamedTextInSmallEvents) {
  // Multi-byte characters (two-byte "é", "ö", "ü", "ï" and three-byte "✓") make a 4-byte limit
  // fall inside sequences, so pieces must end early there.
  const std::string text = "héllo wörld, ünïcode ✓ text";
  for (FakeAPI api : {FakeAPI::kOpenAI, FakeAPI::kAnthropic}) {
    SCOPED_TRACE(api == FakeAPI::kOpenAI ? "openai" : "anthropic");
    // Reads the body straight from FakeReplySSE with no server, and picks text out of both wire
    // formats: OpenAI chunks under choices[0].delta.content, and Anthropic content_block_delta
    // events of type text_delta.
    const std::string body = FakeReplySSE(api, FakeReply{.Text = text, .ChunkBytes = 4}, "m");
    std::vector<std::string> pieces;
    // Each search restarts one byte past the last "data: " match; the payload runs from after the
    // 6-byte prefix up to the next newline.
    for (std::size_t at = body.find("data: "); at != std::string::npos;
         at = body.find("data: ", at + 1)) {
      const std::string line = body.substr(at + 6, body.find('\n', at) - at - 6);
      // OpenAI's closing "[DONE]" marker is not JSON and carries no text.
      if (line == "[DONE]") continue;
      const auto j = nlohmann::json::parse(line);
      if (j.contains("choices") && !j["choices"].empty()) {
        const auto& delta = j["choices"][0]["delta"];
        // Empty content is skipped, so chunks that carry only a role or a finish add no empty
        // piece.
        if (delta.contains("content") && delta["content"] != "") pieces.push_back(delta["content"]);
      } else if (j.value("type", "") == "content_block_delta" &&
                 j["delta"].value("type", "") == "text_delta") {
        pieces.push_back(j["delta"]["text"]);
      }
    }
    std::string joined;
    for (const std::string& p : pieces) {
      EXPECT_LE(p.size(), 4u) << p;
      // A byte of the form 10xxxxxx is a UTF-8 continuation byte, so a piece starting with one
      // would have been cut mid-character.
      EXPECT_NE(static_cast<unsigned char>(p[0]) & 0xC0, 0x80) << "a piece starts mid-sequence";
      joined += p;
    }
    EXPECT_EQ(joined, text);
    // More than two pieces shows that ChunkBytes took effect rather than the default of two
    // halves.
    EXPECT_GT(pieces.size(), 2u);
  }
}

// Three replies and four requests: the second reply's 500 reaches the adapter as an error, and the
// fourth request gets "three" again because the last scripted reply repeats once the script is
// used up.
TEST(FakeModelServerTest, ScriptInOrderLastRepeatsAndFailures) {
  FakeModelServer server;
  server.Reply({FakeReply{.Text = "one"}, FakeReply{.Status = 500, .ErrorBody = R"({"error":"x"})"},
                FakeReply{.Text = "three"}});
  auto llm = Adapter(FakeAPI::kOpenAI, server);
  EXPECT_EQ(Call(*llm, false).final->Message.TextContent(), "one");
  EXPECT_TRUE(Call(*llm, false).err) << "a failing status reaches the adapter as an error";
  EXPECT_EQ(Call(*llm, false).final->Message.TextContent(), "three");
  EXPECT_EQ(Call(*llm, false).final->Message.TextContent(), "three");
}

TEST(FakeModelServerTest, HeldReplyWaitsForItsLatch) {
  FakeModelServer server;
  auto release = std::make_shared<base::Latch>();
  server.Reply(FakeReply{.Text = "late", .Await = release});
  auto llm = Adapter(FakeAPI::kAnthropic, server);
  std::optional<Outcome> out;
  // The call blocks inside the server until the latch is set, so it runs on its own thread while
  // the test checks that it has not finished.
  std::thread caller([&] { out = Call(*llm, true); });
  // A 50 ms wait would let an unheld answer arrive, so an empty out here shows the reply is being
  // held.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(out) << "answered before the latch was set";
  release->Set();
  caller.join();
  ASSERT_TRUE(out && out->final);
  EXPECT_EQ(out->final->Message.TextContent(), "late");
}

// A paced stream stops at each hold until its latch is set: the reader has
// the text before it, and nothing after, while the stream is held.
TEST(FakeModelServerTest, PacedStreamStopsAtItsHolds) {
  for (FakeAPI api : {FakeAPI::kOpenAI, FakeAPI::kAnthropic}) {
    SCOPED_TRACE(api == FakeAPI::kOpenAI ? "openai" : "anthropic");
    FakeModelServer server;
    auto first = std::make_shared<base::Latch>(), second = std::make_shared<base::Latch>();
    // Sixteen bytes in 4-byte events make four pieces "aaaa", "bbbb", "cccc" and "dddd"; holds
    // after pieces 1 and 3 stop the stream after "aaaa" and again after "aaaabbbbcccc".
    server.Reply(FakeReply{
        .Text = "aaaabbbbccccdddd",
        .ChunkBytes = 4,
        .EventPause = std::chrono::milliseconds(2),
        .Holds = {{.AfterPieces = 1, .Latch = first}, {.AfterPieces = 3, .Latch = second}}});
    auto llm = Adapter(api, server);
    // seen and done are written on the caller thread and read on the test thread, so both are
    // guarded by mu.
    std::mutex mu;
    std::string seen;
    bool done = false;
    std::thread caller([&] {
      model::Request request;
      request.Messages.push_back(model::NewTextMessage("user", "hi"));
      request.Stream = true;
      llm->Generate(base::Context(), request)([&](model::StreamEvent event, base::Error err) {
        EXPECT_FALSE(err) << err.Message();
        std::lock_guard lk(mu);
        if (event.Type == model::kStreamEventPartDelta && event.PartDelta) {
          seen += event.PartDelta->TextDelta;
        }
        if (event.Type == model::kStreamEventTurnDone) done = true;
        return true;
      });
    });
    // What the reader has once `want` arrived and a moment passed.
    const auto settled = [&](const std::string& want) {
      const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < by) {
        {
          std::lock_guard lk(mu);
          if (seen == want) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::lock_guard lk(mu);
      return std::pair(seen, done);
    };
    // While held, the reader must have exactly the text before the hold and no turn-done event
    // yet.
    EXPECT_EQ(settled("aaaa"), std::pair(std::string("aaaa"), false));
    first->Set();
    EXPECT_EQ(settled("aaaabbbbcccc"), std::pair(std::string("aaaabbbbcccc"), false));
    second->Set();
    // Setting the second latch lets the last piece and the end of the stream through, so Generate
    // returns and the join completes.
    caller.join();
    EXPECT_EQ(seen, "aaaabbbbccccdddd");
    EXPECT_TRUE(done);
  }
}

// The responder decides from each request: with no tool results it asks for a BASH call, and once
// a result is present it echoes the latest one, so the answer shows whether the tool result
// crossed the wire and was decoded back.
TEST(FakeModelServerTest, ResponderSeesToolResults) {
  FakeModelServer server;
  server.Respond([](const FakeRequest& request) {
    if (request.ToolResults.empty()) {
      return FakeReply{.ToolCalls = {{.ID = "c1", .Name = "BASH", .Arguments = "{}"}}};
    }
    return FakeReply{.Text = "saw " + request.ToolResults.back()};
  });
  auto llm = Adapter(FakeAPI::kOpenAI, server);
  model::Request request;
  request.Messages.push_back(model::NewTextMessage("user", "hi"));
  // Builds the history by hand: the assistant's tool call c1, then a tool message holding its JSON
  // result.
  model::Message call;
  call.Role = "assistant";
  call.Parts.push_back(
      model::Part{.Kind = model::kPartToolUse,
                  .ToolUse = model::ToolUsePart{.ID = "c1", .Name = "BASH", .Input = "{}"}});
  request.Messages.push_back(call);
  model::Message result;
  result.Role = "tool";
  result.Parts.push_back(
      model::NewToolResultJSONPart("c1", "BASH", base::Json{{"output", "done"}}, false));
  request.Messages.push_back(result);
  std::string text;
  llm->Generate(base::Context(), request)([&](model::StreamEvent event, base::Error err) {
    EXPECT_FALSE(err) << err.Message();
    // Every event that carries a response overwrites text, so the last one wins.
    if (event.Response) text = event.Response->Message.TextContent();
    return true;
  });
  EXPECT_NE(text.find("saw "), std::string::npos);
  // The tool result's JSON text is what the responder echoes, so "done" shows up within it
  // whatever its exact serialisation.
  EXPECT_NE(text.find("done"), std::string::npos) << text;
}

}  // namespace
}  // namespace nuvrel::testsupport
