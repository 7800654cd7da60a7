/*
 * Checks that a KeyBinding matches only its exact key names while enabled. It also checks that
 * Help::View skips disabled bindings, stops at the first item that would pass the width, and adds
 * the ellipsis only when it still fits.
 */
#include "base/term/widget/help.h"

#include <gtest/gtest.h>

#include "base/term/widget/test_keys.h"

#include "base/term/text/text.h"

namespace nuvrel::base::term {
namespace {

KeyMsg ctrl(char32_t c) {
  return key(c, kModCtrl);
}

TEST(KeyBindingTest, MatchesByExactNameWhileEnabled) {
  KeyBinding quit{{"ctrl+c", "esc"}, "ctrl+c", "quit"};
  EXPECT_TRUE(quit.Matches(ctrl('c')));
  EXPECT_TRUE(quit.Matches(key(kKeyEsc)));
  // Plain c and ctrl+shift+c differ from the name "ctrl+c", so neither matches.
  EXPECT_FALSE(quit.Matches(key('c', kModNone, "c")));
  EXPECT_FALSE(quit.Matches(key('c', kModCtrl | kModShift)));

  quit.disabled = true;
  EXPECT_FALSE(quit.Enabled());
  EXPECT_FALSE(quit.Matches(ctrl('c')));
  EXPECT_FALSE(KeyBinding{}.Enabled());
}

TEST(HelpTest, OneLineFormCutWithEllipsisAtTheWidth) {
  const std::vector<KeyBinding> bindings = {
      {{"enter"}, "enter", "send"},     {{"x"}, "x", "hidden", /*disabled=*/true},
      {{}, "none", "no keys"},          {{"esc"}, "esc", "cancel"},
      {{"ctrl+o"}, "ctrl+o", "expand"},
  };
  Help help;
  help.separator = "  ";
  // With the two-space separator, the items are 10, 12 and 15 cells, so 37 fits all three. At 36
  // the third overflows, and " …" brings the line to 24, which 23 no longer allows.
  struct Case {
    int width;
    std::string want;
  } cases[] = {
      {0, "enter send  esc cancel  ctrl+o expand"},
      {37, "enter send  esc cancel  ctrl+o expand"},
      {36, "enter send  esc cancel …"},
      {24, "enter send  esc cancel …"},
      {23, "enter send  esc cancel"},  // no room left for the ellipsis
      {12, "enter send …"},
  };
  for (const Case& c : cases) {
    help.width = c.width;
    const std::string got = help.View(bindings);
    EXPECT_EQ(got, c.want) << "width " << c.width;
    if (c.width > 0) {
      EXPECT_LE(Width(got), c.width);
    }
  }
}

TEST(HelpTest, StylesEachPart) {
  Help help;
  help.separator = "  ";
  help.key_style = Style().Bold();
  help.desc_style = Style().Italic();
  help.width = 12;
  help.ellipsis_style = Style().Faint();
  // At width 12 the second item would bring the line to 16 cells, so only the ellipsis follows "a
  // one".
  const std::string got = help.View({{{"a"}, "a", "one"}, {{"b"}, "b", "two two"}});
  EXPECT_EQ(Strip(got), "a one …");
  EXPECT_NE(got.find("\x1b[1ma\x1b[0m"), std::string::npos) << got;
  EXPECT_NE(got.find("\x1b[3mone\x1b[0m"), std::string::npos) << got;
  EXPECT_NE(got.find("\x1b[2m…\x1b[0m"), std::string::npos) << got;
}

}  // namespace
}  // namespace nuvrel::base::term
