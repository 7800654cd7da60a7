// What the row renderers ask of a turn's event log.

#include "base/text/text.h"
#include "sdk/displaypolicy/displaypolicy.h"
#include "tui/transcript/event_log.h"
#include "tui/transcript/terminal_panel.h"
#include "tui/transcript/tool_display.h"

namespace nuvrel::tui::tuiapp {

using base::EqualFold;
using base::TrimSpace;

namespace {

// Guards the classifiers that take an index against a negative or past-the-end value.
bool inRange(const std::vector<SubagentEvent>& events, int index) {
  return index >= 0 && index < static_cast<int>(events.size());
}

// Narrative and reasoning are the text kinds; participantNarrativeEventActive uses them to find
// the last text event.
bool isText(const SubagentEvent& ev) {
  return ev.Kind == SubagentEventKind::Narrative || ev.Kind == SubagentEventKind::Reasoning;
}

// The classifiers below run for every event on every render of a turn:
// they compare the trimmed text in place rather than a trimmed copy.
std::string_view trimmed(std::string_view s) {
  return base::TrimRightSpace(base::TrimLeftSpace(s));
}

}  // namespace

namespace {

// Plans hide while an approval waits on screen.
bool hidesPlans(const std::vector<SubagentEvent>& events, std::string_view status) {
  // Plans are hidden only when both conditions hold: the status trims to waiting_approval in any
  // case, and the log has at least one approval event. A waiting status with no approval row keeps
  // the plans.
  if (!EqualFold(TrimSpace(status), "waiting_approval")) return false;
  for (const SubagentEvent& ev : events) {
    if (ev.Kind == SubagentEventKind::Approval) return true;
  }
  return false;
}

// A reasoning event is visible only with non-blank text, and a plan only when plans are not
// hidden; every other kind is visible. Callers compute hide_plans once per log, not once per
// event.
bool isVisibleNarrativeEvent(const std::vector<SubagentEvent>& events, int index,
                             std::string_view status, bool hide_plans) {
  const SubagentEvent& ev = events[index];
  if (ev.Kind == SubagentEventKind::Reasoning) {
    return shouldRenderReasoningEvent(events, index, status);
  }
  return ev.Kind != SubagentEventKind::Plan || !hide_plans;
}

}  // namespace

std::vector<SubagentEvent> visibleNarrativeEvents(const std::vector<SubagentEvent>& events,
                                                  std::string_view status) {
  std::vector<SubagentEvent> out;
  const bool hide_plans = hidesPlans(events, status);
  for (int i = 0; i < static_cast<int>(events.size()); ++i) {
    if (isVisibleNarrativeEvent(events, i, status, hide_plans)) out.push_back(events[i]);
  }
  return out;
}

bool allNarrativeEventsVisible(const std::vector<SubagentEvent>& events, std::string_view status) {
  const bool hide_plans = hidesPlans(events, status);
  for (int i = 0; i < static_cast<int>(events.size()); ++i) {
    if (!isVisibleNarrativeEvent(events, i, status, hide_plans)) return false;
  }
  return true;
}

bool shouldRenderReasoningEvent(const std::vector<SubagentEvent>& events, int index,
                                std::string_view /*status*/) {
  // The status is not read here; only the index range, the reasoning kind and non-blank text
  // decide.
  return inRange(events, index) && events[index].Kind == SubagentEventKind::Reasoning &&
         !base::IsBlank(events[index].Text);
}

bool shouldRenderToolEvent(const SubagentEvent& ev) {
  // Every event renders except a finished, error-free tool call, and that call renders only when
  // its output is neither blank nor "completed" in any case. An output of " Completed ", for
  // example, hides the row.
  if (ev.Kind != SubagentEventKind::Tool || !ev.Done || ev.Err) return true;
  const std::string out = TrimSpace(ev.Output);
  return !out.empty() && !EqualFold(out, "completed");
}

bool participantNarrativeEventActive(const std::vector<SubagentEvent>& events, int index,
                                     std::string_view status) {
  // A text event is active while the turn has not ended and no later text event follows it. In
  // [text, tool, text], only index 2 is active.
  if (participantTurnIsTerminal(status) || !inRange(events, index) || !isText(events[index])) {
    return false;
  }
  for (std::size_t i = static_cast<std::size_t>(index) + 1; i < events.size(); ++i) {
    if (isText(events[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Task calls.

bool isTaskControlEvent(const SubagentEvent& ev) {
  return ev.Kind == SubagentEventKind::Tool && EqualFold(trimmed(ev.Name), "TASK");
}

std::string normalizeRawTaskAction(std::string_view text) {
  const std::vector<std::string> words = base::Fields(text);
  // Only text whose first word is TASK, in any case, is rewritten. Anything else gives "", which
  // splitTaskAction reads as no rewrite.
  if (words.empty() || !EqualFold(words[0], "TASK")) return "";
  return taskControlDisplayFallback({std::string(text)});
}

std::string normalizeTaskVerb(std::string_view word) {
  const std::string lower = base::ToLower(TrimSpace(word));
  if (lower == "wait") return "Wait";
  if (lower == "write") return "Write";
  if (lower == "cancel") return "Cancel";
  // Verbs other than these three are returned trimmed, with their case kept.
  return TrimSpace(word);
}

bool isTaskActionVerb(std::string_view word) {
  const std::string lower = base::ToLower(TrimSpace(word));
  return lower == "wait" || lower == "write" || lower == "cancel";
}

std::string stripInternalTaskIDDetail(std::string_view detail) {
  const std::vector<std::string> words = base::Fields(detail);
  if (words.empty()) return "";
  // When the first word has a non-empty handle display, the detail is kept whole. Otherwise the
  // first word is dropped, so "x9 hello" becomes "hello" if x9 has no handle display.
  if (!taskHandleDisplay(words[0]).empty()) return TrimSpace(detail);
  return base::Join(std::vector<std::string>(words.begin() + 1, words.end()), " ");
}

std::pair<std::string, std::string> splitTaskAction(std::string_view text_in) {
  std::string text = TrimSpace(text_in);
  if (text.empty()) return {"", ""};
  // Raw "TASK ..." text is first turned into its display form and then split at the first space.
  if (std::string n = normalizeRawTaskAction(text); !n.empty()) text = std::move(n);
  const std::size_t space = text.find(' ');
  if (space == std::string::npos) return {normalizeTaskVerb(text), ""};
  std::string verb = normalizeTaskVerb(text.substr(0, space));
  std::string detail = TrimSpace(text.substr(space + 1));
  // The verb is already normalised, so the id is stripped only for Wait, Write and Cancel, and
  // other verbs keep their detail whole.
  if (isTaskActionVerb(verb)) detail = stripInternalTaskIDDetail(detail);
  return {std::move(verb), std::move(detail)};
}

std::string taskEventAction(const SubagentEvent& ev) {
  // The structured TaskAction field wins; the verb is parsed from the raw args only when that
  // field is blank.
  std::string action = base::ToLower(TrimSpace(ev.TaskAction));
  if (!action.empty()) return action;
  return base::ToLower(splitTaskAction(ev.Args).first);
}

bool isTaskWritePanelEvent(const SubagentEvent& ev) {
  return isTaskControlEvent(ev) && taskEventAction(ev) == "write" &&
         EqualFold(TrimSpace(ev.TaskTargetKind), "subagent");
}

bool isSubagentTaskWriteEvent(const std::vector<SubagentEvent>& events, int index) {
  if (!inRange(events, index)) return false;
  const SubagentEvent& ev = events[index];
  if (!isTaskControlEvent(ev) || taskEventAction(ev) != "write") return false;
  if (EqualFold(TrimSpace(ev.TaskTargetKind), "subagent")) return true;
  const std::string task_id = TrimSpace(ev.TaskID);
  if (task_id.empty()) return false;
  // Scans backward to earlier tool calls with the same task id. The nearest spawn makes this a
  // subagent write, a terminal-panel tool ends the scan with false, and any other match is passed
  // over.
  for (int i = index - 1; i >= 0; --i) {
    const SubagentEvent& prev = events[i];
    if (prev.Kind != SubagentEventKind::Tool || TrimSpace(prev.TaskID) != task_id) continue;
    if (EqualFold(sdk::displaypolicy::SemanticToolName(prev.Name, prev.ToolKind), "SPAWN")) {
      return true;
    }
    if (isTerminalPanelToolKind(prev.Name, prev.ToolKind)) return false;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Tool families, status and default collapse.

bool isMutationPanelToolKind(std::string_view name, std::string_view kind) {
  const std::string upper = base::ToUpper(TrimSpace(name));
  // A name of PATCH or WRITE, or a kind of edit, move or delete, in any case, marks a mutation.
  if (upper == "PATCH" || upper == "WRITE") return true;
  const std::string k = base::ToLower(TrimSpace(kind));
  return k == "edit" || k == "move" || k == "delete";
}

bool participantTurnIsTerminal(std::string_view status) {
  const std::string s = base::ToLower(trimmed(status));
  // Both spellings of cancelled count as terminal, alongside the other ending statuses.
  return s == "failed" || s == "canceled" || s == "cancelled" || s == "completed" ||
         s == "terminated" || s == "interrupted";
}

bool shouldDefaultCollapseToolPanel(std::string_view name) {
  // Asked of every call on every render of a turn: compared in place.
  const std::string_view n = trimmed(name);
  for (const std::string_view collapsed : {"RG", "FIND", "GLOB", "LIST", "READ", "SEARCH"}) {
    if (EqualFold(n, collapsed)) return true;
  }
  return false;
}

bool shouldDefaultCollapseCallID(const std::vector<SubagentEvent>& events,
                                 std::string_view call_id) {
  const std::string id = TrimSpace(call_id);
  std::string name;
  // Any event with this call id that disables grouping stops the default collapse. Otherwise the
  // first non-blank name decides, and a call id with no events leaves the name empty, which never
  // collapses.
  for (const SubagentEvent& ev : events) {
    if (ev.Kind != SubagentEventKind::Tool || TrimSpace(ev.CallID) != id) continue;
    if (ev.DisableGrouping) return false;
    if (name.empty()) name = TrimSpace(ev.Name);
  }
  return shouldDefaultCollapseToolPanel(name);
}

}  // namespace nuvrel::tui::tuiapp
