/*
 * Resolves the terminal UI's colour theme from a ThemeOptions value and a ThemeSources value. The
 * three public Resolve* entry points only fill in options and call resolveTheme. resolveTheme
 * picks the colour profile, reads NUVREL_THEME and NUVREL_ACCENT, settles darkness (asking the
 * terminal only when the caller did not give it), builds the named palette, then applies the
 * accent, strips colours for no-colour output and empties the token cache. Every outside read goes
 * through ThemeSources, so tests can replace the environment, isatty and the background query. The
 * palette helpers at the end turn hex or indexed text into role colours and judge darkness.
 */
#include "tui/tuikit/theme.h"

#include <unistd.h>

#include <cstdlib>

#include "base/term/terminal.h"
#include "base/text/text.h"
#include "tui/tuikit/palette.h"

namespace nuvrel::tui::tuikit {
namespace {

using base::term::DetectProfile;

// A missing getenv hook and an unset variable both give "", so callers see one empty case.
std::string envValue(const ThemeSources& sources, std::string_view key) {
  return sources.getenv ? sources.getenv(key).value_or("") : "";
}

// Trimmed and lower-cased, so " Nord " and "NORD" both become "nord".
std::string themeName(const ThemeSources& sources) {
  return base::ToLower(base::TrimSpace(envValue(sources, "NUVREL_THEME")));
}

// The profile the terminal type claims, from COLORTERM and TERM only: the
// caller decided already that colours are wanted and the output is a terminal.
Profile claimedProfile(const ThemeSources& sources) {
  return DetectProfile(
      [&](std::string_view key) -> std::optional<std::string> {
        // Every other key reads as unset, so for example NO_COLOR cannot change the claimed
        // profile.
        if (key != "COLORTERM" && key != "TERM") return std::nullopt;
        return envValue(sources, key);
      },
      true);
}

}  // namespace

// The table is built once from the NUVREL_THEME_ROLES X-macro, so its order is the field order.
// The static_assert fails the build when the role list and kThemeRoleCount disagree.
const ThemeRole (&ThemeRoles())[kThemeRoleCount] {
  static const ThemeRole roles[] = {
#define NUVREL_THEME_ROLE_ENTRY(name) {#name, &Theme::name},
      NUVREL_THEME_ROLES(NUVREL_THEME_ROLE_ENTRY)
#undef NUVREL_THEME_ROLE_ENTRY
  };
  static_assert(std::size(roles) == kThemeRoleCount);
  return roles;
}

ThemeSources DefaultThemeSources() {
  ThemeSources s;
  s.getenv = [](std::string_view key) -> std::optional<std::string> {
    // A string_view need not be null-terminated, so the key is copied into a std::string before
    // std::getenv.
    const char* v = std::getenv(std::string(key).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  s.is_terminal = [](int fd) { return ::isatty(fd) == 1; };
  s.query_background = base::term::QueryBackgroundColor;
  return s;
}

// DarkKnown stays false here, which lets resolvedDarkBackground ask the terminal.
Theme ResolveThemeFromOptions(bool no_color, Profile profile, const ThemeSources& sources) {
  ThemeOptions o;
  o.ProfileKnown = profile != Profile::kUnknown;
  o.ColorProfile = profile;
  o.NoColor = no_color;
  return resolveTheme(o, sources);
}

Theme ResolveThemeWithState(bool dark, Profile profile, bool no_color,
                            const ThemeSources& sources) {
  ThemeOptions o;
  o.DarkKnown = true;
  o.Dark = dark;
  o.ProfileKnown = profile != Profile::kUnknown;
  o.ColorProfile = profile;
  o.NoColor = no_color;
  return resolveTheme(o, sources);
}

Theme ResolveThemeWithBackgroundColor(const RoleColor& background, bool no_color, Profile profile,
                                      const ThemeSources& sources) {
  ThemeOptions o;
  o.DarkKnown = true;
  // colorIsDark counts an absent colour as dark, so a missing report still yields a dark theme,
  // with BackgroundKnown false.
  o.Dark = colorIsDark(background);
  o.BackgroundKnown = background.has_value();
  o.Background = background;
  o.ProfileKnown = profile != Profile::kUnknown;
  o.ColorProfile = profile;
  o.NoColor = no_color;
  return resolveTheme(o, sources);
}

bool ThemeUsesAutoBackground(const ThemeSources& sources) {
  const std::string name = themeName(sources);
  return name.empty() || name == "auto" || name == "default";
}

// The order matters. The accent goes on after the palette so that it overrides it, and the
// no-colour strip comes after the accent so that the accent is removed as well. The cache reset
// comes last, so every returned theme has an empty token cache whatever the palette builder left
// in it.
Theme resolveTheme(const ThemeOptions& options, const ThemeSources& sources) {
  const Profile profile = resolvedColorProfile(options, sources);
  const std::string name = themeName(sources);
  const bool dark = resolvedDarkBackground(options, sources);
  Theme t = namedTheme(name, profile, dark, resolvedBackgroundColor(options));
  t.Profile = profile;
  t.NoColor = options.NoColor;
  if (const std::string accent = base::TrimSpace(envValue(sources, "NUVREL_ACCENT"));
      !accent.empty()) {
    const Color c = Color::FromText(accent);
    t.Accent = t.Focus = t.ComposerBorderFocus = t.LinkFg = c;
  }
  if (options.NoColor) t = stripThemeColors(std::move(t));
  t.tokens.reset();
  return t;
}

// Precedence runs no colour first, then a given profile other than kUnknown, then the
// environment's claim, with kANSI when nothing is claimed.
Profile resolvedColorProfile(const ThemeOptions& options, const ThemeSources& sources) {
  if (options.NoColor) return Profile::kNotATerminal;
  if (options.ProfileKnown && options.ColorProfile != Profile::kUnknown) {
    return options.ColorProfile;
  }
  // Each check calls claimedProfile afresh, so the environment is read twice on the way to the
  // kANSI fallback.
  if (supportsTrueColor(sources)) return Profile::kTrueColor;
  if (supportsANSI256(sources)) return Profile::kANSI256;
  return Profile::kANSI;
}

bool supportsTrueColor(const ThemeSources& sources) {
  return claimedProfile(sources) == Profile::kTrueColor;
}

bool supportsANSI256(const ThemeSources& sources) {
  return claimedProfile(sources) == Profile::kANSI256;
}

// Darkness defaults to true on every path without an answer: missing hooks, stdin or stdout not a
// terminal, or a failed or timed-out query. A reported colour counts as dark when its HSL
// lightness is below 0.5, a different measure from colorIsDark's luminance.
bool resolvedDarkBackground(const ThemeOptions& options, const ThemeSources& sources) {
  if (options.DarkKnown) return options.Dark;
  // Asked whatever the theme name: the answer is cheap to keep and a fixed
  // palette may be swapped for the adaptive one later.
  if (!sources.is_terminal || !sources.query_background) return true;
  if (!sources.is_terminal(STDIN_FILENO) || !sources.is_terminal(STDOUT_FILENO)) return true;
  const auto answer =
      sources.query_background(STDIN_FILENO, STDOUT_FILENO, kBackgroundQueryTimeout);
  if (!answer) return true;
  return base::term::HSLLightness(*answer) < 0.5;
}

RoleColor resolvedBackgroundColor(const ThemeOptions& options) {
  return options.BackgroundKnown ? options.Background : std::nullopt;
}

// The fixed palettes ignore darkness and background and receive only whether the profile is true
// colour, so kANSI256 and kANSI both get their indexed colours, and kANSI then loses backgrounds.
// "dark" and "light" force darkness, and any other name, such as "", "auto" or "nordic", keeps the
// given darkness.
Theme namedTheme(std::string_view name, Profile profile, bool dark, const RoleColor& background) {
  const bool true_color = profile == Profile::kTrueColor;
  if (name == "nord") return stripThemeBackgroundsForANSI(nordTheme(true_color), profile);
  if (name == "solarized") return stripThemeBackgroundsForANSI(solarizedTheme(true_color), profile);
  if (name == "dracula") return stripThemeBackgroundsForANSI(draculaTheme(true_color), profile);
  if (name == "dark") dark = true;
  if (name == "light") dark = false;
  return defaultAdaptiveThemeVariant(profile, dark, background);
}

Theme stripThemeBackgroundsForANSI(Theme theme, Profile profile) {
  if (profile != Profile::kANSI) return theme;
  // These 18 fields are every role clearing a background at 16 colours; the theme test lists the
  // same set.
  for (RoleColor Theme::*field :
       {&Theme::AppBg, &Theme::ModalBg, &Theme::StatusBg, &Theme::CommandBg, &Theme::CommandActive,
        &Theme::UserBg, &Theme::DiffAddBg, &Theme::DiffAddStrongBg, &Theme::DiffRemoveBg,
        &Theme::DiffRemoveStrongBg, &Theme::InputBarBg, &Theme::ToolOutputBg, &Theme::NewMsgBg,
        &Theme::CodeBg, &Theme::CodeBlockBg, &Theme::TranscriptPillBg, &Theme::CodeSurface,
        &Theme::TableHeaderBg}) {
    theme.*field = std::nullopt;
  }
  return theme;
}

Theme stripThemeColors(Theme theme) {
  theme.NoColor = true;
  theme.Profile = Profile::kNotATerminal;
  // Walking ThemeRoles clears every X-macro role, while Name and IsDark stay as the palette set
  // them.
  for (const ThemeRole& role : ThemeRoles()) theme.*role.field = std::nullopt;
  return theme;
}

Color themeColor(bool true_color, std::string_view hex, std::string_view ansi256) {
  return Color::FromText(true_color || ansi256.empty() ? hex : ansi256);
}

// Any profile without a column of its own, such as kUnknown or kNotATerminal, gives an absent
// role, and so does an empty column.
RoleColor profileColor(Profile profile, std::string_view hex, std::string_view ansi256,
                       std::string_view ansi16) {
  std::string_view text;
  switch (profile) {
    case Profile::kTrueColor:
      text = hex;
      break;
    case Profile::kANSI256:
      text = ansi256;
      break;
    case Profile::kANSI:
      text = ansi16;
      break;
    default:
      return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  return Color::FromText(text);
}

std::optional<RGB8> rgb8(const RoleColor& color) {
  if (!color) return std::nullopt;
  const auto c = color->Rgba();
  // The shift by 8 keeps the top byte of each channel; the tests expect "#1e80ff" to give 0x1e,
  // 0x80, 0xff.
  return RGB8{c.r >> 8, c.g >> 8, c.b >> 8};
}

bool colorIsDark(const RoleColor& color) {
  const auto c = rgb8(color);
  if (!c) return true;
  // The weights sum to 1, so a grey (v, v, v) has luminance v: 140 is light and 139 dark. Pure
  // green 200 gives 143.04, light, while pure blue 255 gives about 18.4, dark.
  return 0.2126 * c->r + 0.7152 * c->g + 0.0722 * c->b < 140;
}

}  // namespace nuvrel::tui::tuikit
