#pragma once
// The gateway event: what a surface sees of a turn, carried in an
// EventEnvelope (cursor, event, error). Every payload is optional; a consumer
// tests for the ones it knows. Also the pure helpers shared by every maker of
// gateway events: the "nuvrel" section of `_meta`, token usage, origins, the
// approval payload of a runtime approval request, and reading a log of
// envelopes after a cursor. All of them return fresh values: nothing returned
// shares state with an argument, so a stored session event is never changed
// through a gateway event.

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "base/text/text.h"
#include "base/time/time.h"
#include "gateway/core/errors.h"
#include "sdk/session/protocol.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::runtime {
struct ApprovalRequest;
}

namespace nuvrel::gateway::core {

using base::JSONMap;

// ---------------------------------------------------------------------------
// Vocabularies

using EventKind = std::string;
inline constexpr char kEventUserMessage[] = "user_message";
inline constexpr char kEventAssistantMessage[] = "assistant_message";
inline constexpr char kEventSystemMessage[] = "system_message";
inline constexpr char kEventNotice[] = "notice";
inline constexpr char kEventPlanUpdate[] = "plan_update";
inline constexpr char kEventCompact[] = "compact";
inline constexpr char kEventHandoff[] = "handoff";
inline constexpr char kEventLifecycle[] = "lifecycle";
inline constexpr char kEventToolCall[] = "tool_call";
inline constexpr char kEventToolResult[] = "tool_result";
inline constexpr char kEventParticipant[] = "participant";
inline constexpr char kEventApprovalRequested[] = "approval_requested";
inline constexpr char kEventApprovalReview[] = "approval_review";

using EventScope = std::string;
inline constexpr char kScopeMain[] = "main";
inline constexpr char kScopeSubagent[] = "subagent";
inline constexpr char kScopeParticipant[] = "participant";

using NarrativeRole = std::string;
inline constexpr char kRoleUser[] = "user";
inline constexpr char kRoleAssistant[] = "assistant";
inline constexpr char kRoleSystem[] = "system";
inline constexpr char kRoleNotice[] = "notice";

// Any other status text passes through trimmed, in its own letter case.
using ToolStatus = std::string;
inline constexpr char kToolStarted[] = "started";
inline constexpr char kToolRunning[] = "running";
inline constexpr char kToolCompleted[] = "completed";
inline constexpr char kToolFailed[] = "failed";
inline constexpr char kToolCancelled[] = "cancelled";
inline constexpr char kToolInterrupted[] = "interrupted";
inline constexpr char kToolWaitingApproval[] = "waiting_approval";

using LifecycleStatus = std::string;
inline constexpr char kLifecycleRunning[] = "running";
inline constexpr char kLifecycleCompleted[] = "completed";
inline constexpr char kLifecycleFailed[] = "failed";
inline constexpr char kLifecycleInterrupted[] = "interrupted";
inline constexpr char kLifecycleWaitingApproval[] = "waiting_approval";

using ApprovalStatus = std::string;
inline constexpr char kApprovalPending[] = "pending";
inline constexpr char kApprovalApproved[] = "approved";
inline constexpr char kApprovalRejected[] = "rejected";

using ApprovalReviewStatus = std::string;
inline constexpr char kReviewInProgress[] = "in_progress";
inline constexpr char kReviewApproved[] = "approved";
inline constexpr char kReviewDenied[] = "denied";

// Lower-cased action of a participant event; the gateway keeps no list.
using ParticipantAction = std::string;

// ---------------------------------------------------------------------------
// Records

struct EventOrigin {
  EventScope Scope{};
  std::string ScopeID{};
  std::string Source{};
  std::string Actor{};
  std::string ParticipantID{};
  std::string ParticipantKind{};
  std::string ParticipantSessionID{};

  friend bool operator==(const EventOrigin&, const EventOrigin&) = default;
};

struct UsageSnapshot {
  std::int64_t PromptTokens = 0;
  std::int64_t CachedInputTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t TotalTokens = 0;

  friend bool operator==(const UsageSnapshot&, const UsageSnapshot&) = default;
};

struct NarrativePayload {
  NarrativeRole Role{};
  std::string Actor{};
  std::string Text{};
  std::string ReasoningText{};
  bool Final = false;  // false only for a streamed chunk or a display-only event
  std::string Visibility{};
  std::string UpdateType{};
  EventScope Scope{};
  std::string ParticipantID{};

  friend bool operator==(const NarrativePayload&, const NarrativePayload&) = default;
};

struct ToolCallPayload {
  std::string CallID{};
  std::string ToolName{};
  std::string ToolKind{};
  std::string ToolTitle{};
  JSONMap RawInput{};
  ToolStatus Status{};
  std::string Actor{};
  EventScope Scope{};
  std::string ParticipantID{};

  friend bool operator==(const ToolCallPayload&, const ToolCallPayload&) = default;
};

struct ToolResultPayload {
  std::string CallID{};
  std::string ToolName{};
  std::string ToolKind{};
  std::string ToolTitle{};
  JSONMap RawInput{};
  JSONMap RawOutput{};
  ToolStatus Status{};
  bool Error = false;
  std::string Actor{};
  EventScope Scope{};
  std::string ParticipantID{};

  friend bool operator==(const ToolResultPayload&, const ToolResultPayload&) = default;
};

struct PlanEntryPayload {
  std::string Content{};
  std::string Status{};
  std::string Priority{};

  friend bool operator==(const PlanEntryPayload&, const PlanEntryPayload&) = default;
};

struct PlanPayload {
  std::vector<PlanEntryPayload> Entries{};

  friend bool operator==(const PlanPayload&, const PlanPayload&) = default;
};

struct ApprovalOption {
  std::string ID{};
  std::string Name{};
  std::string Kind{};  // ACP's option kinds ("allow_once", "reject_once", ...)

  friend bool operator==(const ApprovalOption&, const ApprovalOption&) = default;
};

struct ApprovalPayload {
  std::string ToolCallID{};
  std::string ToolName{};
  JSONMap RawInput{};
  std::string Reason{};
  std::string Justification{};
  std::string SandboxPermissions{};
  std::vector<std::string> PrefixRule{};
  JSONMap AdditionalPermissions{};
  ApprovalStatus Status{};
  std::vector<ApprovalOption> Options{};
  std::string ReviewID{};
  ApprovalReviewStatus ReviewStatus{};
  std::string ReviewText{};
  std::string Risk{};
  std::string Authorization{};
  std::string DecisionSource{};

  friend bool operator==(const ApprovalPayload&, const ApprovalPayload&) = default;
};

struct ParticipantPayload {
  std::string ParticipantID{};
  std::string ParticipantKind{};
  std::string Role{};
  std::string Label{};  // never filled by the projection
  ParticipantAction Action{};
  std::string SessionID{};
  std::string ParentTurnID{};
  std::string DelegationID{};
  std::string Actor{};
  EventScope Scope{};

  friend bool operator==(const ParticipantPayload&, const ParticipantPayload&) = default;
};

struct LifecyclePayload {
  LifecycleStatus Status{};
  std::string Reason{};
  std::string Actor{};
  EventScope Scope{};
  std::string ParticipantID{};

  friend bool operator==(const LifecyclePayload&, const LifecyclePayload&) = default;
};

struct Event {
  EventKind Kind{};
  std::string HandleID{};
  std::string RunID{};
  std::string TurnID{};
  base::Time OccurredAt{};
  sdk::session::SessionRef SessionRef{};
  std::optional<EventOrigin> Origin{};
  JSONMap Meta{};  // "_meta"
  std::optional<sdk::session::EventProtocol> Protocol{};
  std::optional<UsageSnapshot> Usage{};
  std::optional<NarrativePayload> Narrative{};
  std::optional<ToolCallPayload> ToolCall{};
  std::optional<ToolResultPayload> ToolResult{};
  std::optional<PlanPayload> Plan{};
  std::optional<core::ApprovalPayload> ApprovalPayload{};
  std::optional<ParticipantPayload> Participant{};
  std::optional<LifecyclePayload> Lifecycle{};

  friend bool operator==(const Event&, const Event&) = default;
};

// One entry of a turn's log; Err is set only on the envelope that reports a
// failed turn.
struct EventEnvelope {
  std::string Cursor{};
  core::Event Event{};
  std::optional<Error> Err{};
};

// ---------------------------------------------------------------------------
// `_meta` and usage

// The trimmed text at `path` through nested objects of `meta`; empty when a
// step is missing or not an object, when the value is not text, or for an
// empty path.
std::string EventMetaString(const base::Json& meta, std::span<const std::string_view> path);
std::string EventMetaString(const base::Json& meta, std::initializer_list<std::string_view> path);

// A new `_meta` equal to `meta` (null for none) with `values` merged into
// "nuvrel" -> "runtime" -> `section` and "nuvrel" -> "version" set to 1: text
// values trimmed and kept only when not empty, null values skipped. `meta` is
// never modified.
base::Json withNuvrelRuntimeSection(const base::Json& meta, std::string_view section,
                                    const base::Json& values);

// Token usage of a session event: `_meta` "usage" alone when present, else
// "nuvrel" -> "sdk" -> "usage", else the top level of `_meta`.
std::optional<UsageSnapshot> usageSnapshotFromSessionEvent(const sdk::session::Event* event);
inline std::optional<UsageSnapshot> usageSnapshotFromSessionEvent(
    const sdk::session::Event& event) {
  return usageSnapshotFromSessionEvent(&event);
}

// ---------------------------------------------------------------------------
// Origins

// "main", or "subagent"/"participant" for an event whose scope names a participant.
EventScope scopeFromSessionEvent(const sdk::session::Event& event);
// First non-empty of the actor's name and id.
std::string actorDisplayFromSessionEvent(const sdk::session::Event& event);

std::string canonicalScopeID(const sdk::session::SessionRef& ref, std::string_view scope,
                             std::string_view participant_id,
                             std::string_view participant_session_id, std::string_view turn_id);

std::optional<EventOrigin> canonicalOriginFromSessionEvent(const sdk::session::SessionRef& ref,
                                                           const sdk::session::Event& event);

// Always present for a present request; the handle's reference and turn id
// serve where the request lacks them.
std::optional<EventOrigin> canonicalOriginFromApproval(const sdk::runtime::ApprovalRequest* request,
                                                       const sdk::session::SessionRef& handle_ref,
                                                       std::string_view handle_turn_id);

// ---------------------------------------------------------------------------
// Approval payload

std::optional<ApprovalPayload> canonicalApprovalPayload(
    const sdk::runtime::ApprovalRequest* request);
std::optional<ApprovalPayload> cloneApprovalPayload(const ApprovalPayload* payload);

// ---------------------------------------------------------------------------
// Reading a log after a cursor

// Index of the first envelope after `cursor` (0 for a blank cursor), or
// cursor_not_found with the trimmed cursor as detail.
base::Result<std::size_t> startIndexAfterCursor(std::span<const EventEnvelope> envelopes,
                                                std::string_view cursor);
// The same over any log whose entries carry a `Cursor` (a turn's log).
template <typename Log>
base::Result<std::size_t> startIndexAfterCursorInLog(const Log& log, std::string_view cursor) {
  const std::string wanted = base::TrimSpace(cursor);
  if (wanted.empty()) return 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].Cursor == wanted) return i + 1;
  }
  return std::unexpected(ErrCursorNotFound(wanted));
}
// The envelopes after `cursor`, the oldest `limit` of them when `limit` > 0.
// An empty log gives nothing whatever the cursor.
base::Result<std::vector<EventEnvelope>> replayAfterCursor(std::span<const EventEnvelope> envelopes,
                                                           std::string_view cursor,
                                                           std::int64_t limit);

// ---------------------------------------------------------------------------
// JSON form: "kind", "session_ref" and "occurred_at" always written (an unset
// time as 0001-01-01T00:00:00Z), every other key left out when empty, maps
// with sorted keys.

base::Json ToJson(const EventOrigin& v);
base::Json ToJson(const UsageSnapshot& v);
base::Json ToJson(const NarrativePayload& v);
base::Json ToJson(const ToolCallPayload& v);
base::Json ToJson(const ToolResultPayload& v);
base::Json ToJson(const PlanEntryPayload& v);
base::Json ToJson(const PlanPayload& v);
base::Json ToJson(const ApprovalOption& v);
base::Json ToJson(const ApprovalPayload& v);
base::Json ToJson(const ParticipantPayload& v);
base::Json ToJson(const LifecyclePayload& v);
base::Json ToJson(const Event& v);
base::Json ToJson(const EventEnvelope& v);

}  // namespace nuvrel::gateway::core
