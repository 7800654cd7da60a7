// The turn blocks of the stream: which block takes the events of the main
// agent's turn in progress and of each participant session, a participant's
// streamed text and status, the close of a turn at the end of its run, and
// the reset of the whole conversation view.

#include "base/text/text.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;

namespace {

// The status a run's end gives its open turns.
std::string_view turnEndStatus(bool interrupted, const std::optional<base::Error>& err) {
  if (interrupted) return "interrupted";
  if (err) return "failed";
  return "completed";
}

bool turnStatusIs(std::string_view status, std::string_view want) {
  return base::ToLower(base::TrimSpace(status)) == want;
}

}  // namespace

std::string normalizeStreamKind(std::string_view kind) {
  const std::string k = base::ToLower(base::TrimSpace(kind));
  return k == "reasoning" || k == "thinking" ? "reasoning" : "answer";
}

std::shared_ptr<MainACPTurnBlock> Model::ensureMainACPTurnBlock(std::string_view sessionID) {
  std::string session = base::TrimSpace(sessionID);
  if (session.empty()) session = pending_main_session_id_;
  if (session.empty()) return nullptr;
  const bool pending = session == pending_main_session_id_;
  if (const std::string active = base::TrimSpace(active_main_acp_turn_id_); !active.empty()) {
    if (auto block = std::dynamic_pointer_cast<MainACPTurnBlock>(doc_.Find(active))) {
      // The block opened for a submitted line takes the session its events
      // come from.
      if (!pending && block->SessionID == pending_main_session_id_) {
        block->SessionID = session;
        markViewportBlockDirty(block->BlockID());
      }
      return block;
    }
  }
  auto block = NewMainACPTurnBlock(session);
  if (pending && !pending_main_started_at_.IsZero()) {
    block->StartedAt = turnEventTime(pending_main_started_at_);
  }
  doc_.Append(block);
  active_main_acp_turn_id_ = block->BlockID();
  markViewportStructureDirty();
  return block;
}

std::shared_ptr<ParticipantTurnBlock> Model::ensureParticipantTurnBlock(std::string_view sessionID,
                                                                        std::string_view actor) {
  const std::string session = base::TrimSpace(sessionID);
  if (session.empty()) return nullptr;
  const std::string name = base::TrimSpace(actor);
  if (const auto it = participant_turn_ids_.find(session);
      it != participant_turn_ids_.end() && !base::IsBlank(it->second)) {
    if (auto block = std::dynamic_pointer_cast<ParticipantTurnBlock>(doc_.Find(it->second))) {
      if (!name.empty()) {
        block->Actor = name;
        markViewportBlockDirty(block->BlockID());
      }
      return block;
    }
  }
  auto block = NewParticipantTurnBlock(session, name);
  doc_.Append(block);
  participant_turn_ids_[session] = block->BlockID();
  markViewportStructureDirty();
  return block;
}

Cmd Model::handleParticipantTurnStream(std::string_view sessionID, std::string_view kind,
                                       std::string_view actor, std::string_view text, bool final,
                                       std::span<const Time> times) {
  const std::string clean = tuikit::SanitizeLogText(text);
  if (clean.empty() && !final) return {};
  const auto block = ensureParticipantTurnBlock(sessionID, actor);
  if (!block) return {};
  active_participant_turn_session_id_ = base::TrimSpace(block->SessionID);
  // New narrative reopens a turn that had ended.
  block->EndedAt = Time{};

  // One time for the event, as the block operations would pick it.
  const Time at = narrativeEventTime(times);
  const bool reasoning = normalizeStreamKind(kind) == "reasoning";
  const SubagentEventKind eventKind =
      reasoning ? SubagentEventKind::Reasoning : SubagentEventKind::Narrative;
  if (!reasoning && final) closeLatestReasoningTiming(block->MutableEvents(), at);
  if (final) {
    block->ReplaceFinalStreamChunk(eventKind, clean, {at});
  } else if (!clean.empty()) {
    block->AppendStreamChunk(eventKind, clean, {at});
  }

  if (!reasoning && final) {
    block->SetStatus("completed", "", "", at);
    active_participant_turn_session_id_.clear();
  } else if (turnStatusIs(block->Status, "initializing") ||
             turnStatusIs(block->Status, "prompting") ||
             (reasoning && final && turnStatusIs(block->Status, "waiting_approval"))) {
    block->Status = "running";
  }

  markViewportBlockDirty(block->BlockID());
  // The block counts as the last output for the spacing of a user line, and
  // the line after it reads as the participant's text.
  has_committed_line_ = true;
  last_committed_style_ = tuikit::LineStyleAssistant;
  last_committed_raw_ = base::TrimSpace(block->Actor) + ":";
  return requestStreamViewportSync();
}

Cmd Model::handleParticipantStatusMsg(const ParticipantStatusMsg& msg) {
  // Whether a status makes this participant the one whose turn the end of
  // the run closes is left to its narrative: a status alone never does.
  const auto block = ensureParticipantTurnBlock(msg.SessionID, "");
  if (!block) return {};
  // The state and the approval come from an external agent; the command
  // it asks about keeps its bytes, its controls marked.
  block->SetStatus(tuikit::SanitizeLogText(msg.State), tuikit::SanitizeLogText(msg.ApprovalTool),
                   tuikit::ShowControlCharacters(msg.ApprovalCommand),
                   turnEventTime(msg.OccurredAt));
  markViewportBlockDirty(block->BlockID());
  return requestStreamViewportSync();
}

void Model::finalizeActiveMainACPTurn(bool interrupted, const std::optional<base::Error>& err) {
  if (const std::string active = base::TrimSpace(active_main_acp_turn_id_); !active.empty()) {
    if (auto block = std::dynamic_pointer_cast<MainACPTurnBlock>(doc_.Find(active))) {
      // Written even over a final status: the run's result has the last word.
      block->SetStatus(turnEndStatus(interrupted, err), "", "", Time{});
      markViewportBlockDirty(block->BlockID());
    }
  }
  active_main_acp_turn_id_.clear();
  pending_main_session_id_.clear();
  pending_main_started_at_ = base::Time();
}

void Model::finalizeActiveParticipantTurn(bool interrupted, const std::optional<base::Error>& err) {
  const std::string session = base::TrimSpace(active_participant_turn_session_id_);
  if (session.empty()) return;
  if (const auto block = ensureParticipantTurnBlock(session, "");
      block && !participantTurnIsTerminal(block->Status)) {
    block->SetStatus(turnEndStatus(interrupted, err), "", "", Time{});
    markViewportBlockDirty(block->BlockID());
  }
  active_participant_turn_session_id_.clear();
}

void Model::resetConversationView() {
  flushStream();

  transient_block_id_.clear();
  transient_is_retry_ = false;
  transient_remove_ = false;
  active_main_acp_turn_id_.clear();
  pending_main_session_id_.clear();
  pending_main_started_at_ = base::Time();
  participant_turn_ids_.clear();
  active_participant_turn_session_id_.clear();
  call_anchors_.reset();
  subagent_sessions_.clear();
  subagent_session_refs_.clear();
  subagent_block_ids_.clear();
  spawn_panel_calls_.clear();
  main_call_blocks_.clear();
  approvals_before_start_.clear();
  has_committed_line_ = false;
  last_committed_style_ = tuikit::LineStylePlain;
  last_committed_raw_.clear();
  last_user_display_line_.clear();
  user_display_dedup_ok_ = false;
  pending_follow_ups_.clear();
  hint_entries_.clear();
  hint_.clear();
  approval_review_hint_.clear();
  retry_notice_.clear();
  run_started_at_ = base::Time();

  doc_.Clear();
  markViewportStructureDirty();

  clearSelection();
  input_selecting_ = false;
  input_selection_start_ = textSelectionPoint{};
  input_selection_end_ = textSelectionPoint{};
  viewport_follow_state_ = 0;
  user_scrolled_up_ = false;

  if (cfg_.ShowWelcomeCard) {
    // The viewport's width is real only once the first window size came.
    if (width_ > 0) {
      appendWelcomeCard();
      welcome_card_pending_ = false;
    } else {
      welcome_card_pending_ = true;
    }
  }

  ensureViewportLayout();
  syncViewportContent();
  viewport_.GotoBottom();
}

}  // namespace nuvrel::tui::tuiapp
