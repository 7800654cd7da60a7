#pragma once
// The continuity cursors of a session, event by event, and the cursors the
// gateway keeps between reads of its control-plane state, which a surface
// asks for every second or so on sessions of any length. Internal to the
// package.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/core/control_plane.h"
#include "sdk/session/history_mark.h"
#include "sdk/session/session.h"

namespace nuvrel::gateway::core {

// Moves the cursors past one more stored event of a session whose
// controller's epoch is `epoch` (trimmed).
void advanceContinuity(ContinuityState& state, const std::string& epoch,
                       const sdk::session::Event& event);

// The cursors of each session read, kept as its history grows: a read of the
// history read last folds only the events stored since, and one with nothing
// new reads none. Safe for concurrent use.
class continuityCursors {
 public:
  // buildContinuityState of `events`, the session's stored events with or
  // without the transient ones; null entries are skipped.
  ContinuityState Read(const sdk::session::Session& header,
                       const std::vector<sdk::session::SharedEvent>& events,
                       bool include_transient);

 private:
  struct kept {
    sdk::session::HistoryMark mark;
    std::string epoch;
    ContinuityState state;
  };
  std::mutex mu_;
  std::map<std::string, kept> sessions_;  // by session reference and event selection
};

}  // namespace nuvrel::gateway::core
