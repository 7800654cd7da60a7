/*
 * Serves OpenAI-style chat completions. NewOpenAICompatWithOptions captures the config in an
 * OpenAICompatState that AdapterLLM wraps. Generate builds the wire request, asks a body cache
 * kept in the conversation's memo to encode it, and passes the body to OpenAICompatEndpoint, which
 * POSTs to <base>/chat/completions. A whole reply goes through handling.whole into one turn_done.
 * A stream is read as SSE, folded into an OpenAIStreamAccumulator that emits deltas, and closed by
 * handling.done once the stream proves complete. The body actually sent is handed back to the
 * cache afterwards.
 */
#include "sdk/model/providers/openai_compat.h"
#include "sdk/model/providers/adapter.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"

namespace nuvrel::sdk::model::providers {

namespace {

// Names an adapter's slot in a conversation's memo. Adapters are built
// afresh for every turn (a model lookup does so), and those of one model with
// the same switches encode messages alike: they share the name, so a turn
// goes on from the body the turn before encoded rather than starting over. A
// reasoning writer that is no plain function cannot be compared: its adapter
// gets a name of its own. The names live as long as the process, one for
// each model and switches used.
std::shared_ptr<const void> MemoToken(const std::string& model,
                                      const OpenAICompatOptions& options) {
  using Writer = void (*)(OpenAICompatRequest&, std::int64_t, std::string_view);
  // target<Writer> returns non-null only when ApplyReasoning holds a plain function pointer;
  // lambdas and callable objects give null.
  const Writer* writer = options.ApplyReasoning.target<Writer>();
  // A fresh token that is never stored, so this adapter shares no memo slot with any other.
  if (options.ApplyReasoning && writer == nullptr) return std::make_shared<const int>(0);
  // Key layout: three flag characters, the writer's address (0 if none), the structured-output
  // mode, then the model. For example, only IncludeReasoningContent set, no writer, mode "schema"
  // and model m give "100 0 schema\nm".
  std::string key = {options.IncludeReasoningContent ? '1' : '0',
                     options.EmitEmptyReasoningForToolCall ? '1' : '0',
                     options.EmitEmptyReasoningForAssistant ? '1' : '0', ' '};
  key += std::to_string(writer != nullptr ? reinterpret_cast<std::uintptr_t>(*writer) : 0);
  key += ' ' + options.StructuredOutput + '\n' + model;
  // Function-local statics shared by every thread; the mutex covers both lookup and insertion.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const void>> tokens;
  std::lock_guard lock(mu);
  // operator[] inserts an empty pointer for a new key, which is filled once. Later calls with the
  // same key return that same token.
  std::shared_ptr<const void>& token = tokens[key];
  if (!token) token = std::make_shared<const int>(0);
  return token;
}

struct OpenAICompatState {
  std::string name;
  std::string provider;
  std::int64_t max_output_tok = 0;
  std::int64_t context_window_tokens = 0;
  OpenAICompatOptions options;
  OpenAICompatEndpoint endpoint;
  // Names this adapter's slot in a conversation's memo, where the body of
  // each round keeps what the round before encoded.
  std::shared_ptr<const void> memo_token;

  // Every field but the messages and the reasoning settings, which the body
  // cache adds.
  OpenAICompatRequest BuildRequest(const Request& request) const {
    // Messages and reasoning settings are left out here because the body cache adds them when
    // encoding.
    OpenAICompatRequest wire;
    wire.Model = name;
    wire.Tools = OpenAICompatTools(request.Tools);
    wire.Stream = request.Stream;
    wire.MaxTokens = max_output_tok;
    ApplyOpenAICompatOutput(wire, request.Output, options.StructuredOutput);
    // Usage reaches a stream only when stream_options asks for it.
    if (request.Stream) wire.StreamOptions = OpenAICompatStreamOptions{.IncludeUsage = true};
    return wire;
  }

  void Generate(const base::Context& ctx, const Request& request,
                const base::Yield2<StreamEvent, base::Error>& yield) const {
    // With a memo, the slot named by memo_token survives across turns. Without one, a throwaway
    // cache serves this call only.
    auto bodies = request.Memo ? request.Memo->Slot<OpenAICompatBodyCache>(memo_token)
                               : std::make_shared<OpenAICompatBodyCache>();
    auto body = bodies->Body(BuildRequest(request), request, options);
    // An encoding failure yields one error event and sends nothing.
    if (!body) {
      yield(StreamEvent{}, body.error());
      return;
    }
    std::string sent;
    // The endpoint fills sent with the posted body on success and failure alike, so the cache gets
    // it back on every path.
    endpoint.Generate(ctx, std::move(*body), request.Stream, Handling(), yield, &sent);
    bodies->Recycle(std::move(sent));
  }

  OpenAICompatReplyHandling Handling() const {
    return {
        .whole = [this](std::string_view body) -> base::Result<StreamEvent> {
          // Only the first choice is used, and a reply with no choices is an error.
          auto response = ParseOpenAICompatResponse(body);
          if (!response) return std::unexpected(response.error());
          if (response->Choices.empty()) {
            return std::unexpected(base::Error::New("model: empty choices"));
          }
          const OpenAICompatChoice& choice = response->Choices.front();
          return OpenAICompatTurnDone(ToKernelMessage(choice.Message),
                                      NormalizeOpenAICompatFinishReason(choice.FinishReason),
                                      UsageFromOpenAICompat(response->Usage), response->Model,
                                      provider);
        },
        .fold = nullptr,
        .done =
            [this](const OpenAIStreamAccumulator& acc) {
              // The streamed result reports the configured model name rather than one read from
              // the stream.
              return OpenAICompatTurnDone(acc.ToMessage(), acc.FinishReason, acc.Usage, name,
                                          provider);
            },
    };
  }
};

using OpenAICompatLLM = AdapterLLM<OpenAICompatState>;

}  // namespace

// Falls back to NewHttpClient when the config supplies no client.
OpenAICompatEndpoint::OpenAICompatEndpoint(const Config& config, std::string token)
    : token_(std::move(token)),
      headers_(CloneHeaders(config.Headers)),
      client_(config.HTTPClient ? config.HTTPClient : NewHttpClient()),
      request_timeout_(config.Timeout) {
  url_ = base::TrimRight(config.BaseURL, "/") + "/chat/completions";
}

base::Request OpenAICompatEndpoint::NewRequest(std::string body) const {
  base::Request req{.method = "POST", .url = url_, .body = std::move(body)};
  // Configured headers are applied after the content type and the default auth header.
  SetHeader(req.headers, "Content-Type", "application/json");
  ApplyDefaultAuthHeader(req, token_);
  ApplyConfiguredHeaders(req, headers_);
  return req;
}

base::Result<std::string> OpenAICompatEndpoint::Post(const base::Context& ctx, std::string body,
                                                     std::string* sent) const {
  base::Context call_ctx = ctx;
  std::function<void()> cancel;
  // A zero or negative timeout leaves only the caller's context to bound the call.
  if (request_timeout_.count() > 0) {
    std::tie(call_ctx, cancel) = base::WithTimeout(ctx, request_timeout_);
  }
  base::Request req = NewRequest(std::move(body));
  auto resp = client_->Do(call_ctx, req);
  // The timeout is released as soon as Do returns, before the status is examined.
  if (cancel) cancel();
  if (sent != nullptr) *sent = std::move(req.body);
  if (!resp) return std::unexpected(resp.error());
  // Any status above 299, including 3xx, becomes a StatusError built from the response.
  if (resp->status > 299) return std::unexpected(StatusError(&*resp));
  return std::move(resp->body);
}

void OpenAICompatEndpoint::Generate(const base::Context& ctx, std::string body, bool stream,
                                    const OpenAICompatReplyHandling& handling,
                                    const base::Yield2<StreamEvent, base::Error>& yield,
                                    std::string* sent) const {
  if (!stream) {
    auto reply = Post(ctx, std::move(body), sent);
    // A transport failure and a parse failure both end as one error event.
    auto done = reply ? handling.whole(*reply) : std::unexpected(reply.error());
    if (!done) {
      yield(StreamEvent{}, done.error());
      return;
    }
    yield(std::move(*done), base::Error());
    return;
  }

  OpenAIStreamAccumulator acc;
  bool declined = false;
  auto streamed = Stream(
      ctx, std::move(body),
      [&](std::string_view data) -> base::Status {
        std::vector<StreamEvent> deltas;
        // An error from folding aborts the stream and is reported through streamed below.
        if (auto s = FoldOpenAICompatEvent(data, acc, deltas, handling.fold); !s) return s;
        for (StreamEvent& delta : deltas) {
          // When the consumer declines, ErrStopSSE halts reading and nothing more is yielded, not
          // even an error.
          if (!yield(std::move(delta), base::Error())) {
            declined = true;
            return std::unexpected(ErrStopSSE);
          }
        }
        return base::Ok();
      },
      sent);
  if (declined) return;
  if (!streamed) {
    yield(StreamEvent{}, streamed.error());
    return;
  }
  // A stream that ended without the accumulator and result showing completion yields an
  // incomplete-stream error instead of turn_done.
  if (!OpenAICompatStreamComplete(acc, *streamed)) {
    yield(StreamEvent{}, IncompleteStreamError("model:"));
    return;
  }
  yield(handling.done(acc), base::Error());
}

base::Result<bool> OpenAICompatEndpoint::Stream(const base::Context& ctx, std::string body,
                                                const SSEHandler& handler,
                                                std::string* sent) const {
  base::Request req = NewRequest(std::move(body));
  auto streamed = StreamSSE(*client_, ctx, req, handler);
  // sent is set after StreamSSE returns, whether or not the stream succeeded.
  if (sent != nullptr) *sent = std::move(req.body);
  return streamed;
}

std::shared_ptr<LLM> NewOpenAICompat(std::string token, Config config) {
  // ApplyOpenAIReasoning is passed as a plain function, so these adapters share memo tokens per
  // model.
  return NewOpenAICompatWithOptions(
      std::move(token), std::move(config),
      OpenAICompatOptions{.ApplyReasoning = ApplyOpenAIReasoning,
                          .StructuredOutput = kStructuredOutputSchema});
}

std::shared_ptr<LLM> NewOpenAICompatWithOptions(std::string token, Config config,
                                                OpenAICompatOptions options) {
  // Computed before options is moved into the state.
  std::shared_ptr<const void> memo_token = MemoToken(config.Model, options);
  auto state = std::make_shared<OpenAICompatState>(OpenAICompatState{
      .name = config.Model,
      .provider = config.Provider,
      .max_output_tok = config.MaxOutputTok,
      .context_window_tokens = config.ContextWindowTokens,
      .options = std::move(options),
      .endpoint = OpenAICompatEndpoint(config, std::move(token)),
      .memo_token = std::move(memo_token),
  });
  return std::make_shared<OpenAICompatLLM>(std::move(state));
}

}  // namespace nuvrel::sdk::model::providers
