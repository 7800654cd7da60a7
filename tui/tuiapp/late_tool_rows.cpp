// Results of a tool call that arrive after its run has ended (the last
// frames of a background command's or a sub-agent's stream) belong to the
// row of the turn that made the call, above the run's divider, rather than
// to a turn block of their own below it.

#include "base/text/text.h"
#include "tui/transcript/event_log.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

std::shared_ptr<MainACPTurnBlock> Model::endedTurnBlockOfCall(std::string_view callID) {
  // While a run is in progress its own calls go to its turn: a provider may
  // reuse an id that an earlier turn had.
  if (running_) return nullptr;
  const auto it = main_call_blocks_.find(base::TrimSpace(callID));
  if (it == main_call_blocks_.end()) return nullptr;
  auto block = std::dynamic_pointer_cast<MainACPTurnBlock>(doc_.Find(it->second));
  if (!block) main_call_blocks_.erase(it);
  return block;
}

std::shared_ptr<MainACPTurnBlock> Model::openCallBlock(std::string_view callID) {
  const auto it = main_call_blocks_.find(base::TrimSpace(callID));
  if (it == main_call_blocks_.end()) return nullptr;
  auto block = std::dynamic_pointer_cast<MainACPTurnBlock>(doc_.Find(it->second));
  if (!block) return nullptr;
  const int row = latestToolEventIndexForCallID(block->Events(), callID);
  return row >= 0 && !block->Events()[static_cast<std::size_t>(row)].Done ? block : nullptr;
}

void Model::rememberMainCallBlock(std::string_view callID, const std::string& blockID) {
  if (std::string call = base::TrimSpace(callID); !call.empty()) {
    main_call_blocks_[std::move(call)] = blockID;
  }
}

}  // namespace nuvrel::tui::tuiapp
