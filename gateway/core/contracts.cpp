/*
 * Default pieces for the gateway's seams: the rejection used where no reviewer verdict exists, a
 * denying reviewer that names the tool, and a request policy that turns streaming off for
 * batch-class surfaces.
 */
#include "gateway/core/contracts.h"

#include <utility>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"

namespace nuvrel::gateway::core {

ApprovalReviewResult rejectedApprovalReview(std::string rationale) {
  ApprovalReviewResult r;
  r.Approved = false;
  r.Outcome = kApprovalRejected;
  r.Risk = "unknown";
  r.Authorization = "unknown";
  // Formatted before the move below, which leaves `rationale` unspecified.
  r.DisplayText = FormatApprovalReviewText(false, r.Risk, r.Authorization, rationale);
  r.Rationale = std::move(rationale);
  r.DecisionSource = kApprovalModeAutoReview;
  return r;
}

sdk::runtime::ModelRequestOptions defaultRequestPolicy::ResolveTurnRequest(
    const BeginTurnRequest& request) {
  return sdk::runtime::ModelRequestOptions{
      .Stream = ClassifySurface(request.Surface) != kSurfaceBatch,
      .Output = std::nullopt,
  };
}

base::Result<ApprovalReviewResult> denyingApprovalReviewer::ReviewApproval(
    const base::Context&, const ApprovalReviewRequest& request) {
  // An absent payload counts as a blank tool name.
  const std::string tool = request.Approval ? base::TrimSpace(request.Approval->ToolName) : "";
  if (tool.empty()) return rejectedApprovalReview("automatic approval reviewer is unavailable");
  return rejectedApprovalReview(
      base::Sprintf("automatic approval reviewer is unavailable for %s", tool));
}

std::string ClassifySurface(std::string_view surface) {
  const std::string name = base::ToLower(base::TrimSpace(surface));
  // A prefix match, so a name such as "scripted" or "exporter" also counts as batch.
  for (const char* prefix : {"headless", "batch", "cron", "export", "script"}) {
    if (name.starts_with(prefix)) return kSurfaceBatch;
  }
  return kSurfaceInteractive;
}

sdk::runtime::ModelRequestOptions requestOptions(RequestPolicy* policy,
                                                 const BeginTurnRequest& request) {
  // With a policy, its options only fill the fields the request leaves open.
  if (policy == nullptr) return request.Request;
  return request.Request.WithDefaults(policy->ResolveTurnRequest(request));
}

}  // namespace nuvrel::gateway::core
