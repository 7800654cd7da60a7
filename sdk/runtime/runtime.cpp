/*
 * Turns the runtime's records into JSON objects and back, merges per-run model options, and
 * decides whether a submission carries input. Each ToJson writes fields one by one, and small
 * helpers drop empty maps and content-part lists. Each FromJson passes DecodeRecord a type name
 * and a lambda that reads the same keys from a RecordReader. ReadOptionalBool separates an absent
 * key, an explicit null and a wrong type for the optional stream flag. The only shared state is
 * the constant error that RefuseSubmission returns.
 */
#include "sdk/runtime/runtime.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/json/record_reader.h"

namespace nuvrel::sdk::runtime {

const base::Error ErrRunTakesNoInput = base::Error::New("sdk/runtime: run takes no input");

namespace {

using base::Json;
using base::DecodeRecord;
using Reader = base::RecordReader;

// A new record whose schema is a copy of its own: unlike the request copy of
// the model package, an empty object (a parameterless "properties": {}) stays
// an object, so a schema asked for is a schema sent.
model::OutputSpec CloneOutputSpec(const model::OutputSpec& spec) {
  // The result is built from these three fields alone, so any other member OutputSpec has would
  // come out at its default value.
  return model::OutputSpec{
      .Mode = spec.Mode,
      .JSONSchema = spec.JSONSchema,
      .MaxOutputTokens = spec.MaxOutputTokens,
  };
}

void PutMap(Json& obj, std::string_view key, const base::JSONMap& map) {
  // An empty map writes no key at all, so a decoded record without "metadata" and one with an
  // empty map encode the same way.
  if (!map.Empty()) obj[std::string(key)] = base::SortKeys(map.Get());
}

void PutTime(Json& obj, std::string_view key, const base::Time& t) {
  // The time is written even when it is zero, because the JSON form always writes times.
  obj[std::string(key)] = t.FormatRFC3339Nano();
}

void PutContentParts(Json& obj, const std::vector<model::ContentPart>& parts) {
  // With no parts, the key is left out entirely rather than written as an empty array.
  if (parts.empty()) return;
  Json list = Json::array();
  for (const model::ContentPart& part : parts) list.push_back(model::ToJson(part));
  obj["content_parts"] = std::move(list);
}

// An optional flag: null makes it absent, anything but a boolean is an error.
void ReadOptionalBool(Reader& r, std::string_view key, std::optional<bool>& out) {
  // The discarded value is a sentinel. If Raw finds no key, value stays discarded and `out` keeps
  // what it had. So {} leaves Stream unchanged, {"stream": null} clears it, and {"stream": 1}
  // records an error.
  Json value = Json::value_t::discarded;
  r.Raw(key, value);
  if (value.is_discarded()) return;
  if (value.is_null()) {
    out.reset();
    return;
  }
  // A wrong type is recorded on the reader with Note rather than returned here, and `out` is left
  // untouched.
  auto flag = base::BoolValue(value);
  if (!flag) return r.Note(flag.error());
  out = *flag;
}

}  // namespace

// ---------------------------------------------------------------------------
// Model request options

bool ModelRequestOptions::StreamEnabled(bool default_value) const {
  return Stream.value_or(default_value);
}

std::optional<model::OutputSpec> ModelRequestOptions::OutputSpec() const {
  // No Output gives nullopt; otherwise the caller gets a fresh record built by CloneOutputSpec.
  if (!Output) return std::nullopt;
  return CloneOutputSpec(*Output);
}

ModelRequestOptions ModelRequestOptions::WithDefaults(const ModelRequestOptions& defaults) const {
  ModelRequestOptions out;
  // Each field is decided by presence, not by value. For example, Stream=false with defaults
  // Stream=true gives false. Output from the receiver goes through CloneOutputSpec, but Output
  // from defaults is assigned as it is.
  out.Stream = Stream ? Stream : defaults.Stream;
  out.Output = Output ? CloneOutputSpec(*Output) : defaults.Output;
  return out;
}

// ---------------------------------------------------------------------------
// Submissions

base::Status RefuseSubmission(const Submission& submission) {
  // Blank text or kind counts as no input: Text="  \n" with an empty Kind and empty Metadata gives
  // Ok. Any metadata entry, even next to blank strings, is refused.
  const bool carries_input = !base::TrimSpace(submission.Kind).empty() ||
                             !base::TrimSpace(submission.Text).empty() ||
                             !submission.Metadata.Empty();
  // The error travels as the unexpected side of the Status, so callers test the result rather than
  // catch anything.
  if (carries_input) return std::unexpected(ErrRunTakesNoInput);
  return base::Ok();
}

// ---------------------------------------------------------------------------
// JSON form

Json ToJson(const ModelRequestOptions& v) {
  Json out = Json::object();
  // The flag is written whenever it is present, so an explicit false survives a round trip and is
  // not confused with an absent value.
  if (v.Stream) out["stream"] = *v.Stream;
  if (v.Output) out["output"] = model::ToJson(*v.Output);
  return out;
}

Json ToJson(const AgentSpec& v) {
  Json out = Json::object();
  base::PutString(out, "name", v.Name);
  // The options have no key of their own and go under the field's name.
  out["Request"] = ToJson(v.Request);
  PutMap(out, "metadata", v.Metadata);
  return out;
}

Json ToJson(const RunRequest& v) {
  Json out = Json::object();
  // The session reference is written unconditionally, even when all its fields are empty.
  out["session_ref"] = session::ToJson(v.SessionRef);
  base::PutString(out, "input", v.Input);
  PutContentParts(out, v.ContentParts);
  out["request"] = ToJson(v.Request);
  return out;
}

Json ToJson(const RunResult& v) {
  Json out = Json::object();
  out["session"] = session::ToJson(v.Session);
  return out;
}

Json ToJson(const RunState& v) {
  Json out = Json::object();
  base::PutString(out, "status", v.Status);
  base::PutString(out, "active_run_id", v.ActiveRunID);
  base::PutBool(out, "waiting_approval", v.WaitingApproval);
  base::PutString(out, "last_error", v.LastError);
  PutTime(out, "updated_at", v.UpdatedAt);
  return out;
}

Json ToJson(const Submission& v) {
  Json out = Json::object();
  base::PutString(out, "kind", v.Kind);
  base::PutString(out, "text", v.Text);
  PutMap(out, "metadata", v.Metadata);
  return out;
}

Json ToJson(const ApprovalRequest& v) {
  Json out = Json::object();
  out["session_ref"] = session::ToJson(v.SessionRef);
  out["session"] = session::ToJson(v.Session);
  base::PutString(out, "run_id", v.RunID);
  base::PutString(out, "turn_id", v.TurnID);
  base::PutString(out, "mode", v.Mode);
  out["tool"] = tool::ToJson(v.Tool);
  out["call"] = tool::ToJson(v.Call);
  // The approval key appears only when a permission request is attached, which matches the
  // Optional read in FromJson.
  if (v.Approval) out["approval"] = session::ToJson(*v.Approval);
  PutMap(out, "metadata", v.Metadata);
  return out;
}

Json ToJson(const ApprovalResponse& v) {
  Json out = Json::object();
  base::PutString(out, "outcome", v.Outcome);
  base::PutString(out, "option_id", v.OptionID);
  base::PutBool(out, "approved", v.Approved);
  base::PutString(out, "reason", v.Reason);
  base::PutString(out, "review_text", v.ReviewText);
  return out;
}

Json ToJson(const AttachACPParticipantRequest& v) {
  Json out = Json::object();
  out["session_ref"] = session::ToJson(v.SessionRef);
  base::PutString(out, "agent", v.Agent);
  base::PutString(out, "role", v.Role);
  base::PutString(out, "source", v.Source);
  base::PutString(out, "label", v.Label);
  return out;
}

Json ToJson(const DetachACPParticipantRequest& v) {
  Json out = Json::object();
  out["session_ref"] = session::ToJson(v.SessionRef);
  base::PutString(out, "participant_id", v.ParticipantID);
  base::PutString(out, "source", v.Source);
  return out;
}

Json ToJson(const HandoffControllerRequest& v) {
  Json out = Json::object();
  out["session_ref"] = session::ToJson(v.SessionRef);
  base::PutString(out, "kind", v.Kind);
  base::PutString(out, "agent", v.Agent);
  base::PutString(out, "source", v.Source);
  base::PutString(out, "reason", v.Reason);
  return out;
}

Json ToJson(const PromptACPParticipantRequest& v) {
  Json out = Json::object();
  out["session_ref"] = session::ToJson(v.SessionRef);
  base::PutString(out, "participant_id", v.ParticipantID);
  base::PutString(out, "input", v.Input);
  PutContentParts(out, v.ContentParts);
  base::PutString(out, "source", v.Source);
  base::PutBool(out, "stream", v.Stream);
  return out;
}

base::Status FromJson(const Json& json, ModelRequestOptions& out) {
  // Every FromJson here reads exactly the keys its ToJson writes. Renaming a key in one place
  // without the other silently drops that field on a round trip.
  return DecodeRecord(json, "runtime.ModelRequestOptions", out, [](Reader& r, ModelRequestOptions& v) {
    // The stream flag goes through ReadOptionalBool rather than the reader's Optional, so that
    // null clears it and a non-boolean is reported.
    ReadOptionalBool(r, "stream", v.Stream);
    r.Optional("output", v.Output);
  });
}

base::Status FromJson(const Json& json, AgentSpec& out) {
  return DecodeRecord(json, "runtime.AgentSpec", out, [](Reader& r, AgentSpec& v) {
    r.String("name", v.Name);
    // The capitalised key must match the one ToJson writes for AgentSpec, or the nested options
    // would not decode.
    r.Record("Request", v.Request);
    r.Map("metadata", v.Metadata);
  });
}

base::Status FromJson(const Json& json, RunRequest& out) {
  return DecodeRecord(json, "runtime.RunRequest", out, [](Reader& r, RunRequest& v) {
    r.Record("session_ref", v.SessionRef);
    r.String("input", v.Input);
    // Content parts are read as a list, while ToJson leaves the key out when there are none.
    r.List("content_parts", v.ContentParts);
    r.Record("request", v.Request);
  });
}

base::Status FromJson(const Json& json, RunResult& out) {
  return DecodeRecord(json, "runtime.RunResult", out,
                [](Reader& r, RunResult& v) { r.Record("session", v.Session); });
}

base::Status FromJson(const Json& json, RunState& out) {
  return DecodeRecord(json, "runtime.RunState", out, [](Reader& r, RunState& v) {
    r.String("status", v.Status);
    r.String("active_run_id", v.ActiveRunID);
    // waiting_approval is a plain bool here, unlike the optional stream flag of
    // ModelRequestOptions.
    r.Bool("waiting_approval", v.WaitingApproval);
    r.String("last_error", v.LastError);
    r.Time("updated_at", v.UpdatedAt);
  });
}

base::Status FromJson(const Json& json, Submission& out) {
  return DecodeRecord(json, "runtime.Submission", out, [](Reader& r, Submission& v) {
    r.String("kind", v.Kind);
    r.String("text", v.Text);
    r.Map("metadata", v.Metadata);
  });
}

base::Status FromJson(const Json& json, ApprovalRequest& out) {
  return DecodeRecord(json, "runtime.ApprovalRequest", out, [](Reader& r, ApprovalRequest& v) {
    r.Record("session_ref", v.SessionRef);
    r.Record("session", v.Session);
    r.String("run_id", v.RunID);
    r.String("turn_id", v.TurnID);
    r.String("mode", v.Mode);
    r.Record("tool", v.Tool);
    r.Record("call", v.Call);
    // The approval is optional, mirroring ToJson, which writes it only when present.
    r.Optional("approval", v.Approval);
    r.Map("metadata", v.Metadata);
  });
}

base::Status FromJson(const Json& json, ApprovalResponse& out) {
  return DecodeRecord(json, "runtime.ApprovalResponse", out, [](Reader& r, ApprovalResponse& v) {
    r.String("outcome", v.Outcome);
    r.String("option_id", v.OptionID);
    r.Bool("approved", v.Approved);
    r.String("reason", v.Reason);
    r.String("review_text", v.ReviewText);
  });
}

base::Status FromJson(const Json& json, AttachACPParticipantRequest& out) {
  return DecodeRecord(json, "runtime.AttachACPParticipantRequest", out,
                [](Reader& r, AttachACPParticipantRequest& v) {
                  r.Record("session_ref", v.SessionRef);
                  r.String("agent", v.Agent);
                  r.String("role", v.Role);
                  r.String("source", v.Source);
                  r.String("label", v.Label);
                });
}

base::Status FromJson(const Json& json, DetachACPParticipantRequest& out) {
  return DecodeRecord(json, "runtime.DetachACPParticipantRequest", out,
                [](Reader& r, DetachACPParticipantRequest& v) {
                  r.Record("session_ref", v.SessionRef);
                  r.String("participant_id", v.ParticipantID);
                  r.String("source", v.Source);
                });
}

base::Status FromJson(const Json& json, HandoffControllerRequest& out) {
  return DecodeRecord(json, "runtime.HandoffControllerRequest", out,
                [](Reader& r, HandoffControllerRequest& v) {
                  r.Record("session_ref", v.SessionRef);
                  r.String("kind", v.Kind);
                  r.String("agent", v.Agent);
                  r.String("source", v.Source);
                  r.String("reason", v.Reason);
                });
}

base::Status FromJson(const Json& json, PromptACPParticipantRequest& out) {
  return DecodeRecord(json, "runtime.PromptACPParticipantRequest", out,
                [](Reader& r, PromptACPParticipantRequest& v) {
                  r.Record("session_ref", v.SessionRef);
                  r.String("participant_id", v.ParticipantID);
                  r.String("input", v.Input);
                  r.List("content_parts", v.ContentParts);
                  r.String("source", v.Source);
                  // Stream here is a plain bool, so ToJson writes it only when it is true.
                  r.Bool("stream", v.Stream);
                });
}

}  // namespace nuvrel::sdk::runtime
