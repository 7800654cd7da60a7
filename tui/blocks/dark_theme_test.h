#pragma once
// The dark truecolour theme the rendering tests draw with, whatever the
// terminal running them says.

#include <optional>

#include "tui/tuikit/theme.h"

namespace nuvrel::tui::tuiapp {

inline tuikit::Theme darkTheme() {
  return tuikit::namedTheme("dark", tuikit::Profile::kTrueColor, true, std::nullopt);
}

}  // namespace nuvrel::tui::tuiapp
