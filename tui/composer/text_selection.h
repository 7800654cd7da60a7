#pragma once
// Selected text over lines measured in display columns: a selection's two
// points put in reading order, the text a range covers, and the lines with
// that range drawn in reverse video. A range is (first line, first column,
// last line, last column) with the last column excluded.

#include <string>
#include <vector>

namespace nuvrel::tui::tuiapp {

// A point of a selection: a line and a display column; -1 while unset.
struct textSelectionPoint {
  int line = -1;
  int col = -1;
  bool operator==(const textSelectionPoint&) const = default;
};

// A selection between two points over `lineCount` lines, in reading order:
// lines clamped to the last, columns below 0 as 0. Not ok without lines or
// when either point is unset.
struct selectionRange {
  int startLine = 0, startCol = 0, endLine = 0, endCol = 0;
  bool ok = false;
};
selectionRange normalizedSelectionRange(textSelectionPoint start, textSelectionPoint end,
                                        int lineCount);

// The covered part of each line from `l1` to `l2`, joined with "\n"; trailing
// spaces stay. Empty when the two ends are the same point.
std::string selectionTextFromLines(const std::vector<std::string>& lines, int l1, int c1, int l2,
                                   int c2);
// Plain lines with the covered columns in reverse video; lines outside the
// range, or with nothing covered, are unchanged.
std::vector<std::string> renderSelectionOnLines(std::vector<std::string> lines, int l1, int c1,
                                                int l2, int c2);
// As renderSelectionOnLines, but measured and cut on `plain`, the plain text
// of the same lines: a line with a covered part is rebuilt from its plain
// text (it loses its colours while selected), every other line keeps its
// styled text.
std::vector<std::string> renderSelectionOnStyledLines(std::vector<std::string> styled,
                                                      const std::vector<std::string>& plain, int l1,
                                                      int c1, int l2, int c2);

}  // namespace nuvrel::tui::tuiapp
