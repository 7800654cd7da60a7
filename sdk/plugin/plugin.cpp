/*
 * Implements the assembly lookups, the copies and the session-state helpers for plugins, plus the
 * JSON form of RuntimeOverrides. Each lookup trims both the asked id and each stored id, then
 * returns a copy of the first match. The state helpers leave their input alone: each copies the
 * top level of the state map, edits the copy and returns it. Callers therefore chain them, passing
 * one result into the next. SetCurrentConfigValue reads the values already stored through
 * CurrentConfigValues, so every write also rewrites the whole entry in its cleaned form.
 */
#include "sdk/plugin/plugin.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/json/record_reader.h"

namespace nuvrel::sdk::plugin {
namespace {

using base::Json;
using base::DecodeRecord;
using Reader = base::RecordReader;

// A top-level copy of a state map; anything but an object gives a new empty one.
Json CopyState(const Json& state) {
  // Anything that is not an object, null included, is replaced by an empty object rather than
  // copied, so the setters below always write keys into an object.
  return state.is_object() ? state : Json::object();
}

// The chosen values as stored in `state`, or an empty map.
std::map<std::string, std::string> StoredValues(const Json& state) {
  auto values = CurrentConfigValues(state);
  // A missing entry and an unusable entry both become an empty map, so the setter can start from a
  // map in every case.
  return values ? std::move(*values) : std::map<std::string, std::string>{};
}

}  // namespace

// Records hold their lists and maps by value, so a copy owns everything it holds.
AgentConfig CloneAgentConfig(const AgentConfig& config) {
  return config;
}

ConfigOption CloneConfigOption(const ConfigOption& option) {
  return option;
}

// The agents and options are rebuilt one element at a time through the single-record clones.
// Skills and Modes are assigned whole, since their records hold only values.
ResolvedAssembly CloneResolvedAssembly(const ResolvedAssembly& assembly) {
  ResolvedAssembly out;
  out.Agents.reserve(assembly.Agents.size());
  for (const AgentConfig& agent : assembly.Agents) out.Agents.push_back(CloneAgentConfig(agent));
  out.Skills = assembly.Skills;
  out.Modes = assembly.Modes;
  out.Configs.reserve(assembly.Configs.size());
  for (const ConfigOption& option : assembly.Configs) {
    out.Configs.push_back(CloneConfigOption(option));
  }
  return out;
}

std::optional<ModeConfig> LookupMode(std::string_view id, const ResolvedAssembly& assembly) {
  const std::string want = base::TrimSpace(id);
  for (const ModeConfig& mode : assembly.Modes) {
    if (base::TrimSpace(mode.ID) == want) return mode;
  }
  return std::nullopt;
}

std::optional<ConfigOption> LookupConfig(std::string_view id, const ResolvedAssembly& assembly) {
  const std::string want = base::TrimSpace(id);
  for (const ConfigOption& option : assembly.Configs) {
    if (base::TrimSpace(option.ID) == want) return CloneConfigOption(option);
  }
  return std::nullopt;
}

std::optional<ConfigSelectOption> LookupConfigSelectOption(std::string_view id,
                                                           std::string_view value,
                                                           const ResolvedAssembly& assembly) {
  auto option = LookupConfig(id, assembly);
  if (!option) return std::nullopt;
  const std::string want = base::TrimSpace(value);
  for (ConfigSelectOption& choice : option->Options) {
    // option is a local copy returned by LookupConfig, so moving its choice out leaves the
    // assembly untouched.
    if (base::TrimSpace(choice.Value) == want) return std::move(choice);
  }
  return std::nullopt;
}

std::optional<std::map<std::string, std::string>> CurrentConfigValues(const Json& state) {
  if (!state.is_object()) return std::nullopt;
  auto entry = state.find(kStateCurrentConfigValues);
  // An entry of any other type reads as no choice.
  if (entry == state.end() || !entry->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : entry->items()) {
    if (!value.is_string()) continue;
    // The string is read in place, which the is_string check above allows. Text that is blank
    // after trimming is skipped as no choice.
    std::string text = base::TrimSpace(value.get_ref<const std::string&>());
    if (text.empty()) continue;
    // Keys are trimmed as well, so keys that differ only in blanks collapse into one, and the
    // later one in iteration order wins.
    out[base::TrimSpace(key)] = std::move(text);
  }
  // An entry with no usable value reads the same as no entry, so callers only need to test for
  // nullopt.
  if (out.empty()) return std::nullopt;
  return out;
}

Json SetCurrentModeID(const Json& state, std::string_view mode_id) {
  Json out = CopyState(state);
  const std::string id = base::TrimSpace(mode_id);
  if (id.empty()) {
    out.erase(kStateCurrentModeID);
  } else {
    out[kStateCurrentModeID] = id;
  }
  return out;
}

Json SetCurrentConfigValue(const Json& state, std::string_view option_id, std::string_view value) {
  Json out = CopyState(state);
  const std::string id = base::TrimSpace(option_id);
  if (id.empty()) return out;
  // The values come from the copy, already cleaned: non-text and blank values are dropped and keys
  // trimmed. Example: {"n":1," model ":"deep "} plus style=terse stores
  // {"model":"deep","style":"terse"}.
  std::map<std::string, std::string> values = StoredValues(out);
  std::string chosen = base::TrimSpace(value);
  if (chosen.empty()) {
    values.erase(id);
  } else {
    values[id] = std::move(chosen);
  }
  // Once the last value is gone, the whole entry is removed rather than left as an empty object.
  if (values.empty()) {
    out.erase(kStateCurrentConfigValues);
  } else {
    out[kStateCurrentConfigValues] = base::ObjectFromMap(values);
  }
  return out;
}

Json ToJson(const RuntimeOverrides& overrides) {
  Json out = Json::object();
  base::PutString(out, "policy_mode", overrides.PolicyMode);
  base::PutString(out, "system_prompt", overrides.SystemPrompt);
  // Reasoning is assigned directly rather than through a Put helper, so default overrides still
  // encode as {"reasoning":{}}.
  out["reasoning"] = model::ToJson(overrides.Reasoning);
  base::PutStringList(out, "extra_read_roots", overrides.ExtraReadRoots);
  base::PutStringList(out, "extra_write_roots", overrides.ExtraWriteRoots);
  return out;
}

base::Status FromJson(const Json& json, RuntimeOverrides& out) {
  return DecodeRecord(json, "plugin.RuntimeOverrides", out, [](Reader& r, RuntimeOverrides& v) {
    r.String("policy_mode", v.PolicyMode);
    r.String("system_prompt", v.SystemPrompt);
    r.Record("reasoning", v.Reasoning);
    r.StringList("extra_read_roots", v.ExtraReadRoots);
    r.StringList("extra_write_roots", v.ExtraWriteRoots);
  });
}

}  // namespace nuvrel::sdk::plugin
