#include "sdk/runtime/local/task_runtime.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <future>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/proc/child_groups.h"
#include "base/proc/identity.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/task_results.h"
#include "sdk/sandbox/call_command.h"

namespace nuvrel::sdk::runtime::local {

namespace {

using base::Json;

// How long Cancel waits for the terminated command to be seen ending.
constexpr base::Duration kCancelSettle = std::chrono::milliseconds(10);
// How long an interrupted call waits for its terminated command to end, so
// that it reports the command's end rather than a command still running.
constexpr base::Duration kInterruptSettle = std::chrono::seconds(2);
// How long one wait of a watch lasts; it ends sooner when the task ends or
// the watches stop.
constexpr base::Duration kWatchStep = std::chrono::minutes(10);

// The result and metadata of a task the program's end stopped.
void markStoppedAtExit(base::JSONMap& result, base::JSONMap& metadata) {
  Json r = taskMapObject(result);
  r["state"] = task::kStateInterrupted;
  r["error"] = kTaskStoppedAtExitText;
  r.erase("supports_cancel");
  r.erase("supports_input");
  result = std::move(r);
  Json m = taskMapObject(metadata);
  m["state"] = task::kStateInterrupted;
  metadata = std::move(m);
}

base::Error notFound(std::string_view task_id) {
  return base::Errorf(kTaskNotFoundFormat, task_id);
}

// The stored text, or what this wait read when the session kept none.
std::string finalText(const std::string& kept, const std::string& read) {
  return base::TrimSpace(kept).empty() ? read : kept;
}

}  // namespace

task::State bashStateFromStatus(const sandbox::SessionStatus& status) {
  if (status.Running) return task::kStateRunning;
  if (status.ExitCode == 0) return task::kStateCompleted;
  if (status.ExitCode == -1) return task::kStateCancelled;
  return task::kStateFailed;
}

taskRuntime::taskRuntime(Runtime& runtime, std::shared_ptr<task::Store> store)
    : runtime_(runtime), store_(std::move(store)) {
  std::tie(watch_ctx_, stop_watch_) = base::WithCancel(base::Context::Background());
}

taskRuntime::~taskRuntime() {
  stopWatching();
  starts_.Close();
  if (starter_.joinable()) starter_.join();
}

base::Result<std::shared_ptr<sandbox::Session>> taskRuntime::startCommand(
    const base::Context& ctx, const std::shared_ptr<sandbox::Runtime>& sandbox,
    const sandbox::CommandRequest& command) {
  {
    std::lock_guard lk(starter_mu_);
    if (!starter_.joinable()) {
      starter_ = std::thread([this] {
        while (auto start = starts_.Pop()) (*start)();
      });
    }
  }
  std::promise<base::Result<std::shared_ptr<sandbox::Session>>> started;
  auto result = started.get_future();
  // The command outlives the tool call that starts it: the call's context
  // ends when the call returns, and must not end the command with it.
  const base::Context detached = base::WithoutCancel(ctx);
  if (!starts_.Push([&] { started.set_value(sandbox->Start(detached, command)); })) {
    return std::unexpected(base::Error::New("sdk/runtime/local: task runtime is closed"));
  }
  return result.get();
}

// ---------------------------------------------------------------------------
// Starting and waiting

base::Result<task::Snapshot> taskRuntime::StartBash(
    const base::Context& ctx, const session::Session& /*agent_session*/,
    const session::SessionRef& ref, const std::shared_ptr<sandbox::Runtime>& sandbox,
    const task::BashStartRequest& request) {
  if (!sandbox) {
    return std::unexpected(base::Error::New("sdk/runtime/local: sandbox runtime is required"));
  }
  std::optional<sandbox::Constraints> constraints;
  if (const auto* given = std::any_cast<sandbox::Constraints>(&request.Constraints)) {
    constraints = *given;
  }
  auto command = sandbox::CallCommandRequest(request.Command, base::TrimSpace(request.Workdir),
                                             constraints, *sandbox);
  if (!command) return std::unexpected(command.error());
  auto started = startCommand(ctx, sandbox, *command);
  if (!started) return std::unexpected(started.error());
  const std::shared_ptr<sandbox::Session> session = std::move(*started);

  auto bash = std::make_shared<bashTask>();
  bash->createdAt = runtime_.now();
  bash->ref = task::Ref{.TaskID = newTaskID(ctx, ref),
                        .SessionID = base::TrimSpace(session->Ref().SessionID),
                        .TerminalID = base::TrimSpace(session->Terminal().TerminalID)};
  bash->sessionRef = session::NormalizeSessionRef(ref);
  bash->command = base::TrimSpace(request.Command);
  bash->workdir = command->Dir;
  bash->title = "BASH " + bash->command;
  bash->session = session;
  bash->state = task::kStateRunning;
  bash->running = true;
  {
    std::unique_lock lk(mu_);
    tasks_[bash->ref.TaskID] = bash;
    order_[base::TrimSpace(bash->sessionRef.SessionID)].push_back(bash->ref.TaskID);
  }

  task::Entry first;
  std::uint64_t version = 0;
  {
    std::lock_guard lk(bash->mu);
    first = bash->entrySnapshotLocked(runtime_.now());
    version = ++bash->version;
  }
  // A refused first record is not fatal: the wait below stores the task again
  // and reports the store's text if that fails too.
  (void)persistBash(ctx, *bash, first, version);

  if (request.Observer) {
    auto status = session->Status(ctx);
    if (!status) {
      sandbox::SessionStatus fallback;
      static_cast<sandbox::SessionRef&>(fallback) = session->Ref();
      fallback.Terminal = session->Terminal();
      fallback.Running = true;
      fallback.SupportsInput = true;
      fallback.UpdatedAt = bash->createdAt;
      status = fallback;
    }
    task::Snapshot snapshot;
    {
      std::lock_guard lk(bash->mu);
      snapshot = bash->snapshotLocked(*status);
    }
    request.Observer->ObserveTaskSnapshot(ctx, snapshot);
  }
  auto waited = waitBash(ctx, bash, request.Yield);
  if (!ctx.Done() || (waited && !waited->Running)) {
    if (waited && waited->Running) watchBash(bash);
    return waited;
  }
  // The call was interrupted before the command ended or was handed to the
  // model as a task: nothing would ever wait for it, so it ends with the
  // call, and the call reports how it ended.
  const base::Context settle = base::WithoutCancel(ctx);
  (void)session->Terminate(settle);
  return waitBash(settle, bash, kInterruptSettle);
}

base::Result<task::Snapshot> taskRuntime::waitBash(const base::Context& ctx,
                                                   const std::shared_ptr<bashTask>& task,
                                                   base::Duration yield) {
  if (!task) return std::unexpected(base::Error::New("sdk/runtime/local: task is required"));
  if (task->fromRecord) {
    // The record is the whole truth about a command that no longer runs
    // here: re-deriving it from a session status would turn an interrupted
    // task into a completed one.
    auto status = task->session->Status(ctx);
    if (!status) return std::unexpected(status.error());
    std::lock_guard lk(task->mu);
    return task->snapshotLocked(*status);
  }

  auto status = task->session->Wait(ctx, yield);
  if (!status) return std::unexpected(status.error());
  std::int64_t out_cursor = 0;
  std::int64_t err_cursor = 0;
  {
    std::lock_guard lk(task->mu);
    out_cursor = task->stdoutCursor;
    err_cursor = task->stderrCursor;
  }
  auto read = task->session->ReadOutput(ctx, out_cursor, err_cursor);
  if (!read) return std::unexpected(read.error());
  sandbox::CommandOutcome outcome;
  if (!status->Running) outcome = task->session->Result(ctx);

  task::Snapshot snapshot;
  task::Entry entry;
  std::uint64_t version = 0;
  bool finished = false;
  {
    std::lock_guard lk(task->mu);
    // Once the final result is composed, later waits only store it again:
    // a wait that raced it with an older status must not undo it.
    if (!task->finished) {
      task->stdoutCursor = std::max(task->stdoutCursor, read->NextStdoutOffset);
      task->stderrCursor = std::max(task->stderrCursor, read->NextStderrOffset);
      // Ended by the program's exit rather than by itself or a cancel: the
      // program stopping it, or its group killed on a terminating signal.
      const bool at_exit = !status->Running && (task->stoppingAtExit ||
                                                (status->ExitCode == -1 && base::ProgramEnding()));
      task->state = at_exit ? task::State(task::kStateInterrupted) : bashStateFromStatus(*status);
      task->running = status->Running;
      Json metadata = Json::object();
      metadata["task_id"] = task->ref.TaskID;
      metadata["task_kind"] = task::kKindBash;
      metadata["state"] = task->state;
      metadata["running"] = task->running;
      metadata["session_id"] = task->ref.SessionID;
      metadata["terminal_id"] =
          status->Terminal.TerminalID.empty() ? task->ref.TerminalID : status->Terminal.TerminalID;
      metadata["supports_input"] = status->SupportsInput;
      task->metadata = std::move(metadata);

      Json result = Json::object();
      if (status->Running) {
        result["task_id"] = task->ref.TaskID;
        result["state"] = task->state;
        result["output_preview"] = taskOutputPreview(read->Stdout, read->Stderr);
        result["supports_input"] = status->SupportsInput;
        result["supports_cancel"] = true;
      } else {
        const std::string out = finalText(outcome.Result.Stdout, read->Stdout);
        const std::string err = finalText(outcome.Result.Stderr, read->Stderr);
        result["stdout"] = out;
        result["stderr"] = err;
        result["result"] = compactFinalOutput(out, err);
        result["exit_code"] = outcome.Result.ExitCode;
        result["state"] = task->state;
        if (auto failure = sandbox::DescribeCommandFailure(outcome)) {
          result["error"] = base::TrimSpace(failure->Error);
          if (failure->SandboxPermissionDenied) result["sandbox_permission_denied"] = true;
        }
        if (at_exit) result["error"] = kTaskStoppedAtExitText;
        task->finished = true;
      }
      task->result = std::move(result);
    }
    finished = task->finished;
    snapshot = task->snapshotLocked(*status);
    entry = task->entrySnapshotLocked(runtime_.now());
    version = ++task->version;
  }
  if (auto stored = persistBash(ctx, *task, entry, version); !stored) {
    // The task stays registered, so the next wait stores it again; the model
    // keeps the id to make that wait.
    Json result = taskMapObject(snapshot.Result);
    result[kTaskStoreErrorKey] = stored.error().Message();
    snapshot.Result = std::move(result);
    return snapshot;
  }
  if (finished) {
    std::unique_lock lk(mu_);
    if (auto it = tasks_.find(task->ref.TaskID); it != tasks_.end() && it->second == task) {
      tasks_.erase(it);
    }
  }
  return snapshot;
}

// ---------------------------------------------------------------------------
// Control

base::Result<taskRuntime::foundTask> taskRuntime::lookupAnyTask(const base::Context& ctx,
                                                                std::string_view task_id,
                                                                const session::SessionRef& ref) {
  if (auto bash = lookupBash(ctx, task_id, ref)) return foundTask{.bash = *bash};
  auto sub = lookupSubagent(ctx, task_id, ref);
  if (!sub) return std::unexpected(sub.error());
  return foundTask{.subagent = *sub};
}

base::Result<task::Snapshot> taskRuntime::Wait(const base::Context& ctx,
                                               const session::SessionRef& ref,
                                               const task::ControlRequest& request) {
  auto found = lookupAnyTask(ctx, request.TaskID, ref);
  if (!found) return std::unexpected(found.error());
  if (found->subagent) {
    if (auto allowed = authorizeSubagentControl(*found->subagent, request.Source, "wait");
        !allowed) {
      return std::unexpected(allowed.error());
    }
    return waitSubagent(ctx, found->subagent, request.Yield);
  }
  return waitBash(ctx, found->bash, request.Yield);
}

base::Result<task::Snapshot> taskRuntime::Write(const base::Context& ctx,
                                                const session::SessionRef& ref,
                                                const task::ControlRequest& request) {
  auto found = lookupAnyTask(ctx, request.TaskID, ref);
  if (!found) return std::unexpected(found.error());
  if (found->subagent) return continueSubagent(ctx, found->subagent, request);
  std::string input = request.Input;
  if (!input.empty()) {
    if (input.back() != '\n' && input.back() != '\r') input += '\n';
    if (auto written = found->bash->session->WriteInput(ctx, input); !written) {
      return std::unexpected(written.error());
    }
  }
  return waitBash(ctx, found->bash, request.Yield);
}

base::Result<task::Snapshot> taskRuntime::Cancel(const base::Context& ctx,
                                                 const session::SessionRef& ref,
                                                 const task::ControlRequest& request) {
  auto found = lookupAnyTask(ctx, request.TaskID, ref);
  if (!found) return std::unexpected(found.error());
  if (found->subagent) {
    if (auto allowed = authorizeSubagentControl(*found->subagent, request.Source, "cancel");
        !allowed) {
      return std::unexpected(allowed.error());
    }
    return cancelSubagent(ctx, found->subagent);
  }
  // The session's Terminate kills the command's whole process group, so
  // nothing the command started outlives it.
  if (auto ended = found->bash->session->Terminate(ctx); !ended) {
    return std::unexpected(ended.error());
  }
  return waitBash(ctx, found->bash, kCancelSettle);
}

std::vector<task::Snapshot> taskRuntime::InterruptRunning(const base::Context& ctx) {
  std::vector<std::shared_ptr<bashTask>> running;
  std::vector<std::shared_ptr<subagentTask>> children;
  {
    std::shared_lock lk(mu_);
    for (const auto& [id, bash] : tasks_) {
      if (bash->fromRecord || !bash->session) continue;
      std::lock_guard task_lk(bash->mu);
      if (!bash->finished) running.push_back(bash);
    }
    for (const auto& [id, sub] : subagents_) {
      std::lock_guard task_lk(sub->mu);
      // Only the children of this program: one rebuilt from another's
      // record is that program's to settle.
      if (sub->runner && sub->running && !sub->stoppedAtExit &&
          (sub->recordOwner.empty() || sub->recordOwner == base::SelfIdentity())) {
        children.push_back(sub);
      }
    }
  }
  std::vector<task::Snapshot> out;
  for (const auto& bash : running) {
    // Its watch may not have stored the end yet.
    if (auto status = bash->session->Status(ctx); status && !status->Running) {
      (void)waitBash(ctx, bash, base::Duration::zero());
      continue;
    }
    {
      // Whichever wait sees the command end from here on stores it interrupted.
      std::lock_guard lk(bash->mu);
      bash->stoppingAtExit = true;
    }
    (void)bash->session->Terminate(ctx);
    // The wait keeps what the command wrote; the state is ours to say.
    (void)waitBash(ctx, bash, kCancelSettle);
    auto status = bash->session->Status(ctx);
    task::Snapshot snapshot;
    task::Entry entry;
    std::uint64_t version = 0;
    {
      std::lock_guard lk(bash->mu);
      bash->state = task::kStateInterrupted;
      bash->running = false;
      bash->finished = true;
      Json result = taskMapObject(bash->result);
      result["task_id"] = bash->ref.TaskID;
      bash->result = std::move(result);
      markStoppedAtExit(bash->result, bash->metadata);
      Json metadata = taskMapObject(bash->metadata);
      metadata["running"] = false;
      bash->metadata = std::move(metadata);
      snapshot = bash->snapshotLocked(status ? *status : sandbox::SessionStatus{});
      snapshot.State = task::kStateInterrupted;
      snapshot.Running = false;
      entry = bash->entrySnapshotLocked(runtime_.now());
      version = ++bash->version;
    }
    (void)persistBash(ctx, *bash, entry, version);
    out.push_back(std::move(snapshot));
  }
  // A child's turn ends with the program, which ends the child: recorded
  // now, as nothing would store its end after.
  for (const auto& sub : children) {
    task::Snapshot snapshot;
    task::Entry entry;
    {
      std::lock_guard lk(sub->mu);
      if (!sub->running) continue;  // its end came meanwhile
      sub->stoppedAtExit = true;
      sub->running = false;
      sub->state = task::kStateInterrupted;
      markStoppedAtExit(sub->result, sub->metadata);
      snapshot = sub->snapshotLocked(runtime_.now());
      entry = sub->entrySnapshotLocked(runtime_.now());
    }
    (void)persistTaskEntry(ctx, entry);
    forgetSubagent(sub);
    (void)updateSubagentParticipant(ctx, sub, "updated");
    out.push_back(std::move(snapshot));
  }
  std::unique_lock lk(mu_);
  for (const auto& bash : running) {
    if (auto it = tasks_.find(bash->ref.TaskID); it != tasks_.end() && it->second == bash) {
      tasks_.erase(it);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Watches

void taskRuntime::watchBash(const std::shared_ptr<bashTask>& task) {
  // Without a store there is nothing to keep: the task stays in memory for
  // the wait that tells its end.
  if (!store_ || !task || task->fromRecord || !task->session) return;
  std::lock_guard lk(watch_mu_);
  if (watch_stopped_) return;
  watchers_.Go([this, task] {
    const base::Context settle = base::WithoutCancel(watch_ctx_);
    for (;;) {
      auto status = task->session->Wait(watch_ctx_, kWatchStep);
      // Stopped: a command that has ended by now is stored all the same.
      if (!status) status = task->session->Status(settle);
      if (!status) return;
      if (!status->Running) {
        // A task that left memory had its end stored by a wait.
        if (registeredBash(task->ref.TaskID) == task) {
          (void)waitBash(settle, task, base::Duration::zero());
        }
        return;
      }
      if (watch_ctx_.Done()) return;
    }
  });
}

void taskRuntime::settleSubagent(const std::shared_ptr<subagentTask>& task) {
  if (!store_ || !task || !task->runner) return;
  std::lock_guard lk(watch_mu_);
  if (watch_stopped_) return;
  watchers_.Go([this, task] {
    (void)waitSubagent(base::WithoutCancel(watch_ctx_), task, base::Duration::zero());
  });
}

void taskRuntime::stopWatching() {
  {
    std::lock_guard lk(watch_mu_);
    watch_stopped_ = true;
  }
  if (stop_watch_) stop_watch_();
  watchers_.Wait();
}

// ---------------------------------------------------------------------------
// Lookups, listing and the store

void taskRuntime::registerSandboxRuntime(const std::shared_ptr<sandbox::Runtime>& sandbox) {
  if (!sandbox) return;
  // Naming the backends may wait for the sandbox's probe, which a turn that
  // runs no command must not do: names are asked for when a stored task
  // needs them.
  std::unique_lock lk(mu_);
  if (std::find(unnamed_.begin(), unnamed_.end(), sandbox) == unnamed_.end()) {
    unnamed_.push_back(sandbox);
  }
}

std::shared_ptr<sandbox::Runtime> taskRuntime::sandboxForBackend(std::string_view backend) {
  std::vector<std::shared_ptr<sandbox::Runtime>> unnamed;
  {
    std::unique_lock lk(mu_);
    unnamed.swap(unnamed_);
  }
  std::vector<std::pair<std::string, std::shared_ptr<sandbox::Runtime>>> named;
  for (const auto& sandbox : unnamed) {
    for (const std::string& name : sandbox->SupportedBackends()) {
      if (!name.empty()) named.emplace_back(name, sandbox);
    }
    const std::string own = sandbox->Describe().Backend;
    named.emplace_back(own.empty() ? std::string(sandbox::kBackendHost) : own, sandbox);
  }
  std::unique_lock lk(mu_);
  // In registration order, so a later runtime replaces an earlier one.
  for (auto& [name, sandbox] : named) backends_[name] = std::move(sandbox);
  auto it = backends_.find(backend);
  return it == backends_.end() ? nullptr : it->second;
}

std::shared_ptr<bashTask> taskRuntime::registeredBash(std::string_view task_id) const {
  std::shared_lock lk(mu_);
  auto it = tasks_.find(base::TrimSpace(task_id));
  return it == tasks_.end() ? nullptr : it->second;
}

base::Result<std::shared_ptr<bashTask>> taskRuntime::lookupBash(const base::Context& ctx,
                                                                std::string_view task_id,
                                                                const session::SessionRef& ref) {
  const std::string id = base::TrimSpace(task_id);
  const std::string session_id = base::TrimSpace(ref.SessionID);
  // Another session's task may hold the same id in memory (every process
  // numbers its tasks afresh); then this session's is found in the store.
  auto held = registeredBash(id);
  if (held && base::TrimSpace(held->sessionRef.SessionID) == session_id) return held;
  if (store_ && !id.empty()) {
    auto entry = store_->GetInSession(ctx, {.SessionID = session_id}, id);
    if (entry && base::TrimSpace(entry->Session.SessionID) == session_id &&
        entry->Kind == task::kKindBash) {
      auto rebuilt = rehydrateBashTask(&*entry);
      if (!rebuilt) return std::unexpected(rebuilt.error());
      // A task answered from its record stays in the store alone; one whose
      // command runs on is followed in memory again.
      if ((*rebuilt)->fromRecord || held) return rebuilt;
      std::shared_ptr<bashTask> kept;
      {
        std::unique_lock lk(mu_);
        auto [it, added] = tasks_.emplace(id, *rebuilt);
        if (!added && base::TrimSpace(it->second->sessionRef.SessionID) != session_id) {
          return rebuilt;
        }
        if (!added) return it->second;
        kept = it->second;
      }
      watchBash(kept);
      return kept;
    }
  }
  return std::unexpected(notFound(task_id));
}

base::Status taskRuntime::persistTaskEntry(const base::Context& ctx,
                                           const std::optional<task::Entry>& entry) {
  if (!store_ || !entry) return base::Ok();
  return store_->Upsert(ctx, entry);
}

base::Status taskRuntime::persistBash(const base::Context& ctx, bashTask& task,
                                      const task::Entry& entry, std::uint64_t version) {
  std::lock_guard lk(task.persistMu);
  // Two waits may reach the store out of order; the older entry is dropped.
  if (version <= task.persisted) return base::Ok();
  if (auto stored = persistTaskEntry(ctx, entry); !stored) return stored;
  task.persisted = version;
  return base::Ok();
}

std::string taskRuntime::newTaskID(const base::Context& ctx, const session::SessionRef& ref) {
  std::uint64_t taken = 0;
  if (store_) {
    // A session whose entries cannot be read takes nothing else either.
    if (auto summary = task::SummarizeSession(*store_, ctx, ref)) taken = summary->LastTaskNumber;
  }
  return runtime_.nextIDPast("task", taken);
}

std::vector<task::Entry> taskRuntime::listSessionEntries(const base::Context& ctx,
                                                         const session::SessionRef& ref) {
  std::vector<task::Entry> out;
  if (store_) {
    auto listed = store_->ListSession(ctx, ref);
    if (listed && !listed->empty()) {
      out.reserve(listed->size());
      for (const task::Entry& entry : *listed) out.push_back(task::CloneEntry(entry));
      return out;
    }
  }
  const std::string session_id = base::TrimSpace(ref.SessionID);
  std::vector<std::string> ids;
  {
    std::shared_lock lk(mu_);
    if (auto it = order_.find(session_id); it != order_.end()) ids = it->second;
  }
  for (const std::string& id : ids) {
    std::shared_lock lk(mu_);
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      out.push_back(it->second->entrySnapshot(runtime_.now()));
    } else if (auto sub = subagents_.find(id); sub != subagents_.end()) {
      out.push_back(sub->second->entrySnapshot(runtime_.now()));
    }
  }
  return out;
}

}  // namespace nuvrel::sdk::runtime::local
