#pragma once
// The OpenAI Chat Completions wire records and the pieces every adapter that
// speaks that dialect shares: message conversion, tool declarations, output
// settings, reply decoding, the stream accumulator, usage and the
// finish-reason table. The OpenAI-compatible adapter and its presets,
// OpenRouter, CodeFree and Ollama build on them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "sdk/model/model.h"

namespace nuvrel::sdk::model::providers {

// ---------------------------------------------------------------------------
// Request records. ToJson writes keys in the order the API documents them and
// leaves out what the comments say; JSON-schema maps go out with sorted keys.

struct OpenAIImageURL {
  std::string URL{};
};

// One item of a user message's content list.
struct OpenAIContentPart {
  std::string Type{};  // "text" or "image_url"
  std::string Text{};  // left out when empty
  std::optional<OpenAIImageURL> ImageURL{};
};

struct OpenAICompatCallFunction {
  std::string Name{};
  std::string Arguments{};  // JSON text
};

// A tool call, in a request message or in a reply.
struct OpenAICompatToolCall {
  std::string ID{};
  std::int64_t Index = 0;  // left out when 0
  std::string Type{};      // left out when empty
  OpenAICompatCallFunction Function{};
};

struct OpenAICompatReqMsg {
  std::string Role{};
  // The content is the list when it has items, else the text when set, else
  // left out.
  std::vector<OpenAIContentPart> ContentParts{};
  std::optional<std::string> Content{};
  std::optional<std::string> ReasoningContent{};  // set empty, it is still sent
  std::string ToolCallID{};                       // left out when empty
  std::vector<OpenAICompatToolCall> ToolCalls{};  // left out when empty
};

struct OpenAICompatFunctionDecl {
  std::string Name{};
  std::string Description{};  // left out when empty
  base::JSONMap Parameters{};  // left out when empty
};

struct OpenAICompatTool {
  std::string Type{};  // "function"
  OpenAICompatFunctionDecl Function{};
};

struct OpenAIJSONSchemaFormat {
  std::string Name{};
  bool Strict = false;  // left out when false
  base::JSONMap Schema{};  // always written
};

struct OpenAIResponseFormat {
  std::string Type{};  // "json_object" or "json_schema"
  std::optional<OpenAIJSONSchemaFormat> JSONSchema{};
};

struct OpenAICompatStreamOptions {
  bool IncludeUsage = false;
};

struct OpenAICompatReasoning {
  std::string Effort{};  // left out when empty
};

struct OpenAICompatThinking {
  std::string Type{};  // "enabled", "disabled" or "auto"
};

struct OpenAICompatRequest {
  std::string Model{};
  std::vector<OpenAICompatReqMsg> Messages{};
  std::vector<OpenAICompatTool> Tools{};  // left out when empty
  bool Stream = false;                    // always written
  std::optional<OpenAICompatStreamOptions> StreamOptions{};
  std::int64_t MaxTokens = 0;  // left out when 0
  // Sampling settings: the OpenAI-compatible adapters never send them; only
  // CodeFree's fixed settings do.
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  std::optional<OpenAIResponseFormat> ResponseFormat{};
  std::string ReasoningEffort{};  // left out when empty
  std::optional<OpenAICompatReasoning> Reasoning{};
  std::optional<OpenAICompatThinking> Thinking{};
};

base::Json ToJson(const OpenAIContentPart& v);
base::Json ToJson(const OpenAICompatToolCall& v);
base::Json ToJson(const OpenAICompatReqMsg& v);
base::Json ToJson(const OpenAICompatTool& v);
base::Json ToJson(const OpenAIResponseFormat& v);
base::Json ToJson(const OpenAICompatReasoning& v);
base::Json ToJson(const OpenAICompatRequest& v);

// Appends the bytes base::Marshal(ToJson(v)) writes, without building the
// tree: a long conversation's request holds thousands of messages.
void AppendJson(std::string& out, const OpenAICompatReqMsg& v);

// ---------------------------------------------------------------------------
// Reply records. Decoding follows Go's decoder: unknown keys are ignored,
// null leaves a field empty, a value of the wrong type is an error.

struct OpenAITokenDetails {
  std::int64_t CachedTokens = 0;
};

struct OpenAICompatUsage {
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t TotalTokens = 0;
  std::int64_t CachedTokens = 0;
  std::int64_t PromptCacheHitTokens = 0;
  OpenAITokenDetails PromptTokensDetails{};
  OpenAITokenDetails InputTokensDetails{};
};

// A reply message or a streamed delta.
struct OpenAICompatMsg {
  std::string Role{};
  std::optional<std::string> Content{};  // set only when the content is a text
  std::string ReasoningContent{};
  std::string ToolCallID{};
  std::vector<OpenAICompatToolCall> ToolCalls{};
};

struct OpenAICompatChoice {
  OpenAICompatMsg Message{};
  std::string FinishReason{};
};

struct OpenAICompatResponse {
  std::string Model{};
  std::vector<OpenAICompatChoice> Choices{};
  OpenAICompatUsage Usage{};
};

struct OpenAICompatStreamChoice {
  OpenAICompatMsg Delta{};
  std::string FinishReason{};
};

struct OpenAICompatStreamChunk {
  std::string Model{};
  std::vector<OpenAICompatStreamChoice> Choices{};
  OpenAICompatUsage Usage{};
};

base::Status FromJson(const base::Json& json, OpenAITokenDetails& out);
base::Status FromJson(const base::Json& json, OpenAICompatCallFunction& out);
base::Status FromJson(const base::Json& json, OpenAICompatToolCall& out);
base::Status FromJson(const base::Json& json, OpenAICompatChoice& out);
base::Status FromJson(const base::Json& json, OpenAICompatStreamChoice& out);
base::Status FromJson(const base::Json& json, OpenAICompatMsg& out);
base::Status FromJson(const base::Json& json, OpenAICompatUsage& out);
base::Status FromJson(const base::Json& json, OpenAICompatResponse& out);
base::Status FromJson(const base::Json& json, OpenAICompatStreamChunk& out);

// One event's data as a chunk; a syntax or type error is the decoder's.
base::Result<OpenAICompatStreamChunk> ParseOpenAICompatStreamChunk(std::string_view data);
// A whole reply: the first JSON value of the body.
base::Result<OpenAICompatResponse> ParseOpenAICompatResponse(std::string_view body);

// ---------------------------------------------------------------------------
// Conversion switches

// How schema-mode output is asked for.
using OpenAICompatStructuredOutput = std::string;
inline constexpr char kStructuredOutputSchema[] = "schema";           // as a JSON schema
inline constexpr char kStructuredOutputJSONObject[] = "json_object";  // as plain JSON mode

// The name a JSON schema is sent under.
inline constexpr char kOpenAICompatSchemaName[] = "nuvrel_output";

// Writes a request's reasoning settings into the wire request. What it does
// to the messages it does to each on its own, by the settings alone: messages
// encoded in an earlier round under the same settings are not handed to it
// again.
using OpenAICompatApplyReasoning = std::function<void(
    OpenAICompatRequest& request, std::int64_t budget_tokens, std::string_view effort)>;

struct OpenAICompatOptions {
  // Send the reasoning of earlier assistant messages back in reasoning_content.
  bool IncludeReasoningContent = false;
  // Send an empty reasoning_content on a tool-call message without reasoning.
  bool EmitEmptyReasoningForToolCall = false;
  // The same for an assistant message without tool calls.
  bool EmitEmptyReasoningForAssistant = false;
  // Empty: the reasoning settings are not sent.
  OpenAICompatApplyReasoning ApplyReasoning{};
  OpenAICompatStructuredOutput StructuredOutput = kStructuredOutputSchema;
};

// ---------------------------------------------------------------------------
// Building requests

// The instructions (as a leading "system" message) and the messages as
// request messages. A "tool" message without a tool result is dropped, and so
// is a tool result whose call id no earlier message (or the message itself)
// asked for.
std::vector<OpenAICompatReqMsg> FromKernelMessages(const std::vector<Part>& instructions,
                                                   const MessageList& messages,
                                                   const OpenAICompatOptions& options);

// FromKernelMessages one message at a time: remembers the tool calls asked
// for so far, so a later message is judged against all earlier ones.
class OpenAICompatMessageBuilder {
 public:
  explicit OpenAICompatMessageBuilder(OpenAICompatOptions options) : options_(std::move(options)) {}
  // Appends the request message of `message` to `out`, unless it is dropped.
  void Add(const Message& message, std::vector<OpenAICompatReqMsg>& out);

  // Where the builder stands, and a return to an earlier stand: the calls
  // asked for by the messages added since are forgotten.
  std::size_t Mark() const { return added_.size(); }
  void Rewind(std::size_t mark);

 private:
  OpenAICompatOptions options_;
  std::set<std::string> asked_;
  std::vector<std::string> added_;  // the ids asked_ gained, in order
};

// The request body of the rounds of one conversation. The messages of the
// previous body are kept encoded: a request whose messages begin with some
// of the very messages of the previous one (the same shared messages, in
// order), with the same instructions and reasoning settings, encodes only
// the messages after those. Any other request starts over. The bytes are those of
// base::Marshal(ToJson(wire)) with wire.Messages from FromKernelMessages and
// the options' ApplyReasoning applied. One lives in a conversation's memo
// (see Request::Memo) for each adapter; safe for concurrent use.
//
// The body handed out is the kept encoding itself, not a copy: given back
// with Recycle once sent, the next round appends to it in place. A body of
// a long conversation is megabytes, and a fresh copy each round cost a new
// block, its page faults and the copying. Until it is given back the next
// request starts over.
class OpenAICompatBodyCache {
 public:
  // `wire` holds every field but the messages.
  base::Result<std::string> Body(OpenAICompatRequest wire, const Request& request,
                                 const OpenAICompatOptions& options);
  // Takes back the last body Body gave, unchanged; anything else is dropped.
  void Recycle(std::string body);

 private:
  std::mutex mu_;
  std::string key_;                        // instructions and reasoning settings
  std::vector<MessageList::Shared> seen_;  // the messages encoded so far
  std::optional<OpenAICompatMessageBuilder> builder_;
  // The last body, unless out_: the head (model and the messages' opening
  // bracket), then the request messages, comma-separated, then the rest.
  std::string body_;
  std::size_t head_ = 0;  // the head's size
  // After the instructions and after each of seen_: the size of the
  // messages' text and the builder's mark.
  std::vector<std::size_t> ends_;
  std::vector<std::size_t> marks_;
  bool out_ = false;  // handed out and not yet given back
  const char* out_data_ = nullptr;
  std::size_t out_size_ = 0;
};

// One message as one request message: a tool result, a tool-call message, a
// user message with content parts (images as data URLs), or plain text.
OpenAICompatReqMsg FromKernelMessage(const Message& message, const OpenAICompatOptions& options);
// The same with the message's tool response already decoded (it parses the
// result's JSON text).
OpenAICompatReqMsg FromKernelMessage(const Message& message, std::optional<ToolResponse> response,
                                     const OpenAICompatOptions& options);

// The reasoning_content of one request message: absent unless the options
// include reasoning; the text when not blank; else empty when the flags ask
// for an empty one on this kind of message.
std::optional<std::string> ReasoningContentField(std::string_view reasoning, bool has_tool_calls,
                                                 bool assistant,
                                                 const OpenAICompatOptions& options);

// The function tools of `specs`, in order, as "function" declarations.
std::vector<OpenAICompatTool> OpenAICompatTools(const std::vector<ToolSpec>& specs);

// The default reasoning writer: a non-blank effort goes out trimmed both as
// reasoning_effort and as reasoning.effort. The budget is not used.
void ApplyOpenAIReasoning(OpenAICompatRequest& request, std::int64_t budget_tokens,
                          std::string_view effort);

// Writes max_tokens (an output limit above 0 replaces it) and response_format
// from the `OutputSpec`: "json" asks for a JSON object; "schema" asks for the
// schema ("json_schema", strict when it may be) or, with the option
// "json_object", for a plain JSON object. Modes are compared exactly.
void ApplyOpenAICompatOutput(OpenAICompatRequest& request, const std::optional<OutputSpec>& output,
                             std::string_view structured_output);

// Whether a JSON schema may be sent as strict: every object in it closes
// additionalProperties and requires all of its properties.
bool OpenAICompatStrictSchema(const base::Json& schema);

// The text elements of a JSON list, trimmed, without empty ones; nothing for
// anything else.
std::vector<std::string> StringSliceFromProviderAny(const base::Json& value);

// A map with each key trimmed and entries with an empty key dropped; values
// are copied as they are. Absent when nothing is left.
base::JSONMap CloneAnyMap(const base::JSONMap& map);

// ---------------------------------------------------------------------------
// Reading replies

// "stop", "length" (also for "max_tokens"), "tool_calls" (also for
// "function_call"), "content_filter"; anything else trimmed and lower-cased.
std::string NormalizeOpenAICompatFinishReason(std::string_view reason);

// Whether a usage record carries any count.
bool HasOpenAICompatUsage(const OpenAICompatUsage& usage);

// Usage as the model layer counts it: the total falls back to prompt plus
// completion; the cached count is the first non-zero of the four places
// providers put it.
Usage UsageFromOpenAICompat(const OpenAICompatUsage& usage);

// The tool calls of a reply message as model tool calls.
std::vector<ToolCall> ToolCallsFromOpenAICompat(const std::vector<OpenAICompatToolCall>& calls);

// A whole reply message as a model message: an assistant message (the role
// sent, or "assistant" when none) gets reasoning, text and tool-use parts; a
// message of another role keeps its role and only its non-blank text.
Message ToKernelMessage(const OpenAICompatMsg& message);

// The state of one streamed reply.
struct OpenAIStreamAccumulator {
  std::string Role = kRoleAssistant;
  std::string Text{};
  std::string Reasoning{};
  std::map<std::int64_t, OpenAICompatToolCall> ToolCalls{};  // by the call's index
  // Kept beside the message: the reply's usage and finish reason so far.
  model::Usage Usage{};
  std::string FinishReason{};

  // A chunk's usage replaces the running one when it carries any count.
  void MergeUsage(const OpenAICompatUsage& usage);
  // A finish reason that normalises to something replaces the running one.
  void MergeFinishReason(std::string_view finish_reason);
  // Merges a tool-call delta into the call under its index: a non-empty id
  // or name replaces, argument pieces are appended.
  void MergeToolCall(const OpenAICompatToolCall& delta);
  // The calls in ascending order of index.
  std::vector<ToolCall> OrderedToolCalls() const;
  // The final message: reasoning, text and tool-use parts, under the role
  // (or "assistant" when it is empty).
  model::Message ToMessage() const;
};

// Folds one chunk into `acc` and returns the "part_delta" events it gives, in
// the order to pass them on: the text piece, then the reasoning piece. Only
// the first choice is read; tool calls are collected, not passed on.
std::vector<StreamEvent> AccumulateOpenAICompatChunk(OpenAIStreamAccumulator& acc,
                                                     const OpenAICompatStreamChunk& chunk);

// Folds one decoded chunk into `acc`, adding the deltas to pass on to
// `deltas`; an adapter whose chunks carry more than the shared records read
// brings its own.
using OpenAICompatChunkFold = std::function<base::Status(
    const base::Json& chunk, OpenAIStreamAccumulator& acc, std::vector<StreamEvent>& deltas)>;

// One streamed event of an OpenAI-style answer: its data is decoded, a
// failure the server reports in it ends the stream (InStreamError, or the
// finish reason "error" as OpenRouter sends it: "model: stream error:
// <data>"), and otherwise it is folded into `acc` by `fold` (the shared
// records and AccumulateOpenAICompatChunk when null).
base::Status FoldOpenAICompatEvent(std::string_view data, OpenAIStreamAccumulator& acc,
                                   std::vector<StreamEvent>& deltas,
                                   const OpenAICompatChunkFold& fold = nullptr);

// Whether an OpenAI-style stream reached its end: "[DONE]" came, or a
// finish reason did (some servers end without "[DONE]").
bool OpenAICompatStreamComplete(const OpenAIStreamAccumulator& acc, bool saw_done);

// A "part_delta" event of `kind` ("text" or "reasoning") at index 0.
StreamEvent OpenAICompatPartDelta(const char* kind, std::string text);

// The closing "turn_done" event: step and turn complete, status "completed".
StreamEvent OpenAICompatTurnDone(Message message, std::string finish_reason, Usage usage,
                                 std::string model, std::string provider);

}  // namespace nuvrel::sdk::model::providers
