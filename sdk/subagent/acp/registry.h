#pragma once
// The external ACP agents we may start, by name: the launch configurations
// that the sub-agent runner and the controller manager look up. A blank name
// selects our own agent, registered as "self". Everything handed out is a
// fresh copy, so callers may change it freely.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "sdk/delegation/delegation.h"
#include "sdk/plugin/plugin.h"

namespace nuvrel::sdk::subagent::acp {

// The name a blank lookup stands for.
inline constexpr char kSelfAgent[] = "self";

class Registry {
 public:
  // Fails with the first configuration's validation error.
  static base::Result<std::shared_ptr<Registry>> New(
      const std::vector<plugin::AgentConfig>& agents);

  // Adds the agent, or replaces the one of the same (trimmed) name. Fails
  // with "sdk/subagent/acp: agent name is required" or "sdk/subagent/acp:
  // command is required for agent %q"; the registry is then unchanged.
  base::Status Register(const plugin::AgentConfig& agent);
  // Replaces the whole content at once; on a validation error nothing
  // changes. Later entries of a name replace earlier ones.
  base::Status Replace(const std::vector<plugin::AgentConfig>& agents);

  // The agent's name and description.
  base::Result<delegation::Agent> Get(const base::Context& ctx, std::string_view name) const;
  // Every agent's name and description, in no fixed order.
  std::vector<delegation::Agent> List(const base::Context& ctx) const;
  // A copy of the agent's configuration.
  base::Result<plugin::AgentConfig> Resolve(std::string_view name) const;

 private:
  friend base::Result<plugin::AgentConfig> Lookup(const Registry* registry, std::string_view name);
  Registry() = default;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, plugin::AgentConfig> agents_;
};

// Finds an agent by its exact name after trimming (a blank name is "self"):
// a copy of its configuration, "sdk/subagent/acp: agent %q not found", or
// "sdk/subagent/acp: registry is unavailable" without a registry.
base::Result<plugin::AgentConfig> Lookup(const Registry* registry, std::string_view name);

// The configuration as stored: name, description, command and directory
// trimmed; arguments and environment as they are.
plugin::AgentConfig NormalizeAgentConfig(const plugin::AgentConfig& agent);

}  // namespace nuvrel::sdk::subagent::acp
