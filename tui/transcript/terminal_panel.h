#pragma once
// Terminal panels: which tools show their output as the tail of a terminal,
// and the rows of that tail.

#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::tui::tuiapp {

// BASH and SPAWN (by trimmed, upper-cased name) always, TASK never, any
// other tool when its kind is "execute" in any case.
bool isTerminalPanelToolKind(std::string_view toolName, std::string_view kind);

// The last `count` non-blank rows of terminal output wrapped at width - 4
// cells (at least 1; the panel's row prefix takes 4), top to bottom, spaces
// kept. Each line is taken as the terminal leaves it: CR LF ends it and a
// lone CR starts it over. Lines are read from the end, so the cost follows
// the rows returned, not the length of the output.
std::vector<std::string> tailWrappedTerminalSegmentsFromEnd(std::string_view text, int width,
                                                            int count);

}  // namespace nuvrel::tui::tuiapp
