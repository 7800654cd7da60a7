#pragma once
// The palettes that fill a theme's colour roles: the adaptive dark and light
// ones, which follow the terminal's background, and the fixed base palette
// with the nord, solarized and dracula palettes built on it.

#include <string>

#include "tui/tuikit/theme.h"

namespace nuvrel::tui::tuikit {

// Each builder returns NoColor false, Profile kUnknown and an empty token cache.
Theme defaultAdaptiveThemeVariant(Profile profile, bool dark, const RoleColor& background);
Theme adaptiveDarkThemeVariant(Profile profile, const RoleColor& background);
Theme adaptiveLightThemeVariant(Profile profile, const RoleColor& background);
Theme defaultThemeVariant(bool true_color);
Theme nordTheme(bool true_color);
Theme solarizedTheme(bool true_color);
Theme draculaTheme(bool true_color);

// One side of an adaptive surface or tint: the fallback hex under true
// colour when the background is unknown, the blend ratio, and the index used
// under 256 colours.
struct AdaptiveSide {
  std::string_view fallback_hex;
  double ratio = 0;
  std::string_view ansi256;
};

// A surface: the background blended toward white (dark) or black (light).
RoleColor adaptiveBackgroundColor(Profile profile, const RoleColor& background, bool dark,
                                  const AdaptiveSide& dark_side, const AdaptiveSide& light_side);
// A tint: the background blended toward the side's target colour.
RoleColor adaptiveTintColor(Profile profile, const RoleColor& background, bool dark,
                            const AdaptiveSide& dark_side, const AdaptiveSide& light_side,
                            RGB8 dark_target, RGB8 light_target);

// from·(1−t) + to·t, halves rounded away from zero.
int blendChannel(int from, int to, double t);
RGB8 blendRGB(double t, RGB8 from, RGB8 to);
// "#rrggbb", lower case.
std::string hexColor(RGB8 c);

}  // namespace nuvrel::tui::tuikit
