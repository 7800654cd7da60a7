#pragma once
// What every row renderer of a turn shares: the options the owning block
// passes down through one render, and the header row ("•", an action word,
// a detail) that starts a tool call, a stage or a plan.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/term/style/style.h"
#include "tui/blocks/blocks.h"

namespace nuvrel::tui::tuiapp {

class transcriptRunsMemo;

// The callbacks are bound to one block for one render and read that block's
// expansion maps; an absent callback leaves the choice to the renderer.
// With a memo, the walk keeps the rows of each stretch of events for the
// next render of the same block.
struct acpTranscriptRenderOptions {
  std::string EmptyText{};
  bool ParticipantPlaceholder = false;
  bool MutedPlaceholder = false;
  bool HideWaitingApprovalStatus = false;
  bool HideCompletedStatus = false;
  bool ToolLifecycleLayout = false;
  std::function<bool(const std::string& callID)> ToolPanelExpanded{};
  std::function<bool(const std::string& callID)> ToolPanelFullOutput{};
  std::function<std::vector<RenderedRow>(const toolPanelRenderRequest&)> RenderToolPanelRows{};
  std::function<bool(const std::string& stageKey)> ExplorationExpanded{};
  std::function<toolPanelScrollState(const std::string& callID)> ToolPanelScrollState{};
  std::function<bool(const std::string& reasoningKey)> ReasoningExpanded{};
  transcriptRunsMemo* Memo = nullptr;
  // A digest of all the callbacks above read, when the block can tell one:
  // flags the memo found under the same digest hold without being asked
  // again, so a long turn's walk does not look up every call's flags.
  std::optional<std::size_t> FlagsDigest{};
};

// The flags of a main or participant turn block; the block adds its callbacks.
acpTranscriptRenderOptions turnBlockRenderOptions();
// The flags and placeholder of the sub-agent panel, drawing its tool panels
// with `renderPanel` (which may be empty); it has no other callbacks.
acpTranscriptRenderOptions subagentPanelRenderOptions(
    std::function<std::vector<RenderedRow>(const toolPanelRenderRequest&)> renderPanel);

// A header row: the styled header, its text as Plain, the block id and the
// click token. The width is not used: the viewport wraps header rows.
RenderedRow renderACPTranscriptHeaderRow(std::string_view blockID, std::string_view text, int width,
                                         std::string_view clickToken,
                                         const BlockRenderContext& ctx);

// The lead of a call that never ran, in place of the bullet.
inline constexpr char kRefusedHeaderLead[] = "✗ ";
// The header of a call that waits for its approval, before its detail.
inline constexpr char kAwaitingApprovalHeader[] = "• Waiting for approval:";

// "• Action detail": a bold bullet, the action in toolActionStyle and the
// detail styled for the action; "✗ Action detail" the same with the lead
// and the action in the failure style. Other text is drawn whole in the
// ToolIcon style.
std::string styleACPTranscriptHeader(std::string_view text, const BlockRenderContext& ctx);
// Whether a header's action heads the shell command it runs: "Ran" or
// "Running", in any case.
bool isCommandRunAction(std::string_view action);
// "Ran" and "Running" (and a refused shell command's "Rejected" or "Denied")
// style a shell command, "Spawned" an agent name; other details are drawn as
// arguments.
std::string styleACPTranscriptHeaderDetail(std::string_view action, std::string_view detail,
                                           const BlockRenderContext& ctx);
// "name: task" or "name task": the name bold in Focus, the rest as arguments.
std::string styleSpawnedHeaderDetail(std::string_view detail, const BlockRenderContext& ctx);

// Bold Focus for actions in progress or neutral, bold Success for changes
// made, bold Error for failures, bold Warning for a wait on the user, the
// ToolName style for anything else.
base::term::Style toolActionStyle(std::string_view action, const BlockRenderContext& ctx);

}  // namespace nuvrel::tui::tuiapp
