#pragma once
// The external ACP agents the stack's runtime may launch: the caller's own
// assembly, the `self` agent that runs this program again as an ACP agent,
// and the agents saved in config.json, the first agent of a name winning;
// and the conversions between a saved entry and a launch configuration.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/gatewayapp/app_config.h"
#include "app/gatewayapp/model_config.h"
#include "base/errors/errors.h"
#include "sdk/plugin/plugin.h"

namespace nuvrel::app::gatewayapp {

inline constexpr char kSelfAgentName[] = "self";
inline constexpr char kSelfAgentDescription[] = "Nuvrel self ACP agent";
// The only place the self agent gets the provider token from: never its
// command line, where any user of the machine could read it.
inline constexpr char kSelfAgentTokenEnv[] = "NUVREL_API_TOKEN";
// A command text that replaces the self agent (run with bash -lc), and its
// name, description and working directory.
inline constexpr char kSelfAgentCmdEnv[] = "NUVREL_ACP_SELF_AGENT_CMD";
inline constexpr char kSelfAgentNameEnv[] = "NUVREL_ACP_SELF_AGENT_NAME";
inline constexpr char kSelfAgentDescEnv[] = "NUVREL_ACP_SELF_AGENT_DESC";
inline constexpr char kSelfAgentWorkDirEnv[] = "NUVREL_ACP_SELF_AGENT_WORKDIR";

// What the self agent passes on to the program it starts: the stack's
// resolved identity, the permission mode as the caller gave it, the context
// window and the model configuration.
struct SelfAgentSettings {
  std::string AppName{};
  std::string UserID{};
  std::string StoreDir{};
  std::string WorkspaceKey{};
  std::string WorkspaceCWD{};
  std::string PermissionMode{};
  std::int64_t ContextWindow = 0;
  ModelConfig Model{};
  // The variables that hold this program's credentials (CredentialVariables):
  // withheld from every saved agent that does not name them.
  std::vector<std::string> CredentialEnv{};
};

// The self agent: the custom command of NUVREL_ACP_SELF_AGENT_CMD when set,
// otherwise this executable with "acp", the stack's settings and the model's
// runtime arguments; a token only in the environment as NUVREL_API_TOKEN.
sdk::plugin::AgentConfig DefaultSelfACPAgent(const SelfAgentSettings& settings);

// "-model-alias", "-provider", "-api", "-model", "-base-url", "-token-env",
// "-auth-type", "-header-key" pairs for the non-blank fields (trimmed), then
// "-context-window" and "-max-output-tokens" when above 0. Never the token.
std::vector<std::string> SelfRuntimeArgs(const ModelConfig& model, std::int64_t context_window);

// The program the self agent runs: the running executable's path, or, when
// that is unknown or blank, the name the process was started under.
std::string SelfAgentCommand(const base::Result<std::string>& executable,
                             std::string_view start_name);

// A deep copy of `base` with `self` and then the saved entries appended,
// each only when no agent of the same name (trimmed, any case) is listed yet.
// A saved entry is withheld the variables of `credential_env` it does not
// name; the caller's agents and self keep the whole environment.
sdk::plugin::ResolvedAssembly WithConfiguredACPAgents(
    const std::vector<AgentConfig>& saved, const sdk::plugin::ResolvedAssembly& base,
    const sdk::plugin::AgentConfig& self, const std::vector<std::string>& credential_env = {});
// WithConfiguredACPAgents with the self agent and credential variables of
// `settings`.
sdk::plugin::ResolvedAssembly ConfiguredAssembly(const std::vector<AgentConfig>& saved,
                                                 const sdk::plugin::ResolvedAssembly& base,
                                                 const SelfAgentSettings& settings);

// A saved entry as a launch configuration (normalised; builtin dropped),
// withheld the names of `credential_env` that are neither set by its Env nor
// listed in its PassEnv.
sdk::plugin::AgentConfig AgentConfigToPlugin(const AgentConfig& entry,
                                             const std::vector<std::string>& credential_env = {});
// A launch configuration as a saved entry with `builtin` set, normalised.
AgentConfig PluginAgentToConfig(bool builtin, const sdk::plugin::AgentConfig& launch);

}  // namespace nuvrel::app::gatewayapp
