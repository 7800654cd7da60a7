// A tool call's results that arrive after its run ended update the call's
// row in that run's turn, above the divider.

#include <gtest/gtest.h>

#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/transcript_apply_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

using applytest::Fixture;
using Access = ModelTestAccess;

// Builds a main-scope tool event for session "s1"; only the "completed" status marks it Final, so
// a "running" event leaves the call's row open.
TranscriptEvent lateToolEvent(std::string callID, std::string status, std::string output) {
  TranscriptEvent ev = applytest::toolEvent(kScopeMain, "s1", std::move(callID));
  ev.ToolStatus = std::move(status);
  ev.ToolOutput = std::move(output);
  ev.Final = ev.ToolStatus == "completed";
  return ev;
}

// Linear scan for the first row carrying the call id; null when the turn never recorded that call.
const SubagentEvent* rowOf(const MainACPTurnBlock& block, const std::string& call) {
  for (const SubagentEvent& ev : block.Events()) {
    if (ev.CallID == call) return &ev;
  }
  return nullptr;
}

// The run records c1 as running, then TaskResultMsg ends it and the transcript ends with the "--"
// divider. The later completed c1 event must leave that text unchanged and instead mark the row in
// the only turn Done with the new output.
TEST(LateToolRowsTest, AResultAfterTheRunEndedUpdatesItsCallsRow) {
  Fixture f;
  const std::uint64_t seq = f.startRun("build it");
  Access::apply(f.model(), {lateToolEvent("c1", "running", "")});
  f.send(TaskResultMsg{.RunSeq = seq});
  const std::vector<std::string> ended = f.transcript();
  ASSERT_EQ(ended.back(), "--") << "the run's divider";

  Access::apply(f.model(), {lateToolEvent("c1", "completed", "built")});
  EXPECT_EQ(f.transcript(), ended) << "no turn block after the divider";
  ASSERT_EQ(f.mainTurns().size(), 1u);
  const SubagentEvent* row = rowOf(*f.mainTurns()[0], "c1");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->Done);
  EXPECT_EQ(row->Output, "built");

  // A call the ended turn never made still opens a block of its own.
  Access::apply(f.model(), {lateToolEvent("c2", "running", "")});
  // c2 was never remembered for the ended turn, so it gets a second turn block.
  EXPECT_EQ(f.mainTurns().size(), 2u);
}

// While run two is in progress, ended-turn lookup is skipped, so the reused id "c1" lands in run
// two's turn and run one's row keeps "first".
TEST(LateToolRowsTest, ARunInProgressKeepsAReusedCallIDInItsOwnTurn) {
  Fixture f;
  const std::uint64_t first = f.startRun("one");
  Access::apply(f.model(), {lateToolEvent("c1", "completed", "first")});
  f.send(TaskResultMsg{.RunSeq = first});
  f.startRun("two");
  Access::apply(f.model(), {lateToolEvent("c1", "completed", "second")});
  const auto turns = f.mainTurns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(rowOf(*turns[0], "c1")->Output, "first");
  ASSERT_NE(rowOf(*turns[1], "c1"), nullptr);
  EXPECT_EQ(rowOf(*turns[1], "c1")->Output, "second");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
