/*
 * Converts the records of a prompt turn to and from JSON. Each writer emits a fixed key order, and
 * each reader hands a field map to base::DecodeRecord. Prompt blocks stay raw text in both
 * directions, so kinds with no record of their own pass through with their key order and number
 * digits. The session update and the permission request's tool call nest through the update
 * records' own converters. On writing, some fields are left out when empty or unset, and on
 * reading null gives the empty value.
 */
#include "acp/schema/prompt.h"

#include "acp/schema/internal.h"

namespace nuvrel::acp::schema {

using namespace internal;

Json ToJson(const PromptRequest& v) {
  Json out = Json::object();
  out["sessionId"] = v.SessionID;
  // messageId is written whenever it is set, even as "".
  PutIfSet(out, "messageId", v.MessageID);
  // prompt is always present, as [] when empty; each block's raw text is embedded as parsed JSON,
  // and a text that is not valid JSON is written as null.
  out["prompt"] = RawList(v.Prompt);
  return out;
}

Json ToJson(const PromptResponse& v) {
  Json out = Json::object();
  out["stopReason"] = v.StopReason;
  return out;
}

Json ToJson(const CancelNotification& v) {
  Json out = Json::object();
  out["sessionId"] = v.SessionID;
  return out;
}

Json ToJson(const SessionNotification& v) {
  Json out = Json::object();
  out["sessionId"] = v.SessionID;
  // An unset Update is written as an explicit null rather than left out. Reading takes that null
  // back as unset, so the notification round-trips.
  out["update"] = v.Update ? ToJson(*v.Update) : Json();
  return out;
}

Json ToJson(const PermissionOption& v) {
  Json out = Json::object();
  out["optionId"] = v.OptionID;
  out["name"] = v.Name;
  out["kind"] = v.Kind;
  return out;
}

Json ToJson(const RequestPermissionRequest& v) {
  Json out = Json::object();
  out["sessionId"] = v.SessionID;
  out["toolCall"] = ToJson(v.ToolCall);
  // ListOf always writes the list, so a request with no options still sends "options":[].
  out["options"] = ListOf(v.Options);
  return out;
}

Json ToJson(const PermissionOutcome& v) {
  Json out = Json::object();
  out["outcome"] = v.Outcome;
  // An outcome with no chosen option writes only the outcome key.
  base::PutString(out, "optionId", v.OptionID);
  return out;
}

Json ToJson(const RequestPermissionResponse& v) {
  Json out = Json::object();
  out["outcome"] = ToJson(v.Outcome);
  return out;
}

Json ToJson(const TextContent& v) {
  Json out = Json::object();
  out["type"] = v.Type;
  out["text"] = v.Text;
  return out;
}

Json ToJson(const ImageContent& v) {
  Json out = Json::object();
  out["type"] = v.Type;
  // Only type is always written; each of the other four keys appears only when it holds text.
  base::PutString(out, "mimeType", v.MimeType);
  base::PutString(out, "data", v.Data);
  base::PutString(out, "name", v.Name);
  base::PutString(out, "uri", v.URI);
  return out;
}

base::Status FromJson(const Json& json, PromptRequest& out) {
  return base::DecodeRecord(json, "schema.PromptRequest", out,
                            [](RecordReader& r, PromptRequest& v) {
                              r.String("sessionId", v.SessionID);
                              // For a string, ReadIfSet goes through base::OptionalStringValue, so
                              // null leaves MessageID unset, while "" sets it.
                              ReadIfSet(r, "messageId", v.MessageID);
                              // Each block is kept as its received text; an object here fails the
                              // request with the []json.RawMessage message.
                              r.Value("prompt", RawListValue, v.Prompt);
                            });
}

base::Status FromJson(const Json& json, PromptResponse& out) {
  return base::DecodeRecord(
      json, "schema.PromptResponse", out,
      [](RecordReader& r, PromptResponse& v) { r.String("stopReason", v.StopReason); });
}

base::Status FromJson(const Json& json, CancelNotification& out) {
  return base::DecodeRecord(
      json, "schema.CancelNotification", out,
      [](RecordReader& r, CancelNotification& v) { r.String("sessionId", v.SessionID); });
}

base::Status FromJson(const Json& json, SessionNotification& out) {
  return base::DecodeRecord(json, "schema.SessionNotification", out,
                            [](RecordReader& r, SessionNotification& v) {
                              r.String("sessionId", v.SessionID);
                              // The update's kind is matched exactly, and a failure inside the
                              // update fails the whole notification, so SessionID keeps its old
                              // value.
                              ReadIfSet(r, "update", v.Update);
                            });
}

base::Status FromJson(const Json& json, PermissionOption& out) {
  return base::DecodeRecord(json, "schema.PermissionOption", out,
                            [](RecordReader& r, PermissionOption& v) {
                              r.String("optionId", v.OptionID);
                              r.String("name", v.Name);
                              r.String("kind", v.Kind);
                            });
}

base::Status FromJson(const Json& json, RequestPermissionRequest& out) {
  return base::DecodeRecord(json, "schema.RequestPermissionRequest", out,
                            [](RecordReader& r, RequestPermissionRequest& v) {
                              r.String("sessionId", v.SessionID);
                              // The tool call is read with the ToolCallUpdate record's reader, and
                              // each option is read as a PermissionOption record.
                              r.Record("toolCall", v.ToolCall);
                              r.List("options", v.Options);
                            });
}

base::Status FromJson(const Json& json, PermissionOutcome& out) {
  return base::DecodeRecord(json, "schema.PermissionOutcome", out,
                            [](RecordReader& r, PermissionOutcome& v) {
                              r.String("outcome", v.Outcome);
                              r.String("optionId", v.OptionID);
                            });
}

base::Status FromJson(const Json& json, RequestPermissionResponse& out) {
  return base::DecodeRecord(
      json, "schema.RequestPermissionResponse", out,
      [](RecordReader& r, RequestPermissionResponse& v) { r.Record("outcome", v.Outcome); });
}

base::Status FromJson(const Json& json, TextContent& out) {
  return base::DecodeRecord(json, "schema.TextContent", out, [](RecordReader& r, TextContent& v) {
    // Type is read as whatever string arrives; nothing here compares it with kContentText.
    r.String("type", v.Type);
    r.String("text", v.Text);
  });
}

base::Status FromJson(const Json& json, ImageContent& out) {
  return base::DecodeRecord(json, "schema.ImageContent", out, [](RecordReader& r, ImageContent& v) {
    r.String("type", v.Type);
    r.String("mimeType", v.MimeType);
    r.String("data", v.Data);
    r.String("name", v.Name);
    r.String("uri", v.URI);
  });
}

}  // namespace nuvrel::acp::schema
