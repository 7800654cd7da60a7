#pragma once
// What a caller asks a model (Request, with its tool specs and output and
// reasoning settings), what closes every answer (Response, Usage), the
// streamed events in between, deep copies and the JSON form of each record.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "sdk/model/message.h"

namespace nuvrel::sdk::model {

// ---------------------------------------------------------------------------
// Named text types and the values the system gives them

using ToolSpecKind = std::string;
inline constexpr char kToolSpecFunction[] = "function";

// Empty asks for free text.
using OutputMode = std::string;
inline constexpr char kOutputModeJSON[] = "json";
inline constexpr char kOutputModeSchema[] = "schema";

using StreamEventType = std::string;
inline constexpr char kStreamEventPartDelta[] = "part_delta";
inline constexpr char kStreamEventTurnDone[] = "turn_done";

using ResponseStatus = std::string;
inline constexpr char kResponseStatusCompleted[] = "completed";

// Normalised by the adapters; another provider value arrives lower-cased, and
// empty means none was given or there is no normalised word for it.
using FinishReason = std::string;
inline constexpr char kFinishReasonStop[] = "stop";
inline constexpr char kFinishReasonToolCalls[] = "tool_calls";
inline constexpr char kFinishReasonLength[] = "length";
inline constexpr char kFinishReasonContentFilter[] = "content_filter";

// ---------------------------------------------------------------------------
// Tool specs

struct FunctionToolSpec {
  std::string Name{};
  std::string Description{};
  base::JSONMap Parameters{};  // JSON Schema of the call's arguments
};

struct ProviderDefinedToolSpec {
  std::string Name{};
  std::string Provider{};
  RawJSONMap ProviderDetails{};
};

struct ProviderExecutedToolSpec {
  std::string Name{};
  std::string Provider{};
  RawJSONMap ProviderDetails{};
};

struct MCPToolSpec {
  std::string Name{};
  std::string Server{};
  std::string Tool{};
};

struct ToolSpec {
  ToolSpecKind Kind{};
  std::optional<FunctionToolSpec> Function{};
  std::optional<ProviderDefinedToolSpec> ProviderDefined{};
  std::optional<ProviderExecutedToolSpec> ProviderExecuted{};
  std::optional<MCPToolSpec> MCP{};
};

// ---------------------------------------------------------------------------
// Requests

struct OutputSpec {
  OutputMode Mode{};
  base::JSONMap JSONSchema{};        // for the mode "schema"
  std::int64_t MaxOutputTokens = 0;  // used when above zero
};

struct ReasoningConfig {
  std::int64_t BudgetTokens = 0;  // zero: none given
  std::string Effort{};           // empty: none given
};

// What adapters keep from one round of a conversation to the next (the
// messages they already encoded), held by whoever owns the conversation and
// handed on with each of its requests, so it lasts as long as the
// conversation and no longer. Each adapter has its own slot, or shares one
// with the adapters that encode alike.
class ConversationMemo {
 public:
  // The slot of `owner` (a token the adapter holds for its lifetime, which
  // adapters that encode alike may share), made on first use.
  template <typename T>
  std::shared_ptr<T> Slot(const std::shared_ptr<const void>& owner) {
    std::lock_guard lock(mu_);
    auto& [token, value] = slots_[owner.get()];
    // The weak reference keeps the token's address from being reused, so an
    // expired token at this address is the same adapter's, gone.
    if (token.expired() || !value) {
      token = owner;
      value = std::make_shared<T>();
    }
    return std::static_pointer_cast<T>(value);
  }
  // How many slots were made.
  std::size_t Slots() {
    std::lock_guard lock(mu_);
    return slots_.size();
  }

 private:
  std::mutex mu_;
  std::map<const void*, std::pair<std::weak_ptr<const void>, std::shared_ptr<void>>> slots_;
};

struct Request {
  std::vector<Part> Instructions{};  // system prompt as text parts
  MessageList Messages{};            // oldest first
  std::vector<ToolSpec> Tools{};
  std::optional<OutputSpec> Output{};
  ReasoningConfig Reasoning{};
  bool Stream = false;  // pass increments on as "part_delta" events
  // Shared by the rounds of one conversation; none: every round stands alone.
  // Not part of the JSON form.
  std::shared_ptr<ConversationMemo> Memo{};
};

// ---------------------------------------------------------------------------
// Answers

struct Usage {
  std::int64_t PromptTokens = 0;
  std::int64_t CachedInputTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t TotalTokens = 0;
};

struct Response {
  model::Message Message{};  // the whole assistant answer
  bool StepComplete = false;
  bool TurnComplete = false;  // consumers take the response only when set
  ResponseStatus Status{};
  model::FinishReason FinishReason{};
  std::string RawFinishReason{};
  model::Usage Usage{};
  std::string Model{};
  std::string Provider{};
};

// One increment of one part of the answer.
struct PartDelta {
  std::int64_t Index = 0;  // the provider's content-block position, else 0
  PartKind Kind{};         // "text" or "reasoning"
  std::string TextDelta{};
  std::string InputDelta{};
  std::optional<ReplayMeta> Replay{};
  RawJSONMap ProviderDetails{};
};

// One item of a model call's stream. In JSON the response's keys sit at the
// top level of the event's object, and the event's own "message" hides the
// response's.
struct StreamEvent {
  StreamEventType Type{};
  std::optional<model::PartDelta> PartDelta{};
  std::optional<model::Message> Message{};
  std::optional<model::Response> Response{};  // the final answer of "turn_done"
  std::string RawProviderEvent{};             // raw JSON
};

// ---------------------------------------------------------------------------
// Copies and views

// A deep copy, but for the messages, which are immutable and so shared. Tool
// parameters and the output schema are copied whole, except that an empty
// top-level map becomes absent; nested empty objects are kept, since
// providers need a parameterless tool's "properties": {}.
Request CloneRequest(const Request& request);
std::optional<Request> CloneRequest(const std::optional<Request>& request);
std::vector<ToolSpec> CloneToolSpecs(const std::vector<ToolSpec>& specs);
// The function payloads of the specs of kind "function", in order.
std::vector<FunctionToolSpec> FunctionToolDefinitions(const std::vector<ToolSpec>& specs);

// ---------------------------------------------------------------------------
// JSON form (rules as in message.h)

base::Json ToJson(const FunctionToolSpec& v);
base::Json ToJson(const ProviderDefinedToolSpec& v);
base::Json ToJson(const ProviderExecutedToolSpec& v);
base::Json ToJson(const MCPToolSpec& v);
base::Json ToJson(const ToolSpec& v);
base::Json ToJson(const OutputSpec& v);
base::Json ToJson(const ReasoningConfig& v);
base::Json ToJson(const Request& v);
base::Json ToJson(const Usage& v);
base::Json ToJson(const Response& v);
base::Json ToJson(const PartDelta& v);
base::Json ToJson(const StreamEvent& v);

base::Status FromJson(const base::Json& json, FunctionToolSpec& out);
base::Status FromJson(const base::Json& json, ProviderDefinedToolSpec& out);
base::Status FromJson(const base::Json& json, ProviderExecutedToolSpec& out);
base::Status FromJson(const base::Json& json, MCPToolSpec& out);
base::Status FromJson(const base::Json& json, ToolSpec& out);
base::Status FromJson(const base::Json& json, OutputSpec& out);
base::Status FromJson(const base::Json& json, ReasoningConfig& out);
base::Status FromJson(const base::Json& json, Request& out);
base::Status FromJson(const base::Json& json, Usage& out);
base::Status FromJson(const base::Json& json, Response& out);
base::Status FromJson(const base::Json& json, PartDelta& out);
base::Status FromJson(const base::Json& json, StreamEvent& out);

}  // namespace nuvrel::sdk::model
