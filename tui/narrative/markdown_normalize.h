#pragma once
// Rewrites of model Markdown that the terminal renderer or the line
// classifier would misread: a rule glued to the heading after it, a whole
// table on one line, LaTeX math between dollar signs, and fenced code
// indented far enough to read as indented code. Fenced code, inline code
// spans and indented code blocks keep their dollar signs.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::tui::tuiapp {

// Glued blocks and inline tables, then display math, then inline math.
std::string normalizeTerminalMarkdown(std::string_view text);
std::string normalizeGluedMarkdownBlocks(std::string_view text);
std::string normalizeInlineMarkdownTables(std::string_view text);

// A line holding several table rows (one of them a separator) as one line per
// row, with a prose lead-in on its own line.
std::vector<std::string> expandInlineMarkdownTableLine(std::string_view line);
bool containsMarkdownTableSeparator(const std::vector<std::string>& lines);
std::vector<std::string> splitInlineTablePrefix(std::string_view line);

// "$body$" becomes "body" when the body reads as math.
std::string replaceInlineMath(std::string_view text);
bool isInlineMathBody(std::string_view body);

// The text handed to the Markdown renderer: CR LF as LF, the terminal
// rewrite outside fences, indented fenced blocks dedented.
std::string normalizeRendererMarkdown(std::string_view text);
std::string normalizeIndentedCodeFences(std::string_view text);

struct FenceLine {
  std::size_t indent = 0;  // bytes of leading white space
  std::string marker;      // "```" or "~~~"
  bool open = false;
};
FenceLine parseFenceLine(std::string_view line);
// The first line from `first` on that starts, after white space, with
// `marker`; -1 when none does.
int findClosingFenceLine(const std::vector<std::string>& lines, int first, std::string_view marker);

}  // namespace nuvrel::tui::tuiapp
