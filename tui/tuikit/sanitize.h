#pragma once
// Cleaning text from tools, models and agents before it reaches the screen:
// escape sequences and control characters out, progress lines collapsed,
// remains of terminal hyperlinks removed.

#include <cstddef>
#include <string>
#include <string_view>

namespace nuvrel::tui::tuikit {

// One pass over the bytes (any input, not only UTF-8): escape sequences and
// C0, DEL and C1 controls dropped, tabs as four spaces, CR LF as one line
// feed. A lone CR starts the line over (the progress idiom): what was written
// since the last line feed goes once more text follows; a CR at the end
// leaves the line. Invalid UTF-8 bytes are dropped one by one. No state is
// kept between calls: callers that join chunks sanitise the joined text.
std::string SanitizeLogText(std::string_view text);
// The same pass, but a lone CR stays in the text, for output whose display
// overwrites lines itself (ApplyCarriageReturns).
std::string SanitizeLogTextKeepCR(std::string_view text);

// Text that says what will run or what ran (an approval's command, a tool
// call's header): stripping its escape sequences would hide the bytes the
// shell still receives, so every control character is shown instead and not
// one byte is dropped. ESC is "␛", BEL "␇", another C0 control "^X" (DEL
// "^?"), a C1 control and a byte that is not UTF-8 "\xNN", a format
// character (Unicode category Cf: the bidirectional overrides and isolates,
// zero-width spaces and joiners, U+FEFF) "<U+202E>". A line feed stays
// a line break (CR LF counts as one) and a tab shows as four spaces: both
// only lay the text out.
std::string ShowControlCharacters(std::string_view text);
// Whether ShowControlCharacters has anything to mark in `text`.
bool HasControlCharacters(std::string_view text);

// Tool output as a terminal would leave it after progress updates: CR LF is
// a line feed, and a lone CR starts its line over, so each line keeps the
// last non-empty segment between its CRs. Nothing else is touched.
std::string ApplyCarriageReturns(std::string_view text);
// One line of such output (no line feed in it) as it is left on screen; a
// view into `line`. Scans from the end, so a long progress line costs only
// its last segment.
std::string_view CarriageReturnLine(std::string_view line);

// The index just after the escape sequence whose ESC is at `p`.
std::size_t skipANSISequence(std::string_view text, std::size_t p);

// Removes OSC 8 hyperlink remains (with or without their ESC, terminated by
// BEL); the link text stays. Creates no links.
std::string LinkifyText(std::string_view text);
std::string stripBrokenOSC8(std::string_view text);

}  // namespace nuvrel::tui::tuikit
