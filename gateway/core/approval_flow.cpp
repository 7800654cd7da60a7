// Approval requests of a turn: asked of the surface (manual) or of the
// approval reviewer (auto-review), published as events on the turn handle.

#include <utility>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "gateway/core/approval.h"
#include "gateway/core/errors.h"
#include "gateway/core/gateway_state.h"
#include "gateway/core/turn_handle.h"
#include "gateway/core/values.h"

namespace nuvrel::gateway::core {
namespace {

using base::TrimSpace;
namespace runtime = sdk::runtime;

// The mode is read at every request, so a change takes effect at the next one.
ApprovalMode currentApprovalMode(const GatewayState& gw, const base::Context& ctx,
                                 const sdk::session::SessionRef& ref) {
  // Without a session store there is no state to read, so the gateway's default applies.
  if (!gw.sessions) return gw.defaultApprovalMode;
  auto state = gw.sessions->SnapshotState(ctx, ref);
  // A state that cannot be read stores no mode either.
  if (!state) return gw.defaultApprovalMode;
  return CurrentApprovalMode(*state, gw.defaultApprovalMode);
}

// Registers a slot on the handle, publishes the request, then blocks until a decision arrives or
// the turn or the request ends.
base::Result<runtime::ApprovalResponse> awaitManualDecision(
    const base::Context& turn_ctx, const base::Context& request_ctx, turnHandle& handle,
    const runtime::ApprovalRequest& request) {
  // The slot exists before the event goes out, so an answer that follows the event at once has
  // somewhere to land.
  std::shared_ptr<base::Chan<ApprovalDecision>> slot = handle.setPendingApproval();
  std::optional<ApprovalPayload> payload = canonicalApprovalPayload(&request);
  publishApprovalEvent(handle, request, payload ? &*payload : nullptr, kEventApprovalRequested);

  // Wait for a decision, the end of the turn or the end of the request.
  auto [wait_ctx, stop_waiting] = base::WithCancel(request_ctx);
  base::Registration on_turn_end = turn_ctx.OnDone(stop_waiting);
  std::optional<ApprovalDecision> decision = slot->Pop(wait_ctx);
  // The registration is dropped and the wait context cancelled before returning, so the turn's
  // callback no longer points at this wait.
  on_turn_end.Reset();
  stop_waiting();
  if (!decision) {
    // An answer reaches only the request it was asked for: a later Submit
    // must not report success for a request nobody waits on any more.
    handle.clearPendingApproval(slot);
    // The turn is checked first, so when both the turn and the request have ended, the turn's
    // error is reported.
    if (turn_ctx.Done()) return std::unexpected(turn_ctx.Err());
    return std::unexpected(request_ctx.Err());
  }
  return runtime::ApprovalResponse{.Outcome = decision->Outcome,
                                   .OptionID = decision->OptionID,
                                   .Approved = decision->Approved,
                                   .Reason = decision->Reason,
                                   .ReviewText = decision->ReviewText};
}

// The model of the session's current alias, when the resolver can tell;
// otherwise the review goes on without a model.
std::shared_ptr<sdk::model::LLM> approvalReviewModel(const GatewayState& gw,
                                                     const base::Context& ctx,
                                                     const sdk::session::SessionRef& ref) {
  // A resolver that does not implement the approval-model interface gives no model; a failed
  // resolve gives none either.
  auto resolver = std::dynamic_pointer_cast<approvalModelResolver>(gw.resolver);
  if (!resolver) return nullptr;
  auto model = resolver->ResolveApprovalModel(ctx, ref);
  return model ? *model : nullptr;
}

// Publishes an in-progress review, asks the reviewer, fills in any blank fields of its result,
// publishes the verdict, then counts the decision against the turn's limit.
base::Result<runtime::ApprovalResponse> autoReview(const GatewayState& gw,
                                                   const base::Context& turn_ctx,
                                                   const base::Context& request_ctx,
                                                   turnHandle& handle,
                                                   const runtime::ApprovalRequest& request,
                                                   std::shared_ptr<sdk::model::LLM> model) {
  ApprovalPayload payload;
  if (auto projected = canonicalApprovalPayload(&request)) {
    payload = std::move(*projected);
  } else {
    payload.ToolName = values::FirstNonEmpty({request.Tool.Name, request.Call.Name});
    payload.Status = kApprovalPending;
  }
  payload.ReviewID = handle.nextApprovalReviewID();
  payload.ReviewStatus = kReviewInProgress;
  payload.DecisionSource = kApprovalModeAutoReview;
  publishApprovalEvent(handle, request, &payload, kEventApprovalReview);

  // A model passed by the caller wins; the session's alias is resolved only when none was given.
  if (!model) model = approvalReviewModel(gw, turn_ctx, request.SessionRef);
  std::shared_ptr<ApprovalReviewer> reviewer = gw.approvalReviewer;
  // With no reviewer configured, the request goes to denyingApprovalReviewer.
  if (!reviewer) reviewer = std::make_shared<denyingApprovalReviewer>();
  auto reviewed = reviewer->ReviewApproval(request_ctx, ApprovalReviewRequest{
                                                            .SessionRef = request.SessionRef,
                                                            .RunID = request.RunID,
                                                            .TurnID = request.TurnID,
                                                            .Mode = kApprovalModeAutoReview,
                                                            .ReviewID = payload.ReviewID,
                                                            .Model = model,
                                                            .Approval = payload,
                                                            .RuntimeRequest = request,
                                                        });
  // A reviewer error becomes a result from rejectedApprovalReview carrying the error's message, so
  // a verdict is still published instead of the error being returned.
  ApprovalReviewResult result = reviewed
                                    ? std::move(*reviewed)
                                    : rejectedApprovalReview("automatic approval review failed: " +
                                                             reviewed.error().Message());

  // A blank option ID is chosen from the payload's options; for example an approval with an option
  // of kind "allow_once" and ID "a1" gets "a1".
  if (TrimSpace(result.OptionID).empty()) {
    result.OptionID = approvalOptionIDForDecision(payload.Options, result.Approved);
  }
  // Whenever an option ID is set, the outcome is "selected", replacing what the reviewer gave;
  // only without one does a blank outcome become approved or rejected.
  if (!TrimSpace(result.OptionID).empty()) {
    result.Outcome = "selected";
  } else if (TrimSpace(result.Outcome).empty()) {
    result.Outcome = result.Approved ? kApprovalApproved : kApprovalRejected;
  }
  if (TrimSpace(result.DisplayText).empty()) {
    result.DisplayText = FormatApprovalReviewText(result.Approved, result.Risk,
                                                  result.Authorization, result.Rationale);
  }
  if (TrimSpace(result.DecisionSource).empty()) result.DecisionSource = kApprovalModeAutoReview;

  // The verdict starts from the in-progress payload, so it keeps the same review ID and the two
  // events can be matched.
  ApprovalPayload verdict = payload;
  verdict.Status = result.Approved ? kApprovalApproved : kApprovalRejected;
  verdict.ReviewStatus = result.Approved ? kReviewApproved : kReviewDenied;
  verdict.ReviewText = TrimSpace(result.DisplayText);
  verdict.Risk = TrimSpace(result.Risk);
  verdict.Authorization = TrimSpace(result.Authorization);
  verdict.DecisionSource = TrimSpace(result.DecisionSource);
  publishApprovalEvent(handle, request, &verdict, kEventApprovalReview);

  // When this reports true, the turn gets an error instead of the response, after the verdict
  // event has already been published.
  if (handle.recordApprovalReviewDecision(result.Approved)) {
    return std::unexpected(base::Error::New(
        "automatic approval review rejected too many approval requests for this turn"));
  }
  return runtime::ApprovalResponse{.Outcome = result.Outcome,
                                   .OptionID = result.OptionID,
                                   .Approved = result.Approved,
                                   .Reason = TrimSpace(result.Rationale),
                                   .ReviewText = TrimSpace(result.DisplayText)};
}

}  // namespace

base::Result<runtime::ApprovalResponse> resolveApprovalRequest(
    const std::shared_ptr<GatewayState>& gw, const base::Context& turn_ctx,
    const base::Context& request_ctx, const std::shared_ptr<turnHandle>& handle,
    const runtime::ApprovalRequest* request, const std::shared_ptr<sdk::model::LLM>& review_model) {
  // Missing inputs give an empty response, not an error.
  if (!gw || !handle || request == nullptr) return runtime::ApprovalResponse{};
  // The mode is read again for every request, so a change takes effect at the next one.
  if (currentApprovalMode(*gw, turn_ctx, request->SessionRef) == kApprovalModeManual) {
    return awaitManualDecision(turn_ctx, request_ctx, *handle, *request);
  }
  return autoReview(*gw, turn_ctx, request_ctx, *handle, *request, review_model);
}

void publishApprovalEvent(turnHandle& handle, const runtime::ApprovalRequest& request,
                          const ApprovalPayload* payload, std::string_view kind) {
  EventEnvelope envelope;
  // Each approval event takes the next cursor from the handle before it is published.
  envelope.Cursor = handle.allocateCursor();
  Event& e = envelope.Event;
  e.Kind = std::string(kind);
  e.HandleID = handle.HandleID();
  e.RunID = handle.RunID();
  e.TurnID = handle.TurnID();
  e.SessionRef = handle.SessionRef();
  e.Origin = canonicalOriginFromApproval(&request, e.SessionRef, e.TurnID);
  e.ApprovalPayload = cloneApprovalPayload(payload);
  handle.publish(std::move(envelope));
}

// Two passes: first an option whose trimmed, lowercased Kind is the wanted word and whose ID is
// non-blank; failing that, one whose ID itself equals the word in any case, such as "Reject_Once";
// else an empty ID.
std::string approvalOptionIDForDecision(const std::vector<ApprovalOption>& options, bool approved) {
  const std::string_view wanted = approved ? "allow_once" : "reject_once";
  for (const ApprovalOption& option : options) {
    const std::string id = TrimSpace(option.ID);
    // The first matching option in list order wins.
    if (!id.empty() && base::ToLower(TrimSpace(option.Kind)) == wanted) return id;
  }
  for (const ApprovalOption& option : options) {
    const std::string id = TrimSpace(option.ID);
    if (base::EqualFold(id, wanted)) return id;
  }
  return "";
}

}  // namespace nuvrel::gateway::core
