// The stack's operations on sessions, the sandbox, sub-agents and models,
// its diagnostic report, and the facades over them. Each reads the current
// generation under the read lock and calls it without the lock.

#include <functional>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "app/gatewayapp/model_ops.h"
#include "app/gatewayapp/services.h"
#include "app/gatewayapp/stack.h"
#include "base/text/text.h"
#include "gateway/core/approval.h"
#include "sdk/session/lock.h"

namespace nuvrel::app::gatewayapp {
namespace {

// The error for an operation that has no stack to act on; Connect also returns it when the stack
// has no current gateway.
const base::Error kOpsStackUnavailable = base::Error::New("gatewayapp: stack is unavailable");
// The error for a session operation without a session service. The facades below also return it
// when they have no stack, for each operation that takes a session reference.
const base::Error kOpsNoSessions = base::Error::New("gatewayapp: sessions service unavailable");

}  // namespace

// ---------------------------------------------------------------------------
// Session modes and the sandbox

std::string Stack::DefaultApprovalMode() const {
  // Reads a copy of the settings under the read lock. policyMode maps "manual" to "manual" and any
  // other word to "auto-review", so a blank permission mode yields "auto-review".
  return policyMode(runtimeConfig().PermissionMode);
}

// The order is the service check, then the active-turn guard, then normalising, then the store
// write. Because the mode is normalised before it is stored, the returned text is exactly what the
// session now holds.
base::Result<std::string> Stack::SetSessionMode(const base::Context& ctx,
                                                const sdk::session::SessionRef& ref,
                                                std::string_view mode) {
  if (!sessions_) return std::unexpected(kOpsNoSessions);
  if (auto ok = rejectReconfigureWhileActive("change session mode"); !ok) {
    return std::unexpected(ok.error());
  }
  const std::string normalized = gateway::core::NormalizeApprovalMode(mode);
  // UpdateState hands the callback the session's current state and stores what it returns. Only
  // the mode is changed here; withSessionMode works on the state it is given.
  auto updated =
      sessions_->UpdateState(ctx, ref, [&](const base::Json& state) -> base::Result<base::Json> {
        return withSessionMode(state, normalized);
      });
  // A failed store update, such as an unknown session, returns its error and stores nothing new.
  if (!updated) return std::unexpected(updated.error());
  return normalized;
}

// The sandbox mode and the session's approval mode are one setting, so this takes the same guard
// and normalisation as SetSessionMode.
base::Result<std::string> Stack::SetSandboxMode(const base::Context& ctx,
                                                const sdk::session::SessionRef& ref,
                                                std::string_view mode) {
  return SetSessionMode(ctx, ref, mode);
}

base::Result<std::string> Stack::CycleSessionMode(const base::Context& ctx,
                                                  const sdk::session::SessionRef& ref) {
  // SessionRuntimeState is given DefaultApprovalMode, so a session that stores no mode cycles from
  // the default.
  auto state = SessionRuntimeState(ctx, ref);
  if (!state) return std::unexpected(state.error());
  return SetSessionMode(ctx, ref, nextSessionMode(state->SessionMode));
}

// The guard runs before anything changes, so a refused call leaves the settings and the generation
// alone. An unknown backend word fails in normalizeSandboxBackend, also before anything changes.
base::Result<gatewayapp::SandboxStatus> Stack::SetSandboxBackend(const base::Context&,
                                                                 std::string_view backend) {
  if (auto ok = rejectReconfigureWhileActive("change sandbox backend"); !ok) {
    return std::unexpected(ok.error());
  }
  auto normalized = normalizeSandboxBackend(backend);
  if (!normalized) return std::unexpected(normalized.error());
  // The whole configuration is kept, not just the type, so that a failed rebuild restores exactly
  // what was there.
  SandboxConfig previous;
  {
    // mu_ is released before rebuildGateway. The rebuild takes the turn-start gate and then mu_
    // itself, and holding mu_ here would invert the lock order.
    std::unique_lock lk(mu_);
    previous = sandbox_;
    sandbox_.RequestedType = *normalized;
  }
  // The rebuild repeats the active-turn check before swapping. A turn that began after the guard
  // above therefore still refuses the change, and the previous type is put back.
  if (auto rebuilt = rebuildGateway(); !rebuilt) {
    std::unique_lock lk(mu_);
    sandbox_ = previous;
    return std::unexpected(rebuilt.error());
  }
  // The setting is saved only after the rebuild succeeded. If saving fails, the error is returned,
  // but the new backend stays in use for this run.
  if (auto saved = saveSandboxConfig(store_.get(), sandboxConfig()); !saved) {
    return std::unexpected(saved.error());
  }
  return SandboxStatus();
}

// The requested type and the facade are copied under the read lock. Status is asked of the facade
// only after the lock is released, since nothing is called on a facade while mu_ is held.
gatewayapp::SandboxStatus Stack::SandboxStatus() const {
  std::string requested;
  std::shared_ptr<sdk::sandbox::Runtime> facade;
  {
    std::shared_lock lk(mu_);
    requested = sandbox_.RequestedType;
    facade = exec_;
  }
  // With no current facade, the status is built from the requested type alone.
  if (!facade) return sandboxStatusFrom(requested, nullptr);
  const sdk::sandbox::Status reported = facade->Status();
  return sandboxStatusFrom(requested, &reported);
}

base::Result<gatewayapp::SessionRuntimeState> Stack::SessionRuntimeState(
    const base::Context& ctx, const sdk::session::SessionRef& ref) const {
  // Raw pointers are passed. sessions_ and lookup_ are fixed for the stack's life, so they outlive
  // the call.
  return sessionRuntimeState(ctx, sessions_.get(), ref, lookup_.get(), DefaultApprovalMode());
}

// ---------------------------------------------------------------------------
// Sub-agents

base::Result<sdk::task::Snapshot> Stack::StartSubagent(const base::Context& ctx,
                                                       const sdk::session::SessionRef& ref,
                                                       std::string_view agent,
                                                       std::string_view prompt,
                                                       std::string_view source) {
  // Default options.
  return StartSubagentWithOptions(ctx, ref, agent, prompt, source, {});
}

base::Result<sdk::task::Snapshot> Stack::StartSubagentWithOptions(
    const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view agent,
    std::string_view prompt, std::string_view source, const StartSubagentOptions& options) {
  // engine() copies the current runtime. That copy keeps the runtime alive for the call even if a
  // rebuild swaps in a new generation meanwhile; a missing runtime fails in subagentRuntimeOf.
  auto runtime = subagentRuntimeOf(engine());
  if (!runtime) return std::unexpected(runtime.error());
  return (*runtime)->StartSubagentWithOptions(ctx, ref, agent, prompt, source, options);
}

base::Result<sdk::task::Snapshot> Stack::ContinueSubagentByHandle(
    const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view handle,
    std::string_view prompt, base::Duration wait) {
  auto runtime = subagentRuntimeOf(engine());
  if (!runtime) return std::unexpected(runtime.error());
  return (*runtime)->ContinueSubagentByHandle(ctx, ref, handle, prompt, wait);
}

base::Result<sdk::task::Snapshot> Stack::WaitSubagentTask(const base::Context& ctx,
                                                          const sdk::session::SessionRef& ref,
                                                          std::string_view task_id,
                                                          base::Duration wait) {
  auto runtime = subagentRuntimeOf(engine());
  if (!runtime) return std::unexpected(runtime.error());
  return (*runtime)->WaitSubagentTask(ctx, ref, task_id, wait);
}

std::vector<sdk::task::Snapshot> Stack::InterruptBackgroundTasks(const base::Context& ctx) {
  auto runtime = engine();
  // Without a runtime there is nothing running in the background, so the result is an empty list
  // rather than an error.
  if (!runtime) return {};
  return runtime->InterruptBackgroundTasks(ctx);
}

// ---------------------------------------------------------------------------
// Compaction and usage

base::Status Stack::CompactSession(const base::Context& ctx, const sdk::session::SessionRef& ref) {
  std::shared_ptr<sdk::runtime::local::Runtime> runtime;
  std::shared_ptr<gateway::core::Gateway> gateway;
  {
    // The runtime and the gateway are copied under one lock, so the compaction and the model
    // resolution use the same generation.
    std::shared_lock lk(mu_);
    runtime = engine_;
    gateway = gateway_;
  }
  if (!runtime) return std::unexpected(base::Error::New("gatewayapp: runtime is unavailable"));
  std::shared_ptr<gateway::core::AssemblyResolver> resolver =
      gateway ? gateway->Resolver() : nullptr;
  if (!resolver) return std::unexpected(base::Error::New("gatewayapp: resolver is unavailable"));
  // Resolving a turn as BeginTurn would is how the session's model is found, including a
  // per-session model switch. Only the resolved agent's model is used here.
  auto resolved = resolver->ResolveTurn(ctx, {.SessionRef = ref});
  if (!resolved) return std::unexpected(resolved.error());
  auto compacted = runtime->Compact(
      ctx, {.SessionRef = ref, .Model = resolved->RunRequest.AgentSpec.Model, .Trigger = "manual"});
  if (!compacted) return std::unexpected(compacted.error());
  return base::Ok();
}

base::Result<sdk::compact::UsageSnapshot> Stack::SessionUsageSnapshot(
    const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view alias) {
  if (!sessions_) return std::unexpected(kOpsNoSessions);
  // A blank or whitespace-only session id returns an empty snapshot before the store is read.
  if (base::TrimSpace(ref.SessionID).empty()) return sdk::compact::UsageSnapshot{};
  auto events = sdk::session::ReadSharedEvents(*sessions_, ctx, {.SessionRef = ref});
  if (!events) return std::unexpected(events.error());
  // runtimeConfig() takes and releases mu_ before usage_mu_ is taken, so the two locks are never
  // held together.
  const usageTarget target =
      sessionUsageTarget(lookup_.get(), alias, runtimeConfig().ContextWindow);
  std::lock_guard lock(usage_mu_);
  // The tally is shared between calls and kept between refreshes, hence usage_mu_. The target's
  // window serves both as the window and as the default window size.
  return usage_tally_.Count(ref, *events, target.Window,
                            {.DefaultContextWindowTokens = target.Window});
}

// ---------------------------------------------------------------------------
// Models

namespace {

// Bundles what the model operations need. A null gateway gives a null resolver, which is how the
// listing operations below say they need none.
modelOpsParts partsOf(const Stack& stack, const std::shared_ptr<gateway::core::Gateway>& gateway) {
  return {.Sessions = stack.Sessions(),
          .Registry = stack.lookup(),
          .Resolver = gateway ? gateway->Resolver() : nullptr,
          .Store = stack.store()};
}

}  // namespace

base::Result<std::string> Stack::Connect(const gatewayapp::ModelConfig& config) {
  // The gateway is required before the guard runs, because the resolver for connectModel comes
  // from it.
  std::shared_ptr<gateway::core::Gateway> gateway = Gateway();
  if (!gateway) return std::unexpected(kOpsStackUnavailable);
  if (auto ok = rejectReconfigureWhileActive("connect model"); !ok) {
    return std::unexpected(ok.error());
  }
  // The callback writes the model into runtime_, the input of every rebuild, under the write lock.
  // It takes mu_ itself, so connectModel must not be called with mu_ held.
  return connectModel(partsOf(*this, gateway), config, [this](const gatewayapp::ModelConfig& m) {
    std::unique_lock lk(mu_);
    runtime_.Model = m;
  });
}

base::Status Stack::UseModel(const base::Context& ctx, const sdk::session::SessionRef& ref,
                             std::string_view alias, std::optional<std::string_view> level) {
  if (!sessions_) return std::unexpected(kOpsNoSessions);
  if (auto ok = rejectReconfigureWhileActive("switch model"); !ok) return ok;
  // The gateway is read again after the guard. A stack without one passes a null resolver through
  // partsOf.
  return useModel(ctx, partsOf(*this, Gateway()), ref, alias, level);
}

base::Status Stack::DeleteModel(const base::Context& ctx, const sdk::session::SessionRef& ref,
                                std::string_view alias) {
  if (!sessions_) return std::unexpected(kOpsNoSessions);
  if (auto ok = rejectReconfigureWhileActive("delete model"); !ok) return ok;
  return deleteModel(ctx, partsOf(*this, Gateway()), ref, alias);
}

base::Result<std::vector<ModelChoice>> Stack::ListModelChoices(
    const base::Context& ctx, const sdk::session::SessionRef& ref) {
  return listModelChoices(ctx, partsOf(*this, nullptr), ref);
}

base::Result<std::vector<std::string>> Stack::ListModelAliases(
    const base::Context& ctx, const sdk::session::SessionRef& ref) {
  return listModelAliases(ctx, partsOf(*this, nullptr), ref);
}

// These model getters answer with empty values when there is no registry, instead of failing.
std::string Stack::DefaultModelAlias() const {
  return lookup_ ? lookup_->DefaultAlias() : "";
}
std::string Stack::DefaultModelID() const {
  return lookup_ ? lookup_->DefaultID() : "";
}

std::optional<gatewayapp::ModelConfig> Stack::ModelConfig(std::string_view key) const {
  if (!lookup_) return std::nullopt;
  return lookup_->Config(key);
}

bool Stack::HasModelAlias(std::string_view key) const {
  return lookup_ && lookup_->HasAlias(key);
}

std::vector<std::string> Stack::ListProviderModels(std::string_view provider) const {
  if (!lookup_) return {};
  return lookup_->ListProviderModels(provider);
}

// ---------------------------------------------------------------------------
// Diagnostics

base::Result<DoctorReport> Stack::Doctor(const base::Context& ctx, const DoctorRequest& raw) {
  // A copy, so the caller's request is left alone when the session reference is filled in below.
  DoctorRequest request = raw;
  // The session an id names in any mode, as a turn would find it.
  if (base::IsBlank(request.SessionRef.SessionID) && !base::IsBlank(request.SessionID)) {
    // A session that cannot be read is reported as the report finds it.
    if (auto found = sessionRefForID(ctx, request.SessionID); found && *found) {
      request.SessionRef = **found;
    }
  }
  // The lock is taken and let go at once when it is free.
  std::function<bool(const base::Context&, const sdk::session::SessionRef&)> held_elsewhere;
  // Without ProbeSessionLock, held_elsewhere stays empty and the report does not probe the lock.
  if (request.ProbeSessionLock) {
    held_elsewhere = [this](const base::Context& c, const sdk::session::SessionRef& ref) {
      // A session service that is not a SessionLocker cannot be probed, and its sessions count as
      // not held.
      auto locker = std::dynamic_pointer_cast<sdk::session::SessionLocker>(sessions_);
      if (!locker) return false;
      auto lease = locker->TryLockSession(c, ref);
      // Held elsewhere means the attempt succeeded but gave back a null lease. A failed attempt
      // counts as not held. A lease that was obtained is dropped at the end of this lambda.
      return lease.has_value() && *lease == nullptr;
    };
  }
  // The gateway, the modes and the sandbox status are read once, as the report starts. Only
  // RuntimeState and HeldElsewhere call back into the stack while the report is built.
  return buildDoctorReport(
      ctx, request,
      {.StoreDir = store_dir_,
       .ConfigPath = store_ ? store_->Path() : "",
       .Identity = {.AppName = app_name_, .UserID = user_id_, .WorkspaceKey = workspace_.Key},
       .Gateway = Gateway(),
       .RuntimeState =
           [this](const base::Context& c, const sdk::session::SessionRef& ref) {
             return SessionRuntimeState(c, ref);
           },
       .Registry = lookup_,
       .DefaultMode = DefaultApprovalMode(),
       .ExplicitMode = explicitApprovalMode(runtimeConfig().PermissionMode),
       .Sandbox = SandboxStatus(),
       .SkippedSkills = skipped_skills_,
       .SkippedInstructions = skipped_instructions_,
       .HeldElsewhere = std::move(held_elsewhere)});
}

// shared_from_this requires that the stack be owned by a shared_ptr, as NewLocalStack returns it.
// Each facade holds that ownership, which keeps the stack alive for as long as the facade exists.
ModelService Stack::Models() {
  return ModelService(shared_from_this());
}
StatusService Stack::Status() {
  return StatusService(shared_from_this());
}

// ---------------------------------------------------------------------------
// Facades

base::Result<std::string> ModelService::Connect(const gatewayapp::ModelConfig& config) const {
  // A facade without a stack gives kOpsStackUnavailable here. The session-bound methods give
  // kOpsNoSessions instead, matching what the stack itself returns.
  if (!stack_) return std::unexpected(kOpsStackUnavailable);
  return stack_->Connect(config);
}

base::Status ModelService::Use(const base::Context& ctx, const sdk::session::SessionRef& ref,
                               std::string_view alias,
                               std::optional<std::string_view> level) const {
  if (!stack_) return std::unexpected(kOpsNoSessions);
  return stack_->UseModel(ctx, ref, alias, level);
}

base::Status ModelService::Delete(const base::Context& ctx, const sdk::session::SessionRef& ref,
                                  std::string_view alias) const {
  if (!stack_) return std::unexpected(kOpsNoSessions);
  return stack_->DeleteModel(ctx, ref, alias);
}

base::Result<std::vector<std::string>> ModelService::ListAliases(
    const base::Context& ctx, const sdk::session::SessionRef& ref) const {
  if (!stack_) return std::unexpected(kOpsStackUnavailable);
  return stack_->ListModelAliases(ctx, ref);
}

base::Result<std::vector<ModelChoice>> ModelService::ListChoices(
    const base::Context& ctx, const sdk::session::SessionRef& ref) const {
  if (!stack_) return std::unexpected(kOpsStackUnavailable);
  return stack_->ListModelChoices(ctx, ref);
}

std::string ModelService::DefaultAlias() const {
  return stack_ ? stack_->DefaultModelAlias() : "";
}
std::string ModelService::DefaultID() const {
  return stack_ ? stack_->DefaultModelID() : "";
}

std::optional<gatewayapp::ModelConfig> ModelService::Config(std::string_view key) const {
  if (!stack_) return std::nullopt;
  return stack_->ModelConfig(key);
}

bool ModelService::HasAlias(std::string_view key) const {
  return stack_ && stack_->HasModelAlias(key);
}

std::vector<std::string> ModelService::ListProviderModels(std::string_view provider) const {
  if (!stack_) return {};
  return stack_->ListProviderModels(provider);
}

base::Result<sdk::compact::UsageSnapshot> ModelService::UsageSnapshot(
    const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view alias) const {
  if (!stack_) return std::unexpected(kOpsNoSessions);
  return stack_->SessionUsageSnapshot(ctx, ref, alias);
}

base::Result<DoctorReport> StatusService::Doctor(const base::Context& ctx,
                                                 const DoctorRequest& request) const {
  if (!stack_) return std::unexpected(kOpsStackUnavailable);
  return stack_->Doctor(ctx, request);
}

SandboxStatus StatusService::Sandbox() const {
  // Without a stack, a default status is returned rather than an error.
  return stack_ ? stack_->SandboxStatus() : gatewayapp::SandboxStatus{};
}

base::Result<SandboxStatus> StatusService::SetSandboxBackend(const base::Context& ctx,
                                                             std::string_view backend) const {
  if (!stack_) return std::unexpected(kOpsStackUnavailable);
  return stack_->SetSandboxBackend(ctx, backend);
}

base::Result<gatewayapp::SessionRuntimeState> StatusService::SessionRuntimeState(
    const base::Context& ctx, const sdk::session::SessionRef& ref) const {
  if (!stack_) return std::unexpected(kOpsNoSessions);
  return stack_->SessionRuntimeState(ctx, ref);
}

base::Result<std::string> StatusService::SetSessionMode(const base::Context& ctx,
                                                        const sdk::session::SessionRef& ref,
                                                        std::string_view mode) const {
  if (!stack_) return std::unexpected(kOpsNoSessions);
  return stack_->SetSessionMode(ctx, ref, mode);
}

base::Result<std::string> StatusService::CycleSessionMode(
    const base::Context& ctx, const sdk::session::SessionRef& ref) const {
  if (!stack_) return std::unexpected(kOpsNoSessions);
  return stack_->CycleSessionMode(ctx, ref);
}

}  // namespace nuvrel::app::gatewayapp
