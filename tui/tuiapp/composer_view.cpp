/*
 * Lays out the composer's text as display rows for a given width and finds the cursor's row and
 * column. layoutComposerDisplay walks graphemes, ending a row at each line feed and wherever the
 * next grapheme would overflow the width. composerCursorPrefix gives the part of a row before the
 * cursor, and the display width of that part becomes the cursor column. desiredComposerRows reuses
 * the layout to size the input box, and composerContentWidth derives the text width from the
 * terminal width. composerGhostText fits hint text into the rest of a row, and
 * candidateMatchesPrefix checks candidate texts against a typed prefix.
 */
#include "tui/tuiapp/composer_view.h"

#include <algorithm>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tui/tuiapp/display_text.h"

namespace nuvrel::tui::tuiapp {

composerLayout layoutComposerDisplay(std::string_view text, int cursorIn, int width) {
  // A width below 1 counts as 1, so every non-newline grapheme still gets a row.
  const int limit = std::max(width, 1);
  const int total = static_cast<int>(base::RuneCount(text));
  // The cursor is counted in code points, not bytes, and is clamped into range; for example, -3
  // becomes 0.
  const int cursor = std::clamp(cursorIn, 0, total);
  composerLayout out;
  bool placed = false;
  std::size_t lineStartByte = 0;
  int lineStart = 0;  // code points
  int lineWidth = 0;
  int runeAt = 0;
  // endLine closes the row spanning lineStartByte up to endByte. The cursor goes on the first row
  // whose code-point span [lineStart, end] holds it. At a wrap the cursor can equal the end of one
  // row and the start of the next, and `placed` keeps it at the end of the earlier row.
  const auto endLine = [&](std::size_t endByte, int end) {
    std::string line(text.substr(lineStartByte, endByte - lineStartByte));
    if (!placed && lineStart <= cursor && cursor <= end) {
      out.cursorRow = out.lineCount();
      out.cursorCol = base::term::Width(composerCursorPrefix(line, cursor - lineStart));
      placed = true;
    }
    out.lines.push_back(std::move(line));
  };
  for (const base::term::Grapheme& g : base::term::Graphemes(text)) {
    const int runes = static_cast<int>(base::RuneCount(g.text));
    if (g.text == "\n") {
      endLine(g.offset, runeAt);
      // Both starts step past the line feed, so the "\n" belongs to neither row.
      lineStartByte = g.offset + 1;
      lineStart = runeAt + 1;
      lineWidth = 0;
    } else {
      const int w = std::max(g.width, 0);
      // A row breaks only when it already holds something, so a grapheme wider than the limit gets
      // a row to itself. With limit 4 and widths 2, 2, 2, the rows hold widths 4 and 2.
      if (lineWidth > 0 && lineWidth + w > limit) {
        endLine(g.offset, runeAt);
        lineStartByte = g.offset;
        lineStart = runeAt;
        lineWidth = 0;
      }
      lineWidth += w;
    }
    runeAt += runes;
  }
  // The last row is always emitted, so empty text gives one empty row, and text ending in "\n"
  // gives a trailing empty row.
  endLine(text.size(), total);
  if (!placed) {
    out.cursorRow = out.lineCount() - 1;
    out.cursorCol = base::term::Width(out.lines.back());
  }
  return out;
}

// Stops before any grapheme that would take the count past n. A cursor inside a multi-code-point
// cluster therefore stays before the whole cluster: with n = 1 and a two-code-point cluster, the
// result is "".
std::string composerCursorPrefix(std::string_view line, int n) {
  if (n < 1 || line.empty()) return "";
  if (n >= static_cast<int>(base::RuneCount(line))) return std::string(line);
  std::string out;
  int counted = 0;
  for (const base::term::Grapheme& g : base::term::Graphemes(line)) {
    counted += static_cast<int>(base::RuneCount(g.text));
    if (counted > n) break;
    out += g.text;
  }
  return out;
}

int desiredComposerRows(std::string_view text, int width, int max) {
  // The cursor is placed at the end, and only the row count is used; the result is at least 1 and
  // at most max when max > 0.
  const int rows =
      layoutComposerDisplay(text, static_cast<int>(base::RuneCount(text)), width).lineCount();
  if (rows < 1) return 1;
  if (max > 0 && rows > max) return max;
  return rows;
}

int composerContentWidth(int termWidth, int textareaWidth) {
  // Subtracts 2 columns, plus 1 more at 48 columns or wider, then 6 more: 80 gives 77, then 71. A
  // width of 10 gives 2, which is raised to the floor of 20.
  const int inner = std::max(termWidth - 2 - (termWidth >= 48 ? 1 : 0), 1);
  const int content = inner - 6;
  if (content <= 0) return textareaWidth > 0 ? textareaWidth : 20;
  return std::max(content, 20);
}

std::string composerGhostText(std::string_view hint, int lineWidth, int width) {
  const int left = std::max(width - lineWidth, 0);
  // A cut to 0 columns would mean no cut at all and spill past the row.
  if (left == 0) return "";
  return truncateTailDisplay(hint, left);
}

bool candidateMatchesPrefix(std::string_view prefix, const std::vector<std::string>& texts) {
  // Candidates are trimmed and lowercased but the prefix is not, so a prefix with capitals never
  // matches.
  if (prefix.empty()) return true;
  for (const std::string& t : texts) {
    const std::string c = base::ToLower(base::TrimSpace(t));
    if (!c.empty() && c.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace nuvrel::tui::tuiapp
