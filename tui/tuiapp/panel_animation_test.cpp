// The collapse of inline sub-agent panels: its timing, and the frame tick
// that drives it on the model.

#include "tui/transcript/panel_animation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/stream_subagent_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

using Access = ModelTestAccess;
using std::chrono::milliseconds;
using subagenttest::Fixture;

// A start about 50 years after the zero time. Times in the tests are therefore never zero: a zero
// now would fall back to the system clock, and a zero at or from reads as "not set".
const Time kStart = Time{} + std::chrono::hours(24 * 365 * 50);

// The four collapse fields plus the expanded flag. The duration starts at 180 ms, and every
// advance uses 12 preview lines.
struct collapse {
  Time at{}, from{};
  milliseconds duration{180};
  int visible = 0;
  bool expanded = true;
  inlineCollapseFields fields() { return {&at, &from, &duration, &visible}; }
  bool advance(Time now) { return advanceInlineCollapse(fields(), &expanded, 12, now); }
};

TEST(InlineCollapseTest, ScheduleWaitsForTheDelayAfterTheStart) {
  const struct {
    std::string name;
    milliseconds ranFor;
    milliseconds duration;
    milliseconds wantAt;  // after the start
  } cases[] = {
      {"a short run stays 600 ms after its start", milliseconds(100), milliseconds(180),
       milliseconds(600)},
      {"a long run begins at once", milliseconds(5000), milliseconds(180), milliseconds(5000)},
      {"no duration gets 180 ms", milliseconds(100), milliseconds(0), milliseconds(600)},
      {"a negative duration gets 180 ms", milliseconds(100), milliseconds(-5), milliseconds(600)},
  };
  for (const auto& c : cases) {
    collapse col;
    col.from = kStart;  // a shrinking under way is started over
    col.duration = c.duration;
    scheduleInlineCollapse(col.fields(), kStart, 12, kStart + c.ranFor);
    EXPECT_EQ(col.at, kStart + c.wantAt) << c.name;
    EXPECT_EQ(col.from, Time{}) << c.name;
    EXPECT_EQ(col.duration, milliseconds(180)) << c.name;
    EXPECT_EQ(col.visible, 12) << c.name;
  }
  collapse col;
  // from is null, so nothing is written, and at stays zero.
  scheduleInlineCollapse({&col.at, nullptr, &col.duration, &col.visible}, kStart, 12, kStart);
  EXPECT_EQ(col.at, Time{}) << "a missing field: nothing";
}

TEST(InlineCollapseTest, RowsShrinkEverySixteenMillisecondsAndThePanelCloses) {
  collapse col;
  scheduleInlineCollapse(col.fields(), kStart, 12, kStart);
  EXPECT_FALSE(col.advance(kStart + milliseconds(599))) << "before the delay";
  const Time begin = kStart + milliseconds(600);
  std::vector<int> rows;
  // Twelve ticks 16 ms apart, from 0 to 176 ms. At 16 ms the count is (180-16)*12/180, which
  // rounds up to 11. At 176 ms, 4*12/180 rounds up to 1.
  for (int t = 0; t <= 176; t += 16) {
    col.advance(begin + milliseconds(t));
    rows.push_back(col.visible);
  }
  EXPECT_EQ(rows, (std::vector<int>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_TRUE(col.expanded);
  // At 178 ms the count still rounds up to 1, unchanged, so nothing is reported.
  EXPECT_FALSE(col.advance(begin + milliseconds(178))) << "still one row until the end";
  // 192 ms is past the 180 ms duration: the panel closes and every field is cleared.
  EXPECT_TRUE(col.advance(begin + milliseconds(192)));
  EXPECT_FALSE(col.expanded);
  EXPECT_EQ(col.at, Time{});
  EXPECT_EQ(col.from, Time{});
  EXPECT_EQ(col.visible, 0);
  EXPECT_FALSE(col.advance(begin + milliseconds(208))) << "nothing scheduled any more";
}

TEST(InlineCollapseTest, ATickBetweenTwoStepsChangesNothing) {
  collapse col;
  scheduleInlineCollapse(col.fields(), kStart, 12, kStart);
  const Time begin = kStart + milliseconds(600);
  ASSERT_TRUE(col.advance(begin));
  ASSERT_TRUE(col.advance(begin + milliseconds(16)));
  // 20 ms in gives 160*12/180 = 10.7, which rounds up to 11, the same as at 16 ms.
  EXPECT_FALSE(col.advance(begin + milliseconds(20)));
  EXPECT_EQ(col.visible, 11);
}

TEST(InlineCollapseTest, APanelClosedByOtherMeansDropsItsCollapseQuietly) {
  collapse col;
  scheduleInlineCollapse(col.fields(), kStart, 12, kStart);
  col.expanded = false;
  // A panel that is already closed has its pending collapse cleared, and false is returned because
  // nothing is redrawn.
  EXPECT_FALSE(col.advance(kStart + milliseconds(700)));
  EXPECT_EQ(col.at, Time{});
  EXPECT_EQ(col.visible, 0);
}

TEST(InlineCollapseTest, ABeginningWithoutADurationTakes180Milliseconds) {
  collapse col;
  // at is set by hand with no duration, so the duration is first fixed when the shrink begins.
  col.at = kStart;
  col.duration = milliseconds(0);
  ASSERT_TRUE(col.advance(kStart));
  EXPECT_EQ(col.duration, milliseconds(180));
  EXPECT_EQ(col.visible, 12);
}

// ---------------------------------------------------------------------------
// The tick on the model

struct Collapsing : Fixture {
  // An anchored panel whose sub-agent started now; returns the line's id.
  std::string anchoredPanel() {
    // The tool line comes first and the sub-agent start follows, so the panel has an inline
    // anchor.
    const std::string line = toolLine("▸ SPAWN explore");
    Access::start(model(), startOf("sp", "c1"));
    return line;
  }
  base::term::Cmd tickAt(milliseconds sinceStart) {
    return Access::tick(model(), start.Add(sinceStart));
  }
  // Fixed when the fixture is built, so tickAt offsets are counted from the same moment as the
  // sub-agent's start.
  base::Time start = now();
};

TEST(PanelAnimationTest, TicksRunTheCollapseToItsEndAndThenStop) {
  Collapsing f;
  const std::string line = f.anchoredPanel();
  const auto panel = f.panels().at(0);
  // The run lasts 100 ms, shorter than the delay, so the collapse is due 600 ms after the start.
  f.clock().Advance(milliseconds(100));
  const base::term::Cmd first =
      Access::done(f.model(), SubagentDoneMsg{.SpawnID = "sp", .State = "completed"});
  EXPECT_TRUE(first);
  EXPECT_TRUE(Access::tickScheduled(f.model()));
  EXPECT_EQ(panel->CollapseAt, turnEventTime(f.start) + milliseconds(600));

  // At 300 ms the panel is still waiting, but a tick is returned so the due time is not missed.
  EXPECT_TRUE(f.tickAt(milliseconds(300))) << "waiting still needs ticks";
  EXPECT_EQ(panel->CollapseFrom, Time{});
  EXPECT_EQ(panel->VisibleLines, 12);
  std::vector<int> rows;
  for (int t = 0; t <= 176; t += 16) {
    EXPECT_TRUE(f.tickAt(milliseconds(600 + t)));
    rows.push_back(panel->VisibleLines);
  }
  EXPECT_EQ(rows, (std::vector<int>{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  // While shrinking the panel is still expanded, and its anchor line shows the open marker.
  EXPECT_EQ(f.raw(line), "▾ SPAWN explore");
  // 792 ms is 600 + 192, which is past the duration: the panel closes and no further tick is
  // returned.
  EXPECT_FALSE(f.tickAt(milliseconds(792))) << "closed: no further tick";
  EXPECT_FALSE(Access::tickScheduled(f.model()));
  EXPECT_FALSE(panel->Expanded);
  EXPECT_EQ(f.raw(line), "▸ SPAWN explore");
}

TEST(PanelAnimationTest, AClickWhileShrinkingClosesAtOnceAndTheNextClickPins) {
  Collapsing f;
  const std::string line = f.anchoredPanel();
  const auto panel = f.panels().at(0);
  // A failed status schedules the collapse just as a done message does.
  Access::status(f.model(), SubagentStatusMsg{.SpawnID = "sp", .State = "failed"});
  f.tickAt(milliseconds(600));
  f.tickAt(milliseconds(616));
  ASSERT_EQ(panel->VisibleLines, 11);

  // A click while the panel shrinks closes it at once and clears its collapse.
  Access::toggle(f.model(), Access::panelAt(f.model(), line).get());
  EXPECT_FALSE(panel->Expanded);
  EXPECT_EQ(panel->VisibleLines, 0);
  EXPECT_EQ(f.raw(line), "▸ SPAWN explore");
  EXPECT_FALSE(f.tickAt(milliseconds(632))) << "nothing pending";

  // Opening the panel again after its run pins it open, and a visible count of 0 stands for the
  // full preview.
  Access::toggle(f.model(), Access::panelAt(f.model(), line).get());
  EXPECT_TRUE(panel->Expanded);
  EXPECT_TRUE(panel->PinnedOpenByUser);
  EXPECT_EQ(panel->VisibleLines, 0) << "the full preview";
}

TEST(PanelAnimationTest, NoTickWithoutAPendingCollapse) {
  const struct {
    std::string name;
    bool anchored;
    bool noAnimation;
  } cases[] = {
      {"animations off", true, true},
      {"a panel without an anchor", false, false},
  };
  for (const auto& c : cases) {
    Collapsing f;
    Access::setNoAnimation(f.model(), c.noAnimation);
    if (c.anchored) {
      f.anchoredPanel();
    } else {
      Access::start(f.model(), f.startOf("sp", "c1"));
    }
    Access::done(f.model(), SubagentDoneMsg{.SpawnID = "sp", .State = "completed"});
    EXPECT_FALSE(Access::tickScheduled(f.model())) << c.name;
    EXPECT_FALSE(f.tickAt(milliseconds(600))) << c.name;
  }
}

TEST(PanelAnimationTest, OneTickInFlightAtATime) {
  Collapsing f;
  f.anchoredPanel();
  EXPECT_TRUE(Access::done(f.model(), SubagentDoneMsg{.SpawnID = "sp", .State = "completed"}));
  // The second message schedules again while the first tick is still in flight.
  Access::status(f.model(), SubagentStatusMsg{.SpawnID = "sp", .State = "completed"});
  EXPECT_TRUE(Access::tickScheduled(f.model()));
  EXPECT_EQ(Access::startTick(f.model()), nullptr) << "no second tick while one is in flight";
}

TEST(PanelAnimationTest, RoutedMessagesAndTicksShrinkThePanelOnScreen) {
  Collapsing f;
  const std::string line = f.toolLine("▸ SPAWN explore");
  auto send = [&](base::term::Msg msg) {
    f.f.harness.Send(std::move(msg));
    f.f.harness.TakeCommands();
  };
  send(SubagentStartMsg{.SpawnID = "sp", .Agent = "explorer", .CallID = "c1"});
  // Twenty tool events give the panel more lines than the 12-line preview, so its shrinking shows
  // on screen.
  for (int i = 0; i < 20; ++i) {
    TranscriptEvent ev = subagenttest::subagentEvent(kTranscriptTool, "sp");
    ev.ToolCallID = "t" + std::to_string(i);
    ev.ToolName = "READ";
    ev.ToolArgs = "file" + std::to_string(i) + ".go";
    send(TranscriptEventsMsg{{ev}});
  }
  send(SubagentStatusMsg{.SpawnID = "sp", .State = "failed"});
  const auto panel = f.panels().at(0);
  // The rows the viewport shows for the panel, after the ticks up to `t`.
  auto shownAfter = [&](milliseconds t) {
    // Each call sends one tick at the given offset. Rows follow the elapsed time, not the number
    // of ticks.
    send(frameTickMsg{.at = f.start.Add(t), .kind = kFramePanelAnimation});
    const auto ids = viewportLineBlockIDs(f.model().viewportLines());
    return std::count(ids.begin(), ids.end(), panel->BlockID());
  };
  const auto full = shownAfter(milliseconds(600));
  ASSERT_EQ(panel->VisibleLines, 12);
  // 96 ms in gives 84*12/180 = 5.6, which rounds up to 6 rows, so the panel appears shorter in the
  // viewport.
  const auto shrunk = shownAfter(milliseconds(600 + 96));
  EXPECT_EQ(panel->VisibleLines, 6);
  EXPECT_LT(shrunk, full) << "the viewport shows the smaller panel";
  // At 192 ms the panel is closed and has no rows left in the viewport. Only its anchor line
  // remains, showing the closed marker.
  EXPECT_EQ(shownAfter(milliseconds(600 + 192)), 0) << "closed";
  EXPECT_EQ(f.raw(line), "▸ SPAWN explore");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
