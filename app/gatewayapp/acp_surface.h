#pragma once
// What the ACP server bridge needs of the stack: the objects it is built from
// (ACPAgentDependencies), and the surface that answers a client's questions
// about a session (approval modes, configuration options, models, prompt
// capabilities, slash commands). The surface keeps no state: reads go to the
// session's state and the model registry at each call, and every change goes
// through the stack's own operations, so all surfaces see the same state keys.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/providers.h"
#include "acp/schema/session.h"
#include "acp/schema/update.h"
#include "acpbridge/providers/providers.h"
#include "app/gatewayapp/app_config.h"
#include "app/gatewayapp/model_config.h"
#include "app/gatewayapp/stack_state.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "gateway/core/gateway.h"
#include "sdk/plugin/plugin.h"
#include "sdk/runtime/runtime.h"
#include "sdk/session/service.h"
#include "sdk/session/session.h"

namespace nuvrel::app::gatewayapp {

class Stack;

// What the bridge is built from, read in one step under the stack's lock.
struct ACPAgentDependencies {
  std::shared_ptr<sdk::runtime::Runtime> Runtime{};
  std::shared_ptr<sdk::session::Service> Sessions{};
  std::shared_ptr<gateway::core::Gateway> Gateway{};
  sdk::plugin::ResolvedAssembly Assembly{};  // the stack's current one, as stored
  std::string AppName{};
  std::string UserID{};
};

// Stack::ACPAgentDependencies, with "gatewayapp: stack is unavailable" for an
// absent stack.
base::Result<ACPAgentDependencies> acpAgentDependencies(const Stack* stack);

// The five ACP providers over a stack. Copyable; an absent stack is checked by
// every operation. With fallback modes in use the modes are the assembly's;
// configuration ids the surface does not know go to the fallback config
// provider, whose options follow the surface's own.
class gatewayACPSurface final : public acpbridge::providers::ModeProvider,
                                public acpbridge::providers::ConfigProvider,
                                public acpbridge::providers::ModelProvider,
                                public acp::CommandProvider,
                                public acp::PromptCapabilitiesProvider {
 public:
  gatewayACPSurface() = default;
  // `use_fallback_modes` is kept only when `fallback_modes` is present.
  gatewayACPSurface(std::shared_ptr<Stack> stack,
                    std::shared_ptr<acpbridge::providers::ModeProvider> fallback_modes,
                    bool use_fallback_modes,
                    std::shared_ptr<acpbridge::providers::ConfigProvider> fallback_config);

  bool usesFallbackModes() const { return use_fallback_modes_; }

  base::Result<std::optional<acp::schema::SessionModeState>> SessionModes(
      const base::Context& ctx, const sdk::session::Session& session) override;
  base::Result<acp::schema::SetSessionModeResponse> SetSessionMode(
      const base::Context& ctx, const acp::schema::SetSessionModeRequest& request) override;

  // The mode option, then model and reasoning effort, then the fallback's.
  base::Result<std::vector<acp::schema::SessionConfigOption>> SessionConfigOptions(
      const base::Context& ctx, const sdk::session::Session& session) override;
  // The id is trimmed and compared exactly; after a change of ours the whole
  // option list of the session is returned.
  base::Result<acp::schema::SetSessionConfigOptionResponse> SetSessionConfigOption(
      const base::Context& ctx, const acp::schema::SetSessionConfigOptionRequest& request) override;

  // None when no model is configured.
  base::Result<std::optional<acp::schema::SessionModelState>> SessionModels(
      const base::Context& ctx, const sdk::session::Session& session) override;
  // A switch through ACP also makes the model the default in config.json.
  base::Result<acp::schema::SetSessionModelResponse> SetSessionModel(
      const base::Context& ctx, const acp::schema::SetSessionModelRequest& request) override;

  base::Result<std::vector<acp::schema::AvailableCommand>> AvailableCommands(
      const base::Context& ctx, std::string_view session_id) override;
  // Images when any configured model takes them per the catalog.
  base::Result<acp::schema::PromptCapabilities> PromptCapabilities(
      const base::Context& ctx) override;

 private:
  struct currentModel;
  base::Result<currentModel> currentModelConfig(const base::Context& ctx,
                                                const sdk::session::Session& session) const;
  base::Result<std::vector<acp::schema::SessionConfigOption>> modelConfigOptions(
      const base::Context& ctx, const sdk::session::Session& session) const;
  base::Status setSessionModel(const base::Context& ctx, std::string_view session_id,
                               std::string_view model_ref, std::string_view effort);
  base::Result<sdk::session::Session> session(const base::Context& ctx,
                                              std::string_view session_id) const;
  sdk::session::SessionRef sessionRef(std::string_view session_id) const;
  PersistedModelConfig modelSnapshot() const;

  std::shared_ptr<Stack> stack_;
  std::shared_ptr<acpbridge::providers::ModeProvider> fallback_modes_;
  bool use_fallback_modes_ = false;
  std::shared_ptr<acpbridge::providers::ConfigProvider> fallback_config_;
};

// ---------------------------------------------------------------------------
// The pure steps of the surface

// The two approval modes, "auto-review" then "manual".
std::vector<acp::schema::SessionMode> acpSessionModes();
// The slash commands `nuvrel acp` runs itself (acpbridge/gatewayagent), in
// the order clients show them: only these act, so only these are offered.
std::vector<acp::schema::AvailableCommand> acpAvailableCommands();

// The model whose trimmed id equals the trimmed `ref` ignoring case (the
// first), else the one model whose alias does; nothing for a blank ref, an
// unknown one or an alias several models share.
const ModelConfig* configByRef(const std::vector<ModelConfig>& models, std::string_view ref);

// The session's model: the first of the state's model id, its alias, the
// snapshot's default id and default alias that resolves, else the first
// configured model; nothing when none is configured.
std::optional<ModelConfig> pickCurrentModel(const PersistedModelConfig& snapshot,
                                            const SessionRuntimeState& state);

// The model's own levels, the catalog's, its default effort and its effort,
// each normalised, blanks and later duplicates (ignoring case) dropped.
// Empty: the model offers no reasoning choice.
std::vector<std::string> reasoningLevelsForACPModel(const ModelConfig& model);

// The session's effort (normalised) even when it is not among `levels`; else
// the model's effort, its default effort, the catalog's default; else the
// first level; else empty.
std::string currentReasoningEffort(std::string_view session_effort, const ModelConfig& model,
                                   const std::vector<std::string>& levels);

// "provider/model", the model name alone, or empty.
std::string modelDescription(const ModelConfig& model);
// Trimmed with its first byte upper-cased: "xhigh" shows as "Xhigh".
std::string reasoningDisplayName(std::string_view level);

}  // namespace nuvrel::app::gatewayapp
