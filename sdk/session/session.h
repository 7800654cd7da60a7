#pragma once
// The vocabulary of a conversation's log: the key and header of a session, the
// bindings of its controller and side participants, the event record, and the
// pure functions every engine uses on events (typing, text and notice views,
// canonicalisation, visibility predicates) and on records crossing package
// boundaries (the clone functions).
//
// Only an event's type, visibility, protocol payload and `_meta` are stored;
// its message, notice, lifecycle and text live in memory only and readers
// rebuild what they need from the stored form.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/box/box.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "base/time/time.h"
#include "sdk/model/message.h"
#include "sdk/session/protocol.h"

namespace nuvrel::sdk::session {

// ---------------------------------------------------------------------------
// Named text types and the values the system gives them

using EventType = std::string;
inline constexpr char kEventTypeUser[] = "user";
inline constexpr char kEventTypeAssistant[] = "assistant";
inline constexpr char kEventTypeToolCall[] = "tool_call";
inline constexpr char kEventTypeToolResult[] = "tool_result";
inline constexpr char kEventTypePlan[] = "plan";
inline constexpr char kEventTypeNotice[] = "notice";
inline constexpr char kEventTypeLifecycle[] = "lifecycle";
inline constexpr char kEventTypeHandoff[] = "handoff";
inline constexpr char kEventTypeParticipant[] = "participant";
inline constexpr char kEventTypeCompact[] = "compact";
inline constexpr char kEventTypeSystem[] = "system";
inline constexpr char kEventTypeCustom[] = "custom";

// Who sees an event and whether it is stored; empty or unknown means canonical.
using Visibility = std::string;
inline constexpr char kVisibilityCanonical[] = "canonical";
// Streamed chunks and progress shown to the user only; never stored.
inline constexpr char kVisibilityUIOnly[] = "ui_only";
// Synthetic prompt events seen by the agent; never stored.
inline constexpr char kVisibilityOverlay[] = "overlay";
// Stored, but neither history nor prompt.
inline constexpr char kVisibilityMirror[] = "mirror";

// Empty means kernel.
using ControllerKind = std::string;
inline constexpr char kControllerKernel[] = "kernel";
inline constexpr char kControllerACP[] = "acp";

using ParticipantRole = std::string;
inline constexpr char kParticipantSidecar[] = "sidecar";
inline constexpr char kParticipantDelegated[] = "delegated";

// Free text ("acp", "subagent").
using ParticipantKind = std::string;
// Free text ("user", "system", "controller", "participant").
using ActorKind = std::string;

// ---------------------------------------------------------------------------
// Sessions

struct SessionRef {
  std::string AppName{};
  std::string UserID{};
  std::string SessionID{};
  std::string WorkspaceKey{};

  friend bool operator==(const SessionRef&, const SessionRef&) = default;
};

struct ControllerBinding {
  ControllerKind Kind{};
  std::string ControllerID{};
  std::string AgentName{};
  std::string Label{};
  std::string EpochID{};
  std::string RemoteSessionID{};
  std::int64_t ContextSyncSeq = 0;  // never lowered by a turn
  base::Time AttachedAt{};
  std::string Source{};

  friend bool operator==(const ControllerBinding&, const ControllerBinding&) = default;
};

struct ParticipantBinding {
  std::string ID{};  // unique within the session
  ParticipantKind Kind{};
  ParticipantRole Role{};
  std::string AgentName{};
  std::string Label{};
  std::string SessionID{};  // the participant's own session id
  std::string Source{};
  std::string ParentTurnID{};
  std::string DelegationID{};
  std::int64_t ContextSyncSeq = 0;
  base::Time AttachedAt{};
  std::string ControllerRef{};

  friend bool operator==(const ParticipantBinding&, const ParticipantBinding&) = default;
};

// The session header; its reference fields sit at the top level of its JSON.
struct Session : SessionRef {
  std::string CWD{};
  std::string Title{};
  base::JSONMap Metadata{};
  ControllerBinding Controller{};
  std::vector<ParticipantBinding> Participants{};  // in attach order
  base::Time CreatedAt{};
  base::Time UpdatedAt{};

  const SessionRef& Ref() const { return *this; }

  friend bool operator==(const Session&, const Session&) = default;
};

// ---------------------------------------------------------------------------
// Events

struct ActorRef {
  ActorKind Kind{};
  std::string ID{};
  std::string Role{};
  std::string Name{};

  friend bool operator==(const ActorRef&, const ActorRef&) = default;
};

struct ControllerRef {
  ControllerKind Kind{};
  std::string ID{};
  std::string EpochID{};

  friend bool operator==(const ControllerRef&, const ControllerRef&) = default;
};

struct ParticipantRef {
  std::string ID{};
  ParticipantKind Kind{};
  ParticipantRole Role{};
  std::string DelegationID{};

  friend bool operator==(const ParticipantRef&, const ParticipantRef&) = default;
};

struct ACPRef {
  std::string SessionID{};
  std::string EventType{};

  friend bool operator==(const ACPRef&, const ACPRef&) = default;
};

// Turn, source, controller, participant and remote origin of an event.
struct EventScope {
  std::string TurnID{};
  std::string Source{};  // "control_plane", "handoff", "tool_result", "agent_spawn", ...
  ControllerRef Controller{};
  ParticipantRef Participant{};
  ACPRef ACP{};

  friend bool operator==(const EventScope&, const EventScope&) = default;
};

struct EventNotice {
  std::string Level{};
  std::string Text{};
  std::string Kind{};
  base::JSONMap Meta{};

  friend bool operator==(const EventNotice&, const EventNotice&) = default;
};

struct EventLifecycle {
  std::string Status{};
  std::string Reason{};
  base::JSONMap Meta{};

  friend bool operator==(const EventLifecycle&, const EventLifecycle&) = default;
};

struct Event {
  std::string ID{};         // the store gives "event-<n>" when empty
  std::string SessionID{};  // the store sets it
  EventType Type{};
  session::Visibility Visibility{};
  base::Time Time{};  // the store fills the current time when zero
  ActorRef Actor{};
  base::Box<EventScope> Scope{};
  base::Box<model::Message> Message{};        // memory only
  base::Box<EventNotice> Notice{};            // memory only
  base::Box<EventLifecycle> Lifecycle{};      // memory only
  base::Box<EventProtocol> Protocol{};        // the stored form of the content
  std::string Text{};                         // memory only
  base::JSONMap Meta{};                       // "_meta"

  // Messages compare by their JSON form.
  friend bool operator==(const Event& a, const Event& b);
};

// ---------------------------------------------------------------------------
// Event views and predicates (an absent event is null)

// The event's type: Type when set, else derived from its notice, lifecycle,
// protocol payload or message; "custom" when nothing applies.
EventType EventTypeOf(const Event* event);
inline EventType EventTypeOf(const Event& event) {
  return EventTypeOf(&event);
}

// The first non-empty of: the message's text, Text, the notice view's text,
// the text inside the protocol update's content.
std::string EventText(const Event* event);
inline std::string EventText(const Event& event) {
  return EventText(&event);
}

// The notice the event carries: its Notice view, or "notice_level" and
// "notice_text" in `_meta`, or a "warn:"/"note:" system message.
std::optional<EventNotice> NoticeOf(const Event* event);
inline std::optional<EventNotice> NoticeOf(const Event& event) {
  return NoticeOf(&event);
}
// A system message whose text starts with "warn:" or "note:" (any case).
std::optional<EventNotice> MessageNotice(const model::Message& message);

// The copy the session store keeps: cloned, typed, its text carried in the
// update's content and its reasoning in `_meta`, so that both survive storage.
std::optional<Event> CanonicalizeEvent(const Event* event);
inline Event CanonicalizeEvent(const Event& event) {
  return *CanonicalizeEvent(&event);
}

// Not stored: absent, "ui_only", "overlay", or a notice.
bool IsTransient(const Event* event);
// Stored and part of the conversation (not "mirror").
bool IsCanonicalHistoryEvent(const Event* event);
// Seen by an agent: not "ui_only", not "mirror", not a notice ("overlay" is).
bool IsInvocationVisibleEvent(const Event* event);
// Canonical history typed "user" or "assistant".
bool IsSharedDialogueEvent(const Event* event);
// Seen by the main agent: its own events, and only the shared dialogue of side
// participants (never a delegated or spawned participant's events).
bool IsMainInvocationVisibleEvent(const Event* event);
inline bool IsTransient(const Event& e) {
  return IsTransient(&e);
}
inline bool IsCanonicalHistoryEvent(const Event& e) {
  return IsCanonicalHistoryEvent(&e);
}
inline bool IsInvocationVisibleEvent(const Event& e) {
  return IsInvocationVisibleEvent(&e);
}
inline bool IsSharedDialogueEvent(const Event& e) {
  return IsSharedDialogueEvent(&e);
}
inline bool IsMainInvocationVisibleEvent(const Event& e) {
  return IsMainInvocationVisibleEvent(&e);
}

// ---------------------------------------------------------------------------
// Copies: plain text fields trimmed, named kinds kept as they are.

SessionRef NormalizeSessionRef(const SessionRef& ref);
Session CloneSession(const Session& session);
ControllerBinding CloneControllerBinding(const ControllerBinding& binding);
ParticipantBinding CloneParticipantBinding(const ParticipantBinding& binding);
std::vector<ParticipantBinding> CloneParticipantBindings(
    const std::vector<ParticipantBinding>& bindings);
ActorRef CloneActorRef(const ActorRef& actor);
EventScope CloneEventScope(const EventScope& scope);
// The same, made where the record stands.
void NormalizeActorRef(ActorRef& actor);
void NormalizeEventScope(EventScope& scope);
// Copies every field unchanged except the nested records, which are
// normalised: notice and lifecycle texts trimmed, the protocol payload by
// CloneEventProtocol, the message deep-copied. Derives no type and no text.
std::optional<Event> CloneEvent(const Event* event);
inline Event CloneEvent(const Event& event) {
  return *CloneEvent(&event);
}
std::vector<Event> CloneEvents(const std::vector<Event>& events);

// ---------------------------------------------------------------------------
// Shared events. An event once stored never changes, so every reader of a
// session's history (the store, a turn's context, the compaction engine, the
// chat agent) holds the same event through a read-only handle instead of a
// copy. A reader that needs a changed event works on a copy (CloneEvent).

using SharedEvent = std::shared_ptr<const Event>;

// A handle owning `event`; the event is never changed afterwards.
SharedEvent ShareEvent(Event event);
std::vector<SharedEvent> ShareEvents(std::vector<Event> events);
// Copies the caller may change, by CloneEvent.
std::vector<Event> CloneEvents(const std::vector<SharedEvent>& events);

// The token estimate of a shared event, computed by `estimate` on first use
// and kept with the event for every later reader, since neither the event
// nor the estimate can change. An event not made by ShareEvent is estimated
// on every call. There is one estimate per event: every caller passes the
// same function.
std::int64_t MemoizedTokens(const SharedEvent& event, std::int64_t (*estimate)(const Event&));
// Facts about an event that every turn asks of each event of its history.
enum class EventFact : unsigned {
  kInvocationVisible,      // IsInvocationVisibleEvent
  kMainInvocationVisible,  // IsMainInvocationVisibleEvent
  kCheckpoint,             // a compaction checkpoint (compact::IsCompactEvent)
};
// A fact about a shared event, worked out by `compute` on first use and kept
// with the event as its token estimate is. An event not made by ShareEvent is
// looked at on every call. Every caller passes the same function for a fact.
bool MemoizedFact(const SharedEvent& event, EventFact fact, bool (*compute)(const Event&));
// A copy of a state map; null (absent) stays null.
base::Json CloneState(const base::Json& state);

// ---------------------------------------------------------------------------
// JSON form. Keys are left out when empty, except the times, Session's
// "controller", Event's "actor" and EventScope's three references, which are
// always written. The in-memory fields of an event are never written. Maps are
// written with sorted keys. A failed decode leaves `out` as it was.

base::Json ToJson(const SessionRef& v);
base::Json ToJson(const ControllerBinding& v);
base::Json ToJson(const ParticipantBinding& v);
base::Json ToJson(const Session& v);
base::Json ToJson(const ActorRef& v);
base::Json ToJson(const ControllerRef& v);
base::Json ToJson(const ParticipantRef& v);
base::Json ToJson(const ACPRef& v);
base::Json ToJson(const EventScope& v);
base::Json ToJson(const EventNotice& v);
base::Json ToJson(const EventLifecycle& v);
base::Json ToJson(const Event& v);

base::Status FromJson(const base::Json& json, SessionRef& out);
base::Status FromJson(const base::Json& json, ControllerBinding& out);
base::Status FromJson(const base::Json& json, ParticipantBinding& out);
base::Status FromJson(const base::Json& json, Session& out);
base::Status FromJson(const base::Json& json, ActorRef& out);
base::Status FromJson(const base::Json& json, ControllerRef& out);
base::Status FromJson(const base::Json& json, ParticipantRef& out);
base::Status FromJson(const base::Json& json, ACPRef& out);
base::Status FromJson(const base::Json& json, EventScope& out);
base::Status FromJson(const base::Json& json, EventNotice& out);
base::Status FromJson(const base::Json& json, EventLifecycle& out);
base::Status FromJson(const base::Json& json, Event& out);

}  // namespace nuvrel::sdk::session
