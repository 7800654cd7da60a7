/*
 * Tests the streaming narrative renderer against its split rules, its row assembly and its prefix
 * cache. Split cases pin the 192 and 96 code-point thresholds, fence tracking and line-ending
 * normalisation. Row cases compare streamed rows with the whole-render rows of the prefix, an
 * optional separator and the separately rendered tail. The tail helpers are checked one level
 * down: display text per line kind, line styles per role, and inline segment rendering. Fixture
 * tests clear the render cache first, so cache hits and byte counts depend on nothing earlier.
 */
#include "tui/narrative/streaming_markdown.h"
#include "tui/blocks/dark_theme_test.h"

#include <gtest/gtest.h>

#include <string>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/narrative/inline_style.h"
#include "tui/narrative/narrative_markdown.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::term::Profile;

// `n` code points of prose, two bytes each for the first ten.
std::string prose(std::size_t n) {
  std::string s;
  // "é" is two bytes, so the first ten code points make every threshold count code points rather
  // than bytes; from the eleventh on, every seventh character is a space, e.g. prose(14) is ten
  // "é", "xxx", then a space at i = 13.
  for (std::size_t i = 0; i < n; ++i) s += i < 10 ? "é" : (i % 7 == 6 ? " " : "x");
  // A final space would be trailing white space, which the split does not count; replacing it with
  // 'y' keeps the count at n, so prose(14) ends "xxxy".
  if (!s.empty() && s.back() == ' ') s.back() = 'y';
  return s;
}

TEST(SplitStableStreamingMarkdownTest, Cuts) {
  struct Case {
    std::string name, text, prefix;
  };
  const std::string p40 = prose(40);
  // Worked thresholds: "a\n\n" plus prose(188) is 191 code points, all tail; prose(189) makes 192,
  // and its 189 code points after the blank line pass 96, so "a\n\n" becomes the prefix.
  const std::string p96 = prose(96);
  // 191 and 192 code points: "a\n\n" is 3, so the rest makes up the count.
  const Case cases[] = {
      {"191 code points", "a\n\n" + prose(188), ""},
      {"192 code points", "a\n\n" + prose(189), "a\n\n"},
      {"two pieces", prose(150) + "\n" + prose(150), ""},
      {"95 after the blank line", prose(120) + "\n\n" + prose(95), ""},
      {"96 after the blank line", prose(120) + "\n\n" + prose(96), prose(120) + "\n\n"},
      {"space around the rest is not counted", prose(120) + "\n\n  \n" + prose(95) + "\n \n", ""},
      {"the last qualifying blank line", p40 + "\n\n" + p40 + "\n\n" + p96 + "\n\n" + prose(20),
       p40 + "\n\n" + p40 + "\n\n"},
      {"a blank last piece is no cut", prose(200) + "\n\n", ""},
      {"blank line in an open fence", "```\n" + prose(120) + "\n\n" + p96, ""},
      {"after the closing fence", "```go\n" + p40 + "\n```\n\n" + prose(150),
       "```go\n" + p40 + "\n```\n\n"},
      {"a longer fence is not closed by a shorter one", "````\n" + p40 + "\n```\n\n" + prose(150),
       ""},
      {"text after the run keeps the fence open", "```\n" + p40 + "\n``` x\n\n" + prose(150), ""},
      {"tilde fences", "~~~\n" + p40 + "\n~~~\n\n" + prose(150), "~~~\n" + p40 + "\n~~~\n\n"},
      {"carriage returns", prose(120) + "\r\n\r\n" + p96, prose(120) + "\n\n"},
      {"blank text", " \n\n ", ""},
  };
  // Besides the expected prefix, no text may be lost: prefix plus tail must equal the input with
  // CRLF turned into LF, or be empty when the input is blank.
  for (const Case& c : cases) {
    auto [prefix, tail] = splitStableStreamingMarkdown(c.text);
    EXPECT_EQ(prefix, c.prefix) << c.name;
    std::string normalised = base::ReplaceAll(c.text, "\r\n", "\n");
    if (base::IsBlank(normalised)) normalised.clear();
    EXPECT_EQ(prefix + tail, normalised) << c.name;
  }
}

TEST(HasStreamingParagraphBoundaryTest, TrailingLineFeeds) {
  struct Case {
    std::string text;
    bool want;
  };
  // "a\n  \n" is false because only white space at the very end is ignored; spaces between the two
  // line feeds break the run.
  for (const Case& c : {Case{"a\n\n", true}, Case{"a\n", false}, Case{"a\n\n \t\r", true},
                        Case{"a\n  \n", false}, Case{"\n\n\n", true}, Case{"", false}}) {
    EXPECT_EQ(hasStreamingParagraphBoundary(c.text), c.want) << c.text;
  }
}

class StreamingRowsTest : public ::testing::Test {
 protected:
  // Each test starts with an empty render cache, which also empties the streaming prefix cache.
  void SetUp() override { clearMarkdownRenderCache(); }
  tuikit::Theme theme_ = darkTheme();
};

TEST_F(StreamingRowsTest, PrefixSeparatorAndTail) {
  const std::string head = "## Heading\n\n" + prose(120) + "\n\n";
  const std::string tail = "going *on* " + prose(100);
  struct Case {
    std::string name, prefix;
    bool separator;
  };
  for (const Case& c :
       {Case{"paragraph break", head, true},
        Case{"blank line of spaces", head.substr(0, head.size() - 1) + "  \n", false}}) {
    // Both cases use block id "b"; clearing keeps the second case from reusing the first case's
    // cache entry.
    clearMarkdownRenderCache();
    const std::string text = c.prefix + tail;
    // The second case ends in a line of spaces: the split still cuts there, but it is no paragraph
    // boundary, so no separator row is expected.
    ASSERT_EQ(splitStableStreamingMarkdown(text).first, c.prefix) << c.name;
    // Width 40 less the two columns of "* " gives the tail's wrap width of 38 and the 38-space
    // separator; the tail gets no role prefix because the prefix rows already start with it.
    const auto rows =
        streamingMarkdownNarrativeRows("b", text, "* ", tuikit::LineStyleAssistant, 40, theme_);
    const auto prefix_rows =
        markdownNarrativeRows("b", c.prefix, "* ", tuikit::LineStyleAssistant, 40, theme_);
    const auto tail_rows =
        renderStreamingNarrativeTailRows("b", tail, "", tuikit::LineStyleAssistant, 38, theme_);
    std::vector<RenderedRow> want = prefix_rows;
    if (c.separator) {
      want.push_back({std::string(38, ' '), std::string(38, ' '), "b", "", true});
    }
    want.insert(want.end(), tail_rows.begin(), tail_rows.end());
    EXPECT_EQ(rows, want) << c.name;
    // The role prefix once, on the very first row.
    int prefixed = 0;
    // "*on*" renders as "on", so only the heading row can start with "* ".
    for (const RenderedRow& r : rows) prefixed += r.Plain.starts_with("* ");
    EXPECT_EQ(prefixed, 1) << c.name;
    EXPECT_EQ(rows[0].Plain, "* Heading");
  }
}

TEST_F(StreamingRowsTest, WholeTextAsTail) {
  struct Case {
    std::string name, id, text;
  };
  // The short text is under 192 code points; the long one would cut after its blank line, but an
  // empty block id makes the prefix cache return nothing, so all of it is tail, with the role
  // prefix and wrap width 28.
  for (const Case& c : {Case{"short text", "b", "Short *answer* so far"},
                        Case{"empty block id", "", prose(120) + "\n\n" + prose(120)}}) {
    const auto rows =
        streamingMarkdownNarrativeRows(c.id, c.text, "* ", tuikit::LineStyleAssistant, 30, theme_);
    EXPECT_EQ(rows, renderStreamingNarrativeTailRows(c.id, c.text, "* ", tuikit::LineStyleAssistant,
                                                     28, theme_))
        << c.name;
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(rows[0].Plain.starts_with("* ")) << c.name;
  }
  // A blank text gives no rows at all.
  EXPECT_TRUE(
      streamingMarkdownNarrativeRows("b", " \n ", "* ", tuikit::LineStyleAssistant, 30, theme_)
          .empty());
}

TEST_F(StreamingRowsTest, TailOfOnlyAFenceIsOneEmptyRow) {
  const std::string head = prose(120) + "\n\n";
  const std::string text = head + "```python\n";
  // A tail that short leaves no cut, so the fence line is styled alone here.
  EXPECT_EQ(
      renderStreamingNarrativeTailRows("b", "```python\n", "", tuikit::LineStylePlain, 20, theme_),
      (std::vector<RenderedRow>{{"", "", "b", "", true}}));
  // A blank tail gives no rows, unlike a lone fence line.
  EXPECT_TRUE(
      renderStreamingNarrativeTailRows("b", " \n", "", tuikit::LineStylePlain, 20, theme_).empty());
  EXPECT_FALSE(
      streamingMarkdownNarrativeRows("b", text, "", tuikit::LineStylePlain, 20, theme_).empty());
}

TEST_F(StreamingRowsTest, TailRowsAreWrappedStyledLines) {
  // Both fence lines vanish and "code   " loses its trailing spaces; the list item, with "**"
  // removed, wraps at 20 columns, "- first item is long" being exactly 20, and the blank line
  // after the heading stays as an empty row.
  const std::string text = "## Plan\n\n- first **item** is long enough to wrap\n```\ncode   \n```";
  const auto rows =
      renderStreamingNarrativeTailRows("b", text, "│ ", tuikit::LineStyleReasoning, 20, theme_);
  std::vector<std::string> plain;
  for (const RenderedRow& r : rows) {
    plain.push_back(r.Plain);
    EXPECT_TRUE(r.PreWrapped);
    EXPECT_EQ(r.BlockID, "b");
  }
  EXPECT_EQ(plain, (std::vector<std::string>{"│ Plan", "", "- first item is long", "enough to wrap",
                                             "code"}));
  // Only the first row carries the role prefix, coloured for the reasoning role.
  EXPECT_TRUE(rows[0].Styled.starts_with(
      tuikit::ColorizeLogLine("│ ", tuikit::LineStyleReasoning, theme_)));
}

TEST(StreamingTailLinesTest, DisplayTexts) {
  struct Case {
    NarrativeBlockKind kind;
    std::string text, display;
    bool shown;
  };
  // Headings lose their markers and trailing space, code keeps its indent but not trailing tabs or
  // spaces, table cells join with " │ ", and each three-character rule cell here becomes "───",
  // joined by "┼".
  const Case cases[] = {
      {NarrativeBlockHeading, "### Title  ", "Title", true},
      {NarrativeBlockCode, "  x = 1 \t", "  x = 1", true},
      {NarrativeBlockFence, "```go", "", false},
      {NarrativeBlockTableRow, "| a | b |", "a │ b", true},
      {NarrativeBlockTableRule, "|---|:-:|", "───┼───", true},
      {NarrativeBlockParagraph, "some **bold** `x` ", "some bold x", true},
      {NarrativeBlockList, "- *it*", "- it", true},
  };
  for (const Case& c : cases) {
    auto [display, shown] = streamingNarrativeTailPlainLine(c.kind, c.text);
    EXPECT_EQ(shown, c.shown) << c.text;
    if (c.shown) {
      EXPECT_EQ(display, c.display) << c.text;
    }
  }
  // Leading and trailing blank lines go and both fence lines are dropped, yet the blank line
  // inside the fence stays as an empty code line.
  const auto lines = buildStreamingNarrativeTailLines("\n\n# T\n```\n\nx\n```\n\n");
  EXPECT_EQ(lines, (std::vector<NarrativeLine>{{NarrativeBlockHeading, "T"},
                                               {NarrativeBlockCode, ""},
                                               {NarrativeBlockCode, "x"}}));
}

TEST(StreamingTailLinesTest, LineStyles) {
  tuikit::Theme t = darkTheme();
  const tuikit::Tokens tok = t.Tokens();
  const base::term::Style body = base::term::Style().Italic();
  const std::string s = "sample";
  struct Case {
    NarrativeBlockKind kind;
    base::term::Style normal, reasoning;
  };
  // Headings, code and quotes change with the role, taking the reasoning style or foreground;
  // lists and table rows keep the body style in both roles.
  const Case cases[] = {
      {NarrativeBlockHeading, tok.MarkdownHeading.Bold(true), t.ReasoningStyle().Bold(true)},
      {NarrativeBlockCode, tok.MarkdownCodeBlock, tok.MarkdownCodeBlock.Foreground(*t.ReasoningFg)},
      {NarrativeBlockQuote, tok.MarkdownQuote, t.ReasoningStyle()},
      {NarrativeBlockList, body, body},
      {NarrativeBlockTableRow, body, body},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        streamingNarrativeTailLineStyle(c.kind, tuikit::LineStyleAssistant, body, t).Render(s),
        c.normal.Render(s))
        << c.kind;
    EXPECT_EQ(
        streamingNarrativeTailLineStyle(c.kind, tuikit::LineStyleReasoning, body, t).Render(s),
        c.reasoning.Render(s))
        << c.kind;
  }
  // Without a reasoning colour, reasoning code has no foreground of its own.
  t.ReasoningFg.reset();
  const auto fg =
      streamingNarrativeTailLineStyle(NarrativeBlockCode, tuikit::LineStyleReasoning, body, t)
          .foreground();
  EXPECT_TRUE(!fg || fg->IsNone());
}

TEST(StreamingTailLinesTest, Segments) {
  const tuikit::Theme t = darkTheme();
  const base::term::Style st = base::term::Style().Bold();
  // An empty segment renders as nothing; code and table-rule segments render literally in the line
  // style with their markers kept, while prose segments go through the inline Markdown renderer.
  EXPECT_EQ(renderStreamingNarrativeTailSegment("", NarrativeBlockParagraph, st, t), "");
  for (NarrativeBlockKind kind : {NarrativeBlockCode, NarrativeBlockTableRule}) {
    EXPECT_EQ(renderStreamingNarrativeTailSegment("a *b*", kind, st, t), st.Render("a *b*"));
  }
  EXPECT_EQ(renderStreamingNarrativeTailSegment("a *b*", NarrativeBlockParagraph, st, t),
            renderInlineMarkdown("a *b*", st, t));
}

TEST_F(StreamingRowsTest, PrefixCacheHandsOutCopies) {
  const std::string prefix = "Intro **text**.\n\n- one\n- two\n\n";
  auto first =
      cachedStreamingNarrativePrefixRows("b", prefix, "* ", tuikit::LineStyleAssistant, 40, theme_);
  ASSERT_FALSE(first.empty());
  // Bytes rendered so far; the repeat call and the empty-id and blank-prefix calls below must add
  // none, so the repeat must be a cache hit.
  const std::uint64_t bytes = markdownRenderStats().rendered_bytes;
  const auto kept = first;
  // Changing the returned copy must not reach the cached rows.
  first[0].Plain = "changed";
  EXPECT_EQ(
      cachedStreamingNarrativePrefixRows("b", prefix, "* ", tuikit::LineStyleAssistant, 40, theme_),
      kept);
  // No block id or a blank prefix: no rows, nothing rendered.
  EXPECT_TRUE(
      cachedStreamingNarrativePrefixRows("", prefix, "* ", tuikit::LineStyleAssistant, 40, theme_)
          .empty());
  EXPECT_TRUE(
      cachedStreamingNarrativePrefixRows("b", "  \n", "* ", tuikit::LineStyleAssistant, 40, theme_)
          .empty());
  EXPECT_EQ(markdownRenderStats().rendered_bytes, bytes);
  // Checked only after the byte count, since this whole render adds bytes; the cached pieces must
  // equal rendering the prefix at once.
  EXPECT_EQ(kept, markdownNarrativeRows("b", prefix, "* ", tuikit::LineStyleAssistant, 40, theme_));
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
