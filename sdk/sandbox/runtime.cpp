/*
 * Keeps backend factories by name and builds the composite runtime. New builds the host backend
 * first, takes the candidate sandboxes for the request and platform, looks up their factories, and
 * uses the first that builds. An explicit request builds at once and fails when none builds; an
 * automatic one hands a resolving closure to the runtime, which falls back to the host and records
 * the reasons. CommandWritablePlaces resolves the workspace, writable roots and scratch
 * directories once so that many paths can be tested against them.
 */
#include "sdk/sandbox/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/sandbox/composite_runtime.h"
#include "sdk/sandbox/internal/fsboundary/boundary.h"
#include "sdk/sandbox/internal/policy/policy.h"

namespace nuvrel::sdk::sandbox {
namespace {

// An empty or blank request, or "auto" or "default" in any letter case, counts as automatic.
bool IsAutomatic(std::string_view requested) {
  const std::string lowered = base::ToLower(base::TrimSpace(requested));
  return lowered.empty() || lowered == "auto" || lowered == "default";
}

// The backends to try, in order, for a normalised request other than "host".
base::Result<std::vector<Backend>> CandidateBackends(std::string_view requested_in,
                                                     std::string_view platform) {
  const std::string requested = base::TrimSpace(requested_in);
  // Each accepted request yields exactly one candidate. An empty request on a platform that is
  // neither darwin nor linux yields none, which NewWithRegistry turns into an error.
  if (platform == "darwin") {
    if (requested.empty() || requested == kBackendSeatbelt) {
      return std::vector<Backend>{kBackendSeatbelt};
    }
    if (requested == kBackendHost) return std::vector<Backend>{kBackendHost};
  } else if (platform == "linux") {
    if (requested.empty() || requested == kBackendBwrap) return std::vector<Backend>{kBackendBwrap};
    if (requested == kBackendLandlock) return std::vector<Backend>{kBackendLandlock};
  } else if (requested.empty()) {
    // No sandbox is known on other platforms.
    return std::vector<Backend>{};
  }
  // Any other pairing ends here, for example "landlock" on darwin.
  return std::unexpected(
      base::Errorf("sdk/sandbox: backend %q is unsupported on %s", requested, platform));
}

// Builds with `factory`, giving up its probe when `ctx` ends where the
// factory can.
base::Result<std::shared_ptr<Runtime>> BuildBackend(const base::Context& ctx,
                                                    BackendFactory& factory, std::string_view name,
                                                    const Config& config) {
  // A factory without the cancellable capability builds through Build and does not see `ctx`.
  auto* cancellable = dynamic_cast<CancellableBackendFactory*>(&factory);
  auto runtime = cancellable ? cancellable->BuildContext(ctx, config) : factory.Build(config);
  if (!runtime) return runtime;
  // A success that carries a null pointer becomes an error, so every caller can dereference a
  // built runtime.
  if (!*runtime) {
    return std::unexpected(base::Errorf("sdk/sandbox: backend %q returned a nil runtime", name));
  }
  return runtime;
}

// A candidate backend and its factory, or why it has none.
struct Candidate {
  Backend name;
  // Holds the registry's lookup error when the name is not registered, so that failure becomes one
  // reason among the others instead of ending the search.
  base::Result<std::shared_ptr<BackendFactory>> factory;
};

// The first candidate that builds; else the host alone, with one reason per
// candidate in `reasons`.
CompositeChoice ChooseSandbox(const base::Context& ctx, const std::vector<Candidate>& candidates,
                              const std::shared_ptr<Runtime>& host, const Config& config,
                              sandbox::Status status, std::vector<std::string>& reasons) {
  // The host is always present in backends; sandbox stays null unless a candidate builds, and
  // callers test for that.
  CompositeChoice choice{.status = std::move(status), .backends = {{kBackendHost, host}}};
  for (const Candidate& candidate : candidates) {
    auto built =
        candidate.factory
            ? BuildBackend(ctx, **candidate.factory, candidate.name, config)
            : base::Result<std::shared_ptr<Runtime>>(std::unexpected(candidate.factory.error()));
    if (built) {
      // The built sandbox is stored under its own name next to the host, and later candidates are
      // not tried.
      choice.backends[candidate.name] = *built;
      choice.sandbox = *built;
      choice.status.ResolvedBackend = candidate.name;
      return choice;
    }
    // Each reason has the form "<backend>: <error>".
    reasons.push_back(base::Sprintf("%s: %v", candidate.name, built.error()));
  }
  return choice;
}

}  // namespace

base::Status BackendRegistry::Register(std::shared_ptr<BackendFactory> factory) {
  if (!factory)
    return std::unexpected(base::Error::New("sdk/sandbox: backend factory is required"));
  // The name is stored trimmed, while Factory looks it up exactly, so a factory declaring " bwrap
  // " is found only as "bwrap".
  std::string name = base::TrimSpace(factory->Backend());
  if (name.empty()) {
    return std::unexpected(base::Error::New("sdk/sandbox: backend factory must declare a backend"));
  }
  // The duplicate check and the insertion hold the same exclusive lock, so two registrations of
  // one name cannot both succeed.
  std::unique_lock lock(mu_);
  if (factories_.contains(name)) {
    return std::unexpected(base::Errorf("sdk/sandbox: duplicated backend factory %q", name));
  }
  factories_.emplace(std::move(name), std::move(factory));
  return base::Ok();
}

base::Result<std::shared_ptr<BackendFactory>> BackendRegistry::Factory(
    std::string_view name) const {
  std::shared_lock lock(mu_);
  // The factory is returned as a shared_ptr and the shared lock is released on return, so building
  // happens outside the lock.
  if (auto it = factories_.find(name); it != factories_.end()) return it->second;
  return std::unexpected(base::Errorf("sdk/sandbox: backend %q is not registered", name));
}

base::Result<std::shared_ptr<Runtime>> BackendRegistry::Build(std::string_view name,
                                                              const Config& config) const {
  auto factory = Factory(name);
  if (!factory) return std::unexpected(factory.error());
  // The background context never ends, so a cancellable factory's probe runs to completion here.
  return BuildBackend(base::Context::Background(), **factory, name, config);
}

BackendRegistry& DefaultRegistry() {
  // Allocated once and never deleted, so the registry stays usable during static destruction.
  static BackendRegistry* const registry = new BackendRegistry();
  return *registry;
}

base::Status RegisterBackendFactory(std::shared_ptr<BackendFactory> factory) {
  return DefaultRegistry().Register(std::move(factory));
}

void RegisterBackendFactoryOnce(std::once_flag& once,
                                const std::function<std::shared_ptr<BackendFactory>()>& make) {
  // Only the first call with a given flag runs `make`. A failed registration prints its error to
  // stderr and aborts the process.
  std::call_once(once, [&] {
    if (auto ok = RegisterBackendFactory(make()); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().Message().c_str());
      std::abort();
    }
  });
}

CommandWritablePlaces::CommandWritablePlaces(const Config& config_in) {
  const Config config = NormalizeConfig(config_in);
  cwd_ = config.CWD;
  // The workspace comes first, then the default policy's writable roots, with relative ones taken
  // against CWD.
  std::vector<std::string> roots = {config.CWD};
  for (const std::string& root : internal::policy::Default(config, {}).WritableRoots) {
    roots.push_back(internal::policy::ResolveSandboxPath(config.CWD, root));
  }
  // The roots are resolved once here, so Writable and InScratch only test against the stored
  // lists.
  roots_ = internal::fsboundary::ResolveRoots(roots, nullptr);
  scratch_ = internal::fsboundary::scratchRoots(nullptr);
}

std::string CommandWritablePlaces::Resolve(std::string_view path) const {
  // A relative path is joined to CWD, then normalised and its links resolved, so it is compared in
  // the same form as the roots.
  const std::string abs = internal::policy::ResolveSandboxPath(cwd_, path);
  return internal::fsboundary::ResolvePathWithSymlinks(
      internal::fsboundary::ResolveAbsPath(abs, nullptr));
}

// Scratch directories count as writable in every workspace.
bool CommandWritablePlaces::Writable(std::string_view resolved) const {
  return internal::fsboundary::IsUnderAny(resolved, roots_) || InScratch(resolved);
}

bool CommandWritablePlaces::InScratch(std::string_view resolved) const {
  return internal::fsboundary::IsUnderAny(resolved, scratch_);
}

bool WritableByCommands(const Config& config, std::string_view path) {
  // Builds and resolves every root on each call; a caller with many paths should keep a
  // CommandWritablePlaces instead.
  const CommandWritablePlaces places(config);
  return places.Writable(places.Resolve(path));
}

bool InScratchDirectory(std::string_view path) {
  return internal::fsboundary::IsWithinScratchRoots(path, nullptr);
}

// Chosen at compile time. "unknown" gives an automatic request no candidates, and every other
// request an unsupported-backend error.
std::string_view CurrentPlatform() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

base::Result<std::shared_ptr<Runtime>> New(const Config& config) {
  return NewWithRegistry(config, DefaultRegistry(), CurrentPlatform());
}

base::Result<std::shared_ptr<Runtime>> NewWithRegistry(const Config& config_in,
                                                       const BackendRegistry& registry,
                                                       std::string_view platform) {
  // Decided from the request as given, before NormalizeConfig.
  const bool automatic = IsAutomatic(config_in.RequestedBackend);
  const Config config = NormalizeConfig(config_in);

  // The host is built on every path, and its build error is returned unchanged.
  auto host = registry.Build(kBackendHost, config);
  if (!host) return std::unexpected(host.error());
  const sandbox::Status host_status{.RequestedBackend = config.RequestedBackend,
                                    .ResolvedBackend = kBackendHost};
  // A host request skips candidate selection; the composite holds only the host.
  if (config.RequestedBackend == kBackendHost) {
    return NewCompositeRuntime(*host, {.status = host_status, .backends = {{kBackendHost, *host}}},
                               config);
  }

  auto candidates = CandidateBackends(config.RequestedBackend, platform);
  // Each failure after the host is built closes it first; Close's result is ignored so that the
  // original error is what the caller sees.
  if (!candidates || candidates->empty()) {
    (void)(*host)->Close();
    if (!candidates) return std::unexpected(candidates.error());
    return std::unexpected(base::Error::New("sdk/sandbox: no sandbox backend candidates"));
  }

  // The factories are looked up now: the registry need not outlive New.
  std::vector<Candidate> found;
  // A lookup failure is kept in the Candidate and reported as that candidate's reason, not
  // returned here.
  for (const Backend& name : *candidates) found.push_back({name, registry.Factory(name)});

  if (automatic) {
    // The closure owns copies of the candidates, the host, the config and the status, so it can
    // run after New returns and after the registry is gone; its context lets a cancellable probe
    // stop early.
    auto resolve = [found = std::move(found), host = *host, config,
                    host_status](const base::Context& ctx) {
      std::vector<std::string> reasons;
      CompositeChoice choice = ChooseSandbox(ctx, found, host, config, host_status, reasons);
      if (!choice.sandbox) {
        // The fallback keeps the agent usable where no sandbox can be built,
        // but nothing confines its commands then: the reason says so plainly.
        choice.status.FallbackToHost = true;
        // For example, "bwrap: <error>; " followed by kHostFallbackNotice.
        choice.status.FallbackReason = base::Join(reasons, "; ") + "; " + kHostFallbackNotice;
      }
      return choice;
    };
    return NewResolvingCompositeRuntime(*host, std::move(resolve), config);
  }

  std::vector<std::string> reasons;
  // An explicit request builds now with a context that never ends, so its failure can be returned
  // from New.
  CompositeChoice choice =
      ChooseSandbox(base::Context::Background(), found, *host, config, host_status, reasons);
  if (!choice.sandbox) {
    (void)(*host)->Close();
    // For "landlock" on Linux the reason reads "landlock: landlock sandbox is not implemented; use
    // bwrap".
    return std::unexpected(base::Errorf("sdk/sandbox: requested backend %q unavailable: %s",
                                        config.RequestedBackend, base::Join(reasons, "; ")));
  }
  return NewCompositeRuntime(*host, std::move(choice), config);
}

}  // namespace nuvrel::sdk::sandbox
