/*
 * Tests for the viewport: offset clamping at both ends and on new content, lines shared through a
 * pointer, scrolling by page, half page, line and wheel, rebound and switched-off keys, and how
 * View cuts wide characters and keeps escape sequences.
 */
#include "base/term/widget/viewport.h"

#include <gtest/gtest.h>

#include "base/term/widget/test_keys.h"

#include "base/strfmt/strfmt.h"
#include "base/term/text/text.h"

namespace nuvrel::base::term {
namespace {

// A wheel event that defaults to a press, since the viewport scrolls only on presses.
MouseMsg wheel(MouseButton b, MouseAction a = MouseAction::kPress) {
  MouseMsg m;
  m.button = b;
  m.action = a;
  return m;
}

// Ten lines "0" … "9" in a window three rows high.
Viewport tenLines() {
  // Four cells wide and three rows high over ten lines gives a maximum offset of 7.
  Viewport v(4, 3);
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) lines.push_back(Sprintf("%d", i));
  v.SetLines(lines);
  return v;
}

TEST(ViewportTest, OffsetsClampAtBothEnds) {
  Viewport v = tenLines();
  EXPECT_EQ(v.MaxYOffset(), 7);
  v.SetYOffset(-5);
  EXPECT_EQ(v.YOffset(), 0);
  EXPECT_TRUE(v.AtTop());
  v.SetYOffset(100);
  EXPECT_EQ(v.YOffset(), 7);
  EXPECT_TRUE(v.AtBottom());
  v.ScrollDown(1);
  EXPECT_EQ(v.YOffset(), 7);
  v.GotoTop();
  v.ScrollUp(1);
  EXPECT_EQ(v.YOffset(), 0);

  v.GotoBottom();
  // Two lines under three rows bring the maximum to 0, so the offset drops from 7 to 0.
  v.SetContent("a\nb");  // shorter content pulls the offset back
  EXPECT_EQ(v.YOffset(), 0);
  EXPECT_TRUE(v.AtBottom());
  EXPECT_EQ(v.MaxYOffset(), 0);
}

TEST(ViewportTest, SharedLinesAreShownWithoutACopy) {
  auto lines = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"a", "b", "c"});
  Viewport v(1, 2);
  v.SetSharedLines(lines);
  v.GotoBottom();
  EXPECT_EQ(v.View(), "b\nc");
  // The owner changes its lines and hands them over again: the offset
  // follows the shorter content.
  lines->assign({"x"});
  v.SetSharedLines(lines);
  EXPECT_EQ(v.YOffset(), 0);
  EXPECT_EQ(v.View(), "x\n ");
  // A copy of the widget shows the same lines until it is given its own.
  Viewport copy = v;
  copy.SetLines({"y"});
  EXPECT_EQ(v.View(), "x\n ");
  v.SetSharedLines(nullptr);
  EXPECT_EQ(v.TotalLines(), 0);
  EXPECT_EQ(v.View(), " \n ");
}

TEST(ViewportTest, PagesAndTheWheelScroll) {
  Viewport v = tenLines();
  v.mouse_wheel_delta = 5;
  struct Step {
    Msg msg;
    int want;
  } steps[] = {
      {key(kKeyPgDown), 3},
      {key(kKeyPgDown), 6},
      {key(kKeyPgDown), 7},
      {key(kKeyPgUp), 4},
      {key('u', kModCtrl), 3},  // half of three rows
      {key('d', kModCtrl), 4},
      {wheel(MouseButton::kWheelUp), 0},
      {wheel(MouseButton::kWheelDown), 5},
      {wheel(MouseButton::kWheelDown, MouseAction::kRelease), 5},
      {key(kKeyUp), 4},
      {key(kKeyDown), 5},
  };
  for (const Step& s : steps) {
    v.Update(s.msg);
    EXPECT_EQ(v.YOffset(), s.want);
  }
  v.mouse_wheel_enabled = false;
  v.Update(wheel(MouseButton::kWheelDown));
  EXPECT_EQ(v.YOffset(), 5);
}

TEST(ViewportTest, SwitchedOffKeysDoNothing) {
  Viewport v = tenLines();
  // After this, "f", space and Ctrl+U are bound to nothing, and Shift+PgDn moves half a page, one
  // row.
  v.keys.up.disabled = v.keys.down.disabled = v.keys.left.disabled = v.keys.right.disabled = true;
  v.keys.page_up = {{"pgup"}};
  v.keys.page_down = {{"pgdown"}};
  v.keys.half_page_up = {{"shift+pgup"}};
  v.keys.half_page_down = {{"shift+pgdown"}};
  v.horizontal_step = 0;
  v.SetYOffset(3);
  for (const KeyMsg& k : {key(kKeyUp), key(kKeyDown), key(kKeyLeft), key(kKeyRight), key('f'),
                          key('u', kModCtrl), key(kKeySpace)}) {
    v.Update(k);
    EXPECT_EQ(v.YOffset(), 3) << k.String();
    EXPECT_EQ(v.XOffset(), 0) << k.String();
  }
  v.Update(key(kKeyPgDown, kModShift));
  EXPECT_EQ(v.YOffset(), 4);
  v.Update(key(kKeyPgUp));
  EXPECT_EQ(v.YOffset(), 1);
}

TEST(ViewportTest, ViewCutsAndPadsToTheSize) {
  Viewport v(4, 3);
  // "中文字x" is cut to the four cells of "中文"; the escape sequences around "bold" are kept while the
  // text is cut.
  v.SetContent("ab\n中文字x\n\x1b[1mbold text\x1b[0m");
  EXPECT_EQ(v.View(), "ab  \n中文\n\x1b[1mbold\x1b[0m");
  v.SetHeight(4);
  EXPECT_EQ(Strip(v.View()), "ab  \n中文\nbold\n    ");

  v.horizontal_step = 1;
  // The widest line, "bold text", is nine cells, so one step right is allowed.
  v.Update(key(kKeyRight));
  EXPECT_EQ(v.XOffset(), 1);
  // Half a wide character is a blank; the bold state stays open.
  EXPECT_EQ(v.View(), "b   \n 文 \n\x1b[1mold \x1b[0m\n    ");
}

}  // namespace
}  // namespace nuvrel::base::term
