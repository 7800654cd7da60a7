#pragma once
// The driver's services in one table: the gateway, the session store, the
// application's identity and workspace, and one optional function per stack
// operation the driver needs. Each function is reached through the method of
// the same name without "Fn", which turns a missing function into a fixed
// answer (mostly an error naming the missing dependency), so the driver runs
// over a partial stack. The records below are the driver's own copies of the
// stack's, so that nothing of the application assembly shows in the table.
//
// The table is built once and never changed: any thread may call it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/time/duration.h"
#include "sdk/compact/compact.h"
#include "sdk/controller/controller.h"
#include "sdk/model/providers/config.h"
#include "sdk/session/service.h"
#include "sdk/session/session.h"
#include "tui/gatewaydriver/gateway_service.h"

namespace nuvrel::tui::gatewaydriver {

// ---------------------------------------------------------------------------
// The stack's records, copied field by field

struct SandboxStatus {
  std::string RequestedBackend{};
  std::string ResolvedBackend{};
  std::string Route{};
  std::string FallbackReason{};
  std::string SecuritySummary{};

  friend bool operator==(const SandboxStatus&, const SandboxStatus&) = default;
};

struct SessionRuntimeState {
  std::string ModelID{};
  std::string ModelAlias{};
  std::string ReasoningEffort{};
  std::string SessionMode{};
  std::string SandboxMode{};

  friend bool operator==(const SessionRuntimeState&, const SessionRuntimeState&) = default;
};

struct ModelChoice {
  std::string ID{};
  std::string Alias{};
  std::string Provider{};
  std::string Model{};
  std::string ProfileID{};
  std::string EndpointID{};
  std::string BaseURL{};
  std::string Detail{};

  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

struct DoctorRequest {
  sdk::session::SessionRef SessionRef{};
  std::string SessionID{};
  std::string BindingKey{};

  friend bool operator==(const DoctorRequest&, const DoctorRequest&) = default;
};

struct ACPAgentInfo {
  std::string Name{};
  std::string Description{};

  friend bool operator==(const ACPAgentInfo&, const ACPAgentInfo&) = default;
};

struct ACPAgentAddOption {
  std::string Value{};
  std::string Display{};
  std::string Detail{};

  friend bool operator==(const ACPAgentAddOption&, const ACPAgentAddOption&) = default;
};

struct RegisterBuiltinACPAgentOptions {
  bool Install = false;

  friend bool operator==(const RegisterBuiltinACPAgentOptions&,
                         const RegisterBuiltinACPAgentOptions&) = default;
};

// The part of the stack's diagnostic report the driver shows.
struct DoctorReport {
  std::string StoreDir{};
  std::string SessionID{};
  std::string SessionMode{};
  std::string ActiveModelAlias{};
  std::string ActiveProvider{};
  std::string ActiveModel{};
  bool MissingAPIKey = false;
  std::string SandboxRequestedBackend{};
  std::string SandboxResolvedBackend{};
  std::string SandboxRoute{};
  std::string SandboxFallbackReason{};
  std::string SandboxSecuritySummary{};
  bool HostExecution = false;
  bool FullAccessMode = false;
  bool ConfigPermissionsSecure = false;
  std::vector<std::string> Warnings{};

  friend bool operator==(const DoctorReport&, const DoctorReport&) = default;
};

// One configured model: what Connect stores and ModelConfig answers.
struct ModelConfig {
  std::string ID{};
  std::string Alias{};
  std::string Provider{};
  std::string ProfileID{};
  std::string EndpointID{};
  sdk::model::providers::APIType API{};
  std::string Model{};
  std::string BaseURL{};
  std::shared_ptr<sdk::model::providers::HttpClient> HTTPClient{};  // null: the default
  std::string Token{};
  std::string TokenEnv{};
  bool PersistToken = false;
  sdk::model::providers::AuthType AuthType{};
  std::string HeaderKey{};
  std::int64_t ContextWindowTokens = 0;
  std::string ReasoningEffort{};
  std::string DefaultReasoningEffort{};
  std::vector<std::string> ReasoningLevels{};
  std::string ReasoningMode{};
  std::int64_t MaxOutputTok = 0;
  base::Duration Timeout{0};

  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

// ---------------------------------------------------------------------------
// The table

struct DriverStack {
  using SessionRef = sdk::session::SessionRef;
  using ControllerStatus = sdk::controller::ControllerStatus;

  std::shared_ptr<GatewayService> Gateway{};          // may be absent
  std::shared_ptr<sdk::session::Service> Sessions{};  // may be absent
  std::string AppName{};
  std::string UserID{};
  sdk::session::WorkspaceRef Workspace{};

  std::function<base::Result<sdk::session::Session>(const base::Context&, const std::string& id,
                                                    const std::string& binding_key)>
      StartSessionFn{};
  // Whether a turn could begin on a new session (its model resolves); asked
  // before a line starts the first session, so that a line that cannot run
  // stores no session.
  std::function<base::Status(const base::Context&)> CheckNewSessionTurnFn{};
  // Nothing when no external controller holds the session.
  std::function<base::Result<std::optional<ControllerStatus>>(const base::Context&,
                                                              const SessionRef&)>
      ACPControllerStatusFn{};
  std::function<std::string()> DefaultModelAliasFn{};
  std::function<gatewaydriver::SandboxStatus()> SandboxStatusFn{};
  std::function<base::Result<gatewaydriver::SessionRuntimeState>(const base::Context&,
                                                                 const SessionRef&)>
      SessionRuntimeStateFn{};
  std::function<base::Result<gatewaydriver::DoctorReport>(const base::Context&,
                                                          const gatewaydriver::DoctorRequest&)>
      DoctorFn{};
  // Nothing when no model of that alias is configured.
  std::function<std::optional<gatewaydriver::ModelConfig>(const std::string& alias)>
      ModelConfigFn{};
  std::function<base::Result<sdk::compact::UsageSnapshot>(const base::Context&, const SessionRef&,
                                                          const std::string& alias)>
      SessionUsageSnapshotFn{};
  std::function<base::Status(const base::Context&, const SessionRef&)> CompactSessionFn{};
  // The id of the stored model.
  std::function<base::Result<std::string>(const gatewaydriver::ModelConfig&)> ConnectFn{};
  std::function<base::Status(const base::Context&, const SessionRef&, const std::string& alias,
                             const std::vector<std::string>& args)>
      UseModelFn{};
  std::function<base::Status(const base::Context&, const SessionRef&, const std::string& alias)>
      DeleteModelFn{};
  std::function<base::Result<ControllerStatus>(const base::Context&, const SessionRef&,
                                               const std::string& model, const std::string& effort)>
      SetACPControllerModelFn{};
  // The mode set.
  std::function<base::Result<std::string>(const base::Context&, const SessionRef&)>
      CycleSessionModeFn{};
  std::function<base::Result<gatewaydriver::SandboxStatus>(const base::Context&,
                                                           const std::string& backend)>
      SetSandboxBackendFn{};
  std::function<base::Result<ControllerStatus>(const base::Context&, const SessionRef&,
                                               const std::string& mode)>
      SetACPControllerModeFn{};
  // The mode set.
  std::function<base::Result<std::string>(const base::Context&, const SessionRef&,
                                          const std::string& mode)>
      SetSessionModeFn{};
  std::function<base::Status(const base::Context&, const std::string& name,
                             const gatewaydriver::RegisterBuiltinACPAgentOptions&)>
      RegisterBuiltinACPAgentWithOptionsFn{};
  std::function<base::Status(const std::string& name)> UnregisterACPAgentFn{};
  std::function<base::Result<std::vector<std::string>>(const base::Context&, const SessionRef&)>
      ListModelAliasesFn{};
  std::function<base::Result<std::vector<gatewaydriver::ModelChoice>>(const base::Context&,
                                                                      const SessionRef&)>
      ListModelChoicesFn{};
  std::function<std::vector<std::string>(const std::string& provider)> ListProviderModelsFn{};
  std::function<std::vector<gatewaydriver::ACPAgentAddOption>()> ListBuiltinACPAgentAddOptionsFn{};
  std::function<std::vector<gatewaydriver::ACPAgentAddOption>()> ListInstallableACPAgentOptionsFn{};
  std::function<std::vector<gatewaydriver::ACPAgentInfo>()> ListACPAgentsFn{};

  // ---- The methods: the function's answer, or the fixed one without it.

  base::Result<sdk::session::Session> StartSession(const base::Context& ctx, const std::string& id,
                                                   const std::string& binding_key) const;
  // Passes without its function.
  base::Status CheckNewSessionTurn(const base::Context& ctx) const;
  base::Result<std::optional<ControllerStatus>> ACPControllerStatus(const base::Context& ctx,
                                                                    const SessionRef& ref) const;
  std::string DefaultModelAlias() const;
  gatewaydriver::SandboxStatus SandboxStatus() const;
  base::Result<gatewaydriver::SessionRuntimeState> SessionRuntimeState(const base::Context& ctx,
                                                                       const SessionRef& ref) const;
  base::Result<gatewaydriver::DoctorReport> Doctor(
      const base::Context& ctx, const gatewaydriver::DoctorRequest& request) const;
  std::optional<gatewaydriver::ModelConfig> ModelConfig(const std::string& alias) const;
  base::Result<sdk::compact::UsageSnapshot> SessionUsageSnapshot(const base::Context& ctx,
                                                                 const SessionRef& ref,
                                                                 const std::string& alias) const;
  base::Status CompactSession(const base::Context& ctx, const SessionRef& ref) const;
  base::Result<std::string> Connect(const gatewaydriver::ModelConfig& config) const;
  base::Status UseModel(const base::Context& ctx, const SessionRef& ref, const std::string& alias,
                        const std::vector<std::string>& args) const;
  base::Status DeleteModel(const base::Context& ctx, const SessionRef& ref,
                           const std::string& alias) const;
  base::Result<ControllerStatus> SetACPControllerModel(const base::Context& ctx,
                                                       const SessionRef& ref,
                                                       const std::string& model,
                                                       const std::string& effort) const;
  base::Result<std::string> CycleSessionMode(const base::Context& ctx, const SessionRef& ref) const;
  base::Result<gatewaydriver::SandboxStatus> SetSandboxBackend(const base::Context& ctx,
                                                               const std::string& backend) const;
  base::Result<ControllerStatus> SetACPControllerMode(const base::Context& ctx,
                                                      const SessionRef& ref,
                                                      const std::string& mode) const;
  base::Result<std::string> SetSessionMode(const base::Context& ctx, const SessionRef& ref,
                                           const std::string& mode) const;
  base::Status RegisterBuiltinACPAgentWithOptions(
      const base::Context& ctx, const std::string& name,
      const gatewaydriver::RegisterBuiltinACPAgentOptions& options) const;
  base::Status UnregisterACPAgent(const std::string& name) const;
  base::Result<std::vector<std::string>> ListModelAliases(const base::Context& ctx,
                                                          const SessionRef& ref) const;
  // Without its own function: one choice per alias of ListModelAliases, with
  // ID and Alias set to the alias.
  base::Result<std::vector<gatewaydriver::ModelChoice>> ListModelChoices(
      const base::Context& ctx, const SessionRef& ref) const;
  std::vector<std::string> ListProviderModels(const std::string& provider) const;
  std::vector<gatewaydriver::ACPAgentAddOption> ListBuiltinACPAgentAddOptions() const;
  std::vector<gatewaydriver::ACPAgentAddOption> ListInstallableACPAgentOptions() const;
  std::vector<gatewaydriver::ACPAgentInfo> ListACPAgents() const;
};

}  // namespace nuvrel::tui::gatewaydriver
