/*
 * Pins the width rules of text.h on tables of glyphs, escapes and controls. It then checks cluster
 * offsets, the ASCII and CJK shortcuts against the full break rules, Truncate's cut and tail, and
 * both wrappers. The last two tests tie WrapWords to graphemeWordWrap and check that a style open
 * at a break is reset at the row's end and reopened on the next row.
 */
#include "base/term/text/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <utf8proc.h>

#include "base/term/style/parse.h"
#include "base/term/text/grapheme_wrap.h"

namespace nuvrel::base::term {
namespace {

using ::testing::ElementsAre;

// The widths below hold for this Unicode version; a new utf8proc may move
// some of them and should be looked at, not silently taken.
TEST(WidthTest, UnicodeVersionIsPinned) {
  EXPECT_STREQ(utf8proc_unicode_version(), "15.0.0");
}

TEST(WidthTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    int want;
  };
  // Escapes of every kind cost nothing. A keycap and "⚠️" reach two cells through the VS16 rule
  // although their first rune is narrow, while VS15 leaves "⚠︎" at one. In "controls", tab, the C0
  // byte, DEL and U+0085 are each zero wide, so only a and b count.
  const Case cases[] = {
      {"ascii", "hello", 5},
      {"cjk", "中文", 4},
      {"precomposed e acute", "\u00e9", 1},
      {"decomposed e acute", "e\u0301", 1},
      {"family zwj sequence", "👨‍👩‍👧", 2},
      {"flag", "🇩🇪", 2},
      {"warning sign text", "⚠", 1},
      {"warning sign emoji", "⚠️", 2},
      {"warning sign vs15", "⚠︎", 1},
      {"keycap", "1️⃣", 2},
      {"ellipsis", "…", 1},
      {"box horizontal", "─", 1},
      {"box vertical", "│", 1},
      {"bullet", "•", 1},
      {"triangle", "▸", 1},
      {"check", "✓", 1},
      {"braille", "⣿⠋", 2},
      {"fullwidth", "ＡＢ", 4},
      {"sgr", "\x1b[1;38;2;34;211;238mab\x1b[0m", 2},
      {"osc 8 with st", "\x1b]8;;https://x.test/\x1b\\link\x1b]8;;\x1b\\", 4},
      {"osc 8 with bel", "\x1b]8;;https://x.test/\alink\x1b]8;;\a", 4},
      {"two-byte escape",
       "\x1b"
       "7ab\x1b"
       "8",
       2},
      {"stray 0xff", "\xff", 1},
      {"controls", "a\tb\x01\x7f\u0085", 2},
      {"widest line", "ab\n中文字\nc", 6},
      {"empty", "", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Width(c.text), c.want) << c.name;
}

TEST(WidthTest, RuneWidths) {
  EXPECT_EQ(RuneWidth(U'a'), 1);
  EXPECT_EQ(RuneWidth(U'中'), 2);
  EXPECT_EQ(RuneWidth(0x0301), 0);  // combining acute
  EXPECT_EQ(RuneWidth(0x200D), 0);  // ZWJ
  EXPECT_EQ(RuneWidth(0xFE0F), 0);
  EXPECT_EQ(RuneWidth(0x1B), 0);
  EXPECT_EQ(RuneWidth(0x9B), 0);    // C1
  EXPECT_EQ(RuneWidth(0x00B1), 1);  // ± is East Asian ambiguous
}

TEST(GraphemesTest, ClustersWithOffsets) {
  const std::string s = "e\u0301中\xff\r\n🇩🇪x";
  const auto g = Graphemes(s);
  ASSERT_EQ(g.size(), 6u);
  EXPECT_EQ(g[0].text, "e\u0301");
  EXPECT_EQ(g[0].width, 1);
  EXPECT_EQ(g[1].offset, 3u);
  EXPECT_EQ(g[1].width, 2);
  EXPECT_EQ(g[2].text, "\xff");
  EXPECT_EQ(g[2].width, 1);
  EXPECT_EQ(g[3].text, "\r\n");
  EXPECT_EQ(g[4].text, "🇩🇪");
  EXPECT_EQ(g[4].width, 2);
  EXPECT_EQ(g[5].offset, s.size() - 1);
}

// The shortcuts for ASCII and common CJK letters must give the clusters the
// full rules give.
TEST(GraphemesTest, ShortcutsKeepTheRules) {
  const struct {
    std::string text;
    std::vector<int> widths;
  } cases[] = {
      {"中a文", {2, 1, 2}},  {"가\u11A8b", {2, 1}},  // a syllable takes a trailing jamo
      {"中\uFE00x", {2, 1}},                         // and a Han letter its variation selector
      {"\u0600a", {1}},                              // a Prepend rune holds on to ASCII
      {"👍🏽a", {2, 1}}, {"e\u0301a", {1, 1}},
  };
  for (const auto& c : cases) {
    std::vector<int> widths;
    for (const Grapheme& g : Graphemes(c.text)) widths.push_back(g.width);
    EXPECT_EQ(widths, c.widths) << c.text;
  }
}

TEST(WidthTest, FitsWidth) {
  EXPECT_TRUE(FitsWidth("abc", 3));
  EXPECT_FALSE(FitsWidth("abcd", 3));
  EXPECT_TRUE(FitsWidth("\x1b[1mab中\x1b[0m", 4));
  // The second line is four cells, so widthUpTo returns 4 early and the check fails though the
  // first line fits.
  EXPECT_FALSE(FitsWidth("ab\nabcd", 3));
  EXPECT_TRUE(FitsWidth("", 0));
}

TEST(StripTest, RemovesEveryEscape) {
  EXPECT_EQ(Strip("\x1b[1mbold\x1b[0m \x1b]8;;u\alink\x1b]8;;\a\x1b(Bx"), "bold linkx");
  // An unterminated escape runs to the end of the text, so it is dropped whole.
  EXPECT_EQ(Strip("open \x1b[38;2"), "open ");
}

TEST(TruncateTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    std::string tail;
    std::string want;
  };
  // With a one-cell "…", width 8 leaves a budget of 7, so the cut falls before "orld". For "中文字"
  // at 5, the budget of 4 takes two letters. At 4, the budget of 3 takes only 中, since 文 would
  // reach cell 4. A tail wider than the width is itself cut: "..." at 1 gives ".".
  const Case cases[] = {
      {"fits unchanged", "hello", 5, "…", "hello"},
      {"tail inside the width", "hello world", 8, "…", "hello w…"},
      {"no tail", "hello world", 5, "", "hello"},
      {"wide char that would cross moves out", "中文字", 5, "…", "中文…"},
      {"wide char at an odd limit", "中文字", 4, "…", "中…"},
      {"cluster kept whole", "ae\u0301bc", 3, "…", "ae\u0301…"},
      {"tail wider than the width", "hello", 1, "...", "."},
      {"zero width", "hello", 0, "", ""},
      {"open style reset at the cut", "\x1b[1mhello world", 4, "…", "\x1b[1mhel\x1b[0m…"},
      {"escapes after the cut dropped", "\x1b[1mab\x1b[0mcdef\x1b[2m", 3, "", "\x1b[1mab\x1b[0mc"},
      {"open link closed at the cut", "\x1b]8;;u\x1b\\abcdef", 3, "…",
       "\x1b]8;;u\x1b\\ab\x1b]8;;\x1b\\…"},
  };
  for (const Case& c : cases) {
    const std::string got = Truncate(c.text, c.width, c.tail);
    EXPECT_EQ(got, c.want) << c.name;
    // Every result, tail included, stays within the width, with a negative width counting as 0.
    EXPECT_LE(Width(got), std::max(c.width, 0)) << c.name;
  }
}

TEST(WrapTest, Table) {
  struct Case {
    const char* name;
    bool words;
    std::string text;
    int width;
    std::vector<std::string> want;
  };
  // At width 3, "ab中cd" breaks before 中 since 2 + 2 > 3. WrapWords puts blanks back only when the
  // next word fits on the row. It breaks on both sides of a CJK character but never inside a Latin
  // word beside one.
  const Case cases[] = {
      {"hard keeps spaces", false, "a b c", 2, {"a ", "b ", "c"}},
      {"hard moves a wide char whole", false, "ab中cd", 3, {"ab", "中c", "d"}},
      {"hard splits at line feeds", false, "ab\n\ncd", 5, {"ab", "", "cd"}},
      {"hard wide char wider than the row", false, "中", 1, {"中"}},
      {"hard width below one is one", false, "ab", 0, {"a", "b"}},
      {"words break at blanks", true, "the quick brown fox", 10, {"the quick", "brown fox"}},
      {"words long word hard-broken", true, "abcdefghij xy", 4, {"abcd", "efgh", "ij", "xy"}},
      {"words wide chars move whole", true, "ab 中文", 3, {"ab", "中", "文"}},
      {"words keep leading blanks", true, "  ab cd", 5, {"  ab", "cd"}},
      {"words trailing blanks that fit", true, "ab  ", 3, {"ab "}},
      {"words line feeds", true, "ab cd\nef", 10, {"ab cd", "ef"}},
      {"words empty", true, "", 4, {""}},
      {"words break between CJK characters", true, "中文中文中文", 5, {"中文", "中文", "中文"}},
      {"words keep a Latin word after CJK whole", true, "中文中文API", 8, {"中文中文", "API"}},
      {"words keep a Latin word before CJK whole", true, "ab 中文", 4, {"ab", "中文"}},
  };
  for (const Case& c : cases) {
    const auto got = c.words ? WrapWords(c.text, c.width) : WrapHard(c.text, c.width);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// Styled text (WrapWords) and plain text (graphemeWordWrap) wrap by one
// rule: CJK breaks between any two characters, Latin words at spaces.
TEST(WrapTest, StyledAndPlainWrapAlike) {
  const std::vector<std::string> texts = {
      "人工智能正在改变我们的生活方式，从医疗诊断到自动驾驶汽车，从智能家居到金融分析，"
      "它的应用已经渗透到社会的各个角落。研究人员认为这一趋势将在未来十年内继续加速。",
      "東京の天気は晴れのち曇りでしょう。最高気温は二十五度、最低気温は十八度の予想です。"
      "週末にかけて天気は下り坂となり、日曜日には雨が降るところがありそうです。",
      "使用 CMake 和 Ninja 构建项目时，请先运行 cmake --preset debug 然后再构建需要的目标。"
      "如果出现错误，请检查编译器版本是否支持C++23标准。",
  };
  for (std::size_t t = 0; t < texts.size(); ++t) {
    const std::string& text = texts[t];
    const bool only_cjk = t < 2;
    for (int width : {9, 17, 40, 80}) {
      std::vector<std::string> styled = WrapWords(text, width);
      for (std::string& row : styled) {
        while (!row.empty() && row.back() == ' ') row.pop_back();
      }
      EXPECT_EQ(styled, graphemeWordWrap(text, width)) << width << ": " << text;
      // Without Latin words a row ends early only when the next character
      // (two cells) would not fit.
      for (std::size_t i = 0; only_cjk && i + 1 < styled.size(); ++i) {
        // At width 9, a row of four characters (8 cells) is full, because a fifth would need 10.
        EXPECT_GT(Width(styled[i]) + 2, width) << width << ": " << styled[i];
      }
    }
  }
}

// Each wrapped row must stand alone: it opens the styles in force at its
// start and resets them at its end, so rows can be drawn anywhere.
TEST(WrapTest, StyleContinuesOnTheNextRow) {
  const std::string text = "plain \x1b[1;31mbold red words\x1b[0m done";
  for (bool words : {false, true}) {
    const auto rows = words ? WrapWords(text, 10) : WrapHard(text, 10);
    ASSERT_GE(rows.size(), 3u) << words;
    // The second row must open with the style in force at the break: bold and basic colour 1 from
    // "\x1b[1;31m".
    const auto second = ParseStyled(rows[1]);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_FALSE(second[0].runs.empty());
    const StyledRun& first_run = second[0].runs.front();
    EXPECT_TRUE(first_run.attrs.bold) << words << " " << rows[1];
    EXPECT_EQ(first_run.fg, Color::Basic(1)) << words;
    // The first row is reset at its end: nothing leaks past it.
    EXPECT_TRUE(rows[0].ends_with("\x1b[0m")) << words;
    const auto last = ParseStyled(rows.back());
    // The run after the reset must not inherit bold from earlier rows.
    const StyledRun* done = last[0].RunAt("done");
    ASSERT_NE(done, nullptr);
    EXPECT_FALSE(done->attrs.bold);
    for (const std::string& row : rows) EXPECT_LE(Width(row), 10) << row;
  }
}

}  // namespace
}  // namespace nuvrel::base::term
