#pragma once
// The records every transcript block shares: the block interface, its kinds
// and ids, the rows a block renders to, and the per-row event records that
// turn blocks and sub-agent panels keep.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tui/tuikit/theme.h"

namespace nuvrel::tui::tuiapp {

using BlockKind = std::string;
inline constexpr char kBlockWelcome[] = "welcome";
inline constexpr char kBlockTranscript[] = "transcript";
inline constexpr char kBlockMainACPTurn[] = "main_acp_turn";
inline constexpr char kBlockParticipantTurn[] = "participant_turn";
inline constexpr char kBlockDivider[] = "divider";
inline constexpr char kBlockSubagent[] = "subagent";
inline constexpr char kBlockAssistant[] = "assistant";
inline constexpr char kBlockReasoning[] = "reasoning";

// A fresh block id: "b" and the next value of one process-wide counter, so
// ids never repeat within a process, whichever thread asks ("b1" first).
std::string NewBlockID();

// One display row. `Styled` may carry escape sequences and several lines;
// `Plain` is the same text without them.
struct RenderedRow {
  std::string Styled{};
  std::string Plain{};
  std::string BlockID{};
  std::string ClickToken{};
  bool PreWrapped = false;
  // The "• Action detail" header of a tool call, a stage or a plan: the
  // viewport wraps its detail under the action. Text a model wrote never
  // is one, whatever it looks like.
  bool ToolHeader = false;

  friend bool operator==(const RenderedRow&, const RenderedRow&) = default;
};

// The inputs of one block render. The observers are optional counters that
// render diagnostics hook in.
struct BlockRenderContext {
  int Width = 0;
  int TermWidth = 0;
  tuikit::Theme Theme{};
  std::string ThemeKey{};
  std::string SpinnerView{};
  std::function<void()> ObserveMarkdownRender{};
  std::function<void()> ObserveInlineMarkdown{};

  void observeMarkdownRender() const {
    if (ObserveMarkdownRender) ObserveMarkdownRender();
  }
  void observeInlineMarkdownRender() const {
    if (ObserveInlineMarkdown) ObserveInlineMarkdown();
  }
  // The theme part of render cache keys: ThemeKey trimmed, or the key of
  // Theme when ThemeKey is blank.
  std::string renderThemeKey() const;
};

// Rows as a cache hands them out: shared with the cache and read-only, so
// no caller can change what the next redraw draws.
using SharedRows = std::shared_ptr<const std::vector<RenderedRow>>;

// A block's rows as consecutive runs. A run a block hands out again
// unchanged may be the very object of its render before, so that a reader
// can tell unchanged rows without reading them.
using RowRuns = std::vector<SharedRows>;

// The runs' rows in one list.
std::vector<RenderedRow> flattenRowRuns(const RowRuns& runs);

class Block {
 public:
  virtual ~Block() = default;
  virtual std::string BlockID() const = 0;
  virtual BlockKind Kind() const = 0;
  virtual std::vector<RenderedRow> Render(BlockRenderContext ctx) = 0;
  // The rows of Render as runs; one run unless the block shares rows
  // between renders.
  virtual RowRuns RenderRuns(BlockRenderContext ctx);
};

using BlockPtr = std::shared_ptr<Block>;

using Time = std::chrono::system_clock::time_point;

enum class SubagentEventKind : int {
  Narrative = 0,
  Reasoning = 1,
  Tool = 2,
  Plan = 3,
  Approval = 4
};

struct planEntryState {
  std::string Content{};
  std::string Status{};

  friend bool operator==(const planEntryState&, const planEntryState&) = default;
};

// One row of a turn block or a sub-agent log.
struct SubagentEvent {
  SubagentEventKind Kind = SubagentEventKind::Narrative;
  std::string Text{};
  Time StartedAt{};
  Time EndedAt{};
  std::string CallID{};
  std::string Name{};
  std::string ToolKind{};
  std::string Args{};
  std::string FullArgs{};
  std::string Output{};
  std::string TaskID{};
  std::string TaskAction{};
  std::string TaskInput{};
  std::string TaskTargetKind{};
  bool Done = false;
  bool Err = false;
  bool DisableGrouping = false;
  std::vector<planEntryState> PlanEntries{};
  std::string ApprovalTool{};
  std::string ApprovalCommand{};
  std::string ApprovalStatus{};
  std::string ApprovalText{};
  // A failed call that never ran: "rejected" (its approval was refused) or
  // "denied" (the policy refused it); empty for a call that ran.
  std::string Refusal{};
  // A call that has not run yet: it waits for the answer to its approval.
  bool AwaitingApproval = false;
  // A finished call whose command runs on in the background: it runs until a
  // later end of the call says the command ended. On the event a call's
  // header is drawn from: the call or its command has not ended.
  bool CommandRunning = false;

  friend bool operator==(const SubagentEvent&, const SubagentEvent&) = default;
};

inline constexpr char kApprovalWaiting[] = "waiting";
inline constexpr char kApprovalAllowed[] = "allowed";

struct ToolUpdateMeta {
  std::string TaskID{};
  std::string TaskAction{};
  std::string TaskInput{};
  std::string TaskTargetKind{};
  std::string ToolKind{};
  std::string FullArgs{};
  bool DisableGrouping = false;
  std::string Refusal{};  // as SubagentEvent::Refusal
  // Set on an update that says only where the call's approval stands:
  // kApprovalWaiting (asked, not answered) or kApprovalAllowed (the call goes
  // on). Such an update changes nothing else of the call.
  std::string ApprovalWait{};
  bool CommandRunning = false;  // as SubagentEvent::CommandRunning, on an end

  friend bool operator==(const ToolUpdateMeta&, const ToolUpdateMeta&) = default;
};

struct toolPanelScrollState {
  int Offset = 0;
  bool FollowTail = false;
  Time ScrollbarVisibleUntil{};
};

struct toolPanelRenderRequest {
  std::string blockID{};
  std::string callID{};
  std::string toolName{};
  std::string output{};
  int width = 0;
  BlockRenderContext ctx{};
  bool failed = false;
};

}  // namespace nuvrel::tui::tuiapp
