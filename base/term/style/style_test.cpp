/*
 * Checks Style::Render by reading its output back with ParseStyled and measuring it with
 * term::Width, rather than comparing bytes. This lets the tests state what is seen: colours per
 * profile, box geometry, per-row resets, and the parser's own SGR forms.
 */
#include "base/term/style/style.h"

#include <gtest/gtest.h>

#include "base/term/style/parse.h"
#include "base/term/text/text.h"

namespace nuvrel::base::term {
namespace {

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  for (const StyledRow& row : ParseStyled(s)) out.push_back(row.Text());
  return out;
}

TEST(StyleTest, ZeroStyleReturnsTextUnchanged) {
  // The embedded escape and the 0xff byte show that a zero style returns its input without
  // scanning it.
  const std::string text = "a\x1b[1mb\n\xff c";
  EXPECT_EQ(Style().Render(text, Profile::kTrueColor), text);
}

TEST(StyleTest, ColoursFollowTheProfile) {
  const Style s = Style().Foreground(Color::FromText("#22d3ee")).Bold();
  struct Case {
    Profile profile;
    Color want;
  };
  const Case cases[] = {
      {Profile::kTrueColor, Color::RGB(0x22, 0xd3, 0xee)},
      {Profile::kUnknown, Color::RGB(0x22, 0xd3, 0xee)},
      {Profile::kANSI256, Color::Indexed(45)},
      {Profile::kANSI, Color::Basic(6)},
      {Profile::kNoColor, Color()},
  };
  // kNoColor keeps bold but drops the colour, and kUnknown behaves as kTrueColor.
  for (const Case& c : cases) {
    const auto rows = ParseStyled(s.Render("hi", c.profile));
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].runs.size(), 1u);
    EXPECT_EQ(rows[0].runs[0].text, "hi");
    EXPECT_EQ(rows[0].runs[0].fg, c.want) << static_cast<int>(c.profile);
    EXPECT_TRUE(rows[0].runs[0].attrs.bold) << static_cast<int>(c.profile);
  }
  EXPECT_EQ(s.Render("hi", Profile::kNotATerminal), "hi");
}

TEST(StyleTest, BackgroundAndBrightBasicColours) {
  const Style s = Style().Foreground(Color::Basic(9)).Background(Color::Indexed(236));
  // Under kANSI256 a basic colour stays basic (Basic(9) is written as 91) and an indexed one stays
  // indexed; only kANSI lowers the background.
  const auto rows = ParseStyled(s.Render("x", Profile::kANSI256));
  EXPECT_EQ(rows[0].runs[0].fg, Color::Basic(9));
  EXPECT_EQ(rows[0].runs[0].bg, Color::Indexed(236));
  const auto low = ParseStyled(s.Render("x", Profile::kANSI));
  EXPECT_EQ(low[0].runs[0].bg.kind(), Color::Kind::kBasic);
}

TEST(StyleTest, NotATerminalWritesNoEscape) {
  const Style box = Style()
                        .Foreground(Color::FromText("#ff0000"))
                        .Background(Color::Basic(4))
                        .Underline()
                        .Border(RoundedBorder())
                        .BorderForeground(Color::Basic(2))
                        .Padding(1, 1)
                        .Width(12);
  const std::string out = box.Render("some words to wrap here", Profile::kNotATerminal);
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  // Without escapes the frame is still drawn from plain characters. Each row is 1 + 1 + 8 + 1 + 1
  // = 12 columns.
  EXPECT_EQ(Width(out), 12);
}

TEST(StyleTest, RoundedBoxOfOuterWidthTen) {
  const Style box = Style()
                        .Border(RoundedBorder())
                        .BorderForeground(Color::FromText("#888888"))
                        .Padding(0, 1)
                        .Width(10);
  // Content width is 10 − 2 border − 2 padding = 6, so "a longer" (8 columns) breaks into "a" and
  // "longer". Each edge has 1 + 6 + 1 = 8 dashes.
  const std::string out = box.Render("a longer line of text\nshort", Profile::kTrueColor);
  const auto lines = Lines(out);
  const std::vector<std::string> want = {
      "╭────────╮", "│ a      │", "│ longer │", "│ line   │",
      "│ of     │", "│ text   │", "│ short  │", "╰────────╯",
  };
  EXPECT_EQ(lines, want);
  for (const std::string& line : lines) EXPECT_EQ(Width(line), 10) << line;
  // The frame carries the border colour; the text inside does not.
  const auto rows = ParseStyled(out);
  EXPECT_EQ(rows[0].runs[0].fg, Color::RGB(0x88, 0x88, 0x88));
  EXPECT_TRUE(rows[1].RunAt("a")->fg.IsNone());
}

TEST(StyleTest, ContentKeepsOneColumnWhenFrameTakesAll) {
  const Style box = Style().Border(NormalBorder()).Padding(0, 2).Width(3);
  // The frame takes 1 + 2 columns on each side of a width of 3, so content is raised to 1. The
  // word breaks into letters and the box ends up 7 wide.
  const auto lines = Lines(box.Render("ab", Profile::kTrueColor));
  const std::vector<std::string> want = {"┌─────┐", "│  a  │", "│  b  │", "└─────┘"};
  EXPECT_EQ(lines, want);
}

TEST(StyleTest, SingleEdgeBorders) {
  const Style left = Style().Border(NormalBorder(), false, false, false, true);
  // The left bar alone still turns on fill, so "c" is padded to the two columns of "ab". A
  // top-only edge has no corners.
  EXPECT_EQ(Lines(left.Render("ab\nc", Profile::kTrueColor)),
            (std::vector<std::string>{"│ab", "│c "}));
  const Style top = Style().Border(NormalBorder(), true, false, false, false);
  EXPECT_EQ(Lines(top.Render("abc", Profile::kTrueColor)),
            (std::vector<std::string>{"───", "abc"}));
}

TEST(StyleTest, RowsOpenAndResetTheirOwnStyle) {
  const Style s = Style().Foreground(Color::Basic(2)).Background(Color::Basic(0)).Padding(1, 2);
  // Padding (1, 2) gives 1 + 2 + 1 = 4 rows, each 2 + 3 + 2 = 7 columns wide.
  const std::string out = s.Render("one\ntwo", Profile::kANSI);
  std::size_t start = 0;
  int count = 0;
  // Using "<=" together with the npos check reaches the last row, which has no line feed after it.
  while (start <= out.size()) {
    const std::size_t nl = out.find('\n', start);
    const std::string row = out.substr(start, nl == std::string::npos ? nl : nl - start);
    ++count;
    // Every row parsed on its own shows the background on all its cells.
    const auto parsed = ParseStyled(row);
    ASSERT_EQ(parsed.size(), 1u);
    for (const StyledRun& run : parsed[0].runs) EXPECT_EQ(run.bg, Color::Basic(0)) << row;
    EXPECT_TRUE(row.ends_with("\x1b[0m")) << row;
    EXPECT_EQ(Width(row), 7);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  EXPECT_EQ(count, 4);
  // Padding cells carry the background but not the foreground.
  const auto parsed = ParseStyled(out);
  EXPECT_TRUE(parsed[1].runs.front().fg.IsNone());
  EXPECT_EQ(parsed[1].RunAt("one")->fg, Color::Basic(2));
}

TEST(StyleTest, InnerResetKeepsTheOuterStyle) {
  const Style s = Style().Foreground(Color::Basic(3));
  // The inner reset would clear the outer colour, but Styled reopens it, so b keeps Basic(3) and
  // loses only the bold.
  const auto rows = ParseStyled(s.Render("\x1b[1ma\x1b[0mb", Profile::kANSI));
  EXPECT_EQ(rows[0].RunAt("b")->fg, Color::Basic(3));
  EXPECT_FALSE(rows[0].RunAt("b")->attrs.bold);
}

TEST(ParseStyledTest, ReadsSgrForms) {
  // Covers attribute on and off codes, 38;5 and 48;2 operands, and the colon form with an empty
  // colour-space id. It also covers the empty "\x1b[m" reset, bright 92 and 104, a CR dropped
  // before the LF, and an OSC and a non-'m' CSI that must leave no text.
  const std::string text =
      "\x1b[1;3;4;9;7mA\x1b[22;23;24;29;27mB\x1b[38;5;200;48;2;1;2;3mC\x1b[39;49m"
      "\x1b[38:2::10:20:30mD\x1b[m\x1b[2;92;104mE\x1b[0m\r\n\x1b]8;;u\aF\x1b[?25l";
  const auto rows = ParseStyled(text);
  ASSERT_EQ(rows.size(), 2u);
  const StyledRow& r = rows[0];
  EXPECT_EQ(r.Text(), "ABCDE");
  const Attrs a = r.RunAt("A")->attrs;
  EXPECT_TRUE(a.bold && a.italic && a.underline && a.strikethrough && a.reverse);
  EXPECT_EQ(r.RunAt("B")->attrs, Attrs{});
  EXPECT_EQ(r.RunAt("C")->fg, Color::Indexed(200));
  EXPECT_EQ(r.RunAt("C")->bg, Color::RGB(1, 2, 3));
  EXPECT_EQ(r.RunAt("D")->fg, Color::RGB(10, 20, 30));
  EXPECT_TRUE(r.RunAt("E")->attrs.faint);
  EXPECT_EQ(r.RunAt("E")->fg, Color::Basic(10));
  EXPECT_EQ(r.RunAt("E")->bg, Color::Basic(12));
  // The state was reset before the line feed, so F forms a single default run.
  EXPECT_EQ(rows[1].Text(), "F");
  EXPECT_EQ(rows[1].runs.size(), 1u);
}

}  // namespace
}  // namespace nuvrel::base::term
