/*
 * Turns Messages API JSON into plain structs, folds stream events into one whole message, and
 * sends request bodies to the messages endpoint. Create posts a body, rejects any status above
 * 299, and decodes the reply with ParseAnthropicMessage. Stream sends the same request with an
 * event-stream Accept header; StreamSSE hands each data payload to ParseAnthropicStreamEvent and
 * then to the caller's callback. Callers that want a whole message pass each event to
 * AccumulateAnthropicEvent in arrival order, so message_start must come before any block event.
 * The client's URL and headers are fixed at construction and only read afterwards.
 */
#include "sdk/model/providers/anthropic_client.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "base/json/record_reader.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/model/providers/http_errors.h"

namespace nuvrel::sdk::model::providers {

namespace {

// Numbers keep their digits, so tool input is passed on as the model wrote it.
constexpr base::JsonParseOptions kKeepNumbers{.keep_number_text = true};

// The tool input as the model wrote it: its JSON text, numbers digit for digit.
base::Result<std::string> InputText(const base::Json& input) {
  // A block with no input, or a null one, gets an empty Input rather than the text "null"; any
  // other value is written back out as text, with numbers kept as parsed under kKeepNumbers.
  if (input.is_null()) return std::string();
  return base::Marshal(input);
}

// Both content_block_delta and message_delta are read through this, so stop_reason and
// stop_sequence come from the nested "delta" object, not from the top level of the event.
void ReadDelta(base::RecordReader& r, AnthropicStreamEvent& v) {
  r.String("type", v.DeltaType);
  r.String("text", v.Text);
  r.String("thinking", v.Thinking);
  r.String("signature", v.Signature);
  r.String("partial_json", v.PartialJSON);
  r.String("stop_reason", v.StopReason);
  r.String("stop_sequence", v.StopSequence);
}

}  // namespace

base::Status FromJson(const base::Json& json, AnthropicUsage& out) {
  // Counts the JSON leaves out stay at the struct's default of 0.
  return base::DecodeRecord(json, "anthropic.Usage", out,
                            [](base::RecordReader& r, AnthropicUsage& v) {
                              r.Int("input_tokens", v.InputTokens);
                              r.Int("cache_creation_input_tokens", v.CacheCreationInputTokens);
                              r.Int("cache_read_input_tokens", v.CacheReadInputTokens);
                              r.Int("output_tokens", v.OutputTokens);
                            });
}

base::Status FromJson(const base::Json& json, AnthropicContentBlock& out) {
  return base::DecodeRecord(json, "anthropic.ContentBlock", out,
                            [](base::RecordReader& r, AnthropicContentBlock& v) {
                              r.String("type", v.Type);
                              r.String("text", v.Text);
                              r.String("thinking", v.Thinking);
                              r.String("signature", v.Signature);
                              r.String("data", v.Data);
                              r.String("id", v.ID);
                              r.String("name", v.Name);
                              // The input value is converted to its JSON text by InputText instead
                              // of being kept as a JSON tree, so tool_use blocks always carry
                              // text.
                              r.Value("input", InputText, v.Input);
                            });
}

base::Status FromJson(const base::Json& json, AnthropicMessage& out) {
  return base::DecodeRecord(json, "anthropic.Message", out,
                            [](base::RecordReader& r, AnthropicMessage& v) {
                              r.String("id", v.ID);
                              r.String("model", v.Model);
                              r.String("role", v.Role);
                              r.String("stop_reason", v.StopReason);
                              r.String("stop_sequence", v.StopSequence);
                              // The type name appears in decode errors, for example "cannot
                              // unmarshal number into Go value of type []anthropic.ContentBlock"
                              // when "content" is 5.
                              r.List("content", v.Content, "[]anthropic.ContentBlock");
                              r.Record("usage", v.Usage);
                            });
}

base::Result<AnthropicMessage> ParseAnthropicMessage(std::string_view json) {
  // Parsing with kKeepNumbers lets an input such as 12345678901234567890 keep all its digits in
  // the block's Input text.
  auto parsed = base::Parse(json, kKeepNumbers);
  if (!parsed) return std::unexpected(parsed.error());
  AnthropicMessage message;
  if (auto s = FromJson(*parsed, message); !s) return std::unexpected(s.error());
  return message;
}

base::Result<AnthropicStreamEvent> ParseAnthropicStreamEvent(std::string_view data) {
  auto parsed = base::Parse(data, kKeepNumbers);
  if (!parsed) return std::unexpected(parsed.error());
  const base::Json& json = *parsed;
  if (base::Error failed = InStreamError(json, data, "providers: anthropic stream error")) {
    return std::unexpected(failed);
  }
  AnthropicStreamEvent event;
  base::RecordReader r(json, "anthropic.StreamEvent");
  r.String("type", event.Type);
  // The error keeps the whole trimmed payload, so the caller sees the API's error type and message
  // inside the text.
  if (event.Type == "error") {
    return std::unexpected(
        base::Errorf("providers: anthropic stream error: %s", base::TrimSpace(data)));
  }
  // Events that carry no index keep 0.
  r.Int("index", event.Index);
  // Each nested object is read only for the event type that carries it; all other fields keep
  // their defaults.
  if (event.Type == "message_start") r.Record("message", event.Message);
  if (event.Type == "content_block_start") r.Record("content_block", event.ContentBlock);
  if (event.Type == "content_block_delta" || event.Type == "message_delta") {
    base::Json delta;
    // The delta object gets its own reader; its error is passed to the outer reader through Note,
    // so the r.Status() check below reports it.
    r.Raw("delta", delta);
    base::RecordReader d(delta, "anthropic.Delta");
    ReadDelta(d, event);
    if (d.Err()) r.Note(d.Err());
  }
  if (event.Type == "message_delta") r.Record("usage", event.Usage);
  if (auto s = r.Status(); !s) return std::unexpected(s.error());
  return event;
}

base::Status AccumulateAnthropicEvent(AnthropicMessage& message,
                                      const AnthropicStreamEvent& event) {
  if (event.Type == "message_start") {
    // The start replaces the whole message, including any blocks already gathered, so it has to be
    // the first event folded in.
    message = event.Message;
  } else if (event.Type == "content_block_start") {
    // Blocks are stored in arrival order, and a delta's index is compared with that position. The
    // index given in content_block_start is not read here.
    message.Content.push_back(event.ContentBlock);
  } else if (event.Type == "content_block_delta") {
    if (message.Content.empty()) {
      return std::unexpected(base::Errorf(
          "providers: anthropic stream: received event of type %s but there was no content block",
          event.Type));
    }
    // Blocks may stream interleaved: a delta extends the block its index names.
    if (event.Index < 0 || static_cast<std::size_t>(event.Index) >= message.Content.size()) {
      // Example: one text block started, then a delta naming index 1, gives "content block index 1
      // out of range (1 blocks started)".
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
        // Example: the start gives "{}", an empty fragment is skipped by the check above, "{\"pa"
        // replaces the "{}", and "th\": \"a.t" and "xt\"}" are appended, which yields {"path":
        // "a.txt"}. Delta types not handled here, such as citations_delta, leave the block as it
        // is.
        block.Input = event.PartialJSON;
      } else {
        block.Input += event.PartialJSON;
      }
    }
  } else if (event.Type == "message_delta") {
    // Only OutputTokens is taken from this event's usage; the input and cache counts keep the
    // values from message_start.
    message.StopReason = event.StopReason;
    message.StopSequence = event.StopSequence;
    message.Usage.OutputTokens = event.Usage.OutputTokens;
  }
  return base::Ok();
}

AnthropicClient::AnthropicClient(std::string base_url, std::shared_ptr<HttpClient> http,
                                 base::HttpHeaders headers)
    : url_(std::move(base_url) + "/v1/messages"), http_(std::move(http)) {
  // The defaults are set first so that caller headers with the same name replace them.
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
  // A 3xx or an error status becomes StatusError built from the response, and the body is not
  // decoded.
  if (resp->status > 299) return std::unexpected(StatusError(&*resp));
  return ParseAnthropicMessage(resp->body);
}

base::Status AnthropicClient::Stream(
    const base::Context& ctx, std::string body,
    const std::function<bool(const AnthropicStreamEvent&)>& on_event) const {
  base::Request req = NewRequest(std::move(body));
  // Only this request's copy of the headers changes; the shared headers_ keep Accept as
  // application/json for Create.
  SetHeader(req.headers, "Accept", "text/event-stream");
  auto streamed = StreamSSE(*http_, ctx, req, [&](std::string_view data) -> base::Status {
    auto event = ParseAnthropicStreamEvent(data);
    if (!event) return std::unexpected(event.error());
    // When the callback declines, the result becomes ErrStopSSE, which tells StreamSSE to stop
    // reading; by the header's contract the call then ends with success.
    if (!on_event(*event)) return std::unexpected(ErrStopSSE);
    return base::Ok();
  });
  if (!streamed) return std::unexpected(streamed.error());
  return base::Ok();
}

}  // namespace nuvrel::sdk::model::providers
