/*
 * Tests the status-row builders through the TurnRowsTest fixture. The fixture supplies the render
 * context ctx_, theme(), and the plains and expectLooks helpers used on the rows. The tests check
 * row contents and the glyph and style chosen for each status. They also check which option sets
 * hide a status row, how review text wraps and which colour it takes, and the placeholder for an
 * empty turn. Table cases pass the status or the text as the failure message.
 */
#include "tui/transcript/status_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/term/text/text.h"
#include "tui/transcript/turn_rows_test_util.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::term::Style;
using Lines = std::vector<std::string>;

class StatusRowsTest : public TurnRowsTest {
 protected:
  // Builds a plan event from entries given as pairs of content and status.
  static SubagentEvent plan(std::vector<planEntryState> entries) {
    return {.Kind = SubagentEventKind::Plan, .PlanEntries = std::move(entries)};
  }
};

TEST_F(StatusRowsTest, PlanRows) {
  // A plan with no entries produces no rows, not even the blank rows or the header.
  EXPECT_TRUE(renderACPPlanRows("b1", 40, plan({}), ctx_).empty());
  const std::vector<RenderedRow> rows = renderACPPlanRows(
      "b1", 40,
      plan({{" read the code ", "completed"}, {"fix it", "in_progress"}, {"test", "pending"}}),
      ctx_);
  // Content is trimmed, only the first entry gets "└", and blank rows frame the list.
  EXPECT_EQ(plains(rows),
            (Lines{"", "• Updated Plan", "  └ ✔ read the code", "    ▸ fix it", "    □ test", ""}));
  // Every row keeps the block ID and the default flags, and stripping the styles from Styled must
  // give Plain.
  for (const RenderedRow& r : rows) {
    EXPECT_EQ(r.BlockID, "b1");
    EXPECT_EQ(r.ClickToken, "");
    EXPECT_FALSE(r.PreWrapped);
    EXPECT_EQ(base::term::Strip(r.Styled), r.Plain);
  }
  // The header must be bold Success, checked on its word "Updated".
  expectLooks(rows[1].Styled, "Updated", tuikit::fgStyle(theme().Success).Bold());
}

TEST_F(StatusRowsTest, PlanGlyphs) {
  const Style note = tuikit::quietStyle(theme(), theme().NoteFg);
  const Style focus = tuikit::fgStyle(theme().Focus).Bold();
  const Style error = tuikit::fgStyle(theme().Error);
  const Style warning = tuikit::fgStyle(theme().Warning);
  const Style muted = tuikit::quietStyle(theme(), theme().MutedText);
  const Style primary = tuikit::fgStyle(theme().TextPrimary);
  const struct {
    const char* status;
    const char* glyph;
    Style glyphStyle, textStyle;
  } cases[] = {
      {"done", "✔", note, note},
      {"DONE", "✔", note, note},
      {"Completed", "✔", note, note},
      // Lower-cased but not trimmed.
      {" done", "□", muted, primary},
      {"in_progress", "▸", focus, focus},
      {"RUNNING", "▸", focus, focus},
      {"failed", "✗", error, error},
      {"blocked", "⊘", warning, warning},
      {"pending", "□", muted, primary},
      {"", "□", muted, primary},
      {"later", "□", muted, primary},
  };
  // Each case has one entry, so it yields four rows with the entry at rows[2]. The branch glyph
  // stays muted whatever the status.
  for (const auto& c : cases) {
    const std::vector<RenderedRow> rows =
        renderACPPlanRows("b1", 40, plan({{"step", c.status}}), ctx_);
    ASSERT_EQ(rows.size(), 4u) << c.status;
    EXPECT_EQ(rows[2].Plain, std::string("  └ ") + c.glyph + " step") << c.status;
    expectLooks(rows[2].Styled, c.glyph, c.glyphStyle);
    expectLooks(rows[2].Styled, "step", c.textStyle);
    expectLooks(rows[2].Styled, "└", muted);
  }
}

// Three option sets are compared. The defaults show every status row. The turn options hide both
// completed and waiting approval, and the panel options hide completed but keep waiting approval.
// Statuses are trimmed and lower-cased. running, initializing, prompting, empty and cancelled
// never produce a row.
TEST_F(StatusRowsTest, StatusRows) {
  const acpTranscriptRenderOptions shown;
  const acpTranscriptRenderOptions turn = turnBlockRenderOptions();
  const acpTranscriptRenderOptions panel = subagentPanelRenderOptions(nullptr);
  const Style warning = tuikit::fgStyle(theme().Warning);
  const struct {
    const char* status;
    const acpTranscriptRenderOptions* opts;
    const char* label;  // nullptr: no row
    Style style;
  } cases[] = {
      {"failed", &turn, "✗ failed", tuikit::fgStyle(theme().Error)},
      {" FAILED ", &panel, "✗ failed", tuikit::fgStyle(theme().Error)},
      {"completed", &shown, "✓ completed", tuikit::quietStyle(theme(), theme().HelpHintFg)},
      {" Completed ", &turn, nullptr, {}},
      {"completed", &panel, nullptr, {}},
      {"timed_out", &turn, "⌛ timed out", warning},
      {"interrupted", &panel, "⊘ interrupted", warning},
      {"waiting_approval", &shown, "waiting approval", warning},
      {"waiting_approval", &panel, "waiting approval", warning},
      {"waiting_approval", &turn, nullptr, {}},
      {"running", &shown, nullptr, {}},
      {"initializing", &shown, nullptr, {}},
      {"prompting", &shown, nullptr, {}},
      {"", &shown, nullptr, {}},
      {"cancelled", &shown, nullptr, {}},
  };
  for (const auto& c : cases) {
    const std::vector<RenderedRow> rows = renderACPStatusRows("b1", c.status, 30, ctx_, *c.opts);
    if (c.label == nullptr) {
      EXPECT_TRUE(rows.empty()) << c.status;
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << c.status;
    EXPECT_EQ(rows[0].Plain, c.label);
    // The styled label is padded to the full 30-column width.
    EXPECT_EQ(base::term::Width(rows[0].Styled), 30) << c.status;
    expectLooks(rows[0].Styled, c.label, c.style);
  }
}

// The review colour follows the status: " DENIED " and failed are Error, and everything else is
// Warning. Blank lines and edge spaces vanish in wrapping. Width 16 splits the long text into
// three rows, and whitespace-only text gives none.
TEST_F(StatusRowsTest, ReviewRows) {
  const Style warning = tuikit::fgStyle(theme().Warning);
  const Style error = tuikit::fgStyle(theme().Error);
  const struct {
    const char* status;
    const char* text;
    int width;
    Lines want;
    Style style;
  } cases[] = {
      {"approved", "auto-review: approved", 40, {"auto-review: approved"}, warning},
      {" DENIED ",
       "review: denied\n\n  reason: writes outside  ",
       40,
       {"review: denied", "reason: writes outside"},
       error},
      {"failed", "review failed", 40, {"review failed"}, error},
      {"timed_out", "review timed out", 40, {"review timed out"}, warning},
      {"", "x", 40, {"x"}, warning},
      {"approved",
       "a reviewer wrote a long reason here",
       16,
       {"a reviewer", "wrote a long", "reason here"},
       warning},
      {"approved", " \n\t ", 40, {}, warning},
  };
  for (const auto& c : cases) {
    const SubagentEvent ev{
        .Kind = SubagentEventKind::Approval, .ApprovalStatus = c.status, .ApprovalText = c.text};
    const std::vector<RenderedRow> rows = renderACPApprovalReviewRows("b1", c.width, ev, ctx_);
    EXPECT_EQ(plains(rows), c.want) << c.text;
    for (const RenderedRow& r : rows) {
      // Every review row is padded to the requested width.
      EXPECT_EQ(base::term::Width(r.Styled), c.width) << c.text;
      expectLooks(r.Styled, r.Plain, c.style);
    }
  }
}

// Empty and " Running " share the waiting line. Statuses with no placeholder, such as completed or
// failed, give an empty string.
TEST_F(StatusRowsTest, EmptyTurnPlaceholder) {
  const struct {
    const char* status;
    const char* want;
  } cases[] = {
      {"", "  · waiting for agent output"},
      {" Running ", "  · waiting for agent output"},
      {"initializing", "  · initializing session"},
      {"WAITING_APPROVAL", "  · waiting approval"},
      {"completed", ""},
      {"failed", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(participantTurnEmptyPlaceholder(c.status), c.want);
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
