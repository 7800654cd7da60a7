/*
 * Builds and rebuilds the local gateway stack. NewLocalStack fixes names, workspace and store
 * directory, opens the file session and task stores, loads the app config, and derives the
 * assembly, model lookup, sandbox settings and base metadata. rebuildGateway then assembles a
 * sandbox runtime, core tools, local runtime, resolver, approval reviewer and gateway. mu_ guards
 * the swappable parts (gateway_, engine_, exec_, runtime_, sandbox_, new_sandbox_), and readers
 * take copies of the shared pointers under it, so a rebuild never frees what they hold. gate_ is
 * held shared by BeginTurn and exclusively by the swap, so a rebuild refuses while turns run and
 * no turn starts mid-swap.
 */
#include "app/gatewayapp/stack.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/gatewayapp/agent_assembly.h"
#include "app/gatewayapp/approval_reviewer.h"
#include "app/gatewayapp/stack_state.h"
#include "app/gatewayapp/store_guard.h"
#include "app/gatewayapp/system_prompt.h"
#include "base/fs/edit.h"
#include "base/fs/fs.h"
#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "gateway/core/resolver.h"
#include "sdk/delegation/delegation.h"
#include "sdk/model/providers/codefree_oauth.h"
#include "sdk/runtime/agents/chat/chat.h"
#include "sdk/sandbox/bwrap/runtime.h"
#include "sdk/sandbox/host/runtime.h"
#include "sdk/sandbox/landlock/runtime.h"
#include "sdk/sandbox/runtime.h"
#include "sdk/sandbox/seatbelt/runtime.h"
#include "sdk/session/file/store.h"
#include "sdk/session/lock.h"
#include "sdk/subagent/acp/runner.h"
#include "sdk/tool/builtin/core.h"
#include "sdk/tool/builtin/spawn/tool.h"

namespace nuvrel::app::gatewayapp {
namespace {

namespace core = gateway::core;
using base::Json;

// Returned where the gateway is absent and, inside the tool augmenter, where the stack has already
// been destroyed.
const base::Error kStackUnavailable = base::Error::New("gatewayapp: stack is unavailable");

// Fills the first %s of reconfigureRefusal, giving messages such as "gatewayapp: cannot rebuild
// gateway while 1 turn(s) are active; wait for completion or interrupt the running turn first".
constexpr char kRebuildAction[] = "rebuild gateway";

// The first non-blank of the trimmed value and the fallback.
std::string firstNonBlank(std::string_view value, std::string_view fallback) {
  // Example: value "  x " gives "x"; value "  " with fallback " nuvrel " gives "nuvrel"; both
  // blank gives an empty string, which callers must check.
  std::string trimmed = base::TrimSpace(value);
  return trimmed.empty() ? base::TrimSpace(fallback) : trimmed;
}

// Falls back to "." when the working directory cannot be read or comes back blank, so the
// workspace CWD is never empty.
std::string workingDirOrDot() {
  auto wd = base::Getwd();
  if (!wd || base::TrimSpace(*wd).empty()) return ".";
  return *wd;
}

// Every backend this build offers, registered once before the first facade.
void registerSandboxBackends() {
  sdk::sandbox::host::Register();
  sdk::sandbox::bwrap::Register();
  sdk::sandbox::landlock::Register();
  sdk::sandbox::seatbelt::Register();
}

// The program's own state, which no confined command may read or change:
// the store (config.json, sessions, tasks, CodeFree's credentials by default)
// and the provider credential files kept elsewhere. A missing store where
// commands could write is made now, so that it is hidden before a command
// could make it with a config.json of its own.
std::vector<std::string> protectedStatePaths(const std::string& store_dir, bool store_writable) {
  std::vector<std::string> paths;
  if (!base::IsBlank(store_dir)) {
    // The store is made only when commands could write there and it is missing. A failed MkdirAll
    // goes unreported, and the path is listed all the same.
    if (store_writable && !base::Exists(store_dir)) (void)base::MkdirAll(store_dir, 0700);
    paths.push_back(store_dir);
  }
  if (auto creds = sdk::model::providers::ResolveCodeFreeCredentialPath()) {
    // The configured credential path is listed in absolute form; if it cannot be made absolute it
    // is left out.
    if (auto abs = base::path::Abs(*creds)) paths.push_back(*abs);
  }
  if (auto defaults = sdk::model::providers::ResolveCodeFreeDefaultCredentialPaths()) {
    // The legacy default location is listed as returned, without being made absolute.
    paths.push_back(defaults->Legacy);
  }
  return base::NormalizeNames(paths);
}

// Where writes in place keep what puts them right after a kill: in the
// store, whose records a start trusts only where confined commands cannot
// plant them.
base::EditJournal editJournal(const std::string& store_dir, bool store_writable) {
  // Example: store "/home/u/.nuvrel" gives the journal directory "/home/u/.nuvrel/recovery".
  // Restoring from it is allowed only when confined commands cannot write the store.
  return {.dir = base::path::Join(store_dir, "recovery"), .may_restore = !store_writable};
}

// One line for the user per write in place that a killed run cut off and
// this start put right (or could not).
std::vector<std::string> recoverEdits(const base::EditJournal& journal) {
  std::vector<std::string> out;
  auto recovered = base::RecoverEdits(journal);
  // A failed scan does not stop the start: it becomes the only line returned, carrying the error's
  // message.
  if (!recovered) {
    out.push_back("cannot look for writes cut off by a kill: " + recovered.error().Message());
    return out;
  }
  for (const base::EditRecovery& edit : *recovered) {
    // Recoveries with an empty message are not reported.
    if (std::string message = edit.Message(); !message.empty()) out.push_back(std::move(message));
  }
  return out;
}

// "system_prompt" and "reasoning_effort" of the base metadata.
Json baseMetadata(std::string_view system_prompt, const ModelConfig& model) {
  Json meta = Json::object();
  // A blank prompt leaves the key out; a non-blank one is stored untrimmed, while the effort is
  // stored trimmed.
  if (!base::TrimSpace(system_prompt).empty()) meta[core::kMetaSystemPrompt] = system_prompt;
  if (std::string effort = base::TrimSpace(model.ReasoningEffort); !effort.empty()) {
    meta[core::kMetaReasoningEffort] = std::move(effort);
  }
  return meta;
}

base::JSONMap absentWhenEmpty(Json meta) {
  // A non-object or an empty object becomes a default JSONMap, so no empty metadata object is
  // passed on.
  if (!meta.is_object() || meta.empty()) return base::JSONMap();
  return base::JSONMap(std::move(meta));
}

}  // namespace

// ---------------------------------------------------------------------------
// Pieces

std::string defaultStoreDir() {
  // Resolves to <home>/.nuvrel. With no usable home it returns an empty string, which
  // NewLocalStack turns into ErrNoStoreDir when no store directory was configured either.
  if (auto home = base::HomeDir(); home && !base::IsBlank(*home)) {
    return base::path::Join(*home, ".nuvrel");
  }
  return "";
}

// Only "manual", in any case and with surrounding space, selects manual approval; blank, unknown
// and every other word select auto review.
std::string policyMode(std::string_view permission_mode) {
  if (base::ToLower(base::TrimSpace(permission_mode)) == "manual") return core::kApprovalModeManual;
  return core::kApprovalModeAutoReview;
}

std::string explicitApprovalMode(std::string_view permission_mode) {
  const std::string word = base::ToLower(base::TrimSpace(permission_mode));
  // Empty or "default" returns empty, which StartSession reads as leaving the session's stored
  // mode alone.
  if (word.empty() || word == "default") return "";
  // Every word the command line accepts takes effect alike; the help offers
  // "full_control" beside "manual".
  const std::string mode = sdk::runtime::local::normalizePolicyMode(word);
  // Only the two known modes survive normalization; any other result yields empty, so no mode is
  // written.
  if (mode == core::kApprovalModeManual || mode == core::kApprovalModeAutoReview) return mode;
  return "";
}

std::vector<std::string> dedupeNonEmptyStrings(const std::vector<std::string>& values) {
  return DedupeStrings(values);
}

// Field by field, a non-empty override wins, and lists are replaced rather than appended: base
// WritableRoots [a] with override [b] gives [b]. A type left empty by both becomes "auto".
SandboxConfig mergeSandboxConfig(const SandboxConfig& base, const SandboxConfig& override) {
  SandboxConfig merged = NormalizeSandboxConfig(base);
  const SandboxConfig over = NormalizeSandboxConfig(override);
  if (!over.RequestedType.empty()) merged.RequestedType = over.RequestedType;
  if (!over.HelperPath.empty()) merged.HelperPath = over.HelperPath;
  if (!over.ReadableRoots.empty()) merged.ReadableRoots = over.ReadableRoots;
  if (!over.WritableRoots.empty()) merged.WritableRoots = over.WritableRoots;
  if (!over.ReadOnlySubpaths.empty()) merged.ReadOnlySubpaths = over.ReadOnlySubpaths;
  if (merged.RequestedType.empty()) merged.RequestedType = "auto";
  return merged;
}

std::vector<std::string> defaultSkillRoots(std::string_view cwd) {
  std::vector<std::string> roots;
  for (const std::string& dir : sdk::skill::DefaultDiscoveryDirs(cwd)) {
    // Directories that do not resolve are dropped; the rest are deduplicated.
    if (auto resolved = ResolvePromptPath(dir)) roots.push_back(std::move(*resolved));
  }
  return dedupeNonEmptyStrings(roots);
}

SandboxConfig effectiveSandboxConfig(std::string_view cwd, const SandboxConfig& sandbox) {
  SandboxConfig out = NormalizeSandboxConfig(sandbox);
  // The skill discovery directories are added as writable roots on top of the configured ones, and
  // the list is then deduplicated.
  for (std::string& root : defaultSkillRoots(cwd)) out.WritableRoots.push_back(std::move(root));
  out.WritableRoots = dedupeNonEmptyStrings(out.WritableRoots);
  return out;
}

Json withSandboxPolicyRootMetadata(const Json& metadata, std::string_view cwd,
                                   const SandboxConfig& sandbox) {
  // Metadata that is not an object is replaced by an empty object before the roots are merged in;
  // keys with no roots are left untouched.
  Json out = metadata.is_object() ? metadata : Json::object();
  const SandboxConfig effective = effectiveSandboxConfig(cwd, sandbox);
  if (!effective.ReadableRoots.empty()) {
    core::mergeStringSliceMetadata(out, core::kMetaPolicyExtraReadRoots, effective.ReadableRoots);
  }
  if (!effective.WritableRoots.empty()) {
    core::mergeStringSliceMetadata(out, core::kMetaPolicyExtraWriteRoots, effective.WritableRoots);
  }
  return out;
}

base::Error reconfigureRefusal(std::string_view action, std::size_t turns,
                               const std::vector<std::string>& session_ids) {
  std::string what = base::TrimSpace(action);
  // A blank action reads "reconfigure runtime" in the message.
  if (what.empty()) what = "reconfigure runtime";
  // Ids are deduplicated but the count is not: two turns in session s1 give "cannot rebuild
  // gateway while 2 turn(s) are active (session(s): s1)".
  const std::vector<std::string> ids = dedupeNonEmptyStrings(session_ids);
  if (ids.empty()) {
    return base::Errorf(
        "gatewayapp: cannot %s while %d turn(s) are active; wait for completion or interrupt the "
        "running turn first",
        what, turns);
  }
  return base::Errorf(
      "gatewayapp: cannot %s while %d turn(s) are active (session(s): %s); wait for completion or "
      "interrupt the running turn first",
      what, turns, base::Join(ids, ", "));
}

base::Status rejectReconfigureWithActiveTurns(const core::Gateway* gateway,
                                              std::string_view action) {
  // No gateway yet, as on the first build, means no turns can be active.
  if (gateway == nullptr) return base::Ok();
  const std::vector<core::ActiveTurnState> active = gateway->ActiveTurns();
  if (active.empty()) return base::Ok();
  std::vector<std::string> ids;
  // One id per active turn; reconfigureRefusal dedupes them.
  for (const core::ActiveTurnState& turn : active) ids.push_back(turn.SessionRef.SessionID);
  return std::unexpected(reconfigureRefusal(action, active.size(), ids));
}

std::string withDelegationGuidance(std::string_view prompt) {
  std::string trimmed = base::TrimSpace(prompt);
  // The marker makes this idempotent: a prompt that already carries the guidance is returned
  // trimmed and otherwise unchanged, and a blank one becomes the guidance alone.
  if (trimmed.find(kDelegationGuidanceMarker) != std::string::npos) return trimmed;
  if (trimmed.empty()) return kDelegationGuidance;
  return trimmed + "\n" + kDelegationGuidance;
}

// ---------------------------------------------------------------------------
// Construction

base::Result<std::shared_ptr<Stack>> NewLocalStack(LocalStackConfig config) {
  auto stack = std::make_shared<Stack>();
  // Blank names fall back to defaults: AppName "nuvrel", UserID "local-user", WorkspaceKey
  // "workspace".
  stack->app_name_ = firstNonBlank(config.AppName, "nuvrel");
  stack->user_id_ = firstNonBlank(config.UserID, "local-user");
  const std::string cwd = base::TrimSpace(config.WorkspaceCWD).empty()
                              ? workingDirOrDot()
                              : base::TrimSpace(config.WorkspaceCWD);
  stack->workspace_ = {.Key = firstNonBlank(config.WorkspaceKey, "workspace"), .CWD = cwd};
  stack->store_dir_ = firstNonBlank(config.StoreDir, defaultStoreDir());
  // Neither the config nor the home directory gave a store, so nothing else can be opened.
  if (stack->store_dir_.empty()) return std::unexpected(ErrNoStoreDir());

  stack->sessions_ = sdk::session::file::NewService(
      sdk::session::file::NewStore(base::path::Join(stack->store_dir_, "sessions")));
  stack->task_store_ = sdk::task::file::NewStore(base::path::Join(stack->store_dir_, "tasks"));
  // Only a non-blank resume id starts the read ahead. The raw stack pointer it captures stays
  // valid because the destructor waits for the read ahead first.
  if (const std::string resume = base::TrimSpace(config.ResumeSessionID); !resume.empty()) {
    // Begun before the rest is set up, which it overlaps: a long session
    // takes longer to read than all the rest. The store keeps what it read;
    // the stack waits for this before it ends.
    stack->read_ahead_.Go([stack = stack.get(), resume] {
      (void)stack->sessionRefForID(base::Context::Background(), resume);
    });
  }

  stack->store_ = NewAppConfigStore(stack->store_dir_);
  auto file = stack->store_->Load();
  // A config that fails to load aborts the build; a read ahead already started is still waited for
  // by the destructor.
  if (!file) return std::unexpected(file.error());

  // Cloned once and kept untouched as BaseAssembly, apart from the configured assembly built from
  // it and the file's agents.
  const sdk::plugin::ResolvedAssembly base_assembly =
      sdk::plugin::CloneResolvedAssembly(config.Assembly);
  sdk::plugin::ResolvedAssembly assembly =
      ConfiguredAssembly(file->Agents, base_assembly,
                         {.AppName = stack->app_name_,
                          .UserID = stack->user_id_,
                          .StoreDir = stack->store_dir_,
                          .WorkspaceKey = stack->workspace_.Key,
                          .WorkspaceCWD = cwd,
                          .PermissionMode = config.PermissionMode,
                          .ContextWindow = config.ContextWindow,
                          .Model = config.Model,
                          .CredentialEnv = CredentialVariables(file->Models, config.Model)});

  // The lookup is built over the config store; a failure here aborts the build.
  auto lookup = newModelLookup(stack->store_, config.ContextWindow, config.Model);
  if (!lookup) return std::unexpected(lookup.error());
  stack->lookup_ = std::move(*lookup);

  // Settings from the caller override those from config.json, field by field.
  SandboxConfig sandbox = mergeSandboxConfig(file->Sandbox, config.Sandbox);

  auto prompt = BuildSystemPrompt(
      {.AppName = stack->app_name_, .WorkspaceDir = cwd, .Override = config.SystemPrompt});
  if (!prompt) return std::unexpected(prompt.error());
  // Skills and instructions the prompt builder skipped are kept on the stack rather than failing
  // the build.
  stack->skipped_skills_ = std::move(prompt->SkippedSkills);
  stack->skipped_instructions_ = std::move(prompt->SkippedInstructions);

  Json meta = withSandboxPolicyRootMetadata(baseMetadata(prompt->Text, config.Model), cwd, sandbox);

  // CredentialEnv here holds the caller's list only; names derived from the model config are added
  // at each rebuild.
  stack->runtime_ = {.PermissionMode = config.PermissionMode,
                     .ContextWindow = config.ContextWindow,
                     .Model = config.Model,
                     .CredentialEnv = config.CredentialEnv,
                     .BaseAssembly = base_assembly,
                     .Assembly = std::move(assembly),
                     .BaseMetadata = absentWhenEmpty(std::move(meta))};
  stack->sandbox_ = std::move(sandbox);

  // Backends are registered before rebuildGateway, which selects one through sdk::sandbox::New
  // unless a factory was set.
  registerSandboxBackends();
  // The first build runs with no gateway, so its active-turn checks pass.
  if (auto built = stack->rebuildGateway(); !built) return std::unexpected(built.error());
  // Before any turn: a file a killed run left torn is whole again.
  stack->recovered_edits_ = recoverEdits(stack->edit_journal_);
  return stack;
}

Stack::~Stack() {
  // The read ahead uses sessions_ and sessionRefForID on this object, so it is waited for before
  // anything is torn down.
  read_ahead_.Wait();
  // The turns end first (the gateway joins them), then their runtime, then
  // the facade with its background sessions.
  gateway_.reset();
  engine_.reset();
  // The sandbox runtime is closed after gateway_ and engine_ are released; its close error is
  // dropped.
  if (exec_) (void)exec_->Close();
}

void Stack::setSandboxFactory(SandboxFactory factory) {
  std::unique_lock lk(mu_);
  // Only the next rebuildGateway uses the factory; the sandbox runtime already in place is
  // unaffected.
  new_sandbox_ = std::move(factory);
}

// ---------------------------------------------------------------------------
// Rebuild

base::Status Stack::rebuildGateway() {
  std::shared_ptr<core::Gateway> current;
  SandboxConfig sandbox;
  stackRuntimeConfig rt;
  SandboxFactory new_sandbox;
  {
    // A snapshot is taken under the shared lock, so the slow build below runs without mu_ and
    // readers are not blocked meanwhile.
    std::shared_lock lk(mu_);
    current = gateway_;
    sandbox = sandbox_;
    rt = runtime_;
    new_sandbox = new_sandbox_;
  }
  const std::string& cwd = workspace_.CWD;
  const SandboxConfig effective = effectiveSandboxConfig(cwd, sandbox);

  // An early refusal avoids building a runtime that could not be swapped in. The check is repeated
  // under gate_ before the swap.
  if (auto guard = rejectReconfigureWithActiveTurns(current.get(), kRebuildAction); !guard) {
    return guard;
  }

  // A command run for the model never sees them, nor those the caller named.
  std::vector<std::string> credential_env = CredentialVariables(Snapshot(lookup_.get()), rt.Model);
  credential_env.insert(credential_env.end(), rt.CredentialEnv.begin(), rt.CredentialEnv.end());
  credential_env = base::NormalizeNames(credential_env);
  sdk::sandbox::Config facade_config{.CWD = cwd,
                                     .RequestedBackend = effective.RequestedType,
                                     .HelperPath = effective.HelperPath,
                                     .ReadableRoots = effective.ReadableRoots,
                                     .WritableRoots = effective.WritableRoots,
                                     .ReadOnlySubpaths = effective.ReadOnlySubpaths,
                                     .CredentialEnv = std::move(credential_env)};
  const std::string store_dir = base::path::Abs(store_dir_).value_or(store_dir_);
  // Whether confined commands can write the store decides three things: the protected paths (and
  // whether the store is made), whether the journal may restore, and whether the stored workspace
  // is trusted.
  const bool store_writable = sdk::sandbox::WritableByCommands(facade_config, store_dir);
  facade_config.ProtectedPaths = protectedStatePaths(store_dir, store_writable);
  facade_config.EditJournal = editJournal(store_dir, store_writable);
  // A factory set through setSandboxFactory replaces sdk::sandbox::New.
  auto exec = new_sandbox ? new_sandbox(facade_config) : sdk::sandbox::New(facade_config);
  if (!exec) return std::unexpected(exec.error());
  std::shared_ptr<sdk::sandbox::Runtime> facade = std::move(*exec);

  // Everything below fails with the facade of this attempt closed.
  std::shared_ptr<core::Gateway> next;
  std::shared_ptr<sdk::runtime::local::Runtime> engine;
  // The lambda returns an empty Error on success; any failed step returns its error and leaves
  // next unset.
  base::Error err = [&]() -> base::Error {
    auto tools = sdk::tool::builtin::BuildCoreTools(facade, {});
    if (!tools) return tools.error();

    auto factory = std::make_shared<sdk::runtime::agents::chat::Factory>();
    const std::string mode = policyMode(rt.PermissionMode);
    auto built = sdk::runtime::local::New(
        {.Sessions = sessions_,
         .AgentFactory = factory,
         .Compaction = {.Enabled = true, .DefaultContextWindowTokens = rt.ContextWindow},
         .DefaultPolicyMode = mode,
         .Assembly = sdk::plugin::CloneResolvedAssembly(rt.Assembly),
         .TaskStore = task_store_,
         // A store that confined commands can write may hold a planted
         // working directory: one outside this workspace is refused then.
         .StoredWorkspace = {.Workspace = base::path::Abs(cwd).value_or(cwd),
                             .StoreTrusted = !store_writable}});
    if (!built) return built.error();
    engine = std::move(*built);

    // A weak reference is used because the augmenter goes into the resolver the owned gateway is
    // built from, so a strong one could keep the stack alive through its own gateway. Once the
    // stack is gone, augmentation fails with kStackUnavailable.
    std::weak_ptr<const Stack> self = weak_from_this();
    auto resolver = core::NewAssemblyResolver(
        {.Sessions = sessions_,
         .Assembly = sdk::plugin::CloneResolvedAssembly(rt.Assembly),
         .DefaultModelAlias = DefaultID(lookup_.get()),
         .ContextWindow = rt.ContextWindow,
         .ModelLookup = lookup_,
         .Tools = std::move(*tools),
         .BaseMetadata = rt.BaseMetadata,
         .ToolAugmenter = [self](const base::Context& ctx, const core::ToolAugmentContext& turn)
             -> base::Result<core::ToolAugmentation> {
           auto stack = self.lock();
           if (!stack) return std::unexpected(kStackUnavailable);
           return stack->augmentTools(ctx, turn);
         },
         .DefaultApprovalMode = mode});
    if (!resolver) return resolver.error();

    auto reviewer =
        std::make_shared<guardianApprovalReviewer>(sessions_, factory, kGuardianReviewTimeout);
    auto gateway = core::New({.Sessions = sessions_,
                              .Runtime = engine,
                              .Resolver = *resolver,
                              .ApprovalReviewer = reviewer,
                              .DefaultApprovalMode = mode});
    if (!gateway) return gateway.error();
    next = std::move(*gateway);
    return {};
  }();
  // On failure only this attempt's sandbox runtime is closed. engine and next, if made, are
  // released as they go out of scope, and the current gateway stays in place.
  if (err) {
    (void)facade->Close();
    return std::unexpected(err);
  }

  std::shared_ptr<sdk::sandbox::Runtime> previous;
  {
    // No turn begins between this check and the swap.
    std::unique_lock gate(gate_);
    // This check runs against the gateway read at the start, now with gate_ held exclusively, so a
    // turn that began through BeginTurn during the build is seen.
    if (auto guard = rejectReconfigureWithActiveTurns(current.get(), kRebuildAction); !guard) {
      // gate_ is let go before the new pieces are torn down, so turns waiting on it do not also
      // wait on that teardown.
      gate.unlock();
      next.reset();
      engine.reset();
      (void)facade->Close();
      return guard;
    }
    // Locks are taken gate_ then mu_, the same order BeginTurn uses.
    std::unique_lock lk(mu_);
    previous = std::exchange(exec_, facade);
    // The journal is replaced together with the facade it was configured for, so NewLocalStack's
    // recovery reads the journal of the sandbox in place.
    edit_journal_ = facade_config.EditJournal;
    engine_ = std::move(engine);
    gateway_ = std::move(next);
  }
  // The old sandbox runtime is closed outside both locks; its close error is dropped.
  if (previous) (void)previous->Close();
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Operations

std::shared_ptr<core::Gateway> Stack::Gateway() const {
  // Returns a copy of the pointer, so the caller keeps that gateway alive even if a rebuild swaps
  // it out; the accessors below work the same way.
  std::shared_lock lk(mu_);
  return gateway_;
}

stackRuntimeConfig Stack::runtimeConfig() const {
  std::shared_lock lk(mu_);
  return runtime_;
}

SandboxConfig Stack::sandboxConfig() const {
  std::shared_lock lk(mu_);
  return sandbox_;
}

std::shared_ptr<sdk::sandbox::Runtime> Stack::sandboxRuntime() const {
  std::shared_lock lk(mu_);
  return exec_;
}

std::shared_ptr<sdk::runtime::local::Runtime> Stack::engine() const {
  std::shared_lock lk(mu_);
  return engine_;
}

base::Status Stack::rejectReconfigureWhileActive(std::string_view action) const {
  // Asks the current gateway; no gateway means nothing to refuse.
  return rejectReconfigureWithActiveTurns(Gateway().get(), action);
}

base::Result<sdk::session::Session> Stack::StartSession(const base::Context& ctx,
                                                        std::string_view session_id,
                                                        std::string_view binding_key) {
  // Rather than only wait for a long session read ahead, this thread
  // decodes part of it.
  if (read_ahead_.Running() > 0) sdk::session::file::HelpReadDocuments();
  // The wait happens even when no id is given, so no session starts while the read ahead still
  // runs.
  read_ahead_.Wait();
  std::shared_ptr<core::Gateway> gateway = Gateway();
  if (!gateway) return std::unexpected(kStackUnavailable);
  const std::string key = base::TrimSpace(binding_key);
  const std::string id = base::TrimSpace(session_id);
  sdk::session::WorkspaceRef workspace = workspace_;
  // A found session keeps its own workspace key, which may belong to another workspace. An unknown
  // id in the store's own form is refused, and any other unknown id goes on as the preferred id of
  // a new session.
  if (!id.empty()) {
    auto found = sessionRefForID(ctx, id);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      workspace.Key = (*found)->WorkspaceKey;
    } else if (sdk::session::file::IsBuiltInSessionID(id)) {
      return std::unexpected(
          base::Error::Wrap(base::Sprintf("gatewayapp: session %q not found", id),
                            {sdk::session::ErrSessionNotFound}));
    }
  }
  auto session = gateway->StartSession(ctx, {.AppName = app_name_,
                                             .UserID = user_id_,
                                             .Workspace = workspace,
                                             .PreferredSessionID = id,
                                             .BindingKey = key,
                                             .Binding = {.Surface = key, .Owner = app_name_}});
  if (!session) return session;

  // runtime_ is read under mu_, like the other swappable fields.
  std::string mode;
  {
    std::shared_lock lk(mu_);
    mode = explicitApprovalMode(runtime_.PermissionMode);
  }
  // With no explicit mode, the session keeps whatever mode it has stored.
  if (mode.empty()) return session;
  // A turn of the session running in another program must not have the mode
  // change under it; a turn of this one is then refused anyway.
  std::unique_ptr<sdk::session::SessionLease> lease;
  // A store that cannot lock sessions is updated without a lease.
  if (auto locker = std::dynamic_pointer_cast<sdk::session::SessionLocker>(sessions_)) {
    auto held = locker->TryLockSession(ctx, session->Ref());
    if (!held) return std::unexpected(held.error());
    // If the lock is held elsewhere, the session is returned with its mode left as it was, and no
    // error.
    if (!*held) return session;
    lease = std::move(*held);
  }
  // withSessionMode writes the mode into the stored state; the lease, if any, is released when
  // this function returns.
  auto stored = sessions_->UpdateState(ctx, session->Ref(), [&mode](const Json& state) {
    return base::Result<Json>(withSessionMode(state, mode));
  });
  if (!stored) return std::unexpected(stored.error());
  return session;
}

base::Result<sdk::session::Session> Stack::StartSessionForTurn(const base::Context& ctx,
                                                               std::string_view session_id,
                                                               std::string_view binding_key) {
  const std::string id = base::TrimSpace(session_id);
  // An id of the store's own form that no session holds is StartSession's
  // to refuse; any other id it would take for a new session.
  bool creates = id.empty();
  if (!creates && !sdk::session::file::IsBuiltInSessionID(id)) {
    // The read ahead looks the same id up: its answer is waited for.
    if (read_ahead_.Running() > 0) sdk::session::file::HelpReadDocuments();
    read_ahead_.Wait();
    auto found = sessionRefForID(ctx, id);
    if (!found) return std::unexpected(found.error());
    // Example: a hand-made id "my-task" that no session holds sets creates, so the new-session
    // check runs first.
    creates = !found->has_value();
  }
  if (creates) {
    // A turn that would start a new session is tried against the resolver before the session is
    // made, so a configuration that cannot resolve fails without leaving a session behind.
    if (auto ready = CheckNewSessionTurn(ctx); !ready) return std::unexpected(ready.error());
  }
  return StartSession(ctx, id, binding_key);
}

base::Status Stack::CheckNewSessionTurn(const base::Context& ctx) const {
  std::shared_ptr<core::Gateway> gateway = Gateway();
  if (!gateway) return std::unexpected(kStackUnavailable);
  std::shared_ptr<core::AssemblyResolver> resolver = gateway->Resolver();
  // Another resolver is asked at the turn itself.
  if (!resolver) return base::Ok();
  // A request without a session resolves as a new session's first turn.
  auto resolved = resolver->ResolveTurn(ctx, {});
  // Only success or failure matters; the resolved turn is discarded.
  if (!resolved) return std::unexpected(resolved.error());
  return base::Ok();
}

base::Result<std::optional<sdk::session::SessionRef>> Stack::sessionRefForID(
    const base::Context& ctx, std::string_view session_id) const {
  sdk::session::SessionRef ref{.AppName = app_name_,
                               .UserID = user_id_,
                               .SessionID = base::TrimSpace(session_id),
                               .WorkspaceKey = workspace_.Key};
  // This workspace's session first: ids made up by hand may repeat across
  // workspaces. Then any workspace, by the id alone.
  for (const bool anywhere : {false, true}) {
    if (anywhere) ref.WorkspaceKey.clear();
    auto found = sessions_->Session(ctx, ref);
    // The found session's own ref is returned, with its workspace key rather than the one searched
    // with.
    if (found) return found->Ref();
    // Any error other than not-found stops the search and is returned; not-found in both passes
    // gives std::nullopt.
    if (!base::Is(found.error(), sdk::session::ErrSessionNotFound)) {
      return std::unexpected(found.error());
    }
  }
  return std::nullopt;
}

base::Result<core::BeginTurnResult> Stack::BeginTurn(const base::Context& ctx,
                                                     const core::BeginTurnRequest& request) {
  // gate_ is held shared for the whole BeginTurn, so the rebuild's exclusive swap waits until the
  // turn has begun and then sees it as active.
  std::shared_lock gate(gate_);
  std::shared_ptr<core::Gateway> gateway = Gateway();
  if (!gateway) return std::unexpected(kStackUnavailable);
  return gateway->BeginTurn(ctx, request);
}

base::Result<core::ToolAugmentation> Stack::augmentTools(
    const base::Context& ctx, const core::ToolAugmentContext& turn) const {
  // Uses a copy of runtime_ taken under mu_, so a concurrent change to it does not affect this
  // turn's augmentation.
  return augmentStackTools(ctx, *sessions_, runtimeConfig(), turn);
}

base::Result<core::ToolAugmentation> augmentStackTools(const base::Context& ctx,
                                                       sdk::session::Service& sessions,
                                                       const stackRuntimeConfig& rt,
                                                       const core::ToolAugmentContext& turn) {
  // A named session must exist: its header is read, and any error, not-found included, fails the
  // augmentation.
  if (!base::TrimSpace(turn.SessionRef.SessionID).empty()) {
    auto header = sessions.Session(ctx, turn.SessionRef);
    if (!header) return std::unexpected(header.error());
  }
  // Our own agent started as a child must not delegate again.
  if (sdk::subagent::acp::ChildSpawnDisabled()) return core::ToolAugmentation{};
  std::vector<sdk::delegation::Agent> agents;
  for (const sdk::plugin::AgentConfig& agent : rt.Assembly.Agents) {
    sdk::delegation::Agent normalized =
        sdk::delegation::NormalizeAgent({.Name = agent.Name, .Description = agent.Description});
    // Agents whose normalized name is empty are skipped; with none left, no tool is added.
    if (!normalized.Name.empty()) agents.push_back(std::move(normalized));
  }
  if (agents.empty()) return core::ToolAugmentation{};

  Json meta = Json::object();
  // Only a non-blank string system prompt is carried over, extended with the delegation guidance;
  // otherwise the metadata stays empty.
  if (const Json* prompt = base::Field(*rt.BaseMetadata, core::kMetaSystemPrompt);
      prompt != nullptr && prompt->is_string() && !base::IsBlank(prompt->get<std::string>())) {
    meta[core::kMetaSystemPrompt] = withDelegationGuidance(prompt->get<std::string>());
  }
  // One spawn tool covers every agent listed.
  return core::ToolAugmentation{.Tools = {sdk::tool::builtin::spawn::New(agents)},
                                .Metadata = std::move(meta)};
}

}  // namespace nuvrel::app::gatewayapp
