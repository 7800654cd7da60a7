// JSON form of the message records, and the helpers the request records share.

#include <utility>

#include "base/strfmt/strfmt.h"
#include "sdk/model/json_internal.h"
#include "sdk/model/message.h"

namespace nuvrel::sdk::model {

namespace json_internal {


Json RawValue(const std::string& raw) {
  auto value = base::MakeRaw(raw);
  return value ? std::move(*value) : Json();
}

void PutRaw(Json& obj, std::string_view key, const std::string& raw) {
  if (raw.empty()) return;
  obj[std::string(key)] = RawValue(raw);
}

void PutRawMap(Json& obj, std::string_view key, const RawJSONMap& map) {
  if (map.empty()) return;
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = RawValue(v);
  obj[std::string(key)] = std::move(out);
}

void PutJSONMap(Json& obj, std::string_view key, const JSONMap& map) {
  if (map.Empty()) return;
  obj[std::string(key)] = base::SortKeys(map.Get());
}

base::Result<std::string> GetRaw(const Json& obj, std::string_view key) {
  const Json* field = base::Field(obj, key);
  if (field == nullptr) return std::string();
  return base::RawText(*field);
}

base::Result<RawJSONMap> GetRawMap(const Json& obj, std::string_view key) {
  RawJSONMap out;
  const Json* field = base::Field(obj, key);
  if (field == nullptr || field->is_null()) return out;
  if (!field->is_object()) {
    return std::unexpected(base::JsonTypeError(*field, "map[string]json.RawMessage"));
  }
  for (const auto& [k, v] : field->items()) out[k] = base::RawText(v);
  return out;
}

namespace {

// Maps hold plain values whatever the parse options were: raw values (numbers
// kept as text) become ordinary ones, so readers can use them as numbers.
Json PlainValue(const Json& value) {
  if (base::IsRaw(value)) {
    auto parsed = base::Parse(base::RawText(value));
    return parsed ? std::move(*parsed) : Json();
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[k] = PlainValue(v);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& v : value) out.push_back(PlainValue(v));
    return out;
  }
  return value;
}

}  // namespace

base::Result<JSONMap> GetJSONMap(const Json& obj, std::string_view key) {
  const Json* field = base::Field(obj, key);
  if (field == nullptr || field->is_null()) return JSONMap();
  if (!field->is_object()) return std::unexpected(base::JsonTypeError(*field, "map[string]interface {}"));
  return JSONMap(PlainValue(*field));
}

base::Result<std::optional<std::string>> GetOptionalString(const Json& obj, std::string_view key) {
  const Json* field = base::Field(obj, key);
  if (field == nullptr || field->is_null()) return std::optional<std::string>();
  auto value = base::StringValue(*field);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

}  // namespace json_internal

using namespace json_internal;

// ---------------------------------------------------------------------------
// Encoding

Json ToJson(const MessageOrigin& v) {
  Json o = Json::object();
  base::PutString(o, "provider", v.Provider);
  base::PutString(o, "model", v.Model);
  base::PutString(o, "raw_finish_reason", v.RawFinishReason);
  base::PutString(o, "created_at", v.CreatedAt);
  return o;
}

Json ToJson(const ReplayMeta& v) {
  Json o = Json::object();
  base::PutString(o, "provider", v.Provider);
  base::PutString(o, "kind", v.Kind);
  base::PutString(o, "token", v.Token);
  return o;
}

Json ToJson(const TextPart& v) {
  Json o = Json::object();
  o["text"] = v.Text;
  return o;
}

Json ToJson(const ReasoningPart& v) {
  Json o = Json::object();
  if (v.VisibleText) o["visible_text"] = *v.VisibleText;
  base::PutString(o, "visibility", v.Visibility);
  if (v.Replay) o["replay"] = ToJson(*v.Replay);
  PutRawMap(o, "provider_details", v.ProviderDetails);
  return o;
}

Json ToJson(const ToolUsePart& v) {
  Json o = Json::object();
  base::PutString(o, "id", v.ID);
  base::PutString(o, "name", v.Name);
  PutRaw(o, "input", v.Input);
  if (v.Replay) o["replay"] = ToJson(*v.Replay);
  PutRawMap(o, "provider_details", v.ProviderDetails);
  return o;
}

Json ToJson(const ToolResultPart& v) {
  Json o = Json::object();
  base::PutString(o, "tool_use_id", v.ToolUseID);
  base::PutString(o, "name", v.Name);
  PutList(o, "content", v.Content);
  base::PutBool(o, "is_error", v.IsError);
  return o;
}

Json ToJson(const MediaSource& v) {
  Json o = Json::object();
  base::PutString(o, "kind", v.Kind);
  base::PutString(o, "data", v.Data);
  base::PutString(o, "uri", v.URI);
  base::PutString(o, "file_id", v.FileID);
  base::PutString(o, "local_ref", v.LocalRef);
  return o;
}

Json ToJson(const MediaPart& v) {
  Json o = Json::object();
  base::PutString(o, "modality", v.Modality);
  o["source"] = ToJson(v.Source);
  base::PutString(o, "mime_type", v.MimeType);
  base::PutString(o, "name", v.Name);
  return o;
}

Json ToJson(const JSONPart& v) {
  Json o = Json::object();
  PutRaw(o, "value", v.Value);
  return o;
}

Json ToJson(const FileRefPart& v) {
  Json o = Json::object();
  base::PutString(o, "name", v.Name);
  base::PutString(o, "mime_type", v.MimeType);
  base::PutString(o, "uri", v.URI);
  base::PutString(o, "file_id", v.FileID);
  base::PutString(o, "local_ref", v.LocalRef);
  return o;
}

Json ToJson(const Part& v) {
  Json o = Json::object();
  o["kind"] = v.Kind;
  if (v.Text) o["text"] = ToJson(*v.Text);
  if (v.Reasoning) o["reasoning"] = ToJson(*v.Reasoning);
  if (v.ToolUse) o["tool_use"] = ToJson(*v.ToolUse);
  if (v.ToolResult) o["tool_result"] = ToJson(*v.ToolResult);
  if (v.Media) o["media"] = ToJson(*v.Media);
  if (v.JSON) o["json"] = ToJson(*v.JSON);
  if (v.FileRef) o["file_ref"] = ToJson(*v.FileRef);
  return o;
}

Json ToJson(const ToolCall& v) {
  Json o = Json::object();
  base::PutString(o, "id", v.ID);
  base::PutString(o, "name", v.Name);
  base::PutString(o, "args", v.Args);
  base::PutString(o, "thought_signature", v.ThoughtSignature);
  return o;
}

Json ToJson(const ToolResponse& v) {
  Json o = Json::object();
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["result"] = base::SortKeys(v.Result.Get());
  return o;
}

Json ToJson(const ContentPart& v) {
  Json o = Json::object();
  o["type"] = v.Type;
  base::PutString(o, "text", v.Text);
  base::PutString(o, "mime_type", v.MimeType);
  base::PutString(o, "data", v.Data);
  base::PutString(o, "file_name", v.FileName);
  return o;
}

Json ToJson(const Message& v) {
  Json o = Json::object();
  o["role"] = v.Role;
  PutList(o, "parts", v.Parts);
  if (v.Origin) o["origin"] = ToJson(*v.Origin);
  return o;
}

// ---------------------------------------------------------------------------
// Decoding: each record is decoded into a fresh value and assigned to `out`
// only when the whole record decoded.

base::Status FromJson(const Json& json, MessageOrigin& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.MessageOrigin"));
  MessageOrigin v;
  NUVREL_MODEL_ASSIGN(v.Provider, base::GetString(json, "provider"));
  NUVREL_MODEL_ASSIGN(v.Model, base::GetString(json, "model"));
  NUVREL_MODEL_ASSIGN(v.RawFinishReason, base::GetString(json, "raw_finish_reason"));
  NUVREL_MODEL_ASSIGN(v.CreatedAt, base::GetString(json, "created_at"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, ReplayMeta& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.ReplayMeta"));
  ReplayMeta v;
  NUVREL_MODEL_ASSIGN(v.Provider, base::GetString(json, "provider"));
  NUVREL_MODEL_ASSIGN(v.Kind, base::GetString(json, "kind"));
  NUVREL_MODEL_ASSIGN(v.Token, base::GetString(json, "token"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, TextPart& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.TextPart"));
  TextPart v;
  NUVREL_MODEL_ASSIGN(v.Text, base::GetString(json, "text"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, ReasoningPart& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.ReasoningPart"));
  ReasoningPart v;
  NUVREL_MODEL_ASSIGN(v.VisibleText, GetOptionalString(json, "visible_text"));
  NUVREL_MODEL_ASSIGN(v.Visibility, base::GetString(json, "visibility"));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "replay", v.Replay));
  NUVREL_MODEL_ASSIGN(v.ProviderDetails, GetRawMap(json, "provider_details"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, ToolUsePart& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.ToolUsePart"));
  ToolUsePart v;
  NUVREL_MODEL_ASSIGN(v.ID, base::GetString(json, "id"));
  NUVREL_MODEL_ASSIGN(v.Name, base::GetString(json, "name"));
  NUVREL_MODEL_ASSIGN(v.Input, GetRaw(json, "input"));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "replay", v.Replay));
  NUVREL_MODEL_ASSIGN(v.ProviderDetails, GetRawMap(json, "provider_details"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, ToolResultPart& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.ToolResultPart"));
  ToolResultPart v;
  NUVREL_MODEL_ASSIGN(v.ToolUseID, base::GetString(json, "tool_use_id"));
  NUVREL_MODEL_ASSIGN(v.Name, base::GetString(json, "name"));
  NUVREL_MODEL_CHECK(GetList(json, "content", "[]model.Part", v.Content));
  NUVREL_MODEL_ASSIGN(v.IsError, base::GetBool(json, "is_error"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, MediaSource& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.MediaSource"));
  MediaSource v;
  NUVREL_MODEL_ASSIGN(v.Kind, base::GetString(json, "kind"));
  NUVREL_MODEL_ASSIGN(v.Data, base::GetString(json, "data"));
  NUVREL_MODEL_ASSIGN(v.URI, base::GetString(json, "uri"));
  NUVREL_MODEL_ASSIGN(v.FileID, base::GetString(json, "file_id"));
  NUVREL_MODEL_ASSIGN(v.LocalRef, base::GetString(json, "local_ref"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, MediaPart& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.MediaPart"));
  MediaPart v;
  NUVREL_MODEL_ASSIGN(v.Modality, base::GetString(json, "modality"));
  NUVREL_MODEL_CHECK(GetRecord(json, "source", v.Source));
  NUVREL_MODEL_ASSIGN(v.MimeType, base::GetString(json, "mime_type"));
  NUVREL_MODEL_ASSIGN(v.Name, base::GetString(json, "name"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, JSONPart& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.JSONPart"));
  JSONPart v;
  NUVREL_MODEL_ASSIGN(v.Value, GetRaw(json, "value"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, FileRefPart& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.FileRefPart"));
  FileRefPart v;
  NUVREL_MODEL_ASSIGN(v.Name, base::GetString(json, "name"));
  NUVREL_MODEL_ASSIGN(v.MimeType, base::GetString(json, "mime_type"));
  NUVREL_MODEL_ASSIGN(v.URI, base::GetString(json, "uri"));
  NUVREL_MODEL_ASSIGN(v.FileID, base::GetString(json, "file_id"));
  NUVREL_MODEL_ASSIGN(v.LocalRef, base::GetString(json, "local_ref"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, Part& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.Part"));
  Part v;
  NUVREL_MODEL_ASSIGN(v.Kind, base::GetString(json, "kind"));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "text", v.Text));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "reasoning", v.Reasoning));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "tool_use", v.ToolUse));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "tool_result", v.ToolResult));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "media", v.Media));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "json", v.JSON));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "file_ref", v.FileRef));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, ToolCall& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.ToolCall"));
  ToolCall v;
  NUVREL_MODEL_ASSIGN(v.ID, base::GetString(json, "id"));
  NUVREL_MODEL_ASSIGN(v.Name, base::GetString(json, "name"));
  NUVREL_MODEL_ASSIGN(v.Args, base::GetString(json, "args"));
  NUVREL_MODEL_ASSIGN(v.ThoughtSignature, base::GetString(json, "thought_signature"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, ToolResponse& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.ToolResponse"));
  ToolResponse v;
  NUVREL_MODEL_ASSIGN(v.ID, base::GetString(json, "id"));
  NUVREL_MODEL_ASSIGN(v.Name, base::GetString(json, "name"));
  NUVREL_MODEL_ASSIGN(v.Result, GetJSONMap(json, "result"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, ContentPart& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.ContentPart"));
  ContentPart v;
  NUVREL_MODEL_ASSIGN(v.Type, base::GetString(json, "type"));
  NUVREL_MODEL_ASSIGN(v.Text, base::GetString(json, "text"));
  NUVREL_MODEL_ASSIGN(v.MimeType, base::GetString(json, "mime_type"));
  NUVREL_MODEL_ASSIGN(v.Data, base::GetString(json, "data"));
  NUVREL_MODEL_ASSIGN(v.FileName, base::GetString(json, "file_name"));
  out = std::move(v);
  return base::Ok();
}

base::Status FromJson(const Json& json, Message& out) {
  NUVREL_MODEL_CHECK(base::CheckObject(json, "model.Message"));
  Message v;
  NUVREL_MODEL_ASSIGN(v.Role, base::GetString(json, "role"));
  NUVREL_MODEL_CHECK(GetList(json, "parts", "[]model.Part", v.Parts));
  NUVREL_MODEL_CHECK(GetOptionalRecord(json, "origin", v.Origin));
  out = std::move(v);
  return base::Ok();
}

}  // namespace nuvrel::sdk::model
