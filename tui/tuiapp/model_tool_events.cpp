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
  const std::string call = base::TrimSpace(ev.ToolCallID);
  if (!ev.ToolApprovalWait.empty()) {
    // It marks a call already shown, wherever that is, and starts no turn.
    // A call not shown yet starts waiting when it comes, unless it was let
    // through first.
    const auto block = openCallBlock(call);
    if (!block) {
      if (ev.ToolApprovalWait != kApprovalWaiting) {
        approvals_before_start_.erase(call);
      } else if (!call.empty()) {
        approvals_before_start_.insert_or_assign(call, mut);
      }
      return {};
    }
    updateToolRow(*block, mut);
    return finishTurnBlockChange(block->BlockID());
  }
  auto block = endedTurnBlockOfCall(call);
  if (!block) block = ensureMainACPTurnBlock(base::TrimSpace(ev.ScopeID));
  if (!block) return {};
  rememberMainCallBlock(call, block->BlockID());
  takeEarliestStart(*block, ev.OccurredAt);
  if (auto early = approvals_before_start_.extract(call); !early.empty()) {
    updateToolRow(*block, early.mapped());
  }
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
