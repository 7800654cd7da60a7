#pragma once
// What a session's controller and a side participant share: one external ACP
// agent process with its own remote session, prompted one turn at a time.
// The run starts the agent, opens a turn, sends its prompt on a task of its
// own, hands the agent's updates to the turn's handle and answers the agent's
// permission requests for the open turn. What an update becomes is the
// kind's own (see ControllerRun and ParticipantRun in the manager).

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "acp/client/client.h"
#include "acp/schema/initialization.h"
#include "base/context/context.h"
#include "base/sync/chan.h"
#include "base/time/clock.h"
#include "sdk/controller/acp/options.h"
#include "sdk/controller/controller.h"
#include "sdk/plugin/plugin.h"

namespace nuvrel::sdk::controller::acp {

// The queue between a turn and the reader of its events.
inline constexpr std::size_t kTurnQueueSize = 64;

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
  std::unique_ptr<::nuvrel::acp::client::Client> client;
  std::string remote_session_id;
  StartupState state;
};

// Starts the agent, introduces us and opens its session: resumed when
// `reuse_id` is set and the agent can resume, else new. A started client is
// closed again when a later step fails.
base::Result<StartedClient> StartClient(
    const base::Context& ctx, const plugin::AgentConfig& agent,
    const std::optional<::nuvrel::acp::schema::Implementation>& client_info, std::string_view cwd,
    std::string_view reuse_id,
    std::function<void(const ::nuvrel::acp::client::UpdateEnvelope&)> on_update,
    ::nuvrel::acp::client::PermissionHandler on_permission);

// The prompt blocks with the trimmed text in front as one text block; a blank
// text adds nothing.
std::vector<::nuvrel::acp::schema::RawJson> PrependContextPrelude(
    std::vector<::nuvrel::acp::schema::RawJson> blocks, std::string_view text);

// The handle of one turn: a bounded queue of events and a last error.
class ACPTurnHandle final : public TurnHandle {
 public:
  ACPTurnHandle(std::function<void()> cancel, base::Context life);

  bool Cancel() override;
  // Releasing the handle neither ends nor cancels its turn.
  base::Status Close() override { return base::Ok(); }
  base::Seq2<session::Event, base::Error> Events() override;

  // Waits for room, but not past the end of the run that feeds it.
  void publishEvent(const session::Event& event);
  void publishError(base::Error err);
  void finish();

 private:
  struct Item {
    std::optional<session::Event> event{};
    base::Error err{};
  };
  void push(Item item);

  std::function<void()> cancel_fn_;
  base::Context life_;
  base::Chan<Item> items_{kTurnQueueSize};
  std::once_flag close_once_;
  std::mutex mu_;
  bool cancelled_ = false;
};

// The prompt a turn opens.
struct OpenTurn {
  std::string TurnID{};
  session::Session Session{};
  bool Stream = false;  // events reach the handle as they come
  std::string Mode{};   // the approval mode, trimmed
  std::shared_ptr<ApprovalRequester> Requester{};
};

// One agent process and its remote session. A derived run must call
// shutdown() in its destructor: the agent's reader calls back into it.
class AgentRun {
 public:
  // `agent` is the name the run shows; `registered` the registry entry it
  // resolved to (blank: the same), which decides on automatic approval.
  AgentRun(std::string parent_session_id, std::string agent, std::shared_ptr<base::Clock> clock,
           std::string registered = "");
  virtual ~AgentRun();
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  // Ends the run: queues stop waiting, the agent's process is closed within
  // the client's bound (under `ctx`'s values, never its cancellation), and
  // the turn tasks are joined. Later calls do nothing more.
  void shutdown(const base::Context& ctx = base::Context::Background());

  // The callbacks StartClient binds to this run. Until a turn is open,
  // updates are dropped and permission requests refused.
  std::function<void(const ::nuvrel::acp::client::UpdateEnvelope&)> updateCallback();
  ::nuvrel::acp::client::PermissionHandler permissionCallback();

  const std::string& parentSessionID() const { return parent_session_id_; }
  const std::string& agent() const { return agent_; }

  // Opens the turn and sends `blocks` as its prompt on a task of its own;
  // the handle's queue closes when the turn ends. No blocks end the turn at
  // once without a prompt. A turn opened while another is open takes over
  // its event collection.
  std::shared_ptr<ACPTurnHandle> startTurn(const base::Context& ctx, OpenTurn turn,
                                           std::vector<::nuvrel::acp::schema::RawJson> blocks);

 protected:
  // Under mu_, for every update: what it changes besides the open turn.
  virtual void observeUpdateLocked(const ::nuvrel::acp::client::Update& update) { (void)update; }
  // Under mu_, with a turn open: the turn's event for the update, if any.
  virtual std::optional<session::Event> turnEventLocked(
      const ::nuvrel::acp::client::Update& update) = 0;

  base::Time now() const;
  // Takes the started agent's client and remote session id.
  void adoptClientLocked(std::unique_ptr<::nuvrel::acp::client::Client> client,
                         std::string remote_session_id);
  ::nuvrel::acp::client::Client* clientLocked() const { return client_.get(); }

  const std::string parent_session_id_;
  const std::string agent_;
  const std::string registered_;
  const std::shared_ptr<base::Clock> clock_;
  base::Context life_;

  mutable std::mutex mu_;
  std::string remote_session_id_;
  base::Time updated_at_;
  std::string turn_id_;  // of the open turn

 private:
  void handleUpdate(const ::nuvrel::acp::client::Update& update);
  base::Result<::nuvrel::acp::schema::RequestPermissionResponse> permissionHandler(
      const base::Context& ctx, const ::nuvrel::acp::schema::RequestPermissionRequest& request);
  void beginTurn(OpenTurn turn, const base::Context& turn_ctx,
                 std::shared_ptr<ACPTurnHandle> handle);
  std::vector<session::Event> finishTurn();
  void turnTask(const base::Context& turn_ctx, const std::shared_ptr<ACPTurnHandle>& handle,
                const std::vector<::nuvrel::acp::schema::RawJson>& blocks);
  void reapTasksLocked();

  std::function<void()> end_life_;
  // The open turn, under mu_.
  session::Session turn_session_;
  bool turn_stream_ = false;
  std::string turn_mode_;
  std::shared_ptr<ApprovalRequester> approval_requester_;
  std::optional<base::Context> turn_ctx_;
  std::shared_ptr<ACPTurnHandle> handle_;
  // What a turn that is not streamed hands over at its end, bounded: each
  // call once, in its latest state (kKeptCalls calls at most), and the other
  // events while their text stays within kKeptTextBytes.
  static constexpr std::size_t kKeptCalls = 1024;
  static constexpr std::size_t kKeptTextBytes = 1024 * 1024;
  void keepEventLocked(const session::Event& event);
  std::vector<session::Event> events_;
  std::map<std::string, std::size_t> kept_calls_;  // call id -> its event in events_
  std::size_t kept_text_bytes_ = 0;

  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
  std::vector<std::shared_ptr<std::atomic<bool>>> task_done_;

  std::unique_ptr<::nuvrel::acp::client::Client> client_;
};

}  // namespace nuvrel::sdk::controller::acp
