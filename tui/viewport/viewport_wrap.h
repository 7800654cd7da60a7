#pragma once
// Rows of a block turned into viewport lines no wider than the viewport:
// styled and plain lines always come in equal numbers, and every line keeps
// the click token of the row it came from.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/blocks/blocks.h"

namespace nuvrel::tui::tuiapp {

struct viewportWrappedLines {
  std::vector<std::string> styled;
  std::vector<std::string> plain;
  std::vector<std::string> tokens;
  // The lines each row became, when the lines come from rows.
  std::vector<int> rowLines;
};

// The rows of one block of `kind`, wrapped at `width` (at least 1). Tool
// header rows of a turn keep their detail under the action; every other row
// is hard-wrapped as it is styled.
// Each row wraps alone, so the lines of equal leading rows can be reused.
viewportWrappedLines wrapRenderedRowsForViewport(std::string_view kind,
                                                 std::span<const RenderedRow> rows, int width,
                                                 const BlockRenderContext& ctx);
inline viewportWrappedLines wrapRenderedRowsForViewport(std::string_view kind,
                                                        const std::vector<RenderedRow>& rows,
                                                        int width, const BlockRenderContext& ctx) {
  return wrapRenderedRowsForViewport(kind, std::span<const RenderedRow>(rows), width, ctx);
}

// Both forms of a row hard-wrapped at `width`: the styled text (none when
// empty) with its escapes carried across breaks and rows joined by line
// feeds, and the plain text on cluster boundaries without trailing blanks.
std::pair<std::string, std::vector<std::string>> hardWrapBoth(std::string_view styled,
                                                              std::string_view stripped, int width);

// Appends the lines of one wrapped piece: `styled` split at line feeds, with
// `plain` derived from them when the counts differ, or one empty line for
// an empty text; every line carries `token`.
void appendWrappedLines(viewportWrappedLines& out, std::string_view styled,
                        std::vector<std::string> plain, std::string_view token);

// A tool header ("• Ran <command>") word-wrapped under its prefix. `ok` is
// false when the text is no such header or has nothing to wrap.
struct wrappedTranscriptHeader {
  std::vector<std::string> plain;
  std::vector<std::string> styled;
  bool ok = false;
};
wrappedTranscriptHeader wrapACPTranscriptHeaderForViewport(std::string_view header, int width,
                                                           const BlockRenderContext& ctx);

// "• <action> <detail>" split into the prefix "• <action> " and the detail.
struct transcriptHeaderParts {
  std::string prefix;
  std::string detail;
  bool ok = false;
};
transcriptHeaderParts splitACPTranscriptHeaderPrefix(std::string_view text);

// Shell commands and spawns continue under a rail rather than blanks.
bool acpTranscriptHeaderUsesRailContinuation(std::string_view action);

std::string styleACPTranscriptHeaderContinuation(std::string_view action,
                                                 std::string_view continuation,
                                                 std::string_view line,
                                                 const BlockRenderContext& ctx);

// A sub-agent launch line ("▸ SPAWN <prompt>") with its prompt cut in the
// middle to fit `width`; any other line unchanged.
std::string adaptHistoryLineForViewport(std::string_view styled, int width,
                                        const tuikit::Theme& theme);

// Each styled line without escape sequences and trailing blanks, written into
// `dest` (whose storage is reused when it is large enough).
void deriveViewportPlainLines(std::vector<std::string>& dest,
                              const std::vector<std::string>& styled);

}  // namespace nuvrel::tui::tuiapp
