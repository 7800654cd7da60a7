/*
 * Hands out process-wide unique block ids from one atomic counter, and picks the key a render
 * context's theme is cached under.
 */
#include "tui/tuiapp/blocks.h"

#include <atomic>

#include "base/text/text.h"
#include "tui/tuiapp/theme_key.h"

namespace nuvrel::tui::tuiapp {

std::string NewBlockID() {
  static std::atomic<std::uint64_t> counter{0};
  return "b" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

std::string BlockRenderContext::renderThemeKey() const {
  std::string key = base::TrimSpace(ThemeKey);
  return key.empty() ? themeRenderCacheKey(Theme) : key;
}

}  // namespace nuvrel::tui::tuiapp
