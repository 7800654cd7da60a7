// Copies of the session records and their JSON form.

#include "sdk/session/session.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/json/record_reader.h"

namespace nuvrel::sdk::session {

namespace {

using base::Json;
using base::TrimSpace;

// Writes the map only when it is a non-empty JSON object, so null, scalar or empty maps add no
// key. Keys are sorted so the output does not depend on insertion order.
void PutSessionMap(Json& obj, std::string_view key, const base::JSONMap& map) {
  const Json& v = map.Get();
  if (v.is_object() && !v.empty()) obj[std::string(key)] = base::SortKeys(v);
}

// Always writes the key, even for a zero time, so readers can rely on time fields being present.
void PutTime(Json& obj, std::string_view key, const base::Time& t) {
  obj[std::string(key)] = t.FormatRFC3339Nano();
}

// Writes the four reference keys directly into obj, not under a nested key; Session uses this too,
// so its ref fields sit at the top level.
void PutRef(Json& obj, const SessionRef& ref) {
  base::PutString(obj, "app_name", ref.AppName);
  base::PutString(obj, "user_id", ref.UserID);
  base::PutString(obj, "session_id", ref.SessionID);
  base::PutString(obj, "workspace_key", ref.WorkspaceKey);
}

// Reads the same four keys PutRef writes, so a reference written by PutRef reads back into the
// same fields.
void ReadRef(base::RecordReader& r, SessionRef& ref) {
  r.String("app_name", ref.AppName);
  r.String("user_id", ref.UserID);
  r.String("session_id", ref.SessionID);
  r.String("workspace_key", ref.WorkspaceKey);
}

// Turns an optional message into optional JSON so Event equality can compare messages. Two absent
// messages compare equal, and an absent one never equals a present one.
std::optional<Json> MessageJson(const std::optional<model::Message>& m) {
  if (!m) return std::nullopt;
  return model::ToJson(*m);
}

}  // namespace

// Field-by-field equality. Message is the only field compared through its JSON form rather than
// directly.
bool operator==(const Event& a, const Event& b) {
  return a.ID == b.ID && a.SessionID == b.SessionID && a.Type == b.Type &&
         a.Visibility == b.Visibility && a.Time == b.Time && a.Actor == b.Actor &&
         a.Scope == b.Scope && MessageJson(a.Message) == MessageJson(b.Message) &&
         a.Notice == b.Notice && a.Lifecycle == b.Lifecycle && a.Protocol == b.Protocol &&
         a.Text == b.Text && a.Meta == b.Meta;
}

// ---------------------------------------------------------------------------
// Copies

SessionRef NormalizeSessionRef(const SessionRef& ref) {
  // Trims each of the four fields, e.g. " a " becomes "a"; nothing else is changed.
  return SessionRef{
      .AppName = TrimSpace(ref.AppName),
      .UserID = TrimSpace(ref.UserID),
      .SessionID = TrimSpace(ref.SessionID),
      .WorkspaceKey = TrimSpace(ref.WorkspaceKey),
  };
}

// Builds a copy with trimmed text. The ref part goes through NormalizeSessionRef by assigning the
// base slice, and the bindings go through their own clone helpers. Metadata and both times are
// copied unchanged.
Session CloneSession(const Session& s) {
  Session out;
  static_cast<SessionRef&>(out) = NormalizeSessionRef(s);
  out.CWD = TrimSpace(s.CWD);
  out.Title = TrimSpace(s.Title);
  out.Metadata = s.Metadata;
  out.Controller = CloneControllerBinding(s.Controller);
  out.Participants = CloneParticipantBindings(s.Participants);
  out.CreatedAt = s.CreatedAt;
  out.UpdatedAt = s.UpdatedAt;
  return out;
}

// Trims the string IDs and labels, while Kind, ContextSyncSeq and AttachedAt are copied as they
// are.
ControllerBinding CloneControllerBinding(const ControllerBinding& b) {
  return ControllerBinding{
      .Kind = b.Kind,
      .ControllerID = TrimSpace(b.ControllerID),
      .AgentName = TrimSpace(b.AgentName),
      .Label = TrimSpace(b.Label),
      .EpochID = TrimSpace(b.EpochID),
      .RemoteSessionID = TrimSpace(b.RemoteSessionID),
      .ContextSyncSeq = b.ContextSyncSeq,
      .AttachedAt = b.AttachedAt,
      .Source = TrimSpace(b.Source),
  };
}

// Kind and Role are copied untrimmed; every other string field is trimmed.
ParticipantBinding CloneParticipantBinding(const ParticipantBinding& b) {
  return ParticipantBinding{
      .ID = TrimSpace(b.ID),
      .Kind = b.Kind,
      .Role = b.Role,
      .AgentName = TrimSpace(b.AgentName),
      .Label = TrimSpace(b.Label),
      .SessionID = TrimSpace(b.SessionID),
      .Source = TrimSpace(b.Source),
      .ParentTurnID = TrimSpace(b.ParentTurnID),
      .DelegationID = TrimSpace(b.DelegationID),
      .ContextSyncSeq = b.ContextSyncSeq,
      .AttachedAt = b.AttachedAt,
      .ControllerRef = TrimSpace(b.ControllerRef),
  };
}

// Clones each binding in order, so positions in the output match the input.
std::vector<ParticipantBinding> CloneParticipantBindings(
    const std::vector<ParticipantBinding>& bindings) {
  std::vector<ParticipantBinding> out;
  out.reserve(bindings.size());
  for (const ParticipantBinding& b : bindings) out.push_back(CloneParticipantBinding(b));
  return out;
}

// Trims ID, Role and Name in place; Kind is left as it is.
void NormalizeActorRef(ActorRef& a) {
  base::TrimSpaceInPlace(a.ID);
  base::TrimSpaceInPlace(a.Role);
  base::TrimSpaceInPlace(a.Name);
}

// Visits the eight string fields through a list of pointers and trims each in place. Kind and Role
// fields of the nested refs are not in the list and stay untouched.
void NormalizeEventScope(EventScope& s) {
  for (std::string* text :
       {&s.TurnID, &s.Source, &s.Controller.ID, &s.Controller.EpochID, &s.Participant.ID,
        &s.Participant.DelegationID, &s.ACP.SessionID, &s.ACP.EventType}) {
    base::TrimSpaceInPlace(*text);
  }
}

// Copies first and then normalises the copy, so the caller's ActorRef is not changed.
ActorRef CloneActorRef(const ActorRef& a) {
  ActorRef out = a;
  NormalizeActorRef(out);
  return out;
}

// Same pattern as CloneActorRef: copy, then trim the copy in place.
EventScope CloneEventScope(const EventScope& s) {
  EventScope out = s;
  NormalizeEventScope(out);
  return out;
}

// A null pointer gives nullopt. Otherwise the top-level fields are copied as they are, except
// Actor, which is trimmed.
std::optional<Event> CloneEvent(const Event* event) {
  if (event == nullptr) return std::nullopt;
  const Event& e = *event;
  Event out{
      .ID = e.ID,
      .SessionID = e.SessionID,
      .Type = e.Type,
      .Visibility = e.Visibility,
      .Time = e.Time,
      .Actor = CloneActorRef(e.Actor),
  };
  // Each optional part is cloned only when present, so an absent part stays absent in the copy.
  if (e.Scope) out.Scope = CloneEventScope(*e.Scope);
  if (e.Message) out.Message = model::CloneMessage(*e.Message);
  if (e.Notice) {
    // The notice level is trimmed and then lowercased, e.g. " WARN " becomes "warn"; text and kind
    // are only trimmed, and meta is copied unchanged.
    out.Notice = EventNotice{.Level = base::ToLower(TrimSpace(e.Notice->Level)),
                             .Text = TrimSpace(e.Notice->Text),
                             .Kind = TrimSpace(e.Notice->Kind),
                             .Meta = e.Notice->Meta};
  }
  if (e.Lifecycle) {
    out.Lifecycle = EventLifecycle{.Status = TrimSpace(e.Lifecycle->Status),
                                   .Reason = TrimSpace(e.Lifecycle->Reason),
                                   .Meta = e.Lifecycle->Meta};
  }
  // Protocol goes through CloneEventProtocol, while Text and Meta below are copied without change.
  if (e.Protocol) out.Protocol = CloneEventProtocol(*e.Protocol);
  out.Text = e.Text;
  out.Meta = e.Meta;
  return out;
}

std::vector<Event> CloneEvents(const std::vector<Event>& events) {
  std::vector<Event> out;
  out.reserve(events.size());
  for (const Event& e : events) out.push_back(CloneEvent(e));
  return out;
}

// ---------------------------------------------------------------------------
// Shared events

namespace {

// Frees a shared event, and keeps what is derived from it beside it, in the
// handle's control block, where MemoizedTokens finds it again.
struct sharedEventDeleter {
  sharedEventDeleter() = default;
  // Made once, when the handle is; a copy starts without the estimate.
  sharedEventDeleter(const sharedEventDeleter&) {}
  // Deletes only the event. The memo fields are freed with the deleter when the control block
  // goes.
  void operator()(const Event* event) const { delete event; }

  std::atomic<std::int64_t> tokens{-1};  // -1: not estimated yet
  // Two bits for each EventFact from the lowest: worked out, and its value.
  std::atomic<std::uint32_t> facts{0};
};

}  // namespace

// The handle owns a new Event moved from the argument. Its deleter instance starts with tokens -1
// and facts 0, which gives MemoizedTokens and MemoizedFact their per-event cache.
SharedEvent ShareEvent(Event event) {
  return SharedEvent(new Event(std::move(event)), sharedEventDeleter());
}

// Takes the events by value and moves each into its own handle, so no Event is copied here.
std::vector<SharedEvent> ShareEvents(std::vector<Event> events) {
  std::vector<SharedEvent> out;
  out.reserve(events.size());
  for (Event& e : events) out.push_back(ShareEvent(std::move(e)));
  return out;
}

// Deep-copies each shared event through CloneEvent, so the results are normalised values that do
// not share state with the handles.
std::vector<Event> CloneEvents(const std::vector<SharedEvent>& events) {
  std::vector<Event> out;
  out.reserve(events.size());
  for (const SharedEvent& e : events) out.push_back(CloneEvent(*e));
  return out;
}

std::int64_t MemoizedTokens(const SharedEvent& event, std::int64_t (*estimate)(const Event&)) {
  // std::get_deleter returns null when the handle was not made by ShareEvent. Then nothing can be
  // cached and estimate runs on every call.
  auto* memo = std::get_deleter<sharedEventDeleter>(event);
  if (memo == nullptr) return estimate(*event);
  std::int64_t tokens = memo->tokens.load(std::memory_order_relaxed);
  // Negative means not yet estimated. A negative result from estimate is stored but still reads as
  // unknown, so it is computed again next time.
  if (tokens < 0) {
    // Two readers may both compute it; they store the same value.
    tokens = estimate(*event);
    // Relaxed order is enough because the cached value is a single integer and does not publish
    // any other data.
    memo->tokens.store(tokens, std::memory_order_relaxed);
  }
  return tokens;
}

bool MemoizedFact(const SharedEvent& event, EventFact fact, bool (*compute)(const Event&)) {
  auto* memo = std::get_deleter<sharedEventDeleter>(event);
  if (memo == nullptr) return compute(*event);
  // Each fact owns two bits at 2*fact: the low bit says it has been worked out, the high bit holds
  // its value. For fact 2 the shift is 4, so bits 4 and 5 are used.
  const unsigned shift = 2 * static_cast<unsigned>(fact);
  const std::uint32_t bits = memo->facts.load(std::memory_order_relaxed) >> shift;
  // Low bit set means cached; the high bit then gives the answer without calling compute.
  if ((bits & 1u) != 0) return (bits & 2u) != 0;
  // Two readers may both work it out; they set the same bits.
  const bool value = compute(*event);
  // Sets 3 (known and true) or 1 (known and false) at this fact's shift. fetch_or only adds bits,
  // so concurrent writers for other facts keep their bits.
  memo->facts.fetch_or((value ? 3u : 1u) << shift, std::memory_order_relaxed);
  return value;
}

// Returns a copy of the state JSON.
Json CloneState(const Json& state) {
  return state;
}

// ---------------------------------------------------------------------------
// JSON

Json ToJson(const SessionRef& v) {
  // An empty ref still yields an object, not null.
  Json out = Json::object();
  PutRef(out, v);
  return out;
}

Json ToJson(const ControllerBinding& v) {
  Json out = Json::object();
  base::PutString(out, "kind", v.Kind);
  base::PutString(out, "controller_id", v.ControllerID);
  base::PutString(out, "agent_name", v.AgentName);
  base::PutString(out, "label", v.Label);
  base::PutString(out, "epoch_id", v.EpochID);
  base::PutString(out, "remote_session_id", v.RemoteSessionID);
  // The sequence number goes through base::PutInt rather than the string writer.
  base::PutInt(out, "context_sync_seq", v.ContextSyncSeq);
  PutTime(out, "attached_at", v.AttachedAt);
  base::PutString(out, "source", v.Source);
  return out;
}

Json ToJson(const ParticipantBinding& v) {
  Json out = Json::object();
  base::PutString(out, "id", v.ID);
  base::PutString(out, "kind", v.Kind);
  base::PutString(out, "role", v.Role);
  base::PutString(out, "agent_name", v.AgentName);
  base::PutString(out, "label", v.Label);
  base::PutString(out, "session_id", v.SessionID);
  base::PutString(out, "source", v.Source);
  base::PutString(out, "parent_turn_id", v.ParentTurnID);
  base::PutString(out, "delegation_id", v.DelegationID);
  base::PutInt(out, "context_sync_seq", v.ContextSyncSeq);
  PutTime(out, "attached_at", v.AttachedAt);
  base::PutString(out, "controller_ref", v.ControllerRef);
  return out;
}

Json ToJson(const Session& v) {
  Json out = Json::object();
  PutRef(out, v);
  base::PutString(out, "cwd", v.CWD);
  base::PutString(out, "title", v.Title);
  PutSessionMap(out, "metadata", v.Metadata);
  // The controller is always written as a nested object. Participants are written only when the
  // list is non-empty, and then in list order.
  out["controller"] = ToJson(v.Controller);
  if (!v.Participants.empty()) {
    Json list = Json::array();
    for (const auto& p : v.Participants) list.push_back(ToJson(p));
    out["participants"] = std::move(list);
  }
  PutTime(out, "created_at", v.CreatedAt);
  PutTime(out, "updated_at", v.UpdatedAt);
  return out;
}

Json ToJson(const ActorRef& v) {
  Json out = Json::object();
  base::PutString(out, "kind", v.Kind);
  base::PutString(out, "id", v.ID);
  base::PutString(out, "role", v.Role);
  base::PutString(out, "name", v.Name);
  return out;
}

Json ToJson(const ControllerRef& v) {
  Json out = Json::object();
  base::PutString(out, "kind", v.Kind);
  base::PutString(out, "id", v.ID);
  base::PutString(out, "epoch_id", v.EpochID);
  return out;
}

Json ToJson(const ParticipantRef& v) {
  Json out = Json::object();
  base::PutString(out, "id", v.ID);
  base::PutString(out, "kind", v.Kind);
  base::PutString(out, "role", v.Role);
  base::PutString(out, "delegation_id", v.DelegationID);
  return out;
}

Json ToJson(const ACPRef& v) {
  Json out = Json::object();
  base::PutString(out, "session_id", v.SessionID);
  base::PutString(out, "event_type", v.EventType);
  return out;
}

Json ToJson(const EventScope& v) {
  Json out = Json::object();
  base::PutString(out, "turn_id", v.TurnID);
  base::PutString(out, "source", v.Source);
  out["controller"] = ToJson(v.Controller);
  out["participant"] = ToJson(v.Participant);
  out["acp"] = ToJson(v.ACP);
  return out;
}

Json ToJson(const EventNotice& v) {
  Json out = Json::object();
  base::PutString(out, "level", v.Level);
  base::PutString(out, "text", v.Text);
  base::PutString(out, "kind", v.Kind);
  PutSessionMap(out, "meta", v.Meta);
  return out;
}

Json ToJson(const EventLifecycle& v) {
  Json out = Json::object();
  base::PutString(out, "status", v.Status);
  base::PutString(out, "reason", v.Reason);
  PutSessionMap(out, "meta", v.Meta);
  return out;
}

Json ToJson(const Event& v) {
  Json out = Json::object();
  base::PutString(out, "id", v.ID);
  base::PutString(out, "session_id", v.SessionID);
  base::PutString(out, "type", v.Type);
  base::PutString(out, "visibility", v.Visibility);
  PutTime(out, "time", v.Time);
  out["actor"] = ToJson(v.Actor);
  // Scope and protocol are written only when present, and Meta goes under the "_meta" key through
  // PutSessionMap.
  if (v.Scope) out["scope"] = ToJson(*v.Scope);
  if (v.Protocol) out["protocol"] = ToJson(*v.Protocol);
  PutSessionMap(out, "_meta", v.Meta);
  return out;
}

base::Status FromJson(const Json& json, SessionRef& out) {
  // Uses ReadRef as the field reader, so the keys match what PutRef writes.
  return base::DecodeRecord(json, "session.SessionRef", out, ReadRef);
}

base::Status FromJson(const Json& json, ControllerBinding& out) {
  return base::DecodeRecord(json, "session.ControllerBinding", out,
                          [](base::RecordReader& r, ControllerBinding& v) {
                            r.String("kind", v.Kind);
                            r.String("controller_id", v.ControllerID);
                            r.String("agent_name", v.AgentName);
                            r.String("label", v.Label);
                            r.String("epoch_id", v.EpochID);
                            r.String("remote_session_id", v.RemoteSessionID);
                            r.Int("context_sync_seq", v.ContextSyncSeq);
                            r.Time("attached_at", v.AttachedAt);
                            r.String("source", v.Source);
                          });
}

base::Status FromJson(const Json& json, ParticipantBinding& out) {
  return base::DecodeRecord(json, "session.ParticipantBinding", out,
                          [](base::RecordReader& r, ParticipantBinding& v) {
                            r.String("id", v.ID);
                            r.String("kind", v.Kind);
                            r.String("role", v.Role);
                            r.String("agent_name", v.AgentName);
                            r.String("label", v.Label);
                            r.String("session_id", v.SessionID);
                            r.String("source", v.Source);
                            r.String("parent_turn_id", v.ParentTurnID);
                            r.String("delegation_id", v.DelegationID);
                            r.Int("context_sync_seq", v.ContextSyncSeq);
                            r.Time("attached_at", v.AttachedAt);
                            r.String("controller_ref", v.ControllerRef);
                          });
}

base::Status FromJson(const Json& json, Session& out) {
  // Reads the same keys as ToJson(Session). The ref fields come from the top level through
  // ReadRef, the controller is read as a nested record, and participants are read as a list.
  return base::DecodeRecord(json, "session.Session", out, [](base::RecordReader& r, Session& v) {
    ReadRef(r, v);
    r.String("cwd", v.CWD);
    r.String("title", v.Title);
    r.Map("metadata", v.Metadata);
    r.Record("controller", v.Controller);
    r.List("participants", v.Participants);
    r.Time("created_at", v.CreatedAt);
    r.Time("updated_at", v.UpdatedAt);
  });
}

base::Status FromJson(const Json& json, ActorRef& out) {
  return base::DecodeRecord(json, "session.ActorRef", out, [](base::RecordReader& r, ActorRef& v) {
    r.String("kind", v.Kind);
    r.String("id", v.ID);
    r.String("role", v.Role);
    r.String("name", v.Name);
  });
}

base::Status FromJson(const Json& json, ControllerRef& out) {
  return base::DecodeRecord(json, "session.ControllerRef", out,
                          [](base::RecordReader& r, ControllerRef& v) {
                            r.String("kind", v.Kind);
                            r.String("id", v.ID);
                            r.String("epoch_id", v.EpochID);
                          });
}

base::Status FromJson(const Json& json, ParticipantRef& out) {
  return base::DecodeRecord(json, "session.ParticipantRef", out,
                          [](base::RecordReader& r, ParticipantRef& v) {
                            r.String("id", v.ID);
                            r.String("kind", v.Kind);
                            r.String("role", v.Role);
                            r.String("delegation_id", v.DelegationID);
                          });
}

base::Status FromJson(const Json& json, ACPRef& out) {
  return base::DecodeRecord(json, "session.ACPRef", out, [](base::RecordReader& r, ACPRef& v) {
    r.String("session_id", v.SessionID);
    r.String("event_type", v.EventType);
  });
}

base::Status FromJson(const Json& json, EventScope& out) {
  return base::DecodeRecord(json, "session.EventScope", out, [](base::RecordReader& r, EventScope& v) {
    r.String("turn_id", v.TurnID);
    r.String("source", v.Source);
    // The nested refs are read as records under the same three keys ToJson(EventScope) writes.
    r.Record("controller", v.Controller);
    r.Record("participant", v.Participant);
    r.Record("acp", v.ACP);
  });
}

base::Status FromJson(const Json& json, EventNotice& out) {
  return base::DecodeRecord(json, "session.EventNotice", out,
                          [](base::RecordReader& r, EventNotice& v) {
                            r.String("level", v.Level);
                            r.String("text", v.Text);
                            r.String("kind", v.Kind);
                            r.Map("meta", v.Meta);
                          });
}

base::Status FromJson(const Json& json, EventLifecycle& out) {
  return base::DecodeRecord(json, "session.EventLifecycle", out,
                          [](base::RecordReader& r, EventLifecycle& v) {
                            r.String("status", v.Status);
                            r.String("reason", v.Reason);
                            r.Map("meta", v.Meta);
                          });
}

base::Status FromJson(const Json& json, Event& out) {
  return base::DecodeRecord(json, "session.Event", out, [](base::RecordReader& r, Event& v) {
    r.String("id", v.ID);
    r.String("session_id", v.SessionID);
    r.String("type", v.Type);
    r.String("visibility", v.Visibility);
    r.Time("time", v.Time);
    r.Record("actor", v.Actor);
    // Scope and protocol are read as optional, matching ToJson(Event), which writes them only when
    // set; Meta is read back from "_meta".
    r.Optional("scope", v.Scope);
    r.Optional("protocol", v.Protocol);
    r.Map("_meta", v.Meta);
  });
}

}  // namespace nuvrel::sdk::session
