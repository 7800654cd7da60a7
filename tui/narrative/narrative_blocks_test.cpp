/*
 * Tests the narrative blocks and their helpers: role prefixes, fallback rows, which inputs force a
 * new Markdown render, the streaming buffer's hand-off, dividers, turn durations, the centred rule
 * and the rows inside a turn, plus the welcome panel and transcript lines. `Counted` hooks the
 * context's Markdown-render callback, so a test can tell a cache hit (count unchanged) from a
 * fresh render. Each test builds its own blocks and theme, so none depends on another's state.
 */
#include "tui/narrative/narrative_blocks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/term/text/text.h"
#include "tui/blocks/log_blocks.h"
#include "tui/blocks/rows_test_util.h"
#include "tui/tuikit/theme.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::term::Profile;
using namespace std::chrono_literals;

// Every theme here uses a true-colour profile, so styled rows carry colour codes that the
// expectations can compare exactly.
tuikit::Theme themeNamed(const char* name, bool dark) {
  return tuikit::namedTheme(name, Profile::kTrueColor, dark, std::nullopt);
}

// A context that counts Markdown renders.
struct Counted {
  int renders = 0;
  // The callback captures `this`, so a `Counted` must outlive every context it hands out.
  BlockRenderContext ctx(int width, const tuikit::Theme& theme) {
    BlockRenderContext c{.Width = width, .Theme = theme};
    c.ObserveMarkdownRender = [this] { ++renders; };
    return c;
  }
};

// "AssIstant" gives the bare prefix because the assistant check ignores case, and "  reviewer " is
// trimmed to "reviewer" before ": " is added.
TEST(NarrativeBlocksTest, RolePrefixes) {
  const struct {
    const char* actor;
    const char* answer;
    const char* reasoning;
  } cases[] = {
      {"", "* ", "· "},
      {"AssIstant", "* ", "· "},
      {"  reviewer ", "* reviewer: ", "· reviewer: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewAssistantBlock(c.actor)->RolePrefix(), c.answer) << c.actor;
    EXPECT_EQ(NewReasoningBlock(c.actor)->RolePrefix(), c.reasoning) << c.actor;
  }
  EXPECT_EQ(NewAssistantBlock()->Kind(), kBlockAssistant);
  EXPECT_EQ(NewReasoningBlock()->Kind(), kBlockReasoning);
  EXPECT_TRUE(NewAssistantBlock()->Streaming);
}

// "\r\n", a lone "\r" and "\n" each end a line, and trailing empty lines are dropped. A leading
// blank line still takes the first prefix, and an inner one takes the continuation "  ".
TEST(NarrativeBlocksTest, FallbackRows) {
  const tuikit::Theme theme = themeNamed("dark", true);
  const struct {
    const char* name;
    std::string raw;
    std::vector<std::string> want;
  } cases[] = {
      {"line breaks of every kind", "a\r\nb\rc\n\n", {"* a", "  b", "  c"}},
      {"blank", " \n ", {"* "}},
      {"leading and inner blank lines", "\na\n\nb", {"* ", "  a", "  ", "  b"}},
  };
  for (const auto& c : cases) {
    const auto rows =
        renderNarrativeFallbackRows("b9", c.raw, "* ", "  ", tuikit::LineStyleAssistant, theme);
    EXPECT_EQ(plains(rows), c.want) << c.name;
    for (const auto& r : rows) {
      // The whole row, prefix included, is colourised with the block's style, and the rows are
      // left for the viewer to wrap.
      EXPECT_EQ(r.Styled, tuikit::ColorizeLogLine(r.Plain, tuikit::LineStyleAssistant, theme));
      EXPECT_EQ(r.BlockID, "b9");
      EXPECT_FALSE(r.PreWrapped);
    }
  }
}

// A settled blank text gives no Markdown rows, so the fallback produces its single prefix row
// rather than nothing.
TEST(NarrativeBlocksTest, SettledBlankAnswerShowsItsPrefix) {
  auto block = NewAssistantBlock();
  block->Streaming = false;
  block->Raw = "   ";
  Counted counted;
  const tuikit::Theme theme = themeNamed("dark", true);
  const auto rows = block->Render(counted.ctx(40, theme));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Plain, "* ");
  EXPECT_EQ(rows[0].Styled, tuikit::ColorizeLogLine("* ", tuikit::LineStyleAssistant, theme));
}

// Each case renders once at width 40, dark, "* ", assistant, settled, then changes one input. A
// count of 2 means that input is part of the cache key. The line style alone leaves the count at
// 1, so the stored rows come back.
TEST(NarrativeBlocksTest, ReRenderMatrix) {
  const tuikit::Theme dark = themeNamed("dark", true);
  const tuikit::Theme light = themeNamed("light", false);
  const struct {
    const char* name;
    int width;
    const tuikit::Theme* theme;
    const char* prefix;
    tuikit::LineStyle style;
    bool streaming;
    bool renders;
  } cases[] = {
      {"same again", 40, &dark, "* ", tuikit::LineStyleAssistant, false, false},
      {"one column wider", 41, &dark, "* ", tuikit::LineStyleAssistant, false, true},
      {"other theme", 40, &light, "* ", tuikit::LineStyleAssistant, false, true},
      {"other prefix", 40, &dark, "* bob: ", tuikit::LineStyleAssistant, false, true},
      {"streaming form", 40, &dark, "* ", tuikit::LineStyleAssistant, true, true},
      {"line style alone", 40, &dark, "* ", tuikit::LineStyleReasoning, false, false},
  };
  for (const auto& c : cases) {
    // A fresh cache and counter per case keep the counts independent.
    narrativeBlockRenderCache cache;
    Counted counted;
    cache.renderNarrativeRows("b1", "Some **answer**.", "* ", tuikit::LineStyleAssistant, false,
                              counted.ctx(40, dark));
    const auto rows = cache.renderNarrativeRows("b1", "Some **answer**.", c.prefix, c.style,
                                                c.streaming, counted.ctx(c.width, *c.theme));
    EXPECT_EQ(counted.renders, c.renders ? 2 : 1) << c.name;
    EXPECT_FALSE(rows.empty()) << c.name;
  }
}

// The first delta moves Raw's "kept " into the buffer and empties Raw. Renders then grow only when
// a delta bumps the version or the width changes: 1, 2, 3.
TEST(NarrativeBlocksTest, StreamingBuffer) {
  const tuikit::Theme theme = themeNamed("dark", true);
  Counted counted;
  auto block = NewAssistantBlock();
  block->Raw = "kept ";
  appendActiveDelta(*block, "first");
  EXPECT_EQ(block->Raw, "");
  ASSERT_TRUE(block->activeBuffer);
  EXPECT_EQ(block->activeBuffer->Text(), "kept first");

  const auto first = block->Render(counted.ctx(40, theme));
  EXPECT_EQ(plains(first), (std::vector<std::string>{"* kept first"}));
  block->Render(counted.ctx(40, theme));
  EXPECT_EQ(counted.renders, 1);  // same version: the stored rows
  appendActiveDelta(*block, " second");
  EXPECT_EQ(plains(block->Render(counted.ctx(40, theme))),
            (std::vector<std::string>{"* kept first second"}));
  EXPECT_EQ(counted.renders, 2);
  block->Render(counted.ctx(30, theme));
  EXPECT_EQ(counted.renders, 3);

  // A blank final text falls back to the buffer's text, and finalising drops the buffer.
  EXPECT_EQ(finalizeActiveText(*block, "  "), "kept first second");
  EXPECT_FALSE(block->activeBuffer);
  // A delta after finalising starts a new buffer, and a non-blank final text wins over it.
  appendActiveDelta(*block, "x");
  EXPECT_EQ(finalizeActiveText(*block, "final"), "final");
}

// A blank streaming text gives no rows at all, unlike a settled blank answer, which keeps its
// prefix row.
TEST(NarrativeBlocksTest, StreamingEdgeRows) {
  const tuikit::Theme theme = themeNamed("dark", true);
  BlockRenderContext ctx{.Width = 40, .Theme = theme};
  auto blank = NewReasoningBlock();
  appendActiveDelta(*blank, "  \n ");
  EXPECT_TRUE(blank->Render(ctx).empty());

  auto raw_only = NewAssistantBlock();
  raw_only->Raw = "streamed *raw*";
  // An empty buffer beside a non-empty Raw renders Raw in its streaming form.
  raw_only->activeBuffer = std::make_unique<activeNarrativeBuffer>();
  EXPECT_EQ(raw_only->Render(ctx),
            renderNarrativeRows(raw_only->BlockID(), "streamed *raw*", "* ",
                                tuikit::LineStyleAssistant, 40, true, theme));
}

// Widths up to 30 give themselves, 30 to 36 give 30, and wider widths lose six columns up to a cap
// of 68. A width of 0 gives 30.
TEST(NarrativeBlocksTest, WelcomeWidths) {
  const struct {
    int width, panel;
  } cases[] = {{0, 30},  {8, 8},   {12, 12}, {20, 20}, {30, 30}, {36, 30},
               {37, 31}, {60, 54}, {73, 67}, {74, 68}, {200, 68}};
  for (const auto& c : cases) EXPECT_EQ(welcomePanelWidth(c.width), c.panel) << c.width;
  WelcomeBlock card("1.0", "/w", "m");
  const auto rows = card.Render(BlockRenderContext{.Width = 60, .Theme = themeNamed("dark", true)});
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(base::term::Width(rows[0].Plain), 54);
}

// A pre-styled line keeps its escapes in Styled and loses them in Plain, and is not split at width
// 2. A plain line is colourised by its style.
TEST(NarrativeBlocksTest, TranscriptLines) {
  const tuikit::Theme theme = themeNamed("dark", true);
  TranscriptBlock styled("\x1b[1mbold\x1b[0m", tuikit::LineStylePlain, true);
  const auto rows = styled.Render(BlockRenderContext{.Width = 2, .Theme = theme});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Styled, "\x1b[1mbold\x1b[0m");
  EXPECT_EQ(rows[0].Plain, "bold");
  TranscriptBlock plain("error: x", tuikit::LineStyleError);
  EXPECT_EQ(plain.Render(BlockRenderContext{.Width = 40, .Theme = theme})[0].Styled,
            tuikit::ColorizeLogLine("error: x", tuikit::LineStyleError, theme));
}

// A width of 5 is drawn at 12 columns. The label " 1.5s " is trimmed to "1.5s", padded to 6
// columns and centred in 14, which leaves 4 rule characters a side. Text's escapes are stripped
// before centring.
TEST(NarrativeBlocksTest, Dividers) {
  const tuikit::Theme theme = themeNamed("dark", true);
  const struct {
    const char* name;
    const char* label;
    const char* text;
    int width;
    std::string want;
  } cases[] = {
      {"narrow context drawn at 12", "", "", 5, "────────────"},
      {"label", " 1.5s ", "", 14, "──── 1.5s ────"},
      {"styled text when no label", "", "\x1b[2mdone\x1b[0m", 12, "─── done ───"},
  };
  for (const auto& c : cases) {
    auto divider = NewDividerBlock(c.label);
    divider->Text = c.text;
    const auto rows = divider->Render(BlockRenderContext{.Width = c.width, .Theme = theme});
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].Plain, c.want) << c.name;
    EXPECT_TRUE(rows[0].PreWrapped);
    // The styled row is the plain rule redrawn in the quiet hint style, so Text's own styling does
    // not survive.
    EXPECT_EQ(rows[0].Styled, tuikit::quietStyle(theme, theme.HelpHintFg).Render(c.want));
  }
  // The label is trimmed when the block is built.
  EXPECT_EQ(NewDividerBlock("  x ")->Label, "x");
}

// Negative durations clamp to "0s". 999.9ms truncates to "999ms" instead of rounding up to a
// second. 1.25s rounds half to even, giving "1.2s". 59.96s rounds to "60.0s" and stays in the
// seconds form. 61.9s truncates to "1m01s", and minutes never roll over into hours.
TEST(NarrativeBlocksTest, TurnDurations) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},        {-5s, "0s"},       {500ms, "500ms"},   {999900us, "999ms"},
      {1500ms, "1.5s"},   {1250ms, "1.2s"},  {59960ms, "60.0s"}, {90s, "1m30s"},
      {61900ms, "1m01s"}, {3600s, "60m00s"}, {3725s, "62m05s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTurnDuration(c.d), c.want) << c.d.count();
}

TEST(NarrativeBlocksTest, CenteredDivider) {
  const auto rule = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "─";
    return s;
  };
  // Width 20 leaves 14 columns around " abcd ", so 7 a side. Width 9 leaves 3 columns, yet two a
  // side are still drawn, giving 10 columns. A pre-padded label is trimmed before padding. "界"
  // counts as two columns, so width 10 leaves 6 and the rule gets 3 a side.
  const struct {
    int width;
    const char* label;
    std::string want;
  } cases[] = {
      {20, "abcd", rule(7) + " abcd " + rule(7)},
      {9, "abcd", rule(2) + " abcd " + rule(2)},
      {6, "abcd", " abcd "},
      {3, " abcd ", " abcd "},
      {5, "", rule(5)},
      {0, "abcd", ""},
      {10, "界", rule(3) + " 界 " + rule(3)},
  };
  for (const auto& c : cases) EXPECT_EQ(centeredDivider(c.width, c.label), c.want) << c.width;
}

// The style alone picks the turn prefix, and a plain style gets none. A finished tool event
// collapses to a tick, its name and its output on one row.
TEST(NarrativeBlocksTest, TurnRows) {
  const tuikit::Theme theme = themeNamed("dark", true);
  const BlockRenderContext ctx{.Width = 40, .Theme = theme};
  const struct {
    tuikit::LineStyle style;
    const char* first;
  } cases[] = {{tuikit::LineStyleAssistant, "* hi"},
               {tuikit::LineStyleReasoning, "· hi"},
               {tuikit::LineStylePlain, "hi"}};
  for (const auto& c : cases) {
    const auto rows = renderParticipantTurnNarrativeRows("b2", "hi", c.style, 40, false, ctx);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].Plain, c.first);
  }
  const SubagentEvent ev{
      .Kind = SubagentEventKind::Tool, .Name = "READ", .Output = "ok", .Done = true};
  EXPECT_EQ(plains(renderParticipantTurnToolRows("b2", 40, ev, ctx)),
            (std::vector<std::string>{"✓ READ ok"}));
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
