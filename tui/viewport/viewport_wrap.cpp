/*
 * Turns a block's rendered rows into viewport lines no wider than the viewport, keeping styled
 * lines, plain lines and click tokens in step. wrapRenderedRowsForViewport drives each row:
 * adaptHistoryLineForViewport first shortens sub-agent spawn lines. Tool header rows of turn
 * blocks go through splitACPTranscriptHeaderPrefix and wrapACPTranscriptHeaderForViewport, which
 * word-wrap their detail under the action. Every other row is hard-wrapped by hardWrapBoth, or
 * kept whole when pre-wrapped and narrow enough. appendWrappedLines splits styled text at line
 * feeds and rebuilds the plain lines from it whenever the counts disagree, so the three output
 * vectors stay the same length.
 */
#include "tui/viewport/viewport_wrap.h"

#include <algorithm>
#include <utility>

#include "base/term/text/grapheme_wrap.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/display_text.h"
#include "tui/transcript/shell_style.h"
#include "tui/transcript/transcript_header.h"
#include "tui/tuikit/line_style.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

// The bullet is a multi-byte character, so size() below counts bytes while base::term::Width
// counts columns.
constexpr std::string_view kHeaderBullet = "• ";
constexpr std::string_view kRailContinuation = "  │ ";
constexpr std::string_view kSpawnLead = "▸ SPAWN ";

// Only spaces are trimmed; tabs and other blanks stay, so a line ending in a tab keeps it.
std::string trimTrailingBlanks(std::string_view s) {
  return base::TrimRight(s, " ");
}

std::string strippedLine(std::string_view styled) {
  return trimTrailingBlanks(base::term::Strip(styled));
}

}  // namespace

std::pair<std::string, std::vector<std::string>> hardWrapBoth(std::string_view styled,
                                                              std::string_view stripped,
                                                              int width) {
  std::string wrapped;
  // An empty styled text yields an empty string rather than one empty row; appendWrappedLines
  // turns that into a single empty line.
  if (!styled.empty()) {
    const std::vector<std::string> rows = base::term::WrapHard(styled, width);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) wrapped += '\n';
      wrapped += rows[i];
    }
  }
  // The plain side wraps on its own, so its count can differ from the styled rows (for example
  // around line feeds); appendWrappedLines then derives plain lines from the styled ones.
  std::vector<std::string> plain = base::term::graphemeHardWrap(stripped, width);
  for (std::string& line : plain) line = trimTrailingBlanks(line);
  return {std::move(wrapped), std::move(plain)};
}

transcriptHeaderParts splitACPTranscriptHeaderPrefix(std::string_view text) {
  const std::string t = trimTrailingBlanks(text);
  // After trimming, three bytes or fewer cannot hold the bullet plus a space, since the bullet
  // alone is three bytes; a bare "•" is rejected here.
  if (t.size() <= 3 || !t.starts_with(kHeaderBullet)) return {};
  const std::string_view rest = std::string_view(t).substr(kHeaderBullet.size());
  // Only the first space ends the action; everything after it, extra spaces included, is detail,
  // so "• Read  a" gives detail " a".
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return {};
  const std::string_view action = rest.substr(0, space);
  // A space right after the bullet leaves an empty action, as in "•  x", which is no header.
  if (base::IsBlank(action)) return {};
  return {std::string(kHeaderBullet) + std::string(action) + " ",
          std::string(rest.substr(space + 1)), true};
}

bool acpTranscriptHeaderUsesRailContinuation(std::string_view action) {
  // Spawned matches case-insensitively after trimming, so "SPAWNED" takes the rail too.
  return isCommandRunAction(action) || base::EqualFold(base::TrimSpace(action), "spawned");
}

std::string styleACPTranscriptHeaderContinuation(std::string_view action,
                                                 std::string_view continuation,
                                                 std::string_view line,
                                                 const BlockRenderContext& ctx) {
  const tuikit::Theme& theme = ctx.Theme;
  // A line that does not begin with the continuation, or any line when there is none, is drawn
  // whole in the secondary style rather than split.
  if (continuation.empty() || !line.starts_with(continuation)) {
    return tuikit::quietStyle(theme, theme.SecondaryText).Render(line);
  }
  const std::string_view rest = line.substr(continuation.size());
  std::string out = tuikit::quietStyle(theme, theme.MutedText).Render(continuation);
  // Command lines get shell highlighting; every other action's detail is drawn as tool arguments.
  if (isCommandRunAction(action)) {
    out += styleShellCommandText(rest, ctx);
  } else {
    out += theme.Tokens().ToolArgs.Render(rest);
  }
  return out;
}

wrappedTranscriptHeader wrapACPTranscriptHeaderForViewport(std::string_view header, int width,
                                                           const BlockRenderContext& ctx) {
  const int w = std::max(width, 1);
  const transcriptHeaderParts parts = splitACPTranscriptHeaderPrefix(header);
  if (!parts.ok || base::IsBlank(parts.detail)) return {};

  // The action is the prefix without its bullet and spaces, e.g. "Ran" from "• Ran ".
  const std::string action = base::TrimSpace(base::TrimPrefix(parts.prefix, "•"));
  const int prefixWidth = base::term::Width(parts.prefix);
  const std::string continuation = acpTranscriptHeaderUsesRailContinuation(action)
                                       ? std::string(kRailContinuation)
                                       : std::string(static_cast<std::size_t>(prefixWidth), ' ');
  const int continuationWidth = base::term::Width(continuation);
  // A viewport with no room for a wide character beside the prefix would
  // push the prefixed lines past its edge; plain hard wrapping fits there.
  if (w < std::max(prefixWidth, continuationWidth) + 2) return {};
  // Example: "• Read " is 7 columns, so width 8 declines (8 < 9) and width 9 leaves 2 columns for
  // each line's detail.
  const int firstWidth = w - prefixWidth;
  const int restWidth = w - continuationWidth;

  // CR LF is replaced before lone CR, so each CR LF becomes a single line feed.
  std::string detail = base::ReplaceAll(parts.detail, "\r\n", "\n");
  detail = base::ReplaceAll(detail, "\r", "\n");
  const std::vector<std::string> detailLines = base::Split(detail, "\n");

  wrappedTranscriptHeader out;
  for (std::size_t i = 0; i < detailLines.size(); ++i) {
    const std::string line = base::TrimSpace(detailLines[i]);
    // Blank detail lines vanish rather than leaving empty continuation rows.
    if (line.empty()) continue;
    // Only index 0 gets the prefix and the first width; if it was blank, the next line wraps at
    // restWidth under the continuation.
    const bool first = i == 0;
    const std::vector<std::string> segments = normalizeWrappedPlainSegments(
        base::term::graphemeWordWrap(line, first ? firstWidth : restWidth));
    for (std::size_t j = 0; j < segments.size(); ++j) {
      out.plain.push_back((first && j == 0 ? parts.prefix : continuation) + segments[j]);
    }
  }
  // A detail of nothing but blank lines declines, so the caller hard-wraps instead.
  if (out.plain.empty()) return {};
  for (std::size_t i = 0; i < out.plain.size(); ++i) {
    // A header whose first detail line was blank has no line carrying the
    // prefix; all its lines are continuations.
    out.styled.push_back(
        i == 0 && out.plain[0].starts_with(parts.prefix)
            ? styleACPTranscriptHeader(out.plain[i], ctx)
            : styleACPTranscriptHeaderContinuation(action, continuation, out.plain[i], ctx));
  }
  out.ok = true;
  return out;
}

std::string adaptHistoryLineForViewport(std::string_view styled, int width,
                                        const tuikit::Theme& theme) {
  // Matching runs on escape-free, trimmed text, so styling does not hide a spawn line; trimming
  // also drops the space after SPAWN when nothing follows, so "▸ SPAWN    " passes through
  // unchanged.
  const std::string t = base::TrimSpace(base::term::Strip(styled));
  if (!t.starts_with(kSpawnLead)) return std::string(styled);
  const std::string rest = base::TrimSpace(std::string_view(t).substr(kSpawnLead.size()));
  if (rest.empty()) return std::string(styled);
  const int w = std::max(width, 1);
  const std::string gutter = tuikit::LineExtraGutter(tuikit::LineStyleTool);
  const int leadWidth = base::term::Width(kSpawnLead);
  // The prompt gets the room left after gutter and lead, at least 16 columns, but never more than
  // the larger of two thirds of the width and 24: at width 10 the floor gives 16, at width 60 two
  // thirds caps it at 40.
  const int limit =
      std::min(std::max(w - base::term::Width(gutter) - leadWidth, 16), std::max(w * 2 / 3, 24));
  // The line is rebuilt from plain text and recoloured as a tool line, so the row's own escapes
  // are dropped.
  return tuikit::ColorizeLogLine(
      gutter + std::string(kSpawnLead) + truncateMiddleDisplay(rest, limit), tuikit::LineStyleTool,
      theme);
}

void deriveViewportPlainLines(std::vector<std::string>& dest,
                              const std::vector<std::string>& styled) {
  // Storage too small is swapped for a new empty vector instead of grown, so reserve does not move
  // old strings that clear would discard anyway.
  if (dest.capacity() < styled.size()) dest = std::vector<std::string>();
  dest.clear();
  dest.reserve(styled.size());
  for (const std::string& line : styled) dest.push_back(strippedLine(line));
}

viewportWrappedLines wrapRenderedRowsForViewport(std::string_view kind,
                                                 std::span<const RenderedRow> rows, int width,
                                                 const BlockRenderContext& ctx) {
  const int w = std::max(width, 1);
  // Only main and participant turn blocks treat tool header rows specially; the same row in any
  // other block is hard-wrapped.
  const bool turnBlock = kind == kBlockMainACPTurn || kind == kBlockParticipantTurn;
  viewportWrappedLines out;
  out.rowLines.reserve(rows.size());
  for (const RenderedRow& row : rows) {
    // rowLines receives the number of lines this row produced, recorded by count on both exits of
    // the loop body.
    const std::size_t lines_before = out.styled.size();
    const auto count = [&] {
      out.rowLines.push_back(static_cast<int>(out.styled.size() - lines_before));
    };
    const std::string adapted = adaptHistoryLineForViewport(row.Styled, w, ctx.Theme);
    const std::string stripped = strippedLine(adapted);

    if (turnBlock && row.ToolHeader) {
      // The row's plain text is preferred, falling back to the stripped styled text when Plain is
      // blank.
      std::string source = trimTrailingBlanks(row.Plain);
      if (base::IsBlank(source)) source = stripped;
      wrappedTranscriptHeader header = wrapACPTranscriptHeaderForViewport(source, w, ctx);
      // A declined header falls through to the ordinary hard wrap below.
      if (header.ok) {
        for (std::size_t i = 0; i < header.styled.size(); ++i) {
          out.styled.push_back(std::move(header.styled[i]));
          out.plain.push_back(std::move(header.plain[i]));
          out.tokens.push_back(row.ClickToken);
        }
        count();
        continue;
      }
    }

    std::string styled;
    std::vector<std::string> plain;
    // A pre-wrapped row that fits keeps its styled bytes untouched; one column too wide and it is
    // hard-wrapped like any other row.
    if (row.PreWrapped && base::term::Width(stripped) <= w) {
      styled = adapted;
      plain = {stripped};
    } else {
      std::tie(styled, plain) = hardWrapBoth(adapted, stripped, w);
    }

    appendWrappedLines(out, styled, std::move(plain), row.ClickToken);
    count();
  }
  return out;
}

void appendWrappedLines(viewportWrappedLines& out, std::string_view styled,
                        std::vector<std::string> plain, std::string_view token) {
  // An empty text still yields one line, so every row adds at least one line and each rowLines
  // entry is at least 1.
  if (styled.empty()) {
    out.styled.emplace_back();
    out.plain.emplace_back();
    out.tokens.emplace_back(token);
    return;
  }
  std::vector<std::string> styledLines = base::Split(styled, "\n");
  // The styled split decides the count; a mismatched plain list is rebuilt in place, reusing its
  // storage when roomy.
  if (plain.size() != styledLines.size()) deriveViewportPlainLines(plain, styledLines);
  for (std::size_t i = 0; i < styledLines.size(); ++i) {
    out.styled.push_back(std::move(styledLines[i]));
    out.plain.push_back(std::move(plain[i]));
    out.tokens.emplace_back(token);
  }
}

}  // namespace nuvrel::tui::tuiapp
