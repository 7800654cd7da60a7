#pragma once
// Which stored working directory a turn may work in. A session's working
// directory comes from the store, and everything confined commands may write
// is rooted there: a value someone planted in the store must not widen it.

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace nuvrel::sdk::runtime::local {

struct StoredWorkspaceRule {
  // This process's workspace, absolute; blank checks nothing.
  std::string Workspace{};
  // Whether the store lies outside every root a confined command may write,
  // so that a stored directory elsewhere was put there by this program.
  bool StoreTrusted = false;
};

// Ok for a blank stored directory and for one at or below the workspace.
// "/" is refused (unless it is the workspace); another directory only when
// the store is trusted.
base::Status CheckStoredWorkspace(std::string_view session_id, std::string_view stored,
                                  const StoredWorkspaceRule& rule);

}  // namespace nuvrel::sdk::runtime::local
