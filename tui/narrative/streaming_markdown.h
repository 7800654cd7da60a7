#pragma once
// Narrative Markdown while it streams in: a stable prefix, ending after a
// blank line outside code fences, rendered by the full renderer and cached
// per block, and a live tail styled line by line, which tolerates an open
// fence, a half table or a word cut in two.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/term/style/style.h"
#include "tui/blocks/blocks.h"
#include "tui/narrative/narrative_split.h"
#include "tui/tuikit/line_style.h"
#include "tui/tuikit/theme.h"

namespace nuvrel::tui::tuiapp {

// Rows of a streaming narrative at the full row `width`: the cached prefix
// rows, a row of spaces when the prefix ends in a paragraph break, then the
// tail rows; the role prefix starts the first row of the whole.
std::vector<RenderedRow> streamingMarkdownNarrativeRows(std::string_view block_id,
                                                        std::string_view raw,
                                                        std::string_view role_prefix,
                                                        tuikit::LineStyle style, int width,
                                                        const tuikit::Theme& theme);
// The same rows as runs: the prefix's pieces shared with the cache, then
// the tail.
RowRuns streamingMarkdownNarrativeRuns(std::string_view block_id, std::string_view raw,
                                       std::string_view role_prefix, tuikit::LineStyle style,
                                       int width, const tuikit::Theme& theme);

// Prefix and tail (line endings normalised). Texts under 192 code points
// and texts of fewer than three line pieces are all tail; otherwise the cut
// follows the last blank line outside fences that leaves at least 96 code
// points after it.
std::pair<std::string, std::string> splitStableStreamingMarkdown(std::string_view text);

// Whether the text ends in two or more line feeds, ignoring trailing spaces,
// tabs and carriage returns.
bool hasStreamingParagraphBoundary(std::string_view text);

// The prefix's rows from the per-block cache (rendered on a miss); copies
// that the caller may change. An empty block id or a blank prefix gives no
// rows and leaves the cache alone.
std::vector<RenderedRow> cachedStreamingNarrativePrefixRows(std::string_view block_id,
                                                            std::string_view prefix,
                                                            std::string_view role_prefix,
                                                            tuikit::LineStyle style, int width,
                                                            const tuikit::Theme& theme);
// The same rows as runs shared with the cache: a piece of the prefix that
// did not change is the same run on every call.
RowRuns cachedStreamingNarrativePrefixRuns(std::string_view block_id, std::string_view prefix,
                                           std::string_view role_prefix, tuikit::LineStyle style,
                                           int width, const tuikit::Theme& theme);
// Empties the prefix cache; part of clearMarkdownRenderCache.
void clearStreamingPrefixCache();

// The tail styled line by line and word-wrapped; a tail that is only a fence
// line gives one empty row.
std::vector<RenderedRow> renderStreamingNarrativeTailRows(std::string_view block_id,
                                                          std::string_view text,
                                                          std::string_view role_prefix,
                                                          tuikit::LineStyle style, int wrap_width,
                                                          const tuikit::Theme& theme);
// The classified lines with their display texts, fences dropped, blank
// lines trimmed at both ends.
std::vector<NarrativeLine> buildStreamingNarrativeTailLines(std::string_view text);
// A line's display text, and false for a line not shown (a fence).
std::pair<std::string, bool> streamingNarrativeTailPlainLine(NarrativeBlockKind kind,
                                                             std::string_view text);
base::term::Style streamingNarrativeTailLineStyle(NarrativeBlockKind kind, tuikit::LineStyle style,
                                                  const base::term::Style& body,
                                                  const tuikit::Theme& theme);
std::string renderStreamingNarrativeTailSegment(std::string_view segment, NarrativeBlockKind kind,
                                                const base::term::Style& line_style,
                                                const tuikit::Theme& theme);

}  // namespace nuvrel::tui::tuiapp
