#include "sdk/model/providers/anthropic_client.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/model/providers/http_errors.h"
#include "sdk/model/providers/json_fields.h"

namespace nuvrel::sdk::model::providers {

namespace {
using jsonfields::Member;
using jsonfields::ReadInt;
using jsonfields::ReadString;

// Numbers keep their digits, so tool input is passed on as the model wrote it.
constexpr base::JsonParseOptions kKeepNumbers{.keep_number_text = true};

base::Status ReadUsage(const base::Json& json, AnthropicUsage& out) {
  out = AnthropicUsage{};
  if (auto s = base::CheckObject(json, "anthropic.Usage"); !s) return s;
  for (auto [key, field] : {std::pair{"input_tokens", &out.InputTokens},
                            std::pair{"cache_creation_input_tokens", &out.CacheCreationInputTokens},
                            std::pair{"cache_read_input_tokens", &out.CacheReadInputTokens},
                            std::pair{"output_tokens", &out.OutputTokens}}) {
    if (auto s = ReadInt(json, key, *field); !s) return s;
  }
  return base::Ok();
}

base::Status ReadBlock(const base::Json& json, AnthropicContentBlock& out) {
  out = AnthropicContentBlock{};
  if (auto s = base::CheckObject(json, "anthropic.ContentBlock"); !s) return s;
  for (auto [key, field] :
       {std::pair{"type", &out.Type}, std::pair{"text", &out.Text},
        std::pair{"thinking", &out.Thinking}, std::pair{"signature", &out.Signature},
        std::pair{"data", &out.Data}, std::pair{"id", &out.ID}, std::pair{"name", &out.Name}}) {
    if (auto s = ReadString(json, key, *field); !s) return s;
  }
  const base::Json& input = Member(json, "input");
  if (!input.is_null()) {
    auto text = base::Marshal(input);
    if (!text) return std::unexpected(text.error());
    out.Input = std::move(*text);
  }
  return base::Ok();
}

base::Status ReadMessage(const base::Json& json, AnthropicMessage& out) {
  out = AnthropicMessage{};
  if (auto s = base::CheckObject(json, "anthropic.Message"); !s) return s;
  for (auto [key, field] :
       {std::pair{"id", &out.ID}, std::pair{"model", &out.Model}, std::pair{"role", &out.Role},
        std::pair{"stop_reason", &out.StopReason}, std::pair{"stop_sequence", &out.StopSequence}}) {
    if (auto s = ReadString(json, key, *field); !s) return s;
  }
  const base::Json& content = Member(json, "content");
  if (!content.is_null()) {
    if (!content.is_array()) {
      return std::unexpected(base::JsonTypeError(content, "[]anthropic.ContentBlock"));
    }
    for (const base::Json& item : content) {
      AnthropicContentBlock block;
      if (auto s = ReadBlock(item, block); !s) return s;
      out.Content.push_back(std::move(block));
    }
  }
  return ReadUsage(Member(json, "usage"), out.Usage);
}

base::Status ReadDelta(const base::Json& json, AnthropicStreamEvent& out) {
  if (auto s = base::CheckObject(json, "anthropic.Delta"); !s) return s;
  for (auto [key, field] :
       {std::pair{"type", &out.DeltaType}, std::pair{"text", &out.Text},
        std::pair{"thinking", &out.Thinking}, std::pair{"signature", &out.Signature},
        std::pair{"partial_json", &out.PartialJSON}, std::pair{"stop_reason", &out.StopReason},
        std::pair{"stop_sequence", &out.StopSequence}}) {
    if (auto s = ReadString(json, key, *field); !s) return s;
  }
  return base::Ok();
}

}  // namespace

base::Result<AnthropicMessage> ParseAnthropicMessage(std::string_view json) {
  auto parsed = base::Parse(json, kKeepNumbers);
  if (!parsed) return std::unexpected(parsed.error());
  AnthropicMessage message;
  if (auto s = ReadMessage(*parsed, message); !s) return std::unexpected(s.error());
  return message;
}

base::Result<AnthropicStreamEvent> ParseAnthropicStreamEvent(std::string_view data) {
  auto parsed = base::Parse(data, kKeepNumbers);
  if (!parsed) return std::unexpected(parsed.error());
  const base::Json& json = *parsed;
  AnthropicStreamEvent event;
  if (auto s = base::CheckObject(json, "anthropic.StreamEvent"); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = ReadString(json, "type", event.Type); !s) return std::unexpected(s.error());
  if (base::Error failed = InStreamError(json, data, "providers: anthropic stream error")) {
    return std::unexpected(failed);
  }
  if (event.Type == "error") {
    return std::unexpected(
        base::Errorf("providers: anthropic stream error: %s", base::TrimSpace(data)));
  }
  base::Status s = ReadInt(json, "index", event.Index);
  if (s && event.Type == "message_start") s = ReadMessage(Member(json, "message"), event.Message);
  if (s && event.Type == "content_block_start") {
    s = ReadBlock(Member(json, "content_block"), event.ContentBlock);
  }
  if (s && (event.Type == "content_block_delta" || event.Type == "message_delta")) {
    s = ReadDelta(Member(json, "delta"), event);
  }
  if (s && event.Type == "message_delta") s = ReadUsage(Member(json, "usage"), event.Usage);
  if (!s) return std::unexpected(s.error());
  return event;
}

base::Status AccumulateAnthropicEvent(AnthropicMessage& message,
                                      const AnthropicStreamEvent& event) {
  if (event.Type == "message_start") {
    message = event.Message;
  } else if (event.Type == "content_block_start") {
    message.Content.push_back(event.ContentBlock);
  } else if (event.Type == "content_block_delta") {
    if (message.Content.empty()) {
      return std::unexpected(base::Errorf(
          "providers: anthropic stream: received event of type %s but there was no content block",
          event.Type));
    }
    // Blocks may stream interleaved: a delta extends the block its index names.
    if (event.Index < 0 || static_cast<std::size_t>(event.Index) >= message.Content.size()) {
      return std::unexpected(
          base::Errorf("providers: anthropic stream: content block index %d out of range (%d "
                       "blocks started)",
                       event.Index, message.Content.size()));
    }
    AnthropicContentBlock& block = message.Content[static_cast<std::size_t>(event.Index)];
    if (event.DeltaType == "text_delta") {
      block.Text += event.Text;
    } else if (event.DeltaType == "thinking_delta") {
      block.Thinking += event.Thinking;
    } else if (event.DeltaType == "signature_delta") {
      block.Signature += event.Signature;
    } else if (event.DeltaType == "input_json_delta" && !event.PartialJSON.empty()) {
      // The block start announces an empty object; the streamed fragments replace it.
      if (block.Input == "{}") {
        block.Input = event.PartialJSON;
      } else {
        block.Input += event.PartialJSON;
      }
    }
  } else if (event.Type == "message_delta") {
    message.StopReason = event.StopReason;
    message.StopSequence = event.StopSequence;
    message.Usage.OutputTokens = event.Usage.OutputTokens;
  }
  return base::Ok();
}

AnthropicClient::AnthropicClient(std::string base_url, std::shared_ptr<HttpClient> http,
                                 base::HttpHeaders headers)
    : url_(std::move(base_url) + "/v1/messages"), http_(std::move(http)) {
  SetHeader(headers_, "Content-Type", "application/json");
  SetHeader(headers_, "Accept", "application/json");
  SetHeader(headers_, "Anthropic-Version", kAnthropicVersion);
  for (auto& [name, value] : headers) SetHeader(headers_, name, std::move(value));
}

base::Request AnthropicClient::NewRequest(std::string body) const {
  return base::Request{.method = "POST", .url = url_, .headers = headers_, .body = std::move(body)};
}

base::Result<AnthropicMessage> AnthropicClient::Create(const base::Context& ctx,
                                                       std::string body) const {
  auto resp = http_->Do(ctx, NewRequest(std::move(body)));
  if (!resp) return std::unexpected(resp.error());
  if (resp->status > 299) return std::unexpected(StatusError(&*resp));
  return ParseAnthropicMessage(resp->body);
}

base::Status AnthropicClient::Stream(
    const base::Context& ctx, std::string body,
    const std::function<bool(const AnthropicStreamEvent&)>& on_event) const {
  base::Request req = NewRequest(std::move(body));
  SetHeader(req.headers, "Accept", "text/event-stream");
  auto streamed = StreamSSE(*http_, ctx, req, [&](std::string_view data) -> base::Status {
    auto event = ParseAnthropicStreamEvent(data);
    if (!event) return std::unexpected(event.error());
    if (!on_event(*event)) return std::unexpected(ErrStopSSE);
    return base::Ok();
  });
  if (!streamed) return std::unexpected(streamed.error());
  return base::Ok();
}

}  // namespace nuvrel::sdk::model::providers
