/*
 * Checks the status rows the model draws around the transcript. It covers which source fills the
 * hint row and how foreign text in it is cleaned and wrapped, how the header shares its width
 * between workspace and model, and how the footer rounds context usage and styles the mode label.
 * It also checks that a selection in a fixed row shows in reverse video. Each case builds a fresh
 * Fixture and sets state through ModelTestAccess. It then compares either the text after Strip or
 * style runs read back with ParseStyled.
 */
#include <gtest/gtest.h>

#include "base/term/style/parse.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/tuiapp/frame_test_access.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

using modeltest::baseConfig;
using modeltest::Fixture;
using A = ModelTestAccess;

// A role that sets no foreground yields a default Color, so two such roles compare equal rather
// than failing on an empty optional.
base::term::Color fgOf(const tuikit::RoleColor& role) {
  return tuikit::fgStyle(role).foreground().value_or(base::term::Color());
}

// The run of the first row holding `needle`; fails the test when absent.
base::term::StyledRun runOf(std::string_view styled, std::string_view needle) {
  // Rows are searched in order and the first row with a run holding needle wins. A row without one
  // moves the search to the next row.
  const auto rows = base::term::ParseStyled(styled);
  for (const auto& row : rows) {
    if (const auto* run = row.RunAt(needle)) return *run;
  }
  // ADD_FAILURE is non-fatal, so the test goes on with a default run whose fg and attrs then fail
  // the caller's own checks.
  ADD_FAILURE() << "no " << needle << " in " << base::term::Strip(styled);
  return {};
}

// ---------------------------------------------------------------------------
// Hint row

TEST(HintRowTest, TheFirstThingToSayWins) {
  // Want says where the expected text comes from: the case's fixed string, or one of the model's
  // own builders for the prompt hint, the running ticker or the slash overlay's keys.
  enum Want { kText, kPrompt, kRunning, kSlashHelp };
  const struct {
    const char* name;
    bool hint, prompt, review, running, pending, slash;
    Want kind;
    std::string text;
  } cases[] = {
      {"a hint beats everything", true, true, true, true, true, true, kText, "hint text"},
      {"an open prompt beats the review", false, true, true, true, true, true, kPrompt, ""},
      {"a review beats the running ticker", false, false, true, true, true, true, kText,
       "⠋ reviewing BASH"},
      {"the ticker while running", false, false, false, true, true, true, kRunning, ""},
      {"a pending line", false, false, false, false, true, true, kText, "1 pending message"},
      {"the slash list's keys", false, false, false, false, false, true, kSlashHelp, ""},
      {"nothing to say", false, false, false, false, false, false, kText, ""},
  };
  // The cases are in priority order, and each one switches off the flag that beat it in the case
  // before. A fresh Fixture per case keeps one case's state out of the next.
  for (const auto& c : cases) {
    Fixture f;
    Model& m = *f.model;
    // The padded hint is expected as "hint text", so the hint row shows it trimmed.
    if (c.hint) A::setHint(m, "  hint text ");
    A::setPrompt(m, c.prompt);
    // The review text comes back behind a spinner frame, as the expected "⠋ reviewing BASH" shows.
    if (c.review) A::setReviewHint(m, "reviewing BASH");
    A::setRunning(m, c.running);
    A::setPending(m, c.pending);
    if (c.slash) A::setSlashCandidates(m, {"/help", "/model"});
    std::string want = c.text;
    if (c.kind == kPrompt) want = m.promptHintText();
    if (c.kind == kRunning) want = m.buildRunningHintText();
    if (c.kind == kSlashHelp) want = m.overlayHintText("/");
    // buildHintText is compared without styles, and hintRowText without the row's padding, so both
    // paths must agree on the same source.
    EXPECT_EQ(base::term::Strip(m.buildHintText()), base::term::Strip(want)) << c.name;
    EXPECT_EQ(base::TrimSpace(m.hintRowText()), base::TrimSpace(base::term::Strip(want))) << c.name;
  }
}

TEST(HintRowTest, ForeignTextIsShownWithoutItsControls) {
  Fixture f;
  Model& m = *f.model;
  // The text holds an OSC title with its payload, a clear-screen CSI and CR LF. The expected "⠋
  // run BASH now" shows that both sequences vanish whole and that the line break turns into a
  // single space.
  A::setReviewHint(m, "run \x1b]0;title\x07\x1b[2JBASH\r\nnow");
  EXPECT_EQ(base::term::Strip(m.buildHintText()), "⠋ run BASH now");
  const std::string styled = m.buildHintText();
  EXPECT_EQ(runOf(styled, "⠋").fg, fgOf(m.theme().SpinnerFg));
  EXPECT_EQ(runOf(styled, "run BASH").fg, fgOf(m.theme().Warning));

  // With the review cleared the plain hint takes over. The raw output is compared without Strip,
  // so its SGR colour codes and cursor move leave no escape bytes at all.
  A::setReviewHint(m, "");
  A::setHint(m, "error: \x1b[31mred\x1b[0m\x1b[H");
  EXPECT_EQ(m.buildHintText(), "error: red");
}

TEST(HintRowTest, ALongMessageWrapsInsideTheRowAndNoneIsABlankRow) {
  Fixture f;
  Model& m = *f.model;
  // With nothing to say the fixture's 80-column row is still drawn, as spaces.
  const std::string blank = m.renderHintRow();
  EXPECT_EQ(base::term::Strip(blank), std::string(80, ' '));
  // The row pads 3 columns on each side, leaving 80 - 6 = 74 for text. So 100 x's fill one row
  // with 74 and wrap the other 26 onto a second row.
  A::setHint(m, std::string(100, 'x'));
  const auto rows = base::term::ParseStyled(m.renderHintRow());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Text(), "   " + std::string(74, 'x') + "   ");
}

// ---------------------------------------------------------------------------
// Status header

TEST(StatusHeaderTest, WorkspaceAndModelShareTheRow) {
  Fixture f;
  Model& m = *f.model;
  const std::string path60 = "/" + std::string(59, 'p');
  const std::string model30 = "provider/" + std::string(21, 'm');
  // The path is 60 columns and the model 30. The 74-column row keeps the model whole behind one
  // space (31 columns) and leaves 74 - 31 = 43 columns for the path, which is cut in the middle so
  // its start "/ppp" survives.
  A::setStatus(m, path60, model30, "", "");
  const std::string row = m.headerRowText();
  EXPECT_EQ(base::term::Width(row), 74);
  EXPECT_EQ(row.substr(row.size() - 31), " " + model30) << "the model stays whole";
  const std::string left = row.substr(0, row.size() - 31);
  EXPECT_EQ(base::term::Width(left), 43);
  EXPECT_EQ(left.substr(0, 4), "/ppp");
  EXPECT_NE(left.find("..."), std::string::npos) << "the path is cut in the middle";

  // The styled header is the same row with the 3-column padding, and the model name is painted in
  // TextPrimary.
  const auto styled = base::term::ParseStyled(m.renderStatusHeader());
  ASSERT_EQ(styled.size(), 1u);
  EXPECT_EQ(styled[0].Text(), "   " + row + "   ");
  EXPECT_EQ(styled[0].RunAt("provider")->fg, fgOf(m.theme().TextPrimary));
}

TEST(StatusHeaderTest, ABranchMarkerSurvivesTheCut) {
  // At width 50 the row has 44 columns. The path gives way in its middle while the branch marker's
  // brackets, the "/home/" start and the model survive. The marker holds a wide-byte glyph, so
  // Width and not size is checked.
  Fixture f(baseConfig(), {{"NUVREL_THEME", "dark"}}, 50, 24);
  Model& m = *f.model;
  A::setStatus(m, "/home/someone/projects/a-long-repository-name [⎇ topic/frame-rows*]",
               "openai/gpt-4.1", "", "");
  const std::string row = m.headerRowText();
  EXPECT_EQ(base::term::Width(row), 44);
  EXPECT_NE(row.find(" [⎇ "), std::string::npos) << row;
  EXPECT_NE(row.find("*] "), std::string::npos) << row;
  EXPECT_EQ(row.substr(0, 6), "/home/") << row;
  EXPECT_NE(row.find("openai/gpt-4.1"), std::string::npos) << row;
}

TEST(StatusHeaderTest, LabelsFromOutsideCarryNoControls) {
  Fixture f;
  Model& m = *f.model;
  // The workspace carries a clear-screen CSI and an OSC 8 link, and the model carries SGR and a
  // newline. Only the link text stays, and the newline becomes whitespace, which Fields/Join folds
  // into single spaces.
  A::setStatus(m, "/w\x1b[2J\x1b]8;;http://x\x07link\x1b]8;;\x07", "m\x1b[31m\nodel", "", "");
  const std::string plain = m.headerRowText();
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_EQ(base::Join(base::Fields(plain), " "), "/wlink m odel");
  EXPECT_EQ(base::term::Strip(m.renderHeaderRowStyledText()), plain);
}

// ---------------------------------------------------------------------------
// Footer

TEST(FooterRowTest, ContextUsageIsRoundedAndZeroIsHidden) {
  // 12.5k rounds to 13k and 1.49m to 1m, and surrounding spaces are dropped. A bare zero, blank or
  // empty value hides the context, but "0/200k(0%)" is shown as given.
  const struct {
    std::string context, want;
  } cases[] = {
      {"12.5k/200k(6%)", "13k/200k(6%)"},
      {" 1.49m/2m(74%) ", "1m/2m(74%)"},
      {"0", ""},
      {"  0 ", ""},
      {"", ""},
      {"0/200k(0%)", "0/200k(0%)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    A::setStatus(*f.model, "/w", "m", c.context, "auto");
    EXPECT_EQ(f.model->footerContextText(), c.want) << c.context;
    const std::string row = f.model->footerRowText();
    // The context sits right-aligned in the row's last 16 columns, with the mode label at the
    // row's start.
    EXPECT_EQ(base::TrimSpace(row.substr(row.size() - 16)), c.want) << c.context;
    EXPECT_EQ(row.substr(0, 4), "auto");
  }
}

TEST(FooterRowTest, TheModeLabelIsBoldAndFullAccessWarns) {
  // The label is bold in every case, but it warns only when it reads exactly full_access. A label
  // cut to "full_a..." falls back to TextPrimary.
  const struct {
    const char* name;
    bool keyHelp;
    std::string mode, left, label;
    bool warn;
  } cases[] = {
      {"full access with key help", true, "full_access", "full_access  shift+tab", "full_access",
       true},
      {"full access alone", false, "full_access", "full_access", "full_access", true},
      {"another mode", true, "auto", "auto  shift+tab", "auto", false},
      // The cut left the label no longer reading full_access.
      {"a cut label", true, "full_access", "full_a...", "full_a...", false},
  };
  for (const auto& c : cases) {
    Config cfg = baseConfig();
    // Setting ToggleMode is what brings the "shift+tab" key help into the footer.
    if (c.keyHelp) cfg.ToggleMode = [] { return base::Result<std::string>("mode"); };
    Fixture f(cfg);
    Model& m = *f.model;
    A::setStatus(m, "/w", "m", "", c.mode);
    const std::string styled = m.styleFooterLeft(c.left);
    EXPECT_EQ(base::term::Strip(styled), c.left) << c.name;
    const auto run = runOf(styled, c.label);
    EXPECT_TRUE(run.attrs.bold) << c.name;
    EXPECT_EQ(run.fg, fgOf(c.warn ? m.theme().Warning : m.theme().TextPrimary)) << c.name;
    if (c.keyHelp && c.left.find("shift+tab") != std::string::npos) {
      EXPECT_FALSE(runOf(styled, "shift+tab").attrs.bold) << c.name;
    }
  }
  // With no mode set the left side is the key help alone, drawn without bold.
  Config cfg = baseConfig();
  cfg.ToggleMode = [] { return base::Result<std::string>("mode"); };
  Fixture f(cfg);
  const auto quiet = runOf(f.model->styleFooterLeft("shift+tab"), "shift+tab");
  EXPECT_FALSE(quiet.attrs.bold) << "no mode label: only quiet key help";
  EXPECT_EQ(f.model->footerLeftText(), "shift+tab");
}

TEST(FooterRowTest, OnlyEnabledBindingsWithALabelAreListed) {
  // Only "a" and "d" are listed, joined by two spaces. The entry with no keys, the one built with
  // true as fourth argument and the blank label are all dropped, and " d " is trimmed. An empty
  // list gives an empty string.
  const std::vector<KeyBinding> bindings = {KeyBinding({"a"}, "a"), KeyBinding({}, "no keys"),
                                            KeyBinding({"b"}, "b", "", true),
                                            KeyBinding({"c"}, "   "), KeyBinding({"d"}, " d ")};
  EXPECT_EQ(formatFooterBindingKeys(bindings), "a  d");
  EXPECT_EQ(formatFooterBindingKeys({}), "");
}

// ---------------------------------------------------------------------------
// Fixed rows under a selection

TEST(FixedRowTest, ASelectionInTheRowShowsItsPlainTextInReverseVideo) {
  // Offsets 3 to 8 pick "v/pro" out of "/srv/project", and the swapped pair gives the same span,
  // so the ends are ordered first. A selection in the footer or an empty span reverses nothing in
  // the header.
  const struct {
    const char* name;
    std::string area;
    int from, to;
    std::string want;
  } cases[] = {
      {"in the header", "header", 3, 8, "v/pro"},
      {"backwards", "header", 8, 3, "v/pro"},
      {"in another row", "footer", 3, 8, ""},
      {"covering nothing", "header", 4, 4, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    A::setStatus(*f.model, "/srv/project", "openai/m", "", "");
    A::selectFixed(*f.model, c.area, c.from, c.to);
    EXPECT_EQ(reverseVideoText(f.model->renderStatusHeader()), c.want) << c.name;
    // The plain text is the same with or without a selection: only its styling changes.
    EXPECT_EQ(base::TrimSpace(base::term::Strip(f.model->renderStatusHeader())).substr(0, 12),
              "/srv/project")
        << c.name;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
