/*
 * Table-driven checks that pin the exact output of each display function, with column counts
 * traced by hand. digits builds a repeating 0-9 run so that expected cuts read as substrings. The
 * workspace cuts also check that every result fits in max.
 */
#include "tui/blocks/display_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/term/text/text.h"

namespace nuvrel::tui::tuiapp {
namespace {

using Rows = std::vector<std::string>;

// Position i holds digit i % 10, so substr offsets match column numbers.
std::string digits(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

// Width 0 leaves the text uncut. " 你好世界 " is 8 columns wide, so at 5 only the 2-column "你" fits
// before "...".
TEST(DisplayTextTest, TruncateTail) {
  const struct {
    const char* text;
    int width;
    const char* want;
  } cases[] = {
      {"abcdefghij", 6, "abc..."},     {"abcdefghij", 3, "abc"}, {"abcdefghij", 10, "abcdefghij"},
      {"abcdefghij", 0, "abcdefghij"}, {"  \t ", 4, ""},         {" 你好世界 ", 5, "你..."},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateTailDisplay(c.text, c.width), c.want) << c.width;
}

TEST(DisplayTextTest, TruncateMiddle) {
  const std::string prompt = digits(200);
  // Limit 40 gives avail 34, head 22 and tail 12; the tail starts at offset 188 of the 200 digits.
  EXPECT_EQ(truncateMiddleDisplay(prompt, 40),
            prompt.substr(0, 22) + "......" + prompt.substr(188));
  EXPECT_EQ(truncateMiddleDisplay(prompt, 5), "01234");
  EXPECT_EQ(truncateMiddleDisplay("  a \t b\n c ", 40), "a b c");
  // Limit 7 leaves avail 1, so head 0 is raised to 1 and the tail is 1.
  EXPECT_EQ(truncateMiddleDisplay("abcdefgh", 7), "a......h");

  const std::string twenty = digits(20);
  // Head (20 - 6) / 3 = 4 and tail 10 - 4 - 3 = 3.
  EXPECT_EQ(truncateMiddleDisplayWidthPlain(twenty, 10), "0123...789");
  EXPECT_EQ(truncateMiddleDisplayWidthPlain(twenty, 3), "012");
  EXPECT_EQ(truncateMiddleDisplayWidthPlain(" a   b ", 10), "a b");
  EXPECT_EQ(truncateMiddleDisplayWidthPlain(twenty, 0), twenty);

  // Width 11 gives head 4 and tail 4; for the spaced text at 9, each part is 3 and trimmed.
  EXPECT_EQ(truncateReasoningPreviewMiddle("abcdefghijklmnopqrst", 11), "abcd...qrst");
  EXPECT_EQ(truncateReasoningPreviewMiddle("abc def ghi jkl", 9), "abc...jkl");
  EXPECT_EQ(truncateReasoningPreviewMiddle("abcdefghij", 3), "abc");
  EXPECT_EQ(truncateReasoningPreviewMiddle(" abc ", 0), "abc");
  // Head and tail are measured per code point: the joined emoji counts
  // 2 + 0 + 2 cells, so the 4-cell tail keeps it whole and no more.
  EXPECT_EQ(truncateReasoningPreviewMiddle("abcdefgh ij \u2764\ufe0f\u200d\U0001F525", 12),
            "abcde...\u2764\ufe0f\u200d\U0001F525");
}

TEST(DisplayTextTest, CellsPerCodePoint) {
  const std::string joined = "\U0001F469\u200d\U0001F4BB";  // woman + ZWJ + laptop
  const struct {
    std::string text;
    int n;
    std::string head, tail;
  } cases[] = {
      {"abcdef", 3, "abc", "def"},
      {"abc", 0, "", ""},
      {"abc", 9, "abc", "abc"},
      {"日本語", 3, "日", "語"},
      {"日本語", 4, "日本", "本語"},
      {"e\u0301x", 1, "e\u0301", "\u0301x"},
      {joined, 2, "\U0001F469\u200d", "\u200d\U0001F4BB"},
      {joined, 4, joined, joined},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncateDisplayCells(c.text, c.n), c.head) << c.text << " " << c.n;
    EXPECT_EQ(truncateDisplayCellsFromEnd(c.text, c.n), c.tail) << c.text << " " << c.n;
  }
}

TEST(DisplayTextTest, IndentAndSegments) {
  EXPECT_EQ(indentBlock("a\nb", 2), "  a\n  b");
  EXPECT_EQ(indentBlock("a\nb", 0), "a\nb");
  EXPECT_EQ(indentBlock("", 3), "");
  // Only spaces are stripped, so the tab survives.
  EXPECT_EQ(normalizeWrappedPlainSegments({"a  ", "b\t ", ""}), (Rows{"a", "b\t", ""}));
  EXPECT_TRUE(normalizeWrappedPlainSegments({}).empty());
}

TEST(DisplayTextTest, WorkspaceLabel) {
  const struct {
    const char* label;
    const char* path;
    const char* branch;
    bool dirty, ok;
  } parses[] = {
      {" ~/src/app [⎇ main *] ", "~/src/app", "main", true, true},
      {"a [⎇ b] [⎇ feature]", "a [⎇ b]", "feature", false, true},
      {"[⎇ main]", "", "", false, false},
      {"x [⎇ *]", "", "", false, false},
      {"x [⎇ main", "", "", false, false},
  };
  // "[⎇ main]" fails because trimming removes the marker's leading space. "x [⎇ *]" leaves an
  // empty branch, and "x [⎇ main" lacks the ']'.
  for (const auto& c : parses) {
    const WorkspaceStatus ws = parseWorkspaceStatusDisplay(c.label);
    EXPECT_EQ(ws.path, c.path) << c.label;
    EXPECT_EQ(ws.branch, c.branch) << c.label;
    EXPECT_EQ(ws.dirty, c.dirty) << c.label;
    EXPECT_EQ(ws.ok, c.ok) << c.label;
  }

  const struct {
    const char* label;
    int max;
    const char* want;
  } cuts[] = {
      {"~/src/app [⎇ main*]", 40, "~/src/app [⎇ main*]"},
      {"/home/user/projects/nuvrel/worktrees/feature [⎇ feature/long-branch-name*]", 40,
       "/home/user/p...feature [⎇ feature/l...*]"},
      {"/home/user/projects/nuvrel/worktrees/feature [⎇ main]", 30, "/home/use...ature [⎇ main]"},
      {"/a/very/long/path/without/a/marker [⎇ main", 20, "/a/very/lon...⎇ main"},
      {"~/app [⎇ a-branch-name-that-is-very-long]", 12, "[⎇ a-bran..."},
  };
  // The second cut is 22 + 4 + 12 + 2 columns. The label without a closing bracket falls back to
  // the plain middle cut with head 11 and tail 6. The last case shows the branch alone once its
  // suffix fills max.
  for (const auto& c : cuts) {
    const std::string got = truncateWorkspaceStatusDisplay(c.label, c.max);
    EXPECT_EQ(got, c.want) << c.label;
    EXPECT_LE(base::term::Width(got), c.max) << c.label;
  }
}

TEST(DisplayTextTest, WrapToolOutput) {
  const struct {
    const char* text;
    int width;
    Rows want;
  } cases[] = {
      {"aaaaaaaaaaaaaaa", 10, {"aaaaaaaaaa", "aaaaa"}},
      {"ab cdefghijklmn", 10, {"ab cdefghi", "jklmn"}},
      {"hello world and more", 16, {"hello world and", "more"}},
      {"  \n \r ", 10, {}},
      {" a \n\n  b  ", 0, {"a", "b"}},
      {"你好", 1, {"你", "好"}},
  };
  // "ab cdefghijklmn" breaks hard because its space sits before byte 9. Width 0 acts as 1.
  for (const auto& c : cases) EXPECT_EQ(wrapToolOutputText(c.text, c.width), c.want) << c.text;
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
