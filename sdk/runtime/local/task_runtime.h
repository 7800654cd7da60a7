#pragma once
// Background tasks of the local runtime: shell commands that run on as
// sandbox sessions after the tool call that started them returns, and
// sub-agents that run through the sub-agent runner. Every change of a task is stored whole in the
// task store when there is one; a finished task leaves memory once its final record is stored and
// is answered from that record afterwards. The end of a task that runs on
// after the call that started it is stored when it comes, whether or not
// anything waits for it: a shell task is watched, a sub-agent's turn ends
// with a frame of its runner.
//
// Locks: the task runtime's `mu_` guards only its maps and is taken before a
// task's own `mu`, never after; no lock is held across a sandbox or store
// call. A task's `persistMu` only orders its own store writes.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json_map.h"
#include "base/sync/chan.h"
#include "base/sync/task_group.h"
#include "base/time/duration.h"
#include "base/time/time.h"
#include "sdk/delegation/delegation.h"
#include "sdk/sandbox/sandbox.h"
#include "sdk/session/session.h"
#include "sdk/stream/stream.h"
#include "sdk/subagent/subagent.h"
#include "sdk/task/task.h"
#include "sdk/tool/tool.h"

namespace nuvrel::sdk::runtime::local {

class Runtime;

// The text of every lookup that finds no task for the caller's session.
inline constexpr char kTaskNotFoundFormat[] = "sdk/runtime/local: task %q not found";
// What a task that could not be reattached after a restart says.
inline constexpr char kTaskInterruptedText[] = "task interrupted during resume";
inline constexpr char kTaskStoppedAtExitText[] = "task stopped when the program ended";

// A shell command run as a background sandbox session.
struct bashTask {
  // Set when the task is built; never changed.
  task::Ref ref{};                   // task id, sandbox session id, terminal id
  session::SessionRef sessionRef{};  // the agent session that started it
  std::string command{};
  std::string workdir{};
  std::string title{};  // "BASH " and the command
  base::Time createdAt{};
  std::shared_ptr<sandbox::Session> session{};
  // Rebuilt from a stored record whose command no longer runs here (it
  // finished, or was found unreachable after a restart): waits answer from
  // the record as it stands and write nothing.
  bool fromRecord = false;

  std::mutex mu;  // guards the fields below
  task::State state{};
  bool running = false;
  std::int64_t stdoutCursor = 0;
  std::int64_t stderrCursor = 0;
  base::JSONMap result{};
  base::JSONMap metadata{};
  // The final result is composed; the task leaves memory once it is stored.
  bool finished = false;
  // The program's end stops it: whoever sees it end stores it interrupted.
  bool stoppingAtExit = false;
  std::uint64_t version = 0;  // counts the entries taken for the store

  std::mutex persistMu;         // held around this task's store writes only
  std::uint64_t persisted = 0;  // the version last stored; guarded by persistMu

  // The task as observers see it at `status`; the caller holds `mu`.
  task::Snapshot snapshotLocked(const sandbox::SessionStatus& status) const;
  // The stored record with `at` as its update and heartbeat time.
  task::Entry entrySnapshotLocked(base::Time at) const;
  task::Entry entrySnapshot(base::Time at);
};

// A sub-agent run as a task: the child runs in the sub-agent runner, the
// task keeps its reports, its streamed output of the current turn and its
// turn number.
struct subagentTask {
  task::Ref ref{};  // task id, child session id, "subagent-" and the task id
  session::SessionRef sessionRef{};
  delegation::Anchor anchor{};
  std::shared_ptr<subagent::Runner> runner{};
  std::string agent{};
  std::string handle{};
  std::string title{};  // "SPAWN " and the agent
  base::Time createdAt{};

  std::mutex mu;  // guards the fields below
  std::string prompt{};
  task::State state{};
  bool running = false;
  base::JSONMap result{};
  base::JSONMap metadata{};
  // The latest output of the turn, at most twice kSubagentKeptBytes per
  // stream; cursors count every byte, the dropped ones too.
  std::string stdoutText{};
  std::string stderrText{};
  std::int64_t stdoutCursor = 0;
  std::int64_t stderrCursor = 0;
  std::int64_t stdoutDropped = 0;  // bytes dropped from the front of stdoutText
  std::int64_t stderrDropped = 0;
  std::int64_t turnSeq = 1;
  // The turn whose side final event is being appended: a second caller
  // finishing the same turn leaves it to the first.
  std::int64_t finalEventClaim = 0;
  // StartSubagent has not answered yet, and the runner told the turn's end
  // meanwhile: the start answers as the child was when spawned, then the
  // end is stored.
  bool starting = false;
  bool endedWhileStarting = false;
  // Recorded interrupted as the program ends: what its runner says after
  // (the child dies with the program) is not stored over it.
  bool stoppedAtExit = false;
  // The process its stored record names as running it, for a task rebuilt
  // from that record; empty for one started here.
  std::string recordOwner{};
  // The turn's latest frames, bounded in number and bytes; event cursors
  // count the dropped ones too.
  std::vector<stream::Frame> streamFrames{};
  std::int64_t framesDropped = 0;
  std::size_t frameBytes = 0;  // the weight of streamFrames

  // The event cursor past the last frame.
  std::int64_t eventCursorLocked() const {
    return framesDropped + static_cast<std::int64_t>(streamFrames.size());
  }
  // Clears the turn's output and frames (a follow-up turn begins).
  void clearStreamLocked();

  // The caller holds `mu` for the *Locked operations.
  task::Entry entrySnapshotLocked(base::Time at) const;
  task::Entry entrySnapshot(base::Time at);
  // The task as tools see it; `at` is its update time.
  task::Snapshot snapshotLocked(base::Time at) const;
  // Takes the runner's report: state, flags and the result and metadata keys.
  void applyResultLocked(const delegation::Result& report);
  // Puts the report's text into stdout when no streamed output says more.
  void seedStreamFromResultLocked(const delegation::Result& report);
  // Appends to "stderr" (trimmed, any case) or else to stdout.
  void appendStreamLocked(std::string_view stream, std::string_view text);
  // Records and applies the frames in order; takes `mu` itself.
  void applyStreamFrames(const std::vector<stream::Frame>& frames);
};

// A shell task's state by its session's status: running, else completed for
// exit code 0, cancelled for -1 (terminated), failed for any other.
task::State bashStateFromStatus(const sandbox::SessionStatus& status);

// The runner's frame that ends the child's turn: no text or event, not
// running, in a final state (completed, failed, cancelled or interrupted).
// It is a signal only: the end, with the answer, comes from the runner's report.
bool subagentTurnEnded(const stream::Frame& frame);

// The state a runner or a frame reports, taken exactly when it is one of
// failed, cancelled, completed, interrupted, waiting_approval; else running.
task::State normalizeSubagentState(std::string_view state);
// Whether the task whose record names `owner` runs in another process that
// still runs (or may: one whose liveness cannot be told from here). False
// for this process and for no owner (a record of an older version).
bool runsElsewhere(std::string_view owner);
// The record marked interrupted: not running, "interrupted" as its state and
// in its result and metadata, the result then given `fill`.
task::Entry interruptedEntry(const task::Entry& entry,
                             const std::function<void(base::Json&)>& fill);
// "<agent> interrupted during resume" for the agent the task was started
// with (its "agent" entry), else "subagent interrupted during resume".
std::string subagentInterruptedSummary(const task::Entry& entry);
// "self" for an empty name or "self" in any case; else the name trimmed.
std::string resolveSpawnAgent(std::string_view agent);
// "turn_seq" of a stored map: an integer as it is, a float truncated, else 0.
std::int64_t taskTurnSeqFromSpec(const base::JSONMap& spec);
// Frames kept for one task still being registered; older ones are dropped.
inline constexpr std::size_t kPendingFramesPerTask = 1024;
// What a sub-agent task keeps of its turn's output: the latest bytes of each
// stream, the latest frames (in number and in bytes, text and event);
// past twice the bound the oldest are dropped down to it.
inline constexpr std::size_t kSubagentKeptBytes = 256 * 1024;
inline constexpr std::size_t kSubagentKeptFrames = 256;
inline constexpr std::size_t kSubagentKeptFrameBytes = 1024 * 1024;

// The id of a sub-agent task's turn: "task-7:2", or "turn-2" without a task id.
std::string subagentTurnID(std::string_view task_id, std::int64_t seq);

// ---------------------------------------------------------------------------
// Side and delegated sub-agents. A user starts a side sub-agent (its turns
// join the session's shared dialogue); the model starts delegated ones with
// SPAWN, which the user never addresses directly.

// "side" when the parent tool is "slash" (any case) or the source is a slash
// source, else "delegated".
std::string subagentInteraction(std::string_view parent_tool, std::string_view source);
// "slash", "slash_agent" or "slash_..." (trimmed, any case).
bool isSlashSubagentSource(std::string_view source);
// Metadata "interaction" is "side" (any case), or failing that its "source"
// is a slash source.
bool isSideSubagentTask(subagentTask& task);
// Refuses the TASK tool any control of a side task, and a user's @handle
// message any task but a side one. `action` is "wait", "write" or "cancel".
base::Status authorizeSubagentControl(subagentTask& task, std::string_view source,
                                      std::string_view action);

// The names handles are drawn from, in order.
inline constexpr std::array<std::string_view, 24> kSubagentHandleNames = {
    "jeff", "amy",  "mike", "luna", "leo",  "emma", "zoe",  "liam",
    "maya", "nora", "jack", "iris", "kate", "alex", "ella", "owen",
    "ruby", "evan", "noah", "mia",  "lucy", "jude", "cole", "claire"};
// Trimmed, one leading "@" removed, lower-cased.
std::string normalizeSubagentHandle(std::string_view text);
// "@" and the handle without its leading "@".
std::string subagentMention(std::string_view handle);
// A securely drawn index below `bound`; 0 when the bound is 1 or less or
// the random source fails.
std::size_t randomIndex(std::size_t bound);
// A table name no participant label of the session takes (48 draws), else
// "agent1", "agent2", ... whichever is free first.
std::string allocateSubagentHandle(const session::Session& session);
// The side sub-agent of the session that a handle names: the first
// participant of kind "subagent" and role "sidecar" whose label matches
// (both normalised as handles), and its trimmed delegation id as the task
// id. None for a blank handle, for no match, or when the first match has no
// delegation id; delegated sub-agents are never found this way.
struct sideSubagentBinding {
  std::string taskID;
  session::ParticipantBinding binding;
};
std::optional<sideSubagentBinding> subagentTaskIDForHandle(std::string_view handle,
                                                           const session::Session& session);
// The text sent to the child: both parts trimmed, the prelude before the
// request when both are there.
std::string subagentPromptWithContext(std::string_view prelude, std::string_view prompt);
// The trimmed text under `key` of a task's spec; "" when it holds no text.
std::string taskSpecString(const base::Json& spec, std::string_view key);

// Hands each snapshot of a running task to the tool call's progress
// observer as the tool result the call will answer with.
class taskToolObserver final : public task::Observer {
 public:
  taskToolObserver(tool::Call call, tool::Definition definition)
      : call_(std::move(call)), definition_(std::move(definition)) {}
  void ObserveTaskSnapshot(const base::Context& ctx, const task::Snapshot& snapshot) override;

 private:
  const tool::Call call_;
  const tool::Definition definition_;
};

// The command session of a task answered from its stored record: output,
// status and result as recorded; it never runs and takes no input.
class completedTaskSession final : public sandbox::Session {
 public:
  explicit completedTaskSession(std::optional<task::Entry> entry);

  base::Result<sandbox::OutputRead> ReadOutput(const base::Context& ctx, std::int64_t stdout_offset,
                                               std::int64_t stderr_offset) override;
  sandbox::SessionRef Ref() override;
  sandbox::CommandOutcome Result(const base::Context& ctx) override;
  base::Result<sandbox::SessionStatus> Status(const base::Context& ctx) override;
  sandbox::TerminalRef Terminal() override;
  base::Status Terminate(const base::Context& ctx) override;
  base::Result<sandbox::SessionStatus> Wait(const base::Context& ctx,
                                            base::Duration timeout) override;
  base::Status WriteInput(const base::Context& ctx, std::string_view data) override;

 private:
  const std::optional<task::Entry> entry_;
};

// The registry of one runtime's tasks, and the sink of its sub-agents' frames.
class taskRuntime final : public stream::Sink, public std::enable_shared_from_this<taskRuntime> {
 public:
  // `runtime` numbers the tasks and tells the time; it outlives this object.
  // Without a store, tasks live in memory only.
  taskRuntime(Runtime& runtime, std::shared_ptr<task::Store> store);
  ~taskRuntime() override;
  taskRuntime(const taskRuntime&) = delete;
  taskRuntime& operator=(const taskRuntime&) = delete;

  // Starts the command on `sandbox` as a call's command runs on every route
  // (sandbox::CallCommandRequest: a relative working directory is the
  // workspace's), registers and stores the task, shows the request's
  // observer the first snapshot, then waits once for the request's yield. A store that refuses the record does not fail the
  // start: the snapshot then carries the store's text under "store_error".
  base::Result<task::Snapshot> StartBash(const base::Context& ctx,
                                         const session::Session& agent_session,
                                         const session::SessionRef& ref,
                                         const std::shared_ptr<sandbox::Runtime>& sandbox,
                                         const task::BashStartRequest& request);
  // Spawns the child through `runner`, registers and stores the task and
  // mirrors it as a participant of the session. Once the child runs, a store
  // or participant failure does not fail the start: the snapshot carries
  // the text under "store_error".
  base::Result<task::Snapshot> StartSubagent(const base::Context& ctx,
                                             const session::Session& agent_session,
                                             const session::SessionRef& ref,
                                             const std::shared_ptr<subagent::Runner>& runner,
                                             const task::SubagentStartRequest& request);
  // A child's frame: applied to its task, or kept until the task that is
  // being started is registered.
  void PublishStream(const base::Context& ctx, const stream::Frame& frame) override;

  // Waits up to the yield for the task to end.
  base::Result<task::Snapshot> Wait(const base::Context& ctx, const session::SessionRef& ref,
                                    const task::ControlRequest& request);
  // Writes the input as one line (a line feed added unless it ends in one or
  // in "\r"; an empty input writes nothing), then waits up to the yield.
  base::Result<task::Snapshot> Write(const base::Context& ctx, const session::SessionRef& ref,
                                     const task::ControlRequest& request);
  // Ends the command and everything it started, and waits 10 ms for the end.
  base::Result<task::Snapshot> Cancel(const base::Context& ctx, const session::SessionRef& ref,
                                      const task::ControlRequest& request);
  // Ends every shell task still running here (the program is about to end
  // and would take them down silently) and records each as interrupted, as
  // every sub-agent whose turn still runs here (its child ends with the
  // program); the snapshots of the tasks it ended, shell tasks first.
  // A task that has ended by then is stored as it ended and not named.
  std::vector<task::Snapshot> InterruptRunning(const base::Context& ctx);

  // Follows a shell task that runs on after its call returned until it
  // ends, and stores its end as a wait would. Nothing once the watches have
  // stopped.
  void watchBash(const std::shared_ptr<bashTask>& task);
  // Stores, as a wait would, the end of the sub-agent's turn that its runner
  // has reported; on a watch's thread, as the report came from the runner's.
  void settleSubagent(const std::shared_ptr<subagentTask>& task);
  // Ends every watch and waits for them; a task that ended meanwhile is
  // still stored. The owner calls it before the sandboxes and the runner
  // that run the tasks go; the destructor calls it too.
  void stopWatching();

  // Maps every backend name `sandbox` serves (and its own, "host" when it
  // names none) to it, so stored running tasks can be reattached. The names
  // are asked for only when a stored task needs them.
  void registerSandboxRuntime(const std::shared_ptr<sandbox::Runtime>& sandbox);
  // The session's shell task of that id: from memory, else rebuilt from its
  // stored record. A rebuilt task whose command still runs here is kept in
  // memory; one answered from its record is rebuilt on each lookup.
  base::Result<std::shared_ptr<bashTask>> lookupBash(const base::Context& ctx,
                                                     std::string_view task_id,
                                                     const session::SessionRef& ref);
  // The session's sub-agent task by id or handle: from memory, else rebuilt
  // from the store (and kept in memory).
  base::Result<std::shared_ptr<subagentTask>> lookupSubagent(const base::Context& ctx,
                                                             std::string_view id_or_handle,
                                                             const session::SessionRef& ref);
  // The first stored sub-agent record of the session with that handle.
  base::Result<task::Entry> lookupStoredSubagentByHandle(const base::Context& ctx,
                                                         std::string_view handle,
                                                         const session::SessionRef& ref);
  // A sub-agent task from its record; a running one without a runner is
  // shown as needing a reconnect. Writes nothing.
  std::shared_ptr<subagentTask> rehydrateSubagentTask(const task::Entry* entry);
  base::Result<task::Snapshot> waitSubagent(const base::Context& ctx,
                                            const std::shared_ptr<subagentTask>& task,
                                            base::Duration yield);
  // A follow-up prompt to a completed task; a failed one restores the
  // previous turn while the new one has no output yet.
  base::Result<task::Snapshot> continueSubagent(const base::Context& ctx,
                                                const std::shared_ptr<subagentTask>& task,
                                                const task::ControlRequest& request);
  base::Result<task::Snapshot> cancelSubagent(const base::Context& ctx,
                                              const std::shared_ptr<subagentTask>& task);
  // Copies of the frames waiting for the task id.
  std::vector<stream::Frame> pendingFrames(std::string_view task_id) const;
  // One wait step: waits up to `yield`, reads the output since the task's
  // cursors, updates and stores the task. A finished task leaves memory once
  // its final record is stored; until then each wait tries again.
  base::Result<task::Snapshot> waitBash(const base::Context& ctx,
                                        const std::shared_ptr<bashTask>& task,
                                        base::Duration yield);
  // A task id the session has not had. Every process numbers from the same
  // start and the store keys a session's entries by id, so the runtime's
  // counter first moves past the highest "task-<n>" the session's stored
  // entries hold (another process may have given those).
  std::string newTaskID(const base::Context& ctx, const session::SessionRef& ref);
  // Upsert of the store; nothing without a store or an entry.
  base::Status persistTaskEntry(const base::Context& ctx, const std::optional<task::Entry>& entry);
  // The stored records of the session, or, when the store lists none (or
  // fails, or there is no store), the records of its tasks in memory in
  // start order.
  std::vector<task::Entry> listSessionEntries(const base::Context& ctx,
                                              const session::SessionRef& ref);
  // A task built from its record: over the reopened sandbox session when the
  // record says running and a registered sandbox still knows the session,
  // otherwise answered from the record (a running one as "interrupted").
  // Writes nothing.
  base::Result<std::shared_ptr<bashTask>> rehydrateBashTask(const task::Entry* entry);

  // The sub-agent task as a participant of its parent session: the binding
  // (the handle allocated when the task has none) and an "attached" event.
  // Nothing without a session service or a task.
  base::Status attachSubagentParticipant(const base::Context& ctx,
                                         const std::shared_ptr<subagentTask>& task,
                                         std::string_view parent_call_id,
                                         const session::Session& session);
  // A participant event with the trimmed action ("updated", "detached").
  base::Status updateSubagentParticipant(const base::Context& ctx,
                                         const std::shared_ptr<subagentTask>& task,
                                         std::string_view action);
  // The user's request to a side task, into the parent's shared dialogue;
  // nothing for a delegated task or a blank text.
  base::Status appendSideSubagentUserEvent(const base::Context& ctx,
                                           const std::shared_ptr<subagentTask>& task,
                                           std::string_view text);
  // The answer of a side task's completed turn, appended once per turn: a
  // failed append lets a later call try again, while a failure after the
  // append (the participant's checkpoint, the task store) is returned but
  // never appends the answer a second time.
  base::Status appendSideSubagentFinalEvent(const base::Context& ctx,
                                            const std::shared_ptr<subagentTask>& task);

  // The session's task of that kind whose terminal id matches: from memory,
  // else the first such stored record rebuilt for this call only (not
  // registered). "sdk/runtime/local: terminal %q not found" when none.
  base::Result<std::shared_ptr<bashTask>> bashByTerminal(const base::Context& ctx,
                                                         std::string_view session_id,
                                                         std::string_view terminal_id);
  base::Result<std::shared_ptr<subagentTask>> subagentByTerminal(const base::Context& ctx,
                                                                 std::string_view session_id,
                                                                 std::string_view terminal_id);
  base::Time now() const;

  // The shell task registered under the id, memory only.
  std::shared_ptr<bashTask> registeredBash(std::string_view task_id) const;
  const std::shared_ptr<task::Store>& store() const { return store_; }

 private:
  // Stores the task's entry of `version` unless a later one is stored already.
  base::Status persistBash(const base::Context& ctx, bashTask& task, const task::Entry& entry,
                           std::uint64_t version);
  // The shell task, else the sub-agent task, of that id or handle.
  struct foundTask {
    std::shared_ptr<bashTask> bash{};
    std::shared_ptr<subagentTask> subagent{};
  };
  base::Result<foundTask> lookupAnyTask(const base::Context& ctx, std::string_view task_id,
                                        const session::SessionRef& ref);
  // `sandbox->Start` run on the runtime's starter thread. A sandbox may tie
  // a command's life to the thread that started it (bwrap dies with its
  // parent thread), and a tool call's thread ends when the call returns.
  base::Result<std::shared_ptr<sandbox::Session>> startCommand(
      const base::Context& ctx, const std::shared_ptr<sandbox::Runtime>& sandbox,
      const sandbox::CommandRequest& command);
  // The registered sandbox serving the backend name, naming the runtimes
  // registered since the last call first (outside the lock).
  std::shared_ptr<sandbox::Runtime> sandboxForBackend(std::string_view backend);
  // The header with a participant label for each sub-agent task of the
  // session in memory, so a new handle is not one of theirs.
  session::Session sessionWithLiveHandles(const session::Session& session,
                                          const session::SessionRef& ref) const;
  // Drops the sub-agent task from memory when it is still the one registered.
  void forgetSubagent(const std::shared_ptr<subagentTask>& task);

  Runtime& runtime_;
  const std::shared_ptr<task::Store> store_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<bashTask>, std::less<>> tasks_;
  std::map<std::string, std::shared_ptr<subagentTask>, std::less<>> subagents_;
  // Frames of sub-agent tasks still being registered.
  std::map<std::string, std::vector<stream::Frame>, std::less<>> pending_;
  // Task ids by agent session id, in start order; never pruned.
  std::map<std::string, std::vector<std::string>, std::less<>> order_;
  std::map<std::string, std::shared_ptr<sandbox::Runtime>, std::less<>> backends_;
  // Registered sandboxes whose backend names are not asked for yet.
  std::vector<std::shared_ptr<sandbox::Runtime>> unnamed_;

  // The watches: their context, ended by stopWatching, and their threads.
  // watch_mu_ orders a new watch before the stop.
  std::mutex watch_mu_;
  bool watch_stopped_ = false;
  base::Context watch_ctx_;
  std::function<void()> stop_watch_;
  base::TaskGroup watchers_;

  // The thread that starts commands, made on first use; joined on destruction.
  std::mutex starter_mu_;
  std::thread starter_;
  base::Chan<std::function<void()>> starts_{16};
};

}  // namespace nuvrel::sdk::runtime::local
