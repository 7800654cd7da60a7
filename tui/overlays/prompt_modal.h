#pragma once
// The state of the open prompt modal and the pure operations on it: building
// it from a request, recognising choices written into a question, the
// filtered list and the 8-row window over it, and the one-line editor used
// for both the typed answer and the filter.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "tui/program/app_messages.h"

namespace nuvrel::tui::tuiapp {

// The answers of a cancelled prompt: "esc"/"ctrl+c", and "ctrl+d".
extern const base::Error errPromptInterrupted;  // "prompt_interrupted"
extern const base::Error errPromptEOF;          // "prompt_eof"

inline constexpr int kPromptChoiceWindow = 8;

struct promptChoice {
  std::string label;
  std::string value;
  std::string detail;
  bool alwaysVisible = false;
  bool operator==(const promptChoice&) const = default;
};

struct promptState {
  std::string title;
  std::string prompt;
  std::vector<PromptDetail> details;
  bool secret = false;
  std::u32string input;  // the typed answer (text mode)
  int cursor = 0;        // into `input` in text mode, into `filter` in choice mode
  std::vector<promptChoice> choices;
  int choiceIndex = 0;   // within the visible choices
  int scrollOffset = 0;  // first visible choice in the window
  int headerOffset = 0;  // first shown row of the question and details (pgup/pgdn)
  std::u32string filter;
  bool filterable = false;
  bool multiSelect = false;
  bool allowFreeformInput = false;
  std::set<std::string> selected;
  std::shared_ptr<base::Chan<PromptResponse>> response;
};

// A shown text with every control character marked (ShowControlCharacters):
// nothing of it is hidden or drawn as a terminal sequence.
std::string shownPromptText(std::string_view text);

// The request as an open prompt. Every shown text (title, question, detail
// rows, choice labels and details) is cleaned of terminal sequences, whoever
// built the request; choice values stay as given, they are the answer.
promptState newPromptState(const PromptRequestMsg& req);

struct parsedPromptChoices {
  std::vector<promptChoice> choices;
  int index = 0;
  bool ok = false;
};
// The allow/always/deny (or once/session/cancel) choices written into a
// question, the third highlighted; ok is false when there are none.
parsedPromptChoices parsePromptChoices(std::string_view prompt);

// The first choice whose value equals the trimmed `value` exactly; 0 when
// none does or the value is blank.
int promptChoiceIndexByValue(const std::vector<promptChoice>& choices, std::string_view value);

// The choices matching the filter (all when it is blank or the prompt does
// not filter), then the always-visible ones that did not match.
std::vector<promptChoice> visiblePromptChoices(const promptState& p);

// Keeps the highlight within `count` and the window of 8 rows around it.
void clampPromptChoiceWindow(promptState& p, int count);
// The window over the visible choices.
void syncPromptChoiceWindow(promptState& p);
// After a filter change: the highlight back inside what is still visible.
void clampPromptChoiceIndex(promptState& p);

// The editing keys shared by the answer and the filter (cursor moves,
// deletes, clearing). kNone: `key` is not one of them; kKept: taken, the
// text unchanged; kChanged: the text changed.
enum class promptLineEdit { kNone, kKept, kChanged };
promptLineEdit editPromptLine(std::u32string& line, int& cursor, std::string_view key);
// Inserts `text` at the cursor, which moves past it.
void insertPromptText(std::u32string& line, int& cursor, std::string_view text);

}  // namespace nuvrel::tui::tuiapp
