/*
 * Lays composer text out in terminal rows and finds the cursor's row and column. Lines split at
 * line feeds are cut into rows by display width at cluster boundaries and cached per thread and
 * width, so a redraw re-measures only lines it has not seen. The cursor is then found by counting
 * code points row by row.
 */
#include "tui/composer/composer_view.h"

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tui/blocks/display_text.h"

namespace nuvrel::tui::tuiapp {

namespace {

// One line (no line feed) in rows of `limit` columns, with each row's length
// in code points.
struct wrappedLine {
  std::vector<std::string> rows;
  std::vector<int> runes;
};

// A break comes only when the row already holds columns, so a cluster wider than limit still gets
// a row alone; the last row is always pushed, so an empty line yields one empty row.
wrappedLine wrapLine(std::string_view line, int limit) {
  wrappedLine out;
  std::size_t rowStartByte = 0;
  int rowRunes = 0;
  int rowWidth = 0;
  for (const base::term::Grapheme& g : base::term::Graphemes(line)) {
    const int w = std::max(g.width, 0);
    if (rowWidth > 0 && rowWidth + w > limit) {
      out.rows.emplace_back(line.substr(rowStartByte, g.offset - rowStartByte));
      out.runes.push_back(rowRunes);
      rowStartByte = g.offset;
      rowRunes = 0;
      rowWidth = 0;
    }
    rowWidth += w;
    rowRunes += static_cast<int>(base::RuneCount(g.text));
  }
  out.rows.emplace_back(line.substr(rowStartByte));
  out.runes.push_back(rowRunes);
  return out;
}

// The rows of each line laid out lately, by width and text: a key changes one
// line of a draft, so only that line is measured again. Bounded by bytes.
class wrapMemo {
 public:
  // The returned reference stays valid only until a later call clears the map.
  const wrappedLine& get(std::string_view line, int limit) {
    if (limit != limit_) {
      lines_.clear();
      bytes_ = 0;
      limit_ = limit;
    }
    if (auto it = lines_.find(line); it != lines_.end()) return it->second;
    if (bytes_ > kMaxBytes) {
      lines_.clear();
      bytes_ = 0;
    }
    // A rough cost of the key and its rows; the cap is checked before adding, so the total may
    // pass 8 MiB by one entry.
    bytes_ += line.size() * 2 + 64;
    return lines_.emplace(std::string(line), wrapLine(line, limit)).first->second;
  }

 private:
  static constexpr std::size_t kMaxBytes = std::size_t{8} << 20;
  struct hash {
    using is_transparent = void;
    // Transparent hashing with std::equal_to<> lets find take a string_view without building a
    // std::string.
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, wrappedLine, hash, std::equal_to<>> lines_;
  std::size_t bytes_ = 0;
  int limit_ = 0;
};

}  // namespace

composerLayout layoutComposerDisplay(std::string_view text, int cursorIn, int width) {
  thread_local wrapMemo memo;
  const int limit = std::max(width, 1);
  const int total = static_cast<int>(base::RuneCount(text));
  const int cursor = std::clamp(cursorIn, 0, total);
  composerLayout out;
  bool placed = false;
  int runeAt = 0;  // code points before the current row
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    const wrappedLine& wrapped = memo.get(line, limit);
    for (std::size_t r = 0; r < wrapped.rows.size(); ++r) {
      // With limit 10, "abcdefghijk" gives rows of 10 and 1 code points; a cursor at 10 fits row
      // 0's range [0, 10] first and stays there.
      const int end = runeAt + wrapped.runes[r];
      // A cursor at a soft wrap stands at the end of the upper row.
      if (!placed && runeAt <= cursor && cursor <= end) {
        out.cursorRow = out.lineCount();
        out.cursorCol =
            base::term::Width(composerCursorPrefix(wrapped.rows[r], cursor - runeAt));
        placed = true;
      }
      out.lines.push_back(wrapped.rows[r]);
      runeAt = end;
    }
    if (nl == std::string_view::npos) break;
    ++runeAt;  // the line feed
    start = nl + 1;
  }
  // Every line adds at least one row, so lines is never empty and back() is defined.
  if (!placed) {
    out.cursorRow = out.lineCount() - 1;
    out.cursorCol = base::term::Width(out.lines.back());
  }
  return out;
}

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
  const int rows =
      layoutComposerDisplay(text, static_cast<int>(base::RuneCount(text)), width).lineCount();
  if (rows < 1) return 1;
  if (max > 0 && rows > max) return max;
  return rows;
}

int composerContentWidth(int termWidth, int textareaWidth) {
  // 100 columns give 97 inside and 91 for content; 26 give 18, raised to 20; 8 give 0, so the text
  // area's width is used.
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
  if (prefix.empty()) return true;
  for (const std::string& t : texts) {
    // Only candidates are lower-cased; the prefix is compared as given, and blank candidates never
    // match.
    const std::string c = base::ToLower(base::TrimSpace(t));
    if (!c.empty() && c.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace nuvrel::tui::tuiapp
