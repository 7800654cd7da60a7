// Turns of a session whose controller is an external ACP agent: the user's
// input is stored here, the agent answers through the controller back end,
// and its streamed narrative, events, plans and permission requests are
// brought into the run.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/runtime/local/acp_controller_turn.h"
#include "sdk/runtime/local/acp_narrative.h"
#include "sdk/runtime/local/internal.h"
#include "sdk/runtime/local/runtime.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using base::Json;
using base::TrimSpace;

// Tests compare this text exactly. It is returned by runACPControllerTurn, SetACPControllerModel
// and SetACPControllerMode whenever controllers_ is null.
constexpr char kNotConfigured[] = "sdk/runtime/local: ACP controller backend is not configured";

// Returns the first value that is non-empty after trimming, already trimmed, or an empty string
// when all are blank. For example, {"", " Edit file ", "ACP_TOOL"} gives "Edit file".
std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (std::string t = TrimSpace(v); !t.empty()) return t;
  }
  return {};
}

// Bridges the controller's permission requests to the run's approver.
class controllerApprovalRequester final : public controller::ApprovalRequester {
 public:
  // The ref is normalized, the session cloned and both IDs trimmed once here, so every request
  // from this turn carries the same values.
  controllerApprovalRequester(std::shared_ptr<runtime::ApprovalRequester> requester,
                              const session::SessionRef& ref, const session::Session& session,
                              std::string run_id, std::string turn_id)
      : requester_(std::move(requester)),
        ref_(session::NormalizeSessionRef(ref)),
        session_(session::CloneSession(session)),
        run_id_(TrimSpace(run_id)),
        turn_id_(TrimSpace(turn_id)) {}

  base::Result<controller::ApprovalResponse> RequestControllerApproval(
      const base::Context& ctx, const controller::ApprovalRequest& request) override {
    // With no approver, the answer is a default ApprovalResponse rather than an error, so the
    // controller receives an empty answer.
    if (!requester_) return controller::ApprovalResponse{};
    std::vector<session::ProtocolApprovalOption> options;
    for (const controller::ApprovalOption& o : request.Options) {
      options.push_back(
          {.ID = TrimSpace(o.ID), .Name = TrimSpace(o.Name), .Kind = TrimSpace(o.Kind)});
    }
    const controller::ApprovalToolCall& call = request.ToolCall;
    // Name is preferred, then Title, then the literal "ACP_TOOL". The description prefers Title,
    // then Kind, then a fixed text. A call with Name "Bash" and Kind "execute" gives "Bash" and
    // "execute".
    const std::string claimed = firstNonBlank({call.Name, call.Title, "ACP_TOOL"});
    const std::string description =
        firstNonBlank({call.Title, call.Kind, "ACP controller requested permission"});
    // The agent names its own tool; shown bare, its "Bash" would pass for one
    // of ours. The agent's prefix keeps it apart, and the approver decides on it.
    const std::string agent = TrimSpace(request.Agent);
    // For example, agent " reviewer " with claimed "Bash" gives "reviewer:Bash"; a blank agent
    // gives "agent:Bash".
    const std::string name = (agent.empty() ? std::string("agent") : agent) + ":" + claimed;
    const Json raw = call.RawInput.Get();
    std::string input;
    // Only a non-empty JSON object is encoded as the call input; arrays, scalars, {} or a failed
    // Marshal leave it empty. {"command":"ls"} becomes the string {"command":"ls"}.
    if (raw.is_object() && !raw.empty()) {
      if (auto encoded = base::Marshal(raw)) input = *encoded;
    }
    // Tool, Call and Approval.ToolCall all carry the prefixed name, while Metadata keeps the bare
    // agent and claimed name so the approver can tell them apart.
    runtime::ApprovalRequest out{
        .SessionRef = ref_,
        .Session = session::CloneSession(session_),
        .RunID = run_id_,
        .TurnID = turn_id_,
        .Mode = TrimSpace(request.Mode),
        .Tool = {.Name = name, .Description = description},
        .Call = {.ID = TrimSpace(call.ID), .Name = name, .Input = input},
        .Approval = session::ProtocolApproval{.ToolCall = {.ID = TrimSpace(call.ID),
                                                           .Name = name,
                                                           .Kind = TrimSpace(call.Kind),
                                                           .Title = TrimSpace(call.Title),
                                                           .Status = TrimSpace(call.Status),
                                                           .RawInput = raw},
                                              .Options = std::move(options)},
        .Metadata = Json{{"agent", agent}, {"claimed_tool_name", claimed}}};
    auto answer = requester_->RequestApproval(ctx, out);
    if (!answer) return std::unexpected(answer.error());
    // The approver's Outcome and OptionID are trimmed, so " selected " reaches the controller as
    // "selected".
    return controller::ApprovalResponse{.Outcome = TrimSpace(answer->Outcome),
                                        .OptionID = TrimSpace(answer->OptionID),
                                        .Approved = answer->Approved};
  }

 private:
  const std::shared_ptr<runtime::ApprovalRequester> requester_;
  const session::SessionRef ref_;
  const session::Session session_;
  const std::string run_id_;
  const std::string turn_id_;
};

}  // namespace

// Matches the text anywhere in the message, ignoring case, so "no active ACP controller for
// session ..." is detected. A null error returns false.
bool isMissingACPControllerRun(const base::Error& err) {
  return err && base::ToLower(err.Message()).find("no active acp controller") != std::string::npos;
}

std::shared_ptr<controller::ApprovalRequester> newControllerApprovalRequester(
    std::shared_ptr<runtime::ApprovalRequester> requester, const session::SessionRef& ref,
    const session::Session& session, std::string run_id, std::string turn_id) {
  return std::make_shared<controllerApprovalRequester>(std::move(requester), ref, session,
                                                       std::move(run_id), std::move(turn_id));
}

base::Result<RunResult> Runtime::runACPControllerTurn(const base::Context& ctx,
                                                      const session::Session& session,
                                                      const session::SessionRef& ref,
                                                      const RunRequest& request,
                                                      std::shared_ptr<void> claim) {
  // This check comes before beginTurn, so a runtime without a back end never takes the session's
  // turn guard or changes its run state.
  if (!controllers_) return std::unexpected(base::Errorf("%s", kNotConfigured));
  // Two turns of one session would hand the second the first's events.
  if (!turn_guard_->beginTurn(ref.SessionID)) {
    return std::unexpected(
        base::Errorf("sdk/runtime/local: session %q already has an active run", ref.SessionID));
  }
  const std::string run_id = nextID("run", run_id_generator_);
  const std::string turn_id = nextID("turn");
  // Running is recorded before the run starts, so RunState reports the run as soon as Run returns.
  setRunState(ref.SessionID,
              {.Status = kRunStatusRunning, .ActiveRunID = run_id, .UpdatedAt = now()});
  // session, ref and request are captured by value because the run body executes after this call
  // has returned; the claim passes to startRun.
  auto handle =
      startRun(ctx, run_id, std::move(claim),
               [this, run_id, turn_id, session, ref, request](
                   const base::Context& run_ctx, const std::shared_ptr<runner>& handle) {
                 executeACPControllerTurn(run_ctx, run_id, turn_id, handle, session, ref, request);
               });
  return RunResult{.Session = session, .Handle = handle};
}

base::Error Runtime::pullACPControllerTurn(const base::Context& ctx, const std::string& run_id,
                                           const std::string& turn_id,
                                           const std::shared_ptr<runner>& handle,
                                           session::Session& session,
                                           const session::SessionRef& ref,
                                           const RunRequest& request,
                                           std::shared_ptr<controller::TurnHandle>& turn) {
  // No user event is stored or published when buildUserEvent returns nothing, as happens for empty
  // input. Otherwise the stored copy is published before the controller is asked, so readers see
  // the input first.
  if (auto user = buildUserEvent(turn_id, request.Input, request.ContentParts, session)) {
    auto stored = sessions_->AppendEvent(ctx, {.SessionRef = ref, .Event = std::move(*user)});
    if (!stored) return stored.error();
    if (auto published = handle->publishEvent(*stored); !published) return published.error();
  }
  controller::TurnRequest turn_request{
      .SessionRef = ref,
      .Session = session,
      .TurnID = turn_id,
      .Input = request.Input,
      .ContentParts = request.ContentParts,
      .Stream = request.Request.StreamEnabled(false),
      .Mode = policyMode(request.AgentSpec),
      .ApprovalRequester =
          newControllerApprovalRequester(request.ApprovalRequester, ref, session, run_id, turn_id),
  };
  // The prelude is attached only when the context's sequence is past the session's checkpoint. An
  // equal or lower sequence means the controller has already seen everything, so nothing is
  // resent.
  if (auto [prelude, seq] = buildControllerTurnContext(ctx, turn_id, session, ref);
      seq > session.Controller.ContextSyncSeq) {
    turn_request.ContextPrelude = std::move(prelude);
    turn_request.ContextSyncSeq = seq;
  }
  auto result = controllers_->RunTurn(ctx, turn_request);
  // Only the "no active ACP controller" error leads to re-activation; any other RunTurn error
  // fails the turn at once.
  if (!result && isMissingACPControllerRun(result.error())) {
    // The back end lost the controller (a restart): bring it back once with
    // what it has not seen, then retry.
    const session::ControllerBinding& binding = session.Controller;
    // The handoff context is built from the binding's own checkpoint, so it covers the events
    // stored after the controller last synced.
    auto [prelude, seq] =
        buildControllerHandoffContext(ctx, binding.ContextSyncSeq, turn_id, session, ref, binding);
    // The process lives as long as its binding, not as this turn: a cancelled
    // turn must not kill the controller the back end keeps registered.
    auto activated = controllers_->Activate(
        base::WithoutCancel(ctx),
        {.SessionRef = ref,
         .Session = session,
         .Agent = firstNonBlank({binding.AgentName, binding.ControllerID, binding.Label}),
         .ContextPrelude = std::move(prelude),
         .ContextSyncSeq = seq});
    if (!activated) return activated.error();
    auto bound = sessions_->BindController(ctx, {.SessionRef = ref, .Binding = *activated});
    if (!bound) return bound.error();
    // The rebound session replaces the caller's copy, so the retried request and the later relay
    // use the new binding, such as a new EpochID.
    session = std::move(*bound);
    turn_request.Session = session;
    // The prelude is cleared and the sequence zeroed because the activation already delivered the
    // context. A second "no active" error from this retry is returned as is, with no further
    // retry.
    turn_request.ContextPrelude.clear();
    turn_request.ContextSyncSeq = 0;
    result = controllers_->RunTurn(ctx, turn_request);
  }
  if (!result) return result.error();
  // The turn is handed out through the reference so that executeACPControllerTurn can Close it
  // even when relaying fails.
  turn = result->Handle;
  // A back end that returns no handle ends the turn successfully after the user event, without
  // touching the checkpoint.
  if (!turn) return {};
  // Cancelling the run is forwarded to the controller turn, whose stream then ends with an error.
  handle->setCancelHook([turn] { return turn->Cancel(); });
  if (base::Error err = relayACPTurn(ctx, turn_id, handle, session, ref, *turn, false)) {
    return err;
  }
  // The checkpoint advances only after the whole stream was relayed and the final answer stored
  // without error.
  return base::ErrorOf(updateControllerContextCheckpoint(ctx, ref));
}

// participant selects which echo filter applies and whether plans update the session state; the
// main controller path passes false.
base::Error Runtime::relayACPTurn(const base::Context& ctx, std::string_view turn_id,
                                  const std::shared_ptr<runner>& handle,
                                  const session::Session& session, const session::SessionRef& ref,
                                  controller::TurnHandle& turn, bool participant) {
  acpNarrativeAccumulator narrative;
  base::Error failed;
  // A non-null error returned here stops reading the turn's stream, and that error becomes the
  // relay's result.
  const auto take = [&](const session::Event& event, const base::Error& err) -> base::Error {
    if (err) return err;
    session::Event normalized = normalizeEvent(turn_id, event, session);
    // The agent's echo of the user input is dropped, because the runtime already stored and
    // published its own user event.
    if (participant ? isACPParticipantUserEcho(normalized) : isACPControllerUserEcho(normalized)) {
      return {};
    }
    // The narrative accumulator claims answer and thought chunks and publishes only the new text.
    // For example, cumulative chunks "A", "AB", "ABC" reach the reader as "A", "B", "C", and a
    // claimed thought publishes nothing.
    if (auto taken = narrative.normalize(normalized); taken.Taken) {
      // Chunks reach the reader as deltas; the merged answer is stored at the end.
      return taken.Delta ? base::ErrorOf(handle->publishEvent(*taken.Delta)) : base::Error{};
    }
    // Canonical history events are stored before they are published. Other events, such as UI-only
    // plans, are only published.
    if (session::IsCanonicalHistoryEvent(normalized)) {
      auto stored = sessions_->AppendEvent(ctx, {.SessionRef = ref, .Event = normalized});
      if (!stored) return stored.error();
      // A side participant's plan is its own, not the session's.
      if (!participant) {
        if (auto planned = handleControllerPlanEvent(ctx, *stored, ref); !planned) {
          return planned.error();
        }
      }
    }
    return base::ErrorOf(handle->publishEvent(normalized));
  };
  // Returning false at the first error ends the sequence; failed keeps that error for the check
  // below.
  turn.Events()([&](session::Event event, base::Error err) {
    failed = take(event, err);
    return !failed;
  });
  if (failed) return failed;
  // The merged answer is stored and published once, and only after a stream that ended without
  // error. A cancelled turn therefore stores no partial answer.
  if (auto final_event = narrative.finalAssistantEvent()) {
    auto stored =
        sessions_->AppendEvent(ctx, {.SessionRef = ref, .Event = std::move(*final_event)});
    if (!stored) return stored.error();
    if (auto published = handle->publishEvent(*stored); !published) return published.error();
  }
  return {};
}

void Runtime::executeACPControllerTurn(const base::Context& ctx, const std::string& run_id,
                                       const std::string& turn_id,
                                       const std::shared_ptr<runner>& handle,
                                       const session::Session& session,
                                       const session::SessionRef& ref, const RunRequest& request) {
  // A local copy is used because pullACPControllerTurn may replace the session after
  // re-activation.
  session::Session current = session;
  std::shared_ptr<controller::TurnHandle> turn;
  const base::Error err =
      pullACPControllerTurn(ctx, run_id, turn_id, handle, current, ref, request, turn);
  if (err) {
    // interruptedOrFailedStatus decides the final status. A cancelled turn ends as interrupted and
    // a repeated "no active" error as failed, with the error text kept in LastError.
    setRunState(ref.SessionID, {.Status = interruptedOrFailedStatus(ctx, err),
                                .ActiveRunID = run_id,
                                .LastError = err.Message(),
                                .UpdatedAt = now()});
  } else {
    setRunState(ref.SessionID,
                {.Status = kRunStatusCompleted, .ActiveRunID = run_id, .UpdatedAt = now()});
  }
  // The final state is recorded: the next turn of the session may start.
  turn_guard_->endTurn(ref.SessionID);
  if (err) (void)handle->publishError(err);
  // The controller turn is closed whether the run succeeded or failed.
  if (turn) (void)turn->Close();
  handle->finish();
}

// Events without a plan, or with no entries, change nothing. Otherwise "plan" in the session state
// is replaced by version 1, the trimmed entries and the event text as explanation, while other
// state keys are kept. An entry of " write " and "pending " is stored as "write" and "pending".
base::Status Runtime::handleControllerPlanEvent(const base::Context& ctx,
                                                const session::Event& event,
                                                const session::SessionRef& ref) {
  if (!sessions_ || !event.Protocol || !event.Protocol->Plan ||
      event.Protocol->Plan->Entries.empty()) {
    return {};
  }
  Json entries = Json::array();
  for (const session::ProtocolPlanEntry& e : event.Protocol->Plan->Entries) {
    entries.push_back({{"content", TrimSpace(e.Content)}, {"status", TrimSpace(e.Status)}});
  }
  Json plan = {{"version", 1},
               {"entries", std::move(entries)},
               {"explanation", TrimSpace(session::EventText(event))}};
  return sessions_->UpdateState(ctx, ref, [&](const Json& state) -> base::Result<Json> {
    // A state that is not a JSON object is replaced by an empty object before the plan is set.
    Json next = state.is_object() ? state : Json::object();
    next["plan"] = plan;
    return next;
  });
}

base::Result<std::optional<controller::ControllerStatus>> Runtime::ACPControllerStatus(
    const base::Context& ctx, const session::SessionRef& ref) {
  // A missing back end, or one without the status capability, yields an empty optional rather than
  // an error.
  auto provider = std::dynamic_pointer_cast<controller::ControllerStatusProvider>(controllers_);
  if (!provider) return std::optional<controller::ControllerStatus>{};
  return provider->ControllerStatus(ctx, session::NormalizeSessionRef(ref));
}

base::Result<controller::ControllerStatus> Runtime::SetACPControllerModel(
    const base::Context& ctx, const controller::SetControllerModelRequest& request) {
  // Two errors are kept apart: no back end at all, and a back end that can't be configured. The
  // ref is normalized and the settings trimmed before they are forwarded.
  if (!controllers_) return std::unexpected(base::Errorf("%s", kNotConfigured));
  auto configurator = std::dynamic_pointer_cast<controller::ControllerConfigurator>(controllers_);
  if (!configurator) {
    return std::unexpected(base::Errorf(
        "sdk/runtime/local: ACP controller backend does not expose model configuration"));
  }
  return configurator->SetControllerModel(
      ctx, {.SessionRef = session::NormalizeSessionRef(request.SessionRef),
            .Model = TrimSpace(request.Model),
            .ReasoningEffort = TrimSpace(request.ReasoningEffort)});
}

base::Result<controller::ControllerStatus> Runtime::SetACPControllerMode(
    const base::Context& ctx, const controller::SetControllerModeRequest& request) {
  // Same checks as SetACPControllerModel; only the mode is forwarded, trimmed.
  if (!controllers_) return std::unexpected(base::Errorf("%s", kNotConfigured));
  auto configurator = std::dynamic_pointer_cast<controller::ControllerConfigurator>(controllers_);
  if (!configurator) {
    return std::unexpected(base::Errorf(
        "sdk/runtime/local: ACP controller backend does not expose mode configuration"));
  }
  return configurator->SetControllerMode(
      ctx, {.SessionRef = session::NormalizeSessionRef(request.SessionRef),
            .Mode = TrimSpace(request.Mode)});
}

}  // namespace nuvrel::sdk::runtime::local
