/*
 * Tests the narrative collapse through its public entry points with named, table-driven cases. The
 * cases cover the 16-code-point threshold for a repeat, splitting into paragraphs on pairs of line
 * feeds, break normalisation, fences of both markers, and keeping the open end while streaming.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/tuiapp/event_log.h"

namespace nuvrel::tui::tuiapp {
namespace {

// These two strings sit either side of the 16-code-point threshold.
const std::string kSixteenPoints = "sixteen chars ok";  // 16 code points
const std::string kFifteenPoints = "fifteen chars!!";   // 15

TEST(NarrativeCollapseTest, Paragraphs) {
  // Long enough to count as a repeat, so the fence cases would fail if fences were ignored.
  const std::string code = "    return value + 1;";  // 21 code points
  // "three line feeds stay" splits into "a" and "\nb", which is not blank. In "trailing blank
  // paragraph dropped", the empty second paragraph goes. The table row passes because a row is
  // compared as a whole trimmed line.
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"repeated paragraph of 16", kSixteenPoints + "\n\n" + kSixteenPoints, kSixteenPoints},
      {"15 is not enough", kFifteenPoints + "\n\n" + kFifteenPoints,
       kFifteenPoints + "\n\n" + kFifteenPoints},
      {"four line feeds become two", "a\n\n\n\nb", "a\n\nb"},
      {"three line feeds stay", "a\n\n\nb", "a\n\n\nb"},
      {"CR LF and lone CR", "a\r\nb\rc", "a\nb\nc"},
      {"blank stays as it is", " \r\n ", " \n "},
      {"repeat compared trimmed", kSixteenPoints + "\n\n  " + kSixteenPoints + " ", kSixteenPoints},
      {"not adjacent", kSixteenPoints + "\n\nother\n\n" + kSixteenPoints,
       kSixteenPoints + "\n\nother\n\n" + kSixteenPoints},
      {"trailing blank paragraph dropped", "a\n\n", "a"},
      {"repeated line in a paragraph", kSixteenPoints + "\n" + kSixteenPoints + "\nz",
       kSixteenPoints + "\nz"},
      {"repeated table row", "| " + kSixteenPoints + " |\n| " + kSixteenPoints + " |",
       "| " + kSixteenPoints + " |"},
      {"fence keeps equal lines", "```\n" + code + "\n" + code + "\n```",
       "```\n" + code + "\n" + code + "\n```"},
      {"tilde fence keeps blank paragraphs", "~~~\na\n\n\n\nb\n~~~", "~~~\na\n\n\n\nb\n~~~"},
      {"unclosed fence runs to the end", "```\n" + code + "\n\n" + code,
       "```\n" + code + "\n\n" + code},
      {"after the fence the rule is back",
       "```\nx\n```\n\n" + kSixteenPoints + "\n\n" + kSixteenPoints,
       "```\nx\n```\n\n" + kSixteenPoints},
      {"shorter backtick run does not close", "````\n```\n" + code + "\n" + code + "\n````",
       "````\n```\n" + code + "\n" + code + "\n````"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collapseRepeatedNarrativeText(c.in), c.want) << c.name;
  }
}

TEST(NarrativeCollapseTest, Lines) {
  const struct {
    const char* name;
    // In "blank lines do not interrupt", the blank lines leave the last non-blank line unchanged,
    // so the second copy is dropped. The "é" lines are 30 bytes but only 15 code points, below the
    // threshold.
    std::string in, want;
  } cases[] = {
      {"blank lines do not interrupt", kSixteenPoints + "\n\n  \n" + kSixteenPoints,
       kSixteenPoints + "\n\n  "},
      {"15 stays", kFifteenPoints + "\n" + kFifteenPoints, kFifteenPoints + "\n" + kFifteenPoints},
      {"not adjacent", kSixteenPoints + "\nx\n" + kSixteenPoints,
       kSixteenPoints + "\nx\n" + kSixteenPoints},
      {"multibyte counted as code points", "ééééééééééééééé\nééééééééééééééé",
       "ééééééééééééééé\nééééééééééééééé"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collapseAdjacentDuplicateLines(c.in), c.want) << c.name;
  }
}

// While streaming, the open paragraph and its open line may still grow, so
// neither is judged yet.
TEST(NarrativeCollapseTest, StreamingKeepsTheOpenEnd) {
  // In "settled repeat dropped", the repeat is no longer the last paragraph, so it is judged and
  // removed.
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"paragraph break kept", "hello\n\n", "hello\n\n"},
      {"indent of the next line kept", "hello\n\n  ", "hello\n\n  "},
      {"open repeat kept", kSixteenPoints + "\n\n" + kSixteenPoints,
       kSixteenPoints + "\n\n" + kSixteenPoints},
      {"open line kept", kSixteenPoints + "\n" + kSixteenPoints,
       kSixteenPoints + "\n" + kSixteenPoints},
      {"settled repeat dropped", kSixteenPoints + "\n\n" + kSixteenPoints + "\n\nnext",
       kSixteenPoints + "\n\nnext"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collapseStreamingNarrativeText(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
