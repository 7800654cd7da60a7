/*
 * Checks the two terminal panel functions against tables of cases: which tool name and kind pairs
 * get a terminal panel, and which rows the tail of some output gives for a panel width and a row
 * count. A third test cuts one plain ASCII line at every row width from 1 to 20. It compares the
 * tail with the last five non-blank pieces from hard wrapping the whole line from its start, so
 * the arithmetic cut from the end must agree with the general grapheme path.
 */
#include "tui/transcript/terminal_panel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/term/text/grapheme_wrap.h"
#include "base/text/text.h"

namespace nuvrel::tui::tuiapp {
namespace {

using Rows = std::vector<std::string>;

// Names and kinds are padded and mixed in case to show that both are trimmed and case-blind, and
// TASK loses even with kind execute.
TEST(TerminalPanelTest, ToolKinds) {
  const struct {
    const char* name;
    const char* kind;
    bool want;
  } cases[] = {
      {"bash", "", true},         {" Spawn ", "", true},
      {"TASK", "execute", false}, {"Run", "EXECUTE", true},
      {"run", " execute ", true}, {"READ", "read", false},
      {"PATCH", "edit", false},   {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isTerminalPanelToolKind(c.name, c.kind), c.want) << c.name << "/" << c.kind;
  }
}

TEST(TerminalPanelTest, TailRows) {
  const struct {
    const char* name;
    std::string text;
    int width;  // the panel's; rows are 4 cells narrower
    int count;
    Rows want;
  } cases[] = {
      {"last lines", "a\nb\nc\nd\ne\nf\ng", 20, 5, {"c", "d", "e", "f", "g"}},
      {"blank lines skipped", "a\n\n  \t\nb\n", 20, 5, {"a", "b"}},
      {"long line cut", "0123456789abcdefghij", 14, 5, {"0123456789", "abcdefghij"}},
      {"only the last pieces", "0123456789abcdefghij", 14, 1, {"abcdefghij"}},
      {"pieces of several lines", "0123456789abcdefghij\nxy", 14, 2, {"abcdefghij", "xy"}},
      {"spaces kept, blank pieces skipped",
       "ab        " + std::string(10, ' ') + "cd",
       14,
       5,
       {"ab        ", "cd"}},
      {"progress overwritten", "10%\r50%\r100%\nok\n", 20, 5, {"100%", "ok"}},
      {"CR LF", "a\r\nb\r\n", 20, 5, {"a", "b"}},
      {"narrow width counts as 1", "abc", 0, 5, {"a", "b", "c"}},
      {"wide characters", "你好世界", 8, 5, {"你好", "世界"}},
      {"accented", "é123456789abcdefghijk", 14, 5, {"é123456789", "abcdefghij", "k"}},
      {"one character", "x", 14, 5, {"x"}},
      {"count 0", "a", 20, 0, {}},
      {"empty", "", 20, 5, {}},
  };
  // The case name is printed on failure, since the table holds many cases.
  for (const auto& c : cases) {
    EXPECT_EQ(tailWrappedTerminalSegmentsFromEnd(c.text, c.width, c.count), c.want) << c.name;
  }
}

// Plain ASCII lines are cut by arithmetic from their end; any width must
// give the pieces a cut from the start gives.
TEST(TerminalPanelTest, AsciiLinesCutAsFromTheStart) {
  // Runs of spaces make some pieces blank at some widths, and both sides must drop those same
  // pieces.
  const std::string line = "run  step one    of nine; then  step two          done x";
  for (int cells = 1; cells <= 20; ++cells) {
    Rows want;
    for (const std::string& piece : base::term::graphemeHardWrap(line, cells)) {
      if (!base::IsBlank(piece)) want.push_back(piece);
    }
    // Keeps only the last five pieces, matching the count of 5 passed below.
    if (want.size() > 5) want.erase(want.begin(), want.end() - 5);
    // The panel width is cells + 4 because rows are wrapped at width - 4; for example cells 7
    // passes width 11.
    EXPECT_EQ(tailWrappedTerminalSegmentsFromEnd(line, cells + 4, 5), want) << cells;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
