/*
 * Tests the finished-narrative Markdown path: rows built from raw text with a role prefix, the
 * plain styled render, the shared renderer keyed by wrap width, line style and theme, and the memo
 * of finished narratives. The counters from markdownRenderStats are process-wide and only grow, so
 * tests compare readings taken before and after a call rather than absolute values. SetUp clears
 * every cache, so each test starts with no renderer and an empty memo. Some tests check that the
 * streaming prefix path gives the same rows as the finished path. The last test renders on the
 * main thread while a second thread keeps clearing caches and replacing the shared renderer.
 */
#include "tui/narrative/narrative_markdown.h"
#include "tui/blocks/dark_theme_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/rows_test_util.h"
#include "tui/narrative/streaming_markdown.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::term::Profile;

class NarrativeMarkdownTest : public ::testing::Test {
 protected:
  // Without this, a renderer or memo entry left by an earlier test would turn an expected build or
  // render into a hit and break the counter checks.
  void SetUp() override { clearMarkdownRenderCache(); }
  tuikit::Theme theme_ = darkTheme();
};

TEST_F(NarrativeMarkdownTest, BlankTextRendersNothing) {
  // Readings are taken around the loop because the counters hold every render since the process
  // began.
  const MarkdownRenderStats before = markdownRenderStats();
  // The inputs are empty, spaces only, and blank lines mixed with tabs and spaces; none of them
  // may reach a renderer.
  for (const char* raw : {"", "   ", " \n\t\n "}) {
    EXPECT_TRUE(
        markdownNarrativeRows("b", raw, "* ", tuikit::LineStyleAssistant, 40, theme_).empty());
    EXPECT_EQ(renderNarrativeMarkdown(raw, 40, tuikit::LineStyleAssistant, theme_), "");
  }
  const MarkdownRenderStats after = markdownRenderStats();
  // Equal counters show that blank input built no renderer and handed no byte to one, beyond
  // giving empty output.
  EXPECT_EQ(after.renderer_builds, before.renderer_builds);
  EXPECT_EQ(after.rendered_bytes, before.rendered_bytes);
}

TEST_F(NarrativeMarkdownTest, WrapWidthFromTheRolePrefix) {
  struct Case {
    int width;
    std::string prefix;
    int wrap;
  };
  // 80 minus the two columns of "* " gives 78, and with no prefix the width stays 80. Width 2
  // minus 2 gives 0, which is raised to 1, and "abc" at width 1 is also raised to 1. The wide
  // character takes two columns, so 10 gives 8. Width 0 with no prefix is raised to 1.
  for (const Case& c : {Case{80, "* ", 78}, Case{80, "", 80}, Case{2, "* ", 1}, Case{1, "abc", 1},
                        Case{10, "界", 8}, Case{0, "", 1}}) {
    EXPECT_EQ(narrativeWrapWidth(c.width, c.prefix), c.wrap) << c.width << " " << c.prefix;
  }
  // A prefix as wide as the row leaves one column for the text.
  const auto rows =
      markdownNarrativeRows("b", "ab cd", "****", tuikit::LineStyleAssistant, 4, theme_);
  // The wrap width is 4 minus 4, raised to 1, so "ab cd" breaks into one character per row and the
  // prefix is joined to the first row only.
  EXPECT_EQ(plains(rows), (std::vector<std::string>{"****a", "b", "c", "d"}));
}

TEST_F(NarrativeMarkdownTest, WidthZeroOrLessRendersAtEighty) {
  std::string words;
  // Forty copies of "word " make 200 bytes, enough to wrap, so the width actually used shows in
  // the first line.
  for (int i = 0; i < 40; ++i) words += "word ";
  const std::string at80 = renderNarrativeMarkdown(words, 80, tuikit::LineStylePlain, theme_);
  EXPECT_EQ(renderNarrativeMarkdown(words, 0, tuikit::LineStylePlain, theme_), at80);
  EXPECT_EQ(renderNarrativeMarkdown(words, -3, tuikit::LineStylePlain, theme_), at80);
  // At 80 columns the first line holds sixteen words and fifteen spaces, 16*4+15 = 79 columns,
  // once the escapes are stripped.
  EXPECT_EQ(base::term::Width(base::term::Strip(at80.substr(0, at80.find('\n')))), 79);
  EXPECT_FALSE(at80.ends_with("\n"));
}

TEST_F(NarrativeMarkdownTest, RowsKeepInnerBlankLinesAndDropOuterOnes) {
  // A reference definition alone shows nothing.
  EXPECT_TRUE(
      markdownNarrativeRows("b", "[a]: https://x.example", "", tuikit::LineStylePlain, 40, theme_)
          .empty());
  // The two line feeds at each end become blank rows that are dropped, while the blank row between
  // the two paragraphs stays.
  const auto rows = markdownNarrativeRows("blk", "\n\nfirst\n\nsecond\n\n", "",
                                          tuikit::LineStylePlain, 40, theme_);
  EXPECT_EQ(plains(rows), (std::vector<std::string>{"first", "", "second"}));
  // Every row carries the given block id, has no click token and is marked pre-wrapped, and its
  // Plain text equals its Styled text with the escapes stripped.
  for (const RenderedRow& r : rows) {
    EXPECT_EQ(r.BlockID, "blk");
    EXPECT_TRUE(r.ClickToken.empty());
    EXPECT_TRUE(r.PreWrapped);
    EXPECT_EQ(base::term::Strip(r.Styled), r.Plain);
  }
}

// Only blank lines are trimmed: the indentation of the first line may make
// an indented code block, whose text stands verbatim.
TEST_F(NarrativeMarkdownTest, AnAnswerMayStartWithIndentedCode) {
  // A line feed and a spaces-only line come first; both are blank and dropped. The next two lines,
  // indented four spaces, form code whose backslashes and stars are kept as written. The role
  // prefix then sits in front of the first code row.
  const std::string raw = "\n  \n    \\[\\]\n    ***\n\nAfter the code.\n";
  const std::vector<std::string> want = {"* \\[\\]", "***", "", "After the code."};
  // Trailing spaces are ignored when rows are compared.
  const auto trimmed = [](std::vector<std::string> rows) {
    for (std::string& r : rows) r = base::TrimRight(r, " ");
    return rows;
  };
  EXPECT_EQ(trimmed(plains(markdownNarrativeRows("b", raw, "* ", tuikit::LineStyleAssistant, 40,
                                                 theme_))),
            want);
  // The streaming prefix cache must give the same rows as the finished path for the same text.
  EXPECT_EQ(trimmed(plains(cachedStreamingNarrativePrefixRows("b", raw, "* ",
                                                              tuikit::LineStyleAssistant, 40,
                                                              theme_))),
            want);
}

TEST_F(NarrativeMarkdownTest, AWideTableShowsEveryCell) {
  // Builds a header, a rule and one body row of 21 columns each, far wider than 80.
  std::string md = "|", rule = "|", row = "|";
  for (int i = 0; i < 21; ++i) {
    md += " head" + std::to_string(i) + " |";
    rule += "---|";
    row += " cell" + std::to_string(i) + " |";
  }
  md += "\n" + rule + "\n" + row + "\n";
  const std::vector<std::string> rows =
      plains(markdownNarrativeRows("b", md, "* ", tuikit::LineStyleAssistant, 80, theme_));
  for (int i = 0; i < 21; ++i) {
    // Each header must appear with its own cell at the end of some row, as in "head7: cell7", so
    // no column is lost.
    const std::string cell = "head" + std::to_string(i) + ": cell" + std::to_string(i);
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                            [&](const std::string& r) { return r.ends_with(cell); }))
        << cell << " in:\n" << base::Join(rows, "\n");
  }
}

// A Chinese paragraph wraps at the width when the answer ends exactly as it
// did while it streamed, so nothing re-flows at the end.
TEST_F(NarrativeMarkdownTest, CJKWrapsTheSameFinishedAndStreaming) {
  // The text mixes double-width characters with an ASCII word set off by spaces, so the wrap has
  // to measure both kinds.
  const std::string paragraph =
      "人工智能正在改变我们的生活方式，从医疗诊断到自动驾驶汽车，从智能家居到金融分析，"
      "它的应用已经渗透到社会的各个角落。使用 CMake 构建时请先运行配置步骤再构建目标。";
  const auto trimmed = [](std::vector<std::string> rows) {
    for (std::string& r : rows) r = base::TrimRight(r, " ");
    return rows;
  };
  for (int width : {40, 80}) {
    const auto finished = trimmed(
        plains(markdownNarrativeRows("b", paragraph, "* ", tuikit::LineStyleAssistant, width,
                                     theme_)));
    // The streamed render uses a different block id, yet its plain rows must match the finished
    // ones at both widths.
    const auto streamed = trimmed(plains(streamingMarkdownNarrativeRows(
        "s", paragraph, "* ", tuikit::LineStyleAssistant, width, theme_)));
    EXPECT_EQ(finished, streamed) << width;
    ASSERT_GE(finished.size(), 2u);
    // The first row must come within one column of the width, which shows the wrap fills rows
    // instead of breaking early.
    EXPECT_GE(base::term::Width(finished[0]), width - 1) << "the first row fills the width";
  }
}

TEST_F(NarrativeMarkdownTest, RolePrefixOnTheFirstRowOnly) {
  for (tuikit::LineStyle style : {tuikit::LineStyleAssistant, tuikit::LineStyleReasoning}) {
    // "one\n\ntwo" gives three rows: the first paragraph with the prefix, the blank row, and "two"
    // with no prefix.
    const auto rows = markdownNarrativeRows("b", "one\n\ntwo", "* ", style, 40, theme_);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Plain, "* one");
    // The prefix on the first row is coloured exactly as ColorizeLogLine colours it for that line
    // style.
    EXPECT_TRUE(rows[0].Styled.starts_with(tuikit::ColorizeLogLine("* ", style, theme_)));
    EXPECT_EQ(rows[2].Plain, "two");
  }
}

TEST_F(NarrativeMarkdownTest, OneRendererPerWidthThemeAndStyle) {
  const auto builds = [] { return markdownRenderStats().renderer_builds; };
  const auto first = sharedMarkdownRenderer(40, tuikit::LineStyleAssistant, theme_);
  // The count is read after the first call, so asking again with the same key must build nothing.
  const std::uint64_t start = builds();
  EXPECT_EQ(sharedMarkdownRenderer(40, tuikit::LineStyleAssistant, theme_), first);
  EXPECT_EQ(builds(), start);

  tuikit::Theme light = tuikit::namedTheme("light", Profile::kTrueColor, false, std::nullopt);
  struct Case {
    std::string name;
    int width;
    tuikit::LineStyle style;
    const tuikit::Theme* theme;
  };
  // Each case differs from the one before it in one setting, so each is a new key: the first call
  // builds once and the repeat reuses.
  const Case cases[] = {{"width", 41, tuikit::LineStyleAssistant, &theme_},
                        {"style", 41, tuikit::LineStyleReasoning, &theme_},
                        {"theme", 41, tuikit::LineStyleReasoning, &light},
                        // Any style but reasoning draws alike, yet is part of the key.
                        {"plain style", 41, tuikit::LineStylePlain, &light}};
  std::uint64_t expected = start;
  for (const Case& c : cases) {
    sharedMarkdownRenderer(c.width, c.style, *c.theme);
    EXPECT_EQ(builds(), ++expected) << c.name;
    sharedMarkdownRenderer(c.width, c.style, *c.theme);
    EXPECT_EQ(builds(), expected) << c.name << " again";
  }
  // Clearing drops the renderer, so the last key from the loop must build again.
  clearMarkdownRenderCache();
  sharedMarkdownRenderer(41, tuikit::LineStylePlain, light);
  EXPECT_EQ(builds(), expected + 1);
}

TEST_F(NarrativeMarkdownTest, UnsetAndNoColourGiveTheSameRenderer) {
  // A theme with no link colour and a theme whose link colour is a default Color must map to the
  // same renderer, with no second build.
  tuikit::Theme unset = theme_;
  unset.LinkFg.reset();
  tuikit::Theme none = theme_;
  none.LinkFg = base::term::Color();
  const auto r = sharedMarkdownRenderer(30, tuikit::LineStylePlain, unset);
  const std::uint64_t builds = markdownRenderStats().renderer_builds;
  EXPECT_EQ(sharedMarkdownRenderer(30, tuikit::LineStylePlain, none), r);
  EXPECT_EQ(markdownRenderStats().renderer_builds, builds);
}

TEST_F(NarrativeMarkdownTest, FencedCodeIsHighlighted) {
  const std::string out =
      renderNarrativeMarkdown("```go\nfunc main() {}\n```", 40, tuikit::LineStylePlain, theme_);
  // The keyword and the function name are painted differently.
  const auto styleBefore = [&out](std::string_view word) {
    const std::size_t at = out.find(word);
    const std::size_t esc = out.rfind('\x1b', at);
    return esc == std::string::npos ? std::string() : out.substr(esc, at - esc);
  };
  EXPECT_FALSE(styleBefore("func").empty());
  EXPECT_NE(styleBefore("func"), styleBefore("main"));
  // With the escapes stripped only the code remains; the fences and the language tag do not show.
  EXPECT_EQ(base::term::Strip(out), "func main() {}");
}

TEST_F(NarrativeMarkdownTest, FinishedNarrativesAreRememberedAsCopies) {
  const std::string text = "# Title\n\nSome *text* with `code`.\n\n- a\n- b\n";
  const auto first =
      markdownNarrativeRows("b1", text, "* ", tuikit::LineStyleAssistant, 50, theme_);
  // After the first render, the same input under another block id must hand no byte to a renderer.
  const std::uint64_t bytes = markdownRenderStats().rendered_bytes;
  auto again = markdownNarrativeRows("b2", text, "* ", tuikit::LineStyleAssistant, 50, theme_);
  EXPECT_EQ(markdownRenderStats().rendered_bytes, bytes);
  ASSERT_EQ(again.size(), first.size());
  for (std::size_t i = 0; i < again.size(); ++i) {
    // A memo hit still takes the block id of the new call, while its styled text is the one
    // remembered.
    EXPECT_EQ(again[i].BlockID, "b2");
    EXPECT_EQ(again[i].Styled, first[i].Styled);
  }
  // Editing the returned rows must not change what the memo gives next, so each hit is a separate
  // copy.
  again[0].Plain = "changed";
  EXPECT_EQ(markdownNarrativeRows("b1", text, "* ", tuikit::LineStyleAssistant, 50, theme_), first);

  // Any other input renders anew.
  struct Case {
    std::string name, text, prefix;
    tuikit::LineStyle style;
    int width;
  };
  // Each case changes only one of text, prefix, style and width, and each one must miss the memo
  // and render.
  for (const Case& c : {Case{"text", text + "x", "* ", tuikit::LineStyleAssistant, 50},
                        Case{"prefix", text, "> ", tuikit::LineStyleAssistant, 50},
                        Case{"style", text, "* ", tuikit::LineStyleReasoning, 50},
                        Case{"width", text, "* ", tuikit::LineStyleAssistant, 51}}) {
    const std::uint64_t before = markdownRenderStats().rendered_bytes;
    markdownNarrativeRows("b1", c.text, c.prefix, c.style, c.width, theme_);
    EXPECT_GT(markdownRenderStats().rendered_bytes, before) << c.name;
  }
  // Clearing also empties the memo, so the same inputs render again.
  clearMarkdownRenderCache();
  const std::uint64_t before = markdownRenderStats().rendered_bytes;
  markdownNarrativeRows("b1", text, "* ", tuikit::LineStyleAssistant, 50, theme_);
  EXPECT_GT(markdownRenderStats().rendered_bytes, before);
}

TEST_F(NarrativeMarkdownTest, MemoForgetsTheLeastRecentlyUsedFirst) {
  // Reports whether narrative i handed bytes to a renderer, that is, whether it missed the memo.
  const auto renders = [&](int i) {
    const std::uint64_t before = markdownRenderStats().rendered_bytes;
    markdownNarrativeRows("b", "narrative " + std::to_string(i), "", tuikit::LineStylePlain, 40,
                          theme_);
    return markdownRenderStats().rendered_bytes > before;
  };
  EXPECT_TRUE(renders(0));
  // The first one is shown on every frame while 256 others come and go.
  for (int i = 1; i <= 256; ++i) {
    EXPECT_TRUE(renders(i)) << i;
    EXPECT_FALSE(renders(0)) << i;
  }
  EXPECT_FALSE(renders(256));
  EXPECT_TRUE(renders(1));
}

// A renderer replaced or dropped while another thread renders with it must
// stay alive until that render ends (ASan reports it otherwise).
TEST_F(NarrativeMarkdownTest, RenderingWhileTheCacheIsClearedAndTheRendererSwapped) {
  // Thirty paragraphs with bold words give renders long enough to overlap with the churn thread.
  std::string text;
  for (int i = 0; i < 30; ++i)
    text += "Paragraph " + std::to_string(i) + " with **bold** words.\n\n";
  std::string streamed;
  std::atomic<bool> done{false};
  // A theme fills its token cache on first use without a lock: each thread
  // keeps its own.
  const tuikit::Theme churn_theme = theme_;
  // The churn thread keeps clearing all caches and building renderers for widths 20 to 26,
  // alternating two styles, so the shared renderer is replaced while the main thread renders with
  // it.
  std::thread churn([&] {
    for (int i = 0; !done.load(); ++i) {
      clearMarkdownRenderCache();
      sharedMarkdownRenderer(
          20 + i % 7, i % 2 ? tuikit::LineStyleReasoning : tuikit::LineStylePlain, churn_theme);
    }
  });
  for (int i = 0; i < 60; ++i) {
    const int width = 30 + i % 5;
    EXPECT_FALSE(renderNarrativeMarkdown(text, width, tuikit::LineStylePlain, theme_).empty());
    EXPECT_FALSE(
        markdownNarrativeRows("b", text, "", tuikit::LineStyleAssistant, width, theme_).empty());
    // A prefix of the text that changes each round: i*20 taken modulo the text size, plus 200
    // bytes, for example 260 bytes at i=3; substr stops at the end of the text.
    streamed = text.substr(0, static_cast<std::size_t>(i) * 20 % text.size() + 200);
    EXPECT_FALSE(streamingMarkdownNarrativeRows("s", streamed, "* ", tuikit::LineStyleAssistant,
                                                width, theme_)
                     .empty());
  }
  // The thread captures locals by reference, so it is stopped and joined before they go out of
  // scope.
  done = true;
  churn.join();
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
