/*
 * Builds the text that identifies a theme for render caches. It starts with the theme name, the
 * dark and no-colour flags and a profile word, then adds each of twenty theme colours as "#rrggbb"
 * or an empty field, all joined with "|". The hex helpers keep only the high byte of each 16-bit
 * channel, so colours that differ only in their low bits give the same key.
 */
#include "tui/blocks/theme_key.h"

#include "base/strfmt/strfmt.h"
#include "base/text/text.h"

namespace nuvrel::tui::tuiapp {

namespace {

// Each listed profile maps to a fixed word; kUnknown, and any value matching no case, falls out of
// the switch to "unknown".
std::string profileName(base::term::Profile p) {
  switch (p) {
    case base::term::Profile::kNotATerminal:
      return "notty";
    case base::term::Profile::kNoColor:
      return "ascii";
    case base::term::Profile::kANSI:
      return "ansi";
    case base::term::Profile::kANSI256:
      return "ansi256";
    case base::term::Profile::kTrueColor:
      return "truecolor";
    case base::term::Profile::kUnknown:
      break;
  }
  return "unknown";
}

}  // namespace

std::optional<std::string> colorToAnsiPtr(const std::optional<base::term::Color>& color) {
  if (!color || color->IsNone()) return std::nullopt;
  const base::term::RGBA c = color->Rgba();
  // Shifting right by 8 keeps the top byte of a channel: 0x1100 prints as "11", 0xffff as "ff".
  return base::Sprintf("#%02x%02x%02x", c.r >> 8, c.g >> 8, c.b >> 8);
}

std::optional<std::string> styleForegroundToAnsiPtr(const base::term::Style& style) {
  return colorToAnsiPtr(style.foreground());
}

std::optional<std::string> styleBackgroundToAnsiPtr(const base::term::Style& style) {
  return colorToAnsiPtr(style.background());
}

std::string themeRenderCacheKey(const tuikit::Theme& t) {
  std::vector<std::string> fields = {t.Name, t.IsDark ? "true" : "false",
                                     t.NoColor ? "true" : "false", profileName(t.Profile)};
  for (const auto* c :
       {&t.TextPrimary,   &t.SecondaryText, &t.MutedText, &t.AssistantFg, &t.ReasoningFg,
        &t.UserFg,        &t.UserPrefixFg,  &t.ToolFg,    &t.Accent,      &t.Focus,
        &t.LinkFg,        &t.CodeFg,        &t.CodeBg,    &t.CodeBlockFg, &t.CodeBlockBg,
        &t.TableHeaderBg, &t.TableBorder,   &t.Success,   &t.Warning,     &t.Error}) {
    // An unset or no-colour entry still adds a field, an empty one, so every colour keeps its
    // place after the four leading fields.
    fields.push_back(colorToAnsiPtr(*c).value_or(""));
  }
  return base::Join(fields, "|");
}

}  // namespace nuvrel::tui::tuiapp
