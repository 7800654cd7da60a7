/*
 * Tests the Markdown rewrites through exact input/output tables: rules glued to headings split
 * onto their own line, one-line tables expanded into rows, dollar math unwrapped only where the
 * body reads as math and outside code, and indented fences dedented. Fence-line parsing and
 * closing-fence lookup are checked on their own. Since expected strings are exact, each case also
 * pins how white space and newlines come through.
 */
#include "tui/narrative/markdown_normalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuvrel::tui::tuiapp {
namespace {

using Lines = std::vector<std::string>;

// "*** ### Title" stays because the rule must be followed directly by the hashes. "| a | b | | c |
// d |" splits at "| |" into rows, but none of them is a separator, so the line is kept whole.
TEST(MarkdownNormalizeTest, GluedRulesAndInlineTables) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"***### Title", "***\n### Title"},
      {"intro\n---## Next", "intro\n---\n## Next"},
      {"*** ### Title", "*** ### Title"},
      {"a | b | c | d", "a | b | c | d"},              // three pipes: never split
      {"| a | b | | c | d |", "| a | b | | c | d |"},  // no separator part
      {"Here: | a | b | |---|:--:| | 1 | 2 |", "Here:\n| a | b |\n|---|:--:|\n| 1 | 2 |"},
      {"| a | b | |---|---| | 1 | 2 |", "| a | b |\n|---|---|\n| 1 | 2 |"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeTerminalMarkdown(c.text), c.want) << c.text;
}

// A lead-in that is empty or only white space before the first bar leaves the line whole, as do
// lines whose part from the bar does not read as a table row.
TEST(MarkdownNormalizeTest, InlineTablePrefix) {
  const struct {
    const char* line;
    Lines want;
  } cases[] = {
      {"Totals:  | a | b |", {"Totals:", "| a | b |"}},
      {"| a | b |", {"| a | b |"}},
      {"   | a | b |", {"   | a | b |"}},
      {"no table here", {"no table here"}},
      {"a | b", {"a | b"}},
      {"x |", {"x |"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitInlineTablePrefix(c.line), c.want) << c.line;
  EXPECT_TRUE(containsMarkdownTableSeparator({"text", " |---|---| "}));
  EXPECT_FALSE(containsMarkdownTableSeparator({"| a | b |"}));
}

// "$$   $$" has an empty body after trimming and is kept. "$3.5$" has no letter and "from $5 to
// $10" has a body with a space and no operator, so neither is math. "\\$x$" and "$$y$" stay
// because an opening "$" may not follow a backslash or another "$".
TEST(MarkdownNormalizeTest, Math) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"$$\nE = mc^2\n$$", "E = mc^2"},
      {"before\n$$ x+y $$ after", "before\nx+y after"},
      {"$$   $$", "$$   $$"},
      {"area $x^2$ and $\\alpha$", "area x^2 and \\alpha"},
      {"costs $5.00 today", "costs $5.00 today"},
      {"$3.5$", "$3.5$"},
      {"from $5 to $10 now", "from $5 to $10 now"},
      {"$a + b$", "a + b"},
      {"$é$", "é"},
      {"$a\xff$\n$$\n\xfe\n$$", "a\xff\n\xfe"},  // stray bytes are characters
      {"\\$x$", "\\$x$"},
      {"$$y$", "$$y$"},
      {"$ and $", " and "},  // trimmed for the test only: one word is math
      {"set $HOME first", "set $HOME first"},
      {"the $PATH$ var", "the PATH var"},
      // Code keeps every dollar sign: spans, indented blocks and fences.
      {"run `echo $HOME/$USER` now", "run `echo $HOME/$USER` now"},
      {"`${A} ${B}` and $x$", "`${A} ${B}` and x"},
      {"``a ` $x$ ``, $y$", "``a ` $x$ ``, y"},
      {"text\n\n    echo $A $B$\n\nthen $z$", "text\n\n    echo $A $B$\n\nthen z"},
      {"    $x$", "    $x$"},
      {"## Run\n    echo $A$\n    $B$", "## Run\n    echo $A$\n    $B$"},
      {"a `\n# $x$ `\n`", "a `\n# x `\n`"},  // a span does not cross a heading
      {"para\n    $x$ continued", "para\n    x continued"},
      {"an ` unmatched $x$", "an ` unmatched x"},
      {"`a\n\nb` $x$", "`a\n\nb` x"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeTerminalMarkdown(c.text), c.want) << c.text;
}

// Bodies with operator or escape characters are math; otherwise a body needs no white space and at
// least one letter among letters, digits, "," and "." ("n2" yes, "3.14" no, "x!" no). Any byte of
// 0x80 or above, as in "π", counts as math.
TEST(MarkdownNormalizeTest, InlineMathBody) {
  const struct {
    const char* body;
    bool want;
  } cases[] = {
      {"", false},    {"  ", false},    {"x", true},     {"word", true},   {"\\alpha", true},
      {"a b", false}, {"a + b", true},  {"3.14", false}, {"1,000", false}, {"π", true},
      {"x!", false},  {"5 and", false}, {"n2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isInlineMathBody(c.body), c.want) << c.body;
  EXPECT_EQ(replaceInlineMath(""), "");
}

// "    ```\n  short\n    ```" is dedented by the smallest indent in the block, two columns, not by
// the fence's four. Fences indented under four columns, or with no closing line, are left as they
// are.
TEST(MarkdownNormalizeTest, RendererText) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"a $x$\r\nb", "a x\nb"},
      {"```sh\necho $HOME $x$\n```\n$y$", "```sh\necho $HOME $x$\n```\ny"},
      {"    ```go\n      x := 1\n    ```", "```go\n  x := 1\n```"},
      {"    ```\n  short\n    ```", "  ```\nshort\n  ```"},
      {"    ```\n      no close", "    ```\n      no close"},
      {"   ```\n   x\n   ```", "   ```\n   x\n   ```"},
      {"  ~~~\n\n        ~~~", "  ~~~\n\n        ~~~"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRendererMarkdown(c.text), c.want) << c.text;
}

// indent counts bytes: a tab and two spaces give 3, and the ideographic space is three UTF-8
// bytes. Four backticks still match the "```" marker.
TEST(MarkdownNormalizeTest, FenceLines) {
  const FenceLine f = parseFenceLine("\t  ````rust");
  EXPECT_EQ(f.indent, 3u);
  EXPECT_EQ(f.marker, "```");
  EXPECT_TRUE(f.open);
  EXPECT_EQ(parseFenceLine("\u3000~~~").indent, 3u);
  EXPECT_FALSE(parseFenceLine("``").open);
  EXPECT_FALSE(parseFenceLine("   ").open);
  // Any line starting with the marker after white space closes a fence, including "  ```js" with
  // an info string.
  const Lines lines = {"```", "code", "  ```js", "~~~"};
  EXPECT_EQ(findClosingFenceLine(lines, 1, "```"), 2);
  EXPECT_EQ(findClosingFenceLine(lines, 3, "```"), -1);
  EXPECT_EQ(findClosingFenceLine(lines, 0, "~~~"), 3);
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
