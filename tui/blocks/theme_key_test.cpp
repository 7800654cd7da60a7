/*
 * Checks the order of the theme key's fields and that unset colours leave empty ones, how a render
 * context chooses between an explicit key and the theme's own, and the foreground and background
 * hex helpers.
 */
#include "tui/blocks/theme_key.h"

#include <gtest/gtest.h>

#include "base/text/text.h"
#include "tui/blocks/blocks.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::term::Color;

TEST(ThemeKeyTest, FieldsInOrderWithEmptyUnsetColours) {
  tuikit::Theme t;
  t.Name = "dark";
  t.IsDark = true;
  t.Profile = base::term::Profile::kTrueColor;
  t.TextPrimary = Color::RGB(0x11, 0x22, 0x33);
  t.SecondaryText = Color();  // the no-colour value counts as unset
  t.Error = Color::Indexed(196);
  // Four leading fields plus twenty colours make 24 fields; index 4 is TextPrimary and index 23 is
  // Error.
  const std::vector<std::string> fields = base::Split(themeRenderCacheKey(t), "|");
  ASSERT_EQ(fields.size(), 24u);
  EXPECT_EQ(fields[0], "dark");
  EXPECT_EQ(fields[1], "true");
  EXPECT_EQ(fields[2], "false");
  EXPECT_EQ(fields[3], "truecolor");
  EXPECT_EQ(fields[4], "#112233");
  EXPECT_EQ(fields[5], "");  // SecondaryText
  EXPECT_EQ(fields[6], "");  // MutedText, absent
  EXPECT_EQ(fields[23], "#ff0000");

  // An explicit key wins; a blank one falls back to the theme's.
  BlockRenderContext ctx{.Theme = t, .ThemeKey = " k "};
  // Spaces around an explicit key are trimmed; a key that is blank after trimming gives way to
  // themeRenderCacheKey.
  EXPECT_EQ(ctx.renderThemeKey(), "k");
  ctx.ThemeKey = " ";
  EXPECT_EQ(ctx.renderThemeKey(), themeRenderCacheKey(t));
}

TEST(ThemeKeyTest, StyleColours) {
  const auto s = base::term::Style().Foreground(Color::RGB(1, 2, 254));
  EXPECT_EQ(styleForegroundToAnsiPtr(s), "#0102fe");
  EXPECT_EQ(styleBackgroundToAnsiPtr(s), std::nullopt);
  EXPECT_EQ(colorToAnsiPtr(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
