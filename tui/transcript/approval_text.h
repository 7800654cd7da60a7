#pragma once
// One-line texts about approvals shared by the transcript and the approval
// prompt: whether a verdict came from the automatic reviewer, what to show
// for it, and a short preview of what is being approved.

#include <string>
#include <string_view>

#include "gateway/core/event.h"

namespace nuvrel::tui::tuiapp {

// Trimmed, control characters shown (ShowControlCharacters), line feeds as
// blanks; a limit above 0 cuts to that many code points, the last three
// "..." when the limit is above 3.
std::string compactString(std::string_view text, int limit);

// The payload is present and was decided or is being reviewed automatically.
bool isAutomaticApprovalEvent(const gateway::core::ApprovalPayload* approval);

// "⚠ " and the reviewer's text; for a finished review without text, a line
// naming the review status. Empty for an absent payload or nothing to say.
std::string automaticApprovalReviewDisplayText(const gateway::core::ApprovalPayload* approval);

// "key: value" for the first non-blank text of the usual keys, else the
// input as JSON with sorted keys; compacted to `limit`. A limit of 0 keeps
// it whole, line by line, its control characters shown.
std::string approvalCommandPreview(const gateway::core::JSONMap& rawInput, int limit);

// The limit of the transcript's approval row.
inline constexpr int kApprovalPreviewLimit = 240;

}  // namespace nuvrel::tui::tuiapp
