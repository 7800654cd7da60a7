// Least forms of the argument picker's pieces that the input bar and the
// overlays call; each goes when the picker's full form lands.

#include <algorithm>

#include "base/text/text.h"
#include "tui/tuiapp/completion_filter.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

// Least: the selected row of the rows the query matches.
std::optional<SlashArgCandidate> Model::currentSlashArgCandidate() const {
  const std::vector<SlashArgCandidate> rows =
      filterSlashArgCandidates(slash_arg_candidates_, slash_arg_query_);
  if (rows.empty()) return std::nullopt;
  return rows[static_cast<std::size_t>(
      std::clamp(slash_arg_index_, 0, static_cast<int>(rows.size()) - 1))];
}

// Least: the matching rows under the command's name.
std::string Model::renderSlashArgList() const {
  std::vector<std::string> rows;
  for (const SlashArgCandidate& r :
       filterSlashArgCandidates(slash_arg_candidates_, slash_arg_query_)) {
    const std::string display = base::TrimSpace(r.Display);
    rows.push_back(cleanRowText(display.empty() ? base::TrimSpace(r.Value) : display));
  }
  if (rows.empty()) return "";
  const std::string command = base::TrimSpace(slash_arg_command_);
  return renderCompletionOverlay(command.empty() ? "Options" : "/" + command,
                                 renderPickerWindow(rows, slash_arg_index_, pickerStyles()));
}

}  // namespace nuvrel::tui::tuiapp
