#pragma once
// The text that identifies a theme for render caches, and the hex form of
// colours it is built from.

#include <optional>
#include <string>

#include "base/term/style/color.h"
#include "base/term/style/style.h"
#include "tui/tuikit/theme.h"

namespace nuvrel::tui::tuiapp {

// Name, darkness, no-colour flag, colour profile and twenty colours joined
// with "|"; an absent colour is an empty field. Themes with equal keys
// render alike.
std::string themeRenderCacheKey(const tuikit::Theme& theme);

// "#rrggbb" from the high byte of each 16-bit channel; absent for an unset
// colour and for the no-colour value.
std::optional<std::string> colorToAnsiPtr(const std::optional<base::term::Color>& color);
std::optional<std::string> styleForegroundToAnsiPtr(const base::term::Style& style);
std::optional<std::string> styleBackgroundToAnsiPtr(const base::term::Style& style);

}  // namespace nuvrel::tui::tuiapp
