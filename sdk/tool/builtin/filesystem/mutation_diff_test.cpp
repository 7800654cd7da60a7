/*
 * Tests the line diff at the caps attachMutationDiffMeta uses (context 2, 64 hunks, 800 lines). A
 * table checks hunk headers, line counts, truncation and CountLineDiff together. Further tests
 * cover exact hunk lines, how the hunk and line caps behave, line splitting and headers, and the
 * JSON form of a hunk.
 */
#include "sdk/tool/builtin/filesystem/mutation_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvrel::sdk::tool::builtin::filesystem {
namespace {

using ::testing::ElementsAre;

// Lines "l1" ... "l<n>", each ending in a newline; the lines in `changed`
// (1-based) read "L<k>" instead.
std::string numbered(int n, const std::set<int>& changed = {}) {
  std::string out;
  // Each line ends in "\n", so splitDiffLines yields exactly n lines.
  for (int k = 1; k <= n; ++k) out += (changed.count(k) ? "L" : "l") + std::to_string(k) + "\n";
  return out;
}

// Arithmetic series: every(10, 6, 65) is 10, 16, ..., 394. Changes six lines apart leave five
// unchanged lines between them, enough to split hunks at context 2.
std::set<int> every(int first, int step, int count) {
  std::set<int> out;
  for (int i = 0; i < count; ++i) out.insert(first + i * step);
  return out;
}

// Distinct prefixes make every line differ, so no line of one text matches the other.
std::string allDifferent(int n, const char* prefix) {
  std::string out;
  for (int k = 1; k <= n; ++k) out += prefix + std::to_string(k) + "\n";
  return out;
}

TEST(MutationDiffTest, Cases) {
  struct Case {
    const char* name;
    std::string old_text;
    std::string new_text;
    std::vector<std::string> headers;  // of every hunk
    bool truncated;
    std::vector<std::size_t> line_counts;  // lines of each hunk
    LineDiffCount count;
  };
  // Each changed line of numbered gives a 6-line hunk (two context, -, +, two context) costing 7.
  // So 64 hunks take 448 of the 800 lines and the hunk cap binds first. The 1000-line case has
  // middles of 991 and the 600 case of 600 lines: both products exceed 250,000 and take the large
  // block. The 400 case stays on the matching path. Both large-block cases and the 400 case are
  // cut at 799 lines.
  const Case cases[] = {
      {"creation", "", "a\nb\n", {"@@ -0,0 +1,2 @@"}, false, {2}, {2, 0}},
      {"replace one by two",
       "x\ny\nz\n",
       "x\nY1\nY2\nz\n",
       {"@@ -1,3 +1,4 @@"},
       false,
       {5},
       {2, 1}},
      {"four unchanged between",
       numbered(20),
       numbered(20, {5, 10}),
       {"@@ -3,10 +3,10 @@"},
       false,
       {12},
       {2, 2}},
      {"five unchanged between",
       numbered(20),
       numbered(20, {5, 11}),
       {"@@ -3,5 +3,5 @@", "@@ -9,5 +9,5 @@"},
       false,
       {6, 6},
       {2, 2}},
      {"65 replacements",
       numbered(500),
       numbered(500, every(10, 6, 65)),
       std::vector<std::string>(64, ""),
       true,
       std::vector<std::size_t>(64, 6),
       {65, 65}},
      {"64 replacements",
       numbered(500),
       numbered(500, every(10, 6, 64)),
       std::vector<std::string>(64, ""),
       false,
       std::vector<std::size_t>(64, 6),
       {64, 64}},
      {"large replace block",
       numbered(1000),
       numbered(1000, every(6, 10, 100)),
       {"@@ -4,995 +4,995 @@"},
       true,
       {799},
       {991, 991}},
      {"600 by 600",
       allDifferent(600, "a"),
       allDifferent(600, "b"),
       {"@@ -1,600 +1,600 @@"},
       true,
       {799},
       {600, 600}},
      {"400 by 400",
       allDifferent(400, "a"),
       allDifferent(400, "b"),
       {"@@ -1,400 +1,400 @@"},
       true,
       {799},
       {400, 400}},
      {"line ends only", "a\r\nb\r\nc", "a\nb\nc\n", {}, false, {}, {0, 0}},
      {"reordered", "a\nb\nc\n", "c\na\nb\n", {"@@ -1,3 +1,3 @@"}, false, {4}, {1, 1}},
      {"lone carriage returns", "a\rb\r", "a\nc\n", {"@@ -1,2 +1,2 @@"}, false, {3}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MutationDiff got = BuildMutationDiffHunks(c.old_text, c.new_text, 2, 64, 800);
    EXPECT_EQ(got.Truncated, c.truncated);
    ASSERT_EQ(got.Hunks.size(), c.headers.size());
    for (std::size_t i = 0; i < got.Hunks.size(); ++i) {
      // An empty expected header skips the header check; only the hunk count and line counts are
      // compared then.
      if (!c.headers[i].empty()) {
        EXPECT_EQ(got.Hunks[i].Header, c.headers[i]);
      }
      EXPECT_EQ(got.Hunks[i].Lines.size(), c.line_counts[i]) << got.Hunks[i].Header;
    }
    // The counts ignore the display caps; they come from the same prefix, suffix and LCS split.
    EXPECT_EQ(CountLineDiff(c.old_text, c.new_text), c.count);
  }
}

TEST(MutationDiffTest, LinesAndNumbers) {
  auto got = BuildMutationDiffHunks("x\ny\nz\n", "x\nY1\nY2\nz\n", 2, 64, 800);
  ASSERT_EQ(got.Hunks.size(), 1u);
  EXPECT_EQ(got.Hunks[0], (MutationDiffHunk{.Header = "@@ -1,3 +1,4 @@",
                                            .OldStart = 1,
                                            .OldLines = 3,
                                            .NewStart = 1,
                                            .NewLines = 4,
                                            .Lines = {" x", "-y", "+Y1", "+Y2", " z"}}));
  // With no old lines the old start stays 0, and the header reads -0,0.
  got = BuildMutationDiffHunks("", "a\nb\n", 2, 64, 800);
  EXPECT_THAT(got.Hunks.at(0).Lines, ElementsAre("+a", "+b"));
  EXPECT_EQ(got.Hunks[0].OldStart, 0);

  // The second of two distant hunks is numbered by its own lines.
  got = BuildMutationDiffHunks(numbered(20), numbered(20, {5, 11}), 2, 64, 800);
  ASSERT_EQ(got.Hunks.size(), 2u);
  EXPECT_THAT(got.Hunks[1].Lines, ElementsAre(" l9", " l10", "-l11", "+L11", " l12", " l13"));

  // The large block: two context lines, then removals before additions.
  got = BuildMutationDiffHunks(numbered(1000), numbered(1000, every(6, 10, 100)), 2, 64, 800);
  const auto& lines = got.Hunks.at(0).Lines;
  EXPECT_EQ(lines[0], " l4");
  EXPECT_EQ(lines[1], " l5");
  EXPECT_EQ(lines[2], "-l6");
  ASSERT_EQ(lines.size(), 799u);
  // The 799 kept lines are two context lines plus 797 removals, l6 through l802; no addition fits.
  EXPECT_EQ(lines[798], "-l802") << "cut before the first added line";
  got = BuildMutationDiffHunks(allDifferent(600, "a"), allDifferent(600, "b"), 2, 64, 800);
  // The 600 removals fill indices 0 to 599, so index 798 is the 199th addition.
  EXPECT_EQ(got.Hunks.at(0).Lines[599], "-a600");
  EXPECT_EQ(got.Hunks[0].Lines[798], "+b199");
}

TEST(MutationDiffTest, Caps) {
  // One line of budget is the header alone: nothing to show.
  for (const auto& [old_text, new_text] : {std::pair<std::string, std::string>{"a\n", "b\n"},
                                           {allDifferent(600, "a"), allDifferent(600, "b")}}) {
    // A budget of 1 leaves a cap of 0 on both paths, so no hunk is emitted and the result is
    // truncated.
    const MutationDiff got = BuildMutationDiffHunks(old_text, new_text, 2, 64, 1);
    EXPECT_TRUE(got.Hunks.empty());
    EXPECT_TRUE(got.Truncated);
  }
  // Zero or negative caps mean 64 hunks and 800 lines.
  const std::string old_text = numbered(500);
  const std::string new_text = numbered(500, every(10, 6, 65));
  for (int cap : {0, -1}) {
    const MutationDiff got = BuildMutationDiffHunks(old_text, new_text, 2, cap, cap);
    EXPECT_EQ(got.Hunks.size(), 64u);
    EXPECT_TRUE(got.Truncated);
  }
  // A line cap cuts a hunk short; what follows is dropped.
  MutationDiff got = BuildMutationDiffHunks(numbered(20), numbered(20, {5, 11}), 2, 64, 9);
  ASSERT_EQ(got.Hunks.size(), 2u);
  EXPECT_EQ(got.Hunks[1].Lines.size(), 1u);
  EXPECT_EQ(got.Hunks[1].Header, "@@ -9,5 +9,5 @@") << "counts cover the whole range";
  EXPECT_TRUE(got.Truncated);
  // Negative context means none.
  got = BuildMutationDiffHunks("a\nb\nc\n", "a\nB\nc\n", -3, 64, 800);
  ASSERT_EQ(got.Hunks.size(), 1u);
  EXPECT_THAT(got.Hunks[0].Lines, ElementsAre("-b", "+B"));
  EXPECT_EQ(got.Hunks[0].Header, "@@ -2,1 +2,1 @@");
}

TEST(MutationDiffTest, SplitAndHeader) {
  EXPECT_TRUE(splitDiffLines("").empty());
  EXPECT_THAT(splitDiffLines("a\r\nb\rc\n"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(splitDiffLines("a\n\n"), ElementsAre("a", ""));
  // One final line end is dropped, but the empty line before it remains.
  EXPECT_THAT(splitDiffLines("\n"), ElementsAre(""));
  EXPECT_EQ(buildDiffHunkHeader(0, 2, 0, 0), "@@ -1,2 +0,0 @@");
  // A start with zero lines is printed as given, here giving a double minus.
  EXPECT_EQ(buildDiffHunkHeader(-5, 0, 3, 1), "@@ --5,0 +3,1 @@");
}

TEST(MutationDiffTest, JsonRoundTrip) {
  const MutationDiffHunk hunk{
      .Header = "@@ -0,0 +1,1 @@", .NewStart = 1, .NewLines = 1, .Lines = {"+a"}};
  const base::Json json = ToJson(hunk);
  // The expected dump lists the keys in the order ToJson sets them, and keeps zero starts and
  // counts.
  EXPECT_EQ(json.dump(), R"({"header":"@@ -0,0 +1,1 @@","old_start":0,"old_lines":0,"new_start":1,)"
                         R"("new_lines":1,"lines":["+a"]})");
  MutationDiffHunk back;
  ASSERT_TRUE(FromJson(json, back));
  EXPECT_EQ(back, hunk);
  // An array is not a record, so decoding fails.
  EXPECT_FALSE(FromJson(base::Json::array(), back));
}

}  // namespace
}  // namespace nuvrel::sdk::tool::builtin::filesystem
