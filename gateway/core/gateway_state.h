#pragma once
// What a gateway shares with the tasks it starts: its collaborators, the
// binding table and the id counter. Kept apart from the Gateway object so a
// task may outlive the object that started it. Internal to the package.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/time/clock.h"
#include "base/time/time.h"
#include "gateway/core/approval.h"
#include "gateway/core/continuity.h"
#include "gateway/core/contracts.h"
#include "gateway/core/control_plane.h"
#include "gateway/core/gateway.h"
#include "gateway/core/turn_handle.h"
#include "sdk/model/model.h"
#include "sdk/runtime/runtime.h"
#include "sdk/session/service.h"
#include "sdk/session/session.h"

namespace nuvrel::gateway::core {

// One entry of the binding table.
struct sessionBinding {
  sdk::session::SessionRef current{};
  std::string surface{};
  std::string actorKind{};
  std::string actorID{};
  std::string owner{};
  base::Time boundAt{};
  base::Time updatedAt{};
  base::Time expiresAt{};  // zero: never expires
  std::string lastHandleID{};
  std::string lastRunID{};
  std::string lastTurnID{};
  std::string lastEventCursor{};
};

struct GatewayState {
  std::shared_ptr<sdk::session::Service> sessions;
  std::shared_ptr<sdk::runtime::Runtime> runtime;
  std::shared_ptr<sdk::runtime::SessionControlPlane> control;  // the runtime, when it offers one
  std::shared_ptr<TurnResolver> resolver;
  std::shared_ptr<RequestPolicy> request;
  std::shared_ptr<ApprovalReviewer> approvalReviewer;
  std::shared_ptr<base::Clock> clock;
  ApprovalMode defaultApprovalMode;

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<turnHandle>> active;  // by session id; guarded by mu
  std::map<std::string, sessionBinding> bindings;             // by trimmed key; guarded by mu
  std::atomic<std::uint64_t> nextID{0};
  continuityCursors continuity;  // of the sessions whose control-plane state was read

  base::Time now() const { return clock->Now(); }
  // "<prefix>-<n>" with the next value of the counter.
  std::string allocateID(std::string_view prefix);

  // The valid binding of the trimmed key, or null; an expired one is dropped
  // from the table. Requires mu.
  sessionBinding* bindingLocked(std::string_view key, base::Time now);
  // Records `ref` under the key; nothing for a blank key or session id.
  void bind(std::string_view key, const sdk::session::SessionRef& ref,
            const BindingDescriptor& descriptor);

  // The live turn of the session, or null.
  std::shared_ptr<turnHandle> activeHandle(std::string_view session_id) const;
  // Removes the session's live turn when it is still `handle`.
  void releaseActive(const std::string& session_id, const turnHandle* handle);
  // Every binding of the session takes the event id as its last cursor.
  void noteSessionCursor(std::string_view session_id, std::string_view event_id);
  // Registers a new live turn of the session, its ids made with the prefixes
  // "handle", `run_prefix` and `turn_prefix`, and gives the session's bindings
  // those ids as their last ones; active_run_conflict when the session has a
  // live turn already. `cancel` ends the turn's context.
  base::Result<std::shared_ptr<turnHandle>> registerTurn(const sdk::session::Session& header,
                                                         std::string_view run_prefix,
                                                         std::string_view turn_prefix,
                                                         std::function<void()> cancel);
};

// The task of one turn: runs it through the runtime, publishes what it
// yields on the handle, and frees the session and the handle at the end.
void runTurn(const std::shared_ptr<GatewayState>& gw, const base::Context& turn_ctx,
             const std::shared_ptr<turnHandle>& handle, const sdk::session::Session& header,
             const BeginTurnRequest& request, ResolvedTurn resolved);

// The task of a participant turn: as runTurn, with the run started by the
// control plane's participant prompt instead of the runtime.
void runParticipantTurn(const std::shared_ptr<GatewayState>& gw, const base::Context& turn_ctx,
                        const std::shared_ptr<turnHandle>& handle,
                        const sdk::session::Session& header,
                        const PromptParticipantRequest& request);

// The answer to one approval request of a turn, by the session's approval
// mode: the surface's decision (manual) or the approval reviewer's verdict
// (auto-review). `turn_ctx` is the turn's context, `request_ctx` the
// runtime's for this request.
base::Result<sdk::runtime::ApprovalResponse> resolveApprovalRequest(
    const std::shared_ptr<GatewayState>& gw, const base::Context& turn_ctx,
    const base::Context& request_ctx, const std::shared_ptr<turnHandle>& handle,
    const sdk::runtime::ApprovalRequest* request,
    const std::shared_ptr<sdk::model::LLM>& review_model);

// Publishes an approval event of `kind` on the handle.
void publishApprovalEvent(turnHandle& handle, const sdk::runtime::ApprovalRequest& request,
                          const ApprovalPayload* payload, std::string_view kind);

// The option answering a decision: the first whose kind is "allow_once" /
// "reject_once", else the first with that id (any case); empty when none.
std::string approvalOptionIDForDecision(const std::vector<ApprovalOption>& options, bool approved);

}  // namespace nuvrel::gateway::core
