#pragma once
// Display width of terminal text, the one width source of the whole UI:
// grapheme clusters and their cell widths (utf8proc), escape sequences that
// take no cells, and cutting and wrapping that keep the styles in force.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::base::term {

// One extended grapheme cluster: its bytes, where they start, its cells.
struct Grapheme {
  std::string_view text;
  std::size_t offset = 0;
  int width = 0;
};

// The clusters of `s`, which should hold no escape sequences (an ESC byte is
// a cluster of its own, of width 0). An invalid UTF-8 byte is one cluster of
// width 1.
std::vector<Grapheme> Graphemes(std::string_view s);
// The cluster starting at byte `pos` (< s.size()), for walks that stop early.
Grapheme GraphemeAt(std::string_view s, std::size_t pos);

// Cells of one rune: wide and fullwidth 2; combining marks, ZWJ, variation
// selectors, C0 and C1 controls 0; ambiguous 1.
int RuneWidth(char32_t r);
// Cells of one cluster: the width of its first rune that takes cells, or 2
// when emoji presentation is asked for (VS16), for an emoji ZWJ sequence and
// for a regional-indicator pair. VS15 keeps the text presentation.
int ClusterWidth(std::string_view cluster);

// Length of the escape sequence at the start of `s` (which begins with ESC):
// CSI up to its final byte, OSC up to BEL or ESC '\', otherwise ESC and the
// next byte. An unterminated sequence runs to the end.
std::size_t EscapeLength(std::string_view s);

// Cells of the widest line; escape sequences take none.
int Width(std::string_view s);
// Width(s) <= width, measuring no further than the first line that is wider.
bool FitsWidth(std::string_view s, int width);
// `s` without escape sequences.
std::string Strip(std::string_view s);

// One line cut to at most `width` cells, whole clusters only, with `tail`
// appended inside the width when anything was cut. Escape sequences before
// the cut are kept; a style or hyperlink still open there is closed before
// the tail. A line that fits is returned unchanged.
std::string Truncate(std::string_view s, int width, std::string_view tail = "");

// Rows of at most `width` cells (at least 1): a line feed starts a new row,
// rows break between clusters and spaces are kept. A cluster wider than the
// row stands alone. The SGR state in force at a break is reset at the end of
// the row and opened again on the next.
std::vector<std::string> WrapHard(std::string_view s, int width);
// As WrapHard, but rows break at blanks (which are dropped at the break)
// and on either side of a CJK character (isCJKRune); only a word longer
// than the width is broken between clusters.
std::vector<std::string> WrapWords(std::string_view s, int width);

}  // namespace nuvrel::base::term
