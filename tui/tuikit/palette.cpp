/*
 * Builds Theme values by filling colour roles from constant tables. The adaptive dark and light
 * palettes send their AdaptiveRole rows through adaptiveVariant, which resolves each row for the
 * colour profile. Plain triples go to profileColor. Surfaces and tints go through adaptiveColor,
 * which blends the terminal's reported background toward white, black or a target with blendRGB
 * and formats the result with hexColor. The fixed palettes are written row by row through
 * withFixed; nord, solarized and dracula start from the whole base palette of defaultThemeVariant
 * and overwrite only the roles they list, so any role they omit keeps its base colour.
 */
#include "tui/tuikit/palette.h"

#include <cmath>
#include <span>

#include "base/strfmt/strfmt.h"

namespace nuvrel::tui::tuikit {
namespace {

// A role of an adaptive palette: a colour per profile (hex, index, basic), a
// surface blended toward white or black, or a tint blended toward `target`.
// Roles not listed stay absent so that the terminal's own colour shows.
enum AdaptiveKind { kTriple, kSurface, kTint };
// One row of an adaptive table, read by adaptiveVariant according to kind. A kTriple uses hex,
// ansi256 and ansi16 and ignores ratio and target. A kSurface or kTint uses hex only as the
// fallback when the background is unknown, ansi256 under 256 colours, and ratio as the blend
// weight; its ansi16 is empty, and the role stays absent under 16 colours. Only a kTint reads
// target, and a target that fails to parse becomes RGB8{}.
struct AdaptiveRole {
  // Member pointer into Theme; adaptiveVariant writes the resolved colour through it with
  // t.*field.
  RoleColor Theme::*field;
  AdaptiveKind kind;
  const char* hex;  // the triple's true colour, or the fallback of a surface or tint
  const char* ansi256;
  const char* ansi16;
  // Weight of the blend target in blendRGB: 0.08 keeps 92 percent of the background and moves 8
  // percent toward white, black or the target.
  double ratio;
  const char* target;
};

// One row of a fixed palette: withFixed passes hex and ansi256 to themeColor together with the
// true-colour flag.
struct FixedRole {
  RoleColor Theme::*field;
  const char* hex;
  const char* ansi256;
};

// The adaptive dark palette, one row per role it sets. Its surfaces blend toward white, so on a
// #1e1e1e background ModalBg's ratio of 0.08 gives 30·0.92 + 255·0.08 = 48 per channel, which is
// #303030.
constexpr AdaptiveRole kDarkRoles[] = {
    {&Theme::PanelBorder, kTriple, "#3b4352", "240", "8", 0, ""},
    {&Theme::Info, kTriple, "#22d3ee", "44", "6", 0, ""},
    {&Theme::Success, kTriple, "#2ecc71", "35", "2", 0, ""},
    {&Theme::Warning, kTriple, "#d99a1e", "178", "3", 0, ""},
    {&Theme::Error, kTriple, "#ff5c57", "203", "1", 0, ""},
    {&Theme::Accent, kTriple, "#d78bff", "177", "5", 0, ""},
    {&Theme::Focus, kTriple, "#22d3ee", "44", "6", 0, ""},
    {&Theme::ModalBg, kSurface, "#141820", "234", "", 0.08, ""},
    {&Theme::StatusBg, kSurface, "#141820", "234", "", 0.08, ""},
    {&Theme::CommandActive, kTint, "#18313a", "23", "", 0.18, "#22d3ee"},
    {&Theme::UserBg, kSurface, "#1d2430", "236", "", 0.12, ""},
    {&Theme::UserPrefixFg, kTriple, "#22d3ee", "44", "6", 0, ""},
    {&Theme::UserMentionFg, kTriple, "#22d3ee", "44", "6", 0, ""},
    {&Theme::ToolFg, kTriple, "#22d3ee", "44", "6", 0, ""},
    {&Theme::DiffAddFg, kTriple, "#2ecc71", "35", "2", 0, ""},
    {&Theme::DiffRemoveFg, kTriple, "#ff5c57", "203", "1", 0, ""},
    {&Theme::DiffHunkFg, kTriple, "#d78bff", "177", "5", 0, ""},
    {&Theme::DiffAddBg, kTint, "#213a2b", "22", "", 0.18, "#2ecc71"},
    {&Theme::DiffAddStrongBg, kTint, "#285139", "29", "", 0.28, "#2ecc71"},
    {&Theme::DiffRemoveBg, kTint, "#4a221d", "52", "", 0.2, "#ff5c57"},
    {&Theme::DiffRemoveStrongBg, kTint, "#663027", "88", "", 0.3, "#ff5c57"},
    {&Theme::DiffPanelBorder, kTriple, "#3b4352", "240", "8", 0, ""},
    {&Theme::PromptFg, kTriple, "#22d3ee", "44", "6", 0, ""},
    {&Theme::ScrollHintFg, kTriple, "#d99a1e", "178", "3", 0, ""},
    {&Theme::SpinnerFg, kTriple, "#22d3ee", "44", "6", 0, ""},
    {&Theme::SeparatorFg, kTriple, "#3b4352", "240", "8", 0, ""},
    {&Theme::RoleBorderFg, kTriple, "#3b4352", "240", "8", 0, ""},
    {&Theme::NewMsgBg, kTint, "#18313a", "23", "", 0.18, "#22d3ee"},
    {&Theme::ComposerBorder, kTriple, "#3b4352", "240", "8", 0, ""},
    {&Theme::ComposerBorderFocus, kTriple, "#22d3ee", "44", "6", 0, ""},
    {&Theme::ScrollbarTrack, kTriple, "#303846", "238", "8", 0, ""},
    {&Theme::ScrollbarThumb, kTriple, "#7b8798", "245", "7", 0, ""},
    {&Theme::LinkFg, kTriple, "#22d3ee", "44", "6", 0, ""},
    {&Theme::CodeFg, kTriple, "#d99a1e", "178", "3", 0, ""},
    {&Theme::CodeBg, kSurface, "#1d2430", "236", "", 0.12, ""},
    {&Theme::CodeBlockBg, kSurface, "#141820", "234", "", 0.08, ""},
    {&Theme::TranscriptRail, kTriple, "#3b4352", "240", "8", 0, ""},
    {&Theme::TranscriptShell, kTriple, "#303846", "238", "8", 0, ""},
    {&Theme::CodeSurface, kSurface, "#141820", "234", "", 0.08, ""},
    {&Theme::TableHeaderBg, kSurface, "#141820", "234", "", 0.08, ""},
    {&Theme::TableBorder, kTriple, "#596579", "242", "8", 0, ""},
};

// The adaptive light palette, with the same roles and kinds as the dark one. Its surfaces blend
// toward black, so on white a ratio of 0.035 gives 255·0.965 = 246.075, rounded to 246, which is
// #f6f6f6. Its diff tints blend toward the same targets as the dark palette's.
constexpr AdaptiveRole kLightRoles[] = {
    {&Theme::PanelBorder, kTriple, "#c9d1dc", "252", "8", 0, ""},
    {&Theme::Info, kTriple, "#0077aa", "32", "6", 0, ""},
    {&Theme::Success, kTriple, "#188a42", "28", "2", 0, ""},
    {&Theme::Warning, kTriple, "#a15c00", "130", "3", 0, ""},
    {&Theme::Error, kTriple, "#c2410c", "166", "1", 0, ""},
    {&Theme::Accent, kTriple, "#8a3ffc", "99", "5", 0, ""},
    {&Theme::Focus, kTriple, "#0077aa", "32", "6", 0, ""},
    {&Theme::ModalBg, kSurface, "#f6f7f9", "255", "", 0.035, ""},
    {&Theme::StatusBg, kSurface, "#f6f7f9", "255", "", 0.035, ""},
    {&Theme::CommandActive, kTint, "#e8f6fb", "195", "", 0.1, "#0077aa"},
    {&Theme::UserBg, kSurface, "#f6f7f9", "255", "", 0.035, ""},
    {&Theme::UserPrefixFg, kTriple, "#0077aa", "32", "6", 0, ""},
    {&Theme::UserMentionFg, kTriple, "#0077aa", "32", "6", 0, ""},
    {&Theme::ToolFg, kTriple, "#0077aa", "32", "6", 0, ""},
    {&Theme::DiffAddFg, kTriple, "#188a42", "28", "2", 0, ""},
    {&Theme::DiffRemoveFg, kTriple, "#c2410c", "166", "1", 0, ""},
    {&Theme::DiffHunkFg, kTriple, "#8a3ffc", "99", "5", 0, ""},
    {&Theme::DiffAddBg, kTint, "#dafbe1", "194", "", 0.16, "#2ecc71"},
    {&Theme::DiffAddStrongBg, kTint, "#aceebb", "157", "", 0.28, "#2ecc71"},
    {&Theme::DiffRemoveBg, kTint, "#ffebe9", "224", "", 0.12, "#ff5c57"},
    {&Theme::DiffRemoveStrongBg, kTint, "#ffcecb", "217", "", 0.22, "#ff5c57"},
    {&Theme::DiffPanelBorder, kTriple, "#c9d1dc", "252", "8", 0, ""},
    {&Theme::PromptFg, kTriple, "#0077aa", "32", "6", 0, ""},
    {&Theme::ScrollHintFg, kTriple, "#a15c00", "130", "3", 0, ""},
    {&Theme::SpinnerFg, kTriple, "#0077aa", "32", "6", 0, ""},
    {&Theme::SeparatorFg, kTriple, "#c9d1dc", "252", "8", 0, ""},
    {&Theme::RoleBorderFg, kTriple, "#c9d1dc", "252", "8", 0, ""},
    {&Theme::NewMsgBg, kTint, "#e8f6fb", "195", "", 0.1, "#0077aa"},
    {&Theme::ComposerBorder, kTriple, "#c9d1dc", "252", "8", 0, ""},
    {&Theme::ComposerBorderFocus, kTriple, "#0077aa", "32", "6", 0, ""},
    {&Theme::ScrollbarTrack, kTriple, "#d8e0ea", "254", "8", 0, ""},
    {&Theme::ScrollbarThumb, kTriple, "#7f8b9a", "245", "7", 0, ""},
    {&Theme::LinkFg, kTriple, "#0077aa", "32", "6", 0, ""},
    {&Theme::CodeFg, kTriple, "#a15c00", "130", "3", 0, ""},
    {&Theme::CodeBg, kSurface, "#eef2f7", "255", "", 0.055, ""},
    {&Theme::CodeBlockBg, kSurface, "#f6f7f9", "255", "", 0.035, ""},
    {&Theme::TranscriptRail, kTriple, "#c9d1dc", "252", "8", 0, ""},
    {&Theme::TranscriptShell, kTriple, "#d8e0ea", "254", "8", 0, ""},
    {&Theme::CodeSurface, kSurface, "#f6f7f9", "255", "", 0.035, ""},
    {&Theme::TableHeaderBg, kSurface, "#f6f7f9", "255", "", 0.035, ""},
    {&Theme::TableBorder, kTriple, "#9aa7b8", "248", "8", 0, ""},
};

// The base palette that defaultThemeVariant writes over a fresh Theme, and that every named fixed
// palette starts from.
constexpr FixedRole kBaseRoles[] = {
    {&Theme::AppBg, "#0f1117", "233"},
    {&Theme::PanelBorder, "#333b49", "240"},
    {&Theme::PanelTitle, "#f4f7fb", "255"},
    {&Theme::TextPrimary, "#e8edf4", "255"},
    {&Theme::TextSecondary, "#a8b3c5", "248"},
    {&Theme::SecondaryText, "#c6d0df", "250"},
    {&Theme::MutedText, "#7a8599", "245"},
    {&Theme::Info, "#7dd3fc", "117"},
    {&Theme::Success, "#5ee787", "78"},
    {&Theme::Warning, "#f4bf4f", "221"},
    {&Theme::Error, "#ff6b6b", "203"},
    {&Theme::Accent, "#7aa2f7", "111"},
    {&Theme::Focus, "#8bd5ff", "117"},
    {&Theme::ModalBg, "#151922", "234"},
    {&Theme::StatusBg, "#11141b", "233"},
    {&Theme::StatusText, "#d7deea", "252"},
    {&Theme::CommandBg, "#11141b", "233"},
    {&Theme::CommandActive, "#20283a", "236"},
    {&Theme::CommandText, "#f4f7fb", "255"},
    {&Theme::CommandSubText, "#9aa6ba", "247"},
    {&Theme::AssistantFg, "#9ece6a", "114"},
    {&Theme::ReasoningFg, "#7f8ba3", "245"},
    {&Theme::UserFg, "#f4f7fb", "255"},
    {&Theme::UserBg, "#151922", "234"},
    {&Theme::UserPrefixFg, "#ffffff", "255"},
    {&Theme::UserMentionFg, "#8bd5ff", "117"},
    {&Theme::ToolFg, "#8bd5ff", "117"},
    {&Theme::DiffAddFg, "#5ee787", "78"},
    {&Theme::DiffRemoveFg, "#ff7b72", "210"},
    {&Theme::DiffHeaderFg, "#a8b3c5", "248"},
    {&Theme::DiffHunkFg, "#c6d0df", "250"},
    {&Theme::DiffAddBg, "#173423", "22"},
    {&Theme::DiffAddStrongBg, "#225f37", "29"},
    {&Theme::DiffRemoveBg, "#3a2028", "52"},
    {&Theme::DiffRemoveStrongBg, "#762d39", "88"},
    {&Theme::DiffLineNoFg, "#748097", "245"},
    {&Theme::DiffGutterFg, "#9aa6ba", "247"},
    {&Theme::DiffPanelBorder, "#394352", "240"},
    {&Theme::SectionFg, "#f4f7fb", "255"},
    {&Theme::KeyLabelFg, "#c6d0df", "250"},
    {&Theme::NoteFg, "#8f9aad", "246"},
    {&Theme::PromptFg, "#8bd5ff", "117"},
    {&Theme::CursorFg, "#ffffff", "255"},
    {&Theme::ScrollHintFg, "#f4bf4f", "221"},
    {&Theme::InputBarBg, "#0f1117", "233"},
    {&Theme::InputBarFg, "#e8edf4", "255"},
    {&Theme::ToolOutputBg, "#151922", "234"},
    {&Theme::HelpHintFg, "#8f9aad", "246"},
    {&Theme::SpinnerFg, "#8bd5ff", "117"},
    {&Theme::SeparatorFg, "#293241", "238"},
    {&Theme::RoleBorderFg, "#333b49", "240"},
    {&Theme::NewMsgBg, "#1d2737", "236"},
    {&Theme::ComposerBorder, "#333b49", "240"},
    {&Theme::ComposerBorderFocus, "#8bd5ff", "117"},
    {&Theme::ScrollbarTrack, "#1a202b", "234"},
    {&Theme::ScrollbarThumb, "#7a8599", "245"},
    {&Theme::LinkFg, "#8bd5ff", "117"},
    {&Theme::CodeFg, "#f4bf4f", "221"},
    {&Theme::CodeBg, "#20283a", "236"},
    {&Theme::CodeBlockFg, "#d7deea", "252"},
    {&Theme::CodeBlockBg, "#171c26", "234"},
    {&Theme::TranscriptRail, "#465268", "240"},
    {&Theme::TranscriptShell, "#293241", "238"},
    {&Theme::TranscriptPillBg, "#20283a", "236"},
    {&Theme::CodeSurface, "#171c26", "234"},
    {&Theme::TableHeaderBg, "#20283a", "236"},
    {&Theme::TableBorder, "#59657a", "242"},
};

// Overrides on the base palette for nord; roles it does not list, such as CommandBg or UserFg,
// keep their base colour.
constexpr FixedRole kNordRoles[] = {
    {&Theme::AppBg, "#2e3440", "236"},
    {&Theme::PanelBorder, "#4c566a", "240"},
    {&Theme::PanelTitle, "#eceff4", "255"},
    {&Theme::TextPrimary, "#eceff4", "255"},
    {&Theme::TextSecondary, "#d8dee9", "252"},
    {&Theme::SecondaryText, "#d8dee9", "252"},
    {&Theme::MutedText, "#a7b0c0", "248"},
    {&Theme::Info, "#d8dee9", "252"},
    {&Theme::Success, "#a3be8c", "108"},
    {&Theme::Warning, "#ebcb8b", "223"},
    {&Theme::Error, "#bf616a", "131"},
    {&Theme::Accent, "#88c0d0", "110"},
    {&Theme::Focus, "#81a1c1", "110"},
    {&Theme::ModalBg, "#3b4252", "237"},
    {&Theme::StatusBg, "#2e3440", "236"},
    {&Theme::StatusText, "#d8dee9", "252"},
    {&Theme::AssistantFg, "#a3be8c", "108"},
    {&Theme::ReasoningFg, "#81a1c1", "110"},
    {&Theme::ToolFg, "#88c0d0", "110"},
    {&Theme::DiffAddBg, "#314236", "23"},
    {&Theme::DiffAddStrongBg, "#45604e", "59"},
    {&Theme::DiffRemoveBg, "#4a3037", "52"},
    {&Theme::DiffRemoveStrongBg, "#6a3f4a", "95"},
    {&Theme::ComposerBorder, "#4c566a", "240"},
    {&Theme::ComposerBorderFocus, "#81a1c1", "110"},
    {&Theme::ScrollbarTrack, "#3b4252", "237"},
    {&Theme::ScrollbarThumb, "#81a1c1", "110"},
    {&Theme::LinkFg, "#88c0d0", "110"},
    {&Theme::CodeBg, "#3b4252", "237"},
    {&Theme::CodeBlockBg, "#2b303b", "236"},
    {&Theme::TranscriptRail, "#81a1c1", "110"},
    {&Theme::TranscriptShell, "#434c5e", "239"},
    {&Theme::TranscriptPillBg, "#3b4252", "237"},
    {&Theme::CodeSurface, "#343b48", "237"},
    {&Theme::TableHeaderBg, "#3b4252", "237"},
    {&Theme::TableBorder, "#81a1c1", "110"},
};

// Overrides for solarized; unlike nord and dracula, it also sets CodeFg.
constexpr FixedRole kSolarizedRoles[] = {
    {&Theme::AppBg, "#002b36", "235"},
    {&Theme::PanelBorder, "#586e75", "242"},
    {&Theme::PanelTitle, "#fdf6e3", "230"},
    {&Theme::TextPrimary, "#eee8d5", "254"},
    {&Theme::TextSecondary, "#93a1a1", "245"},
    {&Theme::SecondaryText, "#b7c0bc", "250"},
    {&Theme::MutedText, "#839496", "244"},
    {&Theme::Info, "#93a1a1", "245"},
    {&Theme::Success, "#859900", "100"},
    {&Theme::Warning, "#b58900", "136"},
    {&Theme::Error, "#dc322f", "160"},
    {&Theme::Accent, "#2aa198", "36"},
    {&Theme::Focus, "#268bd2", "32"},
    {&Theme::ModalBg, "#073642", "236"},
    {&Theme::StatusBg, "#002b36", "235"},
    {&Theme::StatusText, "#93a1a1", "245"},
    {&Theme::AssistantFg, "#859900", "100"},
    {&Theme::ReasoningFg, "#6c71c4", "61"},
    {&Theme::ToolFg, "#2aa198", "36"},
    {&Theme::DiffAddBg, "#173d1c", "22"},
    {&Theme::DiffAddStrongBg, "#2f5f2f", "29"},
    {&Theme::DiffRemoveBg, "#4a1f1c", "52"},
    {&Theme::DiffRemoveStrongBg, "#7a2d24", "88"},
    {&Theme::ComposerBorder, "#586e75", "242"},
    {&Theme::ComposerBorderFocus, "#268bd2", "32"},
    {&Theme::ScrollbarTrack, "#073642", "236"},
    {&Theme::ScrollbarThumb, "#586e75", "242"},
    {&Theme::LinkFg, "#268bd2", "32"},
    {&Theme::CodeFg, "#cb4b16", "166"},
    {&Theme::CodeBg, "#073642", "236"},
    {&Theme::CodeBlockBg, "#062f3a", "236"},
    {&Theme::TranscriptRail, "#2aa198", "36"},
    {&Theme::TranscriptShell, "#31545e", "238"},
    {&Theme::TranscriptPillBg, "#073642", "236"},
    {&Theme::CodeSurface, "#073642", "236"},
    {&Theme::TableHeaderBg, "#073642", "236"},
    {&Theme::TableBorder, "#2aa198", "36"},
};

// Overrides for dracula, layered on the base palette the same way as nord's.
constexpr FixedRole kDraculaRoles[] = {
    {&Theme::AppBg, "#282a36", "236"},
    {&Theme::PanelBorder, "#6272a4", "61"},
    {&Theme::PanelTitle, "#f8f8f2", "255"},
    {&Theme::TextPrimary, "#f8f8f2", "255"},
    {&Theme::TextSecondary, "#bd93f9", "141"},
    {&Theme::SecondaryText, "#d7c2ff", "183"},
    {&Theme::MutedText, "#9580c2", "104"},
    {&Theme::Info, "#8be9fd", "123"},
    {&Theme::Success, "#50fa7b", "84"},
    {&Theme::Warning, "#ffb86c", "215"},
    {&Theme::Error, "#ff5555", "203"},
    {&Theme::Accent, "#ff79c6", "212"},
    {&Theme::Focus, "#8be9fd", "123"},
    {&Theme::ModalBg, "#1f2130", "235"},
    {&Theme::StatusBg, "#282a36", "236"},
    {&Theme::StatusText, "#f8f8f2", "255"},
    {&Theme::AssistantFg, "#50fa7b", "84"},
    {&Theme::ReasoningFg, "#bd93f9", "141"},
    {&Theme::ToolFg, "#8be9fd", "123"},
    {&Theme::DiffAddBg, "#21392a", "22"},
    {&Theme::DiffAddStrongBg, "#2f5f43", "29"},
    {&Theme::DiffRemoveBg, "#4a232d", "52"},
    {&Theme::DiffRemoveStrongBg, "#7d3243", "89"},
    {&Theme::ComposerBorder, "#6272a4", "61"},
    {&Theme::ComposerBorderFocus, "#ff79c6", "212"},
    {&Theme::ScrollbarTrack, "#1f2130", "235"},
    {&Theme::ScrollbarThumb, "#6272a4", "61"},
    {&Theme::LinkFg, "#8be9fd", "123"},
    {&Theme::CodeBg, "#343746", "237"},
    {&Theme::CodeBlockBg, "#21222c", "235"},
    {&Theme::TranscriptRail, "#8be9fd", "123"},
    {&Theme::TranscriptShell, "#44475a", "239"},
    {&Theme::TranscriptPillBg, "#343746", "237"},
    {&Theme::CodeSurface, "#2b2d39", "236"},
    {&Theme::TableHeaderBg, "#343746", "237"},
    {&Theme::TableBorder, "#6272a4", "61"},
};
// Parses a hex string into 8-bit channels and gives RGB8{} when Color::FromText or rgb8 yields
// nothing; only the tint targets of the adaptive tables pass through here.
RGB8 rgbOfHex(std::string_view hex) {
  const auto c = rgb8(Color::FromText(hex));
  return c.value_or(RGB8{});
}

// Builds a theme by resolving each row of roles under profile. Roles that are absent from the
// table are never written, so they keep what a default Theme holds. Rows are applied in order and
// each writes one field, so a repeated role would keep its last row.
Theme adaptiveVariant(std::string name, bool dark, std::span<const AdaptiveRole> roles,
                      Profile profile, const RoleColor& background) {
  Theme t;
  t.Name = std::move(name);
  t.IsDark = dark;
  for (const AdaptiveRole& r : roles) {
    // Fallback hex, blend ratio and 256-colour index of a surface or tint row; a triple does not
    // use it.
    const AdaptiveSide side{r.hex, r.ratio, r.ansi256};
    // Each palette gives only its own side; the other stays empty.
    const AdaptiveSide dark_side = dark ? side : AdaptiveSide{};
    const AdaptiveSide light_side = dark ? AdaptiveSide{} : side;
    switch (r.kind) {
      case kTriple:
        // A triple ignores the background; its colour depends only on the profile.
        t.*r.field = profileColor(profile, r.hex, r.ansi256, r.ansi16);
        break;
      case kSurface:
        t.*r.field = adaptiveBackgroundColor(profile, background, dark, dark_side, light_side);
        break;
      case kTint: {
        // The target is placed on the palette's own side, and adaptiveColor reads only the side
        // chosen by dark, so the other target is a placeholder.
        const RGB8 target = rgbOfHex(r.target);
        t.*r.field = adaptiveTintColor(profile, background, dark, dark_side, light_side,
                                       dark ? target : RGB8{}, dark ? RGB8{} : target);
        break;
      }
    }
  }
  return t;
}

// Writes every row's colour into t, overwriting what t already held, and leaves every other role
// untouched. Because t is taken by value, a caller can layer a table over a copy of another theme.
Theme withFixed(Theme t, std::span<const FixedRole> roles, bool true_color) {
  for (const FixedRole& r : roles) t.*r.field = themeColor(true_color, r.hex, r.ansi256);
  return t;
}

Theme namedFixed(std::string name, std::span<const FixedRole> roles, bool true_color) {
  // Starting from the base palette means the named theme also inherits IsDark true and the Name
  // "dark"; only Name is replaced below.
  Theme t = withFixed(defaultThemeVariant(true_color), roles, true_color);
  t.Name = std::move(name);
  return t;
}

// The shared steps of surfaces and tints: only true colour blends.
RoleColor adaptiveColor(Profile profile, const RoleColor& background, bool dark,
                        const AdaptiveSide& dark_side, const AdaptiveSide& light_side,
                        RGB8 dark_target, RGB8 light_target) {
  // Only the side that matches dark is read, which is why the builders can pass an empty
  // AdaptiveSide for the other one.
  const AdaptiveSide& side = dark ? dark_side : light_side;
  switch (profile) {
    case Profile::kTrueColor: {
      const auto bg = rgb8(background);
      // When the background is absent or has no RGB form, the row's fixed fallback hex is used
      // instead of a blend.
      if (!bg) return Color::FromText(side.fallback_hex);
      // For dark CommandActive on #1e1e1e with ratio 0.18 toward #22d3ee: red is 30·0.82 + 34·0.18
      // = 30.72 → 31, green is 24.6 + 37.98 = 62.58 → 63, and blue is 24.6 + 42.84 = 67.44 → 67,
      // giving #1f3f43.
      return Color::FromText(
          hexColor(blendRGB(side.ratio, *bg, dark ? dark_target : light_target)));
    }
    // Under 256 colours the background is not consulted; the side's precomputed index is used in
    // place of a blend.
    case Profile::kANSI256:
      return Color::FromText(side.ansi256);
    // The 16-colour profile, the no-colour profile and any other profile leave the role absent, so
    // the terminal's own colour shows.
    default:
      return std::nullopt;
  }
}

}  // namespace

// Chooses the dark or light adaptive palette by dark alone; background is used only for the blends
// inside that palette.
Theme defaultAdaptiveThemeVariant(Profile profile, bool dark, const RoleColor& background) {
  return dark ? adaptiveDarkThemeVariant(profile, background)
              : adaptiveLightThemeVariant(profile, background);
}

Theme adaptiveDarkThemeVariant(Profile profile, const RoleColor& background) {
  return adaptiveVariant("dark", true, kDarkRoles, profile, background);
}

Theme adaptiveLightThemeVariant(Profile profile, const RoleColor& background) {
  return adaptiveVariant("light", false, kLightRoles, profile, background);
}

// Sets Name and IsDark before writing the base table; roles that are not in kBaseRoles keep
// Theme's defaults.
Theme defaultThemeVariant(bool true_color) {
  Theme t;
  t.Name = "dark";
  t.IsDark = true;
  return withFixed(std::move(t), kBaseRoles, true_color);
}

// The base palette with the nord overrides on top; solarizedTheme and draculaTheme below follow
// the same path with their own tables.
Theme nordTheme(bool true_color) {
  return namedFixed("nord", kNordRoles, true_color);
}

Theme solarizedTheme(bool true_color) {
  return namedFixed("solarized", kSolarizedRoles, true_color);
}

Theme draculaTheme(bool true_color) {
  return namedFixed("dracula", kDraculaRoles, true_color);
}

// A surface is a tint with a fixed target: white (255, 255, 255) for a dark palette, so it
// lightens the background, and black for a light one, so it darkens it.
RoleColor adaptiveBackgroundColor(Profile profile, const RoleColor& background, bool dark,
                                  const AdaptiveSide& dark_side, const AdaptiveSide& light_side) {
  return adaptiveColor(profile, background, dark, dark_side, light_side, RGB8{255, 255, 255},
                       RGB8{0, 0, 0});
}

// Follows the same steps as a surface, but the caller supplies both targets; when dark is true
// only dark_target is read, and otherwise only light_target.
RoleColor adaptiveTintColor(Profile profile, const RoleColor& background, bool dark,
                            const AdaptiveSide& dark_side, const AdaptiveSide& light_side,
                            RGB8 dark_target, RGB8 light_target) {
  return adaptiveColor(profile, background, dark, dark_side, light_side, dark_target, light_target);
}

// Weights from by 1 − t and to by t. With channels in 0..255 and t in 0..1, the rounded value
// stays in 0..255. For example, from 0 to 255 at t 0.5 gives 127.5, which rounds to 128.
int blendChannel(int from, int to, double t) {
  // std::round takes halves away from zero.
  const double v = std::round(static_cast<double>(from) * (1 - t) + static_cast<double>(to) * t);
  // Converting through std::uint8_t keeps only the low eight bits of the rounded value.
  return static_cast<int>(static_cast<std::uint8_t>(static_cast<long>(v)));
}

RGB8 blendRGB(double t, RGB8 from, RGB8 to) {
  return RGB8{blendChannel(from.r, to.r, t), blendChannel(from.g, to.g, t),
              blendChannel(from.b, to.b, t)};
}

// Masks each channel to eight bits before printing two lower-case hex digits, so (10, 171, 255)
// gives #0aabff.
std::string hexColor(RGB8 c) {
  return base::Sprintf("#%02x%02x%02x", c.r & 0xff, c.g & 0xff, c.b & 0xff);
}

}  // namespace nuvrel::tui::tuikit
