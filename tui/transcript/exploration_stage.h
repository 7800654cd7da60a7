#pragma once
// Exploration stages: a run of finished read-only tool calls (read, list,
// glob, search), with the narration that leads into them, drawn as
// "• Explored" and one line per verb with its calls grouped on it. The
// narration shows only when the stage is clicked open.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/blocks/blocks.h"
#include "tui/transcript/transcript_header.h"

namespace nuvrel::tui::tuiapp {

// The rows of the stage starting at `start`, the index of its last event,
// and whether there is one: two exploration calls, or one with narration or
// reasoning. Rows carry "acp_exploration_stage:" + the stage key.
struct explorationStageRows {
  std::vector<RenderedRow> rows{};
  int last = 0;
  bool found = false;
};
explorationStageRows renderACPExplorationStageRows(std::string_view blockID,
                                                   const std::vector<SubagentEvent>& events,
                                                   int start, int width,
                                                   const BlockRenderContext& ctx,
                                                   const acpTranscriptRenderOptions& opts);

// A finished, groupable read-only call with a call id (failed ones too).
bool isCompactExplorationTool(const SubagentEvent& event);
// Scanning from `from` over narration and reasoning, the first other event
// is a compact exploration call.
bool hasLaterExplorationTool(const std::vector<SubagentEvent>& events, int from);
// The index of the last event of the stage starting at `start`, -1 when
// none starts there; no event is copied.
int explorationStageLast(const std::vector<SubagentEvent>& events, int start);
// A stage is drawn with two exploration calls, or one with narration.
bool explorationStageShown(std::span<const SubagentEvent> stage);
// The events of the stage starting at `start` and the index of the last;
// no events when none starts there.
std::pair<std::vector<SubagentEvent>, int> compactExplorationStage(
    const std::vector<SubagentEvent>& events, int start);
std::vector<SubagentEvent> explorationToolEvents(const std::vector<SubagentEvent>& stage);
// The trimmed call ids joined by ",".
std::string explorationStageKey(const std::vector<SubagentEvent>& stage);

// One wrapped line group per verb, in first-seen order.
std::vector<std::string> explorationGroupDetailRows(const std::vector<SubagentEvent>& tools,
                                                    int width);
// "Search" for RG, FIND and SEARCH; "List", "Read", "Glob"; else empty.
std::string explorationToolVerb(std::string_view name);
// The arguments (else the output, else the name) with " failed" added to a
// failed call unless it says so already.
std::string explorationToolDetail(const SubagentEvent& event);
// "x failed failed" as "x failed".
std::string normalizeExplorationFailedDetail(std::string_view text);
// The text before a final "failed", and whether there is one.
std::pair<std::string, bool> splitExplorationFailedStatus(std::string_view text);

// prefix + label + " " + the detail wrapped, later lines hanging under the
// detail; the wrap budget is at least 8 cells.
std::vector<std::string> wrapExplorationSummaryDetail(std::string_view prefix,
                                                      std::string_view label,
                                                      std::string_view detail, int width);
// The lead of a summary line ("  └ ", four or two spaces, or none) and the rest.
std::pair<std::string_view, std::string_view> splitSummaryRowPrefix(std::string_view line);
// The lead quiet, the verb as an action, the detail quiet with "failed" as
// an error; a wrapped continuation (not starting with a verb) quiet whole.
std::string styleExplorationSummaryRow(std::string_view line, const BlockRenderContext& ctx);
std::string styleExplorationDetail(std::string_view detail, const BlockRenderContext& ctx);
// The byte index of the next whole word "failed" in any case, or -1.
int nextExplorationFailedWordIndex(std::string_view text);
bool isExplorationSummaryVerb(std::string_view word);

// Every narration piece and every call on its own row.
std::vector<RenderedRow> explorationStageExpandedRows(std::string_view blockID,
                                                      const std::vector<SubagentEvent>& stage,
                                                      int width, std::string_view clickToken,
                                                      const BlockRenderContext& ctx);
// Text hard-wrapped (at least 16 cells) under "  └ " when first, else
// "    ", each row padded to the width in `style`.
std::vector<RenderedRow> renderExplorationNarrativeRows(std::string_view blockID,
                                                        std::string_view text, int width,
                                                        std::string_view clickToken, bool first,
                                                        const base::term::Style& style);
RenderedRow renderExplorationToolRow(std::string_view blockID, int width,
                                     std::string_view clickToken, bool first,
                                     const SubagentEvent& event, const BlockRenderContext& ctx);

}  // namespace nuvrel::tui::tuiapp
