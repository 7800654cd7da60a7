#pragma once
// A file system whose every operation first checks its path against the path
// policy of the call and refuses with one fixed permission error. Checked
// operations act on the path they checked, resolved through its links, and
// through the base's no-follow capability where it has one, so that a link
// swapped in between the check and the use cannot lead the access elsewhere.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/errors/errors.h"
#include "sdk/sandbox/internal/policy/policy.h"
#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::sandbox::internal::policyfs {

// Gives the policy to apply; called afresh for every check.
using PolicyFunc = std::function<policy::Policy()>;

// `base` wrapped so that every access is checked; without a policy function
// the base itself.
std::shared_ptr<FileSystem> New(std::shared_ptr<FileSystem> base, PolicyFunc policy);

// The refusal: the platform's permission-denied error wrapped with the sandbox
// hint, "permission denied: Sandbox permission denied. ..."; base::IsPermission
// holds for it.
base::Error permissionError();

// The checks, for the wrapper and its tests. A refusal is permissionError();
// otherwise the path to act on: resolved through its links, or nothing when
// the policy does not restrict this access (the path is then used as given).
base::Result<std::optional<std::string>> checkReadPath(FileSystem& base,
                                                       const policy::Policy& policy,
                                                       const std::string& path);
base::Result<std::optional<std::string>> checkWritePath(FileSystem& base,
                                                        const policy::Policy& policy,
                                                        const std::string& path);

// The literal directory above the first wildcard of a glob pattern, made
// absolute against the base's working directory; "" for a blank pattern.
std::string globReadRoot(const std::string& pattern, FileSystem& base);

}  // namespace nuvrel::sdk::sandbox::internal::policyfs
