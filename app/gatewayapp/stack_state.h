#pragma once
// What the stack reports about one session and about its sandbox, and the
// pure steps of the operations that change them: approval-mode and backend
// words, the sandbox status filled from the facade's report, a session's
// runtime state read from its state map, and the side sub-agent capability a
// runtime may offer.

#include <memory>
#include <string>
#include <string_view>

#include "app/gatewayapp/app_config.h"
#include "app/gatewayapp/model_lookup.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/time/duration.h"
#include "sdk/runtime/runtime.h"
#include "sdk/sandbox/sandbox.h"
#include "sdk/session/service.h"
#include "sdk/session/session.h"
#include "sdk/task/task.h"

namespace nuvrel::app::gatewayapp {

// How the sandbox resolved, as the surfaces show it.
struct SandboxStatus {
  std::string RequestedBackend{};
  std::string ResolvedBackend{};
  std::string Route{};  // "host" or "sandbox"
  std::string FallbackReason{};
  std::string SecuritySummary{};

  friend bool operator==(const SandboxStatus&, const SandboxStatus&) = default;
};

// A session's model and modes as its state map holds them.
struct SessionRuntimeState {
  std::string ModelID{};
  std::string ModelAlias{};
  std::string ReasoningEffort{};
  std::string SessionMode{};
  std::string SandboxMode{};

  friend bool operator==(const SessionRuntimeState&, const SessionRuntimeState&) = default;
};

struct StartSubagentOptions {
  // Answers the approval requests of the sub-agent's run; may be absent.
  std::shared_ptr<sdk::runtime::ApprovalRequester> ApprovalRequester{};
};

// The side sub-agent operations a runtime may also offer; the stack finds
// them on its runtime with a dynamic cast and forwards to them unchanged.
class SubagentRuntime {
 public:
  virtual ~SubagentRuntime() = default;
  virtual base::Result<sdk::task::Snapshot> StartSubagentWithOptions(
      const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view agent,
      std::string_view prompt, std::string_view source, const StartSubagentOptions& options) = 0;
  virtual base::Result<sdk::task::Snapshot> ContinueSubagentByHandle(
      const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view handle,
      std::string_view prompt, base::Duration wait) = 0;
  virtual base::Result<sdk::task::Snapshot> WaitSubagentTask(const base::Context& ctx,
                                                             const sdk::session::SessionRef& ref,
                                                             std::string_view task_id,
                                                             base::Duration wait) = 0;
};

// The sub-agent side of `runtime`: its own, or the local runtime's side
// sub-agent operations; "gatewayapp: runtime is unavailable" when there is
// no runtime or it offers no sub-agents.
base::Result<std::shared_ptr<SubagentRuntime>> subagentRuntimeOf(
    const std::shared_ptr<sdk::runtime::Runtime>& runtime);

// The trimmed text a session state map stores under `key`; empty when the
// key is missing or holds another kind of value.
std::string sessionStateText(const base::Json& state, std::string_view key);

// The approval mode that follows `mode`: "auto-review" after "manual",
// "manual" after anything else.
std::string nextSessionMode(std::string_view mode);

// A copy of `state` (an empty object when it is none) with the approval mode
// set to `mode` and the older sandbox-mode key removed.
base::Json withSessionMode(const base::Json& state, std::string_view mode);

// "auto" for a blank word or "auto"; "bwrap", "landlock" and "seatbelt" as
// themselves (trimmed, any case); anything else is an error quoting the word
// as it was passed.
base::Result<std::string> normalizeSandboxBackend(std::string_view backend);

// Replaces the sandbox section of config.json with `sandbox`, the other
// sections as they are on disk, as one step of the store. Nothing happens
// without a store.
base::Status saveSandboxConfig(AppConfigStore* store, const SandboxConfig& sandbox);

// The status of a stack whose requested backend type is `requested_type` and
// whose facade reports `facade` (none when the stack has no facade).
SandboxStatus sandboxStatusFrom(std::string_view requested_type,
                                const sdk::sandbox::Status* facade);

// The runtime state a session's `state` map holds. Only text values count.
// The model key is looked up in `registry` (may be null); a session that
// stores no approval mode has `default_mode`.
SessionRuntimeState sessionRuntimeStateFrom(const base::Json& state, const modelLookup* registry,
                                            std::string_view default_mode);

// sessionRuntimeStateFrom over the session's stored state. Errors: "gatewayapp:
// sessions service unavailable" without a service, else the store's unchanged.
base::Result<SessionRuntimeState> sessionRuntimeState(const base::Context& ctx,
                                                      sdk::session::Service* sessions,
                                                      const sdk::session::SessionRef& ref,
                                                      const modelLookup* registry,
                                                      std::string_view default_mode);

// What a session's usage snapshot is measured against: the alias (trimmed,
// else the registry's default alias) and its window, the first positive of
// the alias's configured window, the registry's own and `stack_window`; 0
// when none is. `registry` may be null.
struct usageTarget {
  std::string Alias;
  std::int64_t Window = 0;
};
usageTarget sessionUsageTarget(const modelLookup* registry, std::string_view alias,
                               std::int64_t stack_window);

}  // namespace nuvrel::app::gatewayapp
