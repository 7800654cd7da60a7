#include <optional>
#include <string>
#include <vector>

#include "base/term/text/text.h"
#include "gtest/gtest.h"
#include "tui/tuiapp/frame_test_access.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"
#include "tui/tuiapp/mouse_test_access.h"

namespace nuvrel::tui::tuiapp {
namespace {

using modeltest::Fixture;

std::vector<std::string> numberedLines(int n) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) lines.push_back("line " + std::to_string(100 + i));
  return lines;
}

// A viewport 10 rows high over `lines`, following the tail.
void showTranscript(Model& m, const std::vector<std::string>& lines) {
  // The height is set before the transcript, so that the transcript is laid out in 10 rows.
  ModelTestAccess::viewport(m).SetHeight(10);
  ModelTestAccess::setTranscript(m, lines);
}

TEST(MouseMappingTest, ViewportCellsMapToTranscriptPoints) {
  struct Case {
    std::string name;
    int lineCount;  // "line 1xx" lines, 8 columns wide
    int trim;
    int x, y;
    bool clamp;
    std::optional<textSelectionPoint> want;
  };
  // 12 lines in 10 rows: the first visible line is 2; 80 columns wide.
  const std::vector<Case> cases = {
      {"press right of the last column", 12, 0, 80, 0, false, std::nullopt},
      {"drag right of the last column runs to the line's end", 12, 0, 80, 0, true,
       textSelectionPoint{2, 8}},
      {"x 0 is column 0", 12, 0, 0, 1, false, textSelectionPoint{3, 0}},
      {"x 1 is column 0", 12, 0, 1, 1, false, textSelectionPoint{3, 0}},
      {"x 2 is the first text column", 12, 0, 2, 1, false, textSelectionPoint{3, 0}},
      {"inside a line", 12, 0, 6, 9, false, textSelectionPoint{11, 4}},
      {"press below the viewport", 12, 0, 6, 10, false, std::nullopt},
      {"drag below the viewport takes its last row", 12, 0, 6, 30, true, textSelectionPoint{11, 4}},
      {"press above the screen", 12, 0, 6, -1, false, std::nullopt},
      {"drag above the screen takes the first row", 12, 0, 6, -1, true, textSelectionPoint{2, 4}},
      {"below a short transcript is its last line", 3, 0, 4, 7, false, textSelectionPoint{2, 2}},
      {"a top trim of 3 shifts row 0 to frame row 3", 12, 3, 4, 0, false, textSelectionPoint{5, 2}},
  };
  // A fresh fixture for each case, so one case's trim or transcript never carries into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    showTranscript(*f.model, numberedLines(c.lineCount));
    MouseTestAccess::setTopTrim(*f.model, c.trim);
    const std::optional<textSelectionPoint> got =
        f.model->mousePointToContentPoint(c.x, c.y, c.clamp);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->line, c.want->line);
      EXPECT_EQ(got->col, c.want->col);
    }
  }
}

// With no lines, even a clamped drag has no point to land on.
TEST(MouseMappingTest, AnEmptyTranscriptHasNoPoint) {
  Fixture f;
  showTranscript(*f.model, {});
  EXPECT_FALSE(f.model->mousePointToContentPoint(4, 0, true).has_value());
}

// Checks the row numbers and the region lookup against each other, then shows a top trim of 2
// moving the header up to mouse row vh+1.
TEST(MouseMappingTest, FixedRowsSitUnderTheViewportAndAroundTheInput) {
  Fixture f;
  Model& m = *f.model;
  const int vh = m.viewport().height();
  ASSERT_GT(vh, 0);
  const int textRows = std::max(m.textarea().Height(), 1);
  const fixedRowRows rows = m.fixedRowLayout();
  EXPECT_EQ(rows.hint, vh + 1);
  EXPECT_EQ(rows.header, vh + 3);
  const std::optional<inputAreaRect> input = m.inputAreaBounds();
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(input->top, vh + 5);
  EXPECT_EQ(input->rows, textRows);
  EXPECT_EQ(rows.footer, vh + 5 + textRows + 1);

  const std::vector<std::pair<int, std::string>> regions = {
      {vh + 1, m.hintRowText()}, {vh + 3, m.headerRowText()}, {rows.footer, m.footerRowText()}};
  const std::vector<std::string> areas = {"hint", "header", "footer"};
  for (std::size_t i = 0; i < regions.size(); ++i) {
    SCOPED_TRACE(areas[i]);
    const std::optional<fixedTextRegion> region = m.fixedRegionAt(regions[i].first);
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(region->area, areas[i]);
    EXPECT_EQ(region->text, regions[i].second);
  }
  // The blank row between the hint and the header belongs to no region.
  EXPECT_FALSE(m.fixedRegionAt(vh + 2).has_value());
  // Under a top trim the same row is reached from a smaller mouse row.
  MouseTestAccess::setTopTrim(m, 2);
  ASSERT_TRUE(m.fixedRegionAt(vh + 1).has_value());
  EXPECT_EQ(m.fixedRegionAt(vh + 1)->area, "header");
}

// A pending follow-up adds 3 rows above the fixed rows, moving the hint to vh+4 and the header to
// vh+6.
TEST(MouseMappingTest, APendingFollowUpPushesTheFixedRowsDown) {
  Fixture f;
  Model& m = *f.model;
  ModelTestAccess::setPending(m, true);
  const int vh = m.viewport().height();
  EXPECT_EQ(m.fixedRowLayout().hint, vh + 3 + 1);
  EXPECT_EQ(m.fixedRowLayout().header, vh + 3 + 3);
  EXPECT_EQ(m.inputAreaBounds()->top, vh + m.preComposerFixedHeight());
}

// With the inset of 3, x 5 gives column 2, and x 40 stops at the 6 cells of "abcdef". A press left
// of the inset or past the content width gets nothing, and a drag is pinned instead.
TEST(MouseMappingTest, FixedRowPointsStartThreeColumnsIn) {
  Fixture f;
  const fixedTextRegion region{"footer", 0, "abcdef"};
  struct Case {
    int x;
    bool clamp;
    std::optional<int> col;
  };
  const std::vector<Case> cases = {
      {2, false, std::nullopt},
      {2, true, 0},
      {3, false, 0},
      {5, false, 2},
      {40, false, 6},
      {1000, true, 6},
      {1000, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << " clamp " << c.clamp);
    const std::optional<textSelectionPoint> got = f.model->fixedRowPoint(region, c.x, c.clamp);
    ASSERT_EQ(got.has_value(), c.col.has_value());
    if (got) {
      EXPECT_EQ(got->line, 0);
      EXPECT_EQ(got->col, *c.col);
    }
  }
}

TEST(MouseMappingTest, InputCellsMapToComposerPoints) {
  Fixture f;
  Model& m = *f.model;
  const std::vector<std::string> lines = {"hello", "wo"};
  const int top = m.inputAreaBounds()->top;
  const int rows = m.inputAreaBounds()->rows;
  struct Case {
    int x, y;
    bool clamp;
    std::optional<textSelectionPoint> want;
  };
  // x 5 minus the inset of 3 gives column 2. x 50 stops at the width of "hello", which is 5.
  const std::vector<Case> cases = {
      {5, top, false, textSelectionPoint{0, 2}},
      {0, top, false, textSelectionPoint{0, 0}},
      {50, top, false, textSelectionPoint{0, 5}},
      {5, top - 1, false, std::nullopt},
      {5, top - 1, true, textSelectionPoint{0, 2}},
      {5, top + rows, false, std::nullopt},
      // Clamped to the area's last row, which lies past line 1 only when
      // the area is taller than the text.
      {50, top + rows + 4, true, textSelectionPoint{std::min(rows - 1, 1), rows > 1 ? 2 : 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x " << c.x << " y " << c.y << " clamp " << c.clamp);
    const std::optional<textSelectionPoint> got =
        m.mousePointToInputPoint(c.x, c.y, c.clamp, lines);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->line, c.want->line);
      EXPECT_EQ(got->col, c.want->col);
    }
  }
  // Without lines there is no point, even when clamping.
  EXPECT_FALSE(m.mousePointToInputPoint(5, top, true, {}).has_value());
}

TEST(MouseMappingTest, ADragOverTwoLinesSelectsTheirTextWithTrailingSpaces) {
  Fixture f;
  Model& m = *f.model;
  // The bold sequences do not count as columns, so "line" starts at column 6 of the plain text.
  showTranscript(m, {"\x1b[1mfirst\x1b[0m line  ", "second line", "third"});
  // Press on the "l" of "line" (column 6), release after "sec" (column 3).
  const std::optional<textSelectionPoint> press = m.mousePointToContentPoint(2 + 6, 0, false);
  const std::optional<textSelectionPoint> release = m.mousePointToContentPoint(2 + 3, 1, true);
  ASSERT_TRUE(press && release);
  ModelTestAccess::select(m, *press, *release);
  // The trailing spaces of the first line are kept, and the lines are joined by a newline.
  EXPECT_EQ(m.selectionText(), "line  \nsec");
  // Dragging the other way selects the same text.
  ModelTestAccess::select(m, *release, *press);
  EXPECT_EQ(m.selectionText(), "line  \nsec");
  // The same point at both ends covers nothing.
  ModelTestAccess::select(m, *press, *press);
  EXPECT_EQ(m.selectionText(), "");
  // A default start point makes no usable range, so the selection text is empty.
  ModelTestAccess::select(m, {}, *press);
  EXPECT_EQ(m.selectionText(), "");
}

TEST(MouseMappingTest, FixedSelectionTextComesFromItsRow) {
  Fixture f;
  Model& m = *f.model;
  ModelTestAccess::setHint(m, "copy me");
  const std::string hint = m.hintRowText();
  const std::size_t at = hint.find("copy me");
  ASSERT_NE(at, std::string::npos) << hint;
  // The hint row may carry text before the hint, so the expected column is its display width.
  const int col = base::term::Width(hint.substr(0, at));
  // The ends are given in reverse, and the text comes out in order all the same.
  ModelTestAccess::selectFixed(m, "hint", col + 7, col);
  EXPECT_EQ(m.fixedSelectionText(), "copy me");
  // An area that names no region, and an empty area, both give "".
  ModelTestAccess::selectFixed(m, "nowhere", 0, 3);
  EXPECT_EQ(m.fixedSelectionText(), "");
  ModelTestAccess::selectFixed(m, "", 0, 3);
  EXPECT_EQ(m.fixedSelectionText(), "");
}

// Clearing with nothing selected leaves the version alone. Clearing a selection bumps it by
// exactly 1 and unsets the start.
TEST(MouseMappingTest, ClearingBumpsTheSelectionVersionOnlyWhenSomethingWasSelected) {
  Fixture f;
  Model& m = *f.model;
  showTranscript(m, numberedLines(3));
  const auto version = m.viewportSync().viewportSelectionVersion;
  MouseTestAccess::clearSelection(m);
  EXPECT_EQ(m.viewportSync().viewportSelectionVersion, version);

  ModelTestAccess::select(m, {0, 1}, {1, 2});
  const auto selected = m.viewportSync().viewportSelectionVersion;
  MouseTestAccess::clearSelection(m);
  EXPECT_EQ(m.viewportSync().viewportSelectionVersion, selected + 1);
  EXPECT_EQ(MouseTestAccess::selectionStart(m).line, -1);
  EXPECT_EQ(m.selectionText(), "");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
