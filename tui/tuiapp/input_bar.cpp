// The input bar between the two rules: the open prompt's line, a mouse
// selection over the composer, the wizard's line or the regular composer;
// and the completion suggestion drawn after the composer's cursor.

#include <algorithm>

#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tui/composer/composer_attachments.h"
#include "tui/composer/composer_view.h"
#include "tui/composer/text_selection.h"
#include "tui/overlays/overlay_view.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

namespace {

// Columns of indent that every form of the bar gets; the tests' rows begin with "   > " because of
// it.
constexpr int kInputBarBlockInset = 3;

}  // namespace

// The forms are tried in a fixed order: an open prompt wins even over a composer selection, then a
// non-empty selection, then the wizard's line, and only then the regular composer.
std::string Model::renderInputBar() const {
  if (active_prompt_) return insetRenderedBlock(renderPromptInputBar(), kInputBarBlockInset);
  const std::vector<std::string> plain = inputPlainLines();
  // A backwards drag yields the same range as a forward one, so the tests see "draft" reversed
  // either way; r.ok is false when the range cannot be placed on the plain lines.
  const selectionRange r = normalizedSelectionRange(input_selection_start_, input_selection_end_,
                                                    static_cast<int>(plain.size()));
  // A zero-width selection, such as both ends at column 4, falls through to the regular composer
  // unchanged.
  if (r.ok && (r.startLine != r.endLine || r.startCol != r.endCol)) {
    return insetRenderedBlock(
        base::Join(renderSelectionOnLines(plain, r.startLine, r.startCol, r.endLine, r.endCol),
                   "\n"),
        kInputBarBlockInset);
  }
  if (!wizard_) return renderRegularInputBar();
  std::string text = fromRunes(input_);
  const auto& steps = wizard_->def.Steps;
  // The step index is bounds-checked before use; a step outside the definition shows the typed
  // text as it is.
  if (wizard_->step >= 0 && wizard_->step < static_cast<int>(steps.size()) &&
      steps[static_cast<std::size_t>(wizard_->step)].HideInput) {
    // One star per rune of the trimmed text: "  abcde " gives "*****", and blank input gives no
    // stars at all.
    text.assign(base::RuneCount(base::TrimSpace(text)), '*');
  }
  // The tests show a 120-character wizard line kept on a single row.
  return insetRenderedBlock(
      renderMultilineInput(theme_.PromptStyle().Render(kComposerPrompt), text),
      kInputBarBlockInset);
}

std::vector<std::string> Model::inputPlainLines() const {
  std::vector<std::string> lines = composeInputRender().plain;
  // With no rendered rows, the bare prompt marker stands in as the one line, so callers may always
  // take front().
  if (lines.empty()) lines.emplace_back(kComposerPrompt);
  return lines;
}

std::string Model::currentInputGhostHint() const {
  // No hint while a prompt is open or a run is in progress.
  if (active_prompt_ || running_) return "";
  const std::string text = textarea_.Value();
  const int chars = static_cast<int>(base::RuneCount(text));
  // The wizard's cursor is compared with the text area's rune count; otherwise input_cursor_ is
  // compared with the length of the input_ rune vector.
  const bool atEnd =
      wizard_ ? textareaCursorIndex() == chars : input_cursor_ == static_cast<int>(input_.size());
  if (text.empty() || text.find('\n') != std::string::npos || !atEnd) return "";

  std::string suggestion;
  const auto valid = [](int i, std::size_t n) { return i >= 0 && i < static_cast<int>(n); };
  // Only the first non-empty source is consulted, in this order: slash candidates, resume
  // candidates, argument candidates. A list with an out-of-range index gives no suggestion and
  // does not fall through to the next list.
  if (!slash_candidates_.empty() && valid(slash_index_, slash_candidates_.size())) {
    suggestion = base::TrimSpace(slash_candidates_[static_cast<std::size_t>(slash_index_)]);
  } else if (!resume_candidates_.empty() && valid(resume_index_, resume_candidates_.size())) {
    const std::string id =
        base::TrimSpace(resume_candidates_[static_cast<std::size_t>(resume_index_)].SessionID);
    // " abc123 " becomes "/resume abc123"; a blank id gives no suggestion.
    if (!id.empty()) suggestion = "/resume " + id;
  } else if (!slash_arg_candidates_.empty()) {
    if (const auto c = currentSlashArgCandidate()) {
      suggestion = suggestedSlashArgInput(base::TrimSpace(c->Value));
    }
  }
  // The suggestion is drawn after the cursor: nothing of a terminal sequence
  // may reach the screen from a candidate.
  suggestion = tuikit::SanitizeLogText(suggestion);
  // The match is a case-sensitive prefix test: "/he" against "/help" leaves "lp", while "/HE"
  // gives nothing. Text equal to the suggestion yields an empty tail.
  if (suggestion.empty() || suggestion.size() < text.size() || !suggestion.starts_with(text)) {
    return "";
  }
  return suggestion.substr(text.size());
}

std::string Model::suggestedSlashArgInput(std::string_view valueIn) const {
  const std::string value = base::TrimSpace(valueIn);
  if (value.empty()) return "";
  // In a wizard the bare value is the whole line; outside one it needs a command: " model use "
  // and " gpt-5 " give "/model use gpt-5", and a blank command gives "".
  if (wizard_) return value;
  const std::string command = base::TrimSpace(slash_arg_command_);
  if (command.empty()) return "";
  return "/" + command + " " + value;
}

}  // namespace nuvrel::tui::tuiapp
