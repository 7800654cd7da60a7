#pragma once
// The per-block cache of rendered tool output panels. A block redraws on
// every frame, but a panel is rendered again only when what it shows
// changes: the call, the width, the theme, the failure flag, the scroll
// position or the visible text. Terminal output is reduced to its last five
// display rows first, so a long command's growing output costs one hash of
// those rows per redraw and one rendering per visible change.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tui/blocks/blocks.h"

namespace nuvrel::tui::tuiapp {

// The last rendering of one tool call's panel.
struct toolOutputRenderCache {
  std::string key{};  // toolPanelRenderCacheKey the rows were made from
  SharedRows rows{};
  std::uint64_t bodyRenders = 0;   // renderings so far (cache misses)
  std::size_t lastInputBytes = 0;  // byte length of the last panel text
};

// One per block that draws panels: entry key (the trimmed call id, else the
// trimmed tool name) to entry. Entries are replaced, never removed; the map
// lives as long as its block.
using ToolPanelRenderCache = std::unordered_map<std::string, toolOutputRenderCache>;

// Renders one panel without any cache.
using ToolPanelRenderer = std::function<std::vector<RenderedRow>(const toolPanelRenderRequest&)>;

// The panel rows of `req`. With a cache, a copy of the request carrying the
// panel text (toolPanelCacheText) is keyed; stored rows are reused when the
// key matches and they are not empty, otherwise the copy is rendered and
// stored. Without a cache the request is rendered as it is.
SharedRows renderCachedToolPanelRows(ToolPanelRenderCache* cache,
                                     const toolPanelScrollState& scroll,
                                     const toolPanelRenderRequest& req,
                                     const ToolPanelRenderer& renderUncached);

// Call id, upper-cased tool name, width, theme key, failure flag, scroll
// offset, tail following, output length and output hash, separated by zero
// bytes. The scrollbar's timer and the block id stay out: they do not change
// the rows.
std::string toolPanelRenderCacheKey(const toolPanelScrollState& scroll,
                                    const toolPanelRenderRequest& req);

// What a panel of the tool shows of `output`: for terminal tools the last
// five display rows at `width` (1 when <= 0) as the terminal leaves them
// (progress updates overwritten), joined by line feeds; for other tools the
// whole text with CR LF and lone CRs as line feeds.
std::string toolPanelCacheText(std::string_view toolName, std::string_view output, int width);

// "<bytes>:<hash>" of toolPanelCacheText: a short key of tool output that
// changes only when the visible panel text does.
std::string toolOutputRenderKey(std::string_view toolName, std::string_view output, int width);

}  // namespace nuvrel::tui::tuiapp
