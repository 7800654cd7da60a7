/*
 * Table tests pin where an exploration stage starts and ends, when it is drawn, its collapsed and
 * expanded rows, and the click token on each row. Smaller tests cover the detail and failure text,
 * wrapping with hanging indents, colouring of summary lines, the whole-word "failed" search, and
 * unit plurals. Each stage case also checks that stripping a row's styled text gives its plain
 * text, so styling never changes what is shown.
 */
#include "tui/transcript/exploration_stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/transcript/tool_display.h"
#include "tui/transcript/turn_rows_test_util.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::term::Style;
using Events = std::vector<SubagentEvent>;
using Lines = std::vector<std::string>;

// Builds a tool event that is finished and successful unless done or err says otherwise.
SubagentEvent tool(const char* id, const char* name, const char* args, bool done = true,
                   bool err = false) {
  return {.Kind = SubagentEventKind::Tool,
          .CallID = id,
          .Name = name,
          .Args = args,
          .Done = done,
          .Err = err};
}

class ExplorationStageTest : public TurnRowsTest {
 protected:
  // Renders with block id "b1" at width 60. Only expanded requests pass options that answer the
  // expansion query, so other cases use the collapsed layout.
  explorationStageRows stage(const Events& events, int start = 0, int width = 60,
                             bool expanded = false) {
    return renderACPExplorationStageRows(
        "b1", events, start, width, ctx_,
        expanded ? expandingOptions() : acpTranscriptRenderOptions{});
  }
};

// Expected rows and the token are empty whenever found is false. For "start past the end", start 3
// on one event finds no stage, so last comes back as 3.
TEST_F(ExplorationStageTest, Stages) {
  const struct {
    const char* name;
    Events events;
    int start;
    bool found;
    int last;
    Lines rows;
    const char* token;
  } cases[] = {
      {"two reads share one line",
       {tool("r1", "READ", "app.go"), tool("r2", "read", "util.go")},
       0,
       true,
       1,
       {"• Explored", "  └ Read app.go, util.go"},
       "acp_exploration_stage:r1,r2"},
      {"one read alone is no stage", {tool("r1", "READ", "app.go")}, 0, false, 0, {}, ""},
      {"narration before one read hides in the stage",
       {narration("Let me look."), tool("r1", "READ", "app.go"), narration("after")},
       0,
       true,
       1,
       {"• Explored", "  └ Read app.go"},
       "acp_exploration_stage:r1"},
      {"reasoning leads into a read",
       {thought("hm"), tool(" r1 ", "READ", "a")},
       0,
       true,
       1,
       {"• Explored", "  └ Read a"},
       "acp_exploration_stage:r1"},
      {"a running read after narration: no stage yet",
       {narration("Let me look."), tool("r1", "READ", "app.go", false)},
       0,
       false,
       0,
       {},
       ""},
      {"a running read breaks the run",
       {tool("r1", "READ", "a"), tool("r2", "READ", "b", false), tool("r3", "READ", "c")},
       0,
       false,
       0,
       {},
       ""},
      {"verb groups in first-seen order",
       {tool("r1", "READ", "a.go"), tool("s1", "SEARCH", "TODO"), tool("r2", "READ", "b.go")},
       0,
       true,
       2,
       {"• Explored", "  └ Read a.go, b.go", "    Search TODO"},
       "acp_exploration_stage:r1,s1,r2"},
      {"find, rg and search share one line",
       {tool("f", "FIND", "*.go"), tool("g", "RG", "main"), tool("s", "SEARCH", "x"),
        tool("l", "LIST", "src"), tool("o", "GLOB", "**/*.h")},
       0,
       true,
       4,
       {"• Explored", "  └ Search *.go, main, x", "    List src", "    Glob **/*.h"},
       "acp_exploration_stage:f,g,s,l,o"},
      {"a failed read is still part of it",
       {tool("r1", "READ", "config.yaml", true, true), tool("r2", "READ", "b")},
       0,
       true,
       1,
       {"• Explored", "  └ Read config.yaml failed, b"},
       "acp_exploration_stage:r1,r2"},
      {"another tool ends the run",
       {tool("r1", "READ", "a"), tool("r2", "READ", "b"), tool("x", "BASH", "ls"),
        tool("r3", "READ", "c")},
       0,
       true,
       1,
       {"• Explored", "  └ Read a, b"},
       "acp_exploration_stage:r1,r2"},
      {"a call without id is not grouped",
       {tool("", "READ", "a"), tool("r2", "READ", "b")},
       0,
       false,
       0,
       {},
       ""},
      {"a call kept out of groups",
       {[] {
          // DisableGrouping alone excludes a call that is otherwise complete, so the remaining
          // single read is not a stage.
          SubagentEvent e = tool("r1", "READ", "a");
          e.DisableGrouping = true;
          return e;
        }(),
        tool("r2", "READ", "b")},
       0,
       false,
       0,
       {},
       ""},
      {"starting in the middle",
       {tool("x", "BASH", "ls"), tool("r1", "READ", "a"), tool("r2", "LIST", ".")},
       1,
       true,
       2,
       {"• Explored", "  └ Read a", "    List ."},
       "acp_exploration_stage:r1,r2"},
      {"start past the end", {tool("r1", "READ", "a")}, 3, false, 3, {}, ""},
  };
  for (const auto& c : cases) {
    // Each case renders collapsed, at the default width of 60.
    const explorationStageRows got = stage(c.events, c.start);
    EXPECT_EQ(got.found, c.found) << c.name;
    EXPECT_EQ(got.last, c.last) << c.name;
    EXPECT_EQ(plains(got.rows), c.rows) << c.name;
    for (const RenderedRow& r : got.rows) {
      EXPECT_EQ(r.ClickToken, c.token) << c.name;
      EXPECT_EQ(r.BlockID, "b1");
      // Colouring must only add escape sequences around the same text.
      EXPECT_EQ(base::term::Strip(r.Styled), r.Plain) << c.name;
    }
  }
}

// While r1 runs the lookahead from the narration fails; once r1 is done, the same events form a
// stage, and the narration is hidden in the collapsed rows.
TEST_F(ExplorationStageTest, NarrationMovesIntoTheStageWhenTheCallFinishes) {
  Events events{narration("Let me look."), tool("r1", "READ", "app.go", false)};
  EXPECT_FALSE(stage(events).found);
  events[1].Done = true;
  EXPECT_EQ(plains(stage(events).rows), (Lines{"• Explored", "  └ Read app.go"}));
}

TEST_F(ExplorationStageTest, AJoiningCallChangesTheKey) {
  Events events{tool("r1", "READ", "a"), tool("r2", "READ", "b")};
  // Only expanded renders ask for the key, so asked_ is expected to hold one key per render, in
  // call order.
  stage(events, 0, 60, true);
  events.push_back(tool("r3", "GLOB", "*"));
  stage(events, 0, 60, true);
  // The GLOB call joins the stage, so the second query uses the longer key.
  EXPECT_EQ(asked_, (Lines{"r1,r2", "r1,r2,r3"}));
}

TEST_F(ExplorationStageTest, ExpandedStage) {
  const Events events{narration("Looking at the entry point first."), tool("r1", "READ", "app.go"),
                      thought("Now the helpers."), tool("s1", "RG", "func main", true, true),
                      tool("r2", "READ", "a/very/long/path/to/some/deeply/nested/file.go")};
  // At width 40 the long READ path is cut to 31 cells, 40 − 4 − 4 − 1, giving
  // "a/very/long/path/to/some/dee...".
  const explorationStageRows got = stage(events, 0, 40, true);
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.last, 4);
  Lines trimmed;
  // Narration rows are padded to the width, so trailing spaces are trimmed before comparing.
  for (const RenderedRow& r : got.rows) trimmed.emplace_back(base::TrimRightSpace(r.Plain));
  EXPECT_EQ(trimmed,
            (Lines{"• Explored", "  └ Looking at the entry point first.", "    Read app.go",
                   "    Now the helpers.", "    Search func main failed",
                   "    Read a/very/long/path/to/some/dee..."}));
  // Narration is padded to the width and drawn in its colour, lead included.
  EXPECT_EQ(base::term::Width(got.rows[1].Styled), 40);
  // The narration colour covers the "└" lead as well as the text.
  expectLooks(got.rows[1].Styled, "└ Looking", tuikit::fgStyle(theme().TextPrimary));
  expectLooks(got.rows[3].Styled, "Now", theme().ReasoningStyle());
  // Verb rows use the focus colour in bold.
  expectLooks(got.rows[2].Styled, "Read", tuikit::fgStyle(theme().Focus).Bold());
  expectLooks(got.rows[4].Styled, "failed", tokens().ToolError);
  // All rows of an expanded stage carry the collapsed stage's token, including the header.
  for (const RenderedRow& r : got.rows) EXPECT_EQ(r.ClickToken, "acp_exploration_stage:r1,s1,r2");
}

TEST_F(ExplorationStageTest, ExpandedRowsKeepSixteenCells) {
  // Width 10 leaves a budget of 1, raised to 16, so 13 characters and "..." are kept.
  const RenderedRow row = renderExplorationToolRow(
      "b1", 10, "t", true, tool("r1", "READ", "0123456789abcdefghijklmnop"), ctx_);
  EXPECT_EQ(row.Plain, "  └ Read 0123456789abc...");
  // The blank line between CRLF pairs is dropped, and "next" goes on the same four-space indent.
  const std::vector<RenderedRow> narr = renderExplorationNarrativeRows(
      "b1", "0123456789abcdefghij\r\n\r\nnext", 10, "t", false, Style());
  EXPECT_EQ(plains(narr), (Lines{"    0123456789abcdef", "    ghij", "    next"}));
  // Text that is only whitespace and line breaks gives no rows.
  EXPECT_TRUE(renderExplorationNarrativeRows("b1", " \r\n ", 10, "t", true, Style()).empty());
}

TEST_F(ExplorationStageTest, ToolDetail) {
  const struct {
    SubagentEvent ev;
    const char* want;
  } cases[] = {
      {tool("r", "READ", " config.yaml ", true, true), "config.yaml failed"},
      {tool("r", "READ", "config.yaml failed failed", true, true), "config.yaml failed"},
      {tool("r", "READ", "x FAILED", true, true), "x FAILED"},
      {tool("r", "READ", "failed", true, true), "failed"},
      {tool("r", "READ", "Failed Failed", true, false), "failed"},
      {tool("r", "READ", "config.yaml", true, false), "config.yaml"},
      {[] {
         SubagentEvent e = tool("r", "READ", "", true, true);
         e.Output = " no such file ";
         return e;
       }(),
       "no such file"},
      {tool("r", " list ", "", true, true), "LIST failed"},
      {tool("r", "GLOB", "", true, false), "GLOB"},
  };
  // The cases cover every branch: args trimmed and suffixed, doubled suffix collapsed, existing
  // suffix kept, output used without a suffix, and the upper-cased name used with or without one.
  for (const auto& c : cases) EXPECT_EQ(explorationToolDetail(c.ev), c.want) << c.ev.Args;

  // The trimmed text before a final " failed" is returned.
  EXPECT_EQ(splitExplorationFailedStatus(" a b failed "), std::make_pair(std::string("a b"), true));
  // "failed" must stand after a space, so "unfailed" does not count.
  EXPECT_EQ(splitExplorationFailedStatus("unfailed"), std::make_pair(std::string(), false));
  EXPECT_EQ(splitExplorationFailedStatus("FAILED"), std::make_pair(std::string(), true));
}

// With "  └ Read " nine cells wide and width 24, the budget is 15, so "beta.go, gamma." fills one
// continuation exactly.
TEST_F(ExplorationStageTest, WrappedGroupLines) {
  const struct {
    const char* prefix;
    const char* label;
    const char* detail;
    int width;
    Lines want;
  } cases[] = {
      {"  └ ",
       "Read",
       "alpha.go, beta.go, gamma.go",
       24,
       {"  └ Read alpha.go,", "         beta.go, gamma.", "         go"}},
      {"  └ ", " Read ", "", 24, {"  └ Read"}},
      {"  └ ", "", "", 24, {}},
      {"    ", "", "a  b\n c", 24, {"    a b c"}},
      // The budget never drops below 8 cells.
      {"  └ ", "Search", "abcdefghijkl", 4, {"  └ Search abcdefgh", "           ijkl"}},
  };
  // Each case is checked on its line list alone; the detail is printed to tell failures apart.
  for (const auto& c : cases) {
    EXPECT_EQ(wrapExplorationSummaryDetail(c.prefix, c.label, c.detail, c.width), c.want)
        << c.detail;
  }
}

// Checks that each listed part of a summary line is drawn in the given style, and that stripping
// the styles returns the line unchanged.
TEST_F(ExplorationStageTest, GroupLineStyles) {
  const Style muted = tuikit::quietStyle(theme(), theme().MutedText);
  const Style secondary = tuikit::quietStyle(theme(), theme().SecondaryText);
  const Style verb = tuikit::fgStyle(theme().Focus).Bold();
  const Style error = tokens().ToolError;
  const struct {
    const char* line;
    std::vector<std::pair<const char*, Style>> looks;
  } cases[] = {
      {"  └ Read a.go, b.go", {{"└", muted}, {"Read", verb}, {"a.go, b.go", secondary}}},
      {"    Search x failed, y", {{"Search", verb}, {"x ", secondary}, {"failed", error}}},
      {"    Read (failed): x", {{"failed", error}, {"): x", secondary}}},
      {"    Read unfailed", {{"unfailed", secondary}}},
      // A wrapped continuation is quiet whole, unless it begins with a verb.
      {"         beta.go, read.go", {{"beta.go, read.go", secondary}}},
      {"         read.go failed", {{"read.go failed", secondary}}},
      {"         list.go", {{"list.go", secondary}}},
      {"         list it", {{"list", verb}, {"it", secondary}}},
  };
  for (const auto& c : cases) {
    const std::string styled = styleExplorationSummaryRow(c.line, ctx_);
    // Whatever the styling, stripping it must return the exact line, indentation included.
    EXPECT_EQ(base::term::Strip(styled), c.line);
    for (const auto& [needle, style] : c.looks) expectLooks(styled, needle, style);
  }
}

// The expected values are byte offsets of the first whole-word match, or -1.
TEST_F(ExplorationStageTest, FailedWord) {
  const struct {
    const char* text;
    int want;
  } cases[] = {
      {"failed", 0},   {"x FAILED", 2},   {"unfailed failed", 9}, {"failedx", -1},
      {"(failed)", 1}, {"a: failed:", 3}, {"failed2 failed_", 8}, {"", -1},
  };
  // Each case is printed on failure so the failing text is visible.
  for (const auto& c : cases) EXPECT_EQ(nextExplorationFailedWordIndex(c.text), c.want) << c.text;
}

TEST_F(ExplorationStageTest, Units) {
  const struct {
    int count;
    const char* unit;
    const char* want;
  } cases[] = {
      {1, "match", "1 match"},     {2, "match", "2 matches"}, {3, "entry", "3 entries"},
      {2, "search", "2 searches"}, {4, "file", "4 files"},    {0, "file", "0 files"},
      {2, "Match", "2 Matchs"},
  };
  // The expectations pin "es" after "match" and "search", "ies" for "entry", a plain "s" otherwise
  // including "Match", and a plural for 0.
  for (const auto& c : cases) EXPECT_EQ(pluralizeUnit(c.count, c.unit), c.want);
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
