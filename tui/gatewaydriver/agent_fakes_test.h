/*
 * Test doubles for the driver's agent operations. controlPlaneGateway keeps one Session under mu
 * and appends every request of each kind to its own vector, so tests can check what was sent. A
 * non-empty error field makes the matching call fail after its request is recorded. agentStack
 * wires that gateway into a DriverStack whose functions start sessions, list, register and
 * unregister agents, and report controller status. Every one of those functions captures this, so
 * an agentStack must outlive any driver it builds.
 */
#pragma once
// Test doubles of the external-agent operations: a gateway whose control
// plane keeps one session, and a stack with an agent registry around it.
// Included by the driver's test files only.

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strfmt/strfmt.h"
#include "tui/gatewaydriver/driver_fakes_test.h"
#include "tui/gatewaydriver/gateway_driver.h"

namespace nuvrel::tui::gatewaydriver {
namespace {

using Names = std::vector<std::string>;

// A gateway whose control plane keeps one session: attach adds a participant
// "p-1", "p-2", ..., detach removes it, a hand-off replaces the controller.
class controlPlaneGateway final : public GatewayService {
 public:
  // The session starts under a "kernel" controller with no participants.
  controlPlaneGateway() {
    session = sessionNamed("s-1");
    session.Controller.Kind = "kernel";
  }

  base::Result<sdk::session::Session> AttachParticipant(
      const base::Context&, const AttachParticipantRequest& request) override {
    std::lock_guard lock(mu);
    // Recorded before the error check, so a failed attach still shows up in attaches.
    attaches.push_back(request);
    if (attach_error) return std::unexpected(attach_error);
    // Counts every successful attach, even one that adds nothing. The second attach gives "p-2"
    // and "remote-2".
    const std::string n = std::to_string(++attached);
    // With lose_attached set, the attach succeeds but the returned session lacks the new
    // participant.
    if (!lose_attached) {
      session.Participants.push_back({.ID = "p-" + n,
                                      .Kind = "acp",
                                      .Role = request.Role,
                                      .AgentName = request.Agent,
                                      .Label = request.Label,
                                      .SessionID = "remote-" + n});
    }
    return session;
  }
  base::Result<core::BeginTurnResult> BeginTurn(const base::Context&,
                                                const core::BeginTurnRequest&) override {
    return std::unexpected(base::Error::New("not used"));
  }
  base::Result<gatewaydriver::ControlPlaneState> ControlPlaneState(
      const base::Context&, const ControlPlaneStateRequest& request) override {
    std::lock_guard lock(mu);
    state_requests.push_back(request);
    if (state_error) return std::unexpected(state_error);
    // HasActiveTurn comes from active_turn; the controller and participants are copied from the
    // stored session.
    gatewaydriver::ControlPlaneState out{.SessionRef = session.Ref(), .HasActiveTurn = active_turn};
    const sdk::session::ControllerBinding& c = session.Controller;
    out.Controller = {.Kind = c.Kind,
                      .ControllerID = c.ControllerID,
                      .AgentName = c.AgentName,
                      .Label = c.Label,
                      .EpochID = c.EpochID};
    for (const sdk::session::ParticipantBinding& p : session.Participants) {
      out.Participants.push_back({.ID = p.ID,
                                  .Kind = p.Kind,
                                  .Role = p.Role,
                                  .AgentName = p.AgentName,
                                  .Label = p.Label,
                                  .SessionID = p.SessionID});
    }
    return out;
  }
  base::Result<sdk::session::Session> DetachParticipant(
      const base::Context& ctx, const DetachParticipantRequest& request) override {
    std::lock_guard lock(mu);
    detaches.push_back(request);
    // Keeps what ctx.Done() reports at the moment of the detach call.
    detach_ctx_ended = ctx.Done();
    if (detach_error) return std::unexpected(detach_error);
    // Removes every participant with that ID. An unknown ID still succeeds and leaves the list
    // unchanged.
    std::erase_if(session.Participants,
                  [&](const auto& p) { return p.ID == request.ParticipantID; });
    // The title tells a caller that the session came back from a detach.
    session.Title = "after detach";
    return session;
  }
  base::Result<sdk::session::Session> HandoffController(
      const base::Context&, const HandoffControllerRequest& request) override {
    std::lock_guard lock(mu);
    handoffs.push_back(request);
    // Only kind "acp" gets a controller ID, "ctl-" plus the agent name. The label is cleared. The
    // epoch is counted after the push and padded with spaces, so the first hand-off gives " e1 ".
    session.Controller = {.Kind = request.Kind,
                          .ControllerID = request.Kind == "acp" ? "ctl-" + request.Agent : "",
                          .AgentName = request.Agent,
                          .EpochID = " e" + std::to_string(handoffs.size()) + " "};
    return session;
  }
  base::Status Interrupt(const base::Context&, const core::InterruptRequest&) override {
    return base::Ok();
  }
  base::Result<sdk::session::SessionList> ListSessions(const base::Context&,
                                                       const core::ListSessionsRequest&) override {
    return sdk::session::SessionList{};
  }
  base::Result<core::BeginTurnResult> PromptParticipant(
      const base::Context&, const PromptParticipantRequest& request) override {
    std::lock_guard lock(mu);
    prompts.push_back(request);
    if (prompt_error) return std::unexpected(prompt_error);
    // Only the returned copy is retitled; the stored session keeps its title.
    sdk::session::Session answered = session;
    answered.Title = "after prompt";
    return core::BeginTurnResult{
        .Session = answered,
        .Handle = no_handle ? nullptr : std::make_shared<idHandle>(request.ParticipantID)};
  }
  base::Result<ReplayEventsResult> ReplayEvents(const base::Context&,
                                                const ReplayEventsRequest&) override {
    return ReplayEventsResult{};
  }
  base::Result<sdk::session::LoadedSession> ResumeSession(
      const base::Context&, const core::ResumeSessionRequest&) override {
    return std::unexpected(base::Error::New("not used"));
  }
  std::shared_ptr<sdk::stream::Service> Streams() override { return nullptr; }

  // Adds a participant directly, without recording an attach or advancing attached.
  void addParticipant(sdk::session::ParticipantBinding p) {
    std::lock_guard lock(mu);
    session.Participants.push_back(std::move(p));
  }

  std::mutex mu;
  sdk::session::Session session;
  int attached = 0;
  bool active_turn = false, lose_attached = false, no_handle = false;
  bool detach_ctx_ended = false;
  base::Error attach_error, detach_error, prompt_error, state_error;
  std::vector<AttachParticipantRequest> attaches;
  std::vector<DetachParticipantRequest> detaches;
  std::vector<PromptParticipantRequest> prompts;
  std::vector<HandoffControllerRequest> handoffs;
  std::vector<ControlPlaneStateRequest> state_requests;
};

// The stack around it: a registry of agents and, under an external
// controller, the controller's status.
struct agentStack {
  agentStack() {
    table->Gateway = gateway;
    table->AppName = "app";
    table->UserID = "user";
    // Counts each start and returns a copy of the gateway's session, read under the gateway's
    // mutex.
    table->StartSessionFn = [this](const base::Context&, const std::string&,
                                   const std::string&) -> base::Result<sdk::session::Session> {
      ++starts;
      std::lock_guard lock(gateway->mu);
      return gateway->session;
    };
    table->ListACPAgentsFn = [this] {
      std::lock_guard lock(mu);
      return agents;
    };
    table->RegisterBuiltinACPAgentWithOptionsFn =
        [this](const base::Context& ctx, const std::string& name,
               const RegisterBuiltinACPAgentOptions& options) -> base::Status {
      // Set before the install can block, so a test can see the install began while it still
      // waits.
      registering = true;
      if (block_install) {
        // Only the command's cancellation ends the install.
        ctx.Wait();
        // Returns once the context has ended, in the shape of a killed install.
        return std::unexpected(base::Error::New("gatewayapp: npm install: signal: killed"));
      }
      std::lock_guard lock(mu);
      // Keeps the name with the Install flag it was asked for; the agent then appears in the
      // listing.
      registered.push_back({name, options.Install});
      agents.push_back({.Name = name, .Description = "added"});
      return base::Ok();
    };
    table->UnregisterACPAgentFn = [this](const std::string& name) -> base::Status {
      std::lock_guard lock(mu);
      // Only the first agent with that exact name is removed; an unknown name is an error.
      auto it = std::find_if(agents.begin(), agents.end(),
                             [&](const ACPAgentInfo& a) { return a.Name == name; });
      if (it == agents.end()) {
        return std::unexpected(base::Errorf("gatewayapp: ACP agent %q is not registered", name));
      }
      agents.erase(it);
      return base::Ok();
    };
    // Reports whatever remote holds; by default nothing.
    table->ACPControllerStatusFn = [this](const base::Context&, const Ref&)
        -> base::Result<std::optional<sdk::controller::ControllerStatus>> { return remote; };
  }

  std::shared_ptr<GatewayDriver> driver() {
    // On failure, the expectation reports the error and the caller gets nullptr.
    auto d = NewGatewayDriver(kCtx, table, "", "", "");
    EXPECT_TRUE(d) << errText(d);
    return d ? *d : nullptr;
  }

  std::shared_ptr<controlPlaneGateway> gateway = std::make_shared<controlPlaneGateway>();
  std::shared_ptr<DriverStack> table = std::make_shared<DriverStack>();
  std::mutex mu;
  // Three agents to start with. "Codex" has a description padded with spaces, and "claude-code"
  // has none.
  std::vector<ACPAgentInfo> agents = {{.Name = "Codex", .Description = " OpenAI coding agent "},
                                      {.Name = "claude", .Description = "Anthropic agent"},
                                      {.Name = "claude-code", .Description = ""}};
  std::vector<std::pair<std::string, bool>> registered;
  std::optional<sdk::controller::ControllerStatus> remote;
  // Atomic because the start function counts without taking mu.
  std::atomic<int> starts{0};
  std::atomic<bool> registering{false};
  bool block_install = false;
};

}  // namespace
}  // namespace nuvrel::tui::gatewaydriver
