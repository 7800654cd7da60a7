/*
 * Sets up the start of the sandbox's processes. ResolveHostWorkDir chooses the working directory,
 * and DefaultSessionEnv is a fixed list of nine variables. DefaultCommandEnv takes the
 * credential-free environment from CommandEnv, removes every inherited entry whose name is in that
 * list, then appends the list, so each of those names ends up once, with the list's value.
 */
#include "sdk/sandbox/internal/procutil/process_defaults.h"

#include <algorithm>

#include "base/fs/fs.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/sandbox/env.h"

namespace nuvrel::sdk::sandbox::procutil {

base::Result<std::string> ResolveHostWorkDir(const std::string& dir) {
  if (base::TrimSpace(dir).empty()) return base::Getwd();
  // Only a literal leading "/" counts as absolute, so " /a" goes through Abs and stays relative.
  if (dir.starts_with('/')) return base::path::Clean(dir);
  return base::path::Abs(dir);
}

const base::EnvList& DefaultSessionEnv() {
  static const base::EnvList entries = {
      {"CI", "1"},
      {"TERM", "dumb"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_ASKPASS", "/bin/false"},
      {"SSH_ASKPASS", "/bin/false"},
      {"SSH_ASKPASS_REQUIRE", "never"},
      {"SUDO_ASKPASS", "/bin/false"},
      {"PAGER", "cat"},
      {"NO_COLOR", "1"},
  };
  return entries;
}

base::EnvList DefaultCommandEnv(const std::vector<std::string>& credential_env) {
  base::EnvList env = CommandEnv(credential_env, {});
  const base::EnvList& defaults = DefaultSessionEnv();
  std::erase_if(env, [&](const auto& entry) {
    return std::any_of(defaults.begin(), defaults.end(),
                       [&](const auto& d) { return d.first == entry.first; });
  });
  env.insert(env.end(), defaults.begin(), defaults.end());
  return env;
}

}  // namespace nuvrel::sdk::sandbox::procutil
