// Tool events handed to the target their scope names. Sub-agent targets are
// not built yet: their tool events change nothing.

#include "base/text/text.h"
#include "tui/transcript/transcript_reducer.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;

namespace {

void updateToolRow(acpTurnBlockBase& block, const transcriptToolMutation& mut) {
  block.UpdateToolWithMeta(mut.callID, mut.toolName, mut.args, mut.output, mut.final, mut.error,
                           mut.meta);
}

}  // namespace

Cmd Model::applyTranscriptTool(const TranscriptEvent& ev) {
  const transcriptToolMutation mut = transcriptToolMutationFromEvent(ev);
  if (ev.Scope == kScopeSubagent) return applyTranscriptToolToSubagent(ev, mut);
  if (ev.Scope == kScopeParticipant) return applyTranscriptToolToParticipant(ev, mut);
  return applyTranscriptToolToMain(ev, mut);
}

Cmd Model::applyTranscriptToolToMain(const TranscriptEvent& ev, const transcriptToolMutation& mut) {
  if (!ev.ToolApprovalWait.empty()) {
    // It marks a call already shown, wherever that is, and starts no turn.
    const auto it = main_call_blocks_.find(base::TrimSpace(ev.ToolCallID));
    const auto block = it == main_call_blocks_.end()
                           ? nullptr
                           : std::dynamic_pointer_cast<MainACPTurnBlock>(doc_.Find(it->second));
    if (!block) return {};
    updateToolRow(*block, mut);
    return finishTurnBlockChange(block->BlockID());
  }
  auto block = endedTurnBlockOfCall(ev.ToolCallID);
  if (!block) block = ensureMainACPTurnBlock(base::TrimSpace(ev.ScopeID));
  if (!block) return {};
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
  promoteParticipantToRunning(*block);
  updateToolRow(*block, mut);
  return finishTurnBlockChange(block->BlockID());
}

}  // namespace nuvrel::tui::tuiapp
