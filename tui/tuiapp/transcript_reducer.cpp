// Tool events reduced to one mutation and handed to the target their scope
// names. Sub-agent targets are not built yet: their tool events change
// nothing.

#include "tui/tuiapp/transcript_reducer.h"

#include "base/text/text.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;

namespace {

// Passes the call id, name, args, output, final flag, error and meta on to the block's tool
// update.
void updateToolRow(acpTurnBlockBase& block, const transcriptToolMutation& mut) {
  block.UpdateToolWithMeta(mut.callID, mut.toolName, mut.args, mut.output, mut.final, mut.error,
                           mut.meta);
}

}  // namespace

// A zero time leaves the start alone. Otherwise the start only moves earlier: an unset start takes
// the first time, so times 5, 3 and 7 leave 3.
void takeEarliestStart(acpTurnBlockBase& block, const base::Time& occurred) {
  if (occurred.IsZero()) return;
  const Time at = turnEventTime(occurred);
  if (block.StartedAt == Time{} || block.StartedAt > at) block.StartedAt = at;
}

// Only initializing and prompting, in any case and with padding, are promoted. waiting_approval
// and other states are kept, so a tool or plan event never overrides a pending approval.
void promoteParticipantToRunning(ParticipantTurnBlock& block) {
  const std::string status = base::ToLower(base::TrimSpace(block.Status));
  if (status == "initializing" || status == "prompting") block.Status = "running";
}

// A blank stream defaults to "stdout"; every other field is copied from the event as it is, with
// the task fields gathered into meta.
transcriptToolMutation transcriptToolMutationFromEvent(const TranscriptEvent& ev) {
  std::string stream = base::TrimSpace(ev.ToolStream);
  if (stream.empty()) stream = "stdout";
  return transcriptToolMutation{
      .callID = ev.ToolCallID,
      .toolName = ev.ToolName,
      .args = ev.ToolArgs,
      .stream = std::move(stream),
      .output = ev.ToolOutput,
      .final = ev.Final,
      .error = ev.ToolError,
      .meta = ToolUpdateMeta{.TaskID = ev.ToolTaskID,
                             .TaskAction = ev.ToolTaskAction,
                             .TaskInput = ev.ToolTaskInput,
                             .TaskTargetKind = ev.ToolTaskTargetKind,
                             .ToolKind = ev.ToolKind,
                             .FullArgs = ev.ToolFullArgs,
                             .DisableGrouping = ev.DisableToolGrouping,
                             .Refusal = ev.ToolRefusal},
  };
}

// Any scope other than sub-agent and participant takes the main path.
Cmd Model::applyTranscriptTool(const TranscriptEvent& ev) {
  const transcriptToolMutation mut = transcriptToolMutationFromEvent(ev);
  if (ev.Scope == kScopeSubagent) return applyTranscriptToolToSubagent(ev, mut);
  if (ev.Scope == kScopeParticipant) return applyTranscriptToolToParticipant(ev, mut);
  return applyTranscriptToolToMain(ev, mut);
}

Cmd Model::applyTranscriptToolToMain(const TranscriptEvent& ev, const transcriptToolMutation& mut) {
  // endedTurnBlockOfCall is tried first, and the current main turn, by trimmed scope id, is used
  // only when it yields nothing.
  auto block = endedTurnBlockOfCall(ev.ToolCallID);
  if (!block) block = ensureMainACPTurnBlock(base::TrimSpace(ev.ScopeID));
  if (!block) return {};
  // Records which block holds this call, before the row is updated.
  rememberMainCallBlock(ev.ToolCallID, block->BlockID());
  takeEarliestStart(*block, ev.OccurredAt);
  updateToolRow(*block, mut);
  return finishTurnBlockChange(block->BlockID());
}

Cmd Model::applyTranscriptToolToParticipant(const TranscriptEvent& ev,
                                            const transcriptToolMutation& mut) {
  const auto block = ensureParticipantTurnBlock(ev.ScopeID, ev.Actor);
  if (!block) return {};
  takeEarliestStart(*block, ev.OccurredAt);
  // A tool event counts as activity, promoting an initializing or prompting participant to
  // running.
  promoteParticipantToRunning(*block);
  updateToolRow(*block, mut);
  return finishTurnBlockChange(block->BlockID());
}

}  // namespace nuvrel::tui::tuiapp
