/*
 * Turns narrative Markdown into pre-wrapped rows for the narrative blocks. A finished narrative
 * first checks a process-wide LRU memo keyed by a hash of the text and its render inputs. On a
 * miss, leading blank lines and trailing space are trimmed, the text is normalised and then
 * rendered by one shared renderer that is rebuilt whenever the wrap width, theme key or style
 * changes. The output is split into rows without blank edge lines, and the role prefix goes onto
 * the first row. The renderer slot and the memo each have their own mutex;
 * clearMarkdownRenderCache empties both and the streaming prefix cache.
 */
#include "tui/narrative/narrative_markdown.h"

#include <atomic>
#include <iterator>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/highlight/highlight.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/hash.h"
#include "tui/blocks/theme_key.h"
#include "tui/narrative/markdown_normalize.h"
#include "tui/narrative/narrative_style.h"
#include "tui/narrative/streaming_markdown.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace md = base::markdown;

// Relaxed atomics suffice because these are only running totals read by markdownRenderStats.
std::atomic<std::uint64_t> g_renderer_builds{0};
std::atomic<std::uint64_t> g_rendered_bytes{0};

// The one renderer of the process and what it was built for. Held by
// shared_ptr: a render runs after the lock is released, while another call
// may replace the renderer.
struct RendererSlot {
  std::mutex mu;
  std::shared_ptr<const md::Renderer> renderer;
  int wrap_width = 0;
  std::string theme_key;
  tuikit::LineStyle style = tuikit::LineStylePlain;
};

RendererSlot& rendererSlot() {
  static RendererSlot slot;
  return slot;
}

// Finished narratives by text hash and the other inputs. The rows are kept
// without block id, which is stamped on each copy handed out.
struct MemoKey {
  // The key holds the text's hash and length rather than the text. The full key is compared after
  // the slot-hash lookup, so keys that share a slot hash are not confused.
  std::uint64_t text_hash = 0;
  std::size_t text_size = 0;
  int width = 0;
  tuikit::LineStyle style = tuikit::LineStylePlain;
  std::string theme_key;
  std::string role_prefix;
  bool operator==(const MemoKey&) const = default;
};

struct MemoEntry {
  MemoKey key;
  // Kept so that erase can remove this entry's index slot.
  std::uint64_t slot_hash = 0;
  std::vector<RenderedRow> rows;
  std::size_t bytes = 0;  // of the rows' texts
};

// Enough for the narratives of a long session's recent turns; the byte
// bound keeps a few huge answers from holding much memory.
constexpr std::size_t kNarrativeMemoEntries = 256;
// 32 MiB, counted over the Styled and Plain strings of the stored rows.
constexpr std::size_t kNarrativeMemoBytes = 32 << 20;

struct NarrativeMemo {
  std::mutex mu;
  std::list<MemoEntry> lru;  // most recently used first
  // One entry per slot hash. Each index value points at a node of `lru`, so a hit is moved to the
  // front without a search.
  std::unordered_map<std::uint64_t, std::list<MemoEntry>::iterator> index;
  std::size_t bytes = 0;

  // Every removal goes through here, so `bytes` and `index` stay in step with `lru`.
  void erase(std::list<MemoEntry>::iterator it) {
    bytes -= it->bytes;
    index.erase(it->slot_hash);
    lru.erase(it);
  }
};

NarrativeMemo& narrativeMemo() {
  static NarrativeMemo memo;
  return memo;
}

// Fixed-size fields are hashed as raw bytes. A NUL written between the theme key and the prefix
// keeps "ab" + "c" distinct from "a" + "bc". The explicit length of 1 is needed because a
// string_view built from "\0" alone would be empty.
std::uint64_t memoSlotHash(const MemoKey& k) {
  Fnv64 h;
  const auto write = [&h](const auto& v) {
    h.Write(std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
  };
  write(k.text_hash);
  write(k.text_size);
  write(k.width);
  write(k.style);
  h.Write(k.theme_key);
  h.Write(std::string_view("\0", 1));
  h.Write(k.role_prefix);
  return h.Sum();
}

// Rows are taken by value, so the caller's copy, for example the memo's id-free rows, is left
// untouched.
std::vector<RenderedRow> withBlockID(std::vector<RenderedRow> rows, std::string_view block_id) {
  for (RenderedRow& r : rows) r.BlockID = block_id;
  return rows;
}

bool blankAfterStrip(std::string_view line) {
  return base::IsBlank(base::term::Strip(line));
}

// The renderer's blank margin lines, judged after escape stripping, are trimmed from both ends.
// Plain is the stripped line and Styled keeps its escapes. Rows are marked pre-wrapped because the
// renderer has already wrapped them.
std::vector<RenderedRow> rowsFromRendered(std::string_view text, std::string_view block_id) {
  std::vector<RenderedRow> rows;
  if (text.empty()) return rows;
  std::vector<std::string> lines = base::Split(text, "\n");
  std::size_t first = 0, last = lines.size();
  while (first < last && blankAfterStrip(lines[first])) ++first;
  while (last > first && blankAfterStrip(lines[last - 1])) --last;
  rows.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    RenderedRow row;
    row.Plain = base::term::Strip(lines[i]);
    row.Styled = std::move(lines[i]);
    row.BlockID = block_id;
    row.PreWrapped = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string renderNormalized(std::string_view normalized, int wrap_width, tuikit::LineStyle style,
                             const tuikit::Theme& theme) {
  // A width of zero or less renders at 80 columns. A missing renderer or a failed render yields
  // "", which the caller turns into no rows.
  if (wrap_width <= 0) wrap_width = 80;
  const std::shared_ptr<const md::Renderer> renderer =
      sharedMarkdownRenderer(wrap_width, style, theme);
  if (!renderer) return "";
  g_rendered_bytes.fetch_add(normalized.size(), std::memory_order_relaxed);
  base::Result<std::string> out = renderer->Render(normalized);
  if (!out) return "";
  std::string text = std::move(*out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

// Only complete blank lines ending in '\n' are skipped: "\n  \nhi" gives "hi", while a lone "  "
// without a newline is returned as is.
std::string_view dropLeadingBlankLines(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos;
       lf = text.find('\n', start)) {
    if (!base::IsBlank(text.substr(start, lf - start))) break;
    start = lf + 1;
  }
  return text.substr(start);
}

// The prefix's columns come off the width, with a floor of 1. For example, 40 with "* bob: " (7
// columns) gives 33, and width 3 with the same prefix gives 1.
int narrativeWrapWidth(int width, std::string_view role_prefix) {
  const int prefix = base::term::Width(role_prefix);
  const int wrap = width - (prefix > 0 ? prefix : 0);
  return wrap < 1 ? 1 : wrap;
}

void prefixFirstNarrativeRow(std::vector<RenderedRow>& rows, std::string_view role_prefix,
                             tuikit::LineStyle style, const tuikit::Theme& theme) {
  if (role_prefix.empty() || rows.empty()) return;
  RenderedRow& first = rows.front();
  first.Plain.insert(0, role_prefix);
  // The prefix is colourised on its own and placed before the row's already-styled text.
  first.Styled.insert(0, tuikit::ColorizeLogLine(role_prefix, style, theme));
}

// Blank text gives no rows. Rendering happens outside the lock, so other callers are not held up.
// Rows are rendered with an empty id and stored that way; every caller gets a copy stamped with
// its own block id.
std::vector<RenderedRow> markdownNarrativeRows(std::string_view block_id, std::string_view raw,
                                               std::string_view role_prefix,
                                               tuikit::LineStyle style, int width,
                                               const tuikit::Theme& theme) {
  if (base::IsBlank(raw)) return {};
  Fnv64 text_hash;
  text_hash.Write(raw);
  MemoKey key{text_hash.Sum(),         raw.size(), width, style, themeRenderCacheKey(theme),
              std::string(role_prefix)};
  const std::uint64_t slot_hash = memoSlotHash(key);
  NarrativeMemo& memo = narrativeMemo();
  {
    std::lock_guard lock(memo.mu);
    const auto it = memo.index.find(slot_hash);
    if (it != memo.index.end() && it->second->key == key) {
      memo.lru.splice(memo.lru.begin(), memo.lru, it->second);
      return withBlockID(it->second->rows, block_id);
    }
  }
  std::vector<RenderedRow> rows = markdownNarrativeRowsWithWrapWidth(
      "", raw, role_prefix, style, narrativeWrapWidth(width, role_prefix), theme);
  std::vector<RenderedRow> out = withBlockID(rows, block_id);
  if (rows.empty()) return out;  // a failed render is tried again next time
  std::lock_guard lock(memo.mu);
  // Another caller may have filled this slot during the render, or a different key may share it.
  // The old entry goes, because the index holds one entry per slot.
  if (const auto it = memo.index.find(slot_hash); it != memo.index.end()) memo.erase(it->second);
  std::size_t bytes = 0;
  for (const RenderedRow& r : rows) bytes += r.Styled.size() + r.Plain.size();
  memo.lru.push_front({std::move(key), slot_hash, std::move(rows), bytes});
  memo.index[slot_hash] = memo.lru.begin();
  memo.bytes += bytes;
  // The `size() > 1` test keeps the entry just added even when it alone exceeds the byte bound.
  // Eviction takes the least recently used entries from the back.
  while (memo.lru.size() > 1 &&
         (memo.lru.size() > kNarrativeMemoEntries || memo.bytes > kNarrativeMemoBytes)) {
    memo.erase(std::prev(memo.lru.end()));
  }
  return out;
}

std::vector<RenderedRow> markdownNarrativeRowsWithWrapWidth(std::string_view block_id,
                                                            std::string_view raw,
                                                            std::string_view role_prefix,
                                                            tuikit::LineStyle style, int wrap_width,
                                                            const tuikit::Theme& theme) {
  std::vector<RenderedRow> rows =
      rowsFromRendered(renderNarrativeMarkdown(raw, wrap_width, style, theme), block_id);
  prefixFirstNarrativeRow(rows, role_prefix, style, theme);
  return rows;
}

std::string renderNarrativeMarkdown(std::string_view raw, int wrap_width, tuikit::LineStyle style,
                                    const tuikit::Theme& theme) {
  // For example, "\n\nhi  \n" is rendered as "hi", and text that is blank after trimming gives "".
  const std::string_view text = base::TrimRightSpace(dropLeadingBlankLines(raw));
  if (base::IsBlank(text)) return "";
  return renderNormalized(normalizeRendererMarkdown(text), wrap_width, style, theme);
}

// Takes text that has already been normalised and bypasses the memo.
std::vector<RenderedRow> normalizedMarkdownRows(std::string_view block_id,
                                                std::string_view normalized, int wrap_width,
                                                tuikit::LineStyle style,
                                                const tuikit::Theme& theme) {
  if (base::IsBlank(normalized)) return {};
  return rowsFromRendered(renderNormalized(normalized, wrap_width, style, theme), block_id);
}

std::shared_ptr<const md::Renderer> sharedMarkdownRenderer(int wrap_width, tuikit::LineStyle style,
                                                           const tuikit::Theme& theme) {
  RendererSlot& slot = rendererSlot();
  std::lock_guard lock(slot.mu);
  std::string key = themeRenderCacheKey(theme);
  // A matching width, theme key and style return the existing renderer. Any change builds a new
  // one, so alternating widths rebuild it every time.
  if (slot.renderer && slot.wrap_width == wrap_width && slot.theme_key == key &&
      slot.style == style) {
    return slot.renderer;
  }
  md::Options o;
  o.style = narrativeStyleConfig(style, theme);
  o.word_wrap = wrap_width;
  o.table_wrap = true;
  o.inline_table_links = true;
  o.highlighter = base::highlight::Highlight;
  // Drawn for the theme's terminal, so a colourless one gets no colour from
  // the built-in style either.
  if (theme.Profile != base::term::Profile::kUnknown) o.profile = theme.Profile;
  slot.renderer = std::make_shared<const md::Renderer>(std::move(o));
  slot.wrap_width = wrap_width;
  slot.theme_key = std::move(key);
  slot.style = style;
  g_renderer_builds.fetch_add(1, std::memory_order_relaxed);
  return slot.renderer;
}

// Resetting the renderer forces a rebuild on the next call. The three caches are cleared under
// separate locks, not as one step, and the two counters are left as they are.
void clearMarkdownRenderCache() {
  {
    RendererSlot& slot = rendererSlot();
    std::lock_guard lock(slot.mu);
    slot.renderer.reset();
    slot.theme_key.clear();
  }
  clearStreamingPrefixCache();
  {
    NarrativeMemo& memo = narrativeMemo();
    std::lock_guard lock(memo.mu);
    memo.index.clear();
    memo.lru.clear();
    memo.bytes = 0;
  }
}

MarkdownRenderStats markdownRenderStats() {
  return {g_renderer_builds.load(std::memory_order_relaxed),
          g_rendered_bytes.load(std::memory_order_relaxed)};
}

}  // namespace nuvrel::tui::tuiapp
