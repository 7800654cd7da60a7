#pragma once
// The event log of one agent turn: streamed answer and reasoning text, tool
// calls with their output, plan snapshots, approval waits and reviews. The
// turn blocks and the sub-agent state keep one each and change it only
// through these operations; the row renderers only read it.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/blocks/blocks.h"
#include "tui/transcript/event_text.h"

namespace nuvrel::tui::tuiapp {

// ---------------------------------------------------------------------------
// Streamed text as stored.

// Line breaks become "\n" and blank paragraphs (between "\n\n" breaks) go,
// outside ``` or ~~~ fences (an unclosed fence runs to the end). A message's
// own text is never de-duplicated: a repeated line or paragraph is written
// that way. A blank text comes back unchanged.
std::string normalizeNarrativeText(std::string_view text);

// As normalizeNarrativeText for a text still streaming: the last paragraph is
// never dropped, since the next chunk may continue it.
std::string normalizeStreamingNarrativeText(std::string_view text);

// ---------------------------------------------------------------------------
// Timing of reasoning.

// The first non-zero time, zero when all are zero, now when none is given.
Time narrativeEventTime(std::span<const Time> times);
// Widens a reasoning event's span to include `at` (a zero `at` does nothing).
void markNarrativeTiming(SubagentEvent& event, Time at);
// markNarrativeTiming on the last reasoning event.
void closeLatestReasoningTiming(std::vector<SubagentEvent>& events, Time at);

// ---------------------------------------------------------------------------
// The log.

class subagentEventLog {
 public:
  std::vector<SubagentEvent> Events;

  // Called after a completed tool update whose panel should start collapsed
  // (a search or read tool that may be grouped); turn blocks set it.
  std::function<void(const std::string& call_id)> CollapseToolPanel;
  // Tool output is stored as sent, only leading byte-order marks removed
  // (the sub-agent logs); otherwise finished output is trimmed.
  bool KeepOutputSpacing = false;

  // Text of kind Narrative or Reasoning, joined to the current text event:
  // the last one of that kind unless a tool or plan event came after it.
  void AppendStreamChunk(SubagentEventKind kind, std::string_view chunk,
                         std::initializer_list<Time> times);
  void AppendStreamChunk(SubagentEventKind kind, std::string_view chunk);
  // The final text of the current text event; a blank text changes nothing.
  void ReplaceFinalStreamChunk(SubagentEventKind kind, std::string_view text,
                               std::initializer_list<Time> times);
  void ReplaceFinalStreamChunk(SubagentEventKind kind, std::string_view text);

  void UpdateTool(std::string_view call_id, std::string_view name, std::string_view args,
                  std::string_view output, bool done, bool err);
  // An update with meta.ApprovalWait set only marks the call's unfinished
  // event as waiting for its approval or not (and adds no call); for a call
  // not in the log yet, its first event takes the mark. The call's output,
  // and its end, say it no longer waits; a start sent again does not.
  void UpdateToolWithMeta(std::string_view call_id, std::string_view name, std::string_view args,
                          std::string_view output, bool done, bool err, ToolUpdateMeta meta);

  // Updated in place while the plan is the last event.
  void UpdatePlan(std::vector<planEntryState> entries);
  // The wait for the user's approval: the last approval event takes the tool
  // and command, else one is appended.
  void AddApprovalEvent(std::string_view tool, std::string_view command);
  void AddApprovalReviewEvent(std::string_view call_id, std::string_view tool,
                              std::string_view command, std::string_view status,
                              std::string_view text);

 private:
  void appendStreamChunkAt(SubagentEventKind kind, std::string_view chunk, Time at);
  void replaceFinalAt(SubagentEventKind kind, std::string_view text, Time at);
  void updateRunningTool(SubagentEvent update, bool spawn);
  void updateCompletedTool(SubagentEvent update);

  // Whether the approval of each call not in the log yet waits (true) or
  // was given, by trimmed call id: the start of a call and its approval
  // come by different paths, either one first.
  std::map<std::string, bool> approval_before_start_;

  // Where the last streamed write left the current text event: its index,
  // length and last bytes, and the collapse state at its open paragraph, so
  // that the next chunk re-reads only that paragraph. A text changed in any
  // other way no longer fits and is collapsed whole once.
  struct streamCursor {
    int index = -1;
    SubagentEventKind kind = SubagentEventKind::Narrative;
    std::size_t length = 0;
    std::string tail{};
    narrativeOpenParagraph open{};
  };
  streamCursor cursor_;
};

// The index of the current text event of `kind`, or -1.
int currentStreamEventIndex(const std::vector<SubagentEvent>& events, SubagentEventKind kind);

// ---------------------------------------------------------------------------
// Approval reviews: every review of a call stands directly after the call's
// latest tool event, in arrival order.

std::pair<std::vector<SubagentEvent>, bool> addApprovalReviewSubagentEvent(
    std::vector<SubagentEvent> events, std::string_view call_id, std::string_view tool,
    std::string_view command, std::string_view status, std::string_view text);
std::pair<std::vector<SubagentEvent>, bool> relocateApprovalReviewEventsAfterTool(
    std::vector<SubagentEvent> events, std::string_view call_id);
std::size_t approvalReviewInsertIndex(const std::vector<SubagentEvent>& events,
                                      std::size_t tool_index, std::string_view call_id);
int latestToolEventIndexForCallID(const std::vector<SubagentEvent>& events,
                                  std::string_view call_id);

// ---------------------------------------------------------------------------
// Pieces of UpdateToolWithMeta, exposed for their own tests.

bool shouldReplaceSpawnDisplayArgs(std::string_view current, std::string_view candidate);
bool shouldReplaceCompletedSpawnToolEvent(const SubagentEvent& old_event,
                                          const SubagentEvent& new_event);
// Both finished events of one call of a terminal-panel tool.
bool isRepeatedTerminalCompletion(const SubagentEvent& old_event, const SubagentEvent& new_event);
bool shouldIgnoreStaleTerminalUpdate(const std::vector<SubagentEvent>& events,
                                     std::string_view call_id, std::string_view name,
                                     std::string_view tool_kind, bool done);
bool updateLinkedTerminalEvent(std::vector<SubagentEvent>& events, std::string_view semantic,
                               std::string_view task_id, std::string_view output, bool done,
                               bool err, const ToolUpdateMeta& meta);
bool updateLinkedTaskWriteEvent(std::vector<SubagentEvent>& events, std::string_view task_id,
                                std::string_view output, bool done, bool err);

// ---------------------------------------------------------------------------
// Read side.

std::vector<SubagentEvent> visibleNarrativeEvents(const std::vector<SubagentEvent>& events,
                                                  std::string_view status);
// visibleNarrativeEvents would keep every event: the log can be read as it
// is, without a copy of every text on each render.
bool allNarrativeEventsVisible(const std::vector<SubagentEvent>& events, std::string_view status);
bool shouldRenderReasoningEvent(const std::vector<SubagentEvent>& events, int index,
                                std::string_view status);
bool shouldRenderToolEvent(const SubagentEvent& event);
bool participantNarrativeEventActive(const std::vector<SubagentEvent>& events, int index,
                                     std::string_view status);

// ---------------------------------------------------------------------------
// Classifiers.

bool isTaskControlEvent(const SubagentEvent& event);
// ("Wait", "30s") from "TASK WAIT task-7f3 30s".
std::pair<std::string, std::string> splitTaskAction(std::string_view text);
std::string normalizeRawTaskAction(std::string_view text);
std::string normalizeTaskVerb(std::string_view word);
bool isTaskActionVerb(std::string_view word);
std::string stripInternalTaskIDDetail(std::string_view detail);
std::string taskEventAction(const SubagentEvent& event);
bool isSubagentTaskWriteEvent(const std::vector<SubagentEvent>& events, int index);
bool isTaskWritePanelEvent(const SubagentEvent& event);

bool isMutationPanelToolKind(std::string_view name, std::string_view kind);

// Failed, canceled, cancelled, completed, terminated or interrupted.
bool participantTurnIsTerminal(std::string_view status);
// RG, FIND, GLOB, LIST, READ and SEARCH start collapsed.
bool shouldDefaultCollapseToolPanel(std::string_view name);
bool shouldDefaultCollapseCallID(const std::vector<SubagentEvent>& events,
                                 std::string_view call_id);

}  // namespace nuvrel::tui::tuiapp
