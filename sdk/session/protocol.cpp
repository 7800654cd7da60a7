#include "sdk/session/protocol.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/json/record_reader.h"

namespace nuvrel::sdk::session {

namespace {

using base::Json;
using base::TrimSpace;

ProtocolToolCall CloneToolCall(const ProtocolToolCall& call) {
  return ProtocolToolCall{
      .ID = TrimSpace(call.ID),
      .Name = TrimSpace(call.Name),
      .Kind = TrimSpace(call.Kind),
      .Title = TrimSpace(call.Title),
      .Status = TrimSpace(call.Status),
      .RawInput = call.RawInput,
      .RawOutput = call.RawOutput,
  };
}

std::vector<ProtocolPlanEntry> ClonePlanEntries(const std::vector<ProtocolPlanEntry>& entries) {
  std::vector<ProtocolPlanEntry> out;
  out.reserve(entries.size());
  for (const ProtocolPlanEntry& e : entries) {
    out.push_back({.Content = TrimSpace(e.Content),
                   .Status = TrimSpace(e.Status),
                   .Priority = TrimSpace(e.Priority)});
  }
  return out;
}

ProtocolUpdate CloneUpdate(const ProtocolUpdate& u) {
  return ProtocolUpdate{
      .SessionUpdate = TrimSpace(u.SessionUpdate),
      .Content = u.Content,
      .ToolCallID = TrimSpace(u.ToolCallID),
      .Title = TrimSpace(u.Title),
      .Kind = TrimSpace(u.Kind),
      .Status = TrimSpace(u.Status),
      .RawInput = u.RawInput,
      .RawOutput = u.RawOutput,
      .Locations = u.Locations,
      .Entries = ClonePlanEntries(u.Entries),
      .Meta = u.Meta,
  };
}

ProtocolApproval CloneApproval(const ProtocolApproval& a) {
  ProtocolApproval out{.ToolCall = CloneToolCall(a.ToolCall), .Options = {}};
  out.Options.reserve(a.Options.size());
  for (const ProtocolApprovalOption& o : a.Options) {
    out.Options.push_back(
        {.ID = TrimSpace(o.ID), .Name = TrimSpace(o.Name), .Kind = TrimSpace(o.Kind)});
  }
  return out;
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

EventProtocol CloneEventProtocol(const EventProtocol& in) {
  EventProtocol out;
  out.Method = TrimSpace(in.Method);
  out.UpdateType = TrimSpace(in.UpdateType);
  if (in.Update) {
    out.Update = CloneUpdate(*in.Update);
  } else if (in.ToolCall) {
    const ProtocolToolCall call = CloneToolCall(*in.ToolCall);
    out.Update = ProtocolUpdate{
        .SessionUpdate = out.UpdateType.empty() ? std::string(kUpdateToolCall) : out.UpdateType,
        .ToolCallID = call.ID,
        .Title = call.Title,
        .Kind = call.Kind.empty() ? call.Name : call.Kind,
        .Status = call.Status,
        .RawInput = call.RawInput,
        .RawOutput = call.RawOutput,
    };
  } else if (in.Plan) {
    out.Update = ProtocolUpdate{
        .SessionUpdate = out.UpdateType.empty() ? std::string(kUpdatePlan) : out.UpdateType,
        .Entries = ClonePlanEntries(in.Plan->Entries),
    };
  }

  // Views come only from the update: those of the input are never copied.
  if (out.Update) {
    // Made just above from trimmed fields: nothing left to trim.
    ProtocolUpdate update = std::move(*out.Update);
    if (update.SessionUpdate.empty()) update.SessionUpdate = out.UpdateType;
    out.UpdateType = TrimSpace(update.SessionUpdate);
    if (update.SessionUpdate == kUpdatePlan) {
      out.Plan = ProtocolPlan{.Entries = ClonePlanEntries(update.Entries)};
    } else if (update.SessionUpdate == kUpdateToolCall ||
               update.SessionUpdate == kUpdateToolCallUpdate) {
      std::string kind = TrimSpace(update.Kind);
      std::string title = TrimSpace(update.Title);
      out.ToolCall = ProtocolToolCall{
          .ID = TrimSpace(update.ToolCallID),
          .Name = kind.empty() ? title : kind,
          .Kind = kind,
          .Title = title,
          .Status = TrimSpace(update.Status),
          .RawInput = update.RawInput,
          .RawOutput = update.RawOutput,
      };
    }
    out.Update = std::move(update);
  }

  if (in.Permission) {
    out.Permission = CloneApproval(*in.Permission);
  } else if (in.Approval) {
    out.Permission = CloneApproval(*in.Approval);
  }
  out.Approval = out.Permission;

  if (out.Method.empty()) {
    out.Method = out.Permission ? kMethodRequestPermission : kMethodSessionUpdate;
  }
  if (in.Participant) {
    out.Participant = ProtocolParticipant{.Action = TrimSpace(in.Participant->Action)};
    if (!out.Update) {
      out.Method = kMethodParticipant;
      out.Update = ProtocolUpdate{.SessionUpdate = out.Participant->Action};
    }
  }
  if (in.Handoff) {
    out.Handoff = ProtocolHandoff{.Phase = TrimSpace(in.Handoff->Phase)};
    if (!out.Update) {
      out.Method = kMethodHandoff;
      out.Update = ProtocolUpdate{.SessionUpdate = out.Handoff->Phase};
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// JSON

Json ToJson(const ProtocolToolCallLocation& v) {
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
  if (p.Update) out["update"] = ToJson(*p.Update);
  if (p.Permission) out["permission"] = ToJson(*p.Permission);
  return out;
}

base::Status FromJson(const Json& json, ProtocolToolCallLocation& out) {
  return base::DecodeRecord(json, "session.ProtocolToolCallLocation", out,
                          [](base::RecordReader& r, ProtocolToolCallLocation& v) {
                            r.String("path", v.Path);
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
  EventProtocol stored;
  auto ok = base::DecodeRecord(json, "session.protocolJSON", stored,
                             [](base::RecordReader& r, EventProtocol& v) {
                               r.String("method", v.Method);
                               r.Optional("update", v.Update);
                               r.Optional("permission", v.Permission);
                             });
  if (!ok) return ok;
  out = CloneEventProtocol(stored);
  return base::Ok();
}

}  // namespace nuvrel::sdk::session
