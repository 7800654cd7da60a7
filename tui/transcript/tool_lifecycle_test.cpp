/*
 * Tests for the rows a tool call draws over its life. Helpers build runs of SubagentEvents, which
 * go through renderACPToolLifecycleRows either with the lifecycle layout (a turn block) or with
 * default options (the compact sub-agent panel). The tests then compare each row's plain text,
 * click token or colour. The header-wording functions, the panel decisions and the shell-command
 * parsing are also checked directly, without drawing. The fixture inherits ctx_ and the helpers
 * plains, expectLooks and theme from TurnRowsTest's test utilities.
 */
#include "tui/transcript/tool_lifecycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/transcript/event_log.h"
#include "tui/transcript/turn_rows_test_util.h"

namespace nuvrel::tui::tuiapp {
namespace {

using CallEvents = std::vector<SubagentEvent>;
using CallLines = std::vector<std::string>;

// Builds a Tool-kind event whose defaults make an unfinished, successful call with no output, so
// one helper serves for start events and for running-output events.
SubagentEvent call(const char* id, const char* name, const char* args, const char* output = "",
                   bool done = false, bool err = false) {
  return {.Kind = SubagentEventKind::Tool,
          .CallID = id,
          .Name = name,
          .Args = args,
          .Output = output,
          .Done = done,
          .Err = err};
}
// A final event is a call() with Done set; err marks it as failed.
SubagentEvent finished(const char* id, const char* name, const char* args, const char* output,
                       bool err = false) {
  return call(id, name, args, output, true, err);
}

// Adds to TurnRowsTest a factory for lifecycle options and a draw shortcut that fixes the block id
// to "b1".
class ToolLifecycleTest : public TurnRowsTest {
 protected:
  // The lifecycle layout of a turn block; every panel open unless `closed`.
  acpTranscriptRenderOptions lifecycle(bool expanded = true, bool full = false) {
    // A default-constructed acpTranscriptRenderOptions has ToolLifecycleLayout off, which is what
    // the compact-layout tests rely on.
    acpTranscriptRenderOptions opts;
    opts.ToolLifecycleLayout = true;
    // Both callbacks ignore the call id they are given, so every call in a test gets the same
    // expanded and full-output answers.
    opts.ToolPanelExpanded = [expanded](const std::string&) { return expanded; };
    opts.ToolPanelFullOutput = [full](const std::string&) { return full; };
    return opts;
  }
  // Returns the rows together with the run's last index, so tests can check where the caller
  // resumes; the width defaults to 80 cells.
  toolLifecycleRows draw(const CallEvents& events, int index,
                         const acpTranscriptRenderOptions& opts, int width = 80) {
    return renderACPToolLifecycleRows("b1", events, index, width, ctx_, opts);
  }
};

TEST_F(ToolLifecycleTest, RunBoundariesAndReturnedIndex) {
  // Index 0 is narration, indices 1–3 are one c1 run, and index 4 starts c2. Index 3 spells its id
  // " c1 ", so ids must be compared trimmed for the run to reach it. Indices 5 and 6 are blank-id
  // finals, which never join a run.
  const CallEvents events = {
      {.Kind = SubagentEventKind::Narrative, .Text = "hi"},
      call("c1", "BASH", "make"),
      call("c1", "BASH", "make", "building"),
      finished(" c1 ", "BASH", "make", "completed"),
      call("c2", "BASH", "ls"),
      finished("", "READ", "a", "completed"),
      finished("", "READ", "a", "text"),
  };
  // `last` is what the call must return, and `rows` says whether anything is drawn at all.
  const struct {
    const char* name;
    int index;
    int last;
    bool rows;
  } cases[] = {
      {"a narration event is not a tool", 0, 0, false},
      {"past the end", 9, 9, false},
      {"before the start", -1, -1, false},
      {"three events of c1 form one run", 1, 3, true},
      {"a run starting mid-way", 2, 3, true},
      {"a blank id that merely completed draws nothing", 5, 5, false},
      {"a blank id with output stands alone", 6, 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const toolLifecycleRows got = draw(events, c.index, lifecycle());
    EXPECT_EQ(got.last, c.last);
    EXPECT_EQ(!got.rows.empty(), c.rows);
  }
  // A blank-id final with real output falls back to the compact result row even under the
  // lifecycle layout.
  EXPECT_EQ(plains(draw(events, 6, lifecycle()).rows), (CallLines{"✓ READ text"}));
}

TEST_F(ToolLifecycleTest, LifecycleLayouts) {
  // Each case is one call's run drawn from index 0; `expanded` is the answer every panel query
  // gets.
  const struct {
    const char* name;
    CallEvents events;
    bool expanded;
    CallLines rows;
  } cases[] = {
      {"single-done shell call: header and its tail",
       {finished("c1", "BASH", "ls", "a.txt")},
       true,
       {"• Ran ls", "  └ a.txt"}},
      {"single-done shell call, collapsed",
       {finished("c1", "BASH", "ls", "a.txt")},
       false,
       {"• Ran ls"}},
      {"running shell call, collapsed: the header alone",
       {call("c1", "BASH", "make"), call("c1", "BASH", "make", "step 1\nstep 2")},
       false,
       {"• Running make"}},
      {"running shell call, expanded: the last five lines",
       {call("c1", "BASH", "make"), call("c1", "BASH", "make", "1\n2\n3\n4\n5\n6\n7")},
       true,
       {"• Running make", "  └ 3", "    4", "    5", "    6", "    7"}},
      {"running spawn without output waits",
       {call("c1", "SPAWN", "reviewer: check it")},
       true,
       {"• Spawned reviewer: check it", "  └ (wait subagent output)"}},
      {"finished read, collapsed: its result row",
       {call("c1", "READ", "a.txt"), finished("c1", "READ", "a.txt", "hello")},
       false,
       {"✓ READ hello"}},
      {"read that merely completed: the start row, expanded or not",
       {call("c1", "READ", "a.txt"), finished("c1", "READ", "a.txt", "completed")},
       true,
       {"▸ READ a.txt"}},
      {"blank-output read, collapsed",
       {call("c1", "READ", "a.txt"), finished("c1", "READ", "a.txt", "")},
       false,
       {"▸ READ a.txt"}},
      {"failed patch repeating its arguments: header alone",
       {call("c1", "PATCH", "main.go"), finished("c1", "PATCH", "main.go", "main.go", true)},
       true,
       {"• Patch failed main.go"}},
      {"failed patch with a reason",
       {call("c1", "PATCH", "main.go"),
        finished("c1", "PATCH", "main.go", "hunk 2 rejected", true)},
       false,
       {"• Patch failed main.go", "  └ hunk 2 rejected"}},
      {"write whose output repeats its path shows no panel",
       {call("c1", "WRITE", "notes.md"), finished("c1", "WRITE", "notes.md", "NOTES.md")},
       true,
       {"• Wrote notes.md"}},
      {"every event done: drawn from the last drawable final",
       {finished("c1", "READ", "", "first"), finished("c1", "READ", "", "ok"),
        finished("c1", "READ", "", "completed")},
       false,
       {"✓ READ ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const toolLifecycleRows got = draw(c.events, 0, lifecycle(c.expanded));
    // Every case is a single run, so last must be the final index.
    EXPECT_EQ(got.last, static_cast<int>(c.events.size()) - 1);
    CallLines lines;
    // Trailing spaces are trimmed so the comparison rests on visible text alone.
    for (const RenderedRow& r : got.rows) lines.emplace_back(base::TrimRightSpace(r.Plain));
    EXPECT_EQ(lines, c.rows);
  }
}

TEST_F(ToolLifecycleTest, HeaderAndOwnTerminalRowsCarryTheToken) {
  // With full output, the two output lines plus the header make three rows. The id " c1 " appears
  // trimmed in the token.
  const toolLifecycleRows got =
      draw({finished(" c1 ", "BASH", "ls", "a.txt\nb.txt")}, 0, lifecycle(true, true));
  ASSERT_EQ(got.rows.size(), 3u);
  for (const RenderedRow& r : got.rows) EXPECT_EQ(r.ClickToken, "acp_tool_panel:c1") << r.Plain;
}

// An expanded read turns its marker from "▸" to "▾" and shows its result in the panel below.
TEST_F(ToolLifecycleTest, ExpandedReadOpensItsPanel) {
  const toolLifecycleRows got =
      draw({call("c1", "READ", "a.txt"), finished("c1", "READ", "a.txt", "hello")}, 0, lifecycle());
  ASSERT_GE(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0].Plain, "▾ READ a.txt");
  EXPECT_EQ(got.rows[0].ClickToken, "acp_tool_panel:c1");
  bool shown = false;
  for (const RenderedRow& r : got.rows) shown = shown || r.Plain.find("hello") != std::string::npos;
  EXPECT_TRUE(shown);
}

// Under the lifecycle layout, a failed patch's reason sits on the second row in the theme's error
// colour.
TEST_F(ToolLifecycleTest, PatchFailureDetailInErrorColour) {
  const toolLifecycleRows got =
      draw({call("c1", "PATCH", "main.go"), finished("c1", "PATCH", "main.go", "rejected", true)},
           0, lifecycle());
  ASSERT_EQ(got.rows.size(), 2u);
  expectLooks(got.rows[1].Styled, "rejected", tuikit::fgStyle(theme().Error));
}

TEST_F(ToolLifecycleTest, CompactLayout) {
  // Without the lifecycle layout, running output gets "·", a success "✓", and a failure "✗". A
  // blank final, failed or not, adds no row.
  const acpTranscriptRenderOptions panel;  // the sub-agent panel: no lifecycle layout
  const struct {
    const char* name;
    CallEvents events;
    CallLines rows;
  } cases[] = {
      {"running with output",
       {call("c1", "BASH", "make"), call("c1", "BASH", "make", "building")},
       {"▸ BASH make", "· building"}},
      {"finished with output",
       {call("c1", "BASH", "make"), call("c1", "BASH", "make", "building"),
        finished("c1", "BASH", "make", "done")},
       {"▸ BASH make", "· building", "✓ done"}},
      {"finished blank",
       {call("c1", "BASH", "make"), finished("c1", "BASH", "make", "")},
       {"▸ BASH make"}},
      {"failed with output",
       {call("c1", "BASH", "make"), finished("c1", "BASH", "make", "boom", true)},
       {"▸ BASH make", "✗ boom"}},
      {"failed blank",
       {call("c1", "BASH", "make"), finished("c1", "BASH", "make", "", true)},
       {"▸ BASH make"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallLines lines;
    const toolLifecycleRows got = draw(c.events, 0, panel);
    for (const RenderedRow& r : got.rows) lines.emplace_back(base::TrimRightSpace(r.Plain));
    EXPECT_EQ(lines, c.rows);
  }
  const toolLifecycleRows boom =
      draw({call("c1", "BASH", "make"), finished("c1", "BASH", "make", "boom", true)}, 0, panel);
  // Only the failure row takes the error colour, checked on the last row.
  expectLooks(boom.rows.back().Styled, "boom", tuikit::fgStyle(theme().Error));
}

TEST_F(ToolLifecycleTest, StandaloneFinalInlineLimit) {
  const acpTranscriptRenderOptions panel;
  // These lengths straddle the inline limit: 40 cells stay on the compact row, and 41 do not.
  const std::string forty(40, 'x');
  const std::string fortyOne(41, 'y');
  const struct {
    const char* name;
    std::string output;
    CallLines rows;
  } cases[] = {
      {"short", "ok", {"✓ FETCH ok"}},
      {"40 cells stays inline", forty, {"✓ FETCH " + forty}},
      {"41 cells goes below", fortyOne, {"✓ FETCH completed", "✓ " + fortyOne}},
      {"a line break goes below", "a\nb", {"✓ FETCH completed", "✓ a", "  b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubagentEvent e = finished("c1", "FETCH", "", c.output.c_str());
    CallLines lines;
    for (const RenderedRow& r : renderACPStandaloneFinalToolRows("b1", 80, e, ctx_, panel)) {
      lines.emplace_back(base::TrimRightSpace(r.Plain));
    }
    EXPECT_EQ(lines, c.rows);
  }
}

TEST_F(ToolLifecycleTest, HeaderEventTakesTheFinalFields) {
  SubagentEvent start = call("c1", "tool", "short");
  // The final's name is padded and its 200-cell arguments are long, so trimming and truncation
  // both show up.
  SubagentEvent final = finished("c1", " READ ", std::string(200, 'a').c_str(), "x");
  final.TaskID = " t1 ";
  const SubagentEvent got = toolLifecycleHeaderEvent(true, start, final);
  EXPECT_EQ(got.Name, "READ");
  EXPECT_EQ(got.TaskID, "t1");
  // The arguments are cut to 72 terminal cells for the header.
  EXPECT_EQ(base::term::Width(got.Args), 72);
  // The header event is never marked done and carries no output; the outcome is reported through
  // the panel text instead.
  EXPECT_FALSE(got.Done);
  EXPECT_EQ(got.Output, "");
  // Without a final event the start is taken as is, so the start's name stays.
  EXPECT_EQ(toolLifecycleHeaderEvent(false, start, final).Name, "tool");
  // A shell command keeps its line breaks.
  const SubagentEvent shell =
      toolLifecycleHeaderEvent(true, call("c1", "BASH", ""), finished("c1", "", "a\r\nb", ""));
  EXPECT_EQ(shell.Args, "a\nb");
}

TEST_F(ToolLifecycleTest, HeaderWording) {
  // Builds an unfinished call whose ToolKind can be set, so the headers can be derived from the
  // name alone.
  auto ev = [](const char* name, const char* kind, const char* args) {
    SubagentEvent e = call("c1", name, args);
    e.ToolKind = kind;
    return e;
  };
  const struct {
    const char* name;
    SubagentEvent event;
    bool failed;
    const char* header;
  } cases[] = {
      {"search", ev("RG", "", "TODO"), false, "• Search TODO"},
      {"read failed", ev("READ", "", "a.txt"), true, "• Read failed a.txt"},
      {"list without detail", ev("LIST", "", ""), false, "• List"},
      {"glob failed without detail", ev("GLOB", "", " "), true, "• Glob failed"},
      {"task wait", ev("TASK", "", "Wait 30s"), false, "• Task Wait 30s"},
      {"shell", ev("BASH", "", "ls -la"), false, "• Ran ls -la"},
      {"shell without command", ev("BASH", "", ""), false, "• Ran bash"},
      {"spawn", ev("SPAWN", "", "SPAWN reviewer"), false, "• Spawned reviewer"},
      {"bare spawn", ev("SPAWN", "", "SPAWN"), false, "• Spawned"},
      {"patch", ev("PATCH", "", "a.go"), false, "• Patched a.go"},
      {"write failed", ev("WRITE", "", "a.go"), true, "• Write failed a.go"},
      {"write without path", ev("WRITE", "", ""), false, "• Wrote write"},
      {"other", ev("Fetch", "", "url"), false, "• Fetch url"},
      {"blank name", ev(" ", "", "x"), true, "• Tool failed x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(standardToolLifecycleHeader(c.failed, c.event), c.header) << c.name;
  }
}

// A call that never ran is never headed as run, whatever the layout.
TEST_F(ToolLifecycleTest, ARefusedCallSaysItDidNotRun) {
  // A refused call arrives as a failed final carrying a Refusal word, which the header capitalises
  // as its verb.
  auto refused = [](const char* name, const char* args, const char* refusal) {
    SubagentEvent e = finished("c1", name, args, "rejected by user", true);
    e.Refusal = refusal;
    return e;
  };
  const struct {
    const char* name;
    SubagentEvent event;
    const char* header;
  } cases[] = {
      {"shell rejected", refused("BASH", "touch x", "rejected"), "✗ Rejected touch x"},
      {"shell denied", refused("BASH", "rm -rf /", "denied"), "✗ Denied rm -rf /"},
      {"write rejected", refused("WRITE", "a.go", "rejected"), "✗ Rejected WRITE a.go"},
      {"patch denied", refused("PATCH", "a.go", "denied"), "✗ Denied PATCH a.go"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(standardToolLifecycleHeader(true, c.event), c.header);
    for (const bool expanded : {true, false}) {
      // The refused final follows a start event, and both layouts must head the run with the
      // refusal and never with "Ran".
      const CallEvents events = {call("c1", c.event.Name.c_str(), c.event.Args.c_str()), c.event};
      const CallLines rows = plains(draw(events, 0, lifecycle(expanded)).rows);
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows[0], c.header);
      for (const std::string& row : rows) EXPECT_EQ(row.find("Ran"), std::string::npos) << row;
    }
  }
}

// A call whose approval is not answered yet has not run: it says it waits,
// whatever the layout, until its end tells how it ran.
TEST_F(ToolLifecycleTest, ACallWaitingForItsApprovalSaysItHasNotRun) {
  // The AwaitingApproval flag is what marks a call as not yet run.
  auto waiting = [](const char* name, const char* args) {
    SubagentEvent e = call("c1", name, args);
    e.AwaitingApproval = true;
    return e;
  };
  const struct {
    const char* name;
    SubagentEvent event;
    const char* header;
    const char* ran;
  } cases[] = {
      {"shell", waiting("BASH", "touch x"), "• Waiting for approval: touch x", "• Ran touch x"},
      {"write", waiting("WRITE", "a.go"), "• Waiting for approval: WRITE a.go", "• Wrote a.go"},
      {"patch", waiting("PATCH", "a.go"), "• Waiting for approval: PATCH a.go", "• Patched a.go"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(standardToolLifecycleHeader(false, c.event), c.header);
    for (const bool expanded : {true, false}) {
      const CallLines rows = plains(draw({c.event}, 0, lifecycle(expanded)).rows);
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows[0], c.header);
    }
    // Once a final event follows, the header switches to the normal wording for a run that
    // happened.
    const SubagentEvent end = finished("c1", c.event.Name.c_str(), c.event.Args.c_str(), "ok");
    const CallLines rows = plains(draw({c.event, end}, 0, lifecycle()).rows);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], c.ran);
  }
}

// A command is headed as run only once it has ended: while its call runs,
// and after its call returned with the command going on in the background,
// until the command's own end comes.
TEST_F(ToolLifecycleTest, ACommandIsHeadedRunningUntilItHasEnded) {
  // The log gathers UpdateToolWithMeta calls into Events, which are then drawn collapsed.
  subagentEventLog log;
  const auto header = [&] {
    const CallLines rows = plains(draw(log.Events, 0, lifecycle(false)).rows);
    return rows.empty() ? std::string() : rows[0];
  };
  // done reports the call's end, while CommandRunning reports whether the command itself is still
  // going.
  const auto update = [&](const char* output, bool done, bool runsOn) {
    log.UpdateToolWithMeta("c1", "BASH", "sleep 30; echo late", output, done, false,
                           {.TaskID = "t1", .CommandRunning = runsOn});
  };
  update("", false, false);
  EXPECT_EQ(header(), "• Running sleep 30; echo late");
  // Done alone does not give "Ran" while CommandRunning is set.
  update("", true, true);  // the call returns; the command goes on
  EXPECT_EQ(header(), "• Running sleep 30; echo late");
  // A later update that is not done keeps the Running wording.
  update("late", false, false);  // its output on the command's stream
  EXPECT_EQ(header(), "• Running sleep 30; echo late");
  // Only done with CommandRunning false yields "Ran".
  update("late", true, false);  // the command's end
  EXPECT_EQ(header(), "• Ran sleep 30; echo late");

  // The same for an agent's execute tool, for a call reported only on its
  // end with the command running on, and for one that ended with no output.
  SubagentEvent exec = call("c2", "Terminal", "make");
  exec.ToolKind = "execute";
  // A call seen only through its final event still reads as running while CommandRunning is set.
  SubagentEvent background = finished("c3", "BASH", "make", "");
  background.CommandRunning = true;
  const struct {
    const char* name;
    CallEvents events;
    const char* header;
  } cases[] = {
      {"execute tool running", {exec}, "• Running Terminal make"},
      {"reported on its end, running on", {background}, "• Running make"},
      {"ended with no output",
       {call("c4", "BASH", "true"), finished("c4", "BASH", "true", "")},
       "• Ran true"},
      {"failed",
       {call("c5", "BASH", "make"), finished("c5", "BASH", "make", "boom", true)},
       "• Ran make"},
  };
  for (const auto& c : cases) {
    const CallLines rows = plains(draw(c.events, 0, lifecycle(false)).rows);
    ASSERT_FALSE(rows.empty()) << c.name;
    EXPECT_EQ(rows[0], c.header) << c.name;
  }
}

TEST_F(ToolLifecycleTest, TaskWriteHeader) {
  auto write = [](const char* taskID, const char* input, const char* args) {
    // A write task's header prefers TaskID and TaskInput and falls back to parsing the arguments.
    SubagentEvent e = call("c1", "TASK", args);
    e.TaskAction = "write";
    e.TaskID = taskID;
    e.TaskInput = input;
    return e;
  };
  const struct {
    SubagentEvent event;
    const char* header;
  } cases[] = {
      {write("@reviewer", "please\n  look", ""), "• Write reviewer: please look"},
      {write("task-1", "go on", ""), "• Write go on"},
      {write("", "", "Write reviewer: again  now"), "• Write reviewer: again now"},
      {write("helper", "", "Write reviewer: again"), "• Write helper: again"},
      {write("", "", "Write hello there"), "• Write hello there"},
      {write("", "", ""), "• Write"},
  };
  for (const auto& c : cases) EXPECT_EQ(standardToolLifecycleHeader(false, c.event), c.header);
  EXPECT_EQ(taskWriteLifecycleHeader(true, write("bob", "x", "")), "• Write failed bob: x");
}

TEST_F(ToolLifecycleTest, ExecuteCommands) {
  // Sets ToolKind to execute so terminalLifecycleHeader takes its command path.
  auto exec = [](const char* name, const char* args) {
    SubagentEvent e = call("c1", name, args);
    e.ToolKind = "execute";
    return terminalLifecycleHeader(e);
  };
  EXPECT_EQ(exec("Terminal", "ls -la"), "• Ran Terminal ls -la");
  // The name matches the command's first executable, so no prefix is added.
  EXPECT_EQ(exec("ls", "ls -la"), "• Ran ls -la");
  // The leading FOO=1 assignment is skipped when finding the executable, so ls still matches and
  // nothing is prefixed.
  EXPECT_EQ(exec("ls", "FOO=1 ls -la"), "• Ran FOO=1 ls -la");
  EXPECT_EQ(exec("Terminal", ""), "• Ran Terminal");
  // A blank name with no command falls back to "TOOL".
  EXPECT_EQ(exec("", ""), "• Ran TOOL");
  // Shell names in any case, and generic names such as these, are never put in front of the
  // command.
  for (const char* name : {"bash", "SH", "zsh", "fish", "tool", "Execute", "my tool"}) {
    EXPECT_FALSE(shouldPrefixExecuteToolName(name, "ls -la")) << name;
  }
  // An assignment-only command has no executable, so the name is kept.
  EXPECT_TRUE(shouldPrefixExecuteToolName("Terminal", "FOO=1"));
  EXPECT_EQ(firstShellExecutableToken("FOO=1 git status"), "git");
  EXPECT_EQ(firstShellExecutableToken(""), "");
  // Without the execute kind or a shell name, the name and arguments are shown as given.
  SubagentEvent other = call("c1", "Runner", "job");
  EXPECT_EQ(terminalLifecycleHeader(other), "• Runner job");
}

TEST_F(ToolLifecycleTest, PanelDecisions) {
  // Until a final event arrives, the running output is returned trimmed and not failed.
  EXPECT_EQ(acpToolPanelText(" run ", false, {}), (std::pair<std::string, bool>{"run", false}));
  // A blank successful final turns into "completed".
  EXPECT_EQ(acpToolPanelText("run", true, finished("c", "X", "", " ")),
            (std::pair<std::string, bool>{"completed", false}));
  // A blank failed final stays empty but keeps its error flag.
  EXPECT_EQ(acpToolPanelText("run", true, finished("c", "X", "", "", true)),
            (std::pair<std::string, bool>{"", true}));
  const struct {
    const char* text;
    bool failed;
    bool panel;
  } cases[] = {{"", false, false},
               {" ", true, true},
               {"Completed", false, false},
               {"completed", true, true},
               {"output", false, true}};
  for (const auto& c : cases)
    EXPECT_EQ(shouldRenderACPToolPanel(c.text, c.failed), c.panel) << c.text;
  // The text matches the arguments after trimming and ignoring case, so it counts as header-only.
  EXPECT_TRUE(mutationPanelTextIsHeaderOnly(" A.go ", call("c", "WRITE", "a.go")));
  // A second line makes the text more than a repeat of the arguments.
  EXPECT_FALSE(mutationPanelTextIsHeaderOnly("a.go\nb", call("c", "WRITE", "a.go")));
  // Empty text never counts as a repeat, even of empty arguments.
  EXPECT_FALSE(mutationPanelTextIsHeaderOnly("", call("c", "WRITE", "")));
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
