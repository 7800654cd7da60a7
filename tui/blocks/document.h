#pragma once
// The transcript: blocks in display order with an index from block id to
// position. The index is only a hint, checked on every use, so a holder that
// reorders the live list never makes a lookup return the wrong block. Only
// the UI's update loop touches a document; it has no lock.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tui/blocks/blocks.h"

namespace nuvrel::tui::tuiapp {

class Document {
 public:
  int Len() const { return static_cast<int>(blocks_.size()); }
  void Append(BlockPtr block);
  // Inserts behind the anchor, after any blocks of the same kind that already
  // follow it; appends when no block carries the anchor. Returns the position.
  int InsertAfter(std::string_view anchorID, BlockPtr block);
  // Moves block `id` behind the anchor (ids trimmed). An unknown anchor moves
  // it to the end and still succeeds.
  std::pair<int, bool> MoveAfter(std::string_view id, std::string_view anchorID);
  BlockPtr Find(std::string_view id) const;
  bool Remove(std::string_view id);
  // Puts `block` in place of the first block carrying the trimmed id.
  bool Replace(std::string_view id, BlockPtr block);
  BlockPtr Last() const;
  BlockPtr LastOfKind(std::string_view kind) const;
  std::vector<BlockPtr> FindByKind(std::string_view kind) const;
  void Clear();
  // The live list, not a copy.
  std::vector<BlockPtr>& Blocks() { return blocks_; }
  const std::vector<BlockPtr>& Blocks() const { return blocks_; }
  // The position of the block with the trimmed id, or -1.
  int Position(std::string_view id) const;
  std::vector<RenderedRow> RenderAll(const BlockRenderContext& ctx) const;

 private:
  int locate(std::string_view id) const;
  int scan(std::string_view id) const;
  void rebuildIndex();

  std::vector<BlockPtr> blocks_;
  std::unordered_map<std::string, int> index_;
};

}  // namespace nuvrel::tui::tuiapp
