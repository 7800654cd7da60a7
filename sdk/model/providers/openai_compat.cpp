#include "sdk/model/providers/openai_compat.h"
#include "sdk/model/providers/adapter.h"

#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/strfmt/strfmt.h"

namespace nuvrel::sdk::model::providers {

namespace {

struct OpenAICompatState {
  std::string name;
  std::string provider;
  std::int64_t max_output_tok = 0;
  std::int64_t context_window_tokens = 0;
  OpenAICompatOptions options;
  OpenAICompatEndpoint endpoint;

  OpenAICompatRequest BuildRequest(const Request& request) const {
    OpenAICompatRequest wire;
    wire.Model = name;
    wire.Messages = FromKernelMessages(request.Instructions, request.Messages, options);
    wire.Tools = OpenAICompatTools(request.Tools);
    wire.Stream = request.Stream;
    wire.MaxTokens = max_output_tok;
    ApplyOpenAICompatOutput(wire, request.Output, options.StructuredOutput);
    if (request.Stream) wire.StreamOptions = OpenAICompatStreamOptions{.IncludeUsage = true};
    if (options.ApplyReasoning) {
      options.ApplyReasoning(wire, request.Reasoning.BudgetTokens, request.Reasoning.Effort);
    }
    return wire;
  }

  void Generate(const base::Context& ctx, const Request& request,
                const base::Yield2<StreamEvent, base::Error>& yield) const {
    auto body = base::Marshal(ToJson(BuildRequest(request)));
    if (!body) {
      yield(StreamEvent{}, body.error());
      return;
    }
    if (!request.Stream) {
      auto reply = endpoint.Post(ctx, std::move(*body));
      if (!reply) {
        yield(StreamEvent{}, reply.error());
        return;
      }
      auto response = ParseOpenAICompatResponse(*reply);
      if (!response) {
        yield(StreamEvent{}, response.error());
        return;
      }
      if (response->Choices.empty()) {
        yield(StreamEvent{}, base::Error::New("model: empty choices"));
        return;
      }
      const OpenAICompatChoice& choice = response->Choices.front();
      yield(OpenAICompatTurnDone(ToKernelMessage(choice.Message),
                                 NormalizeOpenAICompatFinishReason(choice.FinishReason),
                                 UsageFromOpenAICompat(response->Usage), response->Model, provider),
            base::Error());
      return;
    }

    OpenAIStreamAccumulator acc;
    bool declined = false;
    base::Status streamed =
        endpoint.Stream(ctx, std::move(*body), [&](std::string_view data) -> base::Status {
          auto chunk = ParseOpenAICompatStreamChunk(data);
          if (!chunk) return std::unexpected(chunk.error());
          for (StreamEvent& delta : AccumulateOpenAICompatChunk(acc, *chunk)) {
            if (!yield(std::move(delta), base::Error())) {
              declined = true;
              return std::unexpected(ErrStopSSE);
            }
          }
          return base::Ok();
        });
    if (declined) return;
    if (!streamed) {
      yield(StreamEvent{}, streamed.error());
      return;
    }
    yield(OpenAICompatTurnDone(acc.ToMessage(), acc.FinishReason, acc.Usage, name, provider),
          base::Error());
  }
};

using OpenAICompatLLM = AdapterLLM<OpenAICompatState>;

}  // namespace

OpenAICompatEndpoint::OpenAICompatEndpoint(const Config& config, std::string token)
    : token_(std::move(token)),
      headers_(CloneHeaders(config.Headers)),
      client_(config.HTTPClient ? config.HTTPClient : NewHttpClient()),
      request_timeout_(config.Timeout) {
  std::string base_url = config.BaseURL;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  url_ = std::move(base_url) + "/chat/completions";
}

base::Request OpenAICompatEndpoint::NewRequest(std::string body) const {
  base::Request req{.method = "POST", .url = url_, .body = std::move(body)};
  SetHeader(req.headers, "Content-Type", "application/json");
  ApplyDefaultAuthHeader(req, token_);
  ApplyConfiguredHeaders(req, headers_);
  return req;
}

base::Result<std::string> OpenAICompatEndpoint::Post(const base::Context& ctx,
                                                     std::string body) const {
  base::Context call_ctx = ctx;
  std::function<void()> cancel;
  if (request_timeout_.count() > 0) {
    std::tie(call_ctx, cancel) = base::WithTimeout(ctx, request_timeout_);
  }
  auto resp = client_->Do(call_ctx, NewRequest(std::move(body)));
  if (cancel) cancel();
  if (!resp) return std::unexpected(resp.error());
  if (resp->status > 299) return std::unexpected(StatusError(&*resp));
  return std::move(resp->body);
}

base::Status OpenAICompatEndpoint::Stream(const base::Context& ctx, std::string body,
                                          const SSEHandler& handler) const {
  return StreamSSE(*client_, ctx, NewRequest(std::move(body)), handler);
}

std::shared_ptr<LLM> NewOpenAICompat(std::string token, Config config) {
  return NewOpenAICompatWithOptions(
      std::move(token), std::move(config),
      OpenAICompatOptions{.ApplyReasoning = ApplyOpenAIReasoning,
                          .StructuredOutput = kStructuredOutputSchema});
}

std::shared_ptr<LLM> NewOpenAICompatWithOptions(std::string token, Config config,
                                                OpenAICompatOptions options) {
  auto state = std::make_shared<OpenAICompatState>(OpenAICompatState{
      .name = config.Model,
      .provider = config.Provider,
      .max_output_tok = config.MaxOutputTok,
      .context_window_tokens = config.ContextWindowTokens,
      .options = std::move(options),
      .endpoint = OpenAICompatEndpoint(config, std::move(token)),
  });
  return std::make_shared<OpenAICompatLLM>(std::move(state));
}

}  // namespace nuvrel::sdk::model::providers
