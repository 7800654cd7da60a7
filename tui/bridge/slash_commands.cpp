/*
 * Holds the fixed table of built-in slash commands and answers questions about it: copies of all
 * rows or of the visible rows, a lookup by trimmed, lower-cased name, and the /help text built
 * from a list of names. The table is a function-local static built once and returned by reference,
 * so every function here reads the same rows in the same order. DefaultCommands is derived from
 * the visible rows, and helpTextForCommands falls back to it when given an empty list. splitSlash
 * and joinNonEmpty are small text helpers used alongside the table.
 */
#include "tui/bridge/slash_commands.h"

#include <set>

#include "base/text/text.h"

namespace nuvrel::tui::tuiapp {

namespace {

const std::vector<slashCommandSpec>& table() {
  // Built on first use and returned by reference afterwards; no row sets Hidden, so the visible
  // list equals the whole table.
  static const std::vector<slashCommandSpec> rows = {
      {"help", "/help", "Show available slash commands"},
      {"agent",
       "/agent list | /agent add <builtin> | /agent install <adapter> | /agent use <agent|local> | "
       "/agent remove <agent>",
       "Manage registered ACP agents and main-controller switching"},
      {"connect", "/connect", "Open the guided model/provider setup wizard"},
      {"model", "/model use <alias> | /model del <alias>",
       "Switch or delete a configured model alias"},
      {"approval", "/approval [auto-review|manual]", "Inspect or change approval review mode"},
      {"sandbox", "/sandbox [auto|seatbelt|bwrap|landlock]",
       "Inspect or change the sandbox backend"},
      {"status", "/status", "Show current provider, model, session, sandbox, and store info"},
      {"new", "/new", "Start a fresh session"},
      {"resume", "/resume [session-id]", "List recent sessions or resume one by id"},
      {"compact", "/compact", "Compact the current session transcript"},
      {"exit", "/exit", "Exit the TUI"},
      {"quit", "/quit", "Exit the TUI"},
  };
  return rows;
}

}  // namespace

std::vector<slashCommandSpec> slashCommandSpecs() {
  return table();
}

std::vector<slashCommandSpec> visibleSlashCommandSpecs() {
  std::vector<slashCommandSpec> out;
  for (const slashCommandSpec& row : table()) {
    if (!row.Hidden) out.push_back(row);
  }
  return out;
}

std::optional<slashCommandSpec> lookupSlashCommandSpec(std::string_view name) {
  // The name is only trimmed and lower-cased; a leading "/" is not stripped here, so "/help" finds
  // no row.
  const std::string want = base::ToLower(base::TrimSpace(name));
  for (const slashCommandSpec& row : table()) {
    if (row.Name == want) return row;
  }
  return std::nullopt;
}

std::string helpTextForCommands(const std::vector<std::string>& namesIn) {
  const std::vector<std::string> names = namesIn.empty() ? DefaultCommands() : namesIn;
  std::vector<std::string> lines = {"available commands:"};
  std::set<std::string> seen;
  for (const std::string& raw : names) {
    std::string_view n = raw;
    if (n.starts_with('/')) n.remove_prefix(1);
    const std::string name = base::ToLower(base::TrimSpace(n));
    // Names are compared after dropping one "/", trimming and lower-casing, so "/Help" and "help"
    // print once; blank names are skipped.
    if (name.empty() || !seen.insert(name).second) continue;
    const auto row = lookupSlashCommandSpec(name);
    // A name outside the table still gets a bare "/name" line.
    if (!row) {
      lines.push_back("  /" + name);
      continue;
    }
    const std::string usage = base::TrimSpace(row->Usage);
    const std::string desc = base::TrimSpace(row->Description);
    // A row with a usage shows it, followed by the description after two spaces when that is
    // non-empty.
    if (usage.empty()) {
      lines.push_back("  /" + row->Name);
    } else if (!desc.empty()) {
      lines.push_back("  " + usage + "  " + desc);
    } else {
      lines.push_back("  " + usage);
    }
  }
  return base::Join(lines, "\n");
}

std::string joinNonEmpty(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::vector<std::string> DefaultCommands() {
  std::vector<std::string> out;
  for (const slashCommandSpec& row : visibleSlashCommandSpecs()) out.push_back(row.Name);
  return out;
}

std::pair<std::string, std::string> splitSlash(std::string_view line) {
  std::string_view s = line;
  const std::string trimmed = base::TrimSpace(s);
  s = trimmed;
  if (s.starts_with('/')) s.remove_prefix(1);
  const auto cut = s.find(' ');
  // The split happens at the first space only, so later words stay together in the arguments; e.g.
  // "  /Connect  p m " gives ("connect", "p m").
  if (cut == std::string_view::npos) return {base::ToLower(base::TrimSpace(s)), ""};
  return {base::ToLower(base::TrimSpace(s.substr(0, cut))), base::TrimSpace(s.substr(cut + 1))};
}

}  // namespace nuvrel::tui::tuiapp
