#include "sdk/sandbox/composite_runtime.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/sandbox/internal/policy/policy.h"
#include "sdk/sandbox/internal/policyfs/fs.h"

namespace nuvrel::sdk::sandbox {
namespace {

// Names trimmed, empty names and repeats dropped, first occurrence kept.
std::vector<Backend> DedupeBackends(const std::vector<Backend>& names) {
  return base::NormalizeNames(names);
}

// "<backend>:<session-id>", cut at the first colon.
base::Result<SessionRef> SplitSessionID(const std::string& id) {
  const std::string trimmed = base::TrimSpace(id);
  const std::size_t colon = trimmed.find(':');
  if (colon == std::string::npos) {
    return std::unexpected(
        base::Error::New("sdk/sandbox: session id must be encoded as <backend>:<session-id>"));
  }
  SessionRef ref{.Backend = base::TrimSpace(trimmed.substr(0, colon)),
                 .SessionID = base::TrimSpace(trimmed.substr(colon + 1))};
  if (ref.Backend.empty() || ref.SessionID.empty()) {
    return std::unexpected(base::Errorf("sdk/sandbox: invalid session id %q", id));
  }
  return ref;
}

base::Error Unavailable() {
  return base::Error::New("sdk/sandbox: runtime is unavailable");
}

// Constraints that name the host, or ask for full access, run there by choice.
bool choosesHost(const Constraints& constraints) {
  return constraints.Backend == kBackendHost || constraints.Route == kRouteHost ||
         constraints.Permission == kPermissionDangerFullAccess;
}

class CompositeRuntime final : public Runtime {
 public:
  CompositeRuntime(std::shared_ptr<Runtime> host, std::shared_ptr<Runtime> sandbox,
                   sandbox::Status status, std::map<Backend, std::shared_ptr<Runtime>> backends,
                   Config config)
      : host_(std::move(host)),
        sandbox_(std::move(sandbox)),
        status_(std::move(status)),
        backends_(std::move(backends)),
        config_(std::move(config)) {}

  // Every distinct backend once; all are closed even when one fails.
  base::Status Close() override {
    std::vector<Runtime*> seen;
    base::Error first;
    auto close = [&](const std::shared_ptr<Runtime>& backend) {
      if (!backend || std::find(seen.begin(), seen.end(), backend.get()) != seen.end()) return;
      seen.push_back(backend.get());
      if (auto closed = backend->Close(); !closed && !first) first = closed.error();
    };
    for (const auto& [name, backend] : backends_) close(backend);
    close(host_);
    close(sandbox_);
    if (first) return std::unexpected(first);
    return base::Ok();
  }

  // A host standing in for a sandbox that could not be built says why, so
  // that the policy asks before commands run unconfined.
  sandbox::Descriptor Describe() override {
    const auto& backend = RuntimeFor({});
    sandbox::Descriptor out = backend ? backend->Describe() : sandbox::Descriptor{};
    if (status_.FallbackToHost && !sandbox_) out.FallbackReason = status_.FallbackReason;
    return out;
  }

  std::shared_ptr<sandbox::FileSystem> FileSystem() override { return FileSystemFor({}); }

  // A host standing in for a sandbox that could not be built keeps the
  // sandbox's read and write boundary for the calls meant for the sandbox.
  // A host the user asked for, or constraints that choose it, are checked
  // only against the protected paths.
  std::shared_ptr<sandbox::FileSystem> FileSystemFor(
      const sandbox::Constraints& constraints) override {
    const auto& backend = RuntimeFor(constraints);
    if (!backend) return nullptr;
    auto fs = backend->FileSystemFor(constraints);
    if (backend != host_) return fs;
    const Constraints normalized = NormalizeConstraints(constraints);
    if (status_.FallbackToHost && !choosesHost(normalized)) {
      return internal::policyfs::New(std::move(fs), [config = config_, normalized] {
        return internal::policy::Default(config, normalized);
      });
    }
    if (config_.ProtectedPaths.empty()) return fs;
    return internal::policyfs::New(std::move(fs), [config = config_] {
      return internal::policy::Default(config, {.Permission = kPermissionDangerFullAccess});
    });
  }

  base::Result<std::shared_ptr<Session>> OpenSession(const std::string& id) override {
    auto ref = SplitSessionID(id);
    if (!ref) return std::unexpected(ref.error());
    return OpenSessionRef(*ref);
  }

  base::Result<std::shared_ptr<Session>> OpenSessionRef(const SessionRef& ref_in) override {
    const SessionRef ref = CloneSessionRef(ref_in);
    if (ref.Backend.empty() || ref.SessionID.empty()) {
      return std::unexpected(base::Error::New("sdk/sandbox: session ref is incomplete"));
    }
    auto it = backends_.find(ref.Backend);
    if (it == backends_.end() || !it->second) {
      return std::unexpected(base::Errorf("sdk/sandbox: backend %q is unavailable", ref.Backend));
    }
    return it->second->OpenSession(ref.SessionID);
  }

  CommandOutcome Run(const base::Context& ctx, const CommandRequest& request) override {
    const auto& backend = RuntimeFor(EffectiveConstraints(request));
    if (!backend) return CommandOutcome{.Err = Unavailable()};
    return backend->Run(ctx, request);
  }

  base::Result<std::shared_ptr<Session>> Start(const base::Context& ctx,
                                               const CommandRequest& request) override {
    const auto& backend = RuntimeFor(EffectiveConstraints(request));
    if (!backend) return std::unexpected(Unavailable());
    return backend->Start(ctx, request);
  }

  sandbox::Status Status() override { return status_; }

  std::vector<Backend> SupportedBackends() override {
    std::vector<Backend> names;
    for (const auto& [name, backend] : backends_) names.push_back(name);
    return DedupeBackends(names);
  }

 private:
  // The host for anything that names it or asks for full access; else a named
  // backend that was built; else the sandbox when there is one.
  const std::shared_ptr<Runtime>& RuntimeFor(const sandbox::Constraints& constraints_in) const {
    const sandbox::Constraints constraints = NormalizeConstraints(constraints_in);
    if (choosesHost(constraints)) return host_;
    if (!constraints.Backend.empty()) {
      if (auto it = backends_.find(constraints.Backend); it != backends_.end() && it->second) {
        return it->second;
      }
    }
    return sandbox_ ? sandbox_ : host_;
  }

  const std::shared_ptr<Runtime> host_;
  const std::shared_ptr<Runtime> sandbox_;
  const sandbox::Status status_;
  const std::map<Backend, std::shared_ptr<Runtime>> backends_;
  const Config config_;
};

}  // namespace

std::shared_ptr<Runtime> NewCompositeRuntime(std::shared_ptr<Runtime> host,
                                             std::shared_ptr<Runtime> sandbox,
                                             sandbox::Status status,
                                             std::map<Backend, std::shared_ptr<Runtime>> backends,
                                             Config config) {
  return std::make_shared<CompositeRuntime>(std::move(host), std::move(sandbox), std::move(status),
                                            std::move(backends), std::move(config));
}

}  // namespace nuvrel::sdk::sandbox
