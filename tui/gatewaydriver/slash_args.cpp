/*
 * Builds the completion rows offered for a slash command's argument. CompleteSlashArg lower-cases
 * and trims the command and query, lets an active ACP controller answer /model commands first,
 * then routes the command to one source: connect arguments, stored model aliases, reasoning
 * levels, the agent catalogs, or the fixed rows of kFixedRows and kSandboxRows. Exact commands are
 * routed before prefix ones. Each source checks a row against the query before it checks the
 * limit, and stops once `limit` rows are collected; a non-positive limit is replaced by the
 * default before any source runs.
 */
#include "tui/gatewaydriver/slash_args.h"

#include <string>
#include <utility>

#include "base/text/text.h"
#include "tui/gatewaydriver/agents.h"
#include "tui/gatewaydriver/completion.h"
#include "tui/gatewaydriver/connect.h"
#include "tui/gatewaydriver/gateway_driver.h"
#include "tui/gatewaydriver/model_controls.h"
#include "tui/gatewaydriver/text_fields.h"

namespace nuvrel::tui::gatewaydriver {

using base::ToLower;
using base::TrimSpace;

namespace {

// The trailing space matters: a trimmed "model use" never starts with it, so only a command with a
// model after it, such as "model use o3", takes the prefix branch.
constexpr std::string_view kModelUsePrefix = "model use ";

// One fixed argument row: the command it belongs to, the value inserted, and the detail shown
// beside it. The array order is the order the rows are offered.
struct fixedRow {
  std::string_view command;
  std::string_view value;
  std::string_view detail;
};

// The sandbox backends differ by system: offering one that cannot run here
// only leads to an error.
#if defined(__APPLE__)
constexpr fixedRow kSandboxRows[] = {
    {"sandbox", "auto", "Use the default macOS sandbox backend"},
    {"sandbox", "seatbelt", "Use sandbox-exec seatbelt isolation"},
};
#else
constexpr fixedRow kSandboxRows[] = {
    {"sandbox", "auto", "Use the default Linux sandbox backend"},
    {"sandbox", "bwrap", "Use bubblewrap namespace isolation"},
    {"sandbox", "landlock", "Use Landlock filesystem isolation"},
};
#endif

// Rows are grouped by command; defaultSlashArgCandidates keeps every row whose command equals the
// asked one, so "agent" yields its five values in this order.
constexpr fixedRow kFixedRows[] = {
    {"agent", "use", "Switch the main controller"},
    {"agent", "add", "Register a built-in ACP agent"},
    {"agent", "install", "Install and register an external ACP adapter"},
    {"agent", "list", "List registered ACP agents"},
    {"agent", "remove", "Unregister an ACP agent"},
    {"model", "use", "Switch current model alias"},
    {"model", "del", "Delete stored model alias"},
    {"approval", "auto-review", "Use automatic AI approval review"},
    {"approval", "manual", "Prompt before sensitive requests"},
};

// A limit of zero or less never fills, so the loops keep every matching row; with limit 2 the
// check turns true once two rows are in. Sources test it before each push, so no list grows past
// the limit.
bool full(const std::vector<driver::SlashArgCandidate>& rows, int limit) {
  return limit > 0 && rows.size() >= static_cast<std::size_t>(limit);
}

// Rows of the stack's agent options that the query begins.
std::vector<driver::SlashArgCandidate> optionRows(const std::vector<ACPAgentAddOption>& options,
                                                  std::string_view fallback, std::string_view query,
                                                  int limit) {
  std::vector<driver::SlashArgCandidate> rows;
  for (const ACPAgentAddOption& option : options) {
    if (full(rows, limit)) break;
    // An option matches when the query begins its value, display or detail; an option with a blank
    // detail shows `fallback` instead.
    if (!hasSlashArgPrefix(query, {option.Value, option.Display, option.Detail})) continue;
    rows.push_back({
        .Value = option.Value,
        .Display = menuText(option.Display),
        .Detail = menuText(firstNonBlank({option.Detail, fallback})),
    });
  }
  return rows;
}

}  // namespace

std::vector<driver::SlashArgCandidate> defaultSlashArgCandidates(std::string_view command) {
  std::vector<driver::SlashArgCandidate> rows;
  auto add = [&](const fixedRow& row) {
    // Exact match only: a sub-command such as "agent use" matches no row here and yields an empty
    // list.
    if (row.command != command) return;
    rows.push_back({.Value = std::string(row.value),
                    .Display = std::string(row.value),
                    .Detail = std::string(row.detail)});
  };
  for (const fixedRow& row : kFixedRows) add(row);
  // Sandbox rows come after the fixed ones, and only the rows compiled for this system exist.
  for (const fixedRow& row : kSandboxRows) add(row);
  return rows;
}

std::vector<sdk::controller::ControllerConfigChoice> acpControllerEffortsForModel(
    std::string_view model, const sdk::controller::ControllerStatus& status) {
  // A blank model skips the per-model table. Table names are trimmed and compared without case, so
  // " GPT-5 " matches "gpt-5"; the first match wins.
  const std::string key = TrimSpace(model);
  if (!key.empty()) {
    for (const auto& [name, choices] : status.EffortOptionsByModel) {
      if (base::EqualFold(TrimSpace(name), key)) return choices;
    }
  }
  // No per-model entry: the controller's general effort list, which may itself be empty.
  return status.EffortOptions;
}

std::pair<std::vector<driver::SlashArgCandidate>, bool> completeACPControllerSlashArg(
    std::string_view command, std::string_view query, int limit,
    const sdk::controller::ControllerStatus& status) {
  // The pair's second value tells the caller whether this function answered; false lets the local
  // sources handle the command.
  const std::string cmd = ToLower(TrimSpace(command));
  // Under a controller /model offers only "use"; a query matching none of its fields still returns
  // handled, so "d" never falls back to the local "del" row.
  if (cmd == "model") {
    driver::SlashArgCandidate use{
        .Value = "use", .Display = "use", .Detail = "switch remote ACP model"};
    if (!hasSlashArgPrefix(query, {use.Value, use.Display, use.Detail})) return {{}, true};
    return {{std::move(use)}, true};
  }
  // The delete forms are answered with nothing, so the local alias list is not offered for them.
  if (cmd == "model rm" || cmd == "model del" || cmd == "model delete") return {{}, true};
  if (cmd == "model use") {
    return {
        controllerChoicesToSlashCandidates(status.ModelOptions, "remote ACP model", query, limit),
        true};
  }
  if (cmd.starts_with(kModelUsePrefix)) {
    // The rest after the prefix names the model: "model use o3" gives "o3". A blank rest falls
    // through to unhandled.
    const std::string model = TrimSpace(std::string_view(cmd).substr(kModelUsePrefix.size()));
    if (!model.empty()) {
      return {controllerChoicesToSlashCandidates(acpControllerEffortsForModel(model, status),
                                                 "remote ACP reasoning effort", query, limit),
              true};
    }
  }
  // Any other command, including ones outside /model such as "approval", goes to the local
  // dispatch.
  return {{}, false};
}

std::string modelReasoningLevelDetail(std::string_view level) {
  const std::string l = ToLower(TrimSpace(level));
  // Compared after trimming and lower-casing, so " High " is a reasoning level; "none" is named
  // apart, and any other word is a generic option.
  if (l == "minimal" || l == "low" || l == "medium" || l == "high" || l == "xhigh") {
    return "reasoning level";
  }
  if (l == "none") return "reasoning disabled";
  return "reasoning option";
}

std::vector<driver::SlashArgCandidate> completeAgentCatalog(const DriverStack& stack,
                                                            std::string_view query, int limit) {
  // Filtered before the limit is applied, so that an agent late in the
  // catalog can still be found by its name.
  std::vector<driver::SlashArgCandidate> rows;
  for (const driver::AgentCandidate& agent : agentCatalog(stack, 0)) {
    if (full(rows, limit)) break;
    if (!hasSlashArgPrefix(query, {agent.Name, agent.Description})) continue;
    rows.push_back({
        .Value = agent.Name,
        .Display = menuText(agent.Name),
        .Detail = menuText(firstNonBlank({agent.Description, "configured ACP agent"})),
    });
  }
  return rows;
}

std::vector<driver::SlashArgCandidate> completeBuiltInAgentCatalog(const DriverStack& stack,
                                                                   std::string_view query,
                                                                   int limit) {
  return optionRows(stack.ListBuiltinACPAgentAddOptions(), "built-in ACP agent", query, limit);
}

std::vector<driver::SlashArgCandidate> completeInstallableBuiltInAgentCatalog(
    const DriverStack& stack, std::string_view query, int limit) {
  return optionRows(stack.ListInstallableACPAgentOptions(), "install ACP agent adapter", query,
                    limit);
}

std::vector<driver::SlashArgCandidate> completeAgentHandoffTargets(const DriverStack& stack,
                                                                   std::string_view query,
                                                                   int limit) {
  std::vector<driver::SlashArgCandidate> rows;
  // The local row matches either of its words, so "ker" finds it; it comes first and counts toward
  // the limit.
  if (hasSlashArgPrefix(query, {"local", "kernel"})) {
    rows.push_back({.Value = "local", .Display = "local", .Detail = "return to local kernel"});
  }
  // The catalog gets the same limit, and this loop stops once the local row plus agents reach it:
  // with limit 2 only one agent follows "local".
  for (driver::SlashArgCandidate& row : completeAgentCatalog(stack, query, limit)) {
    if (full(rows, limit)) break;
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---------------------------------------------------------------------------
// The driver's sources and the dispatch

base::Result<std::vector<driver::SlashArgCandidate>> GatewayDriver::completeModelAliases(
    const base::Context& ctx, std::string_view query, int limit) const {
  // Without a current session an empty reference is passed; a failure to list choices becomes the
  // error of the whole completion.
  const std::optional<sdk::session::Session> session = currentSession();
  auto choices =
      stack_->ListModelChoices(ctx, session ? session->Ref() : sdk::session::SessionRef{});
  if (!choices) return std::unexpected(choices.error());
  std::vector<driver::SlashArgCandidate> rows;
  for (const ModelChoice& choice : *choices) {
    if (full(rows, limit)) break;
    // Value prefers the ID and display prefers the alias: ID "gpt-5" with alias "fast" inserts
    // "gpt-5" but shows "fast"; with only one set, both use it.
    const std::string value = firstNonBlank({choice.ID, choice.Alias});
    const std::string display = firstNonBlank({choice.Alias, choice.ID});
    // A choice whose ID and alias are both blank has no display and is skipped.
    if (display.empty() || !hasSlashArgPrefix(query, {display, value})) continue;
    rows.push_back({
        .Value = value,
        .Display = menuText(display),
        .Detail = menuText(firstNonBlank({choice.Detail, "configured model alias"})),
    });
  }
  return rows;
}

std::vector<driver::SlashArgCandidate> GatewayDriver::completeModelReasoningLevels(
    const base::Context& ctx, std::string_view alias, std::string_view query, int limit) const {
  // The alias is resolved to a stored model ID first; an unknown alias, or a model without config,
  // yields no rows rather than an error.
  auto id = resolveStoredModelAlias(ctx, std::string(alias));
  if (!id) return {};
  const std::optional<ModelConfig> config = stack_->ModelConfig(*id);
  if (!config) return {};
  std::vector<driver::SlashArgCandidate> rows;
  for (const std::string& level : configuredModelReasoningLevels(*config)) {
    if (full(rows, limit)) break;
    // The query is already lower-cased, so levels match without case while the row keeps the level
    // text as returned.
    if (!ToLower(level).starts_with(query)) continue;
    rows.push_back({.Value = level, .Display = level, .Detail = modelReasoningLevelDetail(level)});
  }
  return rows;
}

base::Result<std::vector<driver::SlashArgCandidate>> GatewayDriver::CompleteSlashArg(
    const base::Context& ctx, const std::string& command, const std::string& query, int limit) {
  const std::string q = ToLower(TrimSpace(query));
  // The controller status is fetched before any routing, so its failure fails every completion,
  // not only /model ones.
  auto controller = activeACPControllerStatus(ctx);
  if (!controller) return std::unexpected(controller.error());
  if (limit < 1) limit = kDefaultCompletionLimit;
  const std::string cmd = ToLower(TrimSpace(command));
  if (*controller) {
    auto [rows, handled] = completeACPControllerSlashArg(cmd, q, limit, **controller);
    if (handled) return rows;
  }

  if (cmd == "connect") return completeConnectArgs(ctx, this, cmd, q, limit);
  // Exact commands are checked before the prefix ones below, so a trimmed "model use" reaches the
  // alias list.
  if (cmd == "model use" || cmd == "model del") return completeModelAliases(ctx, q, limit);
  if (cmd == "agent add") return completeBuiltInAgentCatalog(*stack_, q, limit);
  if (cmd == "agent use") return completeAgentHandoffTargets(*stack_, q, limit);
  if (cmd == "agent remove") return completeAgentCatalog(*stack_, q, limit);
  if (cmd == "agent install" || cmd == "agent add --install") {
    return completeInstallableBuiltInAgentCatalog(*stack_, q, limit);
  }
  // Prefix routes: any "connect-" sub-command goes to the connect source, and "model use <alias>"
  // gets that alias's reasoning levels.
  if (cmd.starts_with("connect-")) return completeConnectArgs(ctx, this, cmd, q, limit);
  if (cmd.starts_with(kModelUsePrefix)) {
    return completeModelReasoningLevels(ctx, std::string_view(cmd).substr(kModelUsePrefix.size()),
                                        q, limit);
  }
  std::vector<driver::SlashArgCandidate> rows;
  // Fallback: the command's fixed rows, matched against value, display or detail; a command
  // without fixed rows returns an empty list, not an error.
  for (driver::SlashArgCandidate& row : defaultSlashArgCandidates(cmd)) {
    if (full(rows, limit)) break;
    if (hasSlashArgPrefix(q, {row.Value, row.Display, row.Detail})) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace nuvrel::tui::gatewaydriver
