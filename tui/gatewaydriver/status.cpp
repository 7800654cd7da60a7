/*
 * Builds the status snapshot the TUI shows and the token sums behind it. Status layers its sources
 * in a fixed order (defaults, the stack's default alias, the session's runtime state, an ACP
 * controller, the driver's cached fields, the doctor report, the model config and usage snapshot),
 * later ones overriding earlier ones, then clears local-model fields when an external controller
 * is active. controllerStatusOf supplies that controller status, falling back to the session's
 * binding when no live status exists. Session token sums come from a sessionTokenTally that
 * resumes from its last position, so a refresh counts only newly stored events.
 */
#include "tui/gatewaydriver/status.h"

#include <optional>
#include <utility>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "tui/gatewaydriver/gateway_driver.h"
#include "tui/gatewaydriver/text_fields.h"

namespace nuvrel::tui::gatewaydriver {

using base::TrimSpace;
using ControllerStatus = sdk::controller::ControllerStatus;

// Appends the lower-cased effort in brackets: "o3" with " High " gives "o3 [high]". A blank model
// gives an empty string, and a blank or "none" effort leaves the model bare.
std::string formatReasoningModelDisplay(std::string_view model, std::string_view effort) {
  std::string m = TrimSpace(model);
  if (m.empty()) return m;
  const std::string e = base::ToLower(TrimSpace(effort));
  if (e.empty() || e == "none") return m;
  return m + " [" + e + "]";
}

std::string acpControllerModelText(const ControllerStatus& status,
                                   const sdk::session::Session& session) {
  const sdk::session::ControllerBinding& binding = session.Controller;
  // The live model first, then the agent, then the binding's agent name, label and controller ID;
  // the first non-blank one wins.
  return firstNonBlank(
      {status.Model, status.Agent, binding.AgentName, binding.Label, binding.ControllerID});
}

std::string usageSnapshotDedupeKey(const gateway::core::UsageSnapshot& usage) {
  // An all-zero snapshot gets no key, so it never counts as a repeat of the one before.
  if (usage.PromptTokens == 0 && usage.CachedInputTokens == 0 && usage.CompletionTokens == 0 &&
      usage.TotalTokens == 0) {
    return "";
  }
  // The four counts joined in field order: 10 prompt, 2 cached, 5 completion and 15 total give
  // "10/2/5/15"; equal keys mean identical counts.
  return base::Sprintf("%d/%d/%d/%d", usage.PromptTokens, usage.CachedInputTokens,
                       usage.CompletionTokens, usage.TotalTokens);
}

gateway::core::UsageSnapshot sumSessionTokenUsage(const std::vector<sdk::session::Event>& events) {
  // A fresh tally over the whole list, without any resume mark.
  sessionTokenTally tally;
  for (const sdk::session::Event& event : events) tally.Add(event);
  return tally.Sums();
}

void sessionTokenTally::Add(const sdk::session::Event& event) {
  const bool tool_call = sdk::session::EventTypeOf(event) == sdk::session::kEventTypeToolCall;
  const std::optional<gateway::core::UsageSnapshot> usage =
      gateway::core::usageSnapshotFromSessionEvent(event);
  if (!usage) {
    // A tool call without usage sits inside the same reply's run.
    if (!tool_call) {
      last_was_tool_call_ = false;
      last_key_.clear();
    }
    return;
  }
  std::string key = usageSnapshotDedupeKey(*usage);
  // A tool call carrying the same non-zero counts as the tool call counted just before is taken as
  // the same reply's usage repeated and skipped: two tool calls each at 10/0/5/15 add 15 total,
  // not 30.
  if (tool_call && last_was_tool_call_ && !key.empty() && key == last_key_) return;
  sums_.PromptTokens += usage->PromptTokens;
  sums_.CachedInputTokens += usage->CachedInputTokens;
  sums_.CompletionTokens += usage->CompletionTokens;
  sums_.TotalTokens += usage->TotalTokens;
  // Only a counted tool call arms the repeat check; any other event with usage disarms it, so a
  // later tool call with equal numbers is counted again.
  last_was_tool_call_ = tool_call;
  last_key_ = tool_call ? std::move(key) : std::string();
}

gateway::core::UsageSnapshot sessionTokenTally::Count(
    const sdk::session::SessionRef& ref, const std::vector<sdk::session::SharedEvent>& events) {
  // Resume gives the first index not yet counted; zero means counting starts over, so the tally is
  // reset first and earlier sums are not added twice.
  std::size_t from = mark_.Resume(ref, events);
  if (from == 0) *this = sessionTokenTally();
  for (; from < events.size(); ++from) {
    // Null shared events are skipped.
    if (events[from] != nullptr) Add(*events[from]);
  }
  // The mark moves past the events just counted, so the next call starts after them.
  mark_.Advance(ref, events);
  return sums_;
}

// ---------------------------------------------------------------------------
// The driver's operations

base::Result<std::optional<ControllerStatus>> GatewayDriver::activeACPControllerStatus(
    const base::Context& ctx) const {
  return controllerStatusOf(ctx, currentSession());
}

base::Result<std::optional<ControllerStatus>> GatewayDriver::controllerStatusOf(
    const base::Context& ctx, const std::optional<sdk::session::Session>& session) const {
  // No stack, no session, or a controller kind other than "acp" is not an error: the empty
  // optional means no external controller applies.
  if (!stack_ || !session || session->Controller.Kind != "acp") {
    return std::optional<ControllerStatus>();
  }
  auto known = stack_->ACPControllerStatus(ctx, session->Ref());
  if (!known) return std::unexpected(known.error());
  // A live status from the stack is returned as is; a stack error is returned as the error.
  if (*known) return known;
  // The stack has no live status (the agent is not running yet): what the
  // session's binding says is all there is.
  const sdk::session::ControllerBinding& binding = session->Controller;
  ControllerStatus status;
  status.SessionRef = session->Ref();
  status.Agent = firstNonBlank({binding.AgentName, binding.Label, binding.ControllerID});
  // Only identity fields are filled; model, effort and option lists stay empty.
  status.RemoteSessionID = TrimSpace(binding.RemoteSessionID);
  return std::optional<ControllerStatus>(std::move(status));
}

base::Result<gateway::core::UsageSnapshot> GatewayDriver::sessionTokenUsage(
    const base::Context& ctx, const sdk::session::SessionRef& ref) const {
  // Without a store or a session ID the sums are zero, not an error.
  if (!stack_ || !stack_->Sessions || base::IsBlank(ref.SessionID))
    return gateway::core::UsageSnapshot{};
  // Shared, not copied, and only the events stored since the last tick are
  // counted: the status refreshes every second or so on sessions of any length.
  auto events = sdk::session::ReadSharedEvents(*stack_->Sessions, ctx,
                                               {.SessionRef = ref, .Limit = 0});
  if (!events) return std::unexpected(events.error());
  // The tally keeps state across calls, so access to it is serialized by tally_mu_.
  std::lock_guard lock(tally_mu_);
  return token_tally_.Count(ref, *events);
}

// Later sources override earlier ones. Only the controller's status uses the
// caller's context: every other source is asked with a fresh one, so that a
// cancelled caller still gets a whole snapshot.
base::Result<driver::StatusSnapshot> GatewayDriver::Status(const base::Context& ctx) {
  // Start from the defaults; later sources replace a value mostly only when they have a non-blank
  // one.
  const displayTexts defaults = defaultDisplays();
  std::string model = defaults.Model;
  std::string mode = defaults.SessionMode;

  if (std::string alias = TrimSpace(stack_->DefaultModelAlias()); !alias.empty()) {
    model = std::move(alias);
  }
  const SandboxStatus sandbox = stack_->SandboxStatus();

  const std::optional<sdk::session::Session> session = currentSession();
  const sdk::session::SessionRef ref = session ? session->Ref() : sdk::session::SessionRef{};
  std::string effort;
  // The mode the session's state holds is the one in force: the command
  // line's word only gave the session its first mode.
  bool mode_in_force = false;
  if (session) {
    // A failed runtime-state lookup is ignored and earlier values stand, as with the doctor
    // report, model config and usage below; only the controller's error fails Status.
    if (auto state = stack_->SessionRuntimeState(base::Context(), ref)) {
      if (!base::IsBlank(state->ModelAlias)) model = state->ModelAlias;
      effort = TrimSpace(state->ReasoningEffort);
      if (!base::IsBlank(state->SessionMode)) {
        mode = state->SessionMode;
        mode_in_force = true;
      }
    }
  }

  auto controller = controllerStatusOf(ctx, session);
  if (!controller) return std::unexpected(controller.error());
  const bool controlled = controller->has_value();
  std::string controller_model;
  if (controlled) {
    controller_model = acpControllerModelText(**controller, *session);
    // A controller replaces the model text and effort outright, even when they are blank.
    model = controller_model;
    effort = TrimSpace((*controller)->ReasoningEffort);
  }

  std::string session_id, model_text, sandbox_type;
  {
    // The driver's session and cached model and sandbox texts are copied out under mu_, so the
    // rest runs without the lock.
    std::lock_guard lock(mu_);
    if (has_session_) session_id = session_.SessionID;
    model_text = model_text_;
    sandbox_type = sandbox_type_;
  }

  driver::StatusSnapshot snap;
  // The driver's cached model text is only a fallback for a blank model.
  std::string alias = firstNonBlank({model, model_text});
  snap.SessionID = session_id;
  snap.Workspace = WorkspaceDir();
  snap.Model = formatReasoningModelDisplay(alias, effort);
  snap.ReasoningEffort = effort;
  snap.ModeLabel = TrimSpace(mode);
  snap.SessionMode = snap.ModeLabel;
  // SandboxType falls back to the display default, the resolved backend to the driver's cached
  // sandbox type, and the requested backend to the default sandbox type.
  snap.SandboxType =
      firstNonBlank({sandbox.ResolvedBackend, sandbox.RequestedBackend, defaults.Sandbox});
  snap.SandboxRequestedBackend = firstNonBlank({sandbox.RequestedBackend, kDefaultSandboxType});
  snap.SandboxResolvedBackend =
      firstNonBlank({sandbox.ResolvedBackend, sandbox.RequestedBackend, sandbox_type});
  snap.Route = sandbox.Route;
  snap.FallbackReason = sandbox.FallbackReason;
  snap.SecuritySummary = sandbox.SecuritySummary;
  // Host execution is first judged from the route, without case; a doctor report below replaces
  // it.
  snap.HostExecution = base::EqualFold(TrimSpace(sandbox.Route), "host");
  snap.Surface = binding_key_;

  // The report's non-blank values override the sandbox fields; its alias also re-renders the model
  // text with the effort known so far.
  if (auto report = stack_->Doctor(base::Context(), {.SessionRef = ref})) {
    snap.StoreDir = TrimSpace(report->StoreDir);
    snap.Provider = TrimSpace(report->ActiveProvider);
    snap.ModelName = TrimSpace(report->ActiveModel);
    snap.MissingAPIKey = report->MissingAPIKey;
    snap.HostExecution = report->HostExecution;
    snap.FullAccessMode = report->FullAccessMode;
    snap.SandboxRequestedBackend =
        firstNonBlank({report->SandboxRequestedBackend, snap.SandboxRequestedBackend});
    snap.SandboxResolvedBackend =
        firstNonBlank({report->SandboxResolvedBackend, snap.SandboxResolvedBackend});
    snap.Route = firstNonBlank({report->SandboxRoute, snap.Route});
    snap.FallbackReason = firstNonBlank({report->SandboxFallbackReason, snap.FallbackReason});
    snap.SecuritySummary = firstNonBlank({report->SandboxSecuritySummary, snap.SecuritySummary});
    if (std::string a = TrimSpace(report->ActiveModelAlias); !a.empty()) {
      alias = std::move(a);
      snap.Model = formatReasoningModelDisplay(alias, snap.ReasoningEffort);
    }
    // The report names the mode a run with the same flags would start with.
    if (std::string m = TrimSpace(report->SessionMode); !m.empty() && !mode_in_force) {
      snap.ModeLabel = m;
      snap.SessionMode = std::move(m);
    }
    if (std::string id = TrimSpace(report->SessionID); !id.empty()) snap.SessionID = std::move(id);
  }
  // Only when no effort is known and no controller is active does the model config supply one, its
  // configured effort before its default.
  if (snap.ReasoningEffort.empty() && !controlled) {
    if (std::optional<ModelConfig> config = stack_->ModelConfig(alias)) {
      snap.ReasoningEffort =
          firstNonBlank({config->ReasoningEffort, config->DefaultReasoningEffort});
      snap.Model = formatReasoningModelDisplay(alias, snap.ReasoningEffort);
    }
  }
  if (session && !controlled) {
    // Context usage is looked up for the resolved alias, and only for a session no controller
    // runs.
    if (auto usage = stack_->SessionUsageSnapshot(base::Context(), ref, alias)) {
      snap.TotalTokens = usage->TotalTokens;
      snap.ContextWindowTokens = usage->ContextWindowTokens;
    }
  }
  if (session) {
    // The session's summed tokens are kept under a controller too, unlike the context counts
    // zeroed below.
    if (auto sums = sessionTokenUsage(base::Context(), ref)) {
      snap.SessionInputTokens = sums->PromptTokens;
      snap.SessionCachedInputTokens = sums->CachedInputTokens;
      snap.SessionOutputTokens = sums->CompletionTokens;
      snap.SessionTotalTokens = sums->TotalTokens;
    }
  }

  if (controlled) {
    // The external agent runs its own model: nothing of the local model's
    // context or credentials applies.
    const ControllerStatus& c = **controller;
    // The controller's own model name wins, then the text derived from its status and binding,
    // then the alias.
    snap.Model = formatReasoningModelDisplay(firstNonBlank({c.Model, controller_model, alias}),
                                             c.ReasoningEffort);
    snap.ReasoningEffort = TrimSpace(c.ReasoningEffort);
    snap.Provider = "acp";
    snap.ModelName = TrimSpace(c.Model);
    snap.MissingAPIKey = false;
    snap.FullAccessMode = false;
    snap.PromptTokens = 0;
    snap.CompletionTokens = 0;
    snap.TotalTokens = 0;
    snap.ContextWindowTokens = 0;
  }
  // A known total replaces the prompt count shown.
  if (snap.TotalTokens > 0) snap.PromptTokens = snap.TotalTokens;
  // Full access mode forces host execution and the host route after every other source has been
  // applied.
  if (snap.FullAccessMode) {
    snap.HostExecution = true;
    snap.Route = "host";
  }
  return snap;
}

}  // namespace nuvrel::tui::gatewaydriver
