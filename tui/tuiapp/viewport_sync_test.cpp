/*
 * Checks the viewport sync and layout rules by driving a Model through ModelTestAccess and a
 * fixture whose harness runs commands and advances a clock. Most tests start from Synced, with one
 * counting FakeLine already drawn. They then read the content version, the diagnostics counters
 * and the line's render count to tell which path a sync took: none, incremental or full. Timing
 * tests run a request's command, then advance the clock to fire frame and offscreen ticks. Table
 * tests pin the pure rules: the offscreen interval, layout heights, prompt modal rows and
 * selection normalization.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/viewport_sync.h"
#include "tui/tuiapp/viewport_test_util.h"

namespace nuvrel::tui::tuiapp {
namespace {

using namespace viewporttest;
using modeltest::Fixture;
using A = ModelTestAccess;
using std::chrono::milliseconds;

// With the welcome card off, the transcript holds only the tests' blocks, so the plain lines start
// empty.
Config quietConfig() {
  Config cfg = modeltest::baseConfig();
  cfg.ShowWelcomeCard = false;
  return cfg;
}

// A model with one log line on screen.
struct Synced {
  // Marking the structure makes this first sync a full one, so the line has rendered once when
  // each test begins.
  Synced() {
    f.model->doc().Append(line);
    A::markStructure(*f.model);
    A::sync(*f.model);
  }
  Model& m() { return *f.model; }
  std::uint64_t version() { return m().viewportSync().viewportContentVersion; }
  const std::vector<std::string>& plain() { return m().viewportLines().viewportPlainLines; }

  Fixture f{quietConfig()};
  std::shared_ptr<FakeLine> line =
      std::make_shared<FakeLine>(std::vector<std::string>{"one"}, "op", tuikit::LineStylePlain);
};

// A second sync with no change takes the early return: the version, the push count and the render
// count all stay the same.
TEST(ViewportSync, NothingChangedKeepsTheVersion) {
  Synced s;
  const auto v = s.version();
  const auto pushes = s.m().diag().ViewportSetContentLines;
  A::sync(s.m());
  EXPECT_EQ(s.version(), v);
  EXPECT_EQ(s.m().diag().ViewportSetContentLines, pushes);
  EXPECT_EQ(s.line->renders, 1);
}

// Only the stream line differs, so the tail is swapped in without re-rendering the block, and
// "partial" follows "one".
TEST(ViewportSync, OnlyTheTailChangedIsIncremental) {
  Synced s;
  const auto v = s.version();
  const auto full = s.m().diag().ViewportFullSyncs;
  const auto incremental = s.m().diag().ViewportIncrementalSyncs;
  A::setStreamLine(s.m(), "partial");
  A::sync(s.m());
  EXPECT_EQ(s.version(), v + 1);
  EXPECT_EQ(s.m().diag().ViewportIncrementalSyncs, incremental + 1);
  EXPECT_EQ(s.m().diag().ViewportFullSyncs, full);
  EXPECT_EQ(s.line->renders, 1);
  EXPECT_EQ(s.plain(), (std::vector<std::string>{"one", "partial"}));
  EXPECT_EQ(s.m().viewport().TotalLines(), 2);
}

// The new width changes the render context key, which forces a full rebuild and a second render;
// 97 is the viewport width the model gives a 100-column window.
TEST(ViewportSync, ResizeIsAFullSync) {
  Synced s;
  const auto full = s.m().diag().ViewportFullSyncs;
  s.f.harness.Send(base::term::WindowSizeMsg{100, 30});
  EXPECT_EQ(s.m().diag().ViewportFullSyncs, full + 1);
  EXPECT_EQ(s.m().viewport().width(), 97);
  EXPECT_EQ(s.line->renders, 2);
}

// A dirty block that renders the same lines raises the render count but sets no change flag, so
// nothing is pushed and the cached view key survives. Changed lines are pushed once with the
// incremental reason, and the key is cleared.
TEST(ViewportSync, PushesOnlyChangedLines) {
  Synced s;
  A::setViewKey(s.m(), "cached");
  const auto pushes = s.m().diag().ViewportSetContentLines;
  // Redrawn but identical: no push, the frame keeps its cached view.
  A::markDirty(s.m(), s.line->BlockID());
  A::sync(s.m());
  EXPECT_EQ(s.line->renders, 2);
  EXPECT_EQ(s.m().diag().ViewportSetContentLines, pushes);
  EXPECT_EQ(s.m().lastViewportViewKey(), "cached");

  s.line->lines = {"two"};
  A::markDirty(s.m(), s.line->BlockID());
  A::sync(s.m());
  EXPECT_EQ(s.m().diag().ViewportSetContentLines, pushes + 1);
  EXPECT_EQ(s.m().diag().ViewportSetContentReason.at("incremental_sync"), 1u);
  EXPECT_EQ(s.m().lastViewportViewKey(), "");
  EXPECT_EQ(s.m().viewport().View().substr(0, 3), "two");
}

// With 60 lines the follow state 0 sync lands at the bottom; after the user scrolls to offset 3
// and the state turns 1, growing the block to 80 lines leaves the offset at 3.
TEST(ViewportSync, FollowingGoesToTheBottomScrolledAwayStays) {
  Synced s;
  s.line->lines.assign(60, "x");
  A::markDirty(s.m(), s.line->BlockID());
  A::sync(s.m());
  EXPECT_TRUE(s.m().viewport().AtBottom());

  A::viewport(s.m()).SetYOffset(3);
  A::refreshFollow(s.m());
  ASSERT_EQ(s.m().viewportFollowState(), 1);
  s.line->lines.assign(80, "y");
  A::markDirty(s.m(), s.line->BlockID());
  A::sync(s.m());
  EXPECT_EQ(s.m().viewport().YOffset(), 3);
}

// The second request returns an empty command because the first tick is already scheduled; the
// lines change only when that tick fires 16 ms later, after which both flags are clear.
TEST(ViewportSync, TwoRequestsInOneTickMakeOneTick) {
  Synced s;
  s.line->lines = {"two"};
  A::markDirty(s.m(), s.line->BlockID());
  const auto queued = s.m().diag().ViewportQueuedSyncs;
  base::term::Cmd first = A::request(s.m());
  base::term::Cmd second = A::request(s.m());
  EXPECT_TRUE(static_cast<bool>(first));
  EXPECT_FALSE(static_cast<bool>(second));
  EXPECT_EQ(s.m().diag().ViewportQueuedSyncs, queued + 1);
  EXPECT_EQ(s.plain(), (std::vector<std::string>{"one"})) << "nothing drawn before the tick";

  s.f.harness.Run(first);
  s.f.harness.Advance(milliseconds(16));
  EXPECT_EQ(s.plain(), (std::vector<std::string>{"two"}));
  EXPECT_FALSE(s.m().viewportSync().viewportSyncPending);
  EXPECT_FALSE(s.m().viewportSync().viewportSyncTickScheduled);
}

// With a 40 ms tick the sync lands exactly at 40 ms, not at 39; deferred, five ticks make 200 ms,
// which is cut to 160.
TEST(ViewportSync, TicksFollowTheConfiguredInterval) {
  Config cfg = quietConfig();
  cfg.StreamTickInterval = milliseconds(40);
  Fixture f(cfg);
  auto line =
      std::make_shared<FakeLine>(std::vector<std::string>{"one"}, "op", tuikit::LineStylePlain);
  f.model->doc().Append(line);
  A::markStructure(*f.model);
  f.harness.Run(A::request(*f.model));
  f.harness.Advance(milliseconds(39));
  EXPECT_TRUE(f.model->viewportLines().viewportPlainLines.empty());
  f.harness.Advance(milliseconds(1));
  EXPECT_EQ(f.model->viewportLines().viewportPlainLines, (std::vector<std::string>{"one"}));

  // Deferred: five ticks, at most 160 ms.
  A::setFollow(*f.model, 1);
  const base::Time at = f.harness.clock().Now();
  f.harness.Run(A::request(*f.model));
  EXPECT_EQ(f.model->viewportSync().offscreenViewportSyncAt, at.Add(milliseconds(160)));
}

// The due time is fixed at 80 ms by the first request, and the one at 30 ms adds no tick. At 80
// and 160 the user is still away, so each check is skipped and re-armed; once following resumes,
// the check at 240 ms draws "streamed" and clears the offscreen state.
TEST(ViewportSync, ScrolledUpDefersUntilBackAtTheTail) {
  Synced s;
  A::setFollow(s.m(), 1);
  const base::Time start = s.f.harness.clock().Now();
  s.line->lines = {"streamed"};
  A::markDirty(s.m(), s.line->BlockID());
  s.f.harness.Run(A::request(s.m()));
  EXPECT_EQ(s.m().viewportSync().offscreenViewportSyncAt, start.Add(milliseconds(80)));
  // Later deltas do not push the due time back, nor start a second tick.
  s.f.harness.Advance(milliseconds(30));
  EXPECT_FALSE(static_cast<bool>(A::request(s.m())));
  EXPECT_EQ(s.m().viewportSync().offscreenViewportSyncAt, start.Add(milliseconds(80)));

  const auto skipped = s.m().diag().ViewportSkippedSyncs;
  s.f.harness.Advance(milliseconds(50));  // 80 ms: still away
  EXPECT_EQ(s.m().diag().ViewportSkippedSyncs, skipped + 1);
  EXPECT_EQ(s.plain(), (std::vector<std::string>{"one"}));
  s.f.harness.Advance(milliseconds(80));  // 160 ms
  EXPECT_EQ(s.m().diag().ViewportSkippedSyncs, skipped + 2);
  EXPECT_EQ(s.plain(), (std::vector<std::string>{"one"}));

  A::setFollow(s.m(), 0);
  s.f.harness.Advance(milliseconds(80));
  EXPECT_EQ(s.m().diag().ViewportSkippedSyncs, skipped + 2);
  EXPECT_EQ(s.plain(), (std::vector<std::string>{"streamed"}));
  EXPECT_FALSE(s.m().viewportSync().offscreenViewportDirty);
  EXPECT_EQ(s.m().viewportSync().offscreenViewportSyncAt, base::Time());
}

// The direct sync clears the offscreen mark, so the tick at 80 ms returns without counting a skip.
TEST(ViewportSync, ADirectSyncCatchesUpAtOnce) {
  Synced s;
  A::setFollow(s.m(), 1);
  s.line->lines = {"streamed"};
  A::markDirty(s.m(), s.line->BlockID());
  s.f.harness.Run(A::request(s.m()));
  A::sync(s.m());
  EXPECT_EQ(s.plain(), (std::vector<std::string>{"streamed"}));
  // The sync took the pending request; the tick that still fires finds
  // nothing to do.
  const auto skipped = s.m().diag().ViewportSkippedSyncs;
  s.f.harness.Advance(milliseconds(200));
  EXPECT_EQ(s.m().diag().ViewportSkippedSyncs, skipped);
}

// The request was queued undeferred, but the drag starts before its tick, so the frame tick hands
// it to the offscreen path; 80 ms after the drag ends, the offscreen tick draws the new line.
TEST(ViewportSync, APendingRequestMeetingDeferralWaitsOffscreen) {
  Synced s;
  s.line->lines = {"two"};
  A::markDirty(s.m(), s.line->BlockID());
  s.f.harness.Run(A::request(s.m()));
  A::setSelecting(s.m(), true, false, false);
  s.f.harness.Advance(milliseconds(16));
  EXPECT_EQ(s.plain(), (std::vector<std::string>{"one"}));
  EXPECT_TRUE(s.m().viewportSync().offscreenViewportDirty);
  A::setSelecting(s.m(), false, false, false);
  s.f.harness.Advance(milliseconds(80));
  EXPECT_EQ(s.plain(), (std::vector<std::string>{"two"}));
}

// Each case starts from a fresh Synced; a selection whose ends coincide is no range and does not
// defer, while follow states 1 and 2 both do.
TEST(ViewportSync, WhatDefers) {
  struct Case {
    const char* name;
    std::function<void(Model&)> set;
    bool deferred;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Model&) {}, false},
      {"viewport drag", [](Model& m) { A::setSelecting(m, true, false, false); }, true},
      {"input drag", [](Model& m) { A::setSelecting(m, false, true, false); }, true},
      {"fixed-row drag", [](Model& m) { A::setSelecting(m, false, false, true); }, true},
      {"a selection over text",
       [](Model& m) {
         A::setSelectionRange(m, {0, 0}, {0, 2});
       },
       true},
      {"an empty selection",
       [](Model& m) {
         A::setSelectionRange(m, {0, 1}, {0, 1});
       },
       false},
      {"scrolled away", [](Model& m) { A::setFollow(m, 1); }, true},
      {"selecting in the viewport", [](Model& m) { A::setFollow(m, 2); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Synced s;
    c.set(s.m());
    EXPECT_EQ(A::deferred(s.m()), c.deferred);
  }
}

// Both syncs inside the sections only note that one is owed, the inner end sees depth 1 and does
// nothing, and the outer end syncs once, rendering the block a second time.
TEST(ViewportSync, NestedSectionsSyncOnceAtTheOutermostEnd) {
  Synced s;
  const auto v = s.version();
  A::begin(s.m());
  A::begin(s.m());
  s.line->lines = {"two"};
  A::markDirty(s.m(), s.line->BlockID());
  A::sync(s.m());
  A::sync(s.m());
  A::end(s.m());
  EXPECT_EQ(s.version(), v);
  A::end(s.m());
  EXPECT_EQ(s.version(), v + 1);
  EXPECT_EQ(s.line->renders, 2);
  EXPECT_EQ(s.plain(), (std::vector<std::string>{"two"}));

  // Sections with no request inside end without a sync; an extra end is
  // ignored.
  A::begin(s.m());
  A::end(s.m());
  A::end(s.m());
  EXPECT_EQ(s.version(), v + 1);
  EXPECT_EQ(s.m().viewportSync().viewportSyncDepth, 0);
}

// Each pair is a tick in ms and the expected interval: five ticks, held between 80 and 160.
TEST(ViewportSync, OffscreenInterval) {
  const std::vector<std::pair<int, int>> cases = {
      {16, 80}, {1, 80}, {20, 100}, {32, 160}, {100, 160}};
  for (const auto& [tick, want] : cases) {
    EXPECT_EQ(offscreenViewportSyncInterval(milliseconds(tick)), milliseconds(want)) << tick;
  }
}

// Worked: 24 rows less a bottom of 8 leaves 16; less 11 leaves 13; in a 5-row window, 5 minus 11
// is floored to a viewport of 1 while the bottom stays 11.
TEST(ViewportLayout, Heights) {
  struct Case {
    const char* name;
    int height;
    bool pending;
    int viewport, bottom;
  };
  // Five fixed rows, one input row and two below it; a pending follow-up
  // adds three.
  const std::vector<Case> cases = {
      {"plain", 24, false, 16, 8},
      {"pending follow-up", 24, true, 13, 11},
      {"a window shorter than the bottom", 5, true, 1, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(quietConfig(), {{"NUVREL_THEME", "dark"}}, 80, c.height);
    A::setPending(*f.model, c.pending);
    EXPECT_EQ(f.model->computeLayout(), std::make_pair(c.viewport, c.bottom));
    A::ensureLayout(*f.model);
    EXPECT_EQ(f.model->viewport().height(), c.viewport);
  }
}

// The first ensure keeps the same height and returns early, so the dirty block stays undrawn; the
// pending drawer changes the height, and the sync that follows patches the dirty block
// incrementally, leaving the full-sync count unchanged.
TEST(ViewportLayout, EnsureSyncsOnlyWhenTheHeightChanged) {
  Synced s;
  const auto full = s.m().diag().ViewportFullSyncs;
  s.line->lines = {"two"};
  A::markDirty(s.m(), s.line->BlockID());
  A::ensureLayout(s.m());
  EXPECT_EQ(s.plain(), (std::vector<std::string>{"one"}));
  A::setPending(s.m(), true);
  A::ensureLayout(s.m());
  EXPECT_EQ(s.m().viewport().height(), 13);
  EXPECT_EQ(s.plain(), (std::vector<std::string>{"two"}));
  EXPECT_EQ(s.m().diag().ViewportFullSyncs, full);
}

// Text that is blank once stripped takes 0 rows, and a trailing newline counts as a row, so two
// newlines make 3. The 8 rows match the plain layout.
TEST(ViewportLayout, PromptModalRows) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 0}, {"\x1b[31m  \x1b[0m\n \n", 0}, {"\x1b[1mx\x1b[0m", 1}, {"a\nb\n", 3}};
  for (const auto& [text, rows] : cases) EXPECT_EQ(promptModalRows(text), rows) << text;

  // An open prompt whose modal draws nothing reserves no rows.
  Fixture f(quietConfig());
  A::setActivePrompt(*f.model, true);
  EXPECT_EQ(f.model->promptModalReservedHeight(), 0);
  EXPECT_EQ(f.model->bottomSectionHeight(), 8);
}

// Following from the offset overrides state 2: at offset 0 of 60 lines it becomes 1 and marks a
// scroll up, and at the bottom it becomes 0.
TEST(ViewportFollow, FromTheOffset) {
  Synced s;
  s.line->lines.assign(60, "x");
  A::markDirty(s.m(), s.line->BlockID());
  A::sync(s.m());
  A::setFollow(s.m(), 2);
  A::viewport(s.m()).SetYOffset(0);
  A::refreshFollow(s.m());
  EXPECT_EQ(s.m().viewportFollowState(), 1);
  EXPECT_TRUE(A::userScrolledUp(s.m()));
  A::viewport(s.m()).GotoBottom();
  A::refreshFollow(s.m());
  EXPECT_EQ(s.m().viewportFollowState(), 0);
  EXPECT_FALSE(A::userScrolledUp(s.m()));
}

// Ends are ordered by line, then by column; a line past the end is taken as the last line and a
// negative column as 0, while a start at line -1 or an empty document yields a range that is not
// ok.
TEST(SelectionRange, Normalized) {
  struct Case {
    textSelectionPoint a, b;
    int lines;
    selectionRange want;
  };
  const std::vector<Case> cases = {
      {{0, 2}, {1, 3}, 5, {0, 2, 1, 3, true}},
      {{1, 3}, {0, 2}, 5, {0, 2, 1, 3, true}},   // backwards gives the same range
      {{2, 5}, {2, 1}, 5, {2, 1, 2, 5, true}},   // same line ordered by column
      {{3, 0}, {9, 4}, 5, {3, 0, 4, 4, true}},   // past the last line: the last
      {{1, -4}, {1, 2}, 5, {1, 0, 1, 2, true}},  // negative column as 0
      {{-1, -1}, {1, 2}, 5, {}},
      {{0, 0}, {0, 1}, 0, {}},
  };
  for (const Case& c : cases) {
    const selectionRange r = normalizedSelectionRange(c.a, c.b, c.lines);
    EXPECT_EQ(r.ok, c.want.ok);
    EXPECT_EQ(std::make_tuple(r.startLine, r.startCol, r.endLine, r.endCol),
              std::make_tuple(c.want.startLine, c.want.startCol, c.want.endLine, c.want.endCol))
        << c.a.line << "," << c.a.col << " " << c.b.line << "," << c.b.col;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
