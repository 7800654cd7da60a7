/*
 * Turns slash-command arguments into driver requests, and driver snapshots into the text that the
 * TUI prints. The parsing side splits words, reads /agent add flags and builds a ConnectConfig
 * from the positional /connect words: "-" leaves a field unset, a malformed number becomes 0, and
 * a key written as env:NAME or $NAME is kept as a variable name instead of a key. The formatting
 * side renders the status report, the agent registry and the agent controller report line by line,
 * filling each blank field from the next non-empty fallback. The only shared state is the
 * bad-variable-name error, which is built once.
 */
#include "tui/bridge/slash_text.h"

#include <charconv>

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"
#include "tui/bridge/command_route.h"

namespace nuvrel::tui::tuiapp {
namespace {

// Returns the first entry that is not empty; it does no trimming itself, so callers trim
// beforehand, and an all-empty list gives "".
std::string firstNonEmpty(std::initializer_list<std::string> values) {
  for (const std::string& v : values) {
    if (!v.empty()) return v;
  }
  return "";
}

// The word trimmed, "-" meaning unset.
std::string unlessDash(std::string_view word) {
  std::string v = base::TrimSpace(word);
  return v == "-" ? "" : v;
}

}  // namespace

// e.g. "  " gives "-", and " x " gives "x".
std::string orDash(std::string_view v) {
  return firstNonEmpty({base::TrimSpace(v), "-"});
}

// Unlike splitSlash, this neither lower-cases nor drops a slash; e.g. "a  b c" gives ("a", "b c").
std::pair<std::string, std::string> splitFirst(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  const std::string_view s = trimmed;
  const auto cut = s.find(' ');
  if (cut == std::string_view::npos) return {trimmed, ""};
  return {base::TrimSpace(s.substr(0, cut)), base::TrimSpace(s.substr(cut + 1))};
}

// -i or --install is accepted in any case and any position; any other dash word, or a second name,
// returns a value with only WellFormed cleared. e.g. "x -i" gives Name "x" with Install set, and
// "x y" is not well formed.
agentAddArgs parseAgentAddArgs(std::string_view args) {
  agentAddArgs out;
  for (const std::string& word : base::Fields(args)) {
    const std::string lower = base::ToLower(base::TrimSpace(word));
    if (lower == "-i" || lower == "--install") {
      out.Install = true;
      continue;
    }
    if (lower.starts_with('-') || !out.Name.empty()) return agentAddArgs{.WellFormed = false};
    out.Name = base::TrimSpace(word);
  }
  return out;
}

// The "env:" prefix is matched in any case, e.g. "ENV: K" gives "K"; a word with neither prefix is
// a literal key and gives nullopt.
std::optional<std::string> connectTokenVariable(std::string_view key) {
  if (key.size() >= 4 && base::ToLower(key.substr(0, 4)) == "env:") {
    return base::TrimSpace(key.substr(4));
  }
  if (key.starts_with('$')) return base::TrimSpace(key.substr(1));
  return std::nullopt;
}

// Anything not wholly an integer gives 0, e.g. "30s", "-" or a value out of range, so 0 also means
// unset.
std::int64_t parseConnectInt(std::string_view word) {
  const std::string v = base::TrimSpace(word);
  std::string_view digits = v;
  if (digits.starts_with('+')) digits.remove_prefix(1);  // from_chars takes only "-"
  // Rejects "+-5", which from_chars would otherwise read as -5 once the "+" is removed.
  if (digits.starts_with('-') && v.starts_with('+')) return 0;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size() ? n : 0;
}

// e.g. "Low, ,HIGH" gives {"low", "high"}; blank or "-" means no levels.
std::vector<std::string> parseReasoningLevels(std::string_view text) {
  const std::string v = base::TrimSpace(text);
  std::vector<std::string> out;
  if (v.empty() || v == "-") return out;
  for (const std::string& piece : base::Split(v, ",")) {
    if (std::string l = base::ToLower(base::TrimSpace(piece)); !l.empty()) out.push_back(l);
  }
  return out;
}

namespace {

const base::Error& errConnectTokenEnvName() {
  // Built once from the shared rule text and fixed advice; it never includes the rejected word, so
  // a key typed in that place is not echoed.
  static const base::Error err =
      base::Error::New(std::string(driver::kTokenEnvNameRule) +
                       "; to give the key itself, run /connect and paste it at the key step");
  return err;
}

}  // namespace

// Blank, "-" or a non-zero number passes; any other word, with an env: or $ prefix removed, must
// be a valid token variable name. e.g. "env:KEY" is checked as "KEY".
bool connectShortFormWordIsSafe(std::string_view word) {
  const std::string v = unlessDash(word);
  if (v.empty() || parseConnectInt(v) != 0) return true;
  const std::optional<std::string> spec = connectTokenVariable(v);
  return driver::IsTokenEnvName(spec ? *spec : v);
}

base::Result<driver::ConnectConfig> parseConnectArgs(std::string_view args) {
  const std::vector<std::string> words = base::Fields(args);
  // Words past the end read as empty, so a short line leaves the later fields at their defaults.
  const auto at = [&words](std::size_t i) -> std::string_view {
    return i < words.size() ? std::string_view(words[i]) : std::string_view();
  };
  driver::ConnectConfig c;
  c.Provider = std::string(at(0));
  c.Model = std::string(at(1));
  c.BaseURL = unlessDash(at(2));
  c.TimeoutSeconds = parseConnectInt(at(3));
  // A prefixed key goes to TokenEnv; any other non-blank word becomes the literal APIKey.
  if (const std::string key = unlessDash(at(4)); !key.empty()) {
    if (auto variable = connectTokenVariable(key)) {
      c.TokenEnv = std::move(*variable);
    } else {
      c.APIKey = key;
    }
  }
  c.ContextWindowTokens = parseConnectInt(at(5));
  c.MaxOutputTokens = parseConnectInt(at(6));
  c.ReasoningLevels = parseReasoningLevels(at(7));
  // The short form: provider, model, base URL and the key's variable.
  if (words.size() == 4 && c.TimeoutSeconds == 0) {
    // The fourth word is taken as the variable name even without a prefix, e.g. "p m url KEY"
    // gives TokenEnv "KEY"; the timeout check keeps "p m url 30" a timeout.
    const std::string word = unlessDash(at(3));
    std::optional<std::string> variable = connectTokenVariable(word);
    c.TokenEnv = variable ? std::move(*variable) : word;
  }
  // Every TokenEnv is validated, whichever position it came from, and failure returns the shared
  // error without building a config.
  if (!c.TokenEnv.empty() && !driver::IsTokenEnvName(c.TokenEnv)) {
    return std::unexpected(errConnectTokenEnvName());
  }
  return c;
}

// The provider is cut at the first "/", e.g. "openai/gpt" gives "openai"; an alias without "/"
// gives "".
std::string deriveProviderFromAlias(std::string_view alias) {
  const std::string a = base::TrimSpace(alias);
  const auto cut = a.find('/');
  return cut == std::string::npos ? "" : base::TrimSpace(std::string_view(a).substr(0, cut));
}

// Everything after the first "/" is the model, so "a/b/c" gives "b/c"; no "/" gives "".
std::string deriveModelNameFromAlias(std::string_view alias) {
  const std::string a = base::TrimSpace(alias);
  const auto cut = a.find('/');
  return cut == std::string::npos ? "" : base::TrimSpace(std::string_view(a).substr(cut + 1));
}

std::string formatSessionTokenUsageStatus(const driver::StatusSnapshot& s) {
  const std::int64_t input = std::max<std::int64_t>(s.SessionInputTokens, 0);
  const std::int64_t cached = std::max<std::int64_t>(s.SessionCachedInputTokens, 0);
  const std::int64_t output = std::max<std::int64_t>(s.SessionOutputTokens, 0);
  std::int64_t total = std::max<std::int64_t>(s.SessionTotalTokens, 0);
  // Negative counters are clamped to 0; a missing total is taken as input plus output, e.g. 100
  // and 20 give 120, and cached tokens are never added.
  if (total <= 0 && (input > 0 || output > 0)) total = input + output;
  // All counters zero means no Tokens line in the status report.
  if (input <= 0 && cached <= 0 && output <= 0 && total == 0) return "";
  return base::Sprintf("input %d, cached %d, output %d, total %d", input, cached, output, total);
}

std::string formatStatusSnapshot(const driver::StatusSnapshot& s) {
  const std::string model = base::TrimSpace(s.Model);
  std::vector<std::string> lines{"Session"};
  lines.push_back("  Session    " + orDash(s.SessionID));
  // The provider falls back to the part of the model alias before "/", then to "not configured".
  lines.push_back("  Provider   " +
                  firstNonEmpty({base::TrimSpace(s.Provider), deriveProviderFromAlias(model),
                                 "not configured"}));
  lines.push_back("  Model      " +
                  firstNonEmpty({model, base::TrimSpace(s.ModelName),
                                 deriveModelNameFromAlias(model), "not configured"}));
  lines.push_back("  Mode       " + firstNonEmpty({base::TrimSpace(s.ModeLabel), "auto-review"}));
  // The resolved backend wins over the sandbox type; a route other than blank or "-" is appended,
  // e.g. "bwrap via host".
  std::string sandbox = firstNonEmpty(
      {base::TrimSpace(s.SandboxResolvedBackend), base::TrimSpace(s.SandboxType), "auto"});
  if (const std::string route = base::TrimSpace(s.Route); !route.empty() && route != "-") {
    sandbox += " via " + route;
  }
  lines.push_back("  Sandbox    " + sandbox);
  lines.push_back("  Workspace  " + orDash(s.Workspace));
  lines.push_back("  Store      " + orDash(s.StoreDir));
  // The Context line is left out when the formatter returns empty.
  if (std::string ctx = formatContextUsageStatus(s.TotalTokens, s.ContextWindowTokens);
      !ctx.empty()) {
    lines.push_back("  Context    " + ctx);
  }
  if (std::string tokens = formatSessionTokenUsageStatus(s); !tokens.empty()) {
    lines.push_back("  Tokens     " + tokens);
  }
  if (!s.FallbackReason.empty()) {
    lines.push_back("  Fallback   " + base::TrimSpace(s.FallbackReason));
  }
  // The hint appears only when model, provider and model name are all blank.
  if (base::IsBlank(s.Model) && base::IsBlank(s.Provider) && base::IsBlank(s.ModelName)) {
    lines.push_back("note: Run /connect to configure a provider and model");
  }
  if (s.MissingAPIKey) {
    lines.push_back("warn: API key is missing; reconnect with a key or use env:YOUR_API_KEY");
  }
  if (s.HostExecution || s.FullAccessMode) {
    lines.push_back("warn: Commands may run on the host with reduced sandbox isolation");
  }
  if (!base::IsBlank(s.FallbackReason)) {
    lines.push_back("warn: Requested sandbox backend is unavailable and a fallback is in effect");
  }
  return base::Join(lines, "\n");
}

std::string formatAgentList(const std::vector<driver::AgentCandidate>& agents,
                            const driver::AgentStatusSnapshot& status) {
  std::vector<std::string> lines{"agent registry:"};
  // The controller shows label, then kind, then "local"; an empty registry returns early with a
  // "none" line and the add hint.
  lines.push_back("  controller: " +
                  firstNonEmpty({base::TrimSpace(status.ControllerLabel),
                                 base::TrimSpace(status.ControllerKind), "local"}));
  if (agents.empty()) {
    lines.push_back("  registered: none");
    lines.push_back("next: run /agent add <builtin>");
    return base::Join(lines, "\n");
  }
  lines.push_back("  registered:");
  for (const driver::AgentCandidate& a : agents) {
    std::string line = "    " + base::TrimSpace(a.Name);
    if (std::string d = base::TrimSpace(a.Description); !d.empty()) line += "  " + d;
    lines.push_back(std::move(line));
  }
  lines.push_back(
      "next: /<agent> <prompt> starts a child; /agent use <agent> switches the main controller");
  return base::Join(lines, "\n");
}

// The effort is appended in brackets unless it is blank, "none" in any case, or the model already
// has a "[", e.g. "gpt-5" with "high" gives "gpt-5 [high]".
std::string formatAgentControllerModel(const driver::AgentStatusSnapshot& s) {
  std::string model = base::TrimSpace(s.ControllerModel);
  if (model.empty()) return "";
  const std::string effort = base::TrimSpace(s.ControllerReasoningEffort);
  if (!effort.empty() && !base::EqualFold(effort, "none") && model.find('[') == std::string::npos) {
    model += " [" + effort + "]";
  }
  return model;
}

std::string agentPromptCommand(const driver::AgentStatusSnapshot& s) {
  // firstNonEmpty sees the untrimmed values, so a label of only spaces wins over the kind and then
  // trims to empty, giving "/<agent>".
  std::string name = base::TrimSpace(firstNonEmpty({s.ControllerLabel, s.ControllerKind}));
  if (name.starts_with('/')) name.erase(0, 1);
  // Kernel names in any case, blank names and names with a space or tab cannot be typed as a
  // command, so the placeholder is returned.
  if (name.empty() || base::EqualFold(name, "kernel") || base::EqualFold(name, "local kernel") ||
      name.find_first_of(" \t") != std::string::npos) {
    return "/<agent>";
  }
  return "/" + name;
}

// Both kind "subagent" and role "delegated" are required, compared trimmed and in any case; then
// either agent name "self" or an id starting "self-" marks the participant. Label and session id
// are ignored.
bool isSelfDelegatedAgentParticipant(std::string_view id, std::string_view /*label*/,
                                     std::string_view agentName, std::string_view kind,
                                     std::string_view role, std::string_view /*sessionID*/) {
  if (!base::EqualFold(base::TrimSpace(kind), "subagent") ||
      !base::EqualFold(base::TrimSpace(role), "delegated")) {
    return false;
  }
  return base::ToLower(base::TrimSpace(agentName)) == "self" ||
         base::ToLower(base::TrimSpace(id)).starts_with("self-");
}

// Keeps the input order and drops only self-delegated participants.
std::vector<driver::AgentParticipantSnapshot> displayableAgentParticipants(
    const std::vector<driver::AgentParticipantSnapshot>& participants) {
  std::vector<driver::AgentParticipantSnapshot> out;
  for (const driver::AgentParticipantSnapshot& p : participants) {
    if (!isSelfDelegatedAgentParticipant(p.ID, p.Label, p.AgentName, p.Kind, p.Role, p.SessionID)) {
      out.push_back(p);
    }
  }
  return out;
}

std::string formatAgentStatusSnapshot(const driver::AgentStatusSnapshot& s) {
  const std::string kind = base::TrimSpace(s.ControllerKind);
  std::vector<std::string> lines{"Agent Controller"};
  lines.push_back("  Active    " +
                  firstNonEmpty({base::TrimSpace(s.ControllerLabel), kind, "local kernel"}));
  lines.push_back("  Kind      " + firstNonEmpty({kind, "kernel"}));
  lines.push_back("  Session   " + orDash(s.SessionID));
  lines.push_back(std::string("  State     ") + (s.HasActiveTurn ? "running" : "idle"));
  if (std::string model = formatAgentControllerModel(s); !model.empty()) {
    lines.push_back("  Model     " + model);
  }
  const auto children = displayableAgentParticipants(s.Participants);
  if (children.empty()) {
    lines.push_back("  Children  none");
  } else {
    lines.push_back("  Children");
    for (const driver::AgentParticipantSnapshot& p : children) {
      lines.push_back(
          base::Sprintf("    %s  %s  %s", orDash(p.ID), orDash(p.Label), base::TrimSpace(p.Role)));
    }
  }
  // No configured agents takes precedence over the child hint, and no note is added when children
  // are listed.
  if (s.AvailableAgents.empty()) {
    lines.push_back("note: No ACP agents are configured");
  } else if (children.empty()) {
    // With a controller kind, the hint uses agentPromptCommand, e.g. "/acp" for kind "acp" and no
    // label; without a kind, it suggests registering an agent.
    lines.push_back(kind.empty() ? "note: Run /agent add <builtin> to register an ACP agent"
                                 : "note: Run " + agentPromptCommand(s) +
                                       " <prompt> to start a child subagent");
  }
  return base::Join(lines, "\n");
}

}  // namespace nuvrel::tui::tuiapp
