// The pieces of the drawers that need no model: their limits for the window
// height, the plan's window of entries, and their lines and rule.

#include "tui/overlays/drawers.h"

#include <algorithm>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/tuikit/sanitize.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {

// SanitizeLogText runs first. Any newline it leaves becomes a space so the text stays on one row.
// Trimming comes last, so a trailing newline turned into a space is dropped too.
std::string drawerRowText(std::string_view text) {
  std::string clean = tuikit::SanitizeLogText(text);
  std::replace(clean.begin(), clean.end(), '\n', ' ');
  return base::TrimSpace(clean);
}

// The limit grows in steps with the height. A 20-row window shows 2 entries, a 30-row one 4, and
// anything above 40 rows 6.
int planDrawerLimit(int height) {
  if (height <= 18) return 1;
  if (height <= 22) return 2;
  if (height <= 27) return 3;
  if (height <= 33) return 4;
  if (height <= 40) return 5;
  return 6;
}

// The same kind of table for side-question rows: 20 rows give 6, 30 give 8, and anything above 32
// gives 10.
int btwVisibleRows(int height) {
  if (height <= 18) return 4;
  if (height <= 24) return 6;
  if (height <= 32) return 8;
  return 10;
}

std::vector<PlanEntry> visiblePlanEntries(const std::vector<PlanEntry>& entries, int limit) {
  const int count = static_cast<int>(entries.size());
  if (limit <= 0 || count == 0) return {};
  // When everything fits, the list comes back whole and no current entry is looked for.
  if (count <= limit) return entries;
  const auto statusIs = [](const PlanEntry& e, std::string_view s) {
    return base::TrimSpace(e.Status) == s;
  };
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const PlanEntry& e) { return statusIs(e, "in_progress"); });
  // The second search runs only when no entry is in progress. Both compare the trimmed status, so
  // " completed " counts as completed.
  if (it == entries.end()) {
    it = std::find_if(entries.begin(), entries.end(),
                      [&](const PlanEntry& e) { return !statusIs(e, "completed"); });
  }
  // Example: 10 entries, limit 4, entry 6 in progress. The anchor is 5, the start is min(5, 6) =
  // 5, and entries 5 to 8 are shown. With entry 9 in progress the anchor is 8, and the start is
  // held at count - limit = 6, so the window still holds 4 entries.
  int anchor = it == entries.end() ? count - 1 : static_cast<int>(it - entries.begin());
  // With a limit of 1 or 2 the current entry itself is the first row; only a limit of 3 or more
  // spares a row for the entry above it.
  if (limit > 2) --anchor;
  const int start = std::min(std::max(0, anchor), count - limit);
  return {entries.begin() + start, entries.begin() + std::min(count, start + limit)};
}

std::string renderPlanLine(const tuikit::Theme& theme, std::string_view content,
                           std::string_view status) {
  const std::string text = drawerRowText(content);
  const std::string state = base::TrimSpace(status);
  // The status is trimmed before it is compared. Completed entries get a check mark and
  // struck-through text in the note colour. In-progress entries are bold in the focus colour. Any
  // other status, blank or unknown, gets an empty box in the quiet hint style.
  if (state == "completed") {
    const base::term::Style quiet = tuikit::quietStyle(theme, theme.NoteFg);
    return quiet.Render("✔") + " " + quiet.Strikethrough().Render(text);
  }
  const base::term::Style style = state == "in_progress"
                                      ? tuikit::fgStyle(theme.Focus).Bold()
                                      : tuikit::quietStyle(theme, theme.HelpHintFg);
  return style.Render("☐") + " " + style.Render(text);
}

std::string renderPendingSubmissionLine(const tuikit::Theme& theme, std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return "";
  return tuikit::quietStyle(theme, theme.HelpHintFg).Render("↪ " + trimmed);
}

std::vector<std::string> wrapBTWContentLines(const std::vector<std::string>& lines, int width) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // Empty lines pass through untouched so blank separators survive. A width of 0 or less keeps
    // every line whole.
    if (line.empty() || width <= 0) {
      out.push_back(line);
      continue;
    }
    for (std::string& row : base::term::WrapHard(line, width)) out.push_back(std::move(row));
  }
  return out;
}

std::string drawerRule(const tuikit::Theme& theme, int width) {
  std::string rule;
  // Example: width 80 with the inset of 3 gives 74 dashes. A width of 6 or less still gives one
  // dash, so the rule is never empty.
  for (int i = std::max(1, width - 2 * kDrawerInset); i > 0; --i) rule += "─";
  return tuikit::fgStyle(theme.SeparatorFg).Render(rule);
}

}  // namespace nuvrel::tui::tuiapp
