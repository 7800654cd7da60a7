#pragma once
// Which submitted lines the terminal UI runs itself, the names it offers as
// commands, and the texts its commands show: the context figure of the
// status line, the guidance for known back-end errors, the mode hint.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "tui/driver/driver.h"
#include "tui/program/app_messages.h"
#include "tui/program/program_sender.h"

namespace nuvrel::tui::tuiapp {

// The agent status, and whether an external ACP controller holds the session.
std::pair<driver::AgentStatusSnapshot, bool> activeACPAgentStatus(const base::Context& ctx,
                                                                  driver::Driver* d);
// One of the commands that still run here while an external controller
// holds the session.
bool isCoreLocalSlashCommand(std::string_view name);
bool isRegisteredAgentCommandWithContext(const base::Context& ctx, driver::Driver* d,
                                         std::string_view name);
// A command of the UI that has a back end here; every other line is a
// prompt for the model.
bool isDispatchableSlashCommandWithContext(const base::Context& ctx, driver::Driver* d,
                                           std::string_view line);
// Runs a line the test above accepted.
TaskResultMsg dispatchSlashCommandWithContext(const base::Context& ctx,
                                              const std::shared_ptr<driver::Driver>& d,
                                              ProgramSender* sender, std::string_view line);

// The base names (DefaultCommands when empty) with the registered agents'
// names appended, or the controller's list while one holds the session.
std::vector<std::string> appendAgentSlashCommandsWithContext(const base::Context& ctx,
                                                             driver::Driver* d,
                                                             std::vector<std::string> base);
// The same with the agent status already read (none when it failed).
std::vector<std::string> appendAgentSlashCommandsForStatus(
    const base::Context& ctx, driver::Driver* d, std::vector<std::string> base,
    const base::Result<driver::AgentStatusSnapshot>& status);
std::vector<std::string> acpSlashCommands(const driver::AgentStatusSnapshot& status);

// "12.3k/200k(6%)"; empty for a window of 0 or less.
std::string formatContextUsageStatus(std::int64_t used, std::int64_t window);
// "999", "1k", "1.1k", "1500k".
std::string formatCompactTokenCount(std::int64_t count);

// Guidance for a known error text, prefixed with `label`; anything else is
// wrapped as "label: error". None for no error.
std::optional<base::Error> friendlyCommandError(std::string_view label,
                                                const std::optional<base::Error>& err);
// The hint shown after the approval mode changed.
std::string modeToggleHint(const driver::StatusSnapshot& status);

}  // namespace nuvrel::tui::tuiapp
