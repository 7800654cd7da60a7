/*
 * Manages the ACP agents the gateway can launch: a fixed built-in table, a per-store npm install
 * for the entries that have a package, and registration of agents in the app config store.
 * Register and Unregister edit the stored agent list under agents_mu_ through store_->Update. They
 * then rebuild the assembly with setConfiguredAgentsWithBase, which pushes the new agents to the
 * engine before swapping runtime_ under mu_. The file also exposes a session's controller status
 * and its model or mode switches, gated on the engine's controller capabilities. AgentService is a
 * thin facade over all of this that turns a missing stack into errors or empty results.
 */
#include "app/gatewayapp/acp_agent_registry.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "app/gatewayapp/agent_assembly.h"
#include "app/gatewayapp/services.h"
#include "app/gatewayapp/stack.h"
#include "app/gatewayapp/store_guard.h"
#include "base/fs/fs.h"
#include "base/proc/look_path.h"
#include "base/proc/run.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"

// The POSIX process environment, walked by environWithoutCredentials.
extern char** environ;

namespace nuvrel::app::gatewayapp {
namespace {

// Names that collide with slash commands; an agent with one of these names cannot be registered.
// Matching goes through key(), so case and surrounding spaces are ignored.
constexpr const char* kReservedNames[] = {"new",     "exit",    "help",   "quit",
                                          "agent",   "model",   "resume", "status",
                                          "compact", "connect", "sandbox"};

// Normal form for comparing names: " Help " and "help" give the same key.
std::string key(std::string_view name) {
  return base::ToLower(base::TrimSpace(name));
}

// Case-insensitive, space-trimmed name equality, used wherever stored names and requested names
// are matched.
bool sameName(std::string_view a, std::string_view b) {
  return base::EqualFold(base::TrimSpace(a), base::TrimSpace(b));
}

// The sort is stable, so names that differ only in case keep their input order.
void sortByLowerName(std::vector<ACPAgentInfo>& infos) {
  std::stable_sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) {
    return base::ToLower(a.Name) < base::ToLower(b.Name);
  });
}

base::Error storeUnavailable() {
  return base::Error::New("gatewayapp: app config store unavailable");
}

}  // namespace

// ---------------------------------------------------------------------------
// The install error

std::string ACPAgentInstallError::Error() const {
  // The message is built from the agent name ("unknown" when blank) and the cause's message
  // ("failed" when there is no cause). The trimmed command output follows on a new line when there
  // is any.
  std::string agent = base::TrimSpace(Agent);
  if (agent.empty()) agent = "unknown";
  std::string text = base::Sprintf("gatewayapp: install ACP agent %q: %s", agent,
                                   Err ? Err->Message() : std::string("failed"));
  const std::string output = base::TrimSpace(Output);
  if (!output.empty()) text += "\n" + output;
  return text;
}

// Words are joined by single spaces without quoting.
std::string ACPAgentInstallError::CommandString() const {
  return base::Join(Command, " ");
}

// A cause is stored only when it tests true, so a default error leaves Err unset and the message
// falls back to "failed".
base::Error NewACPAgentInstallError(std::string agent, std::vector<std::string> command,
                                    std::string output, base::Error cause) {
  ACPAgentInstallError payload;
  payload.Agent = std::move(agent);
  payload.Command = std::move(command);
  payload.Output = std::move(output);
  if (cause) payload.Err = std::move(cause);
  return NewACPAgentInstallError(std::move(payload));
}

// The message is computed before the payload is moved into the error. The cause, when present, is
// also listed among the error's causes.
base::Error NewACPAgentInstallError(ACPAgentInstallError payload) {
  std::string text = payload.Error();
  std::vector<base::Error> causes;
  if (payload.Err) causes.push_back(*payload.Err);
  return base::Error::WithPayload(std::move(text), std::move(payload), std::move(causes));
}

// ---------------------------------------------------------------------------
// The tables

sdk::plugin::AgentConfig npxACPAgentConfig(std::string_view name, std::string_view description,
                                           std::string_view package) {
  // An agent launched through "npx -y <package>"; every string is trimmed.
  return {.Name = base::TrimSpace(name),
          .Description = base::TrimSpace(description),
          .Command = "npx",
          .Args = {"-y", base::TrimSpace(package)}};
}

// A fresh vector is built on each call. The first two entries run an npm package through npx, and
// the other two run a locally installed command with ACP flags.
std::vector<sdk::plugin::AgentConfig> builtInACPAgents() {
  return {
      npxACPAgentConfig("codex", "OpenAI Codex ACP agent", "@zed-industries/codex-acp"),
      npxACPAgentConfig("claude", "Claude Code ACP agent", "@agentclientprotocol/claude-agent-acp"),
      {.Name = "copilot",
       .Description = "GitHub Copilot ACP agent",
       .Command = "copilot",
       .Args = {"--acp", "--stdio"}},
      {.Name = "gemini", .Description = "Gemini ACP agent", .Command = "gemini", .Args = {"--acp"}},
  };
}

// Only the two npx-launched entries have a package for local install. Program names the executable
// the package places under node_modules/.bin. Every other name, including the two command-based
// entries, gives none.
std::optional<ACPAdapterPackage> builtinACPAdapterPackageFor(std::string_view name) {
  const std::string k = key(name);
  if (k == "codex") return ACPAdapterPackage{"@zed-industries/codex-acp", "codex-acp"};
  if (k == "claude") {
    return ACPAdapterPackage{"@agentclientprotocol/claude-agent-acp", "claude-agent-acp"};
  }
  return std::nullopt;
}

bool reservedSlashCommandName(std::string_view name) {
  const std::string k = key(name);
  return std::ranges::any_of(kReservedNames, [&](const char* r) { return k == r; });
}

// All managed installs share one npm prefix, <store>/acp-agents/npm.
std::string managedACPAgentRoot(std::string_view store_dir) {
  return base::path::Join(std::string(store_dir), "acp-agents", "npm");
}

std::string managedACPAgentBinPath(std::string_view root, std::string_view program) {
  return base::path::Join(base::TrimSpace(root), "node_modules", ".bin", base::TrimSpace(program));
}

// The package's @latest tag is always installed into the given prefix. When the command runs, the
// first word is replaced by npm's resolved path.
std::vector<std::string> builtinACPAgentInstallWords(std::string_view root,
                                                     std::string_view package) {
  return {"npm", "install", "--prefix", std::string(root), std::string(package) + "@latest"};
}

// Searches only the built-in table and returns a copy of the matching entry.
std::optional<sdk::plugin::AgentConfig> lookupBuiltInACPAgent(std::string_view name) {
  for (auto& agent : builtInACPAgents()) {
    if (sameName(agent.Name, name)) return agent;
  }
  return std::nullopt;
}

// Shows a launch line without environment values. For example, Env keys B and A with command x
// give "env A=… B=… x", followed by the arguments. Keys are sorted so the line does not depend on
// the map's order.
std::string acpAgentCommandLine(const sdk::plugin::AgentConfig& agent) {
  std::vector<std::string> words;
  std::vector<std::string> env_keys;
  for (const auto& [k, v] : agent.Env) env_keys.push_back(k);
  std::ranges::sort(env_keys);
  if (!env_keys.empty()) words.push_back("env");
  for (const auto& k : env_keys) words.push_back(k + "=…");
  words.push_back(agent.Command);
  words.insert(words.end(), agent.Args.begin(), agent.Args.end());
  return base::Join(words, " ");
}

// Copies the process environment without the self-agent token, any variable ending in _API_KEY, or
// any name listed in token_envs. Entries without "=" are dropped.
std::vector<std::pair<std::string, std::string>> environWithoutCredentials(
    const std::vector<std::string>& token_envs) {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(entry.substr(0, eq));
    const bool secret = name == kSelfAgentTokenEnv || name.ends_with("_API_KEY") ||
                        std::ranges::any_of(token_envs, [&](const std::string& t) {
                          // Listed names are trimmed before comparison, so " X_TOKEN " excludes
                          // X_TOKEN, and a blank entry matches nothing.
                          return !base::TrimSpace(t).empty() && base::TrimSpace(t) == name;
                        });
    if (!secret) env.emplace_back(name, std::string(entry.substr(eq + 1)));
  }
  return env;
}

// Lists each built-in entry with its trimmed name and description and its display command line,
// sorted case-insensitively by name.
std::vector<ACPAgentInfo> ListBuiltinACPAgents() {
  std::vector<ACPAgentInfo> out;
  for (const auto& agent : builtInACPAgents()) {
    out.push_back({base::TrimSpace(agent.Name), base::TrimSpace(agent.Description),
                   acpAgentCommandLine(agent)});
  }
  sortByLowerName(out);
  return out;
}

// These options keep table order, unlike ListBuiltinACPAgents. Entries with a package are labelled
// as npx launches and show their command line. The others show their description, or a generic
// text when it is blank.
std::vector<ACPAgentAddOption> ListBuiltinACPAgentAddOptions() {
  std::vector<ACPAgentAddOption> out;
  for (const auto& agent : builtInACPAgents()) {
    if (builtinACPAdapterPackageFor(agent.Name)) {
      out.push_back({agent.Name, agent.Name + " (npx)", acpAgentCommandLine(agent)});
      continue;
    }
    std::string detail = base::TrimSpace(agent.Description);
    out.push_back({agent.Name, agent.Name, detail.empty() ? "built-in ACP agent" : detail});
  }
  return out;
}

// Only entries with a package appear, each showing the npm install command that
// installBuiltinACPAgent would run for this store directory.
std::vector<ACPAgentAddOption> ListInstallableACPAgentOptions(std::string_view store_dir) {
  std::vector<ACPAgentAddOption> out;
  for (const auto& agent : builtInACPAgents()) {
    auto pkg = builtinACPAdapterPackageFor(agent.Name);
    if (!pkg) continue;
    out.push_back(
        {agent.Name, agent.Name + " (npm install)",
         base::Join(builtinACPAgentInstallWords(managedACPAgentRoot(store_dir), pkg->Package),
                    " ")});
  }
  return out;
}

// ---------------------------------------------------------------------------
// The stack's operations

std::optional<sdk::plugin::AgentConfig> Stack::lookupRuntimeACPAgent(std::string_view name) const {
  // Reads the live assembly under the shared lock and returns a clone, so the copy is kept when
  // the assembly is later rebuilt.
  std::shared_lock lock(mu_);
  for (const auto& agent : runtime_.Assembly.Agents) {
    if (sameName(agent.Name, name)) return sdk::plugin::CloneAgentConfig(agent);
  }
  return std::nullopt;
}

std::optional<sdk::plugin::AgentConfig> Stack::lookupRegisterableACPAgent(
    std::string_view name) const {
  // A built-in entry wins over a runtime agent of the same name.
  if (auto agent = lookupBuiltInACPAgent(name)) return agent;
  return lookupRuntimeACPAgent(name);
}

base::Result<sdk::plugin::AgentConfig> Stack::installBuiltinACPAgent(
    const base::Context& ctx, std::string_view name, const sdk::plugin::AgentConfig& launch) {
  const std::string agent_name = base::TrimSpace(name);
  auto pkg = builtinACPAdapterPackageFor(name);
  if (!pkg) {
    return std::unexpected(
        base::Errorf("gatewayapp: ACP agent %q does not support local npm install", agent_name));
  }
  // words keeps "npm" as its first word for error reports, while the spawned command uses the
  // resolved path.
  const std::string root = managedACPAgentRoot(store_dir_);
  std::vector<std::string> words = builtinACPAgentInstallWords(root, pkg->Package);
  // An unresolved or blank npm path fails before anything is created on disk.
  auto npm = base::LookPath("npm");
  if (!npm || base::TrimSpace(*npm).empty()) {
    return std::unexpected(
        NewACPAgentInstallError(agent_name, words, "", base::Error::New("npm is required")));
  }
  // The managed root is created with owner-only permissions.
  if (auto made = base::MkdirAll(root, 0700); !made) return std::unexpected(made.error());

  // Install scripts of an unpinned package run here: none of them sees a
  // credential of this process.
  std::vector<std::string> token_envs;
  {
    // The current model's token variable is read under mu_.
    std::shared_lock lock(mu_);
    token_envs.push_back(runtime_.Model.TokenEnv);
  }
  // The token variable of each model config known to the lookup is excluded as well.
  for (const auto& model : lookup_->Snapshot().Configs) token_envs.push_back(model.TokenEnv);
  base::SpawnOptions options;
  options.args = words;
  options.args[0] = *npm;
  // The child gets only the filtered environment, plus an npm cache inside the managed root.
  options.inherit_env = false;
  options.env = environWithoutCredentials(token_envs);
  options.env.emplace_back("npm_config_cache", base::path::Join(root, "npm-cache"));
  options.stdout_mode = base::Stdio::kPipe;
  // stderr is merged into the piped stdout, so the error report carries all of the command's
  // output.
  options.merge_stderr = true;
  auto run = base::Run(ctx, options);
  std::optional<base::Error> failure;
  std::string output;
  // A failed spawn may still carry partial output through RunError. A finished run whose status
  // converts to an error is also a failure.
  if (!run) {
    failure = run.error();
    if (auto* partial = base::As<base::RunError>(run.error()))
      output = partial->partial.stdout_data;
  } else {
    output = run->stdout_data;
    if (base::Error exit = run->status.ToError()) failure = exit;
  }
  if (failure) {
    // When the context is done, its error replaces the run's, so a cancelled install reports the
    // cancellation.
    if (ctx.Done()) failure = ctx.Err();
    return std::unexpected(
        NewACPAgentInstallError(agent_name, words, base::TrimSpace(output), *failure));
  }
  // A successful npm exit is not enough: the expected binary must exist and must not be a
  // directory.
  const std::string program = managedACPAgentBinPath(root, pkg->Program);
  auto info = base::Stat(program);
  if (!info || info->IsDir()) {
    base::Error cause = info ? base::Error::New("installed path is a directory") : info.error();
    return std::unexpected(base::Errorf("gatewayapp: install ACP agent %q did not produce %s: %w",
                                        agent_name, program, cause));
  }
  // The launch config is cloned and its command replaced by the installed binary. Args are cleared
  // because the npx arguments (-y and the package) do not apply to that binary.
  sdk::plugin::AgentConfig installed = sdk::plugin::CloneAgentConfig(launch);
  installed.Command = program;
  installed.Args.clear();
  return installed;
}

base::Status Stack::RegisterBuiltinACPAgent(std::string_view name) {
  // Registers without installing, under a background context.
  return RegisterBuiltinACPAgentWithOptions(base::Context::Background(), name, {});
}

base::Status Stack::RegisterBuiltinACPAgentWithOptions(
    const base::Context& ctx, std::string_view name,
    const RegisterBuiltinACPAgentOptions& options) {
  // The store is checked first, so an unavailable store fails even for an unknown or reserved
  // name.
  if (!store_) return std::unexpected(storeUnavailable());
  const std::string trimmed = base::TrimSpace(name);
  if (reservedSlashCommandName(trimmed)) {
    return std::unexpected(
        base::Errorf("gatewayapp: ACP agent %q conflicts with an existing slash command", trimmed));
  }
  // The name may come from the built-in table or from an agent already in the runtime assembly.
  auto launch = lookupRegisterableACPAgent(trimmed);
  if (!launch) {
    return std::unexpected(base::Errorf("gatewayapp: unknown builtin ACP agent %q", trimmed));
  }
  if (options.Install) {
    auto installed = installBuiltinACPAgent(ctx, trimmed, *launch);
    if (!installed) return std::unexpected(installed.error());
    launch = std::move(*installed);
  }
  // The stored entry never keeps the self-agent token variable in its environment.
  AgentConfig entry = PluginAgentToConfig(true, *launch);
  entry.Env.erase(kSelfAgentTokenEnv);

  // agents_mu_ serializes whole register and unregister operations, from the store update to the
  // runtime update, so no two of them rebuild from interleaved lists.
  std::lock_guard agents_lock(agents_mu_);
  std::vector<AgentConfig> saved;
  auto updated = store_->Update([&](AppConfig& file) -> base::Status {
    bool replaced = false;
    // Every stored entry with a matching name is replaced, not just the first. With no match, the
    // entry is appended.
    for (auto& existing : file.Agents) {
      if (sameName(existing.Name, entry.Name)) {
        existing = entry;
        replaced = true;
      }
    }
    if (!replaced) file.Agents.push_back(entry);
    // The full list as written is captured inside the update, so the runtime is rebuilt from
    // exactly what was stored.
    saved = file.Agents;
    return {};
  });
  // If the store update fails, the runtime is untouched. If the runtime update fails afterwards,
  // the store already holds the new list.
  if (!updated) return updated;
  return setConfiguredAgents(saved);
}

base::Status Stack::UnregisterACPAgent(std::string_view name) {
  if (!store_) return std::unexpected(storeUnavailable());
  // An empty or blank name is rejected before the store is touched.
  const std::string k = key(name);
  if (k.empty()) return std::unexpected(base::Error::New("gatewayapp: agent name is required"));

  std::lock_guard agents_lock(agents_mu_);
  sdk::plugin::ResolvedAssembly base_assembly;
  bool dropped_base = false;
  {
    std::shared_lock lock(mu_);
    // The base assembly is copied under mu_ and edited privately. It goes live only if both the
    // store update and the runtime update succeed.
    base_assembly = sdk::plugin::CloneResolvedAssembly(runtime_.BaseAssembly);
  }
  // Base-assembly agents with the name are dropped too, so a name that came only from the base
  // config can still be unregistered.
  std::erase_if(base_assembly.Agents, [&](const sdk::plugin::AgentConfig& agent) {
    const bool match = sameName(agent.Name, k);
    dropped_base = dropped_base || match;
    return match;
  });
  std::vector<AgentConfig> kept;
  auto updated = store_->Update([&](AppConfig& file) -> base::Status {
    const auto before = file.Agents.size();
    std::erase_if(file.Agents, [&](const AgentConfig& entry) { return sameName(entry.Name, k); });
    // Fails only when neither the store nor the base assembly had the name; the error shows the
    // lower-cased key.
    if (file.Agents.size() == before && !dropped_base) {
      return std::unexpected(base::Errorf("gatewayapp: ACP agent %q is not registered", k));
    }
    kept = file.Agents;
    return {};
  });
  if (!updated) return updated;
  return setConfiguredAgentsWithBase(kept, base_assembly);
}

// Rebuilds against the current base assembly, left unchanged.
base::Status Stack::setConfiguredAgents(const std::vector<AgentConfig>& entries) {
  sdk::plugin::ResolvedAssembly base_assembly;
  {
    std::shared_lock lock(mu_);
    base_assembly = sdk::plugin::CloneResolvedAssembly(runtime_.BaseAssembly);
  }
  return setConfiguredAgentsWithBase(entries, base_assembly);
}

base::Status Stack::setConfiguredAgentsWithBase(const std::vector<AgentConfig>& entries,
                                                const sdk::plugin::ResolvedAssembly& base) {
  // Runtime settings and the engine are copied under a shared lock. mu_ is not held while the
  // assembly is built and the engine updated.
  stackRuntimeConfig rt;
  std::shared_ptr<sdk::runtime::local::Runtime> engine;
  {
    std::shared_lock lock(mu_);
    rt = runtime_;
    engine = engine_;
  }
  sdk::plugin::ResolvedAssembly new_base = sdk::plugin::CloneResolvedAssembly(base);
  // The new assembly combines the given entries with the base, using the stack's identity and
  // workspace, the runtime's model settings and that model's credential variables.
  sdk::plugin::ResolvedAssembly assembly =
      ConfiguredAssembly(entries, new_base,
                         {.AppName = app_name_,
                          .UserID = user_id_,
                          .StoreDir = store_dir_,
                          .WorkspaceKey = workspace_.Key,
                          .WorkspaceCWD = workspace_.CWD,
                          .PermissionMode = rt.PermissionMode,
                          .ContextWindow = rt.ContextWindow,
                          .Model = rt.Model,
                          .CredentialEnv = CredentialVariables(Snapshot(lookup_.get()), rt.Model)});
  // The assembly is built before the engine check, but a missing engine still fails without
  // changing any state.
  if (!engine) return std::unexpected(base::Error::New("gatewayapp: runtime is unavailable"));
  // The engine is updated first, and runtime_ changes only after it accepts the agents, so a
  // rejected update keeps the previous assembly.
  if (auto st = engine->UpdateACPAgents(assembly.Agents); !st) return st;
  std::unique_lock lock(mu_);
  runtime_.BaseAssembly = std::move(new_base);
  runtime_.Assembly = std::move(assembly);
  return {};
}

// Lists the live assembly's agents, skipping blank names and the self agent, each with its
// description and display command line, sorted case-insensitively.
std::vector<ACPAgentInfo> Stack::ListACPAgents() const {
  std::vector<sdk::plugin::AgentConfig> agents;
  {
    std::shared_lock lock(mu_);
    agents = runtime_.Assembly.Agents;
  }
  std::vector<ACPAgentInfo> out;
  for (const auto& agent : agents) {
    const std::string name = base::TrimSpace(agent.Name);
    if (name.empty() || base::EqualFold(name, kSelfAgentName)) continue;
    out.push_back({name, base::TrimSpace(agent.Description), acpAgentCommandLine(agent)});
  }
  sortByLowerName(out);
  return out;
}

// ---------------------------------------------------------------------------
// The external controller of a session

namespace {

base::Error engineUnavailable() {
  return base::Error::New("gatewayapp: runtime engine unavailable");
}

// The runtime's controller back end when it offers the capability `T`.
template <typename T>
std::shared_ptr<T> controllerCapability(const sdk::runtime::local::Runtime* engine) {
  // A null engine and a controller back end without T both give null. Callers turn that into no
  // status or an unavailable error.
  return engine ? std::dynamic_pointer_cast<T>(engine->Controllers()) : nullptr;
}

base::Error controllerUnavailable() {
  return base::Error::New("gatewayapp: ACP controller is unavailable");
}

}  // namespace

base::Result<std::optional<sdk::controller::ControllerStatus>> Stack::ACPControllerStatus(
    const base::Context& ctx, const sdk::session::SessionRef& ref) const {
  auto provider = controllerCapability<sdk::controller::ControllerStatusProvider>(engine().get());
  // Without a status capability the result is success with no status, not an error.
  if (!provider) return std::nullopt;
  return provider->ControllerStatus(ctx, sdk::session::NormalizeSessionRef(ref));
}

base::Result<sdk::controller::ControllerStatus> Stack::SetACPControllerModel(
    const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view model,
    std::string_view effort) {
  auto current = engine();
  if (!current) return std::unexpected(engineUnavailable());
  // This guard runs after the engine check and before the capability check, and its error is
  // passed on as is.
  if (auto st = rejectReconfigureWhileActive("switch ACP model"); !st) {
    return std::unexpected(st.error());
  }
  auto configurator = controllerCapability<sdk::controller::ControllerConfigurator>(current.get());
  if (!configurator) return std::unexpected(controllerUnavailable());
  // The ref is normalized, and the model and effort are trimmed, before they reach the
  // configurator.
  return configurator->SetControllerModel(ctx,
                                          {.SessionRef = sdk::session::NormalizeSessionRef(ref),
                                           .Model = base::TrimSpace(model),
                                           .ReasoningEffort = base::TrimSpace(effort)});
}

base::Result<sdk::controller::ControllerStatus> Stack::SetACPControllerMode(
    const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view mode) {
  auto current = engine();
  if (!current) return std::unexpected(engineUnavailable());
  if (auto st = rejectReconfigureWhileActive("switch ACP mode"); !st) {
    return std::unexpected(st.error());
  }
  auto configurator = controllerCapability<sdk::controller::ControllerConfigurator>(current.get());
  if (!configurator) return std::unexpected(controllerUnavailable());
  // Follows the same order as the model switch: engine, guard, capability, then the trimmed mode.
  return configurator->SetControllerMode(
      ctx, {.SessionRef = sdk::session::NormalizeSessionRef(ref), .Mode = base::TrimSpace(mode)});
}

// ---------------------------------------------------------------------------
// The facade

AgentService Stack::Agents() {
  // The facade holds a shared pointer to the stack, so shared_from_this needs the stack to be
  // owned by a shared_ptr.
  return AgentService(shared_from_this());
}

base::Status AgentService::Register(std::string_view name) const {
  // A facade without a stack reports the store as unavailable for register and unregister.
  if (!stack_) return std::unexpected(storeUnavailable());
  return stack_->RegisterBuiltinACPAgent(name);
}
base::Status AgentService::RegisterWithOptions(
    const base::Context& ctx, std::string_view name,
    const RegisterBuiltinACPAgentOptions& options) const {
  if (!stack_) return std::unexpected(storeUnavailable());
  return stack_->RegisterBuiltinACPAgentWithOptions(ctx, name, options);
}
base::Status AgentService::Unregister(std::string_view name) const {
  if (!stack_) return std::unexpected(storeUnavailable());
  return stack_->UnregisterACPAgent(name);
}
std::vector<ACPAgentInfo> AgentService::List() const {
  // Without a stack the list is empty, while the built-in listings below need no stack.
  return stack_ ? stack_->ListACPAgents() : std::vector<ACPAgentInfo>{};
}
std::vector<ACPAgentInfo> AgentService::ListBuiltin() const {
  return ListBuiltinACPAgents();
}
std::vector<ACPAgentAddOption> AgentService::ListBuiltinAddOptions() const {
  return ListBuiltinACPAgentAddOptions();
}
std::vector<ACPAgentAddOption> AgentService::ListInstallableOptions() const {
  // Without a stack, an empty store directory is passed when the managed root path is built.
  return ListInstallableACPAgentOptions(stack_ ? stack_->StoreDir() : "");
}

base::Result<std::optional<sdk::controller::ControllerStatus>> AgentService::ControllerStatus(
    const base::Context& ctx, const sdk::session::SessionRef& ref) const {
  // No stack means no status, the same as a missing capability.
  if (!stack_) return std::nullopt;
  return stack_->ACPControllerStatus(ctx, ref);
}
base::Result<sdk::controller::ControllerStatus> AgentService::SetControllerModel(
    const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view model,
    std::string_view effort) const {
  // Controller switches without a stack report the engine as unavailable.
  if (!stack_) return std::unexpected(engineUnavailable());
  return stack_->SetACPControllerModel(ctx, ref, model, effort);
}
base::Result<sdk::controller::ControllerStatus> AgentService::SetControllerMode(
    const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view mode) const {
  if (!stack_) return std::unexpected(engineUnavailable());
  return stack_->SetACPControllerMode(ctx, ref, mode);
}

}  // namespace nuvrel::app::gatewayapp
