#pragma once
// The plain rules of the completion pickers: finding the word the cursor
// stands in, filtering and cleaning the rows the driver answers with, and
// the eight-row window the lists are drawn through.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/term/style/style.h"
#include "tui/driver/driver.h"

namespace nuvrel::tui::tuiapp {

// The shell reads the driver's rows as they are.
using CompletionCandidate = driver::CompletionCandidate;
using ResumeCandidate = driver::ResumeCandidate;
using SlashArgCandidate = driver::SlashArgCandidate;

inline constexpr int kPickerRowLimit = 8;
inline constexpr int kResumeRowLimit = 200;

// A trigger word in the composer: code-point bounds of the trigger and the
// word's end, the word itself and the trigger typed.
struct triggerWord {
  int start = 0;
  int end = 0;
  std::string query{};
  std::string trigger{};

  friend bool operator==(const triggerWord&, const triggerWord&) = default;
};

// The "@" or "#" word around the cursor; a file word keeps "/" and ".".
std::optional<triggerWord> mentionQueryAtCursorWithPrefix(std::u32string_view input, int cursor);
// The "$" word around the cursor; "." ends a skill name.
std::optional<triggerWord> skillQueryAtCursor(std::u32string_view input, int cursor);
// The command prefix of a bare "/word" before the cursor.
std::optional<std::string> slashCommandQueryAtCursor(std::u32string_view input, int cursor);
// The filter typed after "/resume" before the cursor (lower-case only).
std::optional<std::string> resumeQueryAtCursor(std::u32string_view input, int cursor);

std::string completionCandidateDisplay(const CompletionCandidate& c);
// The last element of a trimmed path; empty for a blank one.
std::string shortWorkspaceLabel(std::string_view path);

// Rows with a field that starts with the trimmed query, ignoring case; an
// empty query keeps them all. Order is kept.
template <typename Row>
std::vector<Row> filterByPrefix(std::string_view query, const std::vector<Row>& rows,
                                const std::function<std::vector<std::string>(const Row&)>& fields);
std::vector<ResumeCandidate> filterResumeCandidates(const std::vector<ResumeCandidate>& rows,
                                                    std::string_view query);
std::vector<SlashArgCandidate> filterSlashArgCandidates(const std::vector<SlashArgCandidate>& rows,
                                                        std::string_view query);

// Rows come from the workspace, SKILL.md files and stored sessions: every
// shown field is cleaned to one line of plain text, and a row whose value
// holds a control character is dropped, since it could be neither inserted
// nor shown as it is.
std::vector<CompletionCandidate> cleanCompletionRows(std::vector<CompletionCandidate> rows);
std::vector<ResumeCandidate> cleanResumeRows(std::vector<ResumeCandidate> rows);
std::vector<SlashArgCandidate> cleanSlashArgRows(std::vector<SlashArgCandidate> rows);
// One line of plain text: sanitised, line breaks and tabs as spaces.
std::string cleanRowText(std::string_view text);
bool hasControlCharacter(std::string_view text);

// (index + delta) modulo n; the index unchanged when there are no rows.
int wrapPickerIndex(int index, int delta, int n);
// The stored index when the query is unchanged (clamped into the rows),
// else 0.
int keptPickerIndex(int index, int n, bool sameQuery);

// The first and last row shown of n rows with `selected` chosen: at most
// eight, the selection always inside.
std::pair<int, int> pickerWindow(int n, int selected);

struct pickerRowStyles {
  base::term::Style marker;    // "▸ " of the selected row
  base::term::Style selected;  // the selected row's text
  base::term::Style quiet;     // other rows, details and the counts
};
// The lines of a scrolling list: "… and N earlier", the window of rows with
// the selected one marked, "… and N more".
std::vector<std::string> renderPickerWindow(const std::vector<std::string>& rows, int selected,
                                            const pickerRowStyles& styles);
// The label and " · " details of a resume row. The session's folder shows by
// its last name when it is `here` (or `here` is blank), else in full: folders
// of one name share their sessions, and the full name tells them apart.
std::string resumeRowText(const ResumeCandidate& row, std::string_view here = "");

}  // namespace nuvrel::tui::tuiapp
