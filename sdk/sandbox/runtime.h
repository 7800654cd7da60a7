#pragma once
// The backend registry and the composite runtime the application holds: the
// host backend, always present, plus at most one operating-system sandbox
// chosen at construction, with each call routed by its constraints.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "sdk/sandbox/sandbox.h"

namespace nuvrel::sdk::sandbox {

// Optional capability of a factory whose Build probes the machine: the same
// build, given up when `ctx` ends. Found with a dynamic cast.
class CancellableBackendFactory {
 public:
  virtual ~CancellableBackendFactory() = default;
  virtual base::Result<std::shared_ptr<Runtime>> BuildContext(const base::Context& ctx,
                                                              const Config& config) = 0;
};

// Backend factories by name. Registration takes the lock for writing, lookups
// for reading; a factory builds outside the lock.
class BackendRegistry {
 public:
  // Stores the factory under its trimmed name; a name already present fails.
  base::Status Register(std::shared_ptr<BackendFactory> factory);
  // Builds the backend registered under exactly `name`. The factory's error is
  // returned unchanged.
  base::Result<std::shared_ptr<Runtime>> Build(std::string_view name, const Config& config) const;
  // The factory registered under exactly `name`; the error is Build's.
  base::Result<std::shared_ptr<BackendFactory>> Factory(std::string_view name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<sandbox::Backend, std::shared_ptr<BackendFactory>, std::less<>> factories_;
};

// The process-wide registry that New uses.
BackendRegistry& DefaultRegistry();

// Registers a factory in the process-wide registry. Each backend package
// offers an idempotent registration function that calls it and stops the
// program when it fails; the application calls those before New.
base::Status RegisterBackendFactory(std::shared_ptr<BackendFactory> factory);

// The body of those registration functions: registers the factory that `make`
// builds the first time `once` is passed, and stops the program when that
// fails.
void RegisterBackendFactoryOnce(std::once_flag& once,
                                const std::function<std::shared_ptr<BackendFactory>()>& make);

// Builds the composite runtime from the process-wide registry for this
// platform. Needs a factory registered under "host". An automatic request
// whose sandbox cannot be built falls back to the host and says so in
// Status(); an explicit one fails. A failing New closes the host it built.
//
// An explicit request builds its sandbox before New returns, since a failure
// must stop New. An automatic one returns at once and builds (and so probes)
// its sandbox on a thread of the runtime: a program that never runs a
// command never waits for the probe, and one that does waits only as long as
// the probe has left to run (see NewResolvingCompositeRuntime). The answer
// is kept for the runtime's life; a new runtime probes again.
base::Result<std::shared_ptr<Runtime>> New(const Config& config);

// New against a given registry, as if on `platform` ("linux", "darwin").
base::Result<std::shared_ptr<Runtime>> NewWithRegistry(const Config& config,
                                                       const BackendRegistry& registry,
                                                       std::string_view platform);

// Whether a confined command under `config` may write `path`: it lies, links
// resolved, in the workspace (CWD, which the policy modes always grant), a
// configured writable root (relative ones taken against CWD) or a scratch
// directory.
bool WritableByCommands(const Config& config, std::string_view path);

// Whether `path`, links resolved, lies in a scratch directory (the temporary
// directories, ~/.cache), which confined commands of every workspace may write.
bool InScratchDirectory(std::string_view path);

// The places WritableByCommands and InScratchDirectory grant, resolved once,
// for a caller that asks about many paths: resolving every root again for
// each path costs dozens of lookups a path.
class CommandWritablePlaces {
 public:
  explicit CommandWritablePlaces(const Config& config);
  // `path` as the questions below take it: made absolute against CWD, with
  // every link on it resolved.
  std::string Resolve(std::string_view path) const;
  // WritableByCommands of the path that Resolve gave `resolved`.
  bool Writable(std::string_view resolved) const;
  // InScratchDirectory of the path that Resolve gave `resolved`.
  bool InScratch(std::string_view resolved) const;

 private:
  std::string cwd_;
  std::vector<std::string> roots_;    // the workspace and the writable roots, resolved
  std::vector<std::string> scratch_;  // the scratch directories, resolved
};

// The name of this platform as New's candidate table knows it.
std::string_view CurrentPlatform();

// Appended to the fallback reason of an automatic request that ends on the host.
inline constexpr char kHostFallbackNotice[] =
    "commands run on the host without file-system or network isolation";

}  // namespace nuvrel::sdk::sandbox
