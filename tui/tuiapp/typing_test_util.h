#pragma once
// Typing into a model on the headless harness, one key at a time.

#include <string>
#include <string_view>
#include <vector>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp::modeltest {

inline void typeKeys(Fixture& f, std::string_view text) {
  for (char c : text) f.harness.Send(typed(c));
}
inline void pressKey(Fixture& f, char32_t code) {
  f.harness.Send(key(code));
}

// The list's rows inside its frame, blanks collapsed.
inline std::string listText(const Model& m) {
  std::vector<std::string> rows;
  for (std::string row : base::Split(base::term::Strip(m.renderSlashArgList()), "\n")) {
    if (row.starts_with("╭") || row.starts_with("╰")) continue;
    if (row.starts_with("│")) row = row.substr(std::string("│").size());
    if (row.ends_with("│")) row.resize(row.size() - std::string("│").size());
    rows.push_back(base::Join(base::Fields(row), " "));
  }
  return base::Join(rows, "\n");
}

}  // namespace nuvrel::tui::tuiapp::modeltest
