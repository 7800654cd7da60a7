#pragma once
// The composer's own layout: rows wrapped by display width without splitting
// grapheme clusters, the cursor's row and column in them, the rows the
// composer asks for, its content width, and the prefix test of the
// completion menus.

#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::tui::tuiapp {

inline constexpr char kComposerPrompt[] = "> ";
inline constexpr int kComposerPromptWidth = 2;
inline constexpr int kComposerVisibleRows = 4;

struct composerLayout {
  std::vector<std::string> lines;
  int cursorRow = 0;
  int cursorCol = 0;  // display columns
  int lineCount() const { return static_cast<int>(lines.size()); }
};

// Lays `text` out in rows of `width` columns; `cursor` counts code points. A
// cursor at a soft wrap stands at the end of the upper row.
composerLayout layoutComposerDisplay(std::string_view text, int cursor, int width);
// The whole clusters of `line` that lie within its first `n` code points.
std::string composerCursorPrefix(std::string_view line, int n);
// Rows of the layout with the cursor at the end: at least 1, at most `max`
// when `max` is positive.
int desiredComposerRows(std::string_view text, int width, int max);
// The composer's content width for a terminal `termWidth` wide, falling back
// to the text area's width (or 20) when the terminal is too narrow.
int composerContentWidth(int termWidth, int textareaWidth);
// The ghost hint as drawn after a row `lineWidth` columns wide in a layout
// `width` wide: trimmed and cut to the columns left; nothing when no column
// is left.
std::string composerGhostText(std::string_view hint, int lineWidth, int width);

// Whether any candidate text, trimmed and lower-cased, begins with the
// (already lower-cased) prefix; an empty prefix matches everything.
bool candidateMatchesPrefix(std::string_view prefix, const std::vector<std::string>& texts);

}  // namespace nuvrel::tui::tuiapp
