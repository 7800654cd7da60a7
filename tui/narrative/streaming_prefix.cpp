// The per-block cache of streamed prefix rows. A stream's prefix only grows,
// so the cache keeps it as pieces that each start a top-level block, with
// their rows: a newly stable part is rendered alone and appended, or, when
// it may continue the last piece (a list going on, indented code, a fence
// the parser still holds open), rendered together with that piece. The rows
// equal those of rendering the whole prefix at once, since the renderer
// parts top-level blocks by exactly one blank row.
#include <algorithm>
#include <list>
#include <mutex>
#include <unordered_map>

#include "base/markdown/blocks.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tui/blocks/theme_key.h"
#include "tui/narrative/markdown_normalize.h"
#include "tui/narrative/narrative_markdown.h"
#include "tui/narrative/streaming_markdown.h"

namespace nuvrel::tui::tuiapp {
namespace {

constexpr char kRendererVersion[] = "stream-md-v2";

// Blocks whose prefixes stay cached; the least recently rendered goes
// first, so the block being streamed always keeps its entry.
constexpr std::size_t kPrefixCacheEntries = 64;

// A run of the prefix that starts a top-level block.
struct Piece {
  std::size_t raw_begin = 0;  // in stableRaw
  // Its rows, with the blank row before it; shared with the callers, so a
  // piece that does not change hands out the same rows on every frame.
  SharedRows rows;
  std::string normalized;  // the run as the renderer's input, untrimmed
  bool open = false;       // what follows may change how it renders
};

struct streamingNarrativeCacheEntry {
  int width = 0;
  std::string themeKey;
  tuikit::LineStyle role = tuikit::LineStylePlain;
  std::string rendererVersion;
  std::string stableRaw;
  std::string rolePrefix;
  std::vector<Piece> pieces;
  // Reference definitions reach the whole text: such a prefix is rendered
  // whole on every change.
  bool whole = false;
};

struct PrefixCache {
  std::mutex mu;
  std::list<std::string> lru;  // block ids, most recently used first
  struct Slot {
    streamingNarrativeCacheEntry entry;
    std::list<std::string>::iterator pos;
  };
  std::unordered_map<std::string, Slot> entries;
};

PrefixCache& prefixCache() {
  static PrefixCache cache;
  return cache;
}

// The text after the optional quote marks and list markers that may open
// a line inside containers.
std::string_view afterContainerMarkers(std::string_view line) {
  for (bool more = true; more;) {
    const std::size_t lead = line.find_first_not_of(" \t>");
    line = lead == std::string_view::npos ? std::string_view() : line.substr(lead);
    std::size_t marker = 0;
    while (marker < line.size() && line[marker] >= '0' && line[marker] <= '9') ++marker;
    if (marker > 0 && marker < line.size() && (line[marker] == '.' || line[marker] == ')')) {
      ++marker;
    } else if (marker == 0 && !line.empty() &&
               (line[0] == '-' || line[0] == '*' || line[0] == '+')) {
      marker = 1;
    } else {
      marker = 0;
    }
    more = marker > 0 && marker < line.size() && (line[marker] == ' ' || line[marker] == '\t');
    if (more) line.remove_prefix(marker);
  }
  return line;
}

bool isSpaceOrTab(char c) {
  return c == ' ' || c == '\t';
}

// Whether a line starting with "[" may begin a link-reference definition:
// a label without unescaped brackets and with some non-blank character,
// then ":", then a destination and at most the start of a title. A label or
// destination going on to the next line counts; a reference link followed
// by a colon ("[`Writable`][]: ...") or a label followed by prose does not.
// Over-reading only costs a whole render.
bool mayOpenDefinition(std::string_view line) {
  if (!line.starts_with('[')) return false;
  std::size_t i = 1;
  bool blank = true;
  for (; i < line.size() && line[i] != ']'; ++i) {
    if (line[i] == '[') return false;
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    if (!isSpaceOrTab(line[i])) blank = false;
  }
  if (i == line.size()) return true;  // the label may go on
  if (blank || i + 1 >= line.size() || line[i + 1] != ':') return false;
  i += 2;
  while (i < line.size() && isSpaceOrTab(line[i])) ++i;
  if (i == line.size()) return true;  // the destination may follow
  if (line[i] == '<') return true;
  while (i < line.size() && !isSpaceOrTab(line[i])) ++i;
  while (i < line.size() && isSpaceOrTab(line[i])) ++i;
  return i == line.size() || line[i] == '"' || line[i] == '\'' || line[i] == '(';
}

// Whether some line of `text` may define a link reference, which reaches
// the whole text.
bool mayDefineReference(std::string_view text) {
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (text.substr(start, nl - start).find('[') != std::string_view::npos &&
        mayOpenDefinition(afterContainerMarkers(text.substr(start, nl - start)))) {
      return true;
    }
    start = nl + 1;
  }
  return false;
}

// A text that, followed by a display-math line and an indented fence pair,
// normalises differently from the two normalised apart still holds an open
// "$$" or an indented fence: text after it may rewrite it. Trailing white
// space other than ASCII also counts, since it is trimmed only at the end.
bool pieceIsOpen(std::string_view adjusted, std::string_view normalized) {
  static constexpr std::string_view kProbe = "$$\n\n    ```\n    ```\n";
  static const std::string probe_normalized = normalizeRendererMarkdown(kProbe);
  const std::string_view ascii_trimmed =
      adjusted.substr(0, adjusted.find_last_not_of(" \t\n\r\v\f") + 1);
  if (base::TrimRightSpace(ascii_trimmed).size() != ascii_trimmed.size()) return true;
  // Every piece ends after a blank line; one that does not is kept open.
  if (!adjusted.ends_with('\n')) return true;
  std::string probed(adjusted);
  probed += kProbe;
  const std::string apart = std::string(normalized) + probe_normalized;
  return normalizeRendererMarkdown(probed) != apart;
}

// Whether the parser reads a block of `before` as going on into `after`.
bool joinsBlocks(std::string_view before, std::string_view after) {
  const int first_after = static_cast<int>(std::count(before.begin(), before.end(), '\n')) + 1;
  std::string joined(before);
  joined += after;
  for (const base::markdown::BlockLines& b : base::markdown::TopLevelBlockLines(joined)) {
    if (b.first < first_after && b.last >= first_after) return true;
  }
  return false;
}

RowRuns runsOf(const streamingNarrativeCacheEntry& e) {
  RowRuns runs;
  for (const Piece& p : e.pieces) {
    if (p.rows) runs.push_back(p.rows);
  }
  return runs;
}

class PieceRenderer {
 public:
  PieceRenderer(std::string_view block_id, streamingNarrativeCacheEntry& entry,
                const tuikit::Theme& theme)
      : block_id_(block_id), e_(entry), theme_(theme) {}

  // The whole prefix as one piece.
  void renderWhole() {
    e_.pieces.clear();
    e_.whole = mayDefineReference(e_.stableRaw);
    appendPiece(0);
  }

  // The prefix grew from `old_size` bytes.
  void extend(std::size_t old_size) {
    const std::string_view added = std::string_view(e_.stableRaw).substr(old_size);
    if (e_.whole || mayDefineReference(added)) {
      renderWhole();
      e_.whole = true;
      return;
    }
    Piece& last = e_.pieces.back();
    const std::string_view last_text = adjusted(e_.pieces.size() - 1, old_size);
    const std::string added_normalized = normalizeRendererMarkdown(added);
    const bool apart = !last.open &&
                       normalizeRendererMarkdown(std::string(last_text) + std::string(added)) ==
                           last.normalized + added_normalized &&
                       !joinsBlocks(last.normalized, added_normalized);
    if (apart) {
      appendPiece(old_size);
      return;
    }
    const std::size_t from = last.raw_begin;
    e_.pieces.pop_back();
    appendPiece(from);
  }

 private:
  // The run of piece `index` up to `end`, with leading blank lines dropped
  // from the first piece as a whole render drops them.
  std::string_view adjusted(std::size_t index, std::size_t end) const {
    const std::size_t begin = e_.pieces[index].raw_begin;
    const std::string_view run = std::string_view(e_.stableRaw).substr(begin, end - begin);
    return index == 0 ? dropLeadingBlankLines(run) : run;
  }

  // Renders the prefix from `raw_begin` to its end as the last piece.
  void appendPiece(std::size_t raw_begin) {
    // Rows before this piece; the first rows get the role prefix.
    const bool first = std::none_of(e_.pieces.begin(), e_.pieces.end(),
                                    [](const Piece& p) { return p.rows != nullptr; });
    Piece piece;
    piece.raw_begin = raw_begin;
    e_.pieces.push_back(piece);
    const std::string_view text = adjusted(e_.pieces.size() - 1, e_.stableRaw.size());
    Piece& p = e_.pieces.back();
    p.normalized = normalizeRendererMarkdown(text);
    p.open = pieceIsOpen(text, p.normalized);
    // Trailing space goes as in a whole render; leading space of a later
    // piece stays, since it may make indented code.
    const std::string_view trimmed = base::TrimRightSpace(text);
    std::vector<RenderedRow> rows =
        normalizedMarkdownRows(block_id_, normalizeRendererMarkdown(trimmed),
                               narrativeWrapWidth(e_.width, e_.rolePrefix), e_.role, theme_);
    if (rows.empty()) return;
    if (first) {
      prefixFirstNarrativeRow(rows, e_.rolePrefix, e_.role, theme_);
    } else {
      RenderedRow gap;
      gap.BlockID = block_id_;
      gap.PreWrapped = true;
      rows.insert(rows.begin(), std::move(gap));
    }
    p.rows = std::make_shared<const std::vector<RenderedRow>>(std::move(rows));
  }

  std::string_view block_id_;
  streamingNarrativeCacheEntry& e_;
  const tuikit::Theme& theme_;
};

}  // namespace

RowRuns cachedStreamingNarrativePrefixRuns(std::string_view block_id, std::string_view prefix,
                                           std::string_view role_prefix, tuikit::LineStyle style,
                                           int width, const tuikit::Theme& theme) {
  if (block_id.empty() || base::IsBlank(prefix)) return {};
  PrefixCache& cache = prefixCache();
  std::lock_guard lock(cache.mu);
  const std::string theme_key = themeRenderCacheKey(theme);
  const std::string id(block_id);
  auto it = cache.entries.find(id);
  const bool same_key = it != cache.entries.end() && it->second.entry.width == width &&
                        it->second.entry.themeKey == theme_key && it->second.entry.role == style &&
                        it->second.entry.rendererVersion == kRendererVersion &&
                        it->second.entry.rolePrefix == role_prefix;
  if (same_key) {
    cache.lru.splice(cache.lru.begin(), cache.lru, it->second.pos);
    const streamingNarrativeCacheEntry& e = it->second.entry;
    if (e.stableRaw == prefix) return runsOf(e);
  }

  streamingNarrativeCacheEntry next;
  const bool grows = same_key && !it->second.entry.pieces.empty() &&
                     prefix.size() > it->second.entry.stableRaw.size() &&
                     prefix.starts_with(it->second.entry.stableRaw);
  if (grows) {
    next = std::move(it->second.entry);
  } else {
    next.width = width;
    next.themeKey = theme_key;
    next.role = style;
    next.rendererVersion = kRendererVersion;
    next.rolePrefix = role_prefix;
  }
  const std::size_t old_size = next.stableRaw.size();
  // A grown prefix starts with the kept one: only the new part is copied.
  if (grows) {
    next.stableRaw.append(prefix.substr(old_size));
  } else {
    next.stableRaw = prefix;
  }
  PieceRenderer renderer(block_id, next, theme);
  if (grows) {
    renderer.extend(old_size);
  } else {
    renderer.renderWhole();
  }
  RowRuns runs = runsOf(next);
  if (runs.empty()) {
    // Nothing to cache; a moved-from entry must not be left behind.
    if (grows) {
      cache.lru.erase(it->second.pos);
      cache.entries.erase(it);
    }
    return {};
  }
  if (it == cache.entries.end()) {
    cache.lru.push_front(id);
    it = cache.entries.emplace(id, PrefixCache::Slot{{}, cache.lru.begin()}).first;
  } else if (!same_key) {
    cache.lru.splice(cache.lru.begin(), cache.lru, it->second.pos);
  }
  it->second.entry = std::move(next);
  while (cache.entries.size() > kPrefixCacheEntries) {
    cache.entries.erase(cache.lru.back());
    cache.lru.pop_back();
  }
  return runs;
}

std::vector<RenderedRow> cachedStreamingNarrativePrefixRows(std::string_view block_id,
                                                            std::string_view prefix,
                                                            std::string_view role_prefix,
                                                            tuikit::LineStyle style, int width,
                                                            const tuikit::Theme& theme) {
  return flattenRowRuns(
      cachedStreamingNarrativePrefixRuns(block_id, prefix, role_prefix, style, width, theme));
}

void clearStreamingPrefixCache() {
  PrefixCache& cache = prefixCache();
  std::lock_guard lock(cache.mu);
  cache.entries.clear();
  cache.lru.clear();
}

}  // namespace nuvrel::tui::tuiapp
