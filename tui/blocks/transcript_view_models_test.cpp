/*
 * Checks the transcript view models. The cases cover welcome texts under various home directories,
 * the welcome card's lines, colours and value widths, and when panels draw a header and how wide
 * they are. They also cover the plain text, wrapping, styling and row records of tool events. The
 * fixture parses styled output back into runs, so colours are compared by what a style renders
 * rather than by escape bytes.
 */
#include "tui/blocks/transcript_view_models.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/term/style/parse.h"
#include "base/term/text/text.h"
#include "tui/tuikit/palette.h"
#include "tui/tuikit/tokens.h"

namespace nuvrel::tui::tuiapp {
namespace {

using base::term::ParseStyled;
using base::term::Style;
using base::term::StyledRow;
using base::term::StyledRun;

class ViewModelsTest : public ::testing::Test {
 protected:
  // The line must parse into exactly one row; if the parse is empty, an empty row is returned so
  // callers never index past the end.
  static StyledRow row(const std::string& styled) {
    const std::vector<StyledRow> rows = ParseStyled(styled);
    EXPECT_EQ(rows.size(), 1u) << styled;
    return rows.empty() ? StyledRow{} : rows[0];
  }
  // The run holding `needle` is drawn as `style` draws text.
  static void expectLooks(const StyledRow& r, std::string_view needle, const Style& style) {
    const StyledRun* got = r.RunAt(needle);
    ASSERT_NE(got, nullptr) << needle << " not in " << r.Text();
    // The expected look comes from a one-letter sample drawn with the same style, so only
    // foreground, background and attributes are compared.
    const StyledRun want = row(style.Render("x")).runs.at(0);
    EXPECT_EQ(got->fg, want.fg) << needle;
    EXPECT_EQ(got->bg, want.bg) << needle;
    EXPECT_EQ(got->attrs, want.attrs) << needle;
  }
  // Strips styling so lines can be compared as the text that is seen.
  static std::vector<std::string> visible(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) out.push_back(base::term::Strip(l));
    return out;
  }

  tuikit::Theme theme_ = tuikit::defaultThemeVariant(true);
};

TEST_F(ViewModelsTest, WelcomeTexts) {
  // The cases cover the blank defaults, trimming, a home with a trailing slash, a home that occurs
  // twice (only the first whole match changes), a branch label after a space, and a blank home.
  const struct {
    const char* version;
    const char* workspace;
    const char* model;
    const char* home;
    welcomeViewModel want;
  } cases[] = {
      {"", "", "", "/home/u", {"vunknown", ".", "not configured (/connect)"}},
      {" 1.2.0 ", " /home/u/proj ", " gpt-4.1 ", "/home/u", {"v1.2.0", "~/proj", "gpt-4.1"}},
      {"V2", "/home/u", "m", "/home/u/", {"V2", "~", "m"}},
      {"v0.1", "/mnt/home/u/x", "m", "/home/u", {"v0.1", "/mnt~/x", "m"}},
      {"1", "/home/u/home/u", "m", "/home/u", {"v1", "~/home/u", "m"}},
      {"1", "/home/u/p [⎇ main]", "m", "/home/u", {"v1", "~/p [⎇ main]", "m"}},
      // Another user's directory that merely starts with the home path.
      {"1", "/home/user2/p", "m", "/home/u", {"v1", "/home/user2/p", "m"}},
      {"1", "/home/user2/home/u", "m", "/home/u", {"v1", "/home/user2~", "m"}},
      {"1", "/home/u/p", "m", "  ", {"v1", "/home/u/p", "m"}},
  };
  // The home is passed in, so the environment plays no part. The home may match anywhere in the
  // text, not only at its start: "/mnt/home/u/x" becomes "/mnt~/x".
  for (const auto& c : cases) {
    const welcomeViewModel got = buildWelcomeViewModel(c.version, c.workspace, c.model, c.home);
    EXPECT_EQ(got.Version, c.want.Version) << c.version;
    EXPECT_EQ(got.Workspace, c.want.Workspace) << c.workspace << " home " << c.home;
    EXPECT_EQ(got.Model, c.want.Model) << c.model;
  }
}

TEST_F(ViewModelsTest, WelcomeTextsReadTheHomeDirectory) {
  // HOME is saved and restored afterwards, and unset again if it was missing, so later tests see
  // the same environment.
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(buildWelcomeViewModel("1", "/home/tester/src", "m").Workspace, "~/src");
  // With HOME empty, the path is left as it was given.
  setenv("HOME", "", 1);
  EXPECT_EQ(buildWelcomeViewModel("1", "/home/tester/src", "m").Workspace, "/home/tester/src");
  if (old) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST_F(ViewModelsTest, WelcomePanel) {
  // At width 40 the value width is 29, so every value fits uncut.
  const panelViewModel vm =
      buildWelcomePanelViewModel("v1.0", "~/src/nuvrel [⎇ main]", "gpt-4.1", 40, theme_);
  EXPECT_EQ(vm.Kind, "card");
  EXPECT_EQ(vm.Width, 40);
  // The welcome card keeps its title in the body, so the card has no header fields and no footer.
  EXPECT_TRUE(vm.Label.empty() && vm.Title.empty() && vm.Status.empty() && vm.Meta.empty());
  EXPECT_TRUE(vm.Footer.empty());
  EXPECT_EQ(visible(vm.Lines), (std::vector<std::string>{
                                   ">_ NUVREL (v1.0)",
                                   "",
                                   "model:     gpt-4.1",
                                   "workspace: ~/src/nuvrel [⎇ main]",
                                   "tip:       type / for command list",
                               }));
  // Each piece must look as its token draws it: the prompt style for ">_", the chrome title and
  // meta for the name and version, and the label token for "model:".
  const tuikit::Tokens tokens = theme_.Tokens();
  const StyledRow title = row(vm.Lines[0]);
  expectLooks(title, ">_", theme_.PromptStyle());
  expectLooks(title, "NUVREL", tokens.ChromeTitle);
  expectLooks(title, "(v1.0)", tokens.ChromeMeta);
  const StyledRow model = row(vm.Lines[2]);
  expectLooks(model, "model:", tokens.ComposerLabel);
  expectLooks(model, "gpt-4.1", tokens.TextPrimary);
  expectLooks(row(vm.Lines[3]), "~/src", tokens.TextSecondary);
  expectLooks(row(vm.Lines[4]), "type /", tokens.TextMuted);
}

TEST_F(ViewModelsTest, WelcomeValueWidths) {
  const std::string model(60, 'm');
  const std::string workspace = "/srv/" + std::string(60, 'w') + " [⎇ main]";
  // The expected value widths follow max(width, 1) - 11 with a floor of 8: 30 gives 19, 68 gives
  // 57, and 19, 12 and 0 all give 8.
  const struct {
    int width;
    int valueWidth;
  } cases[] = {{30, 19}, {19, 8}, {12, 8}, {0, 8}, {68, 57}};
  for (const auto& c : cases) {
    const std::vector<std::string> lines =
        visible(buildWelcomePanelViewModel("v1", workspace, model, c.width, theme_).Lines);
    // The 60-character model is cut to the value width and ends in "...": at a value width of 19
    // that is 16 m's plus "...".
    EXPECT_EQ(lines[2], "model:     " + std::string(c.valueWidth - 3, 'm') + "...") << c.width;
    EXPECT_LE(base::term::Width(lines[3]), 11 + c.valueWidth) << c.width;
    // The workspace keeps its branch suffix once the value width reaches 10; below that only the
    // width bound is checked.
    EXPECT_TRUE(lines[3].ends_with(" [⎇ main]") || c.valueWidth < 10) << lines[3];
    EXPECT_LE(base::term::Width(lines[4]), 11 + c.valueWidth) << c.width;
  }
}

TEST_F(ViewModelsTest, PanelHeaderOnlyWithAHeaderField) {
  using Set = void (*)(panelViewModel&);
  const struct {
    const char* name;
    Set set;
    bool header;
  } cases[] = {
      {"nothing", [](panelViewModel&) {}, false},
      {"blank title", [](panelViewModel& vm) { vm.Title = "  \t"; }, false},
      {"title", [](panelViewModel& vm) { vm.Title = "Reviewer"; }, true},
      {"label", [](panelViewModel& vm) { vm.Label = "agent"; }, true},
      {"status", [](panelViewModel& vm) { vm.Status = "running"; }, true},
      {"meta", [](panelViewModel& vm) { vm.Meta = "3s"; }, true},
  };
  for (const auto& c : cases) {
    // A drawer 30 cells wide with one body line; without a header it renders as top border, body
    // and bottom border.
    panelViewModel vm{.Theme = theme_, .Kind = "drawer", .Width = 30, .Lines = {"body"}};
    c.set(vm);
    const std::vector<std::string> lines = visible(renderPanelViewModel(vm));
    // Border, optional header, body, border.
    ASSERT_EQ(lines.size(), c.header ? 4u : 3u) << c.name;
    // A header pushes the body down by one row, from index 1 to index 2.
    EXPECT_NE(lines[c.header ? 2 : 1].find("body"), std::string::npos) << c.name;
  }
}

TEST_F(ViewModelsTest, PanelWidths) {
  panelViewModel vm{.Theme = theme_, .Kind = "card", .Title = "Title", .Meta = "meta"};
  for (const char* kind : {"card", "drawer"}) {
    vm.Kind = kind;
    vm.Width = 30;
    // The header fits inside border and padding: no row grows past the width.
    for (const std::string& line : visible(renderPanelViewModel(vm))) {
      EXPECT_EQ(base::term::Width(line), 30) << kind << ": " << line;
    }
    // Width 0 must render exactly as width 1, because widths below 1 are raised to 1.
    vm.Width = 0;
    const std::vector<std::string> zero = renderPanelViewModel(vm);
    vm.Width = 1;
    EXPECT_EQ(zero, renderPanelViewModel(vm)) << kind;
  }
  // Without a border the header spans the whole width after the rail's corner.
  vm.Kind = "rail";
  vm.Width = 30;
  const std::vector<std::string> rail = visible(renderPanelViewModel(vm));
  ASSERT_FALSE(rail.empty());
  // The rail kind has no right border: its first row starts with the rail corner, and the header
  // then spans all 30 cells, 33 cells in all.
  EXPECT_TRUE(rail[0].starts_with("╭─ "));
  EXPECT_TRUE(rail[0].ends_with("meta"));
  EXPECT_EQ(base::term::Width(rail[0]), 33);
}

// Each case goes through buildToolEventViewModel first, so names, arguments and outputs are
// trimmed before the line is built.
TEST_F(ViewModelsTest, ToolRowPlainText) {
  const struct {
    const char* name;
    SubagentEvent ev;
    bool expandable, expanded;
    const char* want;
  } cases[] = {
      {"finished without output",
       {.Name = " BASH ", .Done = true},
       false,
       false,
       "✓ BASH completed"},
      {"finished with output",
       {.Name = "READ", .Output = " 3 lines ", .Done = true},
       false,
       false,
       "✓ READ 3 lines"},
      {"failed with output",
       {.Name = "BASH", .Output = "exit 1", .Done = true, .Err = true},
       false,
       false,
       "✗ BASH exit 1"},
      {"failed without output",
       {.Name = "BASH", .Done = true, .Err = true},
       false,
       false,
       "✗ BASH"},
      {"running", {.Name = "BASH", .Args = " ls -la "}, false, false, "▸ BASH ls -la"},
      {"running, open", {.Name = "BASH", .Args = "ls"}, true, true, "▾ BASH ls"},
      {"open but not expandable", {.Name = "BASH"}, false, true, "▸ BASH"},
      {"no name", {.Name = "  "}, false, false, "▸ TOOL"},
  };
  for (const auto& c : cases) {
    toolEventViewModel vm = buildToolEventViewModel(c.ev);
    vm.Expandable = c.expandable;
    vm.Expanded = c.expanded;
    EXPECT_EQ(renderToolEventViewModelPlain(vm.Name, vm.Args, vm.Output, vm.Done, vm.Err,
                                            vm.Expandable, vm.Expanded),
              c.want)
        << c.name;
    // At width 80 none of these lines wraps, so there is exactly one segment, and both its plain
    // and styled text equal the expected line.
    const std::vector<renderedSegment> segs = renderToolEventViewModelSegments(80, vm, theme_);
    ASSERT_EQ(segs.size(), 1u) << c.name;
    EXPECT_EQ(segs[0].Plain, c.want) << c.name;
    EXPECT_EQ(row(segs[0].Styled).Text(), c.want) << c.name;
  }
}

TEST_F(ViewModelsTest, WrappedToolRowContinuesIndented) {
  const toolEventViewModel vm =
      buildToolEventViewModel({.Name = "BASH", .Args = "echo alpha beta gamma delta epsilon"});
  // At width 24 the first row holds "▸ BASH echo alpha beta" (22 cells), since adding " gamma"
  // would make 28; the rest continues on an indented second row.
  const std::vector<renderedSegment> segs = renderToolEventViewModelSegments(24, vm, theme_);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].Plain, "▸ BASH echo alpha beta");
  EXPECT_EQ(segs[1].Plain, "  gamma delta epsilon");
  for (const renderedSegment& s : segs) EXPECT_EQ(row(s.Styled).Text(), s.Plain);
  const StyledRow first = row(segs[0].Styled);
  // The marker, the name, and the arguments on the continuation row each get their own tool style.
  expectLooks(first, "▸", theme_.ToolStyle());
  expectLooks(first, "BASH", theme_.ToolNameStyle());
  expectLooks(row(segs[1].Styled), "gamma", theme_.ToolOutputStyle());
}

TEST_F(ViewModelsTest, WrappedRowsStayWithinTheWidth) {
  const toolEventViewModel vm =
      buildToolEventViewModel({.Name = "BASH", .Args = std::string(24, 'a')});
  // At widths 1 and 2 an indented continuation cannot fit within the width, so the bound allows at
  // least 3 cells.
  for (int width : {1, 5, 12, 20}) {
    const std::vector<renderedSegment> segs = renderToolEventViewModelSegments(width, vm, theme_);
    std::string joined;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      EXPECT_LE(base::term::Width(segs[i].Plain), std::max(width, 3)) << width << " " << i;
      if (i > 0) {
        EXPECT_TRUE(segs[i].Plain.starts_with("  ")) << width;
      }
      joined += base::term::Strip(segs[i].Plain);
    }
    // Nothing is lost: every "a" is still there.
    EXPECT_EQ(std::count(joined.begin(), joined.end(), 'a'), 24) << width;
  }
  // Width 0 gives the same segments as width 1.
  EXPECT_EQ(renderToolEventViewModelSegments(0, vm, theme_),
            renderToolEventViewModelSegments(1, vm, theme_));
}

// Styling keeps the visible text, except that outer spaces are trimmed unless the line starts with
// the two-space indent; " ✗ BASH " has only one leading space and is trimmed.
TEST_F(ViewModelsTest, StyleToolEventLine) {
  const struct {
    const char* line;
    const char* want;
  } cases[] = {
      {"✓ READ a b c", "✓ READ a b c"},
      {"  tail of a wrapped row", "  tail of a wrapped row"},
      {" ✗ BASH ", "✗ BASH"},
      {"▸", "▸"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(row(styleToolEventLine(c.line, theme_)).Text(), c.want) << c.line;
  }
  // In a failed row, the remainder after the name is drawn in the tool error style.
  expectLooks(row(styleToolEventLine("✗ BASH exit 1", theme_)), "exit", theme_.ToolErrorStyle());
}

TEST_F(ViewModelsTest, ToolRowsCarryBlockAndToken) {
  toolEventViewModel vm = buildToolEventViewModel({.Name = "BASH", .Args = "make all tests"});
  vm.ClickToken = "acp_tool_panel:c1";
  const std::vector<renderedSegment> segs = renderToolEventViewModelSegments(16, vm, theme_);
  // "▸ BASH make all tests" is 21 cells, so width 16 wraps it, and the block id and token are
  // checked on the continuation rows as well.
  const std::vector<RenderedRow> rows = renderToolEventViewModelLines("b7", 16, vm, theme_);
  ASSERT_EQ(rows.size(), segs.size());
  ASSERT_GT(rows.size(), 1u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i], (RenderedRow{.Styled = segs[i].Styled,
                                    .Plain = segs[i].Plain,
                                    .BlockID = "b7",
                                    .ClickToken = "acp_tool_panel:c1",
                                    .PreWrapped = false}));
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
