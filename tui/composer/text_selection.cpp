/*
 * Computes a selection's text and draws it in reverse video over lines measured in display
 * columns. Each of the three line functions walks lines from max(l1, 0) to l2, stopping at the
 * last line it has. For each line it asks selectionCoveredColumns for the covered [from, to) and
 * cuts that span with graphemeSlice. normalizedSelectionRange turns two raw points into such a
 * range.
 */
#include "tui/composer/text_selection.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/term/style/style.h"
#include "base/term/text/grapheme_wrap.h"
#include "base/term/text/text.h"
#include "base/text/text.h"

namespace nuvrel::tui::tuiapp {

namespace {

// The columns [from, to) of line `i` a range covers, for a line `width` wide.
std::pair<int, int> selectionCoveredColumns(int i, int width, int l1, int c1, int l2, int c2) {
  // Only the first line starts at c1, and a negative c1 counts as 0; every later line starts at
  // column 0.
  const int from = i == l1 && c1 >= 0 ? c1 : 0;
  // Only the last line stops at c2, capped at the line's width. For example, width 10 and c2 15
  // give 10.
  const int to = i == l2 && width >= c2 ? c2 : width;
  // Keeps to at least from, so an inverted span becomes empty. For example, c1 5 and c2 3 on one
  // line give (5, 5).
  return {from, std::max(to, from)};
}

// `plain` with [from, to) in reverse video, or nothing when that is empty.
std::optional<std::string> selectionHighlightColumns(const std::string& plain, int from, int to) {
  const int width = base::term::Width(plain);
  const std::string middle = base::term::graphemeSlice(plain, from, to);
  // An empty cut tells the callers to leave the line as it is.
  if (middle.empty()) return std::nullopt;
  // Built once and reused for every line and call.
  static const base::term::Style reverse = base::term::Style().Reverse();
  return base::term::graphemeSlice(plain, 0, from) + reverse.Render(middle) +
         base::term::graphemeSlice(plain, to, width);
}

}  // namespace

std::string selectionTextFromLines(const std::vector<std::string>& lines, int l1, int c1, int l2,
                                   int c2) {
  // A zero-length range has no text, and no lines are joined for it.
  if (lines.empty() || (l1 == l2 && c1 == c2)) return "";
  std::vector<std::string> pieces;
  for (int i = std::max(l1, 0); i <= l2 && i < static_cast<int>(lines.size()); ++i) {
    const std::string& line = lines[static_cast<std::size_t>(i)];
    const auto [from, to] = selectionCoveredColumns(i, base::term::Width(line), l1, c1, l2, c2);
    pieces.push_back(base::term::graphemeSlice(line, from, to));
  }
  return base::Join(pieces, "\n");
}

std::vector<std::string> renderSelectionOnLines(std::vector<std::string> lines, int l1, int c1,
                                                int l2, int c2) {
  for (int i = std::max(l1, 0); i <= l2 && i < static_cast<int>(lines.size()); ++i) {
    std::string& line = lines[static_cast<std::size_t>(i)];
    const auto [from, to] = selectionCoveredColumns(i, base::term::Width(line), l1, c1, l2, c2);
    // Lines with an empty covered part keep their original text.
    if (auto lit = selectionHighlightColumns(line, from, to)) line = std::move(*lit);
  }
  return lines;
}

std::vector<std::string> renderSelectionOnStyledLines(std::vector<std::string> styled,
                                                      const std::vector<std::string>& plain, int l1,
                                                      int c1, int l2, int c2) {
  // Sizes that differ stop the walk at the shorter list; extra styled lines stay unchanged.
  const int n = static_cast<int>(std::min(styled.size(), plain.size()));
  for (int i = std::max(l1, 0); i <= l2 && i < n; ++i) {
    const std::string& line = plain[static_cast<std::size_t>(i)];
    const auto [from, to] = selectionCoveredColumns(i, base::term::Width(line), l1, c1, l2, c2);
    if (auto lit = selectionHighlightColumns(line, from, to))
      styled[static_cast<std::size_t>(i)] = *lit;
  }
  return styled;
}

selectionRange normalizedSelectionRange(textSelectionPoint start, textSelectionPoint end,
                                        int lineCount) {
  // An unset point (-1) or zero lines yields a default range whose ok is false.
  if (lineCount <= 0 || start.line < 0 || end.line < 0) return {};
  start.line = std::min(start.line, lineCount - 1);
  end.line = std::min(end.line, lineCount - 1);
  // Puts the points in reading order. For example, start (3, 4) and end (1, 2) become 1, 2, 3, 4.
  if (end.line < start.line || (end.line == start.line && end.col < start.col)) {
    std::swap(start, end);
  }
  // Columns are clamped only below here; selectionCoveredColumns caps the end column at each
  // line's width.
  return {start.line, std::max(start.col, 0), end.line, std::max(end.col, 0), true};
}

}  // namespace nuvrel::tui::tuiapp
