#pragma once
// The macOS sandbox backend: every command runs under sandbox-exec with a
// profile generated for its call from the path policy: reads limited to the
// readable roots (or open), writes to the writable and scratch roots, the
// read-only subpaths denied, and the network only when the call was granted
// it. Built everywhere; only macOS can run it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "sdk/sandbox/internal/policy/policy.h"
#include "sdk/sandbox/internal/runnerruntime/sandbox_runner.h"
#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::sandbox::seatbelt {

// The seatbelt runtime for the configuration, or the reason it cannot run here.
base::Result<std::shared_ptr<Runtime>> New(const Config& config);

// The factory registered under "seatbelt": Build is New.
std::shared_ptr<BackendFactory> NewFactory();

// Registers the factory with sandbox::RegisterBackendFactory once; later calls
// do nothing. A failed registration stops the program.
void Register();

// ---------------------------------------------------------------------------
// The platform operations the runner uses, replaceable for tests.

// Of the platform operations seatbelt uses ExecCommand, LookPath and GOOS.
using internal::runnerruntime::Platform;

// New with other platform operations; absent ones are this machine's.
base::Result<std::shared_ptr<Runtime>> NewWithPlatform(const Config& config, Platform platform);

// ---------------------------------------------------------------------------
// The profile, for the runner and its tests. Relative roots and subpaths
// resolve against `root_dir`.

std::string buildSeatbeltProfile(const std::string& root_dir,
                                 const internal::policy::Policy& policy);
// The writable roots, $TMPDIR, /tmp, /var/tmp, the home's caches and, with
// network access, the per-user cache beside $TMPDIR; each in both forms.
std::vector<std::string> seatbeltWritableRoots(const std::string& root_dir,
                                               const internal::policy::Policy& policy);
std::vector<std::string> seatbeltReadOnlySubpaths(const std::string& root_dir,
                                                  const internal::policy::Policy& policy);
// The per-user cache directory "C" beside a $TMPDIR under /var/folders, when
// it is a directory; empty otherwise.
std::string darwinUserCacheDir();
// A double-quoted profile string literal, quoted as %q quotes.
std::string sbplString(const std::string& text);

}  // namespace nuvrel::sdk::sandbox::seatbelt
