/*
 * Drives the Model through the test Harness and checks what follows: construction from Config and
 * Options, window sizing, the Ctrl+C and Ctrl+D quit rules, the footer, frame-cost diagnostics,
 * the running indicator, the palette slide, theme and colour-profile reports, the status refresh
 * tick, log chunks, hints, and the rendered frame with its fitting helpers. Most tests build a
 * Fixture, feed it messages and harness clock advances, and then read the model's accessors or the
 * screen rows. A few call NewModel directly to see the state before any window size. Table-driven
 * tests build a fresh Fixture per row.
 */
#include "tui/tuiapp/model.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/term/harness.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/display_text.h"
#include "tui/narrative/narrative_markdown.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {

namespace {

using base::term::Harness;
using base::term::KeyMsg;
using base::term::Msg;
using std::chrono::milliseconds;
using namespace modeltest;

// Keeps only transcript-kind blocks, in document order, so the welcome card never shows up. A
// block of that kind that is not a TranscriptBlock would throw std::bad_cast.
std::vector<std::string> transcriptLines(Model& m) {
  std::vector<std::string> out;
  for (const BlockPtr& b : m.doc().FindByKind(kBlockTranscript)) {
    out.push_back(dynamic_cast<const TranscriptBlock&>(*b).Raw);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Construction

TEST(NewModelTest, BuildsTheWidgetsItsScreenNeeds) {
  // Neither Init nor a window size has run yet, so these are the widths and heights the model
  // starts with: 80 columns, 20 viewport rows and a one-row composer that can grow to four.
  const auto m = NewModel(baseConfig(), testOptions({{"NUVREL_THEME", "dark"}}));
  const auto& ta = m->textarea();
  EXPECT_EQ(ta.placeholder, "Type your message, @agent, #path/to/file, or $skill");
  EXPECT_EQ(ta.prompt(0), "> ");
  EXPECT_EQ(ta.prompt(1), "  ");
  EXPECT_EQ(ta.prompt_width, 2);
  EXPECT_EQ(ta.char_limit, 0);
  EXPECT_EQ(ta.Width(), 80);
  EXPECT_EQ(ta.Height(), 1);
  EXPECT_EQ(ta.MaxHeight(), 4);
  EXPECT_TRUE(ta.Focused());

  const auto& vp = m->viewport();
  EXPECT_EQ(vp.width(), 80);
  EXPECT_EQ(vp.height(), 20);
  EXPECT_EQ(vp.mouse_wheel_delta, 5);
  EXPECT_EQ(vp.horizontal_step, 0);
  // Arrow bindings are disabled on the viewport; only the page and half-page keys below scroll it.
  for (const KeyBinding* off : {&vp.keys.up, &vp.keys.down, &vp.keys.left, &vp.keys.right}) {
    EXPECT_FALSE(off->Enabled());
  }
  const struct {
    const KeyBinding* binding;
    std::string key;
  } pages[] = {{&vp.keys.page_up, "pgup"},
               {&vp.keys.page_down, "pgdown"},
               {&vp.keys.half_page_up, "shift+pgup"},
               {&vp.keys.half_page_down, "shift+pgdown"}};
  for (const auto& p : pages) {
    EXPECT_EQ(p.binding->keys, std::vector<std::string>{p.key});
    EXPECT_EQ(p.binding->help_key, "");
  }

  const auto& palette = m->palette();
  EXPECT_EQ(palette.title, "Commands");
  EXPECT_EQ(palette.width(), 20);
  EXPECT_EQ(palette.height(), 10);
  EXPECT_FALSE(palette.show_help);
  EXPECT_FALSE(palette.show_status_bar);
  EXPECT_TRUE(palette.filtering_enabled);
  ASSERT_EQ(palette.Items().size(), 3u) << "the blank name gets no row";
  EXPECT_EQ(palette.Items()[0]->Title(), "/help");
  EXPECT_EQ(palette.Items()[0]->Description(), "Run slash command help");
  EXPECT_EQ(palette.Items()[0]->FilterValue(), "help");
  EXPECT_EQ(palette.title_style.foreground(), m->theme().TitleStyle().foreground());

  EXPECT_EQ(m->spinner().interval(), milliseconds(60));
  EXPECT_EQ(m->diag().RedrawMode, "fullscreen");
  EXPECT_TRUE(m->diag().UpdateMessagesByLane.empty());
  EXPECT_EQ(m->historyIndex(), -1);
  // Nothing is in the document yet: the card is only pending until the first window size.
  EXPECT_TRUE(m->welcomeCardPending());
  EXPECT_FALSE(m->ready());
  EXPECT_EQ(m->doc().Len(), 0);
}

// RefreshStatus runs once during construction. Its values are trimmed, and a blank model name
// becomes the "not configured" text. The mode key is enabled only when a ToggleMode callback
// exists.
TEST(NewModelTest, ReadsStatusModeAndWorkspaceFromTheCallbacks) {
  const struct {
    std::string model, context;
    bool withToggle;
    std::string wantModel, wantContext;
  } cases[] = {
      {"   ", "", false, "not configured (/connect)", ""},
      {" gpt-x ", " 1.2k/200k(1%) ", true, "gpt-x", "1.2k/200k(1%)"},
  };
  for (const auto& c : cases) {
    Config cfg = baseConfig();
    int calls = 0;
    cfg.RefreshStatus = [&] {
      ++calls;
      return std::pair{c.model, c.context};
    };
    cfg.ModeLabel = [] { return std::string(" auto "); };
    cfg.RefreshWorkspace = [] { return std::string(" /home/me/elsewhere "); };
    if (c.withToggle) cfg.ToggleMode = [] { return base::Result<std::string>("mode"); };
    const auto m = NewModel(cfg, testOptions({{"NUVREL_THEME", "dark"}}));
    EXPECT_EQ(m->statusModel(), c.wantModel);
    EXPECT_EQ(m->statusContext(), c.wantContext);
    EXPECT_EQ(m->diag().DriverStatusCalls, 1u);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(m->statusModeLabel(), "auto");
    EXPECT_EQ(m->cfg().Workspace, "/home/me/elsewhere");
    EXPECT_EQ(m->keys().Mode.Enabled(), c.withToggle);
  }
}

// A refreshed workspace that is only spaces leaves the configured path in place.
TEST(NewModelTest, ABlankRefreshedWorkspaceKeepsTheConfiguredOne) {
  Config cfg = baseConfig();
  cfg.RefreshWorkspace = [] { return std::string("  "); };
  EXPECT_EQ(NewModel(cfg, testOptions({}))->cfg().Workspace, "/srv/project");
}

// A zero or negative setting falls back to the default, while any positive one is kept as given.
TEST(ConfigTest, ZeroStreamSettingsMeanTheirDefaults) {
  Config cfg;
  const StreamSettings d = resolvedStreamSettings(cfg);
  EXPECT_EQ(d.TickInterval, milliseconds(16));
  EXPECT_EQ(d.WarmDelay, milliseconds(40));
  EXPECT_EQ(d.NormalCPS, 68);
  EXPECT_EQ(d.CatchupCPS, 128);
  EXPECT_EQ(d.TargetLag, milliseconds(160));
  EXPECT_EQ(d.NormalMaxTick, 5);
  EXPECT_EQ(d.CatchupMaxTick, 12);

  cfg.StreamTickInterval = -milliseconds(5);
  cfg.StreamCatchupCPS = -1;
  cfg.StreamWarmDelay = milliseconds(7);
  cfg.StreamNormalMaxTick = 2;
  const StreamSettings s = resolvedStreamSettings(cfg);
  EXPECT_EQ(s.TickInterval, milliseconds(16)) << "below zero counts as unset";
  EXPECT_EQ(s.CatchupCPS, 128);
  EXPECT_EQ(s.WarmDelay, milliseconds(7));
  EXPECT_EQ(s.NormalMaxTick, 2);
}

// ---------------------------------------------------------------------------
// Window size and layout

TEST(WindowSizeTest, SizesFollowTheWindow) {
  // The viewport height is the window height less eight, but never below one: 24 rows give 16. At
  // 0x0, the widths fall back to the smallest values in the last row.
  const struct {
    int width, height;
    int viewportWidth, paletteWidth, paletteHeight, fixedRowWidth, helpWidth;
  } cases[] = {
      {47, 18, 45, 35, 8, 41, 23},   // below 48 columns: no scrollbar column
      {48, 26, 45, 36, 16, 42, 24},  // from 48 columns: one more for the scrollbar
      {30, 30, 28, 30, 16, 24, 20},  // the palette is wider than the window
      {80, 24, 77, 68, 14, 74, 40}, {10, 10, 8, 30, 8, 14, 20}, {0, 0, 1, 30, 8, 14, 20},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.harness.Send(base::term::WindowSizeMsg{c.width, c.height});
    const Model& m = *f.model;
    EXPECT_EQ(m.viewport().width(), c.viewportWidth) << c.width;
    EXPECT_EQ(m.palette().width(), c.paletteWidth) << c.width;
    EXPECT_EQ(m.palette().height(), c.paletteHeight) << c.height;
    EXPECT_EQ(m.fixedRowContentWidth(), c.fixedRowWidth) << c.width;
    EXPECT_EQ(m.help().width, c.helpWidth) << c.width;
    EXPECT_EQ(m.viewport().height(), std::max(c.height - 8, 1)) << c.height;
  }
}

// Until the first size, the view renders only "loading...". Forty initial lines overflow the
// viewport, yet the view starts at the bottom with the card last. A second size adds no second
// card.
TEST(WindowSizeTest, TheFirstSizeAppendsTheWelcomeCardOnceAndScrollsToTheBottom) {
  Config cfg = baseConfig();
  for (int i = 0; i < 40; ++i) cfg.InitialLogs.push_back("line " + std::to_string(i));
  const auto m = NewModel(cfg, testOptions({{"NUVREL_THEME", "dark"}}));
  m->Init();
  EXPECT_TRUE(m->doc().FindByKind(kBlockWelcome).empty()) << "no card before the width is known";
  EXPECT_EQ(m->Render().content, "loading...");

  m->Update(base::term::WindowSizeMsg{80, 24});
  EXPECT_TRUE(m->ready());
  EXPECT_EQ(m->doc().FindByKind(kBlockWelcome).size(), 1u);
  EXPECT_EQ(m->doc().Last()->Kind(), kBlockWelcome);
  EXPECT_GT(m->viewport().TotalLines(), m->viewport().height());
  EXPECT_TRUE(m->viewport().AtBottom());

  m->Update(base::term::WindowSizeMsg{100, 30});
  EXPECT_EQ(m->doc().FindByKind(kBlockWelcome).size(), 1u);
}

TEST(WindowSizeTest, NoCardWhenTheConfigAsksForNone) {
  Config cfg = baseConfig();
  cfg.ShowWelcomeCard = false;
  Fixture f(cfg);
  EXPECT_EQ(f.model->doc().Len(), 0);
}

// ---------------------------------------------------------------------------
// Ctrl+C, Ctrl+D and the text area

TEST(CtrlCTest, TwiceWithinTwoSecondsQuits) {
  // The first press saves the draft to the history before clearing it. A second press 1.5 s later
  // is inside the window, so it quits.
  Fixture f;
  f.harness.Send(typed('h'));
  f.harness.Send(typed('i'));
  EXPECT_EQ(f.model->textarea().Value(), "hi");

  f.harness.Send(ctrl('c'));
  EXPECT_TRUE(f.model->ctrlCArmed());
  EXPECT_EQ(f.model->hint(), "press Ctrl+C again to quit");
  EXPECT_EQ(f.model->textarea().Value(), "") << "the draft is cleared";
  EXPECT_EQ(f.model->history(), std::vector<std::string>{"hi"}) << "and kept in the history";
  EXPECT_FALSE(f.harness.quit());

  f.harness.Advance(milliseconds(1500));
  f.harness.Send(ctrl('c'));
  EXPECT_TRUE(f.harness.quit());
}

// Only press events count, so a release neither quits nor disarms.
TEST(CtrlCTest, AKeyReleaseIsNotASecondPress) {
  Fixture f;
  KeyMsg press = ctrl('c');
  KeyMsg release = press;
  release.event = base::term::KeyEvent::kRelease;
  f.harness.Send(press);
  f.harness.Send(release);
  EXPECT_FALSE(f.harness.quit());
  EXPECT_TRUE(f.model->ctrlCArmed()) << "nor does it disarm";
}

// The captured expiry command is discarded unrun, so the model stays armed. The press at exactly
// two seconds yields just one command, and running it gives a QuitMsg, which shows the boundary
// counts as within the window.
TEST(CtrlCTest, ExactlyTwoSecondsLaterStillQuits) {
  Fixture f;
  f.harness.CaptureCommands(true);
  f.harness.Send(ctrl('c'));
  f.harness.TakeCommands();  // the expiry never fires
  f.harness.clock().Advance(std::chrono::seconds(2));
  f.harness.Send(ctrl('c'));
  const auto cmds = f.harness.TakeCommands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_TRUE(cmds[0]().Is<base::term::QuitMsg>());
}

// Any other key disarms. While a turn runs, Ctrl+C never arms, however often it is pressed, and
// shows the interrupt hint instead.
TEST(CtrlCTest, AnotherKeyDisarmsAndARunningTurnNeverQuits) {
  Fixture f;
  f.harness.Send(ctrl('c'));
  f.harness.Send(typed('x'));
  EXPECT_FALSE(f.model->ctrlCArmed());
  f.harness.Send(ctrl('c'));
  EXPECT_FALSE(f.harness.quit()) << "the second Ctrl+C armed again";

  Fixture running;
  running.harness.Send(SetRunningMsg{true});
  for (int i = 0; i < 3; ++i) running.harness.Send(ctrl('c'));
  EXPECT_FALSE(running.harness.quit());
  EXPECT_FALSE(running.model->ctrlCArmed());
  EXPECT_EQ(running.model->hint(), "press Esc to interrupt running task");
}

// An expiry disarms only when both its time and its sequence match the latest arming. An older
// sequence, a shifted time or a zero time leaves the model armed. The exact pair clears the hint
// and resets the arming time.
TEST(CtrlCTest, OnlyTheExpiryOfTheLatestArmingDisarms) {
  Fixture f;
  f.harness.Send(ctrl('c'));
  const base::Time armedAt = f.model->lastCtrlCAt();
  const std::uint64_t seq = f.model->ctrlCArmSeq();
  const struct {
    ctrlCExpireMsg msg;
    bool armedAfter;
  } cases[] = {
      {{armedAt, seq - 1}, true},
      {{armedAt.Add(milliseconds(1)), seq}, true},
      {{base::Time(), seq}, true},
      {{armedAt, seq}, false},
  };
  for (const auto& c : cases) {
    f.harness.Send(c.msg);
    EXPECT_EQ(f.model->ctrlCArmed(), c.armedAfter) << c.msg.seq;
  }
  EXPECT_EQ(f.model->hint(), "");
  EXPECT_TRUE(f.model->lastCtrlCAt().IsZero());
}

// At t=2 s, the first arming's expiry and hint timer fire but match an older arming, so they
// change nothing. The second arming expires at t=3 s.
TEST(CtrlCTest, ReArmingOutlivesTheFirstArmingsTimers) {
  Fixture f;
  f.harness.Send(ctrl('c'));
  f.harness.Send(typed('x'));
  f.harness.Advance(std::chrono::seconds(1));
  f.harness.Send(ctrl('c'));
  f.harness.Advance(std::chrono::seconds(1));  // the first arming's expiry and hint timer fire
  EXPECT_TRUE(f.model->ctrlCArmed());
  EXPECT_EQ(f.model->hint(), "press Ctrl+C again to quit");
  f.harness.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(f.model->ctrlCArmed());
  EXPECT_EQ(f.model->hint(), "");
}

// With text in the composer, Ctrl+D is ignored and the text stays.
TEST(CtrlDTest, QuitsOnlyOnAnEmptyComposer) {
  Fixture f;
  f.harness.Send(typed('a'));
  f.harness.Send(ctrl('d'));
  EXPECT_FALSE(f.harness.quit());
  EXPECT_EQ(f.model->textarea().Value(), "a");
  f.harness.Send(key(base::term::kKeyBackspace));
  f.harness.Send(ctrl('d'));
  EXPECT_TRUE(f.harness.quit());
}

// Messages of unknown types give no command and leave the frame as it was.
TEST(InputTest, UnknownMessagesAreIgnored) {
  Fixture f;
  const std::string before = f.harness.view().content;
  f.harness.CaptureCommands(true);
  f.harness.Send(42);
  f.harness.Send(std::string("stray"));
  EXPECT_TRUE(f.harness.TakeCommands().empty());
  EXPECT_EQ(f.harness.view().content, before);
}

// The footer order is the mode label, then shift+tab when a toggle exists, then esc while running,
// with two spaces between parts.
TEST(FooterTest, ShowsTheModeLabelAndTheKeysOfTheState) {
  const struct {
    bool toggle, running;
    std::string label, want;
  } cases[] = {
      {false, false, "", ""},
      {false, true, "", "esc"},
      {true, false, "", "shift+tab"},
      {true, true, "", "shift+tab  esc"},
      {true, false, "auto", "auto  shift+tab"},
      {false, false, "auto", "auto"},
  };
  for (const auto& c : cases) {
    Config cfg = baseConfig();
    if (c.toggle) cfg.ToggleMode = [] { return base::Result<std::string>("mode"); };
    Fixture f(cfg);
    f.harness.Send(SetStatusMsg{.ModeLabel = c.label});
    if (c.running) f.harness.Send(SetRunningMsg{true});
    EXPECT_EQ(base::TrimSpace(f.harness.Screen().back().Text()), c.want)
        << c.toggle << c.running << c.label;
  }
}

// An open prompt shows its own enter and esc keys, and an open palette leaves only esc.
TEST(FooterTest, APromptOrAListReplacesTheRunningKeys) {
  const struct {
    bool prompt, palette;
    std::string want;
  } cases[] = {
      {false, false, "shift+tab  esc"},
      {true, false, "enter  esc"},
      {false, true, "esc"},
  };
  for (const auto& c : cases) {
    Config cfg = baseConfig();
    cfg.ToggleMode = [] { return base::Result<std::string>("mode"); };
    Fixture f(cfg);
    f.harness.Send(SetRunningMsg{true});
    if (c.prompt) {
      ModelTestAccess::setPrompt(*f.model, true);
      showPrompt(f.harness);
    }
    if (c.palette) ModelTestAccess::startPaletteSlide(*f.model, true, 0);
    std::vector<std::string> labels;
    for (const KeyBinding& b : f.model->currentFooterHelp()) labels.push_back(b.help_key);
    EXPECT_EQ(base::Join(labels, "  "), c.want) << c.prompt << c.palette;
  }
}

// A frame's cost holds the updates since the frame before, which the view's
// duration alone leaves out.
TEST(DiagnosticsTest, AFrameCostsItsUpdatesAndItsView) {
  // Every reading is a millisecond after the one before.
  class SteppingClock : public base::Clock {
   public:
    // Each reading adds a millisecond, so any span between two readings is at least 1 ms. Now is
    // const, hence the mutable counter.
    base::Time Now() const override { return base::Time().Add(std::chrono::milliseconds(++n_)); }

   private:
    mutable int n_ = 0;
  };
  auto m = NewModel(baseConfig(),
                    testOptions({{"NUVREL_THEME", "dark"}}, std::make_shared<SteppingClock>()));
  (void)m->Init();
  (void)m->Update(base::term::WindowSizeMsg{80, 24});
  (void)m->Render();
  (void)m->Update(typed('a'));
  (void)m->Update(typed('b'));
  (void)m->Render();
  const Diagnostics& d = m->diag();
  // Two updates, each measured from two readings, add up to at least 2 ms.
  EXPECT_GE(d.LastUpdateDuration, std::chrono::milliseconds(2)) << "both keys count";
  EXPECT_GT(d.LastFrameDuration, base::Duration::zero());
  EXPECT_EQ(d.LastFrameCost, d.LastUpdateDuration + d.LastFrameDuration);
  (void)m->Render();
  // No update happened since the previous frame, so nothing is carried into this one.
  EXPECT_EQ(m->diag().LastUpdateDuration, base::Duration::zero()) << "counted once";
}

// Mouse, blur and focus leave the text alone, while the paste still stamps the last input time
// with the harness clock.
TEST(InputTest, APasteLandsInTheComposerAndMouseAndFocusChangeNothing) {
  Fixture f;
  f.harness.Send(base::term::PasteMsg{"pasted"});
  f.harness.Send(base::term::MouseMsg{3, 3, base::term::MouseButton::kWheelUp});
  f.harness.Send(base::term::BlurMsg{});
  f.harness.Send(base::term::FocusMsg{});
  EXPECT_EQ(f.model->textarea().Value(), "pasted");
  EXPECT_EQ(f.model->diag().LastInputAt.Unix(), f.harness.clock().Now().Unix());
}

// ---------------------------------------------------------------------------
// Running indicator and palette slide

TEST(RunningIndicatorTest, ATickWhileIdleStopsTheSpinner) {
  // A tick while idle asks for no further tick and leaves the spinner on frame zero.
  Fixture f;
  f.harness.CaptureCommands(true);
  f.harness.Send(base::term::SpinnerTickMsg{f.model->spinner().id(), 1});
  EXPECT_TRUE(f.harness.TakeCommands().empty());
  EXPECT_EQ(f.model->spinner().frame(), 0);
}

// Frames are 60 ms apart. The spinner cycles through ten frames, so 59 frames leave it on frame 9.
// The tip moves once per 60 frames among five tips.
TEST(RunningIndicatorTest, TheTipMovesEverySixtyFramesUnlessAPromptIsOpen) {
  const struct {
    bool prompt, selecting;
    int frames, tipSteps, spinnerFrame;
  } cases[] = {
      {false, false, 59, 0, 59 % 10}, {false, false, 60, 1, 0}, {false, false, 120, 2, 0},
      {true, false, 60, 0, 0},        {false, true, 60, 0, 0},  // a held view keeps both still
  };
  for (const auto& c : cases) {
    Fixture f;
    f.harness.Send(SetRunningMsg{true});
    const int startTip = f.model->runningTip();
    if (c.prompt) ModelTestAccess::setPrompt(*f.model, true);
    if (c.selecting) ModelTestAccess::selectTranscript(*f.model);
    f.harness.Run(ModelTestAccess::resumeRunning(*f.model));
    f.harness.Advance(milliseconds(60) * c.frames);
    EXPECT_EQ(f.model->runningTip(), (startTip + c.tipSteps) % 5) << c.frames;
    EXPECT_EQ(f.model->spinner().frame(), c.spinnerFrame) << c.frames;
  }
}

TEST(RunningIndicatorTest, TheHintRowShowsTheSpinnerAndTip) {
  Fixture f;
  f.harness.Send(SetRunningMsg{true});
  // The spinner's first frame is shown before the tip, and the window title reports the run.
  const std::string tip = runningTips()[static_cast<std::size_t>(f.model->runningTip())];
  EXPECT_NE(f.harness.ScreenText().find("⠋ " + tip), std::string::npos) << f.harness.ScreenText();
  EXPECT_EQ(f.harness.view().title, "NUVREL • running");
  f.harness.Send(SetRunningMsg{false});
  EXPECT_EQ(f.harness.ScreenText().find(tip), std::string::npos);
}

// A closing slide drops three lines a frame and stops at zero: 7 goes to 4, then 1, then 0, while
// 3 reaches 0 in one frame. With animation off, it jumps to zero at once.
TEST(PaletteSlideTest, MovesThreeLinesAFrameOrJumps) {
  const struct {
    bool noAnimation;
    int from;
    std::vector<int> steps;  // visible lines after each frame
  } cases[] = {
      {false, 7, {4, 1, 0}},
      {false, 3, {0}},
      {true, 7, {0}},
  };
  for (const auto& c : cases) {
    Config cfg = baseConfig();
    cfg.NoAnimation = c.noAnimation;
    Fixture f(cfg);
    f.harness.CaptureCommands(true);
    ModelTestAccess::startPaletteSlide(*f.model, false, c.from);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      f.harness.Send(paletteAnimationMsg{});
      EXPECT_EQ(f.model->paletteAnimLines(), c.steps[i]) << c.from << " step " << i;
      // The next frame is asked for only while short of the target.
      EXPECT_EQ(f.harness.TakeCommands().size(), i + 1 < c.steps.size() ? 1u : 0u);
    }
    f.harness.Send(paletteAnimationMsg{});
    EXPECT_TRUE(f.harness.TakeCommands().empty()) << "the slide has ended";
  }
}

// ---------------------------------------------------------------------------
// Theme reports

TEST(ThemeReportTest, ABackgroundReportCountsOnlyForAnAutomaticTheme) {
  // No theme setting, or "auto", makes the theme automatic. Only then does a light background
  // report switch to light, and only then does a focus event ask the terminal for its background
  // again. A named theme keeps its name and stays dark.
  const struct {
    Env env;
    bool wantLight;
  } cases[] = {
      {{}, true},
      {{{"NUVREL_THEME", "auto"}}, true},
      {{{"NUVREL_THEME", "dark"}}, false},
      {{{"NUVREL_THEME", "nord"}}, false},
  };
  for (const auto& c : cases) {
    Fixture f(baseConfig(), c.env);
    const bool automatic = c.wantLight;
    EXPECT_EQ(f.model->themeAuto(), automatic);
    // Init, and the first window size, ask the terminal only for an automatic theme.
    EXPECT_EQ(f.harness.background_requests(), automatic ? 2 : 0);
    const tuikit::Theme before = f.model->theme();
    EXPECT_TRUE(before.IsDark);
    f.harness.Send(base::term::BackgroundColorMsg{base::term::Color::FromText("#f8f8f8")});
    EXPECT_EQ(!f.model->theme().IsDark, c.wantLight);
    if (!c.wantLight) {
      EXPECT_EQ(f.model->theme().Name, before.Name);
    }
    f.harness.Send(base::term::FocusMsg{});
    EXPECT_EQ(f.harness.background_requests(), automatic ? 3 : 0);
  }
}

// An unknown profile is taken as truecolour. With NoColor set, the profile is forced to
// kNotATerminal whatever the report says.
TEST(ThemeReportTest, AProfileReportCountsOnlyWithColoursOnAndANewProfile) {
  using base::term::Profile;
  const struct {
    bool noColor;
    Profile reported, want;
  } cases[] = {
      {false, Profile::kANSI256, Profile::kANSI256},
      {false, Profile::kANSI, Profile::kANSI},
      {false, Profile::kUnknown, Profile::kTrueColor},
      {false, Profile::kTrueColor, Profile::kTrueColor},
      {true, Profile::kANSI256, Profile::kNotATerminal},
  };
  for (const auto& c : cases) {
    Config cfg = baseConfig();
    cfg.NoColor = c.noColor;
    Fixture f(cfg);
    f.harness.Send(base::term::ColorProfileMsg{c.reported});
    EXPECT_EQ(f.model->colorProfile(), c.want) << static_cast<int>(c.reported);
    EXPECT_EQ(f.model->theme().Profile, c.want) << static_cast<int>(c.reported);
    EXPECT_EQ(f.model->theme().NoColor, c.noColor);
  }
}

// The same old theme object is passed after the report, yet the renderer is built again. That
// shows the report cleared the cache rather than the cache being keyed on the theme.
TEST(ThemeReportTest, AThemeChangeDropsTheSharedMarkdownRenderer) {
  Fixture f;
  const tuikit::Theme theme = f.model->theme();
  sharedMarkdownRenderer(40, tuikit::LineStyleAssistant, theme);
  const auto before = markdownRenderStats().renderer_builds;
  sharedMarkdownRenderer(40, tuikit::LineStyleAssistant, theme);
  EXPECT_EQ(markdownRenderStats().renderer_builds, before) << "kept while the theme stands";
  f.harness.Send(base::term::ColorProfileMsg{base::term::Profile::kANSI256});
  sharedMarkdownRenderer(40, tuikit::LineStyleAssistant, theme);
  EXPECT_EQ(markdownRenderStats().renderer_builds, before + 1);
}

// ---------------------------------------------------------------------------
// Status refresh

TEST(StatusRefreshTest, EachTickRefreshesAndTheCardFollows) {
  // The refresh tick runs every 1200 ms, so after one tick RefreshStatus has been called twice,
  // counting construction. The card, the title and the header follow the new model name, and 12.5k
  // is shown rounded to 13k.
  Config cfg = baseConfig();
  std::string model = "";
  cfg.RefreshStatus = [&] { return std::pair{model, std::string("12.5k/200k(6%)")}; };
  cfg.ModeLabel = [] { return std::string("full_access"); };
  Fixture f(cfg);
  EXPECT_NE(f.harness.ScreenText().find("not configured (/connect)"), std::string::npos);
  model = "sonnet";
  f.harness.Advance(milliseconds(1200));
  EXPECT_EQ(f.model->statusModel(), "sonnet");
  EXPECT_EQ(f.model->diag().DriverStatusCalls, 2u);
  const auto& card =
      dynamic_cast<const WelcomeBlock&>(*f.model->doc().FindByKind(kBlockWelcome)[0]);
  EXPECT_EQ(card.ModelName, "sonnet");
  const std::string screen = f.harness.ScreenText();
  EXPECT_NE(screen.find("model:     sonnet"), std::string::npos) << screen;
  EXPECT_NE(screen.find("13k/200k(6%)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("full_access"), std::string::npos) << screen;
  EXPECT_EQ(f.harness.view().title, "NUVREL • sonnet");
  const auto rows = f.harness.Screen();
  // The header is the fifth row from the bottom, above the rule, input bar, rule and footer.
  const std::string header = rows[rows.size() - 5].Text();
  EXPECT_NE(header.find("/srv/project"), std::string::npos) << header;
  EXPECT_NE(header.find("sonnet"), std::string::npos) << header;

  // The tick arms itself again. A model name that is only spaces brings back the "not configured"
  // text.
  f.harness.Advance(milliseconds(1200));
  EXPECT_EQ(f.model->diag().DriverStatusCalls, 3u) << "the tick was armed again";
  model = " ";
  f.harness.Advance(milliseconds(1200));
  EXPECT_EQ(f.model->statusModel(), "not configured (/connect)");
}

// Every call after the first blocks until released. This shows that the tick issues the refresh as
// a command, counted when issued but not run, and that the update loop keeps handling messages
// meanwhile. The next tick is armed only once the answer arrives.
TEST(StatusRefreshTest, ASlowRefreshDoesNotHoldTheUpdateLoop) {
  Config cfg = baseConfig();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  cfg.RefreshStatus = [&] {
    std::unique_lock lk(mu);
    if (++calls > 1) {
      // Bounded, so a broken model fails the test instead of hanging it.
      cv.wait_for(lk, std::chrono::seconds(10), [&] { return release; });
    }
    return std::pair{std::string(calls > 1 ? "slow-model" : "first"), std::string()};
  };
  Fixture f(cfg);
  f.harness.CaptureCommands(true);
  f.harness.Advance(milliseconds(1200));
  auto cmds = f.harness.TakeCommands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(calls, 1) << "the refresh is a command, not work done in Update";
  EXPECT_EQ(f.model->diag().DriverStatusCalls, 2u);

  Msg answer;
  // The refresh command runs on its own thread, the way a command pool would run it, while the
  // test sends a resize on this one.
  std::thread refresher([&] { answer = cmds[0](); });
  f.harness.Send(base::term::WindowSizeMsg{100, 30});
  EXPECT_EQ(f.model->viewport().width(), 97) << "handled while the refresh blocks";
  EXPECT_EQ(f.model->statusModel(), "first");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  refresher.join();

  f.harness.CaptureCommands(false);
  f.harness.Send(answer);
  EXPECT_EQ(f.model->statusModel(), "slow-model");
  f.harness.Advance(milliseconds(1200));
  EXPECT_EQ(calls, 3) << "the next tick follows the answer";
}

// Values set by SetStatusMsg stand through three ticks, since there is no callback to call, and a
// usage of "0" is hidden.
TEST(StatusRefreshTest, WithoutCallbacksTheTickOnlyReArms) {
  Fixture f;
  f.harness.Send(SetStatusMsg{.Workspace = "/elsewhere", .Model = "m1", .Context = "0"});
  f.harness.Advance(milliseconds(1200 * 3));
  EXPECT_EQ(f.model->statusModel(), "m1");
  EXPECT_EQ(f.model->cfg().Workspace, "/elsewhere");
  EXPECT_EQ(f.model->diag().DriverStatusCalls, 0u);
  EXPECT_EQ(f.harness.ScreenText().find(" 0\n"), std::string::npos) << "a usage of 0 is not shown";
}

// ---------------------------------------------------------------------------
// Log chunks

TEST(LogChunkTest, ChunksBecomeClassifiedLinesAcrossBoundaries) {
  using V = std::vector<std::string>;
  // A line cut across chunks joins up, and its unfinished tail waits in the stream line. A lone CR
  // restarts the line, so only the last redraw is kept. Blank lines before the first line are
  // dropped, but later ones stay. A tab becomes four spaces and the bell is removed.
  const struct {
    std::string name;
    V chunks;
    V lines;
    std::string unfinished;
  } cases[] = {
      {"unfinished line completed later", {"ab", "c\nd"}, {"abc"}, "d"},
      {"escape sequence cut in two", {"x\x1b[3", "1mred\x1b[0m\n"}, {"xred"}, ""},
      {"CR LF cut in two", {"one\r", "\ntwo\n"}, {"one", "two"}, ""},
      {"lone CR redraws the line", {"10%\r50%", "\r100%\n"}, {"100%"}, ""},
      {"blank lines before the first line dropped",
       {"\n\n", "first\n\nsecond\n"},
       {"first", "", "second"},
       ""},
      {"tabs and controls cleaned", {"a\tb\x07\n"}, {"a    b"}, ""},
  };
  for (const auto& c : cases) {
    Config cfg = baseConfig();
    cfg.ShowWelcomeCard = false;
    Fixture f(cfg);
    for (const auto& chunk : c.chunks) f.harness.Send(LogChunkMsg{chunk});
    f.harness.Advance(milliseconds(40));
    EXPECT_EQ(transcriptLines(*f.model), c.lines) << c.name;
    EXPECT_EQ(f.model->streamLine(), c.unfinished) << c.name;
  }
}

// The "* answer" line is classed as assistant output, and the plain line after it takes the same
// class.
TEST(LogChunkTest, LinesTakeTheClassOfTheLineBefore) {
  Config cfg = baseConfig();
  cfg.ShowWelcomeCard = false;
  Fixture f(cfg);
  f.harness.Send(LogChunkMsg{"* answer\ncontinued\n"});
  f.harness.Advance(milliseconds(40));
  const auto blocks = f.model->doc().FindByKind(kBlockTranscript);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(dynamic_cast<const TranscriptBlock&>(*blocks[1]).Style, tuikit::LineStyleAssistant);
  EXPECT_NE(f.harness.ScreenText().find("continued"), std::string::npos);
}

// Any next message, here a key, first commits what the stream holds.
TEST(LogChunkTest, QueuedChunksAreCommittedBeforeTheNextMessageIsHandled) {
  Config cfg = baseConfig();
  cfg.ShowWelcomeCard = false;
  cfg.StreamTickInterval = milliseconds(16);  // chunks are held only with the scheduler on
  Fixture f(cfg);
  f.harness.Send(LogChunkMsg{"queued\n"});
  EXPECT_TRUE(transcriptLines(*f.model).empty()) << "waits for the drain tick";
  f.harness.Send(typed('k'));
  EXPECT_EQ(transcriptLines(*f.model), std::vector<std::string>{"queued"});
}

// The document is left with exactly one block, the welcome card.
TEST(LogChunkTest, ClearingTheHistoryBringsBackTheCard) {
  Fixture f;
  f.harness.Send(LogChunkMsg{"old line\n"});
  f.harness.Advance(milliseconds(40));
  f.harness.Send(ClearHistoryMsg{});
  EXPECT_TRUE(transcriptLines(*f.model).empty());
  ASSERT_EQ(f.model->doc().Len(), 1);
  EXPECT_EQ(f.model->doc().Last()->Kind(), kBlockWelcome);
}

// The urgent hint wins while it lasts. When it clears at 500 ms, the trimmed normal hint shows.
// That hint was set at 0, so it ends at 500 + 1300 = 1800 ms.
TEST(HintTest, SetHintShowsTheStrongestAndClearsOnTime) {
  Fixture f;
  f.harness.Send(SetHintMsg{.Hint = " low ", .Priority = HintPriorityNormal});
  f.harness.Send(SetHintMsg{.Hint = "high",
                            .ClearAfter = milliseconds(500),
                            .Priority = HintPriorityUrgent,
                            .ClearOnMessage = false});
  EXPECT_EQ(f.model->hint(), "high");
  f.harness.Advance(milliseconds(500));
  EXPECT_EQ(f.model->hint(), "low");
  f.harness.Advance(milliseconds(1300));
  EXPECT_EQ(f.model->hint(), "") << "the default lifetime is 1.8 s";
}

// Transcript content takes hints set with ClearOnMessage and leaves the others. An events message
// with no events, or a status change, counts as no content.
TEST(HintTest, NewTranscriptContentTakesTheHintsThatAskForIt) {
  const struct {
    std::string name;
    Msg msg;
    bool dismisses;
  } cases[] = {
      {"log chunk", LogChunkMsg{"output\n"}, true},
      {"task result", TaskResultMsg{}, true},
      {"user message", UserMessageMsg{"hi"}, true},
      {"transcript events", TranscriptEventsMsg{.Events = {TranscriptEvent{}}}, true},
      {"no transcript events", TranscriptEventsMsg{}, false},
      {"status", SetStatusMsg{.Model = "m"}, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.harness.Send(SetHintMsg{.Hint = "stays", .ClearAfter = std::chrono::hours(1)});
    f.harness.Send(SetHintMsg{.Hint = "goes with new output",
                              .ClearAfter = std::chrono::hours(1),
                              .ClearOnMessage = true});
    EXPECT_EQ(f.model->hint(), "goes with new output");
    f.harness.Send(c.msg);
    EXPECT_EQ(f.model->hint(), c.dismisses ? "stays" : "goes with new output") << c.name;
  }
}

// ---------------------------------------------------------------------------
// The frame

TEST(FrameTest, ShowsTheWelcomeCardStatusRowsAndComposer) {
  // Every one of the 24 rows is exactly 80 columns wide. The cursor sits on the input bar right
  // after "   > ", which is five columns.
  Fixture f;
  const auto view = f.harness.view();
  EXPECT_TRUE(view.alt_screen);
  EXPECT_EQ(view.mouse, base::term::MouseMode::kAllMotion);
  EXPECT_TRUE(view.report_focus);
  EXPECT_TRUE(view.keyboard_enhancement);
  EXPECT_EQ(view.title, "NUVREL");

  const auto rows = f.harness.Screen();
  ASSERT_EQ(rows.size(), 24u);
  for (const auto& row : rows) EXPECT_EQ(base::term::Width(row.Text()), 80) << row.Text();
  const std::string text = f.harness.ScreenText();
  for (const char* want : {">_ NUVREL (v1.2.3)", "model:     not configured (/connect)",
                           "workspace: /srv/project", "tip:       type / for command list"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(rows[0].Text().substr(0, 2), "  ") << "the transcript is indented by two";
  EXPECT_NE(rows[0].Text().find("╭"), std::string::npos) << "the card is framed";

  const tuikit::Theme& theme = f.model->theme();
  // Rows from the bottom: footer, rule, input bar, rule, status header.
  const auto& input = rows[21];
  EXPECT_EQ(input.Text().substr(0, 5), "   > ");
  const auto* prompt = input.RunAt(">");
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->fg, *theme.PromptStyle().foreground());
  EXPECT_TRUE(prompt->attrs.bold);
  const auto* placeholder = input.RunAt("ype your message");
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->fg, *theme.HelpHintTextStyle().foreground());
  EXPECT_NE(rows[20].Text().find("────"), std::string::npos);
  EXPECT_NE(rows[22].Text().find("────"), std::string::npos);
  EXPECT_NE(rows[19].Text().find("/srv/project"), std::string::npos);
  EXPECT_EQ(rows[19].Text().find("not configured"), std::string::npos)
      << "no status callback: the header has no model";
  EXPECT_EQ(rows[23].Text(), std::string(80, ' ')) << "no mode toggle: no key help";

  ASSERT_TRUE(view.cursor.has_value());
  EXPECT_EQ(view.cursor->y, 21);
  EXPECT_EQ(view.cursor->x, 5);
}

// Two typed characters move the cursor from column 5 to column 7.
TEST(FrameTest, TheCursorFollowsTypedText) {
  Fixture f;
  f.harness.Send(typed('o'));
  f.harness.Send(typed('k'));
  const auto view = f.harness.view();
  ASSERT_TRUE(view.cursor.has_value());
  EXPECT_EQ(view.cursor->x, 7);
  EXPECT_NE(f.harness.ScreenText().find("   > ok"), std::string::npos);
}

// Even a 12x5 window gets exactly five rows, with the cursor inside them.
TEST(FrameTest, ATinyWindowStillGetsAFittedFrame) {
  Fixture f(baseConfig(), {{"NUVREL_THEME", "dark"}}, 12, 5);
  const auto rows = f.harness.Screen();
  ASSERT_EQ(rows.size(), 5u);
  const auto view = f.harness.view();
  ASSERT_TRUE(view.cursor.has_value());
  EXPECT_LE(view.cursor->y, 4);
  EXPECT_GE(view.cursor->y, 0);
}

// ---------------------------------------------------------------------------
// Frame helpers

TEST(FrameHelpersTest, FittingAFrameToTheWindow) {
  // A zero width or height leaves that dimension alone. Three lines in a height of two drop the
  // top line and report one row trimmed. Short lines are padded with spaces, and missing rows are
  // added as blanks.
  const struct {
    std::string frame;
    int width, height;
    std::string want;
    int trimmed;
  } cases[] = {
      {"a\nb\nc", 0, 0, "a\nb\nc", 0},
      {"a\nb\nc", 2, 2, "b \nc ", 1},
      {"a", 3, 3, "a  \n   \n   ", 0},
      {"wide", 2, 1, "wi", 0},  // cut: the terminal would wrap it
      {"", 0, 2, "\n", 0},
  };
  for (const auto& c : cases) {
    const auto [got, trimmed] = normalizeFullscreenFrameWithTopTrim(c.frame, c.width, c.height);
    EXPECT_EQ(got, c.want) << c.frame;
    EXPECT_EQ(trimmed, c.trimmed) << c.frame;
  }
}

// The right part is kept whole and the left part is cut to fit. In both checks, one column is left
// between them: 43 + 30 = 73 of 74, and 8 + 3 = 11 of 12. A width of zero gives two empty parts,
// and a blank left part becomes empty.
TEST(FrameHelpersTest, TwoTextsShareOneRow) {
  const std::string path60 = "/" + std::string(59, 'p');
  const std::string model30(30, 'm');
  const auto [left, right] = fitFooterParts(74, path60, model30, truncateWorkspaceStatusDisplay,
                                            truncateMiddleDisplayWidthPlain, 20, 24);
  EXPECT_EQ(right, model30);
  EXPECT_EQ(base::term::Width(left), 43);
  EXPECT_NE(left.find("..."), std::string::npos);

  const struct {
    int w;
    std::string left, right, wantLeft, wantRight;
  } cases[] = {
      {0, "a", "b", "", ""},
      {20, "  ", "right", "", "right"},
      {20, "left", "", "left", ""},
      {20, "left", "right", "left", "right"},
      {12, "abcdefghijkl", "xyz", "abcde...", "xyz"},
  };
  for (const auto& c : cases) {
    const auto [l, r] =
        fitFooterParts(c.w, c.left, c.right, truncateTailDisplay, truncateTailDisplay, 4, 4);
    EXPECT_EQ(l, c.wantLeft) << c.w << " " << c.left;
    EXPECT_EQ(r, c.wantRight) << c.w << " " << c.right;
  }
}

// Only a number directly before k or m is rounded to a whole number. In "v1.2.3k", that number is
// 2.3, giving 2k. "3.0x" has neither suffix and stays as it is.
TEST(FrameHelpersTest, CompactCountsAreRounded) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"12.5k/200k(6%)", "13k/200k(6%)"},
      {"12.4k/1.5m", "12k/2m"},
      {"3.0x", "3.0x"},
      {"v1.2.3k", "v1.2k"},
      {"no counts", "no counts"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatStatusContextDisplay(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
