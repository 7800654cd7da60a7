// The prompt modal, the completion lists and the palette as drawn: box
// geometry, the line limit, details and choices, cleaning of shown text, and
// their place in the frame.

#include "tui/overlays/overlay_view.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/strfmt/strfmt.h"
#include "base/term/style/parse.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/tuiapp/model_test_fixture.h"
#include "tui/tuiapp/overlay_test_access.h"

namespace nuvrel::tui::tuiapp {
namespace {

using modeltest::Fixture;
using A = InputBarTestAccess;

// A fixture of the given window size with the dark theme set through the environment, so box
// widths and line limits in the tests below follow from w and h.
Fixture modalSized(int w, int h) {
  return Fixture(modeltest::baseConfig(), {{"NUVREL_THEME", "dark"}}, w, h);
}

// The request gets a response channel with room for one answer before it is sent through the
// harness. A failed ASSERT here only leaves this helper, so the calling test goes on running.
void openPrompt(Fixture& f, PromptRequestMsg req) {
  req.Response = std::make_shared<base::Chan<PromptResponse>>(1);
  f.harness.Send(std::move(req));
  ASSERT_TRUE(f.model->activePrompt().has_value());
  modeltest::showPrompt(f.harness);
}

// n choices labelled "choice 0" to "choice n-1", each valued by its index, so counts such as "…
// and 12 more" can be checked directly.
std::vector<PromptChoice> choices(int n) {
  std::vector<PromptChoice> out;
  for (int i = 0; i < n; ++i) out.push_back({"choice " + std::to_string(i), std::to_string(i)});
  return out;
}

// The three approval choices. The first one, "Allow once", is the one drawn with the selection
// marker.
std::vector<PromptChoice> approvalChoices() {
  return {{"Allow once", "y"}, {"Always allow", "a"}, {"Deny", "n"}};
}

// Escape sequences are stripped before splitting, so rows can be compared as plain text and
// measured by visible width.
std::vector<std::string> plainRows(std::string_view box) {
  return base::Split(base::term::Strip(box), "\n");
}

// The text between a box row's border and padding.
std::string content(std::string_view row) {
  // One "│" is dropped from each end, then one padding cell from each side. For example "│ ab │"
  // becomes " ab " and then "ab". A string shorter than two bytes after the borders are gone is
  // returned as it is.
  std::string s(row);
  // The border glyph takes several bytes in UTF-8, so the code cuts by its byte size rather than
  // by one character.
  const std::string side = "│";
  if (s.starts_with(side)) s = s.substr(side.size());
  if (s.ends_with(side)) s = s.substr(0, s.size() - side.size());
  return s.size() >= 2 ? s.substr(1, s.size() - 2) : s;
}

std::vector<std::string> contentRows(std::string_view box) {
  std::vector<std::string> rows = plainRows(box);
  std::vector<std::string> out;
  // The first and last rows are the top and bottom borders and are skipped. A box of fewer than
  // three rows therefore yields no content rows.
  for (std::size_t i = 1; i + 1 < rows.size(); ++i) out.push_back(content(rows[i]));
  return out;
}

// The box's text without its frame and without blanks, which wrapping
// and padding move around.
std::string joinedContent(std::string_view box) {
  std::string out;
  for (const std::string& row : contentRows(box)) out += row;
  // Every space is removed, including spaces inside the text. Expected strings are passed through
  // unspaced() so both sides match.
  std::erase(out, ' ');
  return out;
}

std::string unspaced(std::string s) {
  std::erase(s, ' ');
  return s;
}

bool hasRow(const std::vector<std::string>& rows, std::string_view want) {
  for (const std::string& r : rows) {
    // Each row is trimmed before the comparison, so padding and indentation do not matter, but the
    // rest of the row must match exactly.
    if (base::TrimSpace(r) == want) return true;
  }
  return false;
}

TEST(OverlayGeometryTest, BoxWidthAndLineLimitFollowTheWindow) {
  // Windows of 100 cells or more give a 96-cell box. From 80 down to 20 the box is four cells
  // narrower than the window. An 8-cell window gives 5, and an unknown width of 0 gives 44.
  const struct {
    int width, box;
  } widths[] = {{200, 96}, {100, 96}, {80, 76}, {60, 56}, {30, 26}, {20, 16}, {8, 5}, {0, 44}};
  for (const auto& c : widths) {
    EXPECT_EQ(promptModalBoxWidth(c.width), c.box) << c.width;
  }
  // Heights 20 and 30 give the height less 8. A height of 10 still gets 8 lines, and an unknown
  // height of 0 gives 24.
  const struct { int height, limit; } heights[] = {{20, 12}, {30, 22}, {10, 8}, {0, 24}};
  for (const auto& c : heights) {
    EXPECT_EQ(promptModalLineLimit(c.height), c.limit) << c.height;
  }
}

TEST(OverlayGeometryTest, TheDrawnBoxHasTheComputedWidths) {
  const struct {
    int window, box, inner;
  } cases[] = {{200, 96, 92}, {60, 56, 52}, {30, 26, 22}, {20, 16, 12}};
  for (const auto& c : cases) {
    Fixture f = modalSized(c.window, 40);
    EXPECT_EQ(f.model->promptModalInnerWidth(), c.inner);
    // A 200-cell line is longer than every box in the table, so each case has to cut it.
    const std::string box = f.model->renderPromptModalBox({std::string(200, 'x')});
    const std::vector<std::string> rows = plainRows(box);
    ASSERT_GE(rows.size(), 3u);
    EXPECT_TRUE(rows.front().starts_with("╭")) << rows.front();
    EXPECT_TRUE(rows.back().starts_with("╰")) << rows.back();
    // Every row has the full box width, the borders included.
    for (const std::string& r : rows) EXPECT_EQ(base::term::Width(r), c.box) << c.window;
    // The long line is cut at exactly the inner width, never word-wrapped.
    EXPECT_EQ(base::TrimRight(content(rows[1]), " "), std::string(c.inner, 'x'));
  }
}

TEST(OverlayLinesTest, WrapCutsAtTheWidthAndCountsNoEscapes) {
  const std::string red = "\x1b[31mabcdef\x1b[0m";
  // A width of 0 means no wrapping. A line of blanks becomes one empty row. "ab cd ef" at 3 is cut
  // at exactly three cells with the spaces kept. The red line wraps after three visible cells,
  // because its escape codes take no width.
  const struct {
    std::string line;
    int width;
    std::vector<std::string> want;  // plain
  } cases[] = {
      {"abcdef", 0, {"abcdef"}},     {"   ", 4, {""}},
      {"abcdef", 4, {"abcd", "ef"}}, {"ab cd ef", 3, {"ab ", "cd ", "ef"}},
      {red, 3, {"abc", "def"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const std::string& r : wrapPromptModalLine(c.line, c.width)) {
      got.push_back(base::term::Strip(r));
    }
    EXPECT_EQ(got, c.want) << c.line << " at " << c.width;
  }
}

TEST(OverlayLinesTest, ClampKeepsTheHeadAndCountsWhatIsLeftOut) {
  // The theme comes from a real fixture because the count row is styled with it.
  const tuikit::Theme theme = modalSized(80, 24).model->theme();
  const std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  const struct {
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {0, five}, {5, five}, {9, five}, {1, {"…"}}, {3, {"a", "b", "… 3 more lines"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const std::string& r : clampPromptModalLines(five, c.limit, theme)) {
      got.push_back(base::term::Strip(r));
    }
    EXPECT_EQ(got, c.want) << c.limit;
  }
}

TEST(OverlayLinesTest, TheBoxKeepsItsLineLimit) {
  const struct {
    int height;
    std::size_t shown;
    std::string more;
  } cases[] = {{20, 11, "… 9 more lines"}, {10, 7, "… 13 more lines"}};
  for (const auto& c : cases) {
    Fixture f = modalSized(80, c.height);
    std::vector<std::string> lines;
    for (int i = 0; i < 20; ++i) lines.push_back("row " + std::to_string(i));
    const std::vector<std::string> rows = contentRows(f.model->renderPromptModalBox(lines));
    // The kept rows plus the count row. The last kept row is "row shown-1", so the head of the
    // list is what stays.
    ASSERT_EQ(rows.size(), c.shown + 1) << c.height;
    EXPECT_EQ(base::TrimSpace(rows[c.shown - 1]), "row " + std::to_string(c.shown - 1));
    EXPECT_EQ(base::TrimSpace(rows.back()), c.more);
  }
}

TEST(OverlayLinesTest, MultilineInputIndentsContinuationLines) {
  const struct {
    std::string prefix, text, want;
  } cases[] = {
      {"> ", "", "> "},
      {"> ", "one", "> one"},
      {"> ", "one\ntwo\n", "> one\n  two\n  "},
      {"\x1b[1m> \x1b[0m", "a\nb", "\x1b[1m> \x1b[0ma\n  b"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderMultilineInput(c.prefix, c.text), c.want);
}

TEST(PromptModalTest, NothingWithoutAPromptOrWithoutChoices) {
  Fixture f;
  // Without a prompt the modal renders nothing. A prompt without choices renders nothing either.
  EXPECT_EQ(f.model->renderPromptModal(), "");
  openPrompt(f, {.Title = "Name?"});
  EXPECT_EQ(f.model->renderPromptModal(), "");
}

TEST(PromptModalTest, TwentyChoicesShowEightAndCountTheRest) {
  Fixture f = modalSized(80, 40);
  openPrompt(f, {.Title = "Pick one", .Choices = choices(20)});
  // At a height of 40 the list shows 8 choices. The 11 rows are the title, a blank, the 8 choices
  // and a count of 20 - 8 = 12.
  const std::vector<std::string> rows = contentRows(f.model->renderPromptModal());
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(base::TrimSpace(rows[0]), "Pick one");
  EXPECT_EQ(base::TrimSpace(rows[1]), "");
  EXPECT_EQ(base::TrimRight(rows[2], " "), "▎ choice 0");
  // Unselected choices keep two leading cells where the selected one has "▎ ", so the labels line
  // up.
  EXPECT_EQ(base::TrimRight(rows[9], " "), "  choice 7");
  EXPECT_EQ(base::TrimSpace(rows[10]), "… and 12 more");
}

TEST(PromptModalTest, AFilterMatchingNothingSaysSoBelowTheHeader) {
  Fixture f = modalSized(80, 40);
  openPrompt(f, {.Title = "Model",
                 .Details = {{"Provider", "openai"}},
                 .Choices = choices(3),
                 .Filterable = true});
  // The filter is set straight on the prompt state, without typing keys. "zzz" matches none of the
  // three labels.
  A::prompt(*f.model)->filter = U"zzz";
  const std::vector<std::string> rows = contentRows(f.model->renderPromptModal());
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(base::TrimSpace(rows[0]), "Model");
  // The detail key is drawn in upper case before its value.
  EXPECT_EQ(base::TrimSpace(rows[2]), "PROVIDER: openai");
  EXPECT_EQ(base::TrimSpace(rows[3]), "");
  EXPECT_EQ(base::TrimSpace(rows[4]), "no matching choices");
}

TEST(PromptModalTest, DetailsSkipEmptyValuesAndHideLinesPastTheBudget) {
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "line " + std::to_string(i) + "\n";
  const struct {
    int height;
    std::vector<PromptDetail> details;
    std::vector<std::string> want;
  } cases[] = {
      {25, {{"Path", "<nil>"}, {"Cwd", "  "}, {" ", "x"}, {"Tool", "bash"}}, {"TOOL: bash"}},
      {25, {{"Args", "a\n\n b \r\nc"}}, {"ARGS: a", "   b ", "  c"}},
      {25,
       {{"Out", thirty}},
       {"OUT: line 0", "  line 1", "  line 2", "  line 3", "  line 4", "  line 5", "  line 6",
        "  line 7", "  line 8", "  line 9", "  line 10", "  line 11", "  … 18 more lines"}},
      {18,
       {{"Out", thirty}},
       {"OUT: line 0", "  line 1", "  line 2", "  line 3", "  line 4", "  line 5", "  line 6",
        "  line 7", "  … 22 more lines"}},
  };
  for (const auto& c : cases) {
    Fixture f = modalSized(80, c.height);
    std::vector<std::string> got;
    for (const std::string& l : f.model->renderPromptDetailLines(c.details)) {
      got.push_back(base::term::Strip(l));
    }
    EXPECT_EQ(got, c.want) << c.height;
  }
}

TEST(PromptModalTest, ChoiceLinesMarkTheSelectionAndFitTheirBudgets) {
  // A 48-cell window gives a 44-cell box with 40 inner cells.
  Fixture f = modalSized(48, 40);  // inner width 40
  openPrompt(f, {.Title = "T", .Choices = {{"a", "a"}, {"b", "b"}}, .MultiSelect = true});
  // The checkbox follows this set of values and not the selected argument. "b" with selected true
  // is drawn with the marker and an empty box.
  A::prompt(*f.model)->selected = {"a"};
  const std::string label50(50, 'L'), detail50(50, 'D');
  const struct {
    std::string label, value, detail;
    bool selected;
    std::string want;
  } cases[] = {
      {"a", "a", "", true, "▎ [x] a"},
      {"b", "b", "", false, "  [ ] b"},
      {" <nil> ", "b", "<nil>", false, "  [ ]"},
      {"b", "b", "note", true, "▎ [ ] b  note"},
      // room 38: the label cut to 19 (16 and "..."), the detail to 17
      {label50, "x", detail50, false,
       "  [ ] " + std::string(12, 'L') + "...  " + std::string(14, 'D') + "..."},
  };
  for (const auto& c : cases) {
    const std::string line =
        f.model->renderPromptChoiceLine(c.label, c.value, c.detail, false, c.selected);
    EXPECT_EQ(base::term::Strip(line), c.want) << c.label;
    // The width is measured with escape codes, and it must still fit the inner width.
    EXPECT_LE(base::term::Width(line), 40);
  }
  // Without the checkbox the whole 19 cells go to the label.
  A::prompt(*f.model)->multiSelect = false;
  EXPECT_EQ(
      base::term::Strip(f.model->renderPromptChoiceLine(label50, "x", detail50, false, false)),
      "  " + std::string(16, 'L') + "...  " + std::string(14, 'D') + "...");
}

TEST(PromptModalTest, SelectedChoiceIsDrawnInTheFocusColourAndBold) {
  Fixture f = modalSized(80, 40);
  const tuikit::Theme& theme = f.model->theme();
  ASSERT_TRUE(theme.Focus.has_value());
  openPrompt(f, {.Title = "T", .Choices = choices(2)});
  const auto rows =
      base::term::ParseStyled(f.model->renderPromptChoiceLine("pick", "0", "", false, true));
  ASSERT_EQ(rows.size(), 1u);
  bool found = false;
  for (const auto& run : rows[0].runs) {
    if (run.text == "pick") {
      found = true;
      EXPECT_TRUE(run.attrs.bold);
      EXPECT_EQ(run.fg, theme.Focus);
    }
  }
  EXPECT_TRUE(found);
}

TEST(PromptModalTest, ALongCommandIsShownWholeWithItsChoices) {
  // A 600-byte command made of short words.
  Fixture f = modalSized(80, 30);  // inner 72, at most 22 lines
  std::string command;
  for (int i = 0; command.size() < 600; ++i) command += "word" + std::to_string(i) + " ";
  command.resize(600);
  openPrompt(
      f,
      {.Title = "Run command?", .Details = {{"Command", command}}, .Choices = approvalChoices()});
  const std::string modal = f.model->renderPromptModal();
  const std::vector<std::string> rows = contentRows(modal);
  EXPECT_GT(rows.size(), 9u);  // the command takes several rows
  // After the command is wrapped, the joined text without spaces still holds "COMMAND:" and the
  // whole command, so nothing was cut or counted away.
  EXPECT_NE(joinedContent(modal).find(unspaced("COMMAND:" + command)), std::string::npos);
  EXPECT_EQ(modal.find("more lines"), std::string::npos);
  for (const char* c : {"Allow once", "Always allow", "Deny"}) {
    // The first choice carries the selection marker, so each label may appear with or without it.
    EXPECT_TRUE(hasRow(rows, c) || hasRow(rows, std::string("▎ ") + c)) << c;
  }
}

TEST(PromptModalTest, AHugeCommandGivesWayToTheChoicesAndCountsHiddenLines) {
  Fixture f = modalSized(80, 30);
  const std::string command(5000, 'c');
  openPrompt(
      f,
      {.Title = "Run command?", .Details = {{"Command", command}}, .Choices = approvalChoices()});
  const std::string modal = f.model->renderPromptModal();
  const std::vector<std::string> rows = contentRows(modal);
  // At height 30 the limit is 22 rows, and all of them are used.
  ASSERT_EQ(rows.size(), 22u);
  // Title, blank, 15 command rows kept, the count, blank, three choices.
  const int commandRows = (9 + 5000 + 71) / 72;  // "COMMAND: " and the text at 72 cells
  // Row 2 starts with "COMMAND: ", so row 16, the last command row kept, is pure text.
  EXPECT_EQ(base::TrimSpace(rows[16]), std::string(72, 'c'));
  EXPECT_EQ(base::TrimSpace(rows[17]), base::Sprintf("… %d more lines", commandRows - 15));
  EXPECT_EQ(base::TrimSpace(rows[18]), "");
  EXPECT_EQ(base::TrimSpace(rows[19]), "▎ Allow once");
  EXPECT_EQ(base::TrimSpace(rows[20]), "Always allow");
  EXPECT_EQ(base::TrimSpace(rows[21]), "Deny");
}

// A header longer than the box scrolls: the rows from the offset (clamped)
// and one row counting what is out of sight, the choices always whole.
TEST(PromptModalTest, AHeaderLongerThanTheBoxScrolls) {
  // The limit of 6 leaves two rows for the blank and the choice, and four for the header: three
  // header rows and one row counting what is out of sight.
  const tuikit::Theme theme = modalSized(80, 24).model->theme();
  std::vector<std::string> header;
  for (int i = 0; i < 10; ++i) header.push_back("h" + std::to_string(i));
  const std::vector<std::string> chosen = {"", "c1"};
  const struct {
    int offset, width;
    std::vector<std::string> want;
  } cases[] = {
      {0, 0, {"h0", "h1", "h2", "… 7 more lines", "", "c1"}},
      {-4, 0, {"h0", "h1", "h2", "… 7 more lines", "", "c1"}},
      {3, 0, {"h3", "h4", "h5", "… ↑3 ↓4", "", "c1"}},
      {99, 0, {"h7", "h8", "h9", "… ↑7", "", "c1"}},
      {0, 6, {"h0", "h1", "h2", "… 7...", "", "c1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const std::string& r : fitPromptModalRows(header, chosen, 6, theme, c.offset, c.width)) {
      got.push_back(base::term::Strip(r));
    }
    EXPECT_EQ(got, c.want) << c.offset << " " << c.width;
  }
  // The highest offset is the header rows less the rows it can show: 10 - (6 - 2 - 1) = 7. It is 0
  // when the header fits, and 0 when the choices take every row.
  EXPECT_EQ(promptModalHeaderScrollMax(10, 2, 6), 7);
  EXPECT_EQ(promptModalHeaderScrollMax(4, 2, 6), 0) << "it fits";
  EXPECT_EQ(promptModalHeaderScrollMax(10, 6, 6), 0) << "the choices alone fill it";
}

// PgDn and PgUp move through a command the box cannot hold; the hint row
// says so, and no other key is taken from the choices.
TEST(PromptModalTest, PageKeysScrollALongCommandInsideTheBox) {
  // A 20-cell window gives a 12-cell inner width, so a 300-byte command needs far more rows than
  // the box has.
  Fixture f = modalSized(20, 30);  // inner 12, at most 22 lines
  std::string command = "echo ";
  // The words are joined with "-" instead of blanks, so the command wraps as long runs of text.
  for (int i = 0; command.size() < 300; ++i) command += "w" + std::to_string(i) + "-";
  openPrompt(f, {.Title = "Approval Required",
                 .Details = {{"Command", command, true}},
                 .Choices = approvalChoices()});
  const auto joined = [&] { return joinedContent(f.model->renderPromptModal()); };
  // Either the "↓" mark or a "… more lines" count means part of the command is still below the
  // visible rows.
  const auto more = [](const std::string& page) {
    return page.find("↓") != std::string::npos || page.find("more") != std::string::npos;
  };
  std::string page = joined();
  std::string seen = page;
  EXPECT_TRUE(more(page)) << page;
  EXPECT_TRUE(f.model->promptHintText().starts_with("pgup/pgdn scroll  "))
      << f.model->promptHintText();
  // At most ten pages are tried, so a scroll that never reaches the end cannot loop forever.
  for (int i = 0; i < 10 && more(page); ++i) {
    f.harness.Send(modeltest::key(base::term::kKeyPgDown));
    page = joined();
    seen += page;
  }
  // Every piece of the command was on screen at some page.
  for (std::size_t at = 0; at < command.size(); at += 10) {
    const std::string piece = command.substr(at, 10);
    EXPECT_NE(unspaced(seen).find(unspaced(piece)), std::string::npos) << piece;
  }
  EXPECT_NE(joined().find("↑"), std::string::npos) << "at the end, nothing below";
  EXPECT_EQ(joined().find("↓"), std::string::npos);
  // Three PgUp presses are enough to return from the last page to the top.
  f.harness.Send(modeltest::key(base::term::kKeyPgUp));
  f.harness.Send(modeltest::key(base::term::kKeyPgUp));
  f.harness.Send(modeltest::key(base::term::kKeyPgUp));
  EXPECT_NE(joined().find("more"), std::string::npos) << "back at the top";
  EXPECT_NE(joined().find("▎Allowonce"), std::string::npos) << "the choice did not move";
}

TEST(PromptModalTest, ChoicesThatDoNotFitAloneAreCutLikeAnyLine) {
  const tuikit::Theme theme = modalSized(80, 24).model->theme();
  const std::vector<std::string> header = {"h1", "h2"};
  // The blank row and four choices take 5 rows, which is more than the limit of 4 leaves after the
  // header.
  std::vector<std::string> chosen = {"", "c1", "c2", "c3", "c4"};
  std::vector<std::string> got;
  for (const std::string& r : fitPromptModalRows(header, chosen, 4, theme)) {
    got.push_back(base::term::Strip(r));
  }
  // The whole list is then clamped like any other: the first three rows are kept and the count
  // holds 7 - 3 = 4.
  EXPECT_EQ(got, (std::vector<std::string>{"h1", "h2", "", "… 4 more lines"}));
  got.clear();
  // A limit of 0 means no limit, so all 2 + 5 rows come back.
  for (const std::string& r : fitPromptModalRows(header, chosen, 0, theme)) got.push_back(r);
  EXPECT_EQ(got.size(), 7u);
}

// A sequence in a shown text is marked, never drawn: nothing after it is
// hidden, and the screen is not changed by it.
TEST(PromptModalTest, TerminalSequencesInShownTextAreShownNotDrawn) {
  Fixture f = modalSized(80, 30);
  // The prompt state is built directly and opened raw, so the control bytes reach the renderer
  // without going through a request.
  promptState p;
  p.title = "Run\x1b]0;owned\x07 it?";
  p.details = {{"Command\x1b[31m", "rm -rf /tmp/x\x1b[1A\x1b[2K; echo ok", false}};
  p.choices = {{"Allow\x07", "y", "once\x1b[2J", false}, {"Deny", "n", "", false}};
  A::openRawPrompt(*f.model, p);
  const std::string modal = f.model->renderPromptModal();
  EXPECT_EQ(modal.find('\x07'), std::string::npos);
  for (const std::string_view seq : {"\x1b[1A", "\x1b[2K", "\x1b[2J", "\x1b]0"}) {
    EXPECT_EQ(modal.find(seq), std::string::npos) << seq.substr(1);
  }
  const std::string text = joinedContent(modal);
  // Blanks are removed. ESC is shown as "␛" and BEL as "␇". The key is upper-cased together with
  // its sequence, so "[31m" becomes "[31M".
  EXPECT_NE(text.find("COMMAND␛[31M:rm-rf/tmp/x␛[1A␛[2K;echook"), std::string::npos) << text;
  EXPECT_NE(text.find("Allow␇once␛[2J"), std::string::npos) << text;
  EXPECT_NE(text.find("Run␛]0;owned␇it?"), std::string::npos) << text;
}

TEST(PromptInputTest, ShownValueAndCursorGlyph) {
  const struct {
    bool secret, filterable;
    std::u32string input, filter;
    int cursor;
    std::string want;
  } cases[] = {
      {true, false, U"hello", U"", 2, "> **█***"},
      {false, false, U"hello", U"", 5, "> hello█"},
      {false, false, U"hé", U"", 9, "> hé█"},
      {false, true, U"ignored", U"de", 0, "> █de"},
  };
  for (const auto& c : cases) {
    Fixture f;
    promptState p;
    p.secret = c.secret;
    p.filterable = c.filterable;
    p.input = c.input;
    p.filter = c.filter;
    p.cursor = c.cursor;
    A::openRawPrompt(*f.model, p);
    EXPECT_EQ(base::term::Strip(f.model->renderPromptInputBar()), c.want);
  }
}

TEST(PromptHintTest, HintsFollowThePromptKind) {
  const std::string base = "↑/↓ move  enter confirm  esc cancel";
  const struct {
    PromptRequestMsg req;
    std::string want;
  } cases[] = {
      {{.Title = "T", .Choices = choices(2)}, base},
      {{.Title = "T", .Choices = choices(2), .Filterable = true}, "type filter  " + base},
      {{.Title = "T", .Choices = choices(2), .MultiSelect = true}, "space toggle  " + base},
      {{.Title = "T", .Choices = choices(2), .Filterable = true, .MultiSelect = true},
       "type filter  space toggle  " + base},
      {{.Title = "API key:", .Prompt = "  "}, "Enter API key"},
      {{.Title = "Ignored", .Prompt = "Your name: "}, "Enter Your name"},
      {{.Title = " ", .Prompt = ":"}, "Enter a value"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.model->promptHintText(), "");
    openPrompt(f, c.req);
    EXPECT_EQ(f.model->promptHintText(), c.want);
  }
}

TEST(CompletionOverlayTest, MentionListTitleRowsAndCount) {
  std::vector<CompletionCandidate> rows;
  for (int i = 0; i < 10; ++i) {
    // Only the second candidate has a detail, and it is also the selected one.
    rows.push_back({.Value = "f" + std::to_string(i), .Detail = i == 1 ? "directory" : ""});
  }
  const struct {
    std::string prefix, title;
  } cases[] = {{"#", "Files"}, {"@", "Agents"}, {"##", "Agents"}};
  for (const auto& c : cases) {
    Fixture f = modalSized(80, 40);
    A::setMention(*f.model, c.prefix, rows, 1);
    const std::vector<std::string> got = contentRows(f.model->renderInputOverlay());
    // The title, a blank, 8 rows and a count of 10 - 8 = 2.
    ASSERT_EQ(got.size(), 11u) << c.prefix;
    EXPECT_EQ(base::TrimSpace(got[0]), c.title);
    // Each row is the prefix followed by the value, with two leading cells where the marker would
    // go.
    EXPECT_EQ(base::TrimRight(got[2], " "), "  " + c.prefix + "f0");
    // The selected row: the marker, then the text in the active command style.
    EXPECT_TRUE(got[3].starts_with("▸")) << got[3];
    EXPECT_EQ(unspaced(got[3]), "▸" + c.prefix + "f1directory");
    EXPECT_EQ(base::TrimRight(got[9], " "), "  " + c.prefix + "f7");
    EXPECT_EQ(base::TrimSpace(got[10]), "… and 2 more");
  }
}

TEST(CompletionOverlayTest, RowsFromOutsideAreCleaned) {
  // A clear-screen sequence and a BEL in text that comes from outside the program.
  const std::string dirty = "evil\x1b[2Jname\x07";
  const struct {
    const char* name;
    std::function<void(Model&)> open;
    std::string want;  // without blanks
  } cases[] = {
      {"mention",
       [&](Model& m) {
         A::setMention(m, "#", {{.Value = "a", .Display = dirty, .Detail = dirty}}, 0);
       },
       "#evilnameevilname"},
      {"skill",
       [&](Model& m) { A::setSkills(m, {{.Value = "a", .Display = dirty, .Detail = dirty}}); },
       "$evilnameevilname"},
      {"command", [&](Model& m) { A::setSlash(m, {"/" + dirty}, 0); }, "/evilname"},
      {"resume", [&](Model& m) { A::setResume(m, {{.SessionID = "s1", .Title = dirty}}, 0); },
       "evilname"},
      {"argument",
       [&](Model& m) { A::setSlashArgs(m, "model", {{.Value = "v", .Display = dirty}}); },
       "evilname"},
  };
  for (const auto& c : cases) {
    Fixture f = modalSized(80, 40);
    c.open(*f.model);
    const std::string box = f.model->renderInputOverlay();
    EXPECT_EQ(box.find("\x1b[2J"), std::string::npos) << c.name;
    EXPECT_EQ(box.find('\x07'), std::string::npos) << c.name;
    EXPECT_NE(joinedContent(box).find(c.want), std::string::npos) << c.name << joinedContent(box);
  }
}

TEST(CompletionOverlayTest, TheFirstOpenListIsDrawn) {
  Fixture f = modalSized(80, 40);
  // With no list open there is no overlay at all.
  EXPECT_EQ(f.model->renderInputOverlay(), "");
  A::setSlash(*f.model, {"/help"}, 0);
  // Each step opens one more list, and the title shows which list is drawn after that step.
  EXPECT_EQ(base::TrimSpace(contentRows(f.model->renderInputOverlay())[0]), "Commands");
  A::setSlashArgs(*f.model, "model use", {{.Value = "gpt"}});
  EXPECT_EQ(base::TrimSpace(contentRows(f.model->renderInputOverlay())[0]), "/model use");
  A::setResume(*f.model, {{.SessionID = "s1", .Title = "old"}}, 0);
  EXPECT_EQ(base::TrimSpace(contentRows(f.model->renderInputOverlay())[0]), "Recent");
  A::setSkills(*f.model, {{.Value = "lint"}});
  EXPECT_EQ(base::TrimSpace(contentRows(f.model->renderInputOverlay())[0]), "Skills");
  A::setMention(*f.model, "#", {{.Value = "a.txt"}}, 0);
  EXPECT_EQ(base::TrimSpace(contentRows(f.model->renderInputOverlay())[0]), "Files");
}

TEST(CompletionOverlayTest, NoLinesNoBox) {
  Fixture f;
  // Even an empty line list gives a box around one empty line. An empty skill list gives no
  // overlay.
  EXPECT_EQ(f.model->renderPromptModalBox({}).empty(), false);  // one empty line
  A::setSkills(*f.model, {});
  EXPECT_EQ(f.model->renderInputOverlay(), "");
}

TEST(PaletteOverlayTest, RevealsTheBoxFromTheBottomUp) {
  Fixture f = modalSized(80, 40);
  f.model->setCommands({"help", "model", "new"});
  const int full = f.model->fullPaletteLineCount();
  ASSERT_GT(full, 3);
  // While animating, the argument is the number of lines revealed. The full count gives every line
  // of the box.
  A::setPaletteLines(*f.model, true, full);
  const std::string whole = f.model->renderPaletteOverlay();
  const std::vector<std::string> lines = base::Split(whole, "\n");
  ASSERT_EQ(static_cast<int>(lines.size()), full);
  A::setPaletteLines(*f.model, true, 0);
  EXPECT_EQ(f.model->renderPaletteOverlay(), "");
  A::setPaletteLines(*f.model, true, 3);
  // Three lines reveal the bottom three lines of the whole box, so the box grows upward.
  EXPECT_EQ(f.model->renderPaletteOverlay(),
            base::Join(std::vector<std::string>(lines.end() - 3, lines.end()), "\n"));
  // With animation off, a count past the full height still draws the whole box and nothing more.
  A::setPaletteLines(*f.model, false, full + 5);
  EXPECT_EQ(f.model->renderPaletteOverlay(), whole);
}

TEST(PaletteOverlayTest, OpeningWithoutAnimationJumpsToTheFullHeight) {
  Config cfg = modeltest::baseConfig();
  cfg.NoAnimation = true;
  Fixture f(cfg);
  const int full = f.model->fullPaletteLineCount();
  EXPECT_GT(full, 0);
  // Ctrl-P opens the palette. With animations disabled, the lines shown jump at once to the full
  // height.
  f.harness.Send(modeltest::ctrl('p'));
  ASSERT_TRUE(f.model->showPalette());
  EXPECT_EQ(f.model->paletteAnimLines(), full);
  // A model that has had no window size message cannot measure the palette, so its full count is
  // 0.
  auto m = NewModel(modeltest::baseConfig(), modeltest::testOptions({{"NUVREL_THEME", "dark"}}));
  EXPECT_EQ(m->fullPaletteLineCount(), 0);  // no window size yet
}

// ---------------------------------------------------------------------------
// In the frame

TEST(OverlayFrameTest, TheModalStartsBelowTheTranscriptAndKeepsTheRowsAboveTheHint) {
  Fixture f = modalSized(80, 24);
  A::setSlash(*f.model, {"/help", "/model"}, 0);
  openPrompt(
      f,
      {.Title = "Run command?", .Details = {{"Command", "ls -la"}}, .Choices = approvalChoices()});
  const int reserved = f.model->promptModalReservedHeight();
  ASSERT_EQ(reserved, 9);  // border, title, blank, command, blank, 3 choices, border
  const int v = f.model->viewport().height();
  // The frame keeps 8 rows outside the transcript and the modal, so the viewport gets 24 - 8 - 9 =
  // 7 rows.
  ASSERT_EQ(v, 24 - 8 - reserved);
  const std::vector<std::string> rows = base::Split(f.harness.ScreenText(), "\n");
  ASSERT_EQ(rows.size(), 24u);
  // The box starts on the first row below the viewport and ends reserved - 1 rows later.
  EXPECT_TRUE(base::TrimSpace(rows[static_cast<std::size_t>(v)]).starts_with("╭")) << rows[v];
  EXPECT_TRUE(base::TrimSpace(rows[static_cast<std::size_t>(v + reserved - 1)]).starts_with("╰"));
  // The blank row under the transcript is covered, so one reserved row
  // stays blank above the hint row.
  EXPECT_EQ(base::TrimSpace(rows[static_cast<std::size_t>(v + reserved)]), "");
  EXPECT_EQ(base::TrimSpace(rows[static_cast<std::size_t>(v + reserved + 1)]),
            f.model->promptHintText());
  EXPECT_EQ(f.harness.ScreenText().find("Commands"), std::string::npos);
  // The input bar sits five rows below the end of the modal, and the prompt's input starts empty
  // with its cursor.
  EXPECT_EQ(base::TrimSpace(rows[static_cast<std::size_t>(v + reserved + 5)]), "> █");
}

TEST(OverlayFrameTest, NothingIsWiderThanANarrowWindow) {
  Fixture f = modalSized(30, 24);
  openPrompt(f, {.Title = "Run command?",
                 .Details = {{"Command", std::string(200, 'x')}},
                 .Choices = approvalChoices()});
  const base::term::View view = f.harness.view();
  // Every row of the whole frame is checked, not only the modal.
  for (const std::string& row : base::Split(view.content, "\n")) {
    EXPECT_LE(base::term::Width(row), 30) << base::term::Strip(row);
  }
}

TEST(OverlayFrameTest, TheCompletionListCoversTheTranscriptBottom) {
  Fixture f = modalSized(80, 24);
  // The list has 2 entries, so its box is 6 rows tall.
  A::setMention(*f.model, "#", {{.Value = "a.txt"}, {.Value = "b.txt"}}, 0);
  const std::vector<std::string> rows = base::Split(f.harness.ScreenText(), "\n");
  const int v = f.model->viewport().height();
  // Border, title, blank, two rows, border: the last on the last transcript row.
  EXPECT_TRUE(base::TrimSpace(rows[static_cast<std::size_t>(v - 1)]).starts_with("╰"));
  // The title row is 5 rows above the bottom border. The row is trimmed, its border and padding
  // are removed, and it is trimmed again.
  EXPECT_EQ(base::TrimSpace(content(base::TrimSpace(rows[static_cast<std::size_t>(v - 5)]))),
            "Files");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
