/*
 * Drives the model's mouse handling through the test harness. The fixture shows no welcome card,
 * draws an 80 by 24 screen and records clipboard writes instead of making them. TokenRows builds
 * turn blocks whose rows carry chosen click tokens, so clicks can reach the token, participant and
 * panel toggles; FakeLine blocks give plain text to select. The tests cover transcript drags and
 * copies, click toggles, fixed-row and composer selections, and the wheel over the transcript and
 * over the side-question overlay.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/term/msg.h"
#include "base/text/text.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"
#include "tui/tuiapp/overlay_test_access.h"
#include "tui/tuiapp/viewport_test_util.h"

namespace nuvrel::tui::tuiapp {
namespace {

using A = ModelTestAccess;
using base::term::MouseAction;
using base::term::MouseButton;
using base::term::MouseMsg;
using viewporttest::FakeLine;

// A turn block whose rows carry the given click tokens; an open tool panel
// "call-1" adds an output row, so a re-sync shows on screen.
template <typename Base>
class TokenRows : public Base {
 public:
  // The remaining arguments are forwarded unchanged to the base turn's constructor.
  template <typename... Args>
  explicit TokenRows(std::vector<std::pair<std::string, std::string>> rows, Args&&... args)
      : Base(std::forward<Args>(args)...), rows_(std::move(rows)) {}
  // Each row carries this block's ID and its token, so the viewport cache maps a clicked row back
  // to the block and its click token. The extra row appears only while call-1's panel is open,
  // which makes a toggle visible on screen.
  std::vector<RenderedRow> Render(BlockRenderContext) override {
    std::vector<RenderedRow> out;
    for (const auto& [text, token] : rows_) {
      out.push_back({text, text, this->BlockID(), token, false});
      if (token == "acp_tool_panel:call-1" && this->toolPanelExpanded("call-1")) {
        out.push_back({"  panel output", "  panel output", this->BlockID(), "", false});
      }
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> rows_;
};
using MainRows = TokenRows<MainACPTurnBlock>;
using ParticipantRows = TokenRows<ParticipantTurnBlock>;

// A model without the welcome card whose clipboard writes land in `copies`
// (or fail with `failWith`).
struct MouseFixture {
  explicit MouseFixture(std::string failWith = "")
      : f(config(std::move(failWith), copies), {{"NUVREL_THEME", "dark"}}, 80, 24) {}

  // The lambda holds its own copies of failWith and the shared sink. If failWith is set, every
  // write fails with that message. Otherwise the text is recorded and reported as written by the
  // clipboard program, which selects the copied hint.
  static Config config(std::string failWith, std::shared_ptr<std::vector<std::string>> sink) {
    Config cfg = modeltest::baseConfig();
    cfg.ShowWelcomeCard = false;
    cfg.WriteClipboardText = [failWith,
                              sink](const std::string& text) -> base::Result<ClipboardRoute> {
      if (!failWith.empty()) return std::unexpected(base::Error::New(failWith));
      sink->push_back(text);
      return ClipboardRoute::kProgram;
    };
    return cfg;
  }

  void add(BlockPtr block) {
    f.model->doc().Append(std::move(block));
    // Marking the structure dirty and syncing make the viewport show the new block before any
    // mouse event arrives.
    A::markStructure(*f.model);
    A::sync(*f.model);
  }
  // The screen row of a transcript content line.
  int rowOf(int line) const { return line - f.model->viewportVisibleOffset(); }
  // The screen row of a fixed row, or -1.
  int fixedRow(std::string_view area) const {
    // Scans the rows of the 24-row screen for the first one in the named area.
    for (int y = 0; y < 24; ++y) {
      if (auto r = f.model->fixedRegionAt(y); r && r->area == area) return y;
    }
    return -1;
  }
  void mouse(MouseAction action, MouseButton button, int x, int y) {
    f.harness.Send(MouseMsg{x, y, button, action});
  }
  // A single motion sets the end point, and the release repeats the last position.
  void drag(int x0, int y0, int x1, int y1) {
    mouse(MouseAction::kPress, MouseButton::kLeft, x0, y0);
    mouse(MouseAction::kMotion, MouseButton::kLeft, x1, y1);
    mouse(MouseAction::kRelease, MouseButton::kLeft, x1, y1);
  }
  // A click is a zero-length drag; its selection is empty, so the release tries the click toggle.
  void click(int x, int y) { drag(x, y, x, y); }

  // copies is declared before f, so it is built first and can be handed to config in f's
  // initializer.
  std::shared_ptr<std::vector<std::string>> copies = std::make_shared<std::vector<std::string>>();
  modeltest::Fixture f;
};

std::shared_ptr<FakeLine> lines(std::vector<std::string> l) {
  return std::make_shared<FakeLine>(std::move(l), "op", tuikit::LineStylePlain);
}

// ---------------------------------------------------------------------------
// Transcript selection

TEST(TranscriptSelectionTest, AThreeLineDragCopiesTheCoveredTextHintsAndUnmarks) {
  MouseFixture m;
  m.add(lines({"alpha one", "beta two", "gamma three", "delta four"}));
  // Columns are 2 in from the edge: x = 8 is column 6.
  m.mouse(MouseAction::kPress, MouseButton::kLeft, 8, m.rowOf(0));
  m.mouse(MouseAction::kMotion, MouseButton::kLeft, 6, m.rowOf(2));
  // While dragging the view does not follow new output.
  EXPECT_EQ(m.f.model->viewportFollowState(), 2);
  EXPECT_TRUE(m.f.model->selecting());
  // The press at column 6 starts at "one", and the release at x = 7 is column 5, so the copy ends
  // after "gamma".
  m.mouse(MouseAction::kRelease, MouseButton::kLeft, 7, m.rowOf(2));
  EXPECT_EQ(*m.copies, std::vector<std::string>{"one\nbeta two\ngamma"});
  EXPECT_EQ(m.f.model->hint(), "selected text copied to clipboard");
  EXPECT_FALSE(m.f.model->selecting());
  EXPECT_EQ(m.f.model->selectionStart(), textSelectionPoint{});
  EXPECT_FALSE(m.f.model->hasSelectionRange());
  // Clearing the selection moves the follow state off 2, so the view can follow output again.
  EXPECT_NE(m.f.model->viewportFollowState(), 2);
}

TEST(TranscriptSelectionTest, RightAndMiddlePressesAreIgnoredButTheirReleasesEndADrag) {
  for (MouseButton other : {MouseButton::kRight, MouseButton::kMiddle}) {
    MouseFixture m;
    m.add(lines({"alpha one", "beta two"}));
    // A right or middle press starts nothing and leaves the view following the tail.
    m.mouse(MouseAction::kPress, other, 4, m.rowOf(0));
    EXPECT_FALSE(m.f.model->selecting());
    EXPECT_EQ(m.f.model->viewportFollowState(), 0);
    m.mouse(MouseAction::kPress, MouseButton::kLeft, 2, m.rowOf(0));
    m.mouse(MouseAction::kMotion, MouseButton::kLeft, 6, m.rowOf(1));
    // The release with the other button still ends the left drag and copies "alpha one\nbeta".
    m.mouse(MouseAction::kRelease, other, 6, m.rowOf(1));
    EXPECT_FALSE(m.f.model->selecting());
    EXPECT_EQ(*m.copies, std::vector<std::string>{"alpha one\nbeta"});
  }
}

TEST(TranscriptSelectionTest, AFailedCopyIsReportedAndTheSelectionStillCleared) {
  MouseFixture m("xclip: exit status 1");
  m.add(lines({"alpha one", "beta two"}));
  // The write fails, but the selection was already cleared at release, before the failure is
  // reported.
  m.drag(2, m.rowOf(0), 7, m.rowOf(0));
  EXPECT_EQ(m.f.model->hint(), "copy: xclip: exit status 1");
  EXPECT_FALSE(m.f.model->hasSelectionRange());
}

// ---------------------------------------------------------------------------
// Click toggles

TEST(ClickToggleTest, AClickOnAToolHeaderTogglesItsPanelWithoutCopying) {
  MouseFixture m;
  auto turn = std::make_shared<MainRows>(
      std::vector<std::pair<std::string, std::string>>{{"• Ran ls", "acp_tool_panel:call-1"},
                                                       {"after", ""}},
      "sess");
  m.add(turn);
  const auto shown = [&m] { return m.f.model->viewportLines().viewportPlainLines; };
  const std::vector<std::string> open{"• Ran ls", "  panel output", "after"};
  const std::vector<std::string> closed{"• Ran ls", "after"};
  // The panel's starting state is read rather than assumed, so the test holds either way.
  const bool before = turn->toolPanelExpanded("call-1");
  ASSERT_EQ(shown(), before ? open : closed);
  // The click copies nothing and shows no hint, and the viewport is re-synced at once.
  m.click(5, m.rowOf(0));
  EXPECT_NE(turn->toolPanelExpanded("call-1"), before);
  // Re-synced: the panel's row comes or goes at once.
  EXPECT_EQ(shown(), before ? closed : open);
  EXPECT_TRUE(m.copies->empty());
  EXPECT_EQ(m.f.model->hint(), "");
  m.click(5, m.rowOf(0));
  EXPECT_EQ(turn->toolPanelExpanded("call-1"), before);
  EXPECT_EQ(shown(), before ? open : closed);
}

TEST(ClickToggleTest, OnlyAParticipantsFirstRowOpensOrClosesTheTurn) {
  MouseFixture m;
  auto turn = std::make_shared<ParticipantRows>(
      std::vector<std::pair<std::string, std::string>>{{"codex", ""}, {"  body", ""}}, "s1",
      "codex");
  m.add(turn);
  // A click on the body row leaves Expanded as it was; only the first row flips it.
  m.click(4, m.rowOf(1));
  EXPECT_TRUE(turn->Expanded);
  m.click(4, m.rowOf(0));
  EXPECT_FALSE(turn->Expanded);
  m.click(4, m.rowOf(0));
  EXPECT_TRUE(turn->Expanded);
}

TEST(ClickToggleTest, EachTokenPrefixReachesItsToggle) {
  const struct {
    const char* token;
    bool want;
    bool reasoning, exploration, tool;
  } cases[] = {
      {"acp_reasoning:r1", true, true, false, false},
      {"  acp_exploration_stage:r1 ", true, false, true, false},
      {"acp_task_stage:r1", true, false, true, false},
      {"acp_tool_panel:r1", true, false, false, true},
      {"acp_reasoning:  ", false, false, false, false},
      {"acp_tool_panel:", false, false, false, false},
      {"acp_unknown:r1", false, false, false, false},
      {"r1", false, false, false, false},
  };
  for (const auto& c : cases) {
    MouseFixture m;
    // Each case gets a new block, so a toggle left over from one case cannot mask another.
    auto turn = std::make_shared<MainRows>(
        std::vector<std::pair<std::string, std::string>>{{"row", ""}}, "sess");
    m.add(turn);
    const bool reasoning = turn->reasoningExpanded("r1");
    const bool exploration = turn->explorationExpanded("r1");
    const bool tool = turn->toolPanelExpanded("r1");
    // The spaces around the exploration token are trimmed. An empty key, an unknown prefix or no
    // prefix changes nothing and returns false.
    EXPECT_EQ(m.f.model->tryToggleACPToolPanelToken(turn->BlockID(), c.token), c.want) << c.token;
    EXPECT_EQ(turn->reasoningExpanded("r1") != reasoning, c.reasoning) << c.token;
    EXPECT_EQ(turn->explorationExpanded("r1") != exploration, c.exploration) << c.token;
    EXPECT_EQ(turn->toolPanelExpanded("r1") != tool, c.tool) << c.token;
  }
}

TEST(ClickToggleTest, ATokenThatChangesNothingFallsThroughToTheParticipantTurn) {
  const struct {
    const char* token;
    bool expandedAfter;
  } cases[] = {
      {"acp_reasoning: ", false},  // empty key: the turn itself toggles
      {"acp_unknown:x", false},    // unknown prefix: the same
      {"acp_reasoning:r1", true},  // a real toggle takes the click
  };
  for (const auto& c : cases) {
    MouseFixture m;
    auto turn = std::make_shared<ParticipantRows>(
        std::vector<std::pair<std::string, std::string>>{{"codex", c.token}}, "s1", "codex");
    m.add(turn);
    // The token is tried first. When it changes nothing, the click reaches the participant turn
    // and flips Expanded to false.
    m.click(4, m.rowOf(0));
    EXPECT_EQ(turn->Expanded, c.expandedAfter) << c.token;
  }
}

TEST(ClickToggleTest, TokensOnOtherBlocksAndClicksOnPlainLinesDoNothing) {
  MouseFixture m;
  auto line = lines({"plain"});
  m.add(line);
  // Tool-panel tokens act only on turn blocks; a plain line or an unknown block ID gives false.
  EXPECT_FALSE(m.f.model->tryToggleACPToolPanelToken(line->BlockID(), "acp_tool_panel:c"));
  EXPECT_FALSE(m.f.model->tryToggleACPToolPanelToken("no-such-block", "acp_tool_panel:c"));
  EXPECT_FALSE(m.f.model->tryTogglePanelAtClick(4, m.rowOf(0), MouseButton::kLeft, 0));
  // y = 30 lies below the 24-row screen and maps to no content line.
  EXPECT_FALSE(m.f.model->tryTogglePanelAtClick(4, 30, MouseButton::kLeft, 0));
}

// ---------------------------------------------------------------------------
// Composer and fixed rows

TEST(FixedRowSelectionTest, AFooterSelectionStaysMarkedUntilTheNextPress) {
  MouseFixture m;
  m.add(lines({"alpha one"}));
  const int footer = m.fixedRow("footer");
  ASSERT_GE(footer, 0);
  const std::string text = m.f.model->footerRowText();
  ASSERT_GE(text.size(), 6u);
  // x = 3 maps to column 0 and x = 9 to column 6, so the first six characters of the footer are
  // copied.
  m.drag(3, footer, 9, footer);
  EXPECT_EQ(*m.copies, std::vector<std::string>{text.substr(0, 6)});
  EXPECT_EQ(m.f.model->hint(), "selected text copied to clipboard");
  // A typed key leaves a fixed-row range marked; only a press clears it.
  m.f.harness.Send(modeltest::typed('x'));
  EXPECT_EQ(m.f.model->fixedSelectionAreaName(), "footer");
  EXPECT_EQ(m.f.model->fixedSelectionEnd(), (textSelectionPoint{0, 6}));
  // A press in the transcript clears the fixed range as it starts its own.
  m.mouse(MouseAction::kPress, MouseButton::kLeft, 4, m.rowOf(0));
  EXPECT_EQ(m.f.model->fixedSelectionAreaName(), "");
  EXPECT_EQ(m.f.model->fixedSelectionEnd(), textSelectionPoint{});
}

TEST(FixedRowSelectionTest, AnEmptyFixedSelectionIsDropped) {
  MouseFixture m;
  const int footer = m.fixedRow("footer");
  ASSERT_GE(footer, 0);
  // A click on the footer selects nothing, so the range is dropped and nothing is copied.
  m.click(5, footer);
  EXPECT_EQ(m.f.model->fixedSelectionAreaName(), "");
  EXPECT_TRUE(m.copies->empty());
}

TEST(ComposerSelectionTest, TheComposerSelectsOnlyWithoutAPromptAndNeverAMaskedAnswer) {
  enum class over { kNothing, kPrompt, kMaskedStep, kPlainStep };
  const struct {
    over what;
    bool copies;
  } cases[] = {
      {over::kNothing, true},
      {over::kPrompt, false},
      // The plain lines of a masked step hold the key itself.
      {over::kMaskedStep, false},
      {over::kPlainStep, true},
  };
  for (const auto& c : cases) {
    MouseFixture m;
    if (c.what == over::kMaskedStep || c.what == over::kPlainStep) {
      WizardDef def;
      def.Command = "connect";
      def.Steps.push_back(
          {.Key = "apikey", .HintLabel = "API key", .HideInput = c.what == over::kMaskedStep});
      InputBarTestAccess::setWizard(*m.f.model, def, 0);
    }
    InputBarTestAccess::setInput(*m.f.model, "sk-secret-key", 13);
    A::setActivePrompt(*m.f.model, c.what == over::kPrompt);
    // The composer's first row: the first y the exact mapping takes.
    int row = -1;
    for (int y = 0; y < 24 && row < 0; ++y) {
      if (m.f.model->mousePointToInputPoint(3, y, false, {"x"})) row = y;
    }
    ASSERT_GE(row, 0);
    m.drag(3, row, 20, row);
    const int what = static_cast<int>(c.what);
    if (c.copies) {
      ASSERT_EQ(m.copies->size(), 1u) << what;
      // The copied text must contain the composer's text.
      EXPECT_NE(m.copies->front().find("sk-secret"), std::string::npos) << what;
      // Still marked after the copy, until the next key or press.
      EXPECT_NE(m.f.model->inputSelectionEnd(), textSelectionPoint{}) << what;
    } else {
      EXPECT_TRUE(m.copies->empty()) << what;
      // With a prompt or a masked step, the composer does not take the press. Its range stays
      // empty and no hint appears.
      EXPECT_EQ(m.f.model->inputSelectionStart(), textSelectionPoint{}) << what;
      EXPECT_EQ(m.f.model->hint(), "") << what;
    }
  }
}

// ---------------------------------------------------------------------------
// The wheel

std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

TEST(WheelTest, TheWheelScrollsTheTranscriptFiveLinesWhereverThePointerIs) {
  MouseFixture m;
  auto turn = std::make_shared<MainRows>(
      std::vector<std::pair<std::string, std::string>>{{"• Ran ls", "acp_tool_panel:call-1"}},
      "sess");
  // Sixty lines followed by the turn make the transcript taller than the view, so it starts
  // scrolled to the bottom.
  m.add(lines(numbered(60)));
  m.add(turn);
  const bool panelOpen = turn->toolPanelExpanded("call-1");
  auto& vp = A::viewport(*m.f.model);
  const int bottom = vp.YOffset();
  ASSERT_GT(bottom, 10);
  // Over the tool panel's row, over the composer, and sideways.
  m.mouse(MouseAction::kPress, MouseButton::kWheelUp, 5, m.rowOf(60));
  // One wheel notch moves five lines and leaves the tail, giving follow state 1, without toggling
  // the tool panel under the pointer.
  EXPECT_EQ(vp.YOffset(), bottom - 5);
  EXPECT_EQ(m.f.model->viewportFollowState(), 1);
  m.mouse(MouseAction::kPress, MouseButton::kWheelUp, 5, 22);
  EXPECT_EQ(vp.YOffset(), bottom - 10);
  // Sideways wheel events reach the transcript but do not move it vertically.
  m.mouse(MouseAction::kPress, MouseButton::kWheelLeft, 5, 3);
  m.mouse(MouseAction::kPress, MouseButton::kWheelRight, 5, 3);
  EXPECT_EQ(vp.YOffset(), bottom - 10);
  EXPECT_EQ(turn->toolPanelExpanded("call-1"), panelOpen);
  // Down to the end: following the tail again.
  for (int i = 0; i < 3; ++i) m.mouse(MouseAction::kPress, MouseButton::kWheelDown, 5, 3);
  EXPECT_EQ(vp.YOffset(), bottom);
  EXPECT_EQ(m.f.model->viewportFollowState(), 0);
  EXPECT_FALSE(A::userScrolledUp(*m.f.model));
}

TEST(WheelTest, WithTheSideQuestionOpenTheWheelScrollsItOneLine) {
  MouseFixture m;
  m.add(lines(numbered(60)));
  // Typing the /btw command with a question and pressing Enter opens the side-question overlay;
  // the answer message then fills it with forty lines.
  for (char ch : std::string("/btw why")) m.f.harness.Send(modeltest::typed(ch));
  m.f.harness.Send(modeltest::key(base::term::kKeyEnter));
  std::string answer;
  for (int i = 10; i < 50; ++i) answer += "answer-" + std::to_string(i) + "\n";
  m.f.harness.Send(BTWOverlayMsg{answer, true});
  auto& vp = A::viewport(*m.f.model);
  const int offset = vp.YOffset();
  ASSERT_NE(m.f.harness.ScreenText().find("answer-10"), std::string::npos);
  // Each vertical notch moves the overlay by one line wherever the pointer is: first answer-10
  // scrolls off, then answer-11.
  m.mouse(MouseAction::kPress, MouseButton::kWheelDown, 5, 2);
  std::string screen = m.f.harness.ScreenText();
  EXPECT_EQ(screen.find("answer-10"), std::string::npos);
  EXPECT_NE(screen.find("answer-11"), std::string::npos);
  m.mouse(MouseAction::kPress, MouseButton::kWheelDown, 5, 23);
  EXPECT_EQ(m.f.harness.ScreenText().find("answer-11"), std::string::npos);
  // A notch up at x = 70 brings answer-11 back into view.
  m.mouse(MouseAction::kPress, MouseButton::kWheelUp, 70, 10);
  EXPECT_NE(m.f.harness.ScreenText().find("answer-11"), std::string::npos);
  // The transcript stays put; a sideways event goes to it and moves nothing.
  m.mouse(MouseAction::kPress, MouseButton::kWheelLeft, 5, 2);
  EXPECT_EQ(vp.YOffset(), offset);
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
