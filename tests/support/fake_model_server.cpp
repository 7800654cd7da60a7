/*
 * Serves fake OpenAI chat-completion and Anthropic messages endpoints. Each POST is decoded into a
 * FakeRequest, a FakeReply is chosen (the responder if set, else the scripted queue, else a plain
 * "ok"), then encoded as one JSON body, one whole SSE body, or a list of steps that can pause or
 * wait on latches between text deltas. The mutex guards the script, its position and the
 * responder, while replies are built and sent outside it. stopping_, set by the destructor, ends
 * replies held by Delay or Await with a 503.
 */
#include "tests/support/fake_model_server.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvrel::testsupport {
namespace {

using nlohmann::json;

constexpr char kOpenAIPath[] = "/v1/chat/completions";
constexpr char kAnthropicPath[] = "/v1/messages";

// Empty when the key is missing or its value is not a string.
std::string stringOr(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text of a content value: a string, or the text blocks of a list (and
// the content of tool results inside it), joined with line feeds.
std::string contentText(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  for (const json& block : content) {
    std::string text;
    if (!block.is_object()) continue;
    const std::string type = stringOr(block, "type");
    if (type == "text") text = stringOr(block, "text");
    // A tool result's content may be a string or a list, so recursion covers both; e.g. a text
    // block "a" then a tool_result holding "b" gives "a\nb". Other block types add nothing.
    if (type == "tool_result" && block.contains("content")) text = contentText(block["content"]);
    if (text.empty()) continue;
    if (!out.empty()) out += "\n";
    out += text;
  }
  return out;
}

json parsedArguments(const std::string& text) {
  json args = json::parse(text, nullptr, false);
  // Argument text that is not JSON becomes an empty object, so Anthropic's input field is always
  // valid JSON.
  return args.is_discarded() ? json::object() : args;
}

json openAIUsage(const FakeReply& reply) {
  return {{"prompt_tokens", reply.PromptTokens},
          {"completion_tokens", reply.CompletionTokens},
          {"total_tokens", reply.PromptTokens + reply.CompletionTokens}};
}

json anthropicUsage(const FakeReply& reply) {
  return {{"input_tokens", reply.PromptTokens}, {"output_tokens", reply.CompletionTokens}};
}

std::string sseData(const json& value) {
  return "data: " + value.dump() + "\n\n";
}

// One event of a stream; `text` marks a text delta.
struct streamEvent {
  std::string bytes;
  bool text = false;
};

std::string sseEvent(std::string_view name, const json& value) {
  return "event: " + std::string(name) + "\n" + sseData(value);
}

// Two halves of a text, so that a reader sees more than one delta; none of
// an empty text.
std::vector<std::string> halves(const std::string& t) {
  std::vector<std::string> out;
  // The cut is at size/2 rounded down: "abc" gives "a" and "bc", while "x" gives only "x" because
  // its empty first half is dropped.
  const std::size_t half = t.size() / 2;
  for (std::string piece : {t.substr(0, half), t.substr(half)}) {
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

// The stream's text deltas: two halves by default; ChunkBytes-sized pieces
// cut at UTF-8 sequence starts.
std::vector<std::string> textPieces(const FakeReply& reply) {
  const std::string& t = reply.Text;
  std::vector<std::string> out;
  if (reply.ChunkBytes == 0) return halves(t);
  std::size_t at = 0;
  while (at < t.size()) {
    std::size_t end = std::min(t.size(), at + reply.ChunkBytes);
    // end steps back while the byte there is a UTF-8 continuation byte (10xxxxxx), so the next
    // piece does not start inside a character; end > at + 1 keeps each piece at least one byte
    // long, so the loop always advances. With ChunkBytes 6, "reading the notes first" gives
    // "readin", "g the ", "notes ", "first".
    while (end < t.size() && end > at + 1 && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) {
      --end;
    }
    out.push_back(t.substr(at, end - at));
    at = end;
  }
  return out;
}

}  // namespace

FakeRequest DecodeFakeRequest(const base::testkit::RecordedRequest& raw) {
  FakeRequest out;
  out.Raw = raw;
  // Any path other than the Anthropic one is decoded as OpenAI.
  out.API = raw.path == kAnthropicPath ? FakeAPI::kAnthropic : FakeAPI::kOpenAI;
  const json body = json::parse(raw.body, nullptr, false);
  // An unparsable or non-object body leaves only Raw and API set.
  if (!body.is_object()) return out;
  out.Stream = body.value("stream", false);
  out.Model = stringOr(body, "model");
  // max_tokens wins over max_completion_tokens, and a value that is not an integer is ignored.
  if (auto it = body.find("max_tokens"); it != body.end() && it->is_number_integer()) {
    out.MaxTokens = it->get<std::int64_t>();
  } else if (auto alt = body.find("max_completion_tokens");
             alt != body.end() && alt->is_number_integer()) {
    out.MaxTokens = alt->get<std::int64_t>();
  }
  if (auto it = body.find("tools"); it != body.end() && it->is_array()) {
    for (const json& tool : *it) {
      if (!tool.is_object()) continue;
      // OpenAI nests a tool's name under "function"; Anthropic keeps it at the top level.
      std::string name =
          tool.contains("function") ? stringOr(tool["function"], "name") : stringOr(tool, "name");
      out.ToolNames.push_back(std::move(name));
    }
  }
  // Anthropic's top-level system is taken first; OpenAI system messages are appended in the loop
  // below, joined by line feeds.
  if (out.API == FakeAPI::kAnthropic && body.contains("system")) {
    out.System = contentText(body["system"]);
  }
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return out;
  for (const json& message : *messages) {
    if (!message.is_object()) continue;
    const std::string role = stringOr(message, "role");
    const json content = message.value("content", json());
    if (role == "system") {
      if (!out.System.empty()) out.System += "\n";
      out.System += contentText(content);
      continue;
    }
    // OpenAI tool-role messages and Anthropic tool_result blocks both land in ToolResults, and the
    // message's text is still pushed to Messages below, so a tool result shows in both.
    if (role == "tool") out.ToolResults.push_back(contentText(content));
    if (content.is_array()) {
      for (const json& block : content) {
        if (block.is_object() && stringOr(block, "type") == "tool_result") {
          out.ToolResults.push_back(contentText(block.value("content", json())));
        }
      }
    }
    out.Messages.push_back(contentText(content));
  }
  return out;
}

std::string FakeReplyJSON(FakeAPI api, const FakeReply& reply, std::string_view model) {
  if (api == FakeAPI::kAnthropic) {
    json content = json::array();
    // Blocks go thinking, then text, then tool_use, the same order the stream uses.
    if (!reply.Reasoning.empty()) {
      content.push_back(
          {{"type", "thinking"}, {"thinking", reply.Reasoning}, {"signature", "sig-fake"}});
    }
    if (!reply.Text.empty()) content.push_back({{"type", "text"}, {"text", reply.Text}});
    for (const FakeToolCall& call : reply.ToolCalls) {
      content.push_back({{"type", "tool_use"},
                         {"id", call.ID},
                         {"name", call.Name},
                         {"input", parsedArguments(call.Arguments)}});
    }
    return json{{"id", "msg_fake"},
                {"type", "message"},
                {"role", "assistant"},
                {"model", model},
                {"content", std::move(content)},
                {"stop_reason", reply.ToolCalls.empty() ? "end_turn" : "tool_use"},
                {"usage", anthropicUsage(reply)}}
        .dump();
  }
  // OpenAI's content is the text even when it is empty.
  json message = {{"role", "assistant"}, {"content", reply.Text}};
  if (!reply.Reasoning.empty()) message["reasoning_content"] = reply.Reasoning;
  if (!reply.ToolCalls.empty()) {
    json calls = json::array();
    for (const FakeToolCall& call : reply.ToolCalls) {
      calls.push_back({{"id", call.ID},
                       {"type", "function"},
                       {"function", {{"name", call.Name}, {"arguments", call.Arguments}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  return json{{"id", "chatcmpl-fake"},
              {"object", "chat.completion"},
              {"model", model},
              {"choices",
               json::array({{{"index", 0},
                             {"message", std::move(message)},
                             {"finish_reason", reply.ToolCalls.empty() ? "stop" : "tool_calls"}}})},
              {"usage", openAIUsage(reply)}}
      .dump();
}

namespace {

// The events of a stream in order, the text deltas marked.
std::vector<streamEvent> replyEvents(FakeAPI api, const FakeReply& reply, std::string_view model) {
  std::vector<streamEvent> out;
  // The text flag marks the text deltas that FakeReplySteps counts.
  const auto add = [&out](std::string bytes, bool text = false) {
    out.push_back({std::move(bytes), text});
  };
  if (api == FakeAPI::kAnthropic) {
    // message_start reports 0 output tokens; the full usage arrives with message_delta.
    json usage = anthropicUsage(reply);
    add(sseEvent("message_start",
                 {{"type", "message_start"},
                  {"message",
                   {{"id", "msg_fake"},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", model},
                    {"content", json::array()},
                    {"usage", {{"input_tokens", reply.PromptTokens}, {"output_tokens", 0}}}}}}));
    // index counts blocks across kinds: reasoning, text and two calls get 0, 1, 2 and 3.
    int index = 0;
    if (!reply.Reasoning.empty()) {
      add(sseEvent("content_block_start",
                   {{"type", "content_block_start"},
                    {"index", index},
                    {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}));
      for (const std::string& piece : halves(reply.Reasoning)) {
        add(sseEvent("content_block_delta",
                     {{"type", "content_block_delta"},
                      {"index", index},
                      {"delta", {{"type", "thinking_delta"}, {"thinking", piece}}}}));
      }
      add(sseEvent("content_block_delta",
                   {{"type", "content_block_delta"},
                    {"index", index},
                    {"delta", {{"type", "signature_delta"}, {"signature", "sig-fake"}}}}));
      add(sseEvent("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
      ++index;
    }
    if (!reply.Text.empty()) {
      add(sseEvent("content_block_start", {{"type", "content_block_start"},
                                           {"index", index},
                                           {"content_block", {{"type", "text"}, {"text", ""}}}}));
      for (const std::string& piece : textPieces(reply)) {
        add(sseEvent("content_block_delta", {{"type", "content_block_delta"},
                                             {"index", index},
                                             {"delta", {{"type", "text_delta"}, {"text", piece}}}}),
            true);
      }
      add(sseEvent("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
      ++index;
    }
    for (const FakeToolCall& call : reply.ToolCalls) {
      add(sseEvent("content_block_start", {{"type", "content_block_start"},
                                           {"index", index},
                                           {"content_block",
                                            {{"type", "tool_use"},
                                             {"id", call.ID},
                                             {"name", call.Name},
                                             {"input", json::object()}}}}));
      // A call's whole argument text goes out as one partial_json delta.
      add(sseEvent("content_block_delta",
                   {{"type", "content_block_delta"},
                    {"index", index},
                    {"delta", {{"type", "input_json_delta"}, {"partial_json", call.Arguments}}}}));
      add(sseEvent("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
      ++index;
    }
    add(sseEvent("message_delta",
                 {{"type", "message_delta"},
                  {"delta", {{"stop_reason", reply.ToolCalls.empty() ? "end_turn" : "tool_use"}}},
                  {"usage", usage}}));
    add(sseEvent("message_stop", {{"type", "message_stop"}}));
    return out;
  }
  // Every chunk but the last carries a null finish_reason.
  auto chunk = [&](json delta, json finish) {
    return sseData(
        {{"id", "chatcmpl-fake"},
         {"object", "chat.completion.chunk"},
         {"model", model},
         {"choices",
          json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}});
  };
  add(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
  // An empty reasoning has no halves, so no reasoning chunk is sent.
  for (const std::string& piece : halves(reply.Reasoning)) {
    add(chunk({{"reasoning_content", piece}}, nullptr));
  }
  for (const std::string& piece : textPieces(reply))
    add(chunk({{"content", piece}}, nullptr), true);
  int index = 0;
  // Tool-call indices start at 0 whatever text came before.
  for (const FakeToolCall& call : reply.ToolCalls) {
    add(chunk(
        {{"tool_calls",
          json::array({{{"index", index},
                        {"id", call.ID},
                        {"type", "function"},
                        {"function", {{"name", call.Name}, {"arguments", call.Arguments}}}}})}},
        nullptr));
    ++index;
  }
  add(chunk(json::object(), reply.ToolCalls.empty() ? "stop" : "tool_calls"));
  // After the finish chunk, usage comes in a chunk with no choices, then [DONE].
  add(sseData({{"id", "chatcmpl-fake"},
               {"object", "chat.completion.chunk"},
               {"model", model},
               {"choices", json::array()},
               {"usage", openAIUsage(reply)}}));
  add("data: [DONE]\n\n");
  return out;
}

}  // namespace

std::string FakeReplySSE(FakeAPI api, const FakeReply& reply, std::string_view model) {
  std::string out;
  // The same events as the stepped form, sent as one body with no pauses or waits.
  for (const streamEvent& event : replyEvents(api, reply, model)) out += event.bytes;
  return out;
}

std::vector<base::testkit::ScriptStep> FakeReplySteps(FakeAPI api, const FakeReply& reply,
                                                      std::string_view model) {
  using base::testkit::ScriptStep;
  std::vector<ScriptStep> steps;
  std::size_t pieces = 0;
  // After each text delta the pause, if any, comes first, then every hold whose AfterPieces equals
  // the deltas sent so far, e.g. AfterPieces 2 waits after the second; holds with 0 or without a
  // latch never wait.
  for (streamEvent& event : replyEvents(api, reply, model)) {
    steps.push_back(ScriptStep::Send(std::move(event.bytes)));
    if (!event.text) continue;
    ++pieces;
    if (reply.EventPause.count() > 0) steps.push_back(ScriptStep::Pause(reply.EventPause));
    for (const FakeHold& hold : reply.Holds) {
      if (hold.AfterPieces == pieces && hold.Latch) steps.push_back(ScriptStep::Await(hold.Latch));
    }
  }
  return steps;
}

FakeModelServer::FakeModelServer() {
  // Both handlers call answer on this object, so it must outlive the server's handling.
  server_.ReplyFn("POST", kOpenAIPath, [this](const base::testkit::RecordedRequest& raw) {
    return answer(raw, FakeAPI::kOpenAI);
  });
  server_.ReplyFn("POST", kAnthropicPath, [this](const base::testkit::RecordedRequest& raw) {
    return answer(raw, FakeAPI::kAnthropic);
  });
}

FakeModelServer::~FakeModelServer() {
  // Held replies let go, so the server's handlers can end.
  stopping_.Set();
}

std::string FakeModelServer::BaseURL() const {
  return server_.BaseURL();
}

std::string FakeModelServer::OpenAIBaseURL() const {
  // The /v1 suffix lets a client that appends /chat/completions reach kOpenAIPath.
  return server_.BaseURL() + "/v1";
}

void FakeModelServer::Reply(FakeReply reply) {
  std::lock_guard lk(mu_);
  // Scripted replies are used only while no responder is set.
  script_.push_back(std::move(reply));
}

void FakeModelServer::Reply(std::vector<FakeReply> replies) {
  std::lock_guard lk(mu_);
  for (FakeReply& reply : replies) script_.push_back(std::move(reply));
}

void FakeModelServer::Respond(Responder responder) {
  std::lock_guard lk(mu_);
  // Replaces any earlier responder; from then on it answers every request and the script is
  // neither read nor advanced.
  responder_ = std::move(responder);
}

std::vector<FakeRequest> FakeModelServer::Requests() const {
  std::vector<FakeRequest> out;
  for (const base::testkit::RecordedRequest& raw : server_.Requests()) {
    out.push_back(DecodeFakeRequest(raw));
  }
  return out;
}

base::testkit::TestResponse FakeModelServer::answer(const base::testkit::RecordedRequest& raw,
                                                    FakeAPI api) {
  FakeRequest request = DecodeFakeRequest(raw);
  // The reply used when neither a responder nor a script exists.
  FakeReply reply{.Text = "ok"};
  Responder responder;
  {
    std::lock_guard lk(mu_);
    responder = responder_;
    if (!responder && !script_.empty()) {
      // Past the script's end the last reply repeats: with two replies, the third and later
      // requests get the second. next_ keeps counting.
      reply = script_[std::min(next_, script_.size() - 1)];
      ++next_;
    }
  }
  // Called after the lock is released, so a slow responder does not hold up other requests, and it
  // may itself call Reply or Respond.
  if (responder) reply = responder(request);
  // WaitFor returns true when stopping_ is set during the delay, and the reply ends as a 503.
  if (reply.Delay.count() > 0 && stopping_.WaitFor(reply.Delay)) return {.status = 503};
  if (reply.Await) {
    // Polling every 10 ms lets the destructor release a reply whose latch is never set.
    while (!reply.Await->WaitFor(std::chrono::milliseconds(10))) {
      if (stopping_.IsSet()) return {.status = 503};
    }
  }
  // A non-200 status returns the error body whether or not the request streams.
  if (reply.Status != 200) {
    return {.status = reply.Status,
            .body = reply.ErrorBody,
            .content_type = "application/json",
            .headers = reply.ErrorHeaders};
  }
  // Only streaming requests use steps; a non-streaming reply ignores EventPause and Holds.
  if (request.Stream && (reply.EventPause.count() > 0 || !reply.Holds.empty())) {
    return {.content_type = "text/event-stream",
            .steps = FakeReplySteps(api, reply, request.Model)};
  }
  if (request.Stream) {
    return {.body = FakeReplySSE(api, reply, request.Model), .content_type = "text/event-stream"};
  }
  return {.body = FakeReplyJSON(api, reply, request.Model), .content_type = "application/json"};
}

}  // namespace nuvrel::testsupport
