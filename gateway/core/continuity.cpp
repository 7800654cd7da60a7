/*
 * Folds a session's stored events into its continuity cursors, and caches each session's folded
 * state with a history mark so a later read folds only events added since. The cache is keyed by
 * session reference and transient selection, guarded by one mutex.
 */
#include "gateway/core/continuity.h"

#include <utility>

#include "base/text/text.h"

namespace nuvrel::gateway::core {

namespace {

// Enough for the sessions one program shows at once; past it the cursors are
// folded again on their next read.
constexpr std::size_t kKeptSessions = 32;

}  // namespace

// Events with a blank id move nothing. The controller cursor moves only for events of the given
// non-empty epoch, and the ACP projection is replaced whole by the latest event naming an ACP
// session.
void advanceContinuity(ContinuityState& state, const std::string& epoch,
                       const sdk::session::Event& event) {
  using base::TrimSpace;
  if (TrimSpace(event.ID).empty()) return;
  state.LastEventCursor = event.ID;
  if (!event.Scope) return;
  const sdk::session::EventScope& scope = *event.Scope;
  if (!epoch.empty() && epoch == TrimSpace(scope.Controller.EpochID)) {
    state.ControllerCursor = event.ID;
  }
  if (std::string participant = TrimSpace(scope.Participant.ID); !participant.empty()) {
    state.ParticipantCursors[participant] = event.ID;
  }
  if (std::string acp_session = TrimSpace(scope.ACP.SessionID); !acp_session.empty()) {
    state.ACPProjection = {.Cursor = event.ID,
                           .SessionID = std::move(acp_session),
                           .EventType = TrimSpace(scope.ACP.EventType)};
  }
}

ContinuityState continuityCursors::Read(const sdk::session::Session& header,
                                        const std::vector<sdk::session::SharedEvent>& events,
                                        bool include_transient) {
  const sdk::session::SessionRef& ref = header.Ref();
  // Newline-joined, with "+" or "-" for transient events, so the two selections of one session are
  // cached apart.
  std::string key = ref.AppName + '\n' + ref.UserID + '\n' + ref.SessionID + '\n' +
                    ref.WorkspaceKey + (include_transient ? "\n+" : "\n-");
  std::string epoch = base::TrimSpace(header.Controller.EpochID);

  std::lock_guard lock(mu_);
  // At 32 cached sessions a new key clears the whole cache rather than evicting one entry.
  if (sessions_.size() >= kKeptSessions && !sessions_.contains(key)) sessions_.clear();
  kept& session = sessions_[std::move(key)];
  // A result of 0 means the history cannot be continued, so folding starts over.
  std::size_t from = session.mark.Resume(ref, events);
  // Another epoch moves the controller's cursor to events already folded.
  if (from == 0 || epoch != session.epoch) {
    session = kept{};
    session.epoch = std::move(epoch);
    from = 0;
  }
  for (; from < events.size(); ++from) {
    if (events[from] != nullptr) advanceContinuity(session.state, session.epoch, *events[from]);
  }
  // Records how far the history was folded, for the next read's Resume.
  session.mark.Advance(ref, events);
  return session.state;
}

}  // namespace nuvrel::gateway::core
