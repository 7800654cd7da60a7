/*
 * Turns kernel messages, tools, reasoning and output settings into OpenAI Chat Completions request
 * records and JSON, and reads whole replies and streamed chunks back into kernel messages, usage
 * and stream events. Requests pass through OpenAICompatMessageBuilder, which remembers the
 * tool-call ids already sent so that a tool result without its call is dropped, and through
 * FromKernelMessage for each record. OpenAICompatBodyCache keeps the last encoded body under a
 * mutex and, once it is handed back through Recycle, re-encodes only the messages after the
 * longest unchanged prefix. Streamed chunks are folded by FoldOpenAICompatEvent into an
 * OpenAIStreamAccumulator, from which the closing event is built.
 */
#include "sdk/model/providers/openai_compat_shared.h"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/canonical.h"
#include "base/json/record_reader.h"
#include "base/memory/prefault.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/model/providers/adapter.h"
#include "sdk/model/providers/http_errors.h"

namespace nuvrel::sdk::model::providers {

namespace {

using base::Json;

// A JSON-schema map as Go writes a map: keys sorted; null when absent.
Json SchemaJson(const base::JSONMap& map) {
  if (map.IsAbsent()) return nullptr;
  return base::SortKeys(map.Get());
}

// The member `key` of an object as Go's map lookup finds it (exact key).
const Json* Member(const Json& obj, std::string_view key) {
  // A non-object, such as an array or a string, has no members, so the lookup gives null rather
  // than throwing.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

bool IsNonEmptyObject(const Json* value) {
  return value != nullptr && value->is_object() && !value->empty();
}

bool ContainsName(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

// ---------------------------------------------------------------------------
// Request records

Json ToJson(const OpenAIContentPart& v) {
  // The type member is always written, even when empty; text and image_url are left to the helpers
  // and the optional.
  Json j = Json::object();
  j["type"] = v.Type;
  base::PutString(j, "text", v.Text);
  if (v.ImageURL) j["image_url"] = Json{{"url", v.ImageURL->URL}};
  return j;
}

Json ToJson(const OpenAICompatToolCall& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  base::PutInt(j, "index", v.Index);
  base::PutString(j, "type", v.Type);
  Json function = Json::object();
  function["name"] = v.Function.Name;
  function["arguments"] = v.Function.Arguments;
  j["function"] = std::move(function);
  return j;
}

Json ToJson(const OpenAICompatReqMsg& v) {
  Json j = Json::object();
  j["role"] = v.Role;
  // Content parts win over the plain content: a message with parts never sends its Content text.
  if (!v.ContentParts.empty()) {
    Json parts = Json::array();
    for (const OpenAIContentPart& part : v.ContentParts) parts.push_back(ToJson(part));
    j["content"] = std::move(parts);
  } else if (v.Content) {
    j["content"] = *v.Content;
  }
  if (v.ReasoningContent) j["reasoning_content"] = *v.ReasoningContent;
  base::PutString(j, "tool_call_id", v.ToolCallID);
  if (!v.ToolCalls.empty()) {
    Json calls = Json::array();
    for (const OpenAICompatToolCall& call : v.ToolCalls) calls.push_back(ToJson(call));
    j["tool_calls"] = std::move(calls);
  }
  return j;
}

// Writes the same record as ToJson straight into `out`, so a long conversation needs no
// intermediate Json tree. Members come in a fixed order: role, content, reasoning_content,
// tool_call_id, tool_calls. Text is left out when empty, a call's index when zero and its type
// when empty.
void AppendJson(std::string& out, const OpenAICompatReqMsg& v) {
  auto member = [&](std::string_view key) {
    // The comma is decided by the last character written: straight after an opening brace no comma
    // is needed. Each object is opened with '{' before its first member, so `out` is never empty
    // here.
    out += out.back() == '{' ? "\"" : ",\"";
    out += key;
    out += "\":";
  };
  out += '{';
  member("role");
  base::AppendJsonString(out, v.Role);
  if (!v.ContentParts.empty()) {
    member("content");
    out += '[';
    for (const OpenAIContentPart& part : v.ContentParts) {
      // Parts and calls are separated the same way: no comma straight after the opening bracket.
      if (out.back() != '[') out += ',';
      out += '{';
      member("type");
      base::AppendJsonString(out, part.Type);
      if (!part.Text.empty()) {
        member("text");
        base::AppendJsonString(out, part.Text);
      }
      if (part.ImageURL) {
        member("image_url");
        out += "{\"url\":";
        base::AppendJsonString(out, part.ImageURL->URL);
        out += '}';
      }
      out += '}';
    }
    out += ']';
  } else if (v.Content) {
    member("content");
    base::AppendJsonString(out, *v.Content);
  }
  if (v.ReasoningContent) {
    member("reasoning_content");
    base::AppendJsonString(out, *v.ReasoningContent);
  }
  if (!v.ToolCallID.empty()) {
    member("tool_call_id");
    base::AppendJsonString(out, v.ToolCallID);
  }
  if (!v.ToolCalls.empty()) {
    member("tool_calls");
    out += '[';
    for (const OpenAICompatToolCall& call : v.ToolCalls) {
      if (out.back() != '[') out += ',';
      out += '{';
      member("id");
      base::AppendJsonString(out, call.ID);
      if (call.Index != 0) {
        member("index");
        out += std::to_string(call.Index);
      }
      if (!call.Type.empty()) {
        member("type");
        base::AppendJsonString(out, call.Type);
      }
      member("function");
      out += '{';
      member("name");
      base::AppendJsonString(out, call.Function.Name);
      member("arguments");
      base::AppendJsonString(out, call.Function.Arguments);
      // One brace closes the function object, the other closes the call.
      out += "}}";
    }
    out += ']';
  }
  out += '}';
}

Json ToJson(const OpenAICompatTool& v) {
  Json function = Json::object();
  function["name"] = v.Function.Name;
  base::PutString(function, "description", v.Function.Description);
  // Parameters are sent only when the schema map is not empty; SchemaJson then sorts its keys.
  if (!v.Function.Parameters.Empty()) function["parameters"] = SchemaJson(v.Function.Parameters);
  Json j = Json::object();
  j["type"] = v.Type;
  j["function"] = std::move(function);
  return j;
}

Json ToJson(const OpenAIResponseFormat& v) {
  Json j = Json::object();
  j["type"] = v.Type;
  if (v.JSONSchema) {
    Json schema = Json::object();
    schema["name"] = v.JSONSchema->Name;
    base::PutBool(schema, "strict", v.JSONSchema->Strict);
    schema["schema"] = SchemaJson(v.JSONSchema->Schema);
    j["json_schema"] = std::move(schema);
  }
  return j;
}

Json ToJson(const OpenAICompatReasoning& v) {
  Json j = Json::object();
  base::PutString(j, "effort", v.Effort);
  return j;
}

Json ToJson(const OpenAICompatRequest& v) {
  Json j = Json::object();
  j["model"] = v.Model;
  Json messages = Json::array();
  for (const OpenAICompatReqMsg& message : v.Messages) messages.push_back(ToJson(message));
  j["messages"] = std::move(messages);
  if (!v.Tools.empty()) {
    Json tools = Json::array();
    for (const OpenAICompatTool& tool : v.Tools) tools.push_back(ToJson(tool));
    j["tools"] = std::move(tools);
  }
  // stream is always written, true or false, unlike the optional members below.
  j["stream"] = v.Stream;
  if (v.StreamOptions) j["stream_options"] = Json{{"include_usage", v.StreamOptions->IncludeUsage}};
  base::PutInt(j, "max_tokens", v.MaxTokens);
  if (v.Temperature) j["temperature"] = *v.Temperature;
  if (v.TopP) j["top_p"] = *v.TopP;
  if (v.ResponseFormat) j["response_format"] = ToJson(*v.ResponseFormat);
  base::PutString(j, "reasoning_effort", v.ReasoningEffort);
  if (v.Reasoning) j["reasoning"] = ToJson(*v.Reasoning);
  if (v.Thinking) j["thinking"] = Json{{"type", v.Thinking->Type}};
  return j;
}

// ---------------------------------------------------------------------------
// Reply records

base::Status FromJson(const Json& json, OpenAITokenDetails& out) {
  // Every FromJson below hands DecodeRecord a named reader that copies the listed wire keys into
  // the record's fields.
  return base::DecodeRecord(
      json, "providers.openAITokenDetails", out,
      [](base::RecordReader& r, OpenAITokenDetails& v) { r.Int("cached_tokens", v.CachedTokens); });
}

base::Status FromJson(const Json& json, OpenAICompatCallFunction& out) {
  return base::DecodeRecord(json, "providers.openAICompatCallFunction", out,
                            [](base::RecordReader& r, OpenAICompatCallFunction& v) {
                              r.String("name", v.Name);
                              r.String("arguments", v.Arguments);
                            });
}

base::Status FromJson(const Json& json, OpenAICompatToolCall& out) {
  return base::DecodeRecord(json, "providers.openAICompatToolCall", out,
                            [](base::RecordReader& r, OpenAICompatToolCall& v) {
                              r.String("id", v.ID);
                              r.Int("index", v.Index);
                              r.String("type", v.Type);
                              r.Record("function", v.Function);
                            });
}

base::Status FromJson(const Json& json, OpenAICompatMsg& out) {
  return base::DecodeRecord(json, "providers.openAICompatMsg", out,
                            [](base::RecordReader& r, OpenAICompatMsg& v) {
                              r.String("role", v.Role);
                              // Content may be a text, a list of parts or null; only a text is
                              // used.
                              Json content;
                              // The raw value is read first so that a list of parts or a null
                              // leaves Content unset instead of failing the decode.
                              r.Raw("content", content);
                              if (content.is_string()) v.Content = content.get<std::string>();
                              r.String("reasoning_content", v.ReasoningContent);
                              r.String("tool_call_id", v.ToolCallID);
                              r.List("tool_calls", v.ToolCalls, "[]providers.openAICompatToolCall");
                            });
}

base::Status FromJson(const Json& json, OpenAICompatUsage& out) {
  return base::DecodeRecord(json, "providers.openAICompatUsage", out,
                            [](base::RecordReader& r, OpenAICompatUsage& v) {
                              r.Int("prompt_tokens", v.PromptTokens);
                              r.Int("completion_tokens", v.CompletionTokens);
                              r.Int("total_tokens", v.TotalTokens);
                              r.Int("cached_tokens", v.CachedTokens);
                              r.Int("prompt_cache_hit_tokens", v.PromptCacheHitTokens);
                              // Both detail records are read; UsageFromOpenAICompat chooses among
                              // them and the flat cache counts.
                              r.Record("prompt_tokens_details", v.PromptTokensDetails);
                              r.Record("input_tokens_details", v.InputTokensDetails);
                            });
}

base::Status FromJson(const Json& json, OpenAICompatChoice& out) {
  return base::DecodeRecord(json, "providers.openAICompatChoice", out,
                            [](base::RecordReader& r, OpenAICompatChoice& v) {
                              r.Record("message", v.Message);
                              r.String("finish_reason", v.FinishReason);
                            });
}

base::Status FromJson(const Json& json, OpenAICompatStreamChoice& out) {
  return base::DecodeRecord(json, "providers.openAICompatStreamChoice", out,
                            [](base::RecordReader& r, OpenAICompatStreamChoice& v) {
                              r.Record("delta", v.Delta);
                              r.String("finish_reason", v.FinishReason);
                            });
}

base::Status FromJson(const Json& json, OpenAICompatResponse& out) {
  return base::DecodeRecord(json, "providers.openAICompatResponse", out,
                            [](base::RecordReader& r, OpenAICompatResponse& v) {
                              r.String("model", v.Model);
                              r.List("choices", v.Choices, "[]providers.openAICompatChoice");
                              r.Record("usage", v.Usage);
                            });
}

base::Status FromJson(const Json& json, OpenAICompatStreamChunk& out) {
  return base::DecodeRecord(json, "providers.openAICompatStreamChunk", out,
                            [](base::RecordReader& r, OpenAICompatStreamChunk& v) {
                              r.String("model", v.Model);
                              r.List("choices", v.Choices, "[]providers.openAICompatStreamChoice");
                              r.Record("usage", v.Usage);
                            });
}

base::Result<OpenAICompatStreamChunk> ParseOpenAICompatStreamChunk(std::string_view data) {
  // A stream event's data is parsed whole.
  auto parsed = base::Parse(data);
  if (!parsed) return std::unexpected(parsed.error());
  OpenAICompatStreamChunk chunk;
  if (auto s = FromJson(*parsed, chunk); !s) return std::unexpected(s.error());
  return chunk;
}

base::Result<OpenAICompatResponse> ParseOpenAICompatResponse(std::string_view body) {
  Json parsed;
  // A whole reply is read with DecodeFirst rather than Parse, unlike a stream chunk.
  if (auto read = base::DecodeFirst(body, parsed); !read) return std::unexpected(read.error());
  OpenAICompatResponse response;
  if (auto s = FromJson(parsed, response); !s) return std::unexpected(s.error());
  return response;
}

// ---------------------------------------------------------------------------
// Building requests

std::vector<OpenAICompatReqMsg> FromKernelMessages(const std::vector<Part>& instructions,
                                                   const MessageList& messages,
                                                   const OpenAICompatOptions& options) {
  std::vector<OpenAICompatReqMsg> out;
  // One builder serves the whole list, so a tool call seen in an earlier message lets its result
  // through in a later one.
  OpenAICompatMessageBuilder builder(options);
  if (!instructions.empty()) {
    // Instructions become a leading system message, built through the same builder as the
    // conversation.
    builder.Add(Message{.Role = kRoleSystem, .Parts = CloneParts(instructions)}, out);
  }
  for (const Message& message : messages) builder.Add(message, out);
  return out;
}

void OpenAICompatMessageBuilder::Add(const Message& message,
                                     std::vector<OpenAICompatReqMsg>& out) {
  const ToolResultPart* result = nullptr;
  bool calls = false;
  // Only the first tool result part counts; any further results in the same message are not looked
  // at.
  for (const Part& part : message.Parts) {
    if (part.ToolResult && result == nullptr) result = &*part.ToolResult;
    calls = calls || part.ToolUse;
  }
  // A tool-role message with no result part gives no request message at all.
  if (message.Role == kRoleTool && result == nullptr) return;
  if (calls) {
    for (const Part& part : message.Parts) {
      if (!part.ToolUse) continue;
      // Ids are trimmed and kept once each. added_ records the order in which they were first seen
      // so that Rewind can undo them newest first.
      std::string id = base::TrimSpace(part.ToolUse->ID);
      if (!id.empty() && asked_.insert(id).second) added_.push_back(std::move(id));
    }
  }
  if (result == nullptr) {
    out.push_back(FromKernelMessage(message, std::nullopt, options_));
    return;
  }
  // Providers refuse a tool result whose call they never saw.
  const std::string id = base::TrimSpace(result->ToolUseID);
  // The message's own calls are registered above first, so a message that carries both a call and
  // its result passes. A blank id, or one never asked for, drops the message.
  if (id.empty() || !asked_.contains(id)) return;
  // A result held as the request writes it (an object, keys sorted) goes
  // out as it is, rather than decoded only to be encoded back the same.
  if (!result->Content.empty() && result->Content.front().JSON) {
    const std::string& text = result->Content.front().JSON->Value;
    // Taken only when the text is a non-empty object already encoded with sorted keys. The record
    // keeps ToolUseID untrimmed, while the check above used the trimmed id.
    if (text.starts_with('{') && text != "{}" && base::IsSortedMarshal(text)) {
      out.push_back(
          OpenAICompatReqMsg{.Role = kRoleTool, .Content = text, .ToolCallID = result->ToolUseID});
      return;
    }
  }
  out.push_back(FromKernelMessage(message, message.ToolResponse(), options_));
}

// Forgets every id registered after `mark`, a count of entries in added_, so the builder is as it
// was when that mark was taken. Example: ids a, b, c added after a mark of 1 leaves only a asked
// for.
void OpenAICompatMessageBuilder::Rewind(std::size_t mark) {
  while (added_.size() > mark) {
    asked_.erase(added_.back());
    added_.pop_back();
  }
}

// Builds the request body as a string, reusing the part of the last body whose messages are
// unchanged. The cache key covers only the instructions and the reasoning settings; any change
// there re-encodes everything. Between calls, seen_, marks_ and ends_ run in step: entry i of
// marks_ and ends_ is the builder mark and the body offset after the first i messages, and ends_
// is counted from the end of the head.
base::Result<std::string> OpenAICompatBodyCache::Body(OpenAICompatRequest wire,
                                                      const Request& request,
                                                      const OpenAICompatOptions& options) {
  Json instructions = Json::array();
  for (const Part& part : request.Instructions) instructions.push_back(ToJson(part));
  std::string key = base::MustMarshal(Json::array(
      {instructions, request.Reasoning.BudgetTokens, request.Reasoning.Effort}));
  const std::vector<MessageList::Shared>& items = request.Messages.SharedItems();

  std::lock_guard lock(mu_);
  std::size_t kept = 0;  // the leading messages encoded already
  // Without the last body back, its messages are gone: start over.
  const bool restart = !builder_ || out_ || key != key_;
  if (restart) {
    key_ = std::move(key);
    seen_.clear();
    body_ = std::string();
    head_ = 0;
    out_ = false;
    builder_.emplace(options);
    // On a rebuild the system message goes into `wire.Messages`, so `system` below counts it.
    if (!request.Instructions.empty()) {
      builder_->Add(Message{.Role = kRoleSystem, .Parts = CloneParts(request.Instructions)},
                    wire.Messages);
    }
    marks_.assign(1, builder_->Mark());
  } else {
    while (kept < seen_.size() && kept < items.size() && seen_[kept] == items[kept]) ++kept;
    seen_.resize(kept);
    marks_.resize(kept + 1);
    ends_.resize(kept + 1);
    // Undoes the tool-call ids that the dropped messages registered, so a result is judged only
    // against calls that still precede it.
    builder_->Rewind(marks_.back());
  }
  // Where the request messages of each new message end (none are given
  // for a message that is dropped).
  const std::size_t system = wire.Messages.size();
  std::vector<std::size_t> given;
  given.reserve(items.size() - kept);
  wire.Messages.reserve(wire.Messages.size() + items.size() - kept);
  for (std::size_t i = kept; i < items.size(); ++i) {
    builder_->Add(*items[i], wire.Messages);
    seen_.push_back(items[i]);
    marks_.push_back(builder_->Mark());
    // A message that the builder drops adds no request messages, so its end repeats the previous
    // one; it still gets an entry, which keeps ends_ in step with seen_.
    given.push_back(wire.Messages.size());
  }
  if (options.ApplyReasoning) {
    // The hook sees the whole request, messages included, before the messages are taken out for
    // encoding.
    options.ApplyReasoning(wire, request.Reasoning.BudgetTokens, request.Reasoning.Effort);
  }
  const std::vector<OpenAICompatReqMsg> messages = std::move(wire.Messages);
  wire.Messages.clear();
  Json rest = ToJson(wire);
  // The model is marshaled alone so that the body can start with model and messages in a fixed
  // place, whatever order the rest is written in.
  const std::string model = base::MustMarshal(rest["model"]);
  rest.erase("model");
  rest.erase("messages");
  auto tail = base::Marshal(rest);
  if (!tail) {
    // The builder has already taken in the new messages, so dropping it makes the next call start
    // over rather than trust that state.
    builder_.reset();
    return std::unexpected(tail.error());
  }
  const std::string head = "{\"model\":" + model + ",\"messages\":[";

  // Messages hold only text, so writing them cannot fail. A long
  // conversation's body runs to megabytes: its room is mapped in as it grows
  // rather than page by page as it is written. The body is kept between
  // rounds, so room is mapped in a quarter of it at a time: room mapped in
  // and never filled would stay resident for the rest of the session.
  auto write = [&](std::size_t from, std::size_t to) {
    // Example of the growth rule: with 1 MiB written and under 64 KiB spare, room is reserved for
    // 1 MiB plus 256 KiB; with 100 KiB written, the 128 KiB floor wins.
    constexpr std::size_t kRoom = std::size_t{64} << 10;
    for (std::size_t m = from; m < to; ++m) {
      if (body_.capacity() - body_.size() < kRoom) {
        base::ReservePrefaulted(body_, body_.size() + std::max(body_.size() / 4, 2 * kRoom));
      }
      // Any text past the head means that a message has been written already, so a comma separates
      // the next one.
      if (body_.size() > head_) body_ += ',';
      AppendJson(body_, messages[m]);
    }
  };
  if (restart) {
    body_ = head;
    head_ = head.size();
    write(0, system);
    // ends_ starts with the offset just after the system message, or zero when there are no
    // instructions.
    ends_.assign(1, body_.size() - head_);
  } else {
    // The head holds only the model, so it is replaced in place when that changes. The offsets in
    // ends_ are counted from the head's end and stay valid.
    if (std::string_view(body_).substr(0, head_) != head) {
      body_.replace(0, head_, head);
      head_ = head.size();
    }
    // Cuts the recycled body, with its old closing bracket and tail, back to the end of the last
    // kept message.
    body_.resize(head_ + ends_.back());
  }
  std::size_t from = system;
  for (const std::size_t to : given) {
    write(from, to);
    ends_.push_back(body_.size() - head_);
    from = to;
  }
  body_ += ']';
  // The tail is an object. Its opening brace is skipped and its closing brace closes the body.
  // Example: a tail of {"stream":true} gives ...],"stream":true}.
  if (*tail != "{}") {
    body_ += ',';
    body_.append(*tail, 1);
  } else {
    body_ += '}';
  }
  std::string body = std::move(body_);
  body_ = std::string();
  out_ = true;
  // The buffer's address and size are noted so that Recycle takes back only this very string.
  out_data_ = body.data();
  out_size_ = body.size();
  return body;
}

void OpenAICompatBodyCache::Recycle(std::string body) {
  std::lock_guard lock(mu_);
  // Any other string, or a second return of the same one, is ignored, and the next Body call then
  // starts over.
  if (!out_ || body.data() != out_data_ || body.size() != out_size_) return;
  body_ = std::move(body);
  out_ = false;
}

OpenAICompatReqMsg FromKernelMessage(const Message& message, const OpenAICompatOptions& options) {
  return FromKernelMessage(message, message.ToolResponse(), options);
}

OpenAICompatReqMsg FromKernelMessage(const Message& message, std::optional<ToolResponse> response,
                                     const OpenAICompatOptions& options) {
  OpenAICompatReqMsg out;
  // A tool response becomes a tool-role message whose content is the raw result text; any other
  // parts are not sent.
  if (response) {
    out.Role = kRoleTool;
    out.ToolCallID = response->ID;
    out.Content = ToolArgsRaw(response->Result.Get());
    return out;
  }
  const std::vector<ToolCall> calls = message.ToolCalls();
  if (!calls.empty()) {
    out.Role = message.Role;
    for (const ToolCall& call : calls) {
      // Blank arguments are sent as "{}"; other arguments are sent trimmed.
      std::string args = base::TrimSpace(call.Args);
      out.ToolCalls.push_back(OpenAICompatToolCall{
          .ID = call.ID,
          .Type = "function",
          .Function = {.Name = call.Name, .Arguments = args.empty() ? "{}" : std::move(args)}});
    }
    if (std::string text = message.TextContent(); !text.empty()) out.Content = std::move(text);
    // A message with calls is treated as the assistant's for reasoning, whatever its role.
    out.ReasoningContent = ReasoningContentField(message.ReasoningText(), true, true, options);
    return out;
  }
  if (message.Role == kRoleUser) {
    // A user message is sent as parts only when it has text or image parts. Image parts become
    // data URLs, for example data:image/png;base64,<data>; other part types are skipped. With no
    // parts the message falls through to plain content.
    std::vector<ContentPart> parts = ContentPartsFromParts(message.Parts);
    if (!parts.empty()) {
      out.Role = message.Role;
      for (const ContentPart& part : parts) {
        if (part.Type == kContentPartText) {
          out.ContentParts.push_back(OpenAIContentPart{.Type = "text", .Text = part.Text});
        } else if (part.Type == kContentPartImage) {
          out.ContentParts.push_back(OpenAIContentPart{
              .Type = "image_url",
              .ImageURL = OpenAIImageURL{
                  .URL = base::Sprintf("data:%s;base64,%s", part.MimeType, part.Data)}});
        }
      }
      return out;
    }
  }
  out.Role = message.Role;
  // Content is set here even when the text is empty.
  out.Content = message.TextContent();
  out.ReasoningContent = ReasoningContentField(message.ReasoningText(), false,
                                               message.Role == kRoleAssistant, options);
  return out;
}

// Decides the reasoning_content member. Nothing is sent unless the option is on; non-blank
// reasoning is sent untrimmed. Blank reasoning is sent as an empty string only when a switch asks
// for it for this kind of message, else it is left out. Example: blank reasoning with tool calls
// and EmitEmptyReasoningForToolCall set gives "".
std::optional<std::string> ReasoningContentField(std::string_view reasoning, bool has_tool_calls,
                                                 bool assistant,
                                                 const OpenAICompatOptions& options) {
  if (!options.IncludeReasoningContent) return std::nullopt;
  if (!base::IsBlank(reasoning)) return std::string(reasoning);
  if ((has_tool_calls && options.EmitEmptyReasoningForToolCall) ||
      (assistant && options.EmitEmptyReasoningForAssistant)) {
    return std::string();
  }
  return std::nullopt;
}

std::vector<OpenAICompatTool> OpenAICompatTools(const std::vector<ToolSpec>& specs) {
  std::vector<OpenAICompatTool> out;
  for (const FunctionToolSpec& fn : FunctionToolDefinitions(specs)) {
    out.push_back(OpenAICompatTool{
        .Type = "function",
        .Function = {.Name = fn.Name, .Description = fn.Description, .Parameters = fn.Parameters}});
  }
  return out;
}

// The budget is ignored. A non-blank effort is written twice, as reasoning_effort and as
// reasoning.effort; a blank one leaves the request as it is.
void ApplyOpenAIReasoning(OpenAICompatRequest& request, std::int64_t /*budget_tokens*/,
                          std::string_view effort) {
  std::string trimmed = base::TrimSpace(effort);
  if (trimmed.empty()) return;
  request.ReasoningEffort = trimmed;
  request.Reasoning = OpenAICompatReasoning{.Effort = std::move(trimmed)};
}

void ApplyOpenAICompatOutput(OpenAICompatRequest& request, const std::optional<OutputSpec>& output,
                             std::string_view structured_output) {
  if (!output) return;
  // A zero or negative limit leaves max_tokens as it was.
  if (output->MaxOutputTokens > 0) request.MaxTokens = output->MaxOutputTokens;
  // JSON mode always asks for a JSON object, whatever `structured_output` says.
  if (output->Mode == kOutputModeJSON) {
    request.ResponseFormat = OpenAIResponseFormat{.Type = "json_object"};
    return;
  }
  if (output->Mode != kOutputModeSchema) return;
  if (structured_output == kStructuredOutputJSONObject) {
    request.ResponseFormat = OpenAIResponseFormat{.Type = "json_object"};
    return;
  }
  if (structured_output != kStructuredOutputSchema) return;
  const Json& schema = output->JSONSchema.Get();
  // A missing or empty schema sends no response format, so output is not constrained.
  if (!schema.is_object() || schema.empty()) return;
  request.ResponseFormat = OpenAIResponseFormat{
      .Type = "json_schema",
      .JSONSchema = OpenAIJSONSchemaFormat{.Name = kOpenAICompatSchemaName,
                                           .Strict = OpenAICompatStrictSchema(schema),
                                           .Schema = CloneAnyMap(output->JSONSchema)}};
}

// True when a schema can be sent with strict on. Every object level must have additionalProperties
// set to false and list each of its properties in required. Example: an object with property a,
// required ["a"] and additionalProperties false passes; leaving a out of required fails.
bool OpenAICompatStrictSchema(const Json& schema) {
  if (!schema.is_object() || schema.empty()) return false;
  std::string type;
  // The type is matched trimmed and lowercased. A missing type, or a type given as a list, leaves
  // it empty, and such a schema counts as strict.
  if (const Json* t = Member(schema, "type"); t != nullptr && t->is_string()) {
    type = base::ToLower(base::TrimSpace(t->get<std::string>()));
  }
  if (type == "array") {
    const Json* items = Member(schema, "items");
    // Array items are checked the same way; an array without an items object passes.
    return IsNonEmptyObject(items) ? OpenAICompatStrictSchema(*items) : true;
  }
  if (type != "object") return true;
  const Json* additional = Member(schema, "additionalProperties");
  // additionalProperties must be present and be exactly false; a schema object there fails too.
  if (additional == nullptr || !additional->is_boolean() || additional->get<bool>()) return false;
  const Json* properties = Member(schema, "properties");
  if (!IsNonEmptyObject(properties)) return true;
  const Json* required_json = Member(schema, "required");
  const std::vector<std::string> required = required_json == nullptr
                                                ? std::vector<std::string>{}
                                                : StringSliceFromProviderAny(*required_json);
  for (const auto& [name, property] : properties->items()) {
    if (!ContainsName(required, name)) return false;
    // Only properties that are themselves non-empty objects are checked in depth.
    if (IsNonEmptyObject(&property) && !OpenAICompatStrictSchema(property)) return false;
  }
  return true;
}

// Reads a JSON list of strings: a value that is not a list gives an empty list, and non-strings
// and blank entries are skipped.
std::vector<std::string> StringSliceFromProviderAny(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (!item.is_string()) continue;
    std::string text = base::TrimSpace(item.get<std::string>());
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// Copies a map with its keys trimmed and blank keys dropped. Two keys that trim to the same text
// keep the later value in iteration order. An empty result gives an empty map.
base::JSONMap CloneAnyMap(const base::JSONMap& map) {
  const Json& in = map.Get();
  if (!in.is_object() || in.empty()) return base::JSONMap();
  Json out = Json::object();
  for (const auto& [key, value] : in.items()) {
    std::string trimmed = base::TrimSpace(key);
    if (trimmed.empty()) continue;
    out[trimmed] = value;
  }
  if (out.empty()) return base::JSONMap();
  return base::JSONMap(std::move(out));
}

// ---------------------------------------------------------------------------
// Reading replies

std::string NormalizeOpenAICompatFinishReason(std::string_view reason) {
  // An empty or blank reason stays empty; the accumulator relies on that to keep an earlier
  // reason.
  std::string r = base::ToLower(base::TrimSpace(reason));
  if (r == "max_tokens") return kFinishReasonLength;
  if (r == "function_call") return kFinishReasonToolCalls;
  // "stop", "length", "tool_calls", "content_filter" and anything unknown
  // pass as they are.
  return r;
}

// Cached tokens are found through the same mapping as the usage itself, so a chunk that reports
// only a cache count still counts as usage.
bool HasOpenAICompatUsage(const OpenAICompatUsage& usage) {
  const Usage mapped = UsageFromOpenAICompat(usage);
  return usage.PromptTokens != 0 || usage.CompletionTokens != 0 || usage.TotalTokens != 0 ||
         mapped.CachedInputTokens != 0;
}

Usage UsageFromOpenAICompat(const OpenAICompatUsage& usage) {
  Usage out;
  out.PromptTokens = usage.PromptTokens;
  out.CompletionTokens = usage.CompletionTokens;
  // With no total given, the total is prompt plus completion tokens.
  out.TotalTokens = usage.TotalTokens != 0
                        ? usage.TotalTokens
                        : AddTokenCounts(usage.PromptTokens, usage.CompletionTokens);
  // The first non-zero cache count wins, in this order. Example: only the prompt details reporting
  // 40 gives 40 cached input tokens.
  for (std::int64_t cached :
       {usage.PromptCacheHitTokens, usage.CachedTokens, usage.InputTokensDetails.CachedTokens,
        usage.PromptTokensDetails.CachedTokens}) {
    if (cached != 0) {
      out.CachedInputTokens = cached;
      break;
    }
  }
  return out;
}

std::vector<ToolCall> ToolCallsFromOpenAICompat(const std::vector<OpenAICompatToolCall>& calls) {
  std::vector<ToolCall> out;
  out.reserve(calls.size());
  for (const OpenAICompatToolCall& call : calls) {
    out.push_back(
        ToolCall{.ID = call.ID, .Name = call.Function.Name, .Args = call.Function.Arguments});
  }
  return out;
}

Message ToKernelMessage(const OpenAICompatMsg& message) {
  // A reply with no role is taken as the assistant's.
  const std::string role = message.Role.empty() ? std::string(kRoleAssistant) : message.Role;
  const std::string content = message.Content.value_or("");
  if (role == kRoleAssistant) {
    return MessageFromAssistantParts(content, message.ReasoningContent,
                                     ToolCallsFromOpenAICompat(message.ToolCalls));
  }
  Message out;
  out.Role = role;
  // Blank content in a non-assistant message gives a message with its role and no parts.
  if (!base::IsBlank(content)) out = NewTextMessage(role, content);
  return out;
}

void OpenAIStreamAccumulator::MergeUsage(const OpenAICompatUsage& usage) {
  // A chunk without usage keeps the usage gathered so far rather than zeroing it.
  if (HasOpenAICompatUsage(usage)) Usage = UsageFromOpenAICompat(usage);
}

void OpenAIStreamAccumulator::MergeFinishReason(std::string_view finish_reason) {
  std::string normalized = NormalizeOpenAICompatFinishReason(finish_reason);
  // The last non-empty reason wins.
  if (!normalized.empty()) FinishReason = std::move(normalized);
}

void OpenAIStreamAccumulator::MergeToolCall(const OpenAICompatToolCall& delta) {
  // Fragments of a call are joined by index. The id and name are replaced when a fragment carries
  // them, while argument text is appended. Example: "{\"a\"" then ":1}" at index 0 give {"a":1}.
  OpenAICompatToolCall& call = ToolCalls[delta.Index];
  call.Index = delta.Index;
  if (!delta.ID.empty()) call.ID = delta.ID;
  if (!delta.Function.Name.empty()) call.Function.Name = delta.Function.Name;
  call.Function.Arguments += delta.Function.Arguments;
}

std::vector<ToolCall> OpenAIStreamAccumulator::OrderedToolCalls() const {
  std::vector<ToolCall> out;
  out.reserve(ToolCalls.size());
  // Calls come out in the map's order, with no check that an id or name ever arrived.
  for (const auto& [index, call] : ToolCalls) {
    out.push_back(
        ToolCall{.ID = call.ID, .Name = call.Function.Name, .Args = call.Function.Arguments});
  }
  return out;
}

Message OpenAIStreamAccumulator::ToMessage() const {
  Message out = MessageFromAssistantParts(Text, Reasoning, OrderedToolCalls());
  // A role sent in the stream replaces the one MessageFromAssistantParts gave.
  if (!Role.empty()) out.Role = Role;
  return out;
}

std::vector<StreamEvent> AccumulateOpenAICompatChunk(OpenAIStreamAccumulator& acc,
                                                     const OpenAICompatStreamChunk& chunk) {
  std::vector<StreamEvent> deltas;
  // Usage is merged before the choice check because a usage chunk may carry no choices.
  acc.MergeUsage(chunk.Usage);
  if (chunk.Choices.empty()) return deltas;
  // Only the first choice is read.
  const OpenAICompatStreamChoice& choice = chunk.Choices.front();
  acc.MergeFinishReason(choice.FinishReason);
  const OpenAICompatMsg& delta = choice.Delta;
  if (!base::IsBlank(delta.Role)) acc.Role = delta.Role;
  // Text and reasoning are appended to the accumulator and also emitted as deltas, text first.
  // Tool-call fragments are only accumulated and emit nothing here.
  if (delta.Content && !delta.Content->empty()) {
    acc.Text += *delta.Content;
    deltas.push_back(OpenAICompatPartDelta(kPartText, *delta.Content));
  }
  if (!delta.ReasoningContent.empty()) {
    acc.Reasoning += delta.ReasoningContent;
    deltas.push_back(OpenAICompatPartDelta(kPartReasoning, delta.ReasoningContent));
  }
  for (const OpenAICompatToolCall& call : delta.ToolCalls) acc.MergeToolCall(call);
  return deltas;
}

base::Status FoldOpenAICompatEvent(std::string_view data, OpenAIStreamAccumulator& acc,
                                   std::vector<StreamEvent>& deltas,
                                   const OpenAICompatChunkFold& fold) {
  auto parsed = base::Parse(data);
  if (!parsed) return std::unexpected(parsed.error());
  // An error object sent inside the stream ends the fold before any decoding.
  if (base::Error failed = InStreamError(*parsed, data)) return std::unexpected(failed);
  if (fold) {
    // A custom fold fills `deltas` itself, while the shared fold below replaces them with this
    // chunk's deltas.
    if (auto s = fold(*parsed, acc, deltas); !s) return s;
  } else {
    OpenAICompatStreamChunk chunk;
    if (auto s = FromJson(*parsed, chunk); !s) return s;
    deltas = AccumulateOpenAICompatChunk(acc, chunk);
  }
  // The reason was normalized to lower case, so any casing of "error" stops the stream here,
  // quoting the event's data.
  if (acc.FinishReason == "error") {
    return std::unexpected(base::Errorf("model: stream error: %s", base::TrimSpace(data)));
  }
  return base::Ok();
}

bool OpenAICompatStreamComplete(const OpenAIStreamAccumulator& acc, bool saw_done) {
  // Either the "[DONE]" marker or any finish reason counts as a complete stream.
  return saw_done || !acc.FinishReason.empty();
}

StreamEvent OpenAICompatPartDelta(const char* kind, std::string text) {
  return StreamEvent{
      .Type = kStreamEventPartDelta,
      .PartDelta = model::PartDelta{.Index = 0, .Kind = kind, .TextDelta = std::move(text)}};
}

StreamEvent OpenAICompatTurnDone(Message message, std::string finish_reason, Usage usage,
                                 std::string model, std::string provider) {
  Response response;
  response.Message = std::move(message);
  // A closing event always marks both the step and the turn complete, with a completed status.
  response.StepComplete = true;
  response.TurnComplete = true;
  response.Status = kResponseStatusCompleted;
  response.FinishReason = std::move(finish_reason);
  response.Usage = usage;
  response.Model = std::move(model);
  response.Provider = std::move(provider);
  return StreamEvent{.Type = kStreamEventTurnDone, .Response = std::move(response)};
}

}  // namespace nuvrel::sdk::model::providers
