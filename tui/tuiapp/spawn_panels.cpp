// A SPAWN call of the main agent gets a sub-agent panel of its own once its
// task runs: a "▸ SPAWN <prompt>" line after the turn's rows, the panel right
// behind it showing the child's nested stream, folded when the child ends.
// Nothing else starts such a panel, and the child's events, which name their
// parent call, would otherwise show only as the call's output.

#include "base/text/text.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;

namespace {

constexpr char kSpawnPanelTool[] = "SPAWN";

bool spawnPanelIsMainTool(const TranscriptEvent& ev) {
  return ev.Kind == kTranscriptTool && ev.Scope != kScopeSubagent && ev.Scope != kScopeParticipant;
}

}  // namespace

Cmd Model::followSpawnCall(const TranscriptEvent& ev) {
  if (!spawnPanelIsMainTool(ev) ||
      !base::EqualFold(base::TrimSpace(ev.ToolName), kSpawnPanelTool)) {
    return {};
  }
  const std::string call = base::TrimSpace(ev.ToolCallID);
  if (call.empty()) return {};
  const std::string status = base::TrimSpace(ev.ToolStatus);
  const auto it = spawn_panel_calls_.find(call);
  if (it == spawn_panel_calls_.end()) {
    // A call replayed as already ended, or one whose task is not known yet,
    // has no child to watch.
    const std::string task = base::TrimSpace(ev.ToolTaskID);
    if (task.empty() || ev.Final || isTerminalSubagentState(status)) return {};
    std::string line = std::string("▸ ") + kSpawnPanelTool;
    if (const std::string args = base::TrimSpace(ev.ToolArgs); !args.empty()) line += " " + args;
    commitLine(line);
    spawn_panel_calls_[call] = spawnPanelCall{.key = task};
    return handleSubagentStart(SubagentStartMsg{.SpawnID = task,
                                                .CallID = call,
                                                .AnchorTool = kSpawnPanelTool,
                                                .ClaimAnchor = true,
                                                .OccurredAt = ev.OccurredAt});
  }
  if (it->second.ended || !isTerminalSubagentState(status)) return {};
  it->second.ended = true;
  return handleSubagentDone(
      SubagentDoneMsg{.SpawnID = it->second.key, .State = status, .OccurredAt = ev.OccurredAt});
}

std::optional<TranscriptEvent> Model::spawnChildEvent(const TranscriptEvent& ev) const {
  const auto it = spawn_panel_calls_.find(base::TrimSpace(ev.AnchorToolCallID));
  if (it == spawn_panel_calls_.end()) return std::nullopt;
  TranscriptEvent child = ev;
  child.ScopeID = it->second.key;
  child.AnchorToolCallID.clear();
  child.AnchorToolName.clear();
  return child;
}

}  // namespace nuvrel::tui::tuiapp
