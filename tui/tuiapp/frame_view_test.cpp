/*
 * Tests for the full-screen frame: each test sets up a model at a given window size, then reads
 * the rendered rows and view to check the stacking order of the rows, the trimming and cutting in
 * short or narrow windows, and the window title. The viewport tests count selection renders to
 * check when the cached text is reused, check which cells are drawn in reverse video, and check
 * when the scrollbar appears. The normalisation, overlay and inset helpers are called directly
 * with small strings. ModelTestAccess, named A, sets status, hint, transcript, selection and
 * viewport state from outside the model.
 */
#include <gtest/gtest.h>

#include "base/term/style/parse.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/tuiapp/frame_test_access.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

using modeltest::baseConfig;
using modeltest::Fixture;
using A = ModelTestAccess;

// Each row's text names its own transcript index, so a screen row shows which line it holds.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

// No size message has been sent yet, so the model is not ready and Render gives only the loading
// frame.
TEST(FrameLoadingTest, BeforeTheFirstSizeOnlyLoadingShows) {
  auto m = NewModel(baseConfig(), modeltest::testOptions({{"NUVREL_THEME", "dark"}}));
  const base::term::View v = m->Render();
  EXPECT_EQ(v.content, "loading...");
  EXPECT_EQ(v.title, "");
  EXPECT_FALSE(v.cursor.has_value());
  EXPECT_FALSE(v.report_focus);
  EXPECT_TRUE(v.alt_screen);
  EXPECT_TRUE(v.keyboard_enhancement);
  EXPECT_EQ(v.mouse, base::term::MouseMode::kCellMotion);
  EXPECT_EQ(m->frameTopTrim(), 0);
}

// The test builds its own rule of n glyphs to compare against the full-width rule rows.
std::string rule(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "─";
  return out;
}

// At 80x24, eight fixed rows sit below the viewport — blank, hint, blank, header, rule, input,
// rule, footer — which leaves 16 rows for the transcript.
TEST(FrameLayoutTest, RowsStackInOrderAtEightyByTwentyFour) {
  Fixture f;
  A::setStatus(*f.model, "/srv/project", "openai/m", "1.2k/128k(1%)", "default");
  A::setHint(*f.model, "a hint");
  A::setTranscript(*f.model, numbered(3));
  const auto rows = f.harness.Screen();
  ASSERT_EQ(rows.size(), 24u);
  const int v = f.model->viewport().height();
  ASSERT_EQ(v, 24 - 8);
  EXPECT_EQ(rows[0].Text().substr(0, 8), "  line 0");
  EXPECT_EQ(rows[2].Text().substr(0, 8), "  line 2");
  const std::vector<std::string> want = {"",       "a hint", "",      "/srv/project openai/m",
                                         rule(80), ">",      rule(80)};
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::string got = base::TrimSpace(rows[static_cast<std::size_t>(v) + i].Text());
    // The header's fields are separated by padding, so runs of blanks are collapsed before
    // comparing.
    if (i == 3) got = base::Join(base::Fields(got), " ");
    // Only the prompt sign is compared, because the rest of the input row depends on the composer.
    if (i == 5) got = got.substr(0, 1);
    EXPECT_EQ(got, want[i]) << "row " << v + static_cast<int>(i);
  }
  // The footer starts with the mode, inset by three cells, and ends with the usage text followed
  // by three blank cells.
  EXPECT_EQ(rows[23].Text().substr(0, 10), "   default");
  EXPECT_EQ(rows[23].Text().substr(80 - 14), "1k/128k(1%)   ");
  // Every row is padded or cut to exactly the window's width.
  for (const auto& row : rows) EXPECT_EQ(base::term::Width(row.Text()), 80);
  const auto view = f.harness.view();
  EXPECT_EQ(view.title, "NUVREL • openai/m");
  ASSERT_TRUE(view.cursor.has_value());
  // The cursor sits on the input row, five rows below the viewport.
  EXPECT_EQ(view.cursor->y, v + 5);
}

// The minimal frame is nine rows (one transcript row plus eight fixed rows), so a window of height
// h loses 9−h rows from the top. For example, height 4 trims 5 and height 2 trims 7.
TEST(FrameLayoutTest, AShortWindowLosesTheTopRowsAndTheCursorFollows) {
  const struct {
    int height;
    int trimmed;
    int cursorRow;
  } cases[] = {
      // Eight rows below the transcript, which keeps at least one.
      {10, 0, 7},
      {8, 1, 5},
      {4, 5, 1},
      {2, 7, 0},  // the input row itself is gone: clamped into the window
  };
  for (const auto& c : cases) {
    Fixture f(baseConfig(), {{"NUVREL_THEME", "dark"}}, 40, c.height);
    A::setTranscript(*f.model, numbered(5));
    const auto view = f.harness.view();
    const auto rows = base::term::ParseStyled(view.content);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.height)) << c.height;
    EXPECT_EQ(f.model->frameTopTrim(), c.trimmed) << c.height;
    ASSERT_TRUE(view.cursor.has_value());
    EXPECT_EQ(view.cursor->y, c.cursorRow) << c.height;
    // In the nine-row frame the input row is index 6, so it survives only while at most six rows
    // are trimmed.
    if (c.trimmed <= 6) {
      // The input bar is inset by three cells, followed by the prompt sign and a space.
      EXPECT_EQ(rows[static_cast<std::size_t>(c.cursorRow)].Text().substr(0, 5), "   > ")
          << c.height;
    }
  }
}

// Widths below, just under and above the 20-cell minimum of the rows all have to come out as
// exactly the window's width.
TEST(FrameLayoutTest, ANarrowWindowGetsNoLineWiderThanItself) {
  for (const int width : {10, 19, 30}) {
    Fixture f(baseConfig(), {{"NUVREL_THEME", "dark"}}, width, 16);
    A::setStatus(*f.model, "/a/rather/long/workspace/path [⎇ main*]", "provider/model-name",
                 "12.5k/200k(6%)", "full_access");
    A::setHint(*f.model, "a hint much longer than the window is wide, so the row wraps");
    A::setTranscript(*f.model, {"a transcript line that is far too wide for the window"});
    const std::string content = f.harness.view().content;
    const auto lines = base::Split(content, "\n");
    ASSERT_EQ(lines.size(), 16u) << width;
    for (const auto& line : lines) {
      EXPECT_EQ(base::term::Width(line), width) << width << ": " << base::term::Strip(line);
    }
    // The rows themselves are never narrower than 20 cells.
    for (const auto& row : base::Split(f.model->renderStatusHeader(), "\n")) {
      // The header is built at least 20 cells wide, for example 20 at width 10 and 30 at width 30;
      // only the frame normalisation cuts it down.
      EXPECT_EQ(base::term::Width(row), std::max(20, width)) << width;
    }
  }
}

TEST(FrameLayoutTest, TheTitleNamesTheModelAndARunningTurn) {
  const struct {
    std::string model;
    bool running;
    std::string want;
  } cases[] = {
      {"", false, "NUVREL"},
      {"   ", false, "NUVREL"},
      {"", true, "NUVREL • running"},
      {" openai/m ", false, "NUVREL • openai/m"},
      {"openai/m", true, "NUVREL • openai/m • running"},
      // The title travels inside a control sequence.
      {"evil\x1b]0;owned\x07\nname\r", false, "NUVREL • evil name"},
  };
  for (const auto& c : cases) {
    Fixture f;
    A::setStatus(*f.model, "/w", c.model, "", "");
    A::setRunning(*f.model, c.running);
    // windowTitle is called directly, so no layout or frame is involved.
    EXPECT_EQ(f.model->windowTitle(), c.want) << c.model;
  }
}

// ---------------------------------------------------------------------------
// The viewport view

TEST(ViewportViewTest, IsBuiltOnceUntilSomethingItShowsChanges) {
  Fixture f(baseConfig(), {{"NUVREL_THEME", "dark"}}, 80, 24);
  Model& m = *f.model;
  A::setTranscript(m, numbered(40));
  // With a selection set, every rebuild goes through the selection path and increments
  // SelectionVisibleRenders, which makes rebuilds countable.
  A::select(m, {30, 0}, {31, 3});
  const auto builds = [&] { return m.diag().SelectionVisibleRenders; };
  const auto frame = [&] { (void)m.Render(); };
  frame();
  const auto first = builds();
  frame();
  EXPECT_EQ(builds(), first) << "an unchanged viewport is not drawn again";

  // Each change alters exactly one part of the cache key: selection version, content version,
  // offset, height, scrollbar visibility and line count.
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"selection",
       [&] {
         A::select(m, {30, 1}, {31, 3});
       }},
      {"content version", [&] { A::bumpContentVersion(m); }},
      {"offset", [&] { A::viewport(m).SetYOffset(A::viewport(m).YOffset() - 1); }},
      {"size", [&] { A::viewport(m).SetHeight(A::viewport(m).height() - 1); }},
      {"scrollbar",
       [&] { A::showScrollbarUntil(m, f.harness.clock().Now().Add(std::chrono::seconds(1))); }},
      {"content", [&] { A::setTranscript(m, numbered(41)); }},
  };
  auto last = builds();
  for (const auto& c : changes) {
    c.change();
    frame();
    // One change must cause exactly one rebuild, and the repeated frame must reuse it.
    EXPECT_EQ(builds(), last + 1) << c.name;
    frame();
    EXPECT_EQ(builds(), last + 1) << c.name << " twice";
    last = builds();
  }
}

TEST(ViewportViewTest, ASelectionIsDrawnInReverseVideoWithinTheVisibleWindow) {
  const struct {
    const char* name;
    textSelectionPoint start, end;
    std::vector<std::string> want;  // reverse-video text of rows 0..3
  } cases[] = {
      {"inside the window", {11, 2}, {12, 4}, {"", "ne 11", "line", ""}},
      {"backwards gives the same", {12, 4}, {11, 2}, {"", "ne 11", "line", ""}},
      {"from above the window", {2, 3}, {10, 4}, {"line", "", "", ""}},
      {"to below the window", {12, 5}, {30, 2}, {"", "", "12", "line 13"}},
      {"around the window", {0, 0}, {99, 0}, {"line 10", "line 11", "line 12", "line 13"}},
      {"past the last line", {13, 2}, {99, 99}, {"", "", "", "ne 13"}},
      {"equal ends select nothing", {11, 2}, {11, 2}, {"", "", "", ""}},
      {"entirely above the window", {1, 0}, {3, 2}, {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    Fixture f(baseConfig(), {{"NUVREL_THEME", "dark"}}, 40, 12);
    Model& m = *f.model;
    A::setTranscript(m, numbered(20));
    // Scrolling the widget directly moves the window without changing the transcript.
    A::viewport(m).SetYOffset(10);  // rows 10..13 visible
    ASSERT_EQ(m.viewport().height(), 4);
    ASSERT_EQ(m.viewportVisibleOffset(), 10);
    A::select(m, c.start, c.end);
    std::vector<std::string> lit;
    for (const auto& row : base::Split(m.renderViewportView(), "\n")) {
      // Each row is reduced to the text drawn in reverse video, so the expectation shows exactly
      // which characters are selected.
      lit.push_back(reverseVideoText(row));
    }
    ASSERT_EQ(lit.size(), 4u) << c.name;
    EXPECT_EQ(lit, c.want) << c.name;
  }
}

TEST(ViewportViewTest, TheScrollbarShowsOnlyFromFortyEightColumnsWhileDue) {
  const struct {
    int width;
    bool due;
    int lines;
    bool want;
  } cases[] = {
      {80, true, 40, true},   {48, true, 40, true}, {47, true, 40, false},
      {80, false, 40, false}, {80, true, 3, false},  // everything fits
  };
  for (const auto& c : cases) {
    Fixture f(baseConfig(), {{"NUVREL_THEME", "dark"}}, c.width, 24);
    Model& m = *f.model;
    A::setTranscript(m, numbered(c.lines));
    if (c.due) A::showScrollbarUntil(m, f.harness.clock().Now().Add(std::chrono::seconds(1)));
    // Styling is stripped so the bar glyph can be found in the plain text.
    const std::string text = base::term::Strip(m.renderViewportView());
    const bool shown = text.find("▎") != std::string::npos;
    EXPECT_EQ(shown, c.want) << c.width << " " << c.due << " " << c.lines;
  }
}

// After setting 14 lines the view is at the bottom: with a height of 4, both the offset and the
// maximum are 10. With only 2 lines the maximum falls to 0.
TEST(ViewportViewTest, OffsetsFollowTheLineCache) {
  Fixture f(baseConfig(), {{"NUVREL_THEME", "dark"}}, 40, 12);
  Model& m = *f.model;
  A::setTranscript(m, numbered(14));
  EXPECT_EQ(m.viewportVisibleOffset(), 10);
  EXPECT_EQ(m.viewportLineCount(), 14);
  EXPECT_EQ(m.viewportMaxOffset(), 10);
  A::setTranscript(m, numbered(2));
  EXPECT_EQ(m.viewportMaxOffset(), 0);
}

// ---------------------------------------------------------------------------
// Frame helpers

TEST(FrameHelpersTest, ALineWiderThanTheWindowIsCutOnACluster) {
  const std::string red =
      base::term::Style().Foreground(base::term::Color::RGB(255, 0, 0)).Render("red text");
  const struct {
    std::string frame;
    int width;
    std::string wantText;
  } cases[] = {
      {"abcdef", 4, "abcd"},
      {"a界b", 2, "a "},  // the wide cluster does not fit: the cut row is padded
      {red + "\nnext", 3, "red\nnex"},
  };
  for (const auto& c : cases) {
    // A height of 0 trims no rows; only the widths are fitted.
    const auto [got, trimmed] = normalizeFullscreenFrameWithTopTrim(c.frame, c.width, 0);
    EXPECT_EQ(trimmed, 0);
    EXPECT_EQ(base::term::Strip(got), c.wantText) << c.frame;
    for (const auto& line : base::Split(got, "\n")) EXPECT_EQ(base::term::Width(line), c.width);
  }
  // The style open at the cut is closed, so the next row is not red.
  const auto rows =
      base::term::ParseStyled(normalizeFullscreenFrameWithTopTrim(red + "\nnext", 3, 0).first);
  // The cut row keeps its red foreground while the next row has the default colour, which shows
  // that the style was closed at the cut.
  EXPECT_NE(rows[0].RunAt("red")->fg, base::term::Color());
  EXPECT_EQ(rows[1].RunAt("nex")->fg, base::term::Color());
}

// The base has six rows and the width is 5, so replaced rows are padded to five cells. For
// example, "AA\nBB" with bottom 2 covers rows 2 and 3 and leaves rows 4 and 5 as the bottom area.
TEST(FrameHelpersTest, AnOverlayReplacesWholeRowsAboveTheBottomArea) {
  const std::string base = "r0\nr1\nr2\nr3\nr4\nr5";
  const struct {
    const char* name;
    std::string overlay;
    int left, bottom, gap;
    std::string want;
  } cases[] = {
      {"ends above the bottom area", "AA\nBB", 1, 2, 0, "r0\nr1\n AA  \n BB  \nr4\nr5"},
      {"a gap lifts it", "AA", 0, 2, 1, "r0\nr1\nAA   \nr3\nr4\nr5"},
      {"taller than the room starts at the top", "A\nB\nC\nD\nE", 0, 3, 0,
       "A    \nB    \nC    \nD    \nE    \nr5"},
      {"a negative bottom counts as none", "A", 0, -4, 0, "r0\nr1\nr2\nr3\nr4\nA    "},
      {"an empty overlay changes nothing", "", 0, 0, 0, base},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlayAboveBottomAreaLeft(base, c.overlay, 5, c.left, c.bottom, c.gap), c.want)
        << c.name;
  }
  // The new text is placed at column 2 and the line is padded to 8 cells. With a negative column,
  // the overlay comes back unchanged, even when it is wider than the line.
  EXPECT_EQ(overlayLineAt("old text", "new", 2, 8), "  new   ");
  EXPECT_EQ(overlayLineAt("old", "too wide", -1, 4), "too wide");
}

TEST(FrameHelpersTest, InsettingABlock) {
  // An empty block stays empty, and a zero or negative inset leaves the lines as they are.
  EXPECT_EQ(insetRenderedBlock("", 3), "");
  EXPECT_EQ(insetRenderedBlock("a\nb", 3), "   a\n   b");
  EXPECT_EQ(insetRenderedBlock("a\nb", 0), "a\nb");
  EXPECT_EQ(insetRenderedBlock("a", -2), "a");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
