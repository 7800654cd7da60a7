/*
 * Each DriverStack method checks its function and, when it is set, forwards the arguments
 * unchanged and returns its answer as is. When it is unset, operations that only the stack can
 * carry out fail with an error built by unavailable. Queries that have a natural empty answer give
 * that instead: an empty alias, a default SandboxStatus, no ModelConfig, no controller status or
 * an empty list. The methods are const and keep no state, so their results depend only on the
 * table's functions. ListModelChoices is the one method that falls back to another method rather
 * than to a fixed answer.
 */
#include "tui/gatewaydriver/driver_stack.h"

#include <utility>

namespace nuvrel::tui::gatewaydriver {

namespace {

// Builds the fixed error for an unset function, naming the operation: unavailable("compact") reads
// "tui/gatewaydriver: compact dependency is unavailable", so the message says which function the
// stack lacks.
base::Error unavailable(const char* dependency) {
  return base::Error::New(std::string("tui/gatewaydriver: ") + dependency +
                          " dependency is unavailable");
}

}  // namespace

base::Result<sdk::session::Session> DriverStack::StartSession(
    const base::Context& ctx, const std::string& id, const std::string& binding_key) const {
  // Every method tests its function first, since calling an empty std::function throws
  // std::bad_function_call.
  if (!StartSessionFn) return std::unexpected(unavailable("start session"));
  return StartSessionFn(ctx, id, binding_key);
}

base::Status DriverStack::CheckNewSessionTurn(const base::Context& ctx) const {
  return CheckNewSessionTurnFn ? CheckNewSessionTurnFn(ctx) : base::Ok();
}

base::Result<std::optional<DriverStack::ControllerStatus>> DriverStack::ACPControllerStatus(
    const base::Context& ctx, const SessionRef& ref) const {
  // Without the function this is a success holding an empty optional, the same answer as a session
  // that no external controller holds, so the session reads as uncontrolled rather than as a
  // failure.
  if (!ACPControllerStatusFn) return std::optional<ControllerStatus>();
  return ACPControllerStatusFn(ctx, ref);
}

std::string DriverStack::DefaultModelAlias() const {
  // An empty alias here cannot be told apart from a stack whose function knows no default.
  return DefaultModelAliasFn ? DefaultModelAliasFn() : std::string();
}

gatewaydriver::SandboxStatus DriverStack::SandboxStatus() const {
  return SandboxStatusFn ? SandboxStatusFn() : gatewaydriver::SandboxStatus{};
}

base::Result<gatewaydriver::SessionRuntimeState> DriverStack::SessionRuntimeState(
    const base::Context& ctx, const SessionRef& ref) const {
  if (!SessionRuntimeStateFn) return std::unexpected(unavailable("session runtime state"));
  return SessionRuntimeStateFn(ctx, ref);
}

base::Result<gatewaydriver::DoctorReport> DriverStack::Doctor(
    const base::Context& ctx, const gatewaydriver::DoctorRequest& request) const {
  if (!DoctorFn) return std::unexpected(unavailable("doctor"));
  return DoctorFn(ctx, request);
}

std::optional<gatewaydriver::ModelConfig> DriverStack::ModelConfig(const std::string& alias) const {
  // No function reads the same as no model configured under that alias.
  if (!ModelConfigFn) return std::nullopt;
  return ModelConfigFn(alias);
}

base::Result<sdk::compact::UsageSnapshot> DriverStack::SessionUsageSnapshot(
    const base::Context& ctx, const SessionRef& ref, const std::string& alias) const {
  if (!SessionUsageSnapshotFn) return std::unexpected(unavailable("session usage"));
  return SessionUsageSnapshotFn(ctx, ref, alias);
}

base::Status DriverStack::CompactSession(const base::Context& ctx, const SessionRef& ref) const {
  if (!CompactSessionFn) return std::unexpected(unavailable("compact"));
  return CompactSessionFn(ctx, ref);
}

base::Result<std::string> DriverStack::Connect(const gatewaydriver::ModelConfig& config) const {
  if (!ConnectFn) return std::unexpected(unavailable("connect"));
  return ConnectFn(config);
}

base::Status DriverStack::UseModel(const base::Context& ctx, const SessionRef& ref,
                                   const std::string& alias,
                                   const std::vector<std::string>& args) const {
  // A stack without UseModelFn refuses every model switch with "tui/gatewaydriver: use model
  // dependency is unavailable", whatever the alias and arguments.
  if (!UseModelFn) return std::unexpected(unavailable("use model"));
  return UseModelFn(ctx, ref, alias, args);
}

base::Status DriverStack::DeleteModel(const base::Context& ctx, const SessionRef& ref,
                                      const std::string& alias) const {
  if (!DeleteModelFn) return std::unexpected(unavailable("delete model"));
  return DeleteModelFn(ctx, ref, alias);
}

base::Result<DriverStack::ControllerStatus> DriverStack::SetACPControllerModel(
    const base::Context& ctx, const SessionRef& ref, const std::string& model,
    const std::string& effort) const {
  if (!SetACPControllerModelFn) return std::unexpected(unavailable("ACP controller model"));
  return SetACPControllerModelFn(ctx, ref, model, effort);
}

base::Result<std::string> DriverStack::CycleSessionMode(const base::Context& ctx,
                                                        const SessionRef& ref) const {
  if (!CycleSessionModeFn) return std::unexpected(unavailable("cycle mode"));
  return CycleSessionModeFn(ctx, ref);
}

base::Result<gatewaydriver::SandboxStatus> DriverStack::SetSandboxBackend(
    const base::Context& ctx, const std::string& backend) const {
  // The backend takes no session ref: it is set for the stack as a whole.
  if (!SetSandboxBackendFn) return std::unexpected(unavailable("sandbox backend"));
  return SetSandboxBackendFn(ctx, backend);
}

base::Result<DriverStack::ControllerStatus> DriverStack::SetACPControllerMode(
    const base::Context& ctx, const SessionRef& ref, const std::string& mode) const {
  if (!SetACPControllerModeFn) return std::unexpected(unavailable("ACP controller mode"));
  return SetACPControllerModeFn(ctx, ref, mode);
}

base::Result<std::string> DriverStack::SetSessionMode(const base::Context& ctx,
                                                      const SessionRef& ref,
                                                      const std::string& mode) const {
  if (!SetSessionModeFn) return std::unexpected(unavailable("session mode"));
  return SetSessionModeFn(ctx, ref, mode);
}

base::Status DriverStack::RegisterBuiltinACPAgentWithOptions(
    const base::Context& ctx, const std::string& name,
    const gatewaydriver::RegisterBuiltinACPAgentOptions& options) const {
  if (!RegisterBuiltinACPAgentWithOptionsFn) {
    return std::unexpected(unavailable("builtin ACP agent"));
  }
  return RegisterBuiltinACPAgentWithOptionsFn(ctx, name, options);
}

base::Status DriverStack::UnregisterACPAgent(const std::string& name) const {
  if (!UnregisterACPAgentFn) return std::unexpected(unavailable("ACP agent unregister"));
  return UnregisterACPAgentFn(name);
}

base::Result<std::vector<std::string>> DriverStack::ListModelAliases(const base::Context& ctx,
                                                                     const SessionRef& ref) const {
  if (!ListModelAliasesFn) return std::unexpected(unavailable("model alias"));
  return ListModelAliasesFn(ctx, ref);
}

base::Result<std::vector<gatewaydriver::ModelChoice>> DriverStack::ListModelChoices(
    const base::Context& ctx, const SessionRef& ref) const {
  // A set ListModelChoicesFn wins outright, and the alias list is then not asked for at all.
  if (ListModelChoicesFn) return ListModelChoicesFn(ctx, ref);
  auto aliases = ListModelAliases(ctx, ref);
  // A failure of ListModelAliases, including its own unset-function error "tui/gatewaydriver:
  // model alias dependency is unavailable", passes up unchanged, so with neither function set that
  // text is the answer.
  if (!aliases) return std::unexpected(aliases.error());
  std::vector<gatewaydriver::ModelChoice> choices;
  choices.reserve(aliases->size());
  // Order is kept and every field but ID and Alias stays empty: aliases {"a", "b"} give {ID "a",
  // Alias "a"} and {ID "b", Alias "b"}.
  for (const std::string& alias : *aliases) choices.push_back({.ID = alias, .Alias = alias});
  return choices;
}

std::vector<std::string> DriverStack::ListProviderModels(const std::string& provider) const {
  return ListProviderModelsFn ? ListProviderModelsFn(provider) : std::vector<std::string>();
}

std::vector<gatewaydriver::ACPAgentAddOption> DriverStack::ListBuiltinACPAgentAddOptions() const {
  return ListBuiltinACPAgentAddOptionsFn ? ListBuiltinACPAgentAddOptionsFn()
                                         : std::vector<gatewaydriver::ACPAgentAddOption>();
}

std::vector<gatewaydriver::ACPAgentAddOption> DriverStack::ListInstallableACPAgentOptions() const {
  return ListInstallableACPAgentOptionsFn ? ListInstallableACPAgentOptionsFn()
                                          : std::vector<gatewaydriver::ACPAgentAddOption>();
}

std::vector<gatewaydriver::ACPAgentInfo> DriverStack::ListACPAgents() const {
  // No function gives no agents, the same answer as a stack with none registered.
  return ListACPAgentsFn ? ListACPAgentsFn() : std::vector<gatewaydriver::ACPAgentInfo>();
}

}  // namespace nuvrel::tui::gatewaydriver
