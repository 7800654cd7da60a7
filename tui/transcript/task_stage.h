#pragma once
// Task stages: a run of TASK calls (wait, write, cancel) with the narration
// that leads into them, drawn as "• Tasks" and one line per call. The
// narration shows only when the stage is clicked open. A write to a
// sub-agent never joins: it has its own panel.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/blocks/blocks.h"
#include "tui/transcript/transcript_header.h"

namespace nuvrel::tui::tuiapp {

// The rows of the stage starting at `start`, the index of its last event,
// and whether there is one. Rows carry "acp_task_stage:" + the stage key,
// unless the key is empty.
struct taskStageRows {
  std::vector<RenderedRow> rows{};
  int last = 0;
  bool found = false;
};
taskStageRows renderACPTaskStageRows(std::string_view blockID,
                                     const std::vector<SubagentEvent>& events, int start, int width,
                                     const BlockRenderContext& ctx,
                                     const acpTranscriptRenderOptions& opts);

// A TASK call that is not a write to a sub-agent.
bool isGroupedTaskControlEvent(const std::vector<SubagentEvent>& events, int index);
// Scanning from `from` over narration and reasoning, the first other event
// is a grouped task control.
bool hasLaterTaskControl(const std::vector<SubagentEvent>& events, int from);
// The index of the last event of the stage starting at `start`, -1 when
// none starts there; no event is copied.
int taskStageLast(const std::vector<SubagentEvent>& events, int start);
// The events of the stage starting at `start` and the index of the last;
// no events when none starts there.
std::pair<std::vector<SubagentEvent>, int> compactTaskStage(
    const std::vector<SubagentEvent>& events, int start);
// The stage's task controls, the first per trimmed call id (a blank id
// stands for the event's position in the stage).
std::vector<SubagentEvent> taskControlEvents(const std::vector<SubagentEvent>& stage);
// "tasks:" + the non-empty trimmed call ids joined by ","; empty when none.
std::string taskStageKey(const std::vector<SubagentEvent>& controls);

// "  └ " for the first line, "    " after, + verb + the wrapped detail;
// a call without a verb gives no line.
std::vector<std::string> taskStageDetailRows(const std::vector<SubagentEvent>& controls, int width);
// Every narration piece and every task call on its own row.
std::vector<RenderedRow> taskStageExpandedRows(std::string_view blockID,
                                               const std::vector<SubagentEvent>& stage, int width,
                                               std::string_view clickToken,
                                               const BlockRenderContext& ctx);
// One call: the verb ("Task" when blank) and the detail cut to what is left
// of the width, at least 16 cells.
RenderedRow renderTaskControlRow(std::string_view blockID, int width, std::string_view clickToken,
                                 bool first, const SubagentEvent& event,
                                 const BlockRenderContext& ctx);

// The lead quiet, the verb as an action, the detail by styleTaskDetail.
std::string styleTaskSummaryRow(std::string_view line, const BlockRenderContext& ctx);
// A leading task handle in Focus when more words follow; the rest quiet.
std::string styleTaskDetail(std::string_view detail, const BlockRenderContext& ctx);
// A word that names a task: not blank, not ending in "s" (a duration such
// as 30s) and not quoted.
bool isTaskHandleDetail(std::string_view word);

}  // namespace nuvrel::tui::tuiapp
