#pragma once
// The transcript blocks that hold one agent turn each: a turn of the main
// agent, and a turn of an attached agent (a participant) with its own
// header, duration footer and collapsing. Both keep the turn's event log and
// the viewer's expansion state; drawing is left to the turn walk.
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/blocks/blocks.h"
#include "tui/transcript/event_log.h"
#include "tui/transcript/tool_panel_cache.h"
#include "tui/transcript/transcript_header.h"
#include "tui/transcript/transcript_rows.h"

namespace nuvrel::tui::tuiapp {

// Call id (or stage / reasoning key) to flag. An empty map reads like an
// absent one; keys are trimmed and a blank key is never stored. Looked up
// by view: every render of a turn asks for each of its calls.
using ExpansionMap = std::map<std::string, bool, std::less<>>;
using ScrollStateMap = std::map<std::string, toolPanelScrollState, std::less<>>;

// ---------------------------------------------------------------------------
// Expansion state on the maps.

// The stored flag of a non-blank call id, else open.
bool toolPanelExpanded(const ExpansionMap& expanded, std::string_view callID);
// Flips the panel and returns the new flag; a blank id changes nothing.
bool toggleToolPanelExpanded(ExpansionMap& expanded, std::string_view callID);
void setToolPanelExpandedState(ExpansionMap& expanded, std::string_view callID, bool flag);
// The stored state of the call, else offset 0 following the tail.
toolPanelScrollState toolPanelScrollStateFromMap(const ScrollStateMap& scroll,
                                                 std::string_view callID);
// A click on a panel's header: opens a collapsed panel; on an open one it
// switches summary and full output while there is something hidden (longer
// arguments, a long finished output), else collapses it. False only for a
// blank id.
bool toggleToolPanelClick(ExpansionMap& expanded, ExpansionMap& fullOutput,
                          const std::vector<SubagentEvent>& events, std::string_view callID);

// ---------------------------------------------------------------------------
// Default collapse.

// Trimmed non-blank call ids of the tool events, each once, first seen first.
std::vector<std::string> collectToolPanelCallIDs(const std::vector<SubagentEvent>& events);
// Stores false for every call that starts collapsed; other calls, and
// full-output flags, keep their state.
ExpansionMap collapseToolPanelsForEvents(ExpansionMap expanded,
                                         const std::vector<SubagentEvent>& events);
bool toolPanelHasHiddenToolArgs(const std::vector<SubagentEvent>& events, std::string_view callID);
bool toolPanelHasHiddenSummary(const std::vector<SubagentEvent>& events, std::string_view callID);
// The last tool event of the call, finished or not.
std::optional<SubagentEvent> latestToolEventForCallID(const std::vector<SubagentEvent>& events,
                                                      std::string_view callID);
// The last tool event of the call when it is finished.
std::optional<SubagentEvent> finalToolEventForCallID(const std::vector<SubagentEvent>& events,
                                                     std::string_view callID);

// ---------------------------------------------------------------------------
// What both turn blocks share. Not copyable: the log's collapse hook points
// back at the block.
class acpTurnBlockBase : public Block {
 public:
  acpTurnBlockBase(const acpTurnBlockBase&) = delete;
  acpTurnBlockBase& operator=(const acpTurnBlockBase&) = delete;

  std::string BlockID() const override { return id_; }

  std::string SessionID;
  std::string Status = "running";
  Time StartedAt{};
  Time EndedAt{};
  ExpansionMap ExpandedTools;
  ExpansionMap ExpandedToolOutput;
  ScrollStateMap ToolPanelScroll;
  ExpansionMap ExpandedThought;
  ExpansionMap ExpandedExplore;

  const std::vector<SubagentEvent>& Events() const { return log_.Events; }
  std::vector<SubagentEvent>& MutableEvents() { return log_.Events; }

  void AppendStreamChunk(SubagentEventKind kind, std::string_view chunk);
  void ReplaceFinalStreamChunk(SubagentEventKind kind, std::string_view text);
  // The same, timed by the event's times instead of now.
  void AppendStreamChunk(SubagentEventKind kind, std::string_view chunk,
                         std::initializer_list<Time> times);
  void ReplaceFinalStreamChunk(SubagentEventKind kind, std::string_view text,
                               std::initializer_list<Time> times);
  void UpdateTool(std::string_view callID, std::string_view name, std::string_view args,
                  std::string_view output, bool done, bool err);
  void UpdateToolWithMeta(std::string_view callID, std::string_view name, std::string_view args,
                          std::string_view output, bool done, bool err, ToolUpdateMeta meta);
  void UpdatePlan(std::vector<planEntryState> entries);
  void AddApprovalReviewEvent(std::string_view callID, std::string_view tool,
                              std::string_view command, std::string_view status,
                              std::string_view text);

  // Lower-cases the status. The first terminal status stamps EndedAt (`at`,
  // or now when zero) and collapses the panels that start collapsed; a later
  // terminal status changes neither; any other status clears EndedAt.
  // "waiting_approval" records the wait with the tool and command.
  void SetStatus(std::string_view status, std::string_view approvalTool,
                 std::string_view approvalCommand, Time at);

  bool toolPanelExpanded(std::string_view callID) const;
  bool toolPanelFullOutput(std::string_view callID) const;
  toolPanelScrollState toolPanelScroll(std::string_view callID) const;
  bool reasoningExpanded(std::string_view key) const;
  bool explorationExpanded(std::string_view key) const;
  // Collapsing a panel also drops its full-output flag.
  void setToolPanelExpanded(std::string_view callID, bool expanded);
  bool toggleReasoningExpanded(std::string_view key);
  bool toggleExplorationExpanded(std::string_view key);
  bool toggleToolPanelClick(std::string_view callID);
  // One panel through this block's panel cache.
  std::vector<RenderedRow> renderToolPanelRows(const toolPanelRenderRequest& req);

 protected:
  explicit acpTurnBlockBase(std::string_view sessionID);
  // The turn walk's rows with this block's options, at width >= 8.
  RowRuns renderBody(const BlockRenderContext& ctx);
  // A digest of the expansion and scroll maps, all that the walk's flag
  // callbacks read.
  std::size_t flagsDigest() const;

 private:
  std::string id_;
  subagentEventLog log_;
  ToolPanelRenderCache toolPanelRenderCache_;
  transcriptRunsMemo runsMemo_;
};

class MainACPTurnBlock : public acpTurnBlockBase {
 public:
  explicit MainACPTurnBlock(std::string_view sessionID) : acpTurnBlockBase(sessionID) {}
  BlockKind Kind() const override { return kBlockMainACPTurn; }
  // No header and no footer: the divider after a turn is a block of its own.
  std::vector<RenderedRow> Render(BlockRenderContext ctx) override;
  // A streamed answer's unchanged rows are the same runs on every render.
  RowRuns RenderRuns(BlockRenderContext ctx) override;
};

class ParticipantTurnBlock : public acpTurnBlockBase {
 public:
  ParticipantTurnBlock(std::string_view sessionID, std::string_view actor);
  BlockKind Kind() const override { return kBlockParticipantTurn; }
  // Header, then when expanded the body and, once the turn ended, the
  // duration footer. A finished turn with no body and no actor draws nothing.
  std::vector<RenderedRow> Render(BlockRenderContext ctx) override;

  std::string Actor;  // display name, maybe "name (detail)"
  bool Expanded = true;
};

std::shared_ptr<MainACPTurnBlock> NewMainACPTurnBlock(std::string_view sessionID);
std::shared_ptr<ParticipantTurnBlock> NewParticipantTurnBlock(std::string_view sessionID,
                                                              std::string_view actor);

// ---------------------------------------------------------------------------
// Participant header and footer.

std::string renderParticipantTurnHeader(const ParticipantTurnBlock& block,
                                        const BlockRenderContext& ctx);
// The duration centred in a rule, empty unless the turn ended after it began.
std::string renderParticipantTurnFooter(const ParticipantTurnBlock& block,
                                        const BlockRenderContext& ctx);
// The name bold, then a detail as "[detail]" in the muted style.
std::string renderParticipantActorLabel(std::string_view actor, const tuikit::Theme& theme);
// ("codex", "gpt-5") from "codex (gpt-5)"; anything else whole as the name.
std::pair<std::string, std::string> splitParticipantActor(std::string_view actor);
// Empty for the usual states, else a short label.
std::string participantTurnStatusLabel(std::string_view status);

}  // namespace nuvrel::tui::tuiapp
