// The composer's state on the model: its copy of the text area's text, the
// attachment tokens that move with it, and the composer's own drawing (so
// tokens show inline and a secret wizard answer never shows).

#include <algorithm>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tui/blocks/display_text.h"
#include "tui/composer/composer_view.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

namespace {

// Columns the whole input bar is shifted right by; regularInputCursor adds the same amount to the
// cursor column so the terminal cursor lines up with the shifted text.
constexpr int kInputBarInset = 3;

}  // namespace

// ---------------------------------------------------------------------------
// Cursor index

int Model::textareaCursorIndex() const {
  return textarea_.CursorIndex();
}

void Model::moveTextareaCursorToIndex(int index) {
  // The target is clamped to [0, Length] and then reached with simulated Left/Right presses, one
  // per index, starting from the current index. For example, going from 7 to 3 sends four Left
  // presses. The cost grows with the distance moved.
  const int n = textarea_.Length();
  index = std::clamp(index, 0, n);
  // Arrow presses cross line feeds as one step each, wherever the cursor is.
  int at = textareaCursorIndex();
  base::term::KeyMsg step;
  step.code = index < at ? base::term::kKeyLeft : base::term::kKeyRight;
  for (; at != index; at += index < at ? -1 : 1) textarea_.Update(step);
}

// ---------------------------------------------------------------------------
// Text synchronisation

void Model::syncInputFromTextarea() {
  // Only the rune copy and cursor are refreshed here; attachment offsets are not shifted, so a
  // caller that changed the text goes through afterTextareaEdit instead.
  input_ = toRunes(textarea_.Value());
  input_cursor_ = textareaCursorIndex();
  adjustTextareaHeight();
}

void Model::syncTextareaFromInput() {
  // The old text is captured before SetValue so that the offset adjustment can compare the old and
  // new text.
  const std::string before = textarea_.Value();
  const std::string after = fromRunes(input_);
  textarea_.SetValue(after);
  input_attachments_ = adjustAttachmentOffsetsForTextEdit(input_attachments_, before, after);
  attachment_names_ = attachmentNamesFromTokens(input_attachments_);
  attachment_count_ = static_cast<int>(attachment_names_.size());
  // The cursor is placed only after the new text is in place, so the clamp in
  // moveTextareaCursorToIndex uses the new length.
  moveTextareaCursorToIndex(input_cursor_);
  adjustTextareaHeight();
}

void Model::afterTextareaEdit(const std::string& before) {
  // `before` must be the text from before the edit was applied; token offsets are shifted from it
  // to the current value, and then the rune copy is resynced.
  input_attachments_ =
      adjustAttachmentOffsetsForTextEdit(input_attachments_, before, textarea_.Value());
  attachment_names_ = attachmentNamesFromTokens(input_attachments_);
  attachment_count_ = static_cast<int>(attachment_names_.size());
  syncInputFromTextarea();
}

// ---------------------------------------------------------------------------
// Attachments

void Model::setInputAttachments(const std::vector<inputAttachment>& tokens) {
  const auto n = static_cast<std::int64_t>(textarea_.Length());
  input_attachments_ = cloneInputAttachments(tokens);
  // Offsets are clamped to the current text length. For example, with 5 characters, an offset of 9
  // becomes 5.
  for (inputAttachment& t : input_attachments_) t.Offset = std::min(t.Offset, n);
  attachment_names_ = attachmentNamesFromTokens(input_attachments_);
  attachment_count_ = static_cast<int>(attachment_names_.size());
}

void Model::clearInputAttachments() {
  input_attachments_.clear();
  attachment_names_.clear();
  attachment_count_ = 0;
}

void Model::insertAttachmentsAtCursor(const std::vector<std::string>& names) {
  if (names.empty()) return;
  // Every inserted name gets the same cursor offset, and names that are empty after trimming are
  // skipped.
  const int at = textareaCursorIndex();
  for (const std::string& name : names) {
    if (std::string n = base::TrimSpace(name); !n.empty()) {
      input_attachments_.push_back({std::move(n), at});
    }
  }
  attachment_names_ = attachmentNamesFromTokens(input_attachments_);
  attachment_count_ = static_cast<int>(attachment_names_.size());
}

bool Model::removeAttachmentAtCursor() {
  if (input_attachments_.empty()) return false;
  // The scan stops at the first offset past the cursor, and the last token sitting exactly at the
  // cursor wins. With offsets {2,5,5,8} and the cursor at 5, index 2 is removed.
  const std::int64_t at = textareaCursorIndex();
  std::vector<inputAttachment> tokens = cloneInputAttachments(input_attachments_);
  int candidate = -1;
  for (int i = 0; i < static_cast<int>(tokens.size()); ++i) {
    const std::int64_t o = tokens[static_cast<std::size_t>(i)].Offset;
    if (o > at) break;
    if (o == at) candidate = i;
  }
  if (candidate < 0) return false;
  tokens.erase(tokens.begin() + candidate);
  setInputAttachments(tokens);
  syncBackendAttachments();
  applyTextareaChrome();
  return true;
}

void Model::syncBackendAttachments() {
  std::vector<std::string> names = attachmentNamesFromTokens(input_attachments_);
  // When a backend callback is set, its returned list replaces the names kept, so the count
  // follows what it returns.
  if (cfg_.SetAttachments) names = cfg_.SetAttachments(names);
  attachment_names_ = names;
  attachment_count_ = static_cast<int>(attachment_names_.size());
}

void Model::restoreHistoryEntry(const std::string& text,
                                const std::vector<inputAttachment>& tokens) {
  textarea_.SetValue(text);
  textarea_.CursorEnd();
  // The cursor goes to the end in both the text area and the rune copy. Attachments are set after
  // the text so their offsets clamp against the restored length.
  input_ = toRunes(text);
  input_cursor_ = static_cast<int>(input_.size());
  setInputAttachments(tokens);
  syncBackendAttachments();
  adjustTextareaHeight();
}

// ---------------------------------------------------------------------------
// Drawing

composerRender Model::composeInputRender() const {
  std::string text = textarea_.Value();
  int cursor = textareaCursorIndex();
  const int chars = static_cast<int>(base::RuneCount(text));
  if (wizard_) cursor = std::clamp(cursor, 0, chars);
  // For a hidden answer, each character becomes a bullet and the cursor is forced to the end, so
  // only the length shows.
  if (wizard_ && wizard_->hideInput()) {
    text.clear();
    for (int i = 0; i < chars; ++i) text += "•";
    cursor = chars;
  }

  // The content width is kept at least 1 so the layout always has a column to wrap into.
  const int width =
      std::max(composerContentWidth(width_, textarea_.Width()) - kComposerPromptWidth, 1);
  const auto [display, displayCursor] = composeInputDisplay(text, cursor, input_attachments_);
  composerLayout layout = layoutComposerDisplay(display, displayCursor, width);
  // An empty layout is replaced by one empty row with the cursor at 0,0 so the prompt row is still
  // drawn.
  if (layout.lines.empty()) layout = composerLayout{{""}, 0, 0};

  std::string placeholder;
  if (input_attachments_.empty() && text.empty()) placeholder = textarea_.placeholder;
  std::string ghost;
  // A ghost hint appears only when no placeholder is shown and the cursor is at the end of the
  // text.
  if (placeholder.empty() && cursor == chars) ghost = currentInputGhostHint();

  const int n = layout.lineCount();
  // The window keeps the cursor row as its bottom row once the content overflows. For example,
  // with 4 visible rows, 10 lines and the cursor on row 7, first = min(max(7-3,0), 6) = 4 and last
  // = 8.
  const int first = n > kComposerVisibleRows
                        ? std::min(std::max(layout.cursorRow - (kComposerVisibleRows - 1), 0),
                                   n - kComposerVisibleRows)
                        : 0;
  const int last = std::min(first + kComposerVisibleRows, n);

  const base::term::Style hintStyle = theme_.HelpHintTextStyle();
  const base::term::Style textStyle = theme_.TextStyle();
  const std::string indent(kComposerPromptWidth, ' ');
  composerRender out;
  for (int i = first; i < last; ++i) {
    const std::string& line = layout.lines[static_cast<std::size_t>(i)];
    const bool top = i == 0;
    // Only row 0 carries the prompt; the other rows get spaces of the same width so their text
    // lines up under it.
    std::string styled = top ? theme_.PromptStyle().Render(kComposerPrompt) : indent;
    std::string plain = top ? kComposerPrompt : indent;
    if (top && !placeholder.empty()) {
      const std::string cut = truncateTailDisplay(placeholder, width);
      styled += hintStyle.Render(cut);
      plain += cut;
    } else {
      styled += textStyle.Render(line);
      plain += line;
      if (i == layout.cursorRow && !ghost.empty()) {
        if (std::string cut = composerGhostText(ghost, base::term::Width(line), width);
            !cut.empty()) {
          styled += hintStyle.Render(cut);
          plain += cut;
        }
      }
    }
    out.styled.push_back(std::move(styled));
    out.plain.push_back(std::move(plain));
  }

  // A cursor is emitted only when the text area is focused and the cursor row is inside the
  // window; its y is relative to the first shown row.
  if (textarea_.Focused() && layout.cursorRow >= first && layout.cursorRow < last) {
    base::term::Cursor c;
    c.x = kComposerPromptWidth + layout.cursorCol;
    c.y = layout.cursorRow - first;
    c.color = textarea_.cursor_style.color;
    c.shape = textarea_.cursor_style.shape;
    c.blink = textarea_.cursor_style.blink;
    out.cursor = c;
  }
  return out;
}

std::string Model::renderRegularInputBar() const {
  return insetRenderedBlock(base::Join(composeInputRender().styled, "\n"), kInputBarInset);
}

std::optional<base::term::Cursor> Model::regularInputCursor() const {
  // While an active prompt is open, the composer shows no cursor.
  if (active_prompt_) return std::nullopt;
  // A hidden answer shows no cursor that would count its characters.
  if (wizard_ && wizard_->hideInput()) return std::nullopt;
  auto cursor = composeInputRender().cursor;
  if (cursor) cursor->x += kInputBarInset;
  return cursor;
}

}  // namespace nuvrel::tui::tuiapp
