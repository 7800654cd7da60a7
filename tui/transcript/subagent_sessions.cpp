// The sub-agent session bookkeeping that needs no model: a session's key,
// a panel bound to its session, the session's start, and a panel reopened.

#include "tui/transcript/subagent_sessions.h"

#include "base/text/text.h"
#include "tui/transcript/transcript_reducer.h"

namespace nuvrel::tui::tuiapp {

std::string subagentPanelSessionKey(std::string_view spawnID, std::string_view attachID) {
  std::string key = base::TrimSpace(spawnID);
  return key.empty() ? base::TrimSpace(attachID) : key;
}

void mirrorSubagentSession(SubagentPanelBlock& panel,
                           const std::shared_ptr<SubagentSessionState>& state) {
  if (panel.sessionState() != state) {
    panel.attachSession(state);
  } else {
    panel.syncSessionMirror();
  }
}

void takeEarliestSubagentStart(SubagentSessionState& state, const base::Time& occurred) {
  const Time at = turnEventTime(occurred);
  if (at == Time{}) return;
  if (state.StartedAt == Time{} || at < state.StartedAt) state.StartedAt = at;
}

void reopenSubagentPanel(SubagentPanelBlock& panel) {
  panel.CollapseAt = Time{};
  panel.CollapseFrom = Time{};
  panel.VisibleLines = 0;
  panel.Terminal = false;
  panel.PinnedOpenByUser = false;
}

}  // namespace nuvrel::tui::tuiapp
