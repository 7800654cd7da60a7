#pragma once
// The built-in slash commands: the table, its lookups, the /help text and the
// command names the model offers by default.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrel::tui::tuiapp {

struct slashCommandSpec {
  std::string Name{};  // without "/"
  std::string Usage{};
  std::string Description{};
  bool Hidden = false;  // not offered

  friend bool operator==(const slashCommandSpec&, const slashCommandSpec&) = default;
};

// A fresh copy of the table, in its order.
std::vector<slashCommandSpec> slashCommandSpecs();
std::vector<slashCommandSpec> visibleSlashCommandSpecs();
// The row named by `name` trimmed and lower-cased.
std::optional<slashCommandSpec> lookupSlashCommandSpec(std::string_view name);

// "available commands:" and one line per distinct name (an empty list means
// DefaultCommands); a name without a row shows as "/name".
std::string helpTextForCommands(const std::vector<std::string>& names);
// The non-empty entries joined with `sep`.
std::string joinNonEmpty(const std::vector<std::string>& parts, std::string_view sep);
// The names of the visible rows, in table order.
std::vector<std::string> DefaultCommands();

// (name trimmed and lower-cased, arguments trimmed) of "/name args"; one
// leading "/" is dropped.
std::pair<std::string, std::string> splitSlash(std::string_view line);

}  // namespace nuvrel::tui::tuiapp
