/*
 * Builds and drives the local runtime. It fills in defaults for compaction settings and the policy
 * mode. When the assembly lists agents, it wires an external-agent registry into a sub-agent
 * runner and a controller manager. It also hands out ids, keeps run states and starts kernel
 * turns. Run checks the stored workspace, claims the session's lease and binds a controller. It
 * then either passes the turn to an ACP controller or takes the in-process turn guard and starts
 * the turn in a task. startRun records each run's cancel function, so the destructor can cancel
 * runs still going before waiting on the task group.
 */
#include "sdk/runtime/local/runtime.h"

#include <mutex>
#include <utility>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/controller/acp/manager.h"
#include "sdk/policy/presets/presets.h"
#include "sdk/runtime/local/compaction_internal.h"
#include "sdk/runtime/local/internal.h"
#include "sdk/runtime/local/session_lease.h"
#include "sdk/runtime/local/task_runtime.h"
#include "sdk/runtime/local/task_streams.h"
#include "sdk/subagent/acp/runner.h"

namespace nuvrel::sdk::runtime::local {

namespace {

base::Error Errf(std::string_view text) {
  return base::Error::New(std::string(text));
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

CompactionConfig normalizeCompactionConfig(const CompactionConfig& config) {
  CompactionConfig out = config;
  // Zero and negative values both take the default. For example, ReserveOutputTokens = -3 becomes
  // 5000, while 1 is kept as given.
  auto orDefault = [](std::int64_t& v, std::int64_t def) {
    if (v < 1) v = def;
  };
  orDefault(out.DefaultContextWindowTokens, 200000);
  orDefault(out.ReserveOutputTokens, 5000);
  orDefault(out.SafetyMarginTokens, 2048);
  orDefault(out.RetainedUserTokenLimit, 20000);
  orDefault(out.SegmentTokenBudget, 24000);
  orDefault(out.MaxSegmentDepth, 8);
  orDefault(out.MaxRetryAttempts, 3);
  if (out.RetryBaseDelay.count() < 1) out.RetryBaseDelay = std::chrono::milliseconds(500);
  if (out.RetryMaxDelay.count() < 1) out.RetryMaxDelay = std::chrono::seconds(8);
  return out;
}

std::string normalizePolicyMode(std::string_view word) {
  const std::string trimmed = base::TrimSpace(word);
  const std::string lower = base::ToLower(trimmed);
  // Matching uses the trimmed, lower-cased word, so " Auto_Review " gives kPolicyModeAutoReview.
  static const char* const kAutoReview[] = {"",
                                            "auto",
                                            "plan",
                                            "default",
                                            "autoreview",
                                            "auto-review",
                                            "auto_review",
                                            "full_access",
                                            "full_control"};
  for (const char* alias : kAutoReview) {
    if (lower == alias) return kPolicyModeAutoReview;
  }
  if (lower == kPolicyModeManual) return kPolicyModeManual;
  // A word that is not recognised keeps its case and only loses surrounding spaces: " Strict "
  // becomes "Strict".
  return trimmed;
}

// ---------------------------------------------------------------------------
// Construction

Runtime::Runtime(RuntimeConfig config)
    : sessions_(std::move(config.Sessions)),
      agent_factory_(std::move(config.AgentFactory)),
      run_id_generator_(std::move(config.RunIDGenerator)),
      clock_(config.Clock ? std::move(config.Clock) : base::SystemClock()),
      compaction_(normalizeCompactionConfig(config.Compaction)),
      compactor_(std::move(config.Compactor)),
      policies_(std::move(config.Policies)),
      default_policy_mode_(base::TrimSpace(config.DefaultPolicyMode)),
      assembly_(plugin::CloneResolvedAssembly(config.Assembly)),
      task_store_(std::move(config.TaskStore)),
      task_runtime_(std::make_shared<taskRuntime>(*this, task_store_)),
      stored_workspace_(std::move(config.StoredWorkspace)),
      turn_guard_(std::make_unique<sessionTurnGuard>()),
      leases_(std::make_shared<sessionLeases>(
          std::dynamic_pointer_cast<session::SessionLocker>(sessions_))) {}

Runtime::~Runtime() {
  std::map<std::uint64_t, std::function<void()>> live;
  {
    std::lock_guard lk(live_mu_);
    // The live map is swapped out under live_mu_ and cancelled outside the lock. A run task that
    // finishes meanwhile erases its key from the now-empty member map, not from this copy.
    live.swap(live_runs_);
  }
  for (auto& [key, cancel] : live) cancel();
  // Blocks until every task started through startRun has returned.
  tasks_.Wait();
  // While the sandboxes and the sub-agent runner still run the tasks: a
  // task that ended by now is stored as it ended, not as cut off.
  if (task_runtime_) task_runtime_->stopWatching();
}

base::Result<std::shared_ptr<Runtime>> New(RuntimeConfig config) {
  if (!config.Sessions)
    return std::unexpected(Errf("sdk/runtime/local: sessions service is required"));
  if (!config.AgentFactory) {
    return std::unexpected(Errf("sdk/runtime/local: agent factory is required"));
  }
  // Built with new because the constructor is private and only New is a friend; make_shared could
  // not reach it.
  std::shared_ptr<Runtime> rt(new Runtime(config));
  // A missing policy registry is filled from the presets, and a failure there aborts construction.
  if (!rt->policies_) {
    auto registry = policy::presets::NewRegistry();
    if (!registry) return std::unexpected(registry.error());
    rt->policies_ = std::move(*registry);
  }
  if (rt->default_policy_mode_.empty()) rt->default_policy_mode_ = kPolicyModeAutoReview;
  // A blank default became auto-review above; any alias is mapped here, so "AUTO" gives
  // "auto-review".
  rt->default_policy_mode_ = normalizePolicyMode(rt->default_policy_mode_);
  if (!config.Assembly.Agents.empty() && (config.Controllers || config.Subagents)) {
    return std::unexpected(
        Errf("sdk/runtime/local: Assembly.Agents cannot be combined with explicit Controllers or "
             "Subagents"));
  }
  if (auto st = rt->applyAssembly(config); !st) return std::unexpected(st.error());
  // The checkpoint engine gets the settings already normalised by the constructor, not the raw
  // config.
  if (!rt->compactor_) rt->compactor_ = newCheckpointEngine(rt->compaction_);
  return rt;
}

base::Status Runtime::applyAssembly(const RuntimeConfig& config) {
  // Explicit back ends are taken as given. When the assembly lists agents, New has already refused
  // explicit ones, and both are replaced below by the registry-backed runner and manager.
  controllers_ = config.Controllers;
  subagents_ = config.Subagents;
  if (config.Assembly.Agents.empty()) return base::Ok();
  auto registry = subagent::acp::Registry::New(config.Assembly.Agents);
  // Any failure returns before the later fields are set, and New passes that error on.
  if (!registry) return std::unexpected(registry.error());
  acp_agents_ = std::move(*registry);
  // SPAWN's children run over the same registry, so a replaced agent list
  // reaches them too; the runner closes every child when the runtime goes.
  auto runner = subagent::acp::NewRunner(
      acp_agents_, {.Claims = std::dynamic_pointer_cast<session::ChildClaims>(config.Sessions)});
  if (!runner) return std::unexpected(runner.error());
  subagents_ = std::move(*runner);
  // The manager starts the agents sessions are handed to, and closes them
  // all when the runtime goes.
  auto manager = controller::acp::NewManager(acp_agents_, std::nullopt, clock_);
  if (!manager) return std::unexpected(manager.error());
  controllers_ = std::move(*manager);
  return base::Ok();
}

plugin::ResolvedAssembly Runtime::Assembly() const {
  std::shared_lock lk(mu_);
  return plugin::CloneResolvedAssembly(assembly_);
}

base::Status Runtime::UpdateACPAgents(const std::vector<plugin::AgentConfig>& agents) {
  // Only a runtime built with an external-agent registry can replace its agents.
  if (!acp_agents_)
    return std::unexpected(Errf("sdk/runtime/local: ACP registry is not configured"));
  std::vector<plugin::AgentConfig> copy = agents;
  // Replace runs before mu_ is taken, so a list the registry rejects returns without touching
  // assembly_.
  if (auto st = acp_agents_->Replace(copy); !st) return st;
  std::unique_lock lk(mu_);
  assembly_.Agents = std::move(copy);
  return base::Ok();
}

std::shared_ptr<stream::Service> Runtime::Streams() {
  // Each call builds a new stream service over the same task runtime.
  return std::make_shared<streamService>(task_runtime_);
}

// ---------------------------------------------------------------------------
// Ids and run states

std::string Runtime::nextID(std::string_view prefix,
                            const std::function<std::string()>& generator) {
  // A generator that returns blank or only spaces falls through to the counter.
  if (generator) {
    std::string id = base::TrimSpace(generator());
    if (!id.empty()) return id;
  }
  return nextIDPast(prefix, 0);
}

std::string Runtime::nextIDPast(std::string_view prefix, std::uint64_t taken) {
  std::uint64_t current = id_counter_.load();
  // Raises the counter to taken only if it is lower. compare_exchange_weak reloads current on
  // failure, so the loop ends once the counter is at least taken. With the counter at 3 and taken
  // 10 the id is "prefix-11"; with taken 0 it is "prefix-4".
  while (current < taken && !id_counter_.compare_exchange_weak(current, taken)) {
  }
  const std::uint64_t n = id_counter_.fetch_add(1) + 1;
  return base::Sprintf("%s-%d", prefix, n);
}

void Runtime::setRunState(std::string_view session_id, const runtime::RunState& state) {
  std::unique_lock lk(mu_);
  // The trimmed id is the key that RunState looks up.
  run_states_[base::TrimSpace(session_id)] = state;
}

base::Result<runtime::RunState> Runtime::RunState(const base::Context& /*ctx*/,
                                                  const session::SessionRef& ref) {
  const session::SessionRef normalized = session::NormalizeSessionRef(ref);
  std::shared_lock lk(mu_);
  // Looked up under the normalised ref's trimmed id, matching setRunState's key.
  auto it = run_states_.find(base::TrimSpace(normalized.SessionID));
  if (it == run_states_.end()) return std::unexpected(session::ErrSessionNotFound);
  return it->second;
}

// ---------------------------------------------------------------------------
// Runs

base::Result<RunResult> Runtime::Run(const base::Context& ctx, const RunRequest& request) {
  const session::SessionRef ref = session::NormalizeSessionRef(request.SessionRef);
  auto loaded = sessions_->Session(ctx, ref);
  if (!loaded) return std::unexpected(loaded.error());
  // Checked before the lease is claimed, so a session whose stored directory the rule rejects is
  // refused without claiming the lease.
  if (auto allowed = CheckStoredWorkspace(ref.SessionID, loaded->CWD, stored_workspace_);
      !allowed) {
    return std::unexpected(allowed.error());
  }
  const auto busy = [&] {
    return std::unexpected(
        base::Errorf("sdk/runtime/local: session %q already has an active run", ref.SessionID));
  };
  // Another program running a turn of this session: refused before anything
  // is written to it.
  auto claim = leases_->tryClaim(ctx, ref);
  // A lease error is returned as is; an empty claim means the session is held elsewhere, and the
  // turn is refused as busy.
  if (!claim) return std::unexpected(claim.error());
  if (!*claim) return busy();
  auto bound = ensureSessionController(ctx, *loaded);
  if (!bound) return std::unexpected(bound.error());
  const session::Session session = std::move(*bound);
  // An ACP controller turn takes the claim with it and does not take the in-process turn guard
  // here.
  if (session.Controller.Kind == session::kControllerACP) {
    return runACPControllerTurn(ctx, session, ref, request, std::move(*claim));
  }
  // Two turns of one session would interleave their events and race on the
  // session's state, so a session runs one turn at a time.
  if (!turn_guard_->beginTurn(ref.SessionID)) return busy();

  // Ids are taken only after the guard is won, so a busy refusal uses no counter value. When
  // beginTurn refuses, the claim still held in this frame is released as Run returns.
  const std::string run_id = nextID("run", run_id_generator_);
  const std::string turn_id = nextID("turn");
  // Set before the task starts, so RunState reports running as soon as Run returns.
  setRunState(ref.SessionID,
              {.Status = kRunStatusRunning, .ActiveRunID = run_id, .UpdatedAt = now()});

  // The body captures session, ref and request by value because it runs after Run has returned.
  auto handle =
      startRun(ctx, run_id, std::move(*claim),
               [this, run_id, turn_id, session, ref, request](
                   const base::Context& run_ctx, const std::shared_ptr<runner>& handle) {
                 executeKernelTurn(run_ctx, run_id, turn_id, handle, session, ref, request);
               });
  return RunResult{.Session = session, .Handle = handle};
}

std::shared_ptr<runner> Runtime::startRun(
    const base::Context& ctx, const std::string& run_id, std::shared_ptr<void> hold,
    std::function<void(const base::Context&, const std::shared_ptr<runner>&)> body) {
  // The run's context derives from the caller's, so cancelling the caller also cancels the run.
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  auto handle = std::make_shared<runner>(run_id, run_ctx, cancel);
  std::uint64_t live_key = 0;
  {
    std::lock_guard lk(live_mu_);
    // Keys come from a local counter rather than the run id.
    live_key = live_next_++;
    live_runs_[live_key] = cancel;
  }
  // Held before the task starts: a run that ends at once still lets it go.
  handle->holdUntilFinished(std::move(hold));
  // The task erases its own cancel entry once body returns, so the destructor only cancels runs
  // still in progress.
  tasks_.Go([this, run_ctx = run_ctx, handle, body = std::move(body), live_key] {
    body(run_ctx, handle);
    std::lock_guard lk(live_mu_);
    live_runs_.erase(live_key);
  });
  return handle;
}

}  // namespace nuvrel::sdk::runtime::local
