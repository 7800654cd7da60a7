/*
 * Tests how the drawers between the transcript and the hint row are drawn: the side question's
 * answer, the plan, and the pending follow-ups. The last test checks the frame that stacks them.
 * Helpers build a dark-themed Fixture at a chosen terminal size, strip styles and the three-column
 * inset from drawn rows, and build plans and rules of a given length. Most tests are tables of
 * cases, each run on a fresh Fixture. A case drives the model with messages and keys through its
 * harness, or sets state directly through ModelTestAccess. It then compares the plain rows with
 * the drawer height or the viewport height.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/term/style/parse.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/blocks/dark_theme_test.h"
#include "tui/overlays/drawers.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

using A = ModelTestAccess;
using modeltest::Fixture;

// The drawer tests use this at 80 columns, where the drawer's rule is 74 columns wide: three of
// inset on the left and three on the right.
modeltest::Fixture sized(int width, int height) {
  return Fixture(modeltest::baseConfig(), {{"NUVREL_THEME", "dark"}}, width, height);
}

// The drawn rows without styles and without the drawer's inset.
std::vector<std::string> plainRows(std::string_view drawn) {
  std::vector<std::string> rows;
  // An empty drawing gives zero rows and never reaches Split, so callers can assert that a drawer
  // drew something.
  if (drawn.empty()) return rows;
  for (const std::string& row : base::Split(base::term::Strip(drawn), "\n")) {
    // A row without the inset fails the test, but it is still cut by three bytes below.
    EXPECT_TRUE(row.starts_with("   ")) << row;
    // The inset is three single-byte spaces, so cutting three bytes drops exactly three columns.
    rows.push_back(row.substr(3));
  }
  return rows;
}

// Each copy ends in a newline, so ("line", 30) gives thirty lines, enough to make the answer
// scroll.
std::string repeatLines(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line + "\n";
  return out;
}

// The rule character is one column wide but several bytes in UTF-8, so the result is n columns and
// more than n bytes.
std::string ruleOf(int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += "─";
  return r;
}

// Entry i gets the content "step i", so {"in_progress", "pending"} gives "step 0" in progress and
// "step 1" pending.
std::vector<PlanEntry> planOf(const std::vector<std::string>& statuses) {
  std::vector<PlanEntry> out;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    out.push_back({"step " + std::to_string(i), statuses[i]});
  }
  return out;
}

// ---------------------------------------------------------------------------
// The side question's answer stream

TEST(SideAnswerStreamTest, PiecesGrowTheAnswerAndTheFinalTextReplacesIt) {
  // One action on the model. Text is used only by open (typed, then Enter), piece and final; close
  // and scroll ignore it.
  struct step {
    enum { kOpen, kPiece, kFinal, kClose, kScroll } what;
    std::string text = "";
  };
  // Each case lists its steps and the expected end state: whether the overlay is still open, its
  // answer and its scroll offset.
  const struct {
    const char* name;
    std::vector<step> steps;
    bool open;
    std::string answer;
    int scroll;
  } cases[] = {
      {"pieces are joined as they came",
       {{step::kOpen, "/btw why"},
        {step::kPiece, "hel"},
        {step::kPiece, "lo wor"},
        {step::kPiece, "ld \n"}},
       true,
       "hello world \n",
       0},
      {"a blank final text empties the answer",
       {{step::kOpen, "/btw why"}, {step::kPiece, "some text"}, {step::kFinal, " \n "}},
       true,
       "",
       0},
      {"the final text is trimmed",
       {{step::kOpen, "/btw why"}, {step::kPiece, "draft"}, {step::kFinal, "\n  done \n"}},
       true,
       "done",
       0},
      {"a piece with nothing open opens it", {{step::kPiece, "unasked"}}, true, "unasked", 0},
      {"pieces after closing are dropped",
       {{step::kOpen, "/btw why"},
        {step::kPiece, "a"},
        {step::kClose},
        {step::kPiece, "b"},
        {step::kFinal, "ab"}},
       false,
       "",
       0},
      {"a short final text pulls the scroll back",
       {{step::kOpen, "/btw why"},
        {step::kPiece, repeatLines("line", 30)},
        {step::kScroll},
        {step::kFinal, "short"}},
       true,
       "short",
       0},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const step& s : c.steps) {
      switch (s.what) {
        case step::kOpen:
          // The command is typed one character at a time and submitted with Enter, as a user would
          // do it.
          for (char ch : s.text) f.harness.Send(modeltest::typed(ch));
          f.harness.Send(modeltest::key(base::term::kKeyEnter));
          break;
        case step::kPiece:
          // A piece (false) appends to the answer. The final text (true) replaces the answer with
          // its trimmed value, so " \n " gives an empty answer.
          f.harness.Send(BTWOverlayMsg{s.text, false});
          break;
        case step::kFinal:
          f.harness.Send(BTWOverlayMsg{s.text, true});
          break;
        case step::kClose:
          f.harness.Send(modeltest::key(base::term::kKeyEsc));
          break;
        case step::kScroll:
          // The scroll must move past zero here; otherwise the later check that a short final text
          // pulls it back to 0 would prove nothing.
          f.harness.Send(modeltest::key(base::term::kKeyPgDown));
          ASSERT_GT(A::btw(*f.model)->Scroll, 0) << c.name;
          break;
      }
    }
    const auto& btw = A::btw(*f.model);
    ASSERT_EQ(btw.has_value(), c.open) << c.name;
    // A closed overlay must be marked dismissed and take no drawer rows. Nothing else about it can
    // be checked.
    if (!c.open) {
      EXPECT_TRUE(A::btwDismissed(*f.model)) << c.name;
      EXPECT_EQ(A::primaryDrawerHeight(*f.model), 0) << c.name;
      continue;
    }
    EXPECT_EQ(btw->Answer, c.answer) << c.name;
    // Each case delivers a piece or a final text before its end, and the test expects that to have
    // ended the loading state.
    EXPECT_FALSE(btw->Loading) << c.name;
    EXPECT_EQ(btw->Scroll, c.scroll) << c.name;
  }
}

// The control sequence's bytes are split across the two pieces. The drawing must still remove the
// whole sequence, leaving only the text after its terminator.
TEST(SideAnswerStreamTest, ASequenceSplitAcrossPiecesIsRemovedWhole) {
  Fixture f;
  f.harness.Send(BTWOverlayMsg{"\x1b]0;", false});
  f.harness.Send(BTWOverlayMsg{"x\x07hello", false});
  // Kept as it came; cleaned where it is drawn.
  EXPECT_EQ(A::btw(*f.model)->Answer, "\x1b]0;x\x07hello");
  const std::string drawer = A::primaryDrawer(*f.model);
  EXPECT_EQ(drawer.find("\x1b]"), std::string::npos);
  EXPECT_EQ(drawer.find('\x07'), std::string::npos);
  const std::vector<std::string> rows = plainRows(drawer);
  // Two rows: the rule and the single answer line.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], "hello");
  // The cleaned text also reaches the real screen at the drawer's three-column inset.
  EXPECT_NE(f.harness.ScreenText().find("   hello"), std::string::npos) << f.harness.ScreenText();
}

// The error text carries a clear-screen sequence; the drawer shows the rule plus one row with the
// sequence removed.
TEST(SideAnswerStreamTest, AnErrorIsShownCleanedInTheDrawer) {
  Fixture f;
  f.harness.Send(BTWErrorMsg{"side: \x1b[2Jfailed"});
  const std::vector<std::string> rows = plainRows(A::primaryDrawer(*f.model));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], "side: failed");
  EXPECT_EQ(A::primaryDrawer(*f.model).find("\x1b[2J"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The plan drawer

TEST(PlanWindowTest, TheWindowKeepsTheCurrentEntryInView) {
  // Eight entries with the fifth (index 4) in progress.
  const std::vector<std::string> eight = {"completed",   "completed", "completed", "completed",
                                          "in_progress", "pending",   "pending",   "pending"};
  // The limit is how many entries fit, and want holds the indices expected in the window. With
  // limit 3 and the current entry at 4, the window is {3, 4, 5}: one entry of context above, the
  // current entry, one below. When everything is completed the last entry anchors it, giving {5,
  // 6, 7}. Near the end the window slides up to stay full, giving {2, 3, 4}.
  const struct {
    const char* name;
    std::vector<std::string> statuses;
    int limit;
    std::vector<int> want;
  } cases[] = {
      {"one entry of context above the current one", eight, 3, {3, 4, 5}},
      {"no room for context", eight, 2, {4, 5}},
      {"a limit of one", eight, 1, {4}},
      {"everything completed ends at the last entry",
       std::vector<std::string>(8, "completed"),
       3,
       {5, 6, 7}},
      {"the first open entry without one in progress",
       {"completed", "completed", "pending", "pending", "pending"},
       3,
       {1, 2, 3}},
      {"the current entry first", {"in_progress", "pending", "pending", "pending"}, 3, {0, 1, 2}},
      {"a padded status still anchors",
       {"completed", "completed", "pending", " in_progress ", "pending"},
       2,
       {3, 4}},
      {"near the end the window stays full",
       {"completed", "completed", "completed", "completed", "in_progress"},
       3,
       {2, 3, 4}},
      {"fewer entries than the limit", {"completed", "in_progress", "pending"}, 6, {0, 1, 2}},
      {"no room at all", eight, 0, {}},
  };
  for (const auto& c : cases) {
    const std::vector<PlanEntry> entries = planOf(c.statuses);
    std::vector<PlanEntry> want;
    // Expected entries are copied from the same plan, so the comparison covers both content and
    // status.
    for (int i : c.want) want.push_back(entries[static_cast<std::size_t>(i)]);
    EXPECT_EQ(visiblePlanEntries(entries, c.limit), want) << c.name;
  }
}

TEST(PlanDrawerTest, TheWindowHeightSetsTheEntriesShown) {
  // The terminal height decides how many entries fit. With eight entries, 18 rows show one, 19 to
  // 22 show two, 23 show three and 41 show six. A plan of three shows all three at 41.
  const struct {
    int height;
    std::size_t entries;
    int shown;
  } cases[] = {{18, 8, 1}, {19, 8, 2}, {22, 8, 2}, {23, 8, 3}, {41, 8, 6}, {41, 3, 3}};
  for (const auto& c : cases) {
    Fixture f = sized(80, c.height);
    std::vector<std::string> statuses(c.entries, "pending");
    // The first entry is in progress, so the window starts at entry 0 and the first entry row is
    // always "step 0".
    statuses[0] = "in_progress";
    A::setPlan(*f.model, planOf(statuses));
    const std::vector<std::string> rows = plainRows(A::primaryDrawer(*f.model));
    // The drawer's rows and its height are the shown entries plus one row for the rule.
    ASSERT_EQ(static_cast<int>(rows.size()), c.shown + 1) << c.height;
    EXPECT_EQ(rows[0], ruleOf(74)) << "the rule ends three columns from the edge";
    EXPECT_EQ(rows[1], "☐ step 0") << c.height;
    EXPECT_EQ(A::primaryDrawerHeight(*f.model), c.shown + 1) << c.height;
  }
}

TEST(PlanDrawerTest, EachStatusHasItsMarkerAndStyle) {
  const tuikit::Theme theme = darkTheme();
  // Renders a letter with the style and parses it back, so expected colours are compared as the
  // terminal sees them rather than as style objects.
  const auto fgOf = [](const base::term::Style& s) {
    return base::term::ParseStyled(s.Render("x"))[0].runs[0].fg;
  };
  const struct {
    std::string status;
    std::string marker;
    bool bold, struck;
    base::term::Color fg;
  } cases[] = {
      {"completed", "✔", false, true, fgOf(tuikit::quietStyle(theme, theme.NoteFg))},
      {"in_progress", "☐", true, false, fgOf(tuikit::fgStyle(theme.Focus))},
      {"  in_progress ", "☐", true, false, fgOf(tuikit::fgStyle(theme.Focus))},
      {"pending", "☐", false, false, fgOf(tuikit::quietStyle(theme, theme.HelpHintFg))},
      {"blocked", "☐", false, false, fgOf(tuikit::quietStyle(theme, theme.HelpHintFg))},
  };
  for (const auto& c : cases) {
    const auto rows = base::term::ParseStyled(renderPlanLine(theme, "write the tests", c.status));
    ASSERT_EQ(rows.size(), 1u) << c.status;
    EXPECT_EQ(rows[0].Text(), c.marker + " write the tests") << c.status;
    // The runs are found by their text, because the marker and the entry text are checked
    // separately: the marker is never struck, even when the text is.
    const base::term::StyledRun* text = rows[0].RunAt("write");
    const base::term::StyledRun* marker = rows[0].RunAt(c.marker);
    ASSERT_NE(text, nullptr);
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(text->attrs.bold, c.bold) << c.status;
    EXPECT_EQ(marker->attrs.bold, c.bold) << c.status;
    EXPECT_EQ(text->attrs.strikethrough, c.struck) << c.status;
    EXPECT_FALSE(marker->attrs.strikethrough) << c.status;
    EXPECT_EQ(text->fg, c.fg) << c.status;
    EXPECT_EQ(marker->fg, c.fg) << c.status;
  }
}

TEST(PlanDrawerTest, AnEntryIsDrawnWithoutTerminalControl) {
  // The content carries a clear-screen sequence, a title sequence and a trailing newline. The
  // drawn line must keep only the printable words.
  const std::string line =
      renderPlanLine(darkTheme(), "clear \x1b[2Jthe\x1b]0;t\x07 screen\n", "pending");
  EXPECT_EQ(line.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(line.find("\x1b]"), std::string::npos);
  EXPECT_EQ(base::term::Strip(line), "☐ clear the screen");
}

// ---------------------------------------------------------------------------
// The primary drawer: a side question or the plan

TEST(PrimaryDrawerTest, ASideQuestionTakesThePlansPlace) {
  // Each case sets an optional side question over a two-entry plan. Want lists the rows after the
  // rule, with trailing spaces trimmed.
  const struct {
    const char* name;
    std::optional<btwOverlayState> btw;
    std::vector<std::string> want;
  } cases[] = {
      {"no side question shows the plan", std::nullopt, {"☐ step 0", "☐ step 1"}},
      {"a side question with no content yet", btwOverlayState{"", "", true, 0}, {}},
      {"a loading side question",
       btwOverlayState{"  why so slow? ", "", true, 0},
       {"↪ why so slow?"}},
      {"the question above its answer",
       btwOverlayState{"why", "because\r\nof this", false, 0},
       {"why", "", "because", "of this"}},
      {"an answer with no question", btwOverlayState{"", "  because  ", false, 0}, {"because"}},
      {"an answered blank reply shows the question alone",
       btwOverlayState{"why", "", false, 0},
       {"why", ""}},
  };
  for (const auto& c : cases) {
    Fixture f;
    A::setPlan(*f.model, planOf({"in_progress", "pending"}));
    // The side question is set after the plan, so the case shows that it takes the plan's place
    // rather than being added.
    A::btw(*f.model) = c.btw;
    std::vector<std::string> rows = plainRows(A::primaryDrawer(*f.model));
    ASSERT_FALSE(rows.empty()) << c.name;
    EXPECT_EQ(rows.front(), ruleOf(74)) << c.name;
    rows.erase(rows.begin());  // the rule
    // Drawn rows may be padded toward the drawer width, so trailing spaces are trimmed before
    // comparing.
    for (std::string& r : rows) r = base::TrimRight(r, " ");
    EXPECT_EQ(rows, c.want) << c.name;
    // The drawer's height is the expected rows plus the rule.
    EXPECT_EQ(A::primaryDrawerHeight(*f.model), static_cast<int>(c.want.size()) + 1) << c.name;
  }
}

TEST(SideQuestionDrawerTest, ScrollingStaysWithinTheContent) {
  // Ten content lines at height 30, where eight are shown.
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) lines.push_back("line " + std::to_string(i));
  const struct {
    int from, delta, want;
  } cases[] = {
      {0, 5, 2},  {0, 1, 1},  {2, 1, 2}, {1, -5, 0},
      {0, -1, 0}, {2, 0, 2},  {9, 0, 9},  // a delta of 0 leaves even a stale offset alone
      {9, -1, 1}, {-3, 1, 1},
  };
  for (const auto& c : cases) {
    Fixture f = sized(80, 30);
    A::btw(*f.model) = btwOverlayState{"", base::Join(lines, "\n"), false, c.from};
    A::scrollBTW(*f.model, c.delta);
    EXPECT_EQ(A::btw(*f.model)->Scroll, c.want) << c.from << " " << c.delta;
  }

  Fixture f = sized(80, 30);
  A::btw(*f.model) = btwOverlayState{"", base::Join(lines, "\n"), false, 0};
  A::scrollBTW(*f.model, 5);
  const std::vector<std::string> rows = plainRows(A::primaryDrawer(*f.model));
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[1], "line 2");
  EXPECT_EQ(rows[8], "line 9");
}

TEST(SideQuestionDrawerTest, LongLinesAreCutAtTheDrawerWidth) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    int width;
    std::vector<std::string> want;
  } cases[] = {
      {"cut mid-word", {"abcdefgh"}, 3, {"abc", "def", "gh"}},
      {"spaces kept", {"ab cd ef"}, 3, {"ab ", "cd ", "ef"}},
      {"an empty line stays", {"ab", "", "cd"}, 3, {"ab", "", "cd"}},
      {"wide characters are not split", {"日本語"}, 3, {"日", "本", "語"}},
      {"no width leaves lines whole", {"abcdef"}, 0, {"abcdef"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got = wrapBTWContentLines(c.lines, c.width);
    // The wrapped lines may carry styles, so they are stripped before comparing.
    for (std::string& g : got) g = base::term::Strip(g);
    EXPECT_EQ(got, c.want) << c.name;
  }

  // An answer line three drawer widths long gives three drawer lines.
  Fixture f = sized(50, 30);
  std::string answer;
  while (static_cast<int>(answer.size()) < 3 * 44) answer += "word ";
  // The answer is exactly three content widths long: 132 bytes of single-column characters.
  answer.resize(3 * 44);
  answer.back() = 'x';
  A::btw(*f.model) = btwOverlayState{"", answer, false, 0};
  const std::vector<std::string> content = A::btwContentLines(*f.model);
  ASSERT_EQ(content.size(), 3u);
  // Each line is a full 44 columns, which shows the cut falls mid-word rather than at a space.
  // Joining the three lines gives back the answer.
  for (const std::string& line : content) EXPECT_EQ(base::term::Width(line), 44) << line;
  EXPECT_EQ(
      base::term::Strip(content[0]) + base::term::Strip(content[1]) + base::term::Strip(content[2]),
      answer);
}

// ---------------------------------------------------------------------------
// The pending follow-up

TEST(PendingDrawerTest, ShowsTheDisplayLineElseTheExecutedOne) {
  const struct {
    const char* name;
    std::string exec, display;
    std::vector<std::string> want;
  } cases[] = {
      {"the display line",
       "run [image: a.png]",
       "  with [image: a.png] ",
       {"↪ with [image: a.png]"}},
      {"a blank display line", "run it", "  ", {"↪ run it"}},
      {"a multi-line draft on one row", "first\nsecond", "", {"↪ first second"}},
      {"nothing to show but the rule", " ", "", {}},
      {"no control reaches the screen", "a\x1b[2Jb", "", {"↪ ab"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The viewport height is taken before the line is held, to measure what the drawer costs.
    const int before = f.model->viewport().height();
    A::addPending(*f.model, c.exec, c.display);
    std::vector<std::string> rows = plainRows(A::pendingDrawer(*f.model));
    ASSERT_FALSE(rows.empty()) << c.name;
    EXPECT_EQ(rows[0], ruleOf(74)) << c.name;
    rows.erase(rows.begin());
    EXPECT_EQ(rows, c.want) << c.name;
    // The layout takes the drawer's rows and one blank row from the viewport.
    EXPECT_EQ(f.model->viewport().height(), before - static_cast<int>(c.want.size()) - 2) << c.name;
  }
}

TEST(PendingDrawerTest, EveryHeldLineHasARowInTheOrderTheyGo) {
  const struct {
    int height;
    int lines;
    std::vector<std::string> want;
  } cases[] = {
      {30, 3, {"↪ line 1", "↪ line 2", "↪ line 3"}},
      // Past the limit of the plan drawer the last row counts the rest.
      {30, 6, {"↪ line 1", "↪ line 2", "↪ line 3", "↪ +3 more"}},
      {18, 3, {"↪ line 1", "↪ +2 more"}},
      {18, 2, {"↪ line 1", "↪ line 2"}},
  };
  for (const auto& c : cases) {
    Fixture f = sized(80, c.height);
    for (int i = 1; i <= c.lines; ++i) {
      A::addPending(*f.model, "line " + std::to_string(i), "");
    }
    std::vector<std::string> rows = plainRows(A::pendingDrawer(*f.model));
    ASSERT_FALSE(rows.empty()) << c.height << "/" << c.lines;
    rows.erase(rows.begin());
    EXPECT_EQ(rows, c.want) << c.height << "/" << c.lines;
    // The hint row counts every held line, whether or not it has a row of its own.
    EXPECT_NE(f.harness.ScreenText().find(std::to_string(c.lines) + " pending messages"),
              std::string::npos)
        << f.harness.ScreenText();
  }
}

// ---------------------------------------------------------------------------
// The frame

TEST(DrawerFrameTest, DrawersSitBetweenTheTranscriptAndTheHintRow) {
  // A fixture at the same size with no drawers gives the baseline viewport height and cursor row.
  Fixture plain = sized(80, 30);
  Fixture f = sized(80, 30);
  // The plan arrives as a message, so its texts are cleaned: the clear-screen sequence in the
  // second entry must not reach the screen.
  f.harness.Send(PlanUpdateMsg{{{"read the code", "completed"},
                                {"write \x1b[2Jthe fix", "in_progress"},
                                {"run the tests", "pending"}}});
  A::addPending(*f.model, "and then the docs", "and then the docs");
  // Plan: rule and three entries; pending: rule and one line; a blank row
  // under each.
  EXPECT_EQ(f.model->viewport().height(), plain.model->viewport().height() - 8);

  const std::vector<std::string> screen = base::Split(f.harness.ScreenText(), "\n");
  const int vh = f.model->viewport().height();
  // The screen must hold the viewport rows plus the ten rows checked below them.
  ASSERT_GE(static_cast<int>(screen.size()), vh + 10);
  const auto row = [&](int i) { return base::TrimRight(screen[static_cast<std::size_t>(i)], " "); };
  const std::string rule = "   " + ruleOf(74);
  // A blank row separates the transcript from the first drawer.
  EXPECT_EQ(row(vh), "");
  EXPECT_EQ(row(vh + 1), rule);
  EXPECT_EQ(row(vh + 2), "   ✔ read the code");
  EXPECT_EQ(row(vh + 3), "   ☐ write the fix");
  EXPECT_EQ(row(vh + 4), "   ☐ run the tests");
  EXPECT_EQ(row(vh + 5), "");
  EXPECT_EQ(row(vh + 6), rule);
  EXPECT_EQ(row(vh + 7), "   ↪ and then the docs");
  EXPECT_EQ(row(vh + 8), "");
  // The hint row comes right after the last drawer's blank row.
  EXPECT_NE(row(vh + 9).find("1 pending message"), std::string::npos) << row(vh + 9);
  // The cursor still lands in the composer below the drawers.
  ASSERT_TRUE(f.harness.view().cursor.has_value());
  // The viewport shrinks by the drawers' rows, so the composer's cursor row does not move.
  EXPECT_EQ(f.harness.view().cursor->y, plain.harness.view().cursor->y);
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
