/*
 * Tests for the turn blocks, driven the way the transcript drives them. Blocks come from the
 * factory functions and are fed by stream chunks, tool updates, plan updates and status changes.
 * They are then drawn through Render at a set width, and the plain rows are compared with their
 * trailing spaces trimmed. The free functions on expansion maps, actor names and status labels are
 * also checked directly. The fixture's shared ctx_ keeps the width of the last text() call, so a
 * later direct Render call on ctx_ draws at that same width.
 */
#include "tui/transcript/turn_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/transcript/turn_rows_test_util.h"

namespace nuvrel::tui::tuiapp {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// A fixed nonzero time, fifty 365-day years past the zero Time. It must differ from Time{},
// because SetStatus reads a zero time as now.
const Time kStart = Time{} + std::chrono::hours(24 * 365 * 50);

class TurnBlocksTest : public TurnRowsTest {
 protected:
  // Writes the width into the shared ctx_ before rendering, and the width stays there afterwards.
  // Trimming the right side lets rows padded to the width compare equal to bare strings.
  Lines text(Block& block, int width) {
    ctx_.Width = width;
    Lines out;
    for (const RenderedRow& r : block.Render(ctx_)) out.emplace_back(base::TrimRightSpace(r.Plain));
    return out;
  }
};

std::string lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// n copies of the box-drawing dash. Each copy is one column wide but several bytes in UTF-8, so n
// is a width, not a byte count.
std::string rule(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "─";
  return out;
}

// An answer is shown as written: a sentence said twice and two identical
// table rows are each drawn twice, streamed or final.
TEST_F(TurnBlocksTest, AnAnswersRepeatsAreShown) {
  // ASCII only, so the 9-byte chunks below never split a character.
  const std::string answer =
      "The build passed on the first try.\n\nThe build passed on the first try.\n\n"
      "| check | result |\n|---|---|\n| unit tests | passed |\n| unit tests | passed |\n";
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "final");
    auto block = NewMainACPTurnBlock("s1");
    if (streamed) {
      // Chunks of 9 bytes cut across words and table rows. The repeats must survive being streamed
      // in pieces as well as arriving whole.
      for (std::size_t at = 0; at < answer.size(); at += 9) {
        block->AppendStreamChunk(SubagentEventKind::Narrative, answer.substr(at, 9));
      }
    } else {
      block->ReplaceFinalStreamChunk(SubagentEventKind::Narrative, answer);
    }
    block->SetStatus("completed", "", "", kStart);
    const Lines rows = text(*block, 80);
    const auto count = [&](const std::string& what) {
      return std::count_if(rows.begin(), rows.end(),
                           [&](const std::string& r) { return r.find(what) != std::string::npos; });
    };
    EXPECT_EQ(count("The build passed on the first try."), 2) << base::Join(rows, "\n");
    // The table is drawn with a vertical bar between its cells. Finding that joined form twice
    // shows that both identical rows were drawn.
    EXPECT_EQ(count("unit tests │ passed"), 2) << base::Join(rows, "\n");
  }
}

TEST_F(TurnBlocksTest, ConstructionTrimsAndStartsRunning) {
  auto main = NewMainACPTurnBlock("  s1 ");
  EXPECT_EQ(main->SessionID, "s1");
  EXPECT_EQ(main->Status, "running");
  // Kind() compares equal to the kind's string name.
  EXPECT_EQ(main->Kind(), "main_acp_turn");
  // StartedAt is stamped at construction, and EndedAt stays zero while the turn runs.
  EXPECT_NE(main->StartedAt, Time{});
  EXPECT_EQ(main->EndedAt, Time{});

  auto part = NewParticipantTurnBlock("s2", "  codex (gpt) ");
  EXPECT_EQ(part->Actor, "codex (gpt)");
  EXPECT_TRUE(part->Expanded);
  EXPECT_EQ(part->Kind(), "participant_turn");
  EXPECT_NE(part->BlockID(), main->BlockID());
}

// A click on an open panel switches summary and full output while something
// is hidden, and collapses it only when nothing is.
TEST_F(TurnBlocksTest, ToolPanelClick) {
  // When togglesOutput is true, the first click on the open panel switches to full output and the
  // panel stays open. Otherwise the first click collapses the panel and the second opens it again.
  struct Case {
    std::string name;
    SubagentEvent event;
    bool togglesOutput;
  };
  const std::vector<Case> cases = {
      {"hidden arguments",
       {.Kind = SubagentEventKind::Tool,
        .CallID = "c",
        .Name = "EDIT",
        .Args = "a.go",
        .FullArgs = "a.go --all"},
       true},
      {"long finished terminal output",
       {.Kind = SubagentEventKind::Tool,
        .CallID = "c",
        .Name = "BASH",
        .Args = "ls",
        .Output = lines(6),
        .Done = true},
       true},
      {"long output still running",
       {.Kind = SubagentEventKind::Tool,
        .CallID = "c",
        .Name = "BASH",
        .Args = "ls",
        .Output = lines(6)},
       false},
      {"five lines only",
       {.Kind = SubagentEventKind::Tool,
        .CallID = "c",
        .Name = "BASH",
        .Args = "ls",
        .Output = lines(5),
        .Done = true},
       false},
      {"long output of a grouped non-terminal tool",
       {.Kind = SubagentEventKind::Tool,
        .CallID = "c",
        .Name = "EDIT",
        .Args = "a.go",
        .Output = lines(9),
        .Done = true},
       false},
      {"long output with grouping off",
       {.Kind = SubagentEventKind::Tool,
        .CallID = "c",
        .Name = "READ",
        .Args = "a.go",
        .Output = lines(9),
        .Done = true,
        .DisableGrouping = true},
       true},
      {"arguments equal after trimming",
       {.Kind = SubagentEventKind::Tool,
        .CallID = "c",
        .Name = "EDIT",
        .Args = "a.go",
        .FullArgs = " a.go "},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpansionMap expanded, full;
    const std::vector<SubagentEvent> events{c.event};
    // The id " c " is trimmed, so every later lookup uses "c". Both maps start empty, which means
    // the panel starts open.
    EXPECT_TRUE(toggleToolPanelClick(expanded, full, events, " c "));
    if (c.togglesOutput) {
      EXPECT_TRUE(toolPanelExpanded(expanded, "c"));
      EXPECT_TRUE(full["c"]);
      EXPECT_TRUE(toggleToolPanelClick(expanded, full, events, "c"));
      EXPECT_TRUE(toolPanelExpanded(expanded, "c"));
      EXPECT_FALSE(full["c"]);
    } else {
      EXPECT_FALSE(toolPanelExpanded(expanded, "c"));
      // A collapse by click writes nothing into the full-output map.
      EXPECT_TRUE(full.empty());
      EXPECT_TRUE(toggleToolPanelClick(expanded, full, events, "c"));
      EXPECT_TRUE(toolPanelExpanded(expanded, "c"));
    }
  }
  ExpansionMap expanded, full;
  // A blank id returns false and stores nothing.
  EXPECT_FALSE(toggleToolPanelClick(expanded, full, {}, "  "));
  EXPECT_TRUE(expanded.empty());
}

TEST_F(TurnBlocksTest, FullOutputSurvivesOnlyACollapseByClick) {
  auto block = NewMainACPTurnBlock("s");
  // Eight finished lines of a terminal tool are more than five, so the first click below switches
  // to full output.
  block->UpdateTool("c1", "BASH", "make", lines(8), true, false);
  ASSERT_TRUE(block->toggleToolPanelClick("c1"));
  ASSERT_TRUE(block->toolPanelFullOutput("c1"));

  // A collapse by click (the map-level toggle the click falls back to).
  toggleToolPanelExpanded(block->ExpandedTools, "c1");
  // The map-level toggle leaves the full-output flag in place.
  EXPECT_FALSE(block->toolPanelExpanded("c1"));
  EXPECT_TRUE(block->toggleToolPanelClick("c1"));
  EXPECT_TRUE(block->toolPanelExpanded("c1"));
  EXPECT_TRUE(block->toolPanelFullOutput("c1")) << "reopened panel shows the full output";

  // A collapse by the default rule.
  block->setToolPanelExpanded("c1", false);
  // Collapsing through the block's setter drops the full-output flag as well.
  EXPECT_FALSE(block->toolPanelFullOutput("c1"));
  block->setToolPanelExpanded("  ", false);
  // A blank id is trimmed to nothing and is never stored.
  EXPECT_EQ(block->ExpandedTools.count(""), 0u);
}

TEST_F(TurnBlocksTest, DefaultCollapse) {
  auto block = NewMainACPTurnBlock("s");
  // While it runs, a READ has no stored flag and reads as open.
  block->UpdateTool("r1", "READ", "a.txt", "", false, false);
  EXPECT_TRUE(block->toolPanelExpanded("r1")) << "open while it runs";
  block->UpdateTool("r1", "READ", "a.txt", "A", true, false);
  EXPECT_FALSE(block->toolPanelExpanded("r1")) << "collapsed on completion";

  block->UpdateToolWithMeta("r2", "READ", "b.txt", "B", true, false,
                            ToolUpdateMeta{.DisableGrouping = true});
  // DisableGrouping keeps a finished READ out of the default collapse.
  EXPECT_TRUE(block->toolPanelExpanded("r2")) << "grouping off keeps it open";

  block->UpdateTool("b1", "BASH", "ls", "x", true, false);
  // A finished BASH is not among the panels that start collapsed.
  EXPECT_TRUE(block->toolPanelExpanded("b1"));
  ASSERT_TRUE(block->toggleToolPanelClick("b1"));  // the user collapses it
  ASSERT_TRUE(block->toggleToolPanelClick("r1"));  // the user opens the read
  ASSERT_TRUE(block->toolPanelExpanded("r1"));

  // The capitalised status is lower-cased, so it counts as terminal. Ending the turn collapses r1
  // again even though the user had opened it, while b1 keeps the user's collapse.
  block->SetStatus("Completed", "", "", kStart);
  EXPECT_FALSE(block->toolPanelExpanded("r1")) << "collapsed again at the turn's end";
  EXPECT_FALSE(block->toolPanelExpanded("b1")) << "user's collapse kept";

  // The end is stamped once: a later terminal status collapses nothing.
  block->setToolPanelExpanded("r1", true);
  block->SetStatus("failed", "", "", kStart + milliseconds(5));
  // The second terminal status keeps the first end time, and it collapses nothing either.
  EXPECT_EQ(block->EndedAt, kStart);
  EXPECT_TRUE(block->toolPanelExpanded("r1"));

  // Each call id appears once, in the order it was first seen.
  EXPECT_EQ(collectToolPanelCallIDs(block->Events()), (Lines{"r1", "r2", "b1"}));
  EXPECT_TRUE(collapseToolPanelsForEvents({}, {}).empty());
}

TEST_F(TurnBlocksTest, SetStatus) {
  auto block = NewMainACPTurnBlock("s");
  // The status is trimmed and lower-cased before it is stored. "interrupted" is terminal here and
  // stamps the given time.
  block->SetStatus(" Interrupted ", "", "", kStart);
  EXPECT_EQ(block->Status, "interrupted");
  EXPECT_EQ(block->EndedAt, kStart);

  block->SetStatus("timed_out", "", "", kStart);
  EXPECT_EQ(block->Status, "timed_out");
  // timed_out does not stamp the end: EndedAt goes back to zero.
  EXPECT_EQ(block->EndedAt, Time{});

  const Time before = std::chrono::system_clock::now();
  // After the clear above, completed is again the first terminal status, so it stamps an end. With
  // a zero `at`, that end is the current clock.
  block->SetStatus("completed", "", "", Time{});
  EXPECT_GE(block->EndedAt, before) << "a zero time means now";

  // Even in capitals, the waiting status adds one Approval event that holds the tool and the
  // command.
  block->SetStatus("WAITING_APPROVAL", "BASH", "rm -rf build", Time{});
  ASSERT_EQ(block->Events().size(), 1u);
  EXPECT_EQ(block->Events().back().Kind, SubagentEventKind::Approval);
  EXPECT_EQ(block->Events().back().ApprovalCommand, "rm -rf build");
  block->SetStatus("waiting_approval", "EDIT", "a.go", Time{});
  // A second wait rewrites the last approval event in place, so its tool changes from BASH to
  // EDIT.
  ASSERT_EQ(block->Events().size(), 1u) << "the last wait is updated, not repeated";
  EXPECT_EQ(block->Events().back().ApprovalTool, "EDIT");
}

TEST_F(TurnBlocksTest, ExpansionKeys) {
  auto block = NewMainACPTurnBlock("s");
  // A blank key returns false and stores nothing.
  EXPECT_FALSE(block->toggleReasoningExpanded(" "));
  EXPECT_TRUE(block->ExpandedThought.empty());
  // Reasoning starts closed: the first toggle of a fresh key returns true. Tool panels start open,
  // as the last check of this test shows.
  EXPECT_TRUE(block->toggleReasoningExpanded(" 3 "));
  EXPECT_TRUE(block->reasoningExpanded("3"));
  EXPECT_TRUE(block->toggleReasoningExpanded("3"));
  EXPECT_FALSE(block->reasoningExpanded("3"));
  EXPECT_TRUE(block->toggleExplorationExpanded("stage-1"));
  EXPECT_TRUE(block->explorationExpanded(" stage-1"));
  EXPECT_FALSE(block->explorationExpanded(""));

  // With no stored state, a panel has offset 0 and follows the tail.
  const toolPanelScrollState def = block->toolPanelScroll("c");
  EXPECT_EQ(def.Offset, 0);
  EXPECT_TRUE(def.FollowTail);
  block->ToolPanelScroll["c"] = toolPanelScrollState{.Offset = 4};
  // The stored key is "c", and the lookup trims " c " to reach it.
  EXPECT_EQ(block->toolPanelScroll(" c ").Offset, 4);

  ExpansionMap m;
  EXPECT_FALSE(toggleToolPanelExpanded(m, ""));
  EXPECT_TRUE(m.empty());
  // The panel starts open, so the first toggle of "x" closes it and returns false.
  EXPECT_FALSE(toggleToolPanelExpanded(m, "x"));
  EXPECT_TRUE(toggleToolPanelExpanded(m, "x"));
}

TEST_F(TurnBlocksTest, ActorAndStatusLabels) {
  // Only a trailing parenthesised group with non-blank text splits off; "a (b) (c)" gives "a (b)"
  // and "c". With no name before the group, text after it, or an empty or blank group, the actor
  // stays whole as the name, trimmed.
  const std::vector<std::tuple<std::string, std::string, std::string>> split = {
      {"codex (gpt-5)", "codex", "gpt-5"}, {"  claude  ( opus )  ", "claude", "opus"},
      {"(gpt-5)", "(gpt-5)", ""},          {"codex (gpt-5) x", "codex (gpt-5) x", ""},
      {"codex ()", "codex ()", ""},        {"a (b) (c)", "a (b)", "c"},
      {"codex ( )", "codex ( )", ""},      {"", "", ""},
  };
  for (const auto& [actor, name, detail] : split) {
    EXPECT_EQ(splitParticipantActor(actor), std::make_pair(name, detail)) << actor;
  }
  // The usual states give no label. Others are trimmed, and waiting_approval is spelled with a
  // space. Case is lowered for "FAILED" but kept for " Timed_Out ".
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"", ""},
      {"running", ""},
      {"Completed", ""},
      {"prompting", ""},
      {"initializing", ""},
      {"FAILED", "failed"},
      {"interrupted", "interrupted"},
      {"waiting_approval", "waiting approval"},
      {" Timed_Out ", "Timed_Out"},
  };
  for (const auto& [status, label] : labels) {
    EXPECT_EQ(participantTurnStatusLabel(status), label) << status;
  }

  // The name is drawn bold in the primary text colour and the detail in brackets in the muted
  // style. An actor that does not split is bold throughout.
  const std::string styled = renderParticipantActorLabel("codex (gpt-5)", theme());
  EXPECT_EQ(parsed(styled).Text(), "codex [gpt-5]");
  expectLooks(styled, "codex", tuikit::fgStyle(theme().TextPrimary).Bold());
  expectLooks(styled, "[gpt-5]", tuikit::quietStyle(theme(), theme().MutedText));
  expectLooks(renderParticipantActorLabel("(x) y", theme()), "(x) y",
              tuikit::fgStyle(theme().TextPrimary).Bold());
}

TEST_F(TurnBlocksTest, ParticipantHeaderAndFooter) {
  auto block = NewParticipantTurnBlock("p", "codex (gpt-5)");
  block->StartedAt = kStart;
  block->AppendStreamChunk(SubagentEventKind::Narrative, "Done.");
  block->SetStatus("failed", "", "", kStart + milliseconds(1500));
  // The comma operator sets the width before Render reads ctx_.
  const std::vector<RenderedRow> rows = (ctx_.Width = 30, block->Render(ctx_));
  ASSERT_EQ(plains(rows), (Lines{"▾ codex [gpt-5] · failed", "* Done.", "✗ failed",
                                 "──────────── 1.5s ────────────"}));
  EXPECT_EQ(rows[0].Plain, "▾ codex [gpt-5] · failed");
  // The arrow takes its colour from the status: Error for failed, prompt style for timed_out and
  // Warning for interrupted.
  expectLooks(rows[0].Styled, "▾", tuikit::fgStyle(theme().Error).Bold());
  expectLooks(rows[0].Styled, "· failed", tuikit::quietStyle(theme(), theme().MutedText));
  EXPECT_EQ(rows[0].BlockID, block->BlockID());
  // The header row carries the block's id but no click token.
  EXPECT_EQ(rows[0].ClickToken, "");
  expectLooks(rows[3].Styled, "1.5s", tuikit::quietStyle(theme(), theme().HelpHintFg));

  block->Expanded = false;
  // Collapsed, the arrow turns to ▸ and the body and footer are left out.
  EXPECT_EQ(text(*block, 30), (Lines{"▸ codex [gpt-5] · failed"})) << "collapsed: header only";

  block->Expanded = true;
  block->SetStatus("timed_out", "", "", Time{});
  // timed_out clears EndedAt, so the footer is gone, while the body gains the timed-out row.
  EXPECT_EQ(text(*block, 30), (Lines{"▾ codex [gpt-5] · timed_out", "* Done.", "⌛ timed out"}));
  expectLooks(block->Render(ctx_)[0].Styled, "▾", theme().PromptStyle().Bold());

  block->SetStatus("interrupted", "", "", block->StartedAt);
  // An end equal to the start gives an empty footer: header, body row and interrupted row only.
  EXPECT_EQ(text(*block, 30).size(), 2u + 1u) << "the interrupted row, but no footer";
  EXPECT_EQ(renderParticipantTurnFooter(*block, ctx_), "") << "end equal to start";
  expectLooks(block->Render(ctx_)[0].Styled, "▾", tuikit::fgStyle(theme().Warning).Bold());

  ctx_.Width = 4;
  block->EndedAt = kStart + milliseconds(200);
  // At width 4 the footer still takes 12 columns. 12 less " 200ms " (7) leaves 5 dashes: 2 on the
  // left and 3 on the right.
  EXPECT_EQ(base::term::Strip(renderParticipantTurnFooter(*block, ctx_)), "── 200ms ───")
      << "footer width at least 12";
}

TEST_F(TurnBlocksTest, EmptyParticipantTurns) {
  auto anon = NewParticipantTurnBlock("p", " ");
  // A blank actor gives a bare arrow. With no events yet, the running body shows a placeholder.
  EXPECT_EQ(text(*anon, 40), (Lines{"▾", "  · waiting for agent output"}))
      << "running with no events shows the placeholder";
  anon->SetStatus("completed", "", "", kStart);
  // Finished, with no body and no actor, the block draws no rows at all, whether expanded or
  // collapsed.
  EXPECT_TRUE(text(*anon, 40).empty()) << "nothing at all";
  anon->Expanded = false;
  EXPECT_TRUE(text(*anon, 40).empty());

  auto named = NewParticipantTurnBlock("p", "gemini");
  named->SetStatus("completed", "", "", named->StartedAt);
  // A named block still draws its header. Its end equals its start, so no footer follows.
  EXPECT_EQ(text(*named, 40), (Lines{"▾ gemini"}));
}

// A whole scripted turn through Render, as the transcript shows it.
TEST_F(TurnBlocksTest, ScriptedTurns) {
  auto main = NewMainACPTurnBlock("s");
  main->AppendStreamChunk(SubagentEventKind::Narrative,
                          "Let me look at the build and the two files it names.");
  main->UpdateTool("c1", "BASH", "make test", "", false, false);
  // Seven output lines show as the first two, "... +3 lines" and the last two. BASH stays open
  // when it finishes.
  main->UpdateTool("c1", "BASH", "make test", lines(7), true, false);
  main->UpdateTool("r1", "READ", "a.txt", "A", true, false);
  // The two finished READs are drawn together as one "Explored" entry listing both files.
  main->UpdateTool("r2", "READ", "b.txt", "B", true, false);
  main->UpdatePlan({{.Content = "Look", .Status = "completed"},
                    {.Content = "Fix the failing build step", .Status = "in_progress"}});
  // A zero time means now. The main block draws only the status row, with no footer.
  main->SetStatus("interrupted", "", "", Time{});

  const Lines tail{"• Ran make test",
                   "  └ line 1",
                   "    line 2",
                   "    ... +3 lines",
                   "    line 6",
                   "    line 7",
                   "",
                   "• Explored",
                   "  └ Read a.txt, b.txt",
                   "",
                   "• Updated Plan",
                   "  └ ✔ Look",
                   "    ▸ Fix the failing build step",
                   "",
                   "⊘ interrupted"};
  Lines wide{"* Let me look at the build and the two files it names."};
  wide.insert(wide.end(), tail.begin(), tail.end());
  EXPECT_EQ(text(*main, 100), wide);
  // At width 40 the narrative wraps, and the wrapped line starts without indent.
  Lines narrow{"* Let me look at the build and the two", "files it names."};
  narrow.insert(narrow.end(), tail.begin(), tail.end());
  EXPECT_EQ(text(*main, 40), narrow);

  auto part = NewParticipantTurnBlock("p", "codex (gpt-5)");
  part->StartedAt = kStart;
  part->AppendStreamChunk(SubagentEventKind::Narrative, "Checked.");
  part->UpdateTool("c1", "BASH", "ls", "a\nb", true, false);
  // 75 seconds prints as "1m15s".
  part->SetStatus("completed", "", "", kStart + std::chrono::seconds(75));
  const Lines body{"▾ codex [gpt-5]", "* Checked.", "• Ran ls", "  └ a", "    b"};
  Lines at40 = body;
  // 40 less " 1m15s " (7) leaves 33 dashes, split 16 on the left and 17 on the right.
  at40.push_back("──────────────── 1m15s ─────────────────");
  EXPECT_EQ(text(*part, 40), at40);
  Lines at100 = body;
  // At width 100, 93 dashes split as 46 on the left and 47 on the right.
  at100.push_back(rule(46) + " 1m15s " + rule(47));
  EXPECT_EQ(text(*part, 100), at100);
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
