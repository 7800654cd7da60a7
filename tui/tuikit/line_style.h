#pragma once
// Plain transcript lines: their class from their first characters (and the
// class of the line before), and their rendering in the theme's styles.

#include <string>
#include <string_view>

#include "tui/tuikit/theme.h"

namespace nuvrel::tui::tuikit {

using LineStyle = int;
inline constexpr LineStyle LineStylePlain = 0;
inline constexpr LineStyle LineStyleAssistant = 1;    // "* "
inline constexpr LineStyle LineStyleReasoning = 2;    // "│"
inline constexpr LineStyle LineStyleUser = 3;         // "> "
inline constexpr LineStyle LineStyleTool = 4;         // "▸" "▾" "✓" "✗" "? "
inline constexpr LineStyle LineStyleWarn = 5;         // "warn:" "! "
inline constexpr LineStyle LineStyleError = 6;        // "error:"
inline constexpr LineStyle LineStyleNote = 7;         // "note:"
inline constexpr LineStyle LineStyleKeyValue = 8;     // indented key, blank, value
inline constexpr LineStyle LineStyleSection = 9;      // unindented, none of ":{}[]"
inline constexpr LineStyle LineStyleDiffAdd = 10;     // indented "+"
inline constexpr LineStyle LineStyleDiffRemove = 11;  // indented "-"
inline constexpr LineStyle LineStyleDiffHeader = 12;  // indented "+++ " or "--- "
inline constexpr LineStyle LineStyleDiffHunk = 13;    // indented "@@ "

// The class of `line`; continuation lines of an answer, a reasoning rail or
// a tool block keep `previous`. A blank line is always plain.
LineStyle DetectLineStyleWithContext(std::string_view line, LineStyle previous);

// The line rendered for its class; unknown classes render it unstyled.
std::string ColorizeLogLine(std::string_view line, LineStyle style, const Theme& theme);

// A warning ("! " or "warn:") that mentions a retry.
bool IsRetryLine(std::string_view line);

// What callers put in front of a rendered line of the class: nothing.
std::string LineExtraGutter(LineStyle style);

}  // namespace nuvrel::tui::tuikit
