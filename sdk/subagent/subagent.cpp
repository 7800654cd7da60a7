/*
 * Converts the subagent spawn and approval records to and from JSON. Each ToJson builds an object
 * key by key, nesting session::ToJson, the tool call's ToJson and each option's ToJson. Each
 * FromJson hands DecodeRecord a type name to label its errors, and a lambda that reads the same
 * keys through a RecordReader.
 */
#include "sdk/subagent/subagent.h"

#include <nlohmann/json.hpp>

#include "base/json/record_reader.h"

namespace nuvrel::sdk::subagent {
namespace {

using base::Json;
using base::DecodeRecord;
using Reader = base::RecordReader;

}  // namespace

// The session reference and the session are set unconditionally, so even a default SpawnContext
// writes both. PutString drops an empty string, so a context with only CWD set writes no task_id
// or mode key.
Json ToJson(const SpawnContext& spawn) {
  Json out = Json::object();
  out["session_ref"] = session::ToJson(spawn.SessionRef);
  out["session"] = session::ToJson(spawn.Session);
  base::PutString(out, "cwd", spawn.CWD);
  base::PutString(out, "task_id", spawn.TaskID);
  base::PutString(out, "mode", spawn.Mode);
  return out;
}

Json ToJson(const ApprovalToolCall& call) {
  Json out = Json::object();
  base::PutString(out, "id", call.ID);
  base::PutString(out, "name", call.Name);
  base::PutString(out, "kind", call.Kind);
  base::PutString(out, "title", call.Title);
  base::PutString(out, "status", call.Status);
  // Written only for a non-empty map, and passed through SortKeys.
  if (!call.RawInput.Empty()) out["raw_input"] = base::SortKeys(call.RawInput.Get());
  return out;
}

Json ToJson(const ApprovalOption& option) {
  Json out = Json::object();
  base::PutString(out, "id", option.ID);
  base::PutString(out, "name", option.Name);
  base::PutString(out, "kind", option.Kind);
  return out;
}

Json ToJson(const ApprovalRequest& request) {
  Json out = Json::object();
  out["session_ref"] = session::ToJson(request.SessionRef);
  out["session"] = session::ToJson(request.Session);
  base::PutString(out, "task_id", request.TaskID);
  base::PutString(out, "agent", request.Agent);
  base::PutString(out, "mode", request.Mode);
  // The tool call is nested even when all its fields are empty, giving "tool_call":{}. The options
  // key is left out for an empty list.
  out["tool_call"] = ToJson(request.ToolCall);
  if (!request.Options.empty()) {
    Json options = Json::array();
    for (const ApprovalOption& option : request.Options) options.push_back(ToJson(option));
    out["options"] = std::move(options);
  }
  return out;
}

Json ToJson(const ApprovalResponse& response) {
  Json out = Json::object();
  base::PutString(out, "outcome", response.Outcome);
  base::PutString(out, "option_id", response.OptionID);
  // PutBool drops false the way PutString drops an empty string, so a default response encodes as
  // {}.
  base::PutBool(out, "approved", response.Approved);
  return out;
}

base::Status FromJson(const Json& json, SpawnContext& out) {
  // Reads back the keys ToJson writes. A missing key is not an error: the test decodes a context
  // with no "session" key.
  return DecodeRecord(json, "subagent.SpawnContext", out, [](Reader& r, SpawnContext& v) {
    r.Record("session_ref", v.SessionRef);
    r.Record("session", v.Session);
    r.String("cwd", v.CWD);
    r.String("task_id", v.TaskID);
    r.String("mode", v.Mode);
  });
}

base::Status FromJson(const Json& json, ApprovalToolCall& out) {
  return DecodeRecord(json, "subagent.ApprovalToolCall", out, [](Reader& r, ApprovalToolCall& v) {
    r.String("id", v.ID);
    r.String("name", v.Name);
    r.String("kind", v.Kind);
    r.String("title", v.Title);
    r.String("status", v.Status);
    // raw_input must be an object; a string there fails the whole decode.
    r.Map("raw_input", v.RawInput);
  });
}

base::Status FromJson(const Json& json, ApprovalOption& out) {
  return DecodeRecord(json, "subagent.ApprovalOption", out, [](Reader& r, ApprovalOption& v) {
    r.String("id", v.ID);
    r.String("name", v.Name);
    r.String("kind", v.Kind);
  });
}

base::Status FromJson(const Json& json, ApprovalRequest& out) {
  return DecodeRecord(json, "subagent.ApprovalRequest", out, [](Reader& r, ApprovalRequest& v) {
    r.Record("session_ref", v.SessionRef);
    r.Record("session", v.Session);
    r.String("task_id", v.TaskID);
    r.String("agent", v.Agent);
    r.String("mode", v.Mode);
    r.Record("tool_call", v.ToolCall);
    // Each element goes through the ApprovalOption decoder, so one mistyped field in any option
    // fails the whole request.
    r.List("options", v.Options);
  });
}

base::Status FromJson(const Json& json, ApprovalResponse& out) {
  return DecodeRecord(json, "subagent.ApprovalResponse", out, [](Reader& r, ApprovalResponse& v) {
    r.String("outcome", v.Outcome);
    r.String("option_id", v.OptionID);
    r.Bool("approved", v.Approved);
  });
}

}  // namespace nuvrel::sdk::subagent
