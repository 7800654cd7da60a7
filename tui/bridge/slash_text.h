#pragma once
// The pure text work of the slash commands: splitting a line, reading the
// arguments of /agent add and /connect, and the /status and /agent reports.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/driver/driver.h"

namespace nuvrel::tui::tuiapp {

// (first word, rest), both trimmed; only a space separates them.
std::pair<std::string, std::string> splitFirst(std::string_view text);

struct agentAddArgs {
  std::string Name{};
  bool Install = false;
  bool WellFormed = true;

  friend bool operator==(const agentAddArgs&, const agentAddArgs&) = default;
};
// One agent name and "-i"/"--install" in any case, in any order.
agentAddArgs parseAgentAddArgs(std::string_view args);

// The variable a key word names: "env:NAME" (any case) or "$NAME".
std::optional<std::string> connectTokenVariable(std::string_view key);
// A decimal integer with an optional sign; 0 for "-" or anything else.
std::int64_t parseConnectInt(std::string_view word);
// "high, Low,,x" -> high, low, x; "-" or blank -> none.
std::vector<std::string> parseReasoningLevels(std::string_view text);
// provider model [base-url|-] [timeout|-] [key|env:NAME|$NAME|-] [context|-]
// [max-output|-] [levels|-]; four words with a non-number last name the
// key's variable instead of a timeout. A variable that is no valid name is
// refused, with an error that does not repeat it (it is likely a key).
base::Result<driver::ConnectConfig> parseConnectArgs(std::string_view args);
// The fourth word of a four-word /connect: a timeout, "-", or the key's
// variable; anything else is refused (and must not be shown).
bool connectShortFormWordIsSafe(std::string_view word);

// The text trimmed, "-" when that is empty.
std::string orDash(std::string_view v);
// "openai/gpt-4o" -> "openai" and "gpt-4o"; empty without a "/".
std::string deriveProviderFromAlias(std::string_view alias);
std::string deriveModelNameFromAlias(std::string_view alias);

std::string formatStatusSnapshot(const driver::StatusSnapshot& status);
// "input %d, cached %d, output %d, total %d"; empty when nothing was used.
std::string formatSessionTokenUsageStatus(const driver::StatusSnapshot& status);

std::string formatAgentList(const std::vector<driver::AgentCandidate>& agents,
                            const driver::AgentStatusSnapshot& status);
std::string formatAgentStatusSnapshot(const driver::AgentStatusSnapshot& status);
std::string formatAgentControllerModel(const driver::AgentStatusSnapshot& status);
// "/<agent>" unless an external controller has a one-word name.
std::string agentPromptCommand(const driver::AgentStatusSnapshot& status);

// A delegated "self" helper is the controller's own child, not one to list.
bool isSelfDelegatedAgentParticipant(std::string_view id, std::string_view label,
                                     std::string_view agentName, std::string_view kind,
                                     std::string_view role, std::string_view sessionID);
std::vector<driver::AgentParticipantSnapshot> displayableAgentParticipants(
    const std::vector<driver::AgentParticipantSnapshot>& participants);

}  // namespace nuvrel::tui::tuiapp
