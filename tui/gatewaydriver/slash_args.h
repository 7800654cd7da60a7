#pragma once
// The fixed argument rows of slash commands and the rows an external
// controller answers for /model while it controls the session.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/controller/controller.h"
#include "tui/driver/driver.h"
#include "tui/gatewaydriver/driver_stack.h"

namespace nuvrel::tui::gatewaydriver {

// The fixed sub-command rows of `command` (lower-cased and trimmed); none
// for a command without any. The /sandbox rows are the backends of the
// system the program runs on.
std::vector<driver::SlashArgCandidate> defaultSlashArgCandidates(std::string_view command);

// The effort choices of `model` (matched without case), else the general ones.
std::vector<sdk::controller::ControllerConfigChoice> acpControllerEffortsForModel(
    std::string_view model, const sdk::controller::ControllerStatus& status);

// The rows of /model commands while an external controller is active, and
// whether the command was one of them. `query` is lower-cased and trimmed.
std::pair<std::vector<driver::SlashArgCandidate>, bool> completeACPControllerSlashArg(
    std::string_view command, std::string_view query, int limit,
    const sdk::controller::ControllerStatus& status);

// "reasoning level", "reasoning disabled" for none, else "reasoning option".
std::string modelReasoningLevelDetail(std::string_view level);

// Agent rows for a query (lower-cased and trimmed) that begins a name,
// value or description; at most `limit` rows. Configured agents, the
// built-in ones that can be added, and the adapters that can be installed.
std::vector<driver::SlashArgCandidate> completeAgentCatalog(const DriverStack& stack,
                                                            std::string_view query, int limit);
std::vector<driver::SlashArgCandidate> completeBuiltInAgentCatalog(const DriverStack& stack,
                                                                   std::string_view query,
                                                                   int limit);
std::vector<driver::SlashArgCandidate> completeInstallableBuiltInAgentCatalog(
    const DriverStack& stack, std::string_view query, int limit);
// "local" (for a query that begins "local" or "kernel"), then the
// configured agents.
std::vector<driver::SlashArgCandidate> completeAgentHandoffTargets(const DriverStack& stack,
                                                                   std::string_view query,
                                                                   int limit);

}  // namespace nuvrel::tui::gatewaydriver
