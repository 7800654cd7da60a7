/*
 * Keeps the gateway's registry of model configs and the connection profiles they share, and turns
 * a requested alias into a built model adapter. Configs and profiles live in maps keyed by
 * trimmed, lowercased ids. Reads take the shared lock and writes take the exclusive lock, and the
 * helpers ending in Locked expect the caller to hold it already. Stored configs are merged with
 * their profile on every read, so a changed profile reaches every model that names it.
 * newModelLookup loads the saved profiles, then the saved models, then the command-line model, and
 * may remember a stored token for Snapshot to write back.
 */
#include "app/gatewayapp/model_lookup.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "app/gatewayapp/agent_assembly.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/model/providers/factory.h"

namespace nuvrel::app::gatewayapp {
namespace {

namespace core = gateway::core;
namespace providers = sdk::model::providers;

// Returned by the free-function wrappers at the end when the lookup pointer is null; the wrappers
// that return lists or strings give empty values instead.
const base::Error kLookupNil = base::Error::New("gatewayapp: model lookup is nil");

const base::Error kAliasRequired = base::Error::New("gatewayapp: model alias is required");

// Every key into configs_ and profiles_ passes through here, so " Fast " and "fast" reach the same
// entry.
std::string Key(std::string_view s) {
  return base::ToLower(base::TrimSpace(s));
}

bool BlankName(std::string_view s) {
  return base::TrimSpace(s).empty();
}

base::Error UnknownAlias(std::string_view alias) {
  return base::Errorf("gatewayapp: unknown model alias %q", alias);
}

// The text models are listed and saved in order of.
std::string SortKey(const ModelConfig& model) {
  // Alias and id are joined before normalising, so models that share an alias fall into order by
  // their id.
  return Key(model.Alias + " " + model.ID);
}

// The empty-token error naming where a token was looked for: the record's
// variable, then NUVREL_API_TOKEN, then any variable named with -token-env.
base::Error emptyTokenError(std::string_view token_env) {
  // For example, a blank token_env gives just kSelfAgentTokenEnv, "MY_KEY" gives "MY_KEY or "
  // followed by it, and a token_env equal to it is not named twice.
  std::string places = base::TrimSpace(token_env);
  if (places != kSelfAgentTokenEnv) {
    places += places.empty() ? kSelfAgentTokenEnv : std::string(" or ") + kSelfAgentTokenEnv;
  }
  // %w wraps ErrAuthTokenEmpty, so callers that test with base::Is still recognise the error after
  // the rewording.
  return base::Errorf("%w: set %s, or name a variable with -token-env",
                      providers::ErrAuthTokenEmpty(), places);
}

// A factory of its own per call: nothing outlives the call, so a changed
// registry counts at the next turn.
base::Result<std::shared_ptr<sdk::model::LLM>> BuildWithFactory(const providers::Config& config) {
  // The factory holds only this one config, and NewByAlias finds it by config.Alias, which
  // ResolveModel sets to the model ID.
  providers::Factory factory;
  if (auto ok = factory.Register(config); !ok) return std::unexpected(ok.error());
  auto llm = factory.NewByAlias(config.Alias);
  // Only the empty-token failure gets the longer message; every other error from Register or
  // NewByAlias passes through unchanged.
  if (!llm && base::Is(llm.error(), providers::ErrAuthTokenEmpty())) {
    return std::unexpected(emptyTokenError(config.Auth.TokenEnv));
  }
  return llm;
}

// Whether two profiles connect the same way with the same credentials.
bool SameConnection(const ModelProfileConfig& a, const ModelProfileConfig& b) {
  // Any difference in these fields means a later write replaced the connection that kept_token_
  // was remembered for.
  return a.ID == b.ID && a.Provider == b.Provider && a.EndpointID == b.EndpointID &&
         a.API == b.API && a.BaseURL == b.BaseURL && a.HTTPClient == b.HTTPClient &&
         a.Token == b.Token && a.TokenEnv == b.TokenEnv && a.PersistToken == b.PersistToken &&
         a.AuthType == b.AuthType && a.HeaderKey == b.HeaderKey && a.Timeout == b.Timeout;
}

// A token the user stored in the file, as opposed to one from a variable.
bool HasStoredToken(const ModelProfileConfig& profile) {
  // All three must hold: the token is marked for saving, did not come from a variable, and is not
  // blank.
  return profile.PersistToken && !profile.TokenFromEnv && !BlankName(profile.Token);
}

// Serves both ModelProfileConfig and ModelConfig, which carry the same three token fields.
template <typename T>
void KeepStoredToken(T& record, const std::string& token) {
  record.Token = token;
  record.PersistToken = true;
  // Clearing TokenFromEnv together with setting PersistToken makes the saved record count as a
  // stored token, as HasStoredToken judges it.
  record.TokenFromEnv = false;
}

}  // namespace

// Carries no prefix so resolveConfigLocked can wrap it with %w, and HasAlias checks for it with
// base::Is.
const base::Error errAmbiguousModelAlias = base::Error::New("ambiguous model alias");
// Returned by ResolveModel when neither an alias nor a default id is set, or when no configs exist
// at all.
const base::Error ErrNoModelConfigured =
    base::Error::New("gatewayapp: no model configured; use /connect");

// context_window_ is the fallback window, which upsert later replaces with any model's positive
// window.
modelLookup::modelLookup(std::int64_t context_window)
    : context_window_(context_window), build_adapter_(BuildWithFactory) {}

void modelLookup::setAdapterBuilder(AdapterBuilder builder) {
  std::unique_lock lock(mu_);
  // An empty builder restores BuildWithFactory instead of storing a function that would fail when
  // ResolveModel calls it.
  build_adapter_ = builder ? std::move(builder) : AdapterBuilder(BuildWithFactory);
}

// ---------------------------------------------------------------------------
// Lookups (the caller holds mu_)

base::Result<std::optional<ModelConfig>> modelLookup::resolveConfigLocked(
    std::string_view key) const {
  // A blank key is "not found", not an error; callers decide whether blank is allowed.
  const std::string id = Key(key);
  if (id.empty()) return std::nullopt;
  // An exact id match wins before aliases are considered.
  if (auto it = configs_.find(id); it != configs_.end()) {
    return hydrateModelConfigLocked(it->second);
  }
  const ModelConfig* hit = nullptr;
  int matches = 0;
  // The fallback scans every config comparing trimmed aliases case-insensitively. For example, two
  // configs under different ids that both have alias "Fast" make the key "fast" ambiguous, while
  // either id alone still resolves.
  for (const auto& [ignored, model] : configs_) {
    if (!base::EqualFold(base::TrimSpace(model.Alias), id)) continue;
    hit = &model;
    ++matches;
  }
  if (matches > 1) {
    return std::unexpected(base::Errorf("gatewayapp: %w %q; use a profile-qualified model id",
                                        errAmbiguousModelAlias, id));
  }
  if (hit == nullptr) return std::nullopt;
  return hydrateModelConfigLocked(*hit);
}

// A config's profile id that is blank or names no existing profile leaves the normalised config as
// stored; otherwise the profile's fields are merged in.
ModelConfig modelLookup::hydrateModelConfigLocked(const ModelConfig& stored) const {
  ModelConfig model = NormalizeModelConfig(stored);
  const std::string profile_id = Key(model.ProfileID);
  if (profile_id.empty()) return model;
  auto it = profiles_.find(profile_id);
  if (it == profiles_.end()) return model;
  return MergeModelConfigProfile(model, it->second);
}

// Delete calls this after erasing the config, so the deleted config no longer counts as a
// reference.
bool modelLookup::profileReferencedLocked(std::string_view profile_id) const {
  const std::string id = base::TrimSpace(profile_id);
  return std::ranges::any_of(configs_, [&](const auto& entry) {
    return base::EqualFold(base::TrimSpace(entry.second.ProfileID), id);
  });
}

ModelChoice modelLookup::modelChoiceLocked(const ModelConfig& stored) const {
  return modelChoiceFromConfig(hydrateModelConfigLocked(stored));
}

// Runs at the end of every writer: the remembered token survives only while its profile still
// holds the exact connection the command line installed.
void modelLookup::settleKeptTokenLocked() {
  if (!kept_token_) return;
  auto it = profiles_.find(kept_token_->key);
  if (it == profiles_.end() || !SameConnection(it->second, kept_token_->replacement)) {
    kept_token_.reset();
  }
}

// ---------------------------------------------------------------------------
// Readers

base::Result<core::ModelResolution> modelLookup::ResolveModel(const base::Context& /*ctx*/,
                                                              std::string_view alias,
                                                              std::int64_t context_window_tokens) {
  ModelConfig model;
  std::int64_t fallback_window = 0;
  AdapterBuilder build;
  {
    // Everything needed from shared state is copied under the lock, including the builder, so a
    // concurrent setAdapterBuilder does not change this call.
    std::shared_lock lock(mu_);
    std::string key = base::TrimSpace(alias);
    // A blank alias falls back to the default id.
    if (key.empty()) key = base::TrimSpace(default_id_);
    if (key.empty() || configs_.empty()) return std::unexpected(ErrNoModelConfigured);
    auto resolved = resolveConfigLocked(key);
    if (!resolved) return std::unexpected(resolved.error());
    if (!resolved->has_value()) return std::unexpected(UnknownAlias(alias));
    model = std::move(**resolved);
    fallback_window = context_window_;
    build = build_adapter_;
  }
  // Building may read credentials: no lock is held from here on.
  std::int64_t window = fallback_window;
  // The caller's window wins, then the model's own, then the lookup's fallback. For example, 0,
  // 200000 and 128000 give 200000.
  if (context_window_tokens > 0) {
    window = context_window_tokens;
  } else if (model.ContextWindowTokens > 0) {
    window = model.ContextWindowTokens;
  }
  std::string base_url = ModelBaseURL(model);
  // An Anthropic-compatible key is for a server of the user's: the adapter's
  // own default, Anthropic's public endpoint, is no place to send it.
  if (BlankName(base_url) && (!providers::AdapterHasDefaultBaseURL(model.API) ||
                              model.API == providers::kAPITypeAnthropicCompatible)) {
    // Said here: the adapter would send to a bare path and fail on the scheme.
    return std::unexpected(base::Errorf(
        "gatewayapp: model %q (provider %q) has no base URL; set -base-url or base_url in "
        "config.json",
        model.Model, model.Provider));
  }
  // Alias is the model ID, so BuildWithFactory's NewByAlias finds the config it has just
  // registered. SupportedReasoningEfforts is filled from ReasoningLevels as well.
  providers::Config config{
      .Alias = model.ID,
      .Provider = model.Provider,
      .API = model.API,
      .Model = model.Model,
      .BaseURL = std::move(base_url),
      .HTTPClient = model.HTTPClient,
      .Timeout = model.Timeout,
      .MaxOutputTok = model.MaxOutputTok,
      .ContextWindowTokens = window,
      .ReasoningLevels = model.ReasoningLevels,
      .ReasoningMode = model.ReasoningMode,
      .SupportedReasoningEfforts = model.ReasoningLevels,
      .DefaultReasoningEffort = model.DefaultReasoningEffort,
      .ReasoningEffort = model.ReasoningEffort,
      .Auth = {.Type = model.AuthType,
               .TokenEnv = model.TokenEnv,
               .Token = model.Token,
               .HeaderKey = model.HeaderKey},
  };
  // Runs without the lock, so a slow builder does not block writers.
  auto llm = build(config);
  if (!llm) return std::unexpected(llm.error());
  return core::ModelResolution{.Model = std::move(*llm),
                               .ReasoningEffort = model.ReasoningEffort,
                               .DefaultReasoningEffort = model.DefaultReasoningEffort};
}

// An ambiguous alias still counts as known because it names several models, even though
// ResolveModel would reject it; any other error gives false.
bool modelLookup::HasAlias(std::string_view key) {
  std::shared_lock lock(mu_);
  auto resolved = resolveConfigLocked(key);
  if (!resolved) return base::Is(resolved.error(), errAmbiguousModelAlias);
  return resolved->has_value();
}

// Takes aliases in ListModelChoices order, with the default first, and removes repeats through
// DedupeStrings.
std::vector<std::string> modelLookup::ListModelAliases() {
  std::vector<std::string> aliases;
  for (const ModelChoice& choice : ListModelChoices()) aliases.push_back(choice.Alias);
  return DedupeStrings(aliases);
}

std::vector<ModelChoice> modelLookup::ListModelChoices() const {
  std::shared_lock lock(mu_);
  std::vector<ModelChoice> out;
  // The default's choice comes first whenever the default id still names a stored config.
  const std::string default_key = Key(default_id_);
  if (!default_key.empty()) {
    if (auto it = configs_.find(default_key); it != configs_.end()) {
      out.push_back(modelChoiceLocked(it->second));
    }
  }
  std::vector<const ModelConfig*> rest;
  for (const auto& [key, model] : configs_) {
    // The remaining configs are ordered by SortKey so the list is stable regardless of map order.
    if (!base::EqualFold(key, default_id_)) rest.push_back(&model);
  }
  std::ranges::sort(rest, {}, [](const ModelConfig* m) { return SortKey(*m); });
  for (const ModelConfig* model : rest) out.push_back(modelChoiceLocked(*model));
  return out;
}

std::vector<std::string> modelLookup::ListProviderModels(std::string_view provider) const {
  // The provider is matched case-insensitively after trimming; a blank provider gives an empty
  // list without taking the lock.
  const std::string want = Key(provider);
  if (want.empty()) return {};
  std::vector<std::string> names;
  {
    std::shared_lock lock(mu_);
    for (const auto& [ignored, model] : configs_) {
      if (!base::EqualFold(base::TrimSpace(model.Provider), want)) continue;
      std::string name = base::TrimSpace(model.Model);
      if (!name.empty()) names.push_back(std::move(name));
    }
  }
  // Sorting and deduplication happen after the lock is released, on the local copy.
  std::ranges::sort(names);
  return DedupeStrings(names);
}

// Empty when no default is set or the default id no longer names a stored config.
std::string modelLookup::DefaultAlias() const {
  std::shared_lock lock(mu_);
  auto it = configs_.find(Key(default_id_));
  return it == configs_.end() ? std::string() : it->second.Alias;
}

std::int64_t modelLookup::ContextWindow() const {
  std::shared_lock lock(mu_);
  return context_window_;
}

std::string modelLookup::DefaultID() const {
  std::shared_lock lock(mu_);
  return default_id_;
}

// Every failure, ambiguity included, becomes nullopt; use ResolveConfig to tell blank, ambiguous
// and unknown apart.
std::optional<ModelConfig> modelLookup::Config(std::string_view key) const {
  if (BlankName(key)) return std::nullopt;
  std::shared_lock lock(mu_);
  auto resolved = resolveConfigLocked(key);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

base::Result<ModelConfig> modelLookup::ResolveConfig(std::string_view key) const {
  // Blank gives kAliasRequired, an ambiguous alias gives the wrapped errAmbiguousModelAlias, and a
  // miss gives UnknownAlias.
  if (BlankName(key)) return std::unexpected(kAliasRequired);
  std::shared_lock lock(mu_);
  auto resolved = resolveConfigLocked(key);
  if (!resolved) return std::unexpected(resolved.error());
  if (!resolved->has_value()) return std::unexpected(UnknownAlias(key));
  return std::move(**resolved);
}

// Writes the stored records, not the merged ones, sorted by SortKey and profile key so repeated
// saves produce the same order.
PersistedModelConfig modelLookup::Snapshot() const {
  std::shared_lock lock(mu_);
  PersistedModelConfig out;
  for (const auto& [ignored, model] : configs_) out.Configs.push_back(model);
  std::ranges::sort(out.Configs, {}, SortKey);
  for (const auto& [ignored, profile] : profiles_) out.Profiles.push_back(profile);
  std::ranges::sort(out.Profiles, {}, [](const ModelProfileConfig& p) { return Key(p.ID); });
  // The remembered token is applied only to the copies being returned; profiles_ and configs_ keep
  // the command line's token variable.
  if (kept_token_) {
    for (ModelProfileConfig& profile : out.Profiles) {
      if (Key(profile.ID) == kept_token_->key) KeepStoredToken(profile, kept_token_->token);
    }
    for (ModelConfig& model : out.Configs) {
      if (Key(model.ProfileID) == kept_token_->key) KeepStoredToken(model, kept_token_->token);
    }
  }
  // DefaultAlias is written only while the default resolves, but DefaultID is written as it
  // stands.
  if (auto it = configs_.find(Key(default_id_)); it != configs_.end()) {
    out.DefaultAlias = it->second.Alias;
  }
  out.DefaultID = default_id_;
  return out;
}

// ---------------------------------------------------------------------------
// Writers

base::Result<std::string> modelLookup::upsert(bool set_default, const ModelConfig& input) {
  // Judged on the caller's record: normalisation fills the token from a
  // variable, which is not a credential the caller brought.
  const bool carries_auth = ModelConfigCarriesProfileAuth(input);
  // The normalised copy is what gets stored.
  ModelConfig model = NormalizeModelConfig(input);

  std::unique_lock lock(mu_);
  const ModelProfileConfig* found = nullptr;
  // An existing profile fills a provider or endpoint the caller left blank, then the config is
  // normalised again because those fields changed.
  if (auto it = profiles_.find(Key(model.ProfileID)); it != profiles_.end()) {
    found = &it->second;
    if (BlankName(input.Provider)) model.Provider = found->Provider;
    if (BlankName(input.EndpointID)) model.EndpointID = found->EndpointID;
    model = NormalizeModelConfig(std::move(model));
  }
  if (model.Provider.empty() || model.Model.empty()) {
    return std::unexpected(base::Error::New("gatewayapp: provider and model are required"));
  }
  // Without an existing profile, or when the caller brought credentials, a new profile is derived
  // from the model and replaces any profile under that key; otherwise the existing profile is
  // reused unchanged.
  ModelProfileConfig profile =
      found == nullptr || carries_auth ? ModelProfileFromModelConfig(model) : *found;
  model.ProfileID = profile.ID;
  profiles_[Key(profile.ID)] = profile;
  ModelConfig stored = MergeModelConfigProfile(model, profile);
  const std::string id = stored.ID;
  // The most recent model with a positive window becomes the fallback window for every model that
  // has none.
  if (stored.ContextWindowTokens > 0) context_window_ = stored.ContextWindowTokens;
  // An existing config under the same id is replaced.
  configs_[Key(id)] = std::move(stored);
  if (set_default) default_id_ = id;
  settleKeptTokenLocked();
  return id;
}

base::Result<std::string> modelLookup::Upsert(const ModelConfig& model) {
  return upsert(true, model);
}

// Only a provider is required; the whole profile under its key is replaced, and the configs that
// name it see the change on their next read.
base::Result<std::string> modelLookup::UpsertProfile(const ModelProfileConfig& input) {
  ModelProfileConfig profile = NormalizeModelProfileConfig(input);
  if (profile.Provider.empty()) {
    return std::unexpected(base::Error::New("gatewayapp: provider is required"));
  }
  std::unique_lock lock(mu_);
  const std::string id = profile.ID;
  profiles_[Key(id)] = std::move(profile);
  settleKeptTokenLocked();
  return id;
}

base::Status modelLookup::Delete(std::string_view key) {
  if (BlankName(key)) return std::unexpected(kAliasRequired);
  std::unique_lock lock(mu_);
  auto resolved = resolveConfigLocked(key);
  if (!resolved) return std::unexpected(resolved.error());
  if (!resolved->has_value()) return std::unexpected(UnknownAlias(key));
  // This is the merged copy from resolveConfigLocked, so an alias given as the key still erases
  // the config by its real id.
  const ModelConfig& model = **resolved;
  configs_.erase(Key(model.ID));
  // The profile goes only when no other config still names it.
  if (!profileReferencedLocked(model.ProfileID)) profiles_.erase(Key(model.ProfileID));
  if (base::EqualFold(default_id_, model.ID)) {
    default_id_.clear();
    // The new default is whichever entry configs_.begin() yields, or none when the map is empty.
    if (!configs_.empty()) default_id_ = configs_.begin()->second.ID;
  }
  settleKeptTokenLocked();
  return base::Ok();
}

void modelLookup::SetDefault(std::string_view key) {
  // Blank, unknown and ambiguous keys are ignored, leaving the default as it was; a match stores
  // the resolved ID, not the alias given.
  if (BlankName(key)) return;
  std::unique_lock lock(mu_);
  auto resolved = resolveConfigLocked(key);
  if (resolved && resolved->has_value()) default_id_ = (*resolved)->ID;
}

// ---------------------------------------------------------------------------
// Building

base::Result<std::shared_ptr<modelLookup>> newModelLookup(std::shared_ptr<AppConfigStore> store,
                                                          std::int64_t context_window,
                                                          const ModelConfig& command_line) {
  auto lookup = std::make_shared<modelLookup>(context_window);
  if (store) {
    auto config = store->Load();
    if (!config) return std::unexpected(config.error());
    const PersistedModelConfig& models = config->Models;
    // Profiles go in before models so each model's upsert can find its profile and fill a blank
    // provider or endpoint from it.
    for (const ModelProfileConfig& profile : models.Profiles) {
      if (auto ok = lookup->UpsertProfile(profile); !ok) return std::unexpected(ok.error());
    }
    std::string first_id;
    for (const ModelConfig& model : models.Configs) {
      // Loading with set_default false keeps each record from claiming the default; it is chosen
      // once below.
      auto id = lookup->upsert(false, model);
      if (!id) return std::unexpected(id.error());
      if (first_id.empty()) first_id = *id;
    }
    std::string chosen = base::TrimSpace(models.DefaultID);
    if (chosen.empty()) chosen = base::TrimSpace(models.DefaultAlias);
    // Fallback order is the saved id, then the saved alias, then the first model loaded. If none
    // of them resolves, SetDefault ignores it and no default is set.
    if (chosen.empty()) chosen = first_id;
    lookup->SetDefault(chosen);
  }

  const ModelConfig model = NormalizeModelConfig(command_line);
  // Without both a provider and a model on the command line, the loaded state stands as it is.
  if (model.Provider.empty() || model.Model.empty()) return lookup;
  // The flags always name a token variable, so the model replaces a stored
  // profile of its id, and the next save would drop the token the user had
  // stored there. Remember it for the saves of this run.
  std::optional<ModelProfileConfig> before;
  // profiles_ is read here without the lock; the lookup was just created and has not been handed
  // to anyone yet.
  if (auto it = lookup->profiles_.find(Key(model.ProfileID)); it != lookup->profiles_.end()) {
    if (HasStoredToken(it->second)) before = it->second;
  }
  auto id = lookup->upsert(true, model);
  if (!id) return std::unexpected(id.error());
  if (before) {
    const std::string key = Key(before->ID);
    auto it = lookup->profiles_.find(key);
    // The token is remembered only when the upsert swapped in a different connection that has no
    // stored token of its own.
    if (it != lookup->profiles_.end() && !SameConnection(it->second, *before) &&
        !HasStoredToken(it->second)) {
      lookup->kept_token_ = modelLookup::keptProfileToken{
          .key = key, .replacement = it->second, .token = before->Token};
    }
  }
  return lookup;
}

// ---------------------------------------------------------------------------
// Choices

ModelChoice modelChoiceFromConfig(const ModelConfig& config) {
  // Normalised again so a choice built from an unnormalised config shows the same fields as a
  // stored one.
  const ModelConfig model = NormalizeModelConfig(config);
  return ModelChoice{.ID = model.ID,
                     .Alias = model.Alias,
                     .Provider = model.Provider,
                     .Model = model.Model,
                     .ProfileID = model.ProfileID,
                     .EndpointID = model.EndpointID,
                     .BaseURL = model.BaseURL,
                     .Detail = modelChoiceDetail(model)};
}

// For example, profile "work", endpoint "eu", no base URL and TokenEnv "KEY" give "profile:work ·
// eu · env:KEY". An endpoint named "default" is left out.
std::string modelChoiceDetail(const ModelConfig& model) {
  std::vector<std::string> parts;
  if (std::string v = base::TrimSpace(model.ProfileID); !v.empty()) parts.push_back("profile:" + v);
  if (std::string v = base::TrimSpace(model.EndpointID); !v.empty() && v != "default") {
    parts.push_back(std::move(v));
  }
  if (std::string v = base::TrimSpace(model.BaseURL); !v.empty()) parts.push_back(std::move(v));
  if (std::string v = base::TrimSpace(model.TokenEnv); !v.empty()) parts.push_back("env:" + v);
  // This fallback text is shown when there is nothing to distinguish the model.
  if (parts.empty()) return "configured model";
  return base::Join(parts, " \u00b7 ");
}

std::vector<ModelChoice> dedupeModelChoices(const std::vector<ModelChoice>& choices) {
  std::vector<ModelChoice> out;
  std::set<std::string> seen;
  for (const ModelChoice& choice : choices) {
    const std::string id = Key(choice.ID);
    // Compared through Key, so ids differing only in case or surrounding space count as one; the
    // first occurrence is kept and blank ids are dropped.
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(choice);
  }
  return out;
}

// ---------------------------------------------------------------------------
// An absent registry

base::Result<core::ModelResolution> ResolveModel(modelLookup* lookup, const base::Context& ctx,
                                                 std::string_view alias,
                                                 std::int64_t context_window_tokens) {
  // These wrappers let callers that hold no registry get an error or an empty value instead of
  // dereferencing null.
  if (lookup == nullptr) return std::unexpected(kLookupNil);
  return lookup->ResolveModel(ctx, alias, context_window_tokens);
}

bool HasAlias(modelLookup* lookup, std::string_view key) {
  return lookup != nullptr && lookup->HasAlias(key);
}

std::vector<std::string> ListModelAliases(modelLookup* lookup) {
  return lookup == nullptr ? std::vector<std::string>{} : lookup->ListModelAliases();
}

std::vector<ModelChoice> ListModelChoices(const modelLookup* lookup) {
  return lookup == nullptr ? std::vector<ModelChoice>{} : lookup->ListModelChoices();
}

std::vector<std::string> ListProviderModels(const modelLookup* lookup, std::string_view provider) {
  return lookup == nullptr ? std::vector<std::string>{} : lookup->ListProviderModels(provider);
}

std::string DefaultAlias(const modelLookup* lookup) {
  return lookup == nullptr ? std::string() : lookup->DefaultAlias();
}

std::string DefaultID(const modelLookup* lookup) {
  return lookup == nullptr ? std::string() : lookup->DefaultID();
}

std::optional<ModelConfig> Config(const modelLookup* lookup, std::string_view key) {
  return lookup == nullptr ? std::nullopt : lookup->Config(key);
}

base::Result<ModelConfig> ResolveConfig(const modelLookup* lookup, std::string_view key) {
  if (lookup == nullptr) return std::unexpected(kLookupNil);
  return lookup->ResolveConfig(key);
}

PersistedModelConfig Snapshot(const modelLookup* lookup) {
  return lookup == nullptr ? PersistedModelConfig{} : lookup->Snapshot();
}

base::Result<std::string> upsert(modelLookup* lookup, bool set_default, const ModelConfig& model) {
  if (lookup == nullptr) return std::unexpected(kLookupNil);
  return lookup->upsert(set_default, model);
}

base::Result<std::string> Upsert(modelLookup* lookup, const ModelConfig& model) {
  // Like the member Upsert, this always makes the model the default.
  return upsert(lookup, true, model);
}

base::Result<std::string> UpsertProfile(modelLookup* lookup, const ModelProfileConfig& profile) {
  if (lookup == nullptr) return std::unexpected(kLookupNil);
  return lookup->UpsertProfile(profile);
}

base::Status Delete(modelLookup* lookup, std::string_view key) {
  if (lookup == nullptr) return std::unexpected(kLookupNil);
  return lookup->Delete(key);
}

void SetDefault(modelLookup* lookup, std::string_view key) {
  // A null lookup makes this a no-op, matching the member's silence on unknown keys.
  if (lookup != nullptr) lookup->SetDefault(key);
}

}  // namespace nuvrel::app::gatewayapp
