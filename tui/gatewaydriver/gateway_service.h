#pragma once
// The gateway as the driver sees it: the operations it calls, and the
// records of those the gateway does not offer yet (control-plane state,
// participants, hand-off, replay). Until it does, the driver declares those
// records with the fields it reads, and the local stack's adapter answers
// such calls with an error that names the missing operation.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/time.h"
#include "gateway/core/contracts.h"
#include "gateway/core/event.h"
#include "gateway/core/gateway.h"
#include "gateway/core/turn.h"
#include "sdk/model/message.h"
#include "sdk/session/service.h"
#include "sdk/session/session.h"
#include "sdk/stream/stream.h"

namespace nuvrel::tui::gatewaydriver {

// ---------------------------------------------------------------------------
// Records of the operations the gateway does not offer yet

struct ControlPlaneStateRequest {
  sdk::session::SessionRef SessionRef{};
  std::string BindingKey{};
};

struct ControllerState {
  std::string Kind{};  // "kernel" or "acp"
  std::string ControllerID{};
  std::string AgentName{};
  std::string Label{};
  std::string EpochID{};
  std::string RemoteSessionID{};
  std::int64_t ContextSyncSeq = 0;
  base::Time AttachedAt{};
  std::string Source{};
};

struct ParticipantState {
  std::string ID{};
  std::string Kind{};  // "acp", "subagent"
  std::string Role{};  // "sidecar", "delegated"
  std::string AgentName{};
  std::string Label{};  // the handle, possibly with a leading "@"
  std::string SessionID{};
  std::string Source{};
  std::string ParentTurnID{};
  std::string DelegationID{};
  std::int64_t ContextSyncSeq = 0;
  base::Time AttachedAt{};
  std::string ControllerRef{};
};

struct ControlPlaneState {
  sdk::session::SessionRef SessionRef{};
  ControllerState Controller{};
  std::vector<ParticipantState> Participants{};
  bool HasActiveTurn = false;
};

struct HandoffControllerRequest {
  sdk::session::SessionRef SessionRef{};
  std::string BindingKey{};
  std::string Kind{};  // "kernel" or "acp"
  std::string Agent{};
  std::string Source{};
  std::string Reason{};
};

struct AttachParticipantRequest {
  sdk::session::SessionRef SessionRef{};
  std::string BindingKey{};
  std::string Agent{};
  std::string Role{};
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

struct ReplayEventsRequest {
  sdk::session::SessionRef SessionRef{};
  std::string BindingKey{};
  std::string Cursor{};    // empty: from the first event
  std::int64_t Limit = 0;  // <= 0: all
  bool IncludeTransient = false;
};

struct ReplayEventsResult {
  std::vector<gateway::core::EventEnvelope> Events{};
};

// ---------------------------------------------------------------------------
// The service

class GatewayService {
 public:
  virtual ~GatewayService() = default;

  virtual base::Result<sdk::session::Session> AttachParticipant(
      const base::Context& ctx, const AttachParticipantRequest& request) = 0;
  virtual base::Result<gateway::core::BeginTurnResult> BeginTurn(
      const base::Context& ctx, const gateway::core::BeginTurnRequest& request) = 0;
  virtual base::Result<gatewaydriver::ControlPlaneState> ControlPlaneState(
      const base::Context& ctx, const ControlPlaneStateRequest& request) = 0;
  virtual base::Result<sdk::session::Session> DetachParticipant(
      const base::Context& ctx, const DetachParticipantRequest& request) = 0;
  virtual base::Result<sdk::session::Session> HandoffController(
      const base::Context& ctx, const HandoffControllerRequest& request) = 0;
  virtual base::Status Interrupt(const base::Context& ctx,
                                 const gateway::core::InterruptRequest& request) = 0;
  virtual base::Result<sdk::session::SessionList> ListSessions(
      const base::Context& ctx, const gateway::core::ListSessionsRequest& request) = 0;
  virtual base::Result<gateway::core::BeginTurnResult> PromptParticipant(
      const base::Context& ctx, const PromptParticipantRequest& request) = 0;
  virtual base::Result<ReplayEventsResult> ReplayEvents(const base::Context& ctx,
                                                        const ReplayEventsRequest& request) = 0;
  virtual base::Result<sdk::session::LoadedSession> ResumeSession(
      const base::Context& ctx, const gateway::core::ResumeSessionRequest& request) = 0;
  // The runtime's task output streams, or null.
  virtual std::shared_ptr<sdk::stream::Service> Streams() = 0;
};

}  // namespace nuvrel::tui::gatewaydriver
