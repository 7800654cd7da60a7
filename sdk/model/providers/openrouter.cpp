/*
 * Implements the OpenRouter adapter on top of the shared OpenAI-compatible pieces. NewOpenRouter
 * copies the config into an OpenRouterState, trimming and dropping blank routing entries, and
 * wraps it in AdapterLLM. Generate builds the chat request plus routing fields, serializes it and
 * hands it to the shared endpoint with three callbacks: whole for an unstreamed body, fold for
 * each stream chunk and done to close a stream. Both reply paths read reasoning from OpenRouter's
 * "reasoning" key as well as "reasoning_content", preferring the former.
 */
#include "sdk/model/providers/openrouter.h"
#include "sdk/model/providers/adapter.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/json/record_reader.h"
#include "base/text/text.h"
#include "sdk/model/providers/openai_compat.h"
#include "sdk/model/providers/openai_compat_shared.h"

namespace nuvrel::sdk::model::providers {

namespace {

using base::Json;

constexpr std::string_view kOpenRouterPrefix = "openrouter/";

// Only `s` is lowered, and only ASCII A to Z, so `prefix` must already be lower case.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The chat request plus OpenRouter's routing fields.
struct OpenRouterRequest {
  OpenAICompatRequest Chat;  // never carries thinking or sampling settings
  std::vector<std::string> Models;
  std::string Route;
  std::vector<std::string> Transforms;
  base::JSONMap Provider;
  std::vector<base::JSONMap> Plugins;
};

// Chat fields are merged into one object with the routing fields. The provider map and each plugin
// map are written with sorted keys, and an empty provider map or plugin list is left out.
Json ToJson(const OpenRouterRequest& v) {
  Json chat = ToJson(v.Chat);
  Json j = Json::object();
  base::PutString(j, "model", v.Chat.Model);
  base::PutStringList(j, "models", v.Models);
  base::PutString(j, "route", v.Route);
  // Values are moved out of the local chat object, which is not used again.
  for (auto& [key, value] : chat.items()) {
    if (key != "model") j[key] = std::move(value);
  }
  base::PutStringList(j, "transforms", v.Transforms);
  if (!v.Provider.Empty()) j["provider"] = base::SortKeys(v.Provider.Get());
  if (!v.Plugins.empty()) {
    Json plugins = Json::array();
    for (const base::JSONMap& plugin : v.Plugins) plugins.push_back(base::SortKeys(plugin.Get()));
    j["plugins"] = std::move(plugins);
  }
  return j;
}

// The "reasoning" text of the first choice's message or delta, which the
// shared records do not read.
base::Result<std::string> FirstChoiceReasoning(const Json& doc, std::string_view message_key) {
  // Missing, non-array or empty choices yield an empty string, not an error; a non-string
  // "reasoning" fails through the reader status.
  const Json* choices = base::Field(doc, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return std::string();
  Json message;
  base::RecordReader(choices->front(), "providers.openRouterChoice").Raw(message_key, message);
  std::string reasoning;
  base::RecordReader r(message, "providers.openRouterMsg");
  r.String("reasoning", reasoning);
  if (auto ok = r.Status(); !ok) return std::unexpected(ok.error());
  return reasoning;
}

// "reasoning" when not blank, else "reasoning_content" when not blank.
std::string ReasoningPiece(const std::string& reasoning, const std::string& reasoning_content) {
  // Whitespace-only counts as blank: reasoning " " with reasoning_content "x" gives "x", and both
  // blank give "".
  if (!base::IsBlank(reasoning)) return reasoning;
  if (!base::IsBlank(reasoning_content)) return reasoning_content;
  return "";
}

struct OpenRouterState {
  std::string name;
  std::string provider;
  std::int64_t max_output_tok = 0;
  std::int64_t context_window_tokens = 0;
  OpenRouterConfig config;
  OpenAICompatEndpoint endpoint;

  OpenRouterRequest BuildRequest(const Request& request) const {
    OpenRouterRequest wire;
    // Ids are normalized per request, e.g. "OpenRouter/vendor/model" becomes "vendor/model".
    wire.Chat.Model = NormalizeOpenRouterModelID(name);
    wire.Models = NormalizeOpenRouterModelIDs(config.Models);
    wire.Route = base::TrimSpace(config.Route);
    wire.Chat.Messages =
        FromKernelMessages(request.Instructions, request.Messages, OpenAICompatOptions{});
    wire.Chat.Tools = OpenAICompatTools(request.Tools);
    wire.Chat.Stream = request.Stream;
    // The configured limit is sent as is, with no clamping.
    wire.Chat.MaxTokens = max_output_tok;
    // Unlike the presets, schema output is requested in schema mode.
    ApplyOpenAICompatOutput(wire.Chat, request.Output, kStructuredOutputSchema);
    // Usage in the stream is asked for only when streaming.
    if (request.Stream) wire.Chat.StreamOptions = OpenAICompatStreamOptions{.IncludeUsage = true};
    ApplyOpenAIReasoning(wire.Chat, request.Reasoning.BudgetTokens, request.Reasoning.Effort);
    // Routing fields are cloned again per request, which trims and drops blanks a second time on
    // the already cloned config.
    wire.Transforms = CloneStringSlice(config.Transforms);
    wire.Provider = CloneAnyMap(config.Provider);
    wire.Plugins = CloneMapSlice(config.Plugins);
    return wire;
  }

  // Folds one chunk into `acc`, reading the reasoning under either key.
  static base::Status Fold(const Json& doc, OpenAIStreamAccumulator& acc,
                           std::vector<StreamEvent>& deltas) {
    OpenAICompatStreamChunk chunk;
    // The shared decode must succeed before the reasoning key is read from the same document.
    if (auto s = FromJson(doc, chunk); !s) return s;
    auto reasoning = FirstChoiceReasoning(doc, "delta");
    // A malformed "reasoning" field fails the whole chunk even when the shared decode succeeded.
    if (!reasoning) return std::unexpected(reasoning.error());

    // The shared fold, with the reasoning piece chosen from the two keys;
    // a piece of blanks only is dropped.
    if (!chunk.Choices.empty()) {
      OpenAICompatMsg& delta = chunk.Choices.front().Delta;
      // The chosen piece replaces the shared field; when both keys are blank it becomes empty.
      delta.ReasoningContent = ReasoningPiece(*reasoning, delta.ReasoningContent);
    }
    // Overwrites `deltas` rather than appending to it.
    deltas = AccumulateOpenAICompatChunk(acc, chunk);
    return base::Ok();
  }

  base::Result<StreamEvent> WholeReply(std::string_view body) const {
    Json parsed;
    if (auto read = base::DecodeFirst(body, parsed); !read) return std::unexpected(read.error());
    OpenAICompatResponse response;
    if (auto s = FromJson(parsed, response); !s) return std::unexpected(s.error());
    auto reasoning = FirstChoiceReasoning(parsed, "message");
    if (!reasoning) return std::unexpected(reasoning.error());
    // Checked after the reasoning read, so a malformed reasoning field is reported before empty
    // choices.
    if (response.Choices.empty()) return std::unexpected(base::Error::New("model: empty choices"));
    const OpenAICompatChoice& choice = response.Choices.front();
    // Whatever role the reply names, the answer is the assistant's.
    Message message =
        MessageFromAssistantParts(choice.Message.Content.value_or(""),
                                  ReasoningPiece(*reasoning, choice.Message.ReasoningContent),
                                  ToolCallsFromOpenAICompat(choice.Message.ToolCalls));
    // The unstreamed reply reports the model named in the response, while the streamed path below
    // reports the configured name.
    return OpenAICompatTurnDone(std::move(message),
                                NormalizeOpenAICompatFinishReason(choice.FinishReason),
                                UsageFromOpenAICompat(response.Usage), response.Model, provider);
  }

  void Generate(const base::Context& ctx, const Request& request,
                const base::Yield2<StreamEvent, base::Error>& yield) const {
    // On a marshal failure a single empty event with the error is yielded and the endpoint is
    // never called.
    auto body = base::Marshal(ToJson(BuildRequest(request)));
    if (!body) {
      yield(StreamEvent{}, body.error());
      return;
    }
    // The whole and done callbacks capture `this`, so the state must stay alive while
    // endpoint.Generate runs.
    const OpenAICompatReplyHandling handling{
        .whole = [this](std::string_view reply) { return WholeReply(reply); },
        .fold = Fold,
        .done =
            [this](const OpenAIStreamAccumulator& acc) {
              // A streamed answer is the assistant's whatever role the deltas name.
              Message message =
                  MessageFromAssistantParts(acc.Text, acc.Reasoning, acc.OrderedToolCalls());
              return OpenAICompatTurnDone(std::move(message), acc.FinishReason, acc.Usage, name,
                                          provider);
            },
    };
    endpoint.Generate(ctx, std::move(*body), request.Stream, handling, yield);
  }
};

using OpenRouterLLM = AdapterLLM<OpenRouterState>;

}  // namespace

// Strips a leading "openrouter/" in any case only when the rest still has a slash: "
// openrouter/vendor/model " gives "vendor/model", but "openrouter/auto" is kept whole.
std::string NormalizeOpenRouterModelID(std::string_view id) {
  std::string trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return trimmed;
  if (HasPrefixFold(trimmed, kOpenRouterPrefix)) {
    // The remainder is trimmed again, so "openrouter/ vendor/m" gives "vendor/m".
    std::string rest = base::TrimSpace(std::string_view(trimmed).substr(kOpenRouterPrefix.size()));
    if (rest.find('/') != std::string::npos) return rest;
  }
  return trimmed;
}

// Blank ids normalize to empty and are dropped, so the list can shrink.
std::vector<std::string> NormalizeOpenRouterModelIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    std::string normalized = NormalizeOpenRouterModelID(id);
    if (!normalized.empty()) out.push_back(std::move(normalized));
  }
  return out;
}

// Trims each entry and drops blank ones, so a list of only spaces comes back empty.
std::vector<std::string> CloneStringSlice(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string trimmed = base::TrimSpace(item);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

// Maps that come back empty from CloneAnyMap are dropped rather than sent as empty objects.
std::vector<base::JSONMap> CloneMapSlice(const std::vector<base::JSONMap>& maps) {
  std::vector<base::JSONMap> out;
  for (const base::JSONMap& map : maps) {
    base::JSONMap cloned = CloneAnyMap(map);
    if (!cloned.Empty()) out.push_back(std::move(cloned));
  }
  return out;
}

// Models are only trimmed here; the "openrouter/" prefix is stripped later in BuildRequest.
OpenRouterConfig CloneOpenRouterConfig(const OpenRouterConfig& config) {
  return OpenRouterConfig{.Models = CloneStringSlice(config.Models),
                          .Route = base::TrimSpace(config.Route),
                          .Provider = CloneAnyMap(config.Provider),
                          .Transforms = CloneStringSlice(config.Transforms),
                          .Plugins = CloneMapSlice(config.Plugins)};
}

std::shared_ptr<LLM> NewOpenRouter(std::string token, Config config) {
  // The token is moved into the endpoint, and the other fields are copied out of `config` once at
  // construction.
  auto state = std::make_shared<OpenRouterState>(OpenRouterState{
      .name = config.Model,
      .provider = config.Provider,
      .max_output_tok = config.MaxOutputTok,
      .context_window_tokens = config.ContextWindowTokens,
      .config = CloneOpenRouterConfig(config.OpenRouter),
      .endpoint = OpenAICompatEndpoint(config, std::move(token)),
  });
  return std::make_shared<OpenRouterLLM>(std::move(state));
}

}  // namespace nuvrel::sdk::model::providers
