/*
 * Table-driven tests in which each case is a list of steps, closures run in order against a fresh
 * Fixture whose harness runs commands and moves a clock. They check the hint stack (which entry
 * shows and which ids, texts and priorities remain), the one-shot timer commands for frame ticks,
 * hint clears and the Ctrl+C expiry, the overlay key row cut to the window width, and the double
 * Ctrl+C quit when an arming's expiry arrives late.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/strfmt/strfmt.h"
#include "tui/program/timers.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

using namespace modeltest;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

using Step = std::function<void(Fixture&)>;

// The default life of one hour outlasts every case that does not advance the clock that far, so
// the hint stays unless it is removed.
Step show(std::string text, HintPriority priority, base::Duration after = hours(1),
          bool clearOnMessage = false) {
  return
      [=](Fixture& f) { f.harness.Run(f.model->showHint(text, priority, clearOnMessage, after)); };
}
Step showNothing(std::string text) {
  return [=](Fixture& f) {
    // An empty command means the text cleaned to nothing; the urgent priority shows it would
    // otherwise have been displayed.
    EXPECT_FALSE(f.model->showHint(text, HintPriorityUrgent, false, hours(1))) << text;
  };
}
Step send(base::term::Msg msg) {
  return [=](Fixture& f) { f.harness.Send(msg); };
}
Step advance(base::Duration d) {
  return [=](Fixture& f) { f.harness.Advance(d); };
}
Step removeText(std::string text) {
  return [=](Fixture& f) { f.model->removeHintsByText(text); };
}
Step dismissMessages() {
  return [](Fixture& f) { f.model->dismissMessageHints(); };
}
Step dismissVisible() {
  return [](Fixture& f) { f.model->dismissVisibleHint(); };
}
Step expectHint(std::string want) {
  return [=](Fixture& f) { EXPECT_EQ(f.model->hint(), want) << "on the way"; };
}

// "id:text:priority" for each entry left, in order.
std::vector<std::string> entries(const Model& m) {
  std::vector<std::string> out;
  for (const hintEntry& e : m.hintEntries()) {
    // Each entry prints as "id:text:priority", e.g. "2:older:2" for a normal hint with id 2.
    out.push_back(base::Sprintf("%d:%s:%d", e.id, e.text, e.priority));
  }
  return out;
}

// In the urgent case the hints live 1 s, 5 s and 0.5 s: at 600 ms only the newer notice has
// expired and urgent still outranks the older one; at 1100 ms urgent has expired too, so the older
// notice, the only one left, shows.
TEST(HintStackTest, PrioritiesLifetimesAndRemovals) {
  using V = std::vector<std::string>;
  const HintPriority normal = HintPriorityNormal, warning = HintPriorityWarning,
                     urgent = HintPriorityUrgent;
  const struct {
    std::string name;
    std::vector<Step> steps;
    std::string wantHint;
    V wantEntries;
  } cases[] = {
      {"blank texts raise nothing and use no id",
       {show("x", normal), showNothing("   "), showNothing(" \t\r\n "), show("y", 1)},
       "x",
       V{"1:x:2", "2:y:1"}},
      {"of equal rank the later shows",
       {show("first", normal), show("second", normal)},
       "second",
       V{"1:first:2", "2:second:2"}},
      {"removing the later brings back the earlier",
       {show("first", normal), show("second", normal), send(clearHintMsg{2})},
       "first",
       V{"1:first:2"}},
      {"an urgent hint outranks later notices; its expiry shows the newest live one",
       {show("urgent", urgent, seconds(1)), show("older", normal, seconds(5)),
        show("newer", normal, milliseconds(500)), expectHint("urgent"), advance(milliseconds(600)),
        expectHint("urgent"), advance(milliseconds(500))},
       "older",
       V{"2:older:2"}},
      {"priority 0 ranks as a notice",
       {show("a", normal), show("b", 0), expectHint("b"), show("c", 0), show("d", normal)},
       "d",
       V{"1:a:2", "2:b:2", "3:c:2", "4:d:2"}},
      {"a clear for an id already gone, for id 0 or an unknown id changes nothing",
       {show("a", normal), show("b", warning), send(clearHintMsg{2}), send(clearHintMsg{2}),
        send(clearHintMsg{0}), send(clearHintMsg{99})},
       "a",
       V{"1:a:2"}},
      {"new content sweeps only the hints that ask for it",
       {show("press Ctrl+C again to quit", urgent, seconds(2)),
        show("replaced pending follow-up message", normal, seconds(2)),
        show("interrupt requested", urgent, milliseconds(1800), true),
        show("slash commands are unavailable while running", warning, milliseconds(1600), true),
        dismissMessages()},
       "press Ctrl+C again to quit",
       V{"1:press Ctrl+C again to quit:4", "2:replaced pending follow-up message:2"}},
      {"a text removal takes every copy, trimmed on both sides",
       {show(" dup ", normal), show("other", warning), show("dup", urgent), removeText("  dup\n")},
       "other",
       V{"2:other:3"}},
      {"a blank text removal does nothing",
       {show("a", normal), removeText(" \n ")},
       "a",
       V{"1:a:2"}},
      {"without a delay a hint never expires by time",
       {show("stays", normal, base::Duration::zero()), show("goes", urgent, milliseconds(10)),
        advance(hours(2))},
       "stays",
       V{"1:stays:2"}},
      {"dismissing the shown hint shows the next in rank",
       {show("a", normal), show("b", urgent), show("c", warning), dismissVisible(), expectHint("c"),
        dismissVisible()},
       "a",
       V{"1:a:2"}},
      {"dismissing with nothing shown changes nothing", {dismissVisible()}, "", V{}},
      {"escape sequences go and line breaks become one space",
       {show("\x1b]0;x\x07"
             "a\nb",
             normal),
        showNothing("\x1b[31m\r\n\x07"), show("c\r\n\r\nd\re", normal)},
       "c d e",
       V{"1:a b:2", "2:c d e:2"}},
      {"a host's hint is cleaned the same way",
       {send(SetHintMsg{.Hint = "\x1b[2Jtool\x1b[0m failed:\nboom"})},
       "tool failed: boom",
       V{"1:tool failed: boom:2"}},
  };
  // Each case starts on a new Fixture, so hint ids begin again at 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const Step& step : c.steps) step(f);
    EXPECT_EQ(f.model->hint(), c.wantHint);
    EXPECT_EQ(entries(*f.model), c.wantEntries);
    // The visible index must agree with the shown text, and must be -1 exactly when nothing shows.
    const int visible = f.model->visibleHintIndex();
    if (c.wantHint.empty()) {
      EXPECT_EQ(visible, -1);
    } else {
      ASSERT_GE(visible, 0);
      EXPECT_EQ(f.model->hintEntries()[static_cast<std::size_t>(visible)].text, c.wantHint);
    }
  }
}

TEST(TimerCommandTest, DelaysAndMessages) {
  // A fixed non-zero time, so a fired message's timestamp can be compared and the zero-time case
  // differs from it.
  const base::Time at = base::Time::FromUnix(1'700'000'000, 0);
  const struct {
    std::string name;
    base::term::Cmd cmd;
    std::optional<base::Duration> wantAfter;  // none: no command at all
    std::function<void(const base::term::Msg&)> check;
  } cases[] = {
      {"frame tick", frameTickCmd(kFrameRenderDrain, milliseconds(40)), milliseconds(40),
       [&](const base::term::Msg& m) {
         ASSERT_TRUE(m.Is<frameTickMsg>());
         EXPECT_EQ(m.As<frameTickMsg>()->kind, "render_drain");
         EXPECT_EQ(m.As<frameTickMsg>()->at, at) << "the time it fired";
       }},
      {"frame tick without an interval", frameTickCmd(kFrameViewportSync, base::Duration::zero()),
       milliseconds(16),
       [](const base::term::Msg& m) { EXPECT_EQ(m.As<frameTickMsg>()->kind, "viewport_sync"); }},
      {"frame tick with a negative interval", frameTickCmd("offscreen", milliseconds(-5)),
       milliseconds(16), nullptr},
      {"hint clear", clearHintLaterCmd(7, milliseconds(1600)), milliseconds(1600),
       [](const base::term::Msg& m) { EXPECT_EQ(m.As<clearHintMsg>()->id, 7u); }},
      {"hint clear for id 0", clearHintLaterCmd(0, seconds(1)), std::nullopt, nullptr},
      {"hint clear without a delay", clearHintLaterCmd(3, base::Duration::zero()), std::nullopt,
       nullptr},
      {"Ctrl+C expiry", expireCtrlCCmd(at, 4), seconds(2),
       [&](const base::term::Msg& m) {
         EXPECT_EQ(m.As<ctrlCExpireMsg>()->armedAt, at);
         EXPECT_EQ(m.As<ctrlCExpireMsg>()->seq, 4u);
       }},
      {"Ctrl+C expiry of the zero time", expireCtrlCCmd(base::Time(), 4), std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No expected delay means no command may be built: a hint clear for id 0 or without a delay,
    // or a Ctrl+C expiry of the zero time.
    if (!c.wantAfter) {
      EXPECT_FALSE(c.cmd);
      continue;
    }
    ASSERT_TRUE(c.cmd);
    // Calling the command gives a tick message that holds the delay; fire(at) builds the message
    // as if the timer went off at that time.
    const base::term::Msg msg = c.cmd();
    const auto* tick = msg.As<base::term::TickMsg>();
    ASSERT_NE(tick, nullptr) << "a one-shot timer";
    // A frame interval of zero or less is expected to come out as 16 ms.
    EXPECT_EQ(tick->after, *c.wantAfter);
    if (c.check) c.check(tick->fire(at));
  }
}

TEST(OverlayHintRowTest, TheListKeysFollowTheWindowWidth) {
  const struct {
    int width;
    std::string want;
  } cases[] = {
      {80, "/  ↑/↓ select  enter apply  tab fill"},
      {40, "/  ↑/↓ select …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    // Each width gets its own fixture with a dark theme and 24 rows.
    Fixture f(baseConfig(), {{"NUVREL_THEME", "dark"}}, c.width, 24);
    // The first styled segment of the overlay help line must already be cut to the width: the full
    // row at 80 columns, an ellipsis after "select" at 40.
    EXPECT_EQ(base::term::ParseStyled(f.model->overlayHintText(" / "))[0].Text(), c.want);
    f.harness.Send(typed('/'));
    // Typing '/' opens the list, and the screen must show that same row.
    EXPECT_NE(f.harness.ScreenText().find(c.want), std::string::npos) << f.harness.ScreenText();
  }
}

// The double Ctrl+C on the harness's clock: `advance` fires the timers that
// come due, `late` moves the clock alone so their messages arrive later.
TEST(CtrlCContractTest, QuitReArmAndLateExpiry) {
  // kAdvance moves the clock and fires due timers, kLate moves only the clock, kFireDue fires what
  // is due without moving it.
  enum Op { kPress, kAdvance, kLate, kFireDue };
  const struct {
    std::string name;
    std::vector<std::pair<Op, base::Duration>> steps;
    bool wantQuit, wantArmed;
    std::uint64_t wantSeq;
    std::string wantHint;
  } cases[] = {
      {"a second press 1.9 s later quits",
       {{kPress, {}}, {kAdvance, milliseconds(1900)}, {kPress, {}}},
       true,
       true,
       1,
       "press Ctrl+C again to quit"},
      {"after 2.1 s the expiry has disarmed and a press arms again",
       {{kPress, {}}, {kAdvance, milliseconds(2100)}, {kPress, {}}},
       false,
       true,
       2,
       "press Ctrl+C again to quit"},
      {"the window ends unconfirmed",
       {{kPress, {}}, {kAdvance, milliseconds(2100)}},
       false,
       false,
       1,
       ""},
      {"the first arming's late expiry leaves the second and its hint",
       {{kPress, {}}, {kLate, milliseconds(2100)}, {kPress, {}}, {kFireDue, {}}},
       false,
       true,
       2,
       "press Ctrl+C again to quit"},
      {"the second arming then keeps its own full window",
       {{kPress, {}},
        {kLate, milliseconds(2100)},
        {kPress, {}},
        {kFireDue, {}},
        {kAdvance, milliseconds(1900)},
        {kPress, {}}},
       true,
       true,
       2,
       "press Ctrl+C again to quit"},
  };
  // Worked case: a press at 0 arms with seq 1; kLate moves to 2.1 s, past the 2 s window, without
  // firing the expiry, so the next press arms again with seq 2; kFireDue then delivers the first
  // expiry, carrying seq 1, which is expected to leave the second arming and its hint in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& [op, d] : c.steps) {
      switch (op) {
        case kPress:
          f.harness.Send(ctrl('c'));
          break;
        case kAdvance:
          f.harness.Advance(d);
          break;
        case kLate:
          f.harness.clock().Advance(d);
          break;
        case kFireDue:
          f.harness.Advance(base::Duration::zero());
          break;
      }
    }
    // Quitting is read from the harness; the arming, its sequence number and the hint from the
    // model.
    EXPECT_EQ(f.harness.quit(), c.wantQuit);
    EXPECT_EQ(f.model->ctrlCArmed(), c.wantArmed);
    EXPECT_EQ(f.model->ctrlCArmSeq(), c.wantSeq);
    EXPECT_EQ(f.model->hint(), c.wantHint);
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
