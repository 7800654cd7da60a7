// The input bar's four forms, the composer's text area chrome and the ghost
// hint after the cursor.

#include <gtest/gtest.h>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tui/tuiapp/frame_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"
#include "tui/tuiapp/overlay_test_access.h"

namespace nuvrel::tui::tuiapp {
namespace {

using modeltest::Fixture;
using A = InputBarTestAccess;

// A fixture with the dark theme forced through the environment and the given window size.
Fixture barSized(int w, int h = 24) {
  return Fixture(modeltest::baseConfig(), {{"NUVREL_THEME", "dark"}}, w, h);
}

// Strips styling and splits the bar into rows, so expectations compare only the visible text.
std::vector<std::string> plainBar(const Model& m) {
  return base::Split(base::term::Strip(m.renderInputBar()), "\n");
}

// A one-step wizard whose step zero stars its input when `hide` is set.
WizardDef wizardWithStep(bool hide) {
  WizardDef def;
  def.Command = "connect";
  def.Steps.push_back({.Key = "apikey", .HintLabel = "API key", .HideInput = hide});
  return def;
}

TEST(InputBarTest, APromptIsShownEvenOverAComposerSelection) {
  Fixture f;
  A::setInput(*f.model, "draft text", 10);
  A::selectInput(*f.model, {0, 2}, {0, 7});
  promptState p;
  p.input = U"yes";
  p.cursor = 3;
  A::openRawPrompt(*f.model, p);
  // The prompt's line replaces the composer, and none of the selection's reverse video survives.
  EXPECT_EQ(plainBar(*f.model), (std::vector<std::string>{"   > yes█"}));
  EXPECT_EQ(reverseVideoText(f.model->renderInputBar()), "");
}

TEST(InputBarTest, ASelectionShowsThePlainLinesWithTheRangeReversed) {
  const struct {
    textSelectionPoint a, b;
    std::string reversed;
  } cases[] = {
      {{0, 2}, {0, 7}, "draft"},
      {{0, 7}, {0, 2}, "draft"},  // dragged backwards
      {{0, 4}, {0, 4}, ""},       // zero width: the normal composer
  };
  for (const auto& c : cases) {
    Fixture f;
    A::setInput(*f.model, "draft text", 10);
    A::selectInput(*f.model, c.a, c.b);
    const std::string bar = f.model->renderInputBar();
    EXPECT_EQ(reverseVideoText(bar), c.reversed);
    EXPECT_EQ(plainBar(*f.model), (std::vector<std::string>{"   > draft text"}));
    if (c.reversed.empty()) {
      // With no reversed text, the bar must be the regular bar byte for byte.
      EXPECT_EQ(bar, f.model->renderRegularInputBar());
    }
  }
}

TEST(InputBarTest, WizardInputIsStarredWhenHiddenAndNeverWrapped) {
  const struct {
    bool hide;
    std::string typed;
    std::vector<std::string> want;
  } cases[] = {
      {true, "  abcde ", {"   > *****"}},
      {true, "", {"   > "}},
      {false, "one\ntwo", {"   > one", "     two"}},
      {false, std::string(120, 'k'), {"   > " + std::string(120, 'k')}},
  };
  for (const auto& c : cases) {
    Fixture f;
    A::setWizard(*f.model, wizardWithStep(c.hide), 0);
    A::setInput(*f.model, c.typed, static_cast<int>(base::RuneCount(c.typed)));
    EXPECT_EQ(plainBar(*f.model), c.want) << c.typed;
    // Hidden input must not leak into the rendered bar, and no terminal cursor is placed.
    if (c.hide) {
      EXPECT_EQ(f.model->renderInputBar().find("abcde"), std::string::npos);
      EXPECT_FALSE(f.harness.view().cursor.has_value());
    }
  }
}

TEST(TextareaChromeTest, WidthFollowsTheWindowAndHeightTheContent) {
  // Window width mapped to text area width; at 20 columns the area takes the full width.
  const struct { int window, width; } cases[] = {{100, 91}, {30, 22}, {20, 20}};
  for (const auto& c : cases) {
    Fixture f = barSized(c.window);
    EXPECT_EQ(f.model->textarea().Width(), c.width) << c.window;
    EXPECT_EQ(f.model->textarea().prompt_width, 2);
    ASSERT_TRUE(f.model->textarea().prompt);
    EXPECT_EQ(f.model->textarea().prompt(0), "> ");
    EXPECT_EQ(f.model->textarea().prompt(1), "  ");
  }
  // Too narrow for a width of its own: the previous one stays.
  Fixture f = barSized(30);
  // A 5-column window is too narrow, so the area keeps the 22 it had at 30 columns.
  f.harness.Send(base::term::WindowSizeMsg{5, 24});
  EXPECT_EQ(f.model->textarea().Width(), 22);
}

// The height is capped at four rows. A 455-character line at 89 cells per row would need six rows
// (five full and one partial), but still gets four.
TEST(TextareaChromeTest, HeightGrowsToFourRowsAtMost) {
  const struct {
    std::string text;
    int rows;
  } cases[] = {
      {"", 1},
      {"short", 1},
      {"a\nb", 2},
      {std::string(89 * 5 + 10, 'x'), 4},  // six rows at 89 cells
      {"1\n2\n3\n4\n5\n6", 4},
  };
  for (const auto& c : cases) {
    Fixture f = barSized(100);
    A::setInput(*f.model, c.text, static_cast<int>(base::RuneCount(c.text)));
    A::applyChrome(*f.model);
    EXPECT_EQ(f.model->textarea().Height(), c.rows) << c.text.size();
  }
}

TEST(TextareaChromeTest, TypingIntoALongDraftGrowsTheComposerAndShrinksTheViewport) {
  Fixture f = barSized(40);
  const int before = f.model->viewport().height();
  // A 32-cell text area keeps 30 cells for text: 70 characters take 3 rows.
  for (int i = 0; i < 70; ++i) f.harness.Send(modeltest::typed('w'));
  EXPECT_EQ(f.model->textarea().Height(), 3);
  EXPECT_EQ(f.model->viewport().height(), before - 2);
}

// A cursor of -1 stands for the end of the typed text. In the kArgNoCommand case the command is
// blank once trimmed, so nothing is suggested.
TEST(GhostHintTest, TheSelectedSuggestionCompletesTheTypedText) {
  enum Source { kSlash, kResume, kArg, kArgNoCommand };
  const struct {
    const char* name;
    Source source;
    std::string typed;
    int cursor;  // -1: at the end
    bool running, prompt;
    std::string want;
  } cases[] = {
      {"slash prefix", kSlash, "/he", -1, false, false, "lp"},
      {"other case", kSlash, "/HE", -1, false, false, ""},
      {"equal", kSlash, "/help", -1, false, false, ""},
      {"longer than the candidate", kSlash, "/helpme", -1, false, false, ""},
      {"cursor moved back", kSlash, "/he", 1, false, false, ""},
      {"multi-line", kSlash, "/he\nx", -1, false, false, ""},
      {"empty", kSlash, "", -1, false, false, ""},
      {"running", kSlash, "/he", -1, true, false, ""},
      {"prompt open", kSlash, "/he", -1, false, true, ""},
      {"resume", kResume, "/resume ab", -1, false, false, "c123"},
      {"argument", kArg, "/model use g", -1, false, false, "pt-5"},
      {"argument without command", kArgNoCommand, "g", -1, false, false, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    switch (c.source) {
      case kSlash:
        A::setSlash(*f.model, {"/help", "/model"}, 0);
        break;
      case kResume:
        A::setResume(*f.model, {{.SessionID = " abc123 "}}, 0);
        break;
      case kArg:
        A::setSlashArgs(*f.model, " model use ", {{.Value = " gpt-5 "}});
        break;
      case kArgNoCommand:
        A::setSlashArgs(*f.model, " ", {{.Value = "gpt-5"}});
        break;
    }
    const int n = static_cast<int>(base::RuneCount(c.typed));
    // Rune count, not byte count, is the end position the hint code compares against.
    A::setInput(*f.model, c.typed, c.cursor < 0 ? n : c.cursor);
    A::setRunning(*f.model, c.running);
    if (c.prompt) A::openRawPrompt(*f.model, promptState{});
    EXPECT_EQ(f.model->currentInputGhostHint(), c.want) << c.name;
  }
}

TEST(GhostHintTest, TheHintIsDrawnAfterTheCursorInTheComposer) {
  Fixture f;
  A::setSlash(*f.model, {"/help"}, 0);
  A::setInput(*f.model, "/he", 3);
  // The ghost tail "lp" follows the typed "/he", so the plain row reads as the whole command.
  EXPECT_EQ(plainBar(*f.model), (std::vector<std::string>{"   > /help"}));
}

TEST(GhostHintTest, ArgumentLinesTakeTheCommandOrTheWizard) {
  Fixture f;
  A::setSlashArgs(*f.model, "model use", {});
  // Outside a wizard the value is trimmed and prefixed with "/" and the command; a blank value
  // gives nothing.
  EXPECT_EQ(f.model->suggestedSlashArgInput("  gpt  "), "/model use gpt");
  EXPECT_EQ(f.model->suggestedSlashArgInput("   "), "");
  A::setWizard(*f.model, wizardWithStep(false), 0);
  // Once a wizard is set, the command is ignored and only the trimmed value remains.
  EXPECT_EQ(f.model->suggestedSlashArgInput(" openai "), "openai");
}

TEST(InputPlainLinesTest, ComposerRowsOrTheMarker) {
  Fixture f = barSized(30);
  EXPECT_EQ(f.model->inputPlainLines().front().substr(0, 2), "> ");
  // At 30 columns a row holds 20 characters after the two-cell prompt, so 25 characters split into
  // 20 and 5, with "  " on the continuation row.
  A::setInput(*f.model, std::string(25, 'z'), 25);
  EXPECT_EQ(f.model->inputPlainLines(),
            (std::vector<std::string>{"> " + std::string(20, 'z'), "  " + std::string(5, 'z')}));
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
