/*
 * Tests the line-oriented reading of narrative Markdown: fence tracking, classification of single
 * lines, the table helpers, the whole buildNarrativeRows pipeline with expected kinds and plain
 * texts, the math rewrite keeping kinds, the body style chosen per line style, and a randomised
 * run over Markdown-like pieces. The one-letter constants stand for the block kinds, so the
 * expected kind lists stay short enough to read against their inputs.
 */
#include "tui/narrative/narrative_split.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/term/style/parse.h"
#include "base/term/style/profile.h"
#include "base/text/text.h"
#include "tui/narrative/inline_style.h"
#include "tui/narrative/markdown_normalize.h"
#include "tui/tuikit/palette.h"

namespace nuvrel::tui::tuiapp {
namespace {

using Kinds = std::vector<NarrativeBlockKind>;
using Texts = std::vector<std::string>;

Kinds kindsOf(const std::vector<NarrativeLine>& lines) {
  Kinds out;
  for (const auto& l : lines) out.push_back(l.Kind);
  return out;
}

constexpr auto P = NarrativeBlockParagraph, H = NarrativeBlockHeading, C = NarrativeBlockCode,
               F = NarrativeBlockFence, L = NarrativeBlockList, Q = NarrativeBlockQuote,
               R = NarrativeBlockTableRow, U = NarrativeBlockTableRule;

TEST(NarrativeSplitTest, FencesByCharacterAndRunLength) {
  const struct {
    const char* text;
    Kinds want;
  } cases[] = {
      {"```\nx\n````\ny", {F, C, F, P}},
      {"```\nx\n~~~\n```go\n```", {F, C, C, C, F}},
      {"````\nx\n```\ny", {F, C, C, C}},
      {"  ~~~~ js\n~~~~~\n# h", {F, F, H}},
      {"``\n`x`", {P, P}},
      {"text\n", {P, P}},
  };
  // A fence closes only on the same character with a run at least as long and nothing after it;
  // "``" is too short to open one, and a trailing line feed adds a final empty paragraph line.
  for (const auto& c : cases) EXPECT_EQ(kindsOf(SplitNarrativeBlocks(c.text)), c.want) << c.text;
  // A fence line keeps its surrounding spaces in Text.
  EXPECT_EQ(SplitNarrativeBlocks("  ```  ")[0].Text, "  ```  ");
}

TEST(NarrativeSplitTest, ClassifiesLines) {
  const struct {
    const char* line;
    NarrativeBlockKind want;
  } cases[] = {
      {"", P},
      {"   ", P},
      {"# Title", H},
      {"   ### Three in", H},
      {"    # four spaces", P},
      {"\t# tab", P},
      {"#Title", P},
      {"####### seven", P},
      {"##\tTab", P},
      {"##", P},
      {"> quoted", Q},
      {">", Q},
      {"   > indented quote", Q},
      {">quoted", P},
      {"- item", L},
      {"      * deep item", L},
      {"12. twelve", L},
      {"123456789. nine digits", L},
      {"1234567890. ten digits", P},
      {"1) paren", P},
      {"+ plus", P},
      {"1.no space", P},
      {"plain text", P},
  };
  for (const auto& c : cases) {
    // The trimmed line is passed alongside the raw one, the same way SplitNarrativeBlocks calls
    // it.
    EXPECT_EQ(classifyNarrativeLine(c.line, base::TrimSpace(c.line)).Kind, c.want) << c.line;
  }
}

TEST(NarrativeSplitTest, Tables) {
  EXPECT_EQ(tableCells("| a | b |"), (Texts{"a", "b"}));
  // A line without pipes is one cell, and an empty line is one empty cell.
  EXPECT_EQ(tableCells("no pipes"), (Texts{"no pipes"}));
  EXPECT_EQ(tableCells(""), (Texts{""}));
  EXPECT_TRUE(isTableSeparatorLine("| | |"));
  EXPECT_TRUE(isTableSeparatorLine("|:---|--:|"));
  // "|---|" has a single cell, so it is not a potential row and cannot be a separator.
  EXPECT_FALSE(isTableSeparatorLine("|---|"));
  EXPECT_FALSE(isTableSeparatorLine("| - | x |"));
  EXPECT_FALSE(isPotentialTableRow("|a|"));
  EXPECT_EQ(formatTablePlainRow("| a | b |"), "a │ b");
  EXPECT_EQ(formatTableRuleRow("|---|:--:|"), "───┼────");
  EXPECT_EQ(formatTableRuleRow("|-|-----|"), "───┼─────");
}

TEST(NarrativeSplitTest, BuildsRows) {
  const struct {
    const char* text;
    Kinds kinds;
    Texts plain;
  } cases[] = {
      {"", {}, {}},
      {"\n  \n\t\n", {}, {}},
      {"| a | b |\n|---|:--:|\n| 1 | 2 |", {R, U, R}, {"a │ b", "───┼────", "1 │ 2"}},
      {"| a | b |\n| 1 | 2 |", {P, P}, {"| a | b |", "| 1 | 2 |"}},
      {"- | a | b |\n|---|---|", {R, U}, {"- │ a │ b", "───┼───"}},
      {"Here: | a | b | |---|---| | 1 | 2 |", {P, R, U, R}, {"Here:", "a │ b", "───┼───", "1 │ 2"}},
      {"\n## Section ##  \n", {H}, {"Section ##"}},
      {"```\n  x  \t\n```\n", {F, C, F}, {"```", "  x", "```"}},
      {"```\n```py\n```", {F, C, F}, {"```", "```py", "```"}},
      {"- **bold** item\n> _q_\r\nsee `a_b` ", {L, Q, P}, {"- bold item", "> q", "see a_b"}},
      {"---### T\nx", {P, H, P}, {"---", "T", "x"}},
      {"a $x$\r`$HOME`\n```\n$y$\n```", {P, P, F, C, F}, {"a x", "$HOME", "```", "$y$", "```"}},
  };
  // The cases cover blank-only input dropping everything, a table that needs its rule line, a list
  // item promoted into a row, one line split by the rewrite, CR and CRLF endings, and dollar signs
  // kept inside code spans and fences but removed from "$x$" in a paragraph.
  for (const auto& c : cases) {
    const NarrativeRows rows = buildNarrativeRows(c.text);
    EXPECT_EQ(kindsOf(rows.lines), c.kinds) << c.text;
    EXPECT_EQ(rows.plain, c.plain) << c.text;
  }
}

TEST(NarrativeSplitTest, MathKeepsKindsWhenLineCountHolds) {
  const std::vector<NarrativeLine> in = {{L, "- $x$"}, {Q, "> $y$"}};
  // The line count holds, so the list and quote kinds stay while the dollar signs go.
  EXPECT_EQ(applyMathNormalization(in), (std::vector<NarrativeLine>{{L, "- x"}, {Q, "> y"}}));
}

TEST(NarrativeSplitTest, BodyStyleFollowsLineStyle) {
  // True-colour output makes each style render with colour codes that can be parsed back and
  // compared.
  base::term::SetOutputProfile(base::term::Profile::kTrueColor);
  const tuikit::Theme theme = tuikit::defaultThemeVariant(true);
  // Renders "x" with the style and returns the foreground of its first run.
  auto fgOf = [](const base::term::Style& s) {
    return base::term::ParseStyled(s.Render("x"))[0].runs[0].fg;
  };
  EXPECT_EQ(fgOf(narrativeBodyStyle(tuikit::LineStyleReasoning, theme)),
            fgOf(theme.ReasoningStyle()));
  EXPECT_EQ(fgOf(narrativeBodyStyle(tuikit::LineStyleAssistant, theme)), fgOf(theme.TextStyle()));
  // If the two styles shared a colour, the checks above would pass whichever style was picked.
  EXPECT_NE(fgOf(theme.ReasoningStyle()), fgOf(theme.TextStyle()));
}

// Markdown-like noise: every entry point must survive it under the
// sanitizers, whatever the fences, backticks, dollar signs and pipes do.
TEST(NarrativeSplitTest, SurvivesRandomMarkdown) {
  static const char* const kPieces[] = {
      "`",   "``",    "```",         "~~~",  "$",   "$$",   "|",  "| ", "---", "***",
      "#",   "## ",   "\n",          "\n\n", " ",   "    ", "\t", "*",  "**",  "_",
      "__",  "~~",    "> ",          "- ",   "1. ", "\\",   "x",  "ab", "é",   "\r",
      ":--", "|---|", "\x1b]8;;u\a", "\xff", "^",   "{",    "}",  "+",
  };
  std::mt19937 rng(20261214);
  const base::term::Style base;
  const tuikit::Theme theme = tuikit::defaultThemeVariant(true);
  for (int round = 0; round < 20000; ++round) {
    // Every thousandth round builds about 50 KiB, with extra runs of letters; the other rounds
    // stay under 200 bytes.
    const std::size_t target = round % 1000 == 0 ? 50 * 1024 : rng() % 200;
    std::string text;
    while (text.size() < target) {
      text += kPieces[rng() % std::size(kPieces)];
      if (round % 1000 == 0 && rng() % 2 == 0) text += std::string(rng() % 64, 'a' + rng() % 3);
    }
    const NarrativeRows rows = buildNarrativeRows(text);
    // Only the pairing of lines and plain texts is checked; the other calls just have to return.
    ASSERT_EQ(rows.lines.size(), rows.plain.size());
    (void)normalizeRendererMarkdown(text);
    (void)renderInlineMarkdown(text, base, theme);
    (void)stripInlineMarkdown(text);
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
