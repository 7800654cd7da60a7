// The session's controller: the kernel binding a session gets on first use,
// handing the session to an external ACP agent and back, and the shared
// dialogue contexts and checkpoints those agents are kept in step with.

#include <utility>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/shared_dialogue.h"

namespace nuvrel::sdk::runtime::local {

namespace {

using base::TrimSpace;

}  // namespace

// Binds sessions to a controller and moves control between the built-in kernel and an external ACP
// agent through the controller back end, recording each move as a handoff event. HandoffController
// loads the header and lets ensureSessionController give a never-bound session the kernel first.
// It then activates or deactivates the agent, stores the new binding and appends the event, and
// stops the agent again if the store refuses the binding. Each controller and participant binding
// carries ContextSyncSeq, a position in the shared dialogue ledger. The context builders render
// the dialogue after that position as prelude text, and the update methods move the position to
// the ledger's current end.
session::ControllerBinding Runtime::kernelControllerBinding(std::string_view source) {
  std::string from = TrimSpace(source);
  // Every call takes a fresh epoch from nextID, so kernel-to-kernel handoffs still produce
  // distinct bindings ("kernel-1", "kernel-2", ...); a blank source becomes "runtime".
  return session::ControllerBinding{.Kind = session::kControllerKernel,
                                    .ControllerID = kKernelControllerID,
                                    .AgentName = kKernelAgentName,
                                    .Label = kKernelLabel,
                                    .EpochID = nextID("kernel"),
                                    .AttachedAt = now(),
                                    .Source = from.empty() ? "runtime" : std::move(from)};
}

// A header that already names a controller of any kind comes back as a clone, with no store write
// and no ID consumed. Only an empty Kind leads to binding the kernel, with source "runtime".
base::Result<session::Session> Runtime::ensureSessionController(const base::Context& ctx,
                                                                const session::Session& session) {
  if (!sessions_) {
    return std::unexpected(base::Errorf("sdk/runtime/local: session service is unavailable"));
  }
  if (!session.Controller.Kind.empty()) return session::CloneSession(session);
  return sessions_->BindController(ctx, {.SessionRef = session::NormalizeSessionRef(session.Ref()),
                                         .Binding = kernelControllerBinding("runtime")});
}

base::Result<session::Session> Runtime::HandoffController(
    const base::Context& ctx, const runtime::HandoffControllerRequest& request) {
  const session::SessionRef ref = session::NormalizeSessionRef(request.SessionRef);
  if (!sessions_) {
    return std::unexpected(base::Errorf("sdk/runtime/local: session service is unavailable"));
  }
  auto loaded = sessions_->Session(ctx, ref);
  if (!loaded) return std::unexpected(loaded.error());
  // On a never-used session this binds kernel-1 first, so the kernel becomes the previous
  // controller and the successor takes the next epoch.
  auto header = ensureSessionController(ctx, *loaded);
  if (!header) return std::unexpected(header.error());
  // Copied before anything changes; it decides the prelude's starting point, whether an agent must
  // be stopped, and the event's "from" side.
  const session::ControllerBinding previous = session::CloneControllerBinding(header->Controller);

  // Only the exact word selects an agent: "ACP" or "acp " hands to the kernel.
  const std::string kind =
      request.Kind.empty() ? std::string(session::kControllerKernel) : request.Kind;
  const bool to_acp = kind == session::kControllerACP;
  session::ControllerBinding next;
  if (to_acp) {
    if (!controllers_) {
      return std::unexpected(
          base::Errorf("sdk/runtime/local: ACP controller backend is not configured"));
    }
    // The agent that already controls the session has seen the dialogue up
    // to its checkpoint; any other agent starts from the compaction marker.
    const std::int64_t since =
        previous.Kind == session::kControllerACP && sameControllerAgent(request.Agent, previous)
            ? previous.ContextSyncSeq
            : 0;
    // No turn is excluded here, so the whole delta since the checkpoint goes into the prelude. The
    // checkpoint returned is the ledger position that prelude reaches, e.g. 2 after two messages.
    auto [prelude, checkpoint] =
        buildControllerHandoffContext(ctx, since, "", *header, ref, previous);
    // The binding the back end returns becomes next as is, so the stored ContextSyncSeq is
    // whatever the back end reports for this request.
    auto activated =
        controllers_->Activate(ctx, controller::HandoffRequest{.SessionRef = ref,
                                                               .Session = *header,
                                                               .Agent = TrimSpace(request.Agent),
                                                               .Source = TrimSpace(request.Source),
                                                               .Reason = TrimSpace(request.Reason),
                                                               .ContextPrelude = std::move(prelude),
                                                               .ContextSyncSeq = checkpoint});
    if (!activated) return std::unexpected(activated.error());
    next = std::move(*activated);
  } else {
    // ACP-to-ACP goes through Activate alone; only a move to the kernel stops an agent. If
    // stopping fails, the handoff aborts before anything is stored.
    if (controllers_ && previous.Kind == session::kControllerACP) {
      if (auto stopped = controllers_->Deactivate(ctx, ref); !stopped) {
        return std::unexpected(stopped.error());
      }
    }
    // A blank or whitespace source falls back to "handoff"; " menu " becomes "menu".
    const std::string source = TrimSpace(request.Source);
    next = kernelControllerBinding(source.empty() ? "handoff" : source);
  }

  // The bind comes before the event, so a binding the store refuses never gets a handoff event.
  auto bound = sessions_->BindController(ctx, {.SessionRef = ref, .Binding = next});
  if (!bound) {
    // The back end would otherwise keep driving an agent the session does
    // not name; the stored binding is still the previous one, which the
    // next controller turn re-activates from.
    if (to_acp) (void)controllers_->Deactivate(ctx, ref);
    return std::unexpected(bound.error());
  }
  // handoffEvent receives both bindings, which gives the event its "from" and "to" sides.
  auto appended = sessions_->AppendEvent(
      ctx, {.SessionRef = ref, .Event = handoffEvent(request.Reason, now(), previous, next)});
  if (!appended) return std::unexpected(appended.error());
  // Re-reads the header, so the caller sees the binding as stored rather than the local copy.
  return sessions_->Session(ctx, ref);
}

// ---------------------------------------------------------------------------
// Shared dialogue

sharedDialogueDelta Runtime::buildSharedDialogueDeltaExcludingTurn(const base::Context& ctx,
                                                                   std::int64_t since,
                                                                   std::string_view exclude_turn,
                                                                   const session::SessionRef& ref) {
  // A missing service or unreadable ledger yields a value-initialized delta instead of an error,
  // so prompts are still built, just without dialogue.
  if (!sessions_) return {};
  auto events = session::ReadSharedEvents(*sessions_, ctx, {.SessionRef = ref});
  if (!events) return {};
  return sharedDialogueDeltaFromEventsExcludingTurn(*events, since, exclude_turn);
}

// The ledger's end position with no turn excluded, or 0 when there is no service or the read
// fails.
std::int64_t Runtime::sharedDialogueCheckpoint(const base::Context& ctx,
                                               const session::SessionRef& ref) {
  if (!sessions_) return 0;
  auto events = session::ReadSharedEvents(*sessions_, ctx, {.SessionRef = ref});
  if (!events) return 0;
  return sharedDialogueCheckpointExcludingTurn(*events, "");
}

// Returns the text together with the checkpoint it was built up to, so callers store exactly the
// position the agent was shown.
std::pair<std::string, std::int64_t> Runtime::buildControllerHandoffContext(
    const base::Context& ctx, std::int64_t since, std::string_view exclude_turn,
    const session::Session& session, const session::SessionRef& ref,
    const session::ControllerBinding& previous) {
  const sharedDialogueDelta delta =
      buildSharedDialogueDeltaExcludingTurn(ctx, since, exclude_turn, ref);
  return {controllerHandoffContextText(session, previous, delta), delta.Checkpoint};
}

// Example: the checkpoint is 1, and the new entries are handoff event 2 and this turn's own
// request 3, which is excluded. The result does not pass 1, so the text is empty and 1 is kept.
// After an answer lands at 4, the text and 4 are returned.
std::pair<std::string, std::int64_t> Runtime::buildControllerTurnContext(
    const base::Context& ctx, std::string_view turn_id, const session::Session& session,
    const session::SessionRef& ref) {
  const session::ControllerBinding binding = session::CloneControllerBinding(session.Controller);
  // A kernel controller gets no prelude and keeps its checkpoint unchanged.
  if (binding.Kind != session::kControllerACP) return {"", binding.ContextSyncSeq};
  auto [text, checkpoint] =
      buildControllerHandoffContext(ctx, binding.ContextSyncSeq, turn_id, session, ref, binding);
  // Only a strictly later checkpoint counts; otherwise the agent has already seen everything, and
  // no repeated prelude is sent.
  if (checkpoint > binding.ContextSyncSeq) return {std::move(text), checkpoint};
  return {"", binding.ContextSyncSeq};
}

// Starts from the participant's own checkpoint and excludes no turn.
std::string Runtime::buildParticipantPromptContext(const base::Context& ctx,
                                                   const session::Session& session,
                                                   const session::SessionRef& ref,
                                                   const session::ParticipantBinding& participant) {
  const sharedDialogueDelta delta =
      buildSharedDialogueDeltaExcludingTurn(ctx, participant.ContextSyncSeq, "", ref);
  return participantPromptContextText(session, participant, delta);
}

// Rebinds the stored controller with only ContextSyncSeq moved to the ledger end; epoch and other
// fields are copied from the stored header. Without a session service this does nothing and
// returns Ok.
base::Status Runtime::updateControllerContextCheckpoint(const base::Context& ctx,
                                                        const session::SessionRef& ref) {
  if (!sessions_) return base::Ok();
  auto header = sessions_->Session(ctx, ref);
  if (!header) return std::unexpected(header.error());
  session::ControllerBinding binding = session::CloneControllerBinding(header->Controller);
  binding.ContextSyncSeq = sharedDialogueCheckpoint(ctx, ref);
  auto bound = sessions_->BindController(ctx, {.SessionRef = ref, .Binding = std::move(binding)});
  if (!bound) return std::unexpected(bound.error());
  return base::Ok();
}

base::Status Runtime::updateParticipantContextCheckpoint(const base::Context& ctx,
                                                         const session::SessionRef& ref,
                                                         std::string_view participant_id) {
  // A blank ID or an unknown participant returns Ok without writing; the tests show a padded " p1
  // " still finds p1.
  if (!sessions_ || base::IsBlank(participant_id)) return base::Ok();
  auto header = sessions_->Session(ctx, ref);
  if (!header) return std::unexpected(header.error());
  auto participant = participantBinding(participant_id, *header);
  if (!participant) return base::Ok();
  participant->ContextSyncSeq = sharedDialogueCheckpoint(ctx, ref);
  auto put =
      sessions_->PutParticipant(ctx, {.SessionRef = ref, .Binding = std::move(*participant)});
  if (!put) return std::unexpected(put.error());
  return base::Ok();
}

}  // namespace nuvrel::sdk::runtime::local
