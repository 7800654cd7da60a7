/*
 * Runs the /agent subcommands against the driver and reports each one as posted text plus a
 * TaskResultMsg. slashAgentWithContext splits off the first word and dispatches. Each handler
 * checks its argument, then the driver; on success it posts the driver's status snapshot and
 * refreshes the agent slash commands so the command list follows the registrations. An install is
 * also mirrored as a BASH tool call of the main scope: the running call is posted first, then the
 * driver works, then a result with the same call id in completed, failed or interrupted state. A
 * cancellation yields an interrupted result, not an error.
 */
#include "tui/bridge/slash_agent.h"

#include <nlohmann/json.hpp>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "base/time/clock.h"
#include "gateway/core/event.h"
#include "tui/bridge/command_route.h"
#include "tui/bridge/slash_backends.h"
#include "tui/bridge/slash_text.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace core = gateway::core;

// How many agents /agent list asks ListAgents for.
constexpr int kAgentListShown = 20;
// The most catalogue rows fetched when looking up an adapter's install command.
constexpr int kInstallCatalogueLimit = 20;
constexpr char kUserInterrupt[] = "User interrupt";
constexpr char kAgentUsage[] =
    "usage: /agent list | add <builtin> | install <adapter> | use <agent|local> | remove <agent>";
constexpr char kAgentHelp[] =
    "/agent commands:\n"
    "  /agent list          list registered ACP agents and current controller\n"
    "  /agent add NAME      register a built-in ACP agent\n"
    "  /agent install NAME  install an external ACP adapter and register it\n"
    "  /agent use NAME      switch the main controller to a registered ACP agent\n"
    "  /agent use local     return the main controller to the local kernel\n"
    "  /agent remove NAME   unregister an ACP agent";

// Wrong usage prints its text; it is no error.
TaskResultMsg agentUsage(ProgramSender* sender, std::string text) {
  slashPost(sender, std::move(text));
  return slashPrinted();
}

// Both the install handler and agentInstallErrorOutput use this test, so a cancelled install reads
// as interrupted in both the result and the output.
bool isInstallCancelled(const base::Error& err) {
  return base::Is(err, base::Canceled);
}

// The status snapshot, then the command names with the agents as they now are.
TaskResultMsg agentChanged(const base::Context& ctx, driver::Driver* d, ProgramSender* sender,
                           const driver::AgentStatusSnapshot& snapshot) {
  // The snapshot is posted before the command refresh, so an added or removed agent's slash
  // command changes right after the change is printed.
  slashPost(sender, formatAgentStatusSnapshot(snapshot));
  refreshAgentSlashCommandsViaSendWithContext(ctx, d, sender);
  return slashPrinted();
}

TaskResultMsg agentList(const base::Context& ctx, driver::Driver* d, ProgramSender* sender) {
  if (d == nullptr) return slashFailed("agent list", slashNoDriver());
  // A failing list is an error, but a failing status falls back to an empty snapshot so that the
  // list still prints.
  auto agents = d->ListAgents(ctx, kAgentListShown);
  if (!agents) return slashFailed("agent list", agents.error());
  auto status = d->AgentStatus(ctx);
  slashPost(sender, formatAgentList(*agents, status.value_or(driver::AgentStatusSnapshot{})));
  return slashPrinted();
}

TaskResultMsg agentAdd(const base::Context& ctx, driver::Driver* d, ProgramSender* sender,
                       std::string_view rest) {
  const agentAddArgs args = parseAgentAddArgs(rest);
  // Bad arguments print the usage before the driver is checked, so the usage shows even when there
  // is no driver.
  if (!args.WellFormed || args.Name.empty()) return agentUsage(sender, "usage: /agent add <name>");
  if (d == nullptr) return slashFailed("agent add", slashNoDriver());
  // The driver installs only when parsing found the install option, and the posted message says
  // which of the two happened.
  auto snapshot = d->AddAgentWithOptions(ctx, args.Name, {.Install = args.Install});
  if (!snapshot) return slashFailed("agent add", snapshot.error());
  slashPost(sender, base::Sprintf(args.Install ? "agent registered with local adapter: %s"
                                               : "agent registered: %s",
                                  args.Name));
  return agentChanged(ctx, d, sender, *snapshot);
}

TaskResultMsg agentInstall(const base::Context& ctx, driver::Driver* d, ProgramSender* sender,
                           const std::string& adapter) {
  if (adapter.empty()) return agentUsage(sender, "usage: /agent install <adapter>");
  // The command text and the running tool call are posted before the driver works, so the
  // transcript shows the install while AddAgentWithOptions blocks. With no driver the call still
  // appears and then fails with the no-driver error.
  const std::string command = agentInstallCommandForDisplay(ctx, d, adapter);
  const std::string callID = sendAgentInstallToolCall(sender, adapter, command);
  auto snapshot = d != nullptr
                      ? d->AddAgentWithOptions(ctx, adapter, {.Install = true})
                      : base::Result<driver::AgentStatusSnapshot>(std::unexpected(slashNoDriver()));
  if (!snapshot) {
    const base::Error& err = snapshot.error();
    // A cancelled install closes the call as interrupted with "User interrupt" and returns
    // Interrupted with the divider suppressed, instead of an error.
    if (isInstallCancelled(err)) {
      sendAgentInstallToolResult(sender, callID, command, core::kToolInterrupted, false,
                                 kUserInterrupt);
      return TaskResultMsg{.Interrupted = true, .SuppressTurnDivider = true};
    }
    // Any other failure marks the call failed, with the error's detail under stderr, and reports
    // the error under "agent install".
    sendAgentInstallToolResult(sender, callID, command, core::kToolFailed, true,
                               agentInstallErrorOutput(err));
    return slashFailed("agent install", err);
  }
  sendAgentInstallToolResult(sender, callID, command, core::kToolCompleted, false, "");
  slashPost(sender, base::Sprintf("agent installed and registered: %s", adapter));
  return agentChanged(ctx, d, sender, *snapshot);
}

TaskResultMsg agentUse(const base::Context& ctx, driver::Driver* d, ProgramSender* sender,
                       const std::string& target) {
  if (target.empty())
    return agentUsage(sender,
                      "usage: /agent use <agent|local>\nrun /agent list for registered agents");
  if (d == nullptr) return slashFailed("agent use", slashNoDriver());
  auto snapshot = d->HandoffAgent(ctx, target);
  // A cancelled handoff prints a line naming the target and counts as interrupted, not failed.
  if (!snapshot && base::Is(snapshot.error(), base::Canceled)) {
    slashPost(sender, base::Sprintf("agent use %s interrupted", target));
    return TaskResultMsg{.Interrupted = true, .SuppressTurnDivider = true};
  }
  if (!snapshot) return slashFailed("agent use", snapshot.error());
  slashPost(sender, formatAgentStatusSnapshot(*snapshot));
  // A handoff changes the controller, so it refreshes the status as well as the command list,
  // which add and remove do not.
  refreshStatusViaSendWithContext(ctx, d, sender);
  refreshAgentSlashCommandsViaSendWithContext(ctx, d, sender);
  return slashPrinted();
}

TaskResultMsg agentRemove(const base::Context& ctx, driver::Driver* d, ProgramSender* sender,
                          const std::string& agent) {
  if (agent.empty())
    return agentUsage(sender,
                      "usage: /agent remove <agent>\nrun /agent list to inspect registered agents");
  if (d == nullptr) return slashFailed("agent remove", slashNoDriver());
  auto snapshot = d->RemoveAgent(ctx, agent);
  if (!snapshot) return slashFailed("agent remove", snapshot.error());
  slashPost(sender, base::Sprintf("agent unregistered: %s", agent));
  return agentChanged(ctx, d, sender, *snapshot);
}

// Install envelopes set only the kind and the current time; the cursor and turn are left unset.
core::EventEnvelope agentInstallEnvelope(core::EventKind kind) {
  core::EventEnvelope env;
  env.Event.Kind = std::move(kind);
  env.Event.OccurredAt = base::SystemClock()->Now();
  return env;
}

}  // namespace

TaskResultMsg slashAgentWithContext(const base::Context& ctx, driver::Driver* d,
                                    ProgramSender* sender, std::string_view args) {
  // The first word picks the subcommand and the rest goes to it. An empty first word or "help"
  // prints the help, and an unknown one prints the short usage.
  const auto [sub, rest] = splitFirst(args);
  if (sub.empty() || sub == "help") return agentUsage(sender, kAgentHelp);
  if (sub == "list") return agentList(ctx, d, sender);
  if (sub == "add") return agentAdd(ctx, d, sender, rest);
  if (sub == "install") return agentInstall(ctx, d, sender, rest);
  if (sub == "use") return agentUse(ctx, d, sender, rest);
  if (sub == "remove") return agentRemove(ctx, d, sender, rest);
  return agentUsage(sender, kAgentUsage);
}

std::string agentInstallCommandForDisplay(const base::Context& ctx, driver::Driver* d,
                                          std::string_view adapter) {
  // The adapter name is trimmed, and a catalogue row matches when its trimmed value equals that
  // name ignoring case; the first match with a non-blank detail gives the command. With no driver,
  // a failing lookup or no match, the fallback is npm install, with the name appended when there
  // is one.
  const std::string name = base::TrimSpace(adapter);
  if (d != nullptr) {
    if (auto rows = d->CompleteSlashArg(ctx, "agent install", name, kInstallCatalogueLimit)) {
      for (const driver::SlashArgCandidate& row : *rows) {
        if (!base::EqualFold(base::TrimSpace(row.Value), name)) continue;
        if (std::string detail = base::TrimSpace(row.Detail); !detail.empty()) return detail;
      }
    }
  }
  return name.empty() ? "npm install" : "npm install " + name;
}

std::string sendAgentInstallToolCall(ProgramSender* sender, std::string_view adapter,
                                     std::string_view command) {
  if (sender == nullptr) return "";
  // The id joins the trimmed adapter, with spaces turned into dashes and lowercased, and the
  // clock's nanoseconds. For example " My Tool " at 5 gives agent-install-my-tool-5, so installs
  // at different times get different ids.
  std::string slug = base::ToLower(base::ReplaceAll(base::TrimSpace(adapter), " ", "-"));
  std::string callID =
      base::Sprintf("agent-install-%s-%d", slug, base::SystemClock()->Now().UnixNano());
  core::EventEnvelope env = agentInstallEnvelope(core::kEventToolCall);
  env.Event.ToolCall = core::ToolCallPayload{
      .CallID = callID,
      .ToolName = "BASH",
      .RawInput = base::Json{{"command", base::TrimSpace(command)}},
      .Status = core::kToolRunning,
      .Scope = core::kScopeMain,
  };
  sender->SendMsg(std::move(env));
  return callID;
}

void sendAgentInstallToolResult(ProgramSender* sender, std::string_view callID,
                                std::string_view command, std::string_view state, bool failed,
                                std::string_view output) {
  if (sender == nullptr || base::IsBlank(callID)) return;
  // running is false because this result ends the call. Blank output adds neither a stdout nor a
  // stderr key.
  base::Json raw = {{"running", false}, {"state", std::string(state)}};
  if (!base::IsBlank(output)) raw[failed ? "stderr" : "stdout"] = base::TrimSpace(output);
  core::EventEnvelope env = agentInstallEnvelope(core::kEventToolResult);
  env.Event.ToolResult = core::ToolResultPayload{
      .CallID = std::string(callID),
      .ToolName = "BASH",
      .RawInput = base::Json{{"command", base::TrimSpace(command)}},
      .RawOutput = std::move(raw),
      .Status = std::string(state),
      .Error = failed,
      .Scope = core::kScopeMain,
  };
  sender->SendMsg(std::move(env));
}

std::string agentInstallErrorOutput(const base::Error& err) {
  // An empty error gives no output.
  if (!err) return "";
  if (isInstallCancelled(err)) return kUserInterrupt;
  const std::string& text = err.Message();
  // For a multi-line message, the lines after the first are the detail: "install failed\n  npm ERR
  // x" gives "npm ERR x". A single line, or a blank remainder, gives the whole message trimmed.
  if (const auto nl = text.find('\n'); nl != std::string::npos) {
    if (std::string detail = base::TrimSpace(std::string_view(text).substr(nl + 1));
        !detail.empty()) {
      return detail;
    }
  }
  return base::TrimSpace(text);
}

}  // namespace nuvrel::tui::tuiapp
