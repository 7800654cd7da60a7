// The main turn of a submitted line before its first event. The shell does
// not know the session's id until the run's first event carries it, so the
// block opened at submit holds an id of the run's own until then.

#include <string>

#include "base/text/text.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

void Model::openPendingMainACPTurn(std::uint64_t seq) {
  // The user's line ends whatever turn was still open above it.
  finalizeActiveMainACPTurn(false, std::nullopt);
  pending_main_session_id_ = "pending-run-" + std::to_string(seq);
  pending_main_started_at_ = run_started_at_;
  ensureMainACPTurnBlock("");
}

bool Model::mainTurnAwaitsFirstEvent() const {
  if (pending_main_session_id_.empty()) return false;
  const std::string active = base::TrimSpace(active_main_acp_turn_id_);
  if (active.empty()) return false;
  const auto* block = dynamic_cast<const MainACPTurnBlock*>(doc_.Find(active).get());
  return block != nullptr && block->SessionID == pending_main_session_id_;
}

}  // namespace nuvrel::tui::tuiapp
