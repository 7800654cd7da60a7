#pragma once
// A delegated child agent's session updates as events of the parent's
// session: its narrative, reasoning, tool activity and plan, marked as coming
// from a delegated participant, so the task runtime can carry them to the
// parent and its surfaces.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/client/updates.h"
#include "acp/schema/update.h"
#include "base/time/time.h"
#include "sdk/delegation/delegation.h"
#include "sdk/session/protocol.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::subagent::acp {

// Who the child is: its anchor, and the task id of the run driving it.
struct ChildIdentity {
  delegation::Anchor Anchor{};
  std::string TaskID{};
};

// The event for one update, or none for the kinds that give none (user
// chunks, commands, modes, an empty chunk, ...). `time` zero is now; a
// `text` replaces the text the update itself would give (the runner passes
// only the new part of an agent message).
std::optional<session::Event> ACPUpdateEvent(const ChildIdentity& child,
                                             std::string_view envelope_session_id,
                                             const ::nuvrel::acp::client::Update& update,
                                             base::Time time,
                                             const std::optional<std::string>& text = std::nullopt);

// A tool status as an event type: a finished call ("completed", "failed",
// "cancelled" or "canceled", any case and blanks) is "tool_result", anything
// else "tool_call".
std::string ToolEventType(std::string_view status);
// Plan entries as the session keeps them: every text trimmed, priority kept.
std::vector<session::ProtocolPlanEntry> PlanEntries(
    const std::vector<::nuvrel::acp::schema::PlanEntry>& entries);

}  // namespace nuvrel::sdk::subagent::acp
