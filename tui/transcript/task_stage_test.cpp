/*
 * Tests task-stage grouping and rendering through renderACPTaskStageRows with the fixture's
 * context. It covers which events join, where a stage ends, its key and click token, wrapping,
 * expansion through the fixture's callback, the width floor of an expanded row, styling, and the
 * handle-word rule. taskCall builds a finished TASK tool event, while otherTool builds any other
 * tool that may carry a task id. That id is what lets a later write be judged as aimed at a
 * spawned sub-agent or at a shell task.
 */
#include "tui/transcript/task_stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/transcript/turn_rows_test_util.h"

namespace nuvrel::tui::tuiapp {
namespace {

using TaskEvents = std::vector<SubagentEvent>;
using TaskLines = std::vector<std::string>;

// Action, task id and target kind default to blank, so most cases build plain controls that every
// stage accepts.
SubagentEvent taskCall(const char* id, const char* args, const char* action = "",
                       const char* taskID = "", const char* target = "") {
  return {.Kind = SubagentEventKind::Tool,
          .CallID = id,
          .Name = "TASK",
          .Args = args,
          .TaskID = taskID,
          .TaskAction = action,
          .TaskTargetKind = target,
          .Done = true};
}
// The TaskID ties this tool to later writes: a SPAWN returning t9 keeps a write to t9 out of
// stages, while a BASH returning t9 lets it join.
SubagentEvent otherTool(const char* id, const char* name, const char* taskID) {
  return {.Kind = SubagentEventKind::Tool, .CallID = id, .Name = name, .TaskID = taskID};
}

class TaskStageTest : public TurnRowsTest {
 protected:
  // Passing expanded swaps in expandingOptions, whose callback records each asked key in asked_
  // and reports it open.
  taskStageRows stage(const TaskEvents& events, int start = 0, int width = 60,
                      bool expanded = false) {
    return renderACPTaskStageRows("b1", events, start, width, ctx_,
                                  expanded ? expandingOptions() : acpTranscriptRenderOptions{});
  }
};

TEST_F(TaskStageTest, CollapsedStages) {
  // Trailing narration is left out (last 3 of 5). After a SPAWN of t9, the write to t9 ends the
  // run at c1, and starting at that write finds no stage. A repeated id keeps its first arguments,
  // and blank arguments leave only the header. In "Wait task-1a2b 30s" the task-1a2b word is
  // dropped, while "builder" stays.
  const struct {
    const char* name;
    TaskEvents events;
    int start;
    bool found;
    int last;
    TaskLines rows;
    const char* token;
  } cases[] = {
      {"one wait is a stage",
       {taskCall("c1", "Wait 30s")},
       0,
       true,
       0,
       {"• Tasks", "  └ Wait 30s"},
       "acp_task_stage:tasks:c1"},
      {"narration between and before joins, narration after does not",
       {narration("first"), taskCall("c1", "Wait 30s"), narration("then"),
        taskCall("c2", "Cancel build"), narration("done")},
       0,
       true,
       3,
       {"• Tasks", "  └ Wait 30s", "    Cancel build"},
       "acp_task_stage:tasks:c1,c2"},
      {"reasoning leads in too",
       {thought("hm"), taskCall(" c1 ", "wait 5s")},
       0,
       true,
       1,
       {"• Tasks", "  └ Wait 5s"},
       "acp_task_stage:tasks:c1"},
      {"narration with no task call after it is no stage",
       {narration("x"), otherTool("b", "BASH", "")},
       0,
       false,
       0,
       {},
       ""},
      {"the name matches in any case and trimmed",
       {{.Kind = SubagentEventKind::Tool, .CallID = "c1", .Name = " task ", .Args = "Wait 1m"}},
       0,
       true,
       0,
       {"• Tasks", "  └ Wait 1m"},
       "acp_task_stage:tasks:c1"},
      {"a write to a spawned sub-agent splits the run",
       {taskCall("c1", "Wait 30s"), otherTool("s", "SPAWN", "t9"),
        taskCall("c2", "Write t9 hello", "write", "t9"), taskCall("c3", "Cancel t9")},
       0,
       true,
       0,
       {"• Tasks", "  └ Wait 30s"},
       "acp_task_stage:tasks:c1"},
      {"the sub-agent write itself starts no stage",
       {otherTool("s", "SPAWN", "t9"), taskCall("c2", "Write t9 hello", "write", "t9")},
       1,
       false,
       1,
       {},
       ""},
      {"a write to a task a shell call returned joins",
       {otherTool("b", "BASH", "t9"), taskCall("c2", "Write t9 yes", "write", "t9"),
        taskCall("c3", "Wait 30s")},
       1,
       true,
       2,
       {"• Tasks", "  └ Write t9 yes", "    Wait 30s"},
       "acp_task_stage:tasks:c2,c3"},
      {"a repeated call id gives one line from the first",
       {taskCall("c1", "Wait 30s"), taskCall("c1", "Wait 60s")},
       0,
       true,
       1,
       {"• Tasks", "  └ Wait 30s"},
       "acp_task_stage:tasks:c1"},
      {"calls without ids: no token, each its own line",
       {taskCall("", "Wait 30s"), taskCall(" ", "Cancel build")},
       0,
       true,
       1,
       {"• Tasks", "  └ Wait 30s", "    Cancel build"},
       ""},
      {"blank arguments give the header alone",
       {taskCall("c1", "  ")},
       0,
       true,
       0,
       {"• Tasks"},
       "acp_task_stage:tasks:c1"},
      {"an internal task id is dropped, a handle kept",
       {taskCall("c1", "Wait task-1a2b 30s"), taskCall("c2", "Cancel builder now")},
       0,
       true,
       1,
       {"• Tasks", "  └ Wait 30s", "    Cancel builder now"},
       "acp_task_stage:tasks:c1,c2"},
      {"start past the end", {taskCall("c1", "Wait 1s")}, 1, false, 1, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const taskStageRows got = stage(c.events, c.start);
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.last, c.last);
    EXPECT_EQ(plains(got.rows), c.rows);
    // Every row, header included, must carry the stage's token and block id and be marked not
    // pre-wrapped.
    for (const RenderedRow& r : got.rows) {
      EXPECT_EQ(r.ClickToken, c.token) << r.Plain;
      EXPECT_EQ(r.BlockID, "b1");
      EXPECT_FALSE(r.PreWrapped);
    }
  }
}

// At width 30 the detail wraps, and continuation lines indent 9 cells: the 4-cell lead plus "Wait
// ".
TEST_F(TaskStageTest, LongDetailWrapsUnderItself) {
  const taskStageRows got =
      stage({taskCall("c1", "Wait builder until the whole release pipeline has finished")}, 0, 30);
  EXPECT_EQ(plains(got.rows),
            (TaskLines{"• Tasks", "  └ Wait builder until the", "         whole release",
                       "         pipeline has finished"}));
}

// When expanded, the narration takes the branch lead, both c1 calls appear because dedup applies
// only to the collapsed view, and the call with empty arguments reads "Task". The callback is
// asked once, with the key.
TEST_F(TaskStageTest, ExpandedShowsNarrationAndEveryCall) {
  const TaskEvents events = {narration("Checking."), taskCall("c1", "Wait 30s"),
                             taskCall("c1", "Wait 60s"), taskCall("c2", "")};
  const taskStageRows got = stage(events, 0, 60, true);
  EXPECT_EQ(asked_, (TaskLines{"tasks:c1,c2"}));
  EXPECT_EQ(plains(got.rows),
            (TaskLines{"• Tasks", "  └ Checking.", "    Wait 30s", "    Wait 60s", "    Task"}));
  for (const RenderedRow& r : got.rows) EXPECT_EQ(r.ClickToken, "acp_task_stage:tasks:c1,c2");
}

// Without ids the key is empty, so the callback is never asked and the stage stays collapsed.
TEST_F(TaskStageTest, StageWithoutIdsNeverExpands) {
  const taskStageRows got = stage({taskCall("", "Wait 30s")}, 0, 60, true);
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(plains(got.rows), (TaskLines{"• Tasks", "  └ Wait 30s"}));
}

// Adding a call changes the key, so an expanded state stored under the old key no longer applies.
TEST_F(TaskStageTest, AnotherCallChangesTheKey) {
  EXPECT_EQ(taskStageKey(taskControlEvents({taskCall("c1", "Wait 1s")})), "tasks:c1");
  EXPECT_EQ(taskStageKey(taskControlEvents({taskCall("c1", "Wait 1s"), taskCall("c2", "Wait 2s")})),
            "tasks:c1,c2");
  EXPECT_EQ(taskStageKey(taskControlEvents({taskCall("", "Wait 1s")})), "");
}

// Width 20 leaves fewer than 16 cells, so the floor applies and "the-long-runn..." is cut to 16
// cells. At width 80 the short detail stays whole, and first=false gives the blank lead.
TEST_F(TaskStageTest, ExpandedRowKeepsSixteenCellsOfDetail) {
  const RenderedRow r = renderTaskControlRow(
      "b1", 20, "tok", true, taskCall("c1", "Cancel the-long-running-build-job now"), ctx_);
  EXPECT_EQ(r.Plain, "  └ Cancel the-long-runn...");
  EXPECT_EQ(r.ClickToken, "tok");
  const RenderedRow wide =
      renderTaskControlRow("b1", 80, "tok", false, taskCall("c1", "Wait 30s"), ctx_);
  EXPECT_EQ(wide.Plain, "    Wait 30s");
}

// Checks each part of the row separately: the lead muted, the verb in its action style, the handle
// in Focus and the trailing word quiet.
TEST_F(TaskStageTest, Styling) {
  const std::string handle = styleTaskSummaryRow("  └ Cancel builder now", ctx_);
  EXPECT_EQ(parsed(handle).Text(), "  └ Cancel builder now");
  expectLooks(handle, "└", tuikit::quietStyle(theme(), theme().MutedText));
  expectLooks(handle, "Cancel", toolActionStyle("Cancel", ctx_));
  expectLooks(handle, "builder", tuikit::fgStyle(theme().Focus));
  expectLooks(handle, "now", tuikit::quietStyle(theme(), theme().SecondaryText));

  // A duration and a lone word stay quiet.
  for (const char* line : {"    Wait 30s more", "    Cancel builder"}) {
    SCOPED_TRACE(line);
    const std::string styled = styleTaskSummaryRow(line, ctx_);
    EXPECT_EQ(parsed(styled).Text(), line);
    // Chooses the word to check from the verb's first letter: the Wait line checks 30s, a
    // duration, and the Cancel line checks builder, a lone word.
    const std::string word = TaskLines{"30s", "builder"}[line[4] == 'W' ? 0 : 1];
    expectLooks(styled, word, tuikit::quietStyle(theme(), theme().SecondaryText));
  }
}

// The word is trimmed first, so " t9 " is a handle. Blank and whitespace-only words, words ending
// in s or S, and words that start with a quote are not.
TEST_F(TaskStageTest, HandleWords) {
  const struct {
    const char* word;
    bool handle;
  } cases[] = {{"builder", true},   {" t9 ", true}, {"30s", false}, {"LOGS", false},
               {"\"quoted", false}, {"'q", false},  {"", false},    {"  ", false}};
  for (const auto& c : cases) EXPECT_EQ(isTaskHandleDetail(c.word), c.handle) << c.word;
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
