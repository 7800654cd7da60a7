// Side ACP participants of a session: attaching an external agent through the
// controller back end, prompting it with the shared dialogue it has not seen
// yet, and detaching it. The binding and the lifecycle, user and answer
// events are stored here; the agent's process is the back end's.

#include "sdk/runtime/local/acp_participants.h"

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/runtime/local/acp_controller_turn.h"
#include "sdk/runtime/local/internal.h"
#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/shared_dialogue.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using base::TrimSpace;

// Default source for participant prompt events; its "acp" prefix lets them match
// isACPParticipantUserEcho when the participant ID is not blank.
constexpr char kParticipantSource[] = "acp_participant";

// Who speaks and how a label is addressed: "mention" is the label, "handle"
// the label without its "@".
void putAddressMeta(Json& meta, const std::string& label, const std::string& agent) {
  if (!label.empty()) {
    meta["mention"] = label;
    // For the label "@coder", mention is "@coder" and handle is "coder"; a label without "@" is
    // used as is for both.
    meta["handle"] = label.starts_with('@') ? label.substr(1) : label;
  }
  if (!agent.empty()) meta["agent"] = agent;
}

// The session header of a participant operation, bound to a controller.
base::Result<session::Session> participantSession(Runtime& rt, const base::Context& ctx,
                                                  const session::SessionRef& ref) {
  // Both services are checked before anything is loaded, so a missing backend fails with its own
  // message and the store is never read.
  if (!rt.Controllers()) {
    return std::unexpected(
        base::Errorf("sdk/runtime/local: ACP controller backend is not configured"));
  }
  if (!rt.sessions()) {
    return std::unexpected(base::Errorf("sdk/runtime/local: session service is unavailable"));
  }
  auto loaded = rt.sessions()->Session(ctx, ref);
  if (!loaded) return std::unexpected(loaded.error());
  // The loaded session goes through ensureSessionController, and that result, not the raw load, is
  // the header every participant operation uses.
  return rt.ensureSessionController(ctx, *loaded);
}

}  // namespace

std::string participantBindingLabel(const session::ParticipantBinding& binding) {
  // Takes the first of Label, AgentName and ID that is not blank after trimming, and returns empty
  // when all three are blank. For example, Label " " with AgentName "coder" gives "coder".
  for (const std::string* value : {&binding.Label, &binding.AgentName, &binding.ID}) {
    if (std::string trimmed = TrimSpace(*value); !trimmed.empty()) return trimmed;
  }
  return {};
}

session::Event participantLifecycleEvent(std::string_view action, base::Time at,
                                         const session::Session& session,
                                         const session::ParticipantBinding& binding) {
  const std::string verb = TrimSpace(action);
  const std::string label = TrimSpace(binding.Label);
  // Meta keeps the binding fields untrimmed, while the scope's ACP session ID and the text are
  // trimmed.
  Json meta = {{"participant_id", binding.ID},
               {"label", binding.Label},
               {"session_id", binding.SessionID},
               {"controller_ref", binding.ControllerRef}};
  // The text uses the trimmed label and falls back to the raw ID: action "attached" with an empty
  // label and ID "p-1" gives "attached participant p-1". The outer trim drops the leading space
  // when the action is blank.
  return session::Event{
      .Type = session::kEventTypeParticipant,
      .Visibility = session::kVisibilityCanonical,
      .Time = at,
      .Actor = {.Kind = "system", .Name = "runtime"},
      .Scope = session::EventScope{.Source = "control_plane",
                                   .Controller = defaultControllerRef(session),
                                   .Participant = {.ID = binding.ID,
                                                   .Kind = binding.Kind,
                                                   .Role = binding.Role,
                                                   .DelegationID = binding.DelegationID},
                                   .ACP = {.SessionID = TrimSpace(binding.SessionID)}},
      .Protocol =
          session::EventProtocol{.Method = session::kMethodParticipant,
                                 .Participant = session::ProtocolParticipant{.Action = verb}},
      .Text = TrimSpace(verb + " participant " + (label.empty() ? binding.ID : label)),
      .Meta = std::move(meta),
  };
}

std::optional<session::Event> participantPromptUserEvent(
    std::string_view turn_id, std::string_view source, std::string_view input,
    const std::vector<model::ContentPart>& parts, const session::Session& session,
    const session::ParticipantBinding& binding, base::Time at) {
  // Returns nothing when buildUserEvent does; otherwise the event is restamped as a user message
  // chunk scoped to the participant.
  std::optional<session::Event> event = buildUserEvent(turn_id, input, parts, session);
  if (!event) return std::nullopt;
  event->Time = at;
  event->Protocol->UpdateType = session::kUpdateUserMessageChunk;
  const std::string from = TrimSpace(source);
  // A blank source falls back to acp_participant. A blank kind or role falls back to the ACP
  // controller kind or the sidecar role, so even an empty binding gets them.
  event->Scope->Source = from.empty() ? kParticipantSource : from;
  const std::string kind = TrimSpace(binding.Kind);
  const std::string role = TrimSpace(binding.Role);
  event->Scope->Participant = {
      .ID = TrimSpace(binding.ID),
      .Kind = kind.empty() ? std::string(session::kControllerACP) : kind,
      .Role = role.empty() ? std::string(session::kParticipantSidecar) : role};
  // Any meta from buildUserEvent is replaced by the address meta alone, which is an empty object
  // when the label and agent are both blank.
  Json meta = Json::object();
  putAddressMeta(meta, participantBindingLabel(binding), TrimSpace(binding.AgentName));
  event->Meta = std::move(meta);
  return event;
}

base::Result<session::Session> Runtime::AttachACPParticipant(
    const base::Context& ctx, const runtime::AttachACPParticipantRequest& request) {
  // Order matters: the controller attaches the agent, then the binding is stored, then the
  // attached event is appended. The session is read again at the end so the caller sees both the
  // binding and the event.
  const session::SessionRef ref = session::NormalizeSessionRef(request.SessionRef);
  auto header = participantSession(*this, ctx, ref);
  if (!header) return std::unexpected(header.error());
  auto binding = controllers_->Attach(ctx, {.SessionRef = ref,
                                            .Session = *header,
                                            .Agent = TrimSpace(request.Agent),
                                            .Role = request.Role,
                                            .Source = TrimSpace(request.Source),
                                            .Label = TrimSpace(request.Label)});
  if (!binding) return std::unexpected(binding.error());
  // PutParticipant returns the updated session, and the lifecycle event is built from it.
  auto stored = sessions_->PutParticipant(ctx, {.SessionRef = ref, .Binding = *binding});
  if (!stored) {
    // Nothing names the agent now: it would run on, unreachable.
    (void)controllers_->Detach(ctx, {.SessionRef = ref,
                                     .Session = *header,
                                     .ParticipantID = binding->ID,
                                     .Source = TrimSpace(request.Source)});
    return std::unexpected(stored.error());
  }
  auto appended = sessions_->AppendEvent(
      ctx, {.SessionRef = ref,
            .Event = participantLifecycleEvent("attached", now(), *stored, *binding)});
  if (!appended) return std::unexpected(appended.error());
  return sessions_->Session(ctx, ref);
}

base::Result<session::Session> Runtime::DetachACPParticipant(
    const base::Context& ctx, const runtime::DetachACPParticipantRequest& request) {
  const session::SessionRef ref = session::NormalizeSessionRef(request.SessionRef);
  auto header = participantSession(*this, ctx, ref);
  if (!header) return std::unexpected(header.error());
  const std::string id = TrimSpace(request.ParticipantID);
  // A binding the session lacks (one left from an earlier process, say)
  // does not stop the detach; it only records nothing.
  const std::optional<session::ParticipantBinding> binding = participantBinding(id, *header);
  // The binding was read from the header before removal, because after RemoveParticipant it is
  // gone and the detached event needs its fields. The agent is stopped first; if stopping fails,
  // the stored binding stays.
  if (auto stopped = controllers_->Detach(ctx, {.SessionRef = ref,
                                                .Session = *header,
                                                .ParticipantID = id,
                                                .Source = TrimSpace(request.Source)});
      !stopped) {
    return std::unexpected(stopped.error());
  }
  // RemoveParticipant returns the session after removal, which supplies the detached event's
  // controller ref.
  auto removed = sessions_->RemoveParticipant(ctx, {.SessionRef = ref, .ParticipantID = id});
  if (!removed) return std::unexpected(removed.error());
  if (binding) {
    auto appended = sessions_->AppendEvent(
        ctx, {.SessionRef = ref,
              .Event = participantLifecycleEvent("detached", now(), *removed, *binding)});
    if (!appended) return std::unexpected(appended.error());
  }
  // Read again so the returned session includes the detached event.
  return sessions_->Session(ctx, ref);
}

base::Result<RunResult> Runtime::PromptACPParticipant(
    const base::Context& ctx, const runtime::PromptACPParticipantRequest& request) {
  const session::SessionRef ref = session::NormalizeSessionRef(request.SessionRef);
  auto header = participantSession(*this, ctx, ref);
  if (!header) return std::unexpected(header.error());
  const std::string id = TrimSpace(request.ParticipantID);
  // Without a binding the prompt would be stored as a bare user turn, which
  // the main agent then reads as the user's own.
  const std::optional<session::ParticipantBinding> binding = participantBinding(id, *header);
  if (!binding) {
    return std::unexpected(base::Errorf("sdk/runtime/local: participant %q not found", id));
  }
  // The prelude is built here from the header as loaded, before the run starts, and is passed
  // unchanged to the turn.
  std::string prelude = buildParticipantPromptContext(ctx, *header, ref, *binding);
  const std::string turn_id = nextID("participant-turn");
  const std::string run_id = nextID("participant-run");
  const session::Session session = std::move(*header);
  // The lambda captures the prelude, IDs, session, ref and request by value, so nothing it uses
  // refers to this call's locals. The method returns the session and the run handle from startRun.
  auto handle = startRun(
      ctx, run_id, nullptr,
      [this, prelude = std::move(prelude), run_id, turn_id, session, ref, request](
          const base::Context& run_ctx, const std::shared_ptr<runner>& handle) {
        executeACPParticipantTurn(run_ctx, prelude, run_id, turn_id, handle, session, ref, request);
      });
  return RunResult{.Session = session, .Handle = handle};
}

void Runtime::executeACPParticipantTurn(const base::Context& ctx, const std::string& prelude,
                                        const std::string& run_id, const std::string& turn_id,
                                        const std::shared_ptr<runner>& handle,
                                        const session::Session& session,
                                        const session::SessionRef& ref,
                                        const runtime::PromptACPParticipantRequest& request) {
  const std::string id = TrimSpace(request.ParticipantID);
  std::shared_ptr<controller::TurnHandle> turn;
  const auto run = [&]() -> base::Error {
    // The binding is looked up again in the session snapshot. When it is missing, an empty binding
    // is used, so the user event gets the default kind and role and no address meta.
    const session::ParticipantBinding binding =
        participantBinding(id, session).value_or(session::ParticipantBinding{});
    if (auto user = participantPromptUserEvent(turn_id, request.Source, request.Input,
                                               request.ContentParts, session, binding, now())) {
      // The prompt is stored before the agent is prompted, and the stored event, not the built
      // one, is published to the run.
      auto stored = sessions_->AppendEvent(ctx, {.SessionRef = ref, .Event = std::move(*user)});
      if (!stored) return stored.error();
      if (auto published = handle->publishEvent(*stored); !published) return published.error();
    }
    // The agent gets the trimmed input with the prelude as context; any approval it asks for goes
    // through a requester tied to this session, run and turn.
    auto result = controllers_->PromptParticipant(
        ctx, {.SessionRef = ref,
              .Session = session,
              .TurnID = turn_id,
              .ParticipantID = id,
              .Input = TrimSpace(request.Input),
              .ContentParts = request.ContentParts,
              .ContextPrelude = prelude,
              .Stream = request.Stream,
              .Mode = policyMode(runtime::AgentSpec{}),
              .ApprovalRequester = newControllerApprovalRequester(request.ApprovalRequester, ref,
                                                                  session, run_id, turn_id)});
    if (!result) return result.error();
    turn = result->Handle;
    // Without a turn handle, the run ends with no error, and nothing is relayed and the checkpoint
    // does not move.
    if (!turn) return {};
    // Cancelling the run cancels the agent's turn.
    handle->setCancelHook([turn] { return turn->Cancel(); });
    // Any error from relaying the turn ends the run before the checkpoint update.
    if (base::Error err = relayACPTurn(ctx, turn_id, handle, session, ref, *turn, true)) {
      return err;
    }
    // Only a turn that ended well moves the checkpoint: a failed one sends
    // the same dialogue again next time.
    return base::ErrorOf(updateParticipantContextCheckpoint(ctx, ref, id));
  };
  // Cleanup always runs: an error is published to the run, a turn that was obtained is closed, and
  // the handle is finished last.
  if (base::Error err = run()) (void)handle->publishError(err);
  if (turn) (void)turn->Close();
  handle->finish();
}

}  // namespace nuvrel::sdk::runtime::local
