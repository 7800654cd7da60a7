/*
 * Decides whether a session's stored working directory may be used. Both values are trimmed, and a
 * blank one passes unchecked. The stored path is cleaned, and both paths are resolved through
 * symlinks before the containment test, so "/w/../.." or a link leading out of the workspace is
 * judged by where it really points.
 */
#include "sdk/runtime/local/stored_workspace.h"

#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "sdk/sandbox/internal/fsboundary/boundary.h"

namespace nuvrel::sdk::runtime::local {

namespace fsboundary = sandbox::internal::fsboundary;

base::Status CheckStoredWorkspace(std::string_view session_id, std::string_view stored_in,
                                  const StoredWorkspaceRule& rule) {
  const std::string workspace = base::TrimSpace(rule.Workspace);
  const std::string stored = base::TrimSpace(stored_in);
  if (workspace.empty() || stored.empty()) return base::Ok();
  const std::string resolved = fsboundary::ResolvePathWithSymlinks(base::path::Clean(stored));
  if (fsboundary::PathIsUnder(resolved, fsboundary::ResolvePathWithSymlinks(workspace))) {
    return base::Ok();
  }
  // Checked before the trust flag, so even a trusted store cannot root a session at "/". A
  // workspace of "/" has already passed the containment test above.
  if (resolved == "/") {
    return std::unexpected(base::Errorf(
        "sdk/runtime/local: session %q is stored with the working directory \"/\", which would "
        "let its commands write anywhere; start a new session",
        session_id));
  }
  if (rule.StoreTrusted) return base::Ok();
  return std::unexpected(base::Errorf(
      "sdk/runtime/local: session %q is stored with the working directory %q, outside the "
      "workspace %q, in a store that sandboxed commands can write; run it from %q or start a new "
      "session",
      session_id, stored, workspace, stored));
}

}  // namespace nuvrel::sdk::runtime::local
