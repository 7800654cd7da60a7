/*
 * Fills MiniMax defaults into a config, then builds the Anthropic adapter with MiniMax's provider
 * name, base URL and output-token budget.
 */
#include "sdk/model/providers/minimax.h"

#include <utility>

#include "base/text/text.h"
#include "sdk/model/providers/anthropic.h"

namespace nuvrel::sdk::model::providers {

Config WithMiniMaxDefaults(Config config) {
  // Provider and base URL count as blank when only whitespace, while the auth type is replaced
  // only when exactly empty.
  if (base::TrimSpace(config.Provider).empty()) config.Provider = kMiniMaxProvider;
  if (base::TrimSpace(config.BaseURL).empty()) config.BaseURL = kMiniMaxBaseURL;
  if (config.Auth.Type.empty()) config.Auth.Type = kAuthTypeBearerToken;
  return config;
}

std::shared_ptr<LLM> NewMiniMax(std::string token, Config config) {
  return NewAnthropicWithDefaults(std::move(token), kMiniMaxProvider, kMiniMaxBaseURL,
                                  kMiniMaxMaxOutputTokens, WithMiniMaxDefaults(std::move(config)));
}

}  // namespace nuvrel::sdk::model::providers
