#pragma once
// Reads selections back from drawn text, for the frame's tests, which reach
// the model's state through its test access.

#include <string>
#include <utility>
#include <vector>

#include "base/term/style/parse.h"
#include "base/term/text/text.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {

// The text drawn in reverse video (a selection), over all rows of `styled`.
inline std::string reverseVideoText(std::string_view styled) {
  std::string out;
  for (const auto& row : base::term::ParseStyled(styled)) {
    for (const auto& run : row.runs) {
      if (run.attrs.reverse) out += run.text;
    }
  }
  return out;
}

}  // namespace nuvrel::tui::tuiapp
