// Side participants of the manager: agents attached to a session beside its
// controller. Each runs in its own process with a new remote session; its
// updates come back as events of the participant, not of the controller.

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/controller/acp/agent_run.h"
#include "sdk/controller/acp/manager.h"
#include "sdk/controller/acp/updates.h"
#include "sdk/internal/acputil/acputil.h"

namespace nuvrel::sdk::controller::acp {

namespace client = ::nuvrel::acp::client;

namespace {

using base::Errorf;
using base::TrimSpace;

// Stamped into every participant event's scope Source, replacing the "acp" that
// NormalizeACPUpdateEvent writes, so readers can tell participant events from controller events.
constexpr char kParticipantSource[] = "acp_participant";

// The session a request speaks for: its reference's id, else its record's.
std::string RequestSessionID(const session::SessionRef& ref, const session::Session& record) {
  // Trimmed on both sides: a ref id of "  " with a record id of " s1 " gives "s1", and two blank
  // ids give an empty string.
  std::string id = TrimSpace(ref.SessionID);
  return id.empty() ? TrimSpace(record.SessionID) : id;
}

}  // namespace

// Keeps the participant's binding beside the AgentRun state under the same mu_. The destructor
// calls shutdown, so dropping the last shared_ptr also stops the agent.
class ParticipantRun final : public AgentRun {
 public:
  using AgentRun::AgentRun;
  ~ParticipantRun() override { shutdown(); }

  // The binding's SessionID is overwritten with remote_session_id_ after the started client is
  // adopted, so the binding names the agent's own remote session, not the parent session the
  // request named.
  void adopt(StartedClient started, session::ParticipantBinding binding) {
    std::lock_guard lk(mu_);
    adoptClientLocked(std::move(started.client), started.remote_session_id);
    binding.SessionID = remote_session_id_;
    binding_ = std::move(binding);
  }

  // Returns a CloneParticipantBinding copy taken while mu_ is held, so the caller's value cannot
  // race with later writes to binding_.
  session::ParticipantBinding binding() const {
    std::lock_guard lk(mu_);
    return session::CloneParticipantBinding(binding_);
  }
  std::string id() const {
    std::lock_guard lk(mu_);
    return binding_.ID;
  }

 protected:
  // The update as the controller path reads it, then re-stamped as this
  // participant's, so that no reader takes it for the controller's.
  std::optional<session::Event> turnEventLocked(const client::Update& update) override {
    const session::ControllerBinding as_controller{.Kind = session::kControllerACP,
                                                   .ControllerID = agent_,
                                                   .Label = binding_.Label,
                                                   .EpochID = binding_.ControllerRef};
    auto event =
        NormalizeACPUpdateEvent(clock_, remote_session_id_, turn_id_, update, as_controller);
    if (!event) return std::nullopt;
    const std::string label = TrimSpace(binding_.Label);
    const std::string agent = TrimSpace(agent_);
    event->Actor =
        session::ActorRef{.Kind = "participant",
                          .ID = binding_.ID,
                          .Name = internal::acputil::FirstNonBlank({label, agent, binding_.ID})};
    if (!event->Scope) event->Scope.emplace();
    event->Scope->Source = kParticipantSource;
    // Clears the controller scope that the normalizer filled with agent_, so the event names the
    // participant only.
    event->Scope->Controller = {};
    event->Scope->Participant = {.ID = binding_.ID,
                                 .Kind = binding_.Kind,
                                 .Role = binding_.Role,
                                 .DelegationID = binding_.DelegationID};
    base::Json& meta = event->Meta.Mutable();
    // A Meta that is not an object is replaced, and its old value is lost. A label "@rev" gives
    // mention "@rev" and handle "rev"; without '@' both equal the label.
    if (!meta.is_object()) meta = base::Json::object();
    if (!agent.empty()) meta["agent"] = agent;
    if (!label.empty()) {
      meta["mention"] = label;
      meta["handle"] = label.starts_with('@') ? label.substr(1) : label;
    }
    return event;
  }

 private:
  // Guarded by mu_. Its ID stays empty until adopt runs.
  session::ParticipantBinding binding_;
};

// Returns nullptr both for an unknown id and for a participant of another session, so callers
// cannot tell the two apart.
std::shared_ptr<ParticipantRun> Manager::findParticipant(const std::string& id,
                                                         const std::string& session_id) const {
  std::shared_lock lk(mu_);
  auto it = participants_.find(id);
  if (it == participants_.end() || it->second->parentSessionID() != session_id) return nullptr;
  return it->second;
}

// The map is swapped out under the exclusive lock and each run is shut down after the lock is
// released, so those shutdowns never hold mu_ and the map is left empty.
void Manager::shutdownParticipants() {
  std::unordered_map<std::string, std::shared_ptr<ParticipantRun>> runs;
  {
    std::unique_lock lk(mu_);
    runs.swap(participants_);
  }
  for (auto& [id, run] : runs) run->shutdown();
}

// If lookup or client start fails, nothing is registered. The run enters participants_ only after
// adopt, so findParticipant never returns a run without a binding. Ids come from one counter
// shared by every prefix, so an id looks like "reviewer-3" for agent "reviewer", and a blank agent
// name gives the prefix "participant".
base::Result<session::ParticipantBinding> Manager::Attach(const base::Context& ctx,
                                                          const AttachRequest& in) {
  AttachRequest request = NormalizeAttachRequest(in);
  const std::string parent = TrimSpace(request.Session.SessionID);
  if (parent.empty()) return std::unexpected(Errorf("sdk/controller/acp: session id is required"));
  auto agent = subagent::acp::Lookup(registry_.get(), request.Agent);
  if (!agent) return std::unexpected(agent.error());

  // Until the agent is up no turn is open: its updates are dropped and its
  // permission requests refused.
  auto run =
      std::make_shared<ParticipantRun>(parent, request.Agent, clock_, TrimSpace(agent->Name));
  // A participant always starts a fresh remote session.
  auto started = StartClient(ctx, *agent, client_info_, request.Session.CWD, "",
                             run->updateCallback(), run->permissionCallback());
  if (!started) return std::unexpected(started.error());

  const std::string& name = request.Agent;
  run->adopt(
      std::move(*started),
      session::ParticipantBinding{
          .ID = ids_.Next(name.empty() ? "participant" : name),
          .Kind = session::kControllerACP,
          .Role = request.Role.empty() ? std::string(session::kParticipantSidecar) : request.Role,
          .AgentName = name,
          .Label = request.Label.empty() ? name : request.Label,
          .Source = request.Source.empty() ? "user_attach" : request.Source,
          .AttachedAt = clock_ ? clock_->Now() : base::SystemClock()->Now(),
          .ControllerRef = TrimSpace(request.Session.Controller.EpochID),
      });
  const std::string id = run->id();
  {
    std::unique_lock lk(mu_);
    participants_[id] = run;
  }
  return run->binding();
}

base::Result<TurnResult> Manager::PromptParticipant(const base::Context& ctx,
                                                    const ParticipantPromptRequest& in) {
  ParticipantPromptRequest request = NormalizeParticipantPromptRequest(in);
  // Checked before the lookup, so a blank id gets its own error rather than "not found".
  if (request.ParticipantID.empty()) {
    return std::unexpected(Errorf("sdk/controller/acp: participant id is required"));
  }
  // Ids are predictable: one session must not reach, and be sent the
  // dialogue of, another session's participant.
  auto run =
      findParticipant(request.ParticipantID, RequestSessionID(request.SessionRef, request.Session));
  if (!run) {
    return std::unexpected(
        Errorf("sdk/controller/acp: participant %q not found", request.ParticipantID));
  }
  // Content parts come first, the plain input is used only when they yield nothing, and the
  // prelude goes in front. The empty check runs on the result after the prelude is added.
  auto blocks = PrependContextPrelude(BuildPromptParts(request.Input, request.ContentParts),
                                      request.ContextPrelude);
  if (blocks.empty()) {
    return std::unexpected(Errorf("sdk/controller/acp: participant prompt is required"));
  }
  const std::string turn_id =
      internal::acputil::FirstNonBlank({request.TurnID, request.ParticipantID, run->id()});
  auto handle = run->startTurn(ctx,
                               {.TurnID = turn_id,
                                .Session = request.Session,
                                .Stream = request.Stream,
                                .Mode = request.Mode,
                                .Requester = request.ApprovalRequester},
                               std::move(blocks));
  return TurnResult{.Handle = std::move(handle),
                    .UpdatedAt = clock_ ? clock_->Now() : base::SystemClock()->Now()};
}

// Idempotent: a blank id, an unknown id or another session's participant all return Ok without
// touching anything.
base::Status Manager::Detach(const base::Context& ctx, const DetachRequest& in) {
  DetachRequest request = NormalizeDetachRequest(in);
  if (request.ParticipantID.empty()) return base::Ok();
  const std::string session_id = RequestSessionID(request.SessionRef, request.Session);
  std::shared_ptr<ParticipantRun> run;
  {
    std::unique_lock lk(mu_);
    auto it = participants_.find(request.ParticipantID);
    if (it == participants_.end() || it->second->parentSessionID() != session_id) {
      return base::Ok();
    }
    // The run is removed under the exclusive lock but shut down after the lock is released, with
    // the caller's ctx.
    run = std::move(it->second);
    participants_.erase(it);
  }
  // The agent's session is not closed first: the process goes, and a prompt
  // still open ends with the closed connection's error.
  run->shutdown(ctx);
  return base::Ok();
}

}  // namespace nuvrel::sdk::controller::acp
