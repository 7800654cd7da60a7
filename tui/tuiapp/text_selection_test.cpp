/*
 * Tests that a selected range of lines becomes copied text and is drawn in reverse video, on plain
 * lines and on styled lines with plain twins. A range is given as start line and column, then end
 * line and column, with columns counted in cells, so a wide cluster takes two of them.
 */
#include "tui/composer/text_selection.h"

#include <gtest/gtest.h>

#include "base/term/style/parse.h"
#include "base/term/style/style.h"
#include "base/text/text.h"
#include "tui/tuiapp/frame_test_access.h"

namespace nuvrel::tui::tuiapp {
namespace {

TEST(SelectionTextTest, TakesTheCoveredColumnsOfEachLine) {
  const std::vector<std::string> lines = {"alpha beta", "界 wide  ", "", "last line"};
  const struct {
    const char* name;
    int l1, c1, l2, c2;
    std::string want;
  } cases[] = {
      {"equal ends select nothing", 1, 2, 1, 2, ""},
      {"inside one line", 0, 6, 0, 10, "beta"},
      {"a wide cluster is taken whole", 1, 0, 1, 2, "界"},
      {"across lines, trailing spaces kept", 0, 6, 1, 9, "beta\n界 wide  "},
      {"an end past the line's width takes the line", 2, 0, 3, 99, "\nlast line"},
      {"lines past the end are skipped", 3, 5, 7, 3, "line"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selectionTextFromLines(lines, c.l1, c.c1, c.l2, c.c2), c.want) << c.name;
  }
  // With no lines at all, every range yields empty text.
  EXPECT_EQ(selectionTextFromLines({}, 0, 0, 0, 3), "");
}

// The reverse-video text of each line, with "|" between lines.
std::string reversed(const std::vector<std::string>& lines) {
  std::vector<std::string> lit;
  for (const auto& line : lines) lit.push_back(reverseVideoText(line));
  return base::Join(lit, "|");
}

TEST(SelectionHighlightTest, DrawsTheRangeInReverseVideo) {
  const std::vector<std::string> lines = {"one two", "three", "four"};
  const auto lit = renderSelectionOnLines(lines, 0, 4, 1, 3);
  EXPECT_EQ(reversed(lit), "two|thr|");
  EXPECT_EQ(base::term::ParseStyled(lit[0])[0].Text(), "one two");
  EXPECT_EQ(lit[2], "four") << "a line outside the range is untouched";
  EXPECT_EQ(renderSelectionOnLines(lines, 0, 7, 0, 7), lines) << "nothing covered";
}

TEST(SelectionHighlightTest, AStyledLineLosesItsColoursOnlyWhileCovered) {
  const std::string red =
      base::term::Style().Foreground(base::term::Color::RGB(255, 0, 0)).Render("error text");
  const std::vector<std::string> styled = {red, red, red};
  const std::vector<std::string> plain = {"error text", "error text", "error text"};
  const auto lit = renderSelectionOnStyledLines(styled, plain, 1, 6, 1, 10);
  EXPECT_EQ(lit[0], red);
  EXPECT_EQ(lit[2], red);
  EXPECT_EQ(reversed(lit), "|text|");
  const auto rows = base::term::ParseStyled(lit[1]);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text(), "error text");
  EXPECT_EQ(rows[0].RunAt("error")->fg, base::term::Color()) << "rebuilt from the plain text";
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
