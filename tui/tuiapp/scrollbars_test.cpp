/*
 * Exercises the model's scrollbars: the rule that maps a pointer row to a scroll offset,
 * hit-testing and dragging of the viewport's scrollbar column and of sub-agent panels' scrollbars,
 * and the timer that keeps a touched scrollbar drawn for 900 ms. Most tests build a Fixture model,
 * fill its transcript with numbered lines through showScrolled, and drive it with synthetic
 * left-button mouse messages and test-access helpers. A drag always starts with beginScrollbarDrag
 * on a press, is moved by updateScrollbarDrag and stops at endScrollbarDrag. The visibility tests
 * advance the harness clock so the single pending tick fires. The last test checks that each
 * overlay opener makes HasActiveOverlay true.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tui/program/timers.h"
#include "tui/transcript/subagent_panel.h"
#include "tui/tuiapp/frame_test_access.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"
#include "tui/tuiapp/mouse_test_access.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::term::MouseAction;
using base::term::MouseButton;
using base::term::MouseMsg;
using modeltest::Fixture;
using std::chrono::milliseconds;

// A left-button press at cell (x, y), the message that starts a scrollbar drag.
MouseMsg press(int x, int y) {
  return MouseMsg{x, y, MouseButton::kLeft, MouseAction::kPress};
}

// Distinct numbered lines, so any count above the viewport height gives something to scroll.
std::vector<std::string> scrollLines(int n) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

// With 10 rows over 100 lines the largest offset is 100 − 10 = 90, which the drag cases below rely
// on.
void showScrolled(Model& m, int rows, int lines) {
  ModelTestAccess::viewport(m).SetHeight(rows);
  ModelTestAccess::setTranscript(m, scrollLines(lines));
}

// The cases fit offset = position × maxOffset ÷ (track − 1), rounded half away from zero: 3 of a
// 10-cell track over 90 gives 3 × 90 ÷ 9 = 30, and 1 of 3 over 1 gives 0.5, rounded to 1. A track
// of one cell or none jumps to maxOffset, and maxOffset 0 always gives 0.
TEST(ScrollbarOffsetTest, ThePointerRowMapsOntoTheOffsets) {
  struct Case {
    int position, track, maxOffset, want;
  };
  const std::vector<Case> cases = {
      {3, 10, 90, 30}, {5, 10, 90, 50}, {1, 10, 90, 10},
      {0, 10, 90, 0},  {9, 10, 90, 90}, {1, 3, 1, 1},  // 0.5 rounds away from zero
      {0, 1, 7, 7},    {0, 0, 7, 7},    {4, 10, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scrollbarOffsetForPosition(c.position, c.track, c.maxOffset), c.want)
        << c.position << " of " << c.track << " over " << c.maxOffset;
  }
}

// The pointer row is clamped into the panel's 12 shown rows: the last row or below gives the
// largest offset, 40 − 12 = 28, and turns follow-tail on; the top row or above gives 0 and turns
// it off. The return value reports whether offset or follow changed, so a row that lands where the
// panel already is gives false.
TEST(ScrollbarOffsetTest, APanelPointerSetsOffsetAndFollowTail) {
  struct Case {
    int row;
    int startOffset;
    bool startFollow;
    bool changed;
    int offset;
    bool follow;
  };
  // 12 rows shown of 40: the largest offset is 28.
  const std::vector<Case> cases = {
      {11, 0, false, true, 28, true},  {0, 28, true, true, 0, false},
      {-6, 10, false, true, 0, false}, {60, 0, false, true, 28, true},
      {11, 28, true, false, 28, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << c.row);
    int offset = c.startOffset;
    bool follow = c.startFollow;
    // Arguments are the offset and follow flags to update, the panel's total lines, its shown
    // lines and the pointer row within it.
    EXPECT_EQ(setPanelScrollFromPointer(&offset, &follow, 40, 12, c.row), c.changed);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(follow, c.follow);
  }
  // A panel showing all 12 of its 12 lines has nothing to scroll: the call reports no change and
  // leaves the offset alone.
  int offset = 3;
  bool follow = false;
  EXPECT_FALSE(setPanelScrollFromPointer(&offset, &follow, 12, 12, 5));
  EXPECT_EQ(offset, 3);
}

// A hit needs all three: the pointer on the scrollbar column, a terminal at least 48 columns wide,
// and content taller than the viewport.
TEST(ViewportScrollbarTest, ItIsHitOnlyInItsColumnWhenThereIsSomethingToScroll) {
  struct Case {
    std::string name;
    int width, rows, lines, dx;
    bool hit;
  };
  const std::vector<Case> cases = {
      {"its column", 80, 10, 100, 0, true},
      {"the content's last column", 80, 10, 100, -1, false},
      {"past it", 80, 10, 100, 1, false},
      {"under 48 columns", 47, 10, 100, 0, false},
      {"48 columns", 48, 10, 100, 0, true},
      {"content no taller than the viewport", 80, 10, 10, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dark theme, a terminal of c.width columns and 24 rows.
    Fixture f(modeltest::baseConfig(), {{"NUVREL_THEME", "dark"}}, c.width, 24);
    Model& m = *f.model;
    showScrolled(m, c.rows, c.lines);
    // The scrollbar column sits two past the viewport's width; dx moves one cell off it on either
    // side.
    const int x = m.viewport().width() + 2 + c.dx;
    const std::optional<scrollbarHitTarget> target = m.scrollbarTargetAtMouse(x, 4);
    ASSERT_EQ(target.has_value(), c.hit);
    if (target) {
      EXPECT_EQ(target->kind, scrollbarTargetKind::kViewport);
    }
    // Whether a press starts a drag must agree with the hit test for every case.
    EXPECT_EQ(m.beginScrollbarDrag(press(x, 4)).first, c.hit);
  }
}

// The press at row 0 starts the drag and the motion decides the offset, with the same mapping as
// above: row 3 of a 10-row track over 90 gives 30. A top trim shifts the pointer, so row 1 under a
// trim of 2 maps like row 3. The follow state reads 0 whenever the drag lands on the largest
// offset and 1 otherwise.
TEST(ViewportScrollbarTest, DraggingMapsThePointerToTheOffset) {
  struct Case {
    std::string name;
    int rows, lines, trim, y, offset, follow;
  };
  const std::vector<Case> cases = {
      {"top cell", 10, 100, 0, 0, 0, 1},
      {"row 3", 10, 100, 0, 3, 30, 1},
      {"row 5", 10, 100, 0, 5, 50, 1},
      {"row 1", 10, 100, 0, 1, 10, 1},
      {"row 1 under a top trim of 2", 10, 100, 2, 1, 30, 1},
      {"above the viewport", 10, 100, 0, -4, 0, 1},
      {"below the viewport", 10, 100, 0, 40, 90, 0},
      {"middle of 3 rows over 4 lines", 3, 4, 0, 1, 1, 0},
      {"a viewport of one row", 1, 5, 0, 0, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Model& m = *f.model;
    showScrolled(m, c.rows, c.lines);
    // Start from the middle so that every case moves.
    ModelTestAccess::viewport(m).SetYOffset(1);
    // The trim is set after the content so the press below already sees it.
    MouseTestAccess::setTopTrim(m, c.trim);
    const int x = m.viewport().width() + 2;
    ASSERT_TRUE(m.beginScrollbarDrag(press(x, 0)).first);
    m.updateScrollbarDrag(MouseMsg{x, c.y, MouseButton::kLeft, MouseAction::kMotion});
    EXPECT_EQ(m.viewport().YOffset(), c.offset);
    EXPECT_EQ(MouseTestAccess::followState(m), c.follow);
    // The mouse-side follow state and the model's own must agree.
    EXPECT_EQ(m.viewportFollowState(), c.follow);
  }
}

// A press at row 0 scrolls to the top; dragging to the last row returns to the tail, where a
// running spinner needs its tick scheduled again.
TEST(ViewportScrollbarTest, ReturningToTheTailResumesTheRunningAnimation) {
  Fixture f;
  Model& m = *f.model;
  showScrolled(m, 10, 100);
  const int x = m.viewport().width() + 2;
  ASSERT_TRUE(m.beginScrollbarDrag(press(x, 0)).first);
  EXPECT_EQ(m.viewport().YOffset(), 0);
  EXPECT_EQ(m.viewportFollowState(), 1);
  // The spinner is marked running only after the press, so the tick checked below comes from
  // reaching the tail.
  MouseTestAccess::setRunningIdleSpinner(m);
  m.updateScrollbarDrag(MouseMsg{x, 9, MouseButton::kLeft, MouseAction::kMotion});
  EXPECT_EQ(m.viewport().YOffset(), 90);
  EXPECT_EQ(m.viewportFollowState(), 0);
  EXPECT_TRUE(MouseTestAccess::spinnerTickScheduled(m));

  // After the drag ends, a motion no longer applies: the offset set to 10 stays put.
  m.endScrollbarDrag();
  EXPECT_FALSE(m.scrollbarDrag().active);
  ModelTestAccess::viewport(m).SetYOffset(10);
  EXPECT_FALSE(m.applyScrollbarDrag(MouseMsg{x, 0, MouseButton::kLeft, MouseAction::kMotion}));
  EXPECT_EQ(m.viewport().YOffset(), 10);
}

TEST(ScrollbarVisibilityTest, TouchesKeepOneTickThatReArmsForTheRest) {
  Fixture f;
  Model& m = *f.model;
  const base::Time start = f.harness.clock().Now();
  // Run executes the command the first touch returns, arming the one tick.
  f.harness.Run(m.touchViewportScrollbar());
  EXPECT_TRUE(m.scrollbarTickScheduled());
  f.harness.Advance(milliseconds(500));
  // A second touch moves the hide time; the pending tick is not doubled.
  EXPECT_FALSE(m.touchViewportScrollbar());
  // Touched again at 500 ms, plus 900 ms of visibility, gives 1400 ms after the start.
  EXPECT_EQ(MouseTestAccess::viewportScrollbarUntil(m), start.Add(milliseconds(1400)));
  EXPECT_EQ(m.nextScrollbarVisibilityDelay(f.harness.clock().Now()), milliseconds(900));
  // The first tick fires at 900 ms and re-arms for the remaining 500 ms.
  f.harness.Advance(milliseconds(400));
  EXPECT_TRUE(m.scrollbarTickScheduled());
  EXPECT_EQ(m.nextScrollbarVisibilityDelay(f.harness.clock().Now()), milliseconds(500));
  f.harness.Advance(milliseconds(500));
  // At 1400 ms the hide time has passed: no tick remains and no delay is reported.
  EXPECT_FALSE(m.scrollbarTickScheduled());
  EXPECT_FALSE(m.nextScrollbarVisibilityDelay(f.harness.clock().Now()).has_value());
}

TEST(ScrollbarVisibilityTest, TheViewportScrollbarIsDrawnUntilItsTickHidesIt) {
  Fixture f;
  Model& m = *f.model;
  showScrolled(m, 10, 100);
  // Captured before any touch, so it is the rendering without a scrollbar.
  const std::string hidden = m.renderViewportView();
  f.harness.Run(m.touchViewportScrollbar());
  EXPECT_NE(m.renderViewportView(), hidden);
  f.harness.Advance(milliseconds(899));
  EXPECT_NE(m.renderViewportView(), hidden);
  // The 900th millisecond hides it, and no tick is left behind.
  f.harness.Advance(milliseconds(1));
  EXPECT_EQ(m.renderViewportView(), hidden);
  EXPECT_FALSE(m.scrollbarTickScheduled());
}

// A hide time at or before now yields no delay and arms no tick; one only 10 µs ahead still yields
// a whole millisecond.
TEST(ScrollbarVisibilityTest, PassedTimesAreIgnored) {
  Fixture f;
  Model& m = *f.model;
  const base::Time now = f.harness.clock().Now();
  MouseTestAccess::setViewportScrollbarUntil(m, now.Add(-milliseconds(5)));
  EXPECT_FALSE(m.nextScrollbarVisibilityDelay(now).has_value());
  EXPECT_FALSE(m.ensureScrollbarTick());
  EXPECT_FALSE(m.scrollbarTickScheduled());
  MouseTestAccess::setViewportScrollbarUntil(m, now);
  EXPECT_FALSE(m.nextScrollbarVisibilityDelay(now).has_value());
  // Just ahead: at least 1 ms.
  MouseTestAccess::setViewportScrollbarUntil(m, now.Add(std::chrono::microseconds(10)));
  EXPECT_EQ(m.nextScrollbarVisibilityDelay(now), milliseconds(1));
}

// A sub-agent panel with more lines than it shows, in a tall viewport.
struct PanelFixture {
  // Builds an expanded panel of 3 visible lines holding 12 narrative steps, so its content is
  // taller than what it shows, then records the first and last viewport lines drawn for its block.
  PanelFixture() {
    panel = NewSubagentPanelBlock("sp1", "at", "worker", "call-1");
    panel->Expanded = true;
    panel->VisibleLines = 3;
    for (int i = 0; i < 12; ++i) {
      panel->AppendStreamChunk(SubagentEventKind::Narrative,
                               "step " + std::to_string(i) + " done\n\n");
    }
    ModelTestAccess::viewport(m()).SetHeight(20);
    MouseTestAccess::addPanel(m(), panel);
    // first and last stay −1 when no viewport line belongs to the panel, which the tests assert
    // against.
    const auto ids = viewportLineBlockIDs(m().viewportLines());
    for (int i = 0; i < static_cast<int>(ids.size()); ++i) {
      if (ids[static_cast<std::size_t>(i)] == panel->BlockID()) {
        if (first < 0) first = i;
        last = i;
      }
    }
  }
  Model& m() { return *f.model; }
  // Display width of a viewport line's plain text, used to place the pointer relative to the
  // line's end.
  int widthOf(int line) {
    return base::term::Width(
        m().viewportLines().viewportPlainLines[static_cast<std::size_t>(line)]);
  }
  Fixture f;
  std::shared_ptr<SubagentPanelBlock> panel;
  // Indexes into the viewport's lines, not screen rows: subtract viewportVisibleOffset to get a
  // row.
  int first = -1, last = -1;
};

TEST(PanelScrollbarTest, ItsLastColumnsStartADragAndAnyColumnHovers) {
  PanelFixture p;
  Model& m = p.m();
  ASSERT_GE(p.first, 0) << "the panel drew no lines";
  const BlockRenderContext ctx = m.blockRenderContext(m.viewport().width());
  ASSERT_LT(p.panel->previewLines(), p.panel->scrollableLineCount(ctx));
  // The panel's second line, turned into a screen row.
  const int y = p.first + 1 - m.viewportVisibleOffset();
  const int w = p.widthOf(p.first + 1);
  // Wider than 8 so every probe below stays on the line.
  ASSERT_GT(w, 8);

  const std::optional<scrollbarHitTarget> grab = m.scrollbarTargetAtMouse(w + 1, y);
  ASSERT_TRUE(grab.has_value());
  EXPECT_EQ(grab->kind, scrollbarTargetKind::kPanel);
  EXPECT_EQ(grab->blockID, p.panel->BlockID());
  EXPECT_EQ(grab->lineStart, p.first - m.viewportVisibleOffset());
  // The hit band is the eight columns from w − 6 through w + 1; w − 7 and w + 2 miss.
  EXPECT_TRUE(m.scrollbarTargetAtMouse(w - 8 + 2, y).has_value());
  EXPECT_FALSE(m.scrollbarTargetAtMouse(w - 8 + 1, y).has_value());
  EXPECT_FALSE(m.scrollbarTargetAtMouse(w + 2, y).has_value());

  // Hovering anywhere on its lines shows its scrollbar for 900 ms.
  const base::Time now = p.f.harness.clock().Now();
  // Hovering at column 3, far from the bar, still counts because any column of the panel's lines
  // hovers.
  EXPECT_TRUE(m.hoverScrollbarAtMouse(MouseMsg{3, y, MouseButton::kNone, MouseAction::kMotion}));
  EXPECT_EQ(p.panel->ScrollbarVisibleUntil, turnEventTime(now.Add(milliseconds(900))));
  EXPECT_EQ(m.nextScrollbarVisibilityDelay(now), milliseconds(900));
}

TEST(PanelScrollbarTest, DraggingScrollsThePanel) {
  PanelFixture p;
  Model& m = p.m();
  ASSERT_GE(p.first, 0);
  const BlockRenderContext ctx = m.blockRenderContext(m.viewport().width());
  // The panel's largest offset: its scrollable lines less those it previews.
  const int maxOffset = p.panel->scrollableLineCount(ctx) - p.panel->previewLines();
  ASSERT_GT(maxOffset, 0);
  const int lineStart = p.first - m.viewportVisibleOffset();
  const int w = p.widthOf(p.first);

  // Pressing the bar at the panel's first row scrolls it to the top and turns follow-tail off.
  ASSERT_TRUE(m.beginScrollbarDrag(press(w + 1, lineStart)).first);
  EXPECT_EQ(p.panel->ScrollOffset, 0);
  EXPECT_FALSE(p.panel->FollowTail);
  // Column 0 shows that x no longer matters once the drag is under way; two rows down maps to the
  // largest offset and turns follow-tail back on.
  m.updateScrollbarDrag(MouseMsg{0, lineStart + 2, MouseButton::kLeft, MouseAction::kMotion});
  EXPECT_EQ(p.panel->ScrollOffset, maxOffset);
  EXPECT_TRUE(p.panel->FollowTail);
  // A drag whose panel went away changes nothing.
  EXPECT_FALSE(m.dragPanelScrollbarTo("gone", lineStart, lineStart));
}

TEST(OverlayStateTest, AnyOpenOverlayCounts) {
  Fixture closed;
  EXPECT_FALSE(closed.model->HasActiveOverlay());
  // Each opener puts the model into one kind of overlay.
  const std::vector<std::pair<std::string, void (*)(Model&)>> openers = {
      {"side question", MouseTestAccess::openBTW},
      {"prompt", MouseTestAccess::openPrompt},
      {"command palette", MouseTestAccess::openPalette},
      {"mention candidates", MouseTestAccess::listMentions},
      {"skill candidates", MouseTestAccess::listSkills},
      {"slash candidates", MouseTestAccess::listSlash},
      {"resume picker", MouseTestAccess::openResume},
      {"slash argument picker", MouseTestAccess::openSlashArg},
  };
  for (const auto& [name, open] : openers) {
    SCOPED_TRACE(name);
    // A fresh fixture per opener, so no overlay from an earlier case is counted.
    Fixture f;
    open(*f.model);
    EXPECT_TRUE(f.model->HasActiveOverlay());
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
