#pragma once
// The model registry: every configured model, the connection profiles they
// share, the default model and a fallback context window, and the model
// adapter of an alias or id, built afresh for every turn. It serves the
// gateway as its model lookup (with the alias lister and validator), and the
// stack's model operations change it and save its snapshot.
//
// Models are keyed by their lower-cased id; a key that is no id falls back to
// a unique alias. Every lookup merges a model with its profile as it is now,
// so a changed profile counts at the next lookup.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/gatewayapp/app_config.h"
#include "app/gatewayapp/model_config.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "gateway/core/contracts.h"
#include "sdk/model/model.h"
#include "sdk/model/providers/config.h"

namespace nuvrel::app::gatewayapp {

// "ambiguous model alias": wrapped into the error of a key that no id matches
// and that two or more models carry as their alias.
extern const base::Error errAmbiguousModelAlias;

// "gatewayapp: no model configured; use /connect": a lookup with no model to
// name. Compared by identity, so each mode can tell its user what to do.
extern const base::Error ErrNoModelConfigured;

// One entry of a model picker.
struct ModelChoice {
  std::string ID{};
  std::string Alias{};
  std::string Provider{};
  std::string Model{};
  std::string ProfileID{};
  std::string EndpointID{};
  std::string BaseURL{};
  std::string Detail{};  // one line: profile, endpoint, base URL, token variable

  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

class modelLookup : public gateway::core::ModelLookup,
                    public gateway::core::modelAliasLister,
                    public gateway::core::modelAliasValidator {
 public:
  // Builds the adapter of one provider configuration.
  using AdapterBuilder = std::function<base::Result<std::shared_ptr<sdk::model::LLM>>(
      const sdk::model::providers::Config&)>;

  // An empty registry; use newModelLookup.
  explicit modelLookup(std::int64_t context_window);

  // The adapter of `alias` (else of the default model), wrapped for retries.
  // `context_window_tokens` wins when positive, then the model's own, then
  // the registry's fallback. The registry's lock is released before the
  // adapter is built, and nothing is cached.
  base::Result<gateway::core::ModelResolution> ResolveModel(
      const base::Context& ctx, std::string_view alias,
      std::int64_t context_window_tokens) override;

  // True when `key` names a model, and also when it is an ambiguous alias,
  // so that a session keeps its alias and its turn reports the ambiguity.
  bool HasAlias(std::string_view key) override;
  // The aliases of ListModelChoices, in its order, without duplicates.
  std::vector<std::string> ListModelAliases() override;
  // The default model first, then every other model by "alias id".
  std::vector<ModelChoice> ListModelChoices() const;
  // The model names of one provider's models, sorted, without duplicates.
  std::vector<std::string> ListProviderModels(std::string_view provider) const;
  std::string DefaultAlias() const;
  std::string DefaultID() const;
  // The registry's own fallback window.
  std::int64_t ContextWindow() const;

  // The model `key` names, merged with its profile; nothing for a blank,
  // unknown or ambiguous key.
  std::optional<ModelConfig> Config(std::string_view key) const;
  // As Config, with the reason when there is no model.
  base::Result<ModelConfig> ResolveConfig(std::string_view key) const;

  // What a save writes: every model (merged, tokens included) by "alias id",
  // every profile by id, and the default. A profile the command line replaced
  // at start, and that nothing has replaced since, carries the token the
  // user had stored for it instead of the command line's.
  PersistedModelConfig Snapshot() const;

  // Stores `model`, replacing one with its id, and makes it the default when
  // `set_default`. A model with credentials of its own (or whose profile is
  // not stored yet) brings its profile along, replacing one with that id;
  // otherwise it uses the stored profile as it is. Returns the model's id.
  base::Result<std::string> upsert(bool set_default, const ModelConfig& model);
  // upsert as the new default.
  base::Result<std::string> Upsert(const ModelConfig& model);
  // Stores `profile`, replacing one with its id; returns the profile id.
  base::Result<std::string> UpsertProfile(const ModelProfileConfig& profile);
  // Removes the model `key` names, and its profile when no other model uses
  // it. A removed default moves to the model whose id sorts first.
  base::Status Delete(std::string_view key);
  // Makes the model `key` names the default; a blank, unknown or ambiguous
  // key changes nothing.
  void SetDefault(std::string_view key);

  // Replaces how ResolveModel builds an adapter (by default a provider
  // factory of its own per call); tests use it to watch or hold the build.
  void setAdapterBuilder(AdapterBuilder builder);

 private:
  friend base::Result<std::shared_ptr<modelLookup>> newModelLookup(
      std::shared_ptr<AppConfigStore> store, std::int64_t context_window,
      const ModelConfig& command_line);

  // A profile the command line replaced at start, whose stored token a save
  // writes while the registry still holds the replacement.
  struct keptProfileToken {
    std::string key;                   // lower-cased profile id
    ModelProfileConfig replacement{};  // as the command line derived it
    std::string token;                 // the token the user had stored
  };

  // The model `key` names, merged with its profile: an ambiguity error, or
  // nothing when no model matches.
  base::Result<std::optional<ModelConfig>> resolveConfigLocked(std::string_view key) const;
  ModelConfig hydrateModelConfigLocked(const ModelConfig& stored) const;
  bool profileReferencedLocked(std::string_view profile_id) const;
  ModelChoice modelChoiceLocked(const ModelConfig& stored) const;
  // Ends the kept token once its profile was removed or replaced by another.
  void settleKeptTokenLocked();

  mutable std::shared_mutex mu_;
  std::map<std::string, ModelConfig> configs_;          // by lower-cased model id
  std::map<std::string, ModelProfileConfig> profiles_;  // by lower-cased profile id
  std::int64_t context_window_ = 0;
  std::string default_id_;
  std::optional<keptProfileToken> kept_token_;
  AdapterBuilder build_adapter_;  // read and replaced under mu_
};

// The registry of `store`'s models section (the store may be null), with
// `context_window` as the fallback window. Profiles, then models, in file
// order; the file's default; then the command-line model, when it names a
// provider and a model, as the default. Nothing is written.
// Errors: the store's load error, or the first record the registry rejects.
base::Result<std::shared_ptr<modelLookup>> newModelLookup(std::shared_ptr<AppConfigStore> store,
                                                          std::int64_t context_window,
                                                          const ModelConfig& command_line);

// The choice of `model` as it stands (normalised, not merged with a profile).
ModelChoice modelChoiceFromConfig(const ModelConfig& model);
// "profile:<id> · <endpoint> · <base url> · env:<variable>", each part only
// when set (the endpoint not when "default"); "configured model" for none.
std::string modelChoiceDetail(const ModelConfig& model);
// The choices without blank and repeated ids (ignoring case); the first stays.
std::vector<ModelChoice> dedupeModelChoices(const std::vector<ModelChoice>& choices);

// The operations on a registry that may be absent. An absent registry fails
// the resolving and changing ones with "gatewayapp: model lookup is nil",
// knows no alias, lists nothing, has no default and ignores SetDefault.
base::Result<gateway::core::ModelResolution> ResolveModel(modelLookup* lookup,
                                                          const base::Context& ctx,
                                                          std::string_view alias,
                                                          std::int64_t context_window_tokens);
bool HasAlias(modelLookup* lookup, std::string_view key);
std::vector<std::string> ListModelAliases(modelLookup* lookup);
std::vector<ModelChoice> ListModelChoices(const modelLookup* lookup);
std::vector<std::string> ListProviderModels(const modelLookup* lookup, std::string_view provider);
std::string DefaultAlias(const modelLookup* lookup);
std::string DefaultID(const modelLookup* lookup);
std::optional<ModelConfig> Config(const modelLookup* lookup, std::string_view key);
base::Result<ModelConfig> ResolveConfig(const modelLookup* lookup, std::string_view key);
PersistedModelConfig Snapshot(const modelLookup* lookup);
base::Result<std::string> upsert(modelLookup* lookup, bool set_default, const ModelConfig& model);
base::Result<std::string> Upsert(modelLookup* lookup, const ModelConfig& model);
base::Result<std::string> UpsertProfile(modelLookup* lookup, const ModelProfileConfig& profile);
base::Status Delete(modelLookup* lookup, std::string_view key);
void SetDefault(modelLookup* lookup, std::string_view key);

}  // namespace nuvrel::app::gatewayapp
