#pragma once
// Session events as gateway events. Every present session event becomes
// exactly one gateway event; each payload is decided on its own by fixed
// fall-back rules over the places a session event may hold the same fact.
// The inputs are only read and every map in the result is a fresh copy.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/event.h"
#include "sdk/session/protocol.h"
#include "sdk/session/session.h"

namespace nuvrel::gateway::core {

// One envelope per present event, in input order (null entries are skipped):
// the event's id as cursor, no handle or run id, the scope's turn id.
std::vector<EventEnvelope> projectSessionEvents(const sdk::session::SessionRef& ref,
                                                std::span<const sdk::session::Event* const> events);
std::vector<EventEnvelope> projectSessionEvents(const sdk::session::SessionRef& ref,
                                                std::span<const sdk::session::Event> events);

// The ids a live turn handle gives the events it publishes.
struct LiveEventIDs {
  std::string HandleID{};
  std::string RunID{};
  std::string TurnID{};
  sdk::session::SessionRef SessionRef{};  // also the reference of the origin
};

// The live form: as a stored event, with the handle's ids and reference. The
// cursor is the event's id; an event without one leaves it empty for the
// handle to allocate.
EventEnvelope projectLiveSessionEvent(const LiveEventIDs& ids, const sdk::session::Event& event);

EventKind sessionEventKind(const sdk::session::Event& event);

// Payload builders; each gives none when the event holds nothing for it.
std::optional<NarrativePayload> canonicalNarrativePayload(const sdk::session::Event& event);
std::optional<ToolCallPayload> canonicalToolCallPayload(const sdk::session::Event& event);
std::optional<ToolResultPayload> canonicalToolResultPayload(const sdk::session::Event& event);
std::optional<PlanPayload> canonicalPlanPayload(const sdk::session::Event& event);
std::optional<ParticipantPayload> canonicalParticipantPayload(const sdk::session::Event& event);
std::optional<LifecyclePayload> canonicalLifecyclePayload(const sdk::session::Event& event);
// A copy of the event's `_meta`; none when it has no entries.
JSONMap canonicalEventMeta(const sdk::session::Event& event);

// The rules the builders are made of.
std::string updateTypeFromSessionEvent(const sdk::session::Event& event);
bool sessionEventFromACP(const sdk::session::Event& event);
bool isLiveStreamingNarrativeUpdate(const sdk::session::Event& event);
bool hasNarrativePayloadContent(const NarrativePayload& payload);
std::string assistantTextFromSessionEvent(const sdk::session::Event& event);
std::string reasoningTextFromSessionEvent(const sdk::session::Event& event);
// `update` is the event's protocol update, or null to ignore it.
std::string canonicalToolName(const sdk::session::Event& event,
                              const sdk::session::ProtocolUpdate* update);
std::string canonicalToolKind(const sdk::session::Event& event,
                              const sdk::session::ProtocolUpdate* update);
std::string canonicalToolTitle(const sdk::session::Event& event,
                               const sdk::session::ProtocolUpdate* update);
JSONMap canonicalToolRawInput(const sdk::session::Event& event,
                              const sdk::session::ProtocolUpdate* update);
JSONMap canonicalToolRawOutput(const sdk::session::Event& event,
                               const sdk::session::ProtocolUpdate* update);
JSONMap toolUseRawInputFromMessage(const sdk::session::Event& event,
                                   const sdk::session::ProtocolUpdate* update);
// The JSON object `text` holds (white space trimmed), else none.
JSONMap rawInputFromJSONString(std::string_view text);
ToolStatus canonicalToolCallStatus(std::string_view status);
ToolStatus canonicalToolResultStatus(std::string_view status, bool error);
LifecycleStatus canonicalLifecycleStatus(std::string_view status);

}  // namespace nuvrel::gateway::core
