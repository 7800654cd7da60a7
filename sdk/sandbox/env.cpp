#include "sdk/sandbox/env.h"

#include <set>
#include <string_view>

extern char** environ;

namespace nuvrel::sdk::sandbox {

const std::vector<std::string>& DefaultCredentialEnv() {
  static const std::vector<std::string> names = {
      "NUVREL_API_TOKEN", "ANTHROPIC_API_KEY",         "ANTHROPIC_COMPATIBLE_API_KEY",
      "OPENAI_API_KEY",   "OPENAI_COMPATIBLE_API_KEY", "OPENROUTER_API_KEY",
      "GEMINI_API_KEY",   "DEEPSEEK_API_KEY",          "MINIMAX_API_KEY",
      "XIAOMI_API_KEY",   "MIMO_TOKEN_PLAN_API_KEY",   "VOLCENGINE_API_KEY",
  };
  return names;
}

base::EnvList CommandEnv(const std::vector<std::string>& credential_env,
                         const std::map<std::string, std::string>& overrides) {
  std::set<std::string, std::less<>> dropped(DefaultCredentialEnv().begin(),
                                             DefaultCredentialEnv().end());
  dropped.insert(credential_env.begin(), credential_env.end());
  base::EnvList out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, eq);
    if (dropped.contains(name) || overrides.contains(std::string(name))) continue;
    out.emplace_back(std::string(name), std::string(text.substr(eq + 1)));
  }
  for (const auto& [name, value] : overrides) {
    if (!name.empty()) out.emplace_back(name, value);
  }
  return out;
}

}  // namespace nuvrel::sdk::sandbox
