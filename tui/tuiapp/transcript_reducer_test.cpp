// Tool events reduced to one mutation and routed by scope to the turn block
// whose tool row they create or update.

#include <gtest/gtest.h>

#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/transcript_apply_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

using applytest::Fixture;
using applytest::toolEvent;
using Access = ModelTestAccess;

// Each case runs one event through transcriptToolMutationFromEvent and compares the whole
// mutation. The tool name and args expected here are never set on the events, so they come from
// what toolEvent fills in. ToolTitle and ToolStatus are set but have no place in the expected
// mutation.
TEST(ToolMutationTest, TheEventsValuesAndTheStream) {
  TranscriptEvent call = toolEvent(kScopeMain, "s1", "c1");
  call.ToolKind = "execute";
  call.ToolTitle = "Run tests";
  call.ToolStatus = "running";
  call.ToolFullArgs = "go test ./... -count=1";
  call.ToolTaskID = "t1";
  call.ToolTaskAction = "start";
  call.ToolTaskInput = "in";
  call.ToolTaskTargetKind = "terminal";
  call.DisableToolGrouping = true;

  // A result carries no task fields, so its expected meta stays empty; Final and ToolError become
  // the mutation's final and error flags.
  TranscriptEvent failed = toolEvent(kScopeMain, "s1", "c1");
  failed.ToolStream = " stderr ";
  failed.ToolOutput = "boom";
  failed.ToolError = true;
  failed.Final = true;

  // Only the stream differs from the failed result. A stream of blanks expects "stdout", just as
  // the call with no stream does, while " stderr " expects "stderr" with its spaces trimmed.
  TranscriptEvent blankStream = failed;
  blankStream.ToolStream = "  ";

  const struct {
    std::string name;
    TranscriptEvent ev;
    transcriptToolMutation want;
  } cases[] = {
      {"a call",
       call,
       {.callID = "c1",
        .toolName = "BASH",
        .args = "go test ./...",
        .stream = "stdout",
        .meta = {.TaskID = "t1",
                 .TaskAction = "start",
                 .TaskInput = "in",
                 .TaskTargetKind = "terminal",
                 .ToolKind = "execute",
                 .FullArgs = "go test ./... -count=1",
                 .DisableGrouping = true}}},
      {"a failed result",
       failed,
       {.callID = "c1",
        .toolName = "BASH",
        .args = "go test ./...",
        .stream = "stderr",
        .output = "boom",
        .final = true,
        .error = true}},
      {"a blank stream",
       blankStream,
       {.callID = "c1",
        .toolName = "BASH",
        .args = "go test ./...",
        .stream = "stdout",
        .output = "boom",
        .final = true,
        .error = true}},
  };
  // The case name is printed on a failure, because one loop checks every case.
  for (const auto& c : cases) {
    EXPECT_EQ(transcriptToolMutationFromEvent(c.ev), c.want) << c.name;
  }
}

// The call, the partial and the final result share the call ID "c1", so they must meet in one row.
// The row's output is expected to be the last event's full text, which means each result replaces
// the output rather than adding to it.
TEST(ToolRoutingTest, ACallAndItsResultsUpdateOneRowOfTheMainTurn) {
  Fixture f;
  TranscriptEvent call = toolEvent(kScopeMain, "s1", "c1");
  TranscriptEvent partial = call;
  partial.ToolOutput = "ok pkg/a";
  TranscriptEvent done = partial;
  done.ToolOutput = "ok pkg/a\nok pkg/b";
  done.Final = true;
  // Only the first apply's result is checked: it reports that the call created a row.
  EXPECT_TRUE(Access::apply(f.model(), {call}));
  Access::apply(f.model(), {partial, done});

  // at(0) fails the test with an exception if no main turn was made.
  const auto block = f.mainTurns().at(0);
  ASSERT_EQ(block->Events().size(), 1u);
  const SubagentEvent& row = block->Events()[0];
  EXPECT_EQ(row.Kind, SubagentEventKind::Tool);
  EXPECT_EQ(row.CallID, "c1");
  EXPECT_EQ(row.Name, "BASH");
  EXPECT_EQ(row.Args, "go test ./...");
  EXPECT_EQ(row.Output, "ok pkg/a\nok pkg/b");
  EXPECT_TRUE(row.Done);
  EXPECT_FALSE(row.Err);
}

// Each case uses a new fixture. The first three expect that the status is matched without regard
// to case or surrounding spaces; "waiting_approval" expects to stay as it was. The event's Actor
// is expected on the participant turn, and no main turn may appear.
TEST(ToolRoutingTest, AParticipantToolStartsItsTurnRunningBeforeTheRowIsUpdated) {
  const struct {
    std::string before;
    std::string after;
  } cases[] = {
      {"prompting", "running"},
      {"PROMPTING", "running"},
      {" Initializing", "running"},
      {"waiting_approval", "waiting_approval"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Access::participant(f.model(), "p1")->Status = c.before;
    TranscriptEvent ev = toolEvent(kScopeParticipant, "p1", "c1");
    ev.Actor = "codex (gpt-5)";
    EXPECT_TRUE(Access::apply(f.model(), {ev})) << c.before;
    const auto parts = f.participantTurns();
    ASSERT_EQ(parts.size(), 1u) << c.before;
    EXPECT_EQ(parts[0]->Status, c.after) << c.before;
    EXPECT_EQ(parts[0]->Actor, "codex (gpt-5)") << c.before;
    ASSERT_EQ(parts[0]->Events().size(), 1u) << c.before;
    EXPECT_EQ(parts[0]->Events()[0].CallID, "c1") << c.before;
    EXPECT_TRUE(f.mainTurns().empty()) << c.before;
  }
}

// In each case apply reports no change and the document stays empty. A scope or spawn ID of only
// spaces counts as missing, and a sub-agent tool with an AnchorToolCallID gets no block of its
// own.
TEST(ToolRoutingTest, ToolEventsWithoutATargetChangeNothing) {
  TranscriptEvent anchored = toolEvent(kScopeSubagent, "sp", "c1");
  anchored.AnchorToolCallID = "parent";
  const struct {
    std::string name;
    TranscriptEvent ev;
  } cases[] = {
      {"a main tool without a scope id", toolEvent(kScopeMain, " ", "c1")},
      {"a participant tool without a session", toolEvent(kScopeParticipant, "", "c1")},
      {"an anchored sub-agent tool", anchored},
      {"a sub-agent tool without a spawn id", toolEvent(kScopeSubagent, " ", "c1")},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_FALSE(Access::apply(f.model(), {c.ev})) << c.name;
    EXPECT_EQ(f.doc().Len(), 0) << c.name;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
