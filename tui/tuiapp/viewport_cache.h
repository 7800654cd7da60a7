#pragma once
// The per-block render cache of the viewport: one entry per transcript block
// holding its wrapped lines under a hash of everything its rendering reads,
// the rhythm classes that decide the blank line between blocks, and the
// four line lists the viewport shows.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/blocks/blocks.h"
#include "tui/blocks/hash.h"

namespace nuvrel::tui::tuiapp {

// The spacing class of a block: "user", "operation", "panel" or none ("").
using viewportRhythmClass = std::string;
inline constexpr char kRhythmUser[] = "user";
inline constexpr char kRhythmOperation[] = "operation";
inline constexpr char kRhythmPanel[] = "panel";

struct viewportRenderEntry {
  std::string blockID;
  std::string cacheKey;
  viewportRhythmClass rhythm;
  int lineStart = 0;
  int lineCount = 0;
  // The lines a render made, until they are placed in the lists; then they
  // are moved there and these stay empty, so a line is held once. A render
  // that kept its leading lines in place (keptLines) holds only the rest.
  std::vector<std::string> styledLines;
  std::vector<std::string> plainLines;
  std::vector<std::string> clickTokens;
  // The entry's lines are those of the lists at lineStart.
  bool placed = false;
  // Some plain line is not blank; worked out once when the entry is made.
  bool visible = false;
  // The rows of a block re-rendered as it changed, and the lines each
  // became: the next render of the block re-wraps only the rows from the
  // first one that differs, and skips a run it got again without reading
  // it. Empty for other entries.
  RowRuns runs;
  std::vector<int> rowLines;
  // Leading lines the render took over unchanged from the entry before.
  int keptLines = 0;
};

// The three lists have one entry per viewport line, in step; `entries` is
// the cache in document order and indexes those lists.
struct viewportLineCache {
  std::vector<std::string> viewportStyledLines;
  std::vector<std::string> viewportPlainLines;
  std::vector<std::string> viewportClickTokens;
  std::vector<viewportRenderEntry> viewportRenderEntries;
  std::string lastViewportRenderContextKey;

  // The id of the block whose entry holds the line: "" for a gap, a line of
  // the log tail or a line past the end. Looked up in the entries rather
  // than kept per line, since a long turn has thousands of lines.
  std::string_view blockIDAt(int line) const;
};

viewportRhythmClass viewportRhythmForBlock(const Block& block);
// A blank line goes between two entries with visible text and different,
// non-empty classes; `previous` may be null.
bool shouldInsertViewportRhythmGap(const viewportRenderEntry* previous,
                                   const viewportRenderEntry& entry);
bool hasVisibleText(const std::vector<std::string>& plainLines);

// One running hash of the values, word by word: a turn's key reads every
// event of the turn on each frame, so bytes are taken eight at a time and a
// long text through the library's string hash. A string starts with its
// length, so neighbouring values never run together.
class blockKeyBuilder {
 public:
  void addString(std::string_view s);
  void addInt(std::int64_t v) {
    mix(0x1f);
    mix(static_cast<std::uint64_t>(v));
  }
  void addBool(bool v) { mix(v ? 0x2f1 : 0x2f0); }
  void addTime(Time t);
  std::string String() const;

 private:
  void mix(std::uint64_t w) {
    constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
    w *= kMul;
    w ^= w >> 47;
    w *= kMul;
    hash_ ^= w;
    hash_ *= kMul;
  }
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// The builder with the common prefix: the block kind, the context's width,
// terminal width and theme key.
blockKeyBuilder newBlockKeyBuilder(std::string_view kind, const BlockRenderContext& ctx);

// "<Width>|<TermWidth>|<theme key>": equal keys render unchanged blocks alike.
std::string viewportRenderContextKey(const BlockRenderContext& ctx);

// The prefixes of one render context, hashed once per kind and reused for
// every block of that kind.
class blockKeyPrefixes {
 public:
  explicit blockKeyPrefixes(const BlockRenderContext& ctx) : ctx_(ctx) {}
  blockKeyBuilder forKind(std::string_view kind);

 private:
  const BlockRenderContext& ctx_;
  std::vector<std::pair<std::string, blockKeyBuilder>> byKind_;
};

// The hash of everything the block's rendering depends on besides the
// context's spinner frame and the block's own caches.
std::string viewportBlockRenderKey(const Block& block, const BlockRenderContext& ctx);
std::string viewportBlockRenderKey(const Block& block, const BlockRenderContext& ctx,
                                   blockKeyPrefixes& prefixes);

// FNV-1a over the line count, then every line, each followed by a zero byte.
std::string viewportLinesFingerprint(const std::vector<std::string>& lines);

}  // namespace nuvrel::tui::tuiapp
