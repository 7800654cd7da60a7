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
#include "base/term/style/style.h"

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
  mutable std::shared_ptr<tuikit::Tokens> tokens;

  // The semantic styles (tokens.h), built on the first call and kept with
  // this value. A renderer asks for them once before drawing.
  tuikit::Tokens Tokens() const;
  // Drops the cache so that the next Tokens() rebuilds it.
  void InvalidateTokens();

  // Role styles: a fresh style per call, the theme unchanged. Token-shaped
  // ones read the cache when it is filled and resolve for the call otherwise.
  base::term::Style TextStyle() const;
  base::term::Style AssistantStyle() const;
  base::term::Style DiffAddStyle() const;
  base::term::Style DiffRemoveStyle() const;
  base::term::Style DiffPanelBorderStyle() const;
  base::term::Style WarnStyle() const;
  base::term::Style ErrorStyle() const;
  base::term::Style TranscriptRailStyle() const;
  base::term::Style TranscriptShellStyle() const;
  base::term::Style ScrollHintStyle() const;
  base::term::Style SpinnerStyle() const;
  base::term::Style SeparatorStyle() const;
  base::term::Style ScrollbarTrackStyle() const;
  base::term::Style ScrollbarThumbStyle() const;
  base::term::Style TitleStyle() const;
  base::term::Style UserStyle() const;
  base::term::Style UserPrefixStyle() const;
  base::term::Style UserMentionStyle() const;
  base::term::Style DiffHunkStyle() const;
  base::term::Style SectionStyle() const;
  base::term::Style PromptStyle() const;
  base::term::Style HintStyle() const;
  base::term::Style SecondaryTextStyle() const;
  base::term::Style MutedTextStyle() const;
  base::term::Style TranscriptMetaStyle() const;
  base::term::Style DiffLineNoStyle() const;
  base::term::Style DiffGutterStyle() const;
  base::term::Style NoteStyle() const;
  base::term::Style KeyLabelStyle() const;
  base::term::Style HelpHintTextStyle() const;
  base::term::Style ReasoningStyle() const;
  base::term::Style DiffHeaderStyle() const;
  base::term::Style TranscriptLabelStyle() const;
  base::term::Style LogBlockStyle() const;
  base::term::Style HintRowStyle() const;
  base::term::Style ToolStyle() const;
  base::term::Style ToolNameStyle() const;
  base::term::Style ToolArgsStyle() const;
  base::term::Style ToolResultStyle() const;
  base::term::Style ToolErrorStyle() const;
  base::term::Style ToolOutputStyle() const;
  base::term::Style MarkdownHeadingStyle() const;
  base::term::Style MarkdownLinkStyle() const;
  base::term::Style LinkStyle() const;
  base::term::Style MarkdownInlineCodeStyle() const;
  base::term::Style MarkdownCodeBlockStyle() const;
  base::term::Style MarkdownQuoteStyle() const;
  base::term::Style MarkdownTableHeaderStyle() const;
  base::term::Style TableHeaderStyle() const;
  base::term::Style MarkdownTableBorderStyle() const;
  base::term::Style TableBorderStyle() const;
  base::term::Style MarkdownRuleStyle() const;
  // Composed: foreground, border, background and padding together.
  base::term::Style FrameStyle() const;
  base::term::Style StatusStyle() const;
  base::term::Style ModalStyle() const;
  base::term::Style CommandActiveStyle() const;
  base::term::Style CommandStyle() const;
  base::term::Style CodeSurfaceStyle() const;
  base::term::Style InputBarStyle() const;
  // Only the left edge; the text moves one column right while focused.
  base::term::Style ComposerStyle(bool focused) const;
  base::term::Style NewMsgIndicatorStyle() const;
  // "accent", "success", "warning", "error" (trimmed, any case) colour the
  // bold quiet base; any other word leaves it.
  base::term::Style TranscriptPillStyle(std::string_view kind) const;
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
