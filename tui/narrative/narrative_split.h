#pragma once
// The line-oriented reading of narrative Markdown: every line classified
// (heading, code, fence, list item, quote, table row or rule, paragraph),
// the terminal rewrite applied outside code, tables recognised, and one plain
// display text per line with the Markdown markers removed.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/term/style/style.h"
#include "tui/tuikit/line_style.h"
#include "tui/tuikit/theme.h"

namespace nuvrel::tui::tuiapp {

using NarrativeBlockKind = int;
inline constexpr NarrativeBlockKind NarrativeBlockParagraph = 0;  // or a blank line
inline constexpr NarrativeBlockKind NarrativeBlockHeading = 1;
inline constexpr NarrativeBlockKind NarrativeBlockCode = 2;   // inside a fenced block
inline constexpr NarrativeBlockKind NarrativeBlockFence = 3;  // opening or closing fence
inline constexpr NarrativeBlockKind NarrativeBlockList = 4;
inline constexpr NarrativeBlockKind NarrativeBlockQuote = 5;
inline constexpr NarrativeBlockKind NarrativeBlockTableRow = 6;
inline constexpr NarrativeBlockKind NarrativeBlockTableRule = 7;

struct NarrativeLine {
  NarrativeBlockKind Kind = NarrativeBlockParagraph;
  std::string Text;  // the full line, untrimmed
  bool operator==(const NarrativeLine&) const = default;
};

struct NarrativeRows {
  std::vector<NarrativeLine> lines;
  std::vector<std::string> plain;  // one per line
};

// Lines and plain texts with blank rows dropped at both ends.
NarrativeRows buildNarrativeRows(std::string_view text);
std::vector<NarrativeLine> SplitNarrativeBlocks(std::string_view text);
NarrativeLine classifyNarrativeLine(std::string_view line, std::string_view trimmed);
std::vector<NarrativeLine> applyMathNormalization(const std::vector<NarrativeLine>& lines);
std::vector<NarrativeLine> promoteMarkdownTables(const std::vector<NarrativeLine>& lines);
std::vector<std::string> NarrativeToPlainRows(const std::vector<NarrativeLine>& lines);

// The number of `c` that start `s`.
std::size_t runOf(std::string_view s, char c);
// Leading indentation in columns: a space is 1, a tab 4.
int indentColumns(std::string_view line);

std::string stripHeadingMarker(std::string_view line);
base::term::Style narrativeBodyStyle(tuikit::LineStyle style, const tuikit::Theme& theme);

std::vector<std::string> tableCells(std::string_view line);
bool isPotentialTableRow(std::string_view line);
bool isTableSeparatorLine(std::string_view line);
// Cells joined with " │ ".
std::string formatTablePlainRow(std::string_view line);
// One run of "─" per cell (its length in code points, at least 3) joined by "┼".
std::string formatTableRuleRow(std::string_view line);

}  // namespace nuvrel::tui::tuiapp
