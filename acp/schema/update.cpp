/*
 * Converts each session update record to JSON and back, and picks which record an incoming Update
 * holds. Each writer that is a variant starts from StartUpdate with the record's stored
 * `sessionUpdate` text, then adds its keys, leaving optional ones out through PutIfSet, PutString
 * and PutList. ToolCall and ToolCallUpdate share their trailing keys through PutToolCallDetails
 * and ReadToolCallDetails. Each reader passes base::DecodeRecord a lambda that names every key on
 * a RecordReader. FromJson for Update first reads `sessionUpdate` to choose a record, then decodes
 * the whole object into it, so the text received is kept in that record's SessionUpdate.
 */
#include "acp/schema/update.h"

#include <string_view>

#include "acp/schema/internal.h"
#include "base/strfmt/strfmt.h"

namespace nuvrel::acp::schema {

using namespace internal;

namespace {

// The keys after title, kind and status, which a tool call and its update share.
template <typename Call>
void PutToolCallDetails(Json& out, const Call& v) {
  // With neither a value nor the Null flag the key is left out; with RawInput absent and
  // NullRawInput true the output holds "rawInput": null.
  if (v.NullRawInput || !v.RawInput.IsAbsent()) out["rawInput"] = AnyValue(v.RawInput);
  if (v.NullRawOutput || !v.RawOutput.IsAbsent()) out["rawOutput"] = AnyValue(v.RawOutput);
  PutList(out, "content", v.Content);
  PutList(out, "locations", v.Locations);
  PutFreeObject(out, "_meta", v.Meta);
}

// Reading fills only the values; NullRawInput and NullRawOutput are never set by it, so they keep
// whatever the target record held.
template <typename Call>
void ReadToolCallDetails(RecordReader& r, Call& v) {
  r.Value("rawInput", AnyValueOf, v.RawInput);
  r.Value("rawOutput", AnyValueOf, v.RawOutput);
  r.List("content", v.Content);
  r.List("locations", v.Locations);
  r.Value("_meta", base::JSONMapValue, v.Meta);
}

// The text is written as stored, unchecked against the record type: a ToolCall whose SessionUpdate
// is "plan" is written with "sessionUpdate": "plan".
Json StartUpdate(const std::string& session_update) {
  Json out = Json::object();
  out["sessionUpdate"] = session_update;
  return out;
}

// Decodes into a local T and assigns to out only on success, so a failed decode leaves the
// Update's earlier variant untouched.
template <typename T>
base::Status DecodeVariant(const Json& json, Update& out) {
  T value;
  if (auto ok = FromJson(json, value); !ok) return ok;
  out = std::move(value);
  return base::Ok();
}

}  // namespace

// Every variant type has a SessionUpdate member, so the one generic lambda fits all seven; the
// reference points into value_ and stays valid only while this Update is alive and unchanged.
const std::string& Update::SessionUpdateType() const {
  return std::visit([](const auto& v) -> const std::string& { return v.SessionUpdate; }, value_);
}

Json ToJson(const ContentChunk& v) {
  Json out = StartUpdate(v.SessionUpdate);
  out["content"] = AnyValue(v.Content);
  return out;
}

Json ToJson(const ToolCallContent& v) {
  Json out = Json::object();
  out["type"] = v.Type;
  PutAny(out, "content", v.Content);
  base::PutString(out, "terminalId", v.TerminalID);
  return out;
}

Json ToJson(const ToolCallLocation& v) {
  Json out = Json::object();
  out["path"] = v.Path;
  PutIfSet(out, "line", v.Line);
  return out;
}

Json ToJson(const ToolCall& v) {
  Json out = StartUpdate(v.SessionUpdate);
  // A new tool call always writes toolCallId and title, "" included, whereas ToolCallUpdate writes
  // title only when it is set.
  out["toolCallId"] = v.ToolCallID;
  out["title"] = v.Title;
  base::PutString(out, "kind", v.Kind);
  base::PutString(out, "status", v.Status);
  PutToolCallDetails(out, v);
  return out;
}

Json ToJson(const ToolCallUpdate& v) {
  Json out = StartUpdate(v.SessionUpdate);
  out["toolCallId"] = v.ToolCallID;
  PutIfSet(out, "title", v.Title);
  PutIfSet(out, "kind", v.Kind);
  PutIfSet(out, "status", v.Status);
  PutToolCallDetails(out, v);
  return out;
}

Json ToJson(const PlanEntry& v) {
  Json out = Json::object();
  out["content"] = v.Content;
  out["status"] = v.Status;
  out["priority"] = v.Priority;
  return out;
}

Json ToJson(const PlanUpdate& v) {
  Json out = StartUpdate(v.SessionUpdate);
  out["entries"] = ListOf(v.Entries);
  return out;
}

Json ToJson(const CurrentModeUpdate& v) {
  Json out = StartUpdate(v.SessionUpdate);
  out["currentModeId"] = v.CurrentModeID;
  return out;
}

Json ToJson(const SessionInfoUpdate& v) {
  Json out = StartUpdate(v.SessionUpdate);
  PutIfSet(out, "title", v.Title);
  PutIfSet(out, "updatedAt", v.UpdatedAt);
  return out;
}

Json ToJson(const AvailableCommandInput& v) {
  Json out = Json::object();
  base::PutString(out, "hint", v.Hint);
  return out;
}

Json ToJson(const AvailableCommand& v) {
  Json out = Json::object();
  out["name"] = v.Name;
  base::PutString(out, "description", v.Description);
  // A missing Input is written as null, since a default Json is null, so the "input" key is never
  // left out.
  out["input"] = v.Input ? ToJson(*v.Input) : Json();
  return out;
}

Json ToJson(const AvailableCommandsUpdate& v) {
  Json out = StartUpdate(v.SessionUpdate);
  out["availableCommands"] = ListOf(v.AvailableCommands);
  return out;
}

Json ToJson(const Update& v) {
  // Overload resolution on the held type picks the matching ToJson above.
  return std::visit([](const auto& variant) { return ToJson(variant); }, v.Value());
}

base::Status FromJson(const Json& json, ContentChunk& out) {
  return base::DecodeRecord(json, "schema.ContentChunk", out, [](RecordReader& r, ContentChunk& v) {
    r.String("sessionUpdate", v.SessionUpdate);
    r.Value("content", AnyValueOf, v.Content);
  });
}

base::Status FromJson(const Json& json, ToolCallContent& out) {
  return base::DecodeRecord(json, "schema.ToolCallContent", out,
                            [](RecordReader& r, ToolCallContent& v) {
                              r.String("type", v.Type);
                              r.Value("content", AnyValueOf, v.Content);
                              r.String("terminalId", v.TerminalID);
                            });
}

base::Status FromJson(const Json& json, ToolCallLocation& out) {
  return base::DecodeRecord(json, "schema.ToolCallLocation", out,
                            [](RecordReader& r, ToolCallLocation& v) {
                              r.String("path", v.Path);
                              // When "line" is missing, ReadIfSet leaves Line unset, so the record
                              // round-trips without gaining a line.
                              ReadIfSet(r, "line", v.Line);
                            });
}

base::Status FromJson(const Json& json, ToolCall& out) {
  return base::DecodeRecord(json, "schema.ToolCall", out, [](RecordReader& r, ToolCall& v) {
    r.String("sessionUpdate", v.SessionUpdate);
    r.String("toolCallId", v.ToolCallID);
    r.String("title", v.Title);
    r.String("kind", v.Kind);
    r.String("status", v.Status);
    ReadToolCallDetails(r, v);
  });
}

base::Status FromJson(const Json& json, ToolCallUpdate& out) {
  return base::DecodeRecord(json, "schema.ToolCallUpdate", out,
                            [](RecordReader& r, ToolCallUpdate& v) {
                              r.String("sessionUpdate", v.SessionUpdate);
                              r.String("toolCallId", v.ToolCallID);
                              // Optional fields stay unset when their key is missing, which keeps
                              // "not changed" apart from a received "".
                              ReadIfSet(r, "title", v.Title);
                              ReadIfSet(r, "kind", v.Kind);
                              ReadIfSet(r, "status", v.Status);
                              ReadToolCallDetails(r, v);
                            });
}

base::Status FromJson(const Json& json, PlanEntry& out) {
  return base::DecodeRecord(json, "schema.PlanEntry", out, [](RecordReader& r, PlanEntry& v) {
    r.String("content", v.Content);
    r.String("status", v.Status);
    r.String("priority", v.Priority);
  });
}

base::Status FromJson(const Json& json, PlanUpdate& out) {
  return base::DecodeRecord(json, "schema.PlanUpdate", out, [](RecordReader& r, PlanUpdate& v) {
    r.String("sessionUpdate", v.SessionUpdate);
    r.List("entries", v.Entries);
  });
}

base::Status FromJson(const Json& json, CurrentModeUpdate& out) {
  return base::DecodeRecord(json, "schema.CurrentModeUpdate", out,
                            [](RecordReader& r, CurrentModeUpdate& v) {
                              r.String("sessionUpdate", v.SessionUpdate);
                              r.String("currentModeId", v.CurrentModeID);
                            });
}

base::Status FromJson(const Json& json, SessionInfoUpdate& out) {
  return base::DecodeRecord(json, "schema.SessionInfoUpdate", out,
                            [](RecordReader& r, SessionInfoUpdate& v) {
                              r.String("sessionUpdate", v.SessionUpdate);
                              ReadIfSet(r, "title", v.Title);
                              ReadIfSet(r, "updatedAt", v.UpdatedAt);
                            });
}

base::Status FromJson(const Json& json, AvailableCommandInput& out) {
  return base::DecodeRecord(
      json, "schema.AvailableCommandInput", out,
      [](RecordReader& r, AvailableCommandInput& v) { r.String("hint", v.Hint); });
}

base::Status FromJson(const Json& json, AvailableCommand& out) {
  return base::DecodeRecord(json, "schema.AvailableCommand", out,
                            [](RecordReader& r, AvailableCommand& v) {
                              r.String("name", v.Name);
                              r.String("description", v.Description);
                              ReadIfSet(r, "input", v.Input);
                            });
}

base::Status FromJson(const Json& json, AvailableCommandsUpdate& out) {
  return base::DecodeRecord(json, "schema.AvailableCommandsUpdate", out,
                            [](RecordReader& r, AvailableCommandsUpdate& v) {
                              r.String("sessionUpdate", v.SessionUpdate);
                              r.List("availableCommands", v.AvailableCommands);
                            });
}

base::Status FromJson(const Json& json, Update& out) {
  // The object check comes first, so a non-object fails with this error before any key is looked
  // up.
  if (auto ok = base::CheckObject(json, "schema.Update"); !ok) return ok;
  auto kind = base::GetString(json, "sessionUpdate");
  // A missing or non-string sessionUpdate returns GetString's error, and no variant is tried.
  if (!kind) return std::unexpected(kind.error());
  const std::string_view k = *kind;
  // All three chunk kinds share ContentChunk, and the exact text is kept: "agent_thought_chunk"
  // decodes to a ContentChunk whose SessionUpdate is "agent_thought_chunk", so writing it again
  // gives the same kind.
  if (k == kUpdateUserMessageChunk || k == kUpdateAgentMessageChunk ||
      k == kUpdateAgentThoughtChunk) {
    return DecodeVariant<ContentChunk>(json, out);
  }
  if (k == kUpdateToolCall) return DecodeVariant<ToolCall>(json, out);
  if (k == kUpdateToolCallUpdate) return DecodeVariant<ToolCallUpdate>(json, out);
  if (k == kUpdatePlan) return DecodeVariant<PlanUpdate>(json, out);
  if (k == kUpdateCurrentMode) return DecodeVariant<CurrentModeUpdate>(json, out);
  if (k == kUpdateSessionInfo) return DecodeVariant<SessionInfoUpdate>(json, out);
  if (k == kUpdateAvailableCommands) return DecodeVariant<AvailableCommandsUpdate>(json, out);
  // Any other text fails here, "config_option_update" included, and out is left as it was.
  return std::unexpected(base::Errorf("acp/schema: unknown session update %q", k));
}

}  // namespace nuvrel::acp::schema
