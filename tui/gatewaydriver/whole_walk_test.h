#pragma once
// The workspace walk of file completion for tests about what a whole walk
// finds. The walk stops at its deadline, as it should while a user types, and
// on a busy machine a test's walk may meet it: these helpers wait for a walk
// that did not. Included by test files only.

#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/testing/deadline.h"
#include "tui/gatewaydriver/completion.h"

namespace nuvrel::tui::gatewaydriver {

// completeWorkspaceFiles, again until one walk ends before its deadline (or
// the test's wait gives up, returning the last walk's rows).
inline base::Result<std::vector<driver::CompletionCandidate>> completeWholeWorkspace(
    const base::Context& ctx, std::string_view root, std::string_view query, int limit) {
  base::Result<std::vector<driver::CompletionCandidate>> rows;
  base::testkit::WaitUntil([&] {
    base::Context walk;
    rows = completeWorkspaceFiles(ctx, root, query, limit,
                                  [&](const base::Context& walk_ctx) { walk = walk_ctx; });
    // The walk's own context ends as the walk does: by its deadline only if
    // that came first.
    return !base::Is(walk.Err(), base::DeadlineExceeded);
  });
  return rows;
}

}  // namespace nuvrel::tui::gatewaydriver
