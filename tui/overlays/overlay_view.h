#pragma once
// The floating boxes drawn over the transcript (the prompt modal and the
// completion lists) and the input line shared by the prompt and the wizard:
// box geometry, line wrapping and the line limit.

#include <string>
#include <string_view>
#include <vector>

#include "tui/tuikit/theme.h"

namespace nuvrel::tui::tuiapp {

// The quiet style of the notes inside a box.
base::term::Style overlayQuiet(const tuikit::Theme& theme);

// The box's outer width for a window `windowWidth` wide: four less than the
// window, at most 96 and at least 5, so that it fits any window the program
// draws in; 44 while the width is unknown. Its content is four cells
// narrower (border and one cell of padding on each side).
int promptModalBoxWidth(int windowWidth);
// Lines a box may hold in a window `windowHeight` high: eight less, at least
// 8; 24 while the height is unknown.
int promptModalLineLimit(int windowHeight);

// The line cut into rows of exactly `width` cells (escape sequences count
// nothing); a blank line is one empty row, a width of 0 or less leaves it
// whole.
std::vector<std::string> wrapPromptModalLine(std::string_view line, int width);
// At most `limit` lines, the last kept one replaced by "… N more lines"
// when some are left out; a limit of 0 or less keeps everything.
std::vector<std::string> clampPromptModalLines(std::vector<std::string> lines, int limit,
                                               const tuikit::Theme& theme);
// The modal's header rows and choice rows fitted into `limit` rows. The
// header gives way first, so a long command never pushes the choices out:
// it shows from row `headerOffset` (clamped) as many rows as fit, and one
// row, cut to `width` cells when that is above 0, says how many are out of
// sight: "… N more lines" at the top, "… ↑N ↓M" further down. The choices
// are cut only when they alone do not fit.
std::vector<std::string> fitPromptModalRows(std::vector<std::string> header,
                                            std::vector<std::string> choices, int limit,
                                            const tuikit::Theme& theme, int headerOffset = 0,
                                            int width = 0);
// How far the header can scroll in `limit` rows beside `choices` rows.
int promptModalHeaderScrollMax(int header, int choices, int limit);

// `prefix` before the first line of `text`, as many blanks as it is wide
// before every further line; the prefix alone for an empty text.
std::string renderMultilineInput(std::string_view prefix, std::string_view text);

}  // namespace nuvrel::tui::tuiapp
