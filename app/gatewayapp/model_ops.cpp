/*
 * Carries out the model operations on a modelOpsParts bundle: connect, switch and delete a model,
 * list the choices, and write the registry's snapshot into the app config store. A changing
 * operation updates the registry first. It then re-points the resolver through reinstallLookup and
 * saves through saveModelConfigs. Last, where it has a session, it rewrites the session's keys for
 * the current model alias and reasoning effort. Every step returns early on failure and leaves the
 * earlier steps in place. Listing only reads session state and registry, and puts the session's
 * chosen model ahead of the registry's choices before deduplicating.
 */
#include "app/gatewayapp/model_ops.h"

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "gateway/core/contracts.h"

namespace nuvrel::app::gatewayapp {

using base::Json;
using base::TrimSpace;

namespace {

// The tests compare these messages word for word, so editing the text changes observable output.
const base::Error kNoLookup = base::Error::New("gatewayapp: model lookup unavailable");
const base::Error kNoSessions = base::Error::New("gatewayapp: sessions service unavailable");
const base::Error kAliasRequired = base::Error::New("gatewayapp: model alias is required");

// The checks a switch and a deletion share, then the model `alias` names.
base::Result<ModelConfig> resolveNamedModel(const modelOpsParts& parts, std::string_view alias) {
  // The order of checks decides which error wins: a missing sessions service is reported even for
  // a blank alias, and a blank alias even without a registry.
  if (!parts.Sessions) return std::unexpected(kNoSessions);
  if (TrimSpace(alias).empty()) return std::unexpected(kAliasRequired);
  if (!parts.Registry) return std::unexpected(kNoLookup);
  // An unknown alias fails inside ResolveConfig, with a message that quotes the alias, for example
  // "nope/x".
  return parts.Registry->ResolveConfig(TrimSpace(alias));
}

// Points the resolver at the registry with its default, when there is a resolver.
void reinstallLookup(const modelOpsParts& parts) {
  // Precondition: Registry is non-null; every caller has already checked it. Each operation calls
  // this after changing the registry so the resolver's default follows the registry's.
  if (parts.Resolver) parts.Resolver->SetModelLookup(parts.Registry, parts.Registry->DefaultID());
}

}  // namespace

base::Status saveModelConfigs(AppConfigStore* store, const modelLookup* registry) {
  // Reports success without writing, which the test checks with a null store.
  if (store == nullptr || registry == nullptr) return {};
  // The snapshot is taken before Update so the callback only copies it into the loaded config and
  // leaves every other section as read from disk.
  const PersistedModelConfig snapshot = registry->Snapshot();
  return store->Update([&](AppConfig& config) -> base::Status {
    config.Models = snapshot;
    return {};
  });
}

base::Result<std::string> connectModel(const modelOpsParts& parts, const ModelConfig& config,
                                       const std::function<void(const ModelConfig&)>& install) {
  // Registry is checked before Resolver, so with both missing the lookup error is returned.
  if (!parts.Registry) return std::unexpected(kNoLookup);
  if (!parts.Resolver)
    return std::unexpected(base::Error::New("gatewayapp: resolver not available"));
  // The returned id is built from provider and model. For example, deepseek and chat-model give
  // deepseek@default/deepseek/chat-model. After this call the registry's default is the new model,
  // as the tests check.
  auto id = parts.Registry->upsert(true, config);
  // %w keeps the registry's error as the cause; the message reads "gatewayapp: invalid model
  // config: " followed by that error's text.
  if (!id) return std::unexpected(base::Errorf("gatewayapp: invalid model config: %w", id.error()));
  // install gets the record as stored, with its assigned ID, not the caller's config; a missing
  // record or a null install skips the hand-off.
  if (auto stored = parts.Registry->Config(*id); stored && install) install(*stored);
  reinstallLookup(parts);
  // The save runs after the resolver update, so a save failure still leaves registry and resolver
  // changed.
  if (auto saved = saveModelConfigs(parts.Store.get(), parts.Registry.get()); !saved) {
    return std::unexpected(saved.error());
  }
  return *id;
}

base::Status useModel(const base::Context& ctx, const modelOpsParts& parts,
                      const sdk::session::SessionRef& ref, std::string_view alias_arg,
                      std::optional<std::string_view> level_arg) {
  // Trimmed once so the lookup, the re-resolve and the error message all use the same text.
  const std::string alias = TrimSpace(alias_arg);
  auto model = resolveNamedModel(parts, alias);
  if (!model) return std::unexpected(model.error());
  // Only surrounding spaces go: " High " becomes "High", case kept, and that exact text is stored
  // in both places.
  const std::string level = level_arg ? TrimSpace(*level_arg) : std::string();
  if (!level.empty()) {
    // Checked before any write, so a refused level leaves registry, file and session as they were.
    if (!ModelConfigSupportsReasoningEffort(level, *model)) {
      return std::unexpected(
          base::Errorf("gatewayapp: model %q does not support reasoning level %q", alias, level));
    }
    // A fresh copy of the record is fetched, its effort replaced and written back through upsert.
    auto again = parts.Registry->ResolveConfig(alias);
    if (!again) return std::unexpected(again.error());
    again->ReasoningEffort = level;
    if (auto stored = parts.Registry->upsert(true, *again); !stored) {
      return std::unexpected(stored.error());
    }
  }
  // The default switches whether or not a level was given.
  parts.Registry->SetDefault(model->ID);
  reinstallLookup(parts);
  if (auto saved = saveModelConfigs(parts.Store.get(), parts.Registry.get()); !saved) return saved;
  const std::string id = model->ID;
  return parts.Sessions->UpdateState(ctx, ref, [&](const Json& state) -> base::Result<Json> {
    // A non-object state is replaced by an empty object; an object keeps its other keys, as the
    // test's "keep" key shows.
    Json next = state.is_object() ? state : Json::object();
    // The session stores the model's ID, not the alias the caller typed.
    next[gateway::core::kStateCurrentModelAlias] = id;
    // A blank level removes any earlier session level, as when "low" disappears in the test.
    if (level.empty()) {
      next.erase(gateway::core::kStateCurrentReasoningEffort);
    } else {
      next[gateway::core::kStateCurrentReasoningEffort] = level;
    }
    return next;
  });
}

base::Status deleteModel(const base::Context& ctx, const modelOpsParts& parts,
                         const sdk::session::SessionRef& ref, std::string_view alias_arg) {
  const std::string alias = TrimSpace(alias_arg);
  auto model = resolveNamedModel(parts, alias);
  if (!model) return std::unexpected(model.error());
  // Both ID and alias are kept because the session may name the model either way.
  const std::string deleted_id = model->ID;
  const std::string deleted_alias = model->Alias;
  if (auto deleted = parts.Registry->Delete(deleted_id); !deleted) return deleted;
  // Read after Delete: removing the last model leaves DefaultID blank, and that clears the
  // session's choice whatever it named.
  const bool default_remains = !TrimSpace(parts.Registry->DefaultID()).empty();
  reinstallLookup(parts);
  if (auto saved = saveModelConfigs(parts.Store.get(), parts.Registry.get()); !saved) return saved;
  return parts.Sessions->UpdateState(ctx, ref, [&](const Json& state) -> base::Result<Json> {
    Json next = state.is_object() ? state : Json::object();
    const std::string chosen = sessionStateText(next, gateway::core::kStateCurrentModelAlias);
    // EqualFold ignores case, so "OpenAI/A" in state matches the alias openai/a.
    if (base::EqualFold(chosen, deleted_id) || base::EqualFold(chosen, deleted_alias) ||
        !default_remains) {
      // Both keys go together so no reasoning level outlives its model.
      next.erase(gateway::core::kStateCurrentModelAlias);
      next.erase(gateway::core::kStateCurrentReasoningEffort);
    }
    return next;
  });
}

base::Result<std::vector<ModelChoice>> listModelChoices(const base::Context& ctx,
                                                        const modelOpsParts& parts,
                                                        const sdk::session::SessionRef& ref) {
  // This operation reports a missing sessions service with its own message.
  if (!parts.Sessions) return std::unexpected(base::Error::New("gatewayapp: stack is unavailable"));
  if (!parts.Registry) return std::unexpected(kNoLookup);
  std::vector<ModelChoice> choices;
  // A blank SessionID, as in a default SessionRef, skips the state read and lists the registry
  // alone.
  if (!TrimSpace(ref.SessionID).empty()) {
    auto state = parts.Sessions->SnapshotState(ctx, ref);
    if (!state) return std::unexpected(state.error());
    const std::string chosen = sessionStateText(*state, gateway::core::kStateCurrentModelAlias);
    if (!chosen.empty()) {
      // A chosen model the registry no longer has is left out without error.
      if (auto config = parts.Registry->Config(chosen)) {
        choices.push_back(modelChoiceFromConfig(*config));
      }
    }
  }
  for (ModelChoice& choice : parts.Registry->ListModelChoices())
    choices.push_back(std::move(choice));
  // Per the tests, the first occurrence survives, so the session's model stays first and its later
  // registry entry is dropped.
  return dedupeModelChoices(choices);
}

base::Result<std::vector<std::string>> listModelAliases(const base::Context& ctx,
                                                        const modelOpsParts& parts,
                                                        const sdk::session::SessionRef& ref) {
  auto choices = listModelChoices(ctx, parts, ref);
  if (!choices) return std::unexpected(choices.error());
  std::vector<std::string> aliases;
  for (const ModelChoice& choice : *choices) aliases.push_back(choice.Alias);
  // For example, with the session on openai/b this yields openai/b, anthropic/z, openai/a.
  return base::NormalizeNamesFold(aliases);
}

}  // namespace nuvrel::app::gatewayapp
