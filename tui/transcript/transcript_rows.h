#pragma once
// The walk that turns one turn's event log into the rows its block shows:
// which renderer draws which stretch of events, where blank rows separate
// the groups, when a run of reasoning folds into one clickable row, and
// what shows while nothing has been drawn.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/blocks/blocks.h"
#include "tui/transcript/transcript_header.h"

namespace nuvrel::tui::tuiapp {

// The kind of the last row group appended; only the gap rule reads it.
enum class transcriptGroup : int {
  None = 0,
  Narrative = 1,
  Exploration = 2,
  Tool = 3,
  Review = 4,
  TaskStage = 5,
  Plan = 6,
};

std::vector<RenderedRow> renderACPTranscriptRows(std::string_view blockID,
                                                 const std::vector<SubagentEvent>& events,
                                                 std::string_view status, int width,
                                                 const BlockRenderContext& ctx,
                                                 const acpTranscriptRenderOptions& opts);
// The same rows as runs: a streamed answer's stable prefix comes shared
// with the streaming cache, so an unchanged prefix is the same run on
// every render.
RowRuns renderACPTranscriptRuns(std::string_view blockID, const std::vector<SubagentEvent>& events,
                                std::string_view status, int width, const BlockRenderContext& ctx,
                                const acpTranscriptRenderOptions& opts);

// The rows a turn's walk drew for each stretch of events (a tool call, a
// stage, a passage, a run of reasoning), by the index of its first event,
// under a digest of the stretch's events and of everything else its drawing
// read, and the flags it asked the block for with their answers. The next
// walk takes the very same rows when the digest and the answers match, so a
// running turn draws only what changed and the viewport, which knows runs
// by identity, wraps only those.
class transcriptRunsMemo {
 public:
  struct flagAnswer {
    char flag = 0;
    std::string key{};
    int value = 0;
  };
  struct stretch {
    std::size_t digest = 0;
    bool kept = false;
    RowRuns runs{};
    std::vector<flagAnswer> answers{};
    // The options' FlagsDigest when the answers were last found to hold.
    std::optional<std::size_t> flagsDigest{};
  };
  std::vector<stretch> stretches;
  // The blank row between groups as one shared run: a long turn has one
  // between most of its calls, and the same run on every walk is neither
  // built nor compared again.
  SharedRows gap{};
};

// A blank row between two groups, except at the start, between narrative
// groups, when suppressed, or after a blank row.
void appendACPTranscriptGroupGap(std::vector<RenderedRow>& rows, std::string_view blockID,
                                 transcriptGroup previous, transcriptGroup next, bool suppress);
void appendBlankRowIfNeeded(std::vector<RenderedRow>& rows, std::string_view blockID);
// A plain tool call right after narration or reasoning: drawn under it
// with no blank row.
bool toolContinuesPreviousNarrative(const std::vector<SubagentEvent>& events, int index);

// Reasoning folds once anything substantive follows it or the turn ended.
bool reasoningShouldFold(const std::vector<SubagentEvent>& events, int index,
                         std::string_view status);
bool reasoningFoldBoundaryEvent(const SubagentEvent& event);
bool isTerminalACPTranscriptStatus(std::string_view status);
// The run of reasoning from `first` joined as one text, and its last index.
std::pair<std::string, int> collectConsecutiveReasoning(const std::vector<SubagentEvent>& events,
                                                        int first);

// "> preview" (or "∨ preview" when expanded) with "acp_reasoning:<index>".
RenderedRow renderACPReasoningSummaryRow(std::string_view blockID, int index, int width,
                                         bool expanded, const SubagentEvent& event,
                                         const BlockRenderContext& ctx);
// The words of the text on one line, cut in the middle to width - 2 cells
// (at least 12).
std::string reasoningPreviewText(std::string_view text, int width);
// The reasoning drawn in full, its first row marked "∨".
std::vector<RenderedRow> renderACPReasoningExpandedRows(std::string_view blockID,
                                                        std::string_view joined, int index,
                                                        int width, bool active,
                                                        const BlockRenderContext& ctx);

}  // namespace nuvrel::tui::tuiapp
