/*
 * Builds the environment a command runs with from this process's `environ`. The credential names
 * are collected once, then merged with the caller's own names. Each inherited entry whose name is
 * among them, or is also an override's name, is skipped. The overrides are then appended in the
 * map's key order.
 */
#include "sdk/sandbox/env.h"

#include <set>
#include <string_view>

#include "sdk/model/providers/token_env.h"

extern char** environ;

namespace nuvrel::sdk::sandbox {

const std::vector<std::string>& DefaultCredentialEnv() {
  // The run's own token variable, then every provider's key variable from
  // the one table of them.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out = {"NUVREL_API_TOKEN"};
    const auto& providers = model::providers::ProviderTokenEnvNames();
    out.insert(out.end(), providers.begin(), providers.end());
    return out;
  }();
  return names;
}

base::EnvList CommandEnv(const std::vector<std::string>& credential_env,
                         const std::map<std::string, std::string>& overrides) {
  // The transparent comparator lets the `string_view` name below be looked up without building a
  // string.
  std::set<std::string, std::less<>> dropped(DefaultCredentialEnv().begin(),
                                             DefaultCredentialEnv().end());
  dropped.insert(credential_env.begin(), credential_env.end());
  base::EnvList out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    // An entry with no '=' has no name to test and is left out.
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, eq);
    // Only inherited entries are checked against `dropped`, so an override that names a credential
    // still reaches the command.
    if (dropped.contains(name) || overrides.contains(std::string(name))) continue;
    out.emplace_back(std::string(name), std::string(text.substr(eq + 1)));
  }
  // An override with an empty name is dropped rather than emitted as "=value".
  for (const auto& [name, value] : overrides) {
    if (!name.empty()) out.emplace_back(name, value);
  }
  return out;
}

}  // namespace nuvrel::sdk::sandbox
