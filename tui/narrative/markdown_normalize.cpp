#include "tui/narrative/markdown_normalize.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tui/narrative/narrative_split.h"

namespace nuvrel::tui::tuiapp {
namespace {

// Bytes rather than UTF-8: the patterns only name ASCII, and a stray invalid
// byte then reads as a character, as in the rest of the text handling. RE2
// falls back to a slower engine when its cache runs out; it must not write
// to standard error when it does.
const RE2::Options& patternOptions() {
  static const RE2::Options options = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }();
  return options;
}

// RE2 rather than std::regex: linear time on long answers, and the inline
// flags and lazy repeats the patterns are written with.
const RE2& gluedRulePattern() {
  static const RE2 re(R"((?m)(^|\n)([-*_]{3,})(#{1,6}\s))", patternOptions());
  return re;
}
const RE2& rowBoundaryPattern() {
  static const RE2 re(R"(\|\s+\|)", patternOptions());
  return re;
}
const RE2& displayMathPattern() {
  static const RE2 re(R"((?ms)(^|\n)\$\$\s*\n?(.*?)\n?\s*\$\$)", patternOptions());
  return re;
}
const RE2& inlineMathPattern() {
  static const RE2 re(R"((^|[^\\$])\$([^\n$]+?)\$)", patternOptions());
  return re;
}

std::string_view view(const re2::StringPiece& p) {
  return {p.data(), p.size()};
}

// Every non-overlapping match of `re` left to right; `rewrite` appends the
// replacement of a match to `out` and returns false to leave it as it was.
template <class Rewrite>
std::string replaceMatches(std::string_view text, const RE2& re, Rewrite rewrite) {
  constexpr int kGroups = 3;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m[kGroups];
  std::string out;
  std::size_t pos = 0, copied = 0;
  bool changed = false;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m, kGroups)) {
    const std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
    const std::size_t end = start + m[0].size();
    std::string piece;
    if (rewrite(m, piece)) {
      out.append(text.substr(copied, start - copied));
      out += piece;
      copied = end;
      changed = true;
    }
    pos = end > start ? end : end + 1;
  }
  if (!changed) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string replaceDisplayMath(std::string_view text) {
  return replaceMatches(text, displayMathPattern(),
                        [](const re2::StringPiece* m, std::string& out) {
                          const std::string body = base::TrimSpace(view(m[2]));
                          if (body.empty()) return false;
                          out.append(view(m[1]));
                          out += body;
                          return true;
                        });
}

using Range = std::pair<std::size_t, std::size_t>;  // [first, second)

// The code the math rewrites must not touch: lines of indented code blocks
// (4 or more columns in, at the start or after a blank line or a heading, and
// the lines that continue them) and inline code spans (a run of n backticks
// up to the next run of exactly n within the same paragraph or heading). A
// shell command such as `echo $HOME` keeps its dollar signs.
std::vector<Range> codeRanges(std::string_view text) {
  struct Run {
    std::size_t start, len;
    int paragraph;
  };
  std::vector<Range> ranges;
  std::vector<Run> runs;
  int paragraph = 0;
  bool prev_open = true, prev_code = false;  // open: start, blank line or heading
  for (std::size_t ls = 0; ls <= text.size();) {
    std::size_t le = text.find('\n', ls);
    if (le == std::string_view::npos) le = text.size();
    const std::string_view line = text.substr(ls, le - ls);
    const bool blank = base::IsBlank(line);
    const bool code = !blank && indentColumns(line) >= 4 && (prev_open || prev_code);
    const bool heading =
        !blank && !code &&
        classifyNarrativeLine(line, base::TrimSpace(line)).Kind == NarrativeBlockHeading;
    if (heading) ++paragraph;
    if (code) {
      ranges.emplace_back(ls, le);
      ++paragraph;
    } else if (blank) {
      ++paragraph;
    } else {
      for (std::size_t i = 0; i < line.size();) {
        if (line[i] != '`') {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < line.size() && line[j] == '`') ++j;
        runs.push_back({ls + i, j - i, paragraph});
        i = j;
      }
    }
    if (!blank) prev_code = code;
    prev_open = blank || heading;
    if (heading) ++paragraph;
    ls = le + 1;
  }

  // Per run length, the runs in order and a cursor that only moves forward.
  std::unordered_map<std::size_t, std::pair<std::vector<std::size_t>, std::size_t>> by_len;
  for (std::size_t i = 0; i < runs.size(); ++i) by_len[runs[i].len].first.push_back(i);
  for (std::size_t i = 0; i < runs.size();) {
    auto& [same, cursor] = by_len[runs[i].len];
    while (cursor < same.size() && same[cursor] <= i) ++cursor;
    if (cursor < same.size() && runs[same[cursor]].paragraph == runs[i].paragraph) {
      const Run& close = runs[same[cursor]];
      ranges.emplace_back(runs[i].start, close.start + close.len);
      i = same[cursor] + 1;
    } else {
      ++i;
    }
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// Display math, then inline math, on the text between code ranges. Each
// piece is rewritten with the byte before it in front, so that "^" and the
// character before an opening "$" read as they do in the whole text.
std::string replaceMathOutsideCode(std::string_view text) {
  if (text.find('$') == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  auto rewrite = [&](std::size_t from, std::size_t to) {
    if (from >= to) return;
    const std::string_view piece = text.substr(from, to - from);
    if (piece.find('$') == std::string_view::npos) {
      out.append(piece);
      return;
    }
    const std::string context = from > 0 ? std::string(1, text[from - 1]) : std::string();
    const std::string done = replaceInlineMath(replaceDisplayMath(context + std::string(piece)));
    out.append(done, context.size());
  };
  for (const auto& [start, end] : codeRanges(text)) {
    if (start < pos) continue;
    rewrite(pos, start);
    out.append(text.substr(start, end - start));
    pos = end;
  }
  rewrite(pos, text.size());
  return out;
}

bool containsAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

std::vector<std::string> splitLines(std::string_view text) {
  return base::Split(text, "\n");
}

}  // namespace

std::string normalizeTerminalMarkdown(std::string_view text) {
  if (text.empty()) return "";
  return replaceMathOutsideCode(normalizeGluedMarkdownBlocks(text));
}

std::string normalizeGluedMarkdownBlocks(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, gluedRulePattern(), "\\1\\2\n\\3");
  return normalizeInlineMarkdownTables(s);
}

std::string normalizeInlineMarkdownTables(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : splitLines(text)) {
    for (std::string& l : expandInlineMarkdownTableLine(line)) out.push_back(std::move(l));
  }
  return base::Join(out, "\n");
}

std::vector<std::string> expandInlineMarkdownTableLine(std::string_view line) {
  if (std::count(line.begin(), line.end(), '|') < 4) return {std::string(line)};
  std::string s(line);
  RE2::GlobalReplace(&s, rowBoundaryPattern(), "|\n|");
  const std::vector<std::string> parts = splitLines(s);
  if (!containsMarkdownTableSeparator(parts)) return {std::string(line)};
  std::vector<std::string> out;
  for (const std::string& part : parts) {
    for (std::string& l : splitInlineTablePrefix(part)) out.push_back(std::move(l));
  }
  return out;
}

bool containsMarkdownTableSeparator(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(),
                     [](const std::string& l) { return isTableSeparatorLine(base::TrimSpace(l)); });
}

std::vector<std::string> splitInlineTablePrefix(std::string_view line) {
  const std::size_t bar = line.find('|');
  if (bar == 0 || bar == std::string_view::npos) return {std::string(line)};
  const std::string_view before = line.substr(0, bar);
  if (base::IsBlank(before)) return {std::string(line)};
  std::string rest = base::TrimSpace(line.substr(bar));
  if (!isPotentialTableRow(rest)) return {std::string(line)};
  return {base::TrimRight(before, " \t"), std::move(rest)};
}

std::string replaceInlineMath(std::string_view text) {
  return replaceMatches(text, inlineMathPattern(), [](const re2::StringPiece* m, std::string& out) {
    if (!isInlineMathBody(view(m[2]))) return false;
    out.append(view(m[1]));
    out.append(view(m[2]));
    return true;
  });
}

bool isInlineMathBody(std::string_view body) {
  const std::string t = base::TrimSpace(body);
  if (t.empty()) return false;
  if (containsAny(t, "\\^_={}()+-*/<>[]")) return true;
  if (containsAny(t, " \t")) return false;
  bool letter = false;
  for (const char ch : t) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return true;
    if (c == ',' || c == '.' || (c >= '0' && c <= '9')) continue;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      continue;
    }
    return false;
  }
  return letter;
}

std::string normalizeRendererMarkdown(std::string_view text) {
  const std::string unix_text = base::ReplaceAll(text, "\r\n", "\n");
  const std::vector<NarrativeLine> lines = SplitNarrativeBlocks(unix_text);
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size();) {
    if (lines[i].Kind == NarrativeBlockCode || lines[i].Kind == NarrativeBlockFence) {
      out.push_back(lines[i++].Text);
      continue;
    }
    std::vector<std::string> run;
    for (; i < lines.size() && lines[i].Kind != NarrativeBlockCode &&
           lines[i].Kind != NarrativeBlockFence;
         ++i) {
      run.push_back(lines[i].Text);
    }
    out.push_back(normalizeTerminalMarkdown(base::Join(run, "\n")));
  }
  return normalizeIndentedCodeFences(base::Join(out, "\n"));
}

std::string normalizeIndentedCodeFences(std::string_view text) {
  if (text.empty()) return "";
  std::vector<std::string> lines = splitLines(text);
  const int n = static_cast<int>(lines.size());
  for (int j = 0; j < n;) {
    const FenceLine fence = parseFenceLine(lines[j]);
    const int close =
        fence.open && fence.indent >= 4 ? findClosingFenceLine(lines, j + 1, fence.marker) : -1;
    if (close < 0) {
      ++j;
      continue;
    }
    std::size_t count = fence.indent;
    for (int k = j; k <= close; ++k) {
      if (base::IsBlank(lines[k])) continue;
      const std::size_t lead = lines[k].find_first_not_of(" \t");
      count = std::min(count, lead == std::string::npos ? lines[k].size() : lead);
    }
    if (count == 0) {
      ++j;
      continue;
    }
    for (int k = j; k <= close; ++k) {
      std::size_t drop = 0;
      while (drop < count && drop < lines[k].size() &&
             (lines[k][drop] == ' ' || lines[k][drop] == '\t')) {
        ++drop;
      }
      lines[k].erase(0, drop);
    }
    j = close + 1;
  }
  return base::Join(lines, "\n");
}

FenceLine parseFenceLine(std::string_view line) {
  const std::string_view rest = base::TrimLeftSpace(line);
  if (rest.empty()) return {};
  for (const std::string_view marker : {"```", "~~~"}) {
    if (rest.starts_with(marker)) return {line.size() - rest.size(), std::string(marker), true};
  }
  return {};
}

int findClosingFenceLine(const std::vector<std::string>& lines, int first,
                         std::string_view marker) {
  for (int i = std::max(first, 0); i < static_cast<int>(lines.size()); ++i) {
    if (base::TrimLeftSpace(lines[i]).starts_with(marker)) return i;
  }
  return -1;
}

}  // namespace nuvrel::tui::tuiapp
