/*
 * Maps a provider name to the environment variable that holds its API key, using one fixed table.
 * Lookup trims and lowercases the name before an exact match, and the name list returns every
 * variable in table order.
 */
#include "sdk/model/providers/token_env.h"

#include <utility>

#include "base/text/text.h"

namespace nuvrel::sdk::model::providers {
namespace {

// Keys are lowercase because the lookup lowercases before comparing. A provider that is not listed
// gets "". This order is the order ProviderTokenEnvNames returns.
constexpr std::pair<std::string_view, std::string_view> kTokenEnv[] = {
    {"openai", "OPENAI_API_KEY"},
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"gemini", "GEMINI_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},
    {"minimax", "MINIMAX_API_KEY"},
    {"openrouter", "OPENROUTER_API_KEY"},
    {"xiaomi", "XIAOMI_API_KEY"},
    {"xiaomi-token-plan-cn", "MIMO_TOKEN_PLAN_API_KEY"},
    {"volcengine", "VOLCENGINE_API_KEY"},
    {"openai-compatible", "OPENAI_COMPATIBLE_API_KEY"},
    {"anthropic-compatible", "ANTHROPIC_COMPATIBLE_API_KEY"},
};

}  // namespace

std::string ProviderTokenEnv(std::string_view provider) {
  const std::string key = base::ToLower(base::TrimSpace(provider));
  for (const auto& [name, variable] : kTokenEnv) {
    if (name == key) return std::string(variable);
  }
  return {};
}

const std::vector<std::string>& ProviderTokenEnvNames() {
  // Built once on the first call and returned by reference, so every caller shares one vector.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& entry : kTokenEnv) out.emplace_back(entry.second);
    return out;
  }();
  return names;
}

}  // namespace nuvrel::sdk::model::providers
