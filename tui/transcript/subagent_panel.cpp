/*
 * Implements a sub-agent's shared session state and the drawer block that renders it. Each write
 * to SubagentSessionState goes through its event log and raises gen_ only when it changes
 * something. A SubagentPanelBlock forwards every update to its state, creating one from its own
 * fields on first use, then calls syncSessionMirror. That call copies the state's texts each time,
 * and its event list only when the generation differs from localEvtGen_. Rendering runs Render,
 * then renderSubagentPanelLines, subagentPanelRenderLines, renderSubagentInnerLines and
 * renderACPTranscriptLines, and the last non-blank lines are framed as a drawer.
 */
#include "tui/transcript/subagent_panel.h"

#include <algorithm>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/transcript_view_models.h"
#include "tui/transcript/chunk_merge.h"
#include "tui/transcript/tool_panels.h"
#include "tui/transcript/transcript_rows.h"
#include "tui/tuikit/sanitize.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {

using base::IsBlank;
using base::ToLower;
using base::TrimSpace;

// The status is trimmed and lower-cased first, so " Completed " counts as terminal, while
// "running" or an empty status does not.
bool isTerminalSubagentState(std::string_view status) {
  const std::string s = ToLower(TrimSpace(status));
  return s == "failed" || s == "canceled" || s == "cancelled" || s == "completed" ||
         s == "timed_out" || s == "terminated" || s == "interrupted";
}

// ---------------------------------------------------------------------------
// The shared log.

SubagentSessionState::SubagentSessionState(std::string_view spawnID, std::string_view attachID,
                                           std::string_view agent)
    : SpawnID(TrimSpace(spawnID)),
      AttachID(TrimSpace(attachID)),
      Agent(TrimSpace(agent)),
      StartedAt(std::chrono::system_clock::now()) {
  // Set so the log keeps the spacing of tool output.
  log_.KeepOutputSpacing = true;
}

std::shared_ptr<SubagentSessionState> NewSubagentSessionState(std::string_view spawnID,
                                                              std::string_view attachID,
                                                              std::string_view agent) {
  return std::make_shared<SubagentSessionState>(spawnID, attachID, agent);
}

void SubagentSessionState::ResetEvents(std::vector<SubagentEvent> events) {
  log_.Events = std::move(events);
  // The generation moves even when the new list equals the old one, so every drawer copies it
  // again.
  ++gen_;
}

void SubagentSessionState::AppendStreamChunk(SubagentEventKind kind, std::string_view chunk) {
  const std::string clean = tuikit::SanitizeLogText(chunk);
  // A chunk that sanitises to nothing returns before the generation is raised.
  if (clean.empty()) return;
  const int i = currentStreamEventIndex(log_.Events, kind);
  // A negative index means there is no current stream event of this kind. A new one is started
  // from the chunk normalised against an empty previous text, and that can itself come out empty.
  if (i < 0) {
    const std::string first = normalizeSubagentChunkBoundary("", clean);
    if (first.empty()) return;
    log_.AppendStreamChunk(kind, first);
  } else {
    SubagentEvent& ev = log_.Events[static_cast<std::size_t>(i)];
    // The merge receives the text so far, so a chunk that repeats it is not added twice. The
    // result is normalised again and the event's timing is updated.
    ev.Text = normalizeNarrativeText(mergeSubagentStreamChunk(ev.Text, clean));
    markNarrativeTiming(ev, narrativeEventTime({}));
  }
  ++gen_;
}

void SubagentSessionState::ReplaceFinalStreamChunk(SubagentEventKind kind, std::string_view text) {
  const std::string clean = tuikit::SanitizeLogText(text);
  // Blank text after sanitising is ignored, so a whitespace-only final chunk cannot replace the
  // streamed text.
  if (IsBlank(clean)) return;
  log_.ReplaceFinalStreamChunk(kind, clean);
  ++gen_;
}

void SubagentSessionState::UpdateToolCall(std::string_view callID, std::string_view name,
                                          std::string_view args, std::string_view stream,
                                          std::string_view output, bool done) {
  UpdateToolCallWithMeta(callID, name, args, stream, output, done, ToolUpdateMeta{});
}

void SubagentSessionState::UpdateToolCallWithMeta(std::string_view callID, std::string_view name,
                                                  std::string_view args, std::string_view stream,
                                                  std::string_view output, bool done,
                                                  ToolUpdateMeta meta) {
  // Updates that shouldIgnoreStaleTerminalUpdate rejects, judged on the trimmed id, name and tool
  // kind, leave both the log and the generation untouched.
  if (shouldIgnoreStaleTerminalUpdate(log_.Events, TrimSpace(callID), TrimSpace(name),
                                      TrimSpace(meta.ToolKind), done)) {
    return;
  }
  // The stream name is trimmed and compared without case, so " STDERR " also marks the call
  // failed.
  const bool err = base::EqualFold(TrimSpace(stream), "stderr");
  log_.UpdateToolWithMeta(callID, name, args, output, done, err, std::move(meta));
  ++gen_;
}

void SubagentSessionState::UpdatePlan(std::vector<planEntryState> entries) {
  log_.UpdatePlan(std::move(entries));
  ++gen_;
}

void SubagentSessionState::AddApprovalEvent(std::string_view tool_in, std::string_view command_in) {
  std::string tool(tool_in);
  std::string command(command_in);
  std::vector<SubagentEvent>& events = log_.Events;
  if (tool.empty()) {
    // Scans from the newest event back to the first Tool event not yet done. When one is found,
    // its name and args replace the tool and also the command the caller passed. When none is
    // found, the tool stays empty.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->Kind == SubagentEventKind::Tool && !it->Done) {
        tool = it->Name;
        command = it->Args;
        break;
      }
    }
  }
  // Consecutive approvals collapse: when the last event is already an approval, it is overwritten
  // in place instead of getting a second entry.
  if (!events.empty() && events.back().Kind == SubagentEventKind::Approval) {
    events.back().ApprovalTool = std::move(tool);
    events.back().ApprovalCommand = std::move(command);
  } else {
    events.push_back(SubagentEvent{.Kind = SubagentEventKind::Approval,
                                   .ApprovalTool = std::move(tool),
                                   .ApprovalCommand = std::move(command)});
  }
  ++gen_;
}

void SubagentSessionState::AddApprovalReviewEvent(std::string_view callID, std::string_view tool,
                                                  std::string_view command, std::string_view status,
                                                  std::string_view text) {
  log_.AddApprovalReviewEvent(callID, tool, command, status, text);
  ++gen_;
}

void SubagentSessionState::ReviveFromTerminal() {
  // A status that is not terminal returns here, so a running sub-agent keeps both its status and
  // its events.
  if (!isTerminalSubagentState(Status)) return;
  Status = "running";
  // Matches failed, finished Tool events named SPAWN or TASK whose output contains the phrase in
  // any case and spacing.
  const auto interruptedRecord = [](const SubagentEvent& e) {
    const std::string name = base::ToUpper(TrimSpace(e.Name));
    return e.Kind == SubagentEventKind::Tool && e.Done && e.Err &&
           (name == "SPAWN" || name == "TASK") &&
           ToLower(TrimSpace(e.Output)).find("interrupted before completion") != std::string::npos;
  };
  // The generation moves only when records were removed. The status change alone does not raise
  // it, but syncSessionMirror copies Status on every call anyway.
  if (std::erase_if(log_.Events, interruptedRecord) > 0) ++gen_;
}

// ---------------------------------------------------------------------------
// The drawer.

SubagentPanelBlock::SubagentPanelBlock(std::string_view spawnID, std::string_view attachID,
                                       std::string_view agent, std::string_view callID)
    : SpawnID(spawnID),
      AttachID(attachID),
      Agent(agent),
      CallID(callID),
      StartedAt(std::chrono::system_clock::now()),
      id_(NewBlockID()) {}

std::shared_ptr<SubagentPanelBlock> NewSubagentPanelBlock(std::string_view spawnID,
                                                          std::string_view attachID,
                                                          std::string_view agent,
                                                          std::string_view callID) {
  return std::make_shared<SubagentPanelBlock>(spawnID, attachID, agent, callID);
}

std::shared_ptr<SubagentSessionState> SubagentPanelBlock::sessionState() {
  // Once a state exists it is returned as is, so the drawer's copy, which may lag, never
  // overwrites it.
  if (session_) return session_;
  auto state = NewSubagentSessionState(SpawnID, AttachID, Agent);
  const std::string status = TrimSpace(Status);
  // A blank drawer status becomes "running", and a zero StartedAt keeps the state's own
  // construction time.
  state->Status = status.empty() ? "running" : status;
  if (StartedAt != Time{}) state->StartedAt = StartedAt;
  state->ResetEvents(Events);
  session_ = state;
  // ResetEvents has just raised the generation. Recording it here stops the next sync from copying
  // back the list the state was seeded from.
  localEvtGen_ = state->eventsGen();
  return session_;
}

void SubagentPanelBlock::attachSession(std::shared_ptr<SubagentSessionState> state) {
  session_ = std::move(state);
  // Clearing the copy and zeroing localEvtGen_ makes the sync below copy the new state's log
  // whenever its generation is above 0.
  localEvtGen_ = 0;
  Events.clear();
  syncSessionMirror();
}

void SubagentPanelBlock::syncSessionMirror() {
  if (!session_) return;
  SpawnID = session_->SpawnID;
  AttachID = session_->AttachID;
  Agent = session_->Agent;
  Status = session_->Status;
  StartedAt = session_->StartedAt;
  // The log is copied only when the generation has moved, because copying the whole event list is
  // the expensive part of a sync.
  if (localEvtGen_ != session_->eventsGen()) {
    Events = session_->Events();
    localEvtGen_ = session_->eventsGen();
  }
}

void SubagentPanelBlock::AppendStreamChunk(SubagentEventKind kind, std::string_view chunk) {
  sessionState()->AppendStreamChunk(kind, chunk);
  syncSessionMirror();
}
void SubagentPanelBlock::ReplaceFinalStreamChunk(SubagentEventKind kind, std::string_view text) {
  sessionState()->ReplaceFinalStreamChunk(kind, text);
  syncSessionMirror();
}
void SubagentPanelBlock::UpdateToolCall(std::string_view callID, std::string_view name,
                                        std::string_view args, std::string_view stream,
                                        std::string_view output, bool done) {
  sessionState()->UpdateToolCall(callID, name, args, stream, output, done);
  syncSessionMirror();
}
void SubagentPanelBlock::UpdateToolCallWithMeta(std::string_view callID, std::string_view name,
                                                std::string_view args, std::string_view stream,
                                                std::string_view output, bool done,
                                                ToolUpdateMeta meta) {
  sessionState()->UpdateToolCallWithMeta(callID, name, args, stream, output, done, std::move(meta));
  syncSessionMirror();
}
void SubagentPanelBlock::UpdatePlan(std::vector<planEntryState> entries) {
  sessionState()->UpdatePlan(std::move(entries));
  syncSessionMirror();
}
void SubagentPanelBlock::AddApprovalEvent(std::string_view tool, std::string_view command) {
  sessionState()->AddApprovalEvent(tool, command);
  syncSessionMirror();
}
void SubagentPanelBlock::AddApprovalReviewEvent(std::string_view callID, std::string_view tool,
                                                std::string_view command, std::string_view status,
                                                std::string_view text) {
  sessionState()->AddApprovalReviewEvent(callID, tool, command, status, text);
  syncSessionMirror();
}

std::vector<RenderedRow> SubagentPanelBlock::Render(BlockRenderContext ctx) {
  // A collapsed drawer returns no rows before any state is created.
  if (!Expanded) return {};
  // Ensures a state exists, so a drawer that was never written to still renders its own Events
  // through the seeded state.
  sessionState();
  syncSessionMirror();
  std::vector<RenderedRow> rows;
  for (std::string& line : renderSubagentPanelLines(*this, ctx)) {
    // Plain is the styled line with terminal styling stripped. Every row carries this drawer's id.
    std::string plain = base::term::Strip(line);
    rows.push_back(
        RenderedRow{.Styled = std::move(line), .Plain = std::move(plain), .BlockID = id_});
  }
  return rows;
}

std::vector<RenderedRow> SubagentPanelBlock::renderToolPanelRows(
    const toolPanelRenderRequest& req) {
  // The state is pinned at offset 0 and follows the tail, so the cached tool panels inside the
  // drawer ignore the drawer's ScrollOffset.
  const toolPanelScrollState fixed{.Offset = 0, .FollowTail = true};
  SharedRows rows = renderCachedToolPanelRows(&toolPanelRenderCache_, fixed, req, renderUncached);
  // An empty shared result yields no rows.
  return rows ? *rows : std::vector<RenderedRow>{};
}

int SubagentPanelBlock::previewLines() const {
  // Zero or a negative value means the full preview of kSubagentPreviewLines (12).
  return VisibleLines > 0 ? VisibleLines : kSubagentPreviewLines;
}

namespace {

int drawerOuterWidth(const BlockRenderContext& ctx) {
  // For example, width 100 gives 96, width 0 gives 76, and width 10 gives 6, which is raised to
  // kDrawerMinWidth.
  return std::max(ctx.Width < 1 ? 76 : ctx.Width - 4, kDrawerMinWidth);
}

}  // namespace

int SubagentPanelBlock::scrollableLineCount(const BlockRenderContext& ctx) {
  if (!Expanded) return 0;
  sessionState();
  syncSessionMirror();
  // Counts the inner lines at the drawer's width before the tail cut, which is the total the
  // scrollbar works against.
  return static_cast<int>(
      subagentPanelRenderLines(*this, drawerOuterWidth(ctx), ctx).second.size());
}

std::vector<std::string> renderSubagentPanelLines(SubagentPanelBlock& block,
                                                  const BlockRenderContext& ctx) {
  const int outer = drawerOuterWidth(ctx);
  const std::vector<std::string> inner = subagentPanelRenderLines(block, outer, ctx).second;
  // The drawer shows its transcript's end whatever ScrollOffset says.
  const int shown = block.VisibleLines < 1 ? kSubagentPreviewLines : block.VisibleLines;
  return renderPanelViewModel(panelViewModel{.Theme = ctx.Theme,
                                             .Kind = "drawer",
                                             .Width = outer,
                                             .Lines = tailNonEmptyStyledLines(inner, shown)});
}

std::pair<int, std::vector<std::string>> subagentPanelRenderLines(SubagentPanelBlock& block,
                                                                  int outerWidth,
                                                                  const BlockRenderContext& ctx) {
  // An outer width of 76 gives an inner width of 72, and very narrow drawers are clamped to an
  // inner width of 1.
  const int inner = std::max(outerWidth - 4, 1);
  return {inner, renderSubagentInnerLines(block, inner, ctx)};
}

std::vector<std::string> renderSubagentInnerLines(SubagentPanelBlock& block, int innerWidth,
                                                  const BlockRenderContext& ctx) {
  auto [events, status] = subagentPanelDisplayEvents(block);
  const acpTranscriptRenderOptions opts = subagentPanelRenderOptions(
      [&block](const toolPanelRenderRequest& r) { return block.renderToolPanelRows(r); });
  return renderACPTranscriptLines(block.BlockID(), events, status, innerWidth, ctx, opts);
}

std::pair<std::vector<SubagentEvent>, std::string> subagentPanelDisplayEvents(
    const SubagentPanelBlock& block) {
  // Any status other than completed shows the whole log. For a completed one, the newest non-blank
  // Narrative is tried first, then the newest Reasoning.
  if (ToLower(TrimSpace(block.Status)) != "completed") return {block.Events, block.Status};
  for (SubagentEventKind kind : {SubagentEventKind::Narrative, SubagentEventKind::Reasoning}) {
    if (auto ev = latestSubagentNarrativeEvent(block.Events, kind)) return {{*ev}, block.Status};
  }
  if (!block.Events.empty()) return {block.Events, block.Status};
  // A completed sub-agent with an empty log shows one narrative line, "completed".
  return {{SubagentEvent{.Kind = SubagentEventKind::Narrative, .Text = "completed"}}, block.Status};
}

std::optional<SubagentEvent> latestSubagentNarrativeEvent(const std::vector<SubagentEvent>& events,
                                                          SubagentEventKind kind) {
  // Scanning backwards makes the newest non-blank event of the kind win.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->Kind == kind && !IsBlank(it->Text)) return *it;
  }
  return std::nullopt;
}

std::vector<std::string> tailNonEmptyStyledLines(const std::vector<std::string>& lines, int n) {
  std::vector<std::string> kept;
  if (n < 1) return kept;
  for (const std::string& line : lines) {
    // Blankness is judged on the stripped text, so a line holding only styling codes is dropped.
    if (!IsBlank(base::term::Strip(line))) kept.push_back(line);
  }
  if (kept.size() > static_cast<std::size_t>(n)) {
    // With 20 kept lines and n = 12, the first 8 are erased.
    kept.erase(kept.begin(), kept.end() - n);
  }
  return kept;
}

std::vector<std::string> renderACPTranscriptLines(std::string_view blockID,
                                                  const std::vector<SubagentEvent>& events,
                                                  std::string_view status, int width,
                                                  const BlockRenderContext& ctx,
                                                  const acpTranscriptRenderOptions& opts) {
  std::vector<std::string> out;
  for (RenderedRow& r : renderACPTranscriptRows(blockID, events, status, width, ctx, opts)) {
    out.push_back(std::move(r.Styled));
  }
  return out;
}

std::vector<std::string> addScrollbar(std::vector<std::string> lines, int width, int visible,
                                      int offset, int total, bool show,
                                      const tuikit::Theme& theme) {
  // Returns the lines unchanged when there are none, when all `total` lines fit in `visible`, or
  // when `show` is off.
  if (lines.empty() || total <= visible || !show) return lines;
  // The thumb is sized in proportion to the visible share, using integer division. With visible 10
  // and total 40, the thumb is 100 / 40 = 2 rows.
  const int thumb = std::max(visible * visible / total, 1);
  const int start =
      visible - thumb <= 0 ? 0 : (visible - thumb) * offset / std::max(1, total - visible);
  const std::string thumbGlyph = tuikit::fgStyle(theme.ScrollbarThumb).Render("▎");
  const std::string trackGlyph = tuikit::fgStyle(theme.ScrollbarTrack).Render("▏");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string& line = lines[i];
    const int w = base::term::Width(line);
    // Shorter lines are padded to `width` so the glyph column lines up; longer lines are left as
    // they are.
    if (w < width) line.append(static_cast<std::size_t>(width - w), ' ');
    const int row = static_cast<int>(i);
    line += (row >= start && row < start + thumb) ? thumbGlyph : trackGlyph;
  }
  return lines;
}

}  // namespace nuvrel::tui::tuiapp
