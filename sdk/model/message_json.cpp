// JSON form of the message records, and the helpers the request records share.

#include <utility>

#include "base/strfmt/strfmt.h"
#include "sdk/model/json_internal.h"
#include "sdk/model/message.h"

namespace nuvrel::sdk::model {

namespace json_internal {

// MakeRaw fails on text that is not valid JSON; that case encodes as null rather than dropping the
// key.
Json RawValue(const std::string& raw) {
  auto value = base::MakeRaw(raw);
  return value ? std::move(*value) : Json();
}

void PutRaw(Json& obj, std::string_view key, const std::string& raw) {
  // An empty raw string means absent, so the key is left out; a non-empty but invalid one is
  // written as null.
  if (raw.empty()) return;
  obj[std::string(key)] = RawValue(raw);
}

void PutRawMap(Json& obj, std::string_view key, const RawJSONMap& map) {
  // An empty map leaves the key out. Entries come out in std::map key order, and each invalid
  // value becomes null on its own without affecting the others.
  if (map.empty()) return;
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = RawValue(v);
  obj[std::string(key)] = std::move(out);
}

void PutJSONMap(Json& obj, std::string_view key, const base::JSONMap& map) {
  if (map.Empty()) return;
  // Written with keys sorted, so equal maps encode to the same text.
  obj[std::string(key)] = base::SortKeys(map.Get());
}

base::Result<RawJSONMap> RawMapValue(const Json& value) {
  RawJSONMap out;
  // A null value decodes to an empty map, matching the encoder, which leaves an empty map out.
  if (value.is_null()) return out;
  // Arrays, strings, numbers and booleans are a type error rather than an empty map.
  if (!value.is_object())
    return std::unexpected(base::JsonTypeError(value, "map[string]json.RawMessage"));
  // Each value is kept as its raw text, so provider details come back without being interpreted
  // here.
  for (const auto& [k, v] : value.items()) out[k] = base::RawText(v);
  return out;
}

}  // namespace json_internal

using namespace json_internal;

// ---------------------------------------------------------------------------
// Encoding

Json ToJson(const MessageOrigin& v) {
  Json o = Json::object();
  // Each empty field is left out, so an origin with every field empty encodes as an empty object.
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
  // Written even when empty, so an empty text part keeps its text key, unlike the PutString
  // fields.
  o["text"] = v.Text;
  return o;
}

Json ToJson(const ReasoningPart& v) {
  Json o = Json::object();
  // A present VisibleText is written even when empty, so absent and empty stay distinct after
  // decoding.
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
  // An empty Input leaves input out; text that is not valid JSON is written as null.
  PutRaw(o, "input", v.Input);
  if (v.Replay) o["replay"] = ToJson(*v.Replay);
  PutRawMap(o, "provider_details", v.ProviderDetails);
  return o;
}

Json ToJson(const ToolResultPart& v) {
  Json o = Json::object();
  base::PutString(o, "tool_use_id", v.ToolUseID);
  base::PutString(o, "name", v.Name);
  // Each content part goes through ToJson of Part, so nested tool results encode recursively.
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
  // Source is always written, as an empty object when all its fields are empty.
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
  // Kind is always written, and every present payload follows whether or not it matches the kind.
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
  // Args is written as a string, not as raw JSON, so it is kept even when it is not valid JSON.
  base::PutString(o, "args", v.Args);
  base::PutString(o, "thought_signature", v.ThoughtSignature);
  return o;
}

Json ToJson(const ToolResponse& v) {
  Json o = Json::object();
  // Id, name and result are always written, even when empty; result keys are sorted.
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["result"] = base::SortKeys(v.Result.Get());
  return o;
}

Json ToJson(const ContentPart& v) {
  Json o = Json::object();
  // Type is always written, even when empty.
  o["type"] = v.Type;
  base::PutString(o, "text", v.Text);
  base::PutString(o, "mime_type", v.MimeType);
  base::PutString(o, "data", v.Data);
  base::PutString(o, "file_name", v.FileName);
  return o;
}

Json ToJson(const Message& v) {
  Json o = Json::object();
  // Role is always written; origin only when present.
  o["role"] = v.Role;
  PutList(o, "parts", v.Parts);
  if (v.Origin) o["origin"] = ToJson(*v.Origin);
  return o;
}

// ---------------------------------------------------------------------------
// Decoding: each record is decoded into a fresh value and assigned to `out`
// only when the whole record decoded.

base::Status FromJson(const Json& json, MessageOrigin& out) {
  return base::DecodeRecord(json, "model.MessageOrigin", out,
                            [&](base::RecordReader& r, MessageOrigin& v) {
                              r.String("provider", v.Provider);
                              r.String("model", v.Model);
                              r.String("raw_finish_reason", v.RawFinishReason);
                              r.String("created_at", v.CreatedAt);
                            });
}

base::Status FromJson(const Json& json, ReplayMeta& out) {
  return base::DecodeRecord(json, "model.ReplayMeta", out,
                            [&](base::RecordReader& r, ReplayMeta& v) {
                              r.String("provider", v.Provider);
                              r.String("kind", v.Kind);
                              r.String("token", v.Token);
                            });
}

base::Status FromJson(const Json& json, TextPart& out) {
  return base::DecodeRecord(json, "model.TextPart", out,
                            [&](base::RecordReader& r, TextPart& v) { r.String("text", v.Text); });
}

base::Status FromJson(const Json& json, ReasoningPart& out) {
  return base::DecodeRecord(json, "model.ReasoningPart", out,
                            [&](base::RecordReader& r, ReasoningPart& v) {
                              // Read into the optional field, the counterpart of the encoder
                              // writing visible_text whenever it is present.
                              r.Value("visible_text", base::OptionalStringValue, v.VisibleText);
                              r.String("visibility", v.Visibility);
                              r.Optional("replay", v.Replay);
                              // Provider details go through RawMapValue, so null gives an empty
                              // map and a non-object fails the whole record.
                              r.Value("provider_details", RawMapValue, v.ProviderDetails);
                            });
}

base::Status FromJson(const Json& json, ToolUsePart& out) {
  return base::DecodeRecord(json, "model.ToolUsePart", out,
                            [&](base::RecordReader& r, ToolUsePart& v) {
                              r.String("id", v.ID);
                              r.String("name", v.Name);
                              // Input comes back as the compact text of the decoded value, so
                              // whitespace in the original raw text is not kept and the input is
                              // not normalized again.
                              r.Value("input", base::RawTextValue, v.Input);
                              r.Optional("replay", v.Replay);
                              r.Value("provider_details", RawMapValue, v.ProviderDetails);
                            });
}

base::Status FromJson(const Json& json, ToolResultPart& out) {
  return base::DecodeRecord(json, "model.ToolResultPart", out,
                            [&](base::RecordReader& r, ToolResultPart& v) {
                              r.String("tool_use_id", v.ToolUseID);
                              r.String("name", v.Name);
                              // Content parts decode through FromJson of Part, so nested tool
                              // results decode recursively.
                              r.List("content", v.Content, "[]model.Part");
                              r.Bool("is_error", v.IsError);
                            });
}

base::Status FromJson(const Json& json, MediaSource& out) {
  return base::DecodeRecord(json, "model.MediaSource", out,
                            [&](base::RecordReader& r, MediaSource& v) {
                              r.String("kind", v.Kind);
                              r.String("data", v.Data);
                              r.String("uri", v.URI);
                              r.String("file_id", v.FileID);
                              r.String("local_ref", v.LocalRef);
                            });
}

base::Status FromJson(const Json& json, MediaPart& out) {
  return base::DecodeRecord(json, "model.MediaPart", out, [&](base::RecordReader& r, MediaPart& v) {
    r.String("modality", v.Modality);
    // Source is read as a nested record through FromJson of MediaSource.
    r.Record("source", v.Source);
    r.String("mime_type", v.MimeType);
    r.String("name", v.Name);
  });
}

base::Status FromJson(const Json& json, JSONPart& out) {
  return base::DecodeRecord(json, "model.JSONPart", out, [&](base::RecordReader& r, JSONPart& v) {
    // Read back as compact raw text; the encoder leaves an empty value out, so a missing key
    // leaves Value empty.
    r.Value("value", base::RawTextValue, v.Value);
  });
}

base::Status FromJson(const Json& json, FileRefPart& out) {
  return base::DecodeRecord(json, "model.FileRefPart", out,
                            [&](base::RecordReader& r, FileRefPart& v) {
                              r.String("name", v.Name);
                              r.String("mime_type", v.MimeType);
                              r.String("uri", v.URI);
                              r.String("file_id", v.FileID);
                              r.String("local_ref", v.LocalRef);
                            });
}

base::Status FromJson(const Json& json, Part& out) {
  return base::DecodeRecord(json, "model.Part", out, [&](base::RecordReader& r, Part& v) {
    // Kind is not checked against the payloads, so any combination is kept as decoded.
    r.String("kind", v.Kind);
    r.Optional("text", v.Text);
    r.Optional("reasoning", v.Reasoning);
    r.Optional("tool_use", v.ToolUse);
    r.Optional("tool_result", v.ToolResult);
    r.Optional("media", v.Media);
    r.Optional("json", v.JSON);
    r.Optional("file_ref", v.FileRef);
  });
}

base::Status FromJson(const Json& json, ToolCall& out) {
  return base::DecodeRecord(json, "model.ToolCall", out, [&](base::RecordReader& r, ToolCall& v) {
    r.String("id", v.ID);
    r.String("name", v.Name);
    // Args is read as a plain string, matching its encoding.
    r.String("args", v.Args);
    r.String("thought_signature", v.ThoughtSignature);
  });
}

base::Status FromJson(const Json& json, ToolResponse& out) {
  return base::DecodeRecord(json, "model.ToolResponse", out,
                            [&](base::RecordReader& r, ToolResponse& v) {
                              r.String("id", v.ID);
                              r.String("name", v.Name);
                              // Result is read through JSONMapValue as a map, not as raw text.
                              r.Value("result", base::JSONMapValue, v.Result);
                            });
}

base::Status FromJson(const Json& json, ContentPart& out) {
  return base::DecodeRecord(json, "model.ContentPart", out,
                            [&](base::RecordReader& r, ContentPart& v) {
                              r.String("type", v.Type);
                              r.String("text", v.Text);
                              r.String("mime_type", v.MimeType);
                              r.String("data", v.Data);
                              r.String("file_name", v.FileName);
                            });
}

base::Status FromJson(const Json& json, Message& out) {
  return base::DecodeRecord(json, "model.Message", out, [&](base::RecordReader& r, Message& v) {
    r.String("role", v.Role);
    // Parts decode in order through FromJson of Part, and origin uses the same Optional reader as
    // the part payloads.
    r.List("parts", v.Parts, "[]model.Part");
    r.Optional("origin", v.Origin);
  });
}

}  // namespace nuvrel::sdk::model
