/*
 * Holds the helpers shared by Service implementations and the JSON form of the service's request
 * and result records. Event reads go through selectEvents, which picks pointers in stored order
 * and is then either copied event by event or copied as shared handles. ReadSharedEvents prefers a
 * service's own shared reader and otherwise wraps the copies that Events returns. Writers build
 * objects key by key in a fixed order, and every reader goes through base::DecodeRecord with a
 * lambda that names each field for a RecordReader.
 */
#include "sdk/session/service.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/json/record_reader.h"

namespace nuvrel::sdk::session {


// These error objects are defined once here, so every implementation returns the same ones.
const base::Error ErrInvalidEvent = base::Error::New("sdk/session: invalid event");
const base::Error ErrInvalidSession = base::Error::New("sdk/session: invalid session");
const base::Error ErrSessionNotFound = base::Error::New("sdk/session: session not found");

namespace {

using base::Json;
using base::TrimSpace;

// The map is written only when it holds a non-empty object; null, an empty object or a non-object
// value leaves the key out. SortKeys makes the output independent of insertion order.
void PutServiceMap(Json& obj, std::string_view key, const base::JSONMap& map) {
  const Json& v = map.Get();
  if (v.is_object() && !v.empty()) obj[std::string(key)] = base::SortKeys(v);
}

// An empty vector writes no key at all rather than []. Each item goes through the ToJson overload
// for T, so one must be visible here; SessionSummary and Event are the types used.
template <typename T>
void PutList(Json& obj, std::string_view key, const std::vector<T>& items) {
  if (items.empty()) return;
  Json list = Json::array();
  for (const T& item : items) list.push_back(ToJson(item));
  obj[std::string(key)] = std::move(list);
}

}  // namespace

namespace {

// The events a read returns: without `include_transient` only canonical
// history; with a limit of at least 1, only the last `limit`.
template <typename T, typename Read>
std::vector<const T*> selectEvents(const std::vector<T>& events, std::int64_t limit,
                                   bool include_transient, Read read) {
  // These pointers point into `events` and stay valid only while the caller's vector is unchanged;
  // both FilterEvents overloads copy out before returning.
  std::vector<const T*> kept;
  for (const T& e : events) {
    // `read` turns an element into an Event pointer, so the same filter serves plain events and
    // shared handles.
    if (include_transient || IsCanonicalHistoryEvent(read(e))) kept.push_back(&e);
  }
  // Filtering runs before the limit, so the limit counts only kept events. For example, with 5
  // kept and a limit of 2, the first 3 are erased and the last 2 stay in stored order. A limit of
  // 0 or less, or one at or above the kept count, keeps everything. The cast is reached only when
  // limit >= 1, so it never wraps.
  if (limit >= 1 && static_cast<std::uint64_t>(limit) < kept.size()) {
    kept.erase(kept.begin(), kept.end() - limit);
  }
  return kept;
}

}  // namespace

// Each selected event is copied through CloneEvent, so the caller gets records it may change
// without touching the stored ones.
std::vector<Event> FilterEvents(const std::vector<Event>& events, std::int64_t limit,
                                bool include_transient) {
  std::vector<Event> out;
  for (const Event* e :
       selectEvents(events, limit, include_transient, [](const Event& e) { return &e; })) {
    out.push_back(CloneEvent(*e));
  }
  return out;
}

// Only the handles are copied here; the events themselves stay shared with the store.
std::vector<SharedEvent> FilterEvents(const std::vector<SharedEvent>& events, std::int64_t limit,
                                      bool include_transient) {
  std::vector<SharedEvent> out;
  for (const SharedEvent* e : selectEvents(events, limit, include_transient,
                                           [](const SharedEvent& e) { return e.get(); })) {
    out.push_back(*e);
  }
  return out;
}

// The dynamic_cast finds out whether the service also implements SharedEventReader. If it does,
// its handles come back without copies; otherwise Events' copies are wrapped by ShareEvents. An
// error from Events is passed through unchanged.
base::Result<std::vector<SharedEvent>> ReadSharedEvents(Service& service, const base::Context& ctx,
                                                        const EventsRequest& request) {
  if (auto* shared = dynamic_cast<SharedEventReader*>(&service)) {
    return shared->SharedEvents(ctx, request);
  }
  auto events = service.Events(ctx, request);
  if (!events) return std::unexpected(events.error());
  return ShareEvents(std::move(*events));
}

// Each copy is built field by field, so a field added to SessionSummary must be added here too, or
// it is dropped. UpdatedAt is copied without change.
std::vector<SessionSummary> CloneSessionSummaries(const std::vector<SessionSummary>& summaries) {
  std::vector<SessionSummary> out;
  out.reserve(summaries.size());
  for (const SessionSummary& s : summaries) {
    SessionSummary copy;
    // Assigning through the base reference replaces only the SessionRef part with its normalised
    // form.
    static_cast<SessionRef&>(copy) = NormalizeSessionRef(s);
    copy.CWD = TrimSpace(s.CWD);
    copy.Title = TrimSpace(s.Title);
    copy.UpdatedAt = s.UpdatedAt;
    copy.ParentSessionID = TrimSpace(s.ParentSessionID);
    out.push_back(std::move(copy));
  }
  return out;
}

// ---------------------------------------------------------------------------
// JSON

Json ToJson(const WorkspaceRef& v) {
  Json out = Json::object();
  base::PutString(out, "key", v.Key);
  base::PutString(out, "cwd", v.CWD);
  return out;
}

Json ToJson(const StartSessionRequest& v) {
  Json out = Json::object();
  base::PutString(out, "app_name", v.AppName);
  base::PutString(out, "user_id", v.UserID);
  // The workspace is always written as an object, even when both of its fields are empty.
  out["workspace"] = ToJson(v.Workspace);
  base::PutString(out, "preferred_session_id", v.PreferredSessionID);
  base::PutString(out, "title", v.Title);
  PutServiceMap(out, "metadata", v.Metadata);
  return out;
}

Json ToJson(const LoadSessionRequest& v) {
  Json out = Json::object();
  out["session_ref"] = ToJson(v.SessionRef);
  base::PutInt(out, "limit", v.Limit);
  base::PutBool(out, "include_transient", v.IncludeTransient);
  return out;
}

Json ToJson(const EventsRequest& v) {
  Json out = Json::object();
  out["session_ref"] = ToJson(v.SessionRef);
  base::PutInt(out, "limit", v.Limit);
  base::PutBool(out, "include_transient", v.IncludeTransient);
  return out;
}

Json ToJson(const LoadedSession& v) {
  Json out = Json::object();
  out["session"] = ToJson(v.Session);
  PutList(out, "events", v.Events);
  PutServiceMap(out, "state", v.State);
  return out;
}

Json ToJson(const AppendEventRequest& v) {
  Json out = Json::object();
  out["session_ref"] = ToJson(v.SessionRef);
  // An absent event writes no "event" key, and the reader's Optional turns that absence back into
  // an empty optional.
  if (v.Event) out["event"] = ToJson(*v.Event);
  return out;
}

Json ToJson(const ListSessionsRequest& v) {
  Json out = Json::object();
  base::PutString(out, "app_name", v.AppName);
  base::PutString(out, "user_id", v.UserID);
  base::PutString(out, "workspace_key", v.WorkspaceKey);
  base::PutString(out, "cursor", v.Cursor);
  base::PutInt(out, "limit", v.Limit);
  return out;
}

Json ToJson(const SessionSummary& v) {
  // This starts from the reference's own object, so the reference keys sit at the top level and
  // come before the summary's own keys.
  Json out = ToJson(static_cast<const SessionRef&>(v));
  base::PutString(out, "cwd", v.CWD);
  base::PutString(out, "title", v.Title);
  // This is written even for a zero time, in RFC 3339 form with nanoseconds.
  out["updated_at"] = v.UpdatedAt.FormatRFC3339Nano();
  base::PutString(out, "parent_session_id", v.ParentSessionID);
  return out;
}

Json ToJson(const SessionList& v) {
  Json out = Json::object();
  PutList(out, "sessions", v.Sessions);
  base::PutString(out, "next_cursor", v.NextCursor);
  return out;
}

Json ToJson(const BindControllerRequest& v) {
  Json out = Json::object();
  out["session_ref"] = ToJson(v.SessionRef);
  // BindControllerRequest and PutParticipantRequest share the key "binding" but hold different
  // binding types.
  out["binding"] = ToJson(v.Binding);
  return out;
}

Json ToJson(const PutParticipantRequest& v) {
  Json out = Json::object();
  out["session_ref"] = ToJson(v.SessionRef);
  out["binding"] = ToJson(v.Binding);
  return out;
}

Json ToJson(const RemoveParticipantRequest& v) {
  Json out = Json::object();
  out["session_ref"] = ToJson(v.SessionRef);
  base::PutString(out, "participant_id", v.ParticipantID);
  return out;
}

// Each decoder passes DecodeRecord the record's qualified name and a lambda that reads one field
// per call into `v`.
base::Status FromJson(const Json& json, WorkspaceRef& out) {
  return base::DecodeRecord(json, "session.WorkspaceRef", out,
                          [](base::RecordReader& r, WorkspaceRef& v) {
                            r.String("key", v.Key);
                            r.String("cwd", v.CWD);
                          });
}

base::Status FromJson(const Json& json, StartSessionRequest& out) {
  return base::DecodeRecord(json, "session.StartSessionRequest", out,
                          [](base::RecordReader& r, StartSessionRequest& v) {
                            r.String("app_name", v.AppName);
                            r.String("user_id", v.UserID);
                            r.Record("workspace", v.Workspace);
                            r.String("preferred_session_id", v.PreferredSessionID);
                            r.String("title", v.Title);
                            r.Map("metadata", v.Metadata);
                          });
}

base::Status FromJson(const Json& json, LoadSessionRequest& out) {
  return base::DecodeRecord(json, "session.LoadSessionRequest", out,
                          [](base::RecordReader& r, LoadSessionRequest& v) {
                            r.Record("session_ref", v.SessionRef);
                            r.Int("limit", v.Limit);
                            r.Bool("include_transient", v.IncludeTransient);
                          });
}

base::Status FromJson(const Json& json, EventsRequest& out) {
  return base::DecodeRecord(json, "session.EventsRequest", out,
                          [](base::RecordReader& r, EventsRequest& v) {
                            r.Record("session_ref", v.SessionRef);
                            r.Int("limit", v.Limit);
                            r.Bool("include_transient", v.IncludeTransient);
                          });
}

base::Status FromJson(const Json& json, LoadedSession& out) {
  return base::DecodeRecord(json, "session.LoadedSession", out,
                          [](base::RecordReader& r, LoadedSession& v) {
                            r.Record("session", v.Session);
                            r.List("events", v.Events);
                            r.Map("state", v.State);
                          });
}

base::Status FromJson(const Json& json, AppendEventRequest& out) {
  return base::DecodeRecord(json, "session.AppendEventRequest", out,
                          [](base::RecordReader& r, AppendEventRequest& v) {
                            r.Record("session_ref", v.SessionRef);
                            // A missing "event" leaves the optional empty, and AppendEvent then
                            // fails with ErrInvalidEvent.
                            r.Optional("event", v.Event);
                          });
}

base::Status FromJson(const Json& json, ListSessionsRequest& out) {
  return base::DecodeRecord(json, "session.ListSessionsRequest", out,
                          [](base::RecordReader& r, ListSessionsRequest& v) {
                            r.String("app_name", v.AppName);
                            r.String("user_id", v.UserID);
                            r.String("workspace_key", v.WorkspaceKey);
                            r.String("cursor", v.Cursor);
                            r.Int("limit", v.Limit);
                          });
}

// The reference's fields are read one by one at the top level rather than as a nested record, to
// match ToJson, which extends the reference's object in place.
base::Status FromJson(const Json& json, SessionSummary& out) {
  return base::DecodeRecord(json, "session.SessionSummary", out,
                          [](base::RecordReader& r, SessionSummary& v) {
                            r.String("app_name", v.AppName);
                            r.String("user_id", v.UserID);
                            r.String("session_id", v.SessionID);
                            r.String("workspace_key", v.WorkspaceKey);
                            r.String("cwd", v.CWD);
                            r.String("title", v.Title);
                            // "updated_at" is read as a time, the counterpart of the RFC 3339 text
                            // ToJson writes.
                            r.Time("updated_at", v.UpdatedAt);
                            r.String("parent_session_id", v.ParentSessionID);
                          });
}

base::Status FromJson(const Json& json, SessionList& out) {
  return base::DecodeRecord(json, "session.SessionList", out,
                          [](base::RecordReader& r, SessionList& v) {
                            r.List("sessions", v.Sessions);
                            r.String("next_cursor", v.NextCursor);
                          });
}

base::Status FromJson(const Json& json, BindControllerRequest& out) {
  return base::DecodeRecord(json, "session.BindControllerRequest", out,
                          [](base::RecordReader& r, BindControllerRequest& v) {
                            r.Record("session_ref", v.SessionRef);
                            r.Record("binding", v.Binding);
                          });
}

base::Status FromJson(const Json& json, PutParticipantRequest& out) {
  return base::DecodeRecord(json, "session.PutParticipantRequest", out,
                          [](base::RecordReader& r, PutParticipantRequest& v) {
                            r.Record("session_ref", v.SessionRef);
                            r.Record("binding", v.Binding);
                          });
}

base::Status FromJson(const Json& json, RemoveParticipantRequest& out) {
  return base::DecodeRecord(json, "session.RemoveParticipantRequest", out,
                          [](base::RecordReader& r, RemoveParticipantRequest& v) {
                            r.Record("session_ref", v.SessionRef);
                            r.String("participant_id", v.ParticipantID);
                          });
}

}  // namespace nuvrel::sdk::session
