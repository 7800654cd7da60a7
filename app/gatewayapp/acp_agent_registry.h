#pragma once
// The external ACP agents a user can register by name: four built-in rows
// (two installable locally with npm), the lists shown by the terminal UI,
// and the install step. Registration itself is a Stack operation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "sdk/plugin/plugin.h"

namespace nuvrel::app::gatewayapp {

struct ACPAgentInfo {
  std::string Name{};
  std::string Description{};
  // The program and its arguments joined by single spaces, as they will be
  // started; environment entries are shown by name only ("env KEY=…").
  std::string Command{};

  friend bool operator==(const ACPAgentInfo&, const ACPAgentInfo&) = default;
};

struct ACPAgentAddOption {
  std::string Value{};    // the name to register
  std::string Display{};  // the picker's label
  std::string Detail{};   // a command line or a description

  friend bool operator==(const ACPAgentAddOption&, const ACPAgentAddOption&) = default;
};

struct RegisterBuiltinACPAgentOptions {
  bool Install = false;  // install with npm before registering
};

// The payload of a failed npm install; the error's text is
// "gatewayapp: install ACP agent %q: <cause>", then npm's output on the
// following lines.
struct ACPAgentInstallError : base::ErrorPayload {
  std::string Agent{};
  std::vector<std::string> Command{};
  std::string Output{};
  std::optional<base::Error> Err{};

  std::string Error() const;
  std::string CommandString() const;
};

// Builds the error that carries `payload` and wraps its cause.
base::Error NewACPAgentInstallError(ACPAgentInstallError payload);
base::Error NewACPAgentInstallError(std::string agent, std::vector<std::string> command,
                                    std::string output, base::Error cause);

// The four built-in agents, fresh, in table order.
std::vector<sdk::plugin::AgentConfig> builtInACPAgents();
sdk::plugin::AgentConfig npxACPAgentConfig(std::string_view name, std::string_view description,
                                           std::string_view package);

struct ACPAdapterPackage {
  std::string Package{};
  std::string Program{};
};
// The npm package that installs `name` locally (trimmed, any case), if any.
std::optional<ACPAdapterPackage> builtinACPAdapterPackageFor(std::string_view name);

// One of the slash commands a registered agent's name must not shadow.
bool reservedSlashCommandName(std::string_view name);

std::string managedACPAgentRoot(std::string_view store_dir);
std::string managedACPAgentBinPath(std::string_view root, std::string_view program);
// npm's words for installing `package` under `root`.
std::vector<std::string> builtinACPAgentInstallWords(std::string_view root,
                                                     std::string_view package);

// The first built-in row named `name` (trimmed, any case).
std::optional<sdk::plugin::AgentConfig> lookupBuiltInACPAgent(std::string_view name);

// How `agent` will be started, for display: command and arguments joined by
// spaces, preceded by "env KEY=… " per environment entry, never a value.
std::string acpAgentCommandLine(const sdk::plugin::AgentConfig& agent);

// The process environment without credentials: NUVREL_API_TOKEN, every
// `*_API_KEY` variable, and the named `token_envs`.
std::vector<std::pair<std::string, std::string>> environWithoutCredentials(
    const std::vector<std::string>& token_envs);

std::vector<ACPAgentInfo> ListBuiltinACPAgents();
std::vector<ACPAgentAddOption> ListBuiltinACPAgentAddOptions();
std::vector<ACPAgentAddOption> ListInstallableACPAgentOptions(std::string_view store_dir);

}  // namespace nuvrel::app::gatewayapp
