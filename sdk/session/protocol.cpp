/*
 * Brings an event's protocol record into one shape and reads and writes it as JSON.
 * NormalizeEventProtocol trims every text and takes the update as the stored form, building one
 * from a tool call or plan view when no update is given. It then rebuilds those views, the
 * approval alias and a default method from the result. CloneEventProtocol copies only the fields
 * that step reads and normalises the copy. ToJson writes a normalised clone with just method,
 * update and permission, and reading an event protocol decodes those three keys and normalises the
 * result, so both directions go through the same step.
 */
#include "sdk/session/protocol.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/json/record_reader.h"

namespace nuvrel::sdk::session {

namespace {

using base::Json;

// The plain texts of each record trimmed where they stand.
void NormalizeToolCall(ProtocolToolCall& call) {
  // Each listed field is trimmed in place through a pointer; RawInput and RawOutput are left as
  // they are.
  for (std::string* text : {&call.ID, &call.Name, &call.Kind, &call.Title, &call.Status}) {
    base::TrimSpaceInPlace(*text);
  }
}

void NormalizePlanEntries(std::vector<ProtocolPlanEntry>& entries) {
  for (ProtocolPlanEntry& e : entries) {
    for (std::string* text : {&e.Content, &e.Status, &e.Priority}) base::TrimSpaceInPlace(*text);
  }
}

// Content, raw maps, locations and meta pass through untouched; only the texts and plan entries
// are trimmed.
void NormalizeUpdate(ProtocolUpdate& u) {
  for (std::string* text : {&u.SessionUpdate, &u.ToolCallID, &u.Title, &u.Kind, &u.Status}) {
    base::TrimSpaceInPlace(*text);
  }
  NormalizePlanEntries(u.Entries);
}

void NormalizeApproval(ProtocolApproval& a) {
  NormalizeToolCall(a.ToolCall);
  for (ProtocolApprovalOption& o : a.Options) {
    for (std::string* text : {&o.ID, &o.Name, &o.Kind}) base::TrimSpaceInPlace(*text);
  }
}

std::string Trimmed(std::string text) {
  base::TrimSpaceInPlace(text);
  return text;
}

// A map field as written: sorted keys, left out when it is not a non-empty object.
void PutMap(Json& obj, std::string_view key, const base::JSONMap& map) {
  const Json& v = map.Get();
  if (v.is_object() && !v.empty()) obj[std::string(key)] = base::SortKeys(v);
}

}  // namespace

Json TextContentObject(std::string_view text) {
  Json out = Json::object();
  out["type"] = "text";
  out["text"] = std::string(text);
  return out;
}

// Update wins over ToolCall, and ToolCall over Plan; the lower views of the input are dropped
// rather than merged.
EventProtocol NormalizeEventProtocol(EventProtocol in) {
  EventProtocol out;
  out.Method = Trimmed(std::move(in.Method));
  out.UpdateType = Trimmed(std::move(in.UpdateType));
  if (in.Update) {
    out.Update = std::move(in.Update);
    NormalizeUpdate(*out.Update);
  } else if (in.ToolCall) {
    ProtocolToolCall& call = *in.ToolCall;
    NormalizeToolCall(call);
    // When UpdateType is empty the update becomes a tool call; Kind falls back to Name, so a call
    // with Name "read" and no Kind stores Kind "read".
    out.Update = ProtocolUpdate{
        .SessionUpdate = out.UpdateType.empty() ? std::string(kUpdateToolCall) : out.UpdateType,
        .ToolCallID = std::move(call.ID),
        .Title = std::move(call.Title),
        .Kind = call.Kind.empty() ? std::move(call.Name) : std::move(call.Kind),
        .Status = std::move(call.Status),
        .RawInput = std::move(call.RawInput),
        .RawOutput = std::move(call.RawOutput),
    };
  } else if (in.Plan) {
    NormalizePlanEntries(in.Plan->Entries);
    out.Update = ProtocolUpdate{
        .SessionUpdate = out.UpdateType.empty() ? std::string(kUpdatePlan) : out.UpdateType,
        .Entries = std::move(in.Plan->Entries),
    };
  }

  // Views come only from the update, whose texts are trimmed by now: those
  // of the input are never kept.
  if (out.Update) {
    ProtocolUpdate& update = *out.Update;
    // SessionUpdate and UpdateType end equal: an empty SessionUpdate takes UpdateType, then
    // UpdateType copies SessionUpdate back.
    if (update.SessionUpdate.empty()) update.SessionUpdate = out.UpdateType;
    out.UpdateType = update.SessionUpdate;
    // out started empty, so any update type other than plan or the two tool call types leaves out
    // with no Plan or ToolCall view.
    if (update.SessionUpdate == kUpdatePlan) {
      out.Plan = ProtocolPlan{.Entries = update.Entries};
    } else if (update.SessionUpdate == kUpdateToolCall ||
               update.SessionUpdate == kUpdateToolCallUpdate) {
      // The view's Name is Kind, or Title when Kind is empty; the earlier example with Kind "read"
      // reads back with Name "read", and a call that had only a Title reads back with that Title
      // as its Name.
      out.ToolCall = ProtocolToolCall{
          .ID = update.ToolCallID,
          .Name = update.Kind.empty() ? update.Title : update.Kind,
          .Kind = update.Kind,
          .Title = update.Title,
          .Status = update.Status,
          .RawInput = update.RawInput,
          .RawOutput = update.RawOutput,
      };
    }
  }

  // Permission is preferred over Approval, and after trimming Approval is set to the same value so
  // both names read alike.
  if (in.Permission) {
    out.Permission = std::move(in.Permission);
  } else if (in.Approval) {
    out.Permission = std::move(in.Approval);
  }
  if (out.Permission) NormalizeApproval(*out.Permission);
  out.Approval = out.Permission;

  // A record with a permission defaults to the request-permission method, any other to session
  // update.
  if (out.Method.empty()) {
    out.Method = out.Permission ? kMethodRequestPermission : kMethodSessionUpdate;
  }
  // A participant action becomes the method and update only when nothing above produced an update;
  // it then replaces any method set or defaulted earlier.
  if (in.Participant) {
    out.Participant = ProtocolParticipant{.Action = Trimmed(std::move(in.Participant->Action))};
    if (!out.Update) {
      out.Method = kMethodParticipant;
      out.Update = ProtocolUpdate{.SessionUpdate = out.Participant->Action};
    }
  }
  // Handoff is checked after participant, so when both are present without an update the
  // participant's method and update are kept and only the handoff view is added.
  if (in.Handoff) {
    out.Handoff = ProtocolHandoff{.Phase = Trimmed(std::move(in.Handoff->Phase))};
    if (!out.Update) {
      out.Method = kMethodHandoff;
      out.Update = ProtocolUpdate{.SessionUpdate = out.Handoff->Phase};
    }
  }
  return out;
}

// Mirrors the precedence of NormalizeEventProtocol: a tool call is copied only without an update,
// a plan only without either, and an approval only without a permission, so views the
// normalisation would drop are not copied.
EventProtocol CloneEventProtocol(const EventProtocol& in) {
  // Only what the normalisation reads is copied.
  EventProtocol read{
      .Method = in.Method,
      .Update = in.Update,
      .Permission = in.Permission,
      .UpdateType = in.UpdateType,
      .Participant = in.Participant,
      .Handoff = in.Handoff,
  };
  if (!in.Update) {
    read.ToolCall = in.ToolCall;
    if (!in.ToolCall) read.Plan = in.Plan;
  }
  if (!in.Permission) read.Approval = in.Approval;
  return NormalizeEventProtocol(std::move(read));
}

// ---------------------------------------------------------------------------
// JSON

Json ToJson(const ProtocolToolCallLocation& v) {
  // The line is written only when set; a set line of 0 is still written.
  Json out = Json::object();
  base::PutString(out, "path", v.Path);
  if (v.Line) out["line"] = *v.Line;
  return out;
}

Json ToJson(const ProtocolPlanEntry& v) {
  Json out = Json::object();
  base::PutString(out, "content", v.Content);
  base::PutString(out, "status", v.Status);
  base::PutString(out, "priority", v.Priority);
  return out;
}

Json ToJson(const ProtocolUpdate& v) {
  Json out = Json::object();
  base::PutString(out, "sessionUpdate", v.SessionUpdate);
  // Any value but null is written, as Go writes a non-nil interface.
  if (!v.Content.IsAbsent()) out["content"] = base::SortKeys(v.Content.Get());
  base::PutString(out, "toolCallId", v.ToolCallID);
  base::PutString(out, "title", v.Title);
  base::PutString(out, "kind", v.Kind);
  base::PutString(out, "status", v.Status);
  PutMap(out, "rawInput", v.RawInput);
  PutMap(out, "rawOutput", v.RawOutput);
  // Lists are written only when non-empty, so an empty list and a missing one encode the same.
  if (!v.Locations.empty()) {
    Json list = Json::array();
    for (const auto& l : v.Locations) list.push_back(ToJson(l));
    out["locations"] = std::move(list);
  }
  if (!v.Entries.empty()) {
    Json list = Json::array();
    for (const auto& e : v.Entries) list.push_back(ToJson(e));
    out["entries"] = std::move(list);
  }
  PutMap(out, "_meta", v.Meta);
  return out;
}

// The tool call view uses snake_case keys, unlike the camelCase keys of the update.
Json ToJson(const ProtocolToolCall& v) {
  Json out = Json::object();
  base::PutString(out, "id", v.ID);
  base::PutString(out, "name", v.Name);
  base::PutString(out, "kind", v.Kind);
  base::PutString(out, "title", v.Title);
  base::PutString(out, "status", v.Status);
  PutMap(out, "raw_input", v.RawInput);
  PutMap(out, "raw_output", v.RawOutput);
  return out;
}

Json ToJson(const ProtocolApprovalOption& v) {
  Json out = Json::object();
  base::PutString(out, "id", v.ID);
  base::PutString(out, "name", v.Name);
  base::PutString(out, "kind", v.Kind);
  return out;
}

Json ToJson(const ProtocolApproval& v) {
  Json out = Json::object();
  // The tool call key is always present, even when the call has nothing set.
  out["tool_call"] = ToJson(v.ToolCall);
  if (!v.Options.empty()) {
    Json list = Json::array();
    for (const auto& o : v.Options) list.push_back(ToJson(o));
    out["options"] = std::move(list);
  }
  return out;
}

Json ToJson(const EventProtocol& v) {
  // Normalised first, so an update derived from a view is what gets stored.
  const EventProtocol p = CloneEventProtocol(v);
  Json out = Json::object();
  base::PutString(out, "method", p.Method);
  // Only method, update and permission are stored; the tool call, plan, approval, participant and
  // handoff views are not written.
  if (p.Update) out["update"] = ToJson(*p.Update);
  if (p.Permission) out["permission"] = ToJson(*p.Permission);
  return out;
}

base::Status FromJson(const Json& json, ProtocolToolCallLocation& out) {
  return base::DecodeRecord(json, "session.ProtocolToolCallLocation", out,
                          [](base::RecordReader& r, ProtocolToolCallLocation& v) {
                            r.String("path", v.Path);
                            // Line is read raw so that a null leaves it unset, and a value that is
                            // not an integer is reported through the reader's Note.
                            Json line;
                            r.Raw("line", line);
                            if (line.is_null()) return;
                            if (auto n = base::IntValue(line); n) {
                              v.Line = *n;
                            } else {
                              r.Note(n.error());
                            }
                          });
}

base::Status FromJson(const Json& json, ProtocolPlanEntry& out) {
  return base::DecodeRecord(json, "session.ProtocolPlanEntry", out,
                          [](base::RecordReader& r, ProtocolPlanEntry& v) {
                            r.String("content", v.Content);
                            r.String("status", v.Status);
                            r.String("priority", v.Priority);
                          });
}

base::Status FromJson(const Json& json, ProtocolUpdate& out) {
  return base::DecodeRecord(json, "session.ProtocolUpdate", out,
                          [](base::RecordReader& r, ProtocolUpdate& v) {
                            r.String("sessionUpdate", v.SessionUpdate);
                            // Content is kept as any JSON value, matching the writer, which writes
                            // it whenever it is not absent.
                            r.Any("content", v.Content);
                            r.String("toolCallId", v.ToolCallID);
                            r.String("title", v.Title);
                            r.String("kind", v.Kind);
                            r.String("status", v.Status);
                            r.Map("rawInput", v.RawInput);
                            r.Map("rawOutput", v.RawOutput);
                            r.List("locations", v.Locations);
                            r.List("entries", v.Entries);
                            r.Map("_meta", v.Meta);
                          });
}

base::Status FromJson(const Json& json, ProtocolToolCall& out) {
  return base::DecodeRecord(json, "session.ProtocolToolCall", out,
                          [](base::RecordReader& r, ProtocolToolCall& v) {
                            r.String("id", v.ID);
                            r.String("name", v.Name);
                            r.String("kind", v.Kind);
                            r.String("title", v.Title);
                            r.String("status", v.Status);
                            r.Map("raw_input", v.RawInput);
                            r.Map("raw_output", v.RawOutput);
                          });
}

base::Status FromJson(const Json& json, ProtocolApprovalOption& out) {
  return base::DecodeRecord(json, "session.ProtocolApprovalOption", out,
                          [](base::RecordReader& r, ProtocolApprovalOption& v) {
                            r.String("id", v.ID);
                            r.String("name", v.Name);
                            r.String("kind", v.Kind);
                          });
}

base::Status FromJson(const Json& json, ProtocolApproval& out) {
  return base::DecodeRecord(json, "session.ProtocolApproval", out,
                          [](base::RecordReader& r, ProtocolApproval& v) {
                            r.Record("tool_call", v.ToolCall);
                            r.List("options", v.Options);
                          });
}

base::Status FromJson(const Json& json, EventProtocol& out) {
  // Decoding goes into a local and out is assigned only after success, so a failed decode leaves
  // out unchanged.
  EventProtocol stored;
  auto ok = base::DecodeRecord(json, "session.protocolJSON", stored,
                             [](base::RecordReader& r, EventProtocol& v) {
                               r.String("method", v.Method);
                               // Missing update or permission keys leave those fields empty;
                               // normalisation then fills in the default method.
                               r.Optional("update", v.Update);
                               r.Optional("permission", v.Permission);
                             });
  if (!ok) return ok;
  // Views such as ToolCall, Plan and Approval exist after reading only because normalisation
  // rebuilds them here from the update and permission.
  out = NormalizeEventProtocol(std::move(stored));
  return base::Ok();
}

}  // namespace nuvrel::sdk::session
