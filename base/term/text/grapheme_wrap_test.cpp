/*
 * Checks the plain-text wrapping helpers against tables: word and hard wrapping, column slicing,
 * cluster and token splitting, the CJK rune test, and Width for glyphs the UI draws. Each wrap row
 * runs through both wrappers, so a row shows where they agree and where they differ, mostly in
 * whether the blank before a break is kept.
 */
#include "base/term/text/grapheme_wrap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/term/text/text.h"

namespace nuvrel::base::term {
namespace {

using Lines = std::vector<std::string>;

const std::string kFamily = "👨\u200d👩\u200d👧";  // one cluster, two cells
const std::string kAcute = "e\u0301";           // e and a combining acute

TEST(GraphemeWrapTest, WrapCases) {
  struct Case {
    const char* what;
    std::string text;
    int width;
    Lines word, hard;
  };
  // A width of zero or below returns the text as one line. A long word is cut between clusters,
  // and its last piece shares the next line: "abcdefghijk lm" at 8 gives "abcdefgh", then "ijk lm"
  // (3+1+2 = 6 cells). A word that exactly fills the width pushes the following space to the front
  // of the next line.
  const Case cases[] = {
      {"width 0 keeps the text", "a b c", 0, {"a b c"}, {"a b c"}},
      {"negative width", "abc", -1, {"abc"}, {"abc"}},
      {"empty text", "", 5, {""}, {""}},
      {"fits, escapes count nothing",
       "\x1b[31mhello\x1b[0m",
       5,
       {"\x1b[31mhello\x1b[0m"},
       {"\x1b[31mhello\x1b[0m"}},
      {"english at 10",
       "the quick brown fox jumps",
       10,
       {"the quick", "brown fox", "jumps"},
       {"the quick ", "brown fox ", "jumps"}},
      {"long word's last piece continues the line",
       "abcdefghijk lm",
       8,
       {"abcdefgh", "ijk lm"},
       {"abcdefgh", "ijk lm"}},
      {"word as wide as the width, then a space",
       "abcdefghij klm",
       10,
       {"abcdefghij", " klm"},
       {"abcdefghij", " klm"}},
      {"first line keeps its indent", "  ab cd ef", 5, {"  ab", "cd ef"}, {"  ab ", "cd ef"}},
      {"tabs stay at line ends", "ab\t cd", 3, {"ab\t", "cd"}, {"ab\t ", "cd"}},
      {"cjk breaks anywhere", "你好世界", 4, {"你好", "世界"}, {"你好", "世界"}},
      {"cjk breaks around words", "ab你好cd", 4, {"ab你", "好cd"}, {"ab你", "好cd"}},
      {"two cells alone at width 1", "你好", 1, {"你", "好"}, {"你", "好"}},
      {"clusters kept whole",
       "a" + kFamily + kAcute + "b",
       2,
       {"a", kFamily, kAcute + "b"},
       {"a", kFamily, kAcute + "b"}},
      // The fit test ignores escapes; a cut counts their printable bytes.
      {"escape-only token rides along",
       "ab 你\x1b[0m",
       4,
       {"ab", "你\x1b[0m"},
       {"ab ", "你\x1b[0", "m"}},
  };
  // Hard wrap keeps the blank before a break ("the quick "), while word wrap drops it. In the last
  // row, the hard cut counts "[0" as two cells after the two of 你. That makes four cells, so "m"
  // would be the fifth and moves down.
  for (const Case& c : cases) {
    EXPECT_EQ(graphemeWordWrap(c.text, c.width), c.word) << c.what;
    EXPECT_EQ(graphemeHardWrap(c.text, c.width), c.hard) << c.what;
  }
}

TEST(GraphemeWrapTest, Slice) {
  struct Case {
    std::string text;
    int start, end;
    std::string want;
  };
  // Columns are zero-based and half-open. A cluster is kept when it starts inside [start, end),
  // whole even if it runs past end. It is dropped when it starts before start. A negative start
  // acts as zero, and an end below start gives an empty string.
  const Case cases[] = {
      {"你好", 1, 4, "好"},  // the wide first cluster starts before column 1
      {"你好", 0, 1, "你"},  // kept whole though it reaches past column 1
      {"abcdef", 2, 4, "cd"},
      {"abcdef", -3, 2, "ab"},
      {"abcdef", 4, 1, ""},
      {"", 0, 3, ""},
      {"a\u200bbc", 0, 2, "ab"},  // a lone zero-width cluster is skipped
      {"x" + kFamily + "y", 1, 3, kFamily},
      {kAcute + "z", 0, 1, kAcute},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(graphemeSlice(c.text, c.start, c.end), c.want) << c.text << " " << c.start;
  }
}

TEST(GraphemeWrapTest, ClustersAndTokens) {
  EXPECT_TRUE(splitGraphemeClusters("").empty());
  EXPECT_EQ(splitGraphemeClusters(kAcute + "x\u200b"), (Lines{kAcute, "x", "\u200b"}));
  EXPECT_TRUE(splitWrapTokens("").empty());
  const std::string text = "  hello  world 你x";
  const Lines tokens = splitWrapTokens(text);
  // Each token is a word with one following space. Leading blanks join the first word, a second
  // space opens the next token, and each CJK character stands alone, so the tokens join back to
  // the exact text.
  EXPECT_EQ(tokens, (Lines{"  hello ", " world ", "你", "x"}));
  std::string joined;
  for (const std::string& t : tokens) joined += t;
  EXPECT_EQ(joined, text);
}

TEST(GraphemeWrapTest, CJKRunes) {
  for (char32_t r : {U'你', U'あ', U'ア', U'한', U'ᄀ', char32_t{0x3000}, char32_t{0x303F},
                     char32_t{0xFF01}, char32_t{0xFFE6}, char32_t{0x20000}, char32_t{0x323AF}}) {
    EXPECT_TRUE(isCJKRune(r)) << std::hex << static_cast<unsigned>(r);
  }
  // The false list holds neighbours of accepted code points, so moving a range edge by one fails
  // here.
  for (char32_t r : {U'a', U' ', U'é', char32_t{0x2FFF}, char32_t{0xFF61}, char32_t{0xFFE7},
                     char32_t{0x1F600}}) {
    EXPECT_FALSE(isCJKRune(r)) << std::hex << static_cast<unsigned>(r);
  }
}

// The geometry the UI's layouts are computed from.
TEST(GraphemeWrapTest, DisplayWidths) {
  struct Case {
    std::string text;
    int width;
  };
  const Case cases[] = {
      {"中", 2},     {"한", 2},     {"Ａ", 2},       {kFamily, 2}, {"👍🏽", 2}, {"🇯🇵", 2},
      {"❤️", 2}, {"\u0301", 0}, {"\x07", 0},     {"…", 1},     {"─", 1},        {"│", 1},
      {"•", 1},      {"▸", 1},      {"⎇", 1},        {"✓", 1},     {"⚠", 1},        {"⠋", 1},
      {" [⎇ ", 4},   {"  │ ", 4},   {"▸ SPAWN ", 8},
  };
  for (const Case& c : cases) EXPECT_EQ(Width(c.text), c.width) << c.text;
}

}  // namespace
}  // namespace nuvrel::base::term
