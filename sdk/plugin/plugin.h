#pragma once
// What the application assembled for its runtime: the external ACP agents it
// can launch, the skill directories it contributes, the selectable session
// modes and the session configuration options, each mode or choice carrying
// the runtime overrides it applies. Also how a session remembers the chosen
// mode and option values in its state map. No operation fails or changes its
// arguments.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"
#include "sdk/model/request.h"

namespace nuvrel::sdk::plugin {

// Session state keys.
// Text: the chosen mode's id; absent when none is chosen.
inline constexpr char kStateCurrentModeID[] = "plugin.current_mode_id";
// Object of option id to chosen value (text); absent when no value is chosen.
inline constexpr char kStateCurrentConfigValues[] = "plugin.current_config_values";

// How to launch one external ACP agent.
struct AgentConfig {
  std::string Name{};  // the registered name
  std::string Description{};
  std::string Command{};
  std::vector<std::string> Args{};
  std::map<std::string, std::string> Env{};  // added to the child's environment
  // Variables of this process the child does not inherit (Env may still set
  // them): the credentials an agent was not given.
  std::vector<std::string> WithheldEnv{};
  std::string WorkDir{};
  // How long its start-up calls (initialize, session/new) may take, in
  // milliseconds; 0 or less: the default.
  std::int64_t StartupTimeoutMS = 0;

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// One skill directory contributed to the assembly.
struct SkillBundle {
  std::string Plugin{};  // the contributor
  std::string Namespace{};
  std::string Root{};
  std::vector<std::string> Disabled{};  // skills switched off

  friend bool operator==(const SkillBundle&, const SkillBundle&) = default;
};

// What a mode or a chosen option changes in a run.
struct RuntimeOverrides {
  std::string PolicyMode{};  // approval policy mode name
  std::string SystemPrompt{};
  model::ReasoningConfig Reasoning{};
  std::vector<std::string> ExtraReadRoots{};
  std::vector<std::string> ExtraWriteRoots{};

  friend bool operator==(const RuntimeOverrides& a, const RuntimeOverrides& b) {
    return a.PolicyMode == b.PolicyMode && a.SystemPrompt == b.SystemPrompt &&
           a.Reasoning.BudgetTokens == b.Reasoning.BudgetTokens &&
           a.Reasoning.Effort == b.Reasoning.Effort && a.ExtraReadRoots == b.ExtraReadRoots &&
           a.ExtraWriteRoots == b.ExtraWriteRoots;
  }
};

// One selectable session mode.
struct ModeConfig {
  std::string ID{};
  std::string Name{};
  std::string Description{};
  RuntimeOverrides Runtime{};

  friend bool operator==(const ModeConfig&, const ModeConfig&) = default;
};

// One choice of a configuration option.
struct ConfigSelectOption {
  std::string Value{};
  std::string Name{};
  std::string Description{};
  RuntimeOverrides Runtime{};

  friend bool operator==(const ConfigSelectOption&, const ConfigSelectOption&) = default;
};

// One session configuration option.
struct ConfigOption {
  std::string ID{};
  std::string Name{};
  std::string Description{};
  std::string Category{};
  std::string DefaultValue{};
  std::vector<ConfigSelectOption> Options{};  // in the order offered

  friend bool operator==(const ConfigOption&, const ConfigOption&) = default;
};

// Everything assembled, each list in the order assembled.
struct ResolvedAssembly {
  std::vector<AgentConfig> Agents{};
  std::vector<SkillBundle> Skills{};
  std::vector<ModeConfig> Modes{};
  std::vector<ConfigOption> Configs{};

  friend bool operator==(const ResolvedAssembly&, const ResolvedAssembly&) = default;
};

// Deep copies; text is copied unchanged, not trimmed.
AgentConfig CloneAgentConfig(const AgentConfig& config);
ConfigOption CloneConfigOption(const ConfigOption& option);
ResolvedAssembly CloneResolvedAssembly(const ResolvedAssembly& assembly);

// Lookups compare ids and values exactly (case matters) after trimming both
// sides; what they return keeps its stored, untrimmed text.
// The first mode whose ID matches.
std::optional<ModeConfig> LookupMode(std::string_view id, const ResolvedAssembly& assembly);
// The first option whose ID matches.
std::optional<ConfigOption> LookupConfig(std::string_view id, const ResolvedAssembly& assembly);
// The first choice whose Value matches, of the first option whose ID matches;
// a choice of some other option never counts.
std::optional<ConfigSelectOption> LookupConfigSelectOption(std::string_view id,
                                                           std::string_view value,
                                                           const ResolvedAssembly& assembly);

// The chosen values in a session state map (an object, or null for none):
// every text value that is not blank, key and value trimmed. Nothing when
// there is no entry, when it is not an object, or when no value survives.
std::optional<std::map<std::string, std::string>> CurrentConfigValues(const base::Json& state);

// A new state map (a top-level copy of `state`, or a new one when it is null)
// with the trimmed mode id stored, or the entry removed when the id is blank.
base::Json SetCurrentModeID(const base::Json& state, std::string_view mode_id);

// A new state map with the option's value set (trimmed), or removed when the
// value is blank; the entry goes once no value is left. A blank option id
// changes nothing.
base::Json SetCurrentConfigValue(const base::Json& state, std::string_view option_id,
                                 std::string_view value);

// The JSON form of the overrides: every key left out when empty except the
// nested reasoning record, which is always written.
base::Json ToJson(const RuntimeOverrides& overrides);
// A failed decode leaves `out` as it was.
base::Status FromJson(const base::Json& json, RuntimeOverrides& out);

}  // namespace nuvrel::sdk::plugin
