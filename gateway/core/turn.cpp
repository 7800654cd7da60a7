// Turns: the handle, the turn's task and the turn operations of the gateway.

#include <utility>

#include <nlohmann/json.hpp>

#include "base/proc/memory.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "base/time/clock.h"
#include "gateway/core/errors.h"
#include "gateway/core/gateway.h"
#include "gateway/core/gateway_state.h"
#include "gateway/core/turn.h"
#include "gateway/core/turn_handle.h"

namespace nuvrel::gateway::core {
namespace {

using base::Json;
using base::TrimSpace;
namespace session = sdk::session;
namespace runtime = sdk::runtime;
namespace model = sdk::model;

// A streamed text or reasoning piece with `text` put in: as the chat agent
// streams them.
session::Event pieceWithText(session::Event piece, const std::string& text) {
  session::ProtocolUpdate& update = *piece.Protocol->Update;
  update.Content = session::TextContentObject(text);
  piece.Message = update.SessionUpdate == session::kUpdateAgentThoughtChunk
                      ? model::NewReasoningMessage(model::kRoleAssistant, text,
                                                   model::kReasoningVisible)
                      : model::NewTextMessage(model::kRoleAssistant, text);
  piece.Text = text;
  return piece;
}

// The piece without its text, when the text is all that sets it apart, so
// that putting the text back gives the very event; none for anything else.
std::optional<session::Event> pieceWithoutText(const session::Event& event) {
  if (!event.Protocol || !event.Protocol->Update || event.Notice || event.Lifecycle) {
    return std::nullopt;
  }
  const std::string& kind = event.Protocol->Update->SessionUpdate;
  if (kind != session::kUpdateAgentMessageChunk && kind != session::kUpdateAgentThoughtChunk) {
    return std::nullopt;
  }
  session::Event rest = event;
  rest.Protocol->Update->Content = JSONMap();
  rest.Message.reset();
  rest.Text.clear();
  if (!(pieceWithText(rest, event.Text) == event)) return std::nullopt;
  return rest;
}

ActiveTurnState activeTurnState(const std::string& session_id, const turnHandle& handle) {
  session::SessionRef ref = handle.SessionRef();
  if (TrimSpace(ref.SessionID).empty()) ref.SessionID = TrimSpace(session_id);
  return ActiveTurnState{.SessionRef = std::move(ref),
                         .HandleID = handle.HandleID(),
                         .RunID = handle.RunID(),
                         .TurnID = handle.TurnID(),
                         .StartedAt = handle.CreatedAt()};
}

}  // namespace

// ---------------------------------------------------------------------------
// The handle

turnHandle::~turnHandle() {
  // A long turn's log is most of what the process took while the turn ran;
  // freed in thousands of pieces it would keep the resident size at its peak.
  std::deque<logEntry>().swap(events_);
  base::ReleaseFreedMemory();
}

turnHandle::turnHandle(std::string handle_id, std::string run_id, std::string turn_id,
                       session::SessionRef ref, base::Time created_at, std::function<void()> cancel,
                       const std::shared_ptr<session::SharedEventReader>& stored)
    : handle_id_(std::move(handle_id)),
      run_id_(std::move(run_id)),
      turn_id_(std::move(turn_id)),
      session_ref_(std::move(ref)),
      created_at_(created_at),
      ids_{
          .HandleID = handle_id_, .RunID = run_id_, .TurnID = turn_id_, .SessionRef = session_ref_},
      cancel_fn_(std::move(cancel)),
      stored_(stored) {
  auto [ctx, release] = base::WithCancel(base::Context::Background());
  delivery_ctx_ = std::move(ctx);
  release_delivery_ = std::move(release);
}

bool turnHandle::Cancel() {
  std::shared_ptr<runtime::Runner> runner;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return false;
    cancelled_ = true;
    runner = runner_;
  }
  if (cancel_fn_) cancel_fn_();
  if (runner) runner->Cancel();
  return true;
}

base::Status turnHandle::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // A delivery waiting on the full queue of a reader that left must not hold
  // the turn: it gives up, and its envelope stays in the log.
  releaseDelivery();
  return base::Ok();
}

void turnHandle::releaseDelivery() {
  release_delivery_();
}

base::Result<EventsAfterResult> turnHandle::EventsAfter(std::string_view cursor) const {
  std::lock_guard lock(mu_);
  auto start = startIndexAfterCursorInLog(events_, cursor);
  if (!start) return std::unexpected(start.error());
  EventsAfterResult out;
  for (std::size_t i = *start; i < events_.size(); ++i) out.Events.push_back(replayed(events_[i]));
  if (!out.Events.empty()) out.NextCursor = out.Events.back().Cursor;
  return out;
}

base::Status turnHandle::Submit(const base::Context& ctx, const SubmitRequest& request) {
  if (request.Kind == kSubmissionApproval && request.Approval) {
    std::shared_ptr<base::Chan<ApprovalDecision>> slot;
    {
      std::lock_guard lock(mu_);
      slot = std::move(pending_approval_);
      pending_approval_.reset();
    }
    if (!slot) return std::unexpected(ErrApprovalNotPending());
    // The slot holds one decision and only this Submit took it, so there is
    // room unless the context ends first.
    return slot->Push(ctx, *request.Approval);
  }
  std::shared_ptr<runtime::Runner> runner;
  {
    std::lock_guard lock(mu_);
    runner = runner_;
  }
  if (!runner) return std::unexpected(ErrSubmissionUnsupported());
  return runner->Submit(ctx,
                        runtime::Submission{
                            .Kind = request.Kind,
                            .Text = request.Text,
                            .Metadata = request.Metadata.Empty() ? JSONMap() : request.Metadata,
                        });
}

std::string turnHandle::allocateCursorLocked() const {
  // The system's wall clock, not the gateway's: cursors must differ even when
  // a test clock stands still.
  return handle_id_ + "-cursor-" + base::SystemClock()->Now().FormatRFC3339Nano();
}

std::string turnHandle::allocateCursor() {
  std::lock_guard lock(mu_);
  return allocateCursorLocked();
}

void turnHandle::publish(EventEnvelope envelope) {
  auto logged = std::make_shared<const EventEnvelope>(envelope);
  logAndDeliver(std::move(envelope), {.envelope = std::move(logged)});
}

void turnHandle::publishSessionEvent(const session::Event& event) {
  EventEnvelope envelope = projectLiveSessionEvent(ids_, event);
  logEntry entry;
  if (std::optional<session::Event> rest = pieceWithoutText(event)) {
    std::lock_guard lock(mu_);
    if (!last_piece_ || !(*last_piece_ == *rest)) {
      last_piece_ = std::make_shared<const session::Event>(std::move(*rest));
    }
    entry.source = last_piece_;
    entry.piece = event.Text;
  } else if (session::SharedEvent stored = storedTwin(event, envelope)) {
    entry.source = std::move(stored);
  } else {
    entry.source = std::make_shared<const session::Event>(event);
  }
  logAndDeliver(std::move(envelope), std::move(entry));
}

session::SharedEvent turnHandle::storedTwin(const session::Event& event,
                                            const EventEnvelope& envelope) const {
  if (event.ID.empty()) return nullptr;
  std::shared_ptr<session::SharedEventReader> reader = stored_.lock();
  if (!reader) return nullptr;
  session::SharedEvent stored =
      reader->SharedEventByID(base::Context::Background(), session_ref_, event.ID);
  // The store's copy lacks what is never stored (the model message, say),
  // which the projection may or may not use, and its JSON objects hold their
  // keys in the order they are stored in, which no encoding shows: it stands
  // for the event when its envelope encodes the same.
  if (!stored) return nullptr;
  const EventEnvelope again = projectLiveSessionEvent(ids_, *stored);
  if (again.Event.Kind != envelope.Event.Kind) return nullptr;
  return base::MustMarshal(ToJson(again)) == base::MustMarshal(ToJson(envelope)) ? stored : nullptr;
}

void turnHandle::logAndDeliver(EventEnvelope envelope, logEntry entry) {
  {
    std::lock_guard lock(mu_);
    if (envelope.Cursor.empty()) envelope.Cursor = allocateCursorLocked();
    entry.Cursor = envelope.Cursor;
    events_.push_back(std::move(entry));
    if (closed_ || finished_) return;
  }
  // Waits while the queue is full: a lagging reader holds the turn back. A
  // queue closed meanwhile, or a released delivery, only logs.
  (void)events_ch_.Push(delivery_ctx_, std::move(envelope));
}

EventEnvelope turnHandle::replayed(const logEntry& entry) const {
  EventEnvelope out = entry.piece    ? projectLiveSessionEvent(
                                           ids_, pieceWithText(*entry.source, *entry.piece))
                      : entry.source ? projectLiveSessionEvent(ids_, *entry.source)
                                     : *entry.envelope;
  out.Cursor = entry.Cursor;
  return out;
}

void turnHandle::setRunner(std::shared_ptr<runtime::Runner> runner) {
  bool cancel_now = false;
  {
    std::lock_guard lock(mu_);
    runner_ = runner;
    cancel_now = cancelled_;
  }
  if (cancel_now && runner) runner->Cancel();
}

void turnHandle::finish() {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
  }
  events_ch_.Close();
}

std::shared_ptr<base::Chan<ApprovalDecision>> turnHandle::setPendingApproval() {
  auto slot = std::make_shared<base::Chan<ApprovalDecision>>(1);
  std::lock_guard lock(mu_);
  pending_approval_ = slot;
  return slot;
}

void turnHandle::clearPendingApproval(const std::shared_ptr<base::Chan<ApprovalDecision>>& slot) {
  std::lock_guard lock(mu_);
  if (pending_approval_ == slot) pending_approval_.reset();
}

std::string turnHandle::nextApprovalReviewID() {
  std::lock_guard lock(mu_);
  ++approval_review_seq_;
  return base::Sprintf("%s-approval-review-%d", handle_id_, approval_review_seq_);
}

bool turnHandle::recordApprovalReviewDecision(bool approved) {
  std::lock_guard lock(mu_);
  if (approved) {
    auto_review_consecutive_denials_ = 0;
    return false;
  }
  ++auto_review_consecutive_denials_;
  ++auto_review_total_denials_;
  return auto_review_consecutive_denials_ >= 3 || auto_review_total_denials_ >= 5;
}

// ---------------------------------------------------------------------------
// Gateway state

std::shared_ptr<turnHandle> GatewayState::activeHandle(std::string_view session_id) const {
  std::lock_guard lock(mu);
  auto it = active.find(TrimSpace(session_id));
  return it == active.end() ? nullptr : it->second;
}

void GatewayState::releaseActive(const std::string& session_id, const turnHandle* handle) {
  std::lock_guard lock(mu);
  auto it = active.find(session_id);
  if (it != active.end() && it->second.get() == handle) active.erase(it);
}

void GatewayState::noteSessionCursor(std::string_view session_id, std::string_view event_id) {
  const std::string sid = TrimSpace(session_id);
  const std::string cursor = TrimSpace(event_id);
  if (sid.empty() || cursor.empty()) return;
  std::lock_guard lock(mu);
  for (auto& [key, binding] : bindings) {
    if (binding.current.SessionID == sid) binding.lastEventCursor = cursor;
  }
}

base::Result<std::shared_ptr<turnHandle>> GatewayState::registerTurn(const session::Session& header,
                                                                     std::string_view run_prefix,
                                                                     std::string_view turn_prefix,
                                                                     std::function<void()> cancel) {
  std::lock_guard lock(mu);
  if (active.contains(header.SessionID)) {
    cancel();
    return std::unexpected(ErrActiveRunConflict());
  }
  std::string handle_id = allocateID("handle");
  std::string run_id = allocateID(run_prefix);
  std::string turn_id = allocateID(turn_prefix);
  auto handle = std::make_shared<turnHandle>(
      std::move(handle_id), std::move(run_id), std::move(turn_id), header.Ref(), now(), cancel,
      std::dynamic_pointer_cast<session::SharedEventReader>(sessions));
  active[header.SessionID] = handle;
  for (auto& [key, binding] : bindings) {
    if (binding.current.SessionID != header.SessionID) continue;
    binding.lastHandleID = handle->HandleID();
    binding.lastRunID = handle->RunID();
    binding.lastTurnID = handle->TurnID();
  }
  return handle;
}

// ---------------------------------------------------------------------------
// The turn's task

namespace {

void publishFailure(turnHandle& handle, const base::Error& err) {
  EventEnvelope envelope;
  envelope.Event.Kind = kEventLifecycle;
  envelope.Event.HandleID = handle.HandleID();
  envelope.Event.RunID = handle.RunID();
  envelope.Event.TurnID = handle.TurnID();
  envelope.Event.SessionRef = handle.SessionRef();
  envelope.Err = EventError(err);
  handle.publish(std::move(envelope));
}

}  // namespace

namespace {

// Hands each approval request of the run to the gateway's approval handling
// with the turn's context and handle. It holds the gateway and the handle
// weakly, so a runtime that keeps the request never keeps them alive.
std::shared_ptr<runtime::ApprovalRequester> turnApprovalRequester(
    const std::shared_ptr<GatewayState>& gw, const base::Context& turn_ctx,
    const std::shared_ptr<turnHandle>& handle, std::shared_ptr<sdk::model::LLM> review_model) {
  std::weak_ptr<GatewayState> weak_gw = gw;
  std::weak_ptr<turnHandle> weak_handle = handle;
  return std::make_shared<approvalRequesterFunc>(
      [weak_gw, weak_handle, turn_ctx, review_model = std::move(review_model)](
          const base::Context& ctx,
          const runtime::ApprovalRequest& approval) -> base::Result<runtime::ApprovalResponse> {
        return resolveApprovalRequest(weak_gw.lock(), turn_ctx, ctx, weak_handle.lock(), &approval,
                                      review_model);
      });
}

// Follows a started run to its end: publishes what it yields on the handle,
// then frees the session and finishes the handle.
void followRun(const std::shared_ptr<GatewayState>& gw, const std::shared_ptr<turnHandle>& handle,
               const session::Session& header, const base::Result<runtime::RunResult>& result) {
  if (!result) {
    publishFailure(*handle, result.error());
  } else if (std::shared_ptr<runtime::Runner> runner = result->Handle) {
    handle->setRunner(runner);
    runner->Events()([&](session::Event event, base::Error err) {
      if (err) {
        publishFailure(*handle, err);
        return false;
      }
      handle->publishSessionEvent(event);
      gw->noteSessionCursor(header.SessionID, event.ID);
      return true;
    });
    (void)runner->Close();
  }
  gw->releaseActive(header.SessionID, handle.get());
  handle->finish();
}

}  // namespace

void runTurn(const std::shared_ptr<GatewayState>& gw, const base::Context& turn_ctx,
             const std::shared_ptr<turnHandle>& handle, const session::Session& header,
             const BeginTurnRequest& request, ResolvedTurn resolved) {
  runtime::RunRequest run = std::move(resolved.RunRequest);
  run.SessionRef = header.Ref();
  if (TrimSpace(run.Input).empty()) run.Input = request.Input;
  if (run.ContentParts.empty()) run.ContentParts = request.ContentParts;
  run.ApprovalRequester = turnApprovalRequester(gw, turn_ctx, handle, run.AgentSpec.Model);
  followRun(gw, handle, header, gw->runtime->Run(turn_ctx, run));
}

void runParticipantTurn(const std::shared_ptr<GatewayState>& gw, const base::Context& turn_ctx,
                        const std::shared_ptr<turnHandle>& handle, const session::Session& header,
                        const PromptParticipantRequest& request) {
  // Participants stream always; their approvals are reviewed without a model.
  followRun(
      gw, handle, header,
      gw->control->PromptACPParticipant(
          turn_ctx, {.SessionRef = header.Ref(),
                     .ParticipantID = TrimSpace(request.ParticipantID),
                     .Input = TrimSpace(request.Input),
                     .ContentParts = request.ContentParts,
                     .Source = TrimSpace(request.Source),
                     .Stream = true,
                     .ApprovalRequester = turnApprovalRequester(gw, turn_ctx, handle, nullptr)}));
}

// ---------------------------------------------------------------------------
// Turn operations of the gateway

base::Result<BeginTurnResult> Gateway::BeginTurn(const base::Context& ctx,
                                                 const BeginTurnRequest& request) {
  auto resolved = state_->resolver->ResolveTurn(ctx, request);
  if (!resolved) return std::unexpected(resolved.error());
  runtime::RunRequest& run = resolved->RunRequest;
  run.Request = run.Request.WithDefaults(requestOptions(state_->request.get(), request));

  auto header = state_->sessions->Session(ctx, request.SessionRef);
  if (!header) return std::unexpected(wrapSessionError(header.error()));

  auto [turn_ctx, cancel] = base::WithCancel(ctx);
  auto registered = state_->registerTurn(*header, "run", "turn", cancel);
  if (!registered) return std::unexpected(registered.error());
  std::shared_ptr<turnHandle> handle = std::move(*registered);

  // The task shares the gateway's state, never the Gateway itself, so it
  // never holds the last reference to the object that joins it.
  tasks_.Go([gw = state_, turn_ctx = std::move(turn_ctx), cancel = std::move(cancel), handle,
             header = *header, request, resolved = std::move(*resolved)]() mutable {
    runTurn(gw, turn_ctx, handle, header, request, std::move(resolved));
    // The turn's context ends with the turn, so the caller's context does
    // not keep it registered for as long as the caller's context lives.
    cancel();
  });
  return BeginTurnResult{.Session = std::move(*header), .Handle = handle};
}

base::Status Gateway::Interrupt(const base::Context& ctx, const InterruptRequest& request) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  auto target = resolveSessionTarget(request.SessionRef, request.BindingKey);
  if (!target) return std::unexpected(target.error());
  std::shared_ptr<turnHandle> handle = state_->activeHandle(target->SessionID);
  if (!handle || !handle->Cancel()) return std::unexpected(ErrNoActiveRun());
  return base::Ok();
}

std::vector<ActiveTurnState> Gateway::ActiveTurns() const {
  std::lock_guard lock(state_->mu);
  std::vector<ActiveTurnState> out;
  out.reserve(state_->active.size());
  for (const auto& [sid, handle] : state_->active) out.push_back(activeTurnState(sid, *handle));
  return out;
}

std::optional<ActiveTurnState> Gateway::ActiveTurn(std::string_view session_id) const {
  const std::string sid = TrimSpace(session_id);
  if (sid.empty()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  auto it = state_->active.find(sid);
  if (it == state_->active.end()) return std::nullopt;
  return activeTurnState(it->first, *it->second);
}

void Gateway::CancelActiveTurns() {
  std::vector<std::shared_ptr<turnHandle>> handles;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& [sid, handle] : state_->active) handles.push_back(handle);
  }
  for (const auto& handle : handles) handle->Cancel();
}

Gateway::~Gateway() {
  // Turns still going end now: cancelled, and no delivery waits for a reader
  // that may never come back. Then every turn's task is joined.
  std::vector<std::shared_ptr<turnHandle>> handles;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& [sid, handle] : state_->active) handles.push_back(handle);
  }
  for (const auto& handle : handles) {
    handle->Cancel();
    handle->releaseDelivery();
  }
  tasks_.Wait();
}

Json ToJson(const ActiveTurnState& v) {
  Json out = Json::object();
  out["session_ref"] = session::ToJson(v.SessionRef);
  base::PutString(out, "handle_id", v.HandleID);
  base::PutString(out, "run_id", v.RunID);
  base::PutString(out, "turn_id", v.TurnID);
  out["started_at"] = v.StartedAt.FormatRFC3339Nano();
  return out;
}

}  // namespace nuvrel::gateway::core
