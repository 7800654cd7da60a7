#pragma once
// The local stack: the one object that owns the assembled application of a
// process. It holds the session, task and configuration stores, the model
// registry and the merged sandbox settings, which live as long as it does,
// and the current generation of sandbox facade, local runtime and gateway,
// which a rebuild replaces whole. Every surface reaches sessions and turns
// through it and reads the current gateway at each use.
//
// Lock order: the turn-start gate before `mu_`. Nothing is called on the
// gateway, the runtime, the stores or a facade while `mu_` is held.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/gatewayapp/acp_agent_registry.h"
#include "app/gatewayapp/app_config.h"
#include "app/gatewayapp/doctor.h"
#include "app/gatewayapp/model_config.h"
#include "app/gatewayapp/model_lookup.h"
#include "app/gatewayapp/stack_state.h"
#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/fs/edit.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "base/sync/task_group.h"
#include "gateway/core/contracts.h"
#include "gateway/core/gateway.h"
#include "sdk/controller/controller.h"
#include "sdk/plugin/plugin.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/usage_tally.h"
#include "sdk/sandbox/sandbox.h"
#include "sdk/session/service.h"
#include "sdk/session/session.h"
#include "sdk/skill/skill.h"
#include "sdk/task/file/store.h"

namespace nuvrel::acpbridge::providers {
class ConfigProvider;
class ModeProvider;
}  // namespace nuvrel::acpbridge::providers

namespace nuvrel::app::gatewayapp {

struct ACPAgentDependencies;
class gatewayACPSurface;

// The argument of NewLocalStack. Texts are trimmed; blanks take defaults.
struct LocalStackConfig {
  std::string AppName{};       // "nuvrel"
  std::string UserID{};        // "local-user"
  std::string StoreDir{};      // ~/.nuvrel, else .nuvrel in the working directory
  std::string WorkspaceKey{};  // "workspace"
  std::string WorkspaceCWD{};  // the process's working directory, else "."
  // As the caller gave it: policyMode makes it the default approval mode, and
  // an explicit word is also stored on every session StartSession starts.
  std::string PermissionMode{};
  std::int64_t ContextWindow = 0;  // 0: none
  std::string SystemPrompt{};      // the session's override text
  sdk::plugin::ResolvedAssembly Assembly{};
  ModelConfig Model{};      // registered for the run, never saved by the build
  SandboxConfig Sandbox{};  // laid over config.json's sandbox section
  // Variables the caller named as holding a credential (-token-env): never
  // passed to a command, also when the model takes its key from elsewhere.
  std::vector<std::string> CredentialEnv{};
  // A session the caller is about to start: its stored history is read
  // while the rest of the stack is built, since that read is most of what
  // resuming a long session costs. Its errors surface when it is started.
  std::string ResumeSessionID{};
};

// The inputs of every rebuild.
struct stackRuntimeConfig {
  std::string PermissionMode{};
  std::int64_t ContextWindow = 0;
  ModelConfig Model{};
  std::vector<std::string> CredentialEnv{};      // LocalStackConfig's
  sdk::plugin::ResolvedAssembly BaseAssembly{};  // the caller's, before any agent was added
  sdk::plugin::ResolvedAssembly Assembly{};      // caller's agents, then self, then configured
  base::JSONMap BaseMetadata{};                  // what every turn starts from; absent when empty
};

class AgentService;
class ModelService;
class StatusService;

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  // Builds the sandbox facade of one generation.
  using SandboxFactory = std::function<base::Result<std::shared_ptr<sdk::sandbox::Runtime>>(
      const sdk::sandbox::Config&)>;

  // Use NewLocalStack.
  Stack() = default;
  // Ends the current generation: its turns, then its facade.
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // The current gateway; read afresh at each use, never kept across calls.
  std::shared_ptr<gateway::core::Gateway> Gateway() const;
  const std::shared_ptr<sdk::session::Service>& Sessions() const { return sessions_; }
  const std::string& AppName() const { return app_name_; }
  const std::string& UserID() const { return user_id_; }
  const sdk::session::WorkspaceRef& Workspace() const { return workspace_; }
  const std::string& StoreDir() const { return store_dir_; }
  // Skills that discovery passed over while the system prompt was assembled.
  const std::vector<sdk::skill::SkippedSkill>& SkippedSkills() const { return skipped_skills_; }
  // Instruction files (AGENTS.md) left out of the system prompt.
  const std::vector<SkippedInstructionFile>& SkippedInstructions() const {
    return skipped_instructions_;
  }
  // What the start did with writes of files in place that a killed run cut
  // off, one line each for the user.
  const std::vector<std::string>& RecoveredEdits() const { return recovered_edits_; }

  // Starts or resumes the session through the current gateway, bound under
  // `binding_key`. An explicit permission word (explicitApprovalMode) is
  // then stored as the session's approval mode, unless a turn holds the
  // session's lock; "default" or a blank word leaves a stored mode alone.
  // An id names one session whichever mode made it (sessionRefForID); an id
  // of the store's own form that no session holds is refused, since only
  // another store could have given it out.
  base::Result<sdk::session::Session> StartSession(const base::Context& ctx,
                                                   std::string_view session_id,
                                                   std::string_view binding_key);

  // StartSession for a run that begins a turn at once: a session the call
  // would create is created only once CheckNewSessionTurn passes, so a run
  // that cannot reach its turn (no model configured, say) stores nothing.
  base::Result<sdk::session::Session> StartSessionForTurn(const base::Context& ctx,
                                                          std::string_view session_id,
                                                          std::string_view binding_key);
  // Whether a turn could begin on a new session: its model resolves and its
  // tools assemble, as BeginTurn would find them; that error when not.
  base::Status CheckNewSessionTurn(const base::Context& ctx) const;

  // Begins a turn on the current gateway. A rebuild never swaps the
  // generation while a turn is beginning, so a turn either counts as active
  // for the rebuild's last check or begins on the new gateway: none runs on a
  // facade the rebuild closes.
  base::Result<gateway::core::BeginTurnResult> BeginTurn(
      const base::Context& ctx, const gateway::core::BeginTurnRequest& request);

  // Builds a new generation outside the lock and swaps it in; the previous
  // facade is closed after the swap. Refused while turns are active (checked
  // before building and again before the swap). On failure the facade built
  // in this attempt is closed and the previous generation stays.
  base::Status rebuildGateway();

  // The guard every reconfiguring operation passes first: refused while the
  // current gateway has active turns.
  base::Status rejectReconfigureWhileActive(std::string_view action) const;

  // The per-turn tool augmenter given to every resolver: SPAWN over the
  // assembly's agents, with the delegation line added to the system prompt.
  base::Result<gateway::core::ToolAugmentation> augmentTools(
      const base::Context& ctx, const gateway::core::ToolAugmentContext& turn) const;

  // Copies of the current settings and generation.
  stackRuntimeConfig runtimeConfig() const;
  SandboxConfig sandboxConfig() const;
  std::shared_ptr<sdk::sandbox::Runtime> sandboxRuntime() const;
  std::shared_ptr<sdk::runtime::local::Runtime> engine() const;
  const std::shared_ptr<modelLookup>& lookup() const { return lookup_; }
  const std::shared_ptr<AppConfigStore>& store() const { return store_; }

  // Replaces how a rebuild builds its facade (sdk::sandbox::New by default);
  // tests use it to watch the facades or to act while a rebuild runs.
  void setSandboxFactory(SandboxFactory factory);

  // ---- Session, sandbox and sub-agent operations (stack_ops.cpp) ----

  // The session's approval mode, normalised ("manual" or "auto-review").
  base::Result<std::string> SetSessionMode(const base::Context& ctx,
                                           const sdk::session::SessionRef& ref,
                                           std::string_view mode);
  base::Result<std::string> SetSandboxMode(const base::Context& ctx,
                                           const sdk::session::SessionRef& ref,
                                           std::string_view mode);
  base::Result<std::string> CycleSessionMode(const base::Context& ctx,
                                             const sdk::session::SessionRef& ref);
  // Rebuilds the gateway over the requested backend ("auto", "bwrap",
  // "landlock", "seatbelt") and saves it; a failed rebuild restores the
  // previous one.
  base::Result<gatewayapp::SandboxStatus> SetSandboxBackend(const base::Context& ctx,
                                                            std::string_view backend);
  gatewayapp::SandboxStatus SandboxStatus() const;
  base::Result<gatewayapp::SessionRuntimeState> SessionRuntimeState(
      const base::Context& ctx, const sdk::session::SessionRef& ref) const;
  // The approval mode of a session that stores none.
  std::string DefaultApprovalMode() const;

  base::Result<sdk::task::Snapshot> StartSubagent(const base::Context& ctx,
                                                  const sdk::session::SessionRef& ref,
                                                  std::string_view agent, std::string_view prompt,
                                                  std::string_view source);
  base::Result<sdk::task::Snapshot> StartSubagentWithOptions(
      const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view agent,
      std::string_view prompt, std::string_view source, const StartSubagentOptions& options);
  base::Result<sdk::task::Snapshot> ContinueSubagentByHandle(const base::Context& ctx,
                                                             const sdk::session::SessionRef& ref,
                                                             std::string_view handle,
                                                             std::string_view prompt,
                                                             base::Duration wait);
  // Ends the shell tasks still running in the background and records them
  // as interrupted; their snapshots.
  std::vector<sdk::task::Snapshot> InterruptBackgroundTasks(const base::Context& ctx);
  base::Result<sdk::task::Snapshot> WaitSubagentTask(const base::Context& ctx,
                                                     const sdk::session::SessionRef& ref,
                                                     std::string_view task_id, base::Duration wait);

  // Compacts the session's history now, with the model a turn of the session
  // would use.
  base::Status CompactSession(const base::Context& ctx, const sdk::session::SessionRef& ref);
  // The session's context usage against the window of `alias` (blank: the
  // default model); an empty snapshot for a blank session id.
  base::Result<sdk::compact::UsageSnapshot> SessionUsageSnapshot(
      const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view alias);

  // ---- Model operations (stack_ops.cpp) ----

  // Stores the model as the new default and makes it the run's model.
  base::Result<std::string> Connect(const gatewayapp::ModelConfig& config);
  base::Status UseModel(const base::Context& ctx, const sdk::session::SessionRef& ref,
                        std::string_view alias,
                        std::optional<std::string_view> level = std::nullopt);
  base::Status DeleteModel(const base::Context& ctx, const sdk::session::SessionRef& ref,
                           std::string_view alias);
  base::Result<std::vector<ModelChoice>> ListModelChoices(const base::Context& ctx,
                                                          const sdk::session::SessionRef& ref);
  base::Result<std::vector<std::string>> ListModelAliases(const base::Context& ctx,
                                                          const sdk::session::SessionRef& ref);
  std::string DefaultModelAlias() const;
  std::string DefaultModelID() const;
  std::optional<gatewayapp::ModelConfig> ModelConfig(std::string_view key) const;
  bool HasModelAlias(std::string_view key) const;
  std::vector<std::string> ListProviderModels(std::string_view provider) const;

  // ---- Diagnostics (stack_ops.cpp) ----
  base::Result<DoctorReport> Doctor(const base::Context& ctx, const DoctorRequest& request);

  // The facades, each over this stack.
  ModelService Models();
  StatusService Status();
  AgentService Agents();

  // ---- External ACP agents (acp_agent_registry.cpp) ----

  // Saves the built-in or runtime agent `name` (optionally installed with
  // npm first) in config.json and hands the new list to the runtime.
  base::Status RegisterBuiltinACPAgent(std::string_view name);
  base::Status RegisterBuiltinACPAgentWithOptions(const base::Context& ctx, std::string_view name,
                                                  const RegisterBuiltinACPAgentOptions& options);
  // Drops the saved entry and the caller's agent of that name (until the
  // next start); installed programs stay on disk.
  base::Status UnregisterACPAgent(std::string_view name);
  // The runtime's agents without `self`, sorted by lower-cased name.
  std::vector<ACPAgentInfo> ListACPAgents() const;

  // The session's external ACP controller: absent (and no error) without a
  // runtime or a controller.
  base::Result<std::optional<sdk::controller::ControllerStatus>> ACPControllerStatus(
      const base::Context& ctx, const sdk::session::SessionRef& ref) const;
  // Refused while turns are active; the controller answers with its status.
  base::Result<sdk::controller::ControllerStatus> SetACPControllerModel(
      const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view model,
      std::string_view effort);
  base::Result<sdk::controller::ControllerStatus> SetACPControllerMode(
      const base::Context& ctx, const sdk::session::SessionRef& ref, std::string_view mode);

  // ---- ACP (acp_surface.h) ----

  // The runtime, sessions, gateway and assembly the ACP bridge is built from,
  // read together under the lock. Errors when there is no runtime or gateway.
  base::Result<gatewayapp::ACPAgentDependencies> ACPAgentDependencies() const;
  // The ACP surface over this stack; `use_fallback_modes` is kept only with
  // a fallback mode provider.
  gatewayACPSurface ACPSurface(
      std::shared_ptr<acpbridge::providers::ModeProvider> fallback_modes, bool use_fallback_modes,
      std::shared_ptr<acpbridge::providers::ConfigProvider> fallback_config);

 private:
  friend base::Result<std::shared_ptr<Stack>> NewLocalStack(LocalStackConfig config);

  std::optional<sdk::plugin::AgentConfig> lookupRuntimeACPAgent(std::string_view name) const;
  std::optional<sdk::plugin::AgentConfig> lookupRegisterableACPAgent(std::string_view name) const;
  // Installs the agent's adapter package under the store; the launch
  // configuration then starts the installed program directly.
  base::Result<sdk::plugin::AgentConfig> installBuiltinACPAgent(
      const base::Context& ctx, std::string_view name, const sdk::plugin::AgentConfig& launch);
  // Rebuilds the assembly from the saved entries, hands its agents to the
  // runtime and stores both assemblies only when the runtime took them.
  base::Status setConfiguredAgents(const std::vector<AgentConfig>& entries);
  base::Status setConfiguredAgentsWithBase(const std::vector<AgentConfig>& entries,
                                           const sdk::plugin::ResolvedAssembly& base);

  // The session a user's id names: the one of this workspace, else the one
  // of another workspace of the store (`nuvrel acp` keeps an editor's
  // sessions under the editor's directory); nullopt when none holds the id.
  base::Result<std::optional<sdk::session::SessionRef>> sessionRefForID(
      const base::Context& ctx, std::string_view session_id) const;

  // Registrations and unregistrations one at a time, so that config.json,
  // the runtime's registry and the assemblies describe the same list.
  std::mutex agents_mu_;

  // Fixed for the stack's life.
  std::shared_ptr<sdk::session::Service> sessions_;
  std::string app_name_;
  std::string user_id_;
  sdk::session::WorkspaceRef workspace_;
  std::shared_ptr<modelLookup> lookup_;
  std::shared_ptr<AppConfigStore> store_;
  std::string store_dir_;
  std::shared_ptr<sdk::task::file::Store> task_store_;
  std::vector<sdk::skill::SkippedSkill> skipped_skills_;
  std::vector<SkippedInstructionFile> skipped_instructions_;
  std::vector<std::string> recovered_edits_;

  // The context usage of the session asked about last, kept between status
  // refreshes. Its lock is taken alone.
  std::mutex usage_mu_;
  sdk::runtime::local::UsageTally usage_tally_;

  // Held shared while a turn begins, exclusively over a rebuild's last check
  // and swap. Taken before mu_.
  mutable std::shared_mutex gate_;

  mutable std::shared_mutex mu_;
  stackRuntimeConfig runtime_;
  SandboxConfig sandbox_;
  SandboxFactory new_sandbox_;
  // Where the file tools' writes in place keep their copies.
  base::EditJournal edit_journal_;
  // Declared before the gateway and the runtime so that they go first.
  std::shared_ptr<sdk::sandbox::Runtime> exec_;
  std::shared_ptr<sdk::runtime::local::Runtime> engine_;
  std::shared_ptr<gateway::core::Gateway> gateway_;
  // Reads ahead the session named by ResumeSessionID; waited for before any
  // session starts and when the stack ends.
  base::TaskGroup read_ahead_;
};

// Builds the stack and its first generation. The store directory is not
// created, and no config.json is fine. Errors: ErrNoStoreDir() without a
// store and a home folder, the configuration file's,
// the model registry's, the system prompt's, then the first generation's.
base::Result<std::shared_ptr<Stack>> NewLocalStack(LocalStackConfig config);

// ---------------------------------------------------------------------------
// The pieces of the assembly

// ".nuvrel" under the home directory when it is known and not blank, else
// "": a store under the working directory would be the repository's.
std::string defaultStoreDir();

// "manual" for "manual" (trimmed, any case); "auto-review" for every other word.
std::string policyMode(std::string_view permission_mode);
// The approval mode an explicit permission word names: "manual" for
// "manual", "auto-review" for every other word the policy accepts for it
// ("auto-review", "full_control", "auto", ...). Empty for "default", a blank
// word and a word that names no mode, which leave a stored mode alone.
std::string explicitApprovalMode(std::string_view permission_mode);

// Both normalised; the override's type and helper path replace the base's
// when not blank and each of its lists replaces the base's whole when not
// empty; a type still blank becomes "auto".
SandboxConfig mergeSandboxConfig(const SandboxConfig& base, const SandboxConfig& override);
// The normalised configuration with the default skill roots of `cwd` added
// to the writable roots, de-duplicated again.
SandboxConfig effectiveSandboxConfig(std::string_view cwd, const SandboxConfig& sandbox);
// The skill discovery directories of `cwd`, absolute and cleaned; those that
// cannot be resolved are left out.
std::vector<std::string> defaultSkillRoots(std::string_view cwd);
// A copy of `metadata` (an empty object when absent) with the effective
// readable and writable roots merged into "policy_extra_read_roots" and
// "policy_extra_write_roots" after any roots already there; exact duplicates
// dropped.
base::Json withSandboxPolicyRootMetadata(const base::Json& metadata, std::string_view cwd,
                                         const SandboxConfig& sandbox);

// The guard's refusal for `gateway`'s active turns, nothing when it has none.
base::Status rejectReconfigureWithActiveTurns(const gateway::core::Gateway* gateway,
                                              std::string_view action);
// The refusal's text for `turns` active turns of the sessions `session_ids`.
base::Error reconfigureRefusal(std::string_view action, std::size_t turns,
                               const std::vector<std::string>& session_ids);

// What the stack's tool augmenter gives a turn of `turn`'s session: SPAWN
// over `rt`'s assembly agents, and the base system prompt with the
// delegation line. An unknown session fails with the store's error.
base::Result<gateway::core::ToolAugmentation> augmentStackTools(
    const base::Context& ctx, sdk::session::Service& sessions, const stackRuntimeConfig& rt,
    const gateway::core::ToolAugmentContext& turn);

// The prompt trimmed, with the delegation line appended unless it is there.
std::string withDelegationGuidance(std::string_view prompt);

// Trimmed, blanks dropped, duplicates compared ignoring case dropped, the
// first spelling kept in first order.
std::vector<std::string> dedupeNonEmptyStrings(const std::vector<std::string>& values);

}  // namespace nuvrel::app::gatewayapp
