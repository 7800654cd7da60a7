#pragma once
// The local runtime: the engine that runs agent turns on stored sessions. Run
// loads the session, makes sure it has a controller, and starts the turn in a
// task of its own; the caller follows the turn through the run handle. The
// runtime keeps every session's run state in memory, numbers every id it
// hands out from one counter, owns the tasks of its runs and, when destroyed,
// cancels the runs still going and waits for them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "base/sync/task_group.h"
#include "base/time/clock.h"
#include "base/time/duration.h"
#include "base/time/time.h"
#include "sdk/compact/compact.h"
#include "sdk/controller/controller.h"
#include "sdk/plugin/plugin.h"
#include "sdk/policy/policy.h"
#include "sdk/runtime/context.h"
#include "sdk/runtime/local/shared_dialogue.h"
#include "sdk/runtime/local/stored_workspace.h"
#include "sdk/runtime/runtime.h"
#include "sdk/session/service.h"
#include "sdk/session/session.h"
#include "sdk/stream/stream.h"
#include "sdk/subagent/acp/registry.h"
#include "sdk/subagent/subagent.h"
#include "sdk/task/task.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::runtime::local {

class runner;
class taskRuntime;
class sessionTurnGuard;
class sessionLeases;
class permissionGrantStore;
struct approvalContext;

// The policy mode of turns whose `AgentSpec` names none, unless configured.
inline constexpr char kPolicyModeAutoReview[] = "auto-review";
inline constexpr char kPolicyModeManual[] = "manual";

// Compaction settings. Integer and duration fields below 1 take their
// defaults when normalised; the flag and the two ratios are kept as given.
struct CompactionConfig {
  bool Enabled = false;  // automatic compaction before and after a model call
  double WatermarkRatio = 0;
  double ForceWatermarkRatio = 0;
  std::int64_t DefaultContextWindowTokens = 0;  // 200000
  std::int64_t ReserveOutputTokens = 0;         // 5000
  std::int64_t SafetyMarginTokens = 0;          // 2048
  std::int64_t RetainedUserTokenLimit = 0;      // 20000
  std::int64_t SegmentTokenBudget = 0;          // 24000
  std::int64_t MaxSegmentDepth = 0;             // 8
  std::int64_t MaxRetryAttempts = 0;            // 3
  base::Duration RetryBaseDelay{};              // 500ms
  base::Duration RetryMaxDelay{};               // 8s

  friend bool operator==(const CompactionConfig&, const CompactionConfig&) = default;
};

CompactionConfig normalizeCompactionConfig(const CompactionConfig& config);

// The policy mode a word names: the aliases of automatic review ("auto",
// "plan", "default", "autoreview", "auto_review", "full_access",
// "full_control" and blank) give "auto-review", "manual" gives "manual"
// (compared trimmed and lower-cased); any other word comes back trimmed, in
// its own case.
std::string normalizePolicyMode(std::string_view word);

// The usage of a session's prompt as the compaction engine measures it: the
// events from the latest checkpoint on, then the pending events the main
// agent sees, in `window` tokens (the configured default when below 1).
compact::UsageSnapshot ComputeUsageSnapshot(const std::vector<session::SharedEvent>& events,
                                            const std::vector<session::SharedEvent>& pending,
                                            std::int64_t window, const CompactionConfig& config);

// The argument of Compact.
struct CompactRequest {
  session::SessionRef SessionRef{};
  std::shared_ptr<model::LLM> Model{};  // writes the summary
  std::string Trigger{};                // recorded in the checkpoint; "manual" when blank
};

struct CompactResult {
  session::Session Session{};  // the header as read before compacting
  bool Compacted = false;
  std::optional<session::Event> Event{};  // the checkpoint as stored
  compact::UsageSnapshot Usage{};
};

// How a side sub-agent is started.
struct StartSubagentOptions {
  // Answers the child's permission requests; absent, the runner answers
  // them alone (approve-all only in "full_access", else a refusal).
  std::shared_ptr<runtime::ApprovalRequester> ApprovalRequester{};
};

// The argument of New. Sessions and AgentFactory are required.
struct RuntimeConfig {
  std::shared_ptr<session::Service> Sessions{};
  std::shared_ptr<runtime::AgentFactory> AgentFactory{};
  // Supplies run ids; a blank result falls back to the counter.
  std::function<std::string()> RunIDGenerator{};
  std::shared_ptr<base::Clock> Clock{};  // absent: the system clock
  CompactionConfig Compaction{};
  std::shared_ptr<compact::Engine> Compactor{};
  std::shared_ptr<policy::Registry> Policies{};  // absent: the preset registry
  std::string DefaultPolicyMode{};               // absent: "auto-review"
  plugin::ResolvedAssembly Assembly{};
  std::shared_ptr<controller::Backend> Controllers{};
  std::shared_ptr<task::Store> TaskStore{};
  std::shared_ptr<subagent::Runner> Subagents{};
  // Which stored working directories a turn may work in; none checked when
  // its workspace is blank.
  StoredWorkspaceRule StoredWorkspace{};
};

class Runtime final : public runtime::Runtime,
                      public runtime::StreamProvider,
                      public runtime::SessionControlPlane,
                      public runtime::TaskRecovery {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Cancels the runs still going and waits for their tasks to end.
  ~Runtime() override;

  // Starts a turn of the request's session and returns at once with the
  // session as loaded and the run's handle. Fails, before any id is taken for
  // the run, when the session cannot be loaded or bound to a controller, or
  // with "sdk/runtime/local: session %q already has an active run" while a
  // turn of the session is still going.
  base::Result<RunResult> Run(const base::Context& ctx, const RunRequest& request) override;
  // The state of the session's last run; session::ErrSessionNotFound when this
  // runtime never ran the session.
  base::Result<runtime::RunState> RunState(const base::Context& ctx,
                                           const session::SessionRef& ref) override;
  // The output streams of background tasks by cursor; the service is also a
  // stream::Controller (wait, kill, release).
  std::shared_ptr<stream::Service> Streams() override;
  // Hands the session to an external ACP agent (kind exactly "acp") or to
  // the kernel (any other kind) and records one handoff event. An agent
  // taking over is sent the shared dialogue it has not seen yet. Fails with
  // "sdk/runtime/local: ACP controller backend is not configured" for an
  // ACP agent without a back end; a failed step leaves the stored binding
  // and log as they were, except that a failed append of the handoff event
  // keeps the new binding.
  base::Result<session::Session> HandoffController(
      const base::Context& ctx, const runtime::HandoffControllerRequest& request) override;
  // Side ACP participants: external agents beside the session's controller,
  // run by the controller back end. Each operation fails with
  // "sdk/runtime/local: ACP controller backend is not configured" without a
  // back end, and with the store's error when the session cannot be loaded.
  //
  // Attach starts the agent, stores its binding and an "attached" event, and
  // returns the session as stored. The agent lives no longer than `ctx`.
  base::Result<session::Session> AttachACPParticipant(
      const base::Context& ctx, const runtime::AttachACPParticipantRequest& request) override;
  // Stops the agent and removes the binding; records "detached" only for a
  // participant the session held.
  base::Result<session::Session> DetachACPParticipant(
      const base::Context& ctx, const runtime::DetachACPParticipantRequest& request) override;
  // Prompts a participant of the session with the shared dialogue it has not
  // seen yet, in a task of its own: the user's words and the participant's
  // answer are stored, everything else reaches only the run handle. Fails
  // with "sdk/runtime/local: participant %q not found" before anything is
  // stored when the session has no such participant; later failures end the
  // run as its last item.
  base::Result<RunResult> PromptACPParticipant(
      const base::Context& ctx, const runtime::PromptACPParticipantRequest& request) override;
  // Replaces the external ACP agents: the registry's content and the
  // assembly's list. Fails with "sdk/runtime/local: ACP registry is not
  // configured" without a registry, or with the registry's validation error;
  // nothing changes then.
  base::Status UpdateACPAgents(const std::vector<plugin::AgentConfig>& agents);
  // Side sub-agents: sub-agent tasks a user starts, addresses by @handle and
  // waits on; their requests and answers join the session's shared dialogue.
  //
  // Starts one with the shared dialogue as its context (source "slash_agent"
  // when blank; an empty agent is "self") and waits up to 2 s for its first
  // answer. Fails with "sdk/runtime/local: subagent runner is unavailable"
  // or "sdk/runtime/local: subagent prompt is required" before any child is
  // spawned, and with the store's error when the session cannot be loaded.
  base::Result<task::Snapshot> StartSubagent(const base::Context& ctx,
                                             const session::SessionRef& ref, std::string_view agent,
                                             std::string_view prompt, std::string_view source);
  base::Result<task::Snapshot> StartSubagentWithOptions(
      const base::Context& ctx, const session::SessionRef& ref, std::string_view agent,
      std::string_view prompt, std::string_view source, const StartSubagentOptions& options);
  // Sends a follow-up to the side sub-agent of the session that the handle
  // names, with the dialogue added since its last answer, and waits up to
  // `yield`. "sdk/runtime/local: subagent handle %q not found" when the
  // session has no such side sub-agent; the task's own refusals (running,
  // not completed, empty prompt) pass through.
  base::Result<task::Snapshot> ContinueSubagentByHandle(const base::Context& ctx,
                                                        const session::SessionRef& ref,
                                                        std::string_view handle,
                                                        std::string_view prompt,
                                                        base::Duration yield);
  // Waits up to `yield` on the session's task of that id or handle;
  // "sdk/runtime/local: subagent task id is required" for a blank one.
  base::Result<task::Snapshot> WaitSubagentTask(const base::Context& ctx,
                                                const session::SessionRef& ref,
                                                std::string_view task_id, base::Duration yield);
  // Ends the shell tasks still running and records them as interrupted, as
  // the sub-agents whose turn still runs here (the program is ending);
  // their snapshots.
  std::vector<task::Snapshot> InterruptBackgroundTasks(const base::Context& ctx);
  // The recovery a turn makes as it starts: a task whose record says
  // running while the process that ran it is gone is recorded interrupted.
  base::Status RecoverTasks(const base::Context& ctx, const session::SessionRef& ref) override;
  // Compacts the session now with the request's model: everything after its
  // latest checkpoint that is not kept word for word is summarised, and the
  // checkpoint is stored. Waits, as long as the context allows, for a running
  // turn of the session to end; a turn that starts meanwhile waits for it.
  // Fails with "sdk/runtime/local: compactor does not support forced
  // compaction" when the engine cannot be forced, and with
  // "sdk/runtime/local: compact model is required" when there is something
  // to compact and no model.
  base::Result<CompactResult> Compact(const base::Context& ctx, const CompactRequest& request);

  // What New settled on.
  const std::string& DefaultPolicyMode() const { return default_policy_mode_; }
  const std::shared_ptr<policy::Registry>& Policies() const { return policies_; }
  const CompactionConfig& Compaction() const { return compaction_; }
  const std::shared_ptr<subagent::Runner>& Subagents() const { return subagents_; }
  const std::shared_ptr<controller::Backend>& Controllers() const { return controllers_; }
  // The active ACP controller's status; absent without a back end, without
  // that capability or without an active controller.
  base::Result<std::optional<controller::ControllerStatus>> ACPControllerStatus(
      const base::Context& ctx, const session::SessionRef& ref);
  base::Result<controller::ControllerStatus> SetACPControllerModel(
      const base::Context& ctx, const controller::SetControllerModelRequest& request);
  base::Result<controller::ControllerStatus> SetACPControllerMode(
      const base::Context& ctx, const controller::SetControllerModeRequest& request);
  // The external agents, when the assembly listed any.
  const std::shared_ptr<subagent::acp::Registry>& ACPAgents() const { return acp_agents_; }
  // A copy of the assembly, agents as last replaced.
  plugin::ResolvedAssembly Assembly() const;

  // --- Shared within the package (the turn, the policy gate, background tasks).

  // A fresh id: the generator's result, trimmed, when it is not blank;
  // otherwise "<prefix>-<n>" with the next value of the counter.
  std::string nextID(std::string_view prefix,
                     const std::function<std::string()>& generator = nullptr);
  // "<prefix>-<n>" with the next value of the counter, moved first past
  // `taken` (a number that another process may already have handed out).
  std::string nextIDPast(std::string_view prefix, std::uint64_t taken);
  base::Time now() const { return clock_->Now(); }
  // Records the session's state, replacing the earlier one.
  void setRunState(std::string_view session_id, const runtime::RunState& state);
  // The session header, bound to the kernel controller first when it has none.
  base::Result<session::Session> ensureSessionController(const base::Context& ctx,
                                                         const session::Session& session);
  // The kernel's binding with a new epoch; `source` trimmed, "runtime" when blank.
  session::ControllerBinding kernelControllerBinding(std::string_view source);
  const std::shared_ptr<session::Service>& sessions() const { return sessions_; }

  // The shared dialogue (see shared_dialogue.h) read from the store, one read
  // each. Without a store, or when the read fails, checkpoint 0 and no entries.
  sharedDialogueDelta buildSharedDialogueDeltaExcludingTurn(const base::Context& ctx,
                                                            std::int64_t since,
                                                            std::string_view exclude_turn,
                                                            const session::SessionRef& ref);
  std::int64_t sharedDialogueCheckpoint(const base::Context& ctx, const session::SessionRef& ref);
  // The context a controller taking over after `previous` gets, and its checkpoint.
  std::pair<std::string, std::int64_t> buildControllerHandoffContext(
      const base::Context& ctx, std::int64_t since, std::string_view exclude_turn,
      const session::Session& session, const session::SessionRef& ref,
      const session::ControllerBinding& previous);
  // The prelude of an ACP controller's turn: text only when dialogue other
  // than the turn's own came after the binding's checkpoint; the checkpoint.
  std::pair<std::string, std::int64_t> buildControllerTurnContext(const base::Context& ctx,
                                                                  std::string_view turn_id,
                                                                  const session::Session& session,
                                                                  const session::SessionRef& ref);
  // The context of a side sub-agent's request: the dialogue since `since`,
  // addressed to `target`; and the checkpoint of that dialogue. Empty text
  // without a session service.
  std::pair<std::string, std::int64_t> buildSideSubagentPromptContext(
      const base::Context& ctx, std::string_view target, std::int64_t since,
      const session::Session& session, const session::SessionRef& ref);
  std::string buildParticipantPromptContext(const base::Context& ctx,
                                            const session::Session& session,
                                            const session::SessionRef& ref,
                                            const session::ParticipantBinding& participant);
  // Move the binding's checkpoint to the current end of the shared dialogue.
  // A participant that is not found (or a blank id) changes nothing.
  base::Status updateControllerContextCheckpoint(const base::Context& ctx,
                                                 const session::SessionRef& ref);
  base::Status updateParticipantContextCheckpoint(const base::Context& ctx,
                                                  const session::SessionRef& ref,
                                                  std::string_view participant_id);
  // Keeps the session's plan state from a plan event with entries.
  base::Status handleControllerPlanEvent(const base::Context& ctx, const session::Event& event,
                                         const session::SessionRef& ref);
  sessionTurnGuard& turnGuard() { return *turn_guard_; }
  // The registry of background tasks; always present, its store may not be.
  const std::shared_ptr<taskRuntime>& backgroundTasks() const { return task_runtime_; }
  // The `AgentSpec` with the overrides of the session's mode and of every effective
  // option value written into its metadata; the caller's map is never written.
  runtime::AgentSpec applyAssemblySpec(const base::Json& state,
                                       const runtime::AgentSpec& spec) const;

  // The prompt of one attempt and the session's state map.
  struct invocationContext {
    std::vector<session::SharedEvent> prompt;
    base::JSONMap state;  // an object
  };
  base::Result<invocationContext> prepareInvocationContext(const base::Context& ctx,
                                                           const session::Session& session,
                                                           const session::SessionRef& ref,
                                                           const RunRequest& request,
                                                           const session::Event* user);
  // Whether a checkpoint was stored after the overflow.
  base::Result<bool> compactAfterOverflow(const base::Context& ctx, const base::Error& overflow,
                                          const session::Session& session,
                                          const session::SessionRef& ref,
                                          const RunRequest& request);
  base::Result<session::Event> persistCompactionArtifacts(const base::Context& ctx,
                                                          const session::Session& session,
                                                          const session::SessionRef& ref,
                                                          const compact::Result& result);
  // Rewrites as interrupted each stored running task of the session that can
  // no longer be reached: a shell command no registered sandbox knows, a
  // sub-agent when there is no sub-agent runner. Nothing without a task
  // store; the first store error stops it and is returned.
  base::Status recoverRuntimeState(const base::Context& ctx, const session::SessionRef& ref);
  base::Status recoverBashEntry(const base::Context& ctx, const task::Entry& entry);
  base::Status recoverSubagentEntry(const base::Context& ctx, const task::Entry& entry);
  // The turn's policy mode: the agent's non-blank "policy_mode", else the
  // runtime's default, normalised either way.
  std::string policyMode(const runtime::AgentSpec& spec) const;
  // The turn's tool list before the policy gate: absent entries dropped;
  // BASH, SPAWN and TASK (any case, trimmed) replaced by adapters that run
  // them as background tasks, a TASK adapter appended after a BASH or SPAWN
  // when the list has none; the first REQUEST_PERMISSIONS replaced by the
  // runtime's request_permissions tool and later ones dropped, that tool
  // appended when the list had none. An empty list stays empty.
  std::vector<std::shared_ptr<tool::Tool>> wrapToolsForRuntime(
      const session::SessionRef& ref, const session::Session& session,
      const runtime::AgentSpec& spec, std::string_view mode,
      std::shared_ptr<runtime::ApprovalRequester> requester, std::string_view run_id,
      std::string_view turn_id, std::shared_ptr<permissionGrantStore> grants);
  // Every tool of the agent behind a policy gate of the agent's mode, looked up
  // once; without such a mode every call is refused.
  std::vector<std::shared_ptr<tool::Tool>> wrapToolsForPolicy(
      const session::SessionRef& ref, const session::Session& session, const base::Json& state,
      const runtime::AgentSpec& spec, std::shared_ptr<const approvalContext> approval);

 private:
  friend base::Result<std::shared_ptr<Runtime>> New(RuntimeConfig config);

  explicit Runtime(RuntimeConfig config);
  base::Status applyAssembly(const RuntimeConfig& config);
  // A turn run by the session's external ACP controller; `claim` is the
  // session's lease, held until the turn ends.
  base::Result<RunResult> runACPControllerTurn(const base::Context& ctx,
                                               const session::Session& session,
                                               const session::SessionRef& ref,
                                               const RunRequest& request,
                                               std::shared_ptr<void> claim);
  void executeACPControllerTurn(const base::Context& ctx, const std::string& run_id,
                                const std::string& turn_id, const std::shared_ptr<runner>& handle,
                                const session::Session& session, const session::SessionRef& ref,
                                const RunRequest& request);
  // The controller turn up to its end; `session` becomes the rebound header
  // after a re-activation, `turn` the back end's handle once there is one.
  base::Error pullACPControllerTurn(const base::Context& ctx, const std::string& run_id,
                                    const std::string& turn_id,
                                    const std::shared_ptr<runner>& handle,
                                    session::Session& session, const session::SessionRef& ref,
                                    const RunRequest& request,
                                    std::shared_ptr<controller::TurnHandle>& turn);
  // The back end's turn brought into the run: events normalised for the
  // turn, the agent's echo of the prompt dropped, narrative chunks handed on
  // as deltas, canonical events stored (a controller's plans also kept as
  // the session's plan), and the merged answer stored at the end. The first
  // error ends it.
  base::Error relayACPTurn(const base::Context& ctx, std::string_view turn_id,
                           const std::shared_ptr<runner>& handle, const session::Session& session,
                           const session::SessionRef& ref, controller::TurnHandle& turn,
                           bool participant);
  // One prompt of a side participant, up to the end of its handle.
  void executeACPParticipantTurn(const base::Context& ctx, const std::string& prelude,
                                 const std::string& run_id, const std::string& turn_id,
                                 const std::shared_ptr<runner>& handle,
                                 const session::Session& session, const session::SessionRef& ref,
                                 const runtime::PromptACPParticipantRequest& request);
  // Starts `body` in a task of its own with a run handle whose context
  // derives from `ctx`; `hold` is kept until the run finishes. The runtime
  // cancels the run when it is destroyed first.
  std::shared_ptr<runner> startRun(
      const base::Context& ctx, const std::string& run_id, std::shared_ptr<void> hold,
      std::function<void(const base::Context&, const std::shared_ptr<runner>&)> body);
  void executeKernelTurn(const base::Context& ctx, const std::string& run_id,
                         const std::string& turn_id, const std::shared_ptr<runner>& handle,
                         const session::Session& session, const session::SessionRef& ref,
                         const RunRequest& request);
  base::Error runWithOverflowRecovery(const base::Context& ctx, const std::string& run_id,
                                      const std::string& turn_id,
                                      std::optional<session::Event> user,
                                      const std::shared_ptr<runner>& handle,
                                      const session::Session& session,
                                      const session::SessionRef& ref, const RunRequest& request);
  // Whether the user event was stored, and the attempt's error.
  std::pair<bool, base::Error> runAttempt(const base::Context& ctx, const std::string& run_id,
                                          const std::string& turn_id, const session::Event* user,
                                          const std::shared_ptr<runner>& handle,
                                          const session::Session& session,
                                          const session::SessionRef& ref,
                                          const RunRequest& request);
  base::Result<std::shared_ptr<runtime::Agent>> resolveAgent(
      const base::Context& ctx, const base::Json& state, const std::string& run_id,
      const std::string& turn_id, const session::Session& session, const session::SessionRef& ref,
      const RunRequest& request);
  // The stored plan event when `event` is a PLAN result.
  base::Result<std::optional<session::Event>> handlePlanEvent(const base::Context& ctx,
                                                              std::string_view turn_id,
                                                              const session::Event& event,
                                                              const session::SessionRef& ref);

  const std::shared_ptr<session::Service> sessions_;
  const std::shared_ptr<runtime::AgentFactory> agent_factory_;
  const std::function<std::string()> run_id_generator_;
  std::shared_ptr<base::Clock> clock_;
  CompactionConfig compaction_;
  std::shared_ptr<compact::Engine> compactor_;
  std::shared_ptr<policy::Registry> policies_;
  std::string default_policy_mode_;
  plugin::ResolvedAssembly assembly_;  // agents guarded by mu_
  std::shared_ptr<controller::Backend> controllers_;
  std::shared_ptr<subagent::Runner> subagents_;
  std::shared_ptr<subagent::acp::Registry> acp_agents_;
  std::shared_ptr<task::Store> task_store_;
  std::shared_ptr<taskRuntime> task_runtime_;
  const StoredWorkspaceRule stored_workspace_;
  std::atomic<std::uint64_t> id_counter_ = 0;

  mutable std::shared_mutex mu_;
  std::map<std::string, runtime::RunState> run_states_;  // by trimmed session id

  std::unique_ptr<sessionTurnGuard> turn_guard_;
  // Keeps each running session to this process across processes.
  std::shared_ptr<sessionLeases> leases_;
  // Cancels the runs still going, by a key of their own.
  std::mutex live_mu_;
  std::uint64_t live_next_ = 0;
  std::map<std::uint64_t, std::function<void()>> live_runs_;
  base::TaskGroup tasks_;
};

// Builds a runtime; starts nothing. Fails with "sdk/runtime/local: sessions
// service is required", "sdk/runtime/local: agent factory is required",
// "sdk/runtime/local: Assembly.Agents cannot be combined with explicit
// Controllers or Subagents", or the preset registry's error.
base::Result<std::shared_ptr<Runtime>> New(RuntimeConfig config);

}  // namespace nuvrel::sdk::runtime::local
