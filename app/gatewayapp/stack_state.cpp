/*
 * Helpers the stack uses for session and sandbox state: reading trimmed strings from a session's
 * JSON state, cycling and storing the session approval mode, normalizing and saving the requested
 * sandbox backend, turning a sandbox facade's status into a SandboxStatus, and choosing the alias
 * and context window for usage. subagentRuntimeOf adapts a runtime to SubagentRuntime, wrapping
 * the local runtime when it does not implement that interface itself. The functions keep no state
 * of their own; session state comes from an sdk::session::Service and model data from a
 * modelLookup, and either may be null.
 */
#include "app/gatewayapp/stack_state.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "gateway/core/approval.h"
#include "gateway/core/contracts.h"
#include "sdk/runtime/local/runtime.h"

namespace nuvrel::app::gatewayapp {

using base::Json;
using base::TrimSpace;

// Yields the trimmed string, or empty for a non-object state, a missing key or a non-string value;
// for example {"k": "  manual "} gives "manual" and {"k": 3} gives "".
std::string sessionStateText(const Json& state, std::string_view key) {
  if (!state.is_object()) return {};
  auto it = state.find(std::string(key));
  if (it == state.end() || !it->is_string()) return {};
  return TrimSpace(it->get_ref<const std::string&>());
}

namespace {

// The local runtime's side sub-agent operations behind the capability.
class localSubagents final : public SubagentRuntime {
 public:
  // Shares ownership of the local runtime and forwards each call to it.
  explicit localSubagents(std::shared_ptr<sdk::runtime::local::Runtime> runtime)
      : runtime_(std::move(runtime)) {}

  base::Result<sdk::task::Snapshot> StartSubagentWithOptions(
      const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view agent,
      std::string_view prompt, std::string_view source,
      const StartSubagentOptions& options) override {
    // Of the start options, only ApprovalRequester is carried into the local runtime's options.
    return runtime_->StartSubagentWithOptions(ctx, ref, agent, prompt, source,
                                              {.ApprovalRequester = options.ApprovalRequester});
  }
  base::Result<sdk::task::Snapshot> ContinueSubagentByHandle(const base::Context& ctx,
                                                             const sdk::session::SessionRef& ref,
                                                             std::string_view handle,
                                                             std::string_view prompt,
                                                             base::Duration wait) override {
    return runtime_->ContinueSubagentByHandle(ctx, ref, handle, prompt, wait);
  }
  base::Result<sdk::task::Snapshot> WaitSubagentTask(const base::Context& ctx,
                                                     const sdk::session::SessionRef& ref,
                                                     std::string_view task_id,
                                                     base::Duration wait) override {
    return runtime_->WaitSubagentTask(ctx, ref, task_id, wait);
  }

 private:
  const std::shared_ptr<sdk::runtime::local::Runtime> runtime_;
};

}  // namespace

// A runtime that implements SubagentRuntime itself is returned as is; a local runtime gets the
// adapter; anything else, including a null pointer (both casts yield null), is an error.
base::Result<std::shared_ptr<SubagentRuntime>> subagentRuntimeOf(
    const std::shared_ptr<sdk::runtime::Runtime>& runtime) {
  if (auto subagents = std::dynamic_pointer_cast<SubagentRuntime>(runtime)) return subagents;
  if (auto local = std::dynamic_pointer_cast<sdk::runtime::local::Runtime>(runtime)) {
    return std::make_shared<localSubagents>(std::move(local));
  }
  return std::unexpected(base::Error::New("gatewayapp: runtime is unavailable"));
}

// Cycles between two modes: manual goes to auto-review, and any other word, after normalization,
// goes to manual, so a session with no stored mode moves first to manual.
std::string nextSessionMode(std::string_view mode) {
  if (gateway::core::NormalizeApprovalMode(mode) == gateway::core::kApprovalModeManual) {
    return gateway::core::kApprovalModeAutoReview;
  }
  return gateway::core::kApprovalModeManual;
}

// A non-object state is replaced by an empty object. Dropping the sandbox-mode key means only the
// session-mode key now decides the mode.
Json withSessionMode(const Json& state, std::string_view mode) {
  Json next = state.is_object() ? state : Json::object();
  next[gateway::core::kStateCurrentSessionMode] = std::string(mode);
  next.erase(gateway::core::kStateCurrentSandboxMode);
  return next;
}

// Lowercases the trimmed word, so " BWRAP " gives "bwrap" and empty or "auto" gives "auto"; "host"
// and other words are refused, and the error quotes the input as given, untrimmed.
base::Result<std::string> normalizeSandboxBackend(std::string_view backend) {
  const std::string word = base::ToLower(TrimSpace(backend));
  if (word.empty() || word == "auto") return std::string("auto");
  if (word == sdk::sandbox::kBackendBwrap || word == sdk::sandbox::kBackendLandlock ||
      word == sdk::sandbox::kBackendSeatbelt) {
    return word;
  }
  return std::unexpected(base::Errorf("gatewayapp: unknown sandbox backend %q", backend));
}

// With no store there is nothing to save and the call succeeds; otherwise only the Sandbox section
// of the stored config is replaced.
base::Status saveSandboxConfig(AppConfigStore* store, const SandboxConfig& sandbox) {
  if (store == nullptr) return {};
  return store->Update([&](AppConfig& config) -> base::Status {
    config.Sandbox = sandbox;
    return {};
  });
}

// Starts from the requested type, or "auto" when blank, with route and summary "sandbox". The
// facade's requested backend wins when not blank. For example, requested "", facade resolved
// "bwrap" without fallback gives requested "auto", resolved "bwrap", route "sandbox", summary
// "bwrap".
SandboxStatus sandboxStatusFrom(std::string_view requested_type,
                                const sdk::sandbox::Status* facade) {
  SandboxStatus status;
  status.RequestedBackend = TrimSpace(requested_type);
  if (status.RequestedBackend.empty()) status.RequestedBackend = "auto";
  status.Route = "sandbox";
  status.SecuritySummary = "sandbox";
  // Without a facade nothing has been resolved, so the request is reported as resolved.
  if (facade == nullptr) {
    status.ResolvedBackend = status.RequestedBackend;
    return status;
  }
  if (!TrimSpace(facade->RequestedBackend).empty()) {
    status.RequestedBackend = TrimSpace(facade->RequestedBackend);
  }
  status.ResolvedBackend = TrimSpace(facade->ResolvedBackend);
  status.FallbackReason = TrimSpace(facade->FallbackReason);
  // A host fallback sets route "host" and summary "host fallback", and names host as resolved when
  // the facade named nothing.
  if (facade->FallbackToHost) {
    status.Route = sdk::sandbox::kBackendHost;
    status.SecuritySummary = "host fallback";
    if (status.ResolvedBackend.empty()) status.ResolvedBackend = sdk::sandbox::kBackendHost;
  } else if (!status.ResolvedBackend.empty()) {
    status.SecuritySummary = status.ResolvedBackend;
  }
  // Covers a facade that resolved nothing and did not fall back.
  if (status.ResolvedBackend.empty()) status.ResolvedBackend = status.RequestedBackend;
  return status;
}

// Model ID and alias are filled only when the state names an alias and the registry knows it; the
// session mode falls back to default_mode when the state stores none.
SessionRuntimeState sessionRuntimeStateFrom(const Json& state, const modelLookup* registry,
                                            std::string_view default_mode) {
  SessionRuntimeState out;
  const std::string key = sessionStateText(state, gateway::core::kStateCurrentModelAlias);
  if (!key.empty() && registry != nullptr) {
    if (auto config = registry->Config(key)) {
      out.ModelID = config->ID;
      out.ModelAlias = config->Alias;
    }
  }
  out.ReasoningEffort = sessionStateText(state, gateway::core::kStateCurrentReasoningEffort);
  out.SessionMode = gateway::core::CurrentSessionMode(state, default_mode);
  out.SandboxMode = sessionStateText(state, gateway::core::kStateCurrentSandboxMode);
  return out;
}

base::Result<SessionRuntimeState> sessionRuntimeState(const base::Context& ctx,
                                                      sdk::session::Service* sessions,
                                                      const sdk::session::SessionRef& ref,
                                                      const modelLookup* registry,
                                                      std::string_view default_mode) {
  // Checked before any read, so a null service is an error, not a crash.
  if (sessions == nullptr) {
    return std::unexpected(base::Error::New("gatewayapp: sessions service unavailable"));
  }
  auto state = sessions->SnapshotState(ctx, ref);
  // A failed snapshot's error is passed through unchanged.
  if (!state) return std::unexpected(state.error());
  return sessionRuntimeStateFrom(*state, registry, default_mode);
}

// An empty alias falls back to the registry's default alias.
usageTarget sessionUsageTarget(const modelLookup* registry, std::string_view alias,
                               std::int64_t stack_window) {
  usageTarget target{.Alias = TrimSpace(alias)};
  if (target.Alias.empty() && registry != nullptr)
    target.Alias = TrimSpace(registry->DefaultAlias());
  std::int64_t model_window = 0, registry_window = 0;
  if (registry != nullptr) {
    if (!target.Alias.empty()) {
      if (auto config = registry->Config(target.Alias)) model_window = config->ContextWindowTokens;
    }
    registry_window = registry->ContextWindow();
  }
  // The first positive window wins: the model's, then the registry's, then the stack's; with model
  // 0, registry 0 and stack 200000 the window is 200000. If none is positive, Window keeps its
  // initial value.
  for (std::int64_t window : {model_window, registry_window, stack_window}) {
    if (window > 0) {
      target.Window = window;
      break;
    }
  }
  return target;
}

}  // namespace nuvrel::app::gatewayapp
