/*
 * Declares the abstract gateway the driver talks to: every operation takes a context and a request
 * record and reports failure through base::Result, or base::Status for Interrupt, rather than by
 * throwing. The using-declarations bring the gateway's control-plane records into this namespace,
 * so implementations and callers here name them unqualified. stackGateway in local.cpp implements
 * it by forwarding each call to the stack's current gateway, and the tests reach replay,
 * control-plane state and streams through the table's Gateway member.
 */
#pragma once
// The gateway as the driver sees it: the operations it calls.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/time.h"
#include "gateway/core/contracts.h"
#include "gateway/core/control_plane.h"
#include "gateway/core/event.h"
#include "gateway/core/gateway.h"
#include "gateway/core/turn.h"
#include "sdk/model/message.h"
#include "sdk/session/service.h"
#include "sdk/session/session.h"
#include "sdk/stream/stream.h"

namespace nuvrel::tui::gatewaydriver {

// ---------------------------------------------------------------------------
// The gateway's control-plane records, under the names the driver uses

using gateway::core::AttachParticipantRequest;
using gateway::core::ControllerState;
using gateway::core::ControlPlaneState;
using gateway::core::ControlPlaneStateRequest;
using gateway::core::DetachParticipantRequest;
using gateway::core::HandoffControllerRequest;
using gateway::core::ParticipantState;
using gateway::core::PromptParticipantRequest;
using gateway::core::ReplayEventsRequest;
using gateway::core::ReplayEventsResult;

// ---------------------------------------------------------------------------
// The service

class GatewayService {
 public:
  // Virtual so an implementation held through a GatewayService pointer, as driverStack stores
  // stackGateway, is destroyed as its own type.
  virtual ~GatewayService() = default;

  virtual base::Result<sdk::session::Session> AttachParticipant(
      const base::Context& ctx, const AttachParticipantRequest& request) = 0;
  virtual base::Result<gateway::core::BeginTurnResult> BeginTurn(
      const base::Context& ctx, const gateway::core::BeginTurnRequest& request) = 0;
  // The return type is qualified because inside the class this member's name hides the
  // ControlPlaneState record brought in above.
  virtual base::Result<gatewaydriver::ControlPlaneState> ControlPlaneState(
      const base::Context& ctx, const ControlPlaneStateRequest& request) = 0;
  virtual base::Result<sdk::session::Session> DetachParticipant(
      const base::Context& ctx, const DetachParticipantRequest& request) = 0;
  virtual base::Result<sdk::session::Session> HandoffController(
      const base::Context& ctx, const HandoffControllerRequest& request) = 0;
  // Interrupt carries no value back, only success or the gateway's error, such as its refusal when
  // the session has no active run.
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
