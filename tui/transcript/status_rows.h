#pragma once
// The rows of a turn that are neither narration nor tool calls: an updated
// plan, the lines of an automatic approval review, the status at the foot
// of a turn that ended in a notable state, and the placeholder of a turn
// that has shown nothing yet.

#include <string>
#include <string_view>
#include <vector>

#include "base/term/style/style.h"
#include "tui/blocks/blocks.h"
#include "tui/transcript/transcript_header.h"

namespace nuvrel::tui::tuiapp {

// Blank, "• Updated Plan", one row per entry with its status glyph, blank;
// nothing for a plan without entries.
std::vector<RenderedRow> renderACPPlanRows(std::string_view blockID, int width,
                                           const SubagentEvent& event,
                                           const BlockRenderContext& ctx);
// The review text wrapped, in the colour of its outcome.
std::vector<RenderedRow> renderACPApprovalReviewRows(std::string_view blockID, int width,
                                                     const SubagentEvent& event,
                                                     const BlockRenderContext& ctx);
// One row for failed, completed, timed out, interrupted and waiting
// approval (the last two kinds unless the options hide them); Styled is
// padded to the width.
std::vector<RenderedRow> renderACPStatusRows(std::string_view blockID, std::string_view status,
                                             int width, const BlockRenderContext& ctx,
                                             const acpTranscriptRenderOptions& opts);
// Error for denied and failed reviews, Warning for every other outcome.
base::term::Style approvalReviewLineStyle(std::string_view status, const BlockRenderContext& ctx);
// What a turn shows before its first output, by status; empty for none.
std::string participantTurnEmptyPlaceholder(std::string_view status);

}  // namespace nuvrel::tui::tuiapp
