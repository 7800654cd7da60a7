#pragma once
// Finished narrative Markdown as styled, pre-wrapped rows: one shared
// renderer per wrap width, theme and line style, and a small memo so that an
// unchanged narrative costs a hash.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/markdown/render.h"
#include "tui/blocks/blocks.h"
#include "tui/tuikit/line_style.h"
#include "tui/tuikit/theme.h"

namespace nuvrel::tui::tuiapp {

// Rows for a narrative at the full row `width`: the role prefix (if any)
// starts the first row and narrows the wrap width; blank rows at both ends
// are dropped. A blank text gives no rows and renders nothing.
std::vector<RenderedRow> markdownNarrativeRows(std::string_view block_id, std::string_view raw,
                                               std::string_view role_prefix,
                                               tuikit::LineStyle style, int width,
                                               const tuikit::Theme& theme);
std::vector<RenderedRow> markdownNarrativeRowsWithWrapWidth(std::string_view block_id,
                                                            std::string_view raw,
                                                            std::string_view role_prefix,
                                                            tuikit::LineStyle style, int wrap_width,
                                                            const tuikit::Theme& theme);

// The styled text without trailing line feeds; "" when there is nothing to
// show or the render failed. A wrap width of 0 or less renders at 80.
std::string renderNarrativeMarkdown(std::string_view raw, int wrap_width, tuikit::LineStyle style,
                                    const tuikit::Theme& theme);

// The process's renderer for these settings, built when they changed. A
// caller keeps its own reference, so a renderer replaced meanwhile stays
// alive until the caller's render ends.
std::shared_ptr<const base::markdown::Renderer> sharedMarkdownRenderer(int wrap_width,
                                                                       tuikit::LineStyle style,
                                                                       const tuikit::Theme& theme);

// Drops the shared renderer, the streaming prefix cache and the memo of
// finished narratives, one lock at a time; called when the theme changes.
void clearMarkdownRenderCache();

// Process-wide counters since start: renderers built and Markdown bytes
// handed to a renderer.
struct MarkdownRenderStats {
  std::uint64_t renderer_builds = 0;
  std::uint64_t rendered_bytes = 0;
};
MarkdownRenderStats markdownRenderStats();

// ---------------------------------------------------------------------------
// Pieces shared with the streaming prefix cache.

// `text` from the start of its first line that is not blank. Only blank
// lines go: the first line's indentation may make indented code.
std::string_view dropLeadingBlankLines(std::string_view text);

// The width minus the prefix's display width, at least 1.
int narrativeWrapWidth(int width, std::string_view role_prefix);

// Rows of Markdown that is already normalised, without a role prefix; blank
// rows at both ends dropped.
std::vector<RenderedRow> normalizedMarkdownRows(std::string_view block_id,
                                                std::string_view normalized, int wrap_width,
                                                tuikit::LineStyle style,
                                                const tuikit::Theme& theme);

// Puts the role prefix, styled for the line style, in front of the first row.
void prefixFirstNarrativeRow(std::vector<RenderedRow>& rows, std::string_view role_prefix,
                             tuikit::LineStyle style, const tuikit::Theme& theme);

}  // namespace nuvrel::tui::tuiapp
