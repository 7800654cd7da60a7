#pragma once
// Our thin client of the Anthropic Messages API: the reply message and stream
// events as the API defines them, folding events into a whole message, and
// sending a request body to `v1/messages` whole or as an event stream.
// Internal to the Anthropic adapter.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/http.h"
#include "sdk/model/providers/config.h"

namespace nuvrel::sdk::model::providers {

// The version header the published API requires.
inline constexpr char kAnthropicVersion[] = "2023-06-01";

// One content block of a reply. Only the fields of its type are used.
struct AnthropicContentBlock {
  std::string Type;       // "text", "thinking", "redacted_thinking", "tool_use", ...
  std::string Text;       // text
  std::string Thinking;   // thinking
  std::string Signature;  // thinking
  std::string Data;       // redacted_thinking
  std::string ID;         // tool_use
  std::string Name;       // tool_use
  std::string Input;      // tool_use: raw JSON text of the input
};

struct AnthropicUsage {
  std::int64_t InputTokens = 0;
  std::int64_t CacheCreationInputTokens = 0;
  std::int64_t CacheReadInputTokens = 0;
  std::int64_t OutputTokens = 0;
};

struct AnthropicMessage {
  std::string ID;
  std::string Model;
  std::string Role;
  std::string StopReason;
  std::string StopSequence;
  std::vector<AnthropicContentBlock> Content;
  AnthropicUsage Usage;
};

// One stream event; the fields its type carries are filled.
struct AnthropicStreamEvent {
  std::string Type;  // "message_start", "content_block_start", "content_block_delta", ...
  std::int64_t Index = 0;
  AnthropicMessage Message;            // message_start
  AnthropicContentBlock ContentBlock;  // content_block_start
  // content_block_delta: "text_delta", "thinking_delta", "signature_delta",
  // "input_json_delta", "citations_delta", ...
  std::string DeltaType;
  std::string Text;
  std::string Thinking;
  std::string Signature;
  std::string PartialJSON;
  // message_delta
  std::string StopReason;
  std::string StopSequence;
  AnthropicUsage Usage;  // counts the event does not give are 0
};

// Decodes a reply message from its JSON text.
base::Result<AnthropicMessage> ParseAnthropicMessage(std::string_view json);
// Decodes one event from its data. An "error" event is returned as an error.
base::Result<AnthropicStreamEvent> ParseAnthropicStreamEvent(std::string_view data);

// Folds `event` into `message`: the start gives the message, a block start
// adds a block, a delta extends the block its index names, the message delta
// sets the stop reason and output tokens. Fails on a delta whose index names
// no block started so far.
base::Status AccumulateAnthropicEvent(AnthropicMessage& message, const AnthropicStreamEvent& event);

// Sends request bodies to the Messages endpoint under a base URL with a fixed
// set of headers. Immutable, so calls may run concurrently.
class AnthropicClient {
 public:
  // `headers` are set after the defaults (content type, version), each
  // replacing any earlier field of the same name.
  AnthropicClient(std::string base_url, std::shared_ptr<HttpClient> http,
                  base::HttpHeaders headers);

  // The whole reply. A failure status gives StatusError.
  base::Result<AnthropicMessage> Create(const base::Context& ctx, std::string body) const;

  // The reply as events, handed to `on_event` on this thread; returning false
  // closes the stream and ends the call with success. A failure status gives
  // StatusError; an "error" event, an undecodable event or a failing body
  // ends the call with that error.
  base::Status Stream(const base::Context& ctx, std::string body,
                      const std::function<bool(const AnthropicStreamEvent&)>& on_event) const;

  const std::string& URL() const { return url_; }

 private:
  base::Request NewRequest(std::string body) const;

  std::string url_;
  std::shared_ptr<HttpClient> http_;
  base::HttpHeaders headers_;
};

}  // namespace nuvrel::sdk::model::providers
