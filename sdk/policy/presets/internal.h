#pragma once
// The pieces of the decision table, for the package and its tests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "sdk/policy/policy.h"
#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::policy::presets {

inline constexpr char kBashUseDefault[] = "use_default";
inline constexpr char kBashRequireEscalated[] = "require_escalated";
inline constexpr char kBashWithAdditionalPermissions[] = "with_additional_permissions";

inline constexpr char kHostExecutionReason[] = "host execution requires user approval";
inline constexpr char kAdditionalPermissionsReason[] =
    "additional sandbox permissions require user approval";
inline constexpr char kUnconfinedReason[] =
    "sandbox unavailable: the command would run unconfined on the host";

// ---------------------------------------------------------------------------
// Arguments

// The call's raw input as a JSON object; null when it is empty or does not
// decode to an object, so that every argument then reads as absent.
base::Json decodeArgs(std::string_view input);

// The named argument, or null when it is absent or JSON null.
const base::Json* argValue(const base::Json& args, std::string_view key);

// ---------------------------------------------------------------------------
// BASH escalation requests

// What a BASH call asks beyond the strict sandbox.
struct bashSandboxRequest {
  std::string sandbox_permission = kBashUseDefault;
  bool permission_given = false;  // "sandbox_permissions" was present
  bool with_escalation = false;
  std::string justification{};
  std::vector<std::string> prefix_rule{};
  std::optional<base::Json> additional_permissions{};  // the raw value, when given
  std::vector<sandbox::PathRule> file_system_rules{};  // one per resolved path
  std::string network{};                               // "enabled" or empty

  // The facts an approval request for this call carries.
  base::JSONMap approvalMetadata(std::string_view reason) const;
};

// Reads and validates the escalation arguments of a BASH call; the error's
// text is the denial reason.
base::Result<bashSandboxRequest> parseBashSandboxRequest(const ToolContext& input);

// A string or a list of strings, entries trimmed and blank ones dropped.
base::Result<std::vector<std::string>> stringList(const base::Json& value, std::string_view label);

// The directory relative additional-permission paths are taken from: the
// call's "workdir", else the workspace root, else "/".
std::string additionalPermissionBasePath(const base::Json& args, const ModeOptions& options);

// `base` with each further rule merged in by cleaned path: a new path is
// appended, a read-only one is raised by a read-write rule, nothing is lowered.
std::vector<sandbox::PathRule> mergePathRules(const std::vector<sandbox::PathRule>& base,
                                              const std::vector<sandbox::PathRule>& further);

// The strict constraints widened by what the request asks.
sandbox::Constraints applyBashAdditionalPermissions(const sandbox::Constraints& base,
                                                    const bashSandboxRequest& request);

// ---------------------------------------------------------------------------
// Paths

// A path a file tool will touch, in resolved form. `known` is false when the
// value needed the home directory and there is none: it then lies outside
// every root.
struct candidatePath {
  std::string path{};
  bool known = true;

  friend bool operator==(const candidatePath&, const candidatePath&) = default;
};

std::vector<std::string> stringValues(const base::Json& value);
// "" for a blank value.
candidatePath resolvePolicyPath(std::string_view value, std::string_view workspace_root);
// The literal directories before the first wildcard of the resolved pattern.
candidatePath globRoot(std::string_view pattern, std::string_view workspace_root);
std::vector<candidatePath> candidatePaths(std::string_view tool_name, const base::Json& args,
                                          const ModeOptions& options);

std::vector<std::string> readableRoots(const ModeOptions& options);
std::vector<std::string> writableRoots(const ModeOptions& options);
bool withinAnyRoot(std::string_view target, const std::vector<std::string>& roots);

// The first candidate outside every root, after resolving candidates and
// roots through symbolic links, fails with "<verb> target %q is outside
// allowed roots" naming its resolved form.
base::Status ensureReadPathsWithinRoots(const std::vector<candidatePath>& candidates,
                                        const ModeOptions& options);
base::Status ensureWritePathsWithinRoots(const std::vector<candidatePath>& candidates,
                                         const ModeOptions& options);

// A policy path resolved through symbolic links: absolute paths only, since a
// relative one has no directory the policy could resolve it from.
std::string resolveLinks(const std::string& path);

// ---------------------------------------------------------------------------
// The table

bool commandLooksDangerous(std::string_view command);

sandbox::Constraints baseStrictConstraints(const ModeOptions& options);
sandbox::Constraints hostConstraints(const ModeOptions& options);

// "read", "edit", "search", "execute" or "other".
std::string toolKind(std::string_view name);
std::string approvalTitle(std::string_view name, const base::Json& args);

// Whether a command would run on the host although isolation was asked for:
// an automatic sandbox request that fell back, or a sandbox nothing is known of.
bool commandRunsUnconfined(const sandbox::Descriptor& descriptor);

// The decision procedure of both modes; `mode_word` fills the two texts that
// name the mode.
Decision decide(const ToolContext& input, std::string_view mode_word);

}  // namespace nuvrel::sdk::policy::presets
