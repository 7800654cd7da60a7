/*
 * Computes line diffs between two texts. Both texts are split into lines and the shared prefix and
 * suffix set aside, so only the changed middles are compared. CountLineDiff subtracts the middles'
 * longest common subsequence from their sizes. BuildMutationDiffHunks matches the middles with a
 * full table, turns the matches into marked rows, and groups the rows into context hunks under
 * hunk and line budgets. When the middle sizes multiply past kMaxMatchCells, matching is skipped
 * and the whole middles count as changed. Lines are string_views into the input texts, which must
 * outlive every Lines list.
 */
#include "sdk/tool/builtin/filesystem/mutation_diff.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json/record_reader.h"
#include "base/strfmt/strfmt.h"

namespace nuvrel::sdk::tool::builtin::filesystem {
namespace {

using base::Json;
using Lines = std::vector<std::string_view>;

// Above this many cells the middles are not matched line by line.
constexpr std::int64_t kMaxMatchCells = 250000;

// The common prefix and suffix of two line lists, never overlapping.
struct Bounds {
  // Leading lines equal on both sides.
  std::size_t prefix = 0;
  // Trailing lines equal on both sides, counted only from lines the prefix did not take.
  std::size_t suffix = 0;
  // Old lines between prefix and suffix; zero for a pure insertion.
  std::size_t old_middle = 0;
  // New lines between prefix and suffix; zero for a pure deletion.
  std::size_t new_middle = 0;
};

Bounds bounds(const Lines& a, const Lines& b) {
  Bounds out;
  while (out.prefix < a.size() && out.prefix < b.size() && a[out.prefix] == b[out.prefix]) {
    ++out.prefix;
  }
  // Stopping at either side's size keeps prefix and suffix apart. For old a,a and new a, the
  // prefix takes 1 and the suffix 0, leaving middles 1 and 0.
  while (out.prefix + out.suffix < a.size() && out.prefix + out.suffix < b.size() &&
         a[a.size() - 1 - out.suffix] == b[b.size() - 1 - out.suffix]) {
    ++out.suffix;
  }
  out.old_middle = a.size() - out.prefix - out.suffix;
  out.new_middle = b.size() - out.prefix - out.suffix;
  return out;
}

// The product is taken in 64 bits. For example, 500 by 500 is exactly 250,000 and is still
// matched, while 600 by 600 is not.
bool tooLarge(std::size_t a, std::size_t b) {
  return static_cast<std::int64_t>(a) * static_cast<std::int64_t>(b) > kMaxMatchCells;
}

// The length of the longest common subsequence, keeping two table rows of the
// shorter side.
std::size_t lcsLineCount(const Lines& a, std::size_t a_from, std::size_t a_n, const Lines& b,
                         std::size_t b_from, std::size_t b_n) {
  // Rows are sized by the shorter side, so memory is two vectors of shorter+1 cells whichever side
  // is longer.
  const bool a_longer = a_n >= b_n;
  const Lines& longer = a_longer ? a : b;
  const Lines& shorter = a_longer ? b : a;
  const std::size_t l_from = a_longer ? a_from : b_from;
  const std::size_t s_from = a_longer ? b_from : a_from;
  const std::size_t l_n = a_longer ? a_n : b_n;
  const std::size_t s_n = a_longer ? b_n : a_n;
  std::vector<std::size_t> prev(s_n + 1, 0);
  std::vector<std::size_t> cur(s_n + 1, 0);
  for (std::size_t i = 1; i <= l_n; ++i) {
    for (std::size_t j = 1; j <= s_n; ++j) {
      cur[j] = longer[l_from + i - 1] == shorter[s_from + j - 1] ? prev[j - 1] + 1
                                                                 : std::max(prev[j], cur[j - 1]);
    }
    // After the swap, prev holds the finished row; with no longer lines the loop never runs and
    // the zeroed prev gives 0.
    std::swap(prev, cur);
  }
  return prev[s_n];
}

struct Row {
  // ' ' for a line on both sides, '-' for removed, '+' for added.
  char kind = ' ';
  std::int64_t old_line = 0;  // 1-based; 0 for an added line
  std::int64_t new_line = 0;  // 1-based; 0 for a removed line
  std::string_view text;
};

struct LinePair {
  std::size_t old_index = 0;
  std::size_t new_index = 0;
};

// Matched lines of the middles, in increasing order on both sides; on a tie
// the old side advances, so removals come before additions.
std::vector<LinePair> mutationLinePairs(const Lines& a, std::size_t a_from, std::size_t a_n,
                                        const Lines& b, std::size_t b_from, std::size_t b_n) {
  std::vector<LinePair> pairs;
  // An empty side has nothing to match, and an oversized pair is left to the caller. An empty
  // result makes every middle line a removal or addition.
  if (a_n == 0 || b_n == 0 || tooLarge(a_n, b_n)) return pairs;
  const std::size_t width = b_n + 1;
  // t[i][j] is the LCS length of the suffixes a[i..] and b[j..]; the extra row and column stay 0.
  // The cell count is bounded by the tooLarge check just above.
  std::vector<std::int32_t> t((a_n + 1) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::int32_t& { return t[i * width + j]; };
  for (std::size_t i = a_n; i-- > 0;) {
    for (std::size_t j = b_n; j-- > 0;) {
      at(i, j) = a[a_from + i] == b[b_from + j] ? at(i + 1, j + 1) + 1
                                                : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a_n && j < b_n) {
    // Taking equal lines at once never shortens the subsequence, because an LCS exists that begins
    // with that pair.
    if (a[a_from + i] == b[b_from + j]) {
      // Stored indices are absolute line indices, not offsets into the middles.
      pairs.push_back({a_from + i, b_from + j});
      ++i;
      ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      ++j;
    } else {
      ++i;
    }
  }
  return pairs;
}

std::vector<Row> buildMutationDiffRows(const Lines& a, const Lines& b, const Bounds& bd) {
  std::vector<Row> rows;
  auto line = [](std::size_t index) { return static_cast<std::int64_t>(index) + 1; };
  // Prefix lines have the same index on both sides.
  for (std::size_t k = 0; k < bd.prefix; ++k) rows.push_back({' ', line(k), line(k), a[k]});
  std::size_t oi = bd.prefix;
  std::size_t ni = bd.prefix;
  // Emits the unmatched lines up to the given indices, all removals before any additions.
  auto gap = [&](std::size_t old_to, std::size_t new_to) {
    for (; oi < old_to; ++oi) rows.push_back({'-', line(oi), 0, a[oi]});
    for (; ni < new_to; ++ni) rows.push_back({'+', 0, line(ni), b[ni]});
  };
  for (const LinePair& p :
       mutationLinePairs(a, bd.prefix, bd.old_middle, b, bd.prefix, bd.new_middle)) {
    gap(p.old_index, p.new_index);
    rows.push_back({' ', line(p.old_index), line(p.new_index), a[p.old_index]});
    // The cursors step past the matched line, so the next gap starts after it.
    ++oi;
    ++ni;
  }
  // Flushes what follows the last match up to the suffix. For x,y,z against x,Y1,Y2,z, this yields
  // -y, +Y1 and +Y2 between the context x and z.
  gap(a.size() - bd.suffix, b.size() - bd.suffix);
  for (std::size_t k = 0; k < bd.suffix; ++k) {
    const std::size_t o = a.size() - bd.suffix + k;
    const std::size_t n = b.size() - bd.suffix + k;
    rows.push_back({' ', line(o), line(n), a[o]});
  }
  return rows;
}

std::string rowLine(char kind, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  out.push_back(kind);
  out.append(text);
  return out;
}

// The hunk of rows [from, to], its lines capped at `cap`; the flag says it was cut.
std::pair<MutationDiffHunk, bool> buildMutationDiffHunk(const std::vector<Row>& rows,
                                                        std::size_t from, std::size_t to,
                                                        std::int64_t cap) {
  MutationDiffHunk h;
  bool cut = false;
  for (std::size_t r = from; r <= to; ++r) {
    const Row& row = rows[r];
    // A side's start is its first row carrying a line number; a hunk of only additions keeps
    // OldStart 0.
    if (h.OldStart == 0 && row.old_line > 0) h.OldStart = row.old_line;
    if (h.NewStart == 0 && row.new_line > 0) h.NewStart = row.new_line;
    if (row.kind != '+') ++h.OldLines;
    if (row.kind != '-') ++h.NewLines;
    // The counts above still cover every row, so a cut hunk's header describes the whole range,
    // not the kept lines.
    if (static_cast<std::int64_t>(r - from) < cap) {
      h.Lines.push_back(rowLine(row.kind, row.text));
    } else {
      cut = true;
    }
  }
  h.Header = buildDiffHunkHeader(h.OldStart, h.OldLines, h.NewStart, h.NewLines);
  return {std::move(h), cut};
}

MutationDiff buildMutationDiffHunksFromRows(const std::vector<Row>& rows, std::size_t context,
                                            int max_hunks, int max_lines) {
  struct Range {
    std::size_t from;
    std::size_t to;
  };
  std::vector<Range> ranges;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].kind == ' ') continue;
    // Each changed row claims c rows on either side, clamped to the row list.
    const std::size_t from = r > context ? r - context : 0;
    const std::size_t to = std::min(r + context, rows.size() - 1);
    // Ranges that overlap or touch merge. With context 2, changes separated by four unchanged
    // lines share a hunk, while five split it.
    if (!ranges.empty() && from <= ranges.back().to + 1) {
      ranges.back().to = std::max(ranges.back().to, to);
    } else {
      ranges.push_back({from, to});
    }
  }
  MutationDiff out;
  std::int64_t budget = max_lines;
  for (const Range& range : ranges) {
    // Every hunk costs its lines plus one header line. Another hunk needs room for at least one
    // line after its header, and stopping here marks the rest as truncated.
    if (static_cast<int>(out.Hunks.size()) >= max_hunks || budget - 1 <= 0) {
      out.Truncated = true;
      return out;
    }
    // For example, with max_lines 9 a first hunk of 6 lines costs 7, so the second may hold only 1
    // line.
    auto [hunk, cut] = buildMutationDiffHunk(rows, range.from, range.to, budget - 1);
    if (hunk.Lines.empty()) {
      out.Truncated = true;
      return out;
    }
    budget -= static_cast<std::int64_t>(hunk.Lines.size()) + 1;
    out.Hunks.push_back(std::move(hunk));
    if (cut) {
      out.Truncated = true;
      return out;
    }
  }
  return out;
}

// One replace block over the whole changed middle, without line matching.
MutationDiff buildLargeMutationDiffHunk(const Lines& a, const Lines& b, const Bounds& bd,
                                        std::size_t context, int max_lines) {
  const std::int64_t old_n = static_cast<std::int64_t>(a.size());
  const std::int64_t new_n = static_cast<std::int64_t>(b.size());
  const std::int64_t prefix = static_cast<std::int64_t>(bd.prefix);
  const std::int64_t suffix = static_cast<std::int64_t>(bd.suffix);
  const std::int64_t c = static_cast<std::int64_t>(context);
  // The hunk spans from c lines before the middle to c lines after it, clamped to each text.
  const std::int64_t start = std::max<std::int64_t>(prefix - c, 0);
  const std::int64_t old_end = std::min(old_n, old_n - suffix + c);
  const std::int64_t new_end = std::min(new_n, new_n - suffix + c);

  MutationDiffHunk h;
  // For 1000 lines with prefix 5 and suffix 4, start is 3 and old_end 998, so the header reads
  // -4,995.
  h.OldLines = std::max<std::int64_t>(old_end - start, 0);
  h.NewLines = std::max<std::int64_t>(new_end - start, 0);
  h.OldStart = h.OldLines > 0 ? start + 1 : 0;
  h.NewStart = h.NewLines > 0 ? start + 1 : 0;
  // The header is fixed before any line is added, so it keeps the full range even when the lines
  // are cut.
  h.Header = buildDiffHunkHeader(h.OldStart, h.OldLines, h.NewStart, h.NewLines);

  MutationDiff out;
  const std::int64_t cap = static_cast<std::int64_t>(max_lines) - 1;
  if (cap <= 0) {
    out.Truncated = true;
    return out;
  }
  // False once the cap is reached.
  auto add = [&](char kind, std::string_view text) {
    if (static_cast<std::int64_t>(h.Lines.size()) >= cap) return false;
    h.Lines.push_back(rowLine(kind, text));
    return true;
  };
  bool complete = true;
  for (std::int64_t i = start; complete && i < prefix; ++i) complete = add(' ', a[i]);
  // Every middle line is shown removed and then added, even lines the two middles share.
  for (std::int64_t i = prefix; complete && i < old_n - suffix; ++i) complete = add('-', a[i]);
  for (std::int64_t i = prefix; complete && i < new_n - suffix; ++i) complete = add('+', b[i]);
  for (std::int64_t k = 0; complete; ++k) {
    const std::int64_t oi = old_n - suffix + k;
    const std::int64_t ni = new_n - suffix + k;
    if (oi >= old_end || ni >= new_end) break;
    complete = add(' ', a[oi]);
  }
  // Only when the very first line was refused, which the cap check above already excludes.
  if (h.Lines.empty()) {
    out.Truncated = true;
    return out;
  }
  out.Truncated = !complete;
  out.Hunks.push_back(std::move(h));
  return out;
}

}  // namespace

Json ToJson(const MutationDiffHunk& hunk) {
  Json out = Json::object();
  out["header"] = hunk.Header;
  out["old_start"] = hunk.OldStart;
  out["old_lines"] = hunk.OldLines;
  out["new_start"] = hunk.NewStart;
  out["new_lines"] = hunk.NewLines;
  out["lines"] = hunk.Lines;
  return out;
}

base::Status FromJson(const Json& json, MutationDiffHunk& out) {
  using base::DecodeRecord;
  using Reader = base::RecordReader;
  // The record name labels decode errors. A value that is not an object, such as an array, fails.
  return DecodeRecord(json, "filesystem.MutationDiffHunk", out, [](Reader& r, MutationDiffHunk& v) {
    r.String("header", v.Header);
    r.Int("old_start", v.OldStart);
    r.Int("old_lines", v.OldLines);
    r.Int("new_start", v.NewStart);
    r.Int("new_lines", v.NewLines);
    r.StringList("lines", v.Lines);
  });
}

std::vector<std::string_view> splitDiffLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char ch = text[i];
    if (ch != '\n' && ch != '\r') {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    // "\r\n" is consumed as one line end; a lone "\r" or "\n" as one.
    i += (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    start = i;
  }
  // What follows the last line end; nothing after a final line end.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

LineDiffCount CountLineDiff(std::string_view old_text, std::string_view new_text) {
  const Lines a = splitDiffLines(old_text);
  const Lines b = splitDiffLines(new_text);
  const Bounds bd = bounds(a, b);
  const auto added = static_cast<std::int64_t>(bd.new_middle);
  const auto removed = static_cast<std::int64_t>(bd.old_middle);
  // With one middle empty, the other counts whole; an oversized pair counts whole on both sides.
  if (removed == 0 || added == 0 || tooLarge(bd.old_middle, bd.new_middle)) {
    return {.Added = added, .Removed = removed};
  }
  const auto common = static_cast<std::int64_t>(
      lcsLineCount(a, bd.prefix, bd.old_middle, b, bd.prefix, bd.new_middle));
  // For a,b,c against c,a,b, the middles are 3 and 3 with LCS 2, so 1 line is added and 1 removed.
  return {.Added = added - common, .Removed = removed - common};
}

MutationDiff BuildMutationDiffHunks(std::string_view old_text, std::string_view new_text,
                                    int context, int max_hunks, int max_lines) {
  const Lines a = splitDiffLines(old_text);
  const Lines b = splitDiffLines(new_text);
  // Texts differing only in line ends split to equal lists and give no hunks, untruncated.
  if (a == b) return {};
  const std::size_t c = context < 0 ? 0 : static_cast<std::size_t>(context);
  if (max_hunks <= 0) max_hunks = 64;
  if (max_lines <= 0) max_lines = 800;
  const Bounds bd = bounds(a, b);
  // A pure insertion or deletion always takes the row path, whatever its size, since it needs no
  // matching.
  if (bd.old_middle > 0 && bd.new_middle > 0 && tooLarge(bd.old_middle, bd.new_middle)) {
    return buildLargeMutationDiffHunk(a, b, bd, c, max_lines);
  }
  return buildMutationDiffHunksFromRows(buildMutationDiffRows(a, b, bd), c, max_hunks, max_lines);
}

std::string buildDiffHunkHeader(std::int64_t old_start, std::int64_t old_lines,
                                std::int64_t new_start, std::int64_t new_lines) {
  // A start with no lines stays as given, even negative.
  if (old_start <= 0 && old_lines > 0) old_start = 1;
  if (new_start <= 0 && new_lines > 0) new_start = 1;
  return base::Sprintf("@@ -%d,%d +%d,%d @@", old_start, old_lines, new_start, new_lines);
}

}  // namespace nuvrel::sdk::tool::builtin::filesystem
