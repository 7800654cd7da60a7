/*
 * Tests the sub-agent drawer and its shared session state: how streamed chunks merge, how tool
 * calls and approval waits are recorded, which records a revived session drops, how a drawer
 * renders its outcome, widths, tail lines and scrollbar, and that drawers sharing one state never
 * write stale copies over it. The fixture hands out drawers attached to one shared state_, so a
 * change made through a drawer is checked against that state's log and status. Rendering checks
 * strip styling and trailing spaces first, so they compare only the visible text.
 */
#include "tui/transcript/subagent_panel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/term/text/text.h"
#include "base/text/text.h"
#include "tui/transcript/turn_rows_test_util.h"

namespace nuvrel::tui::tuiapp {
namespace {

using Lines = std::vector<std::string>;

// Adds one shared session state to the row-test fixture, so every drawer() call binds to the same
// log.
class SubagentPanelTest : public TurnRowsTest {
 protected:
  // A drawer with a fresh state attached, as the handlers make them.
  std::shared_ptr<SubagentPanelBlock> drawer() {
    // attachSession binds the new drawer to state_; the two-drawer test below relies on both
    // drawers sharing it.
    auto d = NewSubagentPanelBlock("sp1", "at", "worker", "call-1");
    d->attachSession(state_);
    return d;
  }
  // Strips escape styling and then trailing spaces, so padding added to fill a frame width never
  // enters the expected lines.
  static Lines plainLines(const std::vector<std::string>& lines) {
    Lines out;
    for (const std::string& l : lines) {
      const std::string plain = base::term::Strip(l);
      out.emplace_back(base::TrimRightSpace(plain));
    }
    return out;
  }
  // Created with a padded id and shared by every drawer() result.
  std::shared_ptr<SubagentSessionState> state_ = NewSubagentSessionState(" sp1 ", "at", "worker");
};

// Each case starts from a fresh state, and two narrative chunks must end as one event. A second
// chunk that extends the first replaces it, one that is a prefix of the first is absorbed, and
// disjoint text is appended. A middle piece such as "bcd" is appended, not absorbed, so only
// prefixes count as overlap.
TEST_F(SubagentPanelTest, ChunksMergeInsteadOfDoubling) {
  struct Case {
    std::string first, second, want;
  };
  // The escaped-byte cases show that a leading byte run is dropped from either chunk when text
  // merges, yet a chunk merged with an empty one keeps its bytes.
  const std::vector<Case> cases = {
      {"abc", "abcdef", "abcdef"},
      {"abcdef", "abc", "abcdef"},
      {"abc", "def", "abcdef"},
      {"abcdef", "bcd", "abcdefbcd"},
      {"\xEF\xBB\xBFhi", " there", "hi there"},
      {"hi", "\xEF\xBF\xBD!", "hi!"},
      {"\xEF\xBF\xBDhi", "", "\xEF\xBF\xBDhi"},
  };
  for (const Case& c : cases) {
    auto state = NewSubagentSessionState("s", "", "");
    state->AppendStreamChunk(SubagentEventKind::Narrative, c.first);
    state->AppendStreamChunk(SubagentEventKind::Narrative, c.second);
    ASSERT_EQ(state->Events().size(), 1u) << c.first << " + " << c.second;
    EXPECT_EQ(state->Events()[0].Text, c.want) << c.first << " + " << c.second;
  }
  // An empty append followed by a blank final replacement adds nothing, so the generation counter
  // stays at 0.
  auto state = NewSubagentSessionState("s", "", "");
  state->AppendStreamChunk(SubagentEventKind::Narrative, "");
  state->ReplaceFinalStreamChunk(SubagentEventKind::Narrative, "  ");
  EXPECT_EQ(state->eventsGen(), 0u) << "nothing to add moves nothing";
  // Two appends of "abc" still give generation 2: each append that reaches the log bumps it even
  // when the merged text is unchanged, so readers comparing generations may re-read identical
  // text.
  state->AppendStreamChunk(SubagentEventKind::Narrative, "abc");
  state->AppendStreamChunk(SubagentEventKind::Narrative, "abc");
  EXPECT_EQ(state->eventsGen(), 2u) << "an unchanged merge still counts";
}

// The stream name decides Err: "stderr" matches after trimming and in any case, while "stdout" and
// a blank stream do not. Output is stored verbatim, leading spaces and final newline included.
TEST_F(SubagentPanelTest, ToolUpdates) {
  const std::vector<std::pair<std::string, bool>> streams = {
      {"STDERR ", true}, {"stderr", true}, {"stdout", false}, {"", false}};
  for (const auto& [stream, err] : streams) {
    auto state = NewSubagentSessionState("s", "", "");
    state->UpdateToolCall("c1", "BASH", "make", stream, "  out\n", true);
    ASSERT_EQ(state->Events().size(), 1u);
    EXPECT_EQ(state->Events()[0].Err, err) << "'" << stream << "'";
    EXPECT_EQ(state->Events()[0].Output, "  out\n") << "spacing and final break kept";
  }

  // An approval with a blank tool and command borrows both from the READ call before it.
  auto state = NewSubagentSessionState("s", "", "");
  state->UpdateToolCall("r1", "READ", "src/main.cpp", "", "", false);
  state->AddApprovalEvent("", "");
  ASSERT_EQ(state->Events().back().Kind, SubagentEventKind::Approval);
  EXPECT_EQ(state->Events().back().ApprovalTool, "READ");
  EXPECT_EQ(state->Events().back().ApprovalCommand, "src/main.cpp");
  // A second approval updates the pending wait in place rather than appending, and its tool name
  // is stored untrimmed.
  state->AddApprovalEvent(" BASH ", "ls");
  EXPECT_EQ(state->Events().size(), 2u) << "the last wait is updated";
  EXPECT_EQ(state->Events().back().ApprovalTool, " BASH ") << "kept as given";
}

// Only SPAWN and task calls on stderr whose output reads "interrupted before completion", in any
// case and with or without a final period, are dropped. The BASH call and the SPAWN without stderr
// survive.
TEST_F(SubagentPanelTest, ReviveDropsOnlyInterruptedSpawnAndTaskRecords) {
  state_->UpdateToolCall("s1", "SPAWN", "helper", "stderr", "Interrupted Before Completion", true);
  state_->UpdateToolCall("t1", "task", "x", "stderr", "interrupted before completion.", true);
  state_->UpdateToolCall("b1", "BASH", "ls", "stderr", "interrupted before completion", true);
  state_->UpdateToolCall("s2", "SPAWN", "other", "", "interrupted before completion", true);
  const auto gen = state_->eventsGen();

  // While the status is running, revive is a no-op.
  state_->ReviveFromTerminal();
  EXPECT_EQ(state_->Events().size(), 4u) << "running: nothing to revive";

  // The padded, capitalised "Completed " still counts as terminal. Revive resets the status to
  // running, drops s1 and t1, and bumps the generation exactly once.
  state_->Status = "Completed ";
  state_->ReviveFromTerminal();
  EXPECT_EQ(state_->Status, "running");
  Lines left;
  for (const SubagentEvent& e : state_->Events()) left.push_back(e.CallID);
  EXPECT_EQ(left, (Lines{"b1", "s2"}));
  EXPECT_EQ(state_->eventsGen(), gen + 1);

  // "failed" is terminal, but no record matches any more, so the generation stays: revive bumps it
  // only when something is removed.
  state_->Status = "failed";
  state_->ReviveFromTerminal();
  EXPECT_EQ(state_->eventsGen(), gen + 1) << "nothing removed, no new generation";
}

// A completed drawer shrinks to a single outcome line. It shows the narrative answer with "* "
// even when a tool follows it, the reasoning with "> " when there is no narrative, and "*
// completed" for an empty log.
TEST_F(SubagentPanelTest, CompletedDrawerShowsItsOutcome) {
  struct Case {
    std::string name;
    std::vector<SubagentEvent> events;
    Lines want;
  };
  const SubagentEvent answer{.Kind = SubagentEventKind::Narrative, .Text = "All done."};
  const SubagentEvent thought{.Kind = SubagentEventKind::Reasoning, .Text = "Thinking"};
  const SubagentEvent tool{.Kind = SubagentEventKind::Tool,
                           .CallID = "c",
                           .Name = "BASH",
                           .Args = "ls",
                           .Output = "a",
                           .Done = true};
  const std::vector<Case> cases = {
      {"answer", {thought, tool, answer, tool}, {"* All done."}},
      {"only reasoning", {tool, thought}, {"> Thinking"}},
      {"empty log", {}, {"* completed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = NewSubagentPanelBlock("s", "", "", "c");
    d->Events = c.events;
    d->Status = "completed";
    ctx_.Width = 60;
    // The pair's second value holds the inner lines, rendered at 56 cells under a 60-cell context.
    const Lines inner = plainLines(subagentPanelRenderLines(*d, 56, ctx_).second);
    EXPECT_EQ(inner, c.want);
  }
  // A freshly attached drawer has an empty log and a live state, so it shows a waiting placeholder
  // instead of an outcome.
  auto waiting = drawer();
  EXPECT_EQ(plainLines(renderSubagentInnerLines(*waiting, 40, ctx_)),
            (Lines{"waiting for subagent output"}));
}

// The outer row width follows the context: 10 is raised to 20, 0 falls back to 76, and 84 is
// capped at 80. Every row carries the drawer's BlockID.
TEST_F(SubagentPanelTest, DrawerWidthsAndClosedDrawer) {
  auto d = drawer();
  d->AppendStreamChunk(SubagentEventKind::Narrative, "hello");
  struct Case {
    int width, outer;
  };
  for (const Case& c : std::vector<Case>{{10, 20}, {0, 76}, {84, 80}}) {
    ctx_.Width = c.width;
    const std::vector<RenderedRow> rows = d->Render(ctx_);
    ASSERT_FALSE(rows.empty());
    for (const RenderedRow& r : rows) {
      EXPECT_EQ(base::term::Width(r.Plain), c.outer) << c.width << ": " << r.Plain;
      EXPECT_EQ(r.BlockID, d->BlockID());
    }
  }
  // For an outer width of 20, the pair's first value is 16, four cells fewer.
  EXPECT_EQ(subagentPanelRenderLines(*d, 20, ctx_).first, 16);

  // A collapsed drawer renders nothing and reports no scrollable lines.
  d->Expanded = false;
  EXPECT_TRUE(d->Render(ctx_).empty());
  EXPECT_EQ(d->scrollableLineCount(ctx_), 0);
  // previewLines is 12 while VisibleLines is unset and follows VisibleLines once it is set.
  EXPECT_EQ(d->previewLines(), 12);
  d->VisibleLines = 3;
  EXPECT_EQ(d->previewLines(), 3);
}

// Twenty tool calls overflow the twelve-line frame. Even with offset 0 and follow-tail off, the
// frame shows the newest lines, with f20.go on row 12 of 14.
TEST_F(SubagentPanelTest, DrawerShowsTheLastLines) {
  auto d = drawer();
  for (int i = 1; i <= 20; ++i) {
    d->UpdateToolCall("c" + std::to_string(i), "EDIT", "f" + std::to_string(i) + ".go", "", "",
                      false);
  }
  ctx_.Width = 60;
  d->ScrollOffset = 0;
  d->FollowTail = false;
  const std::vector<RenderedRow> rows = d->Render(ctx_);
  ASSERT_EQ(rows.size(), 12u + 2u) << "twelve lines in a frame";
  EXPECT_NE(rows[12].Plain.find("f20.go"), std::string::npos) << rows[12].Plain;
  EXPECT_GT(d->scrollableLineCount(ctx_), 12);

  // Lines that are blank once styling is stripped (" " and a styled space) are skipped before the
  // last n are kept; n of 0 gives nothing.
  EXPECT_EQ(tailNonEmptyStyledLines({"a", " ", "b", "\x1b[1m \x1b[0m", "c"}, 2), (Lines{"b", "c"}));
  EXPECT_TRUE(tailNonEmptyStyledLines({"a"}, 0).empty());
}

// Ten rows of a 40-line total give a two-row thumb. Offset 0 puts it on rows 0–1, the maximum
// offset 30 (40 − 10) puts it on rows 8–9, and the halfway offset 15 puts it on rows 4–5. Each
// line is padded to 3 cells and then takes a glyph.
TEST_F(SubagentPanelTest, Scrollbar) {
  const Lines ten(10, "x");
  struct Case {
    int offset;
    std::vector<int> thumbRows;
  };
  for (const Case& c : std::vector<Case>{{15, {4, 5}}, {30, {8, 9}}, {0, {0, 1}}}) {
    const Lines got = addScrollbar(ten, 3, 10, c.offset, 40, true, theme());
    ASSERT_EQ(got.size(), 10u);
    std::vector<int> thumb;
    for (int i = 0; i < 10; ++i) {
      const std::string plain = base::term::Strip(got[static_cast<std::size_t>(i)]);
      EXPECT_EQ(base::term::Width(plain), 4) << "padded to the width, then the glyph";
      if (plain.ends_with("▎")) thumb.push_back(i);
    }
    EXPECT_EQ(thumb, c.thumbRows) << "offset " << c.offset;
  }
  // Even a one-line view draws the thumb glyph in the theme's ScrollbarThumb colour.
  expectLooks(addScrollbar({"x"}, 1, 1, 0, 5, true, theme())[0], "▎",
              tuikit::fgStyle(theme().ScrollbarThumb));
  // No bar is drawn when the content fits (40 of 40) or when the flag is false; the lines come
  // back unchanged.
  EXPECT_EQ(addScrollbar(ten, 3, 40, 0, 40, true, theme()), ten);
  EXPECT_EQ(addScrollbar(ten, 3, 10, 0, 40, false, theme()), ten);
}

// Two drawers of one sub-agent: a drawer whose copy lags never writes it
// back over the shared log.
TEST_F(SubagentPanelTest, StaleDrawerNeverOverwritesTheSharedLog) {
  // The append goes through a, yet rendering b syncs from the shared state, so both drawers show
  // the text and the status set on state_.
  auto a = drawer();
  auto b = drawer();
  a->AppendStreamChunk(SubagentEventKind::Narrative, "Found it.");
  state_->Status = "completed";
  ctx_.Width = 60;
  const auto shows = [&](SubagentPanelBlock& d) {
    for (const RenderedRow& r : d.Render(ctx_)) {
      if (r.Plain.find("Found it.") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(shows(*b));
  EXPECT_TRUE(shows(*a));
  ASSERT_EQ(state_->Events().size(), 1u);
  EXPECT_EQ(state_->Events()[0].Text, "Found it.");
  EXPECT_EQ(state_->Status, "completed");
  EXPECT_EQ(a->Status, "completed");

  // Operations through the lagging drawer keep the newer state too.
  b->Status = "running";
  // Once b's copy is made stale by hand, an append through it adds to the shared log (now 2
  // events) and leaves the shared status completed.
  b->Events.clear();
  b->AppendStreamChunk(SubagentEventKind::Reasoning, "more");
  EXPECT_EQ(state_->Events().size(), 2u);
  EXPECT_EQ(state_->Status, "completed");

  // A drawer with no state gives its copy to the state it makes.
  auto lone = NewSubagentPanelBlock("x", "", "", "c");
  lone->Events = {SubagentEvent{.Kind = SubagentEventKind::Narrative, .Text = "kept"}};
  lone->Status = " ";
  auto made = lone->sessionState();
  EXPECT_EQ(made->Events().size(), 1u);
  EXPECT_EQ(made->Status, "running");
  EXPECT_EQ(lone->sessionState(), made);
}

// Matching trims and ignores case, and both spellings of cancel count; "done", "waiting_approval"
// and the empty string are not terminal.
TEST_F(SubagentPanelTest, TerminalStates) {
  for (const char* s : {"failed", "canceled", "cancelled", " Completed", "timed_out", "terminated",
                        "INTERRUPTED"}) {
    EXPECT_TRUE(isTerminalSubagentState(s)) << s;
  }
  for (const char* s : {"", "running", "waiting_approval", "done"}) {
    EXPECT_FALSE(isTerminalSubagentState(s)) << s;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
