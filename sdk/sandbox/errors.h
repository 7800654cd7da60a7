#pragma once
// Turning the failure output of a sandboxed command into a fixed hint for the
// model, so it asks for what it needs instead of retrying blindly.

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::sandbox {

// Shared with the policy-checked file system.
inline constexpr char kSandboxPermissionHint[] =
    "Sandbox permission denied. Use a writable workspace path or request elevated permissions.";

// For a result that ran inside a sandbox backend (route "sandbox", backend
// neither empty nor "host") whose stderr, stdout or error text reports a
// denied permission: the hint, a line break and those texts (each once, one
// per line). Nothing otherwise.
std::optional<std::string> SandboxPermissionDetail(const CommandResult& result,
                                                   const base::Error& err);

// Whether the text names a read-only file system, a denied permission or
// operation, or a config file that could not be locked, in any letter case.
bool IsSandboxPermissionDeniedText(std::string_view text);

}  // namespace nuvrel::sdk::sandbox
