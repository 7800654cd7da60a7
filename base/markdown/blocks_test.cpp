/*
 * Checks TopLevelBlockLines through the question it is meant to answer: whether cutting a Markdown
 * text before a given line falls between top-level blocks or inside one, over a table of cases,
 * plus one text whose entries are checked by count and line.
 */
#include "base/markdown/blocks.h"

#include <gtest/gtest.h>

#include <string>

namespace nuvrel::base::markdown {
namespace {

// Whether a block that starts before line `line` reaches it: the cut before
// that line is then not between top-level blocks.
bool Spans(std::string_view text, int line) {
  for (const BlockLines& b : TopLevelBlockLines(text)) {
    if (b.first < line && b.last >= line) return true;
  }
  return false;
}

TEST(TopLevelBlockLinesTest, CutsBetweenBlocks) {
  struct Case {
    std::string name, text;
    int line;
    bool spans;
  };
  // The comment case passes only because the HTML block's last line is moved one down to its
  // closing "-->" line.
  const Case cases[] = {
      {"paragraphs", "a\n\nb\n", 3, false},
      {"indented code after a paragraph", "a\n\n    code\n", 3, false},
      {"indented code goes on", "    a\n\n    b\n", 3, true},
      {"list item after a list", "- a\n\n- b\n", 3, true},
      {"paragraph inside a list item", "- a\n\n  more\n", 3, true},
      {"paragraph after a list", "- a\n\nb\n", 3, false},
      {"unclosed fence", "```\ncode\n\nmore\n", 4, true},
      {"closed fence", "```\ncode\n```\n\nmore\n", 5, false},
      {"comment across a blank line", "<!--\n\n-->\n", 3, true},
      {"table then paragraph", "| a | b |\n|---|---|\n| 1 | 2 |\n\nx\n", 5, false},
      {"quote then quote", "> a\n\n> b\n", 3, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Spans(c.text, c.line), c.spans) << c.name;
  }
}

TEST(TopLevelBlockLinesTest, OneEntryPerBlock) {
  const auto blocks = TopLevelBlockLines("# h\n\npara\nline\n\n- a\n- b\n");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].first, 3);
  EXPECT_EQ(blocks[1].last, 4);
  EXPECT_EQ(blocks[2].first, 6);
  EXPECT_TRUE(TopLevelBlockLines("").empty());
}

}  // namespace
}  // namespace nuvrel::base::markdown
