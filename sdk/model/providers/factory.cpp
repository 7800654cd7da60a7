// Choosing, building and wrapping the adapter of a model alias.

#include "sdk/model/providers/factory.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/model/providers/anthropic.h"
#include "sdk/model/providers/codefree.h"
#include "sdk/model/providers/gemini.h"
#include "sdk/model/providers/minimax.h"
#include "sdk/model/providers/ollama.h"
#include "sdk/model/providers/openai_compat.h"
#include "sdk/model/providers/openai_presets.h"
#include "sdk/model/providers/openrouter.h"
#include "sdk/model/retry.h"

namespace nuvrel::sdk::model::providers {
namespace {

// Trims, then lower-cases, so "  My-Model " and "MY-MODEL" land on the same key "my-model".
std::string NormalizeAlias(std::string_view alias) {
  return base::ToLower(base::TrimSpace(alias));
}

// Applied only when the configured auth type is empty. Ollama and CodeFree need no token, MiniMax
// sends a bearer header, and every other kind defaults to "api_key".
std::string_view DefaultAuthType(std::string_view api) {
  if (api == kAPITypeOllama || api == kAPITypeCodeFree) return kAuthTypeNone;
  if (api == kAPITypeMiniMax) return kAuthTypeBearerToken;
  return kAuthTypeAPIKey;
}

base::Error UnsupportedAPIType(std::string_view api) {
  return base::Errorf("providers: unsupported api type %q", api);
}

// The adapter of `config`'s API kind; CodeFree and Ollama take no token.
base::Result<std::shared_ptr<LLM>> NewAdapter(std::string token, Config config) {
  // Dispatches on the exact API string. Register has already checked it against the known list, so
  // the final unsupported-type branch is reached only if that list and this chain disagree.
  const std::string_view api = config.API;
  if (api == kAPITypeOpenAI || api == kAPITypeOpenAICompatible) {
    return NewOpenAICompat(std::move(token), std::move(config));
  }
  if (api == kAPITypeDeepSeek) return NewDeepSeek(std::move(token), std::move(config));
  if (api == kAPITypeMimo) return NewMimo(std::move(token), std::move(config));
  if (api == kAPITypeVolcengine) return NewVolcengine(std::move(token), std::move(config));
  if (api == kAPITypeVolcengineCodingPlan) {
    return NewVolcengineCodingPlan(std::move(token), std::move(config));
  }
  if (api == kAPITypeOpenRouter) return NewOpenRouter(std::move(token), std::move(config));
  if (api == kAPITypeAnthropic || api == kAPITypeAnthropicCompatible) {
    // The public Anthropic address is passed as the base used when the configuration gives none.
    // This is why AdapterHasDefaultBaseURL counts both Anthropic kinds.
    return NewAnthropicWithDefaults(std::move(token), "", kAnthropicDefaultBaseURL, 0,
                                    std::move(config));
  }
  if (api == kAPITypeMiniMax) return NewMiniMax(std::move(token), std::move(config));
  if (api == kAPITypeGemini) return NewGemini(std::move(token), std::move(config));
  // CodeFree gets the configuration alone and no token; it reads its own stored credentials.
  if (api == kAPITypeCodeFree) return NewCodeFree(config);
  if (api == kAPITypeOllama) return NewOllama(std::move(config));
  return std::unexpected(UnsupportedAPIType(api));
}

}  // namespace

// Keep in step with NewAdapter: these are the kinds whose constructors carry their own endpoint.
bool AdapterHasDefaultBaseURL(std::string_view api) {
  return api == kAPITypeAnthropic || api == kAPITypeAnthropicCompatible || api == kAPITypeMiniMax ||
         api == kAPITypeGemini || api == kAPITypeCodeFree;
}

base::Status Factory::Register(Config config) {
  std::string alias = NormalizeAlias(config.Alias);
  if (alias.empty()) return std::unexpected(base::Error::New("providers: alias is required"));
  // Every check runs before the map is touched, so a rejected configuration leaves any earlier one
  // under the same alias in place.
  if (!IsKnownAPIType(config.API)) return std::unexpected(UnsupportedAPIType(config.API));
  // A blank-only auth type is kept as given; it then demands a token like
  // every type but "none".
  if (!base::TrimSpace(config.Auth.Type).empty() && !IsKnownAuthType(config.Auth.Type)) {
    return std::unexpected(base::Errorf("providers: unsupported auth type %q", config.Auth.Type));
  }
  // A blank-only type such as "   " is not empty, so it is kept. ResolveToken then treats it like
  // any type other than "none" and demands a token.
  if (config.Auth.Type.empty()) config.Auth.Type = std::string(DefaultAuthType(config.API));
  config.Alias = alias;
  // insert_or_assign replaces an earlier configuration with the same normalised alias, so " MODEL
  // " overrides "model".
  configs_.insert_or_assign(std::move(alias), std::move(config));
  return base::Ok();
}

base::Result<std::shared_ptr<LLM>> Factory::NewByAlias(std::string_view alias_in) const {
  const std::string alias = NormalizeAlias(alias_in);
  if (alias.empty()) {
    return std::unexpected(base::Error::New("providers: model alias is required"));
  }
  const auto it = configs_.find(alias);
  if (it == configs_.end()) {
    return std::unexpected(base::Errorf("providers: unknown model alias %q", alias));
  }
  const Config& config = it->second;
  // The token is resolved on each call, from the stored copy. A blank token fails here, before any
  // adapter is built or request sent.
  auto token = ResolveToken(config.Auth);
  if (!token) return std::unexpected(token.error());
  RetryConfig retry = config.Retry;
  // The token is copied into the secrets before it is moved into the adapter; in the other order
  // an empty string would be recorded. The same list masks both the adapter's construction error
  // here and, through WithRetry, later call errors.
  retry.Secrets.push_back(*token);
  auto adapter = NewAdapter(std::move(*token), config);
  if (!adapter) return std::unexpected(base::MaskSecrets(adapter.error(), retry.Secrets));
  return WithRetry(std::move(*adapter), std::move(retry));
}

}  // namespace nuvrel::sdk::model::providers
