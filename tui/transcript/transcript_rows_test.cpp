/*
 * Checks the transcript walk through a fixture that builds events from compact tables and renders
 * them either as plain text lines or as full RenderedRow values under a turn block's options. The
 * tests cover the empty-turn placeholder, plan rows, when reasoning folds, the reasoning preview
 * and its expansion, the blank-row rules between groups, status rows after the last group, and the
 * helper predicates on their own. Each case compares whole rendered outputs, so a change to any
 * glyph, gap or cut shows up as a mismatch.
 */
#include "tui/transcript/transcript_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/term/text/text.h"
#include "tui/transcript/turn_rows_test_util.h"
#include "tui/transcript/turn_text_test_util.h"

namespace nuvrel::tui::tuiapp {
namespace {

using TurnLines = std::vector<std::string>;

// opts_ is a fixture member so a test can switch to panel options or install expansion callbacks
// before it calls text or rows.
class TranscriptRowsTest : public TurnRowsTest {
 protected:
  // Plain text lines through turnText, defaulting to a running turn at 60 cells, for comparing
  // whole turns line by line.
  TurnLines text(const std::vector<turnEventLine>& table, std::string_view status = "running",
                 int width = 60) {
    return turnText(turnEvents(table), status, width, ctx_, opts_);
  }
  // Full rows under block id "turn", for tests that inspect styling, padding or click tokens
  // rather than text alone.
  std::vector<RenderedRow> rows(const std::vector<turnEventLine>& table,
                                std::string_view status = "running", int width = 60) {
    return renderACPTranscriptRows("turn", turnEvents(table), status, width, ctx_, opts_);
  }
  acpTranscriptRenderOptions opts_ = turnBlockRenderOptions();
};

// An empty turn shows one placeholder row padded to the full width (40 cells here). A failed turn
// shows only its status row, and panel options change both the wording and the style.
TEST_F(TranscriptRowsTest, EmptyTurnPlaceholders) {
  const std::vector<RenderedRow> turn = rows({}, "running", 40);
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(turn[0].Plain, "  · waiting for agent output");
  EXPECT_EQ(base::term::Width(parsed(turn[0].Styled).Text()), 40);
  expectLooks(turn[0].Styled, "waiting", tuikit::quietStyle(theme(), theme().MutedText));

  EXPECT_EQ(text({}, "failed"), (TurnLines{"✗ failed"}));

  opts_ = subagentPanelRenderOptions(nullptr);
  const std::vector<RenderedRow> panel = rows({}, "running", 40);
  ASSERT_EQ(panel.size(), 1u);
  EXPECT_EQ(panel[0].Plain, "waiting for subagent output");
  expectLooks(panel[0].Styled, "waiting", tuikit::quietStyle(theme(), theme().HelpHintFg));
}

// Plan entries map their status to a glyph (pending □, in_progress ▸, completed ✔), and the plan
// is framed by blank rows unless narration directly precedes it.
TEST_F(TranscriptRowsTest, Plans) {
  EXPECT_EQ(
      text({{'p', "", "", "pending:Read the code|in_progress:Fix it|completed:Plan"}}),
      (TurnLines{"", "• Updated Plan", "  └ □ Read the code", "    ▸ Fix it", "    ✔ Plan", ""}));
  // A plan without entries draws nothing, so the placeholder still shows.
  EXPECT_EQ(text({{'p', "", "", ""}}), (TurnLines{"  · waiting for agent output"}));
  // No gap before a plan, one after it.
  EXPECT_EQ(text({{'n', "", "", "Planning."},
                  {'p', "", "", "pending:a"},
                  {'t', "c1", "BASH", "ls", "x", kDone}}),
            (TurnLines{"* Planning.", "", "• Updated Plan", "  └ □ a", "", "• Ran ls", "  └ x"}));
}

// Reasoning stays an open "·" row while it is the live tail of a running turn. It folds into ">
// preview" once a named tool or narration follows, or once the status is terminal.
TEST_F(TranscriptRowsTest, ReasoningFolds) {
  const struct {
    const char* name;
    std::vector<turnEventLine> table;
    const char* status;
    TurnLines rows;
  } cases[] = {
      {"the live tail stays open",
       {{'r', "", "", "thinking hard"}},
       "running",
       {"· thinking hard"}},
      {"a named tool after it folds it",
       {{'r', "", "", "thinking hard"}, {'t', "", "FETCH", "", "", false}},
       "running",
       {"> thinking hard", "▸ FETCH"}},
      {"a finished turn folds it",
       {{'r', "", "", "thinking hard"}},
       "completed",
       {"> thinking hard"}},
      {"a timed out turn folds it",
       {{'r', "", "", "thinking hard"}},
       "timed_out",
       {"> thinking hard", "⌛ timed out"}},
      {"two in a row fold into one row",
       {{'r', "", "", "first "}, {'r', "", "", "second"}, {'n', "", "", "answer"}},
       "running",
       {"> first second", "* answer"}},
      {"unfolded, each is its own narrative",
       {{'r', "", "", "first"}, {'r', "", "", "second"}},
       "running",
       {"· first", "· second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.table, c.status), c.rows);
  }
  // The folded row's click token carries the index of the run's first event, here 0.
  const std::vector<RenderedRow> folded = rows({{'r', "", "", "hm"}}, "completed");
  ASSERT_FALSE(folded.empty());
  EXPECT_EQ(folded[0].ClickToken, "acp_reasoning:0");
  expectLooks(folded[0].Styled, ">", tokens().ToolName.Bold(true));
  expectLooks(folded[0].Styled, "hm", theme().ReasoningStyle());
}

// At width 14 the preview gets max(14 - 2, 12) = 12 cells: "abcde" + "..." + "wxyz", which the ">
// " prefix brings to 14.
TEST_F(TranscriptRowsTest, ReasoningPreviewAndExpansion) {
  EXPECT_EQ(text({{'r', "", "", "abcdefghij klmnopqrstuvwxyz"}}, "completed", 14),
            (TurnLines{"> abcde...wxyz"}));
  // Runs of spaces and newlines collapse to single spaces and the ends are trimmed, so whitespace
  // alone yields an empty preview.
  EXPECT_EQ(reasoningPreviewText("  a \n b  ", 40), "a b");
  EXPECT_EQ(reasoningPreviewText(" ", 40), "");

  // The callback records every key it is asked about. Only "1" appears, the index of the first
  // reasoning event after the narration at 0, so the two-event run is asked about once.
  std::vector<std::string> asked;
  opts_.ReasoningExpanded = [&asked](const std::string& key) {
    asked.push_back(key);
    return true;
  };
  // The run's texts are joined with no separator ("one" + "two"), and expansion still yields a
  // single row here because the joined text fits on one line.
  const std::vector<RenderedRow> open =
      rows({{'n', "", "", "hi"}, {'r', "", "", "one"}, {'r', "", "", "two"}}, "completed");
  EXPECT_EQ(asked, (TurnLines{"1"}));
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[1].Plain, "∨ onetwo");
  EXPECT_EQ(open[1].ClickToken, "acp_reasoning:1");
  expectLooks(open[1].Styled, "∨", tokens().ToolName.Bold(true));
}

// Narration followed by a plain tool call sits directly above it with no gap. In the stage cases
// the expected rows show that the narration leading into the stage is not drawn on its own, and a
// blank row precedes the stage.
TEST_F(TranscriptRowsTest, Gaps) {
  const struct {
    const char* name;
    std::vector<turnEventLine> table;
    TurnLines rows;
  } cases[] = {
      {"narration then a plain tool: no gap",
       {{'n', "", "", "Listing."}, {'t', "c1", "BASH", "ls", "a.txt", kDone}},
       {"* Listing.", "• Ran ls", "  └ a.txt"}},
      {"narration then a stage: a gap",
       {{'n', "", "", "Reading."},
        {'t', "x", "BASH", "true", "ok", kDone},
        {'n', "", "", "Now."},
        {'t', "r1", "READ", "a.txt", "A", kDone},
        {'t', "r2", "READ", "b.txt", "B", kDone}},
       {"* Reading.", "• Ran true", "  └ ok", "", "• Explored", "  └ Read a.txt, b.txt"}},
      {"two tool calls: a gap",
       {{'t', "c1", "BASH", "ls", "a", kDone}, {'t', "c2", "BASH", "pwd", "/", kDone}},
       {"• Ran ls", "  └ a", "", "• Ran pwd", "  └ /"}},
      {"a tool without rows adds no gap and is skipped",
       {{'t', "c1", "BASH", "ls", "a", kDone},
        {'t', "", "X", "", "completed", kDone},
        {'t', "c2", "BASH", "pwd", "/", kDone}},
       {"• Ran ls", "  └ a", "", "• Ran pwd", "  └ /"}},
      {"narration joins the task stage it leads into; a gap before the stage",
       {{'t', "c0", "BASH", "sleep 1", "", kDone},
        {'n', "", "", "Waiting."},
        {'t', "c1", "TASK", "Wait 30s"}},
       {"• Ran sleep 1", "", "• Tasks", "  └ Wait 30s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.table), c.rows);
  }
}

// A terminal status row follows the last group immediately, with no blank row in between.
TEST_F(TranscriptRowsTest, StatusFollowsDirectly) {
  EXPECT_EQ(text({{'t', "c1", "BASH", "ls", "a", kDone}}, "failed"),
            (TurnLines{"• Ran ls", "  └ a", "✗ failed"}));
  EXPECT_EQ(text({{'n', "", "", "Stopping."}}, "interrupted"),
            (TurnLines{"* Stopping.", "⊘ interrupted"}));
}

// Seven output lines are cut to the first two, "... +3 lines", and the last two.
TEST_F(TranscriptRowsTest, WholeTurnsReadAsText) {
  EXPECT_EQ(text({{'n', "", "", "Let me look."},
                  {'t', "c1", "BASH", "ls -la", "1\n2\n3\n4\n5\n6\n7", kDone},
                  {'t', "r1", "READ", "a.txt", "A", kDone},
                  {'t', "r2", "READ", "b.txt", "B", kDone},
                  {'p', "", "", "completed:Look|in_progress:Fix|pending:Test"}},
                 "completed"),
            (TurnLines{"* Let me look.", "• Ran ls -la", "  └ 1", "    2", "    ... +3 lines",
                       "    6", "    7", "", "• Explored", "  └ Read a.txt, b.txt", "",
                       "• Updated Plan", "  └ ✔ Look", "    ▸ Fix", "    □ Test", ""}));
}

// The terminal check trims and ignores case, as " Completed " shows, and accepts both spellings of
// cancelled. Waiting states and an empty status are not terminal.
TEST_F(TranscriptRowsTest, Helpers) {
  const struct {
    const char* status;
    bool terminal;
  } statuses[] = {{"failed", true},
                  {" Completed ", true},
                  {"timed_out", true},
                  {"cancelled", true},
                  {"canceled", true},
                  {"terminated", true},
                  {"interrupted", true},
                  {"running", false},
                  {"waiting_approval", false},
                  {"", false}};
  for (const auto& s : statuses) {
    EXPECT_EQ(isTerminalACPTranscriptStatus(s.status), s.terminal) << s.status;
  }
  // Fixture events: two reasoning entries, a tool with no call id and blank args, an empty plan,
  // and a named tool with a call id.
  const std::vector<SubagentEvent> events = turnEvents({{'r', "", "", "a"},
                                                        {'r', "", "", "b"},
                                                        {'t', "", "", " ", " "},
                                                        {'p', "", "", ""},
                                                        {'t', "c", "BASH"}});
  // Starting at a non-reasoning index returns empty text and that same index as the end.
  EXPECT_EQ(collectConsecutiveReasoning(events, 0), (std::pair<std::string, int>{"ab", 1}));
  EXPECT_EQ(collectConsecutiveReasoning(events, 2), (std::pair<std::string, int>{"", 2}));
  // The blank tool and the empty plan are not fold boundaries; only the named tool at index 4 is,
  // and it lies ahead of index 0, which is why that reasoning folds while running.
  EXPECT_FALSE(reasoningFoldBoundaryEvent(events[2]));
  EXPECT_FALSE(reasoningFoldBoundaryEvent(events[3]));
  EXPECT_TRUE(reasoningFoldBoundaryEvent(events[4]));
  EXPECT_TRUE(reasoningShouldFold(events, 0, "running"));
  // A non-reasoning index does not fold even when the turn has completed.
  EXPECT_FALSE(reasoningShouldFold(events, 2, "completed"));
  // Index 0 has nothing before it; index 2 follows reasoning, so the tool continues it.
  EXPECT_FALSE(toolContinuesPreviousNarrative(events, 0));
  EXPECT_TRUE(toolContinuesPreviousNarrative(events, 2));
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
