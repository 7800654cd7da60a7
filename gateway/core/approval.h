#pragma once
// The approval-mode vocabulary and the standard text of an automatic review's
// verdict.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json/json.h"

namespace nuvrel::gateway::core {

using ApprovalMode = std::string;
inline constexpr char kApprovalModeManual[] = "manual";
// Every value other than "manual", the empty one included, means this.
inline constexpr char kApprovalModeAutoReview[] = "auto-review";

// "manual" for "manual" in any case and with blanks around it, "auto-review"
// for anything else.
ApprovalMode NormalizeApprovalMode(std::string_view mode);

// The approval mode a session state map (an object, or null) stores:
// "gateway.current_session_mode" when it is non-blank text, else
// "gateway.current_sandbox_mode", each normalised. A state that stores
// neither has `default_mode` (normalised, so empty means "auto-review").
ApprovalMode CurrentSessionMode(const base::Json& state, std::string_view default_mode = {});
// The same operation, under the name the approval flow knows it by.
inline ApprovalMode CurrentApprovalMode(const base::Json& state,
                                        std::string_view default_mode = {}) {
  return CurrentSessionMode(state, default_mode);
}

// "Automatic approval review approved|denied (risk: R, authorization: A): RATIONALE",
// blank labels as "unknown", a blank rationale as "no rationale provided".
std::string FormatApprovalReviewText(bool approved, std::string_view risk,
                                     std::string_view authorization, std::string_view rationale);

}  // namespace nuvrel::gateway::core
