#include "tui/transcript/transcript_rows.h"

#include <algorithm>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/display_text.h"
#include "tui/narrative/narrative_blocks.h"
#include "tui/transcript/chunk_merge.h"
#include "tui/transcript/event_log.h"
#include "tui/transcript/exploration_stage.h"
#include "tui/transcript/status_rows.h"
#include "tui/transcript/task_stage.h"
#include "tui/transcript/tool_lifecycle.h"
#include "tui/tuikit/line_style.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::IsBlank;
using Group = transcriptGroup;

bool isNarrationOrReasoningEvent(const SubagentEvent& e) {
  return e.Kind == SubagentEventKind::Narrative || e.Kind == SubagentEventKind::Reasoning;
}

std::string reasoningToken(int index) {
  return "acp_reasoning:" + std::to_string(index);
}

std::string reasoningMarker(std::string_view mark, std::string_view rest,
                            const BlockRenderContext& ctx) {
  std::string out = ctx.Theme.Tokens().ToolName.Bold(true).Render(mark);
  if (!rest.empty()) out += " " + ctx.Theme.ReasoningStyle().Render(rest);
  return out;
}

// Whether some event after each index is a fold boundary, worked out once
// per walk so folding stays linear in the number of events.
std::vector<bool> boundaryAfter(const std::vector<SubagentEvent>& events) {
  std::vector<bool> after(events.size(), false);
  bool seen = false;
  for (std::size_t i = events.size(); i-- > 0;) {
    after[i] = seen;
    seen = seen || reasoningFoldBoundaryEvent(events[i]);
  }
  return after;
}

// Rows gathered as runs: single rows collect in an open run, shared runs
// are kept as they come.
class rowRunsBuilder {
 public:
  bool empty() const { return open_.empty() && runs_.empty(); }
  const RenderedRow& back() const { return open_.empty() ? runs_.back()->back() : open_.back(); }
  void push_back(RenderedRow row) { open_.push_back(std::move(row)); }
  void append(std::vector<RenderedRow> more) {
    open_.insert(open_.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  void append(const RowRuns& more) {
    for (const SharedRows& run : more) {
      if (!run || run->empty()) continue;
      close();
      runs_.push_back(run);
    }
  }
  RowRuns take() {
    close();
    return std::move(runs_);
  }

 private:
  void close() {
    if (open_.empty()) return;
    runs_.push_back(std::make_shared<const std::vector<RenderedRow>>(std::move(open_)));
    open_.clear();
  }
  std::vector<RenderedRow> open_;
  RowRuns runs_;
};

void appendRows(rowRunsBuilder& rows, std::vector<RenderedRow> more) {
  rows.append(std::move(more));
}

template <typename Rows>
void blankRowIfNeeded(Rows& rows, std::string_view blockID) {
  if (!rows.empty() && IsBlank(rows.back().Plain)) return;
  rows.push_back({.BlockID = std::string(blockID), .PreWrapped = false});
}

template <typename Rows>
void groupGap(Rows& rows, std::string_view blockID, transcriptGroup previous, transcriptGroup next,
              bool suppress) {
  if (rows.empty() || previous == Group::None || next == Group::None || suppress) return;
  if (previous == Group::Narrative && next == Group::Narrative) return;
  blankRowIfNeeded(rows, blockID);
}

}  // namespace

std::vector<RenderedRow> renderACPTranscriptRows(std::string_view blockID,
                                                 const std::vector<SubagentEvent>& events,
                                                 std::string_view status, int width,
                                                 const BlockRenderContext& ctx,
                                                 const acpTranscriptRenderOptions& opts) {
  return flattenRowRuns(renderACPTranscriptRuns(blockID, events, status, width, ctx, opts));
}

RowRuns renderACPTranscriptRuns(std::string_view blockID,
                                const std::vector<SubagentEvent>& allEvents,
                                std::string_view status, int width, const BlockRenderContext& ctx,
                                const acpTranscriptRenderOptions& opts) {
  // Usually nothing is hidden; then the walk reads the log itself rather
  // than a copy of every text on every chunk.
  std::vector<SubagentEvent> filtered;
  const bool asIs = allNarrativeEventsVisible(allEvents, status);
  if (!asIs) filtered = visibleNarrativeEvents(allEvents, status);
  const std::vector<SubagentEvent>& events = asIs ? allEvents : filtered;
  const std::vector<bool> foldAfter = boundaryAfter(events);
  const bool terminal = isTerminalACPTranscriptStatus(status);
  rowRunsBuilder rows;
  Group previous = Group::None;
  bool drawn = false;
  const int n = static_cast<int>(events.size());
  for (int i = 0; i < n; ++i) {
    const SubagentEvent& e = events[i];
    if (isNarrationOrReasoningEvent(e) || e.Kind == SubagentEventKind::Tool) {
      if (taskStageRows stage = renderACPTaskStageRows(blockID, events, i, width, ctx, opts);
          stage.found) {
        groupGap(rows, blockID, previous, Group::TaskStage, false);
        appendRows(rows, std::move(stage.rows));
        i = stage.last;
        previous = Group::TaskStage;
        drawn = true;
        continue;
      }
      if (explorationStageRows stage =
              renderACPExplorationStageRows(blockID, events, i, width, ctx, opts);
          stage.found) {
        groupGap(rows, blockID, previous, Group::Exploration, false);
        appendRows(rows, std::move(stage.rows));
        i = stage.last;
        previous = Group::Exploration;
        drawn = true;
        continue;
      }
      if (e.Kind == SubagentEventKind::Tool) {
        toolLifecycleRows tool = renderACPToolLifecycleRows(blockID, events, i, width, ctx, opts);
        if (!tool.rows.empty()) {
          const bool suppress =
              previous == Group::Narrative && toolContinuesPreviousNarrative(events, i);
          groupGap(rows, blockID, previous, Group::Tool, suppress);
          appendRows(rows, std::move(tool.rows));
          previous = Group::Tool;
          drawn = true;
        }
        i = std::max(tool.last, i);
        continue;
      }
      if (e.Text.empty()) continue;
      groupGap(rows, blockID, previous, Group::Narrative, false);
      previous = Group::Narrative;
      drawn = true;
      if (e.Kind == SubagentEventKind::Narrative) {
        rows.append(renderParticipantTurnNarrativeRuns(
            blockID, e.Text, tuikit::LineStyleAssistant, width,
            participantNarrativeEventActive(events, i, status), ctx));
        continue;
      }
      // Reasoning: the fold test reads the run's joined text, so a run is
      // collected once and its last index reused.
      auto [joined, last] = collectConsecutiveReasoning(events, i);
      const bool fold = !IsBlank(joined) && (foldAfter[static_cast<std::size_t>(last)] || terminal);
      if (!fold) {
        rows.append(renderParticipantTurnNarrativeRuns(
            blockID, e.Text, tuikit::LineStyleReasoning, width,
            participantNarrativeEventActive(events, i, status), ctx));
        continue;
      }
      const std::string key = std::to_string(i);
      if (opts.ReasoningExpanded && opts.ReasoningExpanded(key)) {
        appendRows(rows, renderACPReasoningExpandedRows(
                             blockID, joined, i, width,
                             participantNarrativeEventActive(events, last, status), ctx));
      } else {
        SubagentEvent summary{.Kind = SubagentEventKind::Reasoning, .Text = std::move(joined)};
        rows.push_back(renderACPReasoningSummaryRow(blockID, i, width, false, summary, ctx));
      }
      i = last;
      continue;
    }
    if (e.Kind == SubagentEventKind::Plan) {
      appendRows(rows, renderACPPlanRows(blockID, width, e, ctx));
      drawn = drawn || !e.PlanEntries.empty();
      previous = Group::Plan;
      continue;
    }
    if (e.Kind == SubagentEventKind::Approval) {
      std::vector<RenderedRow> review = renderACPApprovalReviewRows(blockID, width, e, ctx);
      if (review.empty()) continue;
      groupGap(rows, blockID, previous, Group::Review, false);
      appendRows(rows, std::move(review));
      previous = Group::Review;
      drawn = true;
    }
  }
  if (!drawn) {
    std::string text = base::TrimSpace(opts.EmptyText);
    if (text.empty() && opts.ParticipantPlaceholder) text = participantTurnEmptyPlaceholder(status);
    if (!text.empty()) {
      const tuikit::Theme& theme = ctx.Theme;
      const base::term::Style quiet =
          tuikit::quietStyle(theme, opts.MutedPlaceholder ? theme.MutedText : theme.HelpHintFg);
      rows.push_back({.Styled = quiet.Width(width).Render(text),
                      .Plain = text,
                      .BlockID = std::string(blockID),
                      .PreWrapped = false});
    }
  }
  appendRows(rows, renderACPStatusRows(blockID, status, width, ctx, opts));
  return rows.take();
}

void appendACPTranscriptGroupGap(std::vector<RenderedRow>& rows, std::string_view blockID,
                                 transcriptGroup previous, transcriptGroup next, bool suppress) {
  groupGap(rows, blockID, previous, next, suppress);
}

void appendBlankRowIfNeeded(std::vector<RenderedRow>& rows, std::string_view blockID) {
  blankRowIfNeeded(rows, blockID);
}

bool toolContinuesPreviousNarrative(const std::vector<SubagentEvent>& events, int index) {
  if (index <= 0 || index >= static_cast<int>(events.size())) return false;
  const SubagentEvent& e = events[index];
  return isNarrationOrReasoningEvent(events[index - 1]) && e.Kind == SubagentEventKind::Tool &&
         !isTaskControlEvent(e) && !isCompactExplorationTool(e);
}

bool reasoningShouldFold(const std::vector<SubagentEvent>& events, int index,
                         std::string_view status) {
  if (index < 0 || index >= static_cast<int>(events.size()) ||
      events[index].Kind != SubagentEventKind::Reasoning) {
    return false;
  }
  const auto [joined, last] = collectConsecutiveReasoning(events, index);
  if (IsBlank(joined)) return false;
  for (std::size_t i = static_cast<std::size_t>(last) + 1; i < events.size(); ++i) {
    if (reasoningFoldBoundaryEvent(events[i])) return true;
  }
  return isTerminalACPTranscriptStatus(status);
}

bool reasoningFoldBoundaryEvent(const SubagentEvent& e) {
  switch (e.Kind) {
    case SubagentEventKind::Narrative:
    case SubagentEventKind::Reasoning:
      return !IsBlank(e.Text);
    case SubagentEventKind::Tool:
      return !IsBlank(e.Name) || !IsBlank(e.Args) || !IsBlank(e.Output);
    case SubagentEventKind::Plan:
      return !e.PlanEntries.empty();
    case SubagentEventKind::Approval:
      return !IsBlank(e.ApprovalTool) || !IsBlank(e.ApprovalCommand);
    default:
      return false;
  }
}

bool isTerminalACPTranscriptStatus(std::string_view status) {
  const std::string s = base::ToLower(base::TrimSpace(status));
  for (const std::string_view t :
       {"failed", "canceled", "cancelled", "completed", "timed_out", "terminated", "interrupted"}) {
    if (s == t) return true;
  }
  return false;
}

std::pair<std::string, int> collectConsecutiveReasoning(const std::vector<SubagentEvent>& events,
                                                        int first) {
  const int n = static_cast<int>(events.size());
  if (first < 0 || first >= n || events[first].Kind != SubagentEventKind::Reasoning) {
    return {"", first};
  }
  std::string joined;
  int last = first;
  for (int i = first; i < n && events[i].Kind == SubagentEventKind::Reasoning; ++i) {
    joined += normalizeSubagentChunkBoundary(joined, events[i].Text);
    last = i;
  }
  return {normalizeNarrativeText(joined), last};
}

RenderedRow renderACPReasoningSummaryRow(std::string_view blockID, int index, int width,
                                         bool expanded, const SubagentEvent& event,
                                         const BlockRenderContext& ctx) {
  const std::string_view mark = expanded ? "∨" : ">";
  const std::string preview = reasoningPreviewText(event.Text, width);
  return {.Styled = reasoningMarker(mark, preview, ctx),
          .Plain = base::TrimSpace(std::string(mark) + " " + preview),
          .BlockID = std::string(blockID),
          .ClickToken = reasoningToken(index),
          .PreWrapped = false};
}

std::string reasoningPreviewText(std::string_view text, int width) {
  const std::string words = base::Join(base::Fields(text), " ");
  if (words.empty()) return "";
  const int budget = std::max(width - 2, 12);
  return base::TrimSpace(truncateReasoningPreviewMiddle(words, budget));
}

std::vector<RenderedRow> renderACPReasoningExpandedRows(std::string_view blockID,
                                                        std::string_view joined, int index,
                                                        int width, bool active,
                                                        const BlockRenderContext& ctx) {
  std::vector<RenderedRow> rows = renderParticipantTurnNarrativeRows(
      blockID, joined, tuikit::LineStyleReasoning, width, active, ctx);
  const std::string token = reasoningToken(index);
  for (RenderedRow& r : rows) r.ClickToken = token;
  if (rows.empty()) return rows;
  std::string_view rest = rows.front().Plain;
  if (rest.starts_with("· ")) rest.remove_prefix(std::string_view("· ").size());
  if (rest.starts_with("  ")) rest.remove_prefix(2);
  const std::string text = base::TrimSpace(rest);
  rows.front().Plain = base::TrimSpace("∨ " + text);
  rows.front().Styled = reasoningMarker("∨", text, ctx);
  return rows;
}

}  // namespace nuvrel::tui::tuiapp
