#pragma once
// Configured models and the connection profiles they share: one canonical
// form for every record (lower-cased names, endpoint, profile, alias and model
// ids derived from them, each provider's defaults), the merge of a model with
// its profile, the reasoning-level test, and the records as they are written
// to config.json, stripped of credentials and default values. Nothing here
// keeps state or fails; the only outside input is the process environment,
// read when a token comes from a variable.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/time/duration.h"
#include "sdk/model/providers/config.h"

namespace nuvrel::app::gatewayapp {

using sdk::model::providers::APIType;
using sdk::model::providers::AuthType;

// The output limit a model without one gets; left out of the file.
inline constexpr std::int64_t kDefaultMaxOutputTokens = 4096;

// One configured model; also an entry of "configs" in config.json.
struct ModelConfig {
  std::string ID{};  // profile id "/" alias, always rebuilt
  std::string Alias{};
  std::string Provider{};
  std::string ProfileID{};
  std::string EndpointID{};
  APIType API{};
  std::string Model{};    // the provider's model name, case kept
  std::string BaseURL{};  // empty: the provider's standard endpoint
  std::shared_ptr<sdk::model::providers::HttpClient> HTTPClient{};  // never in the file
  std::string Token{};
  std::string TokenEnv{};
  bool PersistToken = false;  // asks for Token to be written; never written itself
  // In memory only: normalisation filled Token from TokenEnv. Such a token is
  // the environment's, and no save writes it, whatever PersistToken says.
  bool TokenFromEnv = false;
  sdk::model::providers::AuthType AuthType{};
  std::string HeaderKey{};
  std::int64_t ContextWindowTokens = 0;
  std::string ReasoningEffort{};
  std::string DefaultReasoningEffort{};
  std::vector<std::string> ReasoningLevels{};
  std::string ReasoningMode{};
  std::int64_t MaxOutputTok = 0;
  base::Duration Timeout{0};  // read from the file as nanoseconds, never written
};

// A connection profile several models can share; also an entry of "profiles".
// The fields after ID are the connection fields, which a model has too.
struct ModelProfileConfig {
  std::string ID{};
  std::string Provider{};
  std::string EndpointID{};
  APIType API{};
  std::string BaseURL{};
  std::shared_ptr<sdk::model::providers::HttpClient> HTTPClient{};
  std::string Token{};
  std::string TokenEnv{};
  bool PersistToken = false;
  bool TokenFromEnv = false;  // as in ModelConfig
  sdk::model::providers::AuthType AuthType{};
  std::string HeaderKey{};
  base::Duration Timeout{0};
};

// Canonical forms; normalising twice gives the same record. An empty token
// with a non-blank TokenEnv is filled from that variable (and marked so).
ModelConfig NormalizeModelConfig(ModelConfig config);
ModelProfileConfig NormalizeModelProfileConfig(ModelProfileConfig profile);

// The profile of a model: its ProfileID with its connection fields.
ModelProfileConfig ModelProfileFromModelConfig(const ModelConfig& config);
// The model with the profile's connection fields taking precedence.
ModelConfig MergeModelConfigProfile(const ModelConfig& config, const ModelProfileConfig& profile);

// Whether the model holds any connection field.
bool ModelConfigCarriesProfileFields(const ModelConfig& config);
// Whether the model holds credentials of its own.
bool ModelConfigCarriesProfileAuth(const ModelConfig& config);
// Whether the model accepts the reasoning level (an empty level always).
bool ModelConfigSupportsReasoningEffort(std::string_view level, const ModelConfig& config);

// Provider defaults; an unknown provider has no API and the "api_key" auth.
APIType DefaultModelAPIForProvider(std::string_view provider);
AuthType DefaultAuthTypeForProvider(std::string_view provider);

// The records as written to config.json: normalised, a model's connection
// fields moved out to its profile, a token kept only when it was asked to be
// stored and did not come from the environment, defaults left out.
ModelConfig SanitizePersistedModelConfig(ModelConfig config);
ModelProfileConfig SanitizePersistedModelProfile(ModelProfileConfig profile);

// Identifiers, all lower-case.
// "<provider>/<model>", or whichever of the two is not empty.
std::string BuildAlias(std::string_view provider, std::string_view model);
// "<provider>@<endpoint>"; an endpoint "custom" or "custom-..." becomes
// "custom-" and the short hash of the base URL.
std::string BuildProfileID(std::string_view provider, std::string_view endpoint_id,
                           std::string_view base_url);
// "<profile id>/<alias>", or whichever of the two is not empty.
std::string BuildModelID(std::string_view profile_id, std::string_view alias);
// The caller's endpoint id when it survives SanitizeConfigIDPart; else the
// provider's name for the base URL: "default" (or "api-cn"/"standard") for an
// empty one, a named endpoint for a standard address, "custom-<hash>" for
// anything else.
std::string NormalizeEndpointID(std::string_view provider, std::string_view endpoint_id,
                                std::string_view base_url, std::string_view api);
// Trimmed, trailing slashes removed, lower-cased: the form URLs are compared in.
std::string NormalizedConfigBaseURL(std::string_view base_url);
// Where the model's requests go: its own base URL when it has one, else the
// provider's standard endpoint its endpoint id names, else the one a blank
// base URL stands for ("default", "api-cn", "standard", "coding-plan");
// empty when the provider has none ("openai-compatible" and
// "anthropic-compatible" have none of their own). Never stored: a blank
// base URL in config.json keeps following the provider's endpoint.
std::string ModelBaseURL(const ModelConfig& model);
// Lower-case letters, digits, ".", "_" and "-" kept; every run of other
// characters one "-"; no leading or trailing "-".
std::string SanitizeConfigIDPart(std::string_view text);
// The first ten hex digits of the SHA-256 of `text`; "default" for a blank text.
std::string ShortConfigHash(std::string_view text);

// The JSON records of config.json. Writing leaves out empty fields and never
// writes PersistToken, Timeout or the client; reading matches keys without
// regard to case and takes "timeout" as whole nanoseconds.
base::Json ToJson(const ModelConfig& config);
base::Json ToJson(const ModelProfileConfig& profile);
base::Status FromJson(const base::Json& json, ModelConfig& out);
base::Status FromJson(const base::Json& json, ModelProfileConfig& out);

}  // namespace nuvrel::app::gatewayapp
