#pragma once
// The drawers above the hint row (the plan, a side question's answer, the
// follow-up waiting for the run to end): the pieces that need no model.

#include <string>
#include <string_view>
#include <vector>

#include "tui/transcript/transcript_event.h"
#include "tui/tuikit/theme.h"

namespace nuvrel::tui::tuiapp {

// Drawers sit this far in from the left edge and end as far from the right.
inline constexpr int kDrawerInset = 3;

// Drawn text on one row: nothing that drives the terminal, no line break.
std::string drawerRowText(std::string_view text);
// Plan entries shown at most for the window height.
int planDrawerLimit(int height);
// Side-question content lines shown at most for the window height; also
// what one page key scrolls.
int btwVisibleRows(int height);

// The window of at most `limit` entries around the current one: the entry in
// progress, else the first not completed, else the last, with one entry of
// context above it when the limit leaves room for it.
std::vector<PlanEntry> visiblePlanEntries(const std::vector<PlanEntry>& entries, int limit);
// The status marker and the entry's text, styled by its status.
std::string renderPlanLine(const tuikit::Theme& theme, std::string_view content,
                           std::string_view status);
// "↪ " and the trimmed text, quiet; empty for a blank text.
std::string renderPendingSubmissionLine(const tuikit::Theme& theme, std::string_view text);
// Each non-empty line cut into rows of exactly `width` columns (mid-word,
// spaces kept); an empty line stays one empty line.
std::vector<std::string> wrapBTWContentLines(const std::vector<std::string>& lines, int width);
// The rule every drawer starts with, for the window width.
std::string drawerRule(const tuikit::Theme& theme, int width);

}  // namespace nuvrel::tui::tuiapp
