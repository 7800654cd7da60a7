// Least bodies of the mouse mapping, the selection text and the scrollbar
// drag, which another part of the model owns, so that the mouse handler can
// call them until their full forms land.

#include <algorithm>

#include "base/term/text/text.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/text_selection.h"

namespace nuvrel::tui::tuiapp {

namespace {

// Shifts a non-negative screen row by the frame's top trim (a negative trim counts as zero);
// negative rows pass through unchanged so callers still reject them. Example: y=4, trim 2 gives 6;
// y=-1 stays -1.
int leastFrameRow(int y, int trim) {
  return y >= 0 ? y + std::max(trim, 0) : y;
}

// Measures in terminal cells rather than bytes, so a wide character counts as its drawn columns.
int leastLineWidth(const std::string& s) {
  return base::term::Width(s);
}

}  // namespace

std::optional<textSelectionPoint> Model::mousePointToContentPoint(int x, int y, bool clamp) const {
  y = leastFrameRow(y, frameTopTrim());
  const auto& lines = viewport_cache_.viewportPlainLines;
  const int vh = viewport_.height();
  if (lines.empty() || vh <= 0) return std::nullopt;
  // Before any window size arrives width_ is 0, so a 3-cell frame is assumed.
  const int frameWidth = width_ > 0 ? width_ : 3;
  if (clamp) {
    y = std::clamp(y, 0, vh - 1);
  } else if (x < 0 || x >= frameWidth || y < 0 || y >= vh) {
    return std::nullopt;
  }
  const int line = std::clamp(y + viewportVisibleOffset(), 0, static_cast<int>(lines.size()) - 1);
  const int col =
      std::min(std::max(x - 2, 0), leastLineWidth(lines[static_cast<std::size_t>(line)]));
  return textSelectionPoint{line, col};
}

// The composer starts below the viewport and the fixed rows above it, and its text starts 3 cells
// in. The row is bounded by the textarea height (at least 1), then by the last given line, so
// blank rows below the text map to the last line.
std::optional<textSelectionPoint> Model::mousePointToInputPoint(
    int x, int y, bool clamp, const std::vector<std::string>& lines) const {
  y = leastFrameRow(y, frameTopTrim());
  const int top = viewport_.height() + preComposerFixedHeight();
  const int rows = std::max(textarea_.Height(), 1);
  if (lines.empty()) return std::nullopt;
  int row = y - top;
  if (clamp) {
    row = std::clamp(row, 0, rows - 1);
  } else if (row < 0 || row >= rows) {
    return std::nullopt;
  }
  row = std::min(row, static_cast<int>(lines.size()) - 1);
  const int col =
      std::min(std::max(x - 3, 0), leastLineWidth(lines[static_cast<std::size_t>(row)]));
  return textSelectionPoint{row, col};
}

// Unlike the clamping mappers, this reports only a line actually on screen; rows outside the
// viewport or past the content give nothing.
std::optional<int> Model::contentLineAtViewportY(int y) const {
  y = leastFrameRow(y, frameTopTrim());
  const int n = static_cast<int>(viewport_cache_.viewportPlainLines.size());
  if (y < 0 || y >= viewport_.height() || n == 0) return std::nullopt;
  const int line = y + viewportVisibleOffset();
  if (line < 0 || line >= n) return std::nullopt;
  return line;
}

// Fixed rows are counted down from the viewport: a drawer adds its height plus one row, a pending
// follow-up adds 3 rows once the width is known. Example: height 20, no drawer or follow-up puts
// the hint at 21 and the header at 23; the footer sits one row below the composer.
std::optional<fixedTextRegion> Model::fixedRegionAt(int y) const {
  y = leastFrameRow(y, frameTopTrim());
  const int vh = viewport_.height();
  const int drawer = primaryDrawerHeight();
  const int drawerPart = drawer > 0 ? drawer + 1 : 0;
  const int pendingPart = pending_follow_up_ && width_ > 0 ? 3 : 0;
  const fixedTextRegion regions[] = {
      {"hint", vh + drawerPart + pendingPart + 1, hintRowText()},
      {"header", vh + drawerPart + pendingPart + 3, headerRowText()},
      {"footer", vh + preComposerFixedHeight() + std::max(textarea_.Height(), 1) + 1,
       footerRowText()},
  };
  for (const fixedTextRegion& r : regions) {
    if (r.y == y) return r;
  }
  return std::nullopt;
}

std::optional<textSelectionPoint> Model::fixedRowPoint(const fixedTextRegion& region, int x,
                                                       bool clamp) const {
  int col = x - 3;
  const int width = fixedRowContentWidth();
  if (clamp) {
    col = std::clamp(col, 0, std::max(width, 0));
  } else if (col < 0 || col > width) {
    return std::nullopt;
  }
  return textSelectionPoint{0, std::min(col, leastLineWidth(region.text))};
}

std::string Model::selectionText() const {
  const auto& lines = viewport_cache_.viewportPlainLines;
  // The range is ordered and bounded by the cached line count; a range that is not ok copies
  // nothing.
  const selectionRange r =
      normalizedSelectionRange(selection_start_, selection_end_, static_cast<int>(lines.size()));
  if (!r.ok) return "";
  return selectionTextFromLines(lines, r.startLine, r.startCol, r.endLine, r.endCol);
}

// The selected row's text is read fresh and treated as one line, so only columns matter; an
// unknown area name copies nothing.
std::string Model::fixedSelectionText() const {
  if (fixed_selection_area_.empty()) return "";
  const selectionRange r =
      normalizedSelectionRange(fixed_selection_start_, fixed_selection_end_, 1);
  if (!r.ok) return "";
  std::string text;
  if (fixed_selection_area_ == "hint") {
    text = hintRowText();
  } else if (fixed_selection_area_ == "header") {
    text = headerRowText();
  } else if (fixed_selection_area_ == "footer") {
    text = footerRowText();
  } else {
    return "";
  }
  return selectionTextFromLines({text}, 0, r.startCol, 0, r.endCol);
}

// Least: no scrollbar is ever under the pointer, so no drag starts.
base::term::Cmd Model::hoverScrollbarAtMouse(const base::term::MouseMsg&) {
  return {};
}
std::pair<bool, base::term::Cmd> Model::beginScrollbarDrag(const base::term::MouseMsg&) {
  return {false, {}};
}
base::term::Cmd Model::updateScrollbarDrag(const base::term::MouseMsg&) {
  return {};
}
bool Model::scrollbarDragActive() const {
  return false;
}
void Model::endScrollbarDrag() {}

}  // namespace nuvrel::tui::tuiapp
