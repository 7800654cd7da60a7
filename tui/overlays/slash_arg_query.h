#pragma once
// The plain rules of the slash-argument picker: which argument position the
// composer text stands at, which typed lines are complete commands, and the
// switch from a model's name to its reasoning levels.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/overlays/completion_filter.h"
#include "tui/program/app_config.h"

namespace nuvrel::tui::tuiapp {

inline constexpr int kSlashArgRowLimit = 200;

// The key naming what is chosen ("agent add", "model use gpt-5") and the
// argument typed so far.
struct slashArgPosition {
  std::string command;
  std::string query;

  friend bool operator==(const slashArgPosition&, const slashArgPosition&) = default;
};

// The argument position of the text before the cursor of "/agent",
// "/model" and "/sandbox" lines; none for other text.
std::optional<slashArgPosition> slashArgQueryAtCursor(std::u32string_view input, int cursor);

// Whether a typed argument line is complete enough to run as it stands.
bool isExecutableSlashArgInput(std::string_view line);

// True while the list shows a model's reasoning levels and the composer
// still reads "/model use" and that model's name with no blank after it.
bool isExactModelUseReasoningCommand(std::string_view command, std::string_view parsed,
                                     std::string_view query);

using slashArgCompleteFunc = decltype(Config::SlashArgComplete);

// When `query` names one of `rows` exactly (value or label, any case): the
// key of that model's reasoning levels and their rows.
std::optional<std::pair<std::string, std::vector<SlashArgCandidate>>>
exactModelUseReasoningCandidates(const slashArgCompleteFunc& complete, std::string_view query,
                                 const std::vector<SlashArgCandidate>& rows);

// A wizard step's answer: the trimmed text before the cursor.
std::string wizardQueryAtCursor(std::u32string_view input, int cursor);

}  // namespace nuvrel::tui::tuiapp
