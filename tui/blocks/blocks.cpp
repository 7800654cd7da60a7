/*
 * Gives each block a process-wide id, picks the theme part of render cache keys, flattens row
 * runs, and, by default, wraps one whole Render in a single shared run.
 */
#include "tui/blocks/blocks.h"

#include <atomic>

#include "base/text/text.h"
#include "tui/blocks/theme_key.h"

namespace nuvrel::tui::tuiapp {

std::string NewBlockID() {
  // A relaxed increment suffices because only distinct values matter, and fetch_add gives each
  // caller its own; adding one makes the first id "b1".
  static std::atomic<std::uint64_t> counter{0};
  return "b" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

std::string BlockRenderContext::renderThemeKey() const {
  std::string key = base::TrimSpace(ThemeKey);
  return key.empty() ? themeRenderCacheKey(Theme) : key;
}

std::vector<RenderedRow> flattenRowRuns(const RowRuns& runs) {
  std::size_t n = 0;
  for (const SharedRows& run : runs) n += run ? run->size() : 0;
  std::vector<RenderedRow> rows;
  rows.reserve(n);
  for (const SharedRows& run : runs) {
    if (run) rows.insert(rows.end(), run->begin(), run->end());
  }
  return rows;
}

RowRuns Block::RenderRuns(BlockRenderContext ctx) {
  return {std::make_shared<const std::vector<RenderedRow>>(Render(std::move(ctx)))};
}

}  // namespace nuvrel::tui::tuiapp
