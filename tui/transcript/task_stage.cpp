/*
 * Finds a run of TASK control calls in a sub-agent's event log, together with the narration or
 * reasoning leading into them, and draws it as one "Tasks" stage. taskStageLast walks forward from
 * a start index to find where the run ends, and compactTaskStage copies that span.
 * taskControlEvents keeps the first control per call id, and taskStageKey joins those ids into the
 * key naming the stage. renderACPTaskStageRows draws a header, then either one summary line per
 * control or, when the caller's ExplorationExpanded callback reports the key open, every narration
 * piece and call in log order. All rows of a stage carry the same click token built from its key.
 */
#include "tui/transcript/task_stage.h"

#include <algorithm>
#include <set>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/display_text.h"
#include "tui/transcript/event_log.h"
#include "tui/transcript/exploration_stage.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

// The first summary line hangs under the header with a branch glyph; later lines use four blanks
// of the same width so the verbs align.
constexpr std::string_view kTaskFirstLead = "  └ ";
constexpr std::string_view kTaskLaterLead = "    ";
// The stage key is appended to this prefix to form the rows' click token.
constexpr std::string_view kTaskStageToken = "acp_task_stage:";

// Narration and reasoning are the only events that may lead into a task call or sit between two of
// them.
bool isTaskStageText(const SubagentEvent& e) {
  return e.Kind == SubagentEventKind::Narrative || e.Kind == SubagentEventKind::Reasoning;
}

// Every scan uses this bounds check, so a negative or past-the-end index simply finds nothing.
bool inEvents(const std::vector<SubagentEvent>& events, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < events.size();
}

}  // namespace

// A TASK control joins a stage unless isSubagentTaskWriteEvent marks it as a write aimed at a
// sub-agent.
bool isGroupedTaskControlEvent(const std::vector<SubagentEvent>& events, int index) {
  return inEvents(events, index) && isTaskControlEvent(events[index]) &&
         !isSubagentTaskWriteEvent(events, index);
}

// Skips narration and reasoning from `from`, and the first other event decides. Reaching the end,
// or meeting any tool that is not a grouped control, gives false, so trailing narration never
// joins.
bool hasLaterTaskControl(const std::vector<SubagentEvent>& events, int from) {
  for (int i = std::max(from, 0); inEvents(events, i); ++i) {
    if (isGroupedTaskControlEvent(events, i)) return true;
    if (!isTaskStageText(events[i])) return false;
  }
  return false;
}

// Extends the stage while each event is either a grouped control or text that a control later
// follows. For example, narration, wait, narration, cancel, narration gives 3, because the final
// narration has no control after it. The result is -1 when the event at `start` already fails or
// `start` is out of range.
int taskStageLast(const std::vector<SubagentEvent>& events, int start) {
  int last = -1;
  for (int i = start; inEvents(events, i); ++i) {
    const bool leads = isTaskStageText(events[i]) && hasLaterTaskControl(events, i + 1);
    if (!isGroupedTaskControlEvent(events, i) && !leads) break;
    last = i;
  }
  return last;
}

std::pair<std::vector<SubagentEvent>, int> compactTaskStage(
    const std::vector<SubagentEvent>& events, int start) {
  const int last = taskStageLast(events, start);
  // With no stage, the caller gets `start` back as the last index, which matches what the renderer
  // reports for no stage.
  if (last < 0) return {{}, start};
  return {std::vector<SubagentEvent>(events.begin() + start, events.begin() + last + 1), last};
}

std::vector<SubagentEvent> taskControlEvents(const std::vector<SubagentEvent>& stage) {
  std::vector<SubagentEvent> controls;
  std::set<std::string> seen;
  // Keeps the first control per trimmed id. For example, c1 "Wait 30s" followed by c1 "Wait 60s"
  // leaves only the 30s call.
  for (std::size_t i = 0; i < stage.size(); ++i) {
    if (!isTaskControlEvent(stage[i])) continue;
    std::string key = base::TrimSpace(stage[i].CallID);
    // Ids cannot hold a NUL, so a blank id's position never meets a real id.
    if (key.empty()) key = std::string(1, '\0') + std::to_string(i);
    if (seen.insert(key).second) controls.push_back(stage[i]);
  }
  return controls;
}

// Ids keep their first-seen order and blanks are skipped, so c1,c2 and c2,c1 are different keys. A
// stage whose ids are all blank gets an empty key.
std::string taskStageKey(const std::vector<SubagentEvent>& controls) {
  std::vector<std::string> ids;
  for (const SubagentEvent& e : controls) {
    std::string id = base::TrimSpace(e.CallID);
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(std::move(id));
    }
  }
  return ids.empty() ? "" : "tasks:" + base::Join(ids, ",");
}

taskStageRows renderACPTaskStageRows(std::string_view blockID,
                                     const std::vector<SubagentEvent>& events, int start, int width,
                                     const BlockRenderContext& ctx,
                                     const acpTranscriptRenderOptions& opts) {
  const auto [stage, last] = compactTaskStage(events, start);
  const std::vector<SubagentEvent> controls = taskControlEvents(stage);
  // The stage holds only grouped controls plus text that leads to one, so the controls list is
  // empty only when no stage starts at `start`.
  if (controls.empty()) return {.rows = {}, .last = start};

  const std::string key = taskStageKey(controls);
  // With no key there is no token, so rows of an id-less stage carry an empty ClickToken.
  const std::string token = key.empty() ? "" : std::string(kTaskStageToken) + base::TrimSpace(key);
  // The callback is consulted only for a non-empty key and only when it is set; otherwise the
  // stage stays collapsed.
  const bool expanded = !key.empty() && opts.ExplorationExpanded && opts.ExplorationExpanded(key);
  taskStageRows out{.last = last, .found = true};
  out.rows.push_back(renderACPTranscriptHeaderRow(blockID, "• Tasks", width, token, ctx));
  if (expanded) {
    for (RenderedRow& r : taskStageExpandedRows(blockID, stage, width, token, ctx)) {
      out.rows.push_back(std::move(r));
    }
    return out;
  }
  // In the collapsed view, each deduplicated control gives one or more wrapped lines, and each
  // line is restyled from its plain text.
  for (std::string& line : taskStageDetailRows(controls, width)) {
    out.rows.push_back({.Styled = styleTaskSummaryRow(line, ctx),
                        .Plain = std::move(line),
                        .BlockID = std::string(blockID),
                        .ClickToken = token,
                        .PreWrapped = false});
  }
  return out;
}

// A control with no verb is skipped before it takes the first-line lead, so the branch glyph
// always lands on the first line actually drawn.
std::vector<std::string> taskStageDetailRows(const std::vector<SubagentEvent>& controls,
                                             int width) {
  std::vector<std::string> lines;
  for (const SubagentEvent& e : controls) {
    const auto [verb, detail] = splitTaskAction(e.Args);
    if (verb.empty()) continue;
    const std::string_view prefix = lines.empty() ? kTaskFirstLead : kTaskLaterLead;
    for (std::string& l : wrapExplorationSummaryDetail(prefix, verb, detail, width)) {
      lines.push_back(std::move(l));
    }
  }
  return lines;
}

// Unlike the collapsed view, this walks the whole stage, so repeated ids and narration each get
// rows. The first row drawn, of either kind, takes the branch lead.
std::vector<RenderedRow> taskStageExpandedRows(std::string_view blockID,
                                               const std::vector<SubagentEvent>& stage, int width,
                                               std::string_view clickToken,
                                               const BlockRenderContext& ctx) {
  const tuikit::Theme& theme = ctx.Theme;
  std::vector<RenderedRow> rows;
  for (const SubagentEvent& e : stage) {
    if (isTaskControlEvent(e)) {
      rows.push_back(renderTaskControlRow(blockID, width, clickToken, rows.empty(), e, ctx));
      continue;
    }
    if (!isTaskStageText(e)) continue;
    const base::term::Style style = e.Kind == SubagentEventKind::Narrative
                                        ? tuikit::fgStyle(theme.TextPrimary)
                                        : theme.ReasoningStyle();
    for (RenderedRow& r :
         renderExplorationNarrativeRows(blockID, e.Text, width, clickToken, rows.empty(), style)) {
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

// The budget is the width minus the prefix and label cells and one space, floored at 16. For
// example, width 20 with a 4-cell prefix and "Cancel" gives 9, which is raised to 16, so the
// detail can run past the width.
RenderedRow renderTaskControlRow(std::string_view blockID, int width, std::string_view clickToken,
                                 bool first, const SubagentEvent& event,
                                 const BlockRenderContext& ctx) {
  const auto [verb, detail] = splitTaskAction(event.Args);
  const std::string_view prefix = first ? kTaskFirstLead : kTaskLaterLead;
  const std::string label = verb.empty() ? "Task" : verb;
  const int budget = std::max(width - base::term::Width(prefix) - base::term::Width(label) - 1, 16);
  // Trimming drops the separating space when the detail is empty, so a call without arguments
  // renders as the bare "Task".
  std::string plain =
      std::string(prefix) + base::TrimSpace(label + " " + truncateTailDisplay(detail, budget));
  return {.Styled = styleTaskSummaryRow(plain, ctx),
          .Plain = std::move(plain),
          .BlockID = std::string(blockID),
          .ClickToken = std::string(clickToken),
          .PreWrapped = false};
}

// Splits off the lead, then the verb from the detail. The lead is muted and the verb takes the
// style for its action.
std::string styleTaskSummaryRow(std::string_view line, const BlockRenderContext& ctx) {
  const tuikit::Theme& theme = ctx.Theme;
  const auto [prefix, rest] = splitSummaryRowPrefix(line);
  const auto [verb, detail] = splitTaskAction(rest);
  std::string out = tuikit::quietStyle(theme, theme.MutedText).Render(prefix);
  if (!verb.empty()) out += toolActionStyle(verb, ctx).Render(verb);
  if (!detail.empty()) out += " " + styleTaskDetail(detail, ctx);
  return out;
}

// Only a first word with more words after it can be a handle. For example, "builder now" gives
// builder in Focus and " now" quiet, while a lone "builder" stays quiet.
std::string styleTaskDetail(std::string_view detail, const BlockRenderContext& ctx) {
  const tuikit::Theme& theme = ctx.Theme;
  const base::term::Style quiet = tuikit::quietStyle(theme, theme.SecondaryText);
  const std::string d = base::TrimSpace(detail);
  const std::size_t space = d.find(' ');
  if (space != std::string::npos && isTaskHandleDetail(d.substr(0, space))) {
    return tuikit::fgStyle(theme.Focus).Render(d.substr(0, space)) + quiet.Render(d.substr(space));
  }
  return quiet.Render(d);
}

// Trims first, so blank words are rejected. The last-character test also rejects plural words such
// as LOGS, not only durations.
bool isTaskHandleDetail(std::string_view word) {
  const std::string w = base::TrimSpace(word);
  if (w.empty()) return false;
  const char last = w.back();
  return last != 's' && last != 'S' && w.front() != '"' && w.front() != '\'';
}

}  // namespace nuvrel::tui::tuiapp
