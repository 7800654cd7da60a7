/*
 * Keeps the ordered event log of one turn and the rules for changing it. Streamed narrative and
 * reasoning chunks join the current text event, and a stream cursor lets the next chunk
 * re-collapse only the open paragraph. A tool update may first go to a linked event (a task's
 * terminal or its write event) or be dropped as a stale terminal update. Otherwise it merges into
 * the call's running or finished event or is appended. Approval waits that arrive before a call
 * starts sit in approval_before_start_ until its first event, and after each tool or review change
 * the reviews are moved to stand right after their call's latest tool event.
 */
#include "tui/transcript/event_log.h"

#include <algorithm>

#include "base/text/text.h"
#include "sdk/displaypolicy/displaypolicy.h"
#include "tui/transcript/chunk_merge.h"
#include "tui/transcript/event_text.h"
#include "tui/transcript/terminal_panel.h"

namespace nuvrel::tui::tuiapp {

using base::EqualFold;
using base::TrimSpace;
using sdk::displaypolicy::SemanticToolName;

namespace {

bool isTool(const SubagentEvent& ev) {
  return ev.Kind == SubagentEventKind::Tool;
}

// The stored id is trimmed here but trimmed_id is not, so callers trim the searched id once before
// scanning.
bool sameID(std::string_view stored, std::string_view trimmed_id) {
  return TrimSpace(stored) == trimmed_id;
}

bool isApprovalFor(const SubagentEvent& ev, std::string_view trimmed_id) {
  return ev.Kind == SubagentEventKind::Approval && sameID(ev.CallID, trimmed_id);
}

std::string semanticOf(const SubagentEvent& ev) {
  return SemanticToolName(ev.Name, ev.ToolKind);
}

std::string lowerTrim(std::string_view s) {
  return base::ToLower(TrimSpace(s));
}

// Task facts are kept once known.
void fillTaskFields(SubagentEvent& ev, const SubagentEvent& from) {
  if (ev.TaskID.empty()) ev.TaskID = from.TaskID;
  if (ev.TaskAction.empty()) ev.TaskAction = from.TaskAction;
  if (ev.TaskInput.empty()) ev.TaskInput = from.TaskInput;
  if (ev.TaskTargetKind.empty()) ev.TaskTargetKind = from.TaskTargetKind;
}

// The completed values land on a running (or replaced) event.
void applyCompletion(SubagentEvent& ev, const SubagentEvent& done) {
  // Name, kind and args are overwritten even when blank, so callers fill the blanks of done from
  // the event first; task fields only fill in.
  ev.Name = done.Name;
  ev.ToolKind = done.ToolKind;
  ev.Args = done.Args;
  ev.FullArgs = done.FullArgs;
  ev.Output = done.Output;
  ev.Done = true;
  ev.Err = done.Err;
  ev.Refusal = done.Refusal;
  // An ended call no longer waits for approval, whatever the running event said.
  ev.AwaitingApproval = false;
  ev.CommandRunning = done.CommandRunning;
  fillTaskFields(ev, done);
  // Disabling grouping is sticky: once either side sets it, the merged event keeps it.
  ev.DisableGrouping = ev.DisableGrouping || done.DisableGrouping;
}

// Display arguments of a running or finished event: the blank side takes the
// other, and a more informative SPAWN header wins.
void fillArgs(std::string& own, const std::string& other) {
  if (base::IsBlank(own) || shouldReplaceSpawnDisplayArgs(own, other)) own = other;
}

}  // namespace

// ---------------------------------------------------------------------------
// Timing.

Time narrativeEventTime(std::span<const Time> times) {
  // The overloads without times pass an empty span and get now.
  if (times.empty()) return std::chrono::system_clock::now();
  for (const Time& t : times) {
    // A zero Time means unset, so the first set one wins; {0, t2, t3} gives t2, and all zero gives
    // zero, which records nothing.
    if (t != Time{}) return t;
  }
  return Time{};
}

void markNarrativeTiming(SubagentEvent& event, Time at) {
  // Only reasoning events carry a span. A span of 10..20 with at 5 becomes 5..20, with at 25
  // becomes 10..25, and with at 15 stays the same.
  if (event.Kind != SubagentEventKind::Reasoning || at == Time{}) return;
  if (event.StartedAt == Time{} || event.StartedAt > at) event.StartedAt = at;
  if (event.EndedAt == Time{} || event.EndedAt < at) event.EndedAt = at;
}

void closeLatestReasoningTiming(std::vector<SubagentEvent>& events, Time at) {
  if (at == Time{}) return;
  // Only the newest reasoning event is touched, however many events follow it.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->Kind == SubagentEventKind::Reasoning) {
      markNarrativeTiming(*it, at);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Streamed text.

int currentStreamEventIndex(const std::vector<SubagentEvent>& events, SubagentEventKind kind) {
  // The first event of this kind found walking back is current, but a tool or plan event on the
  // way ends the search, so text after a tool starts a new event. Other text kinds and approvals
  // do not stop it: [Narrative, Reasoning] still gives 0 for Narrative.
  for (int i = static_cast<int>(events.size()) - 1; i >= 0; --i) {
    const SubagentEventKind k = events[i].Kind;
    if (k == kind) return i;
    if (k == SubagentEventKind::Tool || k == SubagentEventKind::Plan) return -1;
  }
  return -1;
}

namespace {

constexpr std::size_t kCursorTailBytes = 32;

std::string textTail(const std::string& text) {
  // A text shorter than the limit is kept whole; the min keeps the substr start from wrapping
  // below zero.
  return text.substr(text.size() - std::min(text.size(), kCursorTailBytes));
}

}  // namespace

void subagentEventLog::AppendStreamChunk(SubagentEventKind kind, std::string_view chunk,
                                         std::initializer_list<Time> times) {
  appendStreamChunkAt(kind, chunk, narrativeEventTime({times.begin(), times.size()}));
}

void subagentEventLog::AppendStreamChunk(SubagentEventKind kind, std::string_view chunk) {
  appendStreamChunkAt(kind, chunk, narrativeEventTime({}));
}

void subagentEventLog::appendStreamChunkAt(SubagentEventKind kind, std::string_view chunk,
                                           Time at) {
  // A new text event starts with no cursor, so the next chunk collapses the whole text once and
  // sets the cursor up.
  const int i = currentStreamEventIndex(Events, kind);
  if (i < 0) {
    SubagentEvent ev{.Kind = kind, .Text = normalizeStreamingNarrativeText(chunk)};
    markNarrativeTiming(ev, at);
    Events.push_back(std::move(ev));
    cursor_.index = -1;
    return;
  }
  SubagentEvent& ev = Events[i];
  // This is only the part of chunk that goes after the existing text. When it is empty the text is
  // left alone, but the timing below still moves.
  const std::string piece = normalizeSubagentChunkBoundary(ev.Text, chunk);
  if (!piece.empty()) {
    streamCursor& cur = cursor_;
    // The cursor fits only if it was left on this event and kind and the text still has the
    // recorded length and last bytes. An edit by replaceFinalAt or any other path fails this
    // check.
    const bool fits = cur.index == i && cur.kind == kind && ev.Text.size() == cur.length &&
                      ev.Text.ends_with(cur.tail);
    if (fits && !base::IsBlank(ev.Text)) {
      // Only the open paragraph can change: earlier ones are settled.
      const std::size_t content = cur.open.at + (cur.open.before.kept ? 2 : 0);
      // The open paragraph plus the new piece is cut off and collapsed again from the state saved
      // before it, so settled paragraphs are not re-read; cur.open is updated for the next chunk.
      std::string tail = ev.Text.substr(content) + normalizeNarrativeBreaks(piece);
      ev.Text.resize(cur.open.at);
      narrativeCollapseState state = cur.open.before;
      collapseParagraphsInto(tail, state, ev.Text, true, &cur.open);
    } else {
      // On the slow path the whole joined text is collapsed from a fresh state, which also sets
      // cur.open.
      const std::string joined = normalizeNarrativeBreaks(ev.Text + piece);
      // A blank join is stored as it is and leaves no cursor, since there is no paragraph to
      // continue.
      if (base::IsBlank(joined)) {
        ev.Text = joined;
        cur.index = -1;
      } else {
        narrativeCollapseState state;
        ev.Text.clear();
        collapseParagraphsInto(joined, state, ev.Text, true, &cur.open);
      }
    }
    // Records where this write left the text so the next chunk can test fits; a blank text keeps
    // no cursor.
    if (!base::IsBlank(ev.Text)) {
      cur.index = i;
      cur.kind = kind;
      cur.length = ev.Text.size();
      cur.tail = textTail(ev.Text);
    } else {
      cur.index = -1;
    }
  }
  markNarrativeTiming(ev, at);
}

void subagentEventLog::ReplaceFinalStreamChunk(SubagentEventKind kind, std::string_view text,
                                               std::initializer_list<Time> times) {
  // A blank final text is ignored, so it never wipes text already streamed.
  if (base::IsBlank(text)) return;
  replaceFinalAt(kind, text, narrativeEventTime({times.begin(), times.size()}));
}

void subagentEventLog::ReplaceFinalStreamChunk(SubagentEventKind kind, std::string_view text) {
  if (base::IsBlank(text)) return;
  replaceFinalAt(kind, text, narrativeEventTime({}));
}

void subagentEventLog::replaceFinalAt(SubagentEventKind kind, std::string_view text, Time at) {
  // The text is replaced whole, so no cursor over it can fit any more.
  cursor_.index = -1;
  std::string final_text = normalizeNarrativeText(text);
  const int i = currentStreamEventIndex(Events, kind);
  // The same current-event rule as streaming applies: after a tool or plan event, the final text
  // becomes a new event.
  if (i >= 0) {
    Events[i].Text = std::move(final_text);
    markNarrativeTiming(Events[i], at);
    return;
  }
  SubagentEvent ev{.Kind = kind, .Text = std::move(final_text)};
  markNarrativeTiming(ev, at);
  Events.push_back(std::move(ev));
}

// ---------------------------------------------------------------------------
// Tool calls.

void subagentEventLog::UpdateTool(std::string_view call_id, std::string_view name,
                                  std::string_view args, std::string_view output, bool done,
                                  bool err) {
  UpdateToolWithMeta(call_id, name, args, output, done, err, ToolUpdateMeta{});
}

void subagentEventLog::UpdateToolWithMeta(std::string_view call_id_in, std::string_view name_in,
                                          std::string_view args_in, std::string_view output_in,
                                          bool done, bool err, ToolUpdateMeta meta) {
  const std::string id = TrimSpace(call_id_in);
  // Only the latest tool event of the call is looked at. An unfinished one takes the mark, a
  // finished one ignores it, and either way the search stops there.
  if (!meta.ApprovalWait.empty()) {
    // Any other non-empty value means the approval was given.
    const bool waiting = meta.ApprovalWait == kApprovalWaiting;
    for (auto it = Events.rbegin(); it != Events.rend(); ++it) {
      if (!isTool(*it) || !sameID(it->CallID, id)) continue;
      if (!it->Done) it->AwaitingApproval = waiting;
      return;
    }
    // With no event yet, the mark waits for the call's first running event; a blank id is not
    // kept.
    if (!id.empty()) approval_before_start_[id] = waiting;
    return;
  }
  const std::string name = TrimSpace(name_in);
  const std::string args = TrimSpace(args_in);
  meta.ToolKind = TrimSpace(meta.ToolKind);
  meta.FullArgs = TrimSpace(meta.FullArgs);
  meta.TaskID = TrimSpace(meta.TaskID);
  meta.TaskInput = TrimSpace(meta.TaskInput);
  // Lower-cased so later checks compare against write and subagent directly.
  meta.TaskAction = lowerTrim(meta.TaskAction);
  meta.TaskTargetKind = lowerTrim(meta.TaskTargetKind);
  // A running terminal keeps its spacing: the next chunk may continue a line.
  std::string output = KeepOutputSpacing ? normalizeSubagentChunkBoundary("", output_in)
                       : (!done && isTerminalPanelToolKind(name, meta.ToolKind))
                           ? std::string(output_in)
                           : TrimSpace(output_in);
  const std::string semantic = SemanticToolName(name, meta.ToolKind);

  // Err and Refusal hold only for a finished call, and CommandRunning only for one that finished
  // without error.
  SubagentEvent update{.Kind = SubagentEventKind::Tool,
                       .CallID = id,
                       .Name = name,
                       .ToolKind = meta.ToolKind,
                       .Args = args,
                       .FullArgs = meta.FullArgs,
                       .Output = std::move(output),
                       .TaskID = meta.TaskID,
                       .TaskAction = meta.TaskAction,
                       .TaskInput = meta.TaskInput,
                       .TaskTargetKind = meta.TaskTargetKind,
                       .Done = done,
                       .Err = done && err,
                       .DisableGrouping = meta.DisableGrouping,
                       .Refusal = done && err ? TrimSpace(meta.Refusal) : "",
                       .CommandRunning = done && !err && meta.CommandRunning};
  bool handled = false;
  // Linked output goes to the task's terminal or write event and is cleared here. A SPAWN update
  // stops there, while a TASK update still records its own event without output.
  if (updateLinkedTerminalEvent(Events, semantic, meta.TaskID, update.Output, done, err, meta)) {
    handled = EqualFold(semantic, "SPAWN");
    update.Output.clear();  // the task's terminal shows it
  }
  // A running terminal update for a call whose terminal event has already finished is dropped.
  handled = handled || shouldIgnoreStaleTerminalUpdate(Events, id, name, meta.ToolKind, done);
  if (!handled) {
    if (done) {
      updateCompletedTool(std::move(update));
    } else {
      updateRunningTool(std::move(update), EqualFold(semantic, "SPAWN"));
    }
  }
  // A new tool event for the call lands after its reviews, so they are moved after it again; the
  // approval-wait path returned earlier and moves nothing.
  Events = relocateApprovalReviewEventsAfterTool(std::move(Events), id).first;
}

void subagentEventLog::updateRunningTool(SubagentEvent update, bool spawn) {
  for (auto it = Events.rbegin(); it != Events.rend(); ++it) {
    SubagentEvent& ev = *it;
    // Finished events are passed over, so a start with no unfinished event of the call adds a new
    // one.
    if (!isTool(ev) || !sameID(ev.CallID, update.CallID) || ev.Done) continue;
    if (base::IsBlank(ev.Name)) ev.Name = update.Name;
    if (base::IsBlank(ev.ToolKind)) ev.ToolKind = update.ToolKind;
    // For SPAWN, a more informative header also replaces non-blank args.
    if (base::IsBlank(ev.Args) || (spawn && shouldReplaceSpawnDisplayArgs(ev.Args, update.Args))) {
      ev.Args = update.Args;
    }
    if (base::IsBlank(ev.FullArgs) ||
        (spawn && shouldReplaceSpawnDisplayArgs(ev.FullArgs, update.FullArgs))) {
      ev.FullArgs = update.FullArgs;
    }
    fillTaskFields(ev, update);
    ev.DisableGrouping = ev.DisableGrouping || update.DisableGrouping;
    // Without output, neither the output nor the approval mark changes, so a start sent again
    // keeps a wait.
    if (!update.Output.empty()) {
      ev.AwaitingApproval = false;  // it runs, so it was let through
      // A shell's running output comes as deltas: a repeated line or dot is
      // new output, not a resent snapshot.
      if (base::ToUpper(TrimSpace(ev.Name)) == "BASH") {
        ev.Output += normalizeSubagentChunkBoundary(ev.Output, update.Output);
      } else {
        ev.Output = mergeSubagentStreamChunk(ev.Output, update.Output);
      }
    }
    return;
  }
  // extract removes the early mark, so it applies to the first event only. That event waits only
  // if the mark said waiting and no output came with it.
  if (const auto early = approval_before_start_.extract(update.CallID); !early.empty()) {
    update.AwaitingApproval = early.mapped() && update.Output.empty();
  }
  Events.push_back(std::move(update));
}

void subagentEventLog::updateCompletedTool(SubagentEvent cand) {
  const std::string id = cand.CallID;
  approval_before_start_.erase(id);  // an ended call waits for nothing
  int found = -1;
  // The latest tool event of the call, finished or not, is the one compared.
  for (int i = static_cast<int>(Events.size()) - 1; i >= 0; --i) {
    if (isTool(Events[i]) && sameID(Events[i].CallID, id)) {
      found = i;
      break;
    }
  }
  // This is the index of the event that ends up holding the result; it starts as the slot a push
  // would fill.
  std::size_t written = Events.size();
  if (found < 0) {
    Events.push_back(std::move(cand));
  } else if (SubagentEvent& ev = Events[found]; !ev.Done) {
    if (base::IsBlank(cand.Name)) cand.Name = ev.Name;
    if (base::IsBlank(cand.ToolKind)) cand.ToolKind = ev.ToolKind;
    fillArgs(cand.Args, ev.Args);
    fillArgs(cand.FullArgs, ev.FullArgs);
    applyCompletion(ev, cand);
    written = static_cast<std::size_t>(found);
  } else {
    if (base::IsBlank(cand.Name)) cand.Name = ev.Name;
    if (base::IsBlank(cand.Args)) cand.Args = ev.Args;
    if (base::IsBlank(cand.FullArgs)) cand.FullArgs = ev.FullArgs;
    if (base::IsBlank(cand.ToolKind)) cand.ToolKind = ev.ToolKind;
    // A call that already finished is replaced in place only for SPAWN or a repeated terminal
    // completion; any other second completion is appended as its own event.
    if (shouldReplaceCompletedSpawnToolEvent(ev, cand)) {
      applyCompletion(ev, cand);
      written = static_cast<std::size_t>(found);
    } else if (isRepeatedTerminalCompletion(ev, cand)) {
      // A terminal call ends twice, in the turn's own result and at the end
      // of its live output: the later one updates the call where it stands
      // instead of drawing it again wherever it arrives.
      if (cand.Output.empty()) cand.Output = ev.Output;
      applyCompletion(ev, cand);
      written = static_cast<std::size_t>(found);
    } else {
      Events.push_back(std::move(cand));
    }
  }
  // The check uses the event as written, so a name filled from the earlier event counts; nothing
  // is called when grouping is disabled or no callback is set.
  const SubagentEvent& w = Events[written];
  if (!w.DisableGrouping && shouldDefaultCollapseToolPanel(w.Name) && CollapseToolPanel) {
    CollapseToolPanel(id);
  }
}

bool isRepeatedTerminalCompletion(const SubagentEvent& old_event, const SubagentEvent& new_event) {
  if (!old_event.Done || !new_event.Done) return false;
  const std::string old_id = TrimSpace(old_event.CallID);
  return !old_id.empty() && old_id == TrimSpace(new_event.CallID) &&
         isTerminalPanelToolKind(old_event.Name, old_event.ToolKind) &&
         isTerminalPanelToolKind(new_event.Name, new_event.ToolKind);
}

bool shouldReplaceCompletedSpawnToolEvent(const SubagentEvent& old_event,
                                          const SubagentEvent& new_event) {
  if (!old_event.Done || !new_event.Done) return false;
  // Either side being SPAWN is enough.
  if (!EqualFold(semanticOf(old_event), "SPAWN") && !EqualFold(semanticOf(new_event), "SPAWN")) {
    return false;
  }
  const std::string old_id = TrimSpace(old_event.CallID);
  return !old_id.empty() && old_id == TrimSpace(new_event.CallID);
}

bool shouldReplaceSpawnDisplayArgs(std::string_view current_in, std::string_view candidate_in) {
  using sdk::displaypolicy::SanitizeSpawnHeaderArgs;
  // Both sides are trimmed and sanitized first, and only the cleaned text is compared.
  const std::string current = SanitizeSpawnHeaderArgs(TrimSpace(current_in));
  const std::string candidate = SanitizeSpawnHeaderArgs(TrimSpace(candidate_in));
  // An empty or identical candidate never replaces; an empty current takes any non-empty
  // candidate.
  if (candidate.empty() || candidate == current) return false;
  if (current.empty()) return true;
  const bool cand_colon = candidate.find(':') != std::string::npos;
  // A header that gains a colon wins: current luna with candidate luna: rebase gives true.
  if (current.find(':') == std::string::npos && cand_colon) return true;
  const auto runes = [](std::string_view s) {
    // Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so an accented letter
    // counts once.
    return std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; });
  };
  // From here, a candidate wins only if it has more code points and contains a colon. Current a: b
  // with candidate a: b c gives true, current ab with abcd gives false, and a shorter candidate
  // never wins.
  if (runes(current) >= runes(candidate)) return false;
  if (candidate.starts_with(current + ":")) return true;
  return cand_colon;
}

bool updateLinkedTerminalEvent(std::vector<SubagentEvent>& events, std::string_view semantic_in,
                               std::string_view task_id_in, std::string_view output, bool done,
                               bool err, const ToolUpdateMeta& meta) {
  const std::string semantic = TrimSpace(semantic_in);
  const std::string task_id = TrimSpace(task_id_in);
  const std::string action = lowerTrim(meta.TaskAction);
  if (EqualFold(semantic, "SPAWN")) {
    return updateLinkedTaskWriteEvent(events, task_id, output, done, err);
  }
  if (!EqualFold(semantic, "TASK") || task_id.empty()) return false;
  // A TASK update with no output that is neither finished nor a write has nothing to show.
  if (output.empty() && !done && action != "write") return false;
  SubagentEvent* target = nullptr;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (isTool(*it) && sameID(it->TaskID, task_id) &&
        isTerminalPanelToolKind(it->Name, it->ToolKind)) {
      target = &*it;
      break;
    }
  }
  // The target is the newest terminal-panel event of the task; when that is a SPAWN, the update is
  // left to the caller.
  if (target == nullptr || EqualFold(semanticOf(*target), "SPAWN")) return false;
  // A write starts the task's terminal over as running with no output.
  if (action == "write") {
    target->Done = false;
    target->Err = false;
    target->Output.clear();
  }
  // Output replaces the target's output rather than adding to it.
  if (!output.empty()) target->Output = std::string(output);
  if (done) {
    target->Done = true;
    target->Err = err;
  }
  return true;
}

bool updateLinkedTaskWriteEvent(std::vector<SubagentEvent>& events, std::string_view task_id_in,
                                std::string_view output, bool done, bool err) {
  const std::string task_id = TrimSpace(task_id_in);
  // An update needs a task id and either output or an end.
  if (task_id.empty() || (output.empty() && !done)) return false;
  SubagentEvent* target = nullptr;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!isTool(*it) || !sameID(it->TaskID, task_id)) continue;
    // A SPAWN of the task met before any write stops the search, so output never reaches a write
    // older than the latest SPAWN.
    if (EqualFold(semanticOf(*it), "SPAWN")) return false;
    // The write event is matched by its raw name TASK, not the semantic name, and by its write
    // action.
    if (EqualFold(TrimSpace(it->Name), "TASK") && taskEventAction(*it) == "write") {
      target = &*it;
      break;
    }
  }
  if (target == nullptr) return false;
  if (!output.empty()) {
    // A finished update, or a write event that has already finished, takes the trimmed output
    // whole; while running, chunks are merged into what it has.
    target->Output = (done || target->Done) ? TrimSpace(output)
                                            : mergeSubagentStreamChunk(target->Output, output);
  }
  if (done) {
    target->Done = true;
    target->Err = err;
  } else if (!output.empty()) {
    target->Done = false;
    target->Err = false;
  }
  return true;
}

bool shouldIgnoreStaleTerminalUpdate(const std::vector<SubagentEvent>& events,
                                     std::string_view call_id, std::string_view name,
                                     std::string_view tool_kind, bool done) {
  const std::string id = TrimSpace(call_id);
  if (done || id.empty() || !isTerminalPanelToolKind(name, tool_kind)) return false;
  // Only the newest terminal event of the call decides; finished updates, blank ids and
  // non-terminal tools never reach this loop.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (isTool(*it) && sameID(it->CallID, id) && isTerminalPanelToolKind(it->Name, it->ToolKind)) {
      return it->Done;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Plan and approvals.

void subagentEventLog::UpdatePlan(std::vector<planEntryState> entries) {
  // A plan right after a plan is a new snapshot of it; after any other event, a new plan event
  // starts.
  if (!Events.empty() && Events.back().Kind == SubagentEventKind::Plan) {
    Events.back().PlanEntries = std::move(entries);
    return;
  }
  Events.push_back(
      SubagentEvent{.Kind = SubagentEventKind::Plan, .PlanEntries = std::move(entries)});
}

void subagentEventLog::AddApprovalEvent(std::string_view tool, std::string_view command) {
  // Consecutive approval waits share one event, which takes the newest tool and command.
  if (!Events.empty() && Events.back().Kind == SubagentEventKind::Approval) {
    Events.back().ApprovalTool = TrimSpace(tool);
    Events.back().ApprovalCommand = TrimSpace(command);
    return;
  }
  Events.push_back(SubagentEvent{.Kind = SubagentEventKind::Approval,
                                 .ApprovalTool = TrimSpace(tool),
                                 .ApprovalCommand = TrimSpace(command)});
}

void subagentEventLog::AddApprovalReviewEvent(std::string_view call_id, std::string_view tool,
                                              std::string_view command, std::string_view status,
                                              std::string_view text) {
  Events =
      addApprovalReviewSubagentEvent(std::move(Events), call_id, tool, command, status, text).first;
}

std::pair<std::vector<SubagentEvent>, bool> addApprovalReviewSubagentEvent(
    std::vector<SubagentEvent> events, std::string_view call_id_in, std::string_view tool_in,
    std::string_view command_in, std::string_view status_in, std::string_view text_in) {
  const std::string id = TrimSpace(call_id_in);
  const std::string tool = TrimSpace(tool_in);
  const std::string command = TrimSpace(command_in);
  const std::string status = TrimSpace(status_in);
  const std::string text = TrimSpace(text_in);
  // With an id, the first approval event for it anywhere in the log is updated. Empty fields keep
  // the old values, and the reviews are then moved after the call's tool event.
  if (!id.empty()) {
    for (SubagentEvent& ev : events) {
      if (!isApprovalFor(ev, id)) continue;
      const auto set = [](std::string& field, const std::string& value) {
        if (!value.empty()) field = value;
      };
      set(ev.CallID, id);
      set(ev.ApprovalTool, tool);
      set(ev.ApprovalCommand, command);
      set(ev.ApprovalStatus, status);
      set(ev.ApprovalText, text);
      return {relocateApprovalReviewEventsAfterTool(std::move(events), id).first, true};
    }
  }
  // With no earlier review or no id, the new review goes after the call's latest tool event and
  // any reviews already there, keeping arrival order; without a tool event it is appended.
  SubagentEvent review{.Kind = SubagentEventKind::Approval,
                       .CallID = id,
                       .ApprovalTool = tool,
                       .ApprovalCommand = command,
                       .ApprovalStatus = status,
                       .ApprovalText = text};
  const int t = latestToolEventIndexForCallID(events, id);
  if (t >= 0) {
    const std::size_t at =
        std::min(approvalReviewInsertIndex(events, static_cast<std::size_t>(t), id), events.size());
    events.insert(events.begin() + static_cast<std::ptrdiff_t>(at), std::move(review));
  } else {
    events.push_back(std::move(review));
  }
  return {std::move(events), true};
}

int latestToolEventIndexForCallID(const std::vector<SubagentEvent>& events,
                                  std::string_view call_id) {
  const std::string id = TrimSpace(call_id);
  if (id.empty()) return -1;
  for (int i = static_cast<int>(events.size()) - 1; i >= 0; --i) {
    if (isTool(events[i]) && sameID(events[i].CallID, id)) return i;
  }
  return -1;
}

std::size_t approvalReviewInsertIndex(const std::vector<SubagentEvent>& events,
                                      std::size_t tool_index, std::string_view call_id) {
  const std::string id = TrimSpace(call_id);
  // Steps past the run of this call's reviews directly after the tool. For example, [Tool c,
  // Review c, Review c, Narrative] with tool_index 0 gives 3.
  std::size_t i = tool_index + 1;
  while (i < events.size() && isApprovalFor(events[i], id)) ++i;
  return i;
}

std::pair<std::vector<SubagentEvent>, bool> relocateApprovalReviewEventsAfterTool(
    std::vector<SubagentEvent> events, std::string_view call_id) {
  const std::string id = TrimSpace(call_id);
  const int found = latestToolEventIndexForCallID(events, id);
  // Reviews of a call with no tool event stay where they are.
  if (found < 0) return {std::move(events), false};
  std::size_t t = static_cast<std::size_t>(found);
  bool moved = false;
  for (;;) {
    std::size_t end = approvalReviewInsertIndex(events, t, id);
    std::size_t j = 0;
    while (j < events.size() && (!isApprovalFor(events[j], id) || (j > t && j < end))) ++j;
    if (j == events.size()) break;
    SubagentEvent review = std::move(events[j]);
    events.erase(events.begin() + static_cast<std::ptrdiff_t>(j));
    // Erasing before the tool shifts it one place left.
    if (j < t) --t;
    // The review goes to the end of the block, so [Review c, Tool c, Narrative] becomes [Tool c,
    // Review c, Narrative].
    end = std::min(approvalReviewInsertIndex(events, t, id), events.size());
    events.insert(events.begin() + static_cast<std::ptrdiff_t>(end), std::move(review));
    moved = true;
  }
  return {std::move(events), moved};
}

}  // namespace nuvrel::tui::tuiapp
