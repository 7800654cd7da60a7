/*
 * Holds the named launch configurations of sub-agents behind a shared mutex. Each configuration is
 * normalised and validated before it is stored under its trimmed name. Register adds or overwrites
 * one entry, while Replace builds a whole new map and swaps it in. Get, List and Resolve read
 * under shared locks; Get and Resolve go through the free Lookup function, which maps a blank name
 * to kSelfAgent.
 */
#include "sdk/subagent/acp/registry.h"

#include <mutex>
#include <utility>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"

namespace nuvrel::sdk::subagent::acp {
namespace {

// Normalises first, so a name or command of only white space counts as missing; the name is
// checked first, so an entry missing both reports the name.
base::Result<plugin::AgentConfig> Validated(const plugin::AgentConfig& agent) {
  plugin::AgentConfig out = NormalizeAgentConfig(agent);
  if (out.Name.empty()) {
    return std::unexpected(base::Error::New("sdk/subagent/acp: agent name is required"));
  }
  if (out.Command.empty()) {
    return std::unexpected(
        base::Errorf("sdk/subagent/acp: command is required for agent %q", out.Name));
  }
  return out;
}

}  // namespace

plugin::AgentConfig NormalizeAgentConfig(const plugin::AgentConfig& agent) {
  plugin::AgentConfig out = agent;
  out.Name = base::TrimSpace(agent.Name);
  out.Description = base::TrimSpace(agent.Description);
  out.Command = base::TrimSpace(agent.Command);
  out.WorkDir = base::TrimSpace(agent.WorkDir);
  return out;
}

base::Result<std::shared_ptr<Registry>> Registry::New(
    const std::vector<plugin::AgentConfig>& agents) {
  // Created with plain new because the constructor is private; if any entry fails, the partly
  // filled registry is dropped.
  std::shared_ptr<Registry> registry(new Registry());
  for (const auto& agent : agents) {
    if (auto st = registry->Register(agent); !st) return std::unexpected(st.error());
  }
  return registry;
}

base::Status Registry::Register(const plugin::AgentConfig& agent) {
  auto valid = Validated(agent);
  if (!valid) return std::unexpected(valid.error());
  std::unique_lock lk(mu_);
  // The name is copied out first because the order in which the arguments below are evaluated is
  // unspecified, and moving the config would otherwise leave a moved-from name to read.
  std::string name = valid->Name;
  agents_.insert_or_assign(std::move(name), std::move(*valid));
  return base::Ok();
}

base::Status Registry::Replace(const std::vector<plugin::AgentConfig>& agents) {
  // Validation runs outside the lock, so readers are never held up by it.
  std::unordered_map<std::string, plugin::AgentConfig> next;
  for (const auto& agent : agents) {
    auto valid = Validated(agent);
    if (!valid) return std::unexpected(valid.error());
    std::string name = valid->Name;
    // A later entry with the same trimmed name overwrites an earlier one, e.g. "x" then " x "
    // keeps the second.
    next.insert_or_assign(std::move(name), std::move(*valid));
  }
  std::unique_lock lk(mu_);
  // The swap makes the replacement all or nothing for readers; the old map is destroyed with
  // `next` after the lock is released.
  agents_.swap(next);
  return base::Ok();
}

base::Result<plugin::AgentConfig> Lookup(const Registry* registry, std::string_view name) {
  if (registry == nullptr) {
    return std::unexpected(base::Error::New("sdk/subagent/acp: registry is unavailable"));
  }
  // The key is matched exactly after trimming, so case matters: "coder" does not find "Coder".
  std::string key = base::TrimSpace(name);
  if (key.empty()) key = kSelfAgent;
  std::shared_lock lk(registry->mu_);
  auto it = registry->agents_.find(key);
  if (it == registry->agents_.end()) {
    return std::unexpected(base::Errorf("sdk/subagent/acp: agent %q not found", key));
  }
  // The stored entry is already normalised; it is normalised again on the way out and returned by
  // value, so callers get a copy of their own.
  return NormalizeAgentConfig(it->second);
}

base::Result<delegation::Agent> Registry::Get(const base::Context&, std::string_view name) const {
  auto agent = Lookup(this, name);
  if (!agent) return std::unexpected(agent.error());
  return delegation::Agent{.Name = agent->Name, .Description = agent->Description};
}

std::vector<delegation::Agent> Registry::List(const base::Context&) const {
  std::shared_lock lk(mu_);
  std::vector<delegation::Agent> out;
  out.reserve(agents_.size());
  for (const auto& [name, agent] : agents_) {
    out.push_back({.Name = agent.Name, .Description = agent.Description});
  }
  return out;
}

base::Result<plugin::AgentConfig> Registry::Resolve(std::string_view name) const {
  return Lookup(this, name);
}

}  // namespace nuvrel::sdk::subagent::acp
