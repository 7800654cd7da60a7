#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "sdk/runtime/local/internal.h"
#include "sdk/runtime/local/runtime.h"

namespace nuvrel::sdk::runtime::local {

using base::Json;

// The match is exact and case-sensitive after trimming, so "Y" does not match "y", and blank input
// never matches even a blank offered value.
bool assemblyConfigHasValue(std::string_view value, const plugin::ConfigOption& option) {
  const std::string trimmed = base::TrimSpace(value);
  if (trimmed.empty()) return false;
  for (const plugin::ConfigSelectOption& choice : option.Options) {
    if (base::TrimSpace(choice.Value) == trimmed) return true;
  }
  return false;
}

// The fallback order is the current value if it is offered, then the default if it is offered,
// then the first non-blank offered value, then "". Example: with default "huge" and values {" ",
// "low", "high"} and nothing chosen, "huge" is not offered, " " is blank, so the result is "low".
std::string assemblyConfigValue(std::string_view current, const plugin::ConfigOption& option) {
  if (assemblyConfigHasValue(current, option)) return base::TrimSpace(current);
  if (assemblyConfigHasValue(option.DefaultValue, option)) return base::TrimSpace(option.DefaultValue);
  for (const plugin::ConfigSelectOption& choice : option.Options) {
    std::string value = base::TrimSpace(choice.Value);
    if (!value.empty()) return value;
  }
  return "";
}

// Options with a blank id are skipped, and options whose resolved value is empty add no selection.
// The chosen value is looked up under the trimmed id.
std::vector<assemblyConfigSelection> assemblyConfigSelections(
    const Json& state, const plugin::ResolvedAssembly& assembly) {
  const auto chosen = plugin::CurrentConfigValues(state);
  std::vector<assemblyConfigSelection> out;
  for (const plugin::ConfigOption& option : assembly.Configs) {
    std::string id = base::TrimSpace(option.ID);
    if (id.empty()) continue;
    std::string current;
    if (chosen) {
      if (auto it = chosen->find(id); it != chosen->end()) current = base::TrimSpace(it->second);
    }
    std::string value = assemblyConfigValue(current, option);
    if (!value.empty()) out.push_back({.ID = std::move(id), .Value = std::move(value)});
  }
  return out;
}

// The first mode whose trimmed id equals "default" ignoring case wins, returned trimmed ("DEFAULT
// " gives "DEFAULT"). Otherwise the first non-blank id is used, and otherwise "".
std::string defaultAssemblyModeID(const plugin::ResolvedAssembly& assembly) {
  for (const plugin::ModeConfig& mode : assembly.Modes) {
    if (base::EqualFold(base::TrimSpace(mode.ID), "default")) return base::TrimSpace(mode.ID);
  }
  for (const plugin::ModeConfig& mode : assembly.Modes) {
    std::string id = base::TrimSpace(mode.ID);
    if (!id.empty()) return id;
  }
  return "";
}

// Existing values that are not an array (such as a single string) are dropped, and non-string
// entries are skipped. Old entries come before new ones and then pass through NormalizeNames,
// which in the tests trims, drops blanks and keeps the first of duplicates.
std::vector<std::string> mergeStringSliceMetadata(const Json& existing,
                                                  const std::vector<std::string>& more) {
  std::vector<std::string> all;
  if (existing.is_array()) {
    for (const Json& entry : existing) {
      if (entry.is_string()) all.push_back(entry.get<std::string>());
    }
  }
  all.insert(all.end(), more.begin(), more.end());
  return base::NormalizeNames(all);
}

// Blank text and non-positive budgets leave any key already present untouched, so a later blank
// override never erases an earlier value. Root lists are merged rather than replaced.
void applyRuntimeOverrides(runtime::AgentSpec* spec, const plugin::RuntimeOverrides& overrides) {
  if (spec == nullptr) return;
  Json& meta = spec->Metadata.Mutable();
  // Metadata that is not an object is replaced by an empty object, so even an override that writes
  // nothing leaves "{}".
  if (!meta.is_object()) meta = Json::object();
  auto putText = [&meta](const char* key, std::string_view value) {
    std::string trimmed = base::TrimSpace(value);
    if (!trimmed.empty()) meta[key] = std::move(trimmed);
  };
  putText("policy_mode", overrides.PolicyMode);
  putText("system_prompt", overrides.SystemPrompt);
  putText("reasoning_effort", overrides.Reasoning.Effort);
  if (overrides.Reasoning.BudgetTokens > 0) {
    meta["reasoning_budget_tokens"] = overrides.Reasoning.BudgetTokens;
  }
  auto mergeRoots = [&meta](const char* key, const std::vector<std::string>& roots) {
    if (roots.empty()) return;
    // The old value is copied out first because meta[key] is overwritten by the merged list.
    const Json existing = meta.contains(key) ? meta[key] : Json();
    meta[key] = mergeStringSliceMetadata(existing, roots);
  };
  mergeRoots("policy_extra_read_roots", overrides.ExtraReadRoots);
  mergeRoots("policy_extra_write_roots", overrides.ExtraWriteRoots);
}

runtime::AgentSpec Runtime::applyAssemblySpec(const Json& state,
                                              const runtime::AgentSpec& spec) const {
  // Modes and options are fixed at construction; only the agents change later.
  if (assembly_.Modes.empty() && assembly_.Configs.empty()) return spec;
  runtime::AgentSpec out = spec;  // the metadata map is copied, never shared
  std::string mode_id;
  if (state.is_object()) {
    auto it = state.find(plugin::kStateCurrentModeID);
    // A mode id that is not a string is treated as absent and so leads to the default mode.
    if (it != state.end() && it->is_string()) mode_id = base::TrimSpace(it->get<std::string>());
  }
  if (mode_id.empty()) mode_id = defaultAssemblyModeID(assembly_);
  // An id that names no mode applies nothing; options are still applied.
  if (auto mode = plugin::LookupMode(mode_id, assembly_)) applyRuntimeOverrides(&out, mode->Runtime);
  for (const assemblyConfigSelection& selection : assemblyConfigSelections(state, assembly_)) {
    if (auto choice = plugin::LookupConfigSelectOption(selection.ID, selection.Value, assembly_)) {
      applyRuntimeOverrides(&out, choice->Runtime);
    }
  }
  // An empty result is reset to a default JSONMap, which the tests observe as absent rather than
  // "{}".
  if (out.Metadata.Empty()) out.Metadata = base::JSONMap();
  return out;
}

}  // namespace nuvrel::sdk::runtime::local
