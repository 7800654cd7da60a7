/*
 * Turns a turn's sub-agent events into rows, kept as runs of shared row vectors so unchanged
 * stretches can be handed back without redrawing. renderACPTranscriptRuns walks the visible events
 * and at each index takes the stretch that starts there: a task stage, a shown exploration stage,
 * a tool lifecycle, a narrative event, or a reasoning run folded into one summary; plans and
 * approvals are drawn inline. groupGap puts one blank row between groups. stretchDrawer caches
 * each stretch's runs in the options' memo, keyed by its first index, a digest of its events and
 * the flag answers its drawing read. A placeholder fills a walk that drew nothing, and status rows
 * always close it.
 */
#include "tui/transcript/transcript_rows.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <span>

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

// The index is the reasoning run's first position among the visible events, matching the key the
// walk passes to ReasoningExpanded.
std::string reasoningToken(int index) {
  return "acp_reasoning:" + std::to_string(index);
}

std::string reasoningMarker(std::string_view mark, std::string_view rest,
                            const BlockRenderContext& ctx) {
  // The mark is always drawn; the text and its leading space only when there is a preview.
  std::string out = ctx.Theme.Tokens().ToolName.Bold(true).Render(mark);
  if (!rest.empty()) out += " " + ctx.Theme.ReasoningStyle().Render(rest);
  return out;
}

// Whether some event after each index is a fold boundary, worked out once
// per walk so folding stays linear in the number of events.
std::vector<bool> boundaryAfter(const std::vector<SubagentEvent>& events) {
  // Scans backwards carrying whether a boundary was seen later, so after[i] excludes event i
  // itself: for [reasoning, reasoning, narrative "hi"] it is [true, true, false].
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
  // Without a shared gap, each gap is a fresh single row pushed into the open run.
  explicit rowRunsBuilder(SharedRows gap = nullptr) : gap_(std::move(gap)) {}
  bool empty() const { return open_.empty() && runs_.empty(); }
  // Needs a non-empty builder. It may read runs_.back() because runs_ only ever receives non-empty
  // runs.
  const RenderedRow& back() const { return open_.empty() ? runs_.back()->back() : open_.back(); }
  void push_back(RenderedRow row) { open_.push_back(std::move(row)); }
  void append(std::vector<RenderedRow> more) {
    open_.insert(open_.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  // The open rows are closed first so order is kept; the given runs are shared by pointer, and
  // empty or null runs are dropped.
  void append(const RowRuns& more) {
    for (const SharedRows& run : more) {
      if (!run || run->empty()) continue;
      close();
      runs_.push_back(run);
    }
  }
  // Closes the open rows into a final run before giving the runs away.
  RowRuns take() {
    close();
    return std::move(runs_);
  }
  // The blank row between groups: the shared one when there is one.
  void pushGap(std::string_view blockID) {
    if (!gap_) {
      push_back({.BlockID = std::string(blockID), .PreWrapped = false});
      return;
    }
    // Closing first keeps the gap after the rows already collected, and pushing the one shared gap
    // run lets every render of a block reuse the same pointer.
    close();
    runs_.push_back(gap_);
  }

 private:
  void close() {
    if (open_.empty()) return;
    // Freezes the open rows into an immutable shared run; clear leaves open_ usable after the
    // move.
    runs_.push_back(std::make_shared<const std::vector<RenderedRow>>(std::move(open_)));
    open_.clear();
  }
  std::vector<RenderedRow> open_;
  RowRuns runs_;
  SharedRows gap_;
};

void appendRows(rowRunsBuilder& rows, std::vector<RenderedRow> more) {
  rows.append(std::move(more));
}

// An empty drawing yields no run, so anyRows sees nothing drawn.
RowRuns sharedRun(std::vector<RenderedRow> rows) {
  if (rows.empty()) return {};
  return {std::make_shared<const std::vector<RenderedRow>>(std::move(rows))};
}

bool anyRows(const RowRuns& runs) {
  return std::any_of(runs.begin(), runs.end(),
                     [](const SharedRows& run) { return run && !run->empty(); });
}

void mix(std::size_t& h, std::size_t v) {
  // Combines v into h so that both the values and the order in which they are mixed change the
  // digest.
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
}

void mixText(std::size_t& h, std::string_view s) {
  mix(h, std::hash<std::string_view>{}(s));
}

void mixTime(std::size_t& h, Time t) {
  mix(h, static_cast<std::size_t>(t.time_since_epoch().count()));
}

// Every field of the event: its drawing may read any of them.
std::size_t eventDigest(const SubagentEvent& e) {
  // Starts from the kind, so events of different kinds with equal fields still differ.
  std::size_t h = static_cast<std::size_t>(e.Kind);
  for (const std::string* s :
       {&e.Text, &e.CallID, &e.Name, &e.ToolKind, &e.Args, &e.FullArgs, &e.Output, &e.TaskID,
        &e.TaskAction, &e.TaskInput, &e.TaskTargetKind, &e.ApprovalTool, &e.ApprovalCommand,
        &e.ApprovalStatus, &e.ApprovalText, &e.Refusal}) {
    mixText(h, *s);
  }
  mixTime(h, e.StartedAt);
  mixTime(h, e.EndedAt);
  // The four booleans are packed as bits into one mixed value.
  mix(h, (e.Done ? 1U : 0U) | (e.Err ? 2U : 0U) | (e.DisableGrouping ? 4U : 0U) |
             (e.AwaitingApproval ? 8U : 0U));
  // The entry count goes in before the entries, so a plan's length is part of the digest even when
  // its entries are empty strings.
  mix(h, e.PlanEntries.size());
  for (const planEntryState& p : e.PlanEntries) {
    mixText(h, p.Content);
    mixText(h, p.Status);
  }
  return h;
}

// Draws the stretches of one walk, through the options' memo when there is
// one. A stretch's rows depend on its own events, on facts the walk works
// out from the others (passed in), on the width, the context and the
// block's flags; the flags a drawing asks for are recorded with their
// answers and asked again before its rows are taken over.
class stretchDrawer {
 public:
  using Answer = transcriptRunsMemo::flagAnswer;

  stretchDrawer(std::string_view blockID, const std::vector<SubagentEvent>& events, int width,
                const BlockRenderContext& ctx, const acpTranscriptRenderOptions& opts)
      : events_(events), opts_(opts), memo_(opts.Memo) {
    // Without a memo nothing is prepared and every stretch is drawn afresh.
    if (memo_ == nullptr) return;
    // One slot per visible event, indexed by a stretch's first event.
    memo_->stretches.resize(events.size());
    // The seed takes what every stretch of this walk shares: the block id, both widths, the theme
    // key, the empty text, and one bit per flag and per set callback. Callbacks count here only by
    // whether they are set; their answers are checked later.
    mixText(seed_, blockID);
    mix(seed_, static_cast<std::size_t>(width));
    mix(seed_, static_cast<std::size_t>(ctx.Width));
    mix(seed_, static_cast<std::size_t>(ctx.TermWidth));
    mixText(seed_, ctx.renderThemeKey());
    mixText(seed_, opts.EmptyText);
    mix(seed_, (opts.ParticipantPlaceholder ? 1U : 0U) | (opts.MutedPlaceholder ? 2U : 0U) |
                   (opts.HideWaitingApprovalStatus ? 4U : 0U) |
                   (opts.HideCompletedStatus ? 8U : 0U) | (opts.ToolLifecycleLayout ? 16U : 0U) |
                   (opts.ToolPanelExpanded ? 32U : 0U) | (opts.ToolPanelFullOutput ? 64U : 0U) |
                   (opts.RenderToolPanelRows ? 128U : 0U) | (opts.ExplorationExpanded ? 256U : 0U) |
                   (opts.ToolPanelScrollState ? 512U : 0U) | (opts.ReasoningExpanded ? 1024U : 0U));
  }

  // The rows of events [first, last] of one kind of stretch; `draw` takes
  // the options to draw with.
  template <typename Draw>
  const RowRuns& rows(char kind, int first, int last, std::initializer_list<bool> facts,
                      Draw&& draw) {
    // Without a memo the rows go into drawn_ so that a reference can be returned. The next call
    // overwrites it, so a caller must take the runs before asking again, as the walk does.
    if (memo_ == nullptr) return drawn_ = draw(opts_);
    std::size_t digest = seed_;
    // The digest adds the stretch kind, its length, the facts (1 or 2, so a false fact still
    // counts) and each event's digest, so the same first index covering another span or kind
    // misses.
    mix(digest, static_cast<unsigned char>(kind));
    mix(digest, static_cast<std::size_t>(last - first));
    for (const bool fact : facts) mix(digest, fact ? 1U : 2U);
    for (int i = first; i <= last; ++i) mix(digest, eventDigest(events_[i]));
    transcriptRunsMemo::stretch& s = memo_->stretches[static_cast<std::size_t>(first)];
    // A hit needs a kept slot, the same digest and flag answers that still hold.
    if (s.kept && s.digest == digest && flagsHold(s)) return s.runs;
    std::vector<Answer> answers;
    bool keep = true;
    // On a miss the stretch is redrawn through recording options, so the answers this drawing asks
    // for are stored with its rows; keep turns false if a panel was drawn without a scroll state.
    RowRuns runs = draw(recording(answers, keep));
    s = {.digest = digest,
         .kept = keep,
         .runs = std::move(runs),
         .answers = std::move(answers),
         .flagsDigest = opts_.FlagsDigest};
    return s.runs;
  }

 private:
  static int scrollAnswer(char flag, const toolPanelScrollState& st) {
    // 'o' is the scroll offset; any other letter ('t') is whether the panel follows its tail, as 0
    // or 1.
    return flag == 'o' ? st.Offset : static_cast<int>(st.FollowTail);
  }

  // Re-asks the live callback for a recorded flag letter, with 'o' and 't' both going to the
  // scroll state. Answers are recorded only from set callbacks, and the seed mixes in which ones
  // are set, so a matching digest means the callback to ask is still there.
  int ask(char flag, const std::string& key) const {
    switch (flag) {
      case 'e':
        return opts_.ToolPanelExpanded(key);
      case 'f':
        return opts_.ToolPanelFullOutput(key);
      case 'x':
        return opts_.ExplorationExpanded(key);
      case 'r':
        return opts_.ReasoningExpanded(key);
      default:
        return scrollAnswer(flag, opts_.ToolPanelScrollState(key));
    }
  }

  bool flagsHold(transcriptRunsMemo::stretch& s) const {
    // When the block gives a flags digest equal to the stored one, nothing is asked; a missing
    // digest never short-cuts here.
    if (opts_.FlagsDigest && s.flagsDigest == opts_.FlagsDigest) return true;
    if (!answersHold(s.answers)) return false;
    // Once the re-asked answers hold, the current digest is stored, so the next render under it
    // skips asking.
    s.flagsDigest = opts_.FlagsDigest;
    return true;
  }

  bool answersHold(const std::vector<Answer>& answers) const {
    return std::all_of(answers.begin(), answers.end(),
                       [this](const Answer& a) { return ask(a.flag, a.key) == a.value; });
  }

  // The options with every flag recorded as it is asked. A panel's rows
  // also follow its scroll state; a panel drawn without a way to ask for it
  // read something unknown, and its stretch is not kept.
  acpTranscriptRenderOptions recording(std::vector<Answer>& answers, bool& keep) const {
    acpTranscriptRenderOptions o = opts_;
    // The copy draws without the memo, so nested renderers do not write into these slots.
    o.Memo = nullptr;
    // Wraps a callback so each answer is recorded under its flag letter and key, with a bool
    // stored as 0 or 1. The wrappers hold references to answers and opts_, so these options must
    // not outlive the rows call.
    const auto flagged = [&answers](char flag, const auto& callback) {
      return [&answers, flag, &callback](const std::string& key) {
        const auto value = callback(key);
        answers.push_back({.flag = flag, .key = key, .value = static_cast<int>(value)});
        return value;
      };
    };
    if (opts_.ToolPanelExpanded) o.ToolPanelExpanded = flagged('e', opts_.ToolPanelExpanded);
    if (opts_.ToolPanelFullOutput) o.ToolPanelFullOutput = flagged('f', opts_.ToolPanelFullOutput);
    if (opts_.ExplorationExpanded) o.ExplorationExpanded = flagged('x', opts_.ExplorationExpanded);
    if (opts_.ReasoningExpanded) o.ReasoningExpanded = flagged('r', opts_.ReasoningExpanded);
    if (opts_.ToolPanelScrollState) {
      // Both offset and follow-tail are recorded, since either can change the panel's rows.
      o.ToolPanelScrollState = [this, &answers](const std::string& key) {
        const toolPanelScrollState st = opts_.ToolPanelScrollState(key);
        answers.push_back({.flag = 'o', .key = key, .value = scrollAnswer('o', st)});
        answers.push_back({.flag = 't', .key = key, .value = scrollAnswer('t', st)});
        return st;
      };
    }
    if (opts_.RenderToolPanelRows) {
      // Drawing a panel depends on its scroll state even when the renderer does not ask for it, so
      // that state is recorded here. With no way to read it, the rows cannot be checked later and
      // the stretch is not kept.
      o.RenderToolPanelRows = [this, &answers, &keep](const toolPanelRenderRequest& req) {
        if (opts_.ToolPanelScrollState) {
          const toolPanelScrollState st = opts_.ToolPanelScrollState(req.callID);
          answers.push_back({.flag = 'o', .key = req.callID, .value = scrollAnswer('o', st)});
          answers.push_back({.flag = 't', .key = req.callID, .value = scrollAnswer('t', st)});
        } else {
          keep = false;
        }
        return opts_.RenderToolPanelRows(req);
      };
    }
    return o;
  }

  const std::vector<SubagentEvent>& events_;
  const acpTranscriptRenderOptions& opts_;
  transcriptRunsMemo* memo_;
  std::size_t seed_ = 0;
  RowRuns drawn_;  // the last rows drawn without a memo
};

template <typename Rows>
void blankRowIfNeeded(Rows& rows, std::string_view blockID) {
  // No gap when the last row is already blank, so gaps never double.
  if (!rows.empty() && IsBlank(rows.back().Plain)) return;
  // The builder pushes its shared gap run, while a plain vector gets a fresh blank row.
  if constexpr (requires { rows.pushGap(blockID); }) {
    rows.pushGap(blockID);
  } else {
    rows.push_back({.BlockID = std::string(blockID), .PreWrapped = false});
  }
}

template <typename Rows>
void groupGap(Rows& rows, std::string_view blockID, transcriptGroup previous, transcriptGroup next,
              bool suppress) {
  // No gap before the first row, next to an ungrouped position, or when the caller suppresses it;
  // consecutive narrative groups run on without one.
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
  // Runs the same walk and copies the runs out into one row list.
  return flattenRowRuns(renderACPTranscriptRuns(blockID, events, status, width, ctx, opts));
}

RowRuns renderACPTranscriptRuns(std::string_view blockID,
                                const std::vector<SubagentEvent>& allEvents,
                                std::string_view status, int width, const BlockRenderContext& ctx,
                                const acpTranscriptRenderOptions& opts) {
  // Usually nothing is hidden; then the walk reads the log itself rather
  // than a copy of every text on every chunk.
  std::vector<SubagentEvent> filtered;
  // When nothing is hidden the walk reads allEvents directly; otherwise filtered holds the visible
  // copy. Every index below, including reasoning click keys and memo slots, is a position in that
  // visible list.
  const bool asIs = allNarrativeEventsVisible(allEvents, status);
  if (!asIs) filtered = visibleNarrativeEvents(allEvents, status);
  const std::vector<SubagentEvent>& events = asIs ? allEvents : filtered;
  // Computed once, so each fold test is a lookup instead of a scan to the end.
  const std::vector<bool> foldAfter = boundaryAfter(events);
  const bool terminal = isTerminalACPTranscriptStatus(status);
  stretchDrawer stretches(blockID, events, width, ctx, opts);
  SharedRows gap;
  if (opts.Memo != nullptr) {
    SharedRows& kept = opts.Memo->gap;
    // The memo's gap run is kept across renders and remade only when it is missing or belongs to
    // another block id, so the gap stays the same shared pointer.
    if (!kept || kept->front().BlockID != blockID) {
      kept = std::make_shared<const std::vector<RenderedRow>>(
          std::vector<RenderedRow>{{.BlockID = std::string(blockID), .PreWrapped = false}});
    }
    gap = kept;
  }
  rowRunsBuilder rows(std::move(gap));
  Group previous = Group::None;
  bool drawn = false;
  const int n = static_cast<int>(events.size());
  for (int i = 0; i < n; ++i) {
    const SubagentEvent& e = events[i];
    // The checks below run in order. A task stage, then a shown exploration stage, may start at a
    // tool or text event and swallow it, so only what neither claims reaches the single-tool and
    // text paths.
    if (isNarrationOrReasoningEvent(e) || e.Kind == SubagentEventKind::Tool) {
      // A task stage covers [i, last], and the loop resumes after last.
      if (const int last = taskStageLast(events, i); last >= 0) {
        groupGap(rows, blockID, previous, Group::TaskStage, false);
        rows.append(stretches.rows('t', i, last, {}, [&](const acpTranscriptRenderOptions& o) {
          return sharedRun(renderACPTaskStageRows(blockID, events, i, width, ctx, o).rows);
        }));
        i = last;
        previous = Group::TaskStage;
        drawn = true;
        continue;
      }
      // An exploration stage that is not shown falls through, so its first event is drawn by the
      // paths below.
      if (const int last = explorationStageLast(events, i);
          last >= 0 && explorationStageShown(std::span(events).subspan(
                           static_cast<std::size_t>(i), static_cast<std::size_t>(last - i + 1)))) {
        groupGap(rows, blockID, previous, Group::Exploration, false);
        rows.append(stretches.rows('x', i, last, {}, [&](const acpTranscriptRenderOptions& o) {
          return sharedRun(renderACPExplorationStageRows(blockID, events, i, width, ctx, o).rows);
        }));
        i = last;
        previous = Group::Exploration;
        drawn = true;
        continue;
      }
      if (e.Kind == SubagentEventKind::Tool) {
        const int last = toolLifecycleLast(events, i);
        // Whether the event is a sub-agent task write depends on events outside the stretch, so it
        // is passed into the digest as a fact.
        const RowRuns& tool = stretches.rows(
            'c', i, last, {isSubagentTaskWriteEvent(events, i)},
            [&](const acpTranscriptRenderOptions& o) {
              return sharedRun(renderACPToolLifecycleRows(blockID, events, i, width, ctx, o).rows);
            });
        // A tool that draws nothing leaves no gap and does not change previous.
        if (anyRows(tool)) {
          // A plain tool call right after narration reads as part of it, so the gap is dropped.
          const bool suppress =
              previous == Group::Narrative && toolContinuesPreviousNarrative(events, i);
          groupGap(rows, blockID, previous, Group::Tool, suppress);
          rows.append(tool);
          previous = Group::Tool;
          drawn = true;
        }
        // If toolLifecycleLast reports less than i, the loop still advances by one.
        i = std::max(last, i);
        continue;
      }
      // Empty text is skipped without touching the group, so it neither ends nor starts one.
      if (e.Text.empty()) continue;
      // The gap and the group are settled before drawing, for both narrative and reasoning.
      groupGap(rows, blockID, previous, Group::Narrative, false);
      previous = Group::Narrative;
      drawn = true;
      if (e.Kind == SubagentEventKind::Narrative) {
        const bool active = participantNarrativeEventActive(events, i, status);
        // A single-event stretch whose activity depends on the rest of the log, so that is passed
        // as a fact. The drawing ignores the options because it asks for no flags.
        rows.append(stretches.rows('n', i, i, {active}, [&](const acpTranscriptRenderOptions&) {
          return renderParticipantTurnNarrativeRuns(blockID, e.Text, tuikit::LineStyleAssistant,
                                                    width, active, ctx);
        }));
        continue;
      }
      // Reasoning: the fold test reads the run's joined text, so a run is
      // collected once and its last index reused.
      auto [joined, last] = collectConsecutiveReasoning(events, i);
      // A run folds once it has text and either a boundary follows it or the turn is over.
      // Reasoning at 2..4 followed by narrative at 5 folds, while reasoning at the end of a
      // running turn stays open.
      const bool fold = !IsBlank(joined) && (foldAfter[static_cast<std::size_t>(last)] || terminal);
      // Unfolded, only event i is drawn; the loop then reaches the run's next reasoning event and
      // draws it as its own stretch.
      if (!fold) {
        const bool active = participantNarrativeEventActive(events, i, status);
        rows.append(stretches.rows('r', i, i, {active}, [&](const acpTranscriptRenderOptions&) {
          return renderParticipantTurnNarrativeRuns(blockID, e.Text, tuikit::LineStyleReasoning,
                                                    width, active, ctx);
        }));
        continue;
      }
      // Activity is judged at the run's last event.
      const bool active = participantNarrativeEventActive(events, last, status);
      rows.append(stretches.rows('f', i, last, {active}, [&](const acpTranscriptRenderOptions& o) {
        // The run's first index is both the expansion key and, through reasoningToken, the click
        // token, so the summary and the expanded rows refer to the same run.
        const std::string key = std::to_string(i);
        // The flag is asked through o, the recording options, so a toggle is noticed when the memo
        // re-checks its answers.
        if (o.ReasoningExpanded && o.ReasoningExpanded(key)) {
          return sharedRun(renderACPReasoningExpandedRows(blockID, joined, i, width, active, ctx));
        }
        // The summary event carries the joined text of the whole run, not just event i.
        SubagentEvent summary{.Kind = SubagentEventKind::Reasoning, .Text = joined};
        return sharedRun({renderACPReasoningSummaryRow(blockID, i, width, false, summary, ctx)});
      }));
      i = last;
      continue;
    }
    if (e.Kind == SubagentEventKind::Plan) {
      // Plans are drawn on every render, without the memo and without a gap before them. A plan
      // with no entries sets the group but does not count as drawn.
      appendRows(rows, renderACPPlanRows(blockID, width, e, ctx));
      drawn = drawn || !e.PlanEntries.empty();
      previous = Group::Plan;
      continue;
    }
    if (e.Kind == SubagentEventKind::Approval) {
      std::vector<RenderedRow> review = renderACPApprovalReviewRows(blockID, width, e, ctx);
      // An approval that draws nothing leaves the group as it was.
      if (review.empty()) continue;
      groupGap(rows, blockID, previous, Group::Review, false);
      appendRows(rows, std::move(review));
      previous = Group::Review;
      drawn = true;
    }
  }
  // Applies only when no stretch drew anything: a non-blank EmptyText wins, else the participant
  // placeholder for the status, else no row at all.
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
  // Status rows always come last, after the content or the placeholder.
  appendRows(rows, renderACPStatusRows(blockID, status, width, ctx, opts));
  return rows.take();
}

// Vector form, which always adds a fresh blank row, never a shared one.
void appendACPTranscriptGroupGap(std::vector<RenderedRow>& rows, std::string_view blockID,
                                 transcriptGroup previous, transcriptGroup next, bool suppress) {
  groupGap(rows, blockID, previous, next, suppress);
}

void appendBlankRowIfNeeded(std::vector<RenderedRow>& rows, std::string_view blockID) {
  blankRowIfNeeded(rows, blockID);
}

bool toolContinuesPreviousNarrative(const std::vector<SubagentEvent>& events, int index) {
  // Out-of-range indexes, including the first event, have no previous narrative.
  if (index <= 0 || index >= static_cast<int>(events.size())) return false;
  const SubagentEvent& e = events[index];
  // Task-control and compact exploration tools start their own group even after narration.
  return isNarrationOrReasoningEvent(events[index - 1]) && e.Kind == SubagentEventKind::Tool &&
         !isTaskControlEvent(e) && !isCompactExplorationTool(e);
}

// Applies the same rule as the walk but scans forward from the run's end on every call. A
// non-reasoning index or a blank run never folds.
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
      // Whitespace-only events do not count, so an empty chunk after reasoning does not fold it.
      return !IsBlank(e.Text);
    case SubagentEventKind::Tool:
      return !IsBlank(e.Name) || !IsBlank(e.Args) || !IsBlank(e.Output);
    case SubagentEventKind::Plan:
      return !e.PlanEntries.empty();
    case SubagentEventKind::Approval:
      return !IsBlank(e.ApprovalTool) || !IsBlank(e.ApprovalCommand);
    // Any other kind never folds reasoning.
    default:
      return false;
  }
}

bool isTerminalACPTranscriptStatus(std::string_view status) {
  // Trimmed and lower-cased, so " Completed " counts. Both spellings of cancelled are accepted,
  // while "running" or an unknown status is not terminal.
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
  // A bad or non-reasoning index gives empty text with last equal to first, so callers see a blank
  // run.
  if (first < 0 || first >= n || events[first].Kind != SubagentEventKind::Reasoning) {
    return {"", first};
  }
  std::string joined;
  int last = first;
  for (int i = first; i < n && events[i].Kind == SubagentEventKind::Reasoning; ++i) {
    // Each chunk is normalized against the text joined so far, so every boundary is settled with
    // sight of what precedes it.
    joined += normalizeSubagentChunkBoundary(joined, events[i].Text);
    last = i;
  }
  // The whole run is normalized once more after joining.
  return {normalizeNarrativeText(joined), last};
}

RenderedRow renderACPReasoningSummaryRow(std::string_view blockID, int index, int width,
                                         bool expanded, const SubagentEvent& event,
                                         const BlockRenderContext& ctx) {
  // The mark shows the state: ">" when folded, "∨" when expanded.
  const std::string_view mark = expanded ? "∨" : ">";
  const std::string preview = reasoningPreviewText(event.Text, width);
  // Plain is trimmed, so an empty preview leaves just the mark.
  return {.Styled = reasoningMarker(mark, preview, ctx),
          .Plain = base::TrimSpace(std::string(mark) + " " + preview),
          .BlockID = std::string(blockID),
          .ClickToken = reasoningToken(index),
          .PreWrapped = false};
}

std::string reasoningPreviewText(std::string_view text, int width) {
  // Collapses every whitespace run, newlines included, to a single space.
  const std::string words = base::Join(base::Fields(text), " ");
  if (words.empty()) return "";
  // Two columns go to the mark and its space, with a floor of 12: width 80 gives 78, and width 10
  // still gives 12.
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
  // Every row takes the same token, so a click anywhere in the expanded run targets the same run
  // as its summary.
  for (RenderedRow& r : rows) r.ClickToken = token;
  if (rows.empty()) return rows;
  // The first row's own prefix, a dot or a two-space indent, is stripped and replaced by the
  // expanded mark, so the row matches an opened summary.
  std::string_view rest = rows.front().Plain;
  if (rest.starts_with("· ")) rest.remove_prefix(std::string_view("· ").size());
  if (rest.starts_with("  ")) rest.remove_prefix(2);
  const std::string text = base::TrimSpace(rest);
  rows.front().Plain = base::TrimSpace("∨ " + text);
  rows.front().Styled = reasoningMarker("∨", text, ctx);
  return rows;
}

}  // namespace nuvrel::tui::tuiapp
