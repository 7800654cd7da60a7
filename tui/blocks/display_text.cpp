/*
 * Cuts and wraps plain text to a column budget measured with Width. Most functions slice on
 * grapheme boundaries with graphemeSlice, while truncateDisplayCells and its FromEnd twin walk
 * code points through runeLayout, and the reasoning preview is built on those two.
 * truncateWorkspaceStatusDisplay parses the label with parseWorkspaceStatusDisplay first. It then
 * splits the columns between a middle-cut path and a tail-cut branch, and falls back to
 * truncateMiddleDisplayWidthPlain when the label does not parse. No function keeps state between
 * calls.
 */
#include "tui/blocks/display_text.h"

#include <algorithm>

#include "base/term/text/grapheme_wrap.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "base/text/utf8.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::term::graphemeSlice;
using base::term::Width;

// Separator between path and branch: parsing takes its last occurrence, and the workspace cut
// rebuilds the label around it and counts its Width.
constexpr std::string_view kBranchMarker = " [⎇ ";

// Splitting into fields drops leading, trailing and repeated white space, so "  a \t b\n c "
// becomes "a b c".
std::string collapseSpace(std::string_view text) {
  return base::Join(base::Fields(text), " ");
}

// The last `n` columns of a text `total` columns wide.
std::string lastColumns(std::string_view text, int total, int n) {
  // `total` must be Width(text); the slice runs from column total - n to the end.
  return graphemeSlice(text, total - n, total);
}

// Only plain spaces go; a trailing tab stays.
std::string trimRightSpaces(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

std::string truncateTailDisplay(std::string_view text, int width) {
  std::string t = base::TrimSpace(text);
  if (t.empty() || width <= 0 || Width(t) <= width) return t;
  // Width 6 on "abcdefghij" keeps 3 columns plus "...", giving "abc...". A width of 0 or less
  // returns the trimmed text uncut.
  if (width > 3) return graphemeSlice(t, 0, width - 3) + "...";
  return graphemeSlice(t, 0, width);
}

std::string truncateMiddleDisplay(std::string_view text, int limit) {
  std::string t = collapseSpace(text);
  const int total = Width(t);
  if (t.empty() || limit <= 0 || total <= limit) return t;
  if (limit <= 6) return graphemeSlice(t, 0, limit);
  // Limit 40 on 200 digits gives avail 34, head 22 and tail 12, so 22 + 6 + 12 fills the 40
  // columns.
  const int avail = limit - 6;
  const int head = avail * 2 / 3;
  const int tail = avail - head;
  return graphemeSlice(t, 0, std::max(head, 1)) + "......" +
         lastColumns(t, total, std::max(tail, 1));
}

std::string truncateMiddleDisplayWidthPlain(std::string_view text, int max) {
  std::string t = collapseSpace(text);
  const int total = Width(t);
  if (t.empty() || max <= 0 || total <= max) return t;
  if (max <= 3) return graphemeSlice(t, 0, max);
  // Max 10 on 20 digits gives head (20 - 6) / 3 = 4 and tail 10 - 4 - 3 = 3, so the result is
  // "0123...789".
  const int head = std::max(1, (2 * max - 6) / 3);
  const int tail = std::max(1, max - head - 3);
  return graphemeSlice(t, 0, head) + "..." + lastColumns(t, total, tail);
}

std::string truncateReasoningPreviewMiddle(std::string_view text, int width) {
  std::string t = base::TrimSpace(text);
  const int total = Width(t);
  if (width <= 0 || total <= width) return t;
  if (width <= 3) return truncateDisplayCells(t, width);
  // Width 11 gives head 9 / 2 = 4 and tail 11 - 4 - 3 = 4 cells. Unlike the other middle cuts,
  // this one keeps inner white space and counts per code point. Each part is trimmed so no space
  // touches the dots.
  const int head = std::max((width - 2) / 2, 1);
  const int tail = std::max(width - head - 3, 1);
  return base::TrimSpace(truncateDisplayCells(t, head)) + "..." +
         base::TrimSpace(truncateDisplayCellsFromEnd(t, tail));
}

namespace {

// A code point's byte offset in the text and its cell count from RuneWidth.
struct runeCells {
  std::size_t at;
  int cells;
};

std::vector<runeCells> runeLayout(std::string_view text) {
  std::vector<runeCells> runes;
  // Advances by the decoded byte length, so each entry starts on a code point boundary.
  for (std::size_t at = 0; at < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text.substr(at));
    runes.push_back({at, base::term::RuneWidth(r.rune)});
    at += r.width;
  }
  return runes;
}

}  // namespace

std::string truncateDisplayCells(std::string_view text, int n) {
  if (n < 1) return "";
  int used = 0;
  for (const runeCells& r : runeLayout(text)) {
    // Stops before the first code point that would overflow n. Zero-cell marks, such as a
    // combining accent or a ZWJ, still join the prefix while it fits.
    if (used + r.cells > n) return std::string(text.substr(0, r.at));
    used += r.cells;
  }
  return std::string(text);
}

std::string truncateDisplayCellsFromEnd(std::string_view text, int n) {
  if (n <= 0) return "";
  const std::vector<runeCells> runes = runeLayout(text);
  std::size_t from = text.size();
  int used = 0;
  // Walks back from the end and stops at the first code point that does not fit; `from` is the
  // byte start of the kept suffix. "日本語" at 3 keeps only "語", since adding "本" would need 4.
  for (auto r = runes.rbegin(); r != runes.rend(); ++r) {
    if (used + r->cells > n) break;
    used += r->cells;
    from = r->at;
  }
  return std::string(text.substr(from));
}

std::string indentBlock(std::string_view text, int n) {
  // A non-positive n or an empty text is returned unchanged.
  if (n <= 0 || text.empty()) return std::string(text);
  const std::string pad(static_cast<std::size_t>(n), ' ');
  std::vector<std::string> lines = base::Split(text, "\n");
  // Every split line is padded, blank ones included.
  for (std::string& line : lines) line.insert(0, pad);
  return base::Join(lines, "\n");
}

std::vector<std::string> normalizeWrappedPlainSegments(std::vector<std::string> segments) {
  for (std::string& s : segments) s = trimRightSpaces(std::move(s));
  return segments;
}

WorkspaceStatus parseWorkspaceStatusDisplay(std::string_view label) {
  const std::string t = base::TrimSpace(label);
  // The last marker wins, so a path that contains the marker keeps it. A marker at 0 leaves no
  // path, and the label must end in ']'.
  const std::size_t at = t.rfind(kBranchMarker);
  if (at == std::string::npos || at == 0 || t.back() != ']') return {};
  const std::size_t branch_start = at + kBranchMarker.size();
  // Keeps the unsigned length t.size() - 1 - branch_start below from wrapping.
  if (branch_start > t.size() - 1) return {};
  WorkspaceStatus ws;
  ws.path = base::TrimSpace(std::string_view(t).substr(0, at));
  ws.branch =
      base::TrimSpace(std::string_view(t).substr(branch_start, t.size() - 1 - branch_start));
  // "main *" sets dirty and leaves branch "main"; a lone "*" leaves an empty branch.
  if (!ws.branch.empty() && ws.branch.back() == '*') {
    ws.dirty = true;
    ws.branch.pop_back();
    ws.branch = base::TrimSpace(ws.branch);
  }
  // Returns a default status, so a rejected label reports dirty false even when a star was seen.
  if (ws.path.empty() || ws.branch.empty()) return {};
  ws.ok = true;
  return ws;
}

std::string truncateWorkspaceStatusDisplay(std::string_view label, int max) {
  const std::string t = base::TrimSpace(label);
  // Labels that already fit, or a non-positive max, come back trimmed but uncut.
  if (t.empty() || max < 1 || Width(t) <= max) return t;
  const WorkspaceStatus ws = parseWorkspaceStatusDisplay(t);
  if (!ws.ok) return truncateMiddleDisplayWidthPlain(t, max);
  const std::string star = ws.dirty ? "*" : "";
  const std::string suffix = std::string(kBranchMarker) + ws.branch + star + "]";
  // When the bracketed branch alone needs every column, only it is shown, tail-cut.
  // truncateTailDisplay also trims the marker's leading space, so "~/app [⎇
  // a-branch-name-that-is-very-long]" at 12 gives "[⎇ a-bran...".
  if (Width(suffix) >= max) return truncateTailDisplay(suffix, max);

  // Columns left for path and branch after the marker, the ']' and any star. A dirty label at max
  // 40 gives 40 - 4 - 1 - 1 = 34, and a path target of min(22, 26) = 22 leaves the branch 12.
  const int avail = std::max(1, max - Width(kBranchMarker) - 1) - (ws.dirty ? 1 : 0);
  const int path_target = std::max(8, std::min(2 * avail / 3, avail - 8));
  const int path_width = Width(ws.path);
  const int branch_width = Width(ws.branch);
  int path_budget, branch_budget;
  // A path shorter than its target gives its spare columns to the branch, keeping at least one for
  // the path.
  if (path_width < path_target) {
    branch_budget = std::min(avail - 1, avail - path_width);
    path_budget = avail - branch_budget;
  } else {
    path_budget = path_target;
    branch_budget = std::max(8, avail - path_target);
  }
  // In the same way, a short branch hands its spare columns back to the path.
  if (branch_width < branch_budget) {
    path_budget = std::min(avail - 1, avail - branch_width);
    branch_budget = avail - path_budget;
  }
  // Each side is then raised to at least 8 columns where avail allows. With max 30 and branch
  // "main", avail is 25 and the budgets go 16/9, then 21/4 after the short branch, then 17/8 here,
  // so the path is cut to "/home/use...ature".
  if (branch_budget < 8) {
    branch_budget = std::min(avail, 8);
    path_budget = std::max(1, avail - branch_budget);
  }
  if (path_budget < 8) {
    path_budget = std::min(avail, 8);
    branch_budget = std::max(1, avail - path_budget);
  }
  // The path is middle-cut and the branch tail-cut, each to its own budget.
  std::string out = truncateMiddleDisplayWidthPlain(ws.path, path_budget) +
                    std::string(kBranchMarker) + truncateTailDisplay(ws.branch, branch_budget) +
                    star + "]";
  // A last tail cut keeps the whole label within max when the minimums overrun it.
  if (Width(out) > max) out = truncateTailDisplay(out, max);
  return out;
}

std::vector<std::string> wrapToolOutputText(std::string_view text, int width) {
  const std::string trimmed = base::TrimSpace(text);
  std::vector<std::string> rows;
  if (trimmed.empty()) return rows;
  // A width of 0 or less is treated as 1.
  width = std::max(width, 1);
  for (const std::string& raw : base::Split(trimmed, "\n")) {
    std::string line = base::TrimSpace(raw);
    // Lines that are blank after trimming produce no row.
    if (line.empty()) continue;
    int line_width = Width(line);
    while (line_width > width) {
      std::string piece = graphemeSlice(line, 0, width);
      // A space late enough in the piece keeps the word after it whole.
      const std::size_t space = piece.rfind(' ');
      // The space index is a byte offset, while width counts columns. For "hello world and more"
      // at 16, the space at 15 moves the cut to 15 columns. For "ab cdefghijklmn" at 10, the space
      // at 2 is too early, so the cut stays at 10.
      if (space != std::string::npos && space >= 9) {
        const int before = Width(std::string_view(piece).substr(0, space));
        if (before > 0) piece = graphemeSlice(line, 0, before);
      }
      const int cut = Width(piece);
      rows.push_back(base::TrimSpace(piece));
      // The rest starts at the columns actually taken and is trimmed, so a row never begins with
      // the space it broke at.
      line = base::TrimSpace(graphemeSlice(line, cut, line_width));
      line_width = Width(line);
    }
    if (!line.empty()) rows.push_back(std::move(line));
  }
  if (rows.empty()) rows.push_back(trimmed);
  return rows;
}

}  // namespace nuvrel::tui::tuiapp
