// The routing part of the update step: every message the router knows is
// counted under its lane, held in the render queue when it is streamed
// output, or applied at once after everything held before it. Also the
// frame ticks' actions and the queue's drain.

#include "base/text/text.h"
#include "tui/program/message_names.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

using base::term::Cmd;
using base::term::Msg;
namespace core = gateway::core;

// A message without a routing policy gives nullopt, leaving it to the caller's other handlers.
// Every routed message is counted first. A message is then either held, or applied after any held
// items that it must not overtake. In the returned command, the drained work comes before the
// message's own.
std::optional<Cmd> Model::dispatchRenderEvent(const Msg& msg) {
  const std::optional<renderEventPolicy> policy = renderEventPolicyFor(msg);
  if (!policy) return std::nullopt;
  // Counting happens before queueing, so deltas that are later joined into one held item are still
  // counted one by one.
  observeRenderMessage(diag_, policy->lane, renderMessageTypeName(msg));
  // A repeat of the last user line is shown again once anything of these
  // arrived in between.
  if (msg.Is<TranscriptEventsMsg>() || msg.Is<ParticipantStatusMsg>() ||
      msg.Is<SubagentDoneMsg>() || msg.Is<SubagentStatusMsg>()) {
    user_display_dedup_ok_ = false;
  }
  if (shouldEnqueueRenderEvent(msg)) {
    // A held message never reaches applyRenderEventPolicy, so its hint dismissal has to happen
    // here.
    if (policy->dismissHints) dismissMessageHints();
    return enqueueRenderEvent(msg, policy->lane);
  }
  Cmd drained;
  // Draining first puts held streamed output ahead of this message in the transcript, for example
  // before a user line.
  if (shouldFlushPendingRenderEventsBefore(msg, *policy)) drained = drainPendingRenderEvents();
  applyRenderEventPolicy(*policy);
  return combineCmds({std::move(drained), applyRoutedRenderEvent(msg)});
}

// The first type that matches decides the handler; a routed type with no branch here returns an
// empty command.
Cmd Model::applyRoutedRenderEvent(const Msg& msg) {
  if (const auto* env = msg.As<core::EventEnvelope>()) {
    Cmd handled = handleGatewayEventEnvelope(*env);
    // The envelope is applied first, so any immediate viewport sync covers what it added.
    return combineCmds({std::move(handled), flushImmediateViewportSyncForMsg(*env)});
  }
  if (const auto* chunk = msg.As<LogChunkMsg>()) {
    // With the scheduler on only an empty chunk gets here.
    return renderSchedulerOn() ? Cmd{} : handleLogChunk(chunk->Chunk);
  }
  if (const auto* tick = msg.As<frameTickMsg>()) return handleFrameTick(*tick);
  if (const auto* events = msg.As<TranscriptEventsMsg>()) {
    return applyTranscriptEvents(events->Events);
  }
  if (const auto* result = msg.As<TaskResultMsg>()) return handleTaskResultMsg(*result);
  if (const auto* user = msg.As<UserMessageMsg>()) {
    handleUserMessageMsg(user->Text);
    return {};
  }
  if (msg.Is<ClearHistoryMsg>()) {
    resetConversationView();
    return {};
  }
  if (const auto* prompt = msg.As<PromptRequestMsg>()) {
    enqueuePrompt(*prompt);
    ensureViewportLayout();
    return {};
  }
  if (const auto* status = msg.As<SetStatusMsg>()) {
    handleSetStatusMsg(*status);
    return {};
  }
  if (const auto* running = msg.As<SetRunningMsg>()) {
    handleSetRunningMsg(running->Running);
    return {};
  }
  if (const auto* commands = msg.As<SetCommandsMsg>()) {
    setCommands(commands->Commands);
    return {};
  }
  if (const auto* hint = msg.As<SetHintMsg>()) {
    return handleSetHintMsg(hint->Hint, hint->ClearAfter, hint->Priority, hint->ClearOnMessage);
  }
  if (const auto* review = msg.As<ApprovalReviewHintMsg>()) {
    return handleApprovalReviewHintMsg(review->Text, review->Pending);
  }
  if (const auto* retry = msg.As<RetryNoticeMsg>()) return handleRetryNoticeMsg(retry->Text);
  if (const auto* plan = msg.As<PlanUpdateMsg>()) {
    handlePlanUpdateMsg(plan->Entries);
    return {};
  }
  if (const auto* count = msg.As<AttachmentCountMsg>()) {
    handleAttachmentCountMsg(count->Count);
    return {};
  }
  if (const auto* participant = msg.As<ParticipantStatusMsg>()) {
    return handleParticipantStatusMsg(*participant);
  }
  if (msg.Is<TickStatusMsg>()) return handleStatusTickMsg();
  if (const auto* btwError = msg.As<BTWErrorMsg>()) {
    handleBTWErrorMsg(*btwError);
    return {};
  }
  if (const auto* btw = msg.As<BTWOverlayMsg>()) return handleBTWDelta(btw->Text, btw->Final);
  if (const auto* start = msg.As<SubagentStartMsg>()) return handleSubagentStart(*start);
  if (const auto* status = msg.As<SubagentStatusMsg>()) return handleSubagentStatus(*status);
  if (const auto* done = msg.As<SubagentDoneMsg>()) return handleSubagentDone(*done);
  return {};
}

// Of the policy's fields, only dismissHints is acted on at this point.
void Model::applyRenderEventPolicy(const renderEventPolicy& policy) {
  if (policy.dismissHints) dismissMessageHints();
}

// A flush happens only when a sync is pending, the stream sync is not being deferred, and this
// envelope asks for an immediate sync.
Cmd Model::flushImmediateViewportSyncForMsg(const core::EventEnvelope& env) {
  if (!viewport_sync_.viewportSyncPending || shouldDeferStreamViewportSync()) return {};
  if (!gatewayEnvelopeWantsImmediateViewportSync(env)) return {};
  return flushPendingViewportSync();
}

// ---------------------------------------------------------------------------
// The render queue

bool Model::renderSchedulerOn() const {
  // A zero or negative interval turns off the render queue, and all routed messages are then
  // applied at once.
  return cfg_.StreamTickInterval > base::Duration::zero();
}

// Only non-empty log chunks and envelopes that the gateway helper selects are held; everything
// else is applied directly.
bool Model::shouldEnqueueRenderEvent(const Msg& msg) const {
  if (!renderSchedulerOn()) return false;
  if (const auto* chunk = msg.As<LogChunkMsg>()) return !chunk->Chunk.empty();
  if (const auto* env = msg.As<core::EventEnvelope>()) {
    return gatewayEnvelopeShouldEnqueueForRenderDrain(*env);
  }
  return false;
}

// After queueing a copy of the message, a drain tick is armed if none is in flight.
Cmd Model::enqueueRenderEvent(const Msg& msg, const renderEventLane& lane) {
  if (const auto* chunk = msg.As<LogChunkMsg>()) {
    pending_render_events_.enqueue(lane, clonePendingRenderMsg(*chunk));
  } else if (const auto* env = msg.As<core::EventEnvelope>()) {
    pending_render_events_.enqueue(lane, clonePendingRenderMsg(*env));
  }
  return ensureRenderDrainTick();
}

// At most one drain tick is in flight at a time. Only handleFrameTick clears the flag, so a drain
// triggered by another message does not re-arm it.
Cmd Model::ensureRenderDrainTick() {
  if (render_drain_tick_scheduled_ || !pending_render_events_.hasAny()) return {};
  render_drain_tick_scheduled_ = true;
  return frameTickCmd(kFrameRenderDrain, resolvedStreamSettings(cfg_).TickInterval);
}

// Every frame tick except the drain tick flushes held items first. Log chunks never do; with the
// scheduler on, an empty chunk is neither held nor a reason to flush. An envelope flushes only
// when it is not itself held. Any other message follows the policy's flushPendingBefore.
bool Model::shouldFlushPendingRenderEventsBefore(const Msg& msg,
                                                 const renderEventPolicy& policy) const {
  if (!pending_render_events_.hasAny()) return false;
  if (const auto* tick = msg.As<frameTickMsg>()) return tick->kind != kFrameRenderDrain;
  if (msg.Is<LogChunkMsg>()) return false;
  if (const auto* env = msg.As<core::EventEnvelope>()) {
    return !gatewayEnvelopeShouldEnqueueForRenderDrain(*env);
  }
  return policy.flushPendingBefore;
}

Cmd Model::drainPendingRenderEvents() {
  // The drain tick's flag is left to the tick itself: a drain forced by
  // another message leaves that tick in flight, and arming a second one for
  // the next held item would put two of a kind in flight.
  if (!pending_render_events_.hasAny()) return {};
  // take() empties the queue, so hasAny() is false once the drain starts.
  const std::vector<pendingRenderEvent>& items = pending_render_events_.take();
  std::vector<Cmd> cmds;
  cmds.reserve(items.size());
  // Wrapping the loop in a deferred sync lets a drain of many items end in at most one viewport
  // sync.
  beginDeferredViewportSync();
  for (const pendingRenderEvent& item : items) {
    if (const auto* chunk = std::get_if<LogChunkMsg>(&item.msg)) {
      cmds.push_back(handleLogChunk(chunk->Chunk));
    } else if (const auto* env = std::get_if<core::EventEnvelope>(&item.msg)) {
      cmds.push_back(handleGatewayEventEnvelope(*env));
      cmds.push_back(flushImmediateViewportSyncForMsg(*env));
    }
  }
  endDeferredViewportSync();
  return combineCmds(std::move(cmds));
}

// Deferred batches are exactly the held render events, so flushing them is a drain.
Cmd Model::flushPendingDeferredBatches() {
  return drainPendingRenderEvents();
}

// ---------------------------------------------------------------------------
// Frame ticks

Cmd Model::handleFrameTick(const frameTickMsg& msg) {
  // The flag is cleared before draining, so a later enqueue can arm a fresh tick. A tick that
  // arrives to an empty queue only clears the flag.
  if (msg.kind == kFrameRenderDrain) {
    render_drain_tick_scheduled_ = false;
    return drainPendingRenderEvents();
  }
  if (msg.kind == kFrameViewportSync) {
    // std::exchange clears the scheduled flag and returns its old value; a tick that finds the
    // flag already clear does nothing.
    if (!std::exchange(viewport_sync_.viewportSyncTickScheduled, false)) return {};
    return flushPendingViewportSync();
  }
  if (msg.kind == kFrameOffscreen) {
    if (!std::exchange(viewport_sync_.offscreenViewportTickScheduled, false)) return {};
    return flushPendingOffscreenViewportSync(msg.at);
  }
  if (msg.kind == kFramePanelAnimation) return advancePanelAnimations(msg.at);
  if (msg.kind == kFrameScrollbarVisibility) {
    // Each tick redraws the frame; it re-arms while a scrollbar is shown.
    scrollbar_tick_scheduled_ = false;
    return ensureScrollbarTick();
  }
  return {};
}

}  // namespace nuvrel::tui::tuiapp
