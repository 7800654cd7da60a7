#pragma once
// The effective path and network policy of one sandboxed call, made from the
// sandbox configuration and the call's constraints, and the directories a
// confined shell may read. Holds no state: every answer is computed from the
// arguments, the environment and the file system.

#include <string>
#include <string_view>
#include <vector>

#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::sandbox::internal::policy {

// The kind of a policy. Default makes only the first and the third; the
// consumers understand all four.
using Type = std::string;
// Reads limited to the readable, writable and scratch roots when readable roots
// are given; writes to the writable and scratch roots outside the read-only
// subpaths.
inline constexpr char kTypeWorkspaceWrite[] = "workspace_write";
// Like workspace_write for reads; every write refused.
inline constexpr char kTypeReadOnly[] = "read_only";
// Nothing is checked.
inline constexpr char kTypeDangerFullAccess[] = "danger_full_access";
// Nothing is checked here; something outside the system confines.
inline constexpr char kTypeExternalSandbox[] = "external_sandbox";

// Entries of the lists may be relative ("." and ".git" by default); each
// consumer resolves them against its own working directory. The lists are
// trimmed, free of blanks and repeats, and empty when there is nothing.
struct Policy {
  policy::Type Type{};
  bool NetworkAccess = false;                // whether confined commands may use the network
  std::vector<std::string> ReadableRoots{};  // empty: reads are not restricted
  std::vector<std::string> WritableRoots{};
  std::vector<std::string> ReadOnlySubpaths{};  // read-only even inside a writable root
  // Neither readable nor writable, whatever the type and the other lists say.
  std::vector<std::string> ProtectedPaths{};

  friend bool operator==(const Policy&, const Policy&) = default;
};

// The policy of one call. Full access gives an unrestricted policy (but for
// the configuration's protected paths, which every policy keeps); anything
// else a workspace_write one over the configured roots, "." and ".git" standing
// in for empty writable roots and read-only subpaths, extended by the path
// rules; a read rule only widens reads the configuration restricts, and never
// turns the restriction on. The network is granted only when the constraints enable it
// explicitly; "inherit", "disabled" and nothing at all mean none.
Policy Default(const Config& config, const Constraints& constraints);

// Whether some readable root is not blank, which restricts reads.
bool HasExplicitReadableRoots(const Policy& policy);

// Everything a confined shell may read: both forms of every readable and
// writable root (resolved against `working_dir`), the scratch and the platform
// directories, of which only those that exist. Empty when reads are not
// restricted.
std::vector<std::string> ShellReadableRoots(std::string_view working_dir, const Policy& policy);

// The temporary and cache directories, in both forms.
std::vector<std::string> ScratchReadableRoots();

// The system directories of `platform` (trimmed, any letter case): "darwin" has
// its own table, every other name the Linux one. No existence test.
std::vector<std::string> PlatformReadableRoots(std::string_view platform);

// Where a ".git" file (a linked worktree's or a submodule's) leads: the
// directory its "gitdir:" line names and the one that directory's
// "commondir" names (the main repository's .git), absolute, cleaned and
// without links, in that order. Empty when `dot_git` is not such a regular
// file. A ".git" directory or link needs none: it is bound where it is.
std::vector<std::string> GitDirTargets(std::string_view dot_git);

// The cleaned path and its form without symbolic links (one entry when they
// are equal, the cleaned path alone when it cannot be resolved); empty for a
// blank path or ".".
std::vector<std::string> SandboxPathVariants(std::string_view path);

// The absolute, cleaned form of `path`: as it is when absolute, joined to
// `working_dir` otherwise; "" for a blank path, or a relative one with a blank
// working directory.
std::string ResolveSandboxPath(std::string_view working_dir, std::string_view path);

}  // namespace nuvrel::sdk::sandbox::internal::policy
