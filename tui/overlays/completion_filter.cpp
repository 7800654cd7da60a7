/*
 * Finds the word a completion picker should answer for and prepares the rows that come back. One
 * backward-then-forward scan over code points serves both the mention and skill triggers. The
 * slash and resume queries read the trimmed text before the cursor. Row lists are filtered by a
 * prefix test over each row's field list, then cleaned: rows whose inserted value holds a control
 * character are dropped, and shown text is flattened to one line. The index helpers and
 * pickerWindow decide which slice of rows renderPickerWindow draws.
 */
#include "tui/overlays/completion_filter.h"

#include <algorithm>

#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tui/composer/composer_attachments.h"
#include "tui/composer/composer_view.h"
#include "tui/tuikit/sanitize.h"

namespace nuvrel::tui::tuiapp {

namespace {

bool asciiAlnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Path marks and dots count as word characters, so "#src/main.cpp" stays one query.
bool mentionWordChar(char32_t c) {
  return asciiAlnum(c) || c == '-' || c == '.' || c == '/' || c == '\\' || c == '_';
}

// No dot here: in "$foo.bar" with the cursor past the end, the backward scan stops at "." and
// finds no "$".
bool skillWordChar(char32_t c) {
  return asciiAlnum(c) || c == '-' || c == '_';
}

// What may stand right before a trigger: a blank or an opening mark, so a
// word such as "a@b" or "x#1" opens nothing.
bool triggerLead(char32_t c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '(' || c == ',' || c == ':' ||
         c == ';' || c == '[' || c == '{';
}

// Scans back from the cursor over word characters, needs a trigger rune there that is at the text
// start or after a triggerLead, then scans forward to the word's end. Example: "hi @alpha beta" at
// 6 backs up to 4, finds "@" at 3 after a blank, runs on to 9 and gives {3, 9, "alpha", "@"}.
std::optional<triggerWord> wordAtCursor(std::u32string_view input, int cursor,
                                        bool (*wordChar)(char32_t), std::u32string_view triggers) {
  if (input.empty()) return std::nullopt;
  const int n = static_cast<int>(input.size());
  cursor = std::clamp(cursor, 0, n);
  int b = cursor;
  while (b > 0 && wordChar(input[static_cast<std::size_t>(b - 1)])) --b;
  if (b == 0) return std::nullopt;
  const char32_t trigger = input[static_cast<std::size_t>(b - 1)];
  if (triggers.find(trigger) == std::u32string_view::npos) return std::nullopt;
  const int start = b - 1;
  // A newline is no lead, so a trigger at the start of a later line opens nothing.
  if (start > 0 && !triggerLead(input[static_cast<std::size_t>(start - 1)])) return std::nullopt;
  int e = cursor;
  while (e < n && wordChar(input[static_cast<std::size_t>(e)])) ++e;
  // start is the trigger's index and end is exclusive; the query leaves the trigger out and may be
  // empty, as for a lone "@".
  return triggerWord{
      start, e,
      fromRunes(input.substr(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b))),
      fromRunes(std::u32string(1, trigger))};
}

// The trimmed text before the (clamped) cursor.
std::string trimmedBeforeCursor(std::u32string_view input, int cursor) {
  cursor = std::clamp(cursor, 0, static_cast<int>(input.size()));
  return base::TrimSpace(fromRunes(input.substr(0, static_cast<std::size_t>(cursor))));
}

}  // namespace

std::optional<triggerWord> mentionQueryAtCursorWithPrefix(std::u32string_view input, int cursor) {
  return wordAtCursor(input, cursor, mentionWordChar, U"@#");
}

std::optional<triggerWord> skillQueryAtCursor(std::u32string_view input, int cursor) {
  return wordAtCursor(input, cursor, skillWordChar, U"$");
}

std::optional<std::string> slashCommandQueryAtCursor(std::u32string_view input, int cursor) {
  if (!startsWithSlash(input, cursor)) return std::nullopt;
  const std::string before = trimmedBeforeCursor(input, cursor);
  // Leading blanks are trimmed away. Any space left means arguments have begun, so "/model x"
  // yields nothing, while "/model" with the cursor at 3 yields "mo".
  if (!before.starts_with('/') || before.find(' ') != std::string::npos) return std::nullopt;
  return before.substr(1);
}

std::optional<std::string> resumeQueryAtCursor(std::u32string_view input, int cursor) {
  if (!startsWithSlash(input, cursor)) return std::nullopt;
  const std::string before = trimmedBeforeCursor(input, cursor);
  if (before == "/resume") return std::string();
  // The prefix is eight characters long. The match is case-sensitive, so "/Resume x" and
  // "/resumex" give nothing.
  if (before.starts_with("/resume ")) return base::TrimSpace(before.substr(8));
  return std::nullopt;
}

std::string completionCandidateDisplay(const CompletionCandidate& c) {
  std::string display = base::TrimSpace(c.Display);
  return display.empty() ? base::TrimSpace(c.Value) : display;
}

std::string shortWorkspaceLabel(std::string_view path) {
  std::string p = base::TrimSpace(path);
  if (p.empty()) return "";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // The loop keeps a lone "/", which is returned as is; "/x/y//" becomes "/x/y" and gives "y", and
  // a path without a slash such as "rel" comes back whole.
  if (p == "/") return p;
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The query is trimmed and lower-cased once; each row's field list goes to candidateMatchesPrefix,
// and rows that pass keep their order.
template <typename Row>
std::vector<Row> filterByPrefix(std::string_view query, const std::vector<Row>& rows,
                                const std::function<std::vector<std::string>(const Row&)>& fields) {
  const std::string q = base::ToLower(base::TrimSpace(query));
  std::vector<Row> out;
  for (const Row& row : rows) {
    if (candidateMatchesPrefix(q, fields(row))) out.push_back(row);
  }
  return out;
}

// The template is defined only in this file, so these explicit instantiations are the row types
// other files can filter.
template std::vector<ResumeCandidate> filterByPrefix(
    std::string_view, const std::vector<ResumeCandidate>&,
    const std::function<std::vector<std::string>(const ResumeCandidate&)>&);
template std::vector<SlashArgCandidate> filterByPrefix(
    std::string_view, const std::vector<SlashArgCandidate>&,
    const std::function<std::vector<std::string>(const SlashArgCandidate&)>&);

std::vector<ResumeCandidate> filterResumeCandidates(const std::vector<ResumeCandidate>& rows,
                                                    std::string_view query) {
  return filterByPrefix<ResumeCandidate>(query, rows, [](const ResumeCandidate& r) {
    return std::vector<std::string>{r.SessionID, r.Title, r.Prompt, r.Model, r.Workspace, r.Age};
  });
}

std::vector<SlashArgCandidate> filterSlashArgCandidates(const std::vector<SlashArgCandidate>& rows,
                                                        std::string_view query) {
  return filterByPrefix<SlashArgCandidate>(query, rows, [](const SlashArgCandidate& r) {
    // The shown label falls back to Value, as in completionCandidateDisplay.
    std::string display = base::TrimSpace(r.Display);
    if (display.empty()) display = base::TrimSpace(r.Value);
    return std::vector<std::string>{r.Value, display, r.Detail};
  });
}

bool hasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text.substr(i));
    // Rejects C0 controls (tab and newline included), DEL and the C1 range 0x80 to 0x9f.
    if (r.rune < 0x20 || (r.rune >= 0x7f && r.rune <= 0x9f)) return true;
    i += std::max<std::size_t>(r.width, 1);
  }
  return false;
}

std::string cleanRowText(std::string_view text) {
  std::string clean = tuikit::SanitizeLogText(text);
  std::replace(clean.begin(), clean.end(), '\n', ' ');
  return clean;
}

namespace {

// Rows inserted by their Value and shown by Display and Detail.
template <typename Row>
std::vector<Row> cleanValueRows(std::vector<Row> rows) {
  // Value is what gets inserted, so it is never rewritten: a row with a control character in it is
  // dropped, and only Display and Detail are cleaned.
  std::erase_if(rows, [](const Row& r) { return hasControlCharacter(r.Value); });
  for (Row& r : rows) {
    r.Display = cleanRowText(r.Display);
    r.Detail = cleanRowText(r.Detail);
  }
  return rows;
}

}  // namespace

std::vector<CompletionCandidate> cleanCompletionRows(std::vector<CompletionCandidate> rows) {
  return cleanValueRows(std::move(rows));
}

std::vector<ResumeCandidate> cleanResumeRows(std::vector<ResumeCandidate> rows) {
  // SessionID is filtered like a Value and not rewritten; the five shown fields are cleaned.
  std::erase_if(rows, [](const ResumeCandidate& r) { return hasControlCharacter(r.SessionID); });
  for (ResumeCandidate& r : rows) {
    for (std::string* field : {&r.Title, &r.Prompt, &r.Model, &r.Workspace, &r.Age}) {
      *field = cleanRowText(*field);
    }
  }
  return rows;
}

std::vector<SlashArgCandidate> cleanSlashArgRows(std::vector<SlashArgCandidate> rows) {
  return cleanValueRows(std::move(rows));
}

int wrapPickerIndex(int index, int delta, int n) {
  if (n <= 0) return index;
  // Adding n before the second modulo lifts negative remainders: (0 - 1) % 3 is -1, plus 3 gives
  // 2.
  return (((index + delta) % n) + n) % n;
}

int keptPickerIndex(int index, int n, bool sameQuery) {
  // A changed query starts at the top; the same query keeps the index, clamped so 5 of 3 rows
  // becomes 2.
  if (!sameQuery || n <= 0) return 0;
  return std::clamp(index, 0, n - 1);
}

std::pair<int, int> pickerWindow(int n, int selected) {
  const int w = std::min(n, kPickerRowLimit);
  if (w <= 0) return {0, -1};
  // The window scrolls only when the selection would fall below it, which puts the selection on
  // its last line; with 20 rows and selected 15, first is 8. An empty list returned {0, -1} above,
  // so the drawing loop never runs.
  int first = selected < w ? 0 : selected - w + 1;
  first = std::clamp(first, 0, n - w);
  return {first, first + w - 1};
}

std::vector<std::string> renderPickerWindow(const std::vector<std::string>& rows, int selected,
                                            const pickerRowStyles& styles) {
  const int n = static_cast<int>(rows.size());
  const auto [first, last] = pickerWindow(n, selected);
  std::vector<std::string> lines;
  // The counts are rows hidden above and below: 20 rows with last 15 leave 4 more.
  if (first > 0) lines.push_back(styles.quiet.Render(base::Sprintf("  … and %d earlier", first)));
  for (int i = first; i <= last; ++i) {
    const std::string& text = rows[static_cast<std::size_t>(i)];
    // Unselected rows get two spaces so their text lines up under the two-column marker.
    lines.push_back(i == selected ? styles.marker.Render("▸ ") + styles.selected.Render(text)
                                  : "  " + styles.quiet.Render(text));
  }
  if (last < n - 1) {
    lines.push_back(styles.quiet.Render(base::Sprintf("  … and %d more", n - 1 - last)));
  }
  return lines;
}

std::string resumeRowText(const ResumeCandidate& row, std::string_view here) {
  std::string label;
  // The label is the first of Title, Prompt and SessionID that is not blank.
  for (const std::string* field : {&row.Title, &row.Prompt, &row.SessionID}) {
    label = base::TrimSpace(*field);
    if (!label.empty()) break;
  }
  std::string age = base::TrimSpace(row.Age);
  const std::string folder = base::TrimSpace(row.Workspace), at = base::TrimSpace(here);
  // The folder shows whole only when both paths are given and differ after path::Clean; a blank
  // `here` keeps the short label.
  const bool elsewhere =
      !folder.empty() && !at.empty() && base::path::Clean(folder) != base::path::Clean(at);
  std::vector<std::string> details = {age.empty() ? "-" : age, base::TrimSpace(row.Model),
                                      elsewhere ? folder : shortWorkspaceLabel(folder)};
  if (std::string id = base::TrimSpace(row.SessionID); !id.empty()) details.push_back("id:" + id);
  // Blank model or folder entries are dropped so no empty " · " pieces appear.
  std::erase_if(details, [](const std::string& d) { return d.empty(); });
  return label + "  " + base::Join(details, " · ");
}

}  // namespace nuvrel::tui::tuiapp
