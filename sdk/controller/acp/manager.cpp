#include "sdk/controller/acp/manager.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/client/client.h"
#include "base/strfmt/strfmt.h"
#include "base/sync/chan.h"
#include "base/text/text.h"
#include "sdk/controller/acp/options.h"
#include "sdk/internal/acputil/acputil.h"

namespace nuvrel::sdk::controller::acp {

namespace schema = ::nuvrel::acp::schema;
namespace client = ::nuvrel::acp::client;
namespace acputil = internal::acputil;

namespace {

using base::Errorf;
using base::TrimSpace;

// The queue between a turn and the reader of its events.
constexpr size_t kTurnQueueSize = 64;
// How long a deactivation waits for the agent to close its session before the
// process is closed anyway.
constexpr auto kCloseSessionWait = std::chrono::seconds(2);

const char kNoController[] = "sdk/controller/acp: no active ACP controller for session %q";

// What start-up learned besides the client and the remote session.
struct StartupState {
  std::vector<ControllerConfigOption> config_options;
  std::optional<ModelState> models;
  std::string current_mode;
  std::vector<ControllerMode> mode_options;
  std::string label;
  bool supports_close = false;
};

struct StartedClient {
  std::unique_ptr<client::Client> client;
  std::string remote_session_id;
  StartupState state;
};

// Whether the agent lists the session capability `key` (any value counts).
bool ACPSessionCapability(const schema::InitializeResponse& init, std::string_view key) {
  for (const auto& [name, value] : init.AgentCapabilities.SessionCapabilities) {
    if (!TrimSpace(name).empty() && TrimSpace(name) == key) return true;
  }
  return false;
}

template <typename Reply>
StartupState StartupFromReply(const Reply& reply) {
  StartupState state;
  state.config_options = ControllerConfigOptionsFromACP(reply.ConfigOptions);
  state.models = CloneACPSessionModelState(reply.Models);
  if (reply.Modes) state.current_mode = TrimSpace(reply.Modes->CurrentModeID);
  state.mode_options = ControllerModesFromACP(reply.Modes);
  return state;
}

// Starts the agent, introduces us and opens (or resumes) its session. A
// started client is closed again when a later step fails.
base::Result<StartedClient> StartClient(
    const base::Context& ctx, const plugin::AgentConfig& agent,
    const std::optional<schema::Implementation>& client_info, std::string_view cwd,
    std::string_view reuse_id, std::function<void(const client::UpdateEnvelope&)> on_update,
    client::PermissionHandler on_permission) {
  client::Config cfg;
  cfg.Command = agent.Command;
  cfg.Args = agent.Args;
  if (!agent.Env.empty()) cfg.Env = agent.Env;
  cfg.WorkDir = acputil::PickWorkDir(agent.WorkDir, cwd);
  cfg.ClientInfo = client_info;
  cfg.OnUpdate = std::move(on_update);
  cfg.OnPermissionRequest = std::move(on_permission);
  auto started = client::Start(ctx, std::move(cfg));
  if (!started) return std::unexpected(started.error());
  std::unique_ptr<client::Client> c = std::move(*started);
  auto fail = [&](base::Error err) -> base::Result<StartedClient> {
    (void)c->Close(base::WithoutCancel(ctx));
    return std::unexpected(std::move(err));
  };

  auto init = c->Initialize(ctx);
  if (!init) return fail(init.error());
  const std::string dir = TrimSpace(cwd);
  StartedClient out;
  const std::string reuse = TrimSpace(reuse_id);
  // "session/load" would replay the whole history into the run; resuming
  // only reattaches, and without the capability a new session is opened.
  if (!reuse.empty() && ACPSessionCapability(*init, "resume")) {
    auto resumed = c->ResumeSession(ctx, reuse, dir);
    if (!resumed) return fail(resumed.error());
    out.remote_session_id = reuse;
    out.state = StartupFromReply(*resumed);
  } else {
    auto created = c->NewSession(ctx, dir);
    if (!created) return fail(created.error());
    out.remote_session_id = TrimSpace(created->SessionID);
    out.state = StartupFromReply(*created);
  }
  out.state.supports_close = ACPSessionCapability(*init, "close");
  if (init->AgentInfo) {
    out.state.label = acputil::FirstNonBlank(
        {init->AgentInfo->Title, init->AgentInfo->Name, init->AgentInfo->Version});
  }
  out.client = std::move(c);
  return out;
}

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
  session::ControllerBinding binding = session::CloneControllerBinding(session.Controller);
  if (binding.Kind != session::kControllerACP) return "";
  if (!base::EqualFold(TrimSpace(binding.AgentName), TrimSpace(agent))) return "";
  return TrimSpace(binding.RemoteSessionID);
}

std::vector<schema::RawJson> PrependContextPrelude(std::vector<schema::RawJson> blocks,
                                                   std::string_view text) {
  std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return blocks;
  base::Json block = {{"type", "text"}, {"text", trimmed}};
  blocks.insert(blocks.begin(), block.dump());
  return blocks;
}

schema::RequestPermissionResponse Selected(std::string option_id) {
  return schema::RequestPermissionResponse{
      .Outcome = {.Outcome = "selected", .OptionID = std::move(option_id)}};
}

}  // namespace

// ---------------------------------------------------------------------------
// The turn handle

class ACPTurnHandle final : public TurnHandle {
 public:
  ACPTurnHandle(std::function<void()> cancel, base::Context life)
      : cancel_fn_(std::move(cancel)), life_(std::move(life)) {}

  bool Cancel() override {
    {
      std::lock_guard lk(mu_);
      if (cancelled_) return false;
      cancelled_ = true;
    }
    cancel_fn_();
    return true;
  }

  // Releasing the handle neither ends nor cancels its turn.
  base::Status Close() override { return base::Ok(); }

  base::Seq2<session::Event, base::Error> Events() override {
    return [this](const base::Yield2<session::Event, base::Error>& yield) {
      while (auto item = items_.Pop()) {
        session::Event event = item->event ? session::CloneEvent(*item->event) : session::Event{};
        if (!yield(std::move(event), item->err)) return;
      }
    };
  }

  // Waits for room, but not past the end of the run that feeds it.
  void publishEvent(const session::Event& event) {
    push(Item{.event = session::CloneEvent(event)});
  }
  void publishError(base::Error err) { push(Item{.err = std::move(err)}); }
  void finish() {
    std::call_once(close_once_, [this] { items_.Close(); });
  }

 private:
  struct Item {
    std::optional<session::Event> event{};
    base::Error err{};
  };
  void push(Item item) {
    if (items_.TryPush(item)) return;
    (void)items_.Push(life_, std::move(item));
  }

  std::function<void()> cancel_fn_;
  base::Context life_;
  base::Chan<Item> items_{kTurnQueueSize};
  std::once_flag close_once_;
  std::mutex mu_;
  bool cancelled_ = false;
};

// ---------------------------------------------------------------------------
// The controller run

class ControllerRun {
 public:
  ControllerRun(std::string parent_session_id, std::string agent,
                session::ControllerBinding binding, std::string context_prelude,
                std::shared_ptr<base::Clock> clock)
      : parent_session_id_(std::move(parent_session_id)),
        agent_(std::move(agent)),
        clock_(std::move(clock)),
        binding_(std::move(binding)),
        context_prelude_(TrimSpace(context_prelude)),
        context_prelude_pending_(!context_prelude_.empty()) {
    auto [life, cancel] = base::WithCancel(base::Context::Background());
    life_ = life;
    end_life_ = cancel;
    updated_at_ = now();
  }

  ~ControllerRun() { shutdown(); }

  // Ends the run: queues stop waiting, the agent's process is closed within
  // the client's bound, and the turn tasks are joined.
  void shutdown() {
    end_life_();
    client::Client* c = nullptr;
    {
      std::lock_guard lk(mu_);
      c = client_.get();
    }
    if (c) (void)c->Close(base::Context::Background());
    std::vector<std::thread> tasks;
    {
      std::lock_guard lk(tasks_mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.join();
  }

  std::function<void(const client::UpdateEnvelope&)> updateCallback() {
    return [this](const client::UpdateEnvelope& envelope) { handleUpdate(envelope.Update); };
  }
  client::PermissionHandler permissionCallback() {
    return [this](const base::Context& ctx, const schema::RequestPermissionRequest& request) {
      return permissionHandler(ctx, request);
    };
  }

  void applyStartupStateLocked(StartedClient started, std::int64_t context_sync_seq) {
    std::lock_guard lk(mu_);
    client_ = std::move(started.client);
    remote_session_id_ = TrimSpace(started.remote_session_id);
    supports_close_ = started.state.supports_close;
    const StartupState& st = started.state;
    config_options_ = FillControllerConfigOptions(config_options_, st.config_options);
    models_ = CloneACPSessionModelState(st.models);
    if (TrimSpace(mode_).empty()) mode_ = st.current_mode;
    mode_options_ = MergeControllerModes(mode_options_, st.mode_options);
    binding_.RemoteSessionID = remote_session_id_;
    binding_.ContextSyncSeq = context_sync_seq;
    if (!TrimSpace(st.label).empty()) binding_.Label = TrimSpace(st.label);
  }

  session::ControllerBinding binding() const {
    std::lock_guard lk(mu_);
    return session::CloneControllerBinding(binding_);
  }

  // Runs one turn; the handle's queue closes when it ends.
  std::shared_ptr<ACPTurnHandle> runTurn(const base::Context& ctx, const TurnRequest& request) {
    std::vector<schema::RawJson> blocks = BuildPromptParts(request.Input, request.ContentParts);
    blocks = PrependContextPrelude(std::move(blocks), consumeContextPrelude());
    blocks = PrependContextPrelude(std::move(blocks), request.ContextPrelude);

    auto [turn_ctx, cancel] = base::WithCancel(ctx);
    auto handle = std::make_shared<ACPTurnHandle>(cancel, life_);
    beginTurn(request, turn_ctx, handle);
    // Every end of the turn releases its context; a permission request of
    // the turn that is still waiting is then answered "cancelled".
    if (blocks.empty()) {
      (void)finishTurn();
      handle->finish();
      cancel();
      return handle;
    }
    std::lock_guard lk(tasks_mu_);
    reapTasksLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.emplace_back(
        [this, turn_ctx = turn_ctx, cancel = cancel, handle, blocks = std::move(blocks), done] {
          turnTask(turn_ctx, handle, blocks);
          cancel();
          done->store(true);
        });
    task_done_.push_back(done);
    return handle;
  }

  // The remote session is closed when the agent says it can, waiting at
  // most kCloseSessionWait for its answer.
  void closeRemoteSession(const base::Context& ctx) {
    client::Client* c = nullptr;
    std::string remote;
    bool supports_close = false;
    {
      std::lock_guard lk(mu_);
      c = client_.get();
      remote = TrimSpace(remote_session_id_);
      supports_close = supports_close_;
    }
    if (!c || remote.empty() || !supports_close) return;
    auto [bounded, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kCloseSessionWait);
    (void)c->CloseSession(bounded, remote);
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
      std::lock_guard lk(mu_);
      c = client_.get();
      remote = TrimSpace(remote_session_id_);
      working = config_options_;
      models = CloneACPSessionModelState(models_);
    }
    if (!c || remote.empty()) {
      return std::unexpected(Errorf("sdk/controller/acp: active controller client is unavailable"));
    }
    auto setOption = [&](const ControllerConfigOption& option,
                         const std::string& value) -> base::Status {
      auto reply = c->SetConfigOption(ctx, remote, option.ID, base::Json(value));
      if (!reply) return std::unexpected(reply.error());
      working = MergeControllerConfigOptions(working,
                                             ControllerConfigOptionsFromACP(reply->ConfigOptions));
      return base::Ok();
    };
    if (!model.empty()) {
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
      if (auto option = PickEffortConfigOption(working)) {
        auto choice = MatchControllerConfigChoice(option->Options, effort);
        if (!choice) return std::unexpected(undeclared());
        if (auto st = setOption(*option, choice->Value); !st) return std::unexpected(st.error());
      } else {
        std::string base_model = model.empty() ? CurrentModelFromConfigOptions(working) : model;
        auto model_id = MatchACPModelIDForEffort(models, base_model, effort);
        if (!model_id) return std::unexpected(undeclared());
        if (auto st = c->SetModel(ctx, remote, *model_id); !st) return std::unexpected(st.error());
        models = WithACPCurrentModelID(models, *model_id);
        ModelEffort split = SplitACPModelIDEffort(*model_id);
        working = SetControllerConfigCurrentValue(working, split.OK ? split.Model : *model_id);
      }
    }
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
    if (mode.empty()) return std::unexpected(Errorf("sdk/controller/acp: mode is required"));
    client::Client* c = nullptr;
    std::string remote;
    std::vector<ControllerMode> options;
    {
      std::lock_guard lk(mu_);
      c = client_.get();
      remote = TrimSpace(remote_session_id_);
      options = mode_options_;
    }
    if (!c || remote.empty()) {
      return std::unexpected(Errorf("sdk/controller/acp: active controller client is unavailable"));
    }
    if (options.empty()) {
      return std::unexpected(
          Errorf("sdk/controller/acp: controller does not declare session modes"));
    }
    auto matched = MatchControllerMode(options, mode);
    if (!matched) {
      return std::unexpected(
          Errorf("sdk/controller/acp: mode %q is not declared by the controller", mode));
    }
    const std::string id = TrimSpace(matched->ID);
    if (auto st = c->SetMode(ctx, remote, id); !st) return std::unexpected(st.error());
    std::lock_guard lk(mu_);
    mode_ = id;
    updated_at_ = now();
    return controllerStatusLocked(ref);
  }

 private:
  base::Time now() const { return clock_ ? clock_->Now() : base::SystemClock()->Now(); }

  std::string consumeContextPrelude() {
    std::lock_guard lk(mu_);
    bool pending = std::exchange(context_prelude_pending_, false);
    return pending ? context_prelude_ : std::string();
  }

  void beginTurn(const TurnRequest& request, const base::Context& turn_ctx,
                 std::shared_ptr<ACPTurnHandle> handle) {
    std::lock_guard lk(mu_);
    turn_id_ = TrimSpace(request.TurnID);
    turn_session_ = session::CloneSession(request.Session);
    turn_stream_ = request.Stream;
    turn_mode_ = TrimSpace(request.Mode);
    if (request.ContextSyncSeq > binding_.ContextSyncSeq) {
      binding_.ContextSyncSeq = request.ContextSyncSeq;
    }
    approval_requester_ = request.ApprovalRequester;
    turn_ctx_ = turn_ctx;
    handle_ = std::move(handle);
    events_.clear();
  }

  std::vector<session::Event> finishTurn() {
    std::lock_guard lk(mu_);
    std::vector<session::Event> events;
    events.reserve(events_.size());
    for (const auto& e : events_) events.push_back(session::CloneEvent(e));
    turn_id_.clear();
    turn_session_ = {};
    turn_stream_ = false;
    turn_mode_.clear();
    approval_requester_.reset();
    turn_ctx_.reset();
    handle_.reset();
    events_.clear();
    return events;
  }

  void turnTask(const base::Context& turn_ctx, const std::shared_ptr<ACPTurnHandle>& handle,
                const std::vector<schema::RawJson>& blocks) {
    client::Client* c = nullptr;
    std::string remote;
    bool stream = false;
    {
      std::lock_guard lk(mu_);
      c = client_.get();
      remote = remote_session_id_;
      stream = turn_stream_;
    }
    auto reply = c ? c->PromptParts(turn_ctx, remote, blocks)
                   : base::Result<schema::PromptResponse>(std::unexpected(
                         Errorf("sdk/controller/acp: active controller client is unavailable")));
    // A turn cancelled here ends as cancelled even when the agent's reply
    // (often its own "cancelled" stop after our cancelled permission answer)
    // came back first.
    if (!reply || turn_ctx.Done()) {
      // A turn that was stopped here is stopped at the agent too, so that it
      // neither works on nor pours its later updates into the next turn.
      if (c && turn_ctx.Done()) (void)c->Cancel(remote);
      (void)finishTurn();
      handle->publishError(reply ? turn_ctx.Err() : reply.error());
      handle->finish();
      return;
    }
    std::vector<session::Event> events = finishTurn();
    if (!stream) {
      for (const auto& e : events) handle->publishEvent(e);
    }
    handle->finish();
  }

  void reapTasksLocked() {
    for (size_t i = 0; i < tasks_.size();) {
      if (task_done_[i]->load()) {
        tasks_[i].join();
        tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(i));
        task_done_.erase(task_done_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }

  // Runs on the client's reader, one update at a time.
  void handleUpdate(const client::Update& update) {
    std::shared_ptr<ACPTurnHandle> handle;
    std::optional<session::Event> event;
    {
      std::lock_guard lk(mu_);
      applySessionUpdateLocked(update);
      if (!handle_) return;
      event = NormalizeACPUpdateEvent(clock_, remote_session_id_, turn_id_, update,
                                      session::CloneControllerBinding(binding_));
      if (!event) return;
      updated_at_ = now();
      events_.push_back(session::CloneEvent(*event));
      if (turn_stream_) handle = handle_;
    }
    if (handle) handle->publishEvent(*event);
  }

  void applySessionUpdateLocked(const client::Update& update) {
    if (const auto* u = std::get_if<client::AvailableCommandsUpdate>(&update)) {
      commands_ = ControllerCommandsFromACP(u->AvailableCommands);
    } else if (const auto* u = std::get_if<schema::CurrentModeUpdate>(&update)) {
      mode_ = TrimSpace(u->CurrentModeID);
    } else if (const auto* u = std::get_if<client::ConfigOptionUpdate>(&update)) {
      config_options_ = MergeControllerConfigOptions(
          config_options_, ControllerConfigOptionsFromACP(u->ConfigOptions));
    } else if (const auto* u = std::get_if<schema::SessionInfoUpdate>(&update)) {
      if (u->Title) remote_title_ = TrimSpace(*u->Title);
      if (u->UpdatedAt) {
        if (auto t = base::ParseRFC3339(TrimSpace(*u->UpdatedAt))) {
          updated_at_ = *t;
          return;
        }
      }
    } else {
      return;
    }
    updated_at_ = now();
  }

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
    if (auto option = PickModelConfigOption(config_options_)) {
      st.Model = TrimSpace(option->CurrentValue);
      st.ModelOptions = option->Options;
    }
    if (auto option = PickEffortConfigOption(config_options_)) {
      st.ReasoningEffort = TrimSpace(option->CurrentValue);
      st.EffortOptions = option->Options;
    }
    if (auto by_model = ControllerEffortChoicesByModelFromModels(models_)) {
      st.EffortOptionsByModel = *by_model;
    }
    ModelEffort current = SplitACPCurrentModelEffort(models_);
    if (current.OK && !current.Model.empty()) {
      if (st.Model.empty()) st.Model = current.Model;
      if (st.ReasoningEffort.empty() && base::EqualFold(TrimSpace(st.Model), current.Model)) {
        st.ReasoningEffort = current.Effort;
      }
    }
    if (st.EffortOptions.empty()) {
      st.EffortOptions = ControllerEffortChoicesFromMap(st.EffortOptionsByModel, st.Model);
    }
    return st;
  }

  schema::RequestPermissionResponse answerCancelled() const {
    return schema::RequestPermissionResponse{.Outcome = {.Outcome = "cancelled"}};
  }

  base::Result<schema::RequestPermissionResponse> permissionHandler(
      const base::Context& ctx, const schema::RequestPermissionRequest& request) {
    session::Session turn_session;
    std::string mode;
    std::string agent;
    std::shared_ptr<ApprovalRequester> requester;
    std::optional<base::Context> turn_ctx;
    {
      std::lock_guard lk(mu_);
      turn_session = session::CloneSession(turn_session_);
      mode = TrimSpace(turn_mode_);
      requester = approval_requester_;
      agent = TrimSpace(agent_);
      turn_ctx = turn_ctx_;
    }
    if (auto auto_answer = acputil::AutoApproveAllOnce(mode, agent, request);
        auto_answer.Selected) {
      return Selected(auto_answer.OptionID);
    }
    if (requester) {
      // The wait for a decision ends with the turn (or the run): a request of
      // a stopped turn is answered "cancelled", as the agent was told to stop.
      auto [ask_ctx, cancel] = base::WithCancel(ctx);
      base::Registration on_turn_end;
      if (turn_ctx) on_turn_end = turn_ctx->OnDone(cancel);
      base::Registration on_run_end = life_.OnDone(cancel);
      auto response = requester->RequestControllerApproval(
          ask_ctx, translateApprovalRequest(agent, mode, turn_session, request));
      on_turn_end.Reset();
      on_run_end.Reset();
      cancel();
      if ((turn_ctx && turn_ctx->Done()) || life_.Done()) return answerCancelled();
      if (!response) return std::unexpected(response.error());
      auto picked = acputil::SelectedOutcome(response->Outcome, response->OptionID);
      if (picked.Selected) return Selected(picked.OptionID);
    }
    return Selected(acputil::RejectOnce(request.Options).OptionID);
  }

  static controller::ApprovalRequest translateApprovalRequest(
      const std::string& agent, const std::string& mode, const session::Session& turn_session,
      const schema::RequestPermissionRequest& request) {
    controller::ApprovalRequest out;
    out.SessionRef = session::NormalizeSessionRef(turn_session.Ref());
    out.Session = session::CloneSession(turn_session);
    out.Agent = agent;
    out.Mode = mode;
    const schema::ToolCallUpdate& call = request.ToolCall;
    out.ToolCall.ID = TrimSpace(call.ToolCallID);
    out.ToolCall.Name = acputil::ToolCallName(call);
    out.ToolCall.Kind = TrimSpace(call.Kind.value_or(""));
    out.ToolCall.Title = TrimSpace(call.Title.value_or(""));
    out.ToolCall.Status = TrimSpace(call.Status.value_or(""));
    out.ToolCall.RawInput = acputil::RawMap(call.RawInput);
    for (const auto& option : request.Options) {
      out.Options.push_back(ApprovalOption{.ID = TrimSpace(option.OptionID),
                                           .Name = TrimSpace(option.Name),
                                           .Kind = TrimSpace(option.Kind)});
    }
    return out;
  }

  const std::string parent_session_id_;
  const std::string agent_;
  const std::shared_ptr<base::Clock> clock_;
  base::Context life_;
  std::function<void()> end_life_;

  mutable std::mutex mu_;
  std::string remote_session_id_;
  bool supports_close_ = false;
  session::ControllerBinding binding_;
  std::string context_prelude_;
  bool context_prelude_pending_ = false;
  // Status state.
  std::vector<ControllerCommand> commands_;
  std::vector<ControllerConfigOption> config_options_;
  std::optional<ModelState> models_;
  std::string mode_;
  std::vector<ControllerMode> mode_options_;
  std::string remote_title_;
  base::Time updated_at_;
  // The open turn.
  std::string turn_id_;
  session::Session turn_session_;
  bool turn_stream_ = false;
  std::string turn_mode_;
  std::shared_ptr<ApprovalRequester> approval_requester_;
  std::optional<base::Context> turn_ctx_;
  std::shared_ptr<ACPTurnHandle> handle_;
  std::vector<session::Event> events_;

  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
  std::vector<std::shared_ptr<std::atomic<bool>>> task_done_;

  // Last, so it goes first: its reader calls back into this run.
  std::unique_ptr<client::Client> client_;
};

// ---------------------------------------------------------------------------
// The manager

base::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<subagent::acp::Registry> registry,
                                                  std::optional<schema::Implementation> client_info,
                                                  std::shared_ptr<base::Clock> clock) {
  if (!registry) return std::unexpected(Errorf("sdk/controller/acp: registry is required"));
  std::shared_ptr<Manager> m(new Manager());
  m->registry_ = std::move(registry);
  m->client_info_ = std::move(client_info);
  m->clock_ = std::move(clock);
  return m;
}

Manager::~Manager() {
  std::unordered_map<std::string, std::shared_ptr<ControllerRun>> runs;
  {
    std::unique_lock lk(mu_);
    runs.swap(controllers_);
  }
  for (auto& [id, run] : runs) run->shutdown();
}

std::shared_ptr<ControllerRun> Manager::findController(const std::string& session_id) const {
  std::shared_lock lk(mu_);
  auto it = controllers_.find(session_id);
  return it == controllers_.end() ? nullptr : it->second;
}

base::Result<session::ControllerBinding> Manager::Activate(const base::Context& ctx,
                                                           const HandoffRequest& in) {
  HandoffRequest request = NormalizeHandoffRequest(in);
  const std::string parent = TrimSpace(request.Session.SessionID);
  if (parent.empty()) {
    return std::unexpected(Errorf("sdk/controller/acp: parent session id is required"));
  }
  auto agent = subagent::acp::Lookup(registry_.get(), request.Agent);
  if (!agent) return std::unexpected(agent.error());
  const std::string name = TrimSpace(agent->Name);
  const base::Time now = clock_ ? clock_->Now() : base::SystemClock()->Now();
  auto run = std::make_shared<ControllerRun>(
      parent, name, ControllerBinding(name, request.Source, ids_.Next("controller"), now),
      request.ContextPrelude, clock_);

  auto started = StartClient(ctx, *agent, client_info_, request.Session.CWD,
                             ReusableControllerRemoteSessionID(name, request.Session),
                             run->updateCallback(), run->permissionCallback());
  if (!started) return std::unexpected(started.error());
  run->applyStartupStateLocked(std::move(*started), request.ContextSyncSeq);

  std::shared_ptr<ControllerRun> replaced;
  {
    std::unique_lock lk(mu_);
    replaced = std::exchange(controllers_[parent], run);
  }
  // Closing can take the client's whole bound: never under the lock, which
  // every other session needs.
  if (replaced) replaced->shutdown();
  return run->binding();
}

base::Status Manager::Deactivate(const base::Context& ctx, const session::SessionRef& ref) {
  const std::string id = TrimSpace(session::NormalizeSessionRef(ref).SessionID);
  if (id.empty()) return base::Ok();
  std::shared_ptr<ControllerRun> run;
  {
    std::unique_lock lk(mu_);
    auto it = controllers_.find(id);
    if (it == controllers_.end()) return base::Ok();
    run = std::move(it->second);
    controllers_.erase(it);
  }
  run->closeRemoteSession(ctx);
  run->shutdown();
  return base::Ok();
}

base::Result<TurnResult> Manager::RunTurn(const base::Context& ctx, const TurnRequest& in) {
  TurnRequest request = NormalizeTurnRequest(in);
  std::string key = TrimSpace(request.SessionRef.SessionID);
  if (key.empty()) key = TrimSpace(request.Session.SessionID);
  auto run = findController(key);
  if (!run) return std::unexpected(Errorf(kNoController, key));
  auto handle = run->runTurn(ctx, request);
  return TurnResult{.Handle = std::move(handle),
                    .UpdatedAt = clock_ ? clock_->Now() : base::SystemClock()->Now()};
}

base::Result<session::ParticipantBinding> Manager::Attach(const base::Context&,
                                                          const AttachRequest&) {
  return std::unexpected(Errorf("sdk/controller/acp: participants are not supported"));
}

base::Status Manager::Detach(const base::Context&, const DetachRequest&) {
  return std::unexpected(Errorf("sdk/controller/acp: participants are not supported"));
}

base::Result<TurnResult> Manager::PromptParticipant(const base::Context&,
                                                    const ParticipantPromptRequest&) {
  return std::unexpected(Errorf("sdk/controller/acp: participants are not supported"));
}

base::Result<std::optional<controller::ControllerStatus>> Manager::ControllerStatus(
    const base::Context&, const session::SessionRef& ref) {
  session::SessionRef normalized = session::NormalizeSessionRef(ref);
  const std::string id = TrimSpace(normalized.SessionID);
  if (id.empty()) return std::optional<controller::ControllerStatus>();
  auto run = findController(id);
  if (!run) return std::optional<controller::ControllerStatus>();
  return std::optional<controller::ControllerStatus>(run->status(normalized));
}

base::Result<controller::ControllerStatus> Manager::SetControllerModel(
    const base::Context& ctx, const SetControllerModelRequest& request) {
  session::SessionRef ref = session::NormalizeSessionRef(request.SessionRef);
  const std::string id = TrimSpace(ref.SessionID);
  if (id.empty()) return std::unexpected(Errorf("sdk/controller/acp: session id is required"));
  auto run = findController(id);
  if (!run) return std::unexpected(Errorf(kNoController, id));
  return run->setControllerModel(ctx, ref, request.Model, request.ReasoningEffort);
}

base::Result<controller::ControllerStatus> Manager::SetControllerMode(
    const base::Context& ctx, const SetControllerModeRequest& request) {
  session::SessionRef ref = session::NormalizeSessionRef(request.SessionRef);
  const std::string id = TrimSpace(ref.SessionID);
  if (id.empty()) return std::unexpected(Errorf("sdk/controller/acp: session id is required"));
  auto run = findController(id);
  if (!run) return std::unexpected(Errorf(kNoController, id));
  return run->setControllerMode(ctx, ref, request.Mode);
}

}  // namespace nuvrel::sdk::controller::acp
