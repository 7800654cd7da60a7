#pragma once
// The Linux sandbox backend: every command runs under bubblewrap in new user
// and process-id namespaces (and a network namespace of its own unless the
// call was granted the network), in a file-system view assembled for that
// call from bind mounts. When bubblewrap is missing or cannot create its
// namespaces, building the backend fails with why and how to fix it.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/fs/fs.h"
#include "sdk/sandbox/internal/policy/policy.h"
#include "sdk/sandbox/internal/runnerruntime/sandbox_runner.h"
#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::sandbox::bwrap {

// The bwrap runtime for the configuration, or the reason it cannot run here.
base::Result<std::shared_ptr<Runtime>> New(const Config& config);

// The factory registered under "bwrap": Build is New, and its build can be
// given up (NewContext).
std::shared_ptr<BackendFactory> NewFactory();

// Registers the factory with sandbox::RegisterBackendFactory once; later calls
// do nothing. A failed registration stops the program.
void Register();

// ---------------------------------------------------------------------------
// The platform operations the runner uses, replaceable for tests.

using internal::runnerruntime::Platform;
using internal::runnerruntime::ReadFileFunc;
using internal::runnerruntime::StatFunc;

// New with other platform operations; absent ones are this machine's.
base::Result<std::shared_ptr<Runtime>> NewWithPlatform(const Config& config, Platform platform);
// NewWithPlatform whose probe is given up (and fails) once `ctx` ends.
base::Result<std::shared_ptr<Runtime>> NewContext(const base::Context& ctx, const Config& config,
                                                  Platform platform = {});

// ---------------------------------------------------------------------------
// The argument and advice builders, for the runner and its tests.

// The bwrap arguments before "--" for a command under `policy`; relative
// roots and subpaths resolve against `root_dir`.
std::vector<std::string> buildBwrapArgs(const std::string& root_dir,
                                        const internal::policy::Policy& policy);
// The root of a policy with readable roots: an empty tmpfs with the mount
// points' ancestors, private /dev and /proc, and each readable root read-only
// (/dev, /proc and paths below them stay the private ones).
std::vector<std::string> buildScopedBwrapRootArgs(const std::string& root_dir,
                                                  const internal::policy::Policy& policy);
// Every ancestor of every path (never "/"), once, shallower ones first.
std::vector<std::string> bwrapMountParentDirs(const std::vector<std::vector<std::string>>& lists);
// The policy's writable roots, /tmp, /var/tmp and ~/.cache, existing ones and
// none inside another only; none for a read-only policy.
std::vector<std::string> bwrapWritableRoots(const std::string& root_dir,
                                            const internal::policy::Policy& policy);
std::vector<std::string> bwrapReadOnlySubpaths(const std::string& root_dir,
                                               const internal::policy::Policy& policy);
// The policy's protected paths that exist, resolved through their links,
// none of them "/", under the private /dev and /proc or inside another.
std::vector<std::string> bwrapProtectedPaths(const internal::policy::Policy& policy);
// Absolute and cleaned; a relative path joined to `root_dir`; empty for a
// blank path or a relative one without a directory. Links stay.
std::string resolveBwrapPath(const std::string& root_dir, const std::string& path);
std::vector<std::string> filterExistingPaths(const std::vector<std::string>& paths);

// Why the probe failed in terms of the machine's setup, when the standard
// error of bwrap points at namespaces or permissions; empty otherwise.
std::string bwrapProbeFailureDetail(const std::string& bwrap_path, const std::string& stderr_text,
                                    const StatFunc& stat, const ReadFileFunc& read_file);
std::string bubblewrapInstallHint(const ReadFileFunc& read_file);
std::string bubblewrapInstallCommand(const ReadFileFunc& read_file);
// ID and ID_LIKE of /etc/os-release, lower-cased, in order.
std::vector<std::string> linuxDistributionIDs(const ReadFileFunc& read_file);
// The whole file as one decimal integer; nothing when unreadable or not one.
std::pair<long long, bool> readFirstLineInt(const ReadFileFunc& read_file, const std::string& path);

// Where the advice points.
inline constexpr char kBubblewrapDocs[] = "https://github.com/containers/bubblewrap";

}  // namespace nuvrel::sdk::sandbox::bwrap
