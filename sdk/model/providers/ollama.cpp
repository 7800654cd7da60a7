#include "sdk/model/providers/ollama.h"
#include "sdk/model/providers/adapter.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/line_reader.h"
#include "base/json/json.h"
#include "base/json/record_reader.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/model/providers/gemini.h"
#include "sdk/model/providers/http_errors.h"
#include "sdk/model/providers/openai_compat_shared.h"

namespace nuvrel::sdk::model::providers {

namespace {

// Numbers keep their digits, so call arguments are passed on as written.
constexpr base::JsonParseOptions kOllamaKeepNumbers{.keep_number_text = true};
// The decoder's text for a value the input ends inside of.
constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

// ---------------------------------------------------------------------------
// Answer records

struct OllamaToolCall {
  std::string Name;
  std::string Arguments;  // raw JSON; empty when absent
};

struct OllamaChatMessage {
  std::string Role;
  std::string Content;
  std::string Thinking;
  std::vector<OllamaToolCall> ToolCalls;
};

struct OllamaChatResponse {
  std::string Model;
  OllamaChatMessage Message;
  bool Done = false;  // the last object of a stream says so
  std::int64_t PromptEvalCount = 0;
  std::int64_t EvalCount = 0;
};

// The raw JSON text of a value; empty for null.
base::Result<std::string> RawTextValue(const base::Json& value) {
  if (value.is_null()) return std::string();
  return base::RawText(value);
}

base::Status FromJson(const base::Json& json, OllamaToolCall& out) {
  return base::DecodeRecord(json, "providers.ollamaToolCall", out,
                            [](base::RecordReader& r, OllamaToolCall& v) {
                              base::Json function;
                              r.Raw("function", function);
                              base::RecordReader f(function, "providers.ollamaToolCallContent");
                              f.String("name", v.Name);
                              f.Value("arguments", RawTextValue, v.Arguments);
                              if (f.Err()) r.Note(f.Err());
                            });
}

base::Status FromJson(const base::Json& json, OllamaChatMessage& out) {
  return base::DecodeRecord(json, "providers.ollamaChatMessage", out,
                            [](base::RecordReader& r, OllamaChatMessage& v) {
                              r.String("role", v.Role);
                              r.String("content", v.Content);
                              r.String("thinking", v.Thinking);
                              // Read for their type only: the adapter does not use them.
                              std::vector<std::string> images;
                              r.StringList("images", images);
                              std::string tool_name;
                              r.String("tool_name", tool_name);
                              r.List("tool_calls", v.ToolCalls, "[]providers.ollamaToolCall");
                            });
}

base::Status FromJson(const base::Json& json, OllamaChatResponse& out) {
  return base::DecodeRecord(json, "providers.ollamaChatResponse", out,
                            [](base::RecordReader& r, OllamaChatResponse& v) {
                              r.String("model", v.Model);
                              r.Record("message", v.Message);
                              r.Bool("done", v.Done);
                              r.Int("prompt_eval_count", v.PromptEvalCount);
                              r.Int("eval_count", v.EvalCount);
                            });
}

// Decodes the first value of `text` as an answer object; returns how much of
// the text it used.
base::Result<std::size_t> DecodeResponse(std::string_view text, base::Json& value,
                                         OllamaChatResponse& out) {
  auto used = base::DecodeFirst(text, value, kOllamaKeepNumbers);
  if (!used) return used;
  // Ollama reports a failure after its 200 head as {"error": "..."}.
  if (base::Error failed = InStreamError(value, text.substr(0, *used))) {
    return std::unexpected(failed);
  }
  if (auto s = FromJson(value, out); !s) return std::unexpected(s.error());
  return used;
}

// The calls of one list as model calls; `first` is the answer-wide position
// of the list's first call, so that calls of later stream objects get ids of
// their own. A call without a name is dropped but keeps its position.
std::vector<ToolCall> OllamaToolCallsToKernel(const std::vector<OllamaToolCall>& calls,
                                              std::int64_t first) {
  std::vector<ToolCall> out;
  for (size_t i = 0; i < calls.size(); ++i) {
    std::string name = base::TrimSpace(calls[i].Name);
    if (name.empty()) continue;
    std::string args = base::TrimSpace(calls[i].Arguments);
    out.push_back(
        ToolCall{.ID = base::Sprintf(kOllamaToolCallIDFormat, first + static_cast<std::int64_t>(i)),
                 .Name = std::move(name),
                 .Args = args.empty() ? "{}" : std::move(args)});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Request

base::Result<base::Json> WireMessage(const Message& message) {
  base::Json wire = base::Json::object();
  if (std::optional<ToolResponse> response = message.ToolResponse()) {
    wire["role"] = kRoleTool;
    base::PutString(wire, "content", base::MustMarshal(base::SortKeys(response->Result.Get())));
    base::PutString(wire, "tool_name", response->Name);
    return wire;
  }
  wire["role"] = message.Role;
  base::PutString(wire, "content", message.TextContent());
  base::PutString(wire, "thinking", base::TrimSpace(message.ReasoningText()));
  if (message.Role == kRoleUser) {
    std::vector<std::string> images;
    for (const ContentPart& part : ContentPartsFromParts(message.Parts)) {
      if (part.Type == kContentPartImage && !base::IsBlank(part.Data)) images.push_back(part.Data);
    }
    base::PutStringList(wire, "images", images);
  }
  base::Json calls = base::Json::array();
  for (const ToolCall& call : message.ToolCalls()) {
    std::string args = base::TrimSpace(call.Args);
    if (args.empty()) args = "{}";
    // An object goes out as written, digits intact. Anything else (a call
    // another provider stored as plain text) is read as leniently as the
    // tool-argument parser allows, else sent as {}: refusing it would fail
    // every later request of the session.
    base::Json arguments;
    if (auto raw = base::MakeRaw(args); raw && args.front() == '{') {
      arguments = std::move(*raw);
    } else {
      arguments = ToolArgsMap(args);
    }
    base::Json function = base::Json::object();
    function["name"] = call.Name;
    function["arguments"] = std::move(arguments);
    base::Json wire_call = base::Json::object();
    wire_call["function"] = std::move(function);
    calls.push_back(std::move(wire_call));
  }
  base::PutArray(wire, "tool_calls", std::move(calls));
  return wire;
}

// Follows the nesting of JSON text as it grows, to tell when it may hold a
// whole top-level value: a container closed back to the top, or anything
// else begun at the top. Strings are skipped with their escapes.
class PendingScan {
 public:
  // Scans what was added to `text` since the last call; true when a value
  // may have ended in it.
  bool Advance(std::string_view text) {
    bool may_end = false;
    for (; scanned_ < text.size(); ++scanned_) {
      const char c = text[scanned_];
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
          if (depth_ == 0) may_end = true;
        }
        continue;
      }
      switch (c) {
        case '"':
          in_string_ = true;
          break;
        case '{':
        case '[':
          ++depth_;
          break;
        case '}':
        case ']':
          if (depth_ > 0) --depth_;
          if (depth_ == 0) may_end = true;
          break;
        case ' ':
        case '\t':
        case '\n':
        case '\r':
          break;
        default:
          if (depth_ == 0) may_end = true;
      }
    }
    return may_end;
  }

 private:
  std::size_t scanned_ = 0;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

// "none" turns thinking off, any other effort on; no effort leaves the
// model's default.
std::optional<bool> OllamaThinkValue(std::string_view effort) {
  const std::string e = base::ToLower(base::TrimSpace(effort));
  if (e.empty()) return std::nullopt;
  return e != "none";
}

// ---------------------------------------------------------------------------
// The adapter

struct OllamaState {
  std::string name;
  std::string provider;
  std::string base_url;
  std::shared_ptr<HttpClient> client;
  base::Duration request_timeout{0};
  std::int64_t max_output_tok = 0;
  std::int64_t context_window_tokens = 0;

  base::Result<std::string> BuildBody(const Request& request) const {
    base::Json messages = base::Json::array();
    if (!request.Instructions.empty()) {
      Message system{.Role = kRoleSystem, .Parts = CloneParts(request.Instructions)};
      auto wire = WireMessage(system);
      if (!wire) return std::unexpected(wire.error());
      messages.push_back(std::move(*wire));
    }
    for (const Message& message : request.Messages) {
      auto wire = WireMessage(message);
      if (!wire) return std::unexpected(wire.error());
      messages.push_back(std::move(*wire));
    }

    std::optional<base::Json> format;
    std::optional<bool> think = OllamaThinkValue(request.Reasoning.Effort);
    std::int64_t num_predict = max_output_tok;
    if (request.Output) {
      const OutputSpec& output = *request.Output;
      if (output.MaxOutputTokens > 0) num_predict = output.MaxOutputTokens;
      if (output.Mode == kOutputModeJSON) {
        format = "json";
      } else if (output.Mode == kOutputModeSchema) {
        const base::Json& schema = output.JSONSchema.Get();
        format =
            schema.is_object() && !schema.empty() ? base::SortKeys(schema) : base::Json("json");
      }
      // Thinking models otherwise spend the answer on thoughts and break the format.
      if (format && !think) think = false;
    }

    base::Json body = base::Json::object();
    body["model"] = name;
    body["messages"] = std::move(messages);
    base::Json tools = base::Json::array();
    for (const OpenAICompatTool& tool : OpenAICompatTools(request.Tools))
      tools.push_back(ToJson(tool));
    base::PutArray(body, "tools", std::move(tools));
    body["stream"] = request.Stream;
    if (format) body["format"] = std::move(*format);
    if (think) body["think"] = *think;
    if (num_predict > 0) {
      base::Json options = base::Json::object();
      options["num_predict"] = num_predict;
      body["options"] = std::move(options);
    }
    return base::Marshal(body);
  }

  base::Request NewRequest(std::string body) const {
    return base::Request{.method = "POST",
                         .url = base_url + "/api/chat",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = std::move(body)};
  }

  StreamEvent TurnDone(Message message, std::string model, std::int64_t prompt,
                       std::int64_t completion) const {
    Response response;
    response.Message = std::move(message);
    response.StepComplete = true;
    response.TurnComplete = true;
    response.Status = kResponseStatusCompleted;
    response.Model = std::move(model);
    response.Provider = provider;
    response.Usage = Usage{.PromptTokens = prompt,
                           .CachedInputTokens = 0,
                           .CompletionTokens = completion,
                           .TotalTokens = AddTokenCounts(prompt, completion)};
    return StreamEvent{.Type = kStreamEventTurnDone, .Response = std::move(response)};
  }

  void Generate(const base::Context& ctx, const Request& request,
                const base::Yield2<StreamEvent, base::Error>& yield) const {
    auto body = BuildBody(request);
    if (!body) {
      yield(StreamEvent{}, body.error());
      return;
    }
    if (request.Stream) {
      Stream(ctx, NewRequest(std::move(*body)), yield);
      return;
    }

    base::Context call_ctx = ctx;
    std::function<void()> cancel;
    if (request_timeout.count() > 0) {
      std::tie(call_ctx, cancel) = base::WithTimeout(ctx, request_timeout);
    }
    auto resp = client->Do(call_ctx, NewRequest(std::move(*body)));
    if (cancel) cancel();
    if (!resp) {
      yield(StreamEvent{}, resp.error());
      return;
    }
    if (resp->status > 299) {
      yield(StreamEvent{}, StatusError(&*resp));
      return;
    }
    base::Json value;
    OllamaChatResponse answer;
    if (auto used = DecodeResponse(resp->body, value, answer); !used) {
      yield(StreamEvent{}, used.error());
      return;
    }
    Message message =
        MessageFromAssistantParts(answer.Message.Content, answer.Message.Thinking,
                                  OllamaToolCallsToKernel(answer.Message.ToolCalls, 0));
    yield(TurnDone(std::move(message), answer.Model, answer.PromptEvalCount, answer.EvalCount),
          base::Error());
  }

  // Streams are bounded only by the caller's context.
  void Stream(const base::Context& ctx, const base::Request& req,
              const base::Yield2<StreamEvent, base::Error>& yield) const {
    std::string model = name;
    std::string text;
    std::string reasoning;
    std::vector<ToolCall> calls;
    std::int64_t next_position = 0;
    std::int64_t prompt = 0;
    std::int64_t completion = 0;
    bool declined = false;
    bool done = false;
    base::Error failure;

    auto handle = [&](const OllamaChatResponse& object) {
      if (object.Done) done = true;
      if (!base::IsBlank(object.Model)) model = object.Model;
      const std::int64_t pe = object.PromptEvalCount;
      const std::int64_t ec = object.EvalCount;
      if (pe > 0 || ec > 0 || AddTokenCounts(pe, ec) > 0) {
        prompt = pe;
        completion = ec;
      }
      const OllamaChatMessage& message = object.Message;
      if (!message.Thinking.empty()) {
        reasoning += message.Thinking;
        if (!yield(OpenAICompatPartDelta(kPartReasoning, message.Thinking), base::Error())) {
          return false;
        }
      }
      if (!message.Content.empty()) {
        text += message.Content;
        if (!yield(OpenAICompatPartDelta(kPartText, message.Content), base::Error())) return false;
      }
      if (!message.ToolCalls.empty()) {
        for (ToolCall& call : OllamaToolCallsToKernel(message.ToolCalls, next_position)) {
          calls.push_back(std::move(call));
        }
        next_position += static_cast<std::int64_t>(message.ToolCalls.size());
      }
      return true;
    };

    // Objects come one a line, but any white space between them is fine: a
    // line may hold several, and an object cut by a line end waits for the
    // next line. A decode is tried only once the text seen so far can hold a
    // whole value, so a long object cut into many lines is scanned once, not
    // parsed again at every line; the text kept waiting is bounded like a line.
    base::NdjsonReader lines;
    std::string pending;
    PendingScan scan;
    auto consume = [&](const std::string& line) {
      if (!pending.empty()) pending += '\n';
      pending += line;
      if (pending.size() > base::LineReader::kDefaultMaxLine) {
        failure = base::ErrTokenTooLong;
        return false;
      }
      if (!scan.Advance(pending)) return true;
      std::size_t offset = 0;
      for (;;) {
        std::string_view rest = std::string_view(pending).substr(offset);
        if (base::IsBlank(rest)) {
          pending.clear();
          scan = PendingScan();
          return true;
        }
        base::Json value;
        OllamaChatResponse object;
        auto used = DecodeResponse(rest, value, object);
        if (!used && used.error().Message() == kUnexpectedEOF) {
          pending.erase(0, offset);
          scan = PendingScan();
          scan.Advance(pending);
          return true;
        }
        if (!used) {
          failure = used.error();
          return false;
        }
        offset += *used;
        if (!handle(object)) {
          declined = true;
          return false;
        }
      }
    };
    auto drain = [&] {
      for (;;) {
        auto line = lines.Next();
        if (!line) {
          failure = line.error();
          return false;
        }
        if (!line->has_value()) return true;
        if (!consume(**line)) return false;
      }
    };

    static const HeadCheck kNdjson =
        RequireContentType({"application/x-ndjson", "application/jsonl", "application/json"},
                           "newline-delimited JSON");
    StreamedBody got = StreamBody(
        *client, ctx, req,
        [&](std::string_view chunk) {
          lines.Feed(chunk);
          return drain();
        },
        kNdjson);
    if (got.failed) {
      yield(StreamEvent{}, got.failed);
      return;
    }
    if (declined) return;
    if (!failure && !got.read_error) {
      lines.Finish();
      if (drain() && !base::IsBlank(pending))
        failure = base::Error::New(std::string(kUnexpectedEOF));
      if (declined) return;
    }
    if (failure || got.read_error) {
      yield(StreamEvent{}, failure ? failure : got.read_error);
      return;
    }
    if (!done) {
      yield(StreamEvent{}, IncompleteStreamError("model:"));
      return;
    }
    Message message = MessageFromAssistantParts(text, reasoning, DedupToolCalls(calls));
    yield(TurnDone(std::move(message), std::move(model), prompt, completion), base::Error());
  }
};

using OllamaLLM = AdapterLLM<OllamaState>;

}  // namespace

std::string OllamaBaseURL(std::string_view base_url) {
  std::string out = base::TrimRight(base::TrimSpace(base_url), "/");
  if (out.size() >= 3 && base::EqualFold(std::string_view(out).substr(out.size() - 3), "/v1")) {
    out.resize(out.size() - 3);
  }
  return out;
}

std::shared_ptr<LLM> NewOllama(Config config) {
  auto state = std::make_shared<OllamaState>();
  state->name = config.Model;
  state->provider = config.Provider;
  state->base_url = OllamaBaseURL(config.BaseURL);
  state->client = config.HTTPClient ? config.HTTPClient : NewHttpClient();
  state->request_timeout = config.Timeout;
  state->max_output_tok = config.MaxOutputTok;
  state->context_window_tokens = config.ContextWindowTokens;
  return std::make_shared<OllamaLLM>(std::move(state));
}

}  // namespace nuvrel::sdk::model::providers
