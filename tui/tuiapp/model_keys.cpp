// The keyboard dispatcher: which of the shell's consumers gets a key, and
// the actions the shell carries out itself (interrupt, quit, mode, transcript
// paging, history, sending, clearing, pasting and plain editing). Keys are
// shared between consumers ("esc" interrupts, closes and goes back), so the
// order of the tests in handleKey is the design. Work that may block (the
// mode toggle, the clipboard) runs as a command; its answer comes back here.

#include <chrono>

#include "base/text/text.h"
#include "tui/program/timers.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
using base::term::KeyMsg;
using base::term::Msg;

namespace {

constexpr char kKeysInterruptRequestedHint[] = "interrupt requested";
constexpr char kKeysSlashWhileRunningHint[] = "slash commands are unavailable while running";
constexpr char kKeysModeUpdatedHint[] = "mode updated";
constexpr auto kKeysWarningHintLife = std::chrono::milliseconds(1600);
constexpr auto kKeysInterruptHintLife = std::chrono::milliseconds(1800);

}  // namespace

// ---------------------------------------------------------------------------
// Precedence

Cmd Model::handleKey(const KeyMsg& key) {
  // With key event types reported, a release must not count as a second
  // press (one Ctrl+C would quit).
  if (key.event == base::term::KeyEvent::kRelease) return {};
  // An open prompt takes every key: the run waits for its answer. One that
  // came before the prompt was shown, or just after, was not pressed for it
  // and goes nowhere (an Enter typed ahead must neither answer the prompt
  // nor send the draft behind it).
  if (active_prompt_) {
    if (promptTakesInput(key.read_at)) handlePromptKey(key);
    return {};
  }
  // While the side question shows, no key interrupts, quits or edits.
  if (btw_overlay_) return handleBTWOverlayKey(key);
  if (running_ && keys_.Interrupt.Matches(key)) return interruptRunningTurn();
  // The palette, then the open pickers, may take the key.
  if (auto taken = handleOverlayKey(key)) return std::move(*taken);

  input_selection_start_ = {};
  input_selection_end_ = {};
  if (!keys_.Quit.Matches(key)) {
    ctrl_c_armed_ = false;
    last_ctrl_c_at_ = base::Time();
  }
  if (matchesModeKey(key, keys_.Mode) && !running_ && cfg_.ToggleMode) return startModeToggle();
  // End with nothing to do reaches the text area (end of line).
  if (key.code == base::term::kKeyEnd && key.mods == base::term::kModNone &&
      (viewport_follow_state_ != 0 || viewport_.YOffset() < viewport_.MaxYOffset())) {
    return jumpViewportToTail();
  }

  if (keys_.HalfPageUp.Matches(key)) return scrollTranscriptUp(true);
  if (keys_.HalfPageDown.Matches(key)) return scrollTranscriptDown(true);
  if (keys_.PageUp.Matches(key)) return scrollTranscriptUp(false);
  if (keys_.PageDown.Matches(key)) return scrollTranscriptDown(false);
  if (keys_.Quit.Matches(key)) return handleCtrlC();
  const std::string name = key.String();
  if (name == "ctrl+d") {
    // Only an idle, empty composer quits; otherwise the key is swallowed.
    if (running_ || !input_.empty() || !textarea_.Value().empty()) return {};
    quit_ = true;
    return base::term::Quit();
  }
  if (name == "ctrl+p") {
    if (running_) return {};
    togglePalette();
    return paletteAnimationCmd();
  }
  if (keys_.Back.Matches(key)) {
    if (running_) return interruptRunningTurn();
    clearInputOverlays();
    return {};
  }
  if (keys_.HistoryPrev.Matches(key)) return historyPrev(key);
  if (keys_.HistoryNext.Matches(key)) return historyNext(key);
  if (matchesInsertNewlineKey(key, keys_.InsertNewline)) {
    insertComposerText("\n");
    runRefreshChain();
    return {};
  }
  if (keys_.Complete.Matches(key)) return completeFromTab();
  if (keys_.Send.Matches(key)) return sendComposerLine();
  if (keys_.Clear.Matches(key)) {
    resetComposer(true);
    clearInputOverlays();
    return {};
  }
  if (keys_.ImagePaste.Matches(key)) return pasteClipboardImage();
  if (keys_.TextPaste.Matches(key)) return pasteClipboardText();
  return editComposer(key);
}

Cmd Model::interruptRunningTurn() {
  clearInputOverlays();
  if (!cfg_.CancelRunning || !cfg_.CancelRunning()) return {};
  // A follow-up held for this run goes back to the composer when it ends.
  run_interrupted_ = true;
  // The run's end follows at once and may land in the same frame: the hint,
  // the key's only answer, lasts its time instead of going with that end.
  return showHint(kKeysInterruptRequestedHint, HintPriorityUrgent, false, kKeysInterruptHintLife);
}

void Model::dropInterruptHint() {
  removeHintsByText(kKeysInterruptRequestedHint);
}

std::optional<Cmd> Model::handleKeyResultMsg(const Msg& msg) {
  if (const auto* toggled = msg.As<modeToggledMsg>()) return handleModeToggled(*toggled);
  if (const auto* image = msg.As<clipboardImageMsg>()) return handleClipboardImage(*image);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Mode

Cmd Model::startModeToggle() {
  // The toggle and the status read after it reach the session store and
  // the driver, so they run off the loop.
  if (cfg_.RefreshStatus) ++diag_.DriverStatusCalls;
  SetStatusMsg current{cfg_.Workspace, status_model_, status_context_, status_mode_label_};
  return [toggle = cfg_.ToggleMode, refreshWorkspace = cfg_.RefreshWorkspace,
          refreshStatus = cfg_.RefreshStatus, modeLabel = cfg_.ModeLabel,
          current = std::move(current)]() -> Msg {
    modeToggledMsg out;
    auto label = toggle();
    if (!label) {
      out.err = label.error();
      return out;
    }
    out.label = std::move(*label);
    out.status = current;
    if (refreshWorkspace) out.status.Workspace = refreshWorkspace();
    if (refreshStatus) std::tie(out.status.Model, out.status.Context) = refreshStatus();
    if (modeLabel) out.status.ModeLabel = modeLabel();
    return out;
  };
}

Cmd Model::handleModeToggled(const modeToggledMsg& msg) {
  if (msg.err) return showHint(msg.err->Message(), HintPriorityWarning, true, kKeysWarningHintLife);
  handleSetStatusMsg(msg.status);
  std::string label = base::TrimSpace(msg.label);
  if (label.empty()) label = kKeysModeUpdatedHint;
  return showHint(label, HintPriorityNormal, true, kKeysWarningHintLife);
}

// ---------------------------------------------------------------------------
// Transcript keys

void Model::materializeViewportContentIfStale() {
  // Blocks marked dirty have lines the viewport does not hold yet.
  if (!viewport_sync_.dirtyViewportBlocks.empty() || viewport_sync_.viewportStructureDirty) {
    syncViewportContent();
  }
}

Cmd Model::jumpViewportToTail() {
  viewport_follow_state_ = 0;
  user_scrolled_up_ = false;
  if (viewport_sync_.offscreenViewportDirty || viewport_sync_.viewportSyncPending)
    syncViewportContent();
  materializeViewportContentIfStale();
  viewport_.GotoBottom();
  return combineCmds({touchViewportScrollbar(), resumeRunningAnimationIfNeeded()});
}

Cmd Model::scrollTranscriptUp(bool halfPage) {
  materializeViewportContentIfStale();
  if (halfPage) {
    viewport_.HalfPageUp();
  } else if (viewport_.YOffset() > 0) {
    viewport_.PageUp();
  }
  refreshViewportFollowStateFromOffset();
  return touchViewportScrollbar();
}

Cmd Model::scrollTranscriptDown(bool halfPage) {
  materializeViewportContentIfStale();
  const bool wasFollowing = viewport_follow_state_ == 0;
  if (halfPage) {
    viewport_.HalfPageDown();
  } else {
    viewport_.PageDown();
  }
  return afterTranscriptMove(wasFollowing);
}

Cmd Model::afterTranscriptMove(bool wasFollowing) {
  refreshViewportFollowStateFromOffset();
  const bool following = viewport_follow_state_ == 0;
  Cmd resume;
  // Back at the tail: what streamed meanwhile shows, and the spinner runs.
  if (following && viewport_sync_.offscreenViewportDirty) {
    syncViewportContent();
    resume = resumeRunningAnimationIfNeeded();
  } else if (following && !wasFollowing) {
    resume = resumeRunningAnimationIfNeeded();
  }
  return combineCmds({touchViewportScrollbar(), std::move(resume)});
}

// ---------------------------------------------------------------------------
// Double Ctrl+C

Cmd Model::handleCtrlC() {
  // The hint keeps its time: streamed output arriving right after the key
  // would otherwise sweep it away before it is read.
  if (running_) return showHint(kInterruptHint, HintPriorityWarning, false, kKeysWarningHintLife);
  const base::Time now = options_.clock->Now();
  if (ctrl_c_armed_ && now.Sub(last_ctrl_c_at_) <= kCtrlCWindow) {
    quit_ = true;
    return base::term::Quit();
  }
  // The draft goes to the history so the first Ctrl+C never loses it; a
  // hidden wizard answer (a key) never does.
  const bool hidden = wizard_ && wizard_->hideInput();
  if (const std::string draft = base::TrimSpace(textarea_.Value());
      !hidden && (!draft.empty() || !input_attachments_.empty())) {
    recordHistoryEntry(draft, input_attachments_);
  }
  resetComposer(true);
  // A running wizard ends as with Esc: left open, it would take the next
  // line typed (a chat message) as its step's answer, a key among them.
  if (wizard_) {
    wizard_.reset();
    closeSlashArgPicker();
  }
  history_index_ = -1;
  history_draft_.clear();
  history_draft_attachments_.clear();
  ctrl_c_armed_ = true;
  ++ctrl_c_arm_seq_;
  last_ctrl_c_at_ = now;
  return combineCmds({expireCtrlCCmd(now, ctrl_c_arm_seq_),
                      showHint(kCtrlCQuitHint, HintPriorityUrgent, false, kCtrlCWindow)});
}

// ---------------------------------------------------------------------------
// History

bool Model::shouldUseTextareaVerticalNavigation(int dir) const {
  if (running_ || base::TrimSpace(textarea_.Value()).empty()) return false;
  const int lines = textarea_.LineCount();
  const int line = textarea_.Line();
  const base::term::TextAreaLineInfo info = textarea_.LineInfo();
  if (lines <= 1 && info.height <= 1) return false;
  if (dir < 0) return line > 0 || info.row_offset > 0;
  if (dir > 0) return line < lines - 1 || info.row_offset + 1 < info.height;
  return false;
}

Cmd Model::moveInsideDraft(const KeyMsg& key) {
  Cmd cmd = textarea_.Update(Msg(key));
  syncInputFromTextarea();
  return cmd;
}

Cmd Model::historyPrev(const KeyMsg& key) {
  if (shouldUseTextareaVerticalNavigation(-1)) return moveInsideDraft(key);
  if (running_ || history_.empty()) return {};
  // A hidden wizard answer is never kept as a draft to come back to.
  if (wizard_ && wizard_->hideInput()) return {};
  if (history_index_ == -1) {
    history_draft_ = textarea_.Value();
    history_draft_attachments_ = cloneInputAttachments(input_attachments_);
    history_index_ = static_cast<int>(history_.size()) - 1;
  } else if (history_index_ > 0) {
    --history_index_;
  }
  if (history_index_ >= 0 && history_index_ < static_cast<int>(history_.size())) {
    const auto i = static_cast<std::size_t>(history_index_);
    restoreHistoryEntry(history_[i], i < history_attachments_.size()
                                         ? history_attachments_[i]
                                         : std::vector<inputAttachment>{});
  }
  return {};
}

Cmd Model::historyNext(const KeyMsg& key) {
  if (shouldUseTextareaVerticalNavigation(1)) return moveInsideDraft(key);
  if (running_ || history_index_ == -1) return {};
  // The key step never touches history, in either direction.
  if (wizard_ && wizard_->hideInput()) return {};
  if (history_index_ < static_cast<int>(history_.size()) - 1) {
    const auto i = static_cast<std::size_t>(++history_index_);
    restoreHistoryEntry(history_[i], i < history_attachments_.size()
                                         ? history_attachments_[i]
                                         : std::vector<inputAttachment>{});
    return {};
  }
  history_index_ = -1;
  restoreHistoryEntry(history_draft_, history_draft_attachments_);
  history_draft_.clear();
  history_draft_attachments_.clear();
  adjustTextareaHeight();
  return {};
}

// ---------------------------------------------------------------------------
// Sending

Cmd Model::sendComposerLine() {
  auto [line, tokens] = submissionInput(textarea_.Value(), input_attachments_);
  if (line.empty() && tokens.empty()) return {};
  const std::string mode = submissionModeForLine(line);
  if (running_) {
    // A side question may be asked during a run; other commands may not.
    // The refusal is the only answer to this Enter, so the run's own output
    // (its echo may land in the same frame) must not sweep it away unseen:
    // it lasts its time.
    if (isConfiguredSlashControlLine(line) && mode != "overlay") {
      return showHint(kKeysSlashWhileRunningHint, HintPriorityWarning, false, kKeysWarningHintLife);
    }
    return submitLineWithDisplayAndAttachments(
        line, composeDisplayWithToken(line, tokens, imageAttachmentToken),
        inputAttachmentsToSubmission(tokens));
  }
  setInputAttachments(tokens);
  if (auto connect = startConnectWizardFromLine(line)) return std::move(*connect);
  // A bare argument command opens its list; with no rows it runs.
  if (tryOpenSlashArgPicker(line, completionAction::kSubmitIfEmpty)) return {};
  return submitLine(line);
}

// ---------------------------------------------------------------------------
// Pastes

Cmd Model::pasteClipboardImage() {
  if (running_) return {};
  if (!cfg_.PasteClipboardImage) return pasteClipboardText();
  // The clipboard program may be slow; the names come back as a message.
  return [paste = cfg_.PasteClipboardImage, held = input_attachments_.size()]() -> Msg {
    clipboardImageMsg out;
    out.heldBefore = held;
    auto got = paste();
    if (!got) {
      out.err = got.error();
    } else {
      out.names = std::move(got->first);
    }
    return out;
  };
}

Cmd Model::handleClipboardImage(const clipboardImageMsg& msg) {
  if (msg.err) {
    commitLine("paste: " + tuikit::SanitizeLogText(msg.err->Message()));
    syncViewportContent();
    return {};
  }
  if (msg.names.empty()) return pasteClipboardText();
  // The back end answers with every name it holds; the new ones are those
  // past what the composer held.
  std::vector<std::string> added = msg.names;
  if (msg.names.size() > msg.heldBefore) {
    added.assign(msg.names.begin() + static_cast<std::ptrdiff_t>(msg.heldBefore), msg.names.end());
  }
  insertAttachmentsAtCursor(added);
  dismissVisibleHint();
  applyTextareaChrome();
  return {};
}

Cmd Model::reportClipboardError(std::string_view operation, const base::Error& err) {
  const std::string text =
      base::TrimSpace(std::string(operation) + ": " + tuikit::SanitizeLogText(err.Message()));
  commitLine(text);
  syncViewportContent();
  return showHint(text, HintPriorityWarning, true, kKeysWarningHintLife);
}

Cmd Model::handlePaste(const std::string& text, base::Time read_at) {
  if (active_prompt_) {
    if (promptTakesInput(read_at)) handlePromptPaste(text);
    return {};
  }
  if (btw_overlay_) return {};
  const std::string before = textarea_.Value();
  Cmd cmd = textarea_.Update(Msg(base::term::PasteMsg{text}));
  afterTextareaEdit(before);
  runRefreshChain();
  return cmd;
}

// ---------------------------------------------------------------------------
// Editing

void Model::insertComposerText(const std::string& text) {
  if (text.empty()) return;
  const std::string before = textarea_.Value();
  textarea_.InsertString(text);
  afterTextareaEdit(before);
}

Cmd Model::editComposer(const KeyMsg& key) {
  const std::string name = key.String();
  if (!running_ && !input_attachments_.empty() && (name == "backspace" || name == "ctrl+h") &&
      removeAttachmentAtCursor()) {
    dismissVisibleHint();
    return {};
  }
  const std::string before = textarea_.Value();
  Cmd cmd = textarea_.Update(Msg(key));
  afterTextareaEdit(before);
  if (textarea_.Value() != before) runRefreshChain();
  return cmd;
}

void Model::runRefreshChain() {
  refreshMention();
  refreshSkill();
  if (wizard_) {
    if (resume_active_) updateResumeCandidates();
    if (slash_arg_active_) updateSlashArgCandidates();
  } else {
    syncSlashInputOverlays();
  }
  refreshSlashCommands();
}

}  // namespace nuvrel::tui::tuiapp
