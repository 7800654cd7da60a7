/*
 * Implements a multi-line editor that keeps its text as lines_ of runes, with the cursor at row_
 * (the line) and col_ (a rune column in that line). Each edit changes lines_ and calls
 * lineChanged, which marks the cached UTF-8 Value stale and drops that line's cached wrap in
 * rows_. rowsOf wraps lines again lazily, by grapheme clusters, into rows that fit the text width.
 * Vertical moves, View and CursorPosition work in display rows, which count the wrapped rows of
 * every line above the cursor. The public edit entry points end in keepCursorVisible.
 */
#include "base/term/widget/textarea.h"

#include <algorithm>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "base/text/utf8.h"

namespace nuvrel::base::term {

namespace {

// A grapheme cluster measured in runes for editing and in terminal cells for layout.
struct Cluster {
  int start = 0, len = 0, width = 0;  // rune column, runes, cells
};

std::string encode(std::u32string_view runes) {
  std::string out;
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

// The clusters of a line, located by rune column.
std::vector<Cluster> clusters(const std::u32string& line) {
  // Graphemes works on UTF-8 bytes, so rune_at maps each byte offset back to its rune column; the
  // final entry lets a cluster ending at the line's end be looked up. Example: "aé" is 3 bytes,
  // and rune_at becomes [0,1,1,2].
  std::string utf8;
  std::vector<int> rune_at;  // byte offset -> rune column
  for (std::size_t i = 0; i < line.size(); ++i) {
    AppendRune(utf8, line[i]);
    rune_at.resize(utf8.size(), static_cast<int>(i));
  }
  rune_at.push_back(static_cast<int>(line.size()));
  std::vector<Cluster> out;
  for (const Grapheme& g : Graphemes(utf8)) {
    const int start = rune_at[g.offset];
    const int end = rune_at[g.offset + g.text.size()];
    out.push_back({start, end - start, g.width});
  }
  return out;
}

// Typed or pasted text as runes the buffer may hold: line ends as LF, a tab
// as four spaces, no other control character (so no escape byte is drawn).
std::u32string sanitize(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    i += d.width;
    const char32_t r = d.rune;
    // A CR LF pair becomes a single LF, and a lone CR becomes LF too.
    if (r == '\r') {
      if (i < s.size() && s[i] == '\n') ++i;
      out += U'\n';
    } else if (r == '\t') {
      out += U"    ";
    } else if (r == '\n' || (r >= 0x20 && r != 0x7F && !(r >= 0x80 && r <= 0x9F))) {
      // Only LF and printable runes are kept; other C0 controls, DEL and the C1 range 0x80-0x9F
      // fall through and are dropped.
      out += r;
    }
  }
  return out;
}

bool isSpace(char32_t r) {
  return IsSpace(r);
}

}  // namespace

TextArea::TextArea() = default;

void TextArea::SetValue(std::string_view s) {
  Reset();
  InsertString(s);
}

const std::string& TextArea::Value() const {
  // The string is rebuilt only when an edit has marked it stale; the mutable cache lets this stay
  // const.
  if (!value_stale_) return value_;
  value_.clear();
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) value_ += '\n';
    for (char32_t r : lines_[i]) {
      if (r < 0x80) {
        value_ += static_cast<char>(r);
      } else {
        AppendRune(value_, r);
      }
    }
  }
  value_stale_ = false;
  return value_;
}

int TextArea::CursorIndex() const {
  // Counts the runes before the cursor, with one per line break: row_ adds one for each earlier
  // line. Example: for lines "ab" and "cd" with the cursor at row 1, col 1, the index is 1 + 1 + 2
  // = 4.
  int index = col_ + row_;
  for (int i = 0; i < row_; ++i) index += static_cast<int>(lines_[static_cast<std::size_t>(i)].size());
  return index;
}

void TextArea::InsertString(std::string_view s) {
  insertRunes(sanitize(s));
  keepCursorVisible();
}

void TextArea::Reset() {
  // Leaves one empty line, so lines_ is never empty and lines_[row_] stays valid.
  lines_.assign(1, std::u32string());
  rows_.clear();
  value_.clear();
  value_stale_ = false;
  row_ = col_ = scroll_ = 0;
}

int TextArea::Length() const {
  // Line breaks count as one rune each, matching the LF separators in Value.
  int n = static_cast<int>(lines_.size()) - 1;
  for (const auto& l : lines_) n += static_cast<int>(l.size());
  return n;
}

void TextArea::insertRunes(const std::u32string& in) {
  std::u32string runes = in;
  if (char_limit > 0) {
    // With a char_limit, input is cut to the room left; in a full buffer it becomes empty and
    // nothing changes.
    const int room = std::max(0, char_limit - Length());
    if (static_cast<int>(runes.size()) > room) runes.resize(static_cast<std::size_t>(room));
  }
  if (runes.empty()) return;
  const int first_row = row_;
  // The text after the cursor is set aside, the new runes are appended line by line, and the tail
  // is reattached after the last piece, where the cursor ends.
  std::u32string tail = lines_[row_].substr(static_cast<std::size_t>(col_));
  lines_[row_].resize(static_cast<std::size_t>(col_));
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = runes.find(U'\n', start);
    lines_[row_] += runes.substr(start, nl == std::u32string::npos ? nl : nl - start);
    if (nl == std::u32string::npos) break;
    // Each LF opens a new line directly below the current one.
    lines_.insert(lines_.begin() + row_ + 1, std::u32string());
    ++row_;
    start = nl + 1;
  }
  col_ = static_cast<int>(lines_[row_].size());
  lines_[row_] += tail;
  // If rows_ was in step with lines_ before the insert, empty entries are added for the new lines
  // to keep it in step. Otherwise rowsOf sees the size mismatch and rebuilds the whole cache.
  if (rows_.size() + (row_ - first_row) == lines_.size()) {
    rows_.insert(rows_.begin() + first_row + 1, static_cast<std::size_t>(row_ - first_row), {});
  }
  // Only the first row's cache is cleared; the inserted entries are already empty, and rowsOf
  // wraps them when they are first read.
  lineChanged(first_row);
}

void TextArea::SetCursor(int col) {
  col_ = std::clamp(col, 0, lineLength());
  keepCursorVisible();
}

void TextArea::SetWidth(int w) {
  width_ = std::max(0, w);
  keepCursorVisible();
}

void TextArea::SetHeight(int h) {
  height_ = std::max(1, h);
  if (max_height_ > 0) height_ = std::min(height_, max_height_);
  keepCursorVisible();
}

void TextArea::SetMaxHeight(int h) {
  max_height_ = std::max(0, h);
  // Reapplies the current height, so a lower cap takes effect at once.
  SetHeight(height_);
}

int TextArea::textWidth() const {
  // At least one column, even when the prompt takes the whole width.
  return std::max(1, width_ - prompt_width);
}

std::vector<TextArea::Row> TextArea::wrap(const std::u32string& line) const {
  const int w = textWidth();
  std::vector<Row> rows(1);
  for (const Cluster& c : clusters(line)) {
    Row& cur = rows.back();
    // A cluster that would overflow starts a new row, except on an empty row, so a cluster wider
    // than the width still gets a row. Example: width 3 and "abcd" give rows [0,3) and [3,4).
    if (cur.end > cur.start && cur.cells + c.width > w) rows.push_back({c.start, c.start, 0});
    rows.back().end = c.start + c.len;
    rows.back().cells += c.width;
  }
  // A full last row leaves no cell for the cursor after it: it moves on to
  // a row of its own.
  if (rows.back().cells >= w) rows.push_back({rows.back().end, rows.back().end, 0});
  return rows;
}

const std::vector<TextArea::Row>& TextArea::rowsOf(int i) const {
  // A value changed in a way the cache did not follow is measured afresh.
  if (rows_width_ != textWidth() || rows_.size() != lines_.size()) {
    rows_.assign(lines_.size(), {});
    rows_width_ = textWidth();
  }
  auto& rows = rows_[static_cast<std::size_t>(i)];
  // An empty entry means the line is not wrapped yet; wrap always returns at least one row.
  if (rows.empty()) rows = wrap(lines_[static_cast<std::size_t>(i)]);
  return rows;
}

void TextArea::lineChanged(int i) const {
  value_stale_ = true;
  // rows_ may be shorter than lines_ when out of step; in that case rowsOf rebuilds it anyway.
  if (static_cast<std::size_t>(i) < rows_.size()) rows_[static_cast<std::size_t>(i)].clear();
}

int TextArea::cursorRow(const std::vector<Row>& rows) const {
  // The cursor belongs to the first row whose end lies past it, and the last row takes anything
  // left. Example: with rows [0,3) and [3,4), col 3 falls in row 1.
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    if (col_ < rows[i].end) return static_cast<int>(i);
  }
  return static_cast<int>(rows.size()) - 1;
}

int TextArea::cellsTo(const std::u32string& line, int from, int to) const {
  int cells = 0;
  for (const Cluster& c : clusters(line)) {
    // Sums the cells of the clusters that start inside [from, to).
    if (c.start >= from && c.start < to) cells += c.width;
  }
  return cells;
}

int TextArea::columnAtCells(const std::u32string& line, const Row& row, bool last,
                            int cells) const {
  // Walks the row's clusters and stops before the one that would exceed the wanted cell count,
  // giving the rune column after the last cluster that fits.
  int col = row.start, used = 0, last_start = row.start;
  for (const Cluster& c : clusters(line)) {
    if (c.start < row.start || c.start >= row.end) continue;
    last_start = c.start;
    if (used + c.width > cells) break;
    used += c.width;
    col = c.start + c.len;
  }
  // The end of a row that wraps is the start of the next one.
  if (!last && col >= row.end && row.end > row.start) col = last_start;
  return col;
}

TextAreaLineInfo TextArea::LineInfo() const {
  const auto& line = lines_[row_];
  const auto& rows = rowsOf(row_);
  const int r = cursorRow(rows);
  TextAreaLineInfo info;
  info.start_column = rows[r].start;
  // column_offset is in runes from the row start, and char_offset is in cells.
  info.column_offset = col_ - rows[r].start;
  info.char_offset = cellsTo(line, rows[r].start, col_);
  info.row_offset = r;
  info.height = static_cast<int>(rows.size());
  info.width = rows[r].cells;
  return info;
}

int TextArea::displayRowOfCursor() const {
  int d = 0;
  // Counts every wrapped row of the lines above, then adds the cursor's row within its own line.
  for (int i = 0; i < row_; ++i) d += static_cast<int>(rowsOf(i).size());
  return d + cursorRow(rowsOf(row_));
}

int TextArea::firstShownRow() const {
  const int d = displayRowOfCursor();
  // The window moves only when the cursor leaves it. Example: height 3, scroll_ 0 and the cursor
  // on display row 4 give first row 4 - 3 + 1 = 2.
  int first = scroll_;
  if (d < first) first = d;
  if (d >= first + height_) first = d - height_ + 1;
  return std::max(0, first);
}

void TextArea::moveUp() {
  const auto& rows = rowsOf(row_);
  const int r = cursorRow(rows);
  // The cursor's cell offset within its row becomes the target in the row above, so vertical moves
  // keep the horizontal position in cells, not runes.
  const int cells = cellsTo(lines_[row_], rows[r].start, col_);
  if (r > 0) {
    col_ = columnAtCells(lines_[row_], rows[r - 1], false, cells);
  } else if (row_ > 0) {
    --row_;
    const auto& above = rowsOf(row_);
    // The line above is entered on its last wrapped row, where the end column is allowed.
    col_ = columnAtCells(lines_[row_], above.back(), true, cells);
  }
}

void TextArea::moveDown() {
  const auto& rows = rowsOf(row_);
  const int r = cursorRow(rows);
  const int cells = cellsTo(lines_[row_], rows[r].start, col_);
  const int n = static_cast<int>(rows.size());
  if (r + 1 < n) {
    // last is true only when the target row is the line's final row.
    col_ = columnAtCells(lines_[row_], rows[r + 1], r + 2 == n, cells);
  } else if (row_ + 1 < LineCount()) {
    ++row_;
    const auto& below = rowsOf(row_);
    col_ = columnAtCells(lines_[row_], below.front(), below.size() == 1, cells);
  }
}

// Left and right step one rune, so a line feed is one step too.
void TextArea::moveLeft() {
  if (col_ > 0) {
    --col_;
  } else if (row_ > 0) {
    --row_;
    // Left at a line start goes to the end of the previous line, crossing the line feed.
    col_ = lineLength();
  }
}

void TextArea::moveRight() {
  if (col_ < lineLength()) {
    ++col_;
  } else if (row_ + 1 < LineCount()) {
    ++row_;
    col_ = 0;
  }
}

int TextArea::wordStartBefore() const {
  const auto& line = lines_[row_];
  // Skips spaces, then non-spaces, backwards. Example: in "foo  bar" from col 5, it passes the two
  // spaces and "foo" and stops at 0.
  int i = col_;
  while (i > 0 && isSpace(line[i - 1])) --i;
  while (i > 0 && !isSpace(line[i - 1])) --i;
  return i;
}

int TextArea::wordEndAfter() const {
  const auto& line = lines_[row_];
  const int n = lineLength();
  // The forward mirror: skips spaces, then non-spaces, stopping at the end of the word.
  int i = col_;
  while (i < n && isSpace(line[i])) ++i;
  while (i < n && !isSpace(line[i])) ++i;
  return i;
}

void TextArea::deleteBefore() {
  if (col_ > 0) {
    lines_[row_].erase(static_cast<std::size_t>(col_ - 1), 1);
    --col_;
    lineChanged(row_);
  } else if (row_ > 0) {
    // Backspace at a line start joins this line onto the one above, leaving the cursor at the
    // join.
    col_ = static_cast<int>(lines_[row_ - 1].size());
    lines_[row_ - 1] += lines_[row_];
    lines_.erase(lines_.begin() + row_);
    // rows_ is trimmed only when it was in step; otherwise rowsOf rebuilds it on the next read.
    if (rows_.size() == lines_.size() + 1) rows_.erase(rows_.begin() + row_);
    --row_;
    lineChanged(row_);
  }
}

void TextArea::deleteAfter() {
  if (col_ < lineLength()) {
    lines_[row_].erase(static_cast<std::size_t>(col_), 1);
  } else if (row_ + 1 < LineCount()) {
    lines_[row_] += lines_[row_ + 1];
    lines_.erase(lines_.begin() + row_ + 1);
    if (rows_.size() == lines_.size() + 1) rows_.erase(rows_.begin() + row_ + 1);
  }
  lineChanged(row_);
}

Cmd TextArea::Update(const Msg& msg) {
  // An unfocused area ignores both pastes and keys.
  if (!focused_) return {};
  if (const auto* paste = msg.As<PasteMsg>()) {
    InsertString(paste->text);
    return {};
  }
  const auto* key = msg.As<KeyMsg>();
  if (key == nullptr || key->event == KeyEvent::kRelease) return {};
  const std::string name = key->String();
  // A reference into lines_. It is used only in branches that neither insert nor erase lines.
  auto& line = lines_[row_];
  if (name == "left") {
    moveLeft();
  } else if (name == "right") {
    moveRight();
  } else if (name == "up") {
    moveUp();
  } else if (name == "down") {
    moveDown();
  } else if (name == "home" || name == "ctrl+a") {
    // Home and End move within the whole line, not within the wrapped row.
    col_ = 0;
  } else if (name == "end" || name == "ctrl+e") {
    col_ = lineLength();
  } else if (name == "alt+left" || name == "alt+b") {
    // At a line edge, the word moves fall back to a one-rune step that crosses to the neighbouring
    // line.
    if (col_ == 0) {
      moveLeft();
    } else {
      col_ = wordStartBefore();
    }
  } else if (name == "alt+right" || name == "alt+f") {
    if (col_ == lineLength()) {
      moveRight();
    } else {
      col_ = wordEndAfter();
    }
  } else if (name == "backspace" || name == "ctrl+h") {
    deleteBefore();
  } else if (name == "delete") {
    deleteAfter();
  } else if (name == "ctrl+w" || name == "alt+backspace") {
    if (col_ == 0) {
      deleteBefore();
    } else {
      const int from = wordStartBefore();
      line.erase(static_cast<std::size_t>(from), static_cast<std::size_t>(col_ - from));
      col_ = from;
      lineChanged(row_);
    }
  } else if (name == "alt+delete" || name == "alt+d") {
    if (col_ == lineLength()) {
      deleteAfter();
    } else {
      line.erase(static_cast<std::size_t>(col_), static_cast<std::size_t>(wordEndAfter() - col_));
      lineChanged(row_);
    }
  } else if (name == "ctrl+k") {
    // Cuts from the cursor to the end of the line, keeping the line break.
    line.resize(static_cast<std::size_t>(col_));
    lineChanged(row_);
  } else if (!key->text.empty() && (key->mods & (kModCtrl | kModAlt | kModSuper)) == 0 &&
             key->code != kKeyEnter && key->code != kKeyTab && key->code != kKeyEsc) {
    // Enter, tab and escape are the application's; everything else that
    // types text is inserted.
    insertRunes(sanitize(key->text));
  }
  keepCursorVisible();
  return {};
}

std::string TextArea::View() const {
  const TextAreaStyles& st = styles();
  const int w = textWidth();
  auto pad = [](std::string s, int cells) {
    const int n = cells - term::Width(s);
    if (n > 0) s.append(static_cast<std::size_t>(n), ' ');
    return s;
  };
  // Each display row's prompt is fitted to exactly prompt_width cells.
  auto promptOf = [&](int d) {
    return st.prompt.Render(pad(Truncate(prompt(d), prompt_width), prompt_width));
  };

  std::vector<std::pair<int, Row>> shown;  // line index, row
  const int first = firstShownRow();
  int d = 0;
  // Walks display rows from the top of the text and stops past the window, collecting the rows in
  // [first, first + height_).
  for (int i = 0; i < LineCount() && d < first + height_; ++i) {
    for (const Row& r : rowsOf(i)) {
      if (d >= first && d < first + height_) shown.push_back({i, r});
      ++d;
    }
  }
  const int cursor_row = displayRowOfCursor();
  const bool empty = Length() == 0;
  std::string out;
  for (int k = 0; k < height_; ++k) {
    const int dr = first + k;
    std::string body;
    // An empty buffer shows the first line of the placeholder in the first row.
    if (empty && k == 0 && !placeholder.empty()) {
      const std::string first_line = placeholder.substr(0, placeholder.find('\n'));
      body = st.placeholder.Render(pad(Truncate(first_line, w, "…"), w));
    } else if (k < static_cast<int>(shown.size())) {
      const auto& [li, r] = shown[static_cast<std::size_t>(k)];
      const std::u32string_view runes(lines_[li]);
      body = st.text.Render(pad(encode(runes.substr(r.start, r.end - r.start)), w));
    } else {
      // Blank rows fill out the rest, so the view always has height_ rows.
      body = std::string(static_cast<std::size_t>(w), ' ');
    }
    // The cursor's row is highlighted only while the area is focused.
    const Style& row_style = dr == cursor_row && focused_ ? st.cursor_line : st.base;
    if (k > 0) out += '\n';
    out += row_style.Render(promptOf(dr) + body);
  }
  return out;
}

std::optional<Cursor> TextArea::CursorPosition() const {
  if (!focused_) return std::nullopt;
  const auto& rows = rowsOf(row_);
  Cursor c;
  // x is the prompt width plus the cells from the row start to the cursor; y is the cursor's
  // display row counted from the first shown row.
  c.x = prompt_width + cellsTo(lines_[row_], rows[cursorRow(rows)].start, col_);
  c.y = displayRowOfCursor() - firstShownRow();
  c.shape = cursor_style.shape;
  c.blink = cursor_style.blink;
  c.color = cursor_style.color;
  return c;
}

}  // namespace nuvrel::base::term
