#pragma once
// The records of a session's control plane as the gateway shows them: the
// requests that hand a session to another controller, attach, detach and
// prompt side participants, and the read-only views of a session's
// controller, participants, continuity cursors and run state, and of a
// replay of its stored events. The cursors are session event ids.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json/json.h"
#include "base/time/time.h"
#include "gateway/core/event.h"
#include "sdk/model/message.h"
#include "sdk/runtime/runtime.h"
#include "sdk/session/session.h"

namespace nuvrel::gateway::core {

// ---------------------------------------------------------------------------
// Requests

struct HandoffControllerRequest {
  sdk::session::SessionRef SessionRef{};
  std::string BindingKey{};
  sdk::session::ControllerKind Kind{};  // "kernel" (also empty) or "acp"
  std::string Agent{};
  std::string Source{};
  std::string Reason{};
};

struct AttachParticipantRequest {
  sdk::session::SessionRef SessionRef{};
  std::string BindingKey{};
  std::string Agent{};  // a registered agent name
  sdk::session::ParticipantRole Role{};
  std::string Source{};
  std::string Label{};
};

struct DetachParticipantRequest {
  sdk::session::SessionRef SessionRef{};
  std::string BindingKey{};
  std::string ParticipantID{};
  std::string Source{};
};

struct PromptParticipantRequest {
  sdk::session::SessionRef SessionRef{};
  std::string BindingKey{};
  std::string ParticipantID{};
  std::string Input{};
  std::vector<sdk::model::ContentPart> ContentParts{};
  std::string Source{};
};

struct ControlPlaneStateRequest {
  sdk::session::SessionRef SessionRef{};
  std::string BindingKey{};
};

struct ReplayEventsRequest {
  sdk::session::SessionRef SessionRef{};
  std::string BindingKey{};
  std::string Cursor{};    // blank: from the first event
  std::int64_t Limit = 0;  // zero or less: all that remain
  bool IncludeTransient = false;
};

// ---------------------------------------------------------------------------
// State

// A copy of the session's controller binding.
struct ControllerState {
  sdk::session::ControllerKind Kind{};
  std::string ControllerID{};
  std::string AgentName{};
  std::string Label{};
  std::string EpochID{};
  std::string RemoteSessionID{};
  std::int64_t ContextSyncSeq = 0;
  base::Time AttachedAt{};
  std::string Source{};

  friend bool operator==(const ControllerState&, const ControllerState&) = default;
};

// A copy of one participant binding.
struct ParticipantState {
  std::string ID{};
  sdk::session::ParticipantKind Kind{};
  sdk::session::ParticipantRole Role{};
  std::string AgentName{};
  std::string Label{};
  std::string SessionID{};
  std::string Source{};
  std::string ParentTurnID{};
  std::string DelegationID{};
  std::int64_t ContextSyncSeq = 0;
  base::Time AttachedAt{};
  std::string ControllerRef{};

  friend bool operator==(const ParticipantState&, const ParticipantState&) = default;
};

// The latest event scoped to an ACP session.
struct ACPProjectionState {
  std::string Cursor{};
  std::string SessionID{};
  std::string EventType{};

  friend bool operator==(const ACPProjectionState&, const ACPProjectionState&) = default;
};

// How far each party of the session has got: the id of the latest event of
// the session, of the current controller epoch, of each participant and of
// an ACP session.
struct ContinuityState {
  std::string LastEventCursor{};
  std::string ControllerCursor{};
  std::map<std::string, std::string> ParticipantCursors{};
  ACPProjectionState ACPProjection{};

  friend bool operator==(const ContinuityState&, const ContinuityState&) = default;
};

struct ControlPlaneState {
  sdk::session::SessionRef SessionRef{};
  ControllerState Controller{};
  std::vector<ParticipantState> Participants{};
  ContinuityState Continuity{};
  sdk::runtime::RunState RunState{};
  // From the runtime's record of the session, not the gateway's live turns.
  bool HasActiveTurn = false;
};

struct ReplayEventsResult {
  sdk::session::SessionRef SessionRef{};
  std::vector<EventEnvelope> Events{};
  std::string NextCursor{};
  bool Durable = false;  // always true: replay reads the store
  bool HasLiveHandle = false;
  ControlPlaneState ControlPlane{};
};

// The state of a session from its header, its stored events (in log order)
// and the runtime's run state.
ControlPlaneState buildControlPlaneState(const sdk::session::Session& header,
                                         std::span<const sdk::session::Event> events,
                                         const sdk::runtime::RunState& run_state);
// The cursors of the events: blank ids are skipped and later events win.
ContinuityState buildContinuityState(const sdk::session::Session& header,
                                     std::span<const sdk::session::Event> events);

// ---------------------------------------------------------------------------
// JSON forms: texts, numbers, flags, lists and maps left out when empty; the
// session reference, times and nested records always written.

base::Json ToJson(const ReplayEventsRequest& v);
base::Json ToJson(const ControllerState& v);
base::Json ToJson(const ParticipantState& v);
base::Json ToJson(const ACPProjectionState& v);
base::Json ToJson(const ContinuityState& v);
base::Json ToJson(const ControlPlaneState& v);
base::Json ToJson(const ReplayEventsResult& v);

}  // namespace nuvrel::gateway::core
