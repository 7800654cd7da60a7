/*
 * Keeps blocks_ in display order and index_ from id to position. Append writes one index entry,
 * while insertions, removals and replacements shift positions and so rebuild the whole index.
 * Find, Position and InsertAfter's anchor go through locate, which trusts the index only after
 * checking the block stored there. Remove and Replace scan linearly for the first match.
 */
#include "tui/blocks/document.h"

#include "base/text/text.h"

namespace nuvrel::tui::tuiapp {

void Document::Append(BlockPtr block) {
  // Len() before the push is the new block's position; a repeated id points the entry at the
  // newest block.
  index_[block->BlockID()] = Len();
  blocks_.push_back(std::move(block));
}

int Document::scan(std::string_view id) const {
  for (int i = 0; i < Len(); ++i) {
    if (blocks_[i]->BlockID() == id) return i;
  }
  return -1;
}

int Document::Position(std::string_view id) const {
  const std::string bare = base::TrimSpace(id);
  // Blank ids short-circuit to -1; Find, unlike this, does not trim.
  return bare.empty() ? -1 : locate(bare);
}

int Document::locate(std::string_view id) const {
  if (auto it = index_.find(std::string(id)); it != index_.end()) {
    const int pos = it->second;
    // The bounds and id check catch stale entries after the live list from Blocks() was reordered
    // or shrunk, and the linear scan then decides.
    if (pos >= 0 && pos < Len() && blocks_[pos]->BlockID() == id) return pos;
  }
  return scan(id);
}

int Document::InsertAfter(std::string_view anchorID, BlockPtr block) {
  const int anchor = locate(anchorID);
  if (anchor < 0) {
    Append(std::move(block));
    return Len() - 1;
  }
  const BlockKind kind = block->Kind();
  // Steps over the run of same-kind blocks after the anchor. With A(x) B(y) C(y) D(x), a y block
  // inserted after A lands at 3.
  int q = anchor + 1;
  while (q < Len() && blocks_[q]->Kind() == kind) ++q;
  blocks_.insert(blocks_.begin() + q, std::move(block));
  rebuildIndex();
  return q;
}

std::pair<int, bool> Document::MoveAfter(std::string_view id, std::string_view anchorID) {
  const std::string bare = base::TrimSpace(id);
  const std::string anchor = base::TrimSpace(anchorID);
  if (bare.empty() || anchor.empty() || bare == anchor) return {-1, false};
  // Fetched before removal so the shared pointer outlives the erase. InsertAfter then locates the
  // anchor again in the shortened list.
  BlockPtr block = Find(bare);
  if (!block) return {-1, false};
  if (!Remove(bare)) return {-1, false};
  return {InsertAfter(anchor, std::move(block)), true};
}

BlockPtr Document::Find(std::string_view id) const {
  const int pos = locate(id);
  return pos < 0 ? nullptr : blocks_[pos];
}

bool Document::Remove(std::string_view id) {
  const int pos = scan(id);
  if (pos < 0) return false;
  blocks_.erase(blocks_.begin() + pos);
  rebuildIndex();
  return true;
}

bool Document::Replace(std::string_view id, BlockPtr block) {
  const std::string bare = base::TrimSpace(id);
  if (bare.empty() || !block) return false;
  const int pos = scan(bare);
  if (pos < 0) return false;
  // The new block may carry another id, and the rebuild drops the old id from the index.
  blocks_[pos] = std::move(block);
  rebuildIndex();
  return true;
}

BlockPtr Document::Last() const {
  return blocks_.empty() ? nullptr : blocks_.back();
}

BlockPtr Document::LastOfKind(std::string_view kind) const {
  for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
    if ((*it)->Kind() == kind) return *it;
  }
  return nullptr;
}

std::vector<BlockPtr> Document::FindByKind(std::string_view kind) const {
  std::vector<BlockPtr> out;
  for (const BlockPtr& b : blocks_) {
    if (b->Kind() == kind) out.push_back(b);
  }
  return out;
}

void Document::Clear() {
  blocks_.clear();
  index_ = {};
}

std::vector<RenderedRow> Document::RenderAll(const BlockRenderContext& ctx) const {
  std::vector<RenderedRow> rows;
  for (const BlockPtr& b : blocks_) {
    // Each block gets its own copy, so one block's changes never leak into the next.
    std::vector<RenderedRow> part = b->Render(ctx);
    rows.insert(rows.end(), std::make_move_iterator(part.begin()),
                std::make_move_iterator(part.end()));
  }
  return rows;
}

void Document::rebuildIndex() {
  std::unordered_map<std::string, int> fresh;
  fresh.reserve(blocks_.size());
  // With duplicate ids, the last position wins.
  for (int i = 0; i < Len(); ++i) fresh[blocks_[i]->BlockID()] = i;
  index_ = std::move(fresh);
}

}  // namespace nuvrel::tui::tuiapp
