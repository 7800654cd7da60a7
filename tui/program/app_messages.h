#pragma once
// The messages the terminal UI's update loop takes besides the framework's
// own: the shell's public set that a host program posts through the program
// sender, the transcript and sub-agent messages of the driver bridge, and the
// shell's own timer messages.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/sync/chan.h"
#include "base/time/duration.h"
#include "base/time/time.h"
#include "tui/transcript/transcript_event.h"

namespace nuvrel::tui::tuiapp {

// The outcome of one submitted line.
struct TaskResultMsg {
  bool ExitNow = false;
  std::optional<base::Error> Err{};
  bool Interrupted = false;
  bool ContinueRunning = false;
  bool SuppressTurnDivider = false;
  // Set by the shell's run command: the number of the run this result ends.
  // 0 (a direct call, a host's message) means the current run.
  std::uint64_t RunSeq = 0;
};

using HintPriority = int;
inline constexpr HintPriority HintPriorityNormal = 2;
inline constexpr HintPriority HintPriorityWarning = 3;
inline constexpr HintPriority HintPriorityUrgent = 4;

struct SetHintMsg {
  std::string Hint{};
  base::Duration ClearAfter{};
  HintPriority Priority = 0;
  bool ClearOnMessage = false;
};
struct PlanUpdateMsg {
  std::vector<PlanEntry> Entries{};
};
struct ApprovalReviewHintMsg {
  std::string Text{};
  bool Pending = false;
};
// A provider request failed and is tried again after a wait: the reason and
// the wait in one line, shown until the answer comes or the run ends.
struct RetryNoticeMsg {
  std::string Text{};
};
struct SetRunningMsg {
  bool Running = false;
};
struct SetStatusMsg {
  std::string Workspace{};
  std::string Model{};
  std::string Context{};
  std::string ModeLabel{};
};
struct AttachmentCountMsg {
  int Count = 0;
};
struct UserMessageMsg {
  std::string Text{};
};
struct BTWOverlayMsg {
  std::string Text{};
  bool Final = false;
};
struct BTWErrorMsg {
  std::string Text{};
};
struct TickStatusMsg {};
struct ClearHistoryMsg {};
struct LogChunkMsg {
  std::string Chunk{};
};
struct SetCommandsMsg {
  std::vector<std::string> Commands{};
};
struct ParticipantStatusMsg {
  std::string SessionID{};
  std::string State{};
  std::string ApprovalTool{};
  std::string ApprovalCommand{};
  base::Time OccurredAt{};
};
struct SubagentStartMsg {
  std::string SpawnID{};
  std::string AttachTarget{};
  std::string Agent{};
  std::string CallID{};
  std::string AnchorTool{};
  bool ClaimAnchor = false;
  bool Provisional = false;
  base::Time OccurredAt{};
};
struct SubagentStatusMsg {
  std::string SpawnID{};
  std::string State{};
  std::string ApprovalTool{};
  std::string ApprovalCommand{};
  base::Time OccurredAt{};
};
struct SubagentDoneMsg {
  std::string SpawnID{};
  std::string State{};
  base::Time OccurredAt{};
};

// Prompt requests: the question, the facts shown with it, the choices, and
// the queue the answer goes to.
struct PromptDetail {
  std::string Label{};
  std::string Value{};
  bool Emphasis = false;
};
struct PromptChoice {
  std::string Label{};
  std::string Value{};
  std::string Detail{};
  bool AlwaysVisible = false;
};
struct PromptResponse {
  std::string Line{};
  std::optional<base::Error> Err{};  // set when the user cancelled
};
struct PromptRequestMsg {
  std::string Title{};
  std::string Prompt{};
  std::vector<PromptDetail> Details{};
  bool Secret = false;
  std::vector<PromptChoice> Choices{};
  std::string DefaultChoice{};
  std::vector<std::string> SelectedChoices{};
  bool Filterable = false;
  bool MultiSelect = false;
  bool AllowFreeformInput = false;
  std::shared_ptr<base::Chan<PromptResponse>> Response{};
};

// The shell's own timer messages.
using frameTickKind = std::string;
struct frameTickMsg {
  base::Time at{};
  frameTickKind kind{};
};
struct clearHintMsg {
  std::uint64_t id = 0;
};
struct ctrlCExpireMsg {
  base::Time armedAt{};
  std::uint64_t seq = 0;
};
// The open prompt's key guard may be over (`seq` names the guard).
struct promptGuardMsg {
  std::uint64_t seq = 0;
};
struct paletteAnimationMsg {};
// What one background status refresh read; a value is absent when its
// callback is not configured.
struct statusRefreshMsg {
  std::optional<std::string> workspace{};
  std::optional<std::string> model{};
  std::optional<std::string> context{};
  std::optional<std::string> modeLabel{};
  std::optional<std::vector<std::string>> commands{};
};

}  // namespace nuvrel::tui::tuiapp
