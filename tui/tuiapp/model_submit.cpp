// Keys that reach the composer, pastes, and the life of a submitted line:
// its echo, the history, the background command that runs it and the one
// follow-up line held while a run is active.

#include <chrono>

#include "base/text/text.h"
#include "tui/bridge/connect_wizard.h"
#include "tui/bridge/slash_commands.h"
#include "tui/program/timers.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
using base::term::Msg;

namespace {

constexpr char kFollowUpHeldHint[] = "follow-up will be sent when the current run ends";
constexpr char kOverlayMode[] = "overlay";
constexpr auto kShortHint = std::chrono::milliseconds(1800);

// A name as the command list writes it: one leading "/" dropped, trimmed,
// lower-cased.
std::string commandKey(std::string_view name) {
  std::string n = base::TrimSpace(name);
  if (n.starts_with('/')) n.erase(0, 1);
  return base::ToLower(base::TrimSpace(n));
}

}  // namespace

std::string normalizeUserDisplayLine(std::string_view text) {
  return base::Join(base::Fields(text), " ");
}

std::string slashCommandName(std::string_view line) {
  const std::string trimmed = base::TrimSpace(line);
  if (!trimmed.starts_with('/')) return "";
  const std::vector<std::string> words = base::Fields(trimmed);
  return commandKey(words.empty() ? "" : words.front());
}

bool Model::isCommandAvailable(const std::string& name) const {
  const std::string key = commandKey(name);
  if (key.empty()) return false;
  if (cfg_.Commands.empty()) return true;
  for (const std::string& offered : cfg_.Commands) {
    if (commandKey(offered) == key) return true;
  }
  return false;
}

bool Model::isConfiguredSlashControlLine(const std::string& line) const {
  const std::string name = slashCommandName(line);
  return !name.empty() && isCommandAvailable(name) && lookupSlashCommandSpec(name).has_value();
}

// ---------------------------------------------------------------------------
// Submission

std::string Model::displayLineWithAttachments(const std::string& line) const {
  return composeDisplayWithToken(line, input_attachments_, imageAttachmentToken);
}

Cmd Model::submitLine(const std::string& line) {
  return submitLineWithDisplayAndAttachments(line, displayLineWithAttachments(line),
                                             inputAttachmentsToSubmission(input_attachments_));
}

Cmd Model::submitLineWithDisplay(const std::string& line, const std::string& display) {
  return submitLineWithDisplayAndAttachments(line, display,
                                             inputAttachmentsToSubmission(input_attachments_));
}

driver::SubmissionMode Model::submissionModeForLine(const std::string& line) const {
  const std::string trimmed = base::TrimSpace(line);
  if (allowsBTWSubmission() && (trimmed == "/btw" || trimmed.starts_with("/btw "))) {
    return kOverlayMode;
  }
  return "";
}

bool Model::allowsBTWSubmission() const {
  for (const std::string& name : cfg_.Commands) {
    if (base::ToLower(base::TrimSpace(name)) == "btw") return true;
  }
  return false;
}

Cmd Model::submitLineWithDisplayAndAttachments(const std::string& line, const std::string& display,
                                               const std::vector<Attachment>& attachments) {
  const bool wasRunning = running_;
  const driver::SubmissionMode mode = submissionModeForLine(line);
  const bool overlay = mode == kOverlayMode;
  const std::vector<Attachment> copied = cloneAttachments(attachments);
  const std::string trimmedLine = base::TrimSpace(line);
  std::string shown = base::TrimSpace(display);
  // A key typed on a /connect line never reaches the screen, whoever built
  // the display line.
  if (isConnectLine(trimmedLine)) shown = maskConnectLineSecret(shown);

  const bool holding = wasRunning && !overlay;
  if (overlay) {
    openBTWOverlay(trimmedLine);
  } else if (holding) {
    // Held, not sent: the gateway refuses a second turn while one runs, and
    // that refusal would end this run in the shell and lose the line. Each
    // line typed meanwhile waits its turn; none replaces another.
    pending_follow_ups_.push_back(pendingPrompt{trimmedLine, shown, cloneAttachments(copied)});
  } else {
    commitUserDisplayLine(shown, false);
  }

  if (!overlay) {
    recordHistoryEntry(trimmedLine, attachmentsToInputAttachments(copied));
    history_index_ = -1;
    history_draft_.clear();
    history_draft_attachments_.clear();
  }
  resetComposer(false);
  clearInputOverlays();
  if (overlay || wasRunning) ensureViewportLayout();
  // The user's own prompt brings the view back to the end, however far it
  // was scrolled or a clicked row left it: its answer follows there.
  if (!overlay) {
    viewport_follow_state_ = 0;
    user_scrolled_up_ = false;
  }

  Cmd cmd;
  if (!holding) cmd = runLine(trimmedLine, shown, copied, mode, !wasRunning);
  syncViewportContent();
  if (!holding) return cmd;
  return showHint(kFollowUpHeldHint, HintPriorityNormal, false, kShortHint);
}

Cmd Model::runLine(const std::string& line, const std::string& display,
                   const std::vector<Attachment>& attachments, const driver::SubmissionMode& mode,
                   bool owns) {
  const std::uint64_t seq = beginRun(line, mode, owns);
  if (!cfg_.ExecuteLine) {
    endRunWithoutCommand(seq, owns);
    return {};
  }
  // A line for the main agent opens its turn now, so that an interrupt or a
  // failure before the first event has a turn to show on. A mention is a
  // participant's turn, and a control line is no turn at all.
  if (owns && mode.empty() && !isConfiguredSlashControlLine(line) &&
      !base::TrimSpace(line).starts_with('@')) {
    openPendingMainACPTurn(seq);
  }
  driver::Submission sub;
  sub.Text = line;
  if (display != line) sub.DisplayText = display;
  sub.Mode = mode;
  sub.Attachments = attachments;
  // Runs on the program's command pool for the whole turn; it touches only
  // its own copy of the submission.
  Cmd exec = [execute = cfg_.ExecuteLine, sub = std::move(sub), seq]() -> Msg {
    TaskResultMsg result = execute(sub);
    result.RunSeq = seq;
    return result;
  };
  return combineCmds({std::move(exec), resumeRunningAnimationIfNeeded()});
}

std::uint64_t Model::beginRun(const std::string& line, const driver::SubmissionMode& mode,
                              bool owns) {
  const std::uint64_t seq = ++last_run_seq_;
  if (owns) {
    running_ = true;
    current_run_seq_ = seq;
    run_interrupted_ = false;
    run_started_at_ = options_.clock->Now();
    has_last_run_duration_ = false;
    show_turn_divider_ = mode.empty() && !isConfiguredSlashControlLine(line);
    startRunningAnimation();
    refreshSlashCommands();
  } else {
    side_runs_.insert(seq);
  }
  return seq;
}

void Model::endRunWithoutCommand(std::uint64_t seq, bool owns) {
  // Nothing runs: the state the line entered ends at once.
  if (owns) {
    running_ = false;
    current_run_seq_ = 0;
  } else {
    side_runs_.erase(seq);
  }
}

void Model::commitUserDisplayLine(const std::string& text, bool dropRepeat) {
  const std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return;
  const std::string normalized = normalizeUserDisplayLine(trimmed);
  if (dropRepeat && user_display_dedup_ok_ && !normalized.empty() &&
      normalized == normalizeUserDisplayLine(last_user_display_line_)) {
    return;
  }
  // The typed text stays as it was for the submission; only the echo is
  // cleaned.
  const std::vector<std::string> lines = base::Split(tuikit::SanitizeLogText(trimmed), "\n");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string raw = (i == 0 ? "> " : "  ") + lines[i];
    if (i == 0 && has_committed_line_) insertSpacing(tuikit::LineStyleUser, raw);
    doc_.Append(std::make_shared<TranscriptBlock>(raw, tuikit::LineStyleUser));
    last_committed_raw_ = raw;
  }
  last_committed_style_ = tuikit::LineStyleUser;
  last_user_display_line_ = trimmed;
  user_display_dedup_ok_ = true;
  has_committed_line_ = true;
}

// ---------------------------------------------------------------------------
// Composer text and history

void Model::setInputText(const std::string& text) {
  textarea_.SetValue(text);
  clearInputAttachments();
  if (cfg_.ClearAttachments) cfg_.ClearAttachments();
  syncInputFromTextarea();
}

void Model::recordHistoryEntry(const std::string& line,
                               const std::vector<inputAttachment>& tokens) {
  const std::string trimmed = base::TrimSpace(line);
  // A /connect line may carry a key, whatever the command list offers.
  if (trimmed.empty() || isConfiguredSlashControlLine(trimmed) || isConnectLine(trimmed)) return;
  const std::vector<inputAttachment> clean = cloneInputAttachments(tokens);
  if (!history_.empty() && history_.back() == trimmed && history_attachments_.back() == clean) {
    return;
  }
  history_.push_back(trimmed);
  history_attachments_.push_back(clean);
}

void Model::resetComposer(bool notifyBackend) {
  textarea_.Reset();
  adjustTextareaHeight();
  input_.clear();
  input_cursor_ = 0;
  clearInputAttachments();
  if (notifyBackend && cfg_.ClearAttachments) cfg_.ClearAttachments();
  refreshSlashCommands();
}

void Model::clearInputOverlays() {
  clearMentionFields();
  clearSkillFields();
  closeResumePicker();
  wizard_.reset();
  closeSlashArgPicker();
  clearSlashCommandRows();
  if (show_palette_) {
    show_palette_ = false;
    palette_animating_ = false;
    palette_anim_lines_ = 0;
  }
}

void Model::returnFollowUpToComposer(const pendingPrompt& held) {
  std::vector<inputAttachment> tokens = attachmentsToInputAttachments(held.attachments);
  const std::string draft = textarea_.Value();
  std::string text = held.execLine;
  if (!base::TrimSpace(draft).empty() || !input_attachments_.empty()) {
    // The held line goes first, the newer draft stays after it.
    const auto shift = static_cast<std::int64_t>(toRunes(held.execLine).size()) + 1;
    for (inputAttachment t : cloneInputAttachments(input_attachments_)) {
      t.Offset += shift;
      tokens.push_back(std::move(t));
    }
    text += "\n" + draft;
  }
  textarea_.SetValue(text);
  syncInputFromTextarea();
  setInputAttachments(tokens);
  syncBackendAttachments();
  applyTextareaChrome();
  refreshSlashCommands();
}

}  // namespace nuvrel::tui::tuiapp
