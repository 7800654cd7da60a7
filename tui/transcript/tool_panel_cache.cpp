/*
 * Renders tool output panels through a per-block cache so that a redraw reuses the stored rows
 * unless something the panel shows has changed. A request is first reduced by toolPanelCacheText
 * to the text the panel will show. The reduced copy is then keyed by toolPanelRenderCacheKey and
 * looked up under a short entry key. A hit returns the stored shared rows. A miss renders the
 * reduced copy, stores it and counts it. toolOutputRenderKey gives a compact "bytes:hash" key of
 * the same reduced text.
 */
#include "tui/transcript/tool_panel_cache.h"

#include <algorithm>

#include "base/text/text.h"
#include "tui/blocks/hash.h"
#include "tui/transcript/terminal_panel.h"
#include "tui/transcript/tool_panels.h"

namespace nuvrel::tui::tuiapp {
namespace {

// Calls without an id fall back to the trimmed tool name, so they share one entry per tool. For
// example, "" with " BASH " and "  " with "BASH" both land under "BASH", and each replaces the
// other's rows.
std::string cacheEntryKey(const toolPanelRenderRequest& req) {
  std::string key = base::TrimSpace(req.callID);
  if (key.empty()) key = base::TrimSpace(req.toolName);
  return key;
}

const char* flag(bool b) {
  return b ? "true" : "false";
}

}  // namespace

SharedRows renderCachedToolPanelRows(ToolPanelRenderCache* cache,
                                     const toolPanelScrollState& scroll,
                                     const toolPanelRenderRequest& req,
                                     const ToolPanelRenderer& renderUncached) {
  // The rows are wrapped in a shared const vector so a hit hands out the very rows stored. A
  // missing renderer yields empty rows, and empty rows are never reused.
  auto render = [&](const toolPanelRenderRequest& r) {
    return std::make_shared<const std::vector<RenderedRow>>(
        renderUncached ? renderUncached(r) : std::vector<RenderedRow>{});
  };
  // Without a cache, the original request is rendered, so the renderer sees the full unreduced
  // output.
  if (cache == nullptr) return render(req);

  // This is a copy whose output is the reduced panel text, and the caller's request is left
  // unchanged. Under BASH, twelve numbered lines reach the renderer as "l8\nl9\nl10\nl11\nl12".
  const toolPanelRenderRequest panel{
      .blockID = req.blockID,
      .callID = req.callID,
      .toolName = req.toolName,
      .output = toolPanelCacheText(req.toolName, req.output, req.width),
      .width = req.width,
      .ctx = req.ctx,
      .failed = req.failed,
  };
  // The key is built from the reduced copy, so changes to terminal output above the visible tail
  // still hit.
  std::string key = toolPanelRenderCacheKey(scroll, panel);
  // operator[] creates an empty entry on first use. Its null rows make the first lookup miss.
  toolOutputRenderCache& entry = (*cache)[cacheEntryKey(req)];
  // A rendering without rows is never reused: the next redraw tries again.
  if (entry.key == key && entry.rows && !entry.rows->empty()) return entry.rows;

  entry.rows = render(panel);
  entry.key = std::move(key);
  // Counts misses only: each increment is one call to the renderer.
  ++entry.bodyRenders;
  // This is the size of the reduced text, not of the original output.
  entry.lastInputBytes = panel.output.size();
  return entry.rows;
}

// Trimming the call id and upper-casing the tool name make " bash " and "BASH" give the same key.
// The output is represented by both its byte length and its 64-bit hash, so a change must alter
// neither to go unnoticed.
std::string toolPanelRenderCacheKey(const toolPanelScrollState& scroll,
                                    const toolPanelRenderRequest& req) {
  const std::string fields[] = {
      base::TrimSpace(req.callID),
      base::ToUpper(base::TrimSpace(req.toolName)),
      std::to_string(req.width),
      req.ctx.renderThemeKey(),
      flag(req.failed),
      std::to_string(scroll.Offset),
      flag(scroll.FollowTail),
      std::to_string(req.output.size()),
      hashString64(req.output),
  };
  std::string key = fields[0];
  for (std::size_t i = 1; i < std::size(fields); ++i) {
    // A zero byte goes before every field after the first. This keeps adjacent fields from running
    // together, e.g. width "4" plus a theme key starting with "0" versus width "40".
    key.push_back('\0');
    key += fields[i];
  }
  return key;
}

// Width is clamped to at least 1 before tail wrapping. For BASH, "10%\r50%\r100%\nok\n" becomes
// "100%\nok", while other tools keep every line and only turn "\r\n" and lone "\r" into "\n".
std::string toolPanelCacheText(std::string_view toolName, std::string_view output, int width) {
  if (isTerminalPanelToolKind(toolName, "")) {
    return base::Join(
        tailWrappedTerminalSegmentsFromEnd(output, std::max(width, 1), kTerminalTailRows), "\n");
  }
  return base::ReplaceAll(base::ReplaceAll(output, "\r\n", "\n"), "\r", "\n");
}

// Example: BASH output "x\n10%\r100%\n" reduces to "x\n100%", six bytes, so the key is "6:"
// followed by that text's hash.
std::string toolOutputRenderKey(std::string_view toolName, std::string_view output, int width) {
  const std::string text = toolPanelCacheText(toolName, output, width);
  return std::to_string(text.size()) + ":" + hashString64(text);
}

}  // namespace nuvrel::tui::tuiapp
