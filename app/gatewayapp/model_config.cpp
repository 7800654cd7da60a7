/*
 * Brings model records and connection-profile records into one canonical form, builds their ids,
 * merges a model with its profile, and prepares both for writing to and reading from JSON. Two
 * tables in the anonymous namespace drive the work: DefaultsFor gives each provider's API and auth
 * kind, and EndpointsFor gives its named standard addresses. NormalizeEndpointID picks an endpoint
 * id from these tables, and BuildProfileID and BuildModelID chain that id into the profile and
 * model ids. The two normalisers run these steps in a fixed order, and the merge and sanitize
 * functions normalise both before and after their own changes. The only outside state read is the
 * process environment and the provider service settings that EndpointsFor consults.
 */
#include "app/gatewayapp/model_config.h"

#include <cstdlib>
#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/gatewayapp/app_config.h"
#include "base/crypto/sha256.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "base/json/record_reader.h"
#include "sdk/model/providers/codefree_settings.h"
#include "sdk/model/providers/endpoints.h"
#include "sdk/model/providers/gemini_client.h"
#include "sdk/model/providers/minimax.h"

namespace nuvrel::app::gatewayapp {
namespace {

namespace providers = sdk::model::providers;
using base::Json;
using base::DecodeRecord;
using Reader = base::RecordReader;

// Provider names, ids and levels are compared in this form, so " OpenAI " and "openai" are the
// same name.
std::string Lower(std::string_view s) {
  return base::ToLower(base::TrimSpace(s));
}

bool Blank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

// The trimmed value of the variable named by the trimmed `name`; empty when unset.
std::string EnvValue(std::string_view name) {
  // The name is trimmed before lookup, so " NAME " reads NAME. The value is trimmed too, so a
  // variable that holds only spaces gives an empty string and counts as unset.
  const char* value = std::getenv(base::TrimSpace(name).c_str());
  return value == nullptr ? std::string() : base::TrimSpace(value);
}

// Step shared by both normalisers: an empty token filled from its variable.
void FillTokenFromEnv(std::string& token, const std::string& token_env, bool& from_env) {
  // A token that is already present wins over the variable, and a blank variable name leaves
  // nothing to read.
  if (!token.empty() || Blank(token_env)) return;
  token = EnvValue(token_env);
  // The flag is set only when the variable gave a non-empty value and is never cleared here. On a
  // second normalisation the token is no longer empty, so the function returns early and the flag
  // set the first time survives.
  if (!token.empty()) from_env = true;
}

// MiniMax's Anthropic-compatible wire API is the "minimax" adapter.
void ApplyMiniMaxAPI(const std::string& provider, APIType& api) {
  // The match is exact and needs a lower-cased provider. An explicit "anthropic" API on the same
  // provider is left alone, and the provider's default is already the MiniMax type, so only an
  // explicit compatible API is rewritten.
  if (provider == "minimax" && api == providers::kAPITypeAnthropicCompatible) {
    api = std::string(providers::kAPITypeMiniMax);
  }
}

// Both fields view provider constants, so a returned value stays valid for the life of the
// program.
struct ProviderDefaults {
  std::string_view api;
  std::string_view auth;
};

ProviderDefaults DefaultsFor(std::string_view provider) {
  // Lookup is a linear scan of the lower-cased, trimmed name. Both spellings of the coding-plan
  // provider are listed, while "openai_compatible" and similar underscore spellings are not, so
  // they fall through to the unknown default.
  static const std::pair<std::string_view, ProviderDefaults> kTable[] = {
      {"openai", {providers::kAPITypeOpenAI, providers::kAuthTypeAPIKey}},
      {"openai-compatible", {providers::kAPITypeOpenAICompatible, providers::kAuthTypeAPIKey}},
      {"anthropic", {providers::kAPITypeAnthropic, providers::kAuthTypeAPIKey}},
      {"anthropic-compatible",
       {providers::kAPITypeAnthropicCompatible, providers::kAuthTypeAPIKey}},
      {"gemini", {providers::kAPITypeGemini, providers::kAuthTypeAPIKey}},
      {"deepseek", {providers::kAPITypeDeepSeek, providers::kAuthTypeAPIKey}},
      {"minimax", {providers::kAPITypeMiniMax, providers::kAuthTypeBearerToken}},
      {"xiaomi", {providers::kAPITypeMimo, providers::kAuthTypeAPIKey}},
      {"openrouter", {providers::kAPITypeOpenRouter, providers::kAuthTypeAPIKey}},
      {"volcengine", {providers::kAPITypeVolcengine, providers::kAuthTypeAPIKey}},
      {"volcengine-coding-plan",
       {providers::kAPITypeVolcengineCodingPlan, providers::kAuthTypeAPIKey}},
      {"volcengine_coding_plan",
       {providers::kAPITypeVolcengineCodingPlan, providers::kAuthTypeAPIKey}},
      {"codefree", {providers::kAPITypeCodeFree, providers::kAuthTypeNone}},
      {"ollama", {providers::kAPITypeOllama, providers::kAuthTypeNone}},
  };
  const std::string name = Lower(provider);
  for (const auto& [key, defaults] : kTable) {
    if (key == name) return defaults;
  }
  // An unknown or empty provider gets no API and API-key auth, so "mimo" (an API name, not a
  // provider) and "" both land here.
  return {"", providers::kAuthTypeAPIKey};
}

// The named endpoints of a provider: the id an empty base URL gets and the
// standard addresses it recognises.
struct NamedEndpoint {
  std::string_view id;
  std::string url;
};

// Most providers keep "default" for a blank base URL. The two providers with several addresses
// override it with their own first endpoint.
struct ProviderEndpoints {
  std::string_view empty_id = "default";
  std::vector<NamedEndpoint> standard;
};

// The provider must already be lower-cased, which every caller does before calling. An unknown
// provider gets the default-constructed value: no standard addresses, and "default" for a blank
// URL.
ProviderEndpoints EndpointsFor(const std::string& provider) {
  if (provider == "openai" || provider == "openai-compatible") {
    return {.standard = {{"default", providers::kOpenAIDefaultBaseURL}}};
  }
  if (provider == "anthropic" || provider == "anthropic-compatible") {
    return {.standard = {{"default", std::string(providers::kAnthropicDefaultBaseURL)}}};
  }
  if (provider == "gemini") {
    // The version is part of the standard address, so the same host without the version path is
    // treated as a custom endpoint.
    return {.standard = {{"default", std::string(providers::kGeminiDefaultBaseURL) + "/" +
                                         providers::kGeminiDefaultAPIVersion}}};
  }
  if (provider == "deepseek")
    return {.standard = {{"default", providers::kDeepSeekDefaultBaseURL}}};
  if (provider == "minimax") return {.standard = {{"default", providers::kMiniMaxBaseURL}}};
  if (provider == "openrouter") {
    return {.standard = {{"default", providers::kOpenRouterDefaultBaseURL}}};
  }
  if (provider == "codefree") {
    // Unknown to a build without the service settings: then no address is standard.
    std::string url = providers::CodeFreeSettings().DefaultBaseURL;
    // With a blank configured default, the result has no standard address while a blank URL still
    // maps to "default".
    if (Blank(url)) return {};
    return {.standard = {{"default", std::move(url)}}};
  }
  if (provider == "ollama") return {.standard = {{"default", providers::kOllamaDefaultBaseURL}}};
  if (provider == "xiaomi") {
    return {.empty_id = "api-cn",
            .standard = {{"api-cn", providers::kMimoDefaultBaseURL},
                         {"token-plan-cn", providers::kMimoTokenPlanBaseURL}}};
  }
  if (provider == "volcengine") {
    return {.empty_id = "standard",
            .standard = {{"standard", providers::kVolcengineDefaultBaseURL},
                         {"coding-plan", providers::kVolcengineCodingPlanBaseURL}}};
  }
  return {};
}

// The URL is normalised before hashing, so letter case and trailing slashes do not change the id.
// A blank URL gives "custom-default".
std::string CustomEndpointID(std::string_view base_url) {
  return "custom-" + ShortConfigHash(NormalizedConfigBaseURL(base_url));
}

// The first of the values that is not blank, trimmed.
std::string FirstTrimmed(std::string_view primary, std::string_view fallback) {
  // The chosen value comes back trimmed. FirstUntrimmed below returns it as stored, which keeps
  // API and auth values byte-for-byte for the exact comparisons made elsewhere.
  if (!Blank(primary)) return base::TrimSpace(primary);
  return base::TrimSpace(fallback);
}

std::string FirstUntrimmed(std::string_view primary, std::string_view fallback) {
  return std::string(Blank(primary) ? fallback : primary);
}

// Comparison is exact, so callers pass values that are already lower-cased.
bool OneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (value == s) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Identifiers

std::string NormalizedConfigBaseURL(std::string_view base_url) {
  // For example, a URL with surrounding spaces and a trailing "///" comes back trimmed and with no
  // slash at the end. The whole string, path included, is lower-cased.
  std::string url = base::TrimSpace(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return base::ToLower(url);
}

// The input is lowered first, then walked rune by rune, so a multi-byte character such as "é"
// counts as one character to replace, not several.
std::string SanitizeConfigIDPart(std::string_view text) {
  const std::string lowered = Lower(text);
  std::string out;
  bool in_run = false;
  std::string_view rest = lowered;
  while (!rest.empty()) {
    const base::DecodedRune d = base::DecodeRune(rest);
    const char32_t r = d.rune;
    rest.remove_prefix(d.width);
    // Only ASCII characters are kept, so each kept rune fits in one byte for the push_back below.
    const bool kept =
        (r >= U'a' && r <= U'z') || (r >= U'0' && r <= U'9') || r == U'.' || r == U'_' || r == U'-';
    if (kept) {
      out.push_back(static_cast<char>(r));
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  // Hyphens at the ends are trimmed, including kept ones: "--x--" becomes "x", and "!!!" becomes
  // "" after its single "-" is trimmed.
  return base::Trim(out, "-");
}

std::string ShortConfigHash(std::string_view text) {
  // The text is hashed as given, not trimmed, so callers pass a normalised URL. Only blank text is
  // spared hashing and gives "default".
  if (Blank(text)) return "default";
  return base::Sha256Hex(text).substr(0, 10);
}

std::string BuildAlias(std::string_view provider, std::string_view model) {
  const std::string p = Lower(provider);
  const std::string m = base::TrimSpace(model);
  // With no provider, the model name alone is lower-cased; with both present, the model part is
  // lower-cased as well.
  if (p.empty()) return base::ToLower(m);
  if (m.empty()) return p;
  return base::ToLower(p + "/" + m);
}

std::string BuildModelID(std::string_view profile_id, std::string_view alias) {
  const std::string p = Lower(profile_id);
  const std::string a = Lower(alias);
  if (p.empty()) return a;
  if (a.empty()) return p;
  return p + "/" + a;
}

std::string BuildProfileID(std::string_view provider, std::string_view endpoint_id,
                           std::string_view base_url) {
  const std::string p = Lower(provider);
  std::string endpoint = base::TrimSpace(endpoint_id);
  if (endpoint.empty()) endpoint = "default";
  std::string part = SanitizeConfigIDPart(endpoint);
  // A caller's "custom" or "custom-<anything>" never reaches the profile id; the hash of the base
  // URL replaces it. So "custom-eu" with a proxy URL becomes "custom-<hash>", while "customer" is
  // kept. "custom-" sanitises to "custom", and with a blank URL it yields "custom-default".
  if (part == "custom" || part.starts_with("custom-")) part = CustomEndpointID(base_url);
  if (p.empty()) return part;
  return p + "@" + part;
}

std::string NormalizeEndpointID(std::string_view provider, std::string_view endpoint_id,
                                std::string_view base_url, std::string_view api) {
  // A caller's id wins once sanitising leaves anything. "Team Proxy!" becomes "team-proxy", while
  // "!!" sanitises to "" and falls through.
  if (std::string own = SanitizeConfigIDPart(endpoint_id); !own.empty()) return own;
  const std::string p = Lower(provider);
  // This check comes before any URL test, so the coding-plan API names its endpoint whatever the
  // base URL is. The API comparison is exact, so a mixed-case value does not match.
  if (p == "volcengine" && api == providers::kAPITypeVolcengineCodingPlan) return "coding-plan";
  const ProviderEndpoints endpoints = EndpointsFor(p);
  const std::string u = NormalizedConfigBaseURL(base_url);
  if (u.empty()) return std::string(endpoints.empty_id);
  for (const NamedEndpoint& e : endpoints.standard) {
    // Both sides are normalised, so case and trailing slashes on either side still match.
    if (u == NormalizedConfigBaseURL(e.url)) return std::string(e.id);
  }
  // Any non-blank URL that is not a standard address of this provider, including another
  // provider's standard address, gets a hashed custom id.
  return CustomEndpointID(base_url);
}

std::string ModelBaseURL(const ModelConfig& model) {
  // The model's own URL is returned as stored, untrimmed.
  if (!Blank(model.BaseURL)) return model.BaseURL;
  const std::string provider = Lower(model.Provider);
  // "openai-compatible" and "anthropic-compatible" name a protocol, not a
  // service: their key is for a server of the user's, so none is assumed.
  if (provider.ends_with("-compatible")) return "";
  const ProviderEndpoints endpoints = EndpointsFor(provider);
  // The model's endpoint id is tried first, then the id a blank URL would get. The second pass
  // catches an id such as "team-proxy" that names no standard address, and falls back to the
  // provider's default address.
  for (const std::string& id :
       {NormalizeEndpointID(model.Provider, model.EndpointID, "", model.API),
        NormalizeEndpointID(model.Provider, "", "", model.API)}) {
    for (const NamedEndpoint& e : endpoints.standard) {
      if (e.id == id) return e.url;
    }
  }
  // Unknown providers, and a provider whose service settings give no address, have nothing to
  // return.
  return "";
}

// ---------------------------------------------------------------------------
// Defaults and tests

APIType DefaultModelAPIForProvider(std::string_view provider) {
  return std::string(DefaultsFor(provider).api);
}

AuthType DefaultAuthTypeForProvider(std::string_view provider) {
  return std::string(DefaultsFor(provider).auth);
}

// Text fields count only when not blank. API and AuthType count whenever they are non-empty, so an
// API of " " counts. A timeout counts only when positive, and PersistToken does not count.
bool ModelConfigCarriesProfileFields(const ModelConfig& c) {
  return !Blank(c.Provider) || !Blank(c.EndpointID) || !Blank(c.BaseURL) || !Blank(c.Token) ||
         !Blank(c.TokenEnv) || !Blank(c.HeaderKey) || c.HTTPClient != nullptr || !c.API.empty() ||
         !c.AuthType.empty() || c.Timeout > base::Duration::zero();
}

// PersistToken alone counts as auth here even though it is not a profile field.
bool ModelConfigCarriesProfileAuth(const ModelConfig& c) {
  return !Blank(c.Token) || !Blank(c.TokenEnv) || !Blank(c.HeaderKey) || c.PersistToken ||
         c.HTTPClient != nullptr;
}

bool ModelConfigSupportsReasoningEffort(std::string_view level, const ModelConfig& config) {
  const std::string want = Lower(level);
  if (want.empty()) return true;
  // Listed levels are trimmed and compared case-insensitively, so " high " accepts "HIGH".
  for (const std::string& offered : config.ReasoningLevels) {
    if (base::EqualFold(base::TrimSpace(offered), want)) return true;
  }
  const std::string mode = Lower(config.ReasoningMode);
  // Without a mode, any level is accepted, even one missing from a non-empty ReasoningLevels list.
  if (mode.empty()) return true;
  if (mode == "fixed") return OneOf(want, {"low", "medium", "high"});
  if (mode == "toggle") return OneOf(want, {"none", "high", "max", "enabled"});
  // An unrecognised mode accepts only the levels listed above.
  return false;
}

// ---------------------------------------------------------------------------
// Normalisation

ModelConfig NormalizeModelConfig(ModelConfig c) {
  // The step order matters: the provider must be lowered and the API adjusted before the endpoint
  // is chosen, and the endpoint must exist before the profile id is built. The lowered ID is
  // replaced a few steps later.
  c.ID = Lower(c.ID);
  c.Provider = Lower(c.Provider);
  c.Model = base::TrimSpace(c.Model);
  ApplyMiniMaxAPI(c.Provider, c.API);
  c.EndpointID = NormalizeEndpointID(c.Provider, c.EndpointID, c.BaseURL, c.API);
  c.ProfileID = Lower(c.ProfileID);
  if (c.ProfileID.empty()) c.ProfileID = BuildProfileID(c.Provider, c.EndpointID, c.BaseURL);
  c.Alias = Lower(c.Alias);
  if (c.Alias.empty()) c.Alias = BuildAlias(c.Provider, c.Model);
  // The endpoint id is never empty by this point, so ProfileID is never empty either, and the
  // caller's ID is always rebuilt as "<profile id>/<alias>".
  if (std::string id = BuildModelID(c.ProfileID, c.Alias); !id.empty()) c.ID = std::move(id);
  // Defaults are filled only after the endpoint is chosen, so NormalizeEndpointID sees only an API
  // the caller gave explicitly.
  if (c.API.empty()) c.API = DefaultModelAPIForProvider(c.Provider);
  if (c.AuthType.empty()) c.AuthType = DefaultAuthTypeForProvider(c.Provider);
  if (c.DefaultReasoningEffort.empty()) c.DefaultReasoningEffort = c.ReasoningEffort;
  // Zero and negative limits both become kDefaultMaxOutputTokens.
  if (c.MaxOutputTok < 1) c.MaxOutputTok = kDefaultMaxOutputTokens;
  if (c.ContextWindowTokens < 0) c.ContextWindowTokens = 0;
  c.ReasoningLevels = DedupeStrings(c.ReasoningLevels);
  // The token is filled last. Because the fill only touches an empty token, normalising twice
  // keeps both the token and its flag.
  FillTokenFromEnv(c.Token, c.TokenEnv, c.TokenFromEnv);
  return c;
}

ModelProfileConfig NormalizeModelProfileConfig(ModelProfileConfig p) {
  p.ID = Lower(p.ID);
  p.Provider = Lower(p.Provider);
  ApplyMiniMaxAPI(p.Provider, p.API);
  p.EndpointID = NormalizeEndpointID(p.Provider, p.EndpointID, p.BaseURL, p.API);
  // A given ID is only lowered, never sanitised; only a missing one is built.
  if (p.ID.empty()) p.ID = BuildProfileID(p.Provider, p.EndpointID, p.BaseURL);
  if (p.API.empty()) p.API = DefaultModelAPIForProvider(p.Provider);
  if (p.AuthType.empty()) p.AuthType = DefaultAuthTypeForProvider(p.Provider);
  FillTokenFromEnv(p.Token, p.TokenEnv, p.TokenFromEnv);
  return p;
}

ModelProfileConfig ModelProfileFromModelConfig(const ModelConfig& config) {
  // Normalising first gives the profile a derived ProfileID and EndpointID, along with any
  // environment token and its TokenFromEnv flag.
  ModelConfig c = NormalizeModelConfig(config);
  return NormalizeModelProfileConfig(ModelProfileConfig{
      .ID = c.ProfileID,
      .Provider = c.Provider,
      .EndpointID = c.EndpointID,
      .API = c.API,
      .BaseURL = c.BaseURL,
      .HTTPClient = c.HTTPClient,
      .Token = c.Token,
      .TokenEnv = c.TokenEnv,
      .PersistToken = c.PersistToken,
      .TokenFromEnv = c.TokenFromEnv,
      .AuthType = c.AuthType,
      .HeaderKey = c.HeaderKey,
      .Timeout = c.Timeout,
  });
}

ModelConfig MergeModelConfigProfile(const ModelConfig& config, const ModelProfileConfig& profile) {
  ModelConfig c = NormalizeModelConfig(config);
  // The profile is normalised first, so a token taken from its variable is already in place, and
  // flagged, before the choice below.
  const ModelProfileConfig p = NormalizeModelProfileConfig(profile);
  // The profile's ID and EndpointID replace the model's unconditionally; both are non-empty after
  // normalisation.
  c.ProfileID = p.ID;
  c.EndpointID = p.EndpointID;
  c.Provider = FirstTrimmed(p.Provider, c.Provider);
  c.BaseURL = FirstTrimmed(p.BaseURL, c.BaseURL);
  // Where the token came from travels with the token chosen.
  c.TokenFromEnv = Blank(p.Token) ? (!Blank(c.Token) && c.TokenFromEnv) : p.TokenFromEnv;
  c.Token = FirstTrimmed(p.Token, c.Token);
  c.TokenEnv = FirstTrimmed(p.TokenEnv, c.TokenEnv);
  c.HeaderKey = FirstTrimmed(p.HeaderKey, c.HeaderKey);
  c.API = FirstUntrimmed(p.API, c.API);
  c.AuthType = FirstUntrimmed(p.AuthType, c.AuthType);
  if (p.HTTPClient != nullptr) c.HTTPClient = p.HTTPClient;
  // Storing is requested when either side asks for it.
  c.PersistToken = c.PersistToken || p.PersistToken;
  // A zero or negative profile timeout leaves the model's value in place.
  if (p.Timeout > base::Duration::zero()) c.Timeout = p.Timeout;
  // Normalising again rebuilds the model ID from the profile's id, for example
  // "shared@proxy/openai/m", and refills any defaults.
  return NormalizeModelConfig(std::move(c));
}

// ---------------------------------------------------------------------------
// Records as written

ModelConfig SanitizePersistedModelConfig(ModelConfig config) {
  // Normalising first fills an environment token and flags it, so the token check below can drop
  // it.
  ModelConfig c = NormalizeModelConfig(std::move(config));
  // A model that names a profile is written without any connection field; the profile record
  // carries them.
  if (!c.ProfileID.empty()) {
    // The profile carries these.
    c.Provider.clear();
    c.EndpointID.clear();
    c.API.clear();
    c.BaseURL.clear();
    c.HTTPClient.reset();
    c.Token.clear();
    c.TokenEnv.clear();
    c.PersistToken = false;
    c.TokenFromEnv = false;
    c.AuthType.clear();
    c.HeaderKey.clear();
    c.Timeout = base::Duration::zero();
  }
  // The token is kept only when storing was asked for and the token did not come from the
  // environment.
  if (!c.PersistToken || c.TokenFromEnv) c.Token.clear();
  // Values equal to the provider's defaults are left out, and normalisation on load fills them
  // back in.
  if (c.API == DefaultModelAPIForProvider(c.Provider)) c.API.clear();
  if (c.AuthType == DefaultAuthTypeForProvider(c.Provider)) c.AuthType.clear();
  // This mirrors NormalizeModelConfig, which refills DefaultReasoningEffort from ReasoningEffort,
  // so the omission round-trips.
  if (c.DefaultReasoningEffort == c.ReasoningEffort) c.DefaultReasoningEffort.clear();
  // Zero is written in place of the default limit, and normalisation turns 0 back into
  // kDefaultMaxOutputTokens.
  if (c.MaxOutputTok == kDefaultMaxOutputTokens) c.MaxOutputTok = 0;
  // The in-memory-only fields are reset in every case, whether or not a profile is named.
  c.PersistToken = false;
  c.TokenFromEnv = false;
  c.HTTPClient.reset();
  c.Timeout = base::Duration::zero();
  return c;
}

ModelProfileConfig SanitizePersistedModelProfile(ModelProfileConfig profile) {
  ModelProfileConfig p = NormalizeModelProfileConfig(std::move(profile));
  // Profiles keep their Provider, so the default comparisons below are made against the profile's
  // own provider.
  if (!p.PersistToken || p.TokenFromEnv) p.Token.clear();
  if (p.API == DefaultModelAPIForProvider(p.Provider)) p.API.clear();
  if (p.AuthType == DefaultAuthTypeForProvider(p.Provider)) p.AuthType.clear();
  p.PersistToken = false;
  p.TokenFromEnv = false;
  p.HTTPClient.reset();
  p.Timeout = base::Duration::zero();
  return p;
}

// ---------------------------------------------------------------------------
// JSON

Json ToJson(const ModelConfig& c) {
  // The keys match those FromJson reads, except that persist_token and timeout are read but never
  // written here, and TokenFromEnv and the client are not written either.
  Json out = Json::object();
  base::PutString(out, "id", c.ID);
  base::PutString(out, "alias", c.Alias);
  base::PutString(out, "provider", c.Provider);
  base::PutString(out, "profile_id", c.ProfileID);
  base::PutString(out, "endpoint_id", c.EndpointID);
  base::PutString(out, "api", c.API);
  base::PutString(out, "model", c.Model);
  base::PutString(out, "base_url", c.BaseURL);
  base::PutString(out, "token", c.Token);
  base::PutString(out, "token_env", c.TokenEnv);
  base::PutString(out, "auth_type", c.AuthType);
  base::PutString(out, "header_key", c.HeaderKey);
  base::PutInt(out, "context_window_tokens", c.ContextWindowTokens);
  base::PutString(out, "reasoning_effort", c.ReasoningEffort);
  base::PutString(out, "default_reasoning_effort", c.DefaultReasoningEffort);
  base::PutStringList(out, "reasoning_levels", c.ReasoningLevels);
  base::PutString(out, "reasoning_mode", c.ReasoningMode);
  base::PutInt(out, "max_output_tokens", c.MaxOutputTok);
  return out;
}

Json ToJson(const ModelProfileConfig& p) {
  Json out = Json::object();
  base::PutString(out, "id", p.ID);
  base::PutString(out, "provider", p.Provider);
  base::PutString(out, "endpoint_id", p.EndpointID);
  base::PutString(out, "api", p.API);
  base::PutString(out, "base_url", p.BaseURL);
  base::PutString(out, "token", p.Token);
  base::PutString(out, "token_env", p.TokenEnv);
  base::PutString(out, "auth_type", p.AuthType);
  base::PutString(out, "header_key", p.HeaderKey);
  return out;
}

base::Status FromJson(const Json& json, ModelConfig& out) {
  // The key set is ToJson's plus persist_token and timeout. No normalisation is done here, so
  // values arrive exactly as spelled in the file.
  return DecodeRecord(json, "gatewayapp.ModelConfig", out, [](Reader& r, ModelConfig& c) {
    r.String("id", c.ID);
    r.String("alias", c.Alias);
    r.String("provider", c.Provider);
    r.String("profile_id", c.ProfileID);
    r.String("endpoint_id", c.EndpointID);
    r.String("api", c.API);
    r.String("model", c.Model);
    r.String("base_url", c.BaseURL);
    r.String("token", c.Token);
    r.String("token_env", c.TokenEnv);
    r.Bool("persist_token", c.PersistToken);
    r.String("auth_type", c.AuthType);
    r.String("header_key", c.HeaderKey);
    r.Int("context_window_tokens", c.ContextWindowTokens);
    r.String("reasoning_effort", c.ReasoningEffort);
    r.String("default_reasoning_effort", c.DefaultReasoningEffort);
    r.StringList("reasoning_levels", c.ReasoningLevels);
    r.String("reasoning_mode", c.ReasoningMode);
    r.Int("max_output_tokens", c.MaxOutputTok);
    r.Duration("timeout", c.Timeout);
  });
}

base::Status FromJson(const Json& json, ModelProfileConfig& out) {
  // The profile reader mirrors the model one, limited to the connection fields plus persist_token
  // and timeout.
  return DecodeRecord(json, "gatewayapp.ModelProfileConfig", out, [](Reader& r, ModelProfileConfig& p) {
    r.String("id", p.ID);
    r.String("provider", p.Provider);
    r.String("endpoint_id", p.EndpointID);
    r.String("api", p.API);
    r.String("base_url", p.BaseURL);
    r.String("token", p.Token);
    r.String("token_env", p.TokenEnv);
    r.Bool("persist_token", p.PersistToken);
    r.String("auth_type", p.AuthType);
    r.String("header_key", p.HeaderKey);
    r.Duration("timeout", p.Timeout);
  });
}

}  // namespace nuvrel::app::gatewayapp
