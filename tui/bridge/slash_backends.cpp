/*
 * Runs the built-in slash commands against a driver. Each back end checks its words, makes its
 * driver calls and posts texts through the sender as line-ended log chunks. On success it returns
 * slashPrinted(); a driver failure returns slashFailed() under the command's label, with nothing
 * posted for that step. Commands that change session state then refresh the status bar through a
 * second Status call or from the snapshot they got back. /resume clears the transcript, replays a
 * filtered subset of the stored events and adds a note when the workspace folder changed. /<agent>
 * and @handle hand their gateway turn to followGatewayTurn.
 */
#include "tui/bridge/slash_backends.h"

#include "base/strfmt/strfmt.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "tui/bridge/command_route.h"
#include "tui/bridge/driver_bridge.h"
#include "tui/bridge/slash_commands.h"
#include "tui/bridge/slash_text.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace core = gateway::core;

// How many sessions /resume lists when it is given no id.
constexpr int kResumeListLimit = 10;
// The /model usage shown while an ACP agent is the controller: for a bare or unknown sub-command,
// for "use" without an alias, and in place of any deletion.
constexpr char kControllerModelUsage[] = "usage: /model use <model> [effort]";

}  // namespace

// The success result of every back end: output was printed, so the turn divider is suppressed.
// slashFailed sets only Err.
TaskResultMsg slashPrinted() {
  return TaskResultMsg{.SuppressTurnDivider = true};
}

// The label prefixes the message, as the tests' "agent add: boom" shows for label "agent add" and
// error "boom".
TaskResultMsg slashFailed(std::string_view label, const base::Error& err) {
  return TaskResultMsg{.Err = friendlyCommandError(label, err)};
}

void slashPost(ProgramSender* sender, std::string text) {
  // The line feed is added here, so callers pass bare text and every post is one terminated chunk.
  // For example, "new session: s1" arrives as "new session: s1\n".
  SendMsg(sender, LogChunkMsg{std::move(text) + "\n"});
}

base::Error slashNoDriver() {
  return base::Error::New("tui/tuiapp: no driver");
}

// A blank model is shown as the /connect hint instead of an empty field. The mode label is
// trimmed, and the context field is derived from the total and window token counts.
void sendStatusUpdate(ProgramSender* sender, const driver::StatusSnapshot& s) {
  if (sender == nullptr) return;
  std::string model = base::TrimSpace(s.Model);
  if (model.empty()) model = "not configured (/connect)";
  SendMsg(sender,
          SetStatusMsg{.Workspace = s.Workspace,
                       .Model = std::move(model),
                       .Context = formatContextUsageStatus(s.TotalTokens, s.ContextWindowTokens),
                       .ModeLabel = base::TrimSpace(s.ModeLabel)});
}

void refreshStatusViaSendWithContext(const base::Context& ctx, driver::Driver* d,
                                     ProgramSender* sender) {
  // Both the driver and the sender are required. A Status failure is dropped silently, so callers
  // never fail because the refresh did.
  if (d == nullptr || sender == nullptr) return;
  if (auto status = d->Status(ctx)) sendStatusUpdate(sender, *status);
}

void refreshAgentSlashCommandsViaSendWithContext(const base::Context& ctx, driver::Driver* d,
                                                 ProgramSender* sender) {
  // Unlike the status refresh, this still runs with a null driver, which is passed on to the agent
  // lookup. Only a missing sender skips it.
  if (sender == nullptr) return;
  SendMsg(sender, SetCommandsMsg{appendAgentSlashCommandsWithContext(ctx, d, DefaultCommands())});
}

TaskResultMsg slashHelpWithContext(const base::Context& ctx, driver::Driver* d,
                                   ProgramSender* sender) {
  // Help is built from the same list that the command refresh posts, so registered agents show up
  // in /help too.
  slashPost(sender,
            helpTextForCommands(appendAgentSlashCommandsWithContext(ctx, d, DefaultCommands())));
  return slashPrinted();
}

TaskResultMsg slashNewWithContext(const base::Context& ctx, driver::Driver* d,
                                  ProgramSender* sender) {
  if (d == nullptr) return slashFailed("new session", slashNoDriver());
  auto session = d->NewSession(ctx);
  if (!session) return slashFailed("new session", session.error());
  // History is cleared before the new id is posted, so that line opens the empty transcript. The
  // status refresh follows last.
  SendMsg(sender, ClearHistoryMsg{});
  slashPost(sender, base::Sprintf("new session: %s", session->SessionID));
  refreshStatusViaSendWithContext(ctx, d, sender);
  return slashPrinted();
}

// Keeps a non-blank narrative from a user message, or from an assistant-message event whose role
// is "user". An assistant narrative must be final, not "ui_only" (trimmed and case-insensitive),
// and in the main scope or no scope. A narrative's empty scope falls back to the origin's scope.
// For example, a final answer with an empty scope whose origin has another scope is dropped.
bool shouldReplayEventInTUIResume(const core::Event& ev) {
  if (!ev.Narrative || base::IsBlank(ev.Narrative->Text)) return false;
  const core::NarrativePayload& n = *ev.Narrative;
  if (ev.Kind == core::kEventUserMessage) return true;
  if (ev.Kind != core::kEventAssistantMessage) return false;
  if (n.Role == "user") return true;
  if (n.Role != "assistant" || !n.Final) return false;
  if (base::EqualFold(base::TrimSpace(n.Visibility), "ui_only")) return false;
  std::string scope = n.Scope;
  if (scope.empty() && ev.Origin) scope = ev.Origin->Scope;
  return scope.empty() || scope == core::kScopeMain;
}

std::vector<core::EventEnvelope> resumeTranscriptReplayEvents(
    const std::vector<core::EventEnvelope>& envelopes) {
  std::vector<core::EventEnvelope> out;
  for (const core::EventEnvelope& env : envelopes) {
    if (shouldReplayEventInTUIResume(env.Event)) out.push_back(env);
  }
  return out;
}

std::string resumedElsewhereNote(std::string_view before, std::string_view now) {
  const std::string from = base::TrimSpace(before), to = base::TrimSpace(now);
  // Both paths are trimmed and cleaned before they are compared, so "/w/x/" and "/w/x" count as
  // one folder and give "". With before "/w/x" and now "/w/y", the note reads "started in /w/y:
  // its tools work there, not in /w/x".
  if (from.empty() || to.empty() || base::path::Clean(from) == base::path::Clean(to)) return "";
  return base::Sprintf("note: this session was started in %s: its tools work there, not in %s", to,
                       from);
}

TaskResultMsg slashResumeWithContext(const base::Context& ctx, driver::Driver* d,
                                     ProgramSender* sender, std::string_view args) {
  const std::string id = base::TrimSpace(args);
  if (id.empty()) {
    if (d == nullptr) return slashFailed("list sessions", slashNoDriver());
    auto sessions = d->ListSessions(ctx, kResumeListLimit);
    if (!sessions) return slashFailed("list sessions", sessions.error());
    // An empty list is printed as a message, not as an error.
    if (sessions->empty()) {
      slashPost(sender, "no sessions available to resume");
      return slashPrinted();
    }
    std::vector<std::string> lines{"available sessions:"};
    // Each line is the id, then the prompt and the age only when they are present, for example "
    // s1  fix tests  (2h)".
    for (const driver::ResumeCandidate& c : *sessions) {
      std::string line = "  " + c.SessionID;
      if (!c.Prompt.empty()) line += "  " + c.Prompt;
      if (!c.Age.empty()) line += "  (" + c.Age + ")";
      lines.push_back(std::move(line));
    }
    slashPost(sender, base::Join(lines, "\n"));
    return slashPrinted();
  }
  if (d == nullptr) return slashFailed("resume session", slashNoDriver());
  // Read before ResumeSession, since the comparison at the end needs the folder shown before the
  // resume.
  const std::string before = d->WorkspaceDir();
  // A failed resume returns before ClearHistoryMsg, so the current transcript stays on screen.
  if (auto resumed = d->ResumeSession(ctx, id); !resumed) {
    return slashFailed("resume session", resumed.error());
  }
  SendMsg(sender, ClearHistoryMsg{});
  // A replay failure becomes a warning in the cleared transcript. The resume itself still counts
  // as a success.
  if (auto events = d->ReplayEvents(ctx); !events) {
    slashPost(sender, base::Sprintf("warning: replay failed: %v", events.error()));
  } else {
    for (core::EventEnvelope& env : resumeTranscriptReplayEvents(*events)) {
      SendMsg(sender, std::move(env));
    }
  }
  // Folders of one name share their sessions: a session started in another
  // folder goes on working there, which the user is told.
  if (std::string note = resumedElsewhereNote(before, d->WorkspaceDir()); !note.empty()) {
    slashPost(sender, std::move(note));
  }
  refreshStatusViaSendWithContext(ctx, d, sender);
  return slashPrinted();
}

TaskResultMsg slashStatusWithContext(const base::Context& ctx, driver::Driver* d,
                                     ProgramSender* sender) {
  if (d == nullptr) return slashFailed("status", slashNoDriver());
  auto status = d->Status(ctx);
  if (!status) return slashFailed("status", status.error());
  slashPost(sender, formatStatusSnapshot(*status));
  return slashPrinted();
}

TaskResultMsg connectWithConfig(const base::Context& ctx, driver::Driver* d, ProgramSender* sender,
                                const driver::ConnectConfig& config) {
  // A config missing its provider or model gets the usage and wizard hint as printed output, not
  // an error. This check runs before the driver check.
  if (config.Provider.empty() || config.Model.empty()) {
    slashPost(sender, "usage: /connect\nrun /connect to open the guided setup wizard");
    return slashPrinted();
  }
  // The browser notice is matched case-insensitively after trimming and is posted before the
  // driver check and the Connect call. It therefore appears even when the command then fails.
  if (base::EqualFold(base::TrimSpace(config.Provider), "codefree")) {
    slashPost(sender, "opening CodeFree OAuth in your browser and waiting for authentication...");
  }
  if (d == nullptr) return slashFailed("connect", slashNoDriver());
  auto status = d->Connect(ctx, config);
  if (!status) return slashFailed("connect", status.error());
  // The connect snapshot feeds the status bar directly, so no second Status call is made.
  slashPost(sender, base::Sprintf("connected: %s", status->Model));
  sendStatusUpdate(sender, *status);
  return slashPrinted();
}

TaskResultMsg slashConnectWithContext(const base::Context& ctx, driver::Driver* d,
                                      ProgramSender* sender, std::string_view args) {
  base::Result<driver::ConnectConfig> config = parseConnectArgs(args);
  if (!config) return slashFailed("connect", config.error());
  return connectWithConfig(ctx, d, sender, *config);
}

std::pair<std::string, std::string> parseModelUseArgs(std::string_view args) {
  // Delegates to splitFirst. The first part is the alias and the rest is passed on as the effort.
  return splitFirst(args);
}

TaskResultMsg slashModelWithContext(const base::Context& ctx, driver::Driver* d,
                                    ProgramSender* sender, std::string_view args) {
  const auto [sub, rest] = splitFirst(args);
  // The controller flag is queried once, up front, even when the driver is null. Only the boolean
  // half of the pair is used here.
  const bool controller = activeACPAgentStatus(ctx, d).second;
  if (sub == "use") {
    const auto [alias, effort] = parseModelUseArgs(rest);
    if (alias.empty()) {
      slashPost(sender, controller ? kControllerModelUsage : "usage: /model use <alias>");
      return slashPrinted();
    }
    if (d == nullptr) return slashFailed("model use", slashNoDriver());
    auto status = d->UseModel(ctx, alias, {effort});
    if (!status) return slashFailed("model use", status.error());
    // A blank effort leaves the reasoning suffix out. "gpt high" posts "model switched to: <model>
    // (reasoning: high)", where the model name comes from the returned snapshot.
    slashPost(sender, base::IsBlank(effort) ? base::Sprintf("model switched to: %s", status->Model)
                                            : base::Sprintf("model switched to: %s (reasoning: %s)",
                                                            status->Model, effort));
    sendStatusUpdate(sender, *status);
    return slashPrinted();
  }
  // Accepts three spellings. While an agent is the controller, deletion is refused with the
  // controller usage before the alias is read.
  if (sub == "del" || sub == "delete" || sub == "rm") {
    if (controller) {
      slashPost(sender, kControllerModelUsage);
      return slashPrinted();
    }
    const std::string alias = base::TrimSpace(rest);
    if (alias.empty()) {
      slashPost(sender, "usage: /model del <alias>");
      return slashPrinted();
    }
    if (d == nullptr) return slashFailed("model delete", slashNoDriver());
    if (auto done = d->DeleteModel(ctx, alias); !done)
      return slashFailed("model delete", done.error());
    slashPost(sender, base::Sprintf("model deleted: %s", alias));
    // DeleteModel returns no snapshot, so the status bar is refreshed with a separate Status call.
    refreshStatusViaSendWithContext(ctx, d, sender);
    return slashPrinted();
  }
  slashPost(sender, controller ? kControllerModelUsage : "usage: /model use|del <alias>");
  return slashPrinted();
}

TaskResultMsg slashSandboxWithContext(const base::Context& ctx, driver::Driver* d,
                                      ProgramSender* sender, std::string_view args) {
  // The driver is checked before the words are read, so even the read-only form fails without a
  // driver.
  if (d == nullptr) return slashFailed("sandbox", slashNoDriver());
  if (const std::string backend = base::TrimSpace(args); !backend.empty()) {
    auto status = d->SetSandboxBackend(ctx, backend);
    if (!status) return slashFailed("sandbox", status.error());
    slashPost(sender, base::Sprintf("sandbox backend: %s", status->SandboxType));
    sendStatusUpdate(sender, *status);
    return slashPrinted();
  }
  auto status = d->Status(ctx);
  if (!status) return slashFailed("sandbox", status.error());
  const driver::StatusSnapshot& s = *status;
  // Shows "-" for an empty field so every line keeps its value column.
  const auto orDash = [](std::string v) { return v.empty() ? std::string("-") : v; };
  std::string resolved = base::TrimSpace(s.SandboxResolvedBackend);
  // The resolved backend falls back to the sandbox type when the driver reports no resolved
  // backend.
  if (resolved.empty()) resolved = base::TrimSpace(s.SandboxType);
  std::string mode = base::TrimSpace(s.SessionMode);
  std::vector<std::string> lines{
      "sandbox requested: " + orDash(base::TrimSpace(s.SandboxRequestedBackend)),
      "sandbox resolved: " + orDash(resolved),
      "session mode: " + (mode.empty() ? std::string("auto-review") : mode),
      "route: " + orDash(base::TrimSpace(s.Route)),
  };
  if (!s.FallbackReason.empty()) lines.push_back("fallback: " + s.FallbackReason);
  // Either flag alone adds the host-isolation warning.
  if (s.HostExecution || s.FullAccessMode) {
    lines.push_back("warning: commands may execute on the host with reduced isolation");
  }
  slashPost(sender, base::Join(lines, "\n"));
  return slashPrinted();
}

TaskResultMsg slashApprovalWithContext(const base::Context& ctx, driver::Driver* d,
                                       ProgramSender* sender, std::string_view args) {
  const std::string mode = base::TrimSpace(args);
  if (mode.empty()) {
    if (d == nullptr) return slashFailed("approval", slashNoDriver());
    auto status = d->Status(ctx);
    if (!status) return slashFailed("approval", status.error());
    std::string current = base::TrimSpace(status->SessionMode);
    slashPost(sender, "approval mode: " + (current.empty() ? std::string("auto-review") : current));
    return slashPrinted();
  }
  // The lowercased form is used only for this check. Four spellings pass, for example
  // "Auto_Review"; anything else gets the usage without a driver call.
  const std::string lower = base::ToLower(mode);
  if (lower != "manual" && lower != "auto-review" && lower != "auto_review" &&
      lower != "autoreview") {
    slashPost(sender, "usage: /approval [auto-review|manual]");
    return slashPrinted();
  }
  if (d == nullptr) return slashFailed("approval", slashNoDriver());
  // Passed as typed: the driver owns the spelling rules.
  auto status = d->SetSandboxMode(ctx, mode);
  if (!status) return slashFailed("approval", status.error());
  slashPost(sender, modeToggleHint(*status));
  sendStatusUpdate(sender, *status);
  return slashPrinted();
}

TaskResultMsg slashCompactWithContext(const base::Context& ctx, driver::Driver* d,
                                      ProgramSender* sender, std::string_view args) {
  // Any non-blank words make it a usage message, so "/compact now" never compacts.
  if (!base::IsBlank(args)) {
    slashPost(sender, "usage: /compact");
    return slashPrinted();
  }
  if (d == nullptr) return slashFailed("compact", slashNoDriver());
  if (auto done = d->Compact(ctx); !done) return slashFailed("compact", done.error());
  slashPost(sender, "compaction completed");
  return slashPrinted();
}

TaskResultMsg slashDynamicAgentWithContext(const base::Context& ctx,
                                           const std::shared_ptr<driver::Driver>& d,
                                           ProgramSender* sender, std::string_view nameIn,
                                           std::string_view args) {
  // Names are trimmed and lowercased, so "/Coder" and "/coder" address the same agent, and
  // messages show the lowercased form.
  const std::string name = base::ToLower(base::TrimSpace(nameIn));
  const std::string prompt = base::TrimSpace(args);
  // Without a prompt the driver is only asked whether the name is registered, which picks between
  // the usage and "unknown command". This works with a null driver, passed as d.get().
  if (prompt.empty()) {
    if (isRegisteredAgentCommandWithContext(ctx, d.get(), name)) {
      slashPost(sender, base::Sprintf("usage: /%s <prompt>", name));
    } else {
      slashPost(sender,
                base::Sprintf("unknown command: /%s\nrun /help to see supported commands", name));
    }
    return slashPrinted();
  }
  if (!d) return slashFailed("/" + name, slashNoDriver());
  return followGatewayTurn(ctx, d, d->StartAgentSubagent(ctx, name, prompt), sender, "/" + name);
}

TaskResultMsg dispatchMentionCommandWithContext(const base::Context& ctx,
                                                const std::shared_ptr<driver::Driver>& d,
                                                ProgramSender* sender, std::string_view line) {
  // When a sender exists, its bound context is used for the sub-agent call and for the turn that
  // follows.
  const base::Context bound = sender != nullptr ? sender->bindContext(ctx) : ctx;
  const auto [head, prompt] = splitFirst(line);
  std::string_view handle = head;
  // One leading '@' is removed. "@coder fix it" gives handle "coder", prompt "fix it" and label
  // "@coder", while a lone "@" or a missing prompt gets the usage.
  if (handle.starts_with('@')) handle.remove_prefix(1);
  if (handle.empty() || base::IsBlank(prompt)) {
    slashPost(sender, "usage: @handle <prompt>");
    return slashPrinted();
  }
  const std::string label = "@" + std::string(handle);
  if (!d) return slashFailed(label, slashNoDriver());
  return followGatewayTurn(bound, d, d->ContinueSubagent(bound, std::string(handle), prompt),
                           sender, label);
}

}  // namespace nuvrel::tui::tuiapp
