#pragma once
// How a message reaching the update loop is routed: the lane it is counted
// and queued under, whether held output must be applied before it, and
// whether it clears the hints that last only until new content arrives.
// Decided afresh for every message; nothing here keeps state.

#include <optional>
#include <string>
#include <vector>

#include "base/term/msg.h"
#include "gateway/core/event.h"
#include "tui/transcript/transcript_event.h"

namespace nuvrel::tui::tuiapp {

using renderEventLane = std::string;
inline constexpr char kLaneOverlay[] = "overlay";
inline constexpr char kLaneUIState[] = "ui_state";
inline constexpr char kLaneLifecycle[] = "lifecycle";
inline constexpr char kLaneParticipant[] = "participant";
inline constexpr char kLaneLog[] = "log";
inline constexpr char kLaneSubagent[] = "subagent";
inline constexpr char kLanePrompt[] = "prompt";
inline constexpr char kLaneTick[] = "tick";
inline constexpr char kLaneMainStream[] = "main_stream";
inline constexpr char kLaneToolStream[] = "tool_stream";

struct renderEventPolicy {
  renderEventLane lane;
  // When the message is not held, everything held is applied before it.
  bool flushPendingBefore = false;
  bool dismissHints = false;
};

// The policy of a message the router handles; none for any other type
// (keys, mouse, window size, paste, spinner ticks, theme and focus).
std::optional<renderEventPolicy> renderEventPolicyFor(const base::term::Msg& msg);
// By event kind; an envelope carrying an error always ends up in "lifecycle".
renderEventPolicy renderEventPolicyForGatewayEnvelope(const gateway::core::EventEnvelope& env);
// By the scopes and kinds of the events; an empty list only counts.
renderEventPolicy renderEventPolicyForTranscriptEvents(const std::vector<TranscriptEvent>& events);

// Event kinds that change the transcript's structure, so the viewport is
// brought up to date at once rather than on the next sync tick.
bool gatewayEnvelopeWantsImmediateViewportSync(const gateway::core::EventEnvelope& env);

}  // namespace nuvrel::tui::tuiapp
