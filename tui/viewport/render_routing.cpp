/*
 * Maps each message the update loop routes to a renderEventPolicy: a lane, whether held output is
 * applied first, and whether hints are dismissed. renderEventPolicyFor checks message types in a
 * fixed order and returns no policy for types it does not name. It hands gateway envelopes and
 * transcript event lists to their own functions, which decide by event kind and by scope.
 * gatewayEnvelopeWantsImmediateViewportSync is a separate test on the event kind alone.
 */
#include "tui/viewport/render_routing.h"

#include <algorithm>

#include "tui/program/app_messages.h"
#include "tui/program/timers.h"

namespace nuvrel::tui::tuiapp {
namespace core = gateway::core;

namespace {

// With one type the check is a single Is<T>. With more types, the second overload tests the first
// and recurses over the rest, stopping at the first match.
template <typename T>
bool isRoutedAnyOf(const base::term::Msg& msg) {
  return msg.Is<T>();
}
template <typename T, typename U, typename... Rest>
bool isRoutedAnyOf(const base::term::Msg& msg) {
  return msg.Is<T>() || isRoutedAnyOf<U, Rest...>(msg);
}

}  // namespace

std::optional<renderEventPolicy> renderEventPolicyFor(const base::term::Msg& msg) {
  // Overlay and UI state messages neither flush held output nor dismiss hints.
  if (isRoutedAnyOf<BTWErrorMsg, BTWOverlayMsg>(msg)) return renderEventPolicy{kLaneOverlay};
  if (isRoutedAnyOf<AttachmentCountMsg, SetStatusMsg, SetRunningMsg, PlanUpdateMsg,
                    ApprovalReviewHintMsg, RetryNoticeMsg, SetCommandsMsg, SetHintMsg>(msg)) {
    return renderEventPolicy{kLaneUIState};
  }
  if (isRoutedAnyOf<ClearHistoryMsg, TaskResultMsg, UserMessageMsg>(msg)) {
    // Lifecycle messages flush held output and dismiss hints.
    return renderEventPolicy{kLaneLifecycle, true, true};
  }
  if (msg.Is<ParticipantStatusMsg>()) return renderEventPolicy{kLaneParticipant, true};
  if (isRoutedAnyOf<SubagentStatusMsg, SubagentDoneMsg>(msg))
    return renderEventPolicy{kLaneSubagent, true};
  if (msg.Is<SubagentStartMsg>()) return renderEventPolicy{kLaneSubagent, true, true};
  if (msg.Is<PromptRequestMsg>()) return renderEventPolicy{kLanePrompt, true};
  // A log chunk never forces a drain: it continues the held output.
  if (msg.Is<LogChunkMsg>()) return renderEventPolicy{kLaneLog, false, true};
  if (msg.Is<TickStatusMsg>()) return renderEventPolicy{kLaneTick};
  if (const auto* tick = msg.As<frameTickMsg>()) {
    // Only the render drain tick leaves held output in place. The drain is what applies it, and
    // every other frame tick flushes it first.
    return renderEventPolicy{kLaneTick, tick->kind != kFrameRenderDrain};
  }
  if (const auto* env = msg.As<core::EventEnvelope>()) {
    return renderEventPolicyForGatewayEnvelope(*env);
  }
  if (const auto* events = msg.As<TranscriptEventsMsg>()) {
    return renderEventPolicyForTranscriptEvents(events->Events);
  }
  return std::nullopt;
}

renderEventPolicy renderEventPolicyForGatewayEnvelope(const core::EventEnvelope& env) {
  // The default is lifecycle with both flags set. It is kept for an envelope with an error and for
  // any kind not listed below. Kinds are compared exactly, so "Tool_Call" stays in lifecycle.
  renderEventPolicy p{kLaneLifecycle, true, true};
  if (env.Err) return p;
  const std::string& kind = env.Event.Kind;
  if (kind == core::kEventToolCall || kind == core::kEventToolResult ||
      kind == core::kEventApprovalReview || kind == core::kEventApprovalRequested) {
    p.lane = kLaneToolStream;
  } else if (kind == core::kEventParticipant) {
    p.lane = kLaneParticipant;
  } else if (kind == core::kEventPlanUpdate) {
    p.lane = kLaneUIState;
  } else if (kind == core::kEventUserMessage || kind == core::kEventAssistantMessage) {
    p.lane = kLaneMainStream;
  }
  return p;
}

renderEventPolicy renderEventPolicyForTranscriptEvents(const std::vector<TranscriptEvent>& events) {
  // An empty list falls in lifecycle with neither flag set, so it is only counted.
  if (events.empty()) return renderEventPolicy{kLaneLifecycle};
  const auto any = [&](auto pred) { return std::any_of(events.begin(), events.end(), pred); };
  // The rules are checked in order over the whole list. A single sub-agent event anywhere outranks
  // participant and tool events, and a list matching none of the rules stays in main_stream.
  renderEventPolicy p{kLaneMainStream, true, true};
  if (any([](const TranscriptEvent& e) { return e.Scope == kScopeSubagent; })) {
    p.lane = kLaneSubagent;
  } else if (any([](const TranscriptEvent& e) { return e.Scope == kScopeParticipant; })) {
    p.lane = kLaneParticipant;
  } else if (any([](const TranscriptEvent& e) {
               return e.Kind == kTranscriptTool || e.Kind == kTranscriptApproval;
             })) {
    p.lane = kLaneToolStream;
  }
  return p;
}

bool gatewayEnvelopeWantsImmediateViewportSync(const core::EventEnvelope& env) {
  // Compared whether or not the envelope carries an error.
  const std::string& kind = env.Event.Kind;
  // Tool results and narrative deltas are not listed, so streamed output waits for the next sync
  // tick.
  return kind == core::kEventToolCall || kind == core::kEventPlanUpdate ||
         kind == core::kEventApprovalReview || kind == core::kEventApprovalRequested;
}

}  // namespace nuvrel::tui::tuiapp
