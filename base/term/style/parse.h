#pragma once
// Reads styled text back: a small SGR interpreter that turns text with escape
// sequences into rows of runs with their colours and attributes. Tests of
// everything the UI draws compare what is seen with it, never raw bytes.

#include <string>
#include <string_view>
#include <vector>

#include "base/term/style/color.h"

namespace nuvrel::base::term {

struct Attrs {
  bool bold = false, faint = false, italic = false, underline = false, blink = false,
       reverse = false, strikethrough = false;
  bool operator==(const Attrs&) const = default;
};

// Text drawn with one set of colours and attributes; no colour is the
// terminal's default.
struct StyledRun {
  std::string text;
  Color fg, bg;
  Attrs attrs;
};

struct StyledRow {
  std::vector<StyledRun> runs;
  // The visible text of the row.
  std::string Text() const;
  // The run holding the first byte of `needle`'s first match in Text(), or
  // nullptr: "what style does this word have".
  const StyledRun* RunAt(std::string_view needle) const;
};

// Rows split at line feeds (carriage returns are dropped); SGR sequences change
// the state, which carries across rows; other escape sequences are skipped.
// Adjacent text with the same state is one run; empty runs are left out.
std::vector<StyledRow> ParseStyled(std::string_view text);

}  // namespace nuvrel::base::term
