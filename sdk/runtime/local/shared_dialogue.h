#pragma once
// The shared dialogue of a session: the user and assistant exchanges of its
// log that every controller and participant shares, numbered from 1 among
// the stored events that are canonical history. A checkpoint is such a
// position (0: nothing seen yet); an external agent is sent only what lies
// past its checkpoint, or from the latest compaction marker on when its
// checkpoint lies before that marker. This file holds the pure parts: the
// positions, the delta since a checkpoint and the context texts built from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/time.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::runtime::local {

// The values of the kernel's own controller binding.
inline constexpr char kKernelControllerID[] = "sdk-kernel";
inline constexpr char kKernelAgentName[] = "local";
inline constexpr char kKernelLabel[] = "SDK Kernel";

// One line of a delta: the event's position, who spoke and what was said.
struct sharedDialogueEntry {
  std::int64_t Seq = 0;
  std::string Role{};
  std::string Text{};

  friend bool operator==(const sharedDialogueEntry&, const sharedDialogueEntry&) = default;
};

struct sharedDialogueDelta {
  std::int64_t Checkpoint = 0;
  std::vector<sharedDialogueEntry> Entries{};
};

// The session's shared-dialogue delta event at position `pos`, given the
// compaction marker's position (0: none): the marker itself, or a canonical
// user or assistant event.
bool isSharedDialogueDeltaEvent(const session::Event& event, std::int64_t compact_pos,
                                std::int64_t pos);
// "compact" for a compaction marker; else the type, followed by the actor's
// name in parentheses when it has one that differs from the type.
std::string sharedDialogueRole(const session::Event& event);
// The display text, trimmed.
std::string sharedDialogueText(const session::Event& event);

// The last position any agent can have seen, not counting the events of
// `exclude_turn` (blank: none); `events` as the store lists them.
std::int64_t sharedDialogueCheckpointExcludingTurn(const std::vector<session::SharedEvent>& events,
                                                   std::string_view exclude_turn);
// What lies past `since`: the compaction marker first whenever `since` lies
// before it, then the user and assistant events with text, leaving out
// `exclude_turn`; with the checkpoint of the same events.
sharedDialogueDelta sharedDialogueDeltaFromEventsExcludingTurn(
    const std::vector<session::SharedEvent>& events, std::int64_t since,
    std::string_view exclude_turn);

// Appends the block every context text ends with; each of its lines starts
// with a line feed.
void appendSharedDialogueDelta(std::string& out, const sharedDialogueDelta& delta);

// The text a new controller gets before its first prompt.
std::string controllerHandoffContextText(const session::Session& session,
                                         const session::ControllerBinding& previous,
                                         const sharedDialogueDelta& delta);
// The text a side agent gets before a request, trimmed: the heading, the
// session's id and workspace and the target's name (each line only when not
// blank), then the shared-dialogue block.
std::string sideAgentContextText(const session::Session& session, std::string_view target,
                                 const sharedDialogueDelta& delta);
// The side-agent text for a participant, named by its label, agent or id.
std::string participantPromptContextText(const session::Session& session,
                                         const session::ParticipantBinding& participant,
                                         const sharedDialogueDelta& delta);

// ---------------------------------------------------------------------------
// Controller bindings

// A copy of the first participant whose trimmed id equals the trimmed id.
std::optional<session::ParticipantBinding> participantBinding(std::string_view id,
                                                              const session::Session& session);
// Whether the agent name (blank: never) names the binding's agent, label or
// controller id, ignoring case.
bool sameControllerAgent(std::string_view agent, const session::ControllerBinding& binding);
// The canonical event that records a handoff from `previous` to `next`.
session::Event handoffEvent(std::string_view reason, base::Time at,
                            const session::ControllerBinding& previous,
                            const session::ControllerBinding& next);

}  // namespace nuvrel::sdk::runtime::local
