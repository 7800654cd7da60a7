#pragma once
// The environment every backend gives a command: the agent's own, without the
// credentials it holds for its model providers, then the request's variables.

#include <map>
#include <string>
#include <vector>

#include "base/proc/process.h"

namespace nuvrel::sdk::sandbox {

// Provider token variables never passed to a command unless the request sets
// them itself.
const std::vector<std::string>& DefaultCredentialEnv();

// This process's environment without the names of DefaultCredentialEnv() and
// `credential_env`, then every entry of `overrides` with a non-empty name; an
// override replaces an inherited entry of the same name, and an explicit
// override of a credential name stays.
base::EnvList CommandEnv(const std::vector<std::string>& credential_env,
                         const std::map<std::string, std::string>& overrides);

}  // namespace nuvrel::sdk::sandbox
