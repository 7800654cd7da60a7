/*
 * Checks the tool panel renderers from their public functions: which form renderUncached picks for
 * a tool and its output, how drawers frame and wrap text, how body and terminal lines are styled,
 * how output is summarized, and how headers, detail rows and inline arguments are laid out. The
 * ToolPanelsTest fixture extends TurnRowsTest, which supplies the render context `ctx_`,
 * `theme()`, `tokens()`, `plains` and `expectLooks` used below. Most tests are tables of cases run
 * in a loop, each failure tagged with the case's name.
 */
#include "tui/transcript/tool_panels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/term/text/grapheme_wrap.h"
#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/transcript/turn_rows_test_util.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::term::Style;
using Lines = std::vector<std::string>;

class ToolPanelsTest : public TurnRowsTest {
 protected:
  // Every request carries block "b1" and call "c1", so the tests can check BlockID on every row.
  std::vector<RenderedRow> panel(const char* tool, std::string_view text, int width,
                                 bool failed = false) const {
    return renderUncached({.blockID = "b1",
                           .callID = "c1",
                           .toolName = tool,
                           .output = std::string(text),
                           .width = width,
                           .ctx = ctx_,
                           .failed = failed});
  }
  // The body rows of a drawer: its frame rows left out.
  static Lines drawerBody(const std::vector<RenderedRow>& rows) {
    Lines out;
    // The first and last rows are the drawer's frame; with fewer than two rows nothing is
    // returned.
    for (std::size_t i = 1; i + 1 < rows.size(); ++i) out.push_back(rows[i].Plain);
    return out;
  }
};

// The tool name picks the form: "bash" in lower case still gets the terminal tail, while READ and
// WRITE get a diff only when the marker line is there.
TEST_F(ToolPanelsTest, PanelForms) {
  const std::string long30(30, 'x');
  // First case traced: eight non-blank lines; the last five rows start at "five". The 32-character
  // last line has 16 cells left after the 4-cell lead at width 20, so it fills two rows,
  // "0123456789abcdef" and "ghijklmnopqrstuv".
  const struct {
    const char* name;
    const char* tool;
    std::string text;
    int width;
    bool failed;
    Lines want;
    // Terminal rows are marked pre-wrapped; diff rows are not and are padded instead.
    bool preWrapped;
  } cases[] = {
      {"eight lines, blanks skipped, a long last line fills two rows",
       "BASH",
       "one\ntwo\n\nthree\nfour\nfive\n   \nsix\nseven\n0123456789abcdefghijklmnopqrstuv\n",
       20,
       false,
       {"  └ five", "    six", "    seven", "    0123456789abcdef", "    ghijklmnopqrstuv"},
       true},
      {"one line of three rows' width",
       "SPAWN",
       long30,
       14,
       false,
       {"  └ " + long30.substr(0, 10), "    " + long30.substr(10, 10), "    " + long30.substr(20)},
       true},
      {"the tail keeps leading spaces",
       "bash",
       "  indented\nnext",
       40,
       false,
       {"  └   indented", "    next"},
       true},
      {"progress overwritten in the tail",
       "BASH",
       "10%\r50%\r100%\nok\n",
       40,
       false,
       {"  └ 100%", "    ok"},
       true},
      {"a failed command keeps the tail form", "BASH", "boom", 40, true, {"  └ boom"}, true},
      {"upper-case marker: a diff",
       "READ",
       "DIFF / HUNK\n@@ -1 +1 @@\n-a\n+b",
       20,
       false,
       {"  DIFF / HUNK", "  @@ -1 +1 @@", "  -a", "  +b"},
       false},
      {"a diff wins over the terminal form",
       "BASH",
       "diff / hunk\n+x",
       20,
       false,
       {"  diff / hunk", "  +x"},
       false},
      {"a marker revealed by a carriage return",
       "WRITE",
       "50%\rdiff / hunk\n+x",
       20,
       false,
       {"  diff / hunk", "  +x"},
       false},
      {"a marker overwritten by a carriage return is none",
       "BASH",
       "diff / hunk\rdone",
       20,
       false,
       {"  └ done"},
       true},
      {"a diff hard-wrapped at width - 4",
       "WRITE",
       "diff / hunk\n+abcdefghij",
       10,
       false,
       {"  diff /", "   hunk", "  +abcde", "  fghij"},
       false},
  };
  for (const auto& c : cases) {
    const std::vector<RenderedRow> rows = panel(c.tool, c.text, c.width, c.failed);
    // Diff rows are padded to the body width; terminal rows are not.
    Lines got;
    // Right-trimming lets padded diff rows and unpadded terminal rows be compared with the same
    // expected strings.
    for (const RenderedRow& r : rows) got.emplace_back(base::TrimRightSpace(r.Plain));
    EXPECT_EQ(got, c.want) << c.name;
    for (const RenderedRow& r : rows) {
      if (!c.preWrapped) {
        // A diff row spans width - 2 cells, e.g. 18 at width 20. The wrap case at width 10 keeps 6
        // cells of text per row after the 2-cell lead.
        EXPECT_EQ(base::term::Width(r.Plain), c.width - 2) << c.name;
      }
      EXPECT_EQ(r.BlockID, "b1") << c.name;
      // renderUncached sets no click token on any of its rows.
      EXPECT_EQ(r.ClickToken, "") << c.name;
      EXPECT_EQ(r.PreWrapped, c.preWrapped) << c.name;
      // With escape sequences stripped, the styled text begins with exactly the plain text.
      EXPECT_EQ(base::term::Strip(r.Styled).substr(0, r.Plain.size()), r.Plain) << c.name;
    }
  }
}

// READ with no diff marker, or with a marker but failed, falls through to the drawer form. A
// failed call never gets the diff form.
TEST_F(ToolPanelsTest, Drawers) {
  const struct {
    const char* name;
    std::string text;
    int width;
    bool failed;
    Lines body;  // trimmed, frame cells removed
  } cases[] = {
      {"narrow width raised to 20", "abcdefghijklmnop", 12, false, {"abcdefghijkl", "mnop"}},
      {"empty text: one row", "", 30, false, {""}},
      {"blank lines: one row each", "\n\n", 30, false, {"", "", ""}},
      {"failed diff drawn as an error drawer",
       "diff / hunk\n+x",
       30,
       true,
       {"! diff / hunk", "! +x"}},
      {"progress overwritten", "10%\r50%\r100%\nok\n", 30, false, {"100%", "ok", ""}},
  };
  for (const auto& c : cases) {
    const std::vector<RenderedRow> rows = panel("READ", c.text, c.width, c.failed);
    // kDrawerMinWidth: any width under 20 is raised to 20, so the width-12 case is drawn at 20.
    const int w = std::max(c.width, 20);
    // Two frame rows surround the body. Empty text still yields one body row, and "\n\n" yields
    // three.
    ASSERT_EQ(rows.size(), c.body.size() + 2) << c.name;
    Lines body;
    for (const std::string& plain : drawerBody(rows)) {
      EXPECT_EQ(base::term::Width(plain), w) << c.name << ": " << plain;
      // "│ " + 14-cell body at width 20 + " │".
      const std::string inner = base::term::graphemeSlice(plain, 2, w - 2);
      EXPECT_EQ(base::term::Width(inner), w - 4) << c.name;
      // Unlike the terminal tail, the drawer keeps the empty line after a trailing newline, so the
      // progress case ends in "".
      body.push_back(base::TrimSpace(inner));
    }
    for (const RenderedRow& r : rows) {
      EXPECT_EQ(base::term::Width(r.Plain), w) << c.name;
      EXPECT_FALSE(r.PreWrapped) << c.name;
    }
    EXPECT_EQ(body, c.body) << c.name;
  }
}

// At width 20 the body is 14 cells (kDrawerBodyInset 6). The 2-cell lead leaves 12 cells of text,
// so 16 letters split 12 and 4.
TEST_F(ToolPanelsTest, DrawerBodyIsTheWidthLessSix) {
  // 14 cells of body at width 20: the lead and 12 cells of text.
  const Lines body = renderACPToolPanelBody("abcdefghijklmnop", 14, false, ctx_);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(base::term::Strip(body[0]), "  abcdefghijkl");
  // The short last piece is padded with spaces to the full 14 cells.
  EXPECT_EQ(base::term::Strip(body[1]), "  mnop        ");
}

// Line kinds are told apart by their trimmed start, so "  --- a/a.go" is a header. "+++" is a
// header before it can count as an added line.
TEST_F(ToolPanelsTest, BodyLineStyles) {
  const Style add = tuikit::withBg(tuikit::fgStyle(theme().DiffAddFg), theme().DiffAddBg);
  const Style remove = tuikit::withBg(tuikit::fgStyle(theme().DiffRemoveFg), theme().DiffRemoveBg);
  const struct {
    const char* line;
    bool failed;
    Style want;
  } cases[] = {
      {"+++ b/a.go", false, theme().DiffHeaderStyle()},
      {"  --- a/a.go", false, theme().DiffHeaderStyle()},
      {"@@ -1,2 +1,2 @@", false, theme().DiffHunkStyle()},
      {"+added", false, add},
      {"   +indented add", false, add},
      {"-removed", false, remove},
      {" Diff / Hunk ", false, tuikit::quietStyle(theme(), theme().MutedText)},
      {"context", false, tokens().ToolOutput},
      {"+added", true, tokens().ToolError},
  };
  for (const auto& c : cases) {
    const Lines body = renderACPToolPanelBody(c.line, 40, c.failed, ctx_);
    ASSERT_EQ(body.size(), 1u) << c.line;
    expectLooks(body[0], base::TrimSpace(c.line), c.want);
    // Each body line is padded to the full width passed in.
    EXPECT_EQ(base::term::Width(body[0]), 40) << c.line;
  }
}

// Only the corner glyph takes the ToolIcon style; the text takes the style passed in.
TEST_F(ToolPanelsTest, TerminalLineStyles) {
  const std::string first = styleTerminalOutputLine("  └ ", "out", ctx_, tokens().ToolOutput);
  expectLooks(first, "└", tokens().ToolIcon);
  expectLooks(first, "out", tokens().ToolOutput);
  const Lines failed = renderACPTerminalPanelBody("a\nb", 20, true, ctx_);
  ASSERT_EQ(failed.size(), 2u);
  expectLooks(failed[0], "a", tokens().ToolError);
  expectLooks(failed[1], "b", tokens().ToolError);
  // In a failed body the lines take ToolError, while the blank lead of later lines stays in the
  // quiet muted style.
  expectLooks(failed[1], "    ", tuikit::quietStyle(theme(), theme().MutedText));
}

// Unlike the five-row tail, the full form keeps every non-blank line and trims its leading spaces
// too ("  a" becomes "a").
TEST_F(ToolPanelsTest, FullTerminalOutput) {
  const struct {
    const char* name;
    const char* text;
    int width;
    Lines want;
  } cases[] = {
      {"every line, trimmed",
       "  a\n\n b \nc\nd\ne\nf\ng",
       40,
       {"  └ a", "    b", "    c", "    d", "    e", "    f", "    g"}},
      {"long lines hang under the lead",
       "abcdefghij\nklm",
       10,
       {"  └ abcdef", "    ghij", "    klm"}},
      {"progress overwritten", "1%\r99%\r\ndone", 20, {"  └ 99%", "    done"}},
      {"nothing", " \n", 20, {}},
  };
  for (const auto& c : cases) {
    const std::vector<RenderedRow> rows =
        renderACPFullTerminalPanelRows("b1", "c1", c.text, c.width, false, ctx_, "tok");
    EXPECT_EQ(plains(rows), c.want) << c.name;
    for (const RenderedRow& r : rows) {
      EXPECT_TRUE(r.PreWrapped);
      // The click token given to the full form is set on every row.
      EXPECT_EQ(r.ClickToken, "tok");
    }
  }
}

// A finished call with more than five non-empty lines keeps the first two and the last two. Seven
// lines give "... +3 lines".
TEST_F(ToolPanelsTest, Summaries) {
  const struct {
    const char* name;
    const char* text;
    bool final;
    const char* want;
  } cases[] = {
      {"finished, seven lines", "l1\nl2\nl3\n\nl4\nl5\nl6\nl7\n", true,
       "l1\nl2\n... +3 lines\nl6\nl7"},
      {"running, seven lines", "l1\nl2\nl3\n\nl4\nl5\nl6\nl7\n", false, "l3\nl4\nl5\nl6\nl7"},
      {"finished, five lines", "a\nb\nc\nd\ne", true, "a\nb\nc\nd\ne"},
      // Output kept by its ends: the line naming the bytes dropped between
      // them is not counted as output, and the count says those bytes.
      {"finished, bytes left out between hidden lines",
       "l1\nl2\nl3\n[... 968575 bytes left out ...]\nl4\nl5\nl6\n", true,
       "l1\nl2\n... +2 lines and 968575 bytes left out\nl5\nl6"},
      {"finished, the left-out line shown", "l1\nl2\n[... 9 bytes left out ...]\nl3", true,
       "l1\nl2\n[... 9 bytes left out ...]\nl3"},
      {"finished, output only like the left-out line",
       "l1\nl2\n[... x bytes left out ...]\nl3\nl4\nl5", true, "l1\nl2\n... +2 lines\nl4\nl5"},
      {"running, lines trimmed", "  a \r\n\n  b", false, "a\nb"},
      {"blank", " \n\t\n", true, ""},
      {"blank running", "", false, ""},
      {"progress, finished", "10%\r50%\r100%\nok\n", true, "100%\nok"},
      {"progress, running", "10%\r50%\r100%\nok\n", false, "100%\nok"},
      {"a line still being overwritten", "build\n1%\r2%\r", false, "build\n2%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summarizeACPToolPanelText(c.text, c.final), c.want) << c.name;
  }
}

// A running summary reads from the end of the text; this checks it against a full scan over 2000
// lines. Every seventh line (i % 7 == 0, starting at i = 0) ends in "\r\n\n" and adds a blank
// line.
TEST_F(ToolPanelsTest, RunningSummaryOfLongOutputMatchesTheWholeText) {
  std::string out;
  for (int i = 0; i < 2000; ++i) out += "line " + std::to_string(i) + (i % 7 ? "\n" : "\r\n\n");
  const Lines all = nonEmptyToolOutputLines(out);
  const Lines last(all.end() - 5, all.end());
  std::string want;
  for (const std::string& l : last) want += (want.empty() ? "" : "\n") + l;
  EXPECT_EQ(summarizeACPToolPanelText(out, false), want);
}

// The marker must be a whole line once trimmed, in any case; "a diff / hunk" and "diff/hunk" do
// not match.
TEST_F(ToolPanelsTest, DiffMarker) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"diff / hunk", true},        {"x\n  Diff / Hunk \ny", true}, {"diff / hunk\r\n+a", true},
      {"diff/hunk", false},         {"a diff / hunk", false},       {"", false},
      {"a / b\ndiff / hunk", true}, {"diff / hunk\rx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDiffPanelText(c.text), c.want) << c.text;
}

TEST_F(ToolPanelsTest, PanelRowsGoThroughTheOptionsRenderer) {
  // Default options have no RenderToolPanelRows, so the uncached path draws the terminal tail.
  acpTranscriptRenderOptions opts;
  EXPECT_EQ(plains(renderACPToolPanelRows("b1", "c1", "BASH", "ok", 20, false, ctx_, opts)),
            Lines{"  └ ok"});
  toolPanelRenderRequest seen;
  // Once a renderer is set, its rows come back as they are, and the request it sees carries the
  // call's fields unchanged.
  opts.RenderToolPanelRows = [&seen](const toolPanelRenderRequest& req) {
    seen = req;
    return std::vector<RenderedRow>{{.Plain = "cached"}};
  };
  EXPECT_EQ(plains(renderACPToolPanelRows("b1", "c1", "BASH", "ok", 20, true, ctx_, opts)),
            Lines{"cached"});
  EXPECT_EQ(seen.blockID, "b1");
  EXPECT_EQ(seen.callID, "c1");
  EXPECT_EQ(seen.toolName, "BASH");
  EXPECT_EQ(seen.output, "ok");
  EXPECT_EQ(seen.width, 20);
  EXPECT_TRUE(seen.failed);
}

// The call id is trimmed into the click token "acp_tool_panel:c9". A blank id gives no token, and
// a blank name is shown as "TOOL".
TEST_F(ToolPanelsTest, HeaderRows) {
  SubagentEvent ev{.Kind = SubagentEventKind::Tool,
                   .CallID = " c9 ",
                   .Name = "READ",
                   .Args = "src/main.go",
                   .Output = "120 lines",
                   .Done = true,
                   .Err = true};
  const struct {
    bool expanded;
    const char* call;
    const char* name;
    Lines want;
    const char* token;
  } cases[] = {
      {false, " c9 ", "READ", {"▸ READ src/main.go"}, "acp_tool_panel:c9"},
      {true, "c9", "READ", {"▾ READ src/main.go"}, "acp_tool_panel:c9"},
      {true, "  ", "", {"▾ TOOL src/main.go"}, ""},
  };
  for (const auto& c : cases) {
    ev.CallID = c.call;
    ev.Name = c.name;
    const std::vector<RenderedRow> rows = renderACPToolHeaderRows("b1", 40, c.expanded, ev, ctx_);
    EXPECT_EQ(plains(rows), c.want);
    for (const RenderedRow& r : rows) EXPECT_EQ(r.ClickToken, c.token);
  }
  // At width 20 the arguments wrap with a 2-cell hanging indent under "▸ ".
  ev.Args = "a very long argument list that wraps";
  EXPECT_EQ(plains(renderACPToolHeaderRows("b1", 20, false, ev, ctx_)),
            (Lines{"▸ TOOL a very long", "  argument list that", "  wraps"}));
}

// Four lines fit; with more, three are shown and the rest are counted in a fourth row, as in "… 3
// more lines" for six.
TEST_F(ToolPanelsTest, DetailRows) {
  const struct {
    const char* name;
    const char* lead;
    const char* text;
    int width;
    Lines want;
  } cases[] = {
      {"six lines: three and the rest counted",
       "· ",
       "1\n2\n\n3\n4\n5\n6",
       40,
       {"· 1", "  2", "  3", "  … 3 more lines"}},
      {"four lines, blanks dropped", "· ", "1\n\n2\n3\n \n4", 40, {"· 1", "  2", "  3", "  4"}},
      {"a glyph lead keeps one space", "✓   ", "done", 40, {"✓ done"}},
      {"an indented corner lead", "  └ ", "a\nb", 40, {"  └ a", "    b"}},
      {"wrapped under the lead",
       "✗ ",
       "alpha beta gamma delta epsilon",
       16,
       {"✗ alpha beta", "  gamma delta", "  epsilon"}},
      {"progress overwritten", "· ", "10%\r100%", 40, {"· 100%"}},
      {"blank text", "· ", "  \n ", 40, {}},
  };
  const Style style = tokens().ToolResult;
  for (const auto& c : cases) {
    const std::vector<RenderedRow> rows =
        renderACPToolDetailRows("b1", c.lead, c.text, c.width, style);
    EXPECT_EQ(plains(rows), c.want) << c.name;
    for (const RenderedRow& r : rows) {
      // Styled rows are padded to the full width.
      EXPECT_EQ(base::term::Width(r.Styled), c.width) << c.name;
      EXPECT_EQ(r.BlockID, "b1");
    }
  }
  // A width of 0 leaves the text unwrapped.
  EXPECT_EQ(wrapACPToolDetailText("as is", 0), Lines{"as is"});
}

// The cut is width - 12 cells, held between 16 and 72. Width 80 gives 68, width 200 gives 72, and
// widths 20 and 0 give 16; a cut text ends in "...".
TEST_F(ToolPanelsTest, InlineArguments) {
  const std::string hundred(100, 'a');
  const struct {
    std::string args;
    int width;
    int cells;
  } cases[] = {{hundred, 80, 68}, {hundred, 200, 72}, {hundred, 20, 16}, {hundred, 0, 16}};
  for (const auto& c : cases) {
    const std::string got = compactACPToolInline(c.args, c.width);
    EXPECT_EQ(base::term::Width(got), c.cells) << c.width;
    EXPECT_TRUE(got.ends_with("...")) << got;
  }
  // Runs of spaces, tabs and line breaks collapse to one space, and the ends are trimmed.
  EXPECT_EQ(compactACPToolInline("  ls\n  -la\t x ", 80), "ls -la x");
  EXPECT_EQ(compactACPToolInline(" \n ", 80), "");
  // Both "\r\n" and a lone "\r" become "\n" before the trim.
  EXPECT_EQ(normalizeACPToolInline("\r\n cd x\r\nmake\rtest \n"), "cd x\nmake\ntest");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
