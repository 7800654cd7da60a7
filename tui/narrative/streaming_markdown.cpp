#include "tui/narrative/streaming_markdown.h"

#include <algorithm>
#include <mutex>

#include "base/term/text/grapheme_wrap.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tui/blocks/display_text.h"
#include "tui/narrative/inline_style.h"
#include "tui/narrative/narrative_markdown.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

constexpr std::size_t kMinSplitCodePoints = 192;
constexpr std::size_t kMinTailCodePoints = 96;

std::string normalizeLineEndings(std::string_view text) {
  if (text.find('\r') == std::string_view::npos) return std::string(text);
  return base::ReplaceAll(base::ReplaceAll(text, "\r\n", "\n"), "\r", "\n");
}

std::string_view trimView(std::string_view s) {
  return base::TrimRightSpace(base::TrimLeftSpace(s));
}

// Whether `s` holds at least `n` runes, reading no further than needed.
bool hasRunes(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size() && count < n; ++count) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : base::DecodeRune(s.substr(i)).width;
  }
  return count >= n;
}

// The last offset from which `s[offset, end)` still holds `n` runes, or
// npos when it holds fewer. Only the last few bytes are decoded: a byte that
// is no continuation byte starts a rune however the text before it reads.
std::size_t startOfLastRunes(std::string_view s, std::size_t end, std::size_t n) {
  std::size_t from = end > 4 * n + 4 ? end - 4 * n - 4 : 0;
  while (from > 0 && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  std::vector<std::size_t> starts;
  for (std::size_t i = from; i < end; i += base::DecodeRune(s.substr(i, end - i)).width) {
    starts.push_back(i);
  }
  return starts.size() < n ? std::string_view::npos : starts[starts.size() - n];
}

RenderedRow blankStreamingRow(std::string_view block_id, std::string text = {}) {
  RenderedRow row;
  row.Plain = text;
  row.Styled = std::move(text);
  row.BlockID = block_id;
  row.PreWrapped = true;
  return row;
}

}  // namespace

namespace {

// Where the stable prefix of `s` (line endings normalised, not blank) ends;
// zero when all of it is tail. `from`, when not zero, is where the prefix of
// a text that `s` extends ended: the lines before it read alike in `s`, so
// the walk starts there, outside a fence, with that cut still standing (the
// end only moves on as the text grows).
std::size_t stableCut(std::string_view s, std::size_t from = 0) {
  if (!hasRunes(s, kMinSplitCodePoints)) return 0;
  if (const std::size_t nl = s.find('\n');
      nl == std::string_view::npos || s.find('\n', nl + 1) == std::string_view::npos) {
    return 0;
  }

  // A blank line qualifies when the first non-space rune after it starts at
  // least 96 runes before the end without trailing space. The walk to that
  // rune only moves forward, so a frame costs one pass over the text.
  const std::size_t end = base::TrimRightSpace(s).size();
  const std::size_t last_start = startOfLastRunes(s, end, kMinTailCodePoints);
  std::size_t non_space = 0;

  bool in_fence = false;
  char fence_char = 0;
  std::size_t fence_run = 0;
  std::size_t cut = 0;
  std::size_t start = 0;
  if (from > 0 && from < s.size() && last_start != std::string_view::npos) {
    non_space = from + (s.size() - from - base::TrimLeftSpace(s.substr(from)).size());
    if (non_space <= last_start) start = cut = from;
  }
  while (start < s.size()) {
    const std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) break;  // the last piece is never a cut point
    const std::size_t next = nl + 1;
    // Most lines start with a character that makes them neither blank nor
    // a fence; only the others are trimmed.
    if (const auto c = static_cast<unsigned char>(s[start]);
        start < nl && c > ' ' && c < 0x80 && c != '`' && c != '~') {
      start = next;
      continue;
    }
    const std::string_view line = trimView(s.substr(start, nl - start));
    if (line.size() >= 3 && (line[0] == '`' || line[0] == '~') && runOf(line, line[0]) >= 3) {
      const std::size_t run = runOf(line, line[0]);
      if (!in_fence) {
        in_fence = true;
        fence_char = line[0];
        fence_run = run;
      } else if (line[0] == fence_char && run >= fence_run && run == line.size()) {
        in_fence = false;
      }
    }
    if (!in_fence && line.empty()) {
      non_space = std::max(non_space, next);
      non_space += s.size() - non_space - base::TrimLeftSpace(s.substr(non_space)).size();
      if (last_start != std::string_view::npos && non_space <= last_start) cut = next;
    }
    start = next;
  }
  if (cut > 0 && cut < s.size() && !base::IsBlank(s.substr(0, cut)) &&
      !base::IsBlank(s.substr(cut))) {
    return cut;
  }
  return 0;
}

}  // namespace

namespace {

// The stable prefixes of the texts streamed last, by block: the next frame
// of a block whose text extends its prefix starts the walk for the cut
// there instead of at the start of the answer.
class streamCuts {
 public:
  std::size_t hint(std::string_view block_id, std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& [id, prefix] : cuts_) {
      if (id == block_id) return text.starts_with(prefix) ? prefix.size() : 0;
    }
    return 0;
  }
  void remember(std::string_view block_id, std::string_view prefix) {
    std::lock_guard lock(mu_);
    auto it = std::find_if(cuts_.begin(), cuts_.end(),
                           [&](const auto& c) { return c.first == block_id; });
    if (it == cuts_.end()) {
      if (cuts_.size() >= kBlocks) cuts_.erase(cuts_.begin());
      cuts_.emplace_back(std::string(block_id), std::string());
    } else {
      std::rotate(it, it + 1, cuts_.end());  // the most recent goes last
    }
    it = cuts_.end() - 1;
    std::string& kept = it->second;
    if (prefix.starts_with(kept)) {
      kept.append(prefix.substr(kept.size()));
    } else {
      kept.assign(prefix);
    }
  }

 private:
  static constexpr std::size_t kBlocks = 8;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> cuts_;  // least recent first
};

streamCuts& lastStreamCuts() {
  static streamCuts cuts;
  return cuts;
}

}  // namespace

std::pair<std::string, std::string> splitStableStreamingMarkdown(std::string_view raw) {
  std::string text = normalizeLineEndings(raw);
  if (base::IsBlank(text)) return {};
  const std::size_t cut = stableCut(text);
  if (cut == 0) return {{}, std::move(text)};
  return {text.substr(0, cut), text.substr(cut)};
}

bool hasStreamingParagraphBoundary(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) {
    --end;
  }
  std::size_t breaks = 0;
  while (end > 0 && text[end - 1] == '\n') {
    ++breaks;
    --end;
  }
  return breaks >= 2;
}

std::vector<RenderedRow> streamingMarkdownNarrativeRows(std::string_view block_id,
                                                        std::string_view raw,
                                                        std::string_view role_prefix,
                                                        tuikit::LineStyle style, int width,
                                                        const tuikit::Theme& theme) {
  return flattenRowRuns(
      streamingMarkdownNarrativeRuns(block_id, raw, role_prefix, style, width, theme));
}

RowRuns streamingMarkdownNarrativeRuns(std::string_view block_id, std::string_view raw,
                                       std::string_view role_prefix, tuikit::LineStyle style,
                                       int width, const tuikit::Theme& theme) {
  if (base::IsBlank(raw)) return {};
  // Read in place unless line endings need normalising: a long answer is
  // not copied on every frame.
  std::string normalized;
  if (raw.find('\r') != std::string_view::npos) normalized = normalizeLineEndings(raw);
  const std::string_view text = normalized.empty() ? raw : std::string_view(normalized);
  std::size_t cut = 0;
  if (block_id.empty()) {
    cut = stableCut(text);
  } else {
    cut = stableCut(text, lastStreamCuts().hint(block_id, text));
    lastStreamCuts().remember(block_id, text.substr(0, cut));
  }
  const std::string_view prefix = text.substr(0, cut), tail = text.substr(cut);
  const int tail_width = narrativeWrapWidth(width, role_prefix);
  const auto run = [](std::vector<RenderedRow> rows) {
    return std::make_shared<const std::vector<RenderedRow>>(std::move(rows));
  };
  if (!base::IsBlank(prefix)) {
    RowRuns runs =
        cachedStreamingNarrativePrefixRuns(block_id, prefix, role_prefix, style, width, theme);
    if (!runs.empty()) {
      std::vector<RenderedRow> tail_rows =
          renderStreamingNarrativeTailRows(block_id, tail, "", style, tail_width, theme);
      if (tail_rows.empty()) return runs;
      if (hasStreamingParagraphBoundary(prefix)) {
        tail_rows.insert(tail_rows.begin(),
                         blankStreamingRow(block_id, std::string(tail_width, ' ')));
      }
      runs.push_back(run(std::move(tail_rows)));
      return runs;
    }
  }
  std::vector<RenderedRow> rows =
      renderStreamingNarrativeTailRows(block_id, text, role_prefix, style, tail_width, theme);
  if (rows.empty()) return {};
  return {run(std::move(rows))};
}

std::vector<RenderedRow> renderStreamingNarrativeTailRows(std::string_view block_id,
                                                          std::string_view raw,
                                                          std::string_view role_prefix,
                                                          tuikit::LineStyle style, int wrap_width,
                                                          const tuikit::Theme& theme) {
  const std::string text = normalizeLineEndings(raw);
  const std::vector<NarrativeLine> lines = buildStreamingNarrativeTailLines(text);
  if (lines.empty()) {
    if (base::IsBlank(text)) return {};
    return {blankStreamingRow(block_id)};
  }
  const base::term::Style body = narrativeBodyStyle(style, theme);
  const std::string styled_prefix =
      role_prefix.empty() ? std::string() : tuikit::ColorizeLogLine(role_prefix, style, theme);
  std::vector<RenderedRow> rows;
  for (const NarrativeLine& line : lines) {
    std::vector<std::string> segments =
        base::term::graphemeWordWrap(line.Text, std::max(1, wrap_width));
    if (segments.empty()) segments.push_back(line.Text);
    segments = normalizeWrappedPlainSegments(std::move(segments));
    const base::term::Style line_style =
        streamingNarrativeTailLineStyle(line.Kind, style, body, theme);
    for (std::string& segment : segments) {
      RenderedRow row = blankStreamingRow(block_id);
      row.Styled = renderStreamingNarrativeTailSegment(segment, line.Kind, line_style, theme);
      row.Plain = std::move(segment);
      if (rows.empty() && !role_prefix.empty()) {
        row.Plain.insert(0, role_prefix);
        row.Styled.insert(0, styled_prefix);
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::vector<NarrativeLine> buildStreamingNarrativeTailLines(std::string_view text) {
  std::vector<NarrativeLine> out;
  for (const NarrativeLine& line : buildNarrativeRows(text).lines) {
    auto [display, shown] = streamingNarrativeTailPlainLine(line.Kind, line.Text);
    if (shown) out.push_back({line.Kind, std::move(display)});
  }
  std::size_t first = 0, last = out.size();
  while (first < last && base::IsBlank(out[first].Text)) ++first;
  while (last > first && base::IsBlank(out[last - 1].Text)) --last;
  return {std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(first)),
          std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(last))};
}

std::pair<std::string, bool> streamingNarrativeTailPlainLine(NarrativeBlockKind kind,
                                                             std::string_view text) {
  switch (kind) {
    case NarrativeBlockHeading:
      return {stripHeadingMarker(text), true};
    case NarrativeBlockCode:
      return {base::TrimRight(text, " \t"), true};
    case NarrativeBlockFence:
      return {{}, false};
    case NarrativeBlockTableRow:
      return {formatTablePlainRow(text), true};
    case NarrativeBlockTableRule:
      return {formatTableRuleRow(text), true};
    default:
      return {stripInlineMarkdown(base::TrimRight(text, " \t")), true};
  }
}

base::term::Style streamingNarrativeTailLineStyle(NarrativeBlockKind kind, tuikit::LineStyle style,
                                                  const base::term::Style& body,
                                                  const tuikit::Theme& theme) {
  const bool reasoning = style == tuikit::LineStyleReasoning;
  switch (kind) {
    case NarrativeBlockHeading:
      return (reasoning ? theme.ReasoningStyle() : theme.Tokens().MarkdownHeading).Bold(true);
    case NarrativeBlockCode: {
      const base::term::Style code = theme.Tokens().MarkdownCodeBlock;
      // An unset reasoning colour clears the token's foreground.
      return reasoning ? code.Foreground(theme.ReasoningFg.value_or(base::term::Color())) : code;
    }
    case NarrativeBlockQuote:
      return reasoning ? theme.ReasoningStyle() : theme.Tokens().MarkdownQuote;
    default:
      return body;
  }
}

std::string renderStreamingNarrativeTailSegment(std::string_view segment, NarrativeBlockKind kind,
                                                const base::term::Style& line_style,
                                                const tuikit::Theme& theme) {
  if (segment.empty()) return "";
  if (kind == NarrativeBlockCode || kind == NarrativeBlockTableRule) {
    return line_style.Render(segment);
  }
  return renderInlineMarkdown(segment, line_style, theme);
}

}  // namespace nuvrel::tui::tuiapp
