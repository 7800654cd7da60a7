/*
 * Decides whether a submitted slash line runs in the UI, sends it to the matching slash handler,
 * builds the command names offered for completion, and formats the status texts: the context
 * figure, guidance for known error messages and the approval-mode hint. While the driver's agent
 * status names an "acp" controller, only the core local commands dispatch, and the name list
 * becomes the fixed controller set plus the controller's own commands. Agent lookups ask the
 * driver again on each call; nothing is cached between calls.
 */
#include "tui/bridge/command_route.h"

#include <array>
#include <cmath>
#include <set>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "tui/bridge/slash_agent.h"
#include "tui/bridge/slash_backends.h"
#include "tui/bridge/slash_commands.h"

namespace nuvrel::tui::tuiapp {

namespace {

// Limit passed to ListAgents by both the registered-agent check and the completion list, so the
// two lookups see the same listing.
constexpr int kAgentListLimit = 200;
// Commands that still dispatch while an ACP controller holds the session. "approval" is here but
// not in kControllerCommands, so /approval runs without being offered for completion.
constexpr std::array<std::string_view, 8> kCoreLocalCommands = {
    "exit", "help", "quit", "agent", "model", "resume", "status", "approval"};
// Head of the completion list under an ACP controller, in this order; the controller's own names
// are appended after it, skipping any already present.
constexpr std::array<std::string_view, 7> kControllerCommands = {
    "help", "agent", "status", "resume", "model", "exit", "quit"};

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// True only when the status read succeeded and ControllerKind equals "acp" ignoring case and
// padding, so " ACP " counts.
bool isACPController(const base::Result<driver::AgentStatusSnapshot>& status) {
  return status && base::EqualFold(base::TrimSpace(status->ControllerKind), "acp");
}

}  // namespace

std::pair<driver::AgentStatusSnapshot, bool> activeACPAgentStatus(const base::Context& ctx,
                                                                  driver::Driver* d) {
  // A null driver or a failed status read gives a default snapshot and false, so callers never
  // dereference a missing status.
  if (d == nullptr) return {};
  auto status = d->AgentStatus(ctx);
  if (!status) return {};
  // Computed before the move below, which transfers the snapshot out of `status`.
  const bool acp = isACPController(status);
  return {std::move(*status), acp};
}

bool isCoreLocalSlashCommand(std::string_view name) {
  // Case and padding are ignored, so " Approval " matches "approval".
  const std::string n = base::ToLower(base::TrimSpace(name));
  for (std::string_view core : kCoreLocalCommands) {
    if (n == core) return true;
  }
  return false;
}

bool isRegisteredAgentCommandWithContext(const base::Context& ctx, driver::Driver* d,
                                         std::string_view name) {
  if (d == nullptr) return false;
  // A failed listing counts as "not registered" rather than an error, so the line falls through to
  // being a prompt.
  auto agents = d->ListAgents(ctx, kAgentListLimit);
  if (!agents) return false;
  const std::string want = base::TrimSpace(name);
  for (const driver::AgentCandidate& a : *agents) {
    // Both sides are trimmed and compared ignoring case, so a registered " Coder " matches
    // "CODER".
    if (base::EqualFold(base::TrimSpace(a.Name), want)) return true;
  }
  return false;
}

bool isDispatchableSlashCommandWithContext(const base::Context& ctx, driver::Driver* d,
                                           std::string_view line) {
  const std::string trimmed = base::TrimSpace(line);
  // After trimming, a line must start with '/'; anything else is a prompt.
  if (!trimmed.starts_with('/')) return false;
  const std::string name = splitSlash(trimmed).first;
  if (name.empty()) return false;
  // Under an ACP controller only the core local names qualify, even built-ins and agent names.
  // Otherwise a known built-in spec or a registered agent name qualifies. This can cost two driver
  // calls: AgentStatus, then ListAgents.
  if (activeACPAgentStatus(ctx, d).second) return isCoreLocalSlashCommand(name);
  return lookupSlashCommandSpec(name).has_value() ||
         isRegisteredAgentCommandWithContext(ctx, d, name);
}

TaskResultMsg dispatchSlashCommandWithContext(const base::Context& ctx,
                                              const std::shared_ptr<driver::Driver>& sd,
                                              ProgramSender* sender, std::string_view line) {
  driver::Driver* d = sd.get();
  // The bound context reaches every handler. Exit and quit return before using it.
  const base::Context bound = sender != nullptr ? sender->bindContext(ctx) : ctx;
  const auto [name, args] = splitSlash(line);
  // Names are compared exactly as splitSlash returns them. Exit and quit end the program without a
  // driver call.
  if (name == "exit" || name == "quit") return TaskResultMsg{.ExitNow = true};
  if (name == "help") return slashHelpWithContext(bound, d, sender);
  if (name == "agent") return slashAgentWithContext(bound, d, sender, args);
  if (name == "new") return slashNewWithContext(bound, d, sender);
  if (name == "resume") return slashResumeWithContext(bound, d, sender, args);
  if (name == "status") return slashStatusWithContext(bound, d, sender);
  if (name == "connect") return slashConnectWithContext(bound, d, sender, args);
  if (name == "model") return slashModelWithContext(bound, d, sender, args);
  if (name == "sandbox") return slashSandboxWithContext(bound, d, sender, args);
  if (name == "approval") return slashApprovalWithContext(bound, d, sender, args);
  if (name == "compact") return slashCompactWithContext(bound, d, sender, args);
  // Any other name goes to the dynamic agent handler, the only one given the shared pointer rather
  // than the raw driver.
  return slashDynamicAgentWithContext(bound, sd, sender, name, args);
}

std::vector<std::string> acpSlashCommands(const driver::AgentStatusSnapshot& status) {
  // The seven controller commands come first; `seen` is seeded with them so a controller entry
  // such as "help" is not repeated.
  std::vector<std::string> out(kControllerCommands.begin(), kControllerCommands.end());
  std::set<std::string> seen(out.begin(), out.end());
  // Each controller entry drops one leading '/', is trimmed and lowered, and is cut at its first
  // space. For example "/Plan now" gives "plan"; " " gives "" and is dropped.
  for (const std::string& raw : status.ControllerCommands) {
    std::string name = raw;
    if (name.starts_with('/')) name.erase(0, 1);
    name = base::ToLower(base::TrimSpace(name));
    if (auto blank = name.find(' '); blank != std::string::npos) name.resize(blank);
    if (!name.empty() && seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> appendAgentSlashCommandsWithContext(const base::Context& ctx,
                                                             driver::Driver* d,
                                                             std::vector<std::string> base) {
  // With no driver no agents can be listed, so the given names return as they are, or
  // DefaultCommands when none were given.
  if (d == nullptr) return base.empty() ? DefaultCommands() : base;
  return appendAgentSlashCommandsForStatus(ctx, d, std::move(base), d->AgentStatus(ctx));
}

std::vector<std::string> appendAgentSlashCommandsForStatus(
    const base::Context& ctx, driver::Driver* d, std::vector<std::string> base,
    const base::Result<driver::AgentStatusSnapshot>& status) {
  // An empty base is replaced first, but under an ACP controller the base is discarded entirely in
  // favour of the controller list.
  if (base.empty()) base = DefaultCommands();
  if (isACPController(status)) return acpSlashCommands(*status);
  std::set<std::string> seen;
  // Duplicates are checked on normalized names while base entries keep their spelling. Agent names
  // are appended lowered and trimmed, skipping empty names and names already present.
  for (const std::string& n : base) seen.insert(base::ToLower(base::TrimSpace(n)));
  if (d == nullptr) return base;
  auto agents = d->ListAgents(ctx, kAgentListLimit);
  // A failed listing leaves the base names as they are rather than failing the completion list.
  if (!agents) return base;
  for (const driver::AgentCandidate& a : *agents) {
    std::string n = base::ToLower(base::TrimSpace(a.Name));
    if (!n.empty() && seen.insert(n).second) base.push_back(std::move(n));
  }
  return base;
}

std::string formatCompactTokenCount(std::int64_t count) {
  // Negative counts show as "0"; counts below 1000 print as whole numbers.
  if (count < 1000) return std::to_string(count < 0 ? 0 : count);
  // Thousands with one rounded decimal: 1050 gives "1.1k", 12345 gives "12.3k". There is no larger
  // unit, so 1500000 gives "1500k".
  std::string s = base::Sprintf("%.1fk", static_cast<double>(count) / 1000.0);
  // A zero decimal is dropped, so "200.0k" becomes "200k".
  if (auto at = s.find(".0k"); at != std::string::npos) s.replace(at, 3, "k");
  return s;
}

std::string formatContextUsageStatus(std::int64_t used, std::int64_t window) {
  // A window of zero or less yields no figure and avoids dividing by zero.
  if (window <= 0) return "";
  if (used < 0) used = 0;
  // Rounds half up and is not capped. 12345 of 200000 is 6.17, giving 6; 999 of 1000 is 99.9,
  // giving 100; 250000 of 200000 gives 125.
  auto pct = static_cast<std::int64_t>(
      std::floor(static_cast<double>(used) * 100.0 / static_cast<double>(window) + 0.5));
  if (pct < 0) pct = 0;
  return formatCompactTokenCount(used) + "/" + formatCompactTokenCount(window) + "(" +
         std::to_string(pct) + "%)";
}

std::optional<base::Error> friendlyCommandError(std::string_view label,
                                                const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  // Rules match substrings of the lowered, trimmed message, and the first match wins. Order
  // matters: "subagent handle @x not found" also contains "agent " and " not found", so the handle
  // rule must stay above the agent rule.
  const std::string t = base::ToLower(base::TrimSpace(err->Message()));
  // The guidance error is built from the label and text alone and does not wrap the original
  // error.
  auto guide = [&label](std::string_view text) {
    return base::Error::New(std::string(label) + ": " + std::string(text));
  };
  if (contains(t, "subagent handle") && contains(t, "not found")) {
    return guide("handle was not found. Use @handle only for side subagents created by /<agent>");
  }
  if (contains(t, "api key is missing")) {
    return guide("API key is missing. Use /connect and paste a key, or enter env:YOUR_API_KEY");
  }
  if (contains(t, "base url is invalid")) {
    return guide("base URL is invalid. Use a full URL such as https://api.openai.com/v1");
  }
  if (contains(t, "provider is not supported") || contains(t, "unknown provider")) {
    return guide("provider is not supported. Run /connect and choose one of the listed providers");
  }
  if (contains(t, "provider and model are required") || contains(t, "model is required")) {
    return guide("provider or model is not configured. Run /connect to add one");
  }
  if (contains(t, "unknown model alias")) {
    return guide(
        "model alias was not found. Run /model and choose a configured alias, or use /connect "
        "first");
  }
  if (contains(t, "ambiguous model alias")) {
    return guide("model alias is ambiguous. Type more of the alias or pick from /model");
  }
  if (contains(t, "agent name is required") ||
      (contains(t, "agent ") && (contains(t, " is not configured") || contains(t, " not found")))) {
    return guide(
        "agent was not found. Run /agent add <builtin> first, then /agent list to inspect "
        "registered agents");
  }
  if (contains(t, "agent ") && contains(t, " is ambiguous")) {
    return guide("agent name is ambiguous. Type more of the agent name or run /agent list");
  }
  if (contains(t, "participant id is required") ||
      (contains(t, "participant ") && contains(t, " is not attached"))) {
    return guide("participant was not found");
  }
  if (contains(t, "participant ") && contains(t, " is ambiguous")) {
    return guide("participant target is ambiguous");
  }
  if (contains(t, "control plane is not available") ||
      contains(t, "acp controller backend is not configured")) {
    return guide(
        "ACP control plane is not configured for this stack. Check app assembly agent config "
        "before using /agent");
  }
  if (contains(t, "unknown sandbox backend") || contains(t, "unsupported by")) {
    return guide(
        "sandbox backend is unavailable on this machine. Run /sandbox to inspect available "
        "backends");
  }
  if (contains(t, "session not found")) {
    return guide("session could not be loaded. Run /resume to inspect available sessions");
  }
  if (contains(t, "active turn")) {
    return guide(
        "another turn is still running. Wait for it to finish or interrupt it before "
        "reconfiguring");
  }
  // Unmatched messages are wrapped with %w, so base::Is still finds the original cause.
  return base::Errorf("%s: %w", std::string(label), *err);
}

std::string modeToggleHint(const driver::StatusSnapshot& status) {
  // Plan, default, auto-review and full_access session modes all report auto-review approval;
  // manual reports manual.
  const std::string mode = base::ToLower(base::TrimSpace(status.SessionMode));
  if (mode == "plan" || mode == "default" || mode == "auto-review" || mode == "full_access") {
    return "auto-review approval mode enabled";
  }
  if (mode == "manual") return "manual approval mode enabled";
  // For other modes the label is ModeLabel, else the raw SessionMode, else "auto-review". It keeps
  // its case, so mode "yolo" with label "Custom" gives "Custom mode enabled". Empty mode and label
  // give "auto-review mode enabled", without "approval".
  std::string label = base::TrimSpace(status.ModeLabel);
  if (label.empty()) label = base::TrimSpace(status.SessionMode);
  if (label.empty()) label = "auto-review";
  if (base::EqualFold(label, "default") || base::EqualFold(label, "plan") ||
      base::EqualFold(label, "full_access")) {
    return "auto-review approval mode enabled";
  }
  return label + " mode enabled";
}

}  // namespace nuvrel::tui::tuiapp
