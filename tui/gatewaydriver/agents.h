#pragma once
// What the external-agent operations build on: the registered agents as
// the driver lists and resolves them, the handles of side agents, and the
// rows built from what an external controller reports about itself.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "sdk/controller/controller.h"
#include "sdk/session/session.h"
#include "tui/driver/driver.h"
#include "tui/gatewaydriver/driver_stack.h"

namespace nuvrel::tui::gatewaydriver {

// The handles side agents get first, in this order.
inline constexpr std::string_view kSideAgentHandles[] = {
    "jeff", "kivo", "amy",  "mike", "luna", "leo",  "emma",   "zoe",  "liam",
    "maya", "nora", "jack", "iris", "kate", "alex", "ella",   "owen", "ruby",
    "evan", "noah", "mia",  "lucy", "jude", "cole", "claire",
};

// The stack's registered agents, names and descriptions trimmed; all of
// them for a limit below 1.
std::vector<driver::AgentCandidate> agentCatalog(const DriverStack& stack, int limit);

// The registered agent `typed` names: trimmed and lower-cased, an exact
// name first, else the one name it begins. Errors quote the lower-cased text.
base::Result<std::string> resolveAgentName(const DriverStack& stack, std::string_view typed);

// A free handle: the first free name of kSideAgentHandles, then the agent's
// lower-cased name ("agent" when blank), then that name with 2, 3, ... up to
// 1000; the bare name again when even those are taken.
std::string allocateSideAgentHandle(const std::set<std::string>& used, std::string_view agent);

// The id of the last side participant of `agent` with `label` (any label
// when blank) in `session`.
base::Result<std::string> sideAgentParticipantID(std::string_view agent, std::string_view label,
                                                 const sdk::session::Session& session);

// The controller's command names: without one leading "/", lower-cased, cut
// to their first word, blank ones and repeats dropped.
std::vector<std::string> controllerCommandNames(
    const std::vector<sdk::controller::ControllerCommand>& commands);

// Rows of the controller's choices whose value, name or description begins
// with `query` (trimmed and lower-cased by the caller); the description
// falls back to `fallback_detail`. Choices without a value are passed over;
// all rows for a limit below 1. Shown texts are made safe, values stay exact.
std::vector<driver::SlashArgCandidate> controllerChoicesToSlashCandidates(
    const std::vector<sdk::controller::ControllerConfigChoice>& choices,
    std::string_view fallback_detail, std::string_view query, int limit);

}  // namespace nuvrel::tui::gatewaydriver
