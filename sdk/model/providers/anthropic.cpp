/*
 * Adapts the Anthropic messages API to the model interface. NewAnthropicWithDefaults fills an
 * immutable AnthropicState from the config and fallback defaults, builds the client with
 * credential and configured headers, and wraps the state in AdapterLLM. On each Generate,
 * BuildRequest turns the kernel Request into a JSON body, converting instructions, messages, tools
 * and the thinking budget into wire blocks. A call without streaming yields one turn-done event
 * built from the client's reply; a streaming call folds each event into one AnthropicMessage,
 * yields part deltas as they arrive, and ends with a turn-done built from the folded message. Any
 * failure is yielded once, with a default event, and ends the call.
 */
#include "sdk/model/providers/anthropic.h"
#include "sdk/model/providers/adapter.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/json/record_reader.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/model/providers/anthropic_client.h"
#include "sdk/model/providers/http_errors.h"
#include "sdk/model/tool_input.h"

namespace nuvrel::sdk::model::providers {

namespace {

// Positive budgets below this are raised to it.
constexpr std::int64_t kSmallestThinkingBudget = 1024;
// Used for the minimax provider when neither a budget nor a known effort is given.
constexpr std::int64_t kMiniMaxThinkingBudget = 4096;

// ---------------------------------------------------------------------------
// Credentials and thinking

// The credential header, if any: a custom header when one is configured,
// else the bearer or API-key header the auth type names.
base::HttpHeaders AnthropicAuthHeaders(const std::string& token, const AuthConfig& auth) {
  // A blank token sends no credential header at all, even when a custom header is configured.
  if (base::IsBlank(token)) return {};
  const std::string header_key = base::TrimSpace(auth.HeaderKey);
  if (!header_key.empty()) {
    const std::string prefix = base::TrimSpace(auth.Prefix);
    // With prefix Token and token abc the value is "Token abc"; with an empty prefix it is the
    // bare token.
    return {{CanonicalHeaderKey(header_key), prefix.empty() ? token : prefix + " " + token}};
  }
  if (auth.Type == kAuthTypeNone) return {};
  if (auth.Type == kAuthTypeBearerToken || auth.Type == kAuthTypeOAuthToken) {
    return {{"Authorization", "Bearer " + token}};
  }
  // Any other auth type, including one not named above, sends the token as an API key.
  return {{"X-Api-Key", token}};
}

// The thinking budget of a request; zero or less means no thinking.
std::int64_t AnthropicThinkingBudget(std::string_view provider, const ReasoningConfig& reasoning) {
  // An explicit positive budget wins and effort is read only when it is absent; for example budget
  // 0 with effort " High " gives 8192, and an unknown effort leaves it at 0.
  std::int64_t budget = reasoning.BudgetTokens;
  const std::string effort = base::ToLower(base::TrimSpace(reasoning.Effort));
  if (budget <= 0) {
    if (effort == "low") budget = 1024;
    if (effort == "medium") budget = 4096;
    if (effort == "high") budget = 8192;
  }
  // The provider name is compared trimmed and without regard to case.
  if (budget <= 0 && base::EqualFold(base::TrimSpace(provider), "minimax")) {
    budget = kMiniMaxThinkingBudget;
  }
  if (budget <= 0) return 0;
  // A small positive budget is raised, for example 500 becomes 1024.
  return std::max(budget, kSmallestThinkingBudget);
}

// ---------------------------------------------------------------------------
// Request conversion

base::Json TextBlock(std::string text) {
  base::Json block = base::Json::object();
  block["type"] = "text";
  block["text"] = std::move(text);
  return block;
}

// An inline base64 image, or null when the media part is not one.
base::Json ImageBlock(const MediaPart& media) {
  // URL sources, other modalities and empty data give null, which every caller skips.
  if (media.Modality != kModalityImage || media.Source.Kind != kMediaSourceInline ||
      media.Source.Data.empty()) {
    return nullptr;
  }
  base::Json source = base::Json::object();
  source["type"] = "base64";
  source["media_type"] = media.MimeType;
  source["data"] = media.Source.Data;
  base::Json block = base::Json::object();
  block["type"] = "image";
  block["source"] = std::move(source);
  return block;
}

// Stored tool input as a JSON value; nothing readable gives an empty object.
base::Json ToolInputValue(std::string_view raw) {
  if (base::IsBlank(raw)) return base::Json::object();
  auto parsed = base::Parse(raw, {.keep_number_text = true});
  // Unparsable or null input becomes an empty object, so the tool_use input is never null.
  if (!parsed || parsed->is_null()) return base::Json::object();
  return std::move(*parsed);
}

// The string member `key` of the object stored under "anthropic", trimmed.
std::string AnthropicProviderDetail(const RawJSONMap& details, std::string_view key) {
  // Gives an empty string when the details are empty, the key is blank, there is no anthropic
  // entry, the entry is not a JSON object, or the member is missing or not a string.
  if (details.empty() || base::IsBlank(key)) return "";
  auto it = details.find(kAnthropicProviderDetailsKey);
  if (it == details.end()) return "";
  auto parsed = base::Parse(it->second);
  if (!parsed || !parsed->is_object()) return "";
  auto member = parsed->find(std::string(key));
  if (member == parsed->end() || !member->is_string()) return "";
  return base::TrimSpace(member->get<std::string>());
}

// A thinking or redacted-thinking block for replay, or null.
base::Json ReasoningBlock(const ReasoningPart& reasoning) {
  // Redacted reasoning with stored data replays as redacted_thinking; redacted reasoning without
  // data falls through to the signature path below.
  if (reasoning.Visibility == kReasoningRedacted) {
    std::string data = AnthropicProviderDetail(reasoning.ProviderDetails, "data");
    if (!data.empty()) {
      base::Json block = base::Json::object();
      block["type"] = "redacted_thinking";
      block["data"] = std::move(data);
      return block;
    }
  }
  const std::string text = reasoning.VisibleText.value_or("");
  const std::string signature = reasoning.Replay ? base::TrimSpace(reasoning.Replay->Token) : "";
  // The API verifies every thinking block's signature and refuses the whole
  // request over one without; reasoning another provider produced has none,
  // so it stays out rather than breaking every later turn of the session.
  if (signature.empty()) return nullptr;
  base::Json block = base::Json::object();
  block["type"] = "thinking";
  block["thinking"] = text;
  block["signature"] = signature;
  return block;
}

// The API refuses text blocks that are empty or only white space, and they
// carry nothing for the model, so none is sent; other texts go untrimmed.
void AddText(base::Json& blocks, const std::string& text) {
  if (!base::IsBlank(text)) blocks.push_back(TextBlock(text));
}

// User messages keep text and images; assistant messages keep text, tool uses and reasoning; any
// other part is dropped, so media in an assistant message is not sent.
base::Json ContentBlocks(const Message& message, bool assistant) {
  base::Json blocks = base::Json::array();
  for (const Part& part : message.Parts) {
    if (part.Kind == kPartText && part.Text) {
      AddText(blocks, part.Text->Text);
    } else if (part.Kind == kPartMedia && part.Media && !assistant) {
      base::Json image = ImageBlock(*part.Media);
      if (!image.is_null()) blocks.push_back(std::move(image));
    } else if (part.Kind == kPartToolUse && part.ToolUse && assistant) {
      base::Json block = base::Json::object();
      block["type"] = "tool_use";
      block["id"] = part.ToolUse->ID;
      block["name"] = part.ToolUse->Name;
      block["input"] = ToolInputValue(part.ToolUse->Input);
      blocks.push_back(std::move(block));
    } else if (part.Kind == kPartReasoning && part.Reasoning && assistant) {
      base::Json block = ReasoningBlock(*part.Reasoning);
      if (!block.is_null()) blocks.push_back(std::move(block));
    }
  }
  return blocks;
}

base::Json ToolResultContent(const ToolResultPart& result) {
  base::Json blocks = base::Json::array();
  for (const Part& part : result.Content) {
    if (part.Kind == kPartJSON) {
      // A JSON payload goes as the text of its encoding, and one JSONValue reports as absent is
      // skipped.
      if (auto value = part.JSONValue()) AddText(blocks, *value);
    } else if (part.Kind == kPartText && part.Text) {
      AddText(blocks, part.Text->Text);
    } else if (part.Kind == kPartMedia && part.Media) {
      base::Json image = ImageBlock(*part.Media);
      if (!image.is_null()) blocks.push_back(std::move(image));
    } else if (part.Kind == kPartFileRef && part.FileRef) {
      // Only the first non-blank of URI, local reference and file id is sent, trimmed.
      for (const std::string* ref :
           {&part.FileRef->URI, &part.FileRef->LocalRef, &part.FileRef->FileID}) {
        std::string text = base::TrimSpace(*ref);
        if (text.empty()) continue;
        blocks.push_back(TextBlock(std::move(text)));
        break;
      }
    }
  }
  // A result whose content gave no block gets a text block of {} so the result's content is never
  // empty.
  if (blocks.empty()) blocks.push_back(TextBlock("{}"));
  return blocks;
}

base::Json ToolResultBlocks(const Message& message) {
  base::Json blocks = base::Json::array();
  for (const Part& part : message.Parts) {
    // Parts of a tool message other than tool results are dropped.
    if (!part.ToolResult) continue;
    base::Json block = base::Json::object();
    block["type"] = "tool_result";
    block["tool_use_id"] = part.ToolResult->ToolUseID;
    block["is_error"] = part.ToolResult->IsError;
    block["content"] = ToolResultContent(*part.ToolResult);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

base::Json AnthropicMessages(const MessageList& messages) {
  base::Json out = base::Json::array();
  for (const Message& message : messages) {
    base::Json blocks;
    std::string role;
    if (message.Role == kRoleUser) {
      role = "user";
      blocks = ContentBlocks(message, false);
    } else if (message.Role == kRoleAssistant) {
      role = "assistant";
      blocks = ContentBlocks(message, true);
    } else if (message.Role == kRoleTool) {
      // Tool results travel in a user turn on this wire.
      role = "user";
      blocks = ToolResultBlocks(message);
    } else {
      continue;  // instructions travel only in "system"
    }
    // A message whose parts all converted to nothing, such as an assistant turn with only unsigned
    // reasoning, is left out entirely.
    if (blocks.empty()) continue;
    base::Json wire = base::Json::object();
    wire["role"] = role;
    wire["content"] = std::move(blocks);
    out.push_back(std::move(wire));
  }
  return out;
}

// {"type": "object"} with the parameters' "properties" and "required"; the
// bare object schema when the parameters cannot serve as an input schema.
base::Json ToolInputSchema(const base::JSONMap& parameters) {
  base::Json schema = base::Json::object();
  schema["type"] = "object";
  // A non-object parameter set gives only the bare object type.
  const base::Json& params = parameters.Get();
  if (!params.is_object()) return schema;
  const base::Json* properties = base::Field(params, "properties");
  std::vector<std::string> required;
  base::RecordReader r(params, "map[string]interface {}");
  // A required member that cannot be read as a string list makes the whole schema fall back to the
  // bare object, dropping properties too.
  r.StringList("required", required);
  if (r.Err()) return schema;
  if (properties != nullptr && !properties->is_null()) schema["properties"] = *properties;
  const base::Json* required_json = base::Field(params, "required");
  // The required list is sent as read, and only when the parameters carry a non-null required
  // member.
  if (required_json != nullptr && !required_json->is_null()) schema["required"] = required;
  return schema;
}

base::Json AnthropicTools(const std::vector<ToolSpec>& specs) {
  base::Json tools = base::Json::array();
  for (const FunctionToolSpec& fn : FunctionToolDefinitions(specs)) {
    base::Json tool = base::Json::object();
    tool["name"] = fn.Name;
    // Each tool's description is sent trimmed and its name as given.
    tool["description"] = base::TrimSpace(fn.Description);
    tool["input_schema"] = ToolInputSchema(fn.Parameters);
    tools.push_back(std::move(tool));
  }
  return tools;
}

// ---------------------------------------------------------------------------
// Reply conversion

std::string AnthropicFinishReason(std::string_view stop_reason) {
  if (stop_reason == "end_turn" || stop_reason == "stop_sequence" || stop_reason == "pause_turn" ||
      stop_reason == "refusal") {
    return kFinishReasonStop;
  }
  if (stop_reason == "tool_use") return kFinishReasonToolCalls;
  if (stop_reason == "max_tokens") return kFinishReasonLength;
  // An unknown stop reason gives an empty finish reason; TurnDone still keeps the raw one.
  return "";
}

ReplayMeta SignatureReplay(const std::string& provider, std::string token) {
  return ReplayMeta{.Provider = provider,
                    .Kind = kAnthropicReplayKindThinkingSignature,
                    .Token = std::move(token)};
}

// Text, tool-use, thinking and redacted-thinking blocks become parts in reply order, and any other
// block type is skipped. Empty thinking text leaves VisibleText absent, a blank signature gives no
// replay, and redacted data is stored as {"data": ...} under the anthropic provider-details key,
// the form ReasoningBlock reads back. The origin records provider, model and the raw stop reason.
Message AnthropicMessageToKernel(const AnthropicMessage& reply, const std::string& provider) {
  Message message;
  message.Role = kRoleAssistant;
  for (const AnthropicContentBlock& block : reply.Content) {
    Part part;
    if (block.Type == "text") {
      part.Kind = kPartText;
      part.Text = TextPart{.Text = block.Text};
    } else if (block.Type == "tool_use") {
      part.Kind = kPartToolUse;
      part.ToolUse = ToolUsePart{
          .ID = block.ID, .Name = block.Name, .Input = NormalizeToolUseInput(block.Input)};
    } else if (block.Type == "thinking") {
      ReasoningPart reasoning{.Visibility = kReasoningVisible};
      if (!block.Thinking.empty()) reasoning.VisibleText = block.Thinking;
      if (!base::IsBlank(block.Signature))
        reasoning.Replay = SignatureReplay(provider, block.Signature);
      part.Kind = kPartReasoning;
      part.Reasoning = std::move(reasoning);
    } else if (block.Type == "redacted_thinking") {
      ReasoningPart reasoning{.Visibility = kReasoningRedacted};
      if (!base::IsBlank(block.Data)) {
        base::Json detail = base::Json::object();
        detail["data"] = block.Data;
        reasoning.ProviderDetails[kAnthropicProviderDetailsKey] = base::MustMarshal(detail);
      }
      part.Kind = kPartReasoning;
      part.Reasoning = std::move(reasoning);
    } else {
      continue;
    }
    message.Parts.push_back(std::move(part));
  }
  message.Origin = MessageOrigin{
      .Provider = provider, .Model = reply.Model, .RawFinishReason = reply.StopReason};
  return message;
}

StreamEvent TurnDone(const AnthropicMessage& reply, const std::string& provider) {
  Response response;
  response.Message = AnthropicMessageToKernel(reply, provider);
  response.StepComplete = true;
  response.TurnComplete = true;
  response.Status = kResponseStatusCompleted;
  response.FinishReason = AnthropicFinishReason(reply.StopReason);
  response.RawFinishReason = reply.StopReason;
  response.Model = reply.Model;
  response.Provider = provider;
  // Total tokens are input plus output only, for example 100 and 20 give 120; cached reads are
  // reported apart and not added.
  response.Usage =
      Usage{.PromptTokens = reply.Usage.InputTokens,
            .CachedInputTokens = reply.Usage.CacheReadInputTokens,
            .CompletionTokens = reply.Usage.OutputTokens,
            .TotalTokens = AddTokenCounts(reply.Usage.InputTokens, reply.Usage.OutputTokens)};
  return StreamEvent{.Type = kStreamEventTurnDone, .Response = std::move(response)};
}

StreamEvent PartDeltaEvent(std::int64_t index, const char* kind, std::string text,
                           std::optional<ReplayMeta> replay = std::nullopt) {
  return StreamEvent{
      .Type = kStreamEventPartDelta,
      .PartDelta = model::PartDelta{
          .Index = index, .Kind = kind, .TextDelta = std::move(text), .Replay = std::move(replay)}};
}

// The part delta an event gives, if any.
std::optional<StreamEvent> DeltaOf(const AnthropicStreamEvent& event, const std::string& provider) {
  // A blank signature gives no replay; a non-blank one is trimmed before it is stored.
  auto replay = [&](const std::string& signature) -> std::optional<ReplayMeta> {
    std::string token = base::TrimSpace(signature);
    if (token.empty()) return std::nullopt;
    return SignatureReplay(provider, std::move(token));
  };
  if (event.Type == "content_block_start") {
    const AnthropicContentBlock& block = event.ContentBlock;
    // A block's opening text or thinking counts as its first delta, so it is not lost when later
    // deltas follow.
    if (block.Type == "text" && !block.Text.empty()) {
      return PartDeltaEvent(event.Index, kPartText, block.Text);
    }
    if (block.Type == "thinking") {
      auto meta = replay(block.Signature);
      // A thinking block with neither text nor signature gives no event.
      if (block.Thinking.empty() && !meta) return std::nullopt;
      return PartDeltaEvent(event.Index, kPartReasoning, block.Thinking, std::move(meta));
    }
    return std::nullopt;
  }
  if (event.Type == "content_block_delta") {
    if (event.DeltaType == "text_delta" && !event.Text.empty()) {
      return PartDeltaEvent(event.Index, kPartText, event.Text);
    }
    if (event.DeltaType == "thinking_delta" && !event.Thinking.empty()) {
      return PartDeltaEvent(event.Index, kPartReasoning, event.Thinking);
    }
    if (event.DeltaType == "signature_delta") {
      // A signature delta always gives an event, with empty text and no replay when the signature
      // is blank.
      return PartDeltaEvent(event.Index, kPartReasoning, "", replay(event.Signature));
    }
  }
  // Any other event type or delta type gives no part delta.
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The adapter

struct AnthropicState {
  std::string name;
  std::string provider;
  std::string base_url;
  std::string token;
  std::map<std::string, std::string> headers;
  AuthConfig auth;
  std::shared_ptr<AnthropicClient> client;
  // Zero or less means calls without streaming run with the caller's context alone.
  base::Duration request_timeout{0};
  std::int64_t max_output_tok = 0;
  std::int64_t context_window_tokens = 0;

  base::Json BuildRequest(const Request& request) const {
    // The request's own positive output limit overrides the configured one.
    std::int64_t max_tokens = max_output_tok;
    if (request.Output && request.Output->MaxOutputTokens > 0) {
      max_tokens = request.Output->MaxOutputTokens;
    }
    // For example effort medium gives budget 4096; a max_tokens of 1024 is then sent as 5120,
    // while 8192 stays as it is.
    const std::int64_t budget = AnthropicThinkingBudget(provider, request.Reasoning);
    // The API wants the thinking budget below max_tokens; thinking then comes
    // on top of the answer's own allowance.
    if (budget > 0 && max_tokens <= budget) max_tokens += budget;

    base::Json body = base::Json::object();
    body["model"] = name;
    body["max_tokens"] = max_tokens;
    base::Json system = base::Json::array();
    // Only text instructions are sent, blank ones are dropped, and system is left out when nothing
    // remains.
    for (const Part& part : request.Instructions) {
      if (part.Text) AddText(system, part.Text->Text);
    }
    if (!system.empty()) body["system"] = std::move(system);
    body["messages"] = AnthropicMessages(request.Messages);
    base::Json tools = AnthropicTools(request.Tools);
    if (!tools.empty()) body["tools"] = std::move(tools);
    if (budget > 0) {
      base::Json thinking = base::Json::object();
      thinking["type"] = "enabled";
      thinking["budget_tokens"] = budget;
      body["thinking"] = std::move(thinking);
    }
    if (request.Stream) body["stream"] = true;
    return body;
  }

  void Generate(const base::Context& ctx, const Request& request,
                const base::Yield2<StreamEvent, base::Error>& yield) const {
    // A body that fails to marshal is yielded as the only event.
    auto body = base::Marshal(BuildRequest(request));
    if (!body) {
      yield(StreamEvent{}, body.error());
      return;
    }
    if (!request.Stream) {
      base::Context call_ctx = ctx;
      std::function<void()> cancel;
      // The timeout applies only to calls without streaming, and cancel runs as soon as Create
      // returns.
      if (request_timeout.count() > 0) {
        std::tie(call_ctx, cancel) = base::WithTimeout(ctx, request_timeout);
      }
      auto reply = client->Create(call_ctx, std::move(*body));
      if (cancel) cancel();
      if (!reply) {
        yield(StreamEvent{}, reply.error());
        return;
      }
      yield(TurnDone(*reply, provider), base::Error());
      return;
    }

    // Streams are bounded only by the caller's context.
    AnthropicMessage message;
    // Set when the consumer returns false; nothing more is yielded after that.
    bool declined = false;
    bool stopped = false;  // the stream's own end, message_stop, arrived
    base::Error fold_error;
    base::Status streamed =
        client->Stream(ctx, std::move(*body), [&](const AnthropicStreamEvent& event) {
          // The event is folded before its delta is yielded, so the folded message holds every
          // block the consumer has seen; a fold failure stops the stream.
          if (auto folded = AccumulateAnthropicEvent(message, event); !folded) {
            fold_error = folded.error();
            return false;
          }
          // The last message delta's counts are the call's usage.
          if (event.Type == "message_delta") message.Usage = event.Usage;
          if (event.Type == "message_stop") stopped = true;
          if (auto delta = DeltaOf(event, provider)) {
            if (!yield(std::move(*delta), base::Error())) {
              declined = true;
              return false;
            }
          }
          return true;
        });
    // Checks run in this order: a consumer stop ends quietly, then a fold failure, then the
    // transport's status, then a stream that ended before message_stop.
    if (declined) return;
    if (fold_error) {
      yield(StreamEvent{}, fold_error);
      return;
    }
    if (!streamed) {
      yield(StreamEvent{}, streamed.error());
      return;
    }
    if (!stopped) {
      yield(StreamEvent{}, IncompleteStreamError("providers: anthropic"));
      return;
    }
    yield(TurnDone(message, provider), base::Error());
  }
};

using AnthropicLLM = AdapterLLM<AnthropicState>;

}  // namespace

// The provider comes from the config, else the trimmed default; the base URL from the trimmed
// config, else the default; the output limit from the config when at least 1, else a positive
// default, else kAnthropicFallbackMaxTokens.
std::shared_ptr<LLM> NewAnthropicWithDefaults(std::string token, std::string_view default_provider,
                                              std::string_view default_base_url,
                                              std::int64_t default_max_output_tok, Config config) {
  auto state = std::make_shared<AnthropicState>();
  state->name = config.Model;
  state->provider = config.Provider;
  if (base::IsBlank(state->provider) && !base::IsBlank(default_provider)) {
    state->provider = base::TrimSpace(default_provider);
  }
  std::string base_url = base::TrimSpace(config.BaseURL);
  if (base_url.empty()) base_url = std::string(default_base_url);
  state->base_url = AnthropicSDKBaseURL(base_url);
  state->token = std::move(token);
  state->headers = CloneHeaders(config.Headers);
  state->auth = config.Auth;
  state->request_timeout = config.Timeout;
  state->max_output_tok = config.MaxOutputTok;
  if (state->max_output_tok < 1 && default_max_output_tok > 0) {
    state->max_output_tok = default_max_output_tok;
  }
  if (state->max_output_tok < 1) state->max_output_tok = kAnthropicFallbackMaxTokens;
  state->context_window_tokens = config.ContextWindowTokens;

  // Credential first, then the configured headers, so that a configured
  // header of the credential's name replaces it.
  base::HttpHeaders headers = AnthropicAuthHeaders(state->token, state->auth);
  for (const auto& [key, value] : state->headers)
    headers.emplace_back(CanonicalHeaderKey(key), value);
  // A configured HTTP client is used as given; otherwise a new one is made.
  std::shared_ptr<HttpClient> http = config.HTTPClient ? config.HTTPClient : NewHttpClient();
  state->client =
      std::make_shared<AnthropicClient>(state->base_url, std::move(http), std::move(headers));
  return std::make_shared<AnthropicLLM>(std::move(state));
}

}  // namespace nuvrel::sdk::model::providers
