#pragma once
// Gateway events as the transcript sees them: each event becomes zero to
// three flat records that say what happened, in whose scope, with every
// display text worked out and cleaned for the terminal. The projection only
// reads the gateway event.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/time/time.h"
#include "gateway/core/event.h"

namespace nuvrel::tui::tuiapp {

using TranscriptEventKind = std::string;
inline constexpr char kTranscriptLifecycle[] = "lifecycle";
inline constexpr char kTranscriptTool[] = "tool";
inline constexpr char kTranscriptParticipant[] = "participant";
inline constexpr char kTranscriptPlan[] = "plan";
inline constexpr char kTranscriptNarrative[] = "narrative";
inline constexpr char kTranscriptNotice[] = "notice";
inline constexpr char kTranscriptApproval[] = "approval";
inline constexpr char kTranscriptUsage[] = "usage";

using ACPProjectionScope = std::string;
inline constexpr char kScopeMain[] = "main";
inline constexpr char kScopeParticipant[] = "participant";
inline constexpr char kScopeSubagent[] = "subagent";

using TranscriptNarrativeKind = std::string;
inline constexpr char kNarrativeUser[] = "user";
inline constexpr char kNarrativeReasoning[] = "reasoning";
inline constexpr char kNarrativeAssistant[] = "assistant";
inline constexpr char kNarrativeNotice[] = "notice";
inline constexpr char kNarrativeSystem[] = "system";

struct PlanEntry {
  std::string Content{};
  std::string Status{};

  friend bool operator==(const PlanEntry&, const PlanEntry&) = default;
};

struct TranscriptEvent {
  TranscriptEventKind Kind{};
  ACPProjectionScope Scope{};
  std::string ScopeID{};
  std::string Actor{};
  base::Time OccurredAt{};
  TranscriptNarrativeKind NarrativeKind{};
  std::string Text{};
  bool Final = false;
  std::string ToolCallID{};
  std::string ToolName{};
  std::string ToolKind{};
  std::string ToolTitle{};
  std::string ToolArgs{};
  std::string ToolFullArgs{};
  std::string ToolOutput{};
  std::string ToolStream{};
  std::string ToolStatus{};
  bool ToolError = false;
  std::string ToolTaskID{};
  std::string ToolTaskAction{};
  std::string ToolTaskInput{};
  std::string ToolTaskTargetKind{};
  bool DisableToolGrouping = false;
  std::string ToolRefusal{};  // "rejected" or "denied": a failed call that never ran
  // kApprovalWaiting or kApprovalAllowed on a tool event that says only where
  // the call's approval stands (ToolUpdateMeta::ApprovalWait).
  std::string ToolApprovalWait{};
  // A final tool event whose command runs on in the background.
  bool ToolCommandRunning = false;
  std::vector<PlanEntry> PlanEntries{};
  std::string ApprovalTool{};
  std::string ApprovalCommand{};
  std::string ApprovalStatus{};
  std::string ApprovalText{};
  std::string State{};
  std::optional<gateway::core::UsageSnapshot> Usage{};
  std::string AnchorToolCallID{};
  std::string AnchorToolName{};

  friend bool operator==(const TranscriptEvent&, const TranscriptEvent&) = default;
};

// The UI message that carries projected events to the appliers.
struct TranscriptEventsMsg {
  std::vector<TranscriptEvent> Events{};
};

// At most three events: the kind's own (up to two for an assistant message
// with reasoning, a tool event marking the call's wait and the review row
// for an automatic review) and a trailing usage event when the gateway
// event has usage. An approval asked of the user, or one being reviewed,
// marks its call as waiting; a review that approves, or an approval event
// whose payload is approved, marks it as going on.
// Display texts other than narrative and notice text come out without escape
// sequences or control characters (tool output keeps lone CRs).
std::vector<TranscriptEvent> ProjectGatewayEventToTranscriptEvents(
    const gateway::core::Event& event);

// The events of the approval `event` asked the user for, once the user's
// answer allows the call: the call no longer waits.
std::vector<TranscriptEvent> ProjectApprovalAllowed(const gateway::core::Event& event);

ACPProjectionScope gatewayEventScope(const gateway::core::Event& event);
std::string gatewayEventScopeID(const gateway::core::Event& event);
// First non-blank of the trimmed name, kind and title.
std::string gatewayToolDisplayName(std::string_view name, std::string_view title,
                                   std::string_view kind);
// The event was relayed from an external ACP agent.
bool gatewayEventFromACP(const gateway::core::Event& event);
std::string gatewayDisplayActor(std::string_view fallback, const gateway::core::Event& event);
// "stderr" for a failure, else "stdout".
std::string transcriptToolStream(std::string_view status, bool failed);
// Copies of the first non-empty of the protocol update's, the protocol tool
// call view's and the payload's raw input (output); null when all are empty.
base::Json gatewayProtocolRawInput(const gateway::core::JSONMap& payload,
                                   const gateway::core::Event& event);
base::Json gatewayProtocolRawOutput(const gateway::core::JSONMap& payload,
                                    const gateway::core::Event& event);

}  // namespace nuvrel::tui::tuiapp
