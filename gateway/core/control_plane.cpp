// The gateway's control-plane operations, participant turns, control-plane
// state and replay.

#include "gateway/core/control_plane.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "gateway/core/continuity.h"
#include "gateway/core/errors.h"
#include "gateway/core/gateway.h"
#include "gateway/core/gateway_state.h"
#include "gateway/core/projection.h"

namespace nuvrel::gateway::core {
namespace {

using base::Json;
using base::TrimSpace;
namespace session = sdk::session;
namespace runtime = sdk::runtime;

// What control-plane state and replay read of a session. The events are
// the store's own, shared rather than copied: a long session is only looked
// through.
struct sessionView {
  session::Session header;
  std::vector<session::SharedEvent> shared;
  runtime::RunState runState;
};

// Collects the address of each event in the caller's span. The result is only valid while that
// storage lives, which for buildContinuityState is the length of one call. The vector is reserved
// once, so pushing never reallocates.
std::vector<const session::Event*> pointersTo(std::span<const session::Event> events) {
  std::vector<const session::Event*> out;
  out.reserve(events.size());
  for (const session::Event& event : events) out.push_back(&event);
  return out;
}

// Does the same over the store's shared events. get() on a null SharedEvent yields a null entry,
// and continuityOf skips null entries.
std::vector<const session::Event*> pointersTo(const std::vector<session::SharedEvent>& events) {
  std::vector<const session::Event*> out;
  out.reserve(events.size());
  for (const session::SharedEvent& event : events) out.push_back(event.get());
  return out;
}

// Reads three things in a fixed order: the header, then the events, then the run state. The first
// failure ends the read. Header and event errors go through wrapSessionError, so an unknown
// session becomes session_not_found. Run-state errors are returned unchanged. include_transient
// only affects which events are read; the header and the run state are the same either way.
base::Result<sessionView> readSessionView(GatewayState& gw, const base::Context& ctx,
                                          const session::SessionRef& target,
                                          bool include_transient) {
  sessionView view;
  // The header is read first, so an unknown session fails here before any events are read.
  auto header = gw.sessions->Session(ctx, target);
  if (!header) return std::unexpected(wrapSessionError(header.error()));
  view.header = std::move(*header);
  auto events = session::ReadSharedEvents(
      *gw.sessions, ctx, {.SessionRef = target, .Limit = 0, .IncludeTransient = include_transient});
  if (!events) return std::unexpected(wrapSessionError(events.error()));
  view.shared = std::move(*events);
  // A session the runtime never ran has no run record: its run state is empty.
  auto state = gw.runtime->RunState(ctx, target);
  // Only ErrSessionNotFound is tolerated here. Any other run-state error fails both
  // ControlPlaneState and ReplayEvents with that same error, for example "runtime: state
  // unreadable".
  if (state) {
    view.runState = std::move(*state);
  } else if (!base::Is(state.error(), session::ErrSessionNotFound)) {
    return std::unexpected(state.error());
  }
  return view;
}

// Writes RFC 3339 with nanoseconds. A default time writes "0001-01-01T00:00:00Z", so attached_at
// is never blank in the JSON.
Json TimeJson(const base::Time& t) {
  return t.FormatRFC3339Nano();
}

// buildContinuityState over events held elsewhere, such as the store's
// shared ones; null entries are skipped.
ContinuityState continuityOf(const session::Session& header,
                             std::span<const session::Event* const> events) {
  ContinuityState out;
  // The header's epoch is trimmed once, so a header epoch of " E1 " matches an event epoch of "
  // E1". A blank epoch leaves ControllerCursor blank whatever the events say.
  const std::string epoch = TrimSpace(header.Controller.EpochID);
  // Events are folded in log order, so each cursor ends at the latest event that matches it.
  for (const session::Event* event : events) {
    if (event != nullptr) advanceContinuity(out, epoch, *event);
  }
  return out;
}

// Copies the controller binding and each participant binding field by field, then adds the
// continuity cursors and the run state. continuity is taken by value so that a freshly built state
// can be moved in without a copy.
ControlPlaneState controlPlaneOf(const session::Session& header, ContinuityState continuity,
                                 const runtime::RunState& run_state) {
  ControlPlaneState out;
  out.SessionRef = header.Ref();
  const session::ControllerBinding& c = header.Controller;
  out.Controller = {.Kind = c.Kind,
                    .ControllerID = c.ControllerID,
                    .AgentName = c.AgentName,
                    .Label = c.Label,
                    .EpochID = c.EpochID,
                    .RemoteSessionID = c.RemoteSessionID,
                    .ContextSyncSeq = c.ContextSyncSeq,
                    .AttachedAt = c.AttachedAt,
                    .Source = c.Source};
  // Participants keep the header's order and are not sorted: a header holding p2 then p1 yields p2
  // first.
  for (const session::ParticipantBinding& p : header.Participants) {
    out.Participants.push_back({.ID = p.ID,
                                .Kind = p.Kind,
                                .Role = p.Role,
                                .AgentName = p.AgentName,
                                .Label = p.Label,
                                .SessionID = p.SessionID,
                                .Source = p.Source,
                                .ParentTurnID = p.ParentTurnID,
                                .DelegationID = p.DelegationID,
                                .ContextSyncSeq = p.ContextSyncSeq,
                                .AttachedAt = p.AttachedAt,
                                .ControllerRef = p.ControllerRef});
  }
  out.Continuity = std::move(continuity);
  out.RunState = run_state;
  // Any one of three runtime signals makes the turn active: a non-empty ActiveRunID,
  // WaitingApproval, or a Status equal to kRunStatusRunning. The comparison is exact, so "Running"
  // counts as not active. A Status of "completed" with ActiveRunID "r1" counts as active.
  out.HasActiveTurn = !run_state.ActiveRunID.empty() || run_state.WaitingApproval ||
                      run_state.Status == runtime::kRunStatusRunning;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// State

ContinuityState buildContinuityState(const session::Session& header,
                                     std::span<const session::Event> events) {
  // Turns the plain events into pointers so that stored and shared events share one fold. Each
  // call walks every event and keeps nothing between calls.
  return continuityOf(header, pointersTo(events));
}

ControlPlaneState buildControlPlaneState(const session::Session& header,
                                         std::span<const session::Event> events,
                                         const runtime::RunState& run_state) {
  // Walks the whole event list on every call, unlike the gateway's reads, which go through
  // state_->continuity.
  return controlPlaneOf(header, continuityOf(header, pointersTo(events)), run_state);
}

// ---------------------------------------------------------------------------
// Operations

base::Result<session::Session> Gateway::boundToResult(std::string_view binding_key,
                                                      base::Result<session::Session> result) {
  // Binds the key only on success, and to the session the control plane returned, which may differ
  // from the target (the fake answers with s2). On failure the key is left as it was, and the
  // error passes through unmapped. An empty binding key is passed to bind as-is.
  if (result) state_->bind(binding_key, result->Ref(), {});
  return result;
}

base::Result<session::Session> Gateway::HandoffController(const base::Context& ctx,
                                                          const HandoffControllerRequest& request) {
  // The control plane is checked before the target is resolved, so even a request with no session
  // and no key reports control_plane_unsupported.
  if (!state_->control) return std::unexpected(ErrControlPlaneUnsupported());
  auto target = resolveSessionTarget(request.SessionRef, request.BindingKey);
  if (!target) return std::unexpected(target.error());
  // Agent, Source and Reason are trimmed. Kind reaches the control plane as given, so " acp "
  // stays padded.
  return boundToResult(request.BindingKey, state_->control->HandoffController(
                                               ctx, {.SessionRef = *target,
                                                     .Kind = request.Kind,
                                                     .Agent = TrimSpace(request.Agent),
                                                     .Source = TrimSpace(request.Source),
                                                     .Reason = TrimSpace(request.Reason)}));
}

base::Result<session::Session> Gateway::AttachParticipant(const base::Context& ctx,
                                                          const AttachParticipantRequest& request) {
  if (!state_->control) return std::unexpected(ErrControlPlaneUnsupported());
  auto target = resolveSessionTarget(request.SessionRef, request.BindingKey);
  if (!target) return std::unexpected(target.error());
  // Agent, Source and Label are trimmed, but Role is passed untrimmed.
  return boundToResult(request.BindingKey, state_->control->AttachACPParticipant(
                                               ctx, {.SessionRef = *target,
                                                     .Agent = TrimSpace(request.Agent),
                                                     .Role = request.Role,
                                                     .Source = TrimSpace(request.Source),
                                                     .Label = TrimSpace(request.Label)}));
}

base::Result<session::Session> Gateway::DetachParticipant(const base::Context& ctx,
                                                          const DetachParticipantRequest& request) {
  if (!state_->control) return std::unexpected(ErrControlPlaneUnsupported());
  auto target = resolveSessionTarget(request.SessionRef, request.BindingKey);
  if (!target) return std::unexpected(target.error());
  // Only ParticipantID and Source are trimmed before the request is forwarded.
  return boundToResult(
      request.BindingKey,
      state_->control->DetachACPParticipant(ctx, {.SessionRef = *target,
                                                  .ParticipantID = TrimSpace(request.ParticipantID),
                                                  .Source = TrimSpace(request.Source)}));
}

// Binds the key to the stored session before registering the turn. A refusal with
// active_run_conflict therefore still leaves the key bound. The method returns as soon as the turn
// is registered. The prompt itself, and any failure it meets, arrive later through the handle from
// the background task.
base::Result<BeginTurnResult> Gateway::PromptParticipant(const base::Context& ctx,
                                                         const PromptParticipantRequest& request) {
  if (!state_->control) return std::unexpected(ErrControlPlaneUnsupported());
  auto target = resolveSessionTarget(request.SessionRef, request.BindingKey);
  if (!target) return std::unexpected(target.error());
  auto header = state_->sessions->Session(ctx, *target);
  if (!header) return std::unexpected(wrapSessionError(header.error()));
  state_->bind(request.BindingKey, header->Ref(), {});

  // turn_ctx is derived from the caller's context. Its cancel function goes both to the registered
  // turn and to the task, which calls it once runParticipantTurn returns. That ends the context
  // even if nobody else cancels it.
  auto [turn_ctx, cancel] = base::WithCancel(ctx);
  // The two prefixes name the turn's run and turn ids; the tests see "participant-run-2" and
  // "participant-turn-3". Registration fails while the session already has a turn, participant or
  // ordinary.
  auto registered = state_->registerTurn(*header, "participant-run", "participant-turn", cancel);
  if (!registered) return std::unexpected(registered.error());
  std::shared_ptr<turnHandle> handle = std::move(*registered);

  // The task captures state_ and its own copies of the header and the request, so it does not read
  // the caller's request after PromptParticipant has returned.
  tasks_.Go([gw = state_, turn_ctx = std::move(turn_ctx), cancel = std::move(cancel), handle,
             header = *header, request]() mutable {
    runParticipantTurn(gw, turn_ctx, handle, header, request);
    cancel();
  });
  return BeginTurnResult{.Session = std::move(*header), .Handle = handle};
}

// Needs no control plane, only a runtime that answers RunState. Transient events are never
// included. The cursors come from the gateway's kept continuity, which folds only the events
// stored since its last read of the session.
base::Result<ControlPlaneState> Gateway::ControlPlaneState(
    const base::Context& ctx, const ControlPlaneStateRequest& request) {
  auto target = resolveSessionTarget(request.SessionRef, request.BindingKey);
  if (!target) return std::unexpected(target.error());
  auto view = readSessionView(*state_, ctx, *target, false);
  if (!view) return std::unexpected(view.error());
  return controlPlaneOf(view->header, state_->continuity.Read(view->header, view->shared, false),
                        view->runState);
}

// Selects the stored events after the cursor. It also reports whether the gateway holds a live
// turn for the session, and the session's whole control-plane state. The continuity is computed
// over all events, not over the selected ones.
base::Result<ReplayEventsResult> Gateway::ReplayEvents(const base::Context& ctx,
                                                       const ReplayEventsRequest& request) {
  auto target = resolveSessionTarget(request.SessionRef, request.BindingKey);
  if (!target) return std::unexpected(target.error());
  auto view = readSessionView(*state_, ctx, *target, request.IncludeTransient);
  if (!view) return std::unexpected(view.error());

  // These pointers point into view->shared, which lives until the end of this function, longer
  // than every use of them.
  const std::vector<const session::Event*> events = pointersTo(view->shared);
  // Every stored event is projected first, and replayAfterCursor then picks from them. A blank
  // cursor starts at the first event, and an unknown one fails with cursor_not_found when the
  // session has events. A limit of zero or less returns all that remain; for example, cursor e1
  // with limit 2 yields e2 and e3.
  const std::vector<EventEnvelope> all =
      projectSessionEvents(*target, std::span<const session::Event* const>(events));
  auto selected = replayAfterCursor(all, request.Cursor, request.Limit);
  if (!selected) return std::unexpected(selected.error());

  ReplayEventsResult out;
  out.SessionRef = *target;
  out.Events = std::move(*selected);
  // NextCursor is the cursor of the last event returned. It stays blank when nothing was selected,
  // for example with a cursor on the last event.
  if (!out.Events.empty()) out.NextCursor = out.Events.back().Cursor;
  out.Durable = true;
  {
    // The gateway's active-turn map is shared with the turn tasks, so it is read under state_->mu.
    // This flag reflects the gateway's live turns, not the runtime's record that HasActiveTurn
    // uses.
    std::lock_guard lock(state_->mu);
    out.HasLiveHandle = state_->active.contains(TrimSpace(target->SessionID));
  }
  // Continuity is read with the same IncludeTransient as the events were, so the kept cursors see
  // the same event list as the replay.
  out.ControlPlane = controlPlaneOf(
      view->header, state_->continuity.Read(view->header, view->shared, request.IncludeTransient),
      view->runState);
  return out;
}

// ---------------------------------------------------------------------------
// JSON

Json ToJson(const ReplayEventsRequest& v) {
  // The Put helpers leave out empty strings, zero numbers and false flags. session_ref is assigned
  // directly and so is always written.
  Json out = Json::object();
  out["session_ref"] = session::ToJson(v.SessionRef);
  base::PutString(out, "binding_key", v.BindingKey);
  base::PutString(out, "cursor", v.Cursor);
  base::PutInt(out, "limit", v.Limit);
  base::PutBool(out, "include_transient", v.IncludeTransient);
  return out;
}

Json ToJson(const ControllerState& v) {
  Json out = Json::object();
  base::PutString(out, "kind", v.Kind);
  base::PutString(out, "controller_id", v.ControllerID);
  base::PutString(out, "agent_name", v.AgentName);
  base::PutString(out, "label", v.Label);
  base::PutString(out, "epoch_id", v.EpochID);
  base::PutString(out, "remote_session_id", v.RemoteSessionID);
  base::PutInt(out, "context_sync_seq", v.ContextSyncSeq);
  out["attached_at"] = TimeJson(v.AttachedAt);
  base::PutString(out, "source", v.Source);
  return out;
}

Json ToJson(const ParticipantState& v) {
  Json out = Json::object();
  base::PutString(out, "id", v.ID);
  base::PutString(out, "kind", v.Kind);
  base::PutString(out, "role", v.Role);
  base::PutString(out, "agent_name", v.AgentName);
  base::PutString(out, "label", v.Label);
  base::PutString(out, "session_id", v.SessionID);
  base::PutString(out, "source", v.Source);
  base::PutString(out, "parent_turn_id", v.ParentTurnID);
  base::PutString(out, "delegation_id", v.DelegationID);
  base::PutInt(out, "context_sync_seq", v.ContextSyncSeq);
  out["attached_at"] = TimeJson(v.AttachedAt);
  base::PutString(out, "controller_ref", v.ControllerRef);
  return out;
}

Json ToJson(const ACPProjectionState& v) {
  Json out = Json::object();
  base::PutString(out, "cursor", v.Cursor);
  base::PutString(out, "session_id", v.SessionID);
  base::PutString(out, "event_type", v.EventType);
  return out;
}

Json ToJson(const ContinuityState& v) {
  Json out = Json::object();
  base::PutString(out, "last_event_cursor", v.LastEventCursor);
  base::PutString(out, "controller_cursor", v.ControllerCursor);
  // An empty map leaves the participant_cursors key out entirely.
  base::PutStringMap(out, "participant_cursors", v.ParticipantCursors);
  // acp_projection is always written, as {} when all its fields are blank.
  out["acp_projection"] = ToJson(v.ACPProjection);
  return out;
}

Json ToJson(const ControlPlaneState& v) {
  Json out = Json::object();
  out["session_ref"] = session::ToJson(v.SessionRef);
  out["controller"] = ToJson(v.Controller);
  Json participants = Json::array();
  for (const ParticipantState& p : v.Participants) participants.push_back(ToJson(p));
  // An empty participant list leaves the participants key out.
  base::PutArray(out, "participants", std::move(participants));
  out["continuity"] = ToJson(v.Continuity);
  out["run_state"] = runtime::ToJson(v.RunState);
  base::PutBool(out, "has_active_turn", v.HasActiveTurn);
  return out;
}

Json ToJson(const ReplayEventsResult& v) {
  Json out = Json::object();
  out["session_ref"] = session::ToJson(v.SessionRef);
  Json events = Json::array();
  for (const EventEnvelope& e : v.Events) events.push_back(ToJson(e));
  base::PutArray(out, "events", std::move(events));
  base::PutString(out, "next_cursor", v.NextCursor);
  base::PutBool(out, "durable", v.Durable);
  base::PutBool(out, "has_live_handle", v.HasLiveHandle);
  // control_plane is always written, even for a default result, where it holds the default state's
  // JSON.
  out["control_plane"] = ToJson(v.ControlPlane);
  return out;
}

}  // namespace nuvrel::gateway::core
