#pragma once
// The session service: the one way every engine reads and changes sessions,
// with its request and result records, sentinel errors and the event filter
// behind Events.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "base/time/time.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::session {

// AppendEvent was given no event: "sdk/session: invalid event".
extern const base::Error ErrInvalidEvent;
// A reference without a session id, or a start request without the application
// name or user id: "sdk/session: invalid session".
extern const base::Error ErrInvalidSession;
// No such session, or one that differs from the reference's non-empty
// application name, user id or workspace key: "sdk/session: session not found".
extern const base::Error ErrSessionNotFound;

// ---------------------------------------------------------------------------
// Requests and results

struct WorkspaceRef {
  std::string Key{};
  std::string CWD{};

  friend bool operator==(const WorkspaceRef&, const WorkspaceRef&) = default;
};

struct StartSessionRequest {
  std::string AppName{};  // required
  std::string UserID{};   // required
  WorkspaceRef Workspace{};
  std::string PreferredSessionID{};  // empty: a new id
  std::string Title{};               // of a new session
  base::JSONMap Metadata{};          // of a new session

  friend bool operator==(const StartSessionRequest&, const StartSessionRequest&) = default;
};

struct LoadSessionRequest {
  session::SessionRef SessionRef{};
  std::int64_t Limit = 0;         // the most recent events wanted; <= 0 means all
  bool IncludeTransient = false;  // every stored event, not only canonical history

  friend bool operator==(const LoadSessionRequest&, const LoadSessionRequest&) = default;
};

struct EventsRequest {
  session::SessionRef SessionRef{};
  std::int64_t Limit = 0;
  bool IncludeTransient = false;

  friend bool operator==(const EventsRequest&, const EventsRequest&) = default;
};

struct LoadedSession {
  session::Session Session{};
  std::vector<Event> Events{};
  base::JSONMap State{};

  friend bool operator==(const LoadedSession&, const LoadedSession&) = default;
};

struct AppendEventRequest {
  session::SessionRef SessionRef{};
  std::optional<session::Event> Event{};  // absent: ErrInvalidEvent

  friend bool operator==(const AppendEventRequest&, const AppendEventRequest&) = default;
};

struct ListSessionsRequest {
  std::string AppName{};
  std::string UserID{};
  std::string WorkspaceKey{};
  std::string Cursor{};    // not read: every session comes in one page
  std::int64_t Limit = 0;  // <= 0: no limit

  friend bool operator==(const ListSessionsRequest&, const ListSessionsRequest&) = default;
};

// The key of a session's metadata that names the session whose sub-agent
// started it; a session a user started has none.
inline constexpr char kMetadataParentSessionID[] = "parent_session_id";

struct SessionSummary : SessionRef {
  std::string CWD{};
  std::string Title{};
  base::Time UpdatedAt{};
  std::string ParentSessionID{};  // the metadata's kMetadataParentSessionID

  const SessionRef& Ref() const { return *this; }

  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

struct SessionList {
  std::vector<SessionSummary> Sessions{};
  std::string NextCursor{};  // always empty

  friend bool operator==(const SessionList&, const SessionList&) = default;
};

struct BindControllerRequest {
  session::SessionRef SessionRef{};
  ControllerBinding Binding{};

  friend bool operator==(const BindControllerRequest&, const BindControllerRequest&) = default;
};

struct PutParticipantRequest {
  session::SessionRef SessionRef{};
  ParticipantBinding Binding{};

  friend bool operator==(const PutParticipantRequest&, const PutParticipantRequest&) = default;
};

struct RemoveParticipantRequest {
  session::SessionRef SessionRef{};
  std::string ParticipantID{};

  friend bool operator==(const RemoveParticipantRequest&,
                         const RemoveParticipantRequest&) = default;
};

// Given a copy of the state map (an object), returns the new state (null for
// an empty one) or an error that leaves the state as it was.
using StateUpdateFunc = std::function<base::Result<base::Json>(const base::Json& state)>;

// ---------------------------------------------------------------------------
// The service

// Every operation normalises its reference first, and every record it returns
// is a copy the caller may keep and change. Operations may be called from any
// number of threads; each runs whole under the implementation's lock.
class Service {
 public:
  virtual ~Service() = default;

  // Canonicalises and completes the event (id, session id, time, type,
  // visibility) and appends it unless it is transient. Returns the completed copy.
  virtual base::Result<Event> AppendEvent(const base::Context& ctx,
                                          const AppendEventRequest& request) = 0;
  virtual base::Result<session::Session> BindController(const base::Context& ctx,
                                                        const BindControllerRequest& request) = 0;
  // The stored events through FilterEvents.
  virtual base::Result<std::vector<Event>> Events(const base::Context& ctx,
                                                  const EventsRequest& request) = 0;
  // Sessions matching the request's non-empty names, newest update first.
  virtual base::Result<SessionList> ListSessions(const base::Context& ctx,
                                                 const ListSessionsRequest& request) = 0;
  // Session, then Events, then SnapshotState; the first failure alone.
  virtual base::Result<LoadedSession> LoadSession(const base::Context& ctx,
                                                  const LoadSessionRequest& request) = 0;
  // Replaces the first participant with the binding's non-empty id, else appends.
  virtual base::Result<session::Session> PutParticipant(const base::Context& ctx,
                                                        const PutParticipantRequest& request) = 0;
  // Removes every participant with the trimmed id; a blank id changes nothing.
  virtual base::Result<session::Session> RemoveParticipant(
      const base::Context& ctx, const RemoveParticipantRequest& request) = 0;
  // The state becomes a copy of `state` (an empty map for null).
  virtual base::Status ReplaceState(const base::Context& ctx, const SessionRef& ref,
                                    const base::Json& state) = 0;
  virtual base::Result<session::Session> Session(const base::Context& ctx,
                                                 const SessionRef& ref) = 0;
  // A copy of the state map; an empty map when there is none.
  virtual base::Result<base::Json> SnapshotState(const base::Context& ctx,
                                                 const SessionRef& ref) = 0;
  // Opens the session with the preferred id in the request's workspace, or
  // creates one (with a new id when none is preferred).
  virtual base::Result<session::Session> StartSession(const base::Context& ctx,
                                                      const StartSessionRequest& request) = 0;
  // An atomic read-modify-write of the state. `fn` runs under the service's
  // lock and must not call the service. Without `fn` nothing happens.
  virtual base::Status UpdateState(const base::Context& ctx, const SessionRef& ref,
                                   const StateUpdateFunc& fn) = 0;
};

// Optional capability of a Service (found with dynamic_pointer_cast): the
// stored events themselves, shared read-only, for readers that change none of
// them and should not pay for copies.
class SharedEventReader {
 public:
  virtual ~SharedEventReader() = default;
  // The events Events would return, as shared handles.
  virtual base::Result<std::vector<SharedEvent>> SharedEvents(const base::Context& ctx,
                                                              const EventsRequest& request) = 0;
  // The stored event with this id, for a reader that would otherwise keep a
  // copy of an event it has just seen stored; none when it is not among the
  // newest few (or the service cannot tell cheaply).
  virtual SharedEvent SharedEventByID(const base::Context& /*ctx*/, const SessionRef& /*ref*/,
                                      std::string_view /*event_id*/) {
    return nullptr;
  }
};

// The events of `service` as shared handles: its own when it is a
// SharedEventReader, else the copies Events returns.
base::Result<std::vector<SharedEvent>> ReadSharedEvents(Service& service, const base::Context& ctx,
                                                        const EventsRequest& request);

// Copies of the events to return: without `include_transient` only canonical
// history; with a limit of at least 1, only the last `limit`.
std::vector<Event> FilterEvents(const std::vector<Event>& events, std::int64_t limit,
                                bool include_transient);
// The same selection of shared events, without copying them.
std::vector<SharedEvent> FilterEvents(const std::vector<SharedEvent>& events, std::int64_t limit,
                                      bool include_transient);

// Copies with the reference fields, CWD and Title trimmed.
std::vector<SessionSummary> CloneSessionSummaries(const std::vector<SessionSummary>& summaries);

// ---------------------------------------------------------------------------
// JSON form (these records travel in memory; the keys are for whoever logs or
// forwards them). References and "updated_at" are always written.

base::Json ToJson(const WorkspaceRef& v);
base::Json ToJson(const StartSessionRequest& v);
base::Json ToJson(const LoadSessionRequest& v);
base::Json ToJson(const EventsRequest& v);
base::Json ToJson(const LoadedSession& v);
base::Json ToJson(const AppendEventRequest& v);
base::Json ToJson(const ListSessionsRequest& v);
base::Json ToJson(const SessionSummary& v);
base::Json ToJson(const SessionList& v);
base::Json ToJson(const BindControllerRequest& v);
base::Json ToJson(const PutParticipantRequest& v);
base::Json ToJson(const RemoveParticipantRequest& v);

base::Status FromJson(const base::Json& json, WorkspaceRef& out);
base::Status FromJson(const base::Json& json, StartSessionRequest& out);
base::Status FromJson(const base::Json& json, LoadSessionRequest& out);
base::Status FromJson(const base::Json& json, EventsRequest& out);
base::Status FromJson(const base::Json& json, LoadedSession& out);
base::Status FromJson(const base::Json& json, AppendEventRequest& out);
base::Status FromJson(const base::Json& json, ListSessionsRequest& out);
base::Status FromJson(const base::Json& json, SessionSummary& out);
base::Status FromJson(const base::Json& json, SessionList& out);
base::Status FromJson(const base::Json& json, BindControllerRequest& out);
base::Status FromJson(const base::Json& json, PutParticipantRequest& out);
base::Status FromJson(const base::Json& json, RemoveParticipantRequest& out);

}  // namespace nuvrel::sdk::session
