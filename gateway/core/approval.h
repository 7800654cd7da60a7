#pragma once
// The approval-mode vocabulary and the standard text of an automatic review's
// verdict.

#include <string>
#include <string_view>

namespace nuvrel::gateway::core {

using ApprovalMode = std::string;
inline constexpr char kApprovalModeManual[] = "manual";
// Every value other than "manual", the empty one included, means this.
inline constexpr char kApprovalModeAutoReview[] = "auto-review";

// "manual" for "manual" in any case and with blanks around it, "auto-review"
// for anything else.
ApprovalMode NormalizeApprovalMode(std::string_view mode);

// "Automatic approval review approved|denied (risk: R, authorization: A): RATIONALE",
// blank labels as "unknown", a blank rationale as "no rationale provided".
std::string FormatApprovalReviewText(bool approved, std::string_view risk,
                                     std::string_view authorization, std::string_view rationale);

}  // namespace nuvrel::gateway::core
