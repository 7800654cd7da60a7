#include "sdk/controller/acp/agent_run.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "sdk/internal/acputil/acputil.h"

namespace nuvrel::sdk::controller::acp {

namespace schema = ::nuvrel::acp::schema;
namespace client = ::nuvrel::acp::client;
namespace acputil = internal::acputil;

namespace {

using base::Errorf;
using base::TrimSpace;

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

schema::RequestPermissionResponse Selected(std::string option_id) {
  return schema::RequestPermissionResponse{
      .Outcome = {.Outcome = "selected", .OptionID = std::move(option_id)}};
}

schema::RequestPermissionResponse Cancelled() {
  return schema::RequestPermissionResponse{.Outcome = {.Outcome = "cancelled"}};
}

controller::ApprovalRequest TranslateApprovalRequest(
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

}  // namespace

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
  // The agent outlives the call that starts it (a hand-off the user may
  // interrupt): its process keeps the call's values but not its end, and
  // is closed with its run.
  auto started = client::Start(base::WithoutCancel(ctx), std::move(cfg));
  if (!started) return std::unexpected(started.error());
  std::unique_ptr<client::Client> c = std::move(*started);
  // An agent that never answers its start-up would hold the caller (a
  // handoff the user waits on) forever; an interrupted start ends too.
  const auto limit = acputil::StartupTimeout(agent.StartupTimeoutMS);
  auto [startup, stop_startup] = base::WithTimeout(ctx, limit);
  auto fail = [&](base::Error err) -> base::Result<StartedClient> {
    const bool timed_out = startup.Done() && !ctx.Done();
    stop_startup();
    // Closed first: the stderr copier is joined, so its tail is whole.
    (void)c->Close(base::WithoutCancel(ctx));
    return std::unexpected(acputil::StartupFailure("sdk/controller/acp", agent.Name, err,
                                                   timed_out, limit,
                                                   c->StderrTail(acputil::kStartupStderrBytes)));
  };

  auto init = c->Initialize(startup);
  if (!init) return fail(init.error());
  const std::string dir = TrimSpace(cwd);
  StartedClient out;
  const std::string reuse = TrimSpace(reuse_id);
  // "session/load" would replay the whole history into the run; resuming
  // only reattaches, and without the capability a new session is opened.
  if (!reuse.empty() && ACPSessionCapability(*init, "resume")) {
    auto resumed = c->ResumeSession(startup, reuse, dir);
    if (!resumed) return fail(resumed.error());
    out.remote_session_id = reuse;
    out.state = StartupFromReply(*resumed);
  } else {
    auto created = c->NewSession(startup, dir);
    if (!created) return fail(created.error());
    out.remote_session_id = TrimSpace(created->SessionID);
    out.state = StartupFromReply(*created);
  }
  stop_startup();
  out.state.supports_close = ACPSessionCapability(*init, "close");
  if (init->AgentInfo) {
    out.state.label = acputil::FirstNonBlank(
        {init->AgentInfo->Title, init->AgentInfo->Name, init->AgentInfo->Version});
  }
  out.client = std::move(c);
  return out;
}

std::vector<schema::RawJson> PrependContextPrelude(std::vector<schema::RawJson> blocks,
                                                   std::string_view text) {
  std::string trimmed = TrimSpace(text);
  if (trimmed.empty()) return blocks;
  base::Json block = {{"type", "text"}, {"text", trimmed}};
  blocks.insert(blocks.begin(), block.dump());
  return blocks;
}

// ---------------------------------------------------------------------------
// The turn handle

ACPTurnHandle::ACPTurnHandle(std::function<void()> cancel, base::Context life)
    : cancel_fn_(std::move(cancel)), life_(std::move(life)) {}

bool ACPTurnHandle::Cancel() {
  {
    std::lock_guard lk(mu_);
    if (cancelled_) return false;
    cancelled_ = true;
  }
  cancel_fn_();
  return true;
}

base::Seq2<session::Event, base::Error> ACPTurnHandle::Events() {
  return [this](const base::Yield2<session::Event, base::Error>& yield) {
    while (auto item = items_.Pop()) {
      session::Event event = item->event ? session::CloneEvent(*item->event) : session::Event{};
      if (!yield(std::move(event), item->err)) return;
    }
  };
}

void ACPTurnHandle::publishEvent(const session::Event& event) {
  push(Item{.event = session::CloneEvent(event)});
}

void ACPTurnHandle::publishError(base::Error err) {
  push(Item{.err = std::move(err)});
}

void ACPTurnHandle::finish() {
  std::call_once(close_once_, [this] { items_.Close(); });
}

void ACPTurnHandle::push(Item item) {
  if (items_.TryPush(item)) return;
  (void)items_.Push(life_, std::move(item));
}

// ---------------------------------------------------------------------------
// The run

AgentRun::AgentRun(std::string parent_session_id, std::string agent,
                   std::shared_ptr<base::Clock> clock, std::string registered)
    : parent_session_id_(std::move(parent_session_id)),
      agent_(std::move(agent)),
      registered_(base::IsBlank(registered) ? agent_ : TrimSpace(registered)),
      clock_(std::move(clock)) {
  auto [life, cancel] = base::WithCancel(base::Context::Background());
  life_ = life;
  end_life_ = cancel;
  updated_at_ = now();
}

AgentRun::~AgentRun() = default;

base::Time AgentRun::now() const {
  return clock_ ? clock_->Now() : base::SystemClock()->Now();
}

void AgentRun::shutdown(const base::Context& ctx) {
  end_life_();
  client::Client* c = nullptr;
  {
    std::lock_guard lk(mu_);
    c = client_.get();
  }
  if (c) (void)c->Close(base::WithoutCancel(ctx));
  std::vector<std::thread> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    tasks.swap(tasks_);
    task_done_.clear();
  }
  for (auto& t : tasks) t.join();
}

std::function<void(const client::UpdateEnvelope&)> AgentRun::updateCallback() {
  return [this](const client::UpdateEnvelope& envelope) { handleUpdate(envelope.Update); };
}

client::PermissionHandler AgentRun::permissionCallback() {
  return [this](const base::Context& ctx, const schema::RequestPermissionRequest& request) {
    return permissionHandler(ctx, request);
  };
}

void AgentRun::adoptClientLocked(std::unique_ptr<client::Client> c, std::string remote_session_id) {
  client_ = std::move(c);
  remote_session_id_ = TrimSpace(remote_session_id);
}

std::shared_ptr<ACPTurnHandle> AgentRun::startTurn(const base::Context& ctx, OpenTurn turn,
                                                   std::vector<schema::RawJson> blocks) {
  auto [turn_ctx, cancel] = base::WithCancel(ctx);
  auto handle = std::make_shared<ACPTurnHandle>(cancel, life_);
  beginTurn(std::move(turn), turn_ctx, handle);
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

void AgentRun::beginTurn(OpenTurn turn, const base::Context& turn_ctx,
                         std::shared_ptr<ACPTurnHandle> handle) {
  std::lock_guard lk(mu_);
  turn_id_ = TrimSpace(turn.TurnID);
  turn_session_ = session::CloneSession(turn.Session);
  turn_stream_ = turn.Stream;
  turn_mode_ = TrimSpace(turn.Mode);
  approval_requester_ = std::move(turn.Requester);
  turn_ctx_ = turn_ctx;
  handle_ = std::move(handle);
  events_.clear();
  kept_calls_.clear();
  kept_text_bytes_ = 0;
}

std::vector<session::Event> AgentRun::finishTurn() {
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
  kept_calls_.clear();
  kept_text_bytes_ = 0;
  return events;
}

void AgentRun::turnTask(const base::Context& turn_ctx, const std::shared_ptr<ACPTurnHandle>& handle,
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
                 : base::Result<schema::PromptResponse>(
                       std::unexpected(Errorf("sdk/controller/acp: agent client is unavailable")));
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

void AgentRun::reapTasksLocked() {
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
void AgentRun::handleUpdate(const client::Update& update) {
  std::shared_ptr<ACPTurnHandle> handle;
  std::optional<session::Event> event;
  {
    std::lock_guard lk(mu_);
    observeUpdateLocked(update);
    if (!handle_) return;
    event = turnEventLocked(update);
    if (!event) return;
    updated_at_ = now();
    // A streamed turn hands each event on and keeps none.
    if (turn_stream_) {
      handle = handle_;
    } else {
      keepEventLocked(*event);
    }
  }
  if (handle) handle->publishEvent(*event);
}

void AgentRun::keepEventLocked(const session::Event& event) {
  // A call is kept in its latest state, where it first appeared: an agent
  // may send any number of updates of one call.
  const std::string call = event.Protocol && event.Protocol->Update
                               ? TrimSpace(event.Protocol->Update->ToolCallID)
                               : std::string();
  if (!call.empty()) {
    if (auto it = kept_calls_.find(call); it != kept_calls_.end()) {
      session::Event& kept = events_[it->second];
      session::Event latest = session::CloneEvent(event);
      // An update names only what changed.
      if (latest.Protocol->Update->Title.empty()) {
        latest.Protocol->Update->Title = kept.Protocol->Update->Title;
      }
      if (latest.Protocol->Update->Kind.empty()) {
        latest.Protocol->Update->Kind = kept.Protocol->Update->Kind;
      }
      kept = std::move(latest);
      return;
    }
    if (kept_calls_.size() >= kKeptCalls) return;
    kept_calls_[call] = events_.size();
    events_.push_back(session::CloneEvent(event));
    return;
  }
  // Text past the budget is left out: the turn's own reply says how it ended.
  const std::size_t weight = session::EventText(event).size();
  if (kept_text_bytes_ + weight > kKeptTextBytes) return;
  kept_text_bytes_ += weight;
  events_.push_back(session::CloneEvent(event));
}

base::Result<schema::RequestPermissionResponse> AgentRun::permissionHandler(
    const base::Context& ctx, const schema::RequestPermissionRequest& request) {
  session::Session turn_session;
  std::string mode;
  std::shared_ptr<ApprovalRequester> requester;
  std::optional<base::Context> turn_ctx;
  {
    std::lock_guard lk(mu_);
    turn_session = session::CloneSession(turn_session_);
    mode = turn_mode_;
    requester = approval_requester_;
    turn_ctx = turn_ctx_;
  }
  const std::string agent = TrimSpace(agent_);
  // A blank name stands for "self", which never approves all by itself.
  if (auto auto_answer = acputil::AutoApproveAllOnce(mode, registered_, request);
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
        ask_ctx, TranslateApprovalRequest(agent, mode, turn_session, request));
    on_turn_end.Reset();
    on_run_end.Reset();
    cancel();
    if ((turn_ctx && turn_ctx->Done()) || life_.Done()) return Cancelled();
    if (!response) return std::unexpected(response.error());
    auto picked = acputil::SelectedOutcome(response->Outcome, response->OptionID);
    if (picked.Selected) return Selected(picked.OptionID);
  }
  return Selected(acputil::RejectOnce(request.Options).OptionID);
}

}  // namespace nuvrel::sdk::controller::acp
