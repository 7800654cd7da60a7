/*
 * Builds the ACP agents the runtime may launch and converts agent entries between their saved and
 * launch forms. DefaultSelfACPAgent makes the `self` agent in one of two ways: from the
 * NUVREL_ACP_SELF_AGENT_CMD text run through `bash -lc`, or by running this executable again with
 * "acp", the stack settings and SelfRuntimeArgs. WithConfiguredACPAgents deep-copies a base
 * assembly, then appends self and the converted saved entries, skipping any name already taken.
 * ConfiguredAssembly feeds the settings into it. AgentConfigToPlugin and PluginAgentToConfig both
 * pass through NormalizeAgentConfig.
 */
#include "app/gatewayapp/agent_assembly.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/proc/executable.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"

namespace nuvrel::app::gatewayapp {
namespace {

// An unset variable and a set but blank one both give "", so callers only need to test for
// emptiness.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return base::TrimSpace(value == nullptr ? "" : value);
}

// Returns the trimmed value unless it is blank: " Mine " gives "Mine", while "  " gives the
// fallback unchanged.
std::string FirstNonBlank(std::string_view value, std::string_view fallback) {
  std::string trimmed = base::TrimSpace(value);
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

// The key used to compare agent names: " Helper ", "helper" and "HELPER" all give "helper", and a
// blank name gives "", which callers treat as no name.
std::string NameKey(std::string_view name) {
  return base::ToLower(base::TrimSpace(name));
}

}  // namespace

std::vector<std::string> SelfRuntimeArgs(const ModelConfig& model, std::int64_t context_window) {
  std::vector<std::string> args;
  // The flags follow the order of this table on the command line. They point into `model` rather
  // than copying it. Token is left out on purpose; it travels only in the environment.
  const std::pair<const char*, const std::string*> pairs[] = {
      {"-model-alias", &model.Alias},
      {"-provider", &model.Provider},
      {"-api", &model.API},
      {"-model", &model.Model},
      {"-base-url", &model.BaseURL},
      {"-token-env", &model.TokenEnv},
      {"-auth-type", &model.AuthType},
      {"-header-key", &model.HeaderKey},
  };
  for (const auto& [flag, value] : pairs) {
    std::string trimmed = base::TrimSpace(*value);
    // A blank field adds no flag at all, not a flag followed by an empty value.
    if (trimmed.empty()) continue;
    args.push_back(flag);
    args.push_back(std::move(trimmed));
  }
  // Zero and negative windows are left out: 128000 gives "-context-window", "128000", while 0 or
  // -1 gives nothing.
  if (context_window > 0) {
    args.push_back("-context-window");
    args.push_back(base::Sprintf("%d", context_window));
  }
  if (model.MaxOutputTok > 0) {
    args.push_back("-max-output-tokens");
    args.push_back(base::Sprintf("%d", model.MaxOutputTok));
  }
  return args;
}

std::string SelfAgentCommand(const base::Result<std::string>& executable,
                             std::string_view start_name) {
  // The path is returned as it stands. It is trimmed only to test for blankness.
  if (executable && !base::TrimSpace(*executable).empty()) return *executable;
  return std::string(start_name);
}

sdk::plugin::AgentConfig DefaultSelfACPAgent(const SelfAgentSettings& settings) {
  // The custom command replaces everything. The settings, the model arguments and the token are
  // all ignored in this branch.
  if (std::string command = Env(kSelfAgentCmdEnv); !command.empty()) {
    return sdk::plugin::AgentConfig{
        .Name = FirstNonBlank(Env(kSelfAgentNameEnv), kSelfAgentName),
        .Description = FirstNonBlank(Env(kSelfAgentDescEnv), kSelfAgentDescription),
        .Command = "bash",
        .Args = {"-lc", std::move(command)},
        .WorkDir = Env(kSelfAgentWorkDirEnv),
    };
  }
  // PermissionMode follows its flag even when blank. This keeps the positions of the fixed
  // arguments stable: the mode value is always at index 12.
  std::vector<std::string> args = {
      "acp",
      "-app",
      settings.AppName,
      "-user",
      settings.UserID,
      "-store-dir",
      settings.StoreDir,
      "-workspace-key",
      settings.WorkspaceKey,
      "-workspace-cwd",
      settings.WorkspaceCWD,
      "-permission-mode",
      base::TrimSpace(settings.PermissionMode),
  };
  for (std::string& arg : SelfRuntimeArgs(settings.Model, settings.ContextWindow)) {
    args.push_back(std::move(arg));
  }
  sdk::plugin::AgentConfig self{
      .Name = kSelfAgentName,
      .Description = kSelfAgentDescription,
      .Command = SelfAgentCommand(base::Executable(), base::StartName()),
      .Args = std::move(args),
  };
  // The token goes only into the child's environment, so it never shows on the command line.
  if (std::string token = base::TrimSpace(settings.Model.Token); !token.empty()) {
    self.Env[kSelfAgentTokenEnv] = std::move(token);
  }
  return self;
}

sdk::plugin::ResolvedAssembly WithConfiguredACPAgents(
    const std::vector<AgentConfig>& saved, const sdk::plugin::ResolvedAssembly& base,
    const sdk::plugin::AgentConfig& self, const std::vector<std::string>& credential_env) {
  // Works on a deep copy, so the caller's assembly is left unchanged.
  sdk::plugin::ResolvedAssembly out = sdk::plugin::CloneResolvedAssembly(base);
  std::set<std::string> names;
  // Names already in the base are reserved here. Duplicates inside the base itself are kept, since
  // base agents are only recorded here, not filtered.
  for (const sdk::plugin::AgentConfig& agent : out.Agents) {
    if (std::string key = NameKey(agent.Name); !key.empty()) names.insert(std::move(key));
  }
  // The first agent of a name wins: the caller's, then self, then saved ones.
  auto add = [&](const sdk::plugin::AgentConfig& agent) {
    std::string key = NameKey(agent.Name);
    // Drops blank names. insert fails when the key is already taken, so a later agent with the
    // same name is skipped.
    if (key.empty() || !names.insert(std::move(key)).second) return;
    out.Agents.push_back(sdk::plugin::CloneAgentConfig(agent));
  };
  // Self is added before the saved entries, so a saved entry named "Self" is hidden. A base agent
  // named "SELF" hides self in turn.
  add(self);
  // Each saved entry is converted first, which also computes its withheld credentials. Its name is
  // then checked in the normalised, lower-cased form.
  for (const AgentConfig& entry : saved) add(AgentConfigToPlugin(entry, credential_env));
  return out;
}

sdk::plugin::ResolvedAssembly ConfiguredAssembly(const std::vector<AgentConfig>& saved,
                                                 const sdk::plugin::ResolvedAssembly& base,
                                                 const SelfAgentSettings& settings) {
  return WithConfiguredACPAgents(saved, base, DefaultSelfACPAgent(settings),
                                 settings.CredentialEnv);
}

sdk::plugin::AgentConfig AgentConfigToPlugin(const AgentConfig& entry,
                                             const std::vector<std::string>& credential_env) {
  AgentConfig a = NormalizeAgentConfig(entry);
  std::vector<std::string> withheld;
  // A credential variable is withheld unless the entry sets it in Env or lists it in PassEnv. Both
  // are compared after normalisation.
  for (const std::string& name : base::NormalizeNames(credential_env)) {
    if (!a.Env.contains(name) && std::ranges::find(a.PassEnv, name) == a.PassEnv.end()) {
      withheld.push_back(name);
    }
  }
  // PassEnv and Builtin are not carried over. PassEnv only shapes the withheld list.
  return sdk::plugin::AgentConfig{
      .Name = std::move(a.Name),
      .Description = std::move(a.Description),
      .Command = std::move(a.Command),
      .Args = std::move(a.Args),
      .Env = std::move(a.Env),
      .WithheldEnv = std::move(withheld),
      .WorkDir = std::move(a.WorkDir),
      .StartupTimeoutMS = a.StartupTimeoutMS,
  };
}

// The launch configuration's WithheldEnv is not carried into the saved entry, and PassEnv stays
// empty.
AgentConfig PluginAgentToConfig(bool builtin, const sdk::plugin::AgentConfig& launch) {
  return NormalizeAgentConfig(AgentConfig{
      .Name = launch.Name,
      .Description = launch.Description,
      .Command = launch.Command,
      .Args = launch.Args,
      .Env = launch.Env,
      .WorkDir = launch.WorkDir,
      .StartupTimeoutMS = launch.StartupTimeoutMS,
      .Builtin = builtin,
  });
}

}  // namespace nuvrel::app::gatewayapp
