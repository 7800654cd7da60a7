/*
 * Adapts the local application stack to the driver's table of operations. driverStack fills a
 * DriverStack with a stackGateway, which looks up the stack's gateway on each call and fails with
 * kLocalStackUnavailable when it is absent, plus one lambda per stack operation; each lambda holds
 * a shared_ptr copy of the stack, so the table keeps the stack alive. Where the driver and the
 * stack have their own record types, the fromStack overloads and copyModelConfig copy fields
 * across, and stack errors pass through unchanged. NewLocalDriver builds the table and hands it to
 * NewGatewayDriver.
 */
#include "tui/gatewaydriver/local.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/gatewayapp/services.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "gateway/core/gateway.h"

namespace nuvrel::tui::gatewaydriver {

namespace gwapp = app::gatewayapp;
namespace core = gateway::core;

namespace {

// The one error every gateway-forwarding call below returns when the stack currently has no
// gateway; Streams answers null instead.
const base::Error kLocalStackUnavailable = base::Error::New("gatewayapp: stack is unavailable");

// The stack's gateway, read afresh at every call: holding one gateway would
// keep running turns on a generation that a rebuild has closed.
class stackGateway final : public GatewayService {
 public:
  // Takes shared ownership of the stack, so the stack outlives every gateway wrapper built over
  // it.
  explicit stackGateway(std::shared_ptr<gwapp::Stack> stack) : stack_(std::move(stack)) {}

  base::Result<sdk::session::Session> AttachParticipant(
      const base::Context& ctx, const AttachParticipantRequest& request) override {
    // Holding the gateway in a local shared_ptr for the whole call means a rebuild during the call
    // cannot free it, and the null check and the call see the same gateway.
    auto gateway = stack_->Gateway();
    if (!gateway) return std::unexpected(kLocalStackUnavailable);
    return gateway->AttachParticipant(ctx, request);
  }
  base::Result<core::BeginTurnResult> BeginTurn(const base::Context& ctx,
                                                const core::BeginTurnRequest& request) override {
    // Unlike the other operations this goes through the stack itself instead of its current
    // gateway, with no null check here, so a missing gateway is the stack's to report.
    return stack_->BeginTurn(ctx, request);
  }
  base::Result<gatewaydriver::ControlPlaneState> ControlPlaneState(
      const base::Context& ctx, const ControlPlaneStateRequest& request) override {
    auto gateway = stack_->Gateway();
    if (!gateway) return std::unexpected(kLocalStackUnavailable);
    return gateway->ControlPlaneState(ctx, request);
  }
  base::Result<sdk::session::Session> DetachParticipant(
      const base::Context& ctx, const DetachParticipantRequest& request) override {
    auto gateway = stack_->Gateway();
    if (!gateway) return std::unexpected(kLocalStackUnavailable);
    return gateway->DetachParticipant(ctx, request);
  }
  base::Result<sdk::session::Session> HandoffController(
      const base::Context& ctx, const HandoffControllerRequest& request) override {
    auto gateway = stack_->Gateway();
    if (!gateway) return std::unexpected(kLocalStackUnavailable);
    return gateway->HandoffController(ctx, request);
  }
  base::Status Interrupt(const base::Context& ctx, const core::InterruptRequest& request) override {
    auto gateway = stack_->Gateway();
    // std::unexpected converts into base::Status here just as into base::Result, so the
    // unavailable error reads the same for a call that returns no value.
    if (!gateway) return std::unexpected(kLocalStackUnavailable);
    return gateway->Interrupt(ctx, request);
  }
  base::Result<sdk::session::SessionList> ListSessions(
      const base::Context& ctx, const core::ListSessionsRequest& request) override {
    auto gateway = stack_->Gateway();
    if (!gateway) return std::unexpected(kLocalStackUnavailable);
    return gateway->ListSessions(ctx, request);
  }
  base::Result<core::BeginTurnResult> PromptParticipant(
      const base::Context& ctx, const PromptParticipantRequest& request) override {
    auto gateway = stack_->Gateway();
    if (!gateway) return std::unexpected(kLocalStackUnavailable);
    return gateway->PromptParticipant(ctx, request);
  }
  base::Result<ReplayEventsResult> ReplayEvents(const base::Context& ctx,
                                                const ReplayEventsRequest& request) override {
    auto gateway = stack_->Gateway();
    if (!gateway) return std::unexpected(kLocalStackUnavailable);
    return gateway->ReplayEvents(ctx, request);
  }
  base::Result<sdk::session::LoadedSession> ResumeSession(
      const base::Context& ctx, const core::ResumeSessionRequest& request) override {
    auto gateway = stack_->Gateway();
    if (!gateway) return std::unexpected(kLocalStackUnavailable);
    return gateway->ResumeSession(ctx, request);
  }
  std::shared_ptr<sdk::stream::Service> Streams() override {
    auto gateway = stack_->Gateway();
    // This signature has no error to return, so without a gateway the caller gets null and must
    // check for it.
    return gateway ? gateway->Streams() : nullptr;
  }

 private:
  std::shared_ptr<gwapp::Stack> stack_;
};

// Each fromStack overload copies a stack record into the driver's record of the same shape;
// convertAll picks among them by argument type, so a new converted type needs its own overload
// declared above that template.
SandboxStatus fromStack(const gwapp::SandboxStatus& s) {
  return {.RequestedBackend = s.RequestedBackend,
          .ResolvedBackend = s.ResolvedBackend,
          .Route = s.Route,
          .FallbackReason = s.FallbackReason,
          .SecuritySummary = s.SecuritySummary};
}

SessionRuntimeState fromStack(const gwapp::SessionRuntimeState& s) {
  return {.ModelID = s.ModelID,
          .ModelAlias = s.ModelAlias,
          .ReasoningEffort = s.ReasoningEffort,
          .SessionMode = s.SessionMode,
          .SandboxMode = s.SandboxMode};
}

ModelChoice fromStack(const gwapp::ModelChoice& c) {
  return {.ID = c.ID,
          .Alias = c.Alias,
          .Provider = c.Provider,
          .Model = c.Model,
          .ProfileID = c.ProfileID,
          .EndpointID = c.EndpointID,
          .BaseURL = c.BaseURL,
          .Detail = c.Detail};
}

ACPAgentInfo fromStack(const gwapp::ACPAgentInfo& a) {
  return {.Name = a.Name, .Description = a.Description};
}

ACPAgentAddOption fromStack(const gwapp::ACPAgentAddOption& o) {
  return {.Value = o.Value, .Display = o.Display, .Detail = o.Detail};
}

// Copies the listed fields by name; a field added to either record is not carried across until it
// is listed here.
DoctorReport fromStack(const gwapp::DoctorReport& r) {
  return {.StoreDir = r.StoreDir,
          .SessionID = r.SessionID,
          .SessionMode = r.SessionMode,
          .ActiveModelAlias = r.ActiveModelAlias,
          .ActiveProvider = r.ActiveProvider,
          .ActiveModel = r.ActiveModel,
          .MissingAPIKey = r.MissingAPIKey,
          .SandboxRequestedBackend = r.SandboxRequestedBackend,
          .SandboxResolvedBackend = r.SandboxResolvedBackend,
          .SandboxRoute = r.SandboxRoute,
          .SandboxFallbackReason = r.SandboxFallbackReason,
          .SandboxSecuritySummary = r.SandboxSecuritySummary,
          .HostExecution = r.HostExecution,
          .FullAccessMode = r.FullAccessMode,
          .ConfigPermissionsSecure = r.ConfigPermissionsSecure,
          .Warnings = r.Warnings};
}

// The driver's and the stack's model records have the same fields, so one
// copy serves both ways (the stack's in-memory-only flags stay unset).
template <typename To, typename From>
To copyModelConfig(const From& m) {
  // Designated initializers must follow declaration order, so both record types need these fields
  // in this same order, else the copy fails to compile.
  return To{.ID = m.ID,
            .Alias = m.Alias,
            .Provider = m.Provider,
            .ProfileID = m.ProfileID,
            .EndpointID = m.EndpointID,
            .API = m.API,
            .Model = m.Model,
            .BaseURL = m.BaseURL,
            .HTTPClient = m.HTTPClient,
            .Token = m.Token,
            .TokenEnv = m.TokenEnv,
            .PersistToken = m.PersistToken,
            .AuthType = m.AuthType,
            .HeaderKey = m.HeaderKey,
            .ContextWindowTokens = m.ContextWindowTokens,
            .ReasoningEffort = m.ReasoningEffort,
            .DefaultReasoningEffort = m.DefaultReasoningEffort,
            .ReasoningLevels = m.ReasoningLevels,
            .ReasoningMode = m.ReasoningMode,
            .MaxOutputTok = m.MaxOutputTok,
            .Timeout = m.Timeout};
}

// A new list of the converted records.
template <typename Out, typename In>
std::vector<Out> convertAll(const std::vector<In>& in) {
  // Reserving the input's size up front means the loop never reallocates; an empty input gives an
  // empty vector.
  std::vector<Out> out;
  out.reserve(in.size());
  for (const In& item : in) out.push_back(fromStack(item));
  return out;
}

}  // namespace

std::shared_ptr<DriverStack> driverStack(const std::shared_ptr<gwapp::Stack>& stack) {
  // A null stack yields a null table rather than a half-filled one.
  if (!stack) return nullptr;
  auto table = std::make_shared<DriverStack>();
  table->Gateway = std::make_shared<stackGateway>(stack);
  // Sessions, AppName, UserID and Workspace are read once here, at build time, while every Fn
  // below calls the stack when it is invoked.
  table->Sessions = stack->Sessions();
  table->AppName = stack->AppName();
  table->UserID = stack->UserID();
  table->Workspace = stack->Workspace();

  using Ref = sdk::session::SessionRef;
  // Each lambda captures the stack's shared_ptr by value, so the table and any copy of one of its
  // functions keep the stack alive.
  table->StartSessionFn = [stack](const base::Context& ctx, const std::string& id,
                                  const std::string& key) {
    return stack->StartSession(ctx, id, key);
  };
  table->CheckNewSessionTurnFn = [stack](const base::Context& ctx) {
    return stack->CheckNewSessionTurn(ctx);
  };
  table->ACPControllerStatusFn = [stack](const base::Context& ctx, const Ref& ref) {
    return stack->ACPControllerStatus(ctx, ref);
  };
  table->DefaultModelAliasFn = [stack] { return stack->DefaultModelAlias(); };
  // Read from the stack and converted anew at each call rather than cached at build time.
  table->SandboxStatusFn = [stack] { return fromStack(stack->SandboxStatus()); };
  table->SessionRuntimeStateFn = [stack](const base::Context& ctx,
                                         const Ref& ref) -> base::Result<SessionRuntimeState> {
    auto state = stack->SessionRuntimeState(ctx, ref);
    // An error passes through as is; only a value is converted.
    if (!state) return std::unexpected(state.error());
    return fromStack(*state);
  };
  table->DoctorFn = [stack](const base::Context& ctx,
                            const DoctorRequest& request) -> base::Result<DoctorReport> {
    // Only these three request fields are passed on, under the same names in the stack's request.
    auto report = stack->Doctor(ctx, {.SessionRef = request.SessionRef,
                                      .SessionID = request.SessionID,
                                      .BindingKey = request.BindingKey});
    if (!report) return std::unexpected(report.error());
    return fromStack(*report);
  };
  table->ModelConfigFn = [stack](const std::string& alias) -> std::optional<ModelConfig> {
    auto config = stack->ModelConfig(alias);
    // An alias the stack does not know gives nullopt, not an error.
    if (!config) return std::nullopt;
    return copyModelConfig<ModelConfig>(*config);
  };
  table->SessionUsageSnapshotFn = [stack](const base::Context& ctx, const Ref& ref,
                                          const std::string& alias) {
    return stack->SessionUsageSnapshot(ctx, ref, alias);
  };
  table->CompactSessionFn = [stack](const base::Context& ctx, const Ref& ref) {
    return stack->CompactSession(ctx, ref);
  };
  table->ConnectFn = [stack](const ModelConfig& config) {
    // The same field copy runs in reverse here, building the stack's record from the driver's.
    return stack->Connect(copyModelConfig<gwapp::ModelConfig>(config));
  };
  table->UseModelFn = [stack](const base::Context& ctx, const Ref& ref, const std::string& alias,
                              const std::vector<std::string>& args) {
    // Only the first further argument is used, trimmed, as the reasoning level, and any others are
    // dropped; with no arguments nullopt is passed. Example: {" high ", "ignored"} passes "high".
    // A first argument of only spaces still passes a level, the empty string.
    std::optional<std::string> level;
    if (!args.empty()) level = base::TrimSpace(args.front());
    // The string_view points into level, which lives until this lambda returns, so it stays valid
    // for the whole call.
    return stack->UseModel(ctx, ref, alias,
                           level ? std::optional<std::string_view>(*level) : std::nullopt);
  };
  table->DeleteModelFn = [stack](const base::Context& ctx, const Ref& ref,
                                 const std::string& alias) {
    return stack->DeleteModel(ctx, ref, alias);
  };
  table->SetACPControllerModelFn = [stack](const base::Context& ctx, const Ref& ref,
                                           const std::string& model, const std::string& effort) {
    return stack->SetACPControllerModel(ctx, ref, model, effort);
  };
  table->CycleSessionModeFn = [stack](const base::Context& ctx, const Ref& ref) {
    return stack->CycleSessionMode(ctx, ref);
  };
  // The stack answers a status or an error, never both, so an error comes
  // through alone.
  table->SetSandboxBackendFn = [stack](const base::Context& ctx,
                                       const std::string& backend) -> base::Result<SandboxStatus> {
    auto status = stack->SetSandboxBackend(ctx, backend);
    if (!status) return std::unexpected(status.error());
    return fromStack(*status);
  };
  table->SetACPControllerModeFn = [stack](const base::Context& ctx, const Ref& ref,
                                          const std::string& mode) {
    return stack->SetACPControllerMode(ctx, ref, mode);
  };
  table->SetSessionModeFn = [stack](const base::Context& ctx, const Ref& ref,
                                    const std::string& mode) {
    return stack->SetSessionMode(ctx, ref, mode);
  };
  table->RegisterBuiltinACPAgentWithOptionsFn =
      [stack](const base::Context& ctx, const std::string& name,
              const RegisterBuiltinACPAgentOptions& options) {
        // Only Install is carried over from the driver's options.
        return stack->RegisterBuiltinACPAgentWithOptions(ctx, name, {.Install = options.Install});
      };
  table->UnregisterACPAgentFn = [stack](const std::string& name) {
    return stack->UnregisterACPAgent(name);
  };
  table->ListModelAliasesFn = [stack](const base::Context& ctx, const Ref& ref) {
    return stack->ListModelAliases(ctx, ref);
  };
  table->ListModelChoicesFn = [stack](const base::Context& ctx,
                                      const Ref& ref) -> base::Result<std::vector<ModelChoice>> {
    auto choices = stack->ListModelChoices(ctx, ref);
    if (!choices) return std::unexpected(choices.error());
    return convertAll<ModelChoice>(*choices);
  };
  table->ListProviderModelsFn = [stack](const std::string& provider) {
    return stack->ListProviderModels(provider);
  };
  table->ListBuiltinACPAgentAddOptionsFn = [stack] {
    // Both option lists come from stack->Agents() and are converted anew at each call.
    return convertAll<ACPAgentAddOption>(stack->Agents().ListBuiltinAddOptions());
  };
  table->ListInstallableACPAgentOptionsFn = [stack] {
    return convertAll<ACPAgentAddOption>(stack->Agents().ListInstallableOptions());
  };
  table->ListACPAgentsFn = [stack] { return convertAll<ACPAgentInfo>(stack->ListACPAgents()); };
  return table;
}

base::Result<std::shared_ptr<GatewayDriver>> NewLocalDriver(
    const base::Context& ctx, const std::shared_ptr<gwapp::Stack>& stack,
    const std::string& session_id, const std::string& binding_key, const std::string& model_text) {
  // driverStack answers null for a null stack, so that case arrives at NewGatewayDriver as a null
  // table.
  return NewGatewayDriver(ctx, driverStack(stack), session_id, binding_key, model_text);
}

}  // namespace nuvrel::tui::gatewaydriver
