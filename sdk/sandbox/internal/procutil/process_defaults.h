#pragma once
// What the sandbox backends' processes start from: their working directory
// and the environment a background session gets when nobody set one.

#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/proc/process.h"

namespace nuvrel::sdk::sandbox::procutil {

// Blank: the working directory. Text starting with "/" (untrimmed): itself,
// cleaned. Anything else, a leading blank included: made absolute against
// the working directory.
base::Result<std::string> ResolveHostWorkDir(const std::string& dir);

// The nine entries that keep a background command from waiting on a terminal,
// a pager or a password prompt, in order ("CI=1", "TERM=dumb", ...).
const base::EnvList& DefaultSessionEnv();

// This process's environment without credentials (sandbox::CommandEnv), then
// the nine entries, which replace inherited values of the same names.
base::EnvList DefaultCommandEnv(const std::vector<std::string>& credential_env);

}  // namespace nuvrel::sdk::sandbox::procutil
