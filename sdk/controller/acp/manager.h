#pragma once
// The back end that runs external ACP agents as the controllers of local
// sessions: it starts the agent when a session is handed over (resuming the
// agent's own session when it can), sends each turn as one prompt and hands
// the agent's updates back as session events, answers the agent's permission
// requests, keeps what the agent says about its commands, options, models and
// modes, and switches its model, reasoning effort and mode on request.
//
// Beside a controller, a session may have side participants: agents attached
// to it, each with its own remote session, prompted when the user addresses
// them. A participant answers only to the session it was attached to.
//
// The manager owns every agent it starts: deactivating, replacing, detaching
// or destroying closes the agent's process within the client's close bound.
//
// Nothing is stored; the control plane keeps the bindings and the events.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "acp/schema/initialization.h"
#include "base/time/clock.h"
#include "sdk/controller/acp/updates.h"
#include "sdk/controller/controller.h"
#include "sdk/subagent/acp/registry.h"

namespace nuvrel::sdk::controller::acp {

class ControllerRun;
class ParticipantRun;

class Manager final : public Backend,
                      public ControllerStatusProvider,
                      public ControllerConfigurator {
 public:
  // Closes every controller's agent.
  ~Manager() override;

  base::Result<session::ControllerBinding> Activate(const base::Context& ctx,
                                                    const HandoffRequest& request) override;
  base::Status Deactivate(const base::Context& ctx, const session::SessionRef& ref) override;
  base::Result<TurnResult> RunTurn(const base::Context& ctx, const TurnRequest& request) override;

  // Starts the agent (a blank name is "self") with a new remote session as a
  // participant of the request's session. Every attach makes a new
  // participant. The agent lives no longer than `ctx`.
  base::Result<session::ParticipantBinding> Attach(const base::Context& ctx,
                                                   const AttachRequest& request) override;
  // Closes the participant's agent; never an error. Does nothing for an id
  // that is not attached to the request's session.
  base::Status Detach(const base::Context& ctx, const DetachRequest& request) override;
  // Prompts the participant with the request's prelude in front of its input
  // and returns once the prompt is sent on its own task. Fails with
  // "sdk/controller/acp: participant %q not found" for an id that is not
  // attached to the request's session, and with "sdk/controller/acp:
  // participant prompt is required" when there is nothing to send.
  base::Result<TurnResult> PromptParticipant(const base::Context& ctx,
                                             const ParticipantPromptRequest& request) override;

  // Absent when the session has no controller; never an error.
  base::Result<std::optional<controller::ControllerStatus>> ControllerStatus(
      const base::Context& ctx, const session::SessionRef& ref) override;
  base::Result<controller::ControllerStatus> SetControllerMode(
      const base::Context& ctx, const SetControllerModeRequest& request) override;
  base::Result<controller::ControllerStatus> SetControllerModel(
      const base::Context& ctx, const SetControllerModelRequest& request) override;

 private:
  friend base::Result<std::shared_ptr<Manager>> NewManager(
      std::shared_ptr<subagent::acp::Registry> registry,
      std::optional<::nuvrel::acp::schema::Implementation> client_info,
      std::shared_ptr<base::Clock> clock);
  Manager() = default;

  std::shared_ptr<ControllerRun> findController(const std::string& session_id) const;
  // The participant `id` of the session `session_id`; null for any other.
  std::shared_ptr<ParticipantRun> findParticipant(const std::string& id,
                                                  const std::string& session_id) const;
  void shutdownParticipants();

  std::shared_ptr<subagent::acp::Registry> registry_;
  std::optional<::nuvrel::acp::schema::Implementation> client_info_;
  std::shared_ptr<base::Clock> clock_;
  IDSequence ids_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<ControllerRun>> controllers_;    // by session
  std::unordered_map<std::string, std::shared_ptr<ParticipantRun>> participants_;  // by id
};

// Fails with "sdk/controller/acp: registry is required" without a registry.
// A null clock is the system clock; `client_info` is what the agents are told
// about us in "initialize".
base::Result<std::shared_ptr<Manager>> NewManager(
    std::shared_ptr<subagent::acp::Registry> registry,
    std::optional<::nuvrel::acp::schema::Implementation> client_info = std::nullopt,
    std::shared_ptr<base::Clock> clock = nullptr);

}  // namespace nuvrel::sdk::controller::acp
