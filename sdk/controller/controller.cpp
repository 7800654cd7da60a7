/*
 * Converts the controller's request, result, approval and status types to and from JSON, and makes
 * normalised copies of incoming requests. Encoding writes members with the base Put helpers;
 * PutList leaves out empty lists. Decoding runs DecodeRecord with a lambda that reads each key
 * into its field through a RecordReader. Requests bound to a session share the
 * "session_ref"/"session" header, written by PutSession and read by ReadSession. The per-model
 * effort map is read by hand in ReadChoicesByModel, because it is a map of lists.
 */
#include "sdk/controller/controller.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/json/record_reader.h"

namespace nuvrel::sdk::controller {
namespace {

using base::Json;
using base::DecodeRecord;
using Reader = base::RecordReader;

// An empty list writes no key at all. Each item is converted by whichever ToJson overload ordinary
// lookup finds for T.
template <typename T>
void PutList(Json& obj, std::string_view key, const std::vector<T>& items) {
  if (items.empty()) return;
  Json list = Json::array();
  for (const T& item : items) list.push_back(ToJson(item));
  obj[std::string(key)] = std::move(list);
}

void PutTime(Json& obj, std::string_view key, const base::Time& t) {
  // The time is always written, even when it is the zero time, in RFC 3339 form with nanoseconds.
  obj[std::string(key)] = t.FormatRFC3339Nano();
}

// The reference and session header every session request starts with.
void PutSession(Json& obj, const session::SessionRef& ref, const session::Session& session) {
  // Both members are always written, whatever their content.
  obj["session_ref"] = session::ToJson(ref);
  obj["session"] = session::ToJson(session);
}

void ReadSession(Reader& r, session::SessionRef& ref, session::Session& session) {
  // This reads the same two keys that PutSession writes, so a session request round-trips.
  r.Record("session_ref", ref);
  r.Record("session", session);
}

// Copies of content parts are new lists with the same elements; the parts
// themselves are the user's and are not changed.
std::vector<model::ContentPart> CopyContentParts(const std::vector<model::ContentPart>& parts) {
  return std::vector<model::ContentPart>(parts.begin(), parts.end());
}

void ReadChoicesByModel(Reader& r,
                        std::map<std::string, std::vector<ControllerConfigChoice>>& out) {
  // A null value returns at once and leaves out as it was, so a null effort map does not clear
  // what out held before.
  Json v;
  r.Raw("effort_options_by_model", v);
  if (v.is_null()) return;
  if (!v.is_object()) {
    // A value that is not an object is reported through Note, and out is left unchanged.
    return r.Note(base::JsonTypeError(v, "map[string][]controller.ControllerConfigChoice"));
  }
  std::map<std::string, std::vector<ControllerConfigChoice>> by_model;
  for (const auto& [model, choices] : v.get_ref<const Json::object_t&>()) {
    // The model's entry is created before its value is checked, so {"m": null} yields model "m"
    // with an empty list.
    std::vector<ControllerConfigChoice>& list = by_model[model];
    if (choices.is_null()) continue;
    if (!choices.is_array()) {
      return r.Note(base::JsonTypeError(choices, "[]controller.ControllerConfigChoice"));
    }
    for (const Json& item : choices) {
      ControllerConfigChoice choice;
      // The first choice that fails to decode is reported, and decoding stops without touching
      // out.
      if (auto ok = FromJson(item, choice); !ok) return r.Note(ok.error());
      list.push_back(std::move(choice));
    }
  }
  // out is replaced only after every model has decoded, so a failure leaves none of the partial
  // map behind.
  out = std::move(by_model);
}

}  // namespace

// ---------------------------------------------------------------------------
// Normalising copies

HandoffRequest NormalizeHandoffRequest(const HandoffRequest& request) {
  // Each normaliser builds a fresh request: the session reference is normalised, the session is
  // cloned and free-text fields are trimmed, while numbers and flags are copied as they are. The
  // caller's request is never modified.
  HandoffRequest out;
  out.SessionRef = session::NormalizeSessionRef(request.SessionRef);
  out.Session = session::CloneSession(request.Session);
  out.Agent = base::TrimSpace(request.Agent);
  out.Source = base::TrimSpace(request.Source);
  out.Reason = base::TrimSpace(request.Reason);
  out.ContextPrelude = base::TrimSpace(request.ContextPrelude);
  out.ContextSyncSeq = request.ContextSyncSeq;
  return out;
}

AttachRequest NormalizeAttachRequest(const AttachRequest& request) {
  AttachRequest out;
  out.SessionRef = session::NormalizeSessionRef(request.SessionRef);
  out.Session = session::CloneSession(request.Session);
  out.Agent = base::TrimSpace(request.Agent);
  // Role is copied without trimming, unlike the strings next to it.
  out.Role = request.Role;
  out.Source = base::TrimSpace(request.Source);
  out.Label = base::TrimSpace(request.Label);
  return out;
}

DetachRequest NormalizeDetachRequest(const DetachRequest& request) {
  DetachRequest out;
  out.SessionRef = session::NormalizeSessionRef(request.SessionRef);
  out.Session = session::CloneSession(request.Session);
  out.ParticipantID = base::TrimSpace(request.ParticipantID);
  out.Source = base::TrimSpace(request.Source);
  return out;
}

TurnRequest NormalizeTurnRequest(const TurnRequest& request) {
  TurnRequest out;
  out.SessionRef = session::NormalizeSessionRef(request.SessionRef);
  out.Session = session::CloneSession(request.Session);
  out.TurnID = base::TrimSpace(request.TurnID);
  // The input is trimmed, but the content parts are copied unchanged.
  out.Input = base::TrimSpace(request.Input);
  out.ContentParts = CopyContentParts(request.ContentParts);
  out.ContextPrelude = base::TrimSpace(request.ContextPrelude);
  out.ContextSyncSeq = request.ContextSyncSeq;
  out.Stream = request.Stream;
  out.Mode = base::TrimSpace(request.Mode);
  // The approval requester survives normalising, but the TurnRequest encoding below does not write
  // it.
  out.ApprovalRequester = request.ApprovalRequester;
  return out;
}

ParticipantPromptRequest NormalizeParticipantPromptRequest(
    const ParticipantPromptRequest& request) {
  ParticipantPromptRequest out;
  out.SessionRef = session::NormalizeSessionRef(request.SessionRef);
  out.Session = session::CloneSession(request.Session);
  out.TurnID = base::TrimSpace(request.TurnID);
  out.ParticipantID = base::TrimSpace(request.ParticipantID);
  out.Input = base::TrimSpace(request.Input);
  out.ContentParts = CopyContentParts(request.ContentParts);
  out.ContextPrelude = base::TrimSpace(request.ContextPrelude);
  out.Stream = request.Stream;
  out.Mode = base::TrimSpace(request.Mode);
  out.ApprovalRequester = request.ApprovalRequester;
  return out;
}

// ---------------------------------------------------------------------------
// Encoding

Json ToJson(const HandoffRequest& v) {
  Json out = Json::object();
  // The session header is written first, then the handoff's own members.
  PutSession(out, v.SessionRef, v.Session);
  base::PutString(out, "agent", v.Agent);
  base::PutString(out, "source", v.Source);
  base::PutString(out, "reason", v.Reason);
  base::PutString(out, "context_prelude", v.ContextPrelude);
  base::PutInt(out, "context_sync_seq", v.ContextSyncSeq);
  return out;
}

Json ToJson(const AttachRequest& v) {
  Json out = Json::object();
  PutSession(out, v.SessionRef, v.Session);
  base::PutString(out, "agent", v.Agent);
  base::PutString(out, "role", v.Role);
  base::PutString(out, "source", v.Source);
  base::PutString(out, "label", v.Label);
  return out;
}

Json ToJson(const DetachRequest& v) {
  Json out = Json::object();
  PutSession(out, v.SessionRef, v.Session);
  base::PutString(out, "participant_id", v.ParticipantID);
  base::PutString(out, "source", v.Source);
  return out;
}

Json ToJson(const TurnRequest& v) {
  Json out = Json::object();
  PutSession(out, v.SessionRef, v.Session);
  base::PutString(out, "turn_id", v.TurnID);
  base::PutString(out, "input", v.Input);
  // The content parts are written only when at least one exists.
  PutList(out, "content_parts", v.ContentParts);
  base::PutString(out, "context_prelude", v.ContextPrelude);
  base::PutInt(out, "context_sync_seq", v.ContextSyncSeq);
  base::PutBool(out, "stream", v.Stream);
  base::PutString(out, "mode", v.Mode);
  return out;
}

Json ToJson(const ParticipantPromptRequest& v) {
  Json out = Json::object();
  PutSession(out, v.SessionRef, v.Session);
  base::PutString(out, "turn_id", v.TurnID);
  base::PutString(out, "participant_id", v.ParticipantID);
  base::PutString(out, "input", v.Input);
  PutList(out, "content_parts", v.ContentParts);
  base::PutString(out, "context_prelude", v.ContextPrelude);
  base::PutBool(out, "stream", v.Stream);
  base::PutString(out, "mode", v.Mode);
  return out;
}

Json ToJson(const SetControllerModeRequest& v) {
  Json out = Json::object();
  // The mode and model requests carry only the reference, with no session header.
  out["session_ref"] = session::ToJson(v.SessionRef);
  base::PutString(out, "mode", v.Mode);
  return out;
}

Json ToJson(const SetControllerModelRequest& v) {
  Json out = Json::object();
  out["session_ref"] = session::ToJson(v.SessionRef);
  base::PutString(out, "model", v.Model);
  base::PutString(out, "reasoning_effort", v.ReasoningEffort);
  return out;
}

Json ToJson(const TurnResult& v) {
  Json out = Json::object();
  // Only the update time is encoded for a turn result.
  PutTime(out, "updated_at", v.UpdatedAt);
  return out;
}

Json ToJson(const ApprovalRequest& v) {
  Json out = Json::object();
  PutSession(out, v.SessionRef, v.Session);
  base::PutString(out, "agent", v.Agent);
  base::PutString(out, "mode", v.Mode);
  // The tool call is always written, even for a default value; the options list is left out when
  // empty.
  out["tool_call"] = ToJson(v.ToolCall);
  PutList(out, "options", v.Options);
  return out;
}

Json ToJson(const ApprovalResponse& v) {
  Json out = Json::object();
  base::PutString(out, "outcome", v.Outcome);
  base::PutString(out, "option_id", v.OptionID);
  base::PutBool(out, "approved", v.Approved);
  return out;
}

Json ToJson(const ControllerCommand& v) {
  Json out = Json::object();
  base::PutString(out, "name", v.Name);
  base::PutString(out, "description", v.Description);
  return out;
}

Json ToJson(const ControllerMode& v) {
  Json out = Json::object();
  base::PutString(out, "id", v.ID);
  base::PutString(out, "name", v.Name);
  base::PutString(out, "description", v.Description);
  return out;
}

Json ToJson(const ControllerConfigChoice& v) {
  Json out = Json::object();
  base::PutString(out, "value", v.Value);
  base::PutString(out, "name", v.Name);
  base::PutString(out, "description", v.Description);
  return out;
}

Json ToJson(const ControllerConfigOption& v) {
  Json out = Json::object();
  base::PutString(out, "id", v.ID);
  base::PutString(out, "name", v.Name);
  base::PutString(out, "type", v.Type);
  base::PutString(out, "category", v.Category);
  base::PutString(out, "description", v.Description);
  base::PutString(out, "current_value", v.CurrentValue);
  PutList(out, "options", v.Options);
  return out;
}

Json ToJson(const ControllerStatus& v) {
  Json out = Json::object();
  out["session_ref"] = session::ToJson(v.SessionRef);
  base::PutString(out, "agent", v.Agent);
  base::PutString(out, "remote_session_id", v.RemoteSessionID);
  base::PutString(out, "remote_title", v.RemoteTitle);
  base::PutString(out, "model", v.Model);
  PutList(out, "model_options", v.ModelOptions);
  base::PutString(out, "reasoning_effort", v.ReasoningEffort);
  PutList(out, "effort_options", v.EffortOptions);
  // The whole map is left out when empty, but a model whose choice list is empty is still written,
  // as [].
  if (!v.EffortOptionsByModel.empty()) {
    Json by_model = Json::object();  // std::map already orders keys by bytes
    for (const auto& [model, choices] : v.EffortOptionsByModel) {
      Json list = Json::array();
      for (const ControllerConfigChoice& choice : choices) list.push_back(ToJson(choice));
      by_model[model] = std::move(list);
    }
    out["effort_options_by_model"] = std::move(by_model);
  }
  PutList(out, "commands", v.Commands);
  PutList(out, "config_options", v.ConfigOptions);
  base::PutString(out, "mode", v.Mode);
  PutList(out, "mode_options", v.ModeOptions);
  // As with TurnResult, the update time is always present in the output.
  PutTime(out, "updated_at", v.UpdatedAt);
  return out;
}

// ---------------------------------------------------------------------------
// Decoding

base::Status FromJson(const Json& json, HandoffRequest& out) {
  // The name given to DecodeRecord labels the type in error messages, and the lambda reads each
  // member into the matching field.
  return DecodeRecord(json, "controller.HandoffRequest", out, [](Reader& r, HandoffRequest& v) {
    ReadSession(r, v.SessionRef, v.Session);
    r.String("agent", v.Agent);
    r.String("source", v.Source);
    r.String("reason", v.Reason);
    r.String("context_prelude", v.ContextPrelude);
    r.Int("context_sync_seq", v.ContextSyncSeq);
  });
}

base::Status FromJson(const Json& json, AttachRequest& out) {
  return DecodeRecord(json, "controller.AttachRequest", out, [](Reader& r, AttachRequest& v) {
    ReadSession(r, v.SessionRef, v.Session);
    r.String("agent", v.Agent);
    r.String("role", v.Role);
    r.String("source", v.Source);
    r.String("label", v.Label);
  });
}

base::Status FromJson(const Json& json, DetachRequest& out) {
  return DecodeRecord(json, "controller.DetachRequest", out, [](Reader& r, DetachRequest& v) {
    ReadSession(r, v.SessionRef, v.Session);
    r.String("participant_id", v.ParticipantID);
    r.String("source", v.Source);
  });
}

base::Status FromJson(const Json& json, TurnRequest& out) {
  return DecodeRecord(json, "controller.TurnRequest", out, [](Reader& r, TurnRequest& v) {
    ReadSession(r, v.SessionRef, v.Session);
    r.String("turn_id", v.TurnID);
    r.String("input", v.Input);
    // Content parts are decoded element by element into the request's list.
    r.List("content_parts", v.ContentParts);
    r.String("context_prelude", v.ContextPrelude);
    r.Int("context_sync_seq", v.ContextSyncSeq);
    r.Bool("stream", v.Stream);
    r.String("mode", v.Mode);
  });
}

base::Status FromJson(const Json& json, ParticipantPromptRequest& out) {
  return DecodeRecord(json, "controller.ParticipantPromptRequest", out,
                [](Reader& r, ParticipantPromptRequest& v) {
                  ReadSession(r, v.SessionRef, v.Session);
                  r.String("turn_id", v.TurnID);
                  r.String("participant_id", v.ParticipantID);
                  r.String("input", v.Input);
                  r.List("content_parts", v.ContentParts);
                  r.String("context_prelude", v.ContextPrelude);
                  r.Bool("stream", v.Stream);
                  r.String("mode", v.Mode);
                });
}

base::Status FromJson(const Json& json, SetControllerModeRequest& out) {
  return DecodeRecord(json, "controller.SetControllerModeRequest", out,
                [](Reader& r, SetControllerModeRequest& v) {
                  // Only the reference is read for these requests, matching their encoding, which
                  // has no session header.
                  r.Record("session_ref", v.SessionRef);
                  r.String("mode", v.Mode);
                });
}

base::Status FromJson(const Json& json, SetControllerModelRequest& out) {
  return DecodeRecord(json, "controller.SetControllerModelRequest", out,
                [](Reader& r, SetControllerModelRequest& v) {
                  r.Record("session_ref", v.SessionRef);
                  r.String("model", v.Model);
                  r.String("reasoning_effort", v.ReasoningEffort);
                });
}

base::Status FromJson(const Json& json, TurnResult& out) {
  // Only the update time is read back for a turn result.
  return DecodeRecord(json, "controller.TurnResult", out,
                [](Reader& r, TurnResult& v) { r.Time("updated_at", v.UpdatedAt); });
}

base::Status FromJson(const Json& json, ApprovalRequest& out) {
  return DecodeRecord(json, "controller.ApprovalRequest", out, [](Reader& r, ApprovalRequest& v) {
    ReadSession(r, v.SessionRef, v.Session);
    r.String("agent", v.Agent);
    r.String("mode", v.Mode);
    // The tool call is read as a nested record and the options as a list, mirroring the approval
    // request's encoding.
    r.Record("tool_call", v.ToolCall);
    r.List("options", v.Options);
  });
}

base::Status FromJson(const Json& json, ApprovalResponse& out) {
  return DecodeRecord(json, "controller.ApprovalResponse", out, [](Reader& r, ApprovalResponse& v) {
    r.String("outcome", v.Outcome);
    r.String("option_id", v.OptionID);
    // The approved flag is read next to the outcome and option ID; the decoder does not check them
    // against each other.
    r.Bool("approved", v.Approved);
  });
}

base::Status FromJson(const Json& json, ControllerCommand& out) {
  return DecodeRecord(json, "controller.ControllerCommand", out, [](Reader& r, ControllerCommand& v) {
    r.String("name", v.Name);
    r.String("description", v.Description);
  });
}

base::Status FromJson(const Json& json, ControllerMode& out) {
  return DecodeRecord(json, "controller.ControllerMode", out, [](Reader& r, ControllerMode& v) {
    r.String("id", v.ID);
    r.String("name", v.Name);
    r.String("description", v.Description);
  });
}

base::Status FromJson(const Json& json, ControllerConfigChoice& out) {
  return DecodeRecord(json, "controller.ControllerConfigChoice", out,
                [](Reader& r, ControllerConfigChoice& v) {
                  r.String("value", v.Value);
                  r.String("name", v.Name);
                  r.String("description", v.Description);
                });
}

base::Status FromJson(const Json& json, ControllerConfigOption& out) {
  return DecodeRecord(json, "controller.ControllerConfigOption", out,
                [](Reader& r, ControllerConfigOption& v) {
                  r.String("id", v.ID);
                  r.String("name", v.Name);
                  r.String("type", v.Type);
                  r.String("category", v.Category);
                  r.String("description", v.Description);
                  r.String("current_value", v.CurrentValue);
                  r.List("options", v.Options);
                });
}

base::Status FromJson(const Json& json, ControllerStatus& out) {
  return DecodeRecord(json, "controller.ControllerStatus", out, [](Reader& r, ControllerStatus& v) {
    r.Record("session_ref", v.SessionRef);
    r.String("agent", v.Agent);
    r.String("remote_session_id", v.RemoteSessionID);
    r.String("remote_title", v.RemoteTitle);
    r.String("model", v.Model);
    r.List("model_options", v.ModelOptions);
    r.String("reasoning_effort", v.ReasoningEffort);
    r.List("effort_options", v.EffortOptions);
    // The per-model map goes through the hand-written reader, which reports problems through the
    // same reader, so its errors are collected with the rest of this record's.
    ReadChoicesByModel(r, v.EffortOptionsByModel);
    r.List("commands", v.Commands);
    r.List("config_options", v.ConfigOptions);
    r.String("mode", v.Mode);
    r.List("mode_options", v.ModeOptions);
    // The update time is read last, just as ToJson writes it last.
    r.Time("updated_at", v.UpdatedAt);
  });
}

}  // namespace nuvrel::sdk::controller
