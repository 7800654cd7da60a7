// The per-block render cache: block keys, rhythm gaps, the full and the
// incremental rebuild of the viewport's line lists.

#include "tui/tuiapp/viewport_cache.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "base/term/text/grapheme_wrap.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/log_blocks.h"
#include "tui/narrative/inline_style.h"
#include "tui/narrative/narrative_blocks.h"
#include "tui/narrative/narrative_split.h"
#include "tui/transcript/subagent_panel.h"
#include "tui/transcript/terminal_panel.h"
#include "tui/transcript/tool_panel_cache.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model.h"
#include "tui/tuikit/line_style.h"
#include "tui/viewport/viewport_wrap.h"

namespace nuvrel::tui::tuiapp {

namespace {

void writeFlagMap(blockKeyBuilder& b, const ExpansionMap& m) {
  // std::map iterates in ascending byte order, so the key does not depend
  // on the order the flags were set in.
  b.addInt(static_cast<std::int64_t>(m.size()));
  for (const auto& [k, v] : m) {
    b.addString(k);
    b.addBool(v);
  }
}

void writeScrollMap(blockKeyBuilder& b, const ScrollStateMap& m) {
  b.addInt(static_cast<std::int64_t>(m.size()));
  for (const auto& [k, v] : m) {
    b.addString(k);
    b.addInt(v.Offset);
    b.addBool(v.FollowTail);
    b.addTime(v.ScrollbarVisibleUntil);
  }
}

// Texts from this long are keyed by their digest (below).
constexpr std::size_t kDigestedText = 4096;

// The FNV-1a digest of a long text. A streamed answer grows by appends and
// is keyed on every frame: the last few long texts are kept with their
// digests, and a text that starts with one of them is hashed from there
// on. Comparing the kept text reads it far faster than hashing it again.
std::uint64_t longTextDigest(std::string_view text) {
  struct Slot {
    std::string text;
    Fnv64 hash;
  };
  constexpr std::size_t kSlots = 4;
  thread_local std::array<Slot, kSlots> slots;
  thread_local std::size_t next = 0;
  for (Slot& slot : slots) {
    if (slot.text.empty() || !text.starts_with(slot.text)) continue;
    const std::string_view added = text.substr(slot.text.size());
    slot.hash.Write(added);
    slot.text.append(added);
    return slot.hash.Sum();
  }
  Slot& slot = slots[next++ % kSlots];
  slot.text.assign(text);
  slot.hash = Fnv64();
  slot.hash.Write(text);
  return slot.hash.Sum();
}

void addText(blockKeyBuilder& b, std::string_view text) {
  const bool digested = text.size() >= kDigestedText;
  b.addBool(digested);
  if (!digested) {
    b.addString(text);
    return;
  }
  b.addInt(static_cast<std::int64_t>(text.size()));
  b.addInt(static_cast<std::int64_t>(longTextDigest(text)));
}

// The approval review's status and text stay out: a verdict reaches the
// screen because its writer marks the block dirty.
void writeEvents(blockKeyBuilder& b, const std::vector<SubagentEvent>& events, int width) {
  b.addInt(static_cast<std::int64_t>(events.size()));
  for (const SubagentEvent& e : events) {
    b.addInt(static_cast<int>(e.Kind));
    addText(b, e.Text);
    b.addTime(e.StartedAt);
    b.addTime(e.EndedAt);
    b.addString(e.CallID);
    b.addString(e.Name);
    b.addString(e.ToolKind);
    b.addString(e.Args);
    b.addString(e.FullArgs);
    // A terminal panel shows only its last rows: the key of a long output
    // is short and changes only when those rows do. A short one is keyed
    // whole, which costs less than finding its last rows.
    if (e.Kind == SubagentEventKind::Tool && e.Output.size() >= kDigestedText &&
        isTerminalPanelToolKind(e.Name, "")) {
      b.addString(toolOutputRenderKey(e.Name, e.Output, width));
    } else {
      addText(b, e.Output);
    }
    b.addString(e.TaskID);
    b.addString(e.TaskAction);
    b.addString(e.TaskInput);
    b.addString(e.TaskTargetKind);
    b.addBool(e.Done);
    b.addBool(e.Err);
    b.addString(e.ApprovalTool);
    b.addString(e.ApprovalCommand);
    b.addInt(static_cast<std::int64_t>(e.PlanEntries.size()));
    for (const planEntryState& p : e.PlanEntries) {
      b.addString(p.Content);
      b.addString(p.Status);
    }
  }
}

// What a main and a participant turn key on alike.
void writeTurn(blockKeyBuilder& b, const acpTurnBlockBase& t, int width) {
  b.addString(t.SessionID);
  b.addString(t.Status);
  b.addTime(t.StartedAt);
  b.addTime(t.EndedAt);
  writeFlagMap(b, t.ExpandedTools);
  writeFlagMap(b, t.ExpandedToolOutput);
  writeFlagMap(b, t.ExpandedThought);
  writeFlagMap(b, t.ExpandedExplore);
  writeScrollMap(b, t.ToolPanelScroll);
  writeEvents(b, t.Events(), width);
}

// Replaces [start, start+count) of `list` with `with`, moving the tail
// only when the sizes differ. Reports whether any line changed.
bool spliceLines(std::vector<std::string>& list, int start, int count,
                 std::vector<std::string> with) {
  const auto s = static_cast<std::size_t>(start);
  const auto n = static_cast<std::size_t>(count);
  const std::size_t m = with.size();
  bool changed = m != n;
  const std::size_t common = std::min(n, m);
  for (std::size_t i = 0; i < common; ++i) {
    if (!changed && list[s + i] != with[i]) changed = true;
    list[s + i] = std::move(with[i]);
  }
  if (m < n) {
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(s + m),
               list.begin() + static_cast<std::ptrdiff_t>(s + n));
  } else if (m > n) {
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(s + n),
                std::make_move_iterator(with.begin() + static_cast<std::ptrdiff_t>(n)),
                std::make_move_iterator(with.end()));
  }
  return changed;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure parts

viewportRhythmClass viewportRhythmForBlock(const Block& block) {
  if (const auto* t = dynamic_cast<const TranscriptBlock*>(&block)) {
    if (base::TrimSpace(t->Raw).empty()) return "";
    return t->Style == tuikit::LineStyleUser ? kRhythmUser : kRhythmOperation;
  }
  if (dynamic_cast<const acpTurnBlockBase*>(&block) != nullptr ||
      dynamic_cast<const SubagentPanelBlock*>(&block) != nullptr) {
    return kRhythmPanel;
  }
  return "";
}

bool shouldInsertViewportRhythmGap(const viewportRenderEntry* previous,
                                   const viewportRenderEntry& entry) {
  return previous != nullptr && entry.visible && !previous->rhythm.empty() &&
         !entry.rhythm.empty() && previous->rhythm != entry.rhythm;
}

bool hasVisibleText(const std::vector<std::string>& plainLines) {
  return std::any_of(plainLines.begin(), plainLines.end(),
                     [](const std::string& l) { return !base::IsBlank(l); });
}

void blockKeyBuilder::addString(std::string_view s) {
  // Past this length one call of the library's hash beats the word loop.
  constexpr std::size_t kWholeHash = 64;
  mix(s.size());
  if (s.size() >= kWholeHash) {
    mix(std::hash<std::string_view>{}(s));
  } else {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, 8);
      mix(w);
    }
    if (i < s.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, s.size() - i);
      mix(w);
    }
  }
}

void blockKeyBuilder::addTime(Time t) {
  addInt(t == Time{}
             ? 0
             : std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::string blockKeyBuilder::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15, shift = 0; i >= 0; --i, shift += 4) {
    out[static_cast<std::size_t>(i)] = kHex[(hash_ >> shift) & 0xf];
  }
  return out;
}

blockKeyBuilder newBlockKeyBuilder(std::string_view kind, const BlockRenderContext& ctx) {
  blockKeyBuilder b;
  b.addString(kind);
  b.addInt(ctx.Width);
  b.addInt(ctx.TermWidth);
  b.addString(ctx.renderThemeKey());
  return b;
}

blockKeyBuilder blockKeyPrefixes::forKind(std::string_view kind) {
  for (const auto& [k, b] : byKind_) {
    if (k == kind) return b;
  }
  byKind_.emplace_back(std::string(kind), newBlockKeyBuilder(kind, ctx_));
  return byKind_.back().second;
}

std::string viewportRenderContextKey(const BlockRenderContext& ctx) {
  return std::to_string(ctx.Width) + "|" + std::to_string(ctx.TermWidth) + "|" +
         ctx.renderThemeKey();
}

std::string viewportBlockRenderKey(const Block& block, const BlockRenderContext& ctx) {
  blockKeyPrefixes prefixes(ctx);
  return viewportBlockRenderKey(block, ctx, prefixes);
}

std::string viewportBlockRenderKey(const Block& block, const BlockRenderContext& ctx,
                                   blockKeyPrefixes& prefixes) {
  blockKeyBuilder b = prefixes.forKind(block.Kind());
  if (const auto* d = dynamic_cast<const DividerBlock*>(&block)) {
    b.addString(d->Label);
    b.addString(d->Text);
  } else if (const auto* t = dynamic_cast<const TranscriptBlock*>(&block)) {
    b.addString(t->Raw);
    b.addInt(t->Style);
    b.addBool(t->PreStyled);
  } else if (const auto* w = dynamic_cast<const WelcomeBlock*>(&block)) {
    b.addString(w->Version);
    b.addString(w->Workspace);
    b.addString(w->ModelName);
  } else if (const auto* p = dynamic_cast<const ParticipantTurnBlock*>(&block)) {
    b.addString(p->Actor);
    b.addBool(p->Expanded);
    writeTurn(b, *p, ctx.Width);
  } else if (const auto* m = dynamic_cast<const MainACPTurnBlock*>(&block)) {
    writeTurn(b, *m, ctx.Width);
  } else if (const auto* s = dynamic_cast<const SubagentPanelBlock*>(&block)) {
    b.addString(s->SpawnID);
    b.addString(s->AttachID);
    b.addString(s->Agent);
    b.addString(s->CallID);
    b.addString(s->Status);
    b.addBool(s->Expanded);
    b.addInt(s->VisibleLines);
    b.addInt(s->ScrollOffset);
    b.addBool(s->FollowTail);
    b.addBool(s->Terminal);
    b.addBool(s->PinnedOpenByUser);
    b.addTime(s->ScrollbarVisibleUntil);
    b.addTime(s->StartedAt);
    b.addInt(static_cast<std::int64_t>(s->localEvtGen()));
    writeEvents(b, s->Events, ctx.Width);
  }
  return b.String();
}

std::string viewportLinesFingerprint(const std::vector<std::string>& lines) {
  Fnv64 h;
  const std::string_view zero("\0", 1);
  h.Write(std::to_string(lines.size()));
  h.Write(zero);
  for (const std::string& line : lines) {
    h.Write(line);
    h.Write(zero);
  }
  return h.Hex();
}

// ---------------------------------------------------------------------------
// The model's cache

namespace {

// Whether the placed entry's lines lie within the lists, which stay in step
// but are checked alike.
bool linesHeld(const viewportRenderEntry& e, const viewportLineCache& c) {
  const std::size_t held = std::min(
      {c.viewportStyledLines.size(), c.viewportPlainLines.size(), c.viewportClickTokens.size()});
  return e.placed && e.lineStart >= 0 && e.lineCount >= 0 &&
         static_cast<std::size_t>(e.lineStart) + static_cast<std::size_t>(e.lineCount) <= held;
}

std::size_t rowCount(const RowRuns& runs) {
  std::size_t n = 0;
  for (const SharedRows& run : runs) n += run ? run->size() : 0;
  return n;
}

// How many leading rows of `runs` equal those of `before`: a run that is
// the very object of the render before is equal without being read.
std::size_t equalLeadingRows(const RowRuns& runs, const RowRuns& before) {
  std::size_t rows = 0;
  for (std::size_t i = 0; i < runs.size() && i < before.size(); ++i) {
    const SharedRows& a = runs[i];
    const SharedRows& b = before[i];
    if (a == b) {
      rows += a ? a->size() : 0;
      continue;
    }
    if (!a || !b) break;
    std::size_t r = 0;
    while (r < a->size() && r < b->size() && (*a)[r] == (*b)[r]) ++r;
    rows += r;
    if (r < a->size() || r < b->size()) break;
  }
  return rows;
}

}  // namespace

viewportRenderEntry Model::renderViewportEntry(Block& block, std::string key,
                                               const BlockRenderContext& ctx,
                                               viewportRenderEntry* before) {
  ++diag_.BlockRenderCallsByKind[block.Kind()];
  RowRuns runs = block.RenderRuns(ctx);
  viewportRenderEntry e;
  const viewportLineCache& c = viewport_cache_;
  // The lines of the render before, read where they stand in the lists:
  // the leading rows equal to its own keep their lines in place (a streamed
  // answer re-wraps only its changed tail), and a later run handed out again
  // as the very same object (a turn's unchanged tool call or passage) takes
  // its lines from wherever they were. Each row wraps alone, at the same
  // width, since a new context is a full sync.
  struct runLines {
    std::size_t row = 0, line = 0, lines = 0;
    bool taken = false;
  };
  std::unordered_map<const std::vector<RenderedRow>*, runLines> later;
  std::vector<int> oldRowLines;
  std::size_t same = 0, lines = 0, from = 0;
  bool keptVisible = false;
  if (before != nullptr && linesHeld(*before, c) &&
      before->rowLines.size() == rowCount(before->runs)) {
    oldRowLines = std::move(before->rowLines);
    from = static_cast<std::size_t>(before->lineStart);
    const auto known = static_cast<std::size_t>(before->lineCount);
    same = equalLeadingRows(runs, before->runs);
    for (std::size_t r = 0; r < same; ++r) lines += static_cast<std::size_t>(oldRowLines[r]);
    if (lines > known) same = lines = 0;
    std::size_t row = 0, line = 0;
    for (const SharedRows& run : before->runs) {
      if (!run) continue;
      std::size_t n = 0;
      for (std::size_t r = 0; r < run->size(); ++r) {
        n += static_cast<std::size_t>(oldRowLines[row + r]);
      }
      if (line >= lines && line + n <= known) later.try_emplace(run.get(), runLines{row, line, n});
      row += run->size();
      line += n;
    }
    const auto kept = c.viewportPlainLines.begin() + static_cast<std::ptrdiff_t>(from);
    keptVisible = std::any_of(kept, kept + static_cast<std::ptrdiff_t>(lines),
                              [](const std::string& l) { return !base::IsBlank(l); });
    e.rowLines.assign(oldRowLines.begin(), oldRowLines.begin() + static_cast<std::ptrdiff_t>(same));
    // What is left of it must never pass for a rendered entry.
    before->cacheKey.clear();
    before->runs.clear();
  }
  e.keptLines = static_cast<int>(lines);
  const auto take = [from](const std::vector<std::string>& list, const runLines& at,
                           std::vector<std::string>& to) {
    const auto first = list.begin() + static_cast<std::ptrdiff_t>(from + at.line);
    to.insert(to.end(), first, first + static_cast<std::ptrdiff_t>(at.lines));
  };
  const auto append = [](std::vector<std::string>& to, std::vector<std::string>& more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  };
  std::size_t skip = same;
  for (const SharedRows& run : runs) {
    if (!run) continue;
    const std::size_t n = run->size();
    if (skip >= n) {
      skip -= n;
      continue;
    }
    if (auto it = later.find(run.get()); skip == 0 && it != later.end() && !it->second.taken) {
      it->second.taken = true;
      take(c.viewportStyledLines, it->second, e.styledLines);
      take(c.viewportPlainLines, it->second, e.plainLines);
      take(c.viewportClickTokens, it->second, e.clickTokens);
      const auto first = oldRowLines.begin() + static_cast<std::ptrdiff_t>(it->second.row);
      e.rowLines.insert(e.rowLines.end(), first, first + static_cast<std::ptrdiff_t>(n));
      continue;
    }
    viewportWrappedLines wrapped =
        wrapRenderedRowsForViewport(block.Kind(), std::span<const RenderedRow>(*run).subspan(skip),
                                    std::max(ctx.Width, 1), ctx);
    skip = 0;
    append(e.styledLines, wrapped.styled);
    append(e.plainLines, wrapped.plain);
    append(e.clickTokens, wrapped.tokens);
    e.rowLines.insert(e.rowLines.end(), wrapped.rowLines.begin(), wrapped.rowLines.end());
  }
  e.plainLines.resize(e.styledLines.size());
  e.clickTokens.resize(e.styledLines.size());
  e.blockID = block.BlockID();
  e.cacheKey = std::move(key);
  e.rhythm = viewportRhythmForBlock(block);
  e.visible = keptVisible || hasVisibleText(e.plainLines);
  if (before != nullptr) e.runs = std::move(runs);
  return e;
}

void Model::rebuildViewportRenderCache(const BlockRenderContext& ctx) {
  auto& entries = viewport_cache_.viewportRenderEntries;
  std::unordered_map<std::string_view, std::size_t> byID;
  for (std::size_t i = 0; i < entries.size(); ++i) byID[entries[i].blockID] = i;
  blockKeyPrefixes prefixes(ctx);
  std::vector<viewportRenderEntry> next;
  next.reserve(doc_.Blocks().size());
  const auto& dirty = viewport_sync_.dirtyViewportBlocks;
  for (const BlockPtr& block : doc_.Blocks()) {
    if (!block) continue;
    const std::string id = block->BlockID();
    std::string key = viewportBlockRenderKey(*block, ctx, prefixes);
    // A dirty block may have changed in a way its key leaves out (a review
    // verdict), so it is drawn again even when the key matches. A kept
    // entry's lines are read from the lists by the line rebuild after this.
    if (auto it = byID.find(id);
        it != byID.end() && entries[it->second].cacheKey == key &&
        !dirty.contains(base::TrimSpace(id)) &&
        (!entries[it->second].placed || linesHeld(entries[it->second], viewport_cache_))) {
      next.push_back(std::move(entries[it->second]));
      // Rows are kept only while a block changes, not for the whole
      // transcript.
      next.back().runs = {};
      next.back().rowLines = {};
      continue;
    }
    next.push_back(renderViewportEntry(*block, std::move(key), ctx));
  }
  entries = std::move(next);
}

bool Model::viewportRenderCacheMatchesDocument(const BlockRenderContext& ctx) {
  const auto& entries = viewport_cache_.viewportRenderEntries;
  const auto& blocks = doc_.Blocks();
  if (blocks.size() != entries.size()) return false;
  blockKeyPrefixes prefixes(ctx);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!blocks[i] || entries[i].blockID != blocks[i]->BlockID() ||
        entries[i].cacheKey != viewportBlockRenderKey(*blocks[i], ctx, prefixes)) {
      return false;
    }
  }
  return true;
}

viewportWrappedLines Model::renderStreamViewportLines(const BlockRenderContext& ctx) {
  viewportWrappedLines out;
  if (base::TrimSpace(stream_line_).empty()) return out;
  const int w = std::max(ctx.Width, 1);
  tuikit::LineStyle previous = last_committed_style_;
  for (const std::string& piece : base::Split(stream_line_, "\n")) {
    const tuikit::LineStyle style = tuikit::DetectLineStyleWithContext(piece, previous);
    previous = style;
    std::string styled;
    std::vector<std::string> plain;
    if (style == tuikit::LineStyleAssistant || style == tuikit::LineStyleReasoning) {
      const base::term::Style body = narrativeBodyStyle(style, ctx.Theme);
      for (const std::string& seg : base::term::graphemeWordWrap(piece, w)) {
        ctx.observeInlineMarkdownRender();
        if (!plain.empty()) styled += "\n";
        styled += renderInlineMarkdown(seg, body, ctx.Theme);
        plain.push_back(base::TrimRight(seg, " "));
      }
    } else {
      std::tie(styled, plain) =
          hardWrapBoth(tuikit::ColorizeLogLine(piece, style, ctx.Theme), piece, w);
    }
    // Stream lines belong to no block and carry no click token.
    appendWrappedLines(out, styled, std::move(plain), "");
  }
  return out;
}

void Model::rebuildViewportLineCaches(const BlockRenderContext& ctx) {
  viewportLineCache& c = viewport_cache_;
  // Where each new line comes from: a line of the lists as they stand (a
  // kept entry's), or a line a render made. Worked out before anything
  // moves, so the push to the widget knows whether any line changed.
  struct source {
    std::vector<std::string>* styled = nullptr;  // null: a line of the lists
    std::vector<std::string>* plain = nullptr;
    std::vector<std::string>* tokens = nullptr;
    std::size_t at = 0;
  };
  std::vector<source> from;
  from.reserve(c.viewportStyledLines.size());
  std::vector<std::string> gap(1);
  const viewportRenderEntry* previous = nullptr;
  for (viewportRenderEntry& e : c.viewportRenderEntries) {
    if (shouldInsertViewportRhythmGap(previous, e)) from.push_back({&gap, &gap, &gap, 0});
    const int start = static_cast<int>(from.size());
    if (e.placed) {
      // A range the lists no longer hold (never so after the cache rebuild,
      // which drew such an entry again) is left out rather than read.
      if (!linesHeld(e, c)) e.lineCount = 0;
      for (int i = 0; i < e.lineCount; ++i) {
        from.push_back({nullptr, nullptr, nullptr, static_cast<std::size_t>(e.lineStart + i)});
      }
    } else {
      for (std::size_t i = 0; i < e.styledLines.size(); ++i) {
        from.push_back({&e.styledLines, &e.plainLines, &e.clickTokens, i});
      }
      e.lineCount = static_cast<int>(e.styledLines.size());
    }
    e.lineStart = start;
    if (e.visible) previous = &e;
  }
  viewportWrappedLines stream = renderStreamViewportLines(ctx);
  std::vector<std::string> noTokens(stream.styled.size());
  for (std::size_t i = 0; i < stream.styled.size(); ++i) {
    from.push_back({&stream.styled, &stream.plain, &noTokens, i});
  }
  bool changed = from.size() != c.viewportStyledLines.size();
  for (std::size_t i = 0; i < from.size() && !changed; ++i) {
    const source& f = from[i];
    if (f.styled == nullptr && f.at == i) continue;
    changed = (f.styled != nullptr ? (*f.styled)[f.at] : c.viewportStyledLines[f.at]) !=
              c.viewportStyledLines[i];
  }
  // Every line is moved, never copied. While the kept lines keep their
  // order (unless blocks were reordered) they move within the lists: those
  // moving up first, from the top, then those moving down, from the bottom,
  // so that no line is overwritten before it moved; the new lines go in
  // last. A long transcript's lists then take no fresh memory.
  bool ordered = true;
  std::optional<std::size_t> lastKept;
  for (const source& f : from) {
    if (f.styled != nullptr) continue;
    if (lastKept && f.at <= *lastKept) ordered = false;
    lastKept = f.at;
  }
  const auto build = [&](std::vector<std::string>& lists, std::vector<std::string>* source::*made) {
    const auto fresh = [&](const source& f) {
      return f.*made == &gap ? std::string() : std::move((*(f.*made))[f.at]);
    };
    if (!ordered) {
      std::vector<std::string> out;
      out.reserve(from.size());
      for (const source& f : from) {
        out.push_back(f.*made != nullptr ? fresh(f) : std::move(lists[f.at]));
      }
      lists = std::move(out);
      return;
    }
    const std::size_t n = from.size();
    if (lists.size() < n) lists.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (from[i].*made == nullptr && from[i].at > i) lists[i] = std::move(lists[from[i].at]);
    }
    for (std::size_t i = n; i-- > 0;) {
      if (from[i].*made == nullptr && from[i].at < i) lists[i] = std::move(lists[from[i].at]);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (from[i].*made != nullptr) lists[i] = fresh(from[i]);
    }
    lists.resize(n);
  };
  build(c.viewportStyledLines, &source::styled);
  build(c.viewportPlainLines, &source::plain);
  build(c.viewportClickTokens, &source::tokens);
  for (viewportRenderEntry& e : c.viewportRenderEntries) {
    e.placed = true;
    e.styledLines = {};
    e.plainLines = {};
    e.clickTokens = {};
  }
  if (changed) viewport_sync_.linesChanged = true;
}

std::string_view viewportLineCache::blockIDAt(int line) const {
  if (line < 0) return {};
  // Entries stand in line order; one that holds no lines shares its start
  // with the next, so the last entry starting at or before the line is the
  // only one that can hold it.
  const auto it =
      std::upper_bound(viewportRenderEntries.begin(), viewportRenderEntries.end(), line,
                       [](int l, const viewportRenderEntry& e) { return l < e.lineStart; });
  if (it == viewportRenderEntries.begin()) return {};
  const viewportRenderEntry& e = *std::prev(it);
  if (!e.placed || line >= e.lineStart + e.lineCount) return {};
  return e.blockID;
}

int Model::viewportRenderEntryIndex(std::string_view id) const {
  const std::string trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return -1;
  const auto& entries = viewport_cache_.viewportRenderEntries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].blockID == trimmed) return static_cast<int>(i);
  }
  return -1;
}

bool Model::syncDirtyViewportRenderEntries(const BlockRenderContext& ctx) {
  viewportSyncState& st = viewport_sync_;
  viewportLineCache& c = viewport_cache_;
  if (st.dirtyViewportBlocks.empty() || st.viewportStructureDirty ||
      viewportRenderContextKey(ctx) != c.lastViewportRenderContextKey) {
    return false;
  }
  // A writer that inserted, moved or removed a block without flagging it
  // still gets the full sync the change needs.
  auto& entries = c.viewportRenderEntries;
  const auto& blocks = doc_.Blocks();
  if (blocks.size() != entries.size()) return false;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!blocks[i] || blocks[i]->BlockID() != entries[i].blockID) return false;
  }
  std::vector<int> indexes;
  for (const std::string& id : st.dirtyViewportBlocks) {
    const int i = viewportRenderEntryIndex(id);
    if (i < 0) return false;
    indexes.push_back(i);
  }
  // Last entry first, in document order: a splice then never moves lines of
  // an entry still to come, and entries that hold no lines (which share
  // their lineStart with the next one) are ordered too.
  std::sort(indexes.begin(), indexes.end(), std::greater<>());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  blockKeyPrefixes prefixes(ctx);
  for (const int index : indexes) {
    viewportRenderEntry& old = entries[static_cast<std::size_t>(index)];
    BlockPtr block = doc_.Find(old.blockID);
    if (!block) return false;
    viewportRenderEntry next =
        renderViewportEntry(*block, viewportBlockRenderKey(*block, ctx, prefixes), ctx, &old);
    if (next.rhythm != old.rhythm || next.visible != old.visible || !linesHeld(old, c) ||
        next.keptLines > old.lineCount) {
      return false;
    }
    // The lines the render kept are the entry's old lines, already in the
    // lists: only the rest is spliced, and moved there.
    const int s = old.lineStart, n = old.lineCount, k = next.keptLines;
    const int m = k + static_cast<int>(next.styledLines.size());
    if (spliceLines(c.viewportStyledLines, s + k, n - k, std::move(next.styledLines))) {
      st.linesChanged = true;
    }
    spliceLines(c.viewportPlainLines, s + k, n - k, std::move(next.plainLines));
    spliceLines(c.viewportClickTokens, s + k, n - k, std::move(next.clickTokens));
    next.styledLines = {};
    next.plainLines = {};
    next.clickTokens = {};
    next.placed = true;
    next.lineStart = s;
    next.lineCount = m;
    old = std::move(next);
    if (m != n) {
      for (std::size_t j = static_cast<std::size_t>(index) + 1; j < entries.size(); ++j) {
        entries[j].lineStart += m - n;
      }
    }
  }
  if (stream_line_ != st.lastViewportStreamLine) replaceViewportStreamLines(ctx);
  return true;
}

void Model::replaceViewportStreamLines(const BlockRenderContext& ctx) {
  viewportLineCache& c = viewport_cache_;
  // The tail follows the last entry's lines: a gap only ever goes before an
  // entry, so nothing else lies in between.
  int start = 0;
  if (!c.viewportRenderEntries.empty()) {
    const viewportRenderEntry& last = c.viewportRenderEntries.back();
    start = last.lineStart + last.lineCount;
  }
  const int total = static_cast<int>(c.viewportStyledLines.size());
  if (start < 0 || start > total) {
    rebuildViewportLineCaches(ctx);
    return;
  }
  viewportWrappedLines stream = renderStreamViewportLines(ctx);
  const std::size_t lines = stream.styled.size();
  if (spliceLines(c.viewportStyledLines, start, total - start, std::move(stream.styled))) {
    viewport_sync_.linesChanged = true;
  }
  spliceLines(c.viewportPlainLines, start, total - start, std::move(stream.plain));
  spliceLines(c.viewportClickTokens, start, total - start, std::vector<std::string>(lines));
}

}  // namespace nuvrel::tui::tuiapp
