/*
 * Reads narrative Markdown one line at a time into classified lines, each paired with a plain
 * display text. buildNarrativeRows runs the pipeline: it converts line endings to line feeds,
 * splits lines while tracking fenced code, applies the terminal rewrite to runs outside code,
 * promotes table runs, derives the plain texts, then trims blank rows from both ends of both
 * vectors together. Code and fence kinds are set once by SplitNarrativeBlocks, and the later
 * passes copy those lines unchanged, so those kinds decide which lines the rewrite and the table
 * pass may touch. The table helpers split a line on pipes and format rows and rules for plain
 * display.
 */
#include "tui/narrative/narrative_split.h"

#include <algorithm>

#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tui/narrative/inline_style.h"
#include "tui/narrative/markdown_normalize.h"

namespace nuvrel::tui::tuiapp {
namespace {

// Lines inside a fence and the fence lines themselves; the later passes leave them as written.
bool isCodeKind(NarrativeBlockKind k) {
  return k == NarrativeBlockCode || k == NarrativeBlockFence;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Every "\n" separates lines, so a trailing line feed gives a final empty line and "" gives one
// empty line.
std::vector<std::string> splitNarrativeLines(std::string_view text) {
  return base::Split(text, "\n");
}

}  // namespace

// 0 when s is empty or does not start with c.
std::size_t runOf(std::string_view s, char c) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == c) ++n;
  return n;
}

NarrativeRows buildNarrativeRows(std::string_view text) {
  // CRLF is replaced first, so "\r\n" becomes one line break instead of two; any lone CR left then
  // becomes a break.
  const std::string unix_text = base::ReplaceAll(base::ReplaceAll(text, "\r\n", "\n"), "\r", "\n");
  NarrativeRows rows;
  // Tables are found after the rewrite because the rewrite can split one line into several, as in
  // the "Here: | a | b | |---|..." case, which then become table rows.
  rows.lines = promoteMarkdownTables(applyMathNormalization(SplitNarrativeBlocks(unix_text)));
  rows.plain = NarrativeToPlainRows(rows.lines);
  // Blank rows are found on the plain texts, and both vectors are cut at the same indices so they
  // stay paired one to one.
  std::size_t first = 0, last = rows.plain.size();
  while (first < last && base::IsBlank(rows.plain[first])) ++first;
  while (last > first && base::IsBlank(rows.plain[last - 1])) --last;
  rows.lines = {rows.lines.begin() + first, rows.lines.begin() + last};
  rows.plain = {rows.plain.begin() + first, rows.plain.begin() + last};
  return rows;
}

std::vector<NarrativeLine> SplitNarrativeBlocks(std::string_view text) {
  std::vector<NarrativeLine> out;
  bool in_fence = false;
  char fence_char = 0;
  std::size_t fence_len = 0;
  for (std::string& line : splitNarrativeLines(text)) {
    const std::string t = base::TrimSpace(line);
    // A fence needs a trimmed line that starts with a run of three or more backticks or tildes;
    // "``" does not count.
    const bool fence_like = t.size() >= 3 && (t[0] == '`' || t[0] == '~') && runOf(t, t[0]) >= 3;
    NarrativeLine nl;
    // An opening fence records its character and run length; text after the run, such as a
    // language tag, is allowed.
    if (!in_fence && fence_like) {
      nl.Kind = NarrativeBlockFence;
      in_fence = true;
      fence_char = t[0];
      fence_len = runOf(t, t[0]);
    } else if (in_fence) {
      // A closing fence uses the same character, has nothing else on the trimmed line, and is at
      // least as long as the opening run. So "```go", "~~~" inside a backtick fence, or "```"
      // inside a "````" fence all stay code.
      const bool closes = fence_like && t[0] == fence_char && runOf(t, fence_char) == t.size() &&
                          t.size() >= fence_len;
      nl.Kind = closes ? NarrativeBlockFence : NarrativeBlockCode;
      if (closes) in_fence = false;
    } else {
      // The untrimmed line is passed for its indentation and the trimmed one for its markers.
      nl.Kind = classifyNarrativeLine(line, t).Kind;
    }
    nl.Text = std::move(line);
    out.push_back(std::move(nl));
  }
  return out;
}

NarrativeLine classifyNarrativeLine(std::string_view line, std::string_view trimmed) {
  NarrativeLine out{NarrativeBlockParagraph, std::string(line)};
  // A blank line counts as a paragraph.
  if (trimmed.empty()) return out;

  // Index of the first character that is not a space or tab; min clamps npos to the line size.
  const std::size_t i = std::min(line.find_first_not_of(" \t"), line.size());
  // Headings allow at most three columns of indentation; a tab counts as 4, so "\t# tab" stays a
  // paragraph.
  if (indentColumns(line) <= 3) {
    const std::size_t hashes = runOf(line.substr(i), '#');
    // Needs 1 to 6 hashes followed by a space, so "#Title", "##" alone, "##\tTab" and seven hashes
    // all stay paragraphs.
    if (hashes >= 1 && hashes <= 6 && i + hashes < line.size() && line[i + hashes] == ' ') {
      out.Kind = NarrativeBlockHeading;
      return out;
    }
  }
  // Tested on the trimmed text, so any indentation is allowed; ">quoted" without a space stays a
  // paragraph.
  if (trimmed.starts_with("> ") || trimmed == ">") {
    out.Kind = NarrativeBlockQuote;
    return out;
  }
  // Only "-" or "*" followed by a space counts as a bullet; "+" does not.
  if (trimmed.starts_with("- ") || trimmed.starts_with("* ")) {
    out.Kind = NarrativeBlockList;
    return out;
  }
  std::size_t digits = 0;
  while (digits < trimmed.size() && isDigit(trimmed[digits])) ++digits;
  // Needs 1 to 9 digits followed by ". ", so ten digits, "1)" and "1.no" stay paragraphs.
  if (digits >= 1 && digits <= 9 && trimmed.substr(digits).starts_with(". ")) {
    out.Kind = NarrativeBlockList;
  }
  return out;
}

std::vector<NarrativeLine> applyMathNormalization(const std::vector<NarrativeLine>& lines) {
  std::vector<NarrativeLine> out;
  out.reserve(lines.size());
  // Code lines are copied one by one. Each maximal run of other lines is joined, rewritten as a
  // whole, and split again.
  for (std::size_t i = 0; i < lines.size();) {
    if (isCodeKind(lines[i].Kind)) {
      out.push_back(lines[i++]);
      continue;
    }
    const std::size_t start = i;
    std::vector<std::string> run;
    for (; i < lines.size() && !isCodeKind(lines[i].Kind); ++i) run.push_back(lines[i].Text);
    std::vector<std::string> rewritten =
        splitNarrativeLines(normalizeTerminalMarkdown(base::Join(run, "\n")));
    // When the line count holds, each rewritten line keeps the kind at its position, so "- $x$"
    // stays a list item. Otherwise the positions no longer pair up, and each line is classified
    // afresh.
    if (rewritten.size() == run.size()) {
      for (std::size_t k = 0; k < run.size(); ++k) {
        out.push_back({lines[start + k].Kind, std::move(rewritten[k])});
      }
    } else {
      for (const std::string& l : rewritten)
        out.push_back(classifyNarrativeLine(l, base::TrimSpace(l)));
    }
  }
  return out;
}

std::vector<NarrativeLine> promoteMarkdownTables(const std::vector<NarrativeLine>& lines) {
  std::vector<NarrativeLine> out = lines;
  for (std::size_t i = 0; i < out.size();) {
    // A table run can start only at a non-code line that has a pipe and at least two cells.
    if (isCodeKind(out[i].Kind) || !isPotentialTableRow(base::TrimSpace(out[i].Text))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    bool has_rule = false;
    // The run extends over consecutive candidate rows and stops at code or at a line that fails
    // the test.
    for (; end < out.size() && !isCodeKind(out[end].Kind); ++end) {
      const std::string t = base::TrimSpace(out[end].Text);
      if (!isPotentialTableRow(t)) break;
      has_rule = has_rule || isTableSeparatorLine(t);
    }
    // Only a run that contains a separator line becomes a table; other runs keep their kinds, and
    // a list line such as "- | a | b |" can become a row.
    if (has_rule) {
      for (std::size_t k = i; k < end; ++k) {
        out[k].Kind = isTableSeparatorLine(base::TrimSpace(out[k].Text)) ? NarrativeBlockTableRule
                                                                         : NarrativeBlockTableRow;
      }
    }
    // Jumps past the run whether or not it was promoted; end > i because line i qualified, so the
    // loop always advances.
    i = end;
  }
  return out;
}

// Produces exactly one text per line, in order, which buildNarrativeRows relies on when it trims
// both vectors together.
std::vector<std::string> NarrativeToPlainRows(const std::vector<NarrativeLine>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const NarrativeLine& l : lines) {
    switch (l.Kind) {
      case NarrativeBlockHeading:
        out.push_back(stripHeadingMarker(l.Text));
        break;
      case NarrativeBlockCode:
        // Code keeps its leading indentation and drops only trailing spaces and tabs; fence lines
        // stay as written.
        out.push_back(base::TrimRight(l.Text, " \t"));
        break;
      case NarrativeBlockFence:
        out.push_back(l.Text);
        break;
      case NarrativeBlockTableRow:
        out.push_back(formatTablePlainRow(l.Text));
        break;
      case NarrativeBlockTableRule:
        out.push_back(formatTableRuleRow(l.Text));
        break;
      default:
        // Paragraphs, list items and quotes lose inline markup but keep their leading marker, as
        // in "- bold item".
        out.push_back(stripInlineMarkdown(base::TrimRight(l.Text, " \t")));
        break;
    }
  }
  return out;
}

int indentColumns(std::string_view line) {
  int cols = 0;
  for (const char c : line) {
    if (c != ' ' && c != '\t') break;
    // A tab counts 4 columns wherever it appears in the indentation.
    cols += c == '\t' ? 4 : 1;
  }
  return cols;
}

std::string stripHeadingMarker(std::string_view line) {
  // Skips leading spaces, every hash and one space; hashes at the end remain, so "## Section ##  "
  // gives "Section ##".
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  while (i < line.size() && line[i] == '#') ++i;
  if (i < line.size() && line[i] == ' ') ++i;
  return base::TrimRight(line.substr(i), " \t");
}

base::term::Style narrativeBodyStyle(tuikit::LineStyle style, const tuikit::Theme& theme) {
  return style == tuikit::LineStyleReasoning ? theme.ReasoningStyle() : theme.TextStyle();
}

std::vector<std::string> tableCells(std::string_view line) {
  // The trimmed copy is kept in t so the view s stays valid.
  std::string t = base::TrimSpace(line);
  std::string_view s = t;
  // Only one outer pipe is removed on each side, so "| a | b |" gives "a" and "b", and a line
  // without pipes gives one cell.
  if (s.starts_with('|')) s.remove_prefix(1);
  if (s.ends_with('|')) s.remove_suffix(1);
  std::vector<std::string> cells = base::Split(s, "|");
  for (std::string& c : cells) c = base::TrimSpace(c);
  return cells;
}

bool isPotentialTableRow(std::string_view line) {
  // "|a|" has one cell once its outer pipes go, so it is not a row.
  return line.find('|') != std::string_view::npos && tableCells(line).size() > 1;
}

bool isTableSeparatorLine(std::string_view line) {
  if (!isPotentialTableRow(line)) return false;
  const std::vector<std::string> cells = tableCells(line);
  // Every cell may hold only '-' and ':', and empty cells pass, so "| | |" is a separator while "|
  // - | x |" is not.
  return std::all_of(cells.begin(), cells.end(), [](const std::string& c) {
    return c.find_first_not_of("-:") == std::string::npos;
  });
}

std::string formatTablePlainRow(std::string_view line) {
  return base::Join(tableCells(line), " │ ");
}

std::string formatTableRuleRow(std::string_view line) {
  std::vector<std::string> runs;
  for (const std::string& cell : tableCells(line)) {
    // The run length is the cell's code-point count with a minimum of 3: "---" gives 3, ":--:" 4
    // and "-" 3.
    const std::size_t n = std::max<std::size_t>(base::RuneCount(cell), 3);
    std::string run;
    for (std::size_t k = 0; k < n; ++k) run += "─";
    runs.push_back(std::move(run));
  }
  return base::Join(runs, "┼");
}

}  // namespace nuvrel::tui::tuiapp
