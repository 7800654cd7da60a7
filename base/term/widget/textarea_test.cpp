/*
 * Tests for the text area, driven through Update with key, typed and paste messages and checked
 * through Value, Line, Column, LineInfo, View and CursorPosition. Most tests build a focused area
 * with area() and read the drawn rows with rows(). One test follows a run of edits and, after each
 * one, compares the area with a copy that is forced to measure every line again, so stale kept
 * rows show up as a mismatch. The other tests cover wrapping by display width, cursor movement
 * across wrapped rows and line feeds, input cleaning, the character limit, and keys the widget
 * leaves alone.
 */
#include "base/term/widget/textarea.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/term/widget/test_keys.h"

#include "base/term/text/text.h"
#include "base/text/text.h"

namespace nuvrel::base::term {
namespace {

// A focused text area whose text gets `text_width` cells after a "> " prompt.
TextArea area(int text_width, int height = 5) {
  TextArea t;
  // The default prompt "> " is two cells wide (prompt_width 2), so adding 2 leaves exactly
  // `text_width` cells for the text; Focus is needed because a blurred area ignores typing and
  // pasting.
  t.SetWidth(2 + text_width);
  t.SetHeight(height);
  t.Focus();
  return t;
}

// Strip drops the escape sequences, so tests compare only the drawn cells, one string per shown
// row.
std::vector<std::string> rows(const TextArea& t) {
  return Split(Strip(t.View()), "\n");
}

TEST(TextAreaTest, TypingWrapsAndUpDownMoveByWrappedRow) {
  TextArea t = area(5);
  for (char c : std::string("hello world")) t.Update(typed(std::string(1, c)));
  EXPECT_EQ(t.Value(), "hello world");
  // Five rows because the height is 5; every row is padded to the five text cells, and the space
  // after "hello" starts the second row rather than ending the first.
  EXPECT_EQ(rows(t),
            (std::vector<std::string>{"> hello", ">  worl", "> d    ", ">      ", ">      "}));

  // The cursor sits after "d" at rune column 11; its row starts at column 10, so the offset is 1
  // and the line spans three rows.
  TextAreaLineInfo info = t.LineInfo();
  EXPECT_EQ(info.start_column, 10);
  EXPECT_EQ(info.column_offset, 1);
  EXPECT_EQ(info.row_offset, 2);
  EXPECT_EQ(info.height, 3);

  // Up keeps the cell offset 1 within the row above, which starts at column 5, giving column 6.
  t.Update(key(kKeyUp));
  info = t.LineInfo();
  EXPECT_EQ(t.Column(), 6);
  EXPECT_EQ(info.start_column, 5);
  EXPECT_EQ(info.column_offset, 1);
  EXPECT_EQ(info.row_offset, 1);
  t.Update(key(kKeyUp));
  EXPECT_EQ(t.Column(), 1);
  EXPECT_EQ(t.LineInfo().row_offset, 0);
  t.Update(key(kKeyUp));  // already on the top row
  EXPECT_EQ(t.Column(), 1);

  t.Update(key(kKeyDown));
  t.Update(key(kKeyDown));
  EXPECT_EQ(t.Column(), 11);
  EXPECT_EQ(t.Line(), 0);
}

// Each line's rows are measured once and kept: after every kind of edit the
// view, the cursor and the value agree with a copy that measures afresh.
TEST(TextAreaTest, KeptRowsFollowEveryEdit) {
  // Twenty rows is tall enough to show the whole value at every step.
  TextArea t = area(6, 20);
  t.SetValue("ab\ncdefghijkl\nxy");
  struct Step {
    const char* name;
    std::function<void(TextArea&)> apply;
  };
  const Step steps[] = {
      {"type", [](TextArea& a) { for (char c : std::string("mnopq")) a.Update(typed(std::string(1, c))); }},
      {"paste lines", [](TextArea& a) { a.Update(Msg(PasteMsg{"1\n22222222\n3"})); }},
      {"up", [](TextArea& a) { a.Update(key(kKeyUp)); }},
      {"home", [](TextArea& a) { a.Update(key(kKeyHome)); }},
      {"backspace joins", [](TextArea& a) { a.Update(key(kKeyBackspace)); }},
      {"end", [](TextArea& a) { a.Update(key(kKeyEnd)); }},
      {"delete joins", [](TextArea& a) { a.Update(key(kKeyDelete)); }},
      {"word back", [](TextArea& a) { a.Update(key('w', kModCtrl)); }},
      {"up twice", [](TextArea& a) { a.Update(key(kKeyUp)); a.Update(key(kKeyUp)); }},
      {"right", [](TextArea& a) { a.Update(key(kKeyRight)); }},
      {"kill to end", [](TextArea& a) { a.Update(key('k', kModCtrl)); }},
      {"word forward joins", [](TextArea& a) { a.Update(key('d', kModAlt)); }},
      {"word forward", [](TextArea& a) { a.Update(key('d', kModAlt)); }},
      {"backspace", [](TextArea& a) { a.Update(key(kKeyBackspace)); }},
      {"insert", [](TextArea& a) { a.InsertString("wide 漢字 text\n"); }},
      {"width", [](TextArea& a) { a.SetWidth(2 + 4); }},
      {"set value", [](TextArea& a) { a.SetValue("x\ny"); }},
  };
  for (const Step& step : steps) {
    step.apply(t);
    // The copy carries t's kept rows. Measuring it once at another text width drops them, and
    // restoring the prompt width makes its next View measure every line from scratch, so any stale
    // row kept in t makes the two disagree.
    TextArea fresh = t;
    fresh.prompt_width = 3;  // another text width drops every kept row
    (void)fresh.LineInfo();
    fresh.prompt_width = 2;
    EXPECT_EQ(t.View(), fresh.View()) << step.name;
    EXPECT_EQ(t.CursorPosition()->y, fresh.CursorPosition()->y) << step.name;
    EXPECT_EQ(t.CursorPosition()->x, fresh.CursorPosition()->x) << step.name;
    EXPECT_EQ(t.LineInfo().row_offset, fresh.LineInfo().row_offset) << step.name;
    const std::vector<std::string> lines = Split(t.Value(), "\n");
    int index = t.Column();
    for (int i = 0; i < t.Line(); ++i) index += static_cast<int>(RuneCount(lines[i])) + 1;
    EXPECT_EQ(t.CursorIndex(), index) << step.name;
    // Length counts line feeds as runes, so it must match the rune count of the joined value.
    EXPECT_EQ(t.Length(), static_cast<int>(RuneCount(t.Value()))) << step.name;
  }
}

// SetValue leaves the cursor at the end of the last line, column 3 of "xyz".
TEST(TextAreaTest, UpAndDownCrossLineFeedsKeepingTheCellOffset) {
  TextArea t = area(10);
  t.SetValue("ab\ncdef\nxyz");
  EXPECT_EQ(t.LineCount(), 3);
  EXPECT_EQ(t.Line(), 2);
  EXPECT_EQ(t.Column(), 3);
  t.Update(key(kKeyUp));
  EXPECT_EQ(t.Line(), 1);
  EXPECT_EQ(t.Column(), 3);
  t.Update(key(kKeyUp));
  EXPECT_EQ(t.Line(), 0);
  EXPECT_EQ(t.Column(), 2) << "kept within the shorter line";
  // The column clamped to 2 on the shorter line is the one carried down, not the earlier 3.
  t.Update(key(kKeyDown));
  EXPECT_EQ(t.Line(), 1);
  EXPECT_EQ(t.Column(), 2);
}

// Home then Left at column 0 crosses the line feed to the end of the line above.
TEST(TextAreaTest, LeftAtTheStartOfARowGoesToTheEndOfTheRowAbove) {
  TextArea t = area(10);
  t.SetValue("ab\ncd");
  t.Update(key(kKeyHome));
  t.Update(key(kKeyLeft));
  EXPECT_EQ(t.Line(), 0);
  EXPECT_EQ(t.Column(), 2);

  // One step per character, a line feed included: from the end, three
  // steps reach the end of the first line.
  t.SetValue("ab\ncd");
  // From column 2 of "cd": Left to 1, to 0, then across the line feed to column 2 of "ab".
  for (int i = 0; i < 3; ++i) t.Update(key(kKeyLeft));
  EXPECT_EQ(t.Line(), 0);
  EXPECT_EQ(t.Column(), 2);
  // Right at the end of a line crosses the line feed to column 0 of the next line.
  t.Update(key(kKeyRight));
  EXPECT_EQ(t.Line(), 1);
  EXPECT_EQ(t.Column(), 0);
}

// Each input must come out the same way whether pasted or set: an ESC byte is dropped while the
// printable text after it stays, and multi-byte printable characters pass through unchanged.
TEST(TextAreaTest, InsertedTextIsCleaned) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\r\nb", "a\nb"},
      {"a\rb\r", "a\nb\n"},
      {"x\x1b[2Jy", "x[2Jy"},
      {"t\tx", "t    x"},
      {"a\x07\x7f\xc2\x85\xc2\x9b"
       "b",
       "ab"},  // BEL, DEL, C1 NEL and CSI
      {"é中🙂", "é中🙂"},
  };
  for (const Case& c : cases) {
    TextArea t = area(40);
    t.SetValue("");
    // Pasting into an empty value shows how InsertString cleans the input.
    t.Update(PasteMsg{c.in});
    EXPECT_EQ(t.Value(), c.want) << c.in;
    // SetValue applies the same cleaning.
    t.SetValue(c.in);
    EXPECT_EQ(t.Value(), c.want) << c.in;
    // Typed text goes through the cleaning as well, so no ESC byte may reach the drawn view.
    t.Update(typed(c.in));
    EXPECT_EQ(t.View().find('\x1b'), std::string::npos) << c.in;
  }
}

TEST(TextAreaTest, InsertAtTheCursorSplitsTheLine) {
  TextArea t = area(20);
  t.SetValue("start end");
  t.SetCursor(6);
  t.InsertString("one\ntwo ");
  EXPECT_EQ(t.Value(), "start one\ntwo end");
  EXPECT_EQ(t.Line(), 1);
  EXPECT_EQ(t.Column(), 4);
}

// Five text cells: "ab中" takes four, and "文" needs two more, so it starts the next row and leaves
// one blank cell.
TEST(TextAreaTest, WideCharactersNeverSplitAtAWrap) {
  TextArea t = area(5);
  t.SetValue("ab中文字x");
  for (const std::string& r : rows(t)) EXPECT_LE(Width(r), 7) << r;
  EXPECT_EQ(rows(t)[0], "> ab中 ");
  EXPECT_EQ(rows(t)[1], "> 文字x");
  // The cursor after "x" fills the row, so it moves to a row of its own.
  EXPECT_EQ(t.LineInfo().height, 3);
  EXPECT_EQ(t.CursorPosition()->y, 2);
  EXPECT_EQ(t.CursorPosition()->x, 2);
  // From cell offset 0 on the cursor-only row, Up goes to cell 0 of the row above, whose first
  // rune "文" is at column 3.
  t.Update(key(kKeyUp));
  EXPECT_EQ(t.LineInfo().row_offset, 1);
  EXPECT_EQ(t.Column(), 3) << "cell offset 0 of the row above";
  // End goes to column 6, and Left to column 5, before "x", which is four cells into the row that
  // starts at column 3.
  t.Update(key(kKeyEnd));
  t.Update(key(kKeyLeft));
  t.Update(key(kKeyUp));
  // Four cells into "文字x" is the end of "ab中", which is where the next
  // row starts: the cursor stays on its row, before the wide character.
  EXPECT_EQ(t.LineInfo().row_offset, 0);
  EXPECT_EQ(t.Column(), 2);
}

// Each case sets the value and the column, sends one key, and checks the value and the rune
// column. Deleting a word forward from the end of a word takes the space and the next word, and
// Alt+F from column 3 skips the space and stops at the end of "bar".
TEST(TextAreaTest, EditingKeys) {
  struct Case {
    std::string value;
    int col;
    KeyMsg key;
    std::string want;
    int want_col;
  } cases[] = {
      {"hello world", 11, key('w', kModCtrl), "hello ", 6},
      {"hello world", 11, key(kKeyBackspace, kModAlt), "hello ", 6},
      {"hello world", 8, key('w', kModCtrl), "hello rld", 6},
      {"hello world", 0, key('d', kModAlt), " world", 0},
      {"hello world", 5, key(kKeyDelete, kModAlt), "hello", 5},
      {"hello world", 5, key('k', kModCtrl), "hello", 5},
      {"abc", 3, key(kKeyBackspace), "ab", 2},
      {"abc", 3, key('h', kModCtrl), "ab", 2},
      {"abc", 1, key(kKeyDelete), "ac", 1},
      {"abc", 0, key(kKeyBackspace), "abc", 0},
      {"foo bar", 7, key(kKeyLeft, kModAlt), "foo bar", 4},
      {"foo bar", 7, key('b', kModAlt), "foo bar", 4},
      {"foo bar", 0, key(kKeyRight, kModAlt), "foo bar", 3},
      {"foo bar", 3, key('f', kModAlt), "foo bar", 7},
      {"foo bar", 5, key('a', kModCtrl), "foo bar", 0},
      {"foo bar", 2, key('e', kModCtrl), "foo bar", 7},
      {"foo bar", 5, key(kKeyHome), "foo bar", 0},
      {"foo bar", 2, key(kKeyEnd), "foo bar", 7},
      {"ab", 1, typed("é"), "aéb", 2},
  };
  // Columns count runes, so typing the two-byte "é" at column 1 moves the cursor to 2.
  for (const Case& c : cases) {
    TextArea t = area(40);
    t.SetValue(c.value);
    t.SetCursor(c.col);
    t.Update(c.key);
    EXPECT_EQ(t.Value(), c.want) << c.value << " " << c.key.String();
    EXPECT_EQ(t.Column(), c.want_col) << c.value << " " << c.key.String();
  }
}

// Backspace at column 0 removes the line feed before it; the cursor lands at the join, column 2.
TEST(TextAreaTest, JoinsLinesAtTheirEdges) {
  TextArea t = area(20);
  t.SetValue("ab\ncd");
  t.Update(key(kKeyHome));
  t.Update(key(kKeyBackspace));
  EXPECT_EQ(t.Value(), "abcd");
  EXPECT_EQ(t.Column(), 2);
  t.SetValue("ab\ncd");
  // Up from the end of "cd" reaches the end of "ab", where deleting the word forward removes the
  // line feed.
  t.Update(key(kKeyUp));
  t.Update(key(kKeyDelete, kModAlt));
  EXPECT_EQ(t.Value(), "abcd");
  t.SetValue("ab\ncd");
  t.Update(key(kKeyHome));
  // Ctrl+W at the start of a line also removes only the line feed before it.
  t.Update(key('w', kModCtrl));
  EXPECT_EQ(t.Value(), "abcd");
}

// The area leaves these keys to the program: each one returns an empty command and changes neither
// the value nor the column.
TEST(TextAreaTest, KeysLeftToTheApplicationAndBlurChangeNothing) {
  const KeyMsg keys[] = {key(kKeyEnter),     key('j', kModCtrl), key('u', kModCtrl),
                         key('c', kModCtrl), key('d', kModCtrl), key(kKeyTab, kModNone, "\t"),
                         key(kKeyEsc)};
  TextArea t = area(20);
  t.SetValue("ab cd");
  t.SetCursor(2);
  for (const KeyMsg& k : keys) {
    EXPECT_FALSE(t.Update(k));
    EXPECT_EQ(t.Value(), "ab cd") << k.String();
    EXPECT_EQ(t.Column(), 2) << k.String();
  }
  // Once blurred, typing and pasting are ignored and no terminal cursor is given.
  t.Blur();
  t.Update(typed("x"));
  t.Update(PasteMsg{"y"});
  EXPECT_EQ(t.Value(), "ab cd");
  EXPECT_FALSE(t.CursorPosition().has_value());
}

// "ab\ncd" is five runes counting the line feed, so SetValue cuts "ef"; typing at the limit is
// dropped until Backspace frees a rune.
TEST(TextAreaTest, CharacterLimitCountsLineFeeds) {
  TextArea t = area(20);
  t.char_limit = 5;
  t.SetValue("ab\ncdef");
  EXPECT_EQ(t.Value(), "ab\ncd");
  t.Update(typed("x"));
  EXPECT_EQ(t.Value(), "ab\ncd");
  t.Update(key(kKeyBackspace));
  t.Update(typed("x"));
  EXPECT_EQ(t.Value(), "ab\ncx");
}

// Two rows, six text cells; the second row's prompt is two blanks.
TEST(TextAreaTest, ViewShowsPromptsPlaceholderAndTheCursorRows) {
  TextArea t = area(6, 2);
  t.prompt = [](int row) { return std::string(row == 0 ? "> " : "  "); };
  t.placeholder = "Type a long message";
  // The placeholder is cut to six cells with an ellipsis, and the cursor sits just after the
  // prompt at x 2.
  EXPECT_EQ(Strip(t.View()), "> Type …\n        ");
  EXPECT_EQ(t.CursorPosition()->x, 2);

  // Three lines in two rows scroll to show the cursor's line; the cursor after "three" is at x 2 +
  // 5 = 7.
  t.SetValue("one\ntwo\nthree");
  EXPECT_EQ(Strip(t.View()), "  two   \n  three ") << "scrolled to the cursor";
  EXPECT_EQ(t.CursorPosition()->y, 1);
  EXPECT_EQ(t.CursorPosition()->x, 7);
  t.Update(key(kKeyUp));
  t.Update(key(kKeyUp));
  EXPECT_EQ(Strip(t.View()), "> one   \n  two   ");
  EXPECT_EQ(t.CursorPosition()->y, 0);

  // The maximum height bounds any later SetHeight, so a height of 4 becomes 1.
  t.SetMaxHeight(1);
  t.SetHeight(4);
  EXPECT_EQ(t.Height(), 1);
}

// The cursor style is handed out through CursorPosition, and the text style switches with focus.
TEST(TextAreaTest, CursorStyleAndStylesFollowFocus) {
  TextArea t = area(10, 1);
  t.cursor_style = {Color::RGB(255, 0, 0), CursorShape::kBar, false};
  t.focused_style.text = Style().Bold();
  t.blurred_style.text = Style().Faint();
  t.SetValue("hi");
  const auto c = t.CursorPosition();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->shape, CursorShape::kBar);
  EXPECT_FALSE(c->blink);
  EXPECT_EQ(c->color, t.cursor_style.color);
  // "\x1b[1m" is the SGR code for bold and "\x1b[2m" the one for faint.
  EXPECT_NE(t.View().find("\x1b[1m"), std::string::npos);
  t.Blur();
  EXPECT_NE(t.View().find("\x1b[2m"), std::string::npos);
}

}  // namespace
}  // namespace nuvrel::base::term
