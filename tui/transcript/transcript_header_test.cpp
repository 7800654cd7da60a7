/*
 * Checks header styling and the option presets through the TurnRowsTest fixture, which supplies
 * theme(), tokens(), ctx_ and expectLooks. Table-driven cases pair a header text either with
 * substrings and the style each must be drawn in, or with the text left once styling is stripped,
 * so a spacing or colour change fails one case. The last tests check that a header row carries its
 * block id and click token, and that each option preset sets only its own flags and callback.
 */
#include "tui/transcript/transcript_header.h"

#include <gtest/gtest.h>

#include <string>

#include "base/term/text/text.h"
#include "tui/transcript/shell_style.h"
#include "tui/transcript/turn_rows_test_util.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::term::Style;

class TranscriptHeaderTest : public TurnRowsTest {};

// Each needle is checked only for its own style, so a case need not list every part of the header.
TEST_F(TranscriptHeaderTest, HeaderStyling) {
  const Style focus = tuikit::fgStyle(theme().Focus).Bold();
  const Style success = tuikit::fgStyle(theme().Success).Bold();
  const Style error = tuikit::fgStyle(theme().Error).Bold();
  const Style bullet = tokens().ToolIcon.Bold();
  // "• Failed READ x" shows that case-folding the action leaves the detail's case alone, and "•
  // Spawned : no name" shows that an empty agent name turns the whole detail into arguments.
  const struct {
    const char* text;
    std::vector<std::pair<const char*, Style>> looks;
  } cases[] = {
      {"• Patched src/a.go",
       {{"•", bullet}, {"Patched", success}, {"src/a.go", tokens().ToolArgs}}},
      {"• Failed READ x", {{"Failed", error}, {"READ x", tokens().ToolArgs}}},
      {"• Interrupted", {{"Interrupted", error}}},
      {"• Fetched https://x", {{"Fetched", tokens().ToolName}, {"https://x", tokens().ToolArgs}}},
      {"  • Explored  ", {{"•", bullet}, {"Explored", focus}}},
      {"• Updated Plan", {{"Updated", success}, {"Plan", tokens().ToolArgs}}},
      {"• Ran git -C /tmp status",
       {{"Ran", focus},
        {"git", shellTokenStyle(shellTokenClass::Command, ctx_)},
        {"-C", shellTokenStyle(shellTokenClass::Option, ctx_)},
        {"/tmp", shellTokenStyle(shellTokenClass::Path, ctx_)}}},
      {"• Spawned reviewer: check the diff",
       {{"Spawned", focus},
        {"reviewer", tuikit::fgStyle(theme().Focus).Bold()},
        {": check the diff", tokens().ToolArgs}}},
      {"• Spawned helper fix tests",
       {{"helper", tuikit::fgStyle(theme().Focus).Bold()}, {" fix tests", tokens().ToolArgs}}},
      {"• Spawned : no name", {{": no name", tokens().ToolArgs}}},
      // Without "• " the whole text is the icon's.
      {"•Ran ls", {{"•Ran ls", tokens().ToolIcon}}},
      {"Explored", {{"Explored", tokens().ToolIcon}}},
  };
  // Every listed needle of every case is checked against that case's styled output.
  for (const auto& c : cases) {
    const std::string styled = styleACPTranscriptHeader(c.text, ctx_);
    for (const auto& [needle, style] : c.looks) expectLooks(styled, needle, style);
  }
}

// Stripped output shows the spacing rules: the header is trimmed with one space after the lead and
// after the action, while text inside the detail, and any text without "• ", is kept as given.
TEST_F(TranscriptHeaderTest, HeaderText) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"• Spawned", "• Spawned"},
      // The detail keeps its spacing after the first cut.
      {"  •   Ran   ls -la ", "• Ran   ls -la"},
      {"• Spawned  a:b", "• Spawned a:b"},
      {"plain  text ", "plain  text "},
  };
  for (const auto& c : cases) {
    // Streaming the input text names the failing case.
    EXPECT_EQ(base::term::Strip(styleACPTranscriptHeader(c.text, ctx_)), c.shown) << c.text;
  }
}

// Actions are trimmed and case-folded before matching, and an empty action gets ToolName.
TEST_F(TranscriptHeaderTest, ActionStyles) {
  const Style focus = tuikit::fgStyle(theme().Focus).Bold();
  const Style success = tuikit::fgStyle(theme().Success).Bold();
  const Style error = tuikit::fgStyle(theme().Error).Bold();
  const struct {
    const char* action;
    Style want;
  } cases[] = {
      {"ran", focus},          {" READ ", focus},      {"Tasks", focus},
      {"cancel", focus},       {"spawned", focus},     {"Explored", focus},
      {"Wrote", success},      {"PATCHED", success},   {"updated", success},
      {"failed", error},       {"Interrupted", error}, {"Fetched", tokens().ToolName},
      {"", tokens().ToolName},
  };
  for (const auto& c : cases) {
    // Each style is rendered on the same sample word and compared through expectLooks.
    expectLooks(toolActionStyle(c.action, ctx_).Render("word"), "word", c.want);
  }
}

TEST_F(TranscriptHeaderTest, HeaderRowCarriesBlockAndToken) {
  // Width 3 is narrower than the text, yet Plain and the stripped Styled hold it whole, because
  // the header row is never wrapped here.
  const RenderedRow row =
      renderACPTranscriptHeaderRow("b7", "• Explored", 3, "acp_exploration_stage:r1", ctx_);
  EXPECT_EQ(row.Plain, "• Explored");
  EXPECT_EQ(base::term::Strip(row.Styled), "• Explored");
  EXPECT_EQ(row.BlockID, "b7");
  EXPECT_EQ(row.ClickToken, "acp_exploration_stage:r1");
  // PreWrapped false leaves wrapping to the viewport.
  EXPECT_FALSE(row.PreWrapped);
}

TEST_F(TranscriptHeaderTest, CallersOptions) {
  const acpTranscriptRenderOptions turn = turnBlockRenderOptions();
  EXPECT_EQ(turn.EmptyText, "");
  EXPECT_TRUE(turn.ParticipantPlaceholder && turn.MutedPlaceholder &&
              turn.HideWaitingApprovalStatus && turn.HideCompletedStatus &&
              turn.ToolLifecycleLayout);

  // drawn counts calls, proving the stored callback is the one passed in.
  int drawn = 0;
  const acpTranscriptRenderOptions panel =
      subagentPanelRenderOptions([&drawn](const toolPanelRenderRequest&) {
        ++drawn;
        return std::vector<RenderedRow>{};
      });
  EXPECT_EQ(panel.EmptyText, "waiting for subagent output");
  EXPECT_TRUE(panel.HideCompletedStatus);
  EXPECT_FALSE(panel.ParticipantPlaceholder || panel.MutedPlaceholder ||
               panel.HideWaitingApprovalStatus || panel.ToolLifecycleLayout);
  // The panel has no expansion or scroll callbacks; an empty std::function converts to false.
  EXPECT_FALSE(panel.ToolPanelExpanded || panel.ToolPanelFullOutput || panel.ExplorationExpanded ||
               panel.ToolPanelScrollState || panel.ReasoningExpanded);
  ASSERT_TRUE(panel.RenderToolPanelRows);
  // A default request is enough, since the stored callback ignores it.
  panel.RenderToolPanelRows({});
  EXPECT_EQ(drawn, 1);
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
