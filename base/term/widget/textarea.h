#pragma once
// A multi-line text editor: the value as lines of runes, a cursor as row and
// rune column, soft wrap by display width that never splits a grapheme
// cluster, the editing keys, and a view that hands the terminal's own cursor
// to the program's view record.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/term/model.h"
#include "base/term/style/style.h"

namespace nuvrel::base::term {

struct TextAreaStyles {
  Style base, cursor_line, prompt, text, placeholder;
};

struct TextAreaCursorStyle {
  std::optional<Color> color;
  CursorShape shape = CursorShape::kBlock;
  bool blink = true;
};

// Where the cursor sits within its line's wrapped rows. Columns count runes.
struct TextAreaLineInfo {
  int start_column = 0;   // rune column where the cursor's row starts
  int column_offset = 0;  // runes from the row's start to the cursor
  int char_offset = 0;    // cells from the row's start to the cursor
  int row_offset = 0;     // the cursor's row among the line's rows
  int height = 1;         // rows of the cursor's line
  int width = 0;          // cells of the cursor's row
};

class TextArea {
 public:
  TextArea();

  std::string placeholder;
  // The prompt of each shown row, by its number from the top of the value.
  std::function<std::string(int row)> prompt = [](int) { return std::string("> "); };
  int prompt_width = 2;
  int char_limit = 0;  // runes, line feeds included; 0: none
  TextAreaStyles focused_style, blurred_style;
  TextAreaCursorStyle cursor_style;

  // Replaces the value; the cursor goes to the end.
  void SetValue(std::string_view s);
  // Kept from the last change, so that asking again costs nothing.
  const std::string& Value() const;
  // The cursor as a rune index into Value().
  int CursorIndex() const;
  // Inserts at the cursor: CR LF and CR become LF, a tab four spaces, other
  // control characters are dropped; cut to the character limit.
  void InsertString(std::string_view s);
  void Reset();
  int Length() const;  // runes, line feeds included

  int Line() const { return row_; }
  int Column() const { return col_; }
  int LineCount() const { return static_cast<int>(lines_.size()); }
  TextAreaLineInfo LineInfo() const;
  // Moves to column `col` of the current line, kept within it.
  void SetCursor(int col);
  void CursorStart() { SetCursor(0); }
  void CursorEnd() { SetCursor(lineLength()); }

  // The whole width, prompt included; the text gets the rest.
  void SetWidth(int w);
  int Width() const { return width_; }
  void SetHeight(int h);
  int Height() const { return height_; }
  void SetMaxHeight(int h);
  int MaxHeight() const { return max_height_; }

  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  Cmd Update(const Msg& msg);
  std::string View() const;
  // The terminal's cursor relative to the view's top left; none while blurred.
  std::optional<Cursor> CursorPosition() const;

 private:
  struct Row {
    int start = 0, end = 0;  // rune columns
    int cells = 0;
  };
  int textWidth() const;
  int lineLength() const { return static_cast<int>(lines_[row_].size()); }
  std::vector<Row> wrap(const std::u32string& line) const;
  // The rows of line `i`, measured once per change of the line or the width.
  const std::vector<Row>& rowsOf(int i) const;
  // Line `i` changed (its rows are measured again when next asked for).
  void lineChanged(int i) const;
  int cursorRow(const std::vector<Row>& rows) const;
  int cellsTo(const std::u32string& line, int from, int to) const;
  int columnAtCells(const std::u32string& line, const Row& row, bool last, int cells) const;
  int displayRowOfCursor() const;
  void keepCursorVisible() { scroll_ = firstShownRow(); }
  int firstShownRow() const;
  void insertRunes(const std::u32string& runes);
  void moveUp();
  void moveDown();
  void moveLeft();
  void moveRight();
  int wordStartBefore() const;
  int wordEndAfter() const;
  void deleteBefore();
  void deleteAfter();
  const TextAreaStyles& styles() const { return focused_ ? focused_style : blurred_style; }

  std::vector<std::u32string> lines_{std::u32string()};
  int row_ = 0, col_ = 0;
  int width_ = 0, height_ = 1, max_height_ = 0;
  int scroll_ = 0;  // first shown row
  // Each line's rows, empty until measured, for the text width they were
  // measured at: a key re-measures its own line, not the whole draft.
  mutable std::vector<std::vector<Row>> rows_;
  mutable int rows_width_ = 0;
  mutable std::string value_;
  mutable bool value_stale_ = false;
  bool focused_ = false;
};

}  // namespace nuvrel::base::term
