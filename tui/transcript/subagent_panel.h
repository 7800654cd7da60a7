#pragma once
// A sub-agent's shared event log, and the drawer blocks that show it under
// the SPAWN call that started it. The state is the one authority: drawers
// keep a copy of its log only to render, refreshed when its generation
// moves, and never write their copy back.
#include <chrono>
#include <cstdint>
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

namespace nuvrel::tui::tuiapp {

inline constexpr int kSubagentPreviewLines = 12;

// Failed, canceled, cancelled, completed, timed_out, terminated or
// interrupted, in any case and spacing.
bool isTerminalSubagentState(std::string_view status);

class SubagentSessionState {
 public:
  SubagentSessionState(std::string_view spawnID, std::string_view attachID, std::string_view agent);

  std::string SpawnID;
  std::string AttachID;
  std::string Agent;
  std::string Status = "running";
  Time StartedAt{};

  const std::vector<SubagentEvent>& Events() const { return log_.Events; }
  // Replaces the log whole (a state made from a drawer's copy).
  void ResetEvents(std::vector<SubagentEvent> events);
  // Rises with every change to the log; drawers compare it with their copy.
  std::uint64_t eventsGen() const { return gen_; }

  // Chunks are sanitised first and merged with the current text, so a
  // chunk that re-sends the text so far does not double it.
  void AppendStreamChunk(SubagentEventKind kind, std::string_view chunk);
  void ReplaceFinalStreamChunk(SubagentEventKind kind, std::string_view text);
  void UpdateToolCall(std::string_view callID, std::string_view name, std::string_view args,
                      std::string_view stream, std::string_view output, bool done);
  // A "stderr" stream marks the update failed; the output keeps its spacing.
  void UpdateToolCallWithMeta(std::string_view callID, std::string_view name, std::string_view args,
                              std::string_view stream, std::string_view output, bool done,
                              ToolUpdateMeta meta);
  void UpdatePlan(std::vector<planEntryState> entries);
  // Without a tool, names the last call still running.
  void AddApprovalEvent(std::string_view tool, std::string_view command);
  void AddApprovalReviewEvent(std::string_view callID, std::string_view tool,
                              std::string_view command, std::string_view status,
                              std::string_view text);
  // A finished sub-agent runs again: the status goes back to running and
  // the "interrupted before completion" records its end left on SPAWN and
  // TASK calls are dropped.
  void ReviveFromTerminal();

 private:
  subagentEventLog log_;
  std::uint64_t gen_ = 0;
};

std::shared_ptr<SubagentSessionState> NewSubagentSessionState(std::string_view spawnID,
                                                              std::string_view attachID,
                                                              std::string_view agent);

// The drawer of one sub-agent: at most the last 12 lines of its transcript
// in a framed panel.
class SubagentPanelBlock : public Block {
 public:
  SubagentPanelBlock(std::string_view spawnID, std::string_view attachID, std::string_view agent,
                     std::string_view callID);

  std::string BlockID() const override { return id_; }
  BlockKind Kind() const override { return kBlockSubagent; }
  std::vector<RenderedRow> Render(BlockRenderContext ctx) override;

  std::string SpawnID;
  std::string AttachID;
  std::string Agent;
  std::string CallID;  // the call the drawer sits under
  std::string Status = "running";
  Time StartedAt{};
  bool Expanded = true;
  Time CollapseAt{};
  Time CollapseFrom{};
  std::chrono::milliseconds CollapseFor{180};
  int VisibleLines = 0;  // while collapsing; 0 means the full preview
  // Kept for the viewport's scrollbar; the drawer always draws its last lines.
  int ScrollOffset = 0;
  bool FollowTail = true;
  bool Terminal = false;
  Time ScrollbarVisibleUntil{};
  bool PinnedOpenByUser = false;
  std::vector<SubagentEvent> Events;  // copy of the state's log

  // The attached state. Without one, a state is made from this drawer's
  // fields and copy and attached; an attached state is never overwritten
  // from the copy, which may lag behind it.
  std::shared_ptr<SubagentSessionState> sessionState();
  void attachSession(std::shared_ptr<SubagentSessionState> state);
  // Copies the state's texts, and its log when the generation moved.
  void syncSessionMirror();

  // Each writes the state and refreshes this drawer's copy.
  void AppendStreamChunk(SubagentEventKind kind, std::string_view chunk);
  void ReplaceFinalStreamChunk(SubagentEventKind kind, std::string_view text);
  void UpdateToolCall(std::string_view callID, std::string_view name, std::string_view args,
                      std::string_view stream, std::string_view output, bool done);
  void UpdateToolCallWithMeta(std::string_view callID, std::string_view name, std::string_view args,
                              std::string_view stream, std::string_view output, bool done,
                              ToolUpdateMeta meta);
  void UpdatePlan(std::vector<planEntryState> entries);
  void AddApprovalEvent(std::string_view tool, std::string_view command);
  void AddApprovalReviewEvent(std::string_view callID, std::string_view tool,
                              std::string_view command, std::string_view status,
                              std::string_view text);

  std::vector<RenderedRow> renderToolPanelRows(const toolPanelRenderRequest& req);

  // What the viewport's panel scrollbar asks.
  int previewLines() const;
  std::pair<int*, bool*> scrollState() { return {&ScrollOffset, &FollowTail}; }
  int scrollableLineCount(const BlockRenderContext& ctx);
  Time* scrollbarVisibleUntilPtr() { return &ScrollbarVisibleUntil; }
  // The generation of the state's log this drawer's copy was taken at.
  std::uint64_t localEvtGen() const { return localEvtGen_; }

 private:
  std::string id_;
  std::shared_ptr<SubagentSessionState> session_;
  std::uint64_t localEvtGen_ = 0;
  ToolPanelRenderCache toolPanelRenderCache_;
};

std::shared_ptr<SubagentPanelBlock> NewSubagentPanelBlock(std::string_view spawnID,
                                                          std::string_view attachID,
                                                          std::string_view agent,
                                                          std::string_view callID);

// The framed lines: outer width Width - 4 (76 without a width), at least 20.
std::vector<std::string> renderSubagentPanelLines(SubagentPanelBlock& block,
                                                  const BlockRenderContext& ctx);
// The inner width (outer - 4, at least 1) and the transcript lines at it.
std::pair<int, std::vector<std::string>> subagentPanelRenderLines(SubagentPanelBlock& block,
                                                                  int outerWidth,
                                                                  const BlockRenderContext& ctx);
std::vector<std::string> renderSubagentInnerLines(SubagentPanelBlock& block, int innerWidth,
                                                  const BlockRenderContext& ctx);
// A completed sub-agent shows only its answer (else its last reasoning, else
// everything, else "completed"); any other shows its whole log.
std::pair<std::vector<SubagentEvent>, std::string> subagentPanelDisplayEvents(
    const SubagentPanelBlock& block);
std::optional<SubagentEvent> latestSubagentNarrativeEvent(const std::vector<SubagentEvent>& events,
                                                          SubagentEventKind kind);
// The last n lines that show something.
std::vector<std::string> tailNonEmptyStyledLines(const std::vector<std::string>& lines, int n);

// The styled text of every row of the turn walk.
std::vector<std::string> renderACPTranscriptLines(std::string_view blockID,
                                                  const std::vector<SubagentEvent>& events,
                                                  std::string_view status, int width,
                                                  const BlockRenderContext& ctx,
                                                  const acpTranscriptRenderOptions& opts);

// A scrollbar column after the lines (padded to `width`): the thumb where
// the visible window of `total` lines sits. Unchanged when all fits or
// `show` is off.
std::vector<std::string> addScrollbar(std::vector<std::string> lines, int width, int visible,
                                      int offset, int total, bool show, const tuikit::Theme& theme);

}  // namespace nuvrel::tui::tuiapp
