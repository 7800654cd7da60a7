/*
 * Turns free-form approval-mode text into one of two modes, reads the mode a session state stores,
 * and builds the standard text of an automatic review's verdict. NormalizeApprovalMode is where
 * modes are told apart: CurrentSessionMode passes the stored text, or the default when nothing is
 * stored, through it.
 */
#include "gateway/core/approval.h"

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "gateway/core/contracts.h"
#include "gateway/core/values.h"

namespace nuvrel::gateway::core {
namespace {

// The text is trimmed before the check, so "  " gets the fallback and non-blank text comes back
// without its surrounding blanks.
std::string OrDefault(std::string_view text, std::string_view fallback) {
  std::string trimmed = base::TrimSpace(text);
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

}  // namespace

ApprovalMode NormalizeApprovalMode(std::string_view mode) {
  // "auto-review", "auto_review", "autoreview" and every unknown word alike.
  if (base::ToLower(base::TrimSpace(mode)) == kApprovalModeManual) return kApprovalModeManual;
  return kApprovalModeAutoReview;
}

ApprovalMode CurrentSessionMode(const base::Json& state, std::string_view default_mode) {
  std::string mode = values::Text(state, kStateCurrentSessionMode);
  if (mode.empty()) mode = values::Text(state, kStateCurrentSandboxMode);
  // An empty default is normalised too, so a state with no stored mode and no default gives
  // "auto-review".
  if (mode.empty()) return NormalizeApprovalMode(default_mode);
  return NormalizeApprovalMode(mode);
}

std::string FormatApprovalReviewText(bool approved, std::string_view risk,
                                     std::string_view authorization, std::string_view rationale) {
  return base::Sprintf("Automatic approval review %s (risk: %s, authorization: %s): %s",
                       approved ? "approved" : "denied", OrDefault(risk, "unknown"),
                       OrDefault(authorization, "unknown"),
                       OrDefault(rationale, "no rationale provided"));
}

}  // namespace nuvrel::gateway::core
