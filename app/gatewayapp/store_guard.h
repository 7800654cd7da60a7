#pragma once
// What the program demands of its store before it reads a byte of it, and
// the variables that hold its model credentials.

#include <string>
#include <string_view>
#include <vector>

#include "app/gatewayapp/app_config.h"
#include "base/errors/errors.h"

namespace nuvrel::app::gatewayapp {

// The refusal to pick a store without a home folder: the working directory's
// would be the repository's to configure.
const base::Error& ErrNoStoreDir();

// Refuses a store others could have written, as ssh refuses its files: the
// store directory or its config.json (links resolved) in a scratch directory
// or in the workspace `workspace_cwd` (one that holds the home folder
// excepted: the user's own store lies there), not owned by this user, or
// writable by group or others. The folders it reads and writes, sessions/
// and tasks/ and every folder below them, pass the same checks, and a link
// among them may lead only into the store: the sandbox hides the store from
// commands, not what a link leads to. A blank store is ErrNoStoreDir(); a
// store not made yet is judged by its place alone. Each refusal names the
// path and the fix.
base::Status CheckStoreDir(std::string_view store_dir, std::string_view workspace_cwd);

// Every variable that holds a model credential of this program: the known
// provider variables, NUVREL_API_TOKEN and each variable a model of `models`
// or the run's own model reads its token from; no repeats.
std::vector<std::string> CredentialVariables(const PersistedModelConfig& models,
                                             const ModelConfig& run);

}  // namespace nuvrel::app::gatewayapp
