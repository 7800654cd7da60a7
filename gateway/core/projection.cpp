// Projection of session events into gateway events.

#include "gateway/core/projection.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "gateway/core/values.h"

namespace nuvrel::gateway::core {
namespace {

using base::Json;
using base::TrimSpace;
namespace session = sdk::session;

// Points into the event's own protocol update, or is null when there is no protocol or no update.
// The pointer is only valid while the event lives, so callers use it within a single projection
// call.
const session::ProtocolUpdate* UpdateOf(const session::Event& event) {
  return event.Protocol && event.Protocol->Update ? &*event.Protocol->Update : nullptr;
}

// Same shape as UpdateOf, but for the tool-call view. The tool rules consult the view as the
// second source, after the update, for ids, names, kinds, titles and raw maps.
const session::ProtocolToolCall* ToolCallViewOf(const session::Event& event) {
  return event.Protocol && event.Protocol->ToolCall ? &*event.Protocol->ToolCall : nullptr;
}

// An unscoped event gives an empty string, so every payload's ParticipantID is blank for it rather
// than missing.
std::string ScopeParticipantID(const session::Event& event) {
  return event.Scope ? TrimSpace(event.Scope->Participant.ID) : "";
}

// The fall-back chains use this to pass over an empty object in an earlier source. The tests show
// that an update RawOutput of {} yields to the view's {"exit_code":0}.
bool HasEntries(const JSONMap& map) {
  return values::IsFilledObject(map.Get());
}

// Message chunks and thought chunks both count as stream pieces. Both the live-stream check and
// the white-space content rule depend on this pair.
bool IsChunkUpdate(std::string_view update_type) {
  return update_type == session::kUpdateAgentMessageChunk ||
         update_type == session::kUpdateAgentThoughtChunk;
}

// The fields a tool call and a tool result share.
struct ToolFields {
  // Taken from the update's ToolCallID; the view's ID is used only when that is blank.
  std::string call_id;
  // The name resolved by canonicalToolName, so the call and result payloads name the tool the same
  // way.
  std::string tool_name;
  // Trimmed status, read only from the update. When it is empty, the status mapping picks its
  // default.
  std::string status_text;
};

// Gathers the id, name and status that both tool builders need, so a call payload and a result
// payload built from one event agree on them.
ToolFields ToolFieldsOf(const session::Event& event) {
  const session::ProtocolUpdate* update = UpdateOf(event);
  ToolFields f;
  // Resolved before the null check because canonicalToolName can still find a name in the metadata
  // or the view when there is no update.
  f.tool_name = canonicalToolName(event, update);
  if (update != nullptr) {
    f.call_id = TrimSpace(update->ToolCallID);
    // Only the update carries a status: a bare tool-call view starts.
    f.status_text = TrimSpace(update->Status);
  }
  // A non-blank update id always wins. The view's id only fills the gap.
  if (f.call_id.empty()) {
    if (const session::ProtocolToolCall* view = ToolCallViewOf(event)) {
      f.call_id = TrimSpace(view->ID);
    }
  }
  return f;
}

// Builds one envelope. The cursor is the event id, every payload builder runs on its own, and the
// handle and run ids stay empty for the live path to set.
EventEnvelope Project(const session::Event& event, const session::SessionRef& ref) {
  EventEnvelope env;
  // An event with an empty ID gives an empty cursor.
  env.Cursor = event.ID;
  Event& e = env.Event;
  e.Kind = sessionEventKind(event);
  // Trimmed, so " turn-a " becomes "turn-a". projectLiveSessionEvent later overwrites this with
  // the handle's turn id.
  e.TurnID = event.Scope ? TrimSpace(event.Scope->TurnID) : "";
  e.OccurredAt = event.Time;
  e.SessionRef = ref;
  e.Origin = canonicalOriginFromSessionEvent(ref, event);
  e.Meta = canonicalEventMeta(event);
  // Cloned rather than shared. The mutation test edits the envelope's protocol RawOutput and
  // checks that the source event still marshals the same.
  if (event.Protocol) e.Protocol = session::CloneEventProtocol(*event.Protocol);
  e.Usage = usageSnapshotFromSessionEvent(event);
  // The builders do not exclude one another. For example, canonicalPlanPayload ignores the event
  // type, so any event whose protocol carries plan entries also gets a Plan.
  e.Narrative = canonicalNarrativePayload(event);
  e.ToolCall = canonicalToolCallPayload(event);
  e.ToolResult = canonicalToolResultPayload(event);
  e.Plan = canonicalPlanPayload(event);
  e.Participant = canonicalParticipantPayload(event);
  e.Lifecycle = canonicalLifecyclePayload(event);
  return env;
}

}  // namespace

std::vector<EventEnvelope> projectSessionEvents(const session::SessionRef& ref,
                                                std::span<const session::Event* const> events) {
  std::vector<EventEnvelope> out;
  // Reserves room for every entry, including the null ones that add nothing.
  out.reserve(events.size());
  for (const session::Event* event : events) {
    if (event != nullptr) out.push_back(Project(*event, ref));
  }
  return out;
}

std::vector<EventEnvelope> projectSessionEvents(const session::SessionRef& ref,
                                                std::span<const session::Event> events) {
  std::vector<EventEnvelope> out;
  out.reserve(events.size());
  // Every element is projected, so the output is always the same size as the input.
  for (const session::Event& event : events) out.push_back(Project(event, ref));
  return out;
}

// Runs the stored-event projection with the handle's reference, which also feeds the origin, and
// then stamps on the handle's ids.
EventEnvelope projectLiveSessionEvent(const LiveEventIDs& ids, const session::Event& event) {
  EventEnvelope env = Project(event, ids.SessionRef);
  env.Event.HandleID = ids.HandleID;
  env.Event.RunID = ids.RunID;
  // Replaces the scope-derived turn id even when the scope names a different one. In the test,
  // "runtime-turn" becomes "turn-3".
  env.Event.TurnID = ids.TurnID;
  return env;
}

// Maps the listed session types one to one. Any other type, including notice and "custom", falls
// to kEventNotice.
EventKind sessionEventKind(const session::Event& event) {
  const session::EventType type = session::EventTypeOf(event);
  if (type == session::kEventTypeUser) return kEventUserMessage;
  if (type == session::kEventTypeAssistant) return kEventAssistantMessage;
  if (type == session::kEventTypeSystem) return kEventSystemMessage;
  if (type == session::kEventTypePlan) return kEventPlanUpdate;
  if (type == session::kEventTypeCompact) return kEventCompact;
  if (type == session::kEventTypeHandoff) return kEventHandoff;
  if (type == session::kEventTypeLifecycle) return kEventLifecycle;
  if (type == session::kEventTypeToolCall) return kEventToolCall;
  if (type == session::kEventTypeToolResult) return kEventToolResult;
  if (type == session::kEventTypeParticipant) return kEventParticipant;
  return kEventNotice;
}

JSONMap canonicalEventMeta(const session::Event& event) {
  // Otherwise a copy is returned by value. The mutation test shows that editing the envelope's
  // meta does not reach event.Meta.
  if (!HasEntries(event.Meta)) return JSONMap();
  return event.Meta;
}

// ---------------------------------------------------------------------------
// Narrative

std::string updateTypeFromSessionEvent(const session::Event& event) {
  if (!event.Protocol) return "";
  // When an update exists, its SessionUpdate is used even if it is blank, and the protocol-level
  // UpdateType is ignored.
  if (event.Protocol->Update) return TrimSpace(event.Protocol->Update->SessionUpdate);
  return TrimSpace(event.Protocol->UpdateType);
}

// An event counts as ACP if its trimmed, lower-cased source starts with "acp" (for example "
// ACP:claude " becomes "acp:claude") or if its controller kind is ACP.
bool sessionEventFromACP(const session::Event& event) {
  if (!event.Scope) return false;
  return base::ToLower(TrimSpace(event.Scope->Source)).starts_with("acp") ||
         event.Scope->Controller.Kind == session::kControllerACP;
}

bool isLiveStreamingNarrativeUpdate(const session::Event& event) {
  // All three conditions must hold: no id yet, ACP origin, and a chunk type. The same chunk with
  // ID "event-4" is therefore not live.
  return TrimSpace(event.ID).empty() && sessionEventFromACP(event) &&
         IsChunkUpdate(updateTypeFromSessionEvent(event));
}

bool hasNarrativePayloadContent(const NarrativePayload& p) {
  // Non-blank text or non-blank reasoning is enough on its own. Only the chunk exception that
  // follows lets raw white space through.
  if (!TrimSpace(p.Text).empty() || !TrimSpace(p.ReasoningText).empty()) return true;
  // A white-space chunk of a stream is still part of the stream.
  return IsChunkUpdate(p.UpdateType) && (!p.Text.empty() || !p.ReasoningText.empty());
}

std::string reasoningTextFromSessionEvent(const session::Event& event) {
  if (event.Message) {
    // The message's reasoning is preferred. A thought chunk's text is returned untrimmed, as the
    // test's " hm " shows.
    if (std::string text = event.Message->ReasoningText(); !text.empty()) return text;
  }
  if (updateTypeFromSessionEvent(event) == session::kUpdateAgentThoughtChunk) {
    return session::EventText(event);
  }
  return "";
}

std::string assistantTextFromSessionEvent(const session::Event& event) {
  if (event.Message) {
    // The message text is kept untrimmed; in the test "  answer  " stays as it is.
    if (std::string text = event.Message->TextContent(); !text.empty()) return text;
    // A reasoning-only message has no assistant text.
    if (!event.Message->ReasoningText().empty()) return "";
  }
  // Without message text, a message chunk's text is kept as is, and a thought chunk gives none
  // because reasoningTextFromSessionEvent takes it. Anything else is trimmed, so "   " becomes
  // empty.
  const std::string update_type = updateTypeFromSessionEvent(event);
  if (update_type == session::kUpdateAgentMessageChunk) return session::EventText(event);
  if (update_type == session::kUpdateAgentThoughtChunk) return "";
  return TrimSpace(session::EventText(event));
}

std::optional<NarrativePayload> canonicalNarrativePayload(const session::Event& event) {
  NarrativePayload p;
  p.Actor = TrimSpace(event.Actor.ID);
  // Filled for every type before the role switch, so assistant reasoning counts toward the content
  // check.
  p.ReasoningText = reasoningTextFromSessionEvent(event);
  p.Visibility = event.Visibility;
  p.UpdateType = updateTypeFromSessionEvent(event);
  p.Scope = scopeFromSessionEvent(event);
  p.ParticipantID = ScopeParticipantID(event);

  // Only user, notice, system and assistant events give a narrative; every other type returns none
  // here.
  const session::EventType type = session::EventTypeOf(event);
  if (type == session::kEventTypeUser) {
    p.Role = kRoleUser;
    p.Text = TrimSpace(session::EventText(event));
    p.Final = true;
  } else if (type == session::kEventTypeNotice) {
    p.Role = kRoleNotice;
    // The notice's own trimmed text wins. The event text is used when there is no notice or its
    // text is blank, so " fallback " becomes "fallback".
    if (auto notice = session::NoticeOf(event)) p.Text = TrimSpace(notice->Text);
    if (p.Text.empty()) p.Text = TrimSpace(session::EventText(event));
    p.Final = true;
  } else if (type == session::kEventTypeSystem) {
    p.Role = kRoleSystem;
    p.Text = TrimSpace(session::EventText(event));
    p.Final = true;
  } else if (type == session::kEventTypeAssistant) {
    p.Role = kRoleAssistant;
    p.Text = assistantTextFromSessionEvent(event);
    // Final unless the event is UI-only or a live ACP chunk. Giving a live chunk an id, or a
    // non-ACP source, makes it final.
    p.Final =
        event.Visibility != session::kVisibilityUIOnly && !isLiveStreamingNarrativeUpdate(event);
  } else {
    return std::nullopt;
  }
  // Checked after the switch, so a blank user or system text also yields none.
  if (!hasNarrativePayloadContent(p)) return std::nullopt;
  return p;
}

// ---------------------------------------------------------------------------
// Tools

std::string canonicalToolName(const session::Event& event, const session::ProtocolUpdate* update) {
  // Four sources are tried and the first non-empty one wins: the runtime tool metadata, the view's
  // trimmed name, the first word of the update title, then the update kind. For example, "  READ
  // /etc/hosts " gives "READ".
  if (std::string name = EventMetaString(event.Meta.Get(), {"nuvrel", "runtime", "tool", "name"});
      !name.empty()) {
    return name;
  }
  if (const session::ProtocolToolCall* view = ToolCallViewOf(event)) {
    if (std::string name = TrimSpace(view->Name); !name.empty()) return name;
  }
  // Without an update, only the metadata and the view can name the tool.
  if (update == nullptr) return "";
  if (auto words = base::Fields(update->Title); !words.empty()) return words.front();
  return TrimSpace(update->Kind);
}

std::string canonicalToolKind(const session::Event& event, const session::ProtocolUpdate* update) {
  // An update wins even when its kind is blank; the view is read only when there is no update.
  // Title follows the same rule.
  if (update != nullptr) return TrimSpace(update->Kind);
  if (const session::ProtocolToolCall* view = ToolCallViewOf(event)) return TrimSpace(view->Kind);
  return "";
}

std::string canonicalToolTitle(const session::Event& event, const session::ProtocolUpdate* update) {
  if (update != nullptr) return TrimSpace(update->Title);
  if (const session::ProtocolToolCall* view = ToolCallViewOf(event)) return TrimSpace(view->Title);
  return "";
}

JSONMap canonicalToolRawInput(const session::Event& event, const session::ProtocolUpdate* update) {
  // Tried in order: the update's raw input, the view's, then the arguments of a matching tool call
  // in the message. Empty objects are skipped at each step.
  if (update != nullptr && HasEntries(update->RawInput)) return update->RawInput;
  const session::ProtocolToolCall* view = ToolCallViewOf(event);
  if (view != nullptr && HasEntries(view->RawInput)) return view->RawInput;
  return toolUseRawInputFromMessage(event, update);
}

JSONMap canonicalToolRawOutput(const session::Event& event, const session::ProtocolUpdate* update) {
  // Unlike input, output has no message fall-back, so it is empty when neither source has entries.
  if (update != nullptr && HasEntries(update->RawOutput)) return update->RawOutput;
  const session::ProtocolToolCall* view = ToolCallViewOf(event);
  if (view != nullptr && HasEntries(view->RawOutput)) return view->RawOutput;
  return JSONMap();
}

JSONMap toolUseRawInputFromMessage(const session::Event& event,
                                   const session::ProtocolUpdate* update) {
  if (!event.Message) return JSONMap();
  std::string want_id;
  std::string want_name;
  // The update sets the wanted id and name first, and the view fills any blanks. A blank wanted
  // value matches every call.
  if (update != nullptr) {
    want_id = TrimSpace(update->ToolCallID);
    want_name = canonicalToolName(event, update);
  }
  if (const session::ProtocolToolCall* view = ToolCallViewOf(event)) {
    if (want_id.empty()) want_id = TrimSpace(view->ID);
    if (want_name.empty()) want_name = TrimSpace(view->Name);
  }
  for (const sdk::model::ToolCall& call : event.Message->ToolCalls()) {
    // The id must match exactly after trimming, while the name is compared ignoring case, so
    // "Bash" matches a wanted "BASH".
    if (!want_id.empty() && TrimSpace(call.ID) != want_id) continue;
    if (!want_name.empty() && !base::EqualFold(TrimSpace(call.Name), want_name)) continue;
    JSONMap input = rawInputFromJSONString(call.Args);
    // A matching call whose arguments are not a JSON object is skipped and the search goes on. In
    // the test, "not json" passes over to the next "c1".
    if (HasEntries(input)) return input;
  }
  return JSONMap();
}

JSONMap rawInputFromJSONString(std::string_view text) {
  // Blank, unparsable or non-object text such as "[1]" or "null" gives an empty map. Entries are
  // not required, so " {} " still yields {}.
  const std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return JSONMap();
  auto parsed = base::Parse(trimmed);
  if (!parsed || !parsed->is_object()) return JSONMap();
  return std::move(*parsed);
}

ToolStatus canonicalToolCallStatus(std::string_view status) {
  const std::string trimmed = TrimSpace(status);
  // Matched after trimming and lower-casing. Empty maps to started, and unknown words come back
  // trimmed with their case kept, so " Done " becomes "Done".
  const std::string s = base::ToLower(trimmed);
  if (s.empty() || s == "pending" || s == "started") return kToolStarted;
  if (s == "running" || s == "in_progress") return kToolRunning;
  if (s == "completed") return kToolCompleted;
  if (s == "error" || s == "failed") return kToolFailed;
  if (s == "canceled" || s == "cancelled") return kToolCancelled;
  if (s == "interrupted") return kToolInterrupted;
  if (s == "waiting_approval") return kToolWaitingApproval;
  return trimmed;
}

ToolStatus canonicalToolResultStatus(std::string_view status, bool error) {
  // A blank result status is completed unless the error flag is set. Otherwise the call mapping
  // applies, so a result with "pending" is "started".
  if (TrimSpace(status).empty()) return error ? kToolFailed : kToolCompleted;
  return canonicalToolCallStatus(status);
}

LifecycleStatus canonicalLifecycleStatus(std::string_view status) {
  const std::string trimmed = TrimSpace(status);
  // Known words are returned lower-cased, so " Waiting_Approval " becomes "waiting_approval".
  // Others are only trimmed: " Paused " stays "Paused".
  const std::string s = base::ToLower(trimmed);
  for (const char* known : {kLifecycleRunning, kLifecycleCompleted, kLifecycleFailed,
                            kLifecycleInterrupted, kLifecycleWaitingApproval}) {
    if (s == known) return s;
  }
  return trimmed;
}

std::optional<ToolCallPayload> canonicalToolCallPayload(const session::Event& event) {
  // Only tool_call events qualify. The status comes from the update alone, so a call held only in
  // a view reads "started".
  if (session::EventTypeOf(event) != session::kEventTypeToolCall) return std::nullopt;
  const session::ProtocolUpdate* update = UpdateOf(event);
  ToolFields f = ToolFieldsOf(event);
  JSONMap raw_input = canonicalToolRawInput(event, update);
  // An event with no id, no name and no raw input gives no payload, but it still gets its
  // envelope.
  if (f.call_id.empty() && f.tool_name.empty() && raw_input.IsAbsent()) return std::nullopt;
  return ToolCallPayload{
      .CallID = std::move(f.call_id),
      .ToolName = std::move(f.tool_name),
      .ToolKind = canonicalToolKind(event, update),
      .ToolTitle = canonicalToolTitle(event, update),
      .RawInput = std::move(raw_input),
      .Status = canonicalToolCallStatus(f.status_text),
      .Actor = TrimSpace(event.Actor.ID),
      .Scope = scopeFromSessionEvent(event),
      .ParticipantID = ScopeParticipantID(event),
  };
}

std::optional<ToolResultPayload> canonicalToolResultPayload(const session::Event& event) {
  if (session::EventTypeOf(event) != session::kEventTypeToolResult) return std::nullopt;
  const session::ProtocolUpdate* update = UpdateOf(event);
  ToolFields f = ToolFieldsOf(event);
  JSONMap raw_output = canonicalToolRawOutput(event, update);
  if (f.call_id.empty() && f.tool_name.empty() && raw_output.IsAbsent()) return std::nullopt;
  // Compared ignoring case on the trimmed status, so "FAILED" and "Error" both set the flag, and a
  // blank status never does.
  const bool error =
      base::EqualFold(f.status_text, "error") || base::EqualFold(f.status_text, "failed");
  return ToolResultPayload{
      .CallID = std::move(f.call_id),
      .ToolName = std::move(f.tool_name),
      .ToolKind = canonicalToolKind(event, update),
      .ToolTitle = canonicalToolTitle(event, update),
      .RawInput = canonicalToolRawInput(event, update),
      .RawOutput = std::move(raw_output),
      .Status = canonicalToolResultStatus(f.status_text, error),
      .Error = error,
      .Actor = TrimSpace(event.Actor.ID),
      .Scope = scopeFromSessionEvent(event),
      .ParticipantID = ScopeParticipantID(event),
  };
}

// ---------------------------------------------------------------------------
// Plan, participant, lifecycle

std::optional<PlanPayload> canonicalPlanPayload(const session::Event& event) {
  if (!event.Protocol) return std::nullopt;
  const std::vector<session::ProtocolPlanEntry>* entries = nullptr;
  // Non-empty update entries win. An update with no entries falls through to the protocol's plan.
  if (const session::ProtocolUpdate* update = UpdateOf(event); update && !update->Entries.empty()) {
    entries = &update->Entries;
  } else if (event.Protocol->Plan) {
    entries = &event.Protocol->Plan->Entries;
  }
  if (entries == nullptr) return std::nullopt;
  PlanPayload plan;
  for (const session::ProtocolPlanEntry& entry : *entries) {
    PlanEntryPayload p{.Content = TrimSpace(entry.Content),
                       .Status = TrimSpace(entry.Status),
                       .Priority = TrimSpace(entry.Priority)};
    // Entries whose three trimmed fields are all blank are dropped. If none remain, there is no
    // payload.
    if (p.Content.empty() && p.Status.empty() && p.Priority.empty()) continue;
    plan.Entries.push_back(std::move(p));
  }
  if (plan.Entries.empty()) return std::nullopt;
  return plan;
}

std::optional<ParticipantPayload> canonicalParticipantPayload(const session::Event& event) {
  if (!event.Protocol || !event.Protocol->Participant) return std::nullopt;
  const std::string action = TrimSpace(event.Protocol->Participant->Action);
  const std::string participant_id = ScopeParticipantID(event);
  // Either a non-blank action or a participant id is enough. The action is then lower-cased, so "
  // Attached " becomes "attached".
  if (action.empty() && participant_id.empty()) return std::nullopt;
  ParticipantPayload p;
  p.ParticipantID = participant_id;
  p.Action = base::ToLower(action);
  p.Actor = TrimSpace(event.Actor.ID);
  p.Scope = scopeFromSessionEvent(event);
  // Without a scope these fields stay empty. ParentTurnID is the scope's own turn id.
  if (event.Scope) {
    p.ParticipantKind = TrimSpace(event.Scope->Participant.Kind);
    p.Role = TrimSpace(event.Scope->Participant.Role);
    p.DelegationID = TrimSpace(event.Scope->Participant.DelegationID);
    p.ParentTurnID = TrimSpace(event.Scope->TurnID);
    p.SessionID = TrimSpace(event.Scope->ACP.SessionID);
  }
  return p;
}

std::optional<LifecyclePayload> canonicalLifecyclePayload(const session::Event& event) {
  if (!event.Lifecycle) return std::nullopt;
  const std::string status = TrimSpace(event.Lifecycle->Status);
  const std::string reason = TrimSpace(event.Lifecycle->Reason);
  // A lifecycle whose status and reason are both blank gives none. Otherwise the status is
  // normalized and the reason is trimmed.
  if (status.empty() && reason.empty()) return std::nullopt;
  return LifecyclePayload{
      .Status = canonicalLifecycleStatus(status),
      .Reason = reason,
      .Actor = TrimSpace(event.Actor.ID),
      .Scope = scopeFromSessionEvent(event),
      .ParticipantID = ScopeParticipantID(event),
  };
}

}  // namespace nuvrel::gateway::core
