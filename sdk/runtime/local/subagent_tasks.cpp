// Sub-agent tasks: a delegated child run through the sub-agent runner,
// started, waited on, continued and cancelled as a task, fed by the frames
// the runner publishes, stored whole on every change and rebuilt from its
// record when it has left memory.

#include <algorithm>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/task_results.h"
#include "sdk/runtime/local/task_runtime.h"
#include "sdk/session/protocol.h"

namespace nuvrel::sdk::runtime::local {

namespace {

using base::Json;
using base::TrimSpace;

// How long a cancel waits for the runner's report of the ended child.
constexpr std::int64_t kCancelSettleMS = 10;

// Converts to whole milliseconds by truncation, and clamps negative durations to zero. For
// example, 1.9 ms gives 1 and -5 ms gives 0. The result feeds the runner's yield and timeout
// arguments.
std::int64_t wholeMillis(base::Duration d) {
  return std::max<std::int64_t>(0,
                                std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Reports whether the kept frames already show an answer. A frame counts if it has any non-blank
// plain text, or if it is an assistant event with non-blank message text or non-blank event text.
// seedStreamFromResultLocked uses this so that it does not write the final answer a second time.
bool framesContainAssistantText(const std::vector<stream::Frame>& frames) {
  for (const stream::Frame& frame : frames) {
    if (!TrimSpace(frame.Text).empty()) return true;
    // Events of other types are skipped, even when they carry text.
    if (!frame.Event || frame.Event->Type != session::kEventTypeAssistant) continue;
    const session::Event& event = *frame.Event;
    if (event.Message && !TrimSpace(event.Message->TextContent()).empty()) return true;
    // An event without protocol data has an empty update type, so its text counts as answer text.
    const std::string update = event.Protocol ? event.Protocol->UpdateType : "";
    // Thought chunks are excluded: a child that has only thought has not shown an answer yet.
    if (!TrimSpace(event.Text).empty() && update != session::kUpdateAgentThoughtChunk) {
      return true;
    }
  }
  return false;
}

// The trimmed text under `key` of a stored map, normalised as a handle.
std::string storedHandle(const base::JSONMap& map, std::string_view key) {
  // Both sides of every handle comparison in this file go through normalizeSubagentHandle, so
  // stored and requested spellings compare equal.
  return normalizeSubagentHandle(taskMapText(map, key));
}

// A state a child's turn ends in.
bool subagentStateIsFinal(std::string_view state) {
  // Running and waiting-for-approval are not final, so a turn in either state is still open.
  return state == task::kStateCompleted || state == task::kStateFailed ||
         state == task::kStateCancelled || state == task::kStateInterrupted;
}

// Hands frames to the task runtime without owning it: a runner keeps its
// children's sinks, and the runtime keeps the runner.
class weakSink final : public stream::Sink {
 public:
  explicit weakSink(std::weak_ptr<taskRuntime> tasks) : tasks_(std::move(tasks)) {}
  // Once the runtime is gone the lock yields null, and the frame is dropped silently.
  void PublishStream(const base::Context& ctx, const stream::Frame& frame) override {
    if (auto tasks = tasks_.lock()) tasks->PublishStream(ctx, frame);
  }

 private:
  const std::weak_ptr<taskRuntime> tasks_;
};

}  // namespace

// Maps any string that is not one of the five known states to running, including the empty string.
// For example, "queued" becomes running and "failed" stays failed. Matching is exact, so the order
// of the list does not matter.
task::State normalizeSubagentState(std::string_view state) {
  for (const char* known : {task::kStateFailed, task::kStateCancelled, task::kStateCompleted,
                            task::kStateInterrupted, task::kStateWaitingApproval}) {
    if (state == known) return known;
  }
  return task::kStateRunning;
}

bool subagentTurnEnded(const stream::Frame& frame) {
  // An end marker is a bare frame: no text, no event, not running, and a final state. A frame that
  // carries text together with a final state is applied as output instead.
  return frame.Text.empty() && !frame.Event && !frame.Running && subagentStateIsFinal(frame.State);
}

// Blank input, or "self" in any case, resolves to "self"; any other name is returned trimmed. For
// example, " SELF " gives "self" and " reviewer " gives "reviewer".
std::string resolveSpawnAgent(std::string_view agent) {
  const std::string name = TrimSpace(agent);
  if (name.empty() || base::EqualFold(name, "self")) return "self";
  return name;
}

std::int64_t taskTurnSeqFromSpec(const base::JSONMap& spec) {
  return task::TurnSeqOf(spec);
}

// ---------------------------------------------------------------------------
// The record

task::Snapshot subagentTask::snapshotLocked(base::Time at) const {
  // Called with the task's mutex held, as every caller here does. The turn id and turn_seq are
  // stamped only into the copies placed in the snapshot, and the stored result and metadata maps
  // stay unchanged. SupportsInput is true only for an idle, completed task, which matches the
  // checks in continueSubagent.
  const std::string turn = subagentTurnID(ref.TaskID, turnSeq);
  Json res = taskMapObject(result);
  res["turn_id"] = turn;
  res["turn_seq"] = turnSeq;
  Json meta = taskMapObject(metadata);
  meta["turn_id"] = turn;
  meta["turn_seq"] = turnSeq;
  task::Snapshot out{.Ref = ref,
                     .Kind = task::kKindSubagent,
                     .Title = title,
                     .State = state,
                     .Running = running,
                     .SupportsInput = !running && state == task::kStateCompleted,
                     .SupportsCancel = true,
                     .CreatedAt = createdAt,
                     .UpdatedAt = at,
                     .StdoutCursor = stdoutCursor,
                     .StderrCursor = stderrCursor,
                     .EventCursor = eventCursorLocked(),
                     .Result = std::move(res),
                     .Metadata = std::move(meta)};
  return task::CloneSnapshot(out);
}

// Rewrites the identity fields of metadata and result from the task on every call. Keys it does
// not touch, such as source and interaction set at start, are kept. The state is normalised, and
// running is true only when the report says exactly running.
void subagentTask::applyResultLocked(const delegation::Result& report) {
  state = normalizeSubagentState(report.State);
  running = report.State == task::kStateRunning;
  const std::string mention = subagentMention(handle);

  Json meta = taskMapObject(metadata);
  meta["task_id"] = handle;
  meta["internal_task_id"] = ref.TaskID;
  meta["task_kind"] = task::kKindSubagent;
  meta["agent"] = agent;
  meta["agent_id"] = anchor.AgentID;
  meta["handle"] = handle;
  meta["mention"] = mention;
  meta["prompt"] = prompt;
  meta["session_id"] = anchor.SessionID;
  meta["terminal_id"] = ref.TerminalID;
  meta["state"] = state;
  metadata = std::move(meta);

  Json res = taskMapObject(result);
  const std::string preview = compactBlock(report.OutputPreview, kSubagentResultBytes);
  // The model reads the answer: a long one is cut as a command's output is.
  const std::string text = compactBlock(report.Result, kSubagentResultBytes);
  // An empty preview removes the old one, so a stale preview from earlier output does not linger.
  if (preview.empty()) {
    res.erase("output_preview");
  } else {
    res["output_preview"] = preview;
  }
  // The report's result is used when it has one. Otherwise the key is removed while the child runs
  // or when there is no preview. A finished child with an empty result and a preview of "done"
  // gets "done" as its result.
  if (!text.empty()) {
    res["result"] = text;
  } else if (running || preview.empty()) {
    res.erase("result");
  } else {
    res["result"] = preview;
  }
  res["task_id"] = handle;
  res["handle"] = handle;
  res["mention"] = mention;
  res["agent"] = agent;
  res["state"] = state;
  // Cancellation is offered in the result only while the child is running, although the snapshot
  // always sets SupportsCancel.
  res["supports_cancel"] = running;
  result = std::move(res);
}

// Seeds stdout from the report only when both kept streams are blank. With a result, it seeds only
// if no kept frame already showed assistant text. Without a result, it seeds the preview only when
// no frames were kept at all. A stream read then still shows the answer when the runner streamed
// nothing.
void subagentTask::seedStreamFromResultLocked(const delegation::Result& report) {
  // Asked on every stream read: the accumulated text is not copied.
  if (!base::IsBlank(stdoutText) || !base::IsBlank(stderrText)) return;
  std::string text = TrimSpace(report.Result);
  if (!text.empty()) {
    if (framesContainAssistantText(streamFrames)) return;
  } else {
    if (!streamFrames.empty()) return;
    text = TrimSpace(report.OutputPreview);
  }
  if (!text.empty()) appendStreamLocked("stdout", text);
}

void subagentTask::appendStreamLocked(std::string_view stream, std::string_view text) {
  // The stream name is trimmed and compared case-insensitively. Every name other than "stderr"
  // goes to stdout.
  const bool err = base::ToLower(TrimSpace(stream)) == "stderr";
  std::string& kept = err ? stderrText : stdoutText;
  std::int64_t& dropped = err ? stderrDropped : stdoutDropped;
  kept += text;
  // The buffer grows to twice the bound before it is cut back to the bound from the front, so
  // trimming happens once per bound's worth of text. If kSubagentKeptBytes were 100, reaching 201
  // bytes would cut 101, leave 100 and add 101 to the dropped count.
  if (kept.size() > 2 * kSubagentKeptBytes) {
    const std::size_t cut = kept.size() - kSubagentKeptBytes;
    kept.erase(0, cut);
    dropped += static_cast<std::int64_t>(cut);
  }
  (err ? stderrCursor : stdoutCursor) = dropped + static_cast<std::int64_t>(kept.size());
}

// Resets both text streams, their cursors and dropped counts, and the kept frames. Cursors of a
// new turn therefore start again at zero.
void subagentTask::clearStreamLocked() {
  stdoutText.clear();
  stderrText.clear();
  stdoutCursor = stderrCursor = stdoutDropped = stderrDropped = 0;
  streamFrames.clear();
  framesDropped = 0;
  frameBytes = 0;
}

namespace {

// What a kept frame weighs: its text and its event's texts and payloads.
std::size_t frameWeight(const stream::Frame& frame) {
  // Approximates a frame's size. JSON payloads are counted by the length of their serialised dump,
  // so weighing serialises them, both when a frame is kept and again when it is dropped.
  std::size_t weight = frame.Text.size();
  if (const auto& event = frame.Event) {
    weight += event->Text.size();
    if (event->Message) weight += event->Message->TextContent().size();
    if (const auto& protocol = event->Protocol) {
      if (const auto& update = protocol->Update) {
        for (const base::JSONMap* raw : {&update->Content, &update->RawInput, &update->RawOutput}) {
          if (!raw->IsAbsent()) weight += raw->Get().dump().size();
        }
      }
    }
  }
  return weight;
}

// Frames use the same doubling as text. The frame list may reach twice the frame bound or twice
// the byte bound, and is then trimmed until it is within both. If the frame bound were 4, the
// ninth frame would make 9 frames, more than 8, so 5 would be dropped and 4 left.
void keepFrameLocked(subagentTask& task, stream::Frame frame) {
  task.frameBytes += frameWeight(frame);
  task.streamFrames.push_back(std::move(frame));
  if (task.streamFrames.size() <= 2 * kSubagentKeptFrames &&
      task.frameBytes <= 2 * kSubagentKeptFrameBytes) {
    return;
  }
  // Down to the bounds at once, so the copying is paid once per bound's
  // worth of frames.
  std::size_t drop = 0;
  std::size_t bytes = task.frameBytes;
  // The newest frame is always kept, even if it alone exceeds the byte bound.
  while (drop + 1 < task.streamFrames.size() &&
         (task.streamFrames.size() - drop > kSubagentKeptFrames ||
          bytes > kSubagentKeptFrameBytes)) {
    bytes -= frameWeight(task.streamFrames[drop]);
    ++drop;
  }
  task.streamFrames.erase(task.streamFrames.begin(),
                          task.streamFrames.begin() + static_cast<std::ptrdiff_t>(drop));
  task.frameBytes = bytes;
  task.framesDropped += static_cast<std::int64_t>(drop);
}

// Frames with an event or text are kept as copies. Empty ref fields are filled from the task: the
// task id, the parent session id, and the current turn id as the terminal id. A missing event
// scope turn id is filled the same way, so each kept frame names its task and turn.
void applyFrameLocked(subagentTask& task, const stream::Frame& frame) {
  if (frame.Event || !frame.Text.empty()) {
    const std::string turn = subagentTurnID(task.ref.TaskID, task.turnSeq);
    stream::Frame copy = stream::CloneFrame(frame);
    if (copy.Ref.TaskID.empty()) copy.Ref.TaskID = task.ref.TaskID;
    if (copy.Ref.SessionID.empty()) copy.Ref.SessionID = TrimSpace(task.sessionRef.SessionID);
    if (copy.Ref.TerminalID.empty()) copy.Ref.TerminalID = turn;
    if (copy.Event) {
      if (!copy.Event->Scope) copy.Event->Scope = session::EventScope{};
      if (TrimSpace(copy.Event->Scope->TurnID).empty()) copy.Event->Scope->TurnID = turn;
    }
    keepFrameLocked(task, std::move(copy));
  }
  // Text frames also extend the text streams and rebuild output_preview from both of them. The
  // frame's running flag is applied as given, even when it is false.
  if (!frame.Text.empty()) {
    task.appendStreamLocked(frame.Stream, frame.Text);
    Json res = taskMapObject(task.result);
    res["output_preview"] = compactFinalOutput(task.stdoutText, task.stderrText);
    task.result = std::move(res);
    if (!frame.State.empty()) task.state = normalizeSubagentState(frame.State);
    task.running = frame.Running;
    return;
  }
  // A frame with a state sets state and running together. A frame without a state can only set
  // running to true, never clear it.
  if (!frame.State.empty()) {
    task.state = normalizeSubagentState(frame.State);
    task.running = frame.Running;
  } else if (frame.Running) {
    task.running = true;
  }
}

}  // namespace

void subagentTask::applyStreamFrames(const std::vector<stream::Frame>& frames) {
  // The task mutex is taken once for the whole batch, and the frames are applied in order.
  std::lock_guard lk(mu);
  for (const stream::Frame& frame : frames) applyFrameLocked(*this, frame);
}

// ---------------------------------------------------------------------------
// Starting and the sink

session::Session taskRuntime::sessionWithLiveHandles(const session::Session& session,
                                                     const session::SessionRef& ref) const {
  // The caller's header was read when its turn began; the tasks started
  // since then hold handles it does not list yet.
  session::Session out = session;
  // Adds a subagent participant, labelled with its mention, for every in-memory task whose parent
  // session matches. Handle allocation then sees handles that are already in use.
  const std::string session_id = TrimSpace(ref.SessionID);
  std::shared_lock lk(mu_);
  for (const auto& [id, sub] : subagents_) {
    if (TrimSpace(sub->sessionRef.SessionID) == session_id) {
      out.Participants.push_back({.Kind = "subagent", .Label = subagentMention(sub->handle)});
    }
  }
  return out;
}

base::Result<task::Snapshot> taskRuntime::StartSubagent(
    const base::Context& ctx, const session::Session& agent_session, const session::SessionRef& ref,
    const std::shared_ptr<subagent::Runner>& runner, const task::SubagentStartRequest& request) {
  // Without a runner nothing is spawned and no task id is kept.
  if (!runner) {
    return std::unexpected(base::Error::New("sdk/runtime/local: subagent runner is required"));
  }
  // The id is made before spawning, because frames the child publishes during Spawn are queued in
  // pending_ under this id.
  const std::string task_id = newTaskID(ctx, ref);
  // The default mode is normalised like every other mode: taken raw, a
  // default such as "full_access" would let the runner approve the child's
  // requests on its own.
  std::string mode = TrimSpace(request.Mode);
  if (mode.empty()) mode = normalizePolicyMode(runtime_.DefaultPolicyMode());
  const std::string prompt = subagentPromptWithContext(request.ContextPrelude, request.Prompt);
  const session::SessionRef session_ref = session::NormalizeSessionRef(ref);

  subagent::SpawnContext spawn{.SessionRef = session_ref,
                               .Session = session::CloneSession(agent_session),
                               .CWD = TrimSpace(agent_session.CWD),
                               .TaskID = task_id,
                               .Mode = mode,
                               .ApprovalRequester = request.Approval,
                               .Streams = std::make_shared<weakSink>(weak_from_this())};
  // Spawn runs without any runtime lock held, so PublishStream can queue the child's early frames
  // meanwhile.
  auto spawned = runner->Spawn(ctx, spawn, {.Agent = TrimSpace(request.Agent), .Prompt = prompt});
  if (!spawned) {
    // Frames the child sent before failing would never be claimed.
    std::unique_lock lk(mu_);
    pending_.erase(task_id);
    return std::unexpected(spawned.error());
  }
  const auto& [anchor, report] = *spawned;

  auto sub = std::make_shared<subagentTask>();
  sub->createdAt = runtime_.now();
  sub->anchor = delegation::CloneAnchor(anchor);
  // The anchor's task id is overwritten, so Wait, Continue and Cancel address the child by the id
  // this runtime registers.
  sub->anchor.TaskID = task_id;
  sub->ref = task::Ref{
      .TaskID = task_id, .SessionID = sub->anchor.SessionID, .TerminalID = "subagent-" + task_id};
  sub->sessionRef = session_ref;
  sub->runner = runner;
  sub->agent = sub->anchor.Agent;
  sub->handle = allocateSubagentHandle(sessionWithLiveHandles(agent_session, session_ref));
  sub->title = "SPAWN " + sub->agent;
  const std::string source = TrimSpace(request.Source);
  {
    std::lock_guard lk(sub->mu);
    sub->prompt = TrimSpace(request.Prompt);
    // The first turn is number 1. While starting is set, PublishStream defers an end marker
    // instead of settling a task that is still being set up.
    sub->turnSeq = 1;
    sub->starting = true;
    sub->metadata = Json{{"source", source.empty() ? "agent_spawn" : source},
                         {"interaction", subagentInteraction(request.ParentTool, source)}};
    sub->applyResultLocked(report);
    sub->seedStreamFromResultLocked(report);
  }
  // The child's turn may have ended already, told by a queued frame.
  bool ended = false;
  {
    // Frames queued while the child started are applied before the task is
    // visible to PublishStream, so they keep their order ahead of new ones.
    std::unique_lock lk(mu_);
    subagents_[task_id] = sub;
    // order_ records, per parent session, the order in which tasks were started.
    order_[TrimSpace(session_ref.SessionID)].push_back(task_id);
    if (auto it = pending_.find(task_id); it != pending_.end()) {
      std::lock_guard task_lk(sub->mu);
      for (const stream::Frame& frame : it->second) {
        // End markers in the queue are only noted; settling waits until setup below has finished.
        if (subagentTurnEnded(frame)) {
          ended = true;
        } else {
          applyFrameLocked(*sub, frame);
        }
      }
      pending_.erase(it);
    }
  }

  // The child runs on whatever fails below; the model must still learn its
  // id to wait on or cancel it, so failures are reported in the result.
  base::Error failure;
  if (auto stored = persistTaskEntry(ctx, sub->entrySnapshot(runtime_.now())); !stored) {
    failure = stored.error();
  }
  // The side effects run in order and stop at the first failure; later ones are skipped.
  if (!failure) {
    if (auto hooked = attachSubagentParticipant(ctx, sub, request.ParentCall, agent_session);
        !hooked) {
      failure = hooked.error();
    } else if (auto user = appendSideSubagentUserEvent(ctx, sub, TrimSpace(request.Prompt));
               !user) {
      failure = user.error();
    } else if (auto final_event = appendSideSubagentFinalEvent(ctx, sub); !final_event) {
      failure = final_event.error();
    }
  }
  task::Snapshot snapshot;
  {
    std::lock_guard lk(sub->mu);
    snapshot = sub->snapshotLocked(runtime_.now());
    // Clearing starting and reading endedWhileStarting under one lock means an end marker that
    // arrived earlier is settled below, and a later one is settled by PublishStream itself, so
    // none is lost.
    sub->starting = false;
    ended = ended || sub->endedWhileStarting;
  }
  if (failure) {
    Json res = taskMapObject(snapshot.Result);
    // The failure is added only to the returned snapshot; the stored record does not get it.
    res[kTaskStoreErrorKey] = failure.Message();
    snapshot.Result = std::move(res);
  }
  // Settling happens after the snapshot is taken, so the returned snapshot shows the state before
  // settling.
  if (ended) settleSubagent(sub);
  return snapshot;
}

void taskRuntime::PublishStream(const base::Context& /*ctx*/, const stream::Frame& frame) {
  const std::string task_id = TrimSpace(frame.Ref.TaskID);
  const std::string child = TrimSpace(frame.Ref.SessionID);
  // Looks a frame's task up by task id first, then by the child session id in each anchor. The
  // first match in map order wins.
  const auto find = [&]() -> std::shared_ptr<subagentTask> {
    if (auto it = subagents_.find(task_id); it != subagents_.end()) return it->second;
    if (child.empty()) return nullptr;
    for (const auto& [id, sub] : subagents_) {
      if (TrimSpace(sub->anchor.SessionID) == child) return sub;
    }
    return nullptr;
  };
  std::shared_ptr<subagentTask> target;
  {
    std::shared_lock lk(mu_);
    target = find();
  }
  if (!target) {
    // A frame that matches no task and has no task id has nowhere to be queued and is dropped.
    if (task_id.empty()) return;
    std::unique_lock lk(mu_);
    // The start may have registered the task since the read above; queued
    // now, the frame would never be applied.
    target = find();
    if (!target) {
      auto& queue = pending_[task_id];
      if (queue.size() >= kPendingFramesPerTask) {
        // The oldest frames are removed, so that after the push the queue holds exactly
        // kPendingFramesPerTask. With a cap of 3 and 3 frames queued, 1 is erased and the new
        // frame makes 3 again.
        queue.erase(queue.begin(), queue.begin() + (queue.size() - kPendingFramesPerTask + 1));
      }
      queue.push_back(stream::CloneFrame(frame));
      return;
    }
  }
  // End markers are never applied as frames. They either settle the task or, during start, are
  // recorded for StartSubagent to handle.
  if (subagentTurnEnded(frame)) {
    {
      std::lock_guard task_lk(target->mu);
      if (target->starting) {
        target->endedWhileStarting = true;
        return;
      }
    }
    settleSubagent(target);
    return;
  }
  // Ordinary frames are applied under the task's own mutex only; the runtime lock was released
  // above.
  target->applyStreamFrames({frame});
}

std::vector<stream::Frame> taskRuntime::pendingFrames(std::string_view task_id) const {
  std::shared_lock lk(mu_);
  auto it = pending_.find(task_id);
  // Returns a copy of the queue, or an empty list when nothing is queued for the id.
  return it == pending_.end() ? std::vector<stream::Frame>{} : it->second;
}

// ---------------------------------------------------------------------------
// Waiting, continuing and cancelling

void taskRuntime::forgetSubagent(const std::shared_ptr<subagentTask>& task) {
  std::unique_lock lk(mu_);
  // Erases only if the map still holds this same object, so a stale pointer cannot remove a task
  // that lookupSubagent rebuilt under the same id.
  if (auto it = subagents_.find(task->ref.TaskID); it != subagents_.end() && it->second == task) {
    subagents_.erase(it);
  }
}

base::Result<task::Snapshot> taskRuntime::waitSubagent(const base::Context& ctx,
                                                       const std::shared_ptr<subagentTask>& task,
                                                       base::Duration yield) {
  if (!task) return std::unexpected(base::Error::New("sdk/runtime/local: task is required"));
  {
    std::lock_guard lk(task->mu);
    // Recorded as the program ends; the runner has nothing more to say.
    if (!task->runner || task->stoppedAtExit) return task->snapshotLocked(runtime_.now());
  }
  // Wait runs without the task's mutex, because it may block for up to the yield time while frames
  // keep arriving.
  auto report = task->runner->Wait(ctx, delegation::CloneAnchor(task->anchor), wholeMillis(yield));
  task::Snapshot snapshot;
  task::Entry entry;
  if (!report) {
    {
      std::lock_guard lk(task->mu);
      // A child that ended is answered from its record, also once the runner
      // has forgotten it (a later program).
      if (!task->running && subagentStateIsFinal(task->state)) {
        return task->snapshotLocked(runtime_.now());
      }
      // An idle task that has not finished, such as one waiting for approval, passes the runner's
      // error back to the caller.
      if (!task->running) return std::unexpected(report.error());
      // Another process's runner runs it and stores its end.
      if (runsElsewhere(task->recordOwner)) return task->snapshotLocked(runtime_.now());
      // Only a task still marked running whose runner has lost it reaches this point. It is
      // recorded as interrupted, with the runner's error kept in the result.
      task->running = false;
      task->state = task::kStateInterrupted;
      Json res = taskMapObject(task->result);
      res["state"] = task::kStateInterrupted;
      res["error"] =
          "subagent session interrupted during recovery: " + TrimSpace(report.error().Message());
      res["result"] = "subagent session interrupted during recovery";
      task->result = std::move(res);
      snapshot = task->snapshotLocked(runtime_.now());
      entry = task->entrySnapshotLocked(runtime_.now());
    }
    if (auto stored = persistTaskEntry(ctx, entry); !stored) return std::unexpected(stored.error());
    (void)updateSubagentParticipant(ctx, task, "updated");
    return snapshot;
  }
  {
    std::lock_guard lk(task->mu);
    // On success, the report replaces state, running and the result fields, and the entry is
    // stored before the final event is appended.
    task->applyResultLocked(*report);
    snapshot = task->snapshotLocked(runtime_.now());
    entry = task->entrySnapshotLocked(runtime_.now());
  }
  if (auto stored = persistTaskEntry(ctx, entry); !stored) return std::unexpected(stored.error());
  if (auto final_event = appendSideSubagentFinalEvent(ctx, task); !final_event) {
    return std::unexpected(final_event.error());
  }
  // A completed child stays in memory so that it can be continued.
  if (!snapshot.Running && snapshot.State != task::kStateCompleted) {
    // Failed, cancelled and interrupted children leave memory; a later lookup rebuilds them from
    // the store.
    forgetSubagent(task);
    (void)updateSubagentParticipant(ctx, task, "updated");
  }
  return snapshot;
}

base::Result<task::Snapshot> taskRuntime::continueSubagent(
    const base::Context& ctx, const std::shared_ptr<subagentTask>& task,
    const task::ControlRequest& request) {
  if (!task) return std::unexpected(base::Error::New("sdk/runtime/local: task is required"));
  const std::string input = TrimSpace(request.Input);
  if (input.empty()) {
    return std::unexpected(
        base::Errorf("sdk/runtime/local: TASK write for SPAWN task %q requires a follow-up prompt",
                     task->ref.TaskID));
  }
  {
    std::lock_guard lk(task->mu);
    // A child that ended other than completed (interrupted by a restart,
    // failed, cancelled) will never complete: waiting would not help.
    if (!task->running && task->state != task::kStateCompleted &&
        task->state != task::kStateRunning && task->state != task::kStateWaitingApproval) {
      return std::unexpected(base::Errorf(
          "sdk/runtime/local: SPAWN task %q was %s and cannot take a follow-up; start a new "
          "SPAWN instead of TASK write",
          task->ref.TaskID, task->state));
    }
    // Anything left that is not idle and completed is told to wait: a running task, or an idle one
    // waiting for approval.
    if (task->running || task->state != task::kStateCompleted) {
      return std::unexpected(base::Errorf(
          "sdk/runtime/local: SPAWN task %q is %s; use TASK wait until completed before TASK "
          "write",
          task->ref.TaskID, task->state));
    }
  }
  if (!task->runner) {
    return std::unexpected(base::Errorf(
        "sdk/runtime/local: SPAWN task %q cannot continue because its child session runner is "
        "unavailable",
        task->ref.TaskID));
  }
  // Authorisation is checked only after the state checks, so an unusable task reports its state
  // first.
  if (auto allowed = authorizeSubagentControl(*task, request.Source, "write"); !allowed) {
    return std::unexpected(allowed.error());
  }

  // The previous turn's output (only its stream fields are used), put back
  // when the follow-up fails at once.
  subagentTask previous_stream;
  std::int64_t previous_seq = 1;
  // Moves every stream field and clears the source, so the new turn starts with empty streams and
  // cursors at zero.
  const auto takeStream = [](subagentTask& from, subagentTask& to) {
    to.stdoutText = std::move(from.stdoutText);
    to.stderrText = std::move(from.stderrText);
    to.stdoutCursor = from.stdoutCursor;
    to.stderrCursor = from.stderrCursor;
    to.stdoutDropped = from.stdoutDropped;
    to.stderrDropped = from.stderrDropped;
    to.streamFrames = std::move(from.streamFrames);
    to.framesDropped = from.framesDropped;
    to.frameBytes = from.frameBytes;
    from.clearStreamLocked();
  };
  {
    std::lock_guard lk(task->mu);
    takeStream(*task, previous_stream);
    previous_seq = task->turnSeq;
    // The turn number advances, for example from 1 to 2. The max with 1 keeps it positive if a
    // stored value was not.
    task->turnSeq = std::max<std::int64_t>(task->turnSeq + 1, 1);
    Json meta = taskMapObject(task->metadata);
    // Cleared, so the flag set for the previous turn does not carry over to this one.
    meta.erase("final_event_persisted");
    task->metadata = std::move(meta);
  }
  // Continue runs without the task's mutex, so frames of the new turn can be applied while it
  // runs.
  auto report =
      task->runner->Continue(ctx, delegation::CloneAnchor(task->anchor),
                             {.Agent = task->agent,
                              .Prompt = subagentPromptWithContext(request.ContextPrelude, input),
                              .YieldTimeMS = wholeMillis(request.Yield)});
  if (!report) {
    std::lock_guard lk(task->mu);
    // The previous turn's output comes back only if nothing new streamed in during the call.
    // Otherwise the new frames stay and the turn stays advanced.
    if (task->stdoutText.empty() && task->stderrText.empty()) {
      takeStream(previous_stream, *task);
      task->turnSeq = previous_seq;
    }
    return std::unexpected(report.error());
  }
  // The user event is appended only after the runner has accepted the follow-up.
  if (auto user = appendSideSubagentUserEvent(ctx, task, input); !user) {
    return std::unexpected(user.error());
  }
  task::Snapshot snapshot;
  task::Entry entry;
  {
    std::lock_guard lk(task->mu);
    // The prompt becomes the follow-up, so later snapshots and stored entries show the latest
    // request.
    task->prompt = input;
    task->applyResultLocked(*report);
    task->seedStreamFromResultLocked(*report);
    snapshot = task->snapshotLocked(runtime_.now());
    entry = task->entrySnapshotLocked(runtime_.now());
  }
  if (auto stored = persistTaskEntry(ctx, entry); !stored) return std::unexpected(stored.error());
  if (auto final_event = appendSideSubagentFinalEvent(ctx, task); !final_event) {
    return std::unexpected(final_event.error());
  }
  if (!snapshot.Running && snapshot.State != task::kStateCompleted) forgetSubagent(task);
  (void)updateSubagentParticipant(ctx, task, "updated");
  return snapshot;
}

base::Result<task::Snapshot> taskRuntime::cancelSubagent(
    const base::Context& ctx, const std::shared_ptr<subagentTask>& task) {
  if (!task) return std::unexpected(base::Error::New("sdk/runtime/local: task is required"));
  std::optional<delegation::Result> report;
  // A task without a runner, such as one rebuilt with none, is only marked cancelled in its record
  // and stays in memory.
  if (task->runner) {
    const delegation::Anchor anchor = delegation::CloneAnchor(task->anchor);
    if (auto cancelled = task->runner->Cancel(ctx, anchor); !cancelled) {
      return std::unexpected(cancelled.error());
    }
    // The short wait collects the runner's report of the ended child. If it fails, the task is
    // left as it was and the error is returned.
    auto waited = task->runner->Wait(ctx, anchor, kCancelSettleMS);
    if (!waited) return std::unexpected(waited.error());
    report = std::move(*waited);
  }
  task::Snapshot snapshot;
  task::Entry entry;
  {
    std::lock_guard lk(task->mu);
    if (report) task->applyResultLocked(*report);
    // The state is forced to cancelled whatever the report said.
    task->state = task::kStateCancelled;
    task->running = false;
    snapshot = task->snapshotLocked(runtime_.now());
    entry = task->entrySnapshotLocked(runtime_.now());
  }
  if (auto stored = persistTaskEntry(ctx, entry); !stored) return std::unexpected(stored.error());
  if (report) {
    // The task is forgotten and detached only when the runner reported on it.
    forgetSubagent(task);
    (void)updateSubagentParticipant(ctx, task, "detached");
  }
  return snapshot;
}

// ---------------------------------------------------------------------------
// Lookups and rebuilding

base::Result<std::shared_ptr<subagentTask>> taskRuntime::lookupSubagent(
    const base::Context& ctx, std::string_view id_or_handle, const session::SessionRef& ref) {
  const std::string text = TrimSpace(id_or_handle);
  const std::string session_id = TrimSpace(ref.SessionID);
  std::shared_ptr<subagentTask> found;
  {
    std::shared_lock lk(mu_);
    // An exact task id is looked for among all sessions' tasks. A handle is looked for only among
    // this session's tasks, first by the task's handle and then by the handle in its stored
    // metadata.
    if (auto it = subagents_.find(text); it != subagents_.end()) {
      found = it->second;
    } else if (const std::string handle = normalizeSubagentHandle(text); !handle.empty()) {
      for (const auto& [id, sub] : subagents_) {
        if (TrimSpace(sub->sessionRef.SessionID) != session_id) continue;
        bool match = normalizeSubagentHandle(sub->handle) == handle;
        if (!match) {
          // The runtime lock is taken before the task lock, the same order StartSubagent uses.
          std::lock_guard task_lk(sub->mu);
          match = storedHandle(sub->metadata, "handle") == handle;
        }
        if (match) {
          found = sub;
          break;
        }
      }
    }
  }
  // Another session's task may hold the same id in memory (every process
  // numbers its tasks afresh); then this session's is found in the store.
  if (found && TrimSpace(found->sessionRef.SessionID) == session_id) return found;
  if (store_) {
    std::optional<task::Entry> entry;
    // The store is tried by task id within this session, then by handle. A record is accepted only
    // if it belongs to this session and is a subagent task.
    if (auto got = store_->GetInSession(ctx, {.SessionID = session_id}, text);
        got && !TrimSpace(got->TaskID).empty()) {
      entry = std::move(*got);
    } else if (auto by_handle = lookupStoredSubagentByHandle(ctx, text, ref)) {
      entry = std::move(*by_handle);
    }
    if (entry && TrimSpace(entry->Session.SessionID) == session_id &&
        entry->Kind == task::kKindSubagent) {
      auto rebuilt = rehydrateSubagentTask(&*entry);
      std::unique_lock lk(mu_);
      // An in-memory task of the same session is replaced by the rebuilt one. Another session's
      // task keeps its slot, and the rebuilt task is returned without being registered.
      auto [it, added] = subagents_.try_emplace(rebuilt->ref.TaskID, rebuilt);
      if (!added && TrimSpace(it->second->sessionRef.SessionID) == session_id) {
        it->second = rebuilt;
      }
      return rebuilt;
    }
  }
  return std::unexpected(base::Errorf(kTaskNotFoundFormat, id_or_handle));
}

base::Result<task::Entry> taskRuntime::lookupStoredSubagentByHandle(
    const base::Context& ctx, std::string_view handle, const session::SessionRef& ref) {
  const std::string wanted = normalizeSubagentHandle(handle);
  // Fails without a store or when the handle normalises to empty.
  if (!store_ || wanted.empty()) return std::unexpected(base::Errorf(kTaskNotFoundFormat, handle));
  auto listed = store_->ListSession(ctx, ref);
  if (!listed) return std::unexpected(listed.error());
  for (const task::Entry& entry : *listed) {
    if (entry.Kind != task::kKindSubagent) continue;
    // Spec, metadata and result are checked for the handle in that order, and the first matching
    // entry in list order is returned.
    if (storedHandle(entry.Spec, "handle") == wanted ||
        storedHandle(entry.Metadata, "handle") == wanted ||
        storedHandle(entry.Result, "handle") == wanted) {
      return task::CloneEntry(entry);
    }
  }
  return std::unexpected(base::Errorf(kTaskNotFoundFormat, wanted));
}

// Rebuilds a task from its stored entry. The spec's session_id is the child's session, while
// entry->Session is the parent's. Text streams and frames start empty, and the runner is the
// runtime's current one.
std::shared_ptr<subagentTask> taskRuntime::rehydrateSubagentTask(const task::Entry* entry) {
  if (entry == nullptr) return nullptr;
  auto out = std::make_shared<subagentTask>();
  const std::string task_id = TrimSpace(entry->TaskID);
  const std::string child = taskMapText(entry->Spec, "session_id");
  std::string terminal = TrimSpace(taskMapText(entry->Spec, "terminal_id"));
  // A missing terminal id gets the same "subagent-" form that StartSubagent builds.
  if (terminal.empty() && !task_id.empty()) terminal = "subagent-" + task_id;
  out->ref = task::Ref{.TaskID = task_id, .SessionID = child, .TerminalID = terminal};
  out->sessionRef = session::NormalizeSessionRef(entry->Session);
  out->anchor = delegation::Anchor{.TaskID = task_id,
                                   .SessionID = child,
                                   .Agent = taskMapText(entry->Spec, "agent"),
                                   .AgentID = taskMapText(entry->Spec, "agent_id")};
  out->runner = runtime_.Subagents();
  out->agent = taskMapText(entry->Spec, "agent");
  out->handle = TrimSpace(taskMapText(entry->Spec, "handle"));
  if (out->handle.empty()) out->handle = TrimSpace(taskMapText(entry->Metadata, "handle"));
  out->title = TrimSpace(entry->Title);
  out->createdAt = entry->CreatedAt;
  out->prompt = taskMapText(entry->Spec, "prompt");
  out->state = entry->State;
  out->running = entry->Running;
  out->result = entry->Result;
  out->metadata = entry->Metadata;
  out->recordOwner = TrimSpace(entry->Owner);
  // The turn number comes from the spec, then from the metadata, and falls back to 1 when neither
  // holds a positive value.
  std::int64_t seq = taskTurnSeqFromSpec(entry->Spec);
  if (seq <= 0) seq = taskTurnSeqFromSpec(entry->Metadata);
  out->turnSeq = seq > 0 ? seq : 1;
  // A record that claims to be running but has no runner to wait on is marked interrupted and told
  // to reconnect. Records that have a runner, or are idle, are returned as stored.
  if (out->runner || !out->running) return out;
  out->running = false;
  out->state = task::kStateInterrupted;
  Json res = taskMapObject(out->result);
  res["output_preview"] = "subagent session requires reconnect";
  res["state"] = task::kStateInterrupted;
  out->result = std::move(res);
  return out;
}

}  // namespace nuvrel::sdk::runtime::local
