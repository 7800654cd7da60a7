/*
 * Tests for the panel primitives, checking both the visible text and the colour and attributes of
 * individual runs. `one` parses a rendering and expects exactly one row, and `at` finds the run
 * holding a given substring. `header` and `shell` build specs carrying the fixture theme, and
 * `texts` strips escapes so that whole rows compare as plain text. Expected colours are read from
 * the theme's role fields rather than fixed values, so the tests follow whatever theme
 * defaultThemeVariant(true) returns.
 */
#include "tui/tuikit/panel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/term/style/parse.h"
#include "base/term/text/text.h"
#include "tui/tuikit/palette.h"

namespace nuvrel::tui::tuikit {
namespace {

using base::term::ParseStyled;
using base::term::StyledRow;
using base::term::StyledRun;

class PanelTest : public ::testing::Test {
 protected:
  // A wrong row count is recorded but not fatal, and an empty row comes back when none was parsed,
  // so later checks fail instead of indexing out of range.
  static StyledRow one(const std::string& rendered) {
    const std::vector<StyledRow> rows = ParseStyled(rendered);
    EXPECT_EQ(rows.size(), 1u) << rendered;
    return rows.empty() ? StyledRow{} : rows[0];
  }
  // A missing needle adds a failure and returns a default run, so field comparisons that follow
  // fail softly rather than dereferencing null.
  static StyledRun at(const StyledRow& row, std::string_view needle) {
    const StyledRun* run = row.RunAt(needle);
    if (run == nullptr) {
      ADD_FAILURE() << needle << " not in " << row.Text();
      return {};
    }
    return *run;
  }
  // Each spec carries its own copy of the fixture theme.
  PanelHeaderSpec header() const {
    PanelHeaderSpec spec;
    spec.Theme = theme_;
    return spec;
  }
  PanelShellSpec shell(std::string kind) const {
    PanelShellSpec spec;
    spec.Theme = theme_;
    spec.Kind = std::move(kind);
    return spec;
  }
  static std::vector<std::string> texts(const std::vector<std::string>& rows) {
    std::vector<std::string> out;
    for (const std::string& r : rows) out.push_back(base::term::Strip(r));
    return out;
  }
  // Shared by every test and read by the expectations, which compare against its role colours.
  Theme theme_ = defaultThemeVariant(true);
};

// Mirrors the status table and adds normalisation cases. Padded upper case still matches, an
// unknown word keeps its case with an empty tone, and "timed out" with a blank passes through
// unchanged with an empty tone even though its label matches the table's.
TEST_F(PanelTest, StatusTable) {
  struct Case {
    const char* word;
    const char* label;
    const char* tone;
  };
  const Case cases[] = {
      {"", "running", "accent"},
      {"running", "running", "accent"},
      {"failed", "failed", "error"},
      {"completed", "done", "success"},
      {"canceled", "cancelled", "warning"},
      {"cancelled", "cancelled", "warning"},
      {"timed_out", "timed out", "warning"},
      {"terminated", "terminated", "warning"},
      {"interrupted", "interrupted", "warning"},
      {"waiting_input", "input", "warning"},
      {" WAITING_APPROVAL ", "approval", "warning"},
      {"  Queued ", "Queued", ""},
      {"timed out", "timed out", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusLabel(c.word), c.label) << c.word;
    EXPECT_EQ(statusTone(c.word), c.tone) << c.word;
  }
}

TEST_F(PanelTest, StatusBadge) {
  // Whitespace-only text must give the empty string itself, with no escape bytes.
  EXPECT_EQ(RenderStatusBadge(theme_, "warning", "  \t "), "");
  const StyledRun run = at(one(RenderStatusBadge(theme_, "error", " failed ")), "failed");
  EXPECT_EQ(run.text, "failed");  // trimmed, no brackets, no padding
  EXPECT_EQ(run.fg, *theme_.Error);
  EXPECT_TRUE(run.attrs.bold);
}

TEST_F(PanelTest, HeaderBadgesAndGlyph) {
  PanelHeaderSpec spec = header();
  spec.Expanded = true;
  spec.Label = " bash ";
  spec.Title = " run tests ";
  spec.Status = " WAITING_APPROVAL ";
  const StyledRow row = one(RenderPanelHeader(spec, 40));
  // The left side "▾ BASH run tests approval" is 25 columns and meta is empty, so width 40 pads it
  // with 15 trailing blanks.
  EXPECT_EQ(row.Text(), "▾ BASH run tests approval" + std::string(15, ' '));
  EXPECT_EQ(at(row, "▾").fg, *theme_.TranscriptRail);
  EXPECT_TRUE(at(row, "▾").attrs.bold);
  EXPECT_EQ(at(row, "BASH").fg, *theme_.Accent);
  EXPECT_EQ(at(row, "run tests").fg, *theme_.PanelTitle);
  EXPECT_EQ(at(row, "approval").fg, *theme_.Warning);
  EXPECT_TRUE(at(row, "approval").attrs.bold);

  // An unknown word keeps its case in the neutral pill; a blank label adds
  // neither a badge nor a blank.
  spec.Expanded = false;
  spec.Label = "  ";
  spec.Title = "";
  spec.Status = "Queued";
  spec.Meta = " 3s ";
  const StyledRow queued = one(RenderPanelHeader(spec, 20));
  // "▸ Queued" is 8 columns and "3s" is 2, so width 20 leaves a 10-blank gap; the blank label and
  // empty title leave no extra blanks.
  EXPECT_EQ(queued.Text(), "▸ Queued" + std::string(10, ' ') + "3s");
  // An unknown status gets the neutral pill: SecondaryText, still bold.
  EXPECT_EQ(at(queued, "Queued").fg, *theme_.SecondaryText);
  EXPECT_TRUE(at(queued, "Queued").attrs.bold);
  EXPECT_EQ(at(queued, "3s").fg, *theme_.MutedText);
}

TEST_F(PanelTest, EmptyHeaderIsTheGlyphPadded) {
  // An empty spec still shows the 1-column glyph, padded to 6; widths of zero or less give "" even
  // so.
  EXPECT_EQ(base::term::Strip(RenderPanelHeader(header(), 6)), "▸     ");
  EXPECT_EQ(RenderPanelHeader(header(), 0), "");
  EXPECT_EQ(RenderPanelHeader(header(), -3), "");
}

TEST_F(PanelTest, ComposeFooterCases) {
  const std::string left30 = theme_.TitleStyle().Render(std::string(30, 'L'));
  const std::string right10 = theme_.MutedTextStyle().Render(std::string(10, 'R'));
  struct Case {
    int width;
    std::string left, right, want;
  };
  // Cases cover normal padding, overflow (30 + 10 exceeds 35, so the gap clamps to 1) and
  // whitespace-only parts that trim to nothing. They also cover a lone part wider than the row,
  // returned unpadded, and a 2-column "界" that leaves 6 − 2 − 1 = 3 blanks.
  const Case cases[] = {
      {50, left30, right10, std::string(30, 'L') + std::string(10, ' ') + std::string(10, 'R')},
      {35, left30, right10, std::string(30, 'L') + " " + std::string(10, 'R')},
      {0, "a", "b", ""},
      {4, " ", "\t", "    "},
      {6, "", "ab", "    ab"},
      {2, "", "abc", "abc"},
      {6, " ab ", "", "ab    "},
      {2, "abc", "", "abc"},
      {6, "界", "b", "界   b"},
  };
  for (const Case& c : cases) {
    const std::string got = composeStyledFooter(c.width, c.left, c.right);
    EXPECT_EQ(base::term::Strip(got), c.want) << c.width << " " << c.left << "|" << c.right;
  }
  // The overflow case is wider than asked: 30 + 1 + 10 columns.
  EXPECT_EQ(base::term::Width(composeStyledFooter(35, left30, right10)), 41);
  // The styles of both parts survive the composition.
  const StyledRow row = one(composeStyledFooter(50, left30, right10));
  EXPECT_EQ(at(row, "RRRR").fg, *theme_.MutedText);
}

// An outer width of 12 minus two border columns and two padding columns leaves 8 content columns.
// The trimmed header, an empty line as a blank row and "a\nb" as two rows all show up in the
// expected text.
TEST_F(PanelTest, CardAndDrawerAreRoundedBoxes) {
  for (const char* kind : {"card", "drawer"}) {
    PanelShellSpec spec = shell(kind);
    spec.Width = 12;
    spec.Header = " head ";
    spec.Lines = {"one", "", "a\nb"};
    spec.Footer = "foot";
    const std::vector<std::string> rows = RenderPanelShell(spec);
    const std::vector<std::string> want = {
        "╭──────────╮", "│ head     │", "│ one      │", "│          │",
        "│ a        │", "│ b        │", "│ foot     │", "╰──────────╯",
    };
    EXPECT_EQ(texts(rows), want) << kind;
    EXPECT_EQ(at(one(rows[0]), "╭").fg, *theme_.PanelBorder);
    EXPECT_EQ(at(one(rows[2]), "│").fg, *theme_.PanelBorder);
  }
}

// Widths 0 and −5 must render exactly as width 1, proving the clamp.
TEST_F(PanelTest, CardWidthBelowOneCountsAsOne) {
  PanelShellSpec spec = shell("card");
  spec.Lines = {"x"};
  spec.Width = 1;
  const std::vector<std::string> one_wide = RenderPanelShell(spec);
  ASSERT_FALSE(one_wide.empty());
  for (int width : {0, -5}) {
    spec.Width = width;
    EXPECT_EQ(RenderPanelShell(spec), one_wide) << width;
  }
}

// Width 5 has no effect here: the long line is neither wrapped nor cut, the blank line keeps only
// the rail, "x\ny" stays a single element and the footer is trimmed.
TEST_F(PanelTest, OpenFrame) {
  // "Card" is not exactly "card": no box, no wrapping, no right edge.
  PanelShellSpec spec = shell("Card");
  spec.Width = 5;
  spec.Header = "head";
  spec.Lines = {"a line much wider than five", "  ", "x\ny"};
  spec.Footer = " foot ";
  const std::vector<std::string> rows = RenderPanelShell(spec);
  const std::vector<std::string> want = {"╭─ head", "│ a line much wider than five", "│ ", "│ x\ny",
                                         "╰─ foot"};
  EXPECT_EQ(texts(rows), want);
  EXPECT_EQ(at(one(rows[0]), "╭─").fg, *theme_.TranscriptShell);
  EXPECT_EQ(at(one(rows[1]), "│").fg, *theme_.TranscriptRail);
  EXPECT_EQ(at(one(rows[4]), "╰─").fg, *theme_.TranscriptShell);

  // With no header, lines or footer, not even the corners are drawn.
  EXPECT_TRUE(RenderPanelShell(shell("")).empty());
  PanelShellSpec blanks = shell("");
  blanks.Lines = {"", " "};
  EXPECT_EQ(texts(RenderPanelShell(blanks)), (std::vector<std::string>{"│ ", "│ "}));
}

// The empty name is dropped and the marker and detail are trimmed, giving single blanks between
// the remaining parts.
TEST_F(PanelTest, ToolLine) {
  EXPECT_EQ(base::term::Strip(RenderToolLine(theme_, " ▸ ", "", " ls -la ", LineStyleTool)),
            "▸ ls -la");
  const StyledRow row = one(RenderToolLine(theme_, "▸", " BASH ", "ls", LineStyleTool));
  EXPECT_EQ(row.Text(), "▸ BASH ls");
  // The Focus colour on the name comes from ColorizeLogLine for LineStyleTool.
  EXPECT_EQ(at(row, "BASH").fg, *theme_.Focus);
}

// Blank means whitespace-only too (the tab), while kept entries stay untrimmed.
TEST_F(PanelTest, FilterNonEmptyStrings) {
  EXPECT_EQ(filterNonEmptyStrings({"", " a ", "\t", "b"}), (std::vector<std::string>{" a ", "b"}));
}

}  // namespace
}  // namespace nuvrel::tui::tuikit
