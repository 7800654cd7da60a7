/*
 * Serves stream reads of background tasks, both shell commands and sub-agents, addressed by a
 * session with either a task id or a terminal id. Read resolves the ref first as a shell task,
 * then as a sub-agent, each looked up in the runtime's memory and then in its task store, and
 * turns the output past the caller's cursor into a snapshot of frames. Subscribe and Wait repeat
 * Read on a poll interval until the task stops running; Kill and Release terminate a shell task's
 * sandbox session. The service holds the task runtime weakly, so resolving fails once the runtime
 * is gone.
 */
#include "sdk/runtime/local/task_streams.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/task_results.h"
#include "sdk/runtime/local/task_runtime.h"

namespace nuvrel::sdk::runtime::local {

namespace {

using base::Json;

// How often Wait, and a subscription without an interval, read again.
constexpr base::Duration kStreamPoll = std::chrono::milliseconds(100);

// The shared "not found" error for terminal lookups in memory and in the store.
base::Error terminalNotFound(std::string_view terminal_id) {
  return base::Errorf("sdk/runtime/local: terminal %q not found", terminal_id);
}

// Negative offsets become 0, so a cursor of -5 reads from the start.
stream::Cursor clampCursor(stream::Cursor cursor) {
  cursor.Stdout = std::max<std::int64_t>(cursor.Stdout, 0);
  cursor.Stderr = std::max<std::int64_t>(cursor.Stderr, 0);
  cursor.Events = std::max<std::int64_t>(cursor.Events, 0);
  return cursor;
}

// The bytes of `text` after `offset`; nothing at or beyond its end.
std::string textAfter(const std::string& text, std::int64_t offset) {
  // An offset equal to the size also yields nothing: "abc" at offset 3 is "".
  if (offset >= static_cast<std::int64_t>(text.size())) return {};
  return text.substr(static_cast<std::size_t>(offset));
}

// The last frame a subscription yields: the snapshot's result, cursor and exit code, with Running
// false and Closed true.
stream::Frame closingFrame(const stream::Snapshot& snapshot) {
  return stream::Frame{.Ref = snapshot.Ref,
                       .State = streamClosedState(snapshot),
                       .Result = snapshot.Result,
                       .Cursor = snapshot.Cursor,
                       .Running = false,
                       .Closed = true,
                       .ExitCode = snapshot.ExitCode,
                       .UpdatedAt = snapshot.UpdatedAt};
}

}  // namespace

// A non-blank "state" string in the result wins after trimming; otherwise a nonzero exit code
// means failed, and zero or no exit code means completed. Example: " cancelled " gives
// "cancelled"; no state with exit code 2 gives "failed".
std::string streamClosedState(const stream::Snapshot& snapshot) {
  if (const Json* state = taskMapValue(snapshot.Result, "state");
      state != nullptr && state->is_string()) {
    std::string text = base::TrimSpace(state->get<std::string>());
    if (!text.empty()) return text;
  }
  if (snapshot.ExitCode && *snapshot.ExitCode != 0) return std::string(task::kStateFailed);
  return std::string(task::kStateCompleted);
}

// ---------------------------------------------------------------------------
// Finding a task by its terminal

base::Time taskRuntime::now() const {
  return runtime_.now();
}

// Memory is searched first under a shared lock, matching trimmed session and terminal ids; then
// the store's listing, where the first entry with the terminal is read again in full and
// rehydrated. Without a store, or with no match, the answer is "not found"; store errors are
// returned as they are.
base::Result<std::shared_ptr<bashTask>> taskRuntime::bashByTerminal(const base::Context& ctx,
                                                                    std::string_view session_id,
                                                                    std::string_view terminal_id) {
  {
    std::shared_lock lk(mu_);
    for (const auto& [id, task] : tasks_) {
      if (base::TrimSpace(task->sessionRef.SessionID) == session_id &&
          base::TrimSpace(task->ref.TerminalID) == terminal_id) {
        return task;
      }
    }
  }
  if (!store_) return std::unexpected(terminalNotFound(terminal_id));
  // The listing ref carries only the session id.
  auto listed = store_->ListSession(ctx, {.SessionID = std::string(session_id)});
  if (!listed) return std::unexpected(listed.error());
  for (const task::Entry& entry : *listed) {
    if (base::TrimSpace(entry.Terminal.TerminalID) != terminal_id) continue;
    auto fresh = store_->GetInSession(ctx, {.SessionID = std::string(session_id)},
                                      base::TrimSpace(entry.TaskID));
    if (!fresh) return std::unexpected(fresh.error());
    return rehydrateBashTask(&*fresh);
  }
  return std::unexpected(terminalNotFound(terminal_id));
}

// As bashByTerminal, except that only sub-agent entries are considered and their terminal comes
// from the spec's "terminal_id", or defaults to "subagent-" plus the task id, so "task-4" gives
// "subagent-task-4".
base::Result<std::shared_ptr<subagentTask>> taskRuntime::subagentByTerminal(
    const base::Context& ctx, std::string_view session_id, std::string_view terminal_id) {
  {
    std::shared_lock lk(mu_);
    for (const auto& [id, task] : subagents_) {
      if (base::TrimSpace(task->sessionRef.SessionID) == session_id &&
          base::TrimSpace(task->ref.TerminalID) == terminal_id) {
        return task;
      }
    }
  }
  if (!store_) return std::unexpected(terminalNotFound(terminal_id));
  auto listed = store_->ListSession(ctx, {.SessionID = std::string(session_id)});
  if (!listed) return std::unexpected(listed.error());
  for (const task::Entry& entry : *listed) {
    if (entry.Kind != task::kKindSubagent) continue;
    std::string terminal = base::TrimSpace(taskMapText(entry.Spec, "terminal_id"));
    if (terminal.empty()) terminal = "subagent-" + base::TrimSpace(entry.TaskID);
    if (terminal != terminal_id) continue;
    auto fresh = store_->GetInSession(ctx, {.SessionID = std::string(session_id)},
                                      base::TrimSpace(entry.TaskID));
    if (!fresh) return std::unexpected(fresh.error());
    return rehydrateSubagentTask(&*fresh);
  }
  return std::unexpected(terminalNotFound(terminal_id));
}

// ---------------------------------------------------------------------------
// Resolving a ref

namespace {

// The checks both resolutions make first; the task runtime when they pass.
base::Result<std::shared_ptr<taskRuntime>> resolvable(const std::weak_ptr<taskRuntime>& weak,
                                                      const stream::Ref& ref) {
  // A runtime already destroyed gives "unavailable" rather than a crash.
  auto tasks = weak.lock();
  if (!tasks) {
    return std::unexpected(base::Error::New("sdk/runtime/local: terminal service is unavailable"));
  }
  if (ref.SessionID.empty()) {
    return std::unexpected(base::Error::New("sdk/runtime/local: session_id is required"));
  }
  // A task id or a terminal id is enough; a task id takes precedence in both resolutions.
  if (ref.TaskID.empty() && ref.TerminalID.empty()) {
    return std::unexpected(
        base::Error::New("sdk/runtime/local: task_id or terminal_id is required"));
  }
  return tasks;
}

}  // namespace

base::Result<std::shared_ptr<bashTask>> streamService::resolveTask(const base::Context& ctx,
                                                                   const stream::Ref& ref) {
  auto tasks = resolvable(tasks_, ref);
  if (!tasks) return std::unexpected(tasks.error());
  if (!ref.TaskID.empty()) {
    return (*tasks)->lookupBash(ctx, ref.TaskID, {.SessionID = ref.SessionID});
  }
  return (*tasks)->bashByTerminal(ctx, ref.SessionID, ref.TerminalID);
}

base::Result<std::shared_ptr<subagentTask>> streamService::resolveSubagent(const base::Context& ctx,
                                                                           const stream::Ref& ref) {
  auto tasks = resolvable(tasks_, ref);
  if (!tasks) return std::unexpected(tasks.error());
  if (!ref.TaskID.empty()) {
    return (*tasks)->lookupSubagent(ctx, ref.TaskID, {.SessionID = ref.SessionID});
  }
  return (*tasks)->subagentByTerminal(ctx, ref.SessionID, ref.TerminalID);
}

// ---------------------------------------------------------------------------
// Reading

base::Result<stream::Snapshot> streamService::Read(const base::Context& ctx,
                                                   const stream::ReadRequest& request) {
  // The ref is normalized and the cursor clamped before any lookup.
  const stream::Ref ref = stream::NormalizeRef(request.Ref);
  const stream::Cursor cursor = clampCursor(request.Cursor);
  auto bash = resolveTask(ctx, ref);
  if (bash) {
    auto read = readBash(ctx, **bash, ref, cursor);
    if (!read) return std::unexpected(read.error());
    return stream::CloneSnapshot(*read);
  }
  auto sub = resolveSubagent(ctx, ref);
  // When neither kind resolves, the shell lookup's error is returned, not the sub-agent lookup's.
  if (!sub) return std::unexpected(bash.error());
  auto read = readSubagent(ctx, *sub, ref, cursor);
  if (!read) return std::unexpected(read.error());
  return stream::CloneSnapshot(*read);
}

base::Result<stream::Snapshot> streamService::readBash(const base::Context& ctx, bashTask& task,
                                                       const stream::Ref& ref,
                                                       const stream::Cursor& cursor) {
  // The status is read before the output, which is read from the reader's cursor.
  auto status = task.session->Status(ctx);
  if (!status) return std::unexpected(status.error());
  // The reader's own cursor: the task's cursors belong to the agent's waits.
  auto read = task.session->ReadOutput(ctx, cursor.Stdout, cursor.Stderr);
  if (!read) return std::unexpected(read.error());

  // The next cursor is where this read stopped; running state and times come from the session
  // status.
  stream::Snapshot out{
      .Ref = {.SessionID = ref.SessionID,
              .TaskID = base::TrimSpace(task.ref.TaskID),
              .TerminalID = base::TrimSpace(status->Terminal.TerminalID)},
      .Cursor = {.Stdout = read->NextStdoutOffset, .Stderr = read->NextStderrOffset},
      .Running = status->Running,
      .SupportsInput = status->SupportsInput,
      .StartedAt = status->StartedAt,
      .UpdatedAt = status->UpdatedAt};
  if (task.fromRecord) {
    // A record answers with what it holds: a session status would call a
    // task interrupted before its end "completed" with exit code 0.
    std::lock_guard lk(task.mu);
    out.Result = task.result;
    // Another process runs it still.
    out.Running = task.running;
    // An exit code is reported only if the record holds a numeric exit_code.
    if (const Json* code = taskMapValue(task.result, "exit_code");
        code != nullptr && code->is_number()) {
      out.ExitCode = taskJSONInt(code);
    }
  } else if (!status->Running) {
    out.ExitCode = status->ExitCode;
    // The state the task's record takes (a terminated command is
    // cancelled), whether or not its end is stored yet.
    std::lock_guard lk(task.mu);
    out.Result =
        task.finished ? task.result : base::JSONMap(Json{{"state", bashStateFromStatus(*status)}});
  }
  // Empty text adds no frame; stdout comes before stderr, each frame carrying the snapshot's
  // cursor.
  const auto add = [&](const char* name, std::string text) {
    if (text.empty()) return;
    out.Frames.push_back(stream::Frame{.Ref = out.Ref,
                                       .Stream = name,
                                       .Text = std::move(text),
                                       .Cursor = out.Cursor,
                                       .Running = out.Running,
                                       .UpdatedAt = status->UpdatedAt});
  };
  add("stdout", std::move(read->Stdout));
  add("stderr", std::move(read->Stderr));
  return out;
}

base::Result<stream::Snapshot> streamService::readSubagent(
    const base::Context& ctx, const std::shared_ptr<subagentTask>& task, const stream::Ref& ref,
    const stream::Cursor& cursor) {
  if (!task)
    return std::unexpected(base::Error::New("sdk/runtime/local: subagent task is required"));
  auto tasks = tasks_.lock();
  if (!tasks) {
    return std::unexpected(base::Error::New("sdk/runtime/local: terminal service is unavailable"));
  }
  // With a runner, a zero wait fetches its latest report and folds it into the task under its lock
  // before reading.
  if (task->runner) {
    // An immediate report, shown to this reader only: nothing is stored.
    auto report = task->runner->Wait(ctx, delegation::CloneAnchor(task->anchor), 0);
    if (report) {
      std::lock_guard lk(task->mu);
      task->applyResultLocked(*report);
      task->seedStreamFromResultLocked(*report);
    }
  }
  // The time is taken before locking the task and stamps every frame that lacks one.
  const base::Time at = tasks->now();
  std::lock_guard lk(task->mu);
  // Cursors count the bytes and frames dropped from the front as well.
  std::string out_text =
      textAfter(task->stdoutText, std::max<std::int64_t>(0, cursor.Stdout - task->stdoutDropped));
  std::string err_text =
      textAfter(task->stderrText, std::max<std::int64_t>(0, cursor.Stderr - task->stderrDropped));
  stream::Snapshot out{.Ref = {.SessionID = base::TrimSpace(task->sessionRef.SessionID),
                               .TaskID = base::TrimSpace(task->ref.TaskID),
                               .TerminalID = base::TrimSpace(task->ref.TerminalID)},
                       .Cursor = {.Stdout = task->stdoutCursor,
                                  .Stderr = task->stderrCursor,
                                  .Events = task->eventCursorLocked()},
                       .Running = task->running,
                       .StartedAt = task->createdAt,
                       .UpdatedAt = at};
  if (out.Ref.SessionID.empty()) out.Ref.SessionID = ref.SessionID;
  if (!task->running) {
    out.Result = task->result;
    // A finished sub-agent reports exit code 0 when completed and 1 in any other state.
    out.ExitCode = task->state == task::kStateCompleted ? 0 : 1;
  }
  bool carried_out = false;
  bool carried_err = false;
  // Frames resume at the events cursor minus the frames dropped from the front, clamped to 0.
  for (auto i = static_cast<std::size_t>(
           std::max<std::int64_t>(0, cursor.Events - task->framesDropped));
       i < task->streamFrames.size(); ++i) {
    stream::Frame frame = stream::CloneFrame(task->streamFrames[i]);
    const std::string own_terminal = frame.Ref.TerminalID;
    frame.Ref = out.Ref;
    // A frame keeps its own terminal id when it has one, otherwise it takes the snapshot's.
    if (!own_terminal.empty()) frame.Ref.TerminalID = own_terminal;
    frame.Cursor = out.Cursor;
    if (frame.UpdatedAt.IsZero()) frame.UpdatedAt = at;
    // Records which streams already carried text in frames, so the accumulated text below is not
    // repeated.
    if (!frame.Text.empty()) {
      (base::ToLower(base::TrimSpace(frame.Stream)) == "stderr" ? carried_err : carried_out) = true;
    }
    out.Frames.push_back(std::move(frame));
  }
  // Text that came in frames is in the accumulated output too: it is not
  // shown a second time.
  const auto add = [&](const char* name, std::string text, bool carried) {
    if (text.empty() || carried) return;
    out.Frames.push_back(stream::Frame{.Ref = out.Ref,
                                       .Stream = name,
                                       .Text = std::move(text),
                                       .Cursor = out.Cursor,
                                       .Running = task->running,
                                       .UpdatedAt = at});
  };
  add("stdout", std::move(out_text), carried_out);
  add("stderr", std::move(err_text), carried_err);
  return out;
}

// ---------------------------------------------------------------------------
// Following, waiting and control

base::Seq2<stream::Frame, base::Error> streamService::Subscribe(
    const base::Context& ctx, const stream::SubscribeRequest& request) {
  // A zero or negative interval falls back to kStreamPoll.
  base::Duration poll = request.PollInterval;
  if (poll <= base::Duration::zero()) poll = kStreamPoll;
  // The sequence copies ctx, ref and cursor but captures this, so the service must outlive every
  // iteration.
  return [this, ctx, ref = request.Ref, start = clampCursor(request.Cursor),
          poll](const base::Yield2<stream::Frame, base::Error>& yield) {
    stream::Cursor cursor = start;
    for (;;) {
      auto snapshot = Read(ctx, {.Ref = ref, .Cursor = cursor});
      if (!snapshot) {
        // A failed read is yielded once as an error and ends the sequence.
        yield(stream::Frame{}, snapshot.error());
        return;
      }
      for (const stream::Frame& frame : snapshot->Frames) {
        // The consumer stops the sequence by returning false.
        if (!yield(stream::CloneFrame(frame), base::Error{})) return;
      }
      // Once the task stops, all its remaining frames are yielded and then one closing frame ends
      // the sequence.
      if (!snapshot->Running) {
        yield(closingFrame(*snapshot), base::Error{});
        return;
      }
      cursor = snapshot->Cursor;
      // A failed sleep, such as when ctx ends, is yielded as an error and stops the sequence.
      if (auto slept = base::Sleep(ctx, poll); !slept) {
        yield(stream::Frame{}, slept.error());
        return;
      }
    }
  };
}

// Reads with a default cursor on every pass and returns the first snapshot that is not running;
// only ctx bounds the wait.
base::Result<stream::Snapshot> streamService::Wait(const base::Context& ctx,
                                                   const stream::Ref& ref) {
  for (;;) {
    auto snapshot = Read(ctx, {.Ref = ref});
    if (!snapshot) return std::unexpected(snapshot.error());
    if (!snapshot->Running) return snapshot;
    if (auto slept = base::Sleep(ctx, kStreamPoll); !slept) {
      return std::unexpected(slept.error());
    }
  }
}

// Only shell tasks resolve here, so a sub-agent ref gets the shell lookup's error.
base::Status streamService::Kill(const base::Context& ctx, const stream::Ref& ref) {
  auto task = resolveTask(ctx, stream::NormalizeRef(ref));
  if (!task) return std::unexpected(task.error());
  return (*task)->session->Terminate(ctx);
}

// A session that has already stopped is left alone and counts as released.
base::Status streamService::Release(const base::Context& ctx, const stream::Ref& ref) {
  auto task = resolveTask(ctx, stream::NormalizeRef(ref));
  if (!task) return std::unexpected(task.error());
  auto status = (*task)->session->Status(ctx);
  if (!status) return std::unexpected(status.error());
  if (!status->Running) return base::Ok();
  return (*task)->session->Terminate(ctx);
}

}  // namespace nuvrel::sdk::runtime::local
