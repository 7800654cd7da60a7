// The sub-agent branches of the transcript appliers: a sub-agent's rows go
// to its shared session state, and every panel showing it follows.

#include "base/text/text.h"
#include "tui/transcript/event_log.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;

std::optional<subagentTarget> Model::prepareSubagentTarget(const TranscriptEvent& ev,
                                                           bool earliestStart) {
  // A nested stream shows through its parent call instead.
  if (!base::IsBlank(ev.AnchorToolCallID)) return std::nullopt;
  auto [key, state] = ensureSubagentSessionState(ev.ScopeID, "", "");
  auto panel = ensureSubagentPanelBlock(ev.ScopeID, "", "", "", "", false);
  if (key.empty() || !state || !panel) return std::nullopt;
  if (earliestStart) takeEarliestSubagentStart(*state, ev.OccurredAt);
  // New rows mean the sub-agent is at work again.
  if (base::ToLower(base::TrimSpace(state->Status)) == "waiting_approval") {
    state->Status = "running";
  } else if (isTerminalSubagentState(state->Status)) {
    state->ReviveFromTerminal();
  }
  mirrorSubagentSession(*panel, state);
  return subagentTarget{std::move(key), std::move(state), std::move(panel)};
}

Cmd Model::finishSubagentChange(const subagentTarget& target) {
  reopenSubagentPanel(*target.panel);
  syncSubagentSessionPanels(target.key);
  markViewportBlockDirty(target.panel->BlockID());
  return requestStreamViewportSync();
}

Cmd Model::applyTranscriptSubagentNarrative(const TranscriptEvent& ev) {
  const std::optional<subagentTarget> target = prepareSubagentTarget(ev, true);
  if (!target) return {};
  const std::string text = tuikit::SanitizeLogText(ev.Text);
  SubagentPanelBlock& panel = *target->panel;
  // An empty piece still reaches the panel: the chunk merge decides.
  if (ev.NarrativeKind == kNarrativeReasoning) {
    if (ev.Final) {
      panel.ReplaceFinalStreamChunk(SubagentEventKind::Reasoning, text);
    } else {
      panel.AppendStreamChunk(SubagentEventKind::Reasoning, text);
    }
    return finishSubagentChange(*target);
  }
  if (ev.Final) {
    // The thinking is over once the final answer is in.
    std::vector<SubagentEvent> rows = target->state->Events();
    closeLatestReasoningTiming(rows, turnEventTime(ev.OccurredAt));
    target->state->ResetEvents(std::move(rows));
    panel.ReplaceFinalStreamChunk(SubagentEventKind::Narrative, text);
  } else {
    panel.AppendStreamChunk(SubagentEventKind::Narrative, text);
  }
  return finishSubagentChange(*target);
}

Cmd Model::applyTranscriptToolToSubagent(const TranscriptEvent& ev,
                                         const transcriptToolMutation& mut) {
  const std::optional<subagentTarget> target = prepareSubagentTarget(ev, true);
  if (!target) return {};
  // No error flag here: a failed result arrives as the stream "stderr".
  target->panel->UpdateToolCallWithMeta(mut.callID, mut.toolName, mut.args, mut.stream, mut.output,
                                        mut.final, mut.meta);
  return finishSubagentChange(*target);
}

}  // namespace nuvrel::tui::tuiapp
