// Keys that reach the composer, pastes, and the life of a submitted line:
// its echo, the background command that runs it, the one follow-up line held
// while a run is active, and the result that ends the run.

#include <chrono>

#include "base/text/text.h"
#include "tui/tuiapp/connect_wizard.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/slash_commands.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
using base::term::Msg;

namespace {

constexpr char kInterruptRequestedHint[] = "interrupt requested";
constexpr char kSlashWhileRunningHint[] = "slash commands are unavailable while running";
constexpr char kFollowUpHeldHint[] = "follow-up will be sent when the current run ends";
constexpr char kFollowUpReplacedHint[] = "replaced pending follow-up message";
constexpr char kFollowUpReturnedHint[] =
    "follow-up not sent: the run did not finish; it is back in the composer";
constexpr auto kShortHint = std::chrono::milliseconds(1800);
constexpr auto kLongHint = std::chrono::milliseconds(5000);

// Error texts of a cancelled or closed input that need no error line.
bool quietError(std::string_view text) {
  return text == "cli: input interrupted" || text == "cli: input eof" ||
         text == "prompt_interrupted" || text == "prompt_eof";
}

Cmd batchOf(Cmd a, Cmd b) {
  if (!a) return b;
  if (!b) return a;
  return base::term::Batch({std::move(a), std::move(b)});
}

}  // namespace

bool Model::isOfferedCommand(const std::string& name) const {
  for (const std::string& offered : cfg_.Commands) {
    if (base::ToLower(base::TrimSpace(offered)) == name) return true;
  }
  return false;
}

bool Model::isSlashTableCommandLine(const std::string& line) const {
  const std::string trimmed = base::TrimSpace(line);
  if (!trimmed.starts_with('/')) return false;
  const std::string name = splitSlash(trimmed).first;
  return lookupSlashCommandSpec(name) && isOfferedCommand(name);
}

bool Model::isSlashCommandLine(const std::string& line) const {
  const std::string trimmed = base::TrimSpace(line);
  if (!trimmed.starts_with('/')) return false;
  const std::string name = splitSlash(trimmed).first;
  return lookupSlashCommandSpec(name) || isOfferedCommand(name);
}

Cmd Model::handleComposerKey(const base::term::KeyMsg& key) {
  if (running_ && keys_.Interrupt.Matches(key)) {
    clearInputOverlays();
    if (cfg_.CancelRunning && cfg_.CancelRunning()) run_interrupted_ = true;
    return showHint(kInterruptRequestedHint, HintPriorityWarning, true, kShortHint);
  }
  if (matchesInsertNewlineKey(key, keys_.InsertNewline)) {
    const std::string before = textarea_.Value();
    textarea_.InsertString("\n");
    afterTextareaEdit(before);
    return {};
  }
  if (keys_.Send.Matches(key)) return submitComposerLine();
  if (keys_.PageUp.Matches(key) || keys_.PageDown.Matches(key) || keys_.HalfPageUp.Matches(key) ||
      keys_.HalfPageDown.Matches(key)) {
    Cmd cmd = viewport_.Update(Msg(key));
    viewport_follow_state_ = viewport_.AtBottom() ? 0 : 1;
    return cmd;
  }
  const std::string name = key.String();
  if ((name == "backspace" || name == "ctrl+h") && !running_ && !input_attachments_.empty() &&
      removeAttachmentAtCursor()) {
    return {};
  }
  const std::string before = textarea_.Value();
  Cmd cmd = textarea_.Update(Msg(key));
  afterTextareaEdit(before);
  return cmd;
}

Cmd Model::handlePaste(const std::string& text) {
  const std::string before = textarea_.Value();
  textarea_.InsertString(text);
  afterTextareaEdit(before);
  return {};
}

Cmd Model::submitComposerLine() {
  auto [text, tokens] = submissionInput(textarea_.Value(), input_attachments_);
  if (text.empty() && tokens.empty()) return {};
  if (running_ && isSlashTableCommandLine(text)) {
    return showHint(kSlashWhileRunningHint, HintPriorityWarning, true, kShortHint);
  }
  // A key typed on a /connect line never reaches the screen.
  const std::string shown = maskConnectLineSecret(text);
  const auto shownTokens = adjustAttachmentOffsetsForTextEdit(tokens, text, shown);
  return submitLineWithDisplayAndAttachments(
      text, composeDisplayWithToken(shown, shownTokens, imageAttachmentToken),
      inputAttachmentsToSubmission(tokens));
}

Cmd Model::submitLineWithDisplayAndAttachments(const std::string& line, const std::string& display,
                                               const std::vector<Attachment>& attachments) {
  recordHistoryEntry(line, attachmentsToInputAttachments(attachments));
  history_index_ = -1;
  history_draft_attachments_.clear();
  resetComposer(true);

  if (running_) {
    // One line waits for the run; the gateway would refuse a second turn.
    const bool replacing = pending_follow_up_.has_value();
    pending_follow_up_ = pendingFollowUp{line, display, attachments};
    return showHint(replacing ? kFollowUpReplacedHint : kFollowUpHeldHint, HintPriorityNormal,
                    false, kShortHint);
  }

  return runLine(line, display, attachments);
}

Cmd Model::runLine(const std::string& line, const std::string& display,
                   const std::vector<Attachment>& attachments) {
  echoUserLine(display);
  running_ = true;
  run_interrupted_ = false;
  run_failed_ = false;
  startRunningAnimation();
  run_started_at_ = options_.clock->Now();
  refreshSlashCommands();
  driver::Submission sub;
  sub.Text = line;
  if (display != line) sub.DisplayText = display;
  sub.Attachments = attachments;
  Cmd exec = [execute = cfg_.ExecuteLine, sub = std::move(sub)]() -> Msg {
    if (!execute) return TaskResultMsg{};
    return execute(sub);
  };
  return batchOf(std::move(exec), resumeRunningAnimationIfNeeded());
}

void Model::echoUserLine(const std::string& display) {
  flushPendingDeferredBatches();
  const std::vector<std::string> lines = base::Split(display, "\n");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    commitLine((i == 0 ? "> " : "  ") + lines[i]);
  }
  last_user_display_line_ = display;
  syncViewportContent();
}

Cmd Model::handleTaskResultMsg(const TaskResultMsg& msg) {
  std::string errorText;
  if (msg.Err && !msg.Interrupted) {
    const std::string text = msg.Err->Message();
    if (!quietError(text)) errorText = text;
  }
  if (msg.ContinueRunning) {
    if (!errorText.empty()) {
      commitLine("error: " + errorText);
      syncViewportContent();
    }
    return {};
  }
  finishLiveAnswer();
  // The unfinished log line is kept, not dropped with the run.
  if (const std::string tail = log_stream_.Tail(); !tail.empty()) {
    log_stream_.Reset();
    stream_line_.clear();
    commitLine(tuikit::SanitizeLogText(tail));
  }
  handleSetRunningMsg(false);
  clearInputAttachments();
  if (!errorText.empty()) commitLine("error: " + errorText);
  std::optional<pendingFollowUp> held = std::move(pending_follow_up_);
  pending_follow_up_.reset();
  syncViewportContent();
  if (msg.ExitNow) {
    quit_ = true;
    return base::term::Quit();
  }
  if (!held) return {};
  if (msg.Interrupted || msg.Err || run_interrupted_ || run_failed_) {
    returnFollowUpToComposer(*held);
    return showHint(kFollowUpReturnedHint, HintPriorityWarning, false, kLongHint);
  }
  // The composer is left alone: it may hold a newer draft.
  return runLine(held->line, held->display, held->attachments);
}

void Model::returnFollowUpToComposer(const pendingFollowUp& held) {
  std::vector<inputAttachment> tokens = attachmentsToInputAttachments(held.attachments);
  const std::string draft = textarea_.Value();
  std::string text = held.line;
  if (!base::TrimSpace(draft).empty() || !input_attachments_.empty()) {
    // The held line goes first, the newer draft stays after it.
    const auto shift = static_cast<std::int64_t>(toRunes(held.line).size()) + 1;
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
