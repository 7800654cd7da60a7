#include "sdk/sandbox/composite_runtime.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/strfmt/strfmt.h"
#include "base/sync/latch.h"
#include "base/sync/task_group.h"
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
  CompositeRuntime(std::shared_ptr<Runtime> host, CompositeChoice choice, Config config)
      : host_(std::move(host)), config_(std::move(config)) {
    choice_ = std::move(choice);
    std::call_once(started_, [] {});
    resolved_.Set();
  }

  CompositeRuntime(std::shared_ptr<Runtime> host, ResolveFunc resolve, Config config)
      : host_(std::move(host)), config_(std::move(config)), resolve_(std::move(resolve)) {}

  ~CompositeRuntime() override { stopResolving(); }

  // Every distinct backend once; all are closed even when one fails.
  base::Status Close() override {
    stopResolving();
    const CompositeChoice& choice = Choice();
    std::vector<Runtime*> seen;
    base::Error first;
    auto close = [&](const std::shared_ptr<Runtime>& backend) {
      if (!backend || std::find(seen.begin(), seen.end(), backend.get()) != seen.end()) return;
      seen.push_back(backend.get());
      if (auto closed = backend->Close(); !closed && !first) first = closed.error();
    };
    for (const auto& [name, backend] : choice.backends) close(backend);
    close(host_);
    close(choice.sandbox);
    if (first) return std::unexpected(first);
    return base::Ok();
  }

  // A host standing in for a sandbox that could not be built says why, so
  // that the policy asks before commands run unconfined.
  sandbox::Descriptor Describe() override {
    const CompositeChoice& choice = Choice();
    const auto& backend = RouteFor(choice, {});
    sandbox::Descriptor out = backend ? backend->Describe() : sandbox::Descriptor{};
    if (choice.status.FallbackToHost && !choice.sandbox) {
      out.FallbackReason = choice.status.FallbackReason;
    }
    return out;
  }

  std::shared_ptr<sandbox::FileSystem> FileSystem() override { return FileSystemFor({}); }

  // A host standing in for a sandbox that could not be built, or not yet
  // known to be there, keeps the sandbox's read and write boundary for the
  // calls meant for the sandbox. A host the user asked for, or constraints
  // that choose it, are checked only against the protected paths.
  std::shared_ptr<sandbox::FileSystem> FileSystemFor(
      const sandbox::Constraints& constraints) override {
    const Constraints normalized = NormalizeConstraints(constraints);
    const bool host_chosen = choosesHost(normalized);
    if (!host_chosen) startResolving();
    const CompositeChoice* choice = resolved_.IsSet() ? &choice_ : nullptr;
    const auto& backend = host_chosen || !choice ? host_ : RouteFor(*choice, normalized);
    if (!backend) return nullptr;
    auto fs = backend->FileSystemFor(constraints);
    if (!fs || backend != host_) return fs;
    if (!host_chosen && (!choice || choice->status.FallbackToHost)) {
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
    const auto& backends = Choice().backends;
    auto it = backends.find(ref.Backend);
    if (it == backends.end() || !it->second) {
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

  sandbox::Status Status() override { return Choice().status; }

  std::vector<Backend> SupportedBackends() override {
    std::vector<Backend> names;
    for (const auto& [name, backend] : Choice().backends) names.push_back(name);
    return DedupeBackends(names);
  }

 private:
  // Waits for the choice; it never changes once made.
  const CompositeChoice& Choice() const {
    startResolving();
    resolved_.Wait();
    return choice_;
  }

  // The probe costs a process tree and tens of milliseconds of CPU, which a
  // run that never confines anything does without: it starts when a call
  // first depends on its answer. After Close the choice is an empty one.
  void startResolving() const {
    std::call_once(started_, [this] {
      if (closing_) {
        resolved_.Set();
        return;
      }
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      cancel_ = std::move(cancel);
      // The thread holds no reference to the runtime: the destructor waits for it.
      resolver_.Go([this, ctx = std::move(ctx)] {
        choice_ = resolve_(ctx);
        resolved_.Set();
      });
    });
  }

  // Ends a resolution still running (or keeps one from starting) and waits
  // for its thread.
  void stopResolving() {
    closing_ = true;
    startResolving();
    if (cancel_) cancel_();
    resolver_.Wait();
  }

  // The host for anything that names it or asks for full access, without
  // waiting for the choice; else the backend the choice routes to.
  const std::shared_ptr<Runtime>& RuntimeFor(const sandbox::Constraints& constraints) const {
    if (choosesHost(NormalizeConstraints(constraints))) return host_;
    return RouteFor(Choice(), constraints);
  }

  // The host for anything that names it or asks for full access; else a named
  // backend that was built; else the sandbox when there is one.
  const std::shared_ptr<Runtime>& RouteFor(const CompositeChoice& choice,
                                           const sandbox::Constraints& constraints_in) const {
    const sandbox::Constraints constraints = NormalizeConstraints(constraints_in);
    if (choosesHost(constraints)) return host_;
    if (!constraints.Backend.empty()) {
      if (auto it = choice.backends.find(constraints.Backend);
          it != choice.backends.end() && it->second) {
        return it->second;
      }
    }
    return choice.sandbox ? choice.sandbox : host_;
  }

  const std::shared_ptr<Runtime> host_;
  const Config config_;
  const ResolveFunc resolve_;
  // Written once, before resolved_ is set; read only after that.
  mutable CompositeChoice choice_;
  mutable base::Latch resolved_;
  mutable std::once_flag started_;
  std::atomic<bool> closing_ = false;
  mutable std::function<void()> cancel_;  // set when the resolution starts
  mutable base::TaskGroup resolver_;
};

}  // namespace

std::shared_ptr<Runtime> NewCompositeRuntime(std::shared_ptr<Runtime> host, CompositeChoice choice,
                                             Config config) {
  return std::make_shared<CompositeRuntime>(std::move(host), std::move(choice), std::move(config));
}

std::shared_ptr<Runtime> NewResolvingCompositeRuntime(std::shared_ptr<Runtime> host,
                                                      ResolveFunc resolve, Config config) {
  return std::make_shared<CompositeRuntime>(std::move(host), std::move(resolve), std::move(config));
}

}  // namespace nuvrel::sdk::sandbox
