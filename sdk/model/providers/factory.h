#pragma once
// The provider factory: configurations registered under a model alias, and
// the adapter of an alias built on demand (chosen by the configuration's API
// kind) and wrapped in the retry wrapper.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "sdk/model/model.h"
#include "sdk/model/providers/config.h"

namespace nuvrel::sdk::model::providers {

// Whether the adapter of the API kind has an endpoint of its own for a
// configuration without a base URL (Anthropic, MiniMax, Gemini, CodeFree).
// The OpenAI-style adapters and Ollama's have none: their caller must give one.
bool AdapterHasDefaultBaseURL(std::string_view api);

// A map from normalised alias to configuration. Not synchronised: use one
// factory from one thread at a time.
class Factory {
 public:
  // Checks the API kind ("providers: unsupported api type %q") and a
  // non-blank auth type ("providers: unsupported auth type %q"), fills an
  // empty auth type with the kind's default ("none" for "ollama" and
  // "codefree", "bearer_token" for "minimax", "api_key" otherwise) and stores
  // the configuration under its alias trimmed and lower-cased ("providers:
  // alias is required" when that is empty), replacing an earlier one. A
  // failed call changes nothing.
  base::Status Register(Config config);

  // A new adapter for the alias (trimmed, any case), built from a copy of its
  // configuration with the resolved token and wrapped by WithRetry with the
  // configuration's retry settings, the token among its secrets. Fails with
  // "providers: model alias is required", "providers: unknown model alias %q"
  // or the token's error.
  base::Result<std::shared_ptr<LLM>> NewByAlias(std::string_view alias) const;

 private:
  std::map<std::string, Config> configs_;
};

}  // namespace nuvrel::sdk::model::providers
