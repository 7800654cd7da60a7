/*
 * Exercises viewport wrapping of rendered rows. Table cases trace each rule, from pre-wrapped rows
 * through tool headers and spawn lines. A seeded random test checks that styled lines, plain lines
 * and tokens stay the same length and within the width. Smaller tests cover splitting header
 * prefixes, choosing the rail, styling continuations, shortening spawn lines and deriving plain
 * lines. wrapCtx, row and toolHeader build the shared context and rows, and stripAll mirrors the
 * plain derivation so styled output can be compared with expected plain text.
 */
#include "tui/viewport/viewport_wrap.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/dark_theme_test.h"
#include "tui/blocks/theme_key.h"
#include "tui/transcript/shell_style.h"
#include "tui/transcript/transcript_header.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuikit/line_style.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

using Lines = std::vector<std::string>;

// The wrap width comes from each call's own argument; Width here belongs only to the context.
BlockRenderContext wrapCtx() {
  BlockRenderContext ctx;
  ctx.Theme = darkTheme();
  ctx.ThemeKey = themeRenderCacheKey(ctx.Theme);
  ctx.Width = 80;
  return ctx;
}

// Leaving plain empty makes tool header rows fall back to the stripped styled text.
RenderedRow row(std::string styled, std::string token = "", bool preWrapped = false,
                std::string plain = "") {
  RenderedRow r;
  r.Styled = std::move(styled);
  r.Plain = std::move(plain);
  r.ClickToken = std::move(token);
  r.PreWrapped = preWrapped;
  return r;
}

RenderedRow toolHeader(std::string styled, std::string token, std::string plain = "") {
  RenderedRow r = row(std::move(styled), std::move(token), false, std::move(plain));
  r.ToolHeader = true;
  return r;
}

// Mirrors the plain derivation: escapes removed, trailing spaces trimmed.
Lines stripAll(const Lines& styled) {
  Lines out;
  for (const std::string& s : styled) out.push_back(base::TrimRight(base::term::Strip(s), " "));
  return out;
}

TEST(WrapRowsTest, PlainLinesAndTokensPerRule) {
  const BlockRenderContext ctx = wrapCtx();
  const std::string red = "\x1b[31m";
  const std::string reset = "\x1b[0m";
  // A 200-digit prompt lets the spawn case check which ends survive the middle cut: 40 columns at
  // width 60 keep 22 leading digits, six dots and the last 12.
  const std::string spawnPrompt = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "0123456789";
    return s;
  }();
  const struct {
    const char* name;
    const char* kind;
    RenderedRow row;
    int width;
    Lines plain;
  } cases[] = {
      {"pre-wrapped row exactly as wide",
       kBlockTranscript,
       row(red + "abcdefghij" + reset, "t1", true),
       10,
       {"abcdefghij"}},
      {"pre-wrapped row one wider",
       kBlockTranscript,
       row(red + "abcdefghijk" + reset, "t1", true),
       10,
       {"abcdefghij", "k"}},
      {"ordinary row hard-wrapped, trailing blanks dropped",
       kBlockTranscript,
       row("abcd  efgh", "t"),
       5,
       {"abcd", " efgh"}},
      {"blanks wrapped onto a row of their own",
       kBlockTranscript,
       row("abcde     ", "t"),
       5,
       {"abcde", ""}},
      {"empty row still one line", kBlockTranscript, row("", "tok"), 10, {""}},
      {"several lines in one row", kBlockTranscript, row("ab\ncd", "t"), 10, {"ab", "cd"}},
      {"Ran header in a turn block",
       kBlockMainACPTurn,
       toolHeader("x", "c", "• Ran echo aaaa bbbb cccc dddd eeeee  "),
       16,
       {"• Ran echo aaaa", "  │ bbbb cccc", "  │ dddd eeeee"}},
      {"Read header continues under its prefix width",
       kBlockParticipantTurn,
       toolHeader("• Read src/alpha/beta gamma delta epsilon", "r"),
       24,
       {"• Read src/alpha/beta", "       gamma delta", "       epsilon"}},
      {"CR LF and lone CR split the detail; blank lines vanish",
       kBlockMainACPTurn,
       toolHeader("", "c", "• Ran make\r\n\r\n  test  \rlint"),
       40,
       {"• Ran make", "  │ test", "  │ lint"}},
      {"turn row that is no header is hard-wrapped",
       kBlockMainACPTurn,
       row("plain words", "p"),
       6,
       {"plain", "words"}},
      {"a model's row that reads like a header is hard-wrapped",
       kBlockMainACPTurn,
       row("• Ran echo aaaa", "p"),
       8,
       {"• Ran ec", "ho aaaa"}},
      {"header in another block is hard-wrapped",
       kBlockTranscript,
       toolHeader("• Ran echo aaaa", "p"),
       8,
       {"• Ran ec", "ho aaaa"}},
      {"spawn line cut in the middle",
       kBlockSubagent,
       row("▸ SPAWN " + spawnPrompt, "s"),
       60,
       {"▸ SPAWN " + spawnPrompt.substr(0, 22) + "......" + spawnPrompt.substr(188)}},
  };
  // Each case checks the plain lines, that styled lines strip to the same text, and that every
  // line carries the row's token.
  for (const auto& c : cases) {
    const viewportWrappedLines got = wrapRenderedRowsForViewport(c.kind, {c.row}, c.width, ctx);
    EXPECT_EQ(got.plain, c.plain) << c.name;
    ASSERT_EQ(got.styled.size(), c.plain.size()) << c.name;
    EXPECT_EQ(stripAll(got.styled), c.plain) << c.name;
    EXPECT_EQ(got.tokens, Lines(c.plain.size(), c.row.ClickToken)) << c.name;
  }

  // Escapes around a pre-wrapped row that fits must come back unchanged, not be re-emitted by the
  // wrapper.
  const std::string exact = red + "abcdefghij" + reset;
  EXPECT_EQ(wrapRenderedRowsForViewport(kBlockTranscript, {row(exact, "", true)}, 10, ctx).styled,
            Lines{exact})
      << "a pre-wrapped row that fits keeps its styled text byte for byte";
}

// Each row wraps alone: six a's at width 3 give two lines, the empty row one line, and tokens
// follow their rows.
TEST(WrapRowsTest, RowsAppendInOrderWithTheirOwnTokens) {
  const viewportWrappedLines got = wrapRenderedRowsForViewport(
      kBlockTranscript, {row("aaaaaa", "one"), row("", "two"), row("b", "three")}, 3, wrapCtx());
  EXPECT_EQ(got.plain, (Lines{"aaa", "aaa", "", "b"}));
  EXPECT_EQ(got.tokens, (Lines{"one", "one", "two", "three"}));
}

// A finished answer whose list items read like tool calls: each row keeps
// the Markdown styles it was rendered with, never the tool header's.
TEST(WrapRowsTest, AnAnswersListKeepsItsMarkdownStyles) {
  const BlockRenderContext ctx = wrapCtx();
  auto block = NewMainACPTurnBlock("s1");
  block->ReplaceFinalStreamChunk(SubagentEventKind::Narrative,
                                 "Steps:\n\n- Ran **the build** with `make -j4` twice\n"
                                 "- Read the **whole** log `build.log` again");
  block->SetStatus("completed", "", "", Time{});
  // Markdown list items render with "• " bullets, like tool headers, but their rows are not
  // flagged ToolHeader.
  const std::vector<RenderedRow> rows = block->Render(ctx);
  const viewportWrappedLines got = wrapRenderedRowsForViewport(kBlockMainACPTurn, rows, 80, ctx);
  int items = 0;
  for (std::size_t i = 0; i < got.plain.size(); ++i) {
    if (!got.plain[i].starts_with("• ")) continue;
    ++items;
    // Comparing by index assumes each rendered row before this one stays a single line at 80
    // columns.
    EXPECT_EQ(got.styled[i], rows[i].Styled) << got.plain[i];
    EXPECT_NE(got.styled[i], styleACPTranscriptHeader(base::TrimSpace(got.plain[i]), ctx));
    EXPECT_EQ(got.plain[i].find('*'), std::string::npos) << "bold drawn as bold";
    EXPECT_EQ(got.plain[i].find('`'), std::string::npos) << "code drawn as code";
  }
  EXPECT_EQ(items, 2) << base::Join(got.plain, "\n");
}

TEST(WrapRowsTest, StyledAndPlainLineCountsAlwaysMatch) {
  const BlockRenderContext ctx = wrapCtx();
  // Pieces mix escapes, wide and accented characters, line breaks, tabs and header-like prefixes
  // so random rows reach every branch.
  const std::vector<std::string> pieces = {
      "word",     " ",    "  ", "\x1b[1m",    "\x1b[0m", "\x1b[38;2;10;20;30m",
      "界",       "é",    "\n", "•",          "• Ran ",  "• Read ",
      "▸ SPAWN ", "\r\n", "x",  "longerword", "\t"};
  const char* kinds[] = {kBlockTranscript, kBlockMainACPTurn, kBlockParticipantTurn,
                         kBlockSubagent};
  // A fixed seed makes every run the same, so a failing iteration number can be replayed.
  std::mt19937 rng(20261214);
  for (int iter = 0; iter < 400; ++iter) {
    std::vector<RenderedRow> rows;
    const int nrows = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < nrows; ++r) {
      std::string styled;
      const int n = static_cast<int>(rng() % 12);
      for (int i = 0; i < n; ++i) styled += pieces[rng() % pieces.size()];
      // PreWrapped, ToolHeader and Plain are each set at random, so header rows with and without a
      // plain source are covered.
      RenderedRow rr = row(styled, "k" + std::to_string(r), rng() % 2 == 0);
      rr.ToolHeader = rng() % 2 == 0;
      if (rng() % 3 == 0) rr.Plain = base::term::Strip(styled);
      rows.push_back(rr);
    }
    const int width = 1 + static_cast<int>(rng() % 30);
    const char* kind = kinds[rng() % 4];
    const viewportWrappedLines got = wrapRenderedRowsForViewport(kind, rows, width, ctx);
    ASSERT_EQ(got.styled.size(), got.plain.size()) << "iteration " << iter;
    ASSERT_EQ(got.tokens.size(), got.plain.size()) << "iteration " << iter;
    // Every row yields at least one line, even when empty.
    ASSERT_GE(got.plain.size(), rows.size()) << "iteration " << iter;
    for (std::size_t i = 0; i < got.plain.size(); ++i) {
      // A wide cluster at width 1 stands alone on its line.
      EXPECT_LE(base::term::Width(got.plain[i]), std::max(width, 2))
          << "iteration " << iter << " line " << i << ": " << got.plain[i];
    }
  }
}

TEST(TranscriptHeaderWrapTest, SplitsPrefixAndDetail) {
  // Cases cover trailing blanks trimmed from the detail, a second space kept in it, an action with
  // no detail, an empty action, a hyphen bullet and a bare bullet.
  const struct {
    const char* text;
    bool ok;
    const char* prefix;
    const char* detail;
  } cases[] = {
      {"• Ran ls -la  ", true, "• Ran ", "ls -la"},
      {"• Read  a", true, "• Read ", " a"},
      {"• Ran", false, "", ""},
      {"•  x", false, "", ""},
      {"- Ran ls", false, "", ""},
      {"•", false, "", ""},
  };
  for (const auto& c : cases) {
    const transcriptHeaderParts got = splitACPTranscriptHeaderPrefix(c.text);
    EXPECT_EQ(got.ok, c.ok) << c.text;
    EXPECT_EQ(got.prefix, c.prefix) << c.text;
    EXPECT_EQ(got.detail, c.detail) << c.text;
  }
  EXPECT_FALSE(wrapACPTranscriptHeaderForViewport("• Ran    ", 20, wrapCtx()).ok)
      << "a blank detail declines";
  // Widths 8 and 9 bracket the room check: the 7-column "• Read " prefix needs two more columns.
  EXPECT_FALSE(wrapACPTranscriptHeaderForViewport("• Read a b", 8, wrapCtx()).ok)
      << "no room beside the prefix declines";
  EXPECT_TRUE(wrapACPTranscriptHeaderForViewport("• Read a b", 9, wrapCtx()).ok);
}

TEST(TranscriptHeaderWrapTest, RailOnlyForCommandsAndSpawns) {
  // Matching ignores case and surrounding spaces; an empty action takes no rail.
  const struct {
    const char* action;
    bool rail;
  } cases[] = {{"Ran", true}, {" ran ", true}, {"SPAWNED", true}, {"Read", false}, {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(acpTranscriptHeaderUsesRailContinuation(c.action), c.rail) << c.action;
  }
}

TEST(TranscriptHeaderWrapTest, ContinuationStyles) {
  const BlockRenderContext ctx = wrapCtx();
  const tuikit::Theme& theme = ctx.Theme;
  const std::string muted = tuikit::quietStyle(theme, theme.MutedText).Render("  │ ");
  // Cases cover a rail with shell styling, a blank indent with tool-argument styling, a line
  // lacking its continuation and an empty continuation; the last two are drawn whole as secondary
  // text.
  const struct {
    const char* action;
    const char* continuation;
    const char* line;
    std::string want;
  } cases[] = {
      {"Ran", "  │ ", "  │ git status", muted + styleShellCommandText("git status", ctx)},
      {"Read", "       ", "       b.go",
       tuikit::quietStyle(theme, theme.MutedText).Render("       ") +
           theme.Tokens().ToolArgs.Render("b.go")},
      {"Ran", "  │ ", "no rail here",
       tuikit::quietStyle(theme, theme.SecondaryText).Render("no rail here")},
      {"Ran", "", "x", tuikit::quietStyle(theme, theme.SecondaryText).Render("x")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(styleACPTranscriptHeaderContinuation(c.action, c.continuation, c.line, ctx), c.want)
        << c.line;
  }
}

TEST(AdaptHistoryLineTest, OnlySpawnLinesAreShortened) {
  const tuikit::Theme theme = darkTheme();
  const std::string prompt(200, 'p');
  // The second line trims to "▸ SPAWN" without its trailing space and is left alone; at width 10
  // the prompt still gets 16 columns: six characters, six dots and four.
  const struct {
    std::string line;
    int width;
    std::string wantPlain;
  } cases[] = {
      {"plain text " + prompt, 60, "plain text " + prompt},
      {"▸ SPAWN    ", 60, "▸ SPAWN    "},
      {"▸ SPAWN short", 60, "▸ SPAWN short"},
      // Narrow windows still give the prompt 16 columns.
      {"▸ SPAWN " + prompt, 10, "▸ SPAWN " + std::string(6, 'p') + "......" + std::string(4, 'p')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::term::Strip(adaptHistoryLineForViewport(c.line, c.width, theme)), c.wantPlain)
        << c.line.substr(0, 20) << " at " << c.width;
  }
  // A short prompt is not cut, so the result is just the line coloured as a tool line.
  EXPECT_EQ(adaptHistoryLineForViewport("▸ SPAWN short", 60, theme),
            tuikit::ColorizeLogLine("▸ SPAWN short", tuikit::LineStyleTool, theme));
}

// Eight reserved slots hold the three lines, so the data pointer must not change; only spaces are
// trimmed, so the tab stays.
TEST(DerivePlainLinesTest, StripsAndReusesRoomyStorage) {
  Lines dest;
  dest.reserve(8);
  const std::string* data = dest.data();
  deriveViewportPlainLines(dest, {"\x1b[1mab  \x1b[0m", "c\t ", ""});
  EXPECT_EQ(dest, (Lines{"ab", "c\t", ""}));
  EXPECT_EQ(dest.data(), data);
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
