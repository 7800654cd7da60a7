/*
 * Drives a subagentEventLog through scripted steps and checks the events it keeps, each rendered
 * as one line by describe. Each helper wraps one of the log's mutators in a Step closure that
 * captures its arguments by value. runScenarios gives every scenario a fresh log, applies its
 * steps in order and compares the whole rendered list, so event order is checked as closely as
 * field values. A few tests call the event-log and text free functions directly, and the collapse
 * hook is observed through a lambda that records the ids it receives.
 */
#include "tui/transcript/event_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tui/transcript/event_text.h"

namespace nuvrel::tui::tuiapp {
namespace {

using Step = std::function<void(subagentEventLog&)>;
// Short aliases for the two streamed kinds keep each scenario on a few lines.
constexpr auto kN = SubagentEventKind::Narrative;
constexpr auto kR = SubagentEventKind::Reasoning;

// One line per event: what the renderers would see of it.
std::string describe(const SubagentEvent& ev) {
  // Each kind prints a tag letter and the fields that tell its events apart; a tool reads "T id
  // name [args] [output]" plus running or done and the err and waiting flags, so tool("c1",
  // "READ", "", false) gives "T c1 READ [] [] running", and an empty call id leaves two spaces
  // after the T.
  switch (ev.Kind) {
    case SubagentEventKind::Narrative:
      return "N " + ev.Text;
    case SubagentEventKind::Reasoning:
      return "R " + ev.Text;
    case SubagentEventKind::Tool:
      return "T " + ev.CallID + " " + ev.Name + " [" + ev.Args + "] [" + ev.Output + "]" +
             (ev.Done ? " done" : " running") + (ev.Err ? " err" : "") +
             (ev.AwaitingApproval ? " waiting" : "");
    case SubagentEventKind::Plan:
      return "P " + std::to_string(ev.PlanEntries.size());
    case SubagentEventKind::Approval:
      return "A " + ev.CallID + " " + ev.ApprovalTool + " " + ev.ApprovalStatus;
  }
  // Reached for a Kind value that none of the cases above handles.
  return "?";
}

// Keeps the events in order, so a scenario fails when an event lands in the wrong place, not only
// when its fields differ.
std::vector<std::string> describeAll(const std::vector<SubagentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& ev : events) out.push_back(describe(ev));
  return out;
}

// Captures kind and text by value, so the step stays valid after the scenario table is built and
// can run on any log.
Step chunk(SubagentEventKind kind, std::string text) {
  return [=](subagentEventLog& log) { log.AppendStreamChunk(kind, text); };
}
// Hands the whole text to ReplaceFinalStreamChunk; the scenarios show it replacing the open
// stream's text, and appending a new event when no event of that kind is open.
Step final(SubagentEventKind kind, std::string text) {
  return [=](subagentEventLog& log) { log.ReplaceFinalStreamChunk(kind, text); };
}
// The parameter order puts out before args, while UpdateTool takes args before out; err and args
// have defaults, so most scenarios give only id, name, output and done.
Step tool(std::string id, std::string name, std::string out, bool done, bool err = false,
          std::string args = "") {
  return [=](subagentEventLog& log) { log.UpdateTool(id, name, args, out, done, err); };
}
// Args stay empty and err is false, so only the meta differs from tool; the meta is what selects
// TASK, SPAWN and ACP execute handling.
Step toolMeta(std::string id, std::string name, std::string out, bool done, ToolUpdateMeta meta) {
  return
      [=](subagentEventLog& log) { log.UpdateToolWithMeta(id, name, "", out, done, false, meta); };
}
// Sends a running BASH update with no args or output whose meta carries only ApprovalWait, so any
// change to the call comes from the wait state alone.
Step approvalWait(std::string id, std::string wait) {
  return [=](subagentEventLog& log) {
    log.UpdateToolWithMeta(id, "BASH", "", "", false, false, {.ApprovalWait = wait});
  };
}
// The tool name BASH and args "ls" are fixed, which is why review lines render as "A <id> BASH
// <status>".
Step review(std::string id, std::string status) {
  return [=](subagentEventLog& log) { log.AddApprovalReviewEvent(id, "BASH", "ls", status, ""); };
}
// Creates n default-constructed entries; describe prints only the count, so plan(2) updating
// plan(1) in place shows as "P 2".
Step plan(int n) {
  return [=](subagentEventLog& log) { log.UpdatePlan(std::vector<planEntryState>(n)); };
}

// name goes into the failure message; want holds describe output in event order.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> want;
};

// A new log per scenario keeps state from leaking between cases, and EXPECT_EQ lets the later
// scenarios still run after a failure.
void runScenarios(const std::vector<Scenario>& cases) {
  for (const auto& c : cases) {
    subagentEventLog log;
    for (const auto& step : c.steps) step(log);
    EXPECT_EQ(describeAll(log.Events), c.want) << c.name;
  }
}

// Repeated lines and paragraphs of this string are expected back unchanged in the scenarios below.
const std::string k16 = "sixteen chars ok";

// A narrative event keeps growing across reasoning chunks and approval reviews, but a tool or plan
// event closes it, so the next chunk opens a new one. Four line feeds are stored as two because
// the blank paragraph between two "\n\n" separators is dropped; with three, the remainder "\nb" is
// not blank and stays.
TEST(EventLogTest, StreamedText) {
  runScenarios({
      {"answer grows across reasoning",
       {chunk(kN, "Hel"), chunk(kR, "think"), chunk(kN, "lo")},
       {"N Hello", "R think"}},
      {"a tool starts a new answer",
       {chunk(kN, "a"), tool("c1", "READ", "", false), chunk(kN, "b")},
       {"N a", "T c1 READ [] [] running", "N b"}},
      {"a plan starts a new answer",
       {chunk(kN, "a"), plan(1), chunk(kN, "b")},
       {"N a", "P 1", "N b"}},
      {"answer grows across an approval",
       {chunk(kN, "a"), review("", "approved"), chunk(kN, "b")},
       {"N ab", "A  BASH approved"}},
      {"a final text's repeated paragraph is its own",
       {chunk(kN, "x"), final(kN, k16 + "\n\n" + k16)},
       {"N " + k16 + "\n\n" + k16}},
      {"streamed repeated lines are the text's own",
       {chunk(kN, k16 + "\n"), chunk(kN, k16 + "\n\n"), chunk(kN, k16 + "\n\nend")},
       {"N " + k16 + "\n" + k16 + "\n\n" + k16 + "\n\nend"}},
      {"four line feeds stored as two", {final(kN, "a\n\n\n\nb")}, {"N a\n\nb"}},
      {"three line feeds stay", {final(kN, "a\n\n\nb")}, {"N a\n\n\nb"}},
      {"blank final changes nothing", {chunk(kN, "a"), final(kN, " \n ")}, {"N a"}},
      {"final without a current event appends",
       {tool("c1", "READ", "", false), final(kR, "why")},
       {"T c1 READ [] [] running", "R why"}},
      {"a paragraph break in its own chunk stays",
       {chunk(kN, "one"), chunk(kN, "\n\n"), chunk(kN, "two")},
       {"N one\n\ntwo"}},
      {"a marker at a chunk boundary is dropped",
       {chunk(kN, "a"), chunk(kN,
                              "\xEF\xBF\xBD"
                              "b")},
       {"N ab"}},
      {"a fence holding two equal lines keeps both",
       {chunk(kN, "```\nconst int total = 20;\n"), chunk(kN, "const int total = 20;\n```\n")},
       {"N ```\nconst int total = 20;\nconst int total = 20;\n```\n"}},
  });
}

// Chunk by chunk, the stored text equals the streaming normalisation of the
// whole: the resumed paragraph never loses or doubles anything.
TEST(EventLogTest, StreamingMatchesOneCollapse) {
  // The texts mix repeats, fences holding blank lines, a lone CR, list indents and leading breaks;
  // in each, a chunk boundary can fall inside a separator or a fence run.
  const std::vector<std::string> texts = {
      "Intro line.\n\n" + k16 + "\n\n" + k16 + "\n\nAfter.\n\n\n\nEnd",
      "```\n" + k16 + "\n" + k16 + "\n\n\n```\n\n" + k16 + "\n" + k16 + "\nx",
      "a\nb\rc\n\n\nd\n\n  - item\n  - item",
      "\n\n\nleading breaks\n\n",
  };
  for (const std::string& text : texts) {
    // Sizes 1, 2, 3 and 7 put boundaries inside "\n\n" and fence runs; with size 1 every character
    // arrives alone, yet the stored text must equal the streaming normalisation of the whole text.
    for (std::size_t size : {1u, 2u, 3u, 7u}) {
      subagentEventLog log;
      for (std::size_t at = 0; at < text.size(); at += size) {
        log.AppendStreamChunk(kN, text.substr(at, size));
      }
      // Only narrative chunks are sent, so they must all merge into one event.
      ASSERT_EQ(log.Events.size(), 1u);
      EXPECT_EQ(log.Events[0].Text, normalizeStreamingNarrativeText(text))
          << "chunks of " << size << " of " << text;
    }
  }
}

// A write that did not come through the log (a final text) is noticed.
TEST(EventLogTest, StreamingAfterFinalText) {
  // Once the final text replaces the stream, further chunks extend the replaced text and not the
  // streamed one.
  subagentEventLog log;
  log.AppendStreamChunk(kN, "first paragraph\n\nsecond");
  log.ReplaceFinalStreamChunk(kN, "replaced");
  log.AppendStreamChunk(kN, " more");
  EXPECT_EQ(describeAll(log.Events), (std::vector<std::string>{"N replaced more"}));
  // Writing Text directly skips the log's mutators; the expected result has the next chunk
  // appended to this edited text and not to what the log last wrote.
  log.Events[0].Text = "edited by hand";
  log.AppendStreamChunk(kN, "!");
  EXPECT_EQ(log.Events[0].Text, "edited by hand!");
}

TEST(EventLogTest, ReasoningTiming) {
  using namespace std::chrono_literals;
  // t0 is kept away from zero because a zero Time means "no timing" to the log.
  const Time t0 = Time{} + 100s;
  subagentEventLog log;
  log.AppendStreamChunk(kR, "a", {t0 + 5s});
  // Per the assertions below, "a" sets EndedAt to t0+5s from its first value and "b" sets
  // StartedAt to t0 from its second, while its zero first value leaves EndedAt alone.
  log.AppendStreamChunk(kR, "b", {Time{}, t0});
  log.AppendStreamChunk(kR, "c", {Time{}});  // zero: no timing change
  // The answer's timing is not stored on either event.
  log.AppendStreamChunk(kN, "answer", {t0 + 50s});
  ASSERT_EQ(log.Events.size(), 2u);
  EXPECT_EQ(log.Events[0].StartedAt, t0);
  EXPECT_EQ(log.Events[0].EndedAt, t0 + 5s);
  EXPECT_EQ(log.Events[1].StartedAt, Time{});  // answers carry no timing
  // Closing stamps the latest reasoning event's end at t0+9s; a zero close time leaves that end as
  // it is.
  closeLatestReasoningTiming(log.Events, t0 + 9s);
  EXPECT_EQ(log.Events[0].EndedAt, t0 + 9s);
  closeLatestReasoningTiming(log.Events, Time{});
  EXPECT_EQ(log.Events[0].EndedAt, t0 + 9s);
  // A blank final reasoning text is ignored, its timing included.
  log.ReplaceFinalStreamChunk(kR, "   ", {t0 + 60s});
  EXPECT_EQ(log.Events[0].EndedAt, t0 + 9s);
  // Even an empty argument yields a non-zero time.
  EXPECT_NE(narrativeEventTime({}), Time{});
}

TEST(EventLogTest, ToolUpdates) {
  // TaskID ties a TASK call to the BASH or SPAWN call that holds the same id; " WRITE " and
  // "write" both act as writes below, so the action is matched regardless of surrounding spaces
  // and case.
  ToolUpdateMeta bashTask{.TaskID = "t1"};
  ToolUpdateMeta taskWrite{.TaskID = "t1", .TaskAction = " WRITE "};
  ToolUpdateMeta spawnTask{.TaskID = "s1"};
  ToolUpdateMeta subWrite{.TaskID = "s1", .TaskAction = "write"};
  ToolUpdateMeta acpExec{.ToolKind = "execute"};
  // A call id of " " matches the empty id, so "b" is added to "a". A second completion adds a new
  // event for READ, overwrites for SPAWN, and for BASH or kind execute updates the first event
  // where it stands, keeping "x" when the repeat brings no output. A running update after
  // completion is dropped for BASH and execute but appended for READ, and err on a running update
  // is not kept.
  runScenarios({
      {"empty call id updates the last empty one",
       {tool("", "READ", "a", false), tool(" ", "", "b", false)},
       {"T  READ [] [ab] running"}},
      {"completion without output clears output",
       {tool("c1", "BASH", "partial\n", false), tool("c1", "", "", true)},
       {"T c1 BASH [] [] done"}},
      {"completion keeps running name and args",
       {tool("c1", "READ", "", false, false, "a.go"), tool("c1", "", "text", true)},
       {"T c1 READ [a.go] [text] done"}},
      {"second completion appends for other tools",
       {tool("c1", "READ", "x", true), tool("c1", "READ", "y", true)},
       {"T c1 READ [] [x] done", "T c1 READ [] [y] done"}},
      {"second completion of a terminal call updates it where it stands",
       {tool("c1", "BASH", "x", true), chunk(kN, "answer"), tool("c1", "BASH", "", true, true),
        toolMeta("c2", "Run", "a", true, acpExec), toolMeta("c2", "Run", "b", true, acpExec)},
       {"T c1 BASH [] [x] done err", "N answer", "T c2 Run [] [b] done"}},
      {"second completion overwrites for SPAWN",
       {tool("c1", "SPAWN", "x", true), tool("c1", "SPAWN", "y", true, true)},
       {"T c1 SPAWN [] [y] done err"}},
      {"running after completion appends for non-terminal tools",
       {tool("c1", "READ", "x", true), tool("c1", "READ", "y", false)},
       {"T c1 READ [] [x] done", "T c1 READ [] [y] running"}},
      {"running after completion dropped for BASH",
       {tool("c1", "BASH", "x", true), tool("c1", "BASH", "y", false)},
       {"T c1 BASH [] [x] done"}},
      {"running after completion dropped for kind execute",
       {toolMeta("c1", "Run", "x", true, acpExec), toolMeta("c1", "Run", "y", false, acpExec)},
       {"T c1 Run [] [x] done"}},
      {"running err is not recorded",
       {tool("c1", "READ", "", false, true)},
       {"T c1 READ [] [] running"}},
      {"TASK write reopens the BASH terminal",
       {toolMeta("b1", "BASH", "old output", true, bashTask),
        toolMeta("k1", "TASK", "sent", true, taskWrite)},
       {"T b1 BASH [] [sent] done", "T k1 TASK [] [] done"}},
      {"TASK write while running clears and reopens",
       {toolMeta("b1", "BASH", "old", true, bashTask),
        toolMeta("k1", "TASK", "", false, taskWrite)},
       {"T b1 BASH [] [] running", "T k1 TASK [] [] running"}},
      {"TASK wait output replaces the terminal's",
       {toolMeta("b1", "BASH", "a", false, bashTask),
        toolMeta("k1", "TASK", "full output", false, {.TaskID = "t1"})},
       {"T b1 BASH [] [full output] running", "T k1 TASK [] [] running"}},
      {"SPAWN output goes to the latest TASK write",
       {toolMeta("s", "SPAWN", "", false, spawnTask), toolMeta("k1", "TASK", "", false, subWrite),
        toolMeta("s", "SPAWN", "reply", false, spawnTask)},
       {"T s SPAWN [] [] running", "T k1 TASK [] [reply] running"}},
      {"SPAWN output without a write stays its own",
       {toolMeta("s", "SPAWN", "a", false, spawnTask),
        toolMeta("s", "SPAWN", "ab", false, spawnTask)},
       {"T s SPAWN [] [ab] running"}},
  });
}

// BASH output arrives as deltas that are joined as sent, repeats and spaces included, and the name
// also matches as "bash"; SPAWN and execute send snapshots, so "abc" replaces "ab" instead of
// giving "ababc".
TEST(EventLogTest, RunningOutputDeltasAndSnapshots) {
  ToolUpdateMeta acpExec{.ToolKind = "execute"};
  runScenarios({
      {"BASH lines that repeat",
       {tool("c", "BASH", "a\n", false), tool("c", "BASH", "a\n", false)},
       {"T c BASH [] [a\na\n] running"}},
      {"BASH dots",
       {tool("c", "BASH", ".", false), tool("c", "BASH", ".", false),
        tool("c", "BASH", ".", false)},
       {"T c BASH [] [...] running"}},
      {"BASH keeps spacing",
       {tool("c", "bash", "  a ", false), tool("c", "bash", " b\n", false)},
       {"T c bash [] [  a  b\n] running"}},
      {"SPAWN snapshots",
       {tool("c", "SPAWN", "ab", false), tool("c", "SPAWN", "abc", false)},
       {"T c SPAWN [] [abc] running"}},
      {"ACP execute snapshots",
       {toolMeta("c", "Run", "ab", false, acpExec), toolMeta("c", "Run", "abc", false, acpExec)},
       {"T c Run [] [abc] running"}},
  });
}

// Worked cases: "luna" gives way to "luna: fix it" but not to "", "SPAWN luna" or "bob", while an
// empty or "SPAWN" current value takes "luna".
TEST(EventLogTest, SpawnArgs) {
  const struct {
    const char* current;
    const char* candidate;
    bool want;
  } cases[] = {
      {"luna", "", false},
      {"luna", "SPAWN luna", false},
      {"", "luna", true},
      {"SPAWN", "luna", true},
      {"luna", "luna: fix it", true},
      {"luna: long prompt", "x: y", false},
      {"luna", "bob", false},
      {"ab", "abc:", true},
      {"a:b", "a:bc", true},
      {"a:b", "a:bcdef", true},
      {"abc", "abcd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldReplaceSpawnDisplayArgs(c.current, c.candidate), c.want)
        << c.current << " / " << c.candidate;
  }
  // The fuller args survive a completion whose args are just "SPAWN", so the finished call still
  // shows the prompt.
  subagentEventLog log;
  log.UpdateTool("c", "SPAWN", "luna", "", false, false);
  log.UpdateTool("c", "SPAWN", "luna: rebase please", "", false, false);
  log.UpdateTool("c", "SPAWN", "SPAWN", "done", true, false);
  EXPECT_EQ(describeAll(log.Events),
            (std::vector<std::string>{"T c SPAWN [luna: rebase please] [done] done"}));
}

// Reviews sent before their tool are appended, then moved behind the tool when it arrives; a later
// review of a call updates its review in place; an empty call id moves nothing. A wait marks a
// running call, and an allow, output or the call's end clears it; a wait sent before the start is
// applied only when the start carries no output.
TEST(EventLogTest, Approvals) {
  runScenarios({
      {"review without a tool is appended, then moved after it",
       {review("c1", "in_progress"), chunk(kN, "x"), tool("c1", "BASH", "", false)},
       {"N x", "T c1 BASH [] [] running", "A c1 BASH in_progress"}},
      {"a later review of the call updates it in place",
       {tool("c1", "BASH", "", false), review("c1", "in_progress"), chunk(kN, "x"),
        tool("c2", "READ", "", false), review("c1", "approved")},
       {"T c1 BASH [] [] running", "A c1 BASH approved", "N x", "T c2 READ [] [] running"}},
      {"reviews of one call keep their order",
       {tool("c1", "BASH", "", false), review("c1", "in_progress"), chunk(kN, "x"),
        [](subagentEventLog& l) {
          // Pushed directly, this second c1 review sits after the narrative without going through
          // the log; the tool update must move both reviews behind the tool in their existing
          // order.
          l.Events.push_back(SubagentEvent{
              .Kind = SubagentEventKind::Approval, .CallID = "c1", .ApprovalStatus = "late"});
        },
        tool("c1", "BASH", "o", false)},
       {"T c1 BASH [] [o] running", "A c1 BASH in_progress", "A c1  late", "N x"}},
      {"a second tool event takes the reviews along",
       {tool("c1", "READ", "x", true), review("c1", "approved"), chunk(kN, "n"),
        tool("c1", "READ", "y", true)},
       {"T c1 READ [] [x] done", "N n", "T c1 READ [] [y] done", "A c1 BASH approved"}},
      {"empty call id: no relocation",
       {review("", "approved"), tool("", "READ", "", false)},
       {"A  BASH approved", "T  READ [] [] running"}},
      {"an approval asked marks the call as waiting",
       {tool("c1", "BASH", "", false, false, "ls"), approvalWait(" c1 ", kApprovalWaiting)},
       {"T c1 BASH [ls] [] running waiting"}},
      {"an allowed approval ends the wait",
       {tool("c1", "BASH", "", false), approvalWait("c1", kApprovalWaiting),
        approvalWait("c1", kApprovalAllowed)},
       {"T c1 BASH [] [] running"}},
      {"output ends the wait",
       {tool("c1", "BASH", "", false), approvalWait("c1", kApprovalWaiting),
        tool("c1", "BASH", "o", false)},
       {"T c1 BASH [] [o] running"}},
      {"the end of the call ends the wait",
       {tool("c1", "BASH", "", false), approvalWait("c1", kApprovalWaiting),
        tool("c1", "BASH", "rejected", true, true)},
       {"T c1 BASH [] [rejected] done err"}},
      {"a wait that comes before the call's start marks the start",
       {approvalWait("c1", kApprovalWaiting), tool("c1", "BASH", "", false, false, "ls")},
       {"T c1 BASH [ls] [] running waiting"}},
      {"an allow that comes before the start leaves it running",
       {approvalWait("c1", kApprovalWaiting), approvalWait("c1", kApprovalAllowed),
        tool("c1", "BASH", "", false)},
       {"T c1 BASH [] [] running"}},
      {"a start that comes with output does not wait",
       {approvalWait("c1", kApprovalWaiting), tool("c1", "BASH", "o", false)},
       {"T c1 BASH [] [o] running"}},
      {"a start sent again keeps the wait",
       {tool("c1", "BASH", "", false), approvalWait("c1", kApprovalWaiting),
        tool("c1", "BASH", "", false, false, "ls")},
       {"T c1 BASH [ls] [] running waiting"}},
      {"a wait before a call that ends at once ends with it",
       {approvalWait("c1", kApprovalWaiting), tool("c1", "READ", "no", true, true),
        tool("c1", "READ", "", false)},
       {"T c1 READ [] [no] done err", "T c1 READ [] [] running"}},
      {"a wait adds no call and leaves a finished one as it is",
       {approvalWait("c1", kApprovalWaiting), tool("c2", "BASH", "x", true),
        approvalWait("c2", kApprovalWaiting)},
       {"T c2 BASH [] [x] done"}},
      {"waiting approval overwrites the last approval",
       {[](subagentEventLog& l) { l.AddApprovalEvent(" BASH ", "ls"); },
        [](subagentEventLog& l) { l.AddApprovalEvent("", ""); }},
       {"A   "}},
      {"plan updated in place until something follows",
       {plan(1), plan(2), chunk(kN, "x"), plan(3)},
       {"P 2", "N x", "P 3"}},
  });
}

TEST(EventLogTest, RelocateReportsMoves) {
  std::vector<SubagentEvent> events = {
      {.Kind = SubagentEventKind::Approval, .CallID = "c", .ApprovalStatus = "1"},
      {.Kind = SubagentEventKind::Narrative, .Text = "x"},
      {.Kind = SubagentEventKind::Tool, .CallID = "c"},
      {.Kind = SubagentEventKind::Approval, .CallID = "c", .ApprovalStatus = "2"},
  };
  // Returns the rearranged list and whether anything moved; the id " c " is trimmed before
  // matching.
  auto [moved_events, moved] = relocateApprovalReviewEventsAfterTool(events, " c ");
  EXPECT_TRUE(moved);
  ASSERT_EQ(moved_events.size(), 4u);
  EXPECT_EQ(moved_events[1].Kind, SubagentEventKind::Tool);
  EXPECT_EQ(moved_events[2].ApprovalStatus, "2");  // already in place: stays first
  EXPECT_EQ(moved_events[3].ApprovalStatus, "1");
  // A second pass finds every review already behind the tool and reports no move, and an empty id
  // reports no move either.
  EXPECT_FALSE(relocateApprovalReviewEventsAfterTool(moved_events, "c").second);
  EXPECT_FALSE(relocateApprovalReviewEventsAfterTool(events, "").second);
  // -1 means no tool event carries that call id.
  EXPECT_EQ(latestToolEventIndexForCallID(events, "missing"), -1);
}

TEST(EventLogTest, DefaultCollapseHook) {
  std::vector<std::string> collapsed;
  subagentEventLog log;
  log.CollapseToolPanel = [&](const std::string& id) { collapsed.push_back(id); };
  // Per the expected list, only the finished READ r1 updates call the hook, once each;
  // DisableGrouping, BASH and a running READ do not.
  log.UpdateTool("r1", "READ", "", "x", true, false);
  log.UpdateTool("r1", "READ", "", "x", true, false);  // a late repeat collapses again
  log.UpdateToolWithMeta("r2", "GLOB", "", "x", true, false, {.DisableGrouping = true});
  log.UpdateTool("b1", "BASH", "", "x", true, false);
  log.UpdateTool("r3", "READ", "", "x", false, false);
  EXPECT_EQ(collapsed, (std::vector<std::string>{"r1", "r1"}));
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
