#pragma once
// Helpers of the sub-agent session bookkeeping that need no model.

#include <memory>
#include <string>
#include <string_view>

#include "base/time/time.h"
#include "tui/transcript/subagent_panel.h"

namespace nuvrel::tui::tuiapp {

// The trimmed spawn id, else the trimmed attach id; blank means no session.
std::string subagentPanelSessionKey(std::string_view spawnID, std::string_view attachID);

// Binds the panel to the state and copies it in (the log only when it moved).
void mirrorSubagentSession(SubagentPanelBlock& panel,
                           const std::shared_ptr<SubagentSessionState>& state);
// The state's start becomes `occurred` when that is set and earlier.
void takeEarliestSubagentStart(SubagentSessionState& state, const base::Time& occurred);
// New activity or a live status: a pending collapse is off, and the panel is
// neither ended nor pinned.
void reopenSubagentPanel(SubagentPanelBlock& panel);

// What an applier of a sub-agent event works on.
struct subagentTarget {
  std::string key;
  std::shared_ptr<SubagentSessionState> state;
  std::shared_ptr<SubagentPanelBlock> panel;
};

}  // namespace nuvrel::tui::tuiapp
