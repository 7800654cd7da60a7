// Screen cells to text points in the viewport, the input area and the fixed
// rows, and the text a selection covers. The viewport is drawn 2 columns in
// from the left edge, the input text and the fixed rows 3.

#include <algorithm>

#include "base/term/text/text.h"
#include "tui/composer/text_selection.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

namespace {

constexpr int kViewportInset = 2;
constexpr int kInputInset = 3;
constexpr int kFixedRowInset = 3;

// Display width of line i in terminal cells. The caller must pass an index within the vector.
int lineWidthAt(const std::vector<std::string>& lines, int i) {
  return base::term::Width(lines[static_cast<std::size_t>(i)]);
}

}  // namespace

// Converts a mouse row into a frame row by adding the top trim, with a negative trim counted as 0.
// For example, trim 3 sends row 0 to frame row 3.
int Model::frameRowOf(int y) const {
  // A row above the screen stays as it is: it lies above every area.
  return y >= 0 ? y + std::max(frame_top_trim_, 0) : y;
}

// A press (no clamp) outside the frame's width or the viewport's rows gets no point. A drag
// (clamp) pins the row into the viewport and ignores x bounds. An empty transcript or zero height
// never gives a point.
std::optional<textSelectionPoint> Model::mousePointToContentPoint(int x, int y, bool clamp) const {
  y = frameRowOf(y);
  const std::vector<std::string>& plain = viewport_cache_.viewportPlainLines;
  const int h = viewport_.height();
  if (plain.empty() || h <= 0) return std::nullopt;
  if (clamp) {
    y = std::clamp(y, 0, h - 1);
  } else {
    // A width not yet known falls back to 3 columns.
    const int frameWidth = width_ > 0 ? width_ : 3;
    if (x < 0 || x >= frameWidth || y < 0 || y >= h) return std::nullopt;
  }
  const int line = std::clamp(y + viewportVisibleOffset(), 0, static_cast<int>(plain.size()) - 1);
  // Drops the 2-column inset, floors at 0 and stops at the line's width. Example: x 6 gives column
  // 4, and x 80 on an 8-wide line gives 8.
  const int col = std::min(std::max(x - kViewportInset, 0), lineWidthAt(plain, line));
  return textSelectionPoint{line, col};
}

// Always returns a rect. The input starts below the viewport and the pre-composer rows, and counts
// at least one row even when the textarea is empty.
std::optional<inputAreaRect> Model::inputAreaBounds() const {
  return inputAreaRect{viewport_.height() + preComposerFixedHeight(),
                       std::max(textarea_.Height(), 1)};
}

std::optional<textSelectionPoint> Model::mousePointToInputPoint(
    int x, int y, bool clamp, const std::vector<std::string>& lines) const {
  y = frameRowOf(y);
  const std::optional<inputAreaRect> area = inputAreaBounds();
  if (!area || lines.empty()) return std::nullopt;
  int row = y - area->top;
  if (clamp) {
    row = std::clamp(row, 0, area->rows - 1);
  } else if (row < 0 || row >= area->rows) {
    return std::nullopt;
  }
  // A row below the last line of text maps to that last line.
  const int line = std::min(row, static_cast<int>(lines.size()) - 1);
  const int col = std::min(std::max(x - kInputInset, 0), lineWidthAt(lines, line));
  return textSelectionPoint{line, col};
}

// With no drawer or follow-up, the hint sits at vh+1, the header at vh+3 and the footer one row
// below the input area. Example: vh 10 with one input row gives rows 11, 13 and 17.
fixedRowRows Model::fixedRowLayout() const {
  const int vh = viewport_.height();
  // The drawers and a pending follow-up stand between the viewport and the
  // fixed rows; a prompt modal's rows are not counted.
  const int above = vh + preComposerFixedHeight() - kFixedRowsAboveComposer;
  return {above + 1, above + 3,
          vh + preComposerFixedHeight() + std::max(textarea_.Height(), 1) + 1};
}

std::vector<fixedTextRegion> Model::fixedTextRegions() const {
  const fixedRowRows rows = fixedRowLayout();
  return {{kFixedAreaHint, rows.hint, hintRowText()},
          {kFixedAreaHeader, rows.header, headerRowText()},
          {kFixedAreaFooter, rows.footer, footerRowText()}};
}

// Returns the first region whose row matches. Rows in between, such as the blank one between hint
// and header, give nothing.
std::optional<fixedTextRegion> Model::fixedRegionAt(int y) const {
  y = frameRowOf(y);
  for (fixedTextRegion& region : fixedTextRegions()) {
    if (region.y == y) return std::move(region);
  }
  return std::nullopt;
}

// The line is always 0. A press outside 0..width gets no point, and a drag is pinned into that
// span. Either way the column stops at the text's width: x 40 over "abcdef" gives 6.
std::optional<textSelectionPoint> Model::fixedRowPoint(const fixedTextRegion& region, int x,
                                                       bool clamp) const {
  const int width = fixedRowContentWidth();
  int col = x - kFixedRowInset;
  if (clamp) {
    col = std::clamp(col, 0, std::max(width, 0));
  } else if (col < 0 || col > width) {
    return std::nullopt;
  }
  return textSelectionPoint{0, std::min(col, base::term::Width(region.text))};
}

// Orders the two ends over the cached plain lines. A range that is not usable, such as equal ends
// or an unset end, yields "".
std::string Model::selectionText() const {
  const std::vector<std::string>& plain = viewport_cache_.viewportPlainLines;
  const selectionRange r =
      normalizedSelectionRange(selection_start_, selection_end_, static_cast<int>(plain.size()));
  if (!r.ok) return "";
  return selectionTextFromLines(plain, r.startLine, r.startCol, r.endLine, r.endCol);
}

// Uses the same ordering over a single line. The text comes from the region named by the
// selection's area, and an empty or unknown area yields "".
std::string Model::fixedSelectionText() const {
  if (fixed_selection_area_.empty()) return "";
  const selectionRange r =
      normalizedSelectionRange(fixed_selection_start_, fixed_selection_end_, 1);
  if (!r.ok) return "";
  for (const fixedTextRegion& region : fixedTextRegions()) {
    if (region.area == fixed_selection_area_) {
      return selectionTextFromLines({region.text}, r.startLine, r.startCol, r.endLine, r.endCol);
    }
  }
  return "";
}

}  // namespace nuvrel::tui::tuiapp
