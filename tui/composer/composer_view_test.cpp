/*
 * Checks the composer layout helpers against tables of expected rows, cursor positions, widths and
 * strings, including clusters wider than a row, combining marks, line feeds, and cursors and
 * widths out of range.
 */
#include "tui/composer/composer_view.h"

#include <gtest/gtest.h>

namespace nuvrel::tui::tuiapp {
namespace {

using Lines = std::vector<std::string>;

// In the wide case nine columns plus the two of 世 exceed 10, so 世 starts row 1; the cursor at 10
// code points is past row 0's range [0, 9] and lands in row 1 at column 2.
TEST(ComposerLayoutTest, WrapsByDisplayWidthAndPlacesTheCursor) {
  const struct {
    std::string name, text;
    int cursor, width;
    Lines lines;
    int row, col;
  } cases[] = {
      {"a line of exactly the width stays one line", "abcdefghij", 10, 10, {"abcdefghij"}, 0, 10},
      {"one more character wraps; the cursor at the wrap stays up",
       "abcdefghijk",
       10,
       10,
       {"abcdefghij", "k"},
       0,
       10},
      {"after the wrapped character", "abcdefghijk", 11, 10, {"abcdefghij", "k"}, 1, 1},
      {"a wide character that would end past the width moves whole",
       "abcdefghi世",
       10,
       10,
       {"abcdefghi", "世"},
       1,
       2},
      {"a text ending in a line feed", "ab\n", 3, 10, {"ab", ""}, 1, 0},
      {"a cursor just before a line feed", "ab\ncd", 2, 10, {"ab", "cd"}, 0, 2},
      {"a cursor just after a line feed", "ab\ncd", 3, 10, {"ab", "cd"}, 1, 0},
      {"an empty text", "", 0, 10, {""}, 0, 0},
      {"a cluster wider than the row stands alone", "a世b", 3, 1, {"a", "世", "b"}, 2, 1},
      {"a width below 1 counts as 1", "ab", 0, 0, {"a", "b"}, 0, 0},
      {"a cursor inside a cluster stands before it", "xe\u0301y", 2, 10, {"xe\u0301y"}, 0, 1},
      {"the cursor is clamped", "ab", 99, 10, {"ab"}, 0, 2},
      {"wide characters count two columns", "世界", 2, 10, {"世界"}, 0, 4},
  };
  for (const auto& c : cases) {
    const composerLayout l = layoutComposerDisplay(c.text, c.cursor, c.width);
    EXPECT_EQ(l.lines, c.lines) << c.name;
    EXPECT_EQ(l.cursorRow, c.row) << c.name;
    EXPECT_EQ(l.cursorCol, c.col) << c.name;
  }
}

TEST(ComposerLayoutTest, CursorPrefixTakesWholeClusters) {
  const struct {
    std::string line;
    int n;
    std::string want;
  } cases[] = {
      {"abc", 0, ""},    {"abc", -1, ""},   {"", 3, ""},         {"abc", 2, "ab"},
      {"abc", 3, "abc"}, {"abc", 9, "abc"}, {"e\u0301x", 1, ""}, {"e\u0301x", 2, "e\u0301"},
      {"世界", 1, "世"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(composerCursorPrefix(c.line, c.n), c.want) << c.line << " " << c.n;
  }
}

// A max of 0 means no cap, so five lines give 5; a trailing line feed adds an empty row, so "ab\n"
// needs 2.
TEST(ComposerLayoutTest, DesiredRowsStayWithinOneAndTheMaximum) {
  const struct {
    std::string text;
    int width, max, want;
  } cases[] = {
      {"", 10, 4, 1},
      {"abc", 10, 4, 1},
      {"a\nb\nc\nd\ne", 10, 4, 4},
      {"a\nb\nc\nd\ne", 10, 0, 5},
      {"abcdefghijk", 10, 4, 2},
      {"ab\n", 10, 4, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desiredComposerRows(c.text, c.width, c.max), c.want) << c.text;
  }
}

// 47 columns give 47 - 2 - 6 = 39 and 48 give 48 - 2 - 1 - 6 = 39, so the column taken from 48 on
// keeps the width from rising.
TEST(ComposerLayoutTest, ContentWidthFollowsTheTerminal) {
  const struct {
    int term, textarea, content;
  } cases[] = {
      {8, 50, 50}, {8, 0, 20},   {0, 0, 20},
      {30, 0, 22}, {100, 0, 91}, {26, 0, 20},  // 18 is raised to 20
      {47, 0, 39}, {48, 0, 39},                // the scrollbar column from 48 on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(composerContentWidth(c.term, c.textarea), c.content) << c.term;
  }
}

// A row 15 wide in 20 leaves 5 columns, so the hint becomes "ab..."; at 20 or beyond no column is
// left and nothing is drawn.
TEST(ComposerLayoutTest, GhostHintFitsTheColumnsLeftOrIsNotDrawn) {
  const struct {
    std::string hint;
    int lineWidth, width;
    std::string want;
  } cases[] = {
      {"  tatus ", 2, 20, "tatus"},
      {"abcdefghij", 15, 20, "ab..."},
      {"abc", 20, 20, ""},
      {"abc", 25, 20, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(composerGhostText(c.hint, c.lineWidth, c.width), c.want) << c.hint;
  }
}

// Only the start of a candidate counts, so "xst" fails; "Über" matching "ü" shows lower-casing
// covers more than ASCII.
TEST(ComposerLayoutTest, CandidatePrefixMatch) {
  const struct {
    std::string prefix;
    Lines texts;
    bool want;
  } cases[] = {
      {"", {}, true},
      {"st", {}, false},
      {"st", {"  ", ""}, false},
      {"st", {"other", " Status "}, true},
      {"st", {"xst"}, false},
      {"ü", {"Über"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidateMatchesPrefix(c.prefix, c.texts), c.want) << c.prefix;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
