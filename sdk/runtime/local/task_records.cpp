// The records of tasks: snapshots and stored entries of shell and sub-agent
// tasks, the session that answers from a stored record, and the rebuilding
// of a shell task from its record.

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/proc/identity.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/runtime/local/task_results.h"
#include "sdk/runtime/local/task_runtime.h"

namespace nuvrel::sdk::runtime::local {

namespace {

using base::Json;

// The bytes of `text` from `offset` (clamped into the text) on.
std::string tailFrom(const std::string& text, std::int64_t offset) {
  // Clamps the offset into [0, size]: a negative offset returns the whole text, and for "abc" an
  // offset of 5 clamps to 3 and returns "".
  const auto size = static_cast<std::int64_t>(text.size());
  return text.substr(static_cast<std::size_t>(std::clamp<std::int64_t>(offset, 0, size)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Shell and sub-agent records

task::Snapshot bashTask::snapshotLocked(const sandbox::SessionStatus& status) const {
  // The caller must hold mu. Task fields are merged with the live sandbox status, so input
  // support, the update time and the terminal come from the session, not from the task.
  task::Snapshot out{.Ref = ref,
                     .Kind = task::kKindBash,
                     .Title = title,
                     .State = state,
                     .Running = running,
                     .SupportsInput = status.SupportsInput,
                     .SupportsCancel = true,
                     .CreatedAt = createdAt,
                     .UpdatedAt = status.UpdatedAt,
                     .StdoutCursor = stdoutCursor,
                     .StderrCursor = stderrCursor,
                     .Result = result,
                     .Metadata = metadata,
                     .Terminal = status.Terminal};
  return task::CloneSnapshot(out);
}

// The caller must hold mu. The spec keeps command and workdir, which rehydrateBashTask reads back.
// Owner records this process, so a later rebuild can tell whether another process runs the
// command, and the terminal is empty when there is no session.
task::Entry bashTask::entrySnapshotLocked(base::Time at) const {
  Json spec = Json::object();
  spec["command"] = command;
  spec["workdir"] = workdir;
  spec["session_id"] = ref.SessionID;
  return task::Entry{.TaskID = ref.TaskID,
                     .Kind = task::kKindBash,
                     .Session = sessionRef,
                     .Title = title,
                     .State = state,
                     .Running = running,
                     .SupportsInput = true,
                     .SupportsCancel = true,
                     .CreatedAt = createdAt,
                     .UpdatedAt = at,
                     .HeartbeatAt = at,
                     .StdoutCursor = stdoutCursor,
                     .StderrCursor = stderrCursor,
                     .Spec = std::move(spec),
                     .Result = result,
                     .Metadata = metadata,
                     .Terminal = session ? session->Terminal() : sandbox::TerminalRef{},
                     .Owner = base::SelfIdentity()};
}

// Takes mu; callers that already hold it use entrySnapshotLocked instead.
task::Entry bashTask::entrySnapshot(base::Time at) {
  std::lock_guard lk(mu);
  return entrySnapshotLocked(at);
}

// The id is trimmed and the turn number is raised to at least 1: (" task-5 ", 0) gives "task-5:1",
// and an empty id gives "turn-1".
std::string subagentTurnID(std::string_view task_id, std::int64_t seq) {
  const std::int64_t n = std::max<std::int64_t>(seq, 1);
  const std::string id = base::TrimSpace(task_id);
  if (id.empty()) return base::Sprintf("turn-%d", n);
  return base::Sprintf("%s:%d", id, n);
}

// The spec keeps the handle, the child's session and agent ids, and the turn number, which
// rebuilding and handle lookups read back. Input is offered only when the child is stopped and
// completed, the one case in which a follow-up is accepted.
task::Entry subagentTask::entrySnapshotLocked(base::Time at) const {
  Json spec = Json::object();
  spec["agent"] = agent;
  spec["prompt"] = prompt;
  spec["session_id"] = anchor.SessionID;
  spec["agent_id"] = anchor.AgentID;
  spec["handle"] = handle;
  spec["terminal_id"] = ref.TerminalID;
  spec["turn_seq"] = turnSeq;
  spec["turn_id"] = subagentTurnID(ref.TaskID, turnSeq);
  return task::Entry{.TaskID = ref.TaskID,
                     .Kind = task::kKindSubagent,
                     .Session = sessionRef,
                     .Title = title,
                     .State = state,
                     .Running = running,
                     .SupportsInput = !running && state == task::kStateCompleted,
                     .SupportsCancel = true,
                     .CreatedAt = createdAt,
                     .UpdatedAt = at,
                     .HeartbeatAt = at,
                     .Spec = std::move(spec),
                     .Result = result,
                     .Metadata = metadata,
                     .Owner = base::SelfIdentity()};
}

task::Entry subagentTask::entrySnapshot(base::Time at) {
  std::lock_guard lk(mu);
  return entrySnapshotLocked(at);
}

void taskToolObserver::ObserveTaskSnapshot(const base::Context& /*ctx*/,
                                           const task::Snapshot& snapshot) {
  // With no observer on the call, the snapshot is not reported.
  if (!call_.Observer) return;
  call_.Observer->ObserveToolResult(taskSnapshotToolResult(definition_, call_, snapshot));
}

// ---------------------------------------------------------------------------
// A session answered from a stored record

completedTaskSession::completedTaskSession(std::optional<task::Entry> entry)
    : entry_(task::CloneEntry(entry)) {}

sandbox::SessionRef completedTaskSession::Ref() {
  // An empty entry gives an empty reference. Otherwise the backend and session id are taken from
  // the stored terminal.
  if (!entry_) return {};
  const sandbox::TerminalRef terminal = sandbox::CloneTerminalRef(entry_->Terminal);
  return {.Backend = terminal.Backend, .SessionID = terminal.SessionID};
}

sandbox::TerminalRef completedTaskSession::Terminal() {
  if (!entry_) return {};
  return sandbox::CloneTerminalRef(entry_->Terminal);
}

base::Status completedTaskSession::WriteInput(const base::Context& /*ctx*/,
                                              std::string_view /*data*/) {
  // A stored record never takes input, so every write fails.
  return std::unexpected(base::Error::New("sdk/runtime/local: task is not running"));
}

base::Result<sandbox::OutputRead> completedTaskSession::ReadOutput(const base::Context& /*ctx*/,
                                                                   std::int64_t stdout_offset,
                                                                   std::int64_t stderr_offset) {
  // Serves the stored stdout and stderr from the given offsets. The next offsets are always the
  // full lengths: stored "hello" read from 2 returns "llo" with next offset 5, and reading from 5
  // returns "".
  if (!entry_) return sandbox::OutputRead{};
  const std::string out = taskMapText(entry_->Result, "stdout");
  const std::string err = taskMapText(entry_->Result, "stderr");
  return sandbox::OutputRead{.Stdout = tailFrom(out, stdout_offset),
                             .Stderr = tailFrom(err, stderr_offset),
                             .NextStdoutOffset = static_cast<std::int64_t>(out.size()),
                             .NextStderrOffset = static_cast<std::int64_t>(err.size())};
}

base::Result<sandbox::SessionStatus> completedTaskSession::Status(const base::Context& /*ctx*/) {
  if (!entry_) return sandbox::SessionStatus{};
  sandbox::SessionStatus status;
  // Fills the SessionRef part of the status from Ref(); the exit code is read from the result's
  // "exit_code".
  static_cast<sandbox::SessionRef&>(status) = Ref();
  status.Terminal = Terminal();
  status.ExitCode = taskJSONInt(taskMapValue(entry_->Result, "exit_code"));
  status.StartedAt = entry_->CreatedAt;
  status.UpdatedAt = entry_->UpdatedAt;
  return status;
}

base::Result<sandbox::SessionStatus> completedTaskSession::Wait(const base::Context& ctx,
                                                                base::Duration /*timeout*/) {
  // Returns at once, ignoring the timeout, because a stored record has no more progress to wait
  // for.
  return Status(ctx);
}

sandbox::CommandOutcome completedTaskSession::Result(const base::Context& /*ctx*/) {
  if (!entry_) return {};
  // The outcome is rebuilt from the stored result, on the host route, with the trimmed stored
  // backend.
  return {.Result = {.Stdout = taskMapText(entry_->Result, "stdout"),
                     .Stderr = taskMapText(entry_->Result, "stderr"),
                     .ExitCode = taskJSONInt(taskMapValue(entry_->Result, "exit_code")),
                     .Route = sandbox::kRouteHost,
                     .Backend = base::TrimSpace(entry_->Terminal.Backend)}};
}

base::Status completedTaskSession::Terminate(const base::Context& /*ctx*/) {
  // Nothing runs, so terminating succeeds without doing anything.
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Rebuilding a shell task

base::Result<std::shared_ptr<bashTask>> taskRuntime::rehydrateBashTask(const task::Entry* entry) {
  // A null entry is rejected with an error.
  if (entry == nullptr) {
    return std::unexpected(base::Error::New("sdk/runtime/local: task entry is required"));
  }
  auto out = std::make_shared<bashTask>();
  // The session and terminal ids come from the entry's terminal, and all ids are trimmed.
  out->ref = task::Ref{.TaskID = base::TrimSpace(entry->TaskID),
                       .SessionID = base::TrimSpace(entry->Terminal.SessionID),
                       .TerminalID = base::TrimSpace(entry->Terminal.TerminalID)};
  out->sessionRef = session::NormalizeSessionRef(entry->Session);
  out->command = base::TrimSpace(taskMapText(entry->Spec, "command"));
  out->workdir = base::TrimSpace(taskMapText(entry->Spec, "workdir"));
  out->title = base::TrimSpace(entry->Title);
  out->createdAt = entry->CreatedAt;
  out->state = entry->State;
  out->running = entry->Running;
  out->stdoutCursor = entry->StdoutCursor;
  out->stderrCursor = entry->StderrCursor;
  out->result = entry->Result;
  out->metadata = entry->Metadata;

  // Replaces the live session with one answered from the stored entry, and marks the task as
  // rebuilt from its record.
  const auto fromRecord = [&] {
    out->session = std::make_shared<completedTaskSession>(*entry);
    out->fromRecord = true;
  };
  // Another process runs it: its record says all this one can know.
  if (!entry->Running || runsElsewhere(entry->Owner)) {
    fromRecord();
    return out;
  }
  std::string backend = base::TrimSpace(entry->Terminal.Backend);
  // A stored terminal without a backend is reopened on the host backend.
  if (backend.empty()) backend = sandbox::kBackendHost;
  if (auto sandbox = sandboxForBackend(backend)) {
    auto reopened = sandbox->OpenSessionRef(
        {.Backend = backend, .SessionID = base::TrimSpace(entry->Terminal.SessionID)});
    // The reopen must both succeed and return a non-null session; otherwise the task falls through
    // to being marked interrupted.
    if (reopened && *reopened) {
      out->session = std::move(*reopened);
      return out;
    }
  }
  // Its command ran in a sandbox that no longer knows it: it will not end
  // or say more, so it is shown as interrupted.
  fromRecord();
  out->running = false;
  out->state = task::kStateInterrupted;
  // Starts from the stored result as an object and overwrites state, error and result with the
  // interrupted text, keeping any other stored keys such as stdout.
  Json result = taskMapObject(out->result);
  result["state"] = task::kStateInterrupted;
  result["error"] = kTaskInterruptedText;
  result["result"] = kTaskInterruptedText;
  out->result = std::move(result);
  return out;
}

}  // namespace nuvrel::sdk::runtime::local
