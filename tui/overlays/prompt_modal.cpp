/*
 * Turns a prompt request into the modal's state and keeps that state consistent while keys arrive.
 * newPromptState passes every shown text through shownPromptText, then either takes the request's
 * choices (trimmed, each filling a blank label or value from the other, the default highlighted)
 * or, when there are none, looks for allow/always/deny or once/session/cancel wording in the
 * question. visiblePromptChoices rebuilds the list the user sees from the filter on each call. The
 * clamp functions keep choiceIndex and scrollOffset inside that list and the 8-row window, so they
 * must run again after any change to the filter or the choices. editPromptLine and
 * insertPromptText edit one line of code points, used for both the typed answer and the filter.
 */
#include "tui/overlays/prompt_modal.h"

#include <algorithm>

#include "base/text/text.h"
#include "tui/composer/composer_attachments.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

const base::Error errPromptInterrupted = base::Error::New("prompt_interrupted");
const base::Error errPromptEOF = base::Error::New("prompt_eof");

namespace {

// The values are always y, a and n in that order, whichever wording matched. Labels change but the
// answer codes stay the same; there is no detail and no choice is always visible.
std::vector<promptChoice> markerChoices(const char* a, const char* b, const char* c) {
  return {{a, "y", "", false}, {b, "a", "", false}, {c, "n", "", false}};
}

}  // namespace

// A shown text with its control characters marked, not removed: a prompt
// asks about an action, and a dropped escape sequence would hide the bytes
// the action still carries (the rest of a command) from the user who
// answers it.
std::string shownPromptText(std::string_view text) {
  return tuikit::ShowControlCharacters(text);
}

parsedPromptChoices parsePromptChoices(std::string_view prompt) {
  // Splitting into fields, joining with single spaces and lowercasing means line breaks, tabs,
  // runs of blanks and case do not matter. The checks below are substring tests in any order.
  const std::string text = base::ToLower(base::Join(base::Fields(prompt), " "));
  auto has = [&text](std::string_view s) { return text.find(s) != std::string::npos; };
  parsedPromptChoices out;
  // The marker wording is tried first, so a question holding both wordings gets allow/always/deny.
  if (has("[y] allow") && has("[a] always") && has("[n] deny")) {
    out.choices = markerChoices("allow", "always", "deny");
  } else if (has("once") && has("session") && has("cancel")) {
    out.choices = markerChoices("once", "session", "cancel");
  } else {
    return out;
  }
  // Index 2 highlights the third choice, deny or cancel.
  out.index = 2;
  out.ok = true;
  return out;
}

int promptChoiceIndexByValue(const std::vector<promptChoice>& choices, std::string_view value) {
  const std::string want = base::TrimSpace(value);
  // A blank value and a value no choice has both give 0. The comparison is exact and
  // case-sensitive.
  if (want.empty()) return 0;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (choices[i].value == want) return static_cast<int>(i);
  }
  return 0;
}

promptState newPromptState(const PromptRequestMsg& req) {
  promptState p;
  p.prompt = shownPromptText(req.Prompt);
  p.title = base::TrimSpace(shownPromptText(req.Title));
  // Only the title falls back to the trimmed question; the prompt field keeps its surrounding
  // blanks.
  if (p.title.empty()) p.title = base::TrimSpace(p.prompt);
  for (const PromptDetail& d : req.Details) {
    p.details.push_back(
        PromptDetail{shownPromptText(d.Label), shownPromptText(d.Value), d.Emphasis});
  }
  p.secret = req.Secret;
  p.filterable = req.Filterable;
  p.multiSelect = req.MultiSelect;
  p.allowFreeformInput = req.AllowFreeformInput;
  p.response = req.Response;
  // Returning before any choice is built keeps a secret prompt a masked text input, even when the
  // request offers choices or the question holds markers.
  if (p.secret) return p;
  if (req.Choices.empty()) {
    parsedPromptChoices parsed = parsePromptChoices(p.prompt);
    if (parsed.ok) {
      p.choices = std::move(parsed.choices);
      p.choiceIndex = parsed.index;
      clampPromptChoiceWindow(p, static_cast<int>(p.choices.size()));
    }
    return p;
  }
  for (const PromptChoice& c : req.Choices) {
    std::string label = base::TrimSpace(shownPromptText(c.Label));
    std::string value = base::TrimSpace(c.Value);
    // A choice whose label and value are both blank after trimming is dropped. A blank label takes
    // the value, shown with control characters marked. A blank value takes the raw trimmed label
    // rather than the marked one, because the value is the answer.
    if (label.empty() && value.empty()) continue;
    if (label.empty()) label = base::TrimSpace(shownPromptText(value));
    if (value.empty()) value = base::TrimSpace(c.Label);
    p.choices.push_back(promptChoice{std::move(label), std::move(value),
                                     base::TrimSpace(shownPromptText(c.Detail)), c.AlwaysVisible});
  }
  // Selected values are trimmed and blanks dropped, but they are not checked against the choices,
  // so a value that no choice has stays selected.
  for (const std::string& s : req.SelectedChoices) {
    std::string v = base::TrimSpace(s);
    if (!v.empty()) p.selected.insert(std::move(v));
  }
  // The filter is still empty here, so the full list is the visible list that the index refers to.
  p.choiceIndex = promptChoiceIndexByValue(p.choices, req.DefaultChoice);
  clampPromptChoiceWindow(p, static_cast<int>(p.choices.size()));
  return p;
}

std::vector<promptChoice> visiblePromptChoices(const promptState& p) {
  if (p.choices.empty() || !p.filterable) return p.choices;
  // Label, value and detail are joined with spaces and then searched, so a filter such as "file
  // read" can match across label and value.
  const std::string filter = base::ToLower(base::TrimSpace(fromRunes(p.filter)));
  if (filter.empty()) return p.choices;
  std::vector<promptChoice> out;
  std::set<std::string> matched;
  for (const promptChoice& c : p.choices) {
    const std::string text =
        base::ToLower(base::TrimSpace(c.label + " " + c.value + " " + c.detail));
    if (text.find(filter) == std::string::npos) continue;
    out.push_back(c);
    // The values that matched are recorded so that an always-visible choice that also matched is
    // not added a second time. The unmatched always-visible ones follow the matches in their
    // original order.
    matched.insert(c.value);
  }
  for (const promptChoice& c : p.choices) {
    if (c.alwaysVisible && !matched.contains(c.value)) out.push_back(c);
  }
  return out;
}

void clampPromptChoiceWindow(promptState& p, int count) {
  // With nothing visible both fields reset to 0.
  if (count < 1) {
    p.choiceIndex = 0;
    p.scrollOffset = 0;
    return;
  }
  p.choiceIndex = std::clamp(p.choiceIndex, 0, count - 1);
  // The offset is first held to count - 8, so the window never has empty rows at its bottom. Then
  // it is moved just far enough to contain the index. Example: 10 choices, index 9, offset 0 give
  // offset 9 - 7 = 2.
  p.scrollOffset = std::clamp(p.scrollOffset, 0, std::max(0, count - kPromptChoiceWindow));
  if (p.choiceIndex < p.scrollOffset) p.scrollOffset = p.choiceIndex;
  if (p.choiceIndex >= p.scrollOffset + kPromptChoiceWindow) {
    p.scrollOffset = p.choiceIndex - (kPromptChoiceWindow - 1);
  }
}

void syncPromptChoiceWindow(promptState& p) {
  // The visible list is rebuilt on each call, so this must follow any filter edit for the
  // highlight to match what is drawn.
  clampPromptChoiceWindow(p, static_cast<int>(visiblePromptChoices(p).size()));
}

void clampPromptChoiceIndex(promptState& p) {
  // The window clamp sets both to 0 when nothing is visible.
  syncPromptChoiceWindow(p);
}

promptLineEdit editPromptLine(std::u32string& line, int& cursor, std::string_view key) {
  const int size = static_cast<int>(line.size());
  // The cursor is clamped first, so a cursor left over from a longer line never indexes past the
  // end.
  cursor = std::clamp(cursor, 0, size);
  if (key == "home" || key == "ctrl+a") {
    cursor = 0;
  } else if (key == "end" || key == "ctrl+e") {
    cursor = size;
  } else if (key == "left") {
    cursor = std::max(cursor - 1, 0);
  } else if (key == "right") {
    cursor = std::min(cursor + 1, size);
  } else if (key == "backspace") {
    // Backspace at the start, like delete at the end, has nothing to remove. It reports kKept: the
    // key is taken but the text is unchanged.
    if (cursor == 0) return promptLineEdit::kKept;
    line.erase(static_cast<std::size_t>(cursor - 1), 1);
    --cursor;
    return promptLineEdit::kChanged;
  } else if (key == "delete" || key == "ctrl+d") {
    if (cursor == size) return promptLineEdit::kKept;
    line.erase(static_cast<std::size_t>(cursor), 1);
    return promptLineEdit::kChanged;
  } else if (key == "ctrl+u") {
    line.clear();
    cursor = 0;
    return promptLineEdit::kChanged;
  } else {
    return promptLineEdit::kNone;
  }
  // Cursor moves fall through to kKept even when the cursor did not move.
  return promptLineEdit::kKept;
}

void insertPromptText(std::u32string& line, int& cursor, std::string_view text) {
  // The text is converted to code points, so the cursor advances by characters, not bytes. A
  // newline is inserted like any other character.
  const std::u32string runes = toRunes(text);
  cursor = std::clamp(cursor, 0, static_cast<int>(line.size()));
  line.insert(static_cast<std::size_t>(cursor), runes);
  cursor += static_cast<int>(runes.size());
}

}  // namespace nuvrel::tui::tuiapp
