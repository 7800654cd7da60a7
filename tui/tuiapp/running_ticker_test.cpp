/*
 * Tests for the running ticker. Each case builds a model with a theme whose five ticker colours
 * differ, draws through ModelTestAccess, and reads the styled output back as one level per code
 * point by matching each run's foreground against the model's style set. The tests check where the
 * sweep sits at each tick and when the tip is drawn still. They also check that styles are rebuilt
 * only when the theme changes, that the first tip comes from the clock, and when the spinner tick
 * resumes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/term/style/parse.h"
#include "base/term/text/text.h"
#include "base/text/utf8.h"
#include "tui/blocks/dark_theme_test.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

using A = ModelTestAccess;
using modeltest::Fixture;

// A theme whose five ticker colours differ, so every level can be told
// apart on the screen.
tuikit::Theme tickerTheme() {
  // Five different RGB values give each of the five ticker styles its own foreground, so matching
  // a run's colour names exactly one level.
  tuikit::Theme t = darkTheme();
  t.HelpHintFg = base::term::Color::RGB(10, 10, 10);
  t.SecondaryText = base::term::Color::RGB(20, 20, 20);
  t.Info = base::term::Color::RGB(30, 30, 30);
  t.SpinnerFg = base::term::Color::RGB(40, 40, 40);
  t.Focus = base::term::Color::RGB(50, 50, 50);
  return t;
}

// The ticker level of every code point of the drawn text.
std::vector<int> levelsOf(const Model& m, const std::string& drawn) {
  // Each style is rendered on a sample letter and parsed back, so colours[i] is the foreground
  // that level i really produces.
  std::vector<base::term::Color> colours;
  for (const base::term::Style& s : A::tickerStyles(m)) {
    colours.push_back(base::term::ParseStyled(s.Render("x"))[0].runs[0].fg);
  }
  std::vector<int> levels;
  for (const auto& row : base::term::ParseStyled(drawn)) {
    for (const auto& run : row.runs) {
      // A run whose colour matches no style keeps level -1.
      int level = -1;
      for (std::size_t i = 0; i < colours.size(); ++i) {
        if (colours[i] == run.fg) level = static_cast<int>(i);
      }
      // One level is pushed per decoded rune, stepping by the rune's width field with a floor of
      // one, the same stepping the ticker uses.
      for (std::size_t p = 0; p < run.text.size();) {
        p += std::max<std::size_t>(1, base::DecodeRune(std::string_view(run.text).substr(p)).width);
        levels.push_back(level);
      }
    }
  }
  return levels;
}

// Worked example for tick 7: the span is 10 + 2*4 = 18 and the centre is 0.55*7 = 3.85, so the
// highlight sits at -0.15. For 'a' that gives 1 - |0.5+0.15|/5.5 ≈ 0.88, which is level 4. For 'b'
// it gives ≈0.70, which is level 3.
TEST(RunningTickerTest, TheHighlightSweepsAcrossTheTip) {
  const struct {
    std::string tip;
    std::uint64_t tick;
    std::vector<int> want;  // the first code points
  } cases[] = {
      {"abcdefghij", 0, {0, 0, 0, 0, 0, 0}},
      {"abcdefghij", 1, {1, 0, 0, 0, 0, 0}},
      {"abcdefghij", 7, {4, 3, 2, 1, 0, 0}},
      {"abcdefghij", 8, {4, 3, 2, 2, 1, 0}},
      {"abcdefghij", 9, {4, 4, 3, 2, 1, 0}},
      {"abcdefghij", 10, {3, 4, 3, 3, 2, 1}},
      // 0.55 columns per tick wraps after the tip and 8 more columns.
      {"abcdefghij", 32, {0, 0, 0, 0, 0, 0}},
      {"abcdefghij", 33, {0, 0, 0, 0, 0, 0}},
      {"abcdefghij", 34, {1, 0, 0, 0, 0, 0}},
      // A wide character takes two columns.
      {"日ab", 7, {3, 2, 1}},
      {"  abc  ", 7, {4, 3, 2}},
  };
  // Each case gets a fresh fixture, so the tick, theme and style cache of one case never leak into
  // the next.
  for (const auto& c : cases) {
    Fixture f;
    A::applyTheme(*f.model, tickerTheme());
    A::setTick(*f.model, c.tick);
    const std::string drawn = A::tickerText(*f.model, c.tip);
    // Styling must not change the text: the stripped drawing equals the trimmed tip.
    EXPECT_EQ(base::term::Strip(drawn), base::TrimSpace(c.tip));
    std::vector<int> got = levelsOf(*f.model, drawn);
    // Only the leading code points named in want are compared.
    got.resize(c.want.size());
    EXPECT_EQ(got, c.want) << c.tip << " at tick " << c.tick;
  }
  Fixture f;
  // A tip of only spaces trims to empty, and the ticker returns an empty string with no styling.
  EXPECT_EQ(A::tickerText(*f.model, "   "), "");
}

// At tick 9 the highlight sits at 0.95, so the first letter scores ≈0.92 and is level 4 when
// moving. When still, every letter is level 0, the quiet hint colour.
TEST(RunningTickerTest, TheTipStandsStillWhenAnimationCannotKeepUp) {
  const struct {
    const char* name;
    bool noAnimation, scrolledUp;
    int frameMillis;
    bool still;
  } cases[] = {
      {"animated", false, false, 0, false},
      {"animations off", true, false, 0, true},
      {"the transcript scrolled up", false, true, 0, true},
      {"a frame of 40 ms", false, false, 40, true},
      {"a frame of 39 ms", false, false, 39, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    A::applyTheme(*f.model, tickerTheme());
    A::setRunning(*f.model, true);
    A::setTick(*f.model, 9);
    A::setNoAnimation(*f.model, c.noAnimation);
    A::setFollowAway(*f.model, c.scrolledUp);
    // 40 ms equals the slow-frame limit and counts as slow; 39 ms stays animated.
    A::setLastFrameCost(*f.model, std::chrono::milliseconds(c.frameMillis));
    // The counters are compared before and after, so each case must make exactly one still or one
    // animated render.
    const Diagnostics before = f.model->diag();
    const std::string hint = f.model->buildRunningHintText();
    const std::string tip = runningTips()[static_cast<std::size_t>(f.model->runningTip())];
    EXPECT_EQ(base::term::Strip(hint), "⠋ " + tip) << c.name;
    const Diagnostics& after = f.model->diag();
    EXPECT_EQ(after.RunningTickerStaticRenders - before.RunningTickerStaticRenders,
              c.still ? 1u : 0u)
        << c.name;
    EXPECT_EQ(after.RunningTickerAnimatedRenders - before.RunningTickerAnimatedRenders,
              c.still ? 0u : 1u)
        << c.name;
    // Still: the whole tip in the quiet hint colour; moving: lit at its start.
    const std::vector<int> levels = levelsOf(*f.model, hint.substr(hint.find(' ') + 1));
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.front(), c.still ? 0 : 4) << c.name;
    EXPECT_EQ(std::count(levels.begin(), levels.end(), 0) == static_cast<long>(levels.size()),
              c.still)
        << c.name;
  }
}

// Misses are counted from after the theme is applied, so the first draw builds the set once, and a
// second draw at another tick with another tip reuses it.
TEST(RunningTickerTest, StylesAreBuiltOncePerTheme) {
  Fixture f;
  const auto misses = [&] { return f.model->diag().RunningTickerStyleCacheMisses; };
  A::applyTheme(*f.model, tickerTheme());
  const auto start = misses();
  A::setTick(*f.model, 5);
  A::tickerText(*f.model, "tip one");
  A::setTick(*f.model, 6);
  A::tickerText(*f.model, "tip two");
  EXPECT_EQ(misses() - start, 1u);
  // A new theme draws with its own colours.
  tuikit::Theme other = tickerTheme();
  other.Focus = base::term::Color::RGB(99, 0, 0);
  // Changing one colour changes the theme's cache key, so the next draw builds the set again.
  A::applyTheme(*f.model, other);
  A::setTick(*f.model, 8);
  const std::string drawn = A::tickerText(*f.model, "tip");
  EXPECT_EQ(misses() - start, 2u);
  // At tick 8 the centre is 4.4 within a span of 11, so 't' scores ≈0.98 and takes level 4, the
  // Focus colour.
  EXPECT_EQ(base::term::ParseStyled(drawn)[0].runs[0].fg, base::term::Color::RGB(99, 0, 0));
}

// The tip index is |UnixNano % count|. The last case is -1 s plus 999999998 ns, which is -2 ns.
// The % operator keeps the sign, so the result is -2, and llabs makes it 2.
TEST(RunningTickerTest, ARunStartsOnATipChosenByTheClock) {
  const struct {
    std::int64_t sec, nsec;
    int tip;
  } cases[] = {{1, 3, 3}, {0, 7, 2}, {2, 0, 0}, {-1, 999999998, 2}};
  for (const auto& c : cases) {
    Fixture f;
    // A stale tick and a scheduled flag are set first, to show that starting a run resets both.
    A::setTick(*f.model, 77);
    A::spinnerTickScheduled(*f.model) = true;
    f.harness.clock().Set(base::Time::FromUnix(c.sec, c.nsec));
    A::startRunningAnimation(*f.model);
    EXPECT_EQ(f.model->runningTip(), c.tip) << c.sec << "." << c.nsec;
    EXPECT_EQ(A::runningTick(*f.model), 0u);
    EXPECT_FALSE(A::spinnerTickScheduled(*f.model));
  }
}

// A tick is returned only for a run that is in progress, followed at the tail, and with no tick
// already scheduled.
TEST(RunningTickerTest, TheSpinnerResumesOnlyForAFollowedRunWithNoTickInFlight) {
  const struct {
    const char* name;
    bool running, scrolledUp, inFlight, resumes;
  } cases[] = {
      {"a followed run", true, false, false, true},
      {"no run", false, false, false, false},
      {"scrolled up", true, true, false, false},
      {"a tick already in flight", true, false, true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    A::setRunning(*f.model, c.running);
    A::setFollowAway(*f.model, c.scrolledUp);
    A::spinnerTickScheduled(*f.model) = c.inFlight;
    EXPECT_EQ(static_cast<bool>(A::resumeRunning(*f.model)), c.resumes) << c.name;
    // The flag ends set if it already was, or if this call scheduled a tick.
    EXPECT_EQ(A::spinnerTickScheduled(*f.model), c.inFlight || c.resumes) << c.name;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
