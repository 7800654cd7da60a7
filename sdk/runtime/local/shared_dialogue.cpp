/*
 * Numbers the canonical-history events of a session log from 1, finds the latest compaction
 * marker, and from these builds the shared-dialogue checkpoint and delta an external agent
 * receives, then renders them into the controller-handoff and side-agent context texts. Each
 * public call recomputes the positions and the marker from the event list it is given. As a
 * result, the checkpoint and the entries of one delta always refer to the same numbering. The
 * checkpoint scan and the delta scan share isSharedDialogueDeltaEvent and inExcludedTurn. The
 * remaining helpers turn controller and participant bindings into JSON, lookups and the canonical
 * handoff event.
 */
#include "sdk/runtime/local/shared_dialogue.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/session/protocol.h"

namespace nuvrel::sdk::runtime::local {

namespace {

using base::Json;
using base::TrimSpace;

// A marker is recognised either by its type or by a "compact" key in an object meta; the test
// builds one as a "system" event carrying only the meta key.
bool isCompactionMarker(const session::Event& event) {
  if (event.Type == session::kEventTypeCompact) return true;
  const Json& meta = event.Meta.Get();
  return meta.is_object() && meta.contains("compact");
}

// A blank exclude_turn excludes nothing, and events without a scope are never excluded; both sides
// are trimmed, so a turn of " t9 " matches "t9".
bool inExcludedTurn(const session::Event& event, std::string_view exclude_turn) {
  const std::string turn = TrimSpace(exclude_turn);
  return !turn.empty() && event.Scope && TrimSpace(event.Scope->TurnID) == turn;
}

// The events that take a position: canonical history, in stored order, so
// that positions[i] is position i + 1.
std::vector<const session::Event*> positioned(const std::vector<session::SharedEvent>& events) {
  std::vector<const session::Event*> out;
  out.reserve(events.size());
  for (const session::SharedEvent& event : events) {
    if (session::IsCanonicalHistoryEvent(event.get())) out.push_back(event.get());
  }
  return out;
}

// Scans from the end, so only the latest marker counts; it returns its 1-based position, or 0 when
// the log has none.
std::int64_t compactionMarkerPosition(const std::vector<const session::Event*>& events) {
  for (std::size_t i = events.size(); i > 0; --i) {
    if (isCompactionMarker(*events[i - 1])) return static_cast<std::int64_t>(i);
  }
  return 0;
}

// Walks back from the newest event and returns the first delta event outside the excluded turn.
// Text is not checked, so a blank user event still moves the checkpoint. With a marker at 5,
// nothing at 4 or below is ever returned: with no later delta event the result is 5, the marker
// itself.
std::int64_t checkpointOf(const std::vector<const session::Event*>& events,
                          std::int64_t compact_pos, std::string_view exclude_turn) {
  for (std::size_t i = events.size(); i > 0; --i) {
    const auto pos = static_cast<std::int64_t>(i);
    // The marker's own position is still examined; only events strictly before it stop the scan.
    if (compact_pos > 0 && pos < compact_pos) break;
    const session::Event& event = *events[i - 1];
    if (!inExcludedTurn(event, exclude_turn) &&
        isSharedDialogueDeltaEvent(event, compact_pos, pos)) {
      return pos;
    }
  }
  return 0;
}

// Kind is copied as is while the other string fields are trimmed; unset fields still appear as
// empty strings or 0.
base::Json bindingObject(const session::ControllerBinding& binding) {
  Json out = Json::object();
  out["kind"] = binding.Kind;
  out["id"] = TrimSpace(binding.ControllerID);
  out["agent"] = TrimSpace(binding.AgentName);
  out["remote_session_id"] = TrimSpace(binding.RemoteSessionID);
  out["context_sync_seq"] = binding.ContextSyncSeq;
  return out;
}

// The first of the values that is not blank after trimming, trimmed.
std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view value : values) {
    std::string trimmed = TrimSpace(value);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

}  // namespace

// A marker counts here only when it is the latest one (pos equals compact_pos); older markers are
// left to IsSharedDialogueEvent.
bool isSharedDialogueDeltaEvent(const session::Event& event, std::int64_t compact_pos,
                                std::int64_t pos) {
  if (!session::IsCanonicalHistoryEvent(event)) return false;
  if (compact_pos > 0 && pos == compact_pos && isCompactionMarker(event)) return true;
  return session::IsSharedDialogueEvent(event);
}

// The actor's name falls back to its id; a name equal to the type ignoring case adds nothing, so
// "Assistant" on an assistant event stays "assistant", while " reviewer " gives "assistant
// (reviewer)".
std::string sharedDialogueRole(const session::Event& event) {
  if (isCompactionMarker(event)) return session::kEventTypeCompact;
  std::string role = TrimSpace(session::EventTypeOf(event));
  const std::string name = firstNonBlank({event.Actor.Name, event.Actor.ID});
  if (!name.empty() && !base::EqualFold(name, role)) role += " (" + name + ")";
  return role;
}

std::string sharedDialogueText(const session::Event& event) {
  return TrimSpace(session::EventText(event));
}

// Uses the same positions and marker as the delta function, so the result matches the Checkpoint
// of a delta built from the same events and turn.
std::int64_t sharedDialogueCheckpointExcludingTurn(const std::vector<session::SharedEvent>& events,
                                                   std::string_view exclude_turn) {
  const auto list = positioned(events);
  return checkpointOf(list, compactionMarkerPosition(list), exclude_turn);
}

// start is a 0-based index equal to the last position already seen. With four events, a marker at
// 5, a user event at 6 and since 2, start becomes 4, so the output lists the marker (5) and then
// position 6.
sharedDialogueDelta sharedDialogueDeltaFromEventsExcludingTurn(
    const std::vector<session::SharedEvent>& events, std::int64_t since,
    std::string_view exclude_turn) {
  const auto list = positioned(events);
  const std::int64_t compact_pos = compactionMarkerPosition(list);
  // A negative since reads from the start, as 0 does.
  std::int64_t start = std::max<std::int64_t>(since, 0);
  // A checkpoint before the marker still gets the marker: what it stands
  // for replaced everything before it.
  if (compact_pos > start) start = compact_pos - 1;
  // The checkpoint covers every delta event, not just the listed ones, so it is unaffected by
  // since.
  sharedDialogueDelta out{.Checkpoint = checkpointOf(list, compact_pos, exclude_turn)};
  for (std::size_t i = static_cast<std::size_t>(start); i < list.size(); ++i) {
    const auto pos = static_cast<std::int64_t>(i) + 1;
    const session::Event& event = *list[i];
    if (inExcludedTurn(event, exclude_turn) ||
        !isSharedDialogueDeltaEvent(event, compact_pos, pos)) {
      continue;
    }
    std::string text = sharedDialogueText(event);
    // Blank text is not listed but still counts toward the checkpoint.
    if (text.empty()) continue;
    out.Entries.push_back({.Seq = pos, .Role = sharedDialogueRole(event), .Text = std::move(text)});
  }
  return out;
}

// The checkpoint line is left out while nothing has been seen (0), and an empty delta still prints
// its header followed by "(none)".
void appendSharedDialogueDelta(std::string& out, const sharedDialogueDelta& delta) {
  if (delta.Checkpoint > 0)
    out += base::Sprintf("\nshared_ledger_checkpoint: %d", delta.Checkpoint);
  out += "\nshared_dialogue_delta:";
  if (delta.Entries.empty()) {
    out += "\n(none)";
    return;
  }
  for (const sharedDialogueEntry& entry : delta.Entries) {
    out += base::Sprintf("\n[%d] %s:\n%s", entry.Seq, entry.Role, entry.Text);
  }
}

// The session_id and workspace lines appear even when blank. The previous controller is named by
// the first non-blank of its agent name, label, id and kind. context_sync_seq repeats the delta's
// checkpoint.
std::string controllerHandoffContextText(const session::Session& session,
                                         const session::ControllerBinding& previous,
                                         const sharedDialogueDelta& delta) {
  std::vector<std::string> lines{
      "Nuvrel controller handoff context. Continue the existing Nuvrel session; do not treat "
      "this as a fresh conversation.",
      "session_id: " + TrimSpace(session.SessionID),
      "workspace: " + TrimSpace(session.CWD),
      "previous_controller: " +
          firstNonBlank({previous.AgentName, previous.Label, previous.ControllerID, previous.Kind}),
      base::Sprintf("context_sync_seq: %d", delta.Checkpoint),
  };
  // The heading is written whenever the session has participants, even if none of them passes the
  // filter below.
  if (!session.Participants.empty()) {
    lines.emplace_back("child_handles:");
    for (const session::ParticipantBinding& p : session.Participants) {
      const std::string label = TrimSpace(p.Label);
      // Only delegated sub-agents with a non-blank label are listed; a sidecar, an acp participant
      // or a blank label is skipped.
      if (p.Kind != "subagent" || p.Role != session::kParticipantDelegated || label.empty()) {
        continue;
      }
      std::string line = "- " + label;
      if (const std::string agent = TrimSpace(p.AgentName); !agent.empty()) {
        line += " agent=" + agent;
      }
      lines.push_back(std::move(line));
    }
  }
  std::string out = base::Join(lines, "\n");
  appendSharedDialogueDelta(out, delta);
  return out;
}

// The heading ends in a line feed and the delta block begins with one, which leaves an empty line
// before the block.
std::string sideAgentContextText(const session::Session& session, std::string_view target,
                                 const sharedDialogueDelta& delta) {
  std::string out =
      "Nuvrel shared public dialogue context. Use this as background for the current side-agent "
      "request; do not treat it as a fresh session.\n";
  if (const std::string id = TrimSpace(session.SessionID); !id.empty()) {
    out += "session_id: " + id + "\n";
  }
  if (const std::string cwd = TrimSpace(session.CWD); !cwd.empty()) {
    out += "workspace: " + cwd + "\n";
  }
  if (const std::string name = TrimSpace(target); !name.empty()) {
    out += "target_agent: " + name + "\n";
  }
  appendSharedDialogueDelta(out, delta);
  // The trim only strips the ends, since the heading starts with text and the block ends with an
  // entry or "(none)".
  return TrimSpace(out);
}

std::string participantPromptContextText(const session::Session& session,
                                         const session::ParticipantBinding& participant,
                                         const sharedDialogueDelta& delta) {
  // A blank label falls back to the agent name and then to the id; when all three are blank, the
  // target line is omitted.
  return sideAgentContextText(
      session, firstNonBlank({participant.Label, participant.AgentName, participant.ID}), delta);
}

std::optional<session::ParticipantBinding> participantBinding(std::string_view id,
                                                              const session::Session& session) {
  const std::string want = TrimSpace(id);
  for (const session::ParticipantBinding& p : session.Participants) {
    // Ids are compared after trimming but case-sensitively, and the first match is returned, so "
    // p1 " is found before a later "p1" and "P1" matches neither.
    if (TrimSpace(p.ID) == want) return session::CloneParticipantBinding(p);
  }
  return std::nullopt;
}

bool sameControllerAgent(std::string_view agent, const session::ControllerBinding& binding) {
  const std::string name = TrimSpace(agent);
  // A blank name would otherwise equal any blank field of the binding.
  if (name.empty()) return false;
  for (std::string_view candidate : {binding.AgentName, binding.Label, binding.ControllerID}) {
    if (base::EqualFold(name, TrimSpace(candidate))) return true;
  }
  return false;
}

// The event is attributed to the runtime and scoped to the incoming controller with its trimmed id
// and epoch. Its text names next by label, then by controller id, so a blank label gives "handoff
// to claude".
session::Event handoffEvent(std::string_view reason, base::Time at,
                            const session::ControllerBinding& previous,
                            const session::ControllerBinding& next) {
  Json meta = Json::object();
  meta["from"] = bindingObject(previous);
  meta["to"] = bindingObject(next);
  // The reason is only recorded when it is non-blank after trimming.
  if (const std::string why = TrimSpace(reason); !why.empty()) meta["reason"] = why;
  return session::Event{
      .Type = session::kEventTypeHandoff,
      .Visibility = session::kVisibilityCanonical,
      .Time = at,
      .Actor = {.Kind = "system", .Name = "runtime"},
      .Scope = session::EventScope{.Source = "handoff",
                                   .Controller = {.Kind = next.Kind,
                                                  .ID = TrimSpace(next.ControllerID),
                                                  .EpochID = TrimSpace(next.EpochID)}},
      .Protocol =
          session::EventProtocol{.Method = session::kMethodHandoff,
                                 .Handoff = session::ProtocolHandoff{.Phase = "activation"}},
      .Text = "handoff to " + firstNonBlank({next.Label, next.ControllerID}),
      .Meta = std::move(meta),
  };
}

}  // namespace nuvrel::sdk::runtime::local
