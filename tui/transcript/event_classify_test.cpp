/*
 * Table checks for the event-log classifiers. Each case builds a few SubagentEvent values, mostly
 * tool events from toolEv, and compares one predicate's answer with the expected flag or text. The
 * cases cover task-action parsing, task writes aimed at a sub-agent, tool families for mutation
 * and default collapse, terminal turn statuses, and the read-side filters that pick which events
 * are shown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/transcript/event_log.h"

namespace nuvrel::tui::tuiapp {
namespace {

// Builds a Tool event; an empty kind or task id leaves that field blank.
SubagentEvent toolEv(std::string name, std::string kind = "", std::string task_id = "") {
  return {.Kind = SubagentEventKind::Tool, .Name = name, .ToolKind = kind, .TaskID = task_id};
}

// Across the rows, a leading TASK word and a task id are dropped, and a known verb is matched in
// any case and comes back capitalized. An unknown first word such as start stays as written, with
// the rest as detail.
TEST(EventClassifyTest, SplitTaskAction) {
  const struct {
    const char* text;
    const char* verb;
    const char* detail;
  } cases[] = {
      {"TASK WAIT task-7f3 30s", "Wait", "30s"},
      {"Cancel @luna", "Cancel", "@luna"},
      {"Write luna please rebase", "Write", "luna please rebase"},
      {"task write luna hi", "Write", ""},
      {"wait task-1 10s", "Wait", "10s"},
      {"wait run-task-2", "Wait", ""},
      {"  ", "", ""},
      {"Inspect", "Inspect", ""},
      {"start build now", "start", "build now"},
  };
  for (const auto& c : cases) {
    const auto [verb, detail] = splitTaskAction(c.text);
    EXPECT_EQ(verb, c.verb) << c.text;
    EXPECT_EQ(detail, c.detail) << c.text;
  }
}

// The write event is the last one in each row, and earlier events with the same task id decide the
// result. A SPAWN says yes, even with a READ between. A BASH between says no. Events of other task
// ids are passed over, and a subagent target kind decides on its own.
TEST(EventClassifyTest, TaskWriteEvents) {
  SubagentEvent write = toolEv("task", "", "t1");
  write.TaskAction = "write";
  SubagentEvent write_by_args = toolEv("TASK", "", "t1");
  write_by_args.Args = "Write luna hi";
  SubagentEvent to_sub = write;
  to_sub.TaskTargetKind = "SubAgent";
  to_sub.TaskID = "";
  const struct {
    const char* name;
    std::vector<SubagentEvent> events;
    bool want;
  } cases[] = {
      {"after its SPAWN", {toolEv("SPAWN", "", "t1"), toolEv("READ", "", "t1"), write}, true},
      {"after a BASH task", {toolEv("SPAWN", "", "t1"), toolEv("bash", "", "t1"), write}, false},
      {"action from args",
       {toolEv("Agent", "", "t1"), toolEv("spawn", "", "t1"), write_by_args},
       true},
      {"other task ids passed over",
       {toolEv("SPAWN", "", "t1"), toolEv("BASH", "", "t2"), write},
       true},
      {"target kind alone", {to_sub}, true},
      {"nothing before", {write}, false},
  };
  for (const auto& c : cases) {
    const int last = static_cast<int>(c.events.size()) - 1;
    EXPECT_EQ(isSubagentTaskWriteEvent(c.events, last), c.want) << c.name;
  }
  // This check looks at the event alone: the target kind makes to_sub a panel event, while write,
  // with only an action and a task id, is not.
  EXPECT_TRUE(isTaskWritePanelEvent(to_sub));
  EXPECT_FALSE(isTaskWritePanelEvent(write));
  // An empty list with index 0 is out of range and must give false.
  EXPECT_FALSE(isSubagentTaskWriteEvent({}, 0));
}

// Names and kinds are matched ignoring case and surrounding spaces. A mutating kind such as edit
// marks even a bash call, while default collapse looks at the name only.
TEST(EventClassifyTest, Families) {
  const struct {
    const char* name;
    const char* kind;
    bool mutation;
    bool collapse;
  } cases[] = {
      {"patch", "", true, false},   {"Write", "", true, false},  {"Rm", "DELETE", true, false},
      {"mv", " move", true, false}, {" read ", "", false, true}, {"rg", "", false, true},
      {"Search", "", false, true},  {"FIND", "", false, true},   {"bash", "edit", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isMutationPanelToolKind(c.name, c.kind), c.mutation) << c.name;
    EXPECT_EQ(shouldDefaultCollapseToolPanel(c.name), c.collapse) << c.name;
  }
  for (const char* s :
       {"failed", " Canceled ", "cancelled", "COMPLETED", "terminated", "interrupted"}) {
    EXPECT_TRUE(participantTurnIsTerminal(s)) << s;
  }
  for (const char* s : {"timed_out", "running", ""})
    EXPECT_FALSE(participantTurnIsTerminal(s)) << s;
}

// The call id is matched after trimming, and the blank-named event a does not stop READ from
// collapsing the call. Any event of the call with grouping disabled keeps it open, and an unknown
// id gives false.
TEST(EventClassifyTest, DefaultCollapseByCall) {
  SubagentEvent a = toolEv("", "");
  a.CallID = "c";
  SubagentEvent b = toolEv("READ");
  b.CallID = "c";
  SubagentEvent grouped_off = b;
  grouped_off.DisableGrouping = true;
  EXPECT_TRUE(shouldDefaultCollapseCallID({a, b}, " c "));
  EXPECT_FALSE(shouldDefaultCollapseCallID({b, grouped_off}, "c"));
  EXPECT_FALSE(shouldDefaultCollapseCallID({b}, "other"));
}

TEST(EventClassifyTest, ReadSide) {
  using K = SubagentEventKind;
  // Order used below: 0 blank reasoning, 1 narrative, 2 plan, 3 approval, 4 reasoning, 5 tool.
  const std::vector<SubagentEvent> events = {
      {.Kind = K::Reasoning, .Text = " "},
      {.Kind = K::Narrative, .Text = "a"},
      {.Kind = K::Plan},
      {.Kind = K::Approval},
      {.Kind = K::Reasoning, .Text = "r"},
      {.Kind = K::Tool},
  };
  const auto kinds = [](const std::vector<SubagentEvent>& evs) {
    std::vector<K> out;
    for (const auto& e : evs) out.push_back(e.Kind);
    return out;
  };
  // While waiting for approval (status trimmed and case-folded) the plan is hidden; blank
  // reasoning is hidden under any status.
  EXPECT_EQ(kinds(visibleNarrativeEvents(events, " Waiting_Approval ")),
            (std::vector<K>{K::Narrative, K::Approval, K::Reasoning, K::Tool}));
  EXPECT_EQ(kinds(visibleNarrativeEvents(events, "running")),
            (std::vector<K>{K::Narrative, K::Plan, K::Approval, K::Reasoning, K::Tool}));
  EXPECT_TRUE(visibleNarrativeEvents({}, "").empty());
  // Whether the log can be read as it is: nothing hidden.
  const std::vector<SubagentEvent> shown(events.begin() + 1, events.end());
  EXPECT_FALSE(allNarrativeEventsVisible(events, "running"));  // blank reasoning
  EXPECT_TRUE(allNarrativeEventsVisible(shown, "running"));
  EXPECT_FALSE(allNarrativeEventsVisible(shown, "waiting_approval"));  // the plan hides
  EXPECT_TRUE(allNarrativeEventsVisible({}, ""));

  EXPECT_FALSE(participantNarrativeEventActive(events, 1, "running"));  // reasoning follows
  // The reasoning at 4 is active while the turn runs, even with a tool after it. A terminal
  // status, a tool event or an index past the end gives false.
  EXPECT_TRUE(participantNarrativeEventActive(events, 4, "running"));
  EXPECT_FALSE(participantNarrativeEventActive(events, 4, "completed"));
  EXPECT_FALSE(participantNarrativeEventActive(events, 5, "running"));
  EXPECT_FALSE(participantNarrativeEventActive(events, 9, "running"));

  // A finished tool without error is drawn only when its output says more than a blank or a bare
  // Completed. An error or a running tool is drawn even with empty output.
  const struct {
    bool done, err;
    const char* output;
    bool want;
  } tools[] = {
      {true, false, "", false},  {true, false, " Completed ", false},
      {true, false, "ok", true}, {true, true, "", true},
      {false, false, "", true},
  };
  for (const auto& t : tools) {
    SubagentEvent ev{.Kind = K::Tool, .Output = t.output, .Done = t.done, .Err = t.err};
    EXPECT_EQ(shouldRenderToolEvent(ev), t.want) << t.output << t.done << t.err;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
