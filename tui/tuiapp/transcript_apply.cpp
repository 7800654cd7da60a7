// Transcript events applied to the blocks they change. Each event goes to
// one target by its scope: the main agent's turn block of the current turn,
// a participant's turn block, or a sub-agent's rows. A change marks the block
// dirty and asks for a viewport sync, whose command the applier returns.
// A sub-agent's own rows are applied in subagent_apply.cpp.

#include "base/text/text.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;

namespace {

bool isSubagentScope(const TranscriptEvent& ev) {
  return ev.Scope == kScopeSubagent;
}

bool isParticipantScope(const TranscriptEvent& ev) {
  return ev.Scope == kScopeParticipant;
}

// Trims and lowercases status before comparing, so " Waiting_Approval " matches; want must already
// be lowercase and trimmed.
bool applyStatusIs(std::string_view status, std::string_view want) {
  return base::ToLower(base::TrimSpace(status)) == want;
}

// Copies each entry's content and status in order; an event with no entries gives an empty plan.
std::vector<planEntryState> planEntriesOf(const TranscriptEvent& ev) {
  std::vector<planEntryState> out;
  out.reserve(ev.PlanEntries.size());
  for (const PlanEntry& e : ev.PlanEntries) out.push_back({e.Content, e.Status});
  return out;
}

// Keyed by the spawn id from the event's scope id. The approval tool and command are carried only
// when withApproval is set; otherwise they go out empty.
SubagentStatusMsg subagentStatus(const TranscriptEvent& ev, std::string state, bool withApproval) {
  return SubagentStatusMsg{.SpawnID = ev.ScopeID,
                           .State = std::move(state),
                           .ApprovalTool = withApproval ? ev.ApprovalTool : "",
                           .ApprovalCommand = withApproval ? ev.ApprovalCommand : "",
                           .OccurredAt = ev.OccurredAt};
}

// The participant counterpart, keyed by session id from the scope id, with the same rule for the
// approval fields.
ParticipantStatusMsg participantStatus(const TranscriptEvent& ev, std::string state,
                                       bool withApproval) {
  return ParticipantStatusMsg{.SessionID = ev.ScopeID,
                              .State = std::move(state),
                              .ApprovalTool = withApproval ? ev.ApprovalTool : "",
                              .ApprovalCommand = withApproval ? ev.ApprovalCommand : "",
                              .OccurredAt = ev.OccurredAt};
}

}  // namespace

// Events are applied strictly in order, because each can change state the next one depends on,
// such as a user line closing the current turn. Their commands are merged into one, and the tests
// show an empty list gives no command.
Cmd Model::applyTranscriptEvents(const std::vector<TranscriptEvent>& events) {
  std::vector<Cmd> cmds;
  cmds.reserve(events.size());
  for (const TranscriptEvent& ev : events) cmds.push_back(applyTranscriptEvent(ev));
  return combineCmds(std::move(cmds));
}

Cmd Model::applyTranscriptEvent(const TranscriptEvent& ev) {
  // A nested stream of a sub-agent shows through its parent call, or in the
  // panel of that call when it is a spawn with one.
  if (isSubagentScope(ev) && !base::IsBlank(ev.AnchorToolCallID)) {
    // If spawnChildEvent yields nothing, the anchored event is dropped with no command, even for
    // kinds that would otherwise be applied.
    const std::optional<TranscriptEvent> child = spawnChildEvent(ev);
    return child ? applyTranscriptEvent(*child) : Cmd{};
  }
  if (ev.Kind == kTranscriptNarrative) return applyTranscriptNarrative(ev);
  if (ev.Kind == kTranscriptNotice) {
    appendGatewayTranscript(ev.Text);
    return {};
  }
  if (ev.Kind == kTranscriptPlan) return applyTranscriptPlan(ev);
  if (ev.Kind == kTranscriptTool) {
    Cmd applied = applyTranscriptTool(ev);
    // The tool row is applied first, and followSpawnCall then sees the same event; both commands
    // are merged.
    return combineCmds({std::move(applied), followSpawnCall(ev)});
  }
  if (ev.Kind == kTranscriptApproval) return applyTranscriptApproval(ev);
  if (ev.Kind == kTranscriptLifecycle) return applyTranscriptLifecycle(ev);
  if (ev.Kind == kTranscriptParticipant) return applyTranscriptParticipant(ev);
  // Kinds with no applier here, such as usage, and unknown kinds change nothing.
  return {};
}

// Every applier that changes a turn block ends here, marking it dirty so it is drawn again and
// asking for a sync. The tests show that a second change before the tick yields no further
// command.
Cmd Model::finishTurnBlockChange(const std::string& blockID) {
  markViewportBlockDirty(blockID);
  return requestStreamViewportSync();
}

// User, notice and system lines skip the scope routing, so they take the same path whatever their
// scope; every other narrative kind is routed by scope.
Cmd Model::applyTranscriptNarrative(const TranscriptEvent& ev) {
  if (ev.NarrativeKind == kNarrativeUser) {
    handleUserMessageMsg(ev.Text);
    return {};
  }
  if (ev.NarrativeKind == kNarrativeNotice || ev.NarrativeKind == kNarrativeSystem) {
    appendGatewayTranscript(ev.Text);
    return {};
  }
  if (isSubagentScope(ev)) return applyTranscriptSubagentNarrative(ev);
  if (isParticipantScope(ev)) {
    const Time at = turnEventTime(ev.OccurredAt);
    // The stream is named "reasoning" for reasoning and "answer" for any other kind, with the
    // event's time as its only timestamp.
    return handleParticipantTurnStream(
        ev.ScopeID, ev.NarrativeKind == kNarrativeReasoning ? "reasoning" : "answer", ev.Actor,
        ev.Text, ev.Final, std::span<const Time>(&at, 1));
  }
  return applyTranscriptMainNarrative(ev);
}

Cmd Model::applyTranscriptMainNarrative(const TranscriptEvent& ev) {
  // A blank scope id yields no block, so the event is dropped with no command.
  const auto block = ensureMainACPTurnBlock(base::TrimSpace(ev.ScopeID));
  if (!block) return {};
  takeEarliestStart(*block, ev.OccurredAt);
  // Sanitized before it is stored; the tests show escape sequences removed from the row text.
  const std::string text = tuikit::SanitizeLogText(ev.Text);
  const bool reasoning = ev.NarrativeKind == kNarrativeReasoning;
  const SubagentEventKind kind =
      reasoning ? SubagentEventKind::Reasoning : SubagentEventKind::Narrative;
  const Time at = turnEventTime(ev.OccurredAt);
  // The thinking is over once the final answer is in.
  if (!reasoning && ev.Final) closeLatestReasoningTiming(block->MutableEvents(), at);
  // A final chunk replaces the streamed deltas of its kind, even when it is empty; an empty
  // non-final delta adds nothing, so no empty row appears.
  if (ev.Final) {
    block->ReplaceFinalStreamChunk(kind, text, {at});
  } else if (!text.empty()) {
    block->AppendStreamChunk(kind, text, {at});
  }
  return finishTurnBlockChange(block->BlockID());
}

Cmd Model::applyTranscriptPlan(const TranscriptEvent& ev) {
  if (isSubagentScope(ev)) {
    const std::optional<subagentTarget> target = prepareSubagentTarget(ev, true);
    if (!target) return {};
    target->panel->UpdatePlan(planEntriesOf(ev));
    return finishSubagentChange(*target);
  }
  if (isParticipantScope(ev)) {
    const auto block = ensureParticipantTurnBlock(ev.ScopeID, ev.Actor);
    if (!block) return {};
    // The participant that plans is the one whose turn the run's end closes.
    active_participant_turn_session_id_ = base::TrimSpace(block->SessionID);
    takeEarliestStart(*block, ev.OccurredAt);
    // The plan counts as activity: a participant still initializing or prompting becomes running.
    promoteParticipantToRunning(*block);
    block->UpdatePlan(planEntriesOf(ev));
    return finishTurnBlockChange(block->BlockID());
  }
  // Main scope, and any scope value not matched above, goes to the current main turn.
  const auto block = ensureMainACPTurnBlock(base::TrimSpace(ev.ScopeID));
  if (!block) return {};
  takeEarliestStart(*block, ev.OccurredAt);
  block->UpdatePlan(planEntriesOf(ev));
  return finishTurnBlockChange(block->BlockID());
}

Cmd Model::applyTranscriptApproval(const TranscriptEvent& ev) {
  // Review text marks a verdict, which is added as a row; without it the event is a wait that sets
  // a status.
  if (!base::IsBlank(ev.ApprovalText)) return applyTranscriptApprovalReview(ev);
  std::string status = base::TrimSpace(ev.State);
  // A wait with no state defaults to waiting_approval; a given state, such as running, is used as
  // it is.
  if (status.empty()) status = "waiting_approval";
  if (isSubagentScope(ev)) return handleSubagentStatus(subagentStatus(ev, std::move(status), true));
  if (isParticipantScope(ev)) {
    return handleParticipantStatusMsg(participantStatus(ev, std::move(status), true));
  }
  const auto block = ensureMainACPTurnBlock(base::TrimSpace(ev.ScopeID));
  if (!block) return {};
  // The tests show that a main-scope wait adds an approval row carrying this tool and command.
  block->SetStatus(status, ev.ApprovalTool, ev.ApprovalCommand, turnEventTime(ev.OccurredAt));
  return finishTurnBlockChange(block->BlockID());
}

Cmd Model::applyTranscriptApprovalReview(const TranscriptEvent& ev) {
  if (isSubagentScope(ev)) {
    // A review row only: the start time is the sub-agent's own.
    const std::optional<subagentTarget> target = prepareSubagentTarget(ev, false);
    if (!target) return {};
    target->panel->AddApprovalReviewEvent(ev.ToolCallID, ev.ApprovalTool, ev.ApprovalCommand,
                                          ev.ApprovalStatus, ev.ApprovalText);
    return finishSubagentChange(*target);
  }
  std::shared_ptr<acpTurnBlockBase> block;
  if (isParticipantScope(ev)) {
    // A review row only: the participant's status stays its own.
    block = ensureParticipantTurnBlock(ev.ScopeID, ev.Actor);
  } else {
    auto main = ensureMainACPTurnBlock(base::TrimSpace(ev.ScopeID));
    // A verdict ends the wait for the approval.
    if (main && applyStatusIs(main->Status, "waiting_approval")) main->Status = "running";
    block = std::move(main);
  }
  // A blank participant session or main scope id leaves no block, so nothing changes.
  if (!block) return {};
  block->AddApprovalReviewEvent(ev.ToolCallID, ev.ApprovalTool, ev.ApprovalCommand,
                                ev.ApprovalStatus, ev.ApprovalText);
  return finishTurnBlockChange(block->BlockID());
}

Cmd Model::applyTranscriptParticipant(const TranscriptEvent& ev) {
  // A sub-agent scope becomes a sub-agent status. Any other scope, main included, becomes a
  // participant status keyed by the scope id, which the tests show opening a participant block for
  // a main-scope event.
  if (isSubagentScope(ev)) return handleSubagentStatus(subagentStatus(ev, ev.State, false));
  return handleParticipantStatusMsg(participantStatus(ev, ev.State, false));
}

Cmd Model::applyTranscriptLifecycle(const TranscriptEvent& ev) {
  if (isSubagentScope(ev)) return handleSubagentStatus(subagentStatus(ev, ev.State, false));
  if (isParticipantScope(ev)) {
    return handleParticipantStatusMsg(participantStatus(ev, ev.State, false));
  }
  // The tests show the run keeps going after a main "completed" state; only the block's status
  // changes.
  const auto block = ensureMainACPTurnBlock(base::TrimSpace(ev.ScopeID));
  if (!block) return {};
  // Only the block's status: the run ends with its result or an error.
  block->SetStatus(ev.State, "", "", turnEventTime(ev.OccurredAt));
  return finishTurnBlockChange(block->BlockID());
}

}  // namespace nuvrel::tui::tuiapp
