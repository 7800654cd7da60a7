/*
 * Implements the driver's external-agent commands over the gateway: listing and resolving
 * registered ACP agents, handing session control to an agent or back to the kernel, and starting
 * or continuing side agents attached as sidecar participants. Free helpers build catalog rows,
 * pick unused handles and turn what a controller reports into menu rows, and the GatewayDriver
 * methods combine them with the stack and the gateway service. Most driver methods first need
 * stack_->Gateway and a session from ensureSession. Calls that change the session store the
 * gateway's answer through keepSession or adoptSession, and several then read AgentStatus again.
 * Gateway calls that can wait long run between beginInterruptibleCommand and its done(), so
 * Interrupt can cancel them.
 */
#include "tui/gatewaydriver/agents.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "tui/gatewaydriver/completion.h"
#include "tui/gatewaydriver/gateway_driver.h"
#include "tui/gatewaydriver/text_fields.h"

namespace nuvrel::tui::gatewaydriver {

using base::ToLower;
using base::TrimSpace;

namespace {

// Upper bound for numbered fallback handles: allocateSideAgentHandle tries the bare name, then the
// name with suffixes 2 through this value.
constexpr int kMaxHandleTries = 1000;

// Fixed errors: blank input to resolveAgentName or resolveParticipantID, and RemoveAgent while an
// ACP controller holds the session.
const base::Error kAgentNameRequired =
    base::Error::New("tui/gatewaydriver: agent name is required");
const base::Error kParticipantIDRequired =
    base::Error::New("tui/gatewaydriver: participant id is required");
const base::Error kACPControllerActive = base::Error::New(
    "tui/gatewaydriver: an ACP agent is the active controller; run /agent use local before "
    "removing registered agents");

// Expects text already trimmed and lower-cased; blank or any of the three local names sends
// control back to the kernel, so HandoffAgent skips name resolution for them.
bool isKernelTarget(std::string_view lowered) {
  return lowered.empty() || lowered == "main" || lowered == "local" || lowered == "kernel";
}

// A null handle gives a null turn rather than an error, so callers can receive a successful but
// empty result.
std::shared_ptr<driver::Turn> turnOver(std::shared_ptr<gateway::core::TurnHandle> handle) {
  if (!handle) return nullptr;
  return std::make_shared<gatewayTurn>(std::move(handle));
}

}  // namespace

// ---------------------------------------------------------------------------
// Catalog, handles and controller rows

std::vector<driver::AgentCandidate> agentCatalog(const DriverStack& stack, int limit) {
  // The limit is checked before each push, so at most `limit` entries are kept in the stack's
  // order; a limit of 0 or below keeps all of them.
  std::vector<driver::AgentCandidate> out;
  for (const ACPAgentInfo& agent : stack.ListACPAgents()) {
    if (limit > 0 && out.size() >= static_cast<std::size_t>(limit)) break;
    out.push_back({.Name = TrimSpace(agent.Name), .Description = TrimSpace(agent.Description)});
  }
  return out;
}

// An exact case-insensitive match returns at once, even when other names also begin with the key;
// otherwise prefix matches are collected and win only when there is exactly one. With names "ab"
// and "ab-c", typing "ab" is exact, "ab-" gives "ab-c", and "a" is ambiguous.
base::Result<std::string> resolveAgentName(const DriverStack& stack, std::string_view typed) {
  const std::string key = ToLower(TrimSpace(typed));
  if (key.empty()) return std::unexpected(kAgentNameRequired);
  std::vector<std::string> begun;
  for (const driver::AgentCandidate& agent : agentCatalog(stack, 0)) {
    if (agent.Name.empty()) continue;
    const std::string lower = ToLower(agent.Name);
    if (lower == key) return agent.Name;
    if (lower.starts_with(key)) begun.push_back(agent.Name);
  }
  if (begun.size() == 1) return begun.front();
  if (begun.size() > 1)
    return std::unexpected(base::Errorf("tui/gatewaydriver: agent %q is ambiguous", key));
  return std::unexpected(base::Errorf("tui/gatewaydriver: agent %q is not configured", key));
}

// Fixed handles come first in list order, and only when all are used does the agent's name take
// over. The chosen handle is not added to `used`, so a caller asking twice must insert it first or
// it gets the same handle back.
std::string allocateSideAgentHandle(const std::set<std::string>& used, std::string_view agent) {
  for (std::string_view name : kSideAgentHandles) {
    if (!used.contains(std::string(name))) return std::string(name);
  }
  std::string base_name = ToLower(TrimSpace(agent));
  if (base_name.empty()) base_name = "agent";
  // n == 1 tries the bare name, then name2, name3, up to name1000; when every one is taken, the
  // bare name is returned even though it clashes.
  for (int n = 1; n <= kMaxHandleTries; ++n) {
    std::string candidate = n == 1 ? base_name : base_name + std::to_string(n);
    if (!used.contains(candidate)) return candidate;
  }
  return base_name;
}

base::Result<std::string> sideAgentParticipantID(std::string_view agent, std::string_view label,
                                                 const sdk::session::Session& session) {
  const std::string want_label = TrimSpace(label);
  // Walks participants from the end, so the most recently attached matching sidecar wins; a match
  // with a blank ID is passed over, and the search goes on to older entries.
  for (auto it = session.Participants.rbegin(); it != session.Participants.rend(); ++it) {
    if (it->Role != "sidecar") continue;
    // Both agent names are trimmed and compared case-insensitively.
    if (!base::EqualFold(TrimSpace(it->AgentName), TrimSpace(agent))) continue;
    if (!want_label.empty() && !base::EqualFold(TrimSpace(it->Label), want_label)) continue;
    std::string id = TrimSpace(it->ID);
    if (!id.empty()) return id;
  }
  return std::unexpected(
      base::Errorf("tui/gatewaydriver: side ACP participant %q was not attached", agent));
}

std::vector<std::string> controllerCommandNames(
    const std::vector<sdk::controller::ControllerCommand>& commands) {
  std::vector<std::string> out;
  for (const sdk::controller::ControllerCommand& command : commands) {
    // Trimmed before the "/" is taken off, so " /review" is "review" too.
    const std::vector<std::string> words =
        base::Fields(ToLower(base::TrimPrefix(TrimSpace(command.Name), "/")));
    // A name that is only "/" or blank has no words and is dropped.
    if (words.empty()) continue;
    // The linear check keeps first-seen order, so "/compact now" followed by "Compact" yields
    // "compact" once, in the first position.
    if (std::find(out.begin(), out.end(), words.front()) == out.end()) {
      out.push_back(words.front());
    }
  }
  return out;
}

std::vector<driver::SlashArgCandidate> controllerChoicesToSlashCandidates(
    const std::vector<sdk::controller::ControllerConfigChoice>& choices,
    std::string_view fallback_detail, std::string_view query, int limit) {
  std::vector<driver::SlashArgCandidate> out;
  for (const sdk::controller::ControllerConfigChoice& choice : choices) {
    // The limit counts rows kept, not choices seen, so skipped choices do not use it up.
    if (limit > 0 && out.size() >= static_cast<std::size_t>(limit)) break;
    std::string value = TrimSpace(choice.Value);
    if (value.empty()) continue;
    // The display falls back to the trimmed value and the detail to fallback_detail; the query is
    // tested against all three before the row is kept.
    const std::string display = firstNonBlank({choice.Name, value});
    const std::string detail = firstNonBlank({choice.Description, fallback_detail});
    if (!hasSlashArgPrefix(query, {value, display, detail})) continue;
    // The names and descriptions are the external agent's own words.
    out.push_back(
        {.Value = std::move(value), .Display = menuText(display), .Detail = menuText(detail)});
  }
  return out;
}

// ---------------------------------------------------------------------------
// The driver's agent operations

void GatewayDriver::keepSession(const sdk::session::Session& session) {
  // The copy and the flag are written together under mu_, so a reader holding the lock sees both
  // or neither.
  std::lock_guard lock(mu_);
  session_ = session;
  has_session_ = true;
}

base::Result<std::vector<driver::AgentCandidate>> GatewayDriver::ListAgents(const base::Context&,
                                                                            int limit) {
  // Per the listing test, a limit of 0 or below becomes 8 and large limits are capped at 50.
  return agentCatalog(*stack_, normalizeCompletionLimit(limit));
}

base::Result<driver::AgentStatusSnapshot> GatewayDriver::AgentStatus(const base::Context& ctx) {
  driver::AgentStatusSnapshot snapshot;
  // The catalog is always filled; with no session, the snapshot returns before any gateway call,
  // so reading status never opens a session.
  snapshot.AvailableAgents = agentCatalog(*stack_, 0);
  const std::optional<sdk::session::Session> session = currentSession();
  if (!session) return snapshot;
  const std::shared_ptr<GatewayService> gateway = stack_->Gateway;
  // A session without a gateway is an error, unlike having no session at all.
  if (!gateway) return std::unexpected(errGatewayUnavailable());
  // The state request carries only the session ref, with no binding key.
  auto state = gateway->ControlPlaneState(ctx, {.SessionRef = session->Ref()});
  if (!state) return std::unexpected(state.error());

  const ControllerState& controller = state->Controller;
  snapshot.SessionID = session->SessionID;
  snapshot.ControllerKind = controller.Kind;
  // The label prefers the agent name, then the label, then the controller ID, then the kind, and
  // goes through menuText because it can come from the agent.
  snapshot.ControllerLabel = menuText(firstNonBlank(
      {controller.AgentName, controller.Label, controller.ControllerID, controller.Kind}));
  snapshot.ControllerEpoch = TrimSpace(controller.EpochID);
  snapshot.HasActiveTurn = state->HasActiveTurn;
  // Remote model, effort and commands are read only under an ACP controller; an empty status
  // leaves those fields empty without an error.
  if (controller.Kind == "acp") {
    auto status = activeACPControllerStatus(ctx);
    if (!status) return std::unexpected(status.error());
    if (*status) {
      const sdk::controller::ControllerStatus& remote = **status;
      snapshot.ControllerModel = menuText(TrimSpace(remote.Model));
      snapshot.ControllerReasoningEffort = menuText(TrimSpace(remote.ReasoningEffort));
      for (const std::string& name : controllerCommandNames(remote.Commands)) {
        snapshot.ControllerCommands.push_back(menuText(name));
      }
      // An empty query and limit 0 keep every choice that has a value.
      snapshot.ControllerModels =
          controllerChoicesToSlashCandidates(remote.ModelOptions, "remote ACP model", "", 0);
      snapshot.ControllerEfforts = controllerChoicesToSlashCandidates(
          remote.EffortOptions, "remote ACP reasoning effort", "", 0);
    }
  }
  for (const ParticipantState& p : state->Participants) {
    // Delegated subagents are left out; every other participant is listed, whatever its kind.
    if (p.Kind == "subagent" && p.Role == "delegated") continue;
    // Labels and names may come from the agent's side: shown, never used as keys.
    snapshot.Participants.push_back({
        .ID = TrimSpace(p.ID),
        .Label = menuText(firstNonBlank({p.Label, p.ID})),
        .AgentName = menuText(firstNonBlank({p.AgentName, p.Label, p.ID})),
        .Kind = p.Kind,
        .Role = p.Role,
        .SessionID = TrimSpace(p.SessionID),
    });
  }
  return snapshot;
}

base::Result<driver::AgentStatusSnapshot> GatewayDriver::AddAgent(const base::Context& ctx,
                                                                  const std::string& name) {
  return AddAgentWithOptions(ctx, name, {});
}

base::Result<driver::AgentStatusSnapshot> GatewayDriver::AddAgentWithOptions(
    const base::Context& ctx, const std::string& name, const driver::AgentAddOptions& options) {
  // Without install, the registration runs on the caller's context and cannot be interrupted.
  if (!options.Install) {
    if (auto added = stack_->RegisterBuiltinACPAgentWithOptions(ctx, name, {}); !added) {
      return std::unexpected(added.error());
    }
    return AgentStatus(ctx);
  }
  // An install may download and run a package manager: Interrupt stops it.
  auto [command_ctx, done] = beginInterruptibleCommand(ctx);
  // The result is built before done() and returned after it, so the interruptible command ends on
  // both the success and the failure path.
  base::Status added =
      stack_->RegisterBuiltinACPAgentWithOptions(command_ctx, name, {.Install = true});
  base::Result<driver::AgentStatusSnapshot> out =
      added ? AgentStatus(command_ctx)
            : std::unexpected(command_ctx.Err().SameAs(base::Canceled) ? base::Canceled
                                                                       : added.error());
  done();
  return out;
}

base::Result<driver::AgentStatusSnapshot> GatewayDriver::RemoveAgent(const base::Context& ctx,
                                                                     const std::string& name) {
  // Status is read first to learn the controller kind; while an ACP agent holds control, removing
  // any agent is refused until control goes back to the kernel.
  auto status = AgentStatus(ctx);
  if (!status) return status;
  if (base::EqualFold(TrimSpace(status->ControllerKind), "acp")) {
    return std::unexpected(kACPControllerActive);
  }
  // The name is trimmed and lower-cased because, per the remove test, the registry keeps
  // lower-case keys.
  if (auto removed = stack_->UnregisterACPAgent(ToLower(TrimSpace(name))); !removed) {
    return std::unexpected(removed.error());
  }
  return AgentStatus(ctx);
}

base::Result<driver::AgentStatusSnapshot> GatewayDriver::HandoffAgent(const base::Context& ctx,
                                                                      const std::string& target) {
  const std::shared_ptr<GatewayService> gateway = stack_->Gateway;
  if (!gateway) return std::unexpected(errGatewayUnavailable());
  auto session = ensureSession(ctx);
  if (!session) return std::unexpected(session.error());
  // The request defaults to a kernel handoff; only a non-kernel target changes kind, agent and
  // reason.
  HandoffControllerRequest request{
      .SessionRef = session->Ref(),
      .BindingKey = binding_key_,
      .Kind = "kernel",
      .Source = "tui_agent_handoff",
      .Reason = "resume local control",
  };
  // Resolution runs before the interruptible command starts, so an unknown or ambiguous name fails
  // without any gateway call.
  if (const std::string t = TrimSpace(target); !isKernelTarget(ToLower(t))) {
    auto agent = resolveAgentName(*stack_, t);
    if (!agent) return std::unexpected(agent.error());
    request.Kind = "acp";
    request.Agent = *agent;
    request.Reason = "handoff to agent";
  }
  // Starting an agent waits for its answer: Interrupt gives up on it.
  auto [command_ctx, done] = beginInterruptibleCommand(ctx);
  auto handed = gateway->HandoffController(command_ctx, request);
  // Canceled is reported only when the command's context ended while the caller's did not, which
  // is an Interrupt; a caller that gave up gets the gateway's own error. The check comes before
  // done() ends the command.
  const bool interrupted = command_ctx.Err().SameAs(base::Canceled) && !ctx.Done();
  done();
  if (!handed) return std::unexpected(interrupted ? base::Canceled : handed.error());
  // The gateway's answer becomes the driver's session before status is read again.
  adoptSession(ctx, *handed);
  return AgentStatus(ctx);
}

std::string GatewayDriver::allocateSideAgentLabel(const base::Context& ctx, std::string_view agent,
                                                  const sdk::session::SessionRef& ref) const {
  // Used handles come from the labels of participants of every kind, trimmed, with one leading "@"
  // removed, and lower-cased, so a participant labelled "@Ab" blocks the handle "ab".
  std::set<std::string> used;
  if (const std::shared_ptr<GatewayService> gateway = stack_->Gateway) {
    // Without the state every handle counts as free; the gateway refuses a
    // clash itself.
    if (auto state = gateway->ControlPlaneState(ctx, {.SessionRef = ref})) {
      for (const ParticipantState& p : state->Participants) {
        std::string handle = ToLower(base::TrimPrefix(TrimSpace(p.Label), "@"));
        if (!handle.empty()) used.insert(std::move(handle));
      }
    }
  }
  // The state was read without a binding key; the handle is returned with "@" in front, as labels
  // carry it.
  return "@" + allocateSideAgentHandle(used, agent);
}

base::Result<std::string> GatewayDriver::resolveParticipantID(
    const base::Context& ctx, std::string_view typed, const sdk::session::SessionRef& ref) const {
  // Only ACP participants with a non-blank ID can match. Each is tried on its ID, its label, the
  // label without "@", and its remote session ID. An exact case-insensitive match on any of them
  // returns at once; otherwise participants with any name beginning with the key are collected
  // once each, and only a single one wins.
  const std::string key = ToLower(TrimSpace(typed));
  if (key.empty()) return std::unexpected(kParticipantIDRequired);
  const std::shared_ptr<GatewayService> gateway = stack_->Gateway;
  if (!gateway) return std::unexpected(errGatewayUnavailable());
  auto state = gateway->ControlPlaneState(ctx, {.SessionRef = ref});
  if (!state) return std::unexpected(state.error());
  std::vector<std::string> begun;
  for (const ParticipantState& p : state->Participants) {
    const std::string id = TrimSpace(p.ID);
    // Kernel controllers and subagents are excluded even when their label or ID matches.
    if (p.Kind != "acp" || id.empty()) continue;
    const std::string label = TrimSpace(p.Label);
    // Example: for label "@ab", the key "ab" matches the third entry exactly, and "a" is a prefix
    // of it.
    const std::string names[] = {id, label, base::TrimPrefix(label, "@"), TrimSpace(p.SessionID)};
    bool begins = false;
    for (const std::string& name : names) {
      if (base::EqualFold(name, key)) return id;
      begins = begins || (!name.empty() && ToLower(name).starts_with(key));
    }
    if (begins && std::find(begun.begin(), begun.end(), id) == begun.end()) begun.push_back(id);
  }
  if (begun.size() == 1) return begun.front();
  if (begun.size() > 1) {
    return std::unexpected(base::Errorf("tui/gatewaydriver: participant %q is ambiguous", key));
  }
  return std::unexpected(base::Errorf("tui/gatewaydriver: participant %q is not attached", key));
}

base::Status GatewayDriver::detachSideAgentAfterPromptFailure(const base::Context& ctx,
                                                              std::string_view participant_id,
                                                              const sdk::session::SessionRef& ref) {
  const std::string id = TrimSpace(participant_id);
  const std::shared_ptr<GatewayService> gateway = stack_->Gateway;
  // A blank ID or a missing gateway makes the rollback a successful no-op.
  if (id.empty() || !gateway) return base::Ok();
  // The prompt may have failed because the caller gave up; the rollback must
  // still run, or a participant nobody prompted stays attached.
  auto detached = gateway->DetachParticipant(base::WithoutCancel(ctx),
                                             {
                                                 .SessionRef = ref,
                                                 .BindingKey = binding_key_,
                                                 .ParticipantID = id,
                                                 .Source = "side_agent_prompt_rollback",
                                             });
  if (!detached) return std::unexpected(detached.error());
  // The session answered by the detach replaces the cached one, so the rolled-back participant no
  // longer shows.
  keepSession(*detached);
  return base::Ok();
}

base::Result<std::shared_ptr<driver::Turn>> GatewayDriver::StartAgentSubagent(
    const base::Context& ctx, const std::string& agent_name, const std::string& prompt) {
  const std::shared_ptr<GatewayService> gateway = stack_->Gateway;
  if (!gateway) return std::unexpected(errGatewayUnavailable());
  auto session = ensureSession(ctx);
  if (!session) return std::unexpected(session.error());
  auto agent = resolveAgentName(*stack_, agent_name);
  if (!agent) return std::unexpected(agent.error());
  // The label is picked from the current participants before attaching.
  const std::string label = allocateSideAgentLabel(ctx, *agent, session->Ref());
  // The source names the resolved catalog spelling of the agent, not the typed text.
  const std::string source = "slash_" + *agent;

  auto attached = gateway->AttachParticipant(ctx, {
                                                      .SessionRef = session->Ref(),
                                                      .BindingKey = binding_key_,
                                                      .Agent = *agent,
                                                      .Role = "sidecar",
                                                      .Source = source,
                                                      .Label = label,
                                                  });
  if (!attached) return std::unexpected(attached.error());
  // The attach answer is cached before prompting, so the driver sees the new participant even if
  // the prompt then fails, until the rollback replaces it.
  keepSession(*attached);
  // The ID is found in the returned session by agent and label; if the participant is missing,
  // this fails before any prompt is sent.
  auto id = sideAgentParticipantID(*agent, label, *attached);
  if (!id) return std::unexpected(id.error());

  auto prompted = gateway->PromptParticipant(ctx, {
                                                      .SessionRef = attached->Ref(),
                                                      .BindingKey = binding_key_,
                                                      .ParticipantID = *id,
                                                      .Input = TrimSpace(prompt),
                                                      .Source = source,
                                                  });
  if (!prompted) {
    // A failed first prompt detaches the new participant; if the detach fails too, both errors are
    // joined with the prompt's first.
    auto undone = detachSideAgentAfterPromptFailure(ctx, *id, attached->Ref());
    if (!undone) return std::unexpected(base::Join({prompted.error(), undone.error()}));
    return std::unexpected(prompted.error());
  }
  // The prompt's own session answer is not cached; only its turn handle is used.
  return turnOver(prompted->Handle);
}

base::Result<std::shared_ptr<driver::Turn>> GatewayDriver::ContinueSubagent(
    const base::Context& ctx, const std::string& handle, const std::string& prompt) {
  const std::shared_ptr<GatewayService> gateway = stack_->Gateway;
  if (!gateway) return std::unexpected(errGatewayUnavailable());
  auto session = ensureSession(ctx);
  if (!session) return std::unexpected(session.error());
  // The participant is matched by ID, label or remote session ID; unlike a start, a failed prompt
  // here leaves it attached.
  auto id = resolveParticipantID(ctx, handle, session->Ref());
  if (!id) return std::unexpected(id.error());
  auto prompted = gateway->PromptParticipant(ctx, {
                                                      .SessionRef = session->Ref(),
                                                      .BindingKey = binding_key_,
                                                      .ParticipantID = *id,
                                                      .Input = TrimSpace(prompt),
                                                      .Source = "user_side_agent",
                                                  });
  if (!prompted) return std::unexpected(prompted.error());
  return turnOver(prompted->Handle);
}

}  // namespace nuvrel::tui::gatewaydriver
