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

bool IsAutomatic(std::string_view requested) {
  const std::string lowered = base::ToLower(base::TrimSpace(requested));
  return lowered.empty() || lowered == "auto" || lowered == "default";
}

// The backends to try, in order, for a normalised request other than "host".
base::Result<std::vector<Backend>> CandidateBackends(std::string_view requested_in,
                                                     std::string_view platform) {
  const std::string requested = base::TrimSpace(requested_in);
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
  return std::unexpected(
      base::Errorf("sdk/sandbox: backend %q is unsupported on %s", requested, platform));
}

}  // namespace

base::Status BackendRegistry::Register(std::shared_ptr<BackendFactory> factory) {
  if (!factory)
    return std::unexpected(base::Error::New("sdk/sandbox: backend factory is required"));
  std::string name = base::TrimSpace(factory->Backend());
  if (name.empty()) {
    return std::unexpected(base::Error::New("sdk/sandbox: backend factory must declare a backend"));
  }
  std::unique_lock lock(mu_);
  if (factories_.contains(name)) {
    return std::unexpected(base::Errorf("sdk/sandbox: duplicated backend factory %q", name));
  }
  factories_.emplace(std::move(name), std::move(factory));
  return base::Ok();
}

base::Result<std::shared_ptr<Runtime>> BackendRegistry::Build(std::string_view name,
                                                              const Config& config) const {
  std::shared_ptr<BackendFactory> factory;
  {
    std::shared_lock lock(mu_);
    if (auto it = factories_.find(name); it != factories_.end()) factory = it->second;
  }
  if (!factory) {
    return std::unexpected(base::Errorf("sdk/sandbox: backend %q is not registered", name));
  }
  auto runtime = factory->Build(config);
  if (!runtime) return runtime;
  if (!*runtime) {
    return std::unexpected(base::Errorf("sdk/sandbox: backend %q returned a nil runtime", name));
  }
  return runtime;
}

BackendRegistry& DefaultRegistry() {
  static BackendRegistry* const registry = new BackendRegistry();
  return *registry;
}

base::Status RegisterBackendFactory(std::shared_ptr<BackendFactory> factory) {
  return DefaultRegistry().Register(std::move(factory));
}

void RegisterBackendFactoryOnce(std::once_flag& once,
                                const std::function<std::shared_ptr<BackendFactory>()>& make) {
  std::call_once(once, [&] {
    if (auto ok = RegisterBackendFactory(make()); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().Message().c_str());
      std::abort();
    }
  });
}

bool WritableByCommands(const Config& config_in, std::string_view path) {
  const Config config = NormalizeConfig(config_in);
  std::vector<std::string> roots = {config.CWD};
  for (const std::string& root : internal::policy::Default(config, {}).WritableRoots) {
    roots.push_back(internal::policy::ResolveSandboxPath(config.CWD, root));
  }
  const std::string abs = internal::policy::ResolveSandboxPath(config.CWD, path);
  return internal::fsboundary::IsWithinRoots(abs, roots, nullptr) ||
         internal::fsboundary::IsWithinScratchRoots(abs, nullptr);
}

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
  const bool automatic = IsAutomatic(config_in.RequestedBackend);
  const Config config = NormalizeConfig(config_in);

  auto host = registry.Build(kBackendHost, config);
  if (!host) return std::unexpected(host.error());
  std::map<Backend, std::shared_ptr<Runtime>> backends{{kBackendHost, *host}};
  sandbox::Status status{.RequestedBackend = config.RequestedBackend,
                         .ResolvedBackend = kBackendHost};
  if (config.RequestedBackend == kBackendHost) {
    return NewCompositeRuntime(*host, nullptr, status, std::move(backends), config);
  }

  // Leaves nothing running behind a failure.
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<Runtime>> {
    (void)(*host)->Close();
    return std::unexpected(std::move(err));
  };
  auto candidates = CandidateBackends(config.RequestedBackend, platform);
  if (!candidates) return fail(candidates.error());
  if (candidates->empty())
    return fail(base::Error::New("sdk/sandbox: no sandbox backend candidates"));

  std::vector<std::string> reasons;
  for (const Backend& name : *candidates) {
    auto built = registry.Build(name, config);
    if (built) {
      backends[name] = *built;
      status.ResolvedBackend = name;
      return NewCompositeRuntime(*host, *built, status, std::move(backends), config);
    }
    reasons.push_back(base::Sprintf("%s: %v", name, built.error()));
  }
  const std::string joined = base::Join(reasons, "; ");
  if (!automatic) {
    return fail(base::Errorf("sdk/sandbox: requested backend %q unavailable: %s",
                             config.RequestedBackend, joined));
  }
  // The fallback keeps the agent usable where no sandbox can be built, but
  // nothing confines its commands then: the reason says so plainly.
  status.FallbackToHost = true;
  status.FallbackReason = joined + "; " + kHostFallbackNotice;
  return NewCompositeRuntime(*host, nullptr, status, std::move(backends), config);
}

}  // namespace nuvrel::sdk::sandbox
