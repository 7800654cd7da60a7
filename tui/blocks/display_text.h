#pragma once
// Shortening and wrapping the plain texts the UI shows in fixed columns:
// tails cut with "...", middles cut with "..." or "......", workspace labels
// that keep their branch marker, tool output rows and indented blocks.

#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::tui::tuiapp {

// Trimmed; when wider than `width` (> 0), its first width - 3 columns and
// "...", or at widths 1 to 3 its first `width` columns alone.
std::string truncateTailDisplay(std::string_view text, int width);

// White space collapsed and trimmed; when wider than `limit` (> 0), head
// (two thirds of limit - 6), "......" and tail; at limits up to 6 the first
// `limit` columns.
std::string truncateMiddleDisplay(std::string_view text, int limit);

// As truncateMiddleDisplay with "..." and a head of (2 max - 6) / 3.
std::string truncateMiddleDisplayWidthPlain(std::string_view text, int max);

// Trimmed; when wider than `width` (> 0), the first (width - 2) / 2 and the
// last columns around "...", each part trimmed.
std::string truncateReasoningPreviewMiddle(std::string_view text, int width);
// The longest prefix (suffix) whose code points, each measured on its own,
// fit in `n` cells. Per code point, not per cluster, so a joined emoji may
// be split: the preview above counts the same way.
std::string truncateDisplayCells(std::string_view text, int n);
std::string truncateDisplayCellsFromEnd(std::string_view text, int n);

// Every line of a non-empty text indented by `n` spaces.
std::string indentBlock(std::string_view text, int n);

// Each segment without its trailing spaces.
std::vector<std::string> normalizeWrappedPlainSegments(std::vector<std::string> segments);

// A workspace label "path [⎇ branch]" with an optional "*" before the "]".
struct WorkspaceStatus {
  std::string path, branch;
  bool dirty = false;
  bool ok = false;
};
WorkspaceStatus parseWorkspaceStatusDisplay(std::string_view label);

// The label cut to `max` columns; one with a branch marker keeps the marker,
// the dirty star and the bracket, and shares the columns between path and
// branch.
std::string truncateWorkspaceStatusDisplay(std::string_view label, int max);

// Tool output as rows of at most `width` cells (1 when <= 0): blank lines
// dropped, lines trimmed, a long line cut at its last space when that space
// is at byte 9 or later, else at the width.
std::vector<std::string> wrapToolOutputText(std::string_view text, int width);

}  // namespace nuvrel::tui::tuiapp
