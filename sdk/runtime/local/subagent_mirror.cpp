// How a sub-agent task shows in its parent session: side or delegated, who
// may control it, its handle, the participant binding and events that
// mirror it, and the side events that put a side sub-agent's requests and
// answers into the parent's shared dialogue.

#include <cstring>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/crypto/random.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/task_results.h"
#include "sdk/runtime/local/task_runtime.h"

namespace nuvrel::sdk::runtime::local {

namespace {

using base::Json;
using base::TrimSpace;

// The "interaction" key marks a task side or delegated, and "source" says where it was started.
// The persisted flag records that the current turn's side answer is already in the parent session.
constexpr char kMetaInteraction[] = "interaction";
constexpr char kMetaSource[] = "source";
constexpr char kMetaFinalEventPersisted[] = "final_event_persisted";

// "interaction" is compared without regard to case. When it does not say side, a slash source
// still makes the task side, so a task reloaded without "interaction" keeps its role.
bool isSideMetadata(const base::JSONMap& metadata) {
  if (base::EqualFold(TrimSpace(taskMapText(metadata, kMetaInteraction)), "side")) return true;
  return isSlashSubagentSource(taskMapText(metadata, kMetaSource));
}

// What the parent-session events of a task carry, read once under its mutex.
struct taskView {
  std::string taskID;
  std::string agent;
  std::string agentID;
  std::string childSessionID;
  std::string handle;
  std::string state;
  std::string source;  // the metadata's, trimmed
  std::int64_t turnSeq = 1;
  bool side = false;
  base::JSONMap result;
};

// The caller must hold task.mu. Ids, agent and source are trimmed, while the handle is copied as
// stored, so callers that need it bare trim it themselves.
taskView viewLocked(const subagentTask& task) {
  return taskView{.taskID = TrimSpace(task.ref.TaskID),
                  .agent = TrimSpace(task.agent),
                  .agentID = TrimSpace(task.anchor.AgentID),
                  .childSessionID = TrimSpace(task.anchor.SessionID),
                  .handle = task.handle,
                  .state = task.state,
                  .source = TrimSpace(taskMapText(task.metadata, kMetaSource)),
                  .turnSeq = task.turnSeq,
                  .side = isSideMetadata(task.metadata),
                  .result = task.result};
}

// Copies under the task's mutex, so events can then be built and appended without holding it.
taskView view(subagentTask& task) {
  std::lock_guard lk(task.mu);
  return viewLocked(task);
}

std::string roleOf(const taskView& v) {
  return v.side ? session::kParticipantSidecar : session::kParticipantDelegated;
}

session::ParticipantRef participantRef(const taskView& v, std::string role) {
  return {.ID = v.agentID, .Kind = "subagent", .Role = std::move(role), .DelegationID = v.taskID};
}

// Builds the UI-only event that mirrors an attach or a later change. The output preview is added
// only on updates, so an attached event never carries one.
session::Event participantEvent(const taskView& v, std::string_view action, bool update) {
  Json meta = Json::object();
  meta["task_id"] = v.taskID;
  meta["agent"] = v.agent;
  meta["agent_id"] = v.agentID;
  meta["handle"] = v.handle;
  meta["mention"] = subagentMention(v.handle);
  meta["session_id"] = v.childSessionID;
  meta["state"] = v.state;
  if (update) meta["output_preview"] = TrimSpace(taskMapText(v.result, "output_preview"));
  return session::Event{
      .Type = session::kEventTypeParticipant,
      .Visibility = session::kVisibilityUIOnly,
      .Actor = {.Kind = "system", .ID = "spawn", .Name = "spawn"},
      .Scope = session::EventScope{.Participant = participantRef(v, roleOf(v))},
      .Protocol =
          session::EventProtocol{
              .Method = session::kMethodParticipant,
              .Participant = session::ProtocolParticipant{.Action = TrimSpace(action)}},
      .Meta = std::move(meta),
  };
}

// A side event of the task's current turn: the user's request or the answer.
session::Event sideEvent(const taskView& v, bool answer, std::string text) {
  Json meta = Json::object();
  meta["handle"] = TrimSpace(v.handle);
  meta["mention"] = subagentMention(v.handle);
  meta["agent"] = v.agent;
  // The request comes from the user and the answer from the sidecar participant named by its
  // mention. Both are canonical, scoped to the task's current turn (task-1 at turn 1 gives
  // "task-1:1" in the tests), with the source defaulting to "slash_agent".
  session::Event event{
      .Type = answer ? session::kEventTypeAssistant : session::kEventTypeUser,
      .Visibility = session::kVisibilityCanonical,
      .Actor = answer ? session::ActorRef{.Kind = "participant",
                                          .ID = v.agentID,
                                          .Role = session::kParticipantSidecar,
                                          .Name = subagentMention(v.handle)}
                      : session::ActorRef{.Kind = "user", .Name = "user"},
      .Scope = session::EventScope{.TurnID = subagentTurnID(v.taskID, v.turnSeq),
                                   .Source = v.source.empty() ? "slash_agent" : v.source,
                                   .Participant = participantRef(v, session::kParticipantSidecar)},
      .Message = model::NewTextMessage(answer ? model::kRoleAssistant : model::kRoleUser, text),
      .Protocol =
          session::EventProtocol{
              .Method = session::kMethodSessionUpdate,
              .Update = session::ProtocolUpdate{.SessionUpdate =
                                                    answer ? session::kUpdateAgentMessageChunk
                                                           : session::kUpdateUserMessageChunk}},
      .Text = std::move(text),
      .Meta = std::move(meta),
  };
  return event;
}

// Appends to the parent session recorded on the task and reduces the result to a status.
base::Status appendToParent(session::Service& sessions, const base::Context& ctx,
                            const subagentTask& task, session::Event event) {
  auto appended =
      sessions.AppendEvent(ctx, {.SessionRef = task.sessionRef, .Event = std::move(event)});
  if (!appended) return std::unexpected(appended.error());
  return base::Ok();
}

// The answer of the task's finished turn; the caller holds its mutex.
std::string finalAnswerLocked(const subagentTask& task) {
  // Prefers the result text, then the compacted stdout and stderr, then the output preview, each
  // only when the earlier one is blank. A blank result with "out" and "err" gives
  // "out\nstderr:\nerr" in the tests.
  if (std::string text = TrimSpace(taskMapText(task.result, "result")); !text.empty()) return text;
  if (std::string text = compactFinalOutput(task.stdoutText, task.stderrText); !text.empty()) {
    return text;
  }
  return TrimSpace(taskMapText(task.result, "output_preview"));
}

}  // namespace

// ---------------------------------------------------------------------------
// Side or delegated, and who controls what

bool isSlashSubagentSource(std::string_view source) {
  // Case and surrounding space are ignored. "slash", "slash_agent" and any "slash_" prefix count,
  // while "slashdot" does not, since the underscore is required.
  const std::string s = base::ToLower(TrimSpace(source));
  return s == "slash" || s == "slash_agent" || s.starts_with("slash_");
}

std::string subagentInteraction(std::string_view parent_tool, std::string_view source) {
  if (base::EqualFold(TrimSpace(parent_tool), "slash") || isSlashSubagentSource(source)) {
    return "side";
  }
  return "delegated";
}

bool isSideSubagentTask(subagentTask& task) {
  std::lock_guard lk(task.mu);
  return isSideMetadata(task.metadata);
}

// The agent's own TASK tool may not control a side task the user created, and a user's @handle may
// only reach side tasks. Any other source, such as a UI one, passes. Side and handle are read
// under the mutex, and the error is built after release.
base::Status authorizeSubagentControl(subagentTask& task, std::string_view source,
                                      std::string_view action) {
  const std::string from = base::ToLower(TrimSpace(source));
  std::string handle;
  bool side = false;
  {
    std::lock_guard lk(task.mu);
    side = isSideMetadata(task.metadata);
    handle = task.handle;
  }
  if (from == "agent_tool" && side) {
    return std::unexpected(
        base::Errorf("sdk/runtime/local: TASK %s cannot control user-created side subagent %q",
                     TrimSpace(action), handle));
  }
  if (from == "user_side_agent" && !side) {
    return std::unexpected(base::Errorf(
        "sdk/runtime/local: @handle can only target side subagents created with /<agent>"));
  }
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Handles

std::string normalizeSubagentHandle(std::string_view text) {
  // Strips surrounding space and only one leading '@', then lowercases, so " @Jeff " becomes
  // "jeff" and "@@amy" becomes "@amy".
  std::string s = TrimSpace(text);
  if (s.starts_with('@')) s.erase(0, 1);
  return base::ToLower(s);
}

std::string subagentMention(std::string_view handle) {
  if (handle.starts_with('@')) handle.remove_prefix(1);
  return "@" + std::string(handle);
}

// Compares normalised labels of sidecar subagent participants only. The first match decides: a
// match with a blank delegation id yields nothing rather than searching further.
std::optional<sideSubagentBinding> subagentTaskIDForHandle(std::string_view handle,
                                                           const session::Session& session) {
  const std::string wanted = normalizeSubagentHandle(handle);
  if (wanted.empty()) return std::nullopt;
  for (const session::ParticipantBinding& p : session.Participants) {
    if (p.Kind != "subagent" || p.Role != session::kParticipantSidecar ||
        normalizeSubagentHandle(p.Label) != wanted) {
      continue;
    }
    std::string task_id = TrimSpace(p.DelegationID);
    if (task_id.empty()) return std::nullopt;
    return sideSubagentBinding{.taskID = std::move(task_id),
                               .binding = session::CloneParticipantBinding(p)};
  }
  return std::nullopt;
}

// Returns 0 for a bound of 0 or 1 and whenever random bytes cannot be read, so a failure falls
// back to the first name instead of an error.
std::size_t randomIndex(std::size_t bound) {
  if (bound <= 1) return 0;
  auto bytes = base::RandomBytes(sizeof(std::uint64_t));
  if (!bytes || bytes->size() != sizeof(std::uint64_t)) return 0;
  std::uint64_t n = 0;
  std::memcpy(&n, bytes->data(), sizeof n);
  // Rejection keeps the draw uniform: values in the incomplete last block
  // would favour the low indices.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  // For bound 3, UINT64_MAX % 3 is 0, so the limit is UINT64_MAX and only that one value is
  // redrawn. This leaves 0..UINT64_MAX-1, a count divisible by 3.
  while (n >= limit) {
    bytes = base::RandomBytes(sizeof(std::uint64_t));
    if (!bytes || bytes->size() != sizeof(std::uint64_t)) return 0;
    std::memcpy(&n, bytes->data(), sizeof n);
  }
  return static_cast<std::size_t>(n % bound);
}

// Normalised labels of participants of every kind count as taken. Up to twice the table size of
// random names are tried. If every draw hits a taken name, it counts up "agent1", "agent2", … and
// returns the first free one, which ends because the taken set is finite.
std::string allocateSubagentHandle(const session::Session& session) {
  std::set<std::string, std::less<>> taken;
  for (const session::ParticipantBinding& p : session.Participants) {
    if (std::string label = normalizeSubagentHandle(p.Label); !label.empty()) {
      taken.insert(std::move(label));
    }
  }
  for (std::size_t i = 0; i < 2 * kSubagentHandleNames.size(); ++i) {
    const std::string_view name = kSubagentHandleNames[randomIndex(kSubagentHandleNames.size())];
    if (!taken.contains(name)) return std::string(name);
  }
  for (std::size_t n = 1;; ++n) {
    std::string name = base::Sprintf("agent%d", n);
    if (!taken.contains(name)) return name;
  }
}

// Joins the trimmed prelude and request under a "Current request:" line, returning whichever is
// non-blank when the other is blank.
std::string subagentPromptWithContext(std::string_view prelude, std::string_view prompt) {
  const std::string before = TrimSpace(prelude);
  const std::string request = TrimSpace(prompt);
  if (before.empty()) return request;
  if (request.empty()) return before;
  return before + "\n\nCurrent request:\n" + request;
}

// Yields "" for a non-object spec, a missing key or a non-string value, so a number such as
// turn_seq reads as blank.
std::string taskSpecString(const base::Json& spec, std::string_view key) {
  if (!spec.is_object()) return "";
  auto it = spec.find(key);
  if (it == spec.end() || !it->is_string()) return "";
  return TrimSpace(it->get<std::string>());
}

// ---------------------------------------------------------------------------
// The participant mirror and the side events

base::Status taskRuntime::attachSubagentParticipant(const base::Context& ctx,
                                                    const std::shared_ptr<subagentTask>& task,
                                                    std::string_view parent_call_id,
                                                    const session::Session& session) {
  const auto& sessions = runtime_.sessions();
  // Without a session service or task there is nothing to mirror, and this counts as success.
  if (!sessions || !task) return base::Ok();
  {
    // The handle is fixed under the mutex so the binding and every later event carry the same one.
    // A given handle is only trimmed and keeps any '@'.
    std::lock_guard lk(task->mu);
    task->handle = TrimSpace(task->handle);
    if (task->handle.empty()) task->handle = allocateSubagentHandle(session);
  }
  const taskView v = view(*task);
  // The label is the mention form, the source defaults to "agent_spawn", and ControllerRef records
  // the session controller's epoch id.
  session::ParticipantBinding binding{
      .ID = v.agentID,
      .Kind = "subagent",
      .Role = roleOf(v),
      .AgentName = v.agent,
      .Label = subagentMention(v.handle),
      .SessionID = v.childSessionID,
      .Source = v.source.empty() ? "agent_spawn" : v.source,
      .ParentTurnID = TrimSpace(parent_call_id),
      .DelegationID = v.taskID,
      .AttachedAt = runtime_.now(),
      .ControllerRef = TrimSpace(session.Controller.EpochID),
  };
  // The binding is written before the attached event. If the write fails, no event is appended.
  if (auto put =
          sessions->PutParticipant(ctx, {.SessionRef = task->sessionRef, .Binding = binding});
      !put) {
    return std::unexpected(put.error());
  }
  return appendToParent(*sessions, ctx, *task, participantEvent(v, "attached", false));
}

base::Status taskRuntime::updateSubagentParticipant(const base::Context& ctx,
                                                    const std::shared_ptr<subagentTask>& task,
                                                    std::string_view action) {
  const auto& sessions = runtime_.sessions();
  if (!sessions || !task) return base::Ok();
  return appendToParent(*sessions, ctx, *task, participantEvent(view(*task), action, true));
}

base::Status taskRuntime::appendSideSubagentUserEvent(const base::Context& ctx,
                                                      const std::shared_ptr<subagentTask>& task,
                                                      std::string_view text) {
  const auto& sessions = runtime_.sessions();
  if (!sessions || !task) return base::Ok();
  std::string request = TrimSpace(text);
  const taskView v = view(*task);
  // Only side tasks put requests into the shared dialogue. A delegated task or a blank request
  // appends nothing and still succeeds.
  if (!v.side || request.empty()) return base::Ok();
  return appendToParent(*sessions, ctx, *task, sideEvent(v, false, std::move(request)));
}

base::Status taskRuntime::appendSideSubagentFinalEvent(const base::Context& ctx,
                                                       const std::shared_ptr<subagentTask>& task) {
  const auto& sessions = runtime_.sessions();
  if (!sessions || !task) return base::Ok();
  session::Event event;
  std::int64_t turn = 0;
  {
    std::lock_guard lk(task->mu);
    // Answers only when the turn has completed and is no longer running, is not yet persisted, is
    // not claimed for this turn by a concurrent caller, has a non-blank answer and is side. The
    // claim is set before the mutex is released, so parallel callers return early.
    if (task->running || task->state != task::kStateCompleted) return base::Ok();
    if (base::EqualFold(TrimSpace(taskMapText(task->metadata, kMetaFinalEventPersisted)), "true")) {
      return base::Ok();
    }
    if (task->finalEventClaim == task->turnSeq) return base::Ok();  // another caller has it
    std::string answer = finalAnswerLocked(*task);
    if (answer.empty()) return base::Ok();
    const taskView v = viewLocked(*task);
    if (!v.side) return base::Ok();
    event = sideEvent(v, true, std::move(answer));
    turn = task->turnSeq;
    task->finalEventClaim = turn;
  }
  const base::Status appended = appendToParent(*sessions, ctx, *task, std::move(event));
  std::optional<task::Entry> entry;
  {
    std::lock_guard lk(task->mu);
    // The claim is dropped whether or not the append worked, so a failed append can be retried by
    // a later call. It is cleared only if it still belongs to this turn.
    if (task->finalEventClaim == turn) task->finalEventClaim = 0;
    if (!appended) return std::unexpected(appended.error());
    // Marked at once, so that a failure below never appends the answer twice.
    if (task->turnSeq == turn) {
      Json& metadata = task->metadata.Mutable();
      if (!metadata.is_object()) metadata = Json::object();
      metadata[kMetaFinalEventPersisted] = "true";
    }
  }
  // The checkpoint records that the participant has seen the dialogue up to its answer. Its error
  // is returned only after the record is written.
  base::Status status =
      runtime_.updateParticipantContextCheckpoint(ctx, task->sessionRef, task->anchor.AgentID);
  entry = task->entrySnapshot(runtime_.now());
  // The record is written even when the checkpoint failed, so that a task
  // reloaded later knows its answer is stored.
  if (auto stored = persistTaskEntry(ctx, entry); !stored && status) status = stored;
  return status;
}

}  // namespace nuvrel::sdk::runtime::local
