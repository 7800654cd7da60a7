#pragma once
// The colour theme of the terminal UI: one value naming the palette, its
// darkness, the colour profile it was built for and the colour of every
// screen role, resolved from the environment, the terminal's background and
// the UI's own settings.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/term/style/color.h"
#include "base/term/style/profile.h"

namespace nuvrel::tui::tuikit {

using base::term::Color;
using base::term::Profile;

// The colour roles in field order: X(Name).
#define NUVREL_THEME_ROLES(X) \
  X(AppBg)                    \
  X(PanelBorder)              \
  X(PanelTitle)               \
  X(TextPrimary)              \
  X(TextSecondary)            \
  X(SecondaryText)            \
  X(MutedText)                \
  X(Info)                     \
  X(Success)                  \
  X(Warning)                  \
  X(Error)                    \
  X(Accent)                   \
  X(Focus)                    \
  X(ModalBg)                  \
  X(StatusBg)                 \
  X(StatusText)               \
  X(CommandBg)                \
  X(CommandActive)            \
  X(CommandText)              \
  X(CommandSubText)           \
  X(AssistantFg)              \
  X(ReasoningFg)              \
  X(UserFg)                   \
  X(UserBg)                   \
  X(UserPrefixFg)             \
  X(UserMentionFg)            \
  X(ToolFg)                   \
  X(DiffAddFg)                \
  X(DiffRemoveFg)             \
  X(DiffHeaderFg)             \
  X(DiffHunkFg)               \
  X(DiffAddBg)                \
  X(DiffAddStrongBg)          \
  X(DiffRemoveBg)             \
  X(DiffRemoveStrongBg)       \
  X(DiffLineNoFg)             \
  X(DiffGutterFg)             \
  X(DiffPanelBorder)          \
  X(SectionFg)                \
  X(KeyLabelFg)               \
  X(NoteFg)                   \
  X(PromptFg)                 \
  X(CursorFg)                 \
  X(ScrollHintFg)             \
  X(InputBarBg)               \
  X(InputBarFg)               \
  X(ToolOutputBg)             \
  X(HelpHintFg)               \
  X(SpinnerFg)                \
  X(SeparatorFg)              \
  X(RoleBorderFg)             \
  X(NewMsgBg)                 \
  X(ComposerBorder)           \
  X(ComposerBorderFocus)      \
  X(ScrollbarTrack)           \
  X(ScrollbarThumb)           \
  X(LinkFg)                   \
  X(CodeFg)                   \
  X(CodeBg)                   \
  X(CodeBlockFg)              \
  X(CodeBlockBg)              \
  X(TranscriptRail)           \
  X(TranscriptShell)          \
  X(TranscriptPillBg)         \
  X(CodeSurface)              \
  X(TableHeaderBg)            \
  X(TableBorder)

// A role holds a colour or nothing. Absent and the no-colour value Color()
// differ: only an absent role counts as missing when styles are built.
using RoleColor = std::optional<Color>;

// The semantic styles derived from a theme, cached with it.
struct Tokens;

struct Theme {
  std::string Name;     // "dark", "light", "nord", "solarized", "dracula"
  bool IsDark = false;  // the palette's darkness, not the terminal's
  bool NoColor = false;
  base::term::Profile Profile = base::term::Profile::kUnknown;
#define NUVREL_THEME_FIELD(name) RoleColor name;
  NUVREL_THEME_ROLES(NUVREL_THEME_FIELD)
#undef NUVREL_THEME_FIELD
  // The token cache; empty in every theme the resolvers return.
  std::shared_ptr<Tokens> tokens;
};

inline constexpr int kThemeRoleCount = 67;

// The roles by name in field order, for code that walks all of them.
struct ThemeRole {
  std::string_view name;
  RoleColor Theme::*field;
};
const ThemeRole (&ThemeRoles())[kThemeRoleCount];

// The input of the resolution; the profile-known flag is set exactly when the
// profile is not kUnknown.
struct ThemeOptions {
  bool DarkKnown = false;
  bool Dark = false;
  bool BackgroundKnown = false;
  RoleColor Background;
  bool ProfileKnown = false;
  Profile ColorProfile = Profile::kUnknown;
  bool NoColor = false;
};

// How long the start-up question waits for the terminal's answer. The UI
// waits for it before its first frame, and a multiplexer may never answer.
inline constexpr std::chrono::milliseconds kBackgroundQueryTimeout{100};

// What the resolution reads from outside, replaceable for tests.
struct ThemeSources {
  // NUVREL_THEME, NUVREL_ACCENT, COLORTERM and TERM, read on every resolution.
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::function<bool(int fd)> is_terminal;
  // Asks the terminal on `in`/`out` for its background colour.
  std::function<base::Result<Color>(int in, int out, std::chrono::milliseconds timeout)>
      query_background;
};
// The process environment, isatty and the OSC 11 question.
ThemeSources DefaultThemeSources();

// Start-up: darkness asked of the terminal, background unknown, profile
// known when not kUnknown.
Theme ResolveThemeFromOptions(bool no_color, Profile profile,
                              const ThemeSources& sources = DefaultThemeSources());
// Darkness known, background unknown.
Theme ResolveThemeWithState(bool dark, Profile profile, bool no_color,
                            const ThemeSources& sources = DefaultThemeSources());
// Darkness from the reported colour (colorIsDark); background known when the
// colour is present.
Theme ResolveThemeWithBackgroundColor(const RoleColor& background, bool no_color, Profile profile,
                                      const ThemeSources& sources = DefaultThemeSources());
// NUVREL_THEME, trimmed and lower-cased, is empty, "auto" or "default": the
// theme follows the terminal's background.
bool ThemeUsesAutoBackground(const ThemeSources& sources = DefaultThemeSources());

// ---------------------------------------------------------------------------
// Building blocks of the resolution, public for the palettes and tests.

Theme resolveTheme(const ThemeOptions& options, const ThemeSources& sources);
Profile resolvedColorProfile(const ThemeOptions& options, const ThemeSources& sources);
bool supportsTrueColor(const ThemeSources& sources);
bool supportsANSI256(const ThemeSources& sources);
bool resolvedDarkBackground(const ThemeOptions& options, const ThemeSources& sources);
RoleColor resolvedBackgroundColor(const ThemeOptions& options);
// The palette for a lower-cased, trimmed name; unknown names get the
// adaptive palette of the given darkness.
Theme namedTheme(std::string_view name, Profile profile, bool dark, const RoleColor& background);
// Under 16 colours the fixed palettes lose their 18 background roles.
Theme stripThemeBackgroundsForANSI(Theme theme, Profile profile);
// Every role absent, NoColor set, Profile kNotATerminal.
Theme stripThemeColors(Theme theme);

// The hex colour when `true_color` or `ansi256` is empty, else the indexed one.
Color themeColor(bool true_color, std::string_view hex, std::string_view ansi256);
// The text of the profile's column (5 hex, 4 index, 3 basic) when not empty.
RoleColor profileColor(Profile profile, std::string_view hex, std::string_view ansi256,
                       std::string_view ansi16);

struct RGB8 {
  int r = 0, g = 0, b = 0;
  bool operator==(const RGB8&) const = default;
};
std::optional<RGB8> rgb8(const RoleColor& color);
// Luminance 0.2126 r + 0.7152 g + 0.0722 b below 140; absent counts as dark.
bool colorIsDark(const RoleColor& color);

}  // namespace nuvrel::tui::tuikit
