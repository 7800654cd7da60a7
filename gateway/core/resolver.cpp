/*
 * Resolves each turn's model, run metadata, tools and agent name from a fresh snapshot of the
 * session state. ResolveTurn reads the state, picks an alias, asks the current model lookup to
 * resolve it, and then builds the metadata in layers. The layers are base metadata, the assembly's
 * mode overrides, the chosen configuration options' overrides, the session's approval mode, the
 * reasoning effort, and last the tool augmenter's keys. The lookup and the default alias live
 * together in one atomically swapped ModelChoice, which each call loads once and uses throughout.
 * ResolveApprovalModel and ListModelAliases share the same state read and the same alias rules.
 */
#include "gateway/core/resolver.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "gateway/core/errors.h"
#include "gateway/core/values.h"

namespace nuvrel::gateway::core {
namespace {

using base::Json;
using base::TrimSpace;
namespace plugin = sdk::plugin;

// The trimmed id of the mode named "default" (any case), else of the first
// mode with an id.
std::string defaultAssemblyModeID(const plugin::ResolvedAssembly& assembly) {
  // The first pass prefers a mode whose trimmed id equals "default" in any case, and returns it as
  // stored after trimming, so "DEFAULT" comes back as "DEFAULT".
  for (const plugin::ModeConfig& mode : assembly.Modes) {
    if (std::string id = TrimSpace(mode.ID); base::EqualFold(id, "default")) return id;
  }
  // This pass runs only when no default mode exists; ids that trim to empty are skipped, so modes
  // " " and "second" give "second".
  for (const plugin::ModeConfig& mode : assembly.Modes) {
    if (std::string id = TrimSpace(mode.ID); !id.empty()) return id;
  }
  // An empty id tells applyAssemblySelections to apply no mode overrides at all.
  return "";
}

// A blank value is no value: it never matches, not even a blank choice.
bool assemblyConfigHasValue(const plugin::ConfigOption& option, std::string_view value) {
  // Without this guard an empty value would match a blank choice such as "  ", which trims to
  // empty.
  if (value.empty()) return false;
  for (const plugin::ConfigSelectOption& choice : option.Options) {
    // Choices are compared after trimming but with case kept, so " b " matches "b" while "B" would
    // not.
    if (TrimSpace(choice.Value) == value) return true;
  }
  return false;
}

// The session's value when it is one of the choices, else the default when
// it is, else the first choice with a value.
std::optional<std::string> assemblyConfigValue(const plugin::ConfigOption& option,
                                               std::string_view current) {
  // Example: choices "a" and " b " with default "b". A session value " a " trims to "a" and
  // matches; "zzz" fails, so the default "b" is used.
  if (std::string v = TrimSpace(current); assemblyConfigHasValue(option, v)) return v;
  if (std::string v = TrimSpace(option.DefaultValue); assemblyConfigHasValue(option, v)) return v;
  // Blank choices are skipped, so options "  " and "first" with the non-choice default "unknown"
  // give "first".
  for (const plugin::ConfigSelectOption& choice : option.Options) {
    if (std::string v = TrimSpace(choice.Value); !v.empty()) return v;
  }
  // This is reached only when every choice is blank; the option then contributes no overrides.
  return std::nullopt;
}

// One trimmed option id paired with the value resolved for it.
struct assemblyConfigSelection {
  std::string ID;
  std::string Value;
};

std::vector<assemblyConfigSelection> assemblyConfigSelections(
    const Json& state, const plugin::ResolvedAssembly& assembly) {
  // The state may hold no configuration values; each option then falls back to its default or
  // first choice. Lookups use the trimmed id, so the state key for " effort " is "effort".
  const auto current = plugin::CurrentConfigValues(state);
  std::vector<assemblyConfigSelection> out;
  for (const plugin::ConfigOption& option : assembly.Configs) {
    std::string id = TrimSpace(option.ID);
    // Options with a blank id are skipped entirely, even when their choices carry overrides.
    if (id.empty()) continue;
    std::string chosen;
    if (current) {
      if (auto it = current->find(id); it != current->end()) chosen = it->second;
    }
    if (auto value = assemblyConfigValue(option, chosen)) {
      out.push_back({.ID = std::move(id), .Value = std::move(*value)});
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

AssemblyResolver::AssemblyResolver(AssemblyResolverConfig config)
    : sessions_(std::move(config.Sessions)),
      assembly_(plugin::CloneResolvedAssembly(config.Assembly)),
      context_window_(config.ContextWindow),
      choice_(std::make_shared<const ModelChoice>(
          ModelChoice{std::move(config.ModelLookup), TrimSpace(config.DefaultModelAlias)})),
      tools_(std::move(config.Tools)),
      agent_name_(TrimSpace(config.AgentName)),
      base_metadata_(values::IsFilledObject(config.BaseMetadata.Get()) ? config.BaseMetadata
                                                                       : JSONMap()),
      tool_augmenter_(std::move(config.ToolAugmenter)),
      default_approval_mode_(NormalizeApprovalMode(config.DefaultApprovalMode)) {
  // A name that is blank after trimming becomes "main".
  if (agent_name_.empty()) agent_name_ = "main";
}

base::Result<std::shared_ptr<AssemblyResolver>> NewAssemblyResolver(AssemblyResolverConfig config) {
  // Every resolution dereferences the lookup, so construction without one is refused here.
  if (!config.ModelLookup) {
    return std::unexpected(base::Error::New("gateway: model lookup is required"));
  }
  return std::make_shared<AssemblyResolver>(std::move(config));
}

void AssemblyResolver::SetModelLookup(std::shared_ptr<core::ModelLookup> lookup,
                                      std::string_view default_alias) {
  if (!lookup) return;
  // This publishes a new immutable pair. A caller that already loaded the old pointer keeps it
  // alive and finishes with the old lookup and alias together.
  choice_.store(std::make_shared<const ModelChoice>(
      ModelChoice{std::move(lookup), TrimSpace(default_alias)}));
}

// ---------------------------------------------------------------------------
// Reading the session

base::Result<Json> AssemblyResolver::snapshotState(const base::Context& ctx,
                                                   const sdk::session::SessionRef& ref) const {
  // With no session service or a blank session id, the result is an empty object and no error, so
  // alias and approval mode fall back to their defaults.
  if (!sessions_ || TrimSpace(ref.SessionID).empty()) return Json::object();
  auto state = sessions_->SnapshotState(ctx, ref);
  // Session errors are mapped rather than passed through; an unknown session, for example,
  // surfaces with code session_not_found.
  if (!state) return std::unexpected(wrapSessionError(state.error()));
  return std::move(*state);
}

std::string AssemblyResolver::resolveModelAlias(const ModelChoice& choice, const Json& state,
                                                std::string_view hint) const {
  // A hint is used as it stands: the lookup decides whether it knows it.
  if (std::string alias = TrimSpace(hint); !alias.empty()) return alias;
  // A stored alias is checked only when the lookup also implements modelAliasValidator. An alias
  // it rejects falls back to the default rather than failing the turn, and a non-text value reads
  // as empty.
  if (std::string alias = values::Text(state, kStateCurrentModelAlias); !alias.empty()) {
    auto validator = std::dynamic_pointer_cast<modelAliasValidator>(choice.lookup);
    if (!validator || validator->HasAlias(alias)) return alias;
  }
  return choice.default_alias;
}

ApprovalMode AssemblyResolver::CurrentSessionMode(const Json& state) const {
  return core::CurrentSessionMode(state, default_approval_mode_);
}

// ---------------------------------------------------------------------------
// Turns

base::Result<Json> AssemblyResolver::resolveMetadata(const Json& state, std::string_view mode_name,
                                                     const ModelResolution& resolution) const {
  // The base map is copied, so per-turn layers never alter the shared member.
  Json metadata = base_metadata_->is_object() ? base_metadata_.Get() : Json::object();
  // An unknown mode aborts the turn before any later layer is written.
  if (auto ok = applyAssemblySelections(metadata, mode_name, state, assembly_); !ok) {
    return std::unexpected(ok.error());
  }
  // The session's approval mode always has the last word over base metadata
  // and mode or option overrides.
  metadata[kMetaPolicyMode] = CurrentSessionMode(state);
  // The precedence is session effort, then whatever metadata holds now (a mode or option override,
  // else base), then the model's effort, then its default. For example, session " high " beats a
  // mode's " low ", and a blank model effort " " gives way to the model default.
  const std::string effort = values::FirstNonEmpty({
      values::Text(state, kStateCurrentReasoningEffort),
      values::Text(metadata, kMetaReasoningEffort),
      resolution.ReasoningEffort,
      resolution.DefaultReasoningEffort,
  });
  // When every source is blank, no key is written.
  if (!effort.empty()) metadata[kMetaReasoningEffort] = effort;
  return metadata;
}

base::Result<ResolvedTurn> AssemblyResolver::ResolveTurn(const base::Context& ctx,
                                                         const BeginTurnRequest& request) {
  // The state is read first, so a failed read resolves no model at all.
  auto state = snapshotState(ctx, request.SessionRef);
  if (!state) return std::unexpected(state.error());
  // The pair is loaded once, so the alias choice and ResolveModel both use the same lookup even if
  // SetModelLookup runs meanwhile.
  const std::shared_ptr<const ModelChoice> c = choice();
  const std::string alias = resolveModelAlias(*c, *state, request.ModelHint);
  // The lookup's error is returned unchanged.
  auto resolution = c->lookup->ResolveModel(ctx, alias, context_window_);
  if (!resolution) return std::unexpected(resolution.error());
  auto metadata = resolveMetadata(*state, TrimSpace(request.ModeName), *resolution);
  if (!metadata) return std::unexpected(metadata.error());

  // The configured list is copied, so augmenter additions do not accumulate across turns.
  std::vector<std::shared_ptr<sdk::tool::Tool>> tools = tools_;
  if (tool_augmenter_) {
    // The augmenter receives the state only when it is a filled object; an empty state arrives as
    // an empty map.
    ToolAugmentContext augment_ctx{
        .SessionRef = request.SessionRef,
        .State = values::IsFilledObject(*state) ? JSONMap(*state) : JSONMap(),
    };
    auto augmentation = tool_augmenter_(ctx, augment_ctx);
    if (!augmentation) return std::unexpected(augmentation.error());
    // Augmented tools follow the configured ones in their given order, and no duplicates are
    // removed.
    tools.insert(tools.end(), augmentation->Tools.begin(), augmentation->Tools.end());
    // The augmenter has the last word, under its keys exactly as given.
    if (augmentation->Metadata->is_object()) {
      // These keys can overwrite anything, policy_mode included. Only keys that trim to empty are
      // dropped; " x" is stored with its leading blank.
      for (const auto& [key, value] : augmentation->Metadata->items()) {
        if (!TrimSpace(key).empty()) (*metadata)[key] = value;
      }
    }
  }

  // Run request fields not set below, such as the request options and the approval requester, keep
  // their defaults.
  ResolvedTurn out;
  sdk::runtime::RunRequest& run = out.RunRequest;
  run.SessionRef = request.SessionRef;
  // The input is copied without trimming.
  run.Input = request.Input;
  run.ContentParts = request.ContentParts;
  run.AgentSpec.Name = agent_name_;
  run.AgentSpec.Model = std::move(resolution->Model);
  run.AgentSpec.Tools = std::move(tools);
  run.AgentSpec.Metadata = std::move(*metadata);
  return out;
}

base::Result<std::shared_ptr<sdk::model::LLM>> AssemblyResolver::ResolveApprovalModel(
    const base::Context& ctx, const sdk::session::SessionRef& ref) {
  auto state = snapshotState(ctx, ref);
  if (!state) return std::unexpected(state.error());
  const std::shared_ptr<const ModelChoice> c = choice();
  auto resolution =
      c->lookup->ResolveModel(ctx, resolveModelAlias(*c, *state, ""), context_window_);
  if (!resolution) return std::unexpected(resolution.error());
  return std::move(resolution->Model);
}

base::Result<std::vector<std::string>> AssemblyResolver::ListModelAliases(
    const base::Context& ctx, const sdk::session::SessionRef& ref) {
  auto state = snapshotState(ctx, ref);
  if (!state) return std::unexpected(state.error());
  const std::shared_ptr<const ModelChoice> c = choice();
  std::vector<std::string> aliases;
  // The stored alias gets the same acceptance check as in resolveModelAlias: it is unchecked when
  // the lookup has no validator.
  if (std::string alias = values::Text(*state, kStateCurrentModelAlias); !alias.empty()) {
    auto validator = std::dynamic_pointer_cast<modelAliasValidator>(c->lookup);
    if (!validator || validator->HasAlias(alias)) aliases.push_back(std::move(alias));
  }
  // The lookup's own aliases are added only when it implements modelAliasLister.
  if (auto lister = std::dynamic_pointer_cast<modelAliasLister>(c->lookup)) {
    for (std::string& alias : lister->ListModelAliases()) aliases.push_back(std::move(alias));
  }
  if (!c->default_alias.empty()) aliases.push_back(c->default_alias);
  // The list runs session alias, lister aliases, then default. For example, "Fast", "Fast",
  // "fast", "slow", "slow" becomes "Fast", "slow", because the first spelling wins when case is
  // ignored.
  return dedupeOrderedStrings(aliases);
}

// ---------------------------------------------------------------------------
// Assembly selections

base::Status applyAssemblySelections(Json& metadata, std::string_view mode_name, const Json& state,
                                     const plugin::ResolvedAssembly& assembly) {
  // With neither modes nor options, the mode name is ignored, so an unknown name does not fail.
  if (assembly.Modes.empty() && assembly.Configs.empty()) return base::Ok();
  std::string mode_id = TrimSpace(mode_name);
  // The session's stored mode id is used only when the request names none.
  if (mode_id.empty()) mode_id = values::Text(state, plugin::kStateCurrentModeID);
  if (mode_id.empty()) mode_id = defaultAssemblyModeID(assembly);
  if (!mode_id.empty()) {
    auto mode = plugin::LookupMode(mode_id, assembly);
    // An id absent from the assembly fails here even when it came from the session state.
    if (!mode) return std::unexpected(ErrModeNotFound(mode_id));
    applyRuntimeOverrides(metadata, mode->Runtime);
  }
  // Option overrides come after the mode's, so they win on text keys and extend the root lists.
  for (const assemblyConfigSelection& selection : assemblyConfigSelections(state, assembly)) {
    if (auto choice = plugin::LookupConfigSelectOption(selection.ID, selection.Value, assembly)) {
      applyRuntimeOverrides(metadata, choice->Runtime);
    }
  }
  return base::Ok();
}

void applyRuntimeOverrides(Json& metadata, const plugin::RuntimeOverrides& overrides) {
  // A blank override leaves any existing value in place.
  if (std::string v = TrimSpace(overrides.PolicyMode); !v.empty()) metadata[kMetaPolicyMode] = v;
  if (std::string v = TrimSpace(overrides.SystemPrompt); !v.empty()) {
    metadata[kMetaSystemPrompt] = v;
  }
  if (std::string v = TrimSpace(overrides.Reasoning.Effort); !v.empty()) {
    metadata[kMetaReasoningEffort] = v;
  }
  // A budget of zero or less leaves the key untouched.
  if (overrides.Reasoning.BudgetTokens > 0) {
    metadata[kMetaReasoningBudgetTokens] = overrides.Reasoning.BudgetTokens;
  }
  if (!overrides.ExtraReadRoots.empty()) {
    // Root lists are merged with existing entries rather than replaced.
    mergeStringSliceMetadata(metadata, kMetaPolicyExtraReadRoots, overrides.ExtraReadRoots);
  }
  if (!overrides.ExtraWriteRoots.empty()) {
    mergeStringSliceMetadata(metadata, kMetaPolicyExtraWriteRoots, overrides.ExtraWriteRoots);
  }
}

void mergeStringSliceMetadata(Json& metadata, std::string_view key,
                              const std::vector<std::string>& additions) {
  std::vector<std::string> merged;
  // An existing value that is not a list is discarded, and items that are not text are dropped.
  if (const Json* existing = values::Member(metadata, key); existing && existing->is_array()) {
    for (const Json& item : *existing) {
      if (item.is_string()) merged.push_back(item.get<std::string>());
    }
  }
  merged.insert(merged.end(), additions.begin(), additions.end());
  // Example: existing [" /a", "/b", 5] plus "/b", "", "/c", "/A" gives ["/a", "/b", "/c", "/A"].
  // The "/A" is kept beside "/a" because duplicates are matched exactly.
  metadata[std::string(key)] = base::NormalizeNames(merged);
}

std::vector<std::string> dedupeOrderedStrings(const std::vector<std::string>& names) {
  // This is the case-insensitive counterpart of the normalization used for root lists.
  return base::NormalizeNamesFold(names);
}

}  // namespace nuvrel::gateway::core
