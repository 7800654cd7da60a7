// The panel of a main-agent SPAWN call: opened by the call's first running
// result with a task, fed by the child's nested events, ended by the call's
// final result.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/stream_subagent_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

using Access = ModelTestAccess;
using subagenttest::Fixture;
using subagenttest::subagentText;

// A tool event of the main agent's turn.
TranscriptEvent spawnMainTool(std::string name, std::string call, std::string status,
                              std::string task) {
  TranscriptEvent ev;
  ev.Kind = kTranscriptTool;
  ev.Scope = kScopeMain;
  ev.ScopeID = "s1";
  ev.ToolName = std::move(name);
  ev.ToolCallID = std::move(call);
  ev.ToolArgs = "self: count the lines";
  ev.ToolStatus = std::move(status);
  ev.ToolTaskID = std::move(task);
  ev.Final = ev.ToolStatus == "completed" || ev.ToolStatus == "failed";
  return ev;
}

// The child's narrative as the stream delivers it: under the parent call.
TranscriptEvent spawnNested(std::string call, std::string text) {
  TranscriptEvent ev = subagentText("child-session", std::move(text));
  ev.AnchorToolCallID = std::move(call);
  ev.AnchorToolName = "SPAWN";
  return ev;
}

std::string spawnNarrative(const SubagentPanelBlock& panel) {
  std::string out;
  for (const SubagentEvent& e : panel.Events) {
    if (e.Kind == SubagentEventKind::Narrative) out += e.Text;
  }
  return out;
}

TEST(SpawnPanelTest, ARunningSpawnGetsALineAndAPanelThatShowsTheChildUntilItEnds) {
  Fixture f;
  Access::setNoAnimation(f.model(), true);
  // The call before its task is known opens nothing yet.
  Access::apply(f.model(), {spawnMainTool("SPAWN", "sp1", "running", "")});
  EXPECT_TRUE(f.panels().empty());

  Access::apply(f.model(), {spawnMainTool("SPAWN", "sp1", "running", "t1"),
                            spawnMainTool("SPAWN", "sp1", "running", "t1")});
  auto panels = f.panels();
  ASSERT_EQ(panels.size(), 1u) << "one panel however often the running result comes";
  const std::vector<std::string> order = f.order();
  ASSERT_EQ(order.size(), 3u) << "the turn, the spawn's line, its panel";
  EXPECT_EQ(f.raw(order[1]), "▾ SPAWN self: count the lines");
  EXPECT_EQ(order[2], panels[0]->BlockID());
  EXPECT_TRUE(panels[0]->Expanded);

  // The child's events reach the panel whatever session they name; a nested
  // stream of another call still shows only through that call.
  Access::apply(f.model(), {spawnNested("sp1", "reading "), spawnNested("other", "elsewhere"),
                            spawnNested(" sp1 ", "the notes")});
  EXPECT_EQ(spawnNarrative(*panels[0]), "reading the notes");
  EXPECT_EQ(Access::sessions(f.model()).size(), 1u);

  // The call's final result ends the child: the panel folds under its line.
  Access::apply(f.model(), {spawnMainTool("SPAWN", "sp1", "completed", "t1")});
  EXPECT_TRUE(panels[0]->Terminal);
  EXPECT_FALSE(panels[0]->Expanded);
  EXPECT_EQ(panels[0]->Status, "completed");
  EXPECT_EQ(f.raw(order[1]), "▸ SPAWN self: count the lines");

  // A click on the line opens it again, and a repeated final result leaves
  // it open.
  Access::toggle(f.model(), Access::panelAt(f.model(), order[1]).get());
  Access::apply(f.model(), {spawnMainTool("SPAWN", "sp1", "completed", "t1")});
  EXPECT_TRUE(panels[0]->Expanded);
  EXPECT_EQ(f.raw(order[1]), "▾ SPAWN self: count the lines");
}

TEST(SpawnPanelTest, CallsThatOpenNoPanel) {
  TranscriptEvent participant = spawnMainTool("SPAWN", "sp1", "running", "t1");
  participant.Scope = kScopeParticipant;
  const struct {
    std::string name;
    TranscriptEvent ev;
  } cases[] = {
      {"a spawn replayed as ended", spawnMainTool("SPAWN", "sp1", "completed", "t1")},
      {"a failed spawn", spawnMainTool("SPAWN", "sp1", "failed", "t1")},
      {"a background command", spawnMainTool("BASH", "sp1", "running", "t1")},
      {"a spawn without a call id", spawnMainTool("SPAWN", " ", "running", "t1")},
      {"a participant's spawn", participant},
  };
  for (const auto& c : cases) {
    Fixture f;
    Access::apply(f.model(), {c.ev, spawnNested("sp1", "text")});
    EXPECT_TRUE(f.panels().empty()) << c.name;
    EXPECT_TRUE(Access::sessions(f.model()).empty()) << c.name;
  }
}

TEST(SpawnPanelTest, AResetViewForgetsTheSpawns) {
  Fixture f;
  Access::apply(f.model(), {spawnMainTool("SPAWN", "sp1", "running", "t1")});
  ASSERT_EQ(f.panels().size(), 1u);
  Access::resetConversationView(f.model());
  Access::apply(f.model(), {spawnNested("sp1", "late text")});
  EXPECT_TRUE(f.panels().empty());
  EXPECT_TRUE(Access::sessions(f.model()).empty());
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
