#pragma once
// The records of side ACP participants that the runtime stores: the
// lifecycle events of attaching and detaching, and the user's words to a
// participant.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/time.h"
#include "sdk/model/message.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::runtime::local {

// How the participant is addressed: the first non-blank of its label, agent
// name and id, trimmed.
std::string participantBindingLabel(const session::ParticipantBinding& binding);

// The canonical "participant" event of `action` ("attached", "detached").
session::Event participantLifecycleEvent(std::string_view action, base::Time at,
                                         const session::Session& session,
                                         const session::ParticipantBinding& binding);

// The user's prompt to the participant as a canonical user event of the
// turn; none for blank input without content parts. A blank source is
// "acp_participant".
std::optional<session::Event> participantPromptUserEvent(
    std::string_view turn_id, std::string_view source, std::string_view input,
    const std::vector<model::ContentPart>& parts, const session::Session& session,
    const session::ParticipantBinding& binding, base::Time at);

}  // namespace nuvrel::sdk::runtime::local
