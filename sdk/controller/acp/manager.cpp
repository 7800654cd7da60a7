/*
 * Runs one external agent per local session as that session's controller, and routes handoffs,
 * turns, status reads and model or mode changes to it. Manager keeps a map from parent session id
 * to ControllerRun under a shared mutex. Each public call trims the id, looks the run up under the
 * lock, and then works on the run after releasing it. ControllerRun extends AgentRun: it is built
 * with a binding, takes its client and startup state from StartClient, folds the agent's session
 * updates into its status fields as they arrive, and turns them into session events stamped with a
 * copy of its binding. A run is shut down when it is replaced, deactivated or the manager is
 * destroyed, each time after it has left the map.
 */
#include "sdk/controller/acp/manager.h"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/client/client.h"
#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/controller/acp/agent_run.h"
#include "sdk/controller/acp/options.h"

namespace nuvrel::sdk::controller::acp {

namespace schema = ::nuvrel::acp::schema;
namespace client = ::nuvrel::acp::client;

namespace {

using base::Errorf;
using base::TrimSpace;

// How long a deactivation waits for the agent to close its session before the
// process is closed anyway.
constexpr auto kCloseSessionWait = std::chrono::seconds(2);

// %q quotes the id, so session s-1 yields the message ending in "for session \"s-1\"", as the
// tests expect.
const char kNoController[] = "sdk/controller/acp: no active ACP controller for session %q";

// The agent name fills ControllerID, AgentName and the first Label; applyStartupState may later
// replace the label with one the agent reports. A blank or all-space source becomes "handoff".
session::ControllerBinding ControllerBinding(std::string_view agent, std::string_view source,
                                             std::string epoch_id, base::Time now) {
  std::string src = TrimSpace(source);
  if (src.empty()) src = "handoff";
  return session::ControllerBinding{.Kind = session::kControllerACP,
                                    .ControllerID = std::string(agent),
                                    .AgentName = std::string(agent),
                                    .Label = std::string(agent),
                                    .EpochID = std::move(epoch_id),
                                    .AttachedAt = now,
                                    .Source = std::move(src)};
}

// The agent-side session a new controller continues: the one a stored
// binding of the same agent names.
std::string ReusableControllerRemoteSessionID(std::string_view agent,
                                              const session::Session& session) {
  // An empty result makes StartClient open a new session. Any stored binding that is not ACP, or
  // belongs to another agent, yields empty. Names are trimmed and compared case-insensitively, so
  // a stored "SDK" matches the agent "sdk", and " old-1 " comes back as "old-1".
  session::ControllerBinding binding = session::CloneControllerBinding(session.Controller);
  if (binding.Kind != session::kControllerACP) return "";
  if (!base::EqualFold(TrimSpace(binding.AgentName), TrimSpace(agent))) return "";
  return TrimSpace(binding.RemoteSessionID);
}

}  // namespace

// ---------------------------------------------------------------------------
// The controller run

class ControllerRun final : public AgentRun {
 public:
  // The prelude is trimmed before the pending flag is computed, so a prelude of only spaces never
  // counts as pending and never reaches a prompt.
  ControllerRun(std::string parent_session_id, std::string agent,
                session::ControllerBinding binding, std::string context_prelude,
                std::shared_ptr<base::Clock> clock)
      : AgentRun(std::move(parent_session_id), std::move(agent), std::move(clock)),
        binding_(std::move(binding)),
        context_prelude_(TrimSpace(context_prelude)),
        context_prelude_pending_(!context_prelude_.empty()) {}

  // Shuts the client down when the last owner drops the run, including a run whose StartClient
  // failed and was never registered.
  ~ControllerRun() override { shutdown(); }

  // Called once, after StartClient and before the run is put in the manager's map. The lock is
  // still needed because the update callback handed to StartClient can already be writing these
  // same fields.
  void applyStartupState(StartedClient started, std::int64_t context_sync_seq) {
    std::lock_guard lk(mu_);
    // Startup ownership of the client passes to the run here, together with the remote session id
    // the client opened or resumed.
    adoptClientLocked(std::move(started.client), started.remote_session_id);
    supports_close_ = started.state.supports_close;
    const StartupState& st = started.state;
    // Config options and modes that updates delivered during startup are combined with the startup
    // ones through the Fill and Merge helpers instead of being overwritten.
    config_options_ = FillControllerConfigOptions(config_options_, st.config_options);
    models_ = CloneACPSessionModelState(st.models);
    // A mode already set by a current-mode update wins over the startup mode; only an empty mode
    // takes the startup value.
    if (TrimSpace(mode_).empty()) mode_ = st.current_mode;
    mode_options_ = MergeControllerModes(mode_options_, st.mode_options);
    // The binding names the session actually opened: the resumed id (for example "old-1") or the
    // agent's new one.
    binding_.RemoteSessionID = remote_session_id_;
    binding_.ContextSyncSeq = context_sync_seq;
    // The agent's label replaces the agent name only when non-blank; the tests expect a title "The
    // Agent", else a name "n", else "sdk".
    if (!TrimSpace(st.label).empty()) binding_.Label = TrimSpace(st.label);
  }

  // Returns a clone under the lock so callers never share the run's binding while updates change
  // it.
  session::ControllerBinding binding() const {
    std::lock_guard lk(mu_);
    return session::CloneControllerBinding(binding_);
  }

  // Runs one turn; the handle's queue closes when it ends. A turn with
  // nothing to say ends at once.
  std::shared_ptr<ACPTurnHandle> runTurn(const base::Context& ctx, const TurnRequest& request) {
    // Each PrependContextPrelude puts its text in front of what is already there, so the request's
    // prelude ends up first. Example: handoff prelude "earlier dialogue", request prelude "since
    // then", input "first" gives blocks in the order since then, earlier dialogue, first.
    std::vector<schema::RawJson> blocks = BuildPromptParts(request.Input, request.ContentParts);
    // Only the first turn after activation gets the handoff prelude; later turns get an empty
    // string from consumeContextPrelude.
    blocks = PrependContextPrelude(std::move(blocks), consumeContextPrelude());
    blocks = PrependContextPrelude(std::move(blocks), request.ContextPrelude);
    {
      std::lock_guard lk(mu_);
      // The sequence only moves forward: a binding at 5 stays at 5 for a request carrying 3 and
      // becomes 7 for one carrying 7.
      if (request.ContextSyncSeq > binding_.ContextSyncSeq) {
        binding_.ContextSyncSeq = request.ContextSyncSeq;
      }
    }
    return startTurn(ctx,
                     {.TurnID = request.TurnID,
                      .Session = request.Session,
                      .Stream = request.Stream,
                      .Mode = request.Mode,
                      .Requester = request.ApprovalRequester},
                     std::move(blocks));
  }

  // The remote session is closed when the agent says it can, waiting at
  // most kCloseSessionWait for its answer.
  void closeRemoteSession(const base::Context& ctx) {
    // Client, remote id and capability are copied under the lock and the call is made without it,
    // so a slow agent does not block status reads or updates.
    client::Client* c = nullptr;
    std::string remote;
    bool supports_close = false;
    {
      std::lock_guard lk(mu_);
      c = clientLocked();
      remote = TrimSpace(remote_session_id_);
      supports_close = supports_close_;
    }
    // Nothing is sent without a client, without a remote session, or when the agent did not
    // declare that it can close sessions.
    if (!c || remote.empty() || !supports_close) return;
    // WithoutCancel lets the close go out even if the caller's context is already cancelled, and
    // the timeout caps the wait at kCloseSessionWait (two seconds). The result is discarded, so
    // deactivation goes on whether or not the agent answers.
    auto [bounded, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kCloseSessionWait);
    (void)c->CloseSession(bounded, remote);
    // Releases the timeout context once the call has returned.
    cancel();
  }

  // ---- status, model and mode

  controller::ControllerStatus status(const session::SessionRef& ref) const {
    std::lock_guard lk(mu_);
    return controllerStatusLocked(ref);
  }

  base::Result<controller::ControllerStatus> setControllerModel(const base::Context& ctx,
                                                                const session::SessionRef& ref,
                                                                std::string_view model_in,
                                                                std::string_view effort_in) {
    // Both inputs are trimmed, and at least one must remain non-empty.
    const std::string model = TrimSpace(model_in);
    const std::string effort = TrimSpace(effort_in);
    if (model.empty() && effort.empty()) {
      return std::unexpected(Errorf("sdk/controller/acp: model or reasoning effort is required"));
    }
    client::Client* c = nullptr;
    std::string remote;
    std::vector<ControllerConfigOption> working;
    std::optional<ModelState> models;
    {
      // Works on copies of the options and models. The stored state is written back only at the
      // end, after every request has succeeded, so an early error leaves the run's status as it
      // was.
      std::lock_guard lk(mu_);
      c = clientLocked();
      remote = TrimSpace(remote_session_id_);
      working = config_options_;
      models = CloneACPSessionModelState(models_);
    }
    // Checked before any option lookup so a run without a client never sends anything.
    if (!c || remote.empty()) {
      return std::unexpected(Errorf("sdk/controller/acp: active controller client is unavailable"));
    }
    // Sends one option and merges the options the agent returns into the working copy, so the
    // effort step sees the options as they stand after a model change.
    auto setOption = [&](const ControllerConfigOption& option,
                         const std::string& value) -> base::Status {
      auto reply = c->SetConfigOption(ctx, remote, option.ID, base::Json(value));
      if (!reply) return std::unexpected(reply.error());
      working = MergeControllerConfigOptions(working,
                                             ControllerConfigOptionsFromACP(reply->ConfigOptions));
      return base::Ok();
    };
    if (!model.empty()) {
      // The model must go through a declared model config option; matching is case-insensitive in
      // the tests ("Large" selects "large"), and the declared value is what gets sent.
      auto option = PickModelConfigOption(working);
      if (!option) {
        return std::unexpected(
            Errorf("sdk/controller/acp: controller does not declare a model config option"));
      }
      auto choice = MatchControllerConfigChoice(option->Options, model);
      if (!choice) {
        return std::unexpected(
            Errorf("sdk/controller/acp: model %q is not declared by the controller", model));
      }
      if (auto st = setOption(*option, choice->Value); !st) return std::unexpected(st.error());
    }
    if (!effort.empty()) {
      const auto undeclared = [&] {
        return Errorf("sdk/controller/acp: reasoning effort %q is not declared by the controller",
                      effort);
      };
      // A declared effort option is preferred. Without one, effort is set by switching to the
      // model id that carries the effort.
      if (auto option = PickEffortConfigOption(working)) {
        auto choice = MatchControllerConfigChoice(option->Options, effort);
        if (!choice) return std::unexpected(undeclared());
        if (auto st = setOption(*option, choice->Value); !st) return std::unexpected(st.error());
      } else {
        // The base model is the requested model, or when none was requested, the current model
        // named by the working options.
        std::string base_model = model.empty() ? CurrentModelFromConfigOptions(working) : model;
        // Example: with models base/low and base/high and effort "high", the match is base/high;
        // no match gives the "not declared" error.
        auto model_id = MatchACPModelIDForEffort(models, base_model, effort);
        if (!model_id) return std::unexpected(undeclared());
        if (auto st = c->SetModel(ctx, remote, *model_id); !st) return std::unexpected(st.error());
        // Records the new current model id locally, since SetModel's reply is not folded in.
        models = WithACPCurrentModelID(models, *model_id);
        // For base/high the split gives model "base", which becomes the current value written
        // through SetControllerConfigCurrentValue; an id that does not split is used whole.
        ModelEffort split = SplitACPModelIDEffort(*model_id);
        working = SetControllerConfigCurrentValue(working, split.OK ? split.Model : *model_id);
      }
    }
    // Commits the working options and models together and stamps the change with the run's clock
    // before building the reply.
    std::lock_guard lk(mu_);
    config_options_ = std::move(working);
    models_ = CloneACPSessionModelState(models);
    updated_at_ = now();
    return controllerStatusLocked(ref);
  }

  base::Result<controller::ControllerStatus> setControllerMode(const base::Context& ctx,
                                                               const session::SessionRef& ref,
                                                               std::string_view mode_in) {
    const std::string mode = TrimSpace(mode_in);
    // A blank mode fails before the client or the declared modes are looked at.
    if (mode.empty()) return std::unexpected(Errorf("sdk/controller/acp: mode is required"));
    client::Client* c = nullptr;
    std::string remote;
    std::vector<ControllerMode> options;
    {
      std::lock_guard lk(mu_);
      c = clientLocked();
      remote = TrimSpace(remote_session_id_);
      options = mode_options_;
    }
    if (!c || remote.empty()) {
      return std::unexpected(Errorf("sdk/controller/acp: active controller client is unavailable"));
    }
    // An agent that declared no modes is refused before any matching, with a message distinct from
    // an unknown mode.
    if (options.empty()) {
      return std::unexpected(
          Errorf("sdk/controller/acp: controller does not declare session modes"));
    }
    // Matching accepts the display name as well as the id: with modes ask/"Ask" and code/"Write
    // Code", "write code" selects "code".
    auto matched = MatchControllerMode(options, mode);
    if (!matched) {
      return std::unexpected(
          Errorf("sdk/controller/acp: mode %q is not declared by the controller", mode));
    }
    // The stored and sent value is the declared id, never the caller's text.
    const std::string id = TrimSpace(matched->ID);
    if (auto st = c->SetMode(ctx, remote, id); !st) return std::unexpected(st.error());
    std::lock_guard lk(mu_);
    mode_ = id;
    updated_at_ = now();
    return controllerStatusLocked(ref);
  }

 protected:
  // Called by AgentRun for each update while its lock is held, so every update reaches the status
  // fields whether or not a turn is open.
  void observeUpdateLocked(const client::Update& update) override {
    applySessionUpdateLocked(update);
  }

  // Each event carries the remote session id, the current turn id and a fresh clone of the
  // binding, so later binding changes do not alter events already emitted.
  std::optional<session::Event> turnEventLocked(const client::Update& update) override {
    return NormalizeACPUpdateEvent(clock_, remote_session_id_, turn_id_, update,
                                   session::CloneControllerBinding(binding_));
  }

 private:
  // Reading and clearing happen in one locked exchange, so only one turn can ever receive the
  // handoff prelude.
  std::string consumeContextPrelude() {
    std::lock_guard lk(mu_);
    bool pending = std::exchange(context_prelude_pending_, false);
    return pending ? context_prelude_ : std::string();
  }

  // Each recognised update refreshes its status field and sets updated_at_ to now. The one
  // exception is an agent timestamp that parses, which is kept as given.
  void applySessionUpdateLocked(const client::Update& update) {
    if (const auto* u = std::get_if<client::AvailableCommandsUpdate>(&update)) {
      commands_ = ControllerCommandsFromACP(u->AvailableCommands);
    } else if (const auto* u = std::get_if<schema::CurrentModeUpdate>(&update)) {
      mode_ = TrimSpace(u->CurrentModeID);
    } else if (const auto* u = std::get_if<client::ConfigOptionUpdate>(&update)) {
      config_options_ = MergeControllerConfigOptions(
          config_options_, ControllerConfigOptionsFromACP(u->ConfigOptions));
    } else if (const auto* u = std::get_if<schema::SessionInfoUpdate>(&update)) {
      // The title is optional in the update; when absent, the previous title stays.
      if (u->Title) remote_title_ = TrimSpace(*u->Title);
      if (u->UpdatedAt) {
        // A parseable time (for example 2025-01-02T03:04:05.5Z) is taken as it is, and the early
        // return keeps now() from overwriting it. An unparseable one such as "yesterday" falls
        // through to now().
        if (auto t = base::ParseRFC3339(TrimSpace(*u->UpdatedAt))) {
          updated_at_ = *t;
          return;
        }
      }
    } else {
      // Update kinds not handled here change no status, so updated_at_ stays as it was.
      return;
    }
    updated_at_ = now();
  }

  // Built with the lock held by the caller; it reads only run fields and helper results.
  controller::ControllerStatus controllerStatusLocked(const session::SessionRef& ref) const {
    controller::ControllerStatus st;
    st.SessionRef = session::NormalizeSessionRef(ref);
    st.Agent = TrimSpace(agent_);
    st.RemoteSessionID = TrimSpace(remote_session_id_);
    st.RemoteTitle = TrimSpace(remote_title_);
    st.Commands = commands_;
    st.ConfigOptions = config_options_;
    st.Mode = TrimSpace(mode_);
    st.ModeOptions = mode_options_;
    st.UpdatedAt = updated_at_;
    // A declared model option gives the model and its choices; a declared effort option does the
    // same for effort.
    if (auto option = PickModelConfigOption(config_options_)) {
      st.Model = TrimSpace(option->CurrentValue);
      st.ModelOptions = option->Options;
    }
    if (auto option = PickEffortConfigOption(config_options_)) {
      st.ReasoningEffort = TrimSpace(option->CurrentValue);
      st.EffortOptions = option->Options;
    }
    // Per-model effort choices come from the model list, when one exists.
    if (auto by_model = ControllerEffortChoicesByModelFromModels(models_)) {
      st.EffortOptionsByModel = *by_model;
    }
    // The current model id fills gaps. Example: "base/high" gives Model base and effort high. The
    // id's effort is used only when the model shown matches the id's model case-insensitively, so
    // an option model "large" never borrows the effort of "base/high".
    ModelEffort current = SplitACPCurrentModelEffort(models_);
    if (current.OK && !current.Model.empty()) {
      if (st.Model.empty()) st.Model = current.Model;
      if (st.ReasoningEffort.empty() && base::EqualFold(TrimSpace(st.Model), current.Model)) {
        st.ReasoningEffort = current.Effort;
      }
    }
    // Without an effort option, the choices are those the model list offers for the model shown,
    // for example low and high for base.
    if (st.EffortOptions.empty()) {
      st.EffortOptions = ControllerEffortChoicesFromMap(st.EffortOptionsByModel, st.Model);
    }
    return st;
  }
  // Set from startup state; closeRemoteSession sends nothing when false.
  bool supports_close_ = false;
  // Returned by Activate and copied into every event; its remote id, context sequence and label
  // change after construction.
  session::ControllerBinding binding_;
  std::string context_prelude_;
  // True only between construction with a non-blank prelude and the first turn.
  bool context_prelude_pending_ = false;
  // Status state.
  std::vector<ControllerCommand> commands_;
  std::vector<ControllerConfigOption> config_options_;
  std::optional<ModelState> models_;
  // The declared id of the current mode, set from startup, from current-mode updates and by
  // setControllerMode.
  std::string mode_;
  std::vector<ControllerMode> mode_options_;
  std::string remote_title_;
};

// ---------------------------------------------------------------------------
// The manager

base::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<subagent::acp::Registry> registry,
                                                  std::optional<schema::Implementation> client_info,
                                                  std::shared_ptr<base::Clock> clock) {
  // The only required argument; the client info and the clock may be empty or null.
  if (!registry) return std::unexpected(Errorf("sdk/controller/acp: registry is required"));
  // The constructor is private, so make_shared cannot reach it; this friend function builds the
  // manager with new instead.
  std::shared_ptr<Manager> m(new Manager());
  m->registry_ = std::move(registry);
  m->client_info_ = std::move(client_info);
  // A null clock is kept as given; each read of the time falls back to the system clock.
  m->clock_ = std::move(clock);
  return m;
}

Manager::~Manager() {
  std::unordered_map<std::string, std::shared_ptr<ControllerRun>> runs;
  {
    std::unique_lock lk(mu_);
    // Takes the whole map out under the lock, so shutdowns, which can wait for an agent to exit,
    // run without it.
    runs.swap(controllers_);
  }
  // Controllers are shut down without closing their remote sessions.
  for (auto& [id, run] : runs) run->shutdown();
  shutdownParticipants();
}

// Returns a shared pointer copy, so the run stays alive for the caller even if Deactivate or a
// replacement removes it from the map right after.
std::shared_ptr<ControllerRun> Manager::findController(const std::string& session_id) const {
  std::shared_lock lk(mu_);
  auto it = controllers_.find(session_id);
  return it == controllers_.end() ? nullptr : it->second;
}

base::Result<session::ControllerBinding> Manager::Activate(const base::Context& ctx,
                                                           const HandoffRequest& in) {
  // The parent id is taken from the normalized request's session, trimmed; a blank one fails
  // before any lookup or process start.
  HandoffRequest request = NormalizeHandoffRequest(in);
  const std::string parent = TrimSpace(request.Session.SessionID);
  if (parent.empty()) {
    return std::unexpected(Errorf("sdk/controller/acp: parent session id is required"));
  }
  // An unknown agent name fails here, before any process is started.
  auto agent = subagent::acp::Lookup(registry_.get(), request.Agent);
  if (!agent) return std::unexpected(agent.error());
  const std::string name = TrimSpace(agent->Name);
  // This time becomes the binding's AttachedAt.
  const base::Time now = clock_ ? clock_->Now() : base::SystemClock()->Now();
  // Each activation takes a new epoch id from the shared sequence: "controller-1", then
  // "controller-2" in the tests, even for the same session.
  auto run = std::make_shared<ControllerRun>(
      parent, name, ControllerBinding(name, request.Source, ids_.Next("controller"), now),
      request.ContextPrelude, clock_);

  // The run's callbacks are wired in before the agent starts, so updates and permission requests
  // during startup already reach it. A stored binding of the same agent turns this into a resume
  // of its remote session.
  auto started = StartClient(ctx, *agent, client_info_, request.Session.CWD,
                             ReusableControllerRemoteSessionID(name, request.Session),
                             run->updateCallback(), run->permissionCallback());
  // On failure the run is never registered; dropping it here shuts down whatever client it had,
  // and any earlier controller of the session stays in place.
  if (!started) return std::unexpected(started.error());
  // Fills the binding with the remote session id and label before the run becomes visible to other
  // calls.
  run->applyStartupState(std::move(*started), request.ContextSyncSeq);

  std::shared_ptr<ControllerRun> replaced;
  {
    std::unique_lock lk(mu_);
    // Puts the new run in place and takes out any run the session had, in one step under the
    // exclusive lock.
    replaced = std::exchange(controllers_[parent], run);
  }
  // Closing can take the client's whole bound: never under the lock, which
  // every other session needs.
  if (replaced) replaced->shutdown();
  // The binding now holds the remote id, context sequence and label set by applyStartupState.
  return run->binding();
}

base::Status Manager::Deactivate(const base::Context& ctx, const session::SessionRef& ref) {
  // The id is taken from the normalized ref and trimmed.
  const std::string id = TrimSpace(session::NormalizeSessionRef(ref).SessionID);
  // A blank id or a session without a controller is not an error.
  if (id.empty()) return base::Ok();
  std::shared_ptr<ControllerRun> run;
  {
    std::unique_lock lk(mu_);
    auto it = controllers_.find(id);
    if (it == controllers_.end()) return base::Ok();
    // The run leaves the map before any close, so new turns for this session fail at once with
    // kNoController.
    run = std::move(it->second);
    controllers_.erase(it);
  }
  // The remote session is closed while the client still exists; shutting down first would leave
  // nothing to send the close through.
  run->closeRemoteSession(ctx);
  run->shutdown();
  return base::Ok();
}

base::Result<TurnResult> Manager::RunTurn(const base::Context& ctx, const TurnRequest& in) {
  TurnRequest request = NormalizeTurnRequest(in);
  // The ref's id is preferred; the session's own id is the fallback when the ref is blank.
  std::string key = TrimSpace(request.SessionRef.SessionID);
  if (key.empty()) key = TrimSpace(request.Session.SessionID);
  auto run = findController(key);
  if (!run) return std::unexpected(Errorf(kNoController, key));
  auto handle = run->runTurn(ctx, request);
  // UpdatedAt is when the turn was started, not when it ends; events arrive later through the
  // handle.
  return TurnResult{.Handle = std::move(handle),
                    .UpdatedAt = clock_ ? clock_->Now() : base::SystemClock()->Now()};
}

base::Result<std::optional<controller::ControllerStatus>> Manager::ControllerStatus(
    const base::Context&, const session::SessionRef& ref) {
  session::SessionRef normalized = session::NormalizeSessionRef(ref);
  const std::string id = TrimSpace(normalized.SessionID);
  // A blank id or a session without a controller yields an empty optional rather than an error.
  if (id.empty()) return std::optional<controller::ControllerStatus>();
  auto run = findController(id);
  if (!run) return std::optional<controller::ControllerStatus>();
  return std::optional<controller::ControllerStatus>(run->status(normalized));
}

base::Result<controller::ControllerStatus> Manager::SetControllerModel(
    const base::Context& ctx, const SetControllerModelRequest& request) {
  session::SessionRef ref = session::NormalizeSessionRef(request.SessionRef);
  const std::string id = TrimSpace(ref.SessionID);
  // A blank id fails before the lookup, with a message different from an unknown session.
  if (id.empty()) return std::unexpected(Errorf("sdk/controller/acp: session id is required"));
  auto run = findController(id);
  if (!run) return std::unexpected(Errorf(kNoController, id));
  return run->setControllerModel(ctx, ref, request.Model, request.ReasoningEffort);
}

base::Result<controller::ControllerStatus> Manager::SetControllerMode(
    const base::Context& ctx, const SetControllerModeRequest& request) {
  session::SessionRef ref = session::NormalizeSessionRef(request.SessionRef);
  const std::string id = TrimSpace(ref.SessionID);
  // Same checks and order as SetControllerModel.
  if (id.empty()) return std::unexpected(Errorf("sdk/controller/acp: session id is required"));
  auto run = findController(id);
  if (!run) return std::unexpected(Errorf(kNoController, id));
  return run->setControllerMode(ctx, ref, request.Mode);
}

}  // namespace nuvrel::sdk::controller::acp
