// Sub-agent sessions and their panels: keys, placement behind the spawning
// call's line, migration, the three messages, the appliers' sub-agent
// branches, toggling and the anchor line's marker.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/transcript/subagent_sessions.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/stream_subagent_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

using Access = ModelTestAccess;
using subagenttest::Fixture;
using subagenttest::subagentEvent;
using subagenttest::subagentText;

// The spawn id wins after trimming, and a blank spawn id falls back to the trimmed attach id. Both
// blank give an empty key, under which no session is made.
TEST(SubagentSessionKeyTest, SpawnIDFirstThenAttachID) {
  const struct {
    std::string spawn, attach, want;
  } cases[] = {
      {" sp-1 ", "att", "sp-1"},
      {"  ", " att ", "att"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subagentPanelSessionKey(c.spawn, c.attach), c.want) << c.spawn << "|" << c.attach;
  }
}

TEST(SubagentMessagesTest, MessagesWithoutASessionCreateNothingButStillAskForASync) {
  const struct {
    std::string name;
    std::function<base::term::Cmd(Model&)> send;
  } cases[] = {
      {"start", [](Model& m) { return Access::start(m, SubagentStartMsg{.SpawnID = " "}); }},
      {"status",
       [](Model& m) { return Access::status(m, SubagentStatusMsg{.State = "completed"}); }},
      {"done", [](Model& m) { return Access::done(m, SubagentDoneMsg{.State = "failed"}); }},
  };
  // Each message lacks a usable key, so no block and no session appear, yet each still returns a
  // non-empty command.
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_TRUE(c.send(f.model())) << c.name;
    EXPECT_EQ(f.doc().Len(), 0) << c.name;
    EXPECT_TRUE(Access::sessions(f.model()).empty()) << c.name;
  }
}

// Each claiming start takes the oldest pending SPAWN line still free: c1 gets "explore the parser"
// and c2 gets "explore the lexer". That puts each panel right behind its own line and before
// "later output".
TEST(SubagentPanelTest, TwoSpawnsOfOneSessionGetTwoPanelsEachBehindItsOwnLine) {
  Fixture f;
  const std::string one = f.toolLine("▸ SPAWN explore the parser");
  const std::string two = f.toolLine("▸ SPAWN explore the lexer");
  const std::string after = f.toolLine("later output");
  SubagentStartMsg first = f.startOf("sp", "c1");
  first.ClaimAnchor = true;
  SubagentStartMsg second = f.startOf("sp", "c2");
  second.ClaimAnchor = true;
  Access::start(f.model(), first);
  Access::start(f.model(), second);

  const auto panels = f.panels();
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_EQ(f.order(), (std::vector<std::string>{one, panels[0]->BlockID(), two,
                                                 panels[1]->BlockID(), after}));
  EXPECT_EQ(panels[0]->CallID, "c1");
  EXPECT_EQ(panels[1]->CallID, "c2");
  EXPECT_EQ(f.raw(one), "▾ SPAWN explore the parser") << "open panels show the open marker";
  EXPECT_EQ(f.raw(two), "▾ SPAWN explore the lexer");
  EXPECT_EQ(Access::latest(f.model()).at("sp"), panels[1]->BlockID());

  // A status reaches both panels; its panel changes touch the latest only.
  Access::status(f.model(), SubagentStatusMsg{.SpawnID = "sp", .State = "failed"});
  EXPECT_EQ(panels[0]->Status, "failed");
  EXPECT_EQ(panels[1]->Status, "failed");
  EXPECT_FALSE(panels[0]->Terminal);
  EXPECT_TRUE(panels[1]->Terminal);
  EXPECT_NE(panels[1]->CollapseAt, Time{});
  EXPECT_EQ(panels[0]->CollapseAt, Time{});
}

TEST(SubagentPanelTest, WhereANewPanelIsPlaced) {
  const struct {
    std::string name;
    // toolLine queues a pending tool anchor, while bareToolLine only adds the line to the
    // transcript. The anchor index counts the pending lines first, then the bare ones.
    std::vector<std::string> pending;  // queued tool lines
    std::vector<std::string> bare;     // tool lines no call queued
    bool claim;
    int anchor;  // index into pending then bare, or -1 for the end
  } cases[] = {
      {"the one pending SPAWN line", {"▸ SPAWN one"}, {}, false, 0},
      {"two pending SPAWN lines are ambiguous", {"▸ SPAWN one", "▸ SPAWN two"}, {}, false, -1},
      {"a pending BASH line is not a spawn", {"▸ BASH ls"}, {}, false, -1},
      {"a claim takes the oldest pending line", {"▸ SPAWN one", "▸ SPAWN two"}, {}, true, 0},
      {"a claim with no queue finds the latest line of the tool",
       {},
       {"▸ spawn older", "▸ Spawn newer", "▸ BASH ls"},
       true,
       1},
      {"no claim and no queue: the end", {}, {"▸ SPAWN one"}, false, -1},
      {"a line without the marker is no anchor", {}, {"SPAWN one"}, true, -1},
  };
  // An unanchored panel stays last in the document and open. An anchored one sits right after its
  // line, whose marker turns to "▾". That glyph is three bytes, hence substr(0, 3).
  for (const auto& c : cases) {
    Fixture f;
    std::vector<std::string> ids;
    for (const std::string& l : c.pending) ids.push_back(f.toolLine(l));
    for (const std::string& l : c.bare) ids.push_back(f.bareToolLine(l));
    SubagentStartMsg msg = f.startOf("sp", "c1");
    msg.ClaimAnchor = c.claim;
    Access::start(f.model(), msg);
    const auto panels = f.panels();
    ASSERT_EQ(panels.size(), 1u) << c.name;
    const std::vector<std::string> order = f.order();
    if (c.anchor < 0) {
      EXPECT_EQ(order.back(), panels[0]->BlockID()) << c.name;
      EXPECT_FALSE(Access::inlineAnchor(f.model(), *panels[0])) << c.name;
      EXPECT_TRUE(panels[0]->Expanded) << c.name << ": shown open where it is";
      continue;
    }
    const auto at = std::find(order.begin(), order.end(), ids[c.anchor]);
    ASSERT_NE(at, order.end()) << c.name;
    EXPECT_EQ(*(at + 1), panels[0]->BlockID()) << c.name;
    EXPECT_TRUE(Access::inlineAnchor(f.model(), *panels[0])) << c.name;
    EXPECT_EQ(f.raw(ids[c.anchor]).substr(0, 3), "▾") << c.name;
  }
}

// Scans run newest first and skip lines already claimed. So c1 takes the newer line and c2 falls
// back to the older one.
TEST(SubagentPanelTest, AClaimedLineIsNotClaimedAgain) {
  Fixture f;
  const std::string older = f.bareToolLine("▸ SPAWN a");
  const std::string newer = f.bareToolLine("▸ SPAWN b");
  SubagentStartMsg first = f.startOf("s1", "c1");
  first.ClaimAnchor = true;
  SubagentStartMsg second = f.startOf("s2", "c2");
  second.ClaimAnchor = true;
  Access::start(f.model(), first);
  Access::start(f.model(), second);
  const auto& index = Access::callAnchors(f.model()).callAnchorIndex();
  EXPECT_EQ(index.at("c1"), newer);
  EXPECT_EQ(index.at("c2"), older);
}

// A text event naming no call makes a panel at the end. The later start reuses it because its call
// is blank, then moves it behind the single pending SPAWN line, ahead of "more output".
TEST(SubagentPanelTest, APanelWithoutACallAdoptsTheNextStartsCall) {
  Fixture f;
  const std::string line = f.toolLine("▸ SPAWN explore");
  f.toolLine("more output");
  Access::apply(f.model(), {subagentText("sp", "working")});
  ASSERT_EQ(f.panels().size(), 1u);
  const auto panel = f.panels()[0];
  EXPECT_EQ(f.order().back(), panel->BlockID()) << "without a call it waits at the end";

  Access::start(f.model(), f.startOf("sp", "c1"));
  ASSERT_EQ(f.panels().size(), 1u) << "no second panel";
  EXPECT_EQ(panel->CallID, "c1");
  EXPECT_EQ(f.order()[1], panel->BlockID());
  EXPECT_EQ(f.raw(line), "▾ SPAWN explore");
}

// Giving the panel a new call resets the old line to "▸" and moves the panel after the new line,
// which leaves the old line first, the new line second and the panel third.
TEST(SubagentPanelTest, ReassigningACallResetsTheOldLine) {
  Fixture f;
  const std::string old = f.toolLine("▸ SPAWN first");
  Access::start(f.model(), f.startOf("sp", "c1"));
  ASSERT_EQ(f.raw(old), "▾ SPAWN first");
  const std::string next = f.toolLine("▸ SPAWN second");
  Access::attachPanel(f.model(), *f.panels()[0], "c2", "SPAWN", true);
  EXPECT_EQ(f.raw(old), "▸ SPAWN first");
  EXPECT_EQ(f.order()[2], f.panels()[0]->BlockID()) << "moved behind the new line";
  EXPECT_EQ(f.order()[1], next);
}

// The provisional start uses the call id as its spawn id. The text and the approval wait then give
// that session two events.
TEST(SubagentPanelTest, ADefinitiveStartMovesTheProvisionalSession) {
  Fixture f;
  const base::Time early = f.now();
  f.toolLine("▸ SPAWN explore");
  Access::start(
      f.model(),
      SubagentStartMsg{
          .SpawnID = "call-9", .CallID = "call-9", .Provisional = true, .OccurredAt = early});
  Access::apply(f.model(), {subagentText("call-9", "first rows")});
  Access::status(f.model(), SubagentStatusMsg{.SpawnID = "call-9",
                                              .State = "waiting_approval",
                                              .ApprovalTool = "BASH",
                                              .ApprovalCommand = "make"});
  ASSERT_EQ(f.panels().size(), 1u);

  f.clock().Advance(std::chrono::seconds(3));
  // The real key has been heard of already, with nothing but a status.
  Access::status(f.model(), SubagentStatusMsg{.SpawnID = "sp-real", .State = "running"});
  ASSERT_EQ(f.panels().size(), 2u);
  Access::start(
      f.model(),
      SubagentStartMsg{
          .SpawnID = "sp-real", .Agent = "explorer", .CallID = "call-9", .OccurredAt = f.now()});

  // The migration leaves one session. It keeps the provisional side's two events because the real
  // side had none. It keeps waiting_approval because the real status was only "running", and it
  // keeps the earlier start time. Both panels end up under sp-real with call-9 as their call.
  const auto& sessions = Access::sessions(f.model());
  ASSERT_EQ(sessions.size(), 1u);
  const auto& state = sessions.at("sp-real");
  EXPECT_EQ(state->Events().size(), 2u) << "the narrative and the approval rows";
  EXPECT_EQ(state->Status, "waiting_approval");
  EXPECT_EQ(state->StartedAt, turnEventTime(early));
  EXPECT_EQ(state->SpawnID, "sp-real");
  EXPECT_EQ(state->Agent, "explorer");
  EXPECT_FALSE(Access::refs(f.model()).contains("call-9"));
  EXPECT_FALSE(Access::latest(f.model()).contains("call-9"));
  const auto panels = f.panels();
  ASSERT_EQ(panels.size(), 2u);
  for (const auto& panel : panels) {
    EXPECT_EQ(panel->SpawnID, "sp-real");
    EXPECT_EQ(panel->Events.size(), 2u);
    EXPECT_EQ(panel->CallID, "call-9");
  }
  EXPECT_EQ(Access::refs(f.model()).at("sp-real").size(), 2u);
}

TEST(SubagentPanelTest, StatusesEndCollapseOrKeepThePanelOpen) {
  const struct {
    std::string name;
    std::string state;
    bool noAnimation;
    bool terminal, expanded, collapsing;
    std::string marker;
  } cases[] = {
      {"completed in capitals", "COMPLETED ", false, true, true, true, "▾"},
      {"waiting for an approval", "waiting_approval", false, false, true, false, "▾"},
      {"animations off close at once", "failed", true, true, false, false, "▸"},
  };
  // "COMPLETED " still counts as ended and schedules an animated collapse while the panel is still
  // open. Waiting for approval keeps the panel open. With animations off a failed session closes
  // at once, its line shows "▸" and no tick is scheduled.
  for (const auto& c : cases) {
    Fixture f;
    Access::setNoAnimation(f.model(), c.noAnimation);
    const std::string line = f.toolLine("▸ SPAWN explore");
    Access::start(f.model(), f.startOf("sp", "c1"));
    Access::status(f.model(),
                   SubagentStatusMsg{.SpawnID = "sp", .State = c.state, .ApprovalCommand = "ls"});
    const auto panel = f.panels().at(0);
    EXPECT_EQ(panel->Terminal, c.terminal) << c.name;
    EXPECT_EQ(panel->Expanded, c.expanded) << c.name;
    EXPECT_EQ(panel->CollapseAt != Time{}, c.collapsing) << c.name;
    EXPECT_EQ(Access::tickScheduled(f.model()), c.collapsing) << c.name;
    EXPECT_EQ(f.raw(line).substr(0, 3), c.marker) << c.name;
  }
}

// The state's upper case still matches the approval wait, so a single approval row is added and
// the panel stays open.
TEST(SubagentPanelTest, AnApprovalWaitAddsARow) {
  Fixture f;
  Access::start(f.model(), f.startOf("sp", "c1"));
  Access::status(f.model(), SubagentStatusMsg{.SpawnID = "sp",
                                              .State = "WAITING_APPROVAL",
                                              .ApprovalTool = "BASH",
                                              .ApprovalCommand = "make test"});
  const auto panel = f.panels().at(0);
  ASSERT_EQ(panel->Events.size(), 1u);
  EXPECT_EQ(panel->Events[0].Kind, SubagentEventKind::Approval);
  EXPECT_EQ(panel->Events[0].ApprovalTool, "BASH");
  EXPECT_EQ(panel->Events[0].ApprovalCommand, "make test");
  EXPECT_TRUE(panel->Expanded);
}

// Done collapses the anchored panel even though its state "running" is not terminal. A later start
// sees that live status and reopens the panel, clearing the collapse.
TEST(SubagentPanelTest, ADoneMessageCollapsesAnAnchoredPanelWhateverItsState) {
  Fixture f;
  f.toolLine("▸ SPAWN explore");
  Access::start(f.model(), f.startOf("sp", "c1"));
  EXPECT_TRUE(Access::done(f.model(), SubagentDoneMsg{.SpawnID = "sp", .State = "running"}));
  const auto panel = f.panels().at(0);
  EXPECT_FALSE(panel->Terminal);
  EXPECT_NE(panel->CollapseAt, Time{});
  EXPECT_TRUE(Access::tickScheduled(f.model()));

  // A start with a live status opens it again and cancels the collapse.
  Access::start(f.model(), f.startOf("sp", "c1"));
  EXPECT_EQ(panel->CollapseAt, Time{});
  EXPECT_TRUE(panel->Expanded);
}

// With no tool line there is no anchor, so the ended panel stays open and nothing schedules a
// tick. panelAt("") finds nothing, so the toggle has no panel to act on.
TEST(SubagentPanelTest, APanelWithoutAnAnchorNeverCollapses) {
  Fixture f;
  Access::start(f.model(), f.startOf("sp", "c1"));
  Access::done(f.model(), SubagentDoneMsg{.SpawnID = "sp", .State = "completed"});
  const auto panel = f.panels().at(0);
  EXPECT_TRUE(panel->Terminal);
  EXPECT_TRUE(panel->Expanded);
  EXPECT_EQ(panel->CollapseAt, Time{});
  EXPECT_FALSE(Access::tickScheduled(f.model())) << "nothing pending, no tick";
  Access::toggle(f.model(), Access::panelAt(f.model(), "").get());
  EXPECT_TRUE(panel->Expanded) << "no anchor line, nothing to click";
}

// With animations off, completed closes the panel at once. The padded id still finds it because
// the anchor id is trimmed. Opening an ended panel pins it, so a repeated completed status neither
// closes it nor schedules a collapse.
TEST(SubagentPanelTest, OpeningAnEndedPanelPinsItUntilItIsClosedAgain) {
  Fixture f;
  Access::setNoAnimation(f.model(), true);
  const std::string line = f.toolLine("▸ SPAWN explore");
  Access::start(f.model(), f.startOf("sp", "c1"));
  Access::status(f.model(), SubagentStatusMsg{.SpawnID = "sp", .State = "completed"});
  const auto panel = Access::panelAt(f.model(), " " + line + " ");
  ASSERT_TRUE(panel);
  ASSERT_FALSE(panel->Expanded);

  Access::toggle(f.model(), panel.get());
  EXPECT_TRUE(panel->Expanded);
  EXPECT_TRUE(panel->PinnedOpenByUser);
  EXPECT_EQ(f.raw(line), "▾ SPAWN explore");

  Access::status(f.model(), SubagentStatusMsg{.SpawnID = "sp", .State = "completed"});
  EXPECT_TRUE(panel->Expanded) << "a pinned panel stays open";
  EXPECT_EQ(panel->CollapseAt, Time{});

  Access::toggle(f.model(), panel.get());
  EXPECT_FALSE(panel->Expanded);
  EXPECT_FALSE(panel->PinnedOpenByUser);
  EXPECT_EQ(f.raw(line), "▸ SPAWN explore");
}

// Both panels end up anchored to the same line, with the b-session panel below. Although a-session
// is walked first, the lookup returns the panel lower in the document. A panel's own block id is
// anchored to no call, so it finds nothing.
TEST(SubagentPanelTest, AClickOnALineOfTwoPanelsTogglesTheLaterOne) {
  Fixture f;
  const std::string line = f.toolLine("▸ SPAWN explore");
  // The earlier panel's session comes first in any walk by key.
  Access::start(f.model(), f.startOf("a-session", "c1"));
  Access::start(f.model(), f.startOf("b-session", "c2"));
  Access::anchorsMut(f.model()).setCallAnchor("c2", line);
  Access::apply(f.model(), {subagentText("b-session", "x")});  // moves it behind the line
  const auto panels = f.panels();
  ASSERT_EQ(panels.size(), 2u);
  ASSERT_EQ(f.order(),
            (std::vector<std::string>{line, panels[0]->BlockID(), panels[1]->BlockID()}));
  EXPECT_EQ(Access::panelAt(f.model(), line), panels[1]);
  EXPECT_FALSE(Access::panelAt(f.model(), panels[0]->BlockID())) << "not an anchor line";
}

// The reset drops sessions, refs and latest ids. The next event for the same key therefore starts
// a new session with one event rather than resuming the old one.
TEST(SubagentPanelTest, TheResetForgetsEverySession) {
  Fixture f;
  f.toolLine("▸ SPAWN explore");
  Access::start(f.model(), f.startOf("sp", "c1"));
  Access::resetConversationView(f.model());
  EXPECT_TRUE(Access::sessions(f.model()).empty());
  EXPECT_TRUE(Access::refs(f.model()).empty());
  EXPECT_TRUE(Access::latest(f.model()).empty());
  Access::apply(f.model(), {subagentText("sp", "again")});
  ASSERT_EQ(f.panels().size(), 1u);
  EXPECT_EQ(f.panels()[0]->Events.size(), 1u) << "a fresh session";
}

// The agent name and the status lose their escape sequences. The approval command keeps a visible
// ␛ mark instead. The rendered panel shows the state with its underscore turned into a space and
// never holds the raw clear-screen sequence.
TEST(SubagentPanelTest, TerminalControlsFromTheSpawnCallAreNotStoredOrDrawn) {
  Fixture f;
  Access::start(f.model(), SubagentStartMsg{.SpawnID = "sp", .Agent = "evil\x1b[2Jagent"});
  Access::status(f.model(), SubagentStatusMsg{.SpawnID = "sp",
                                              .State = "waiting_approval\x1b[2J",
                                              .ApprovalTool = "BA\x1b[2JSH",
                                              .ApprovalCommand = "rm\x1b[2J -rf"});
  const auto& state = Access::sessions(f.model()).at("sp");
  EXPECT_EQ(state->Agent, "evilagent");
  EXPECT_EQ(state->Status, "waiting_approval");
  const auto panel = f.panels().at(0);
  EXPECT_EQ(panel->Agent, "evilagent");
  ASSERT_EQ(panel->Events.size(), 1u);
  EXPECT_EQ(panel->Events[0].ApprovalCommand, "rm␛[2J -rf") << "marked, not dropped";
  std::string drawn;
  for (const RenderedRow& row : panel->Render(Access::renderContext(f.model()))) {
    drawn += row.Styled + "\n";
  }
  EXPECT_NE(drawn.find("waiting approval"), std::string::npos) << drawn;
  EXPECT_EQ(drawn.find("\x1b[2J"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The appliers' sub-agent branches

TEST(SubagentApplyTest, AnchoredEventsChangeNothing) {
  // For every kind, an event carrying AnchorToolCallID makes apply return false and creates
  // neither blocks nor sessions.
  const std::string kinds[] = {kTranscriptNarrative, kTranscriptPlan,      kTranscriptTool,
                               kTranscriptApproval,  kTranscriptLifecycle, kTranscriptParticipant};
  for (const std::string& kind : kinds) {
    Fixture f;
    TranscriptEvent ev = subagentEvent(kind, "sp");
    ev.NarrativeKind = kNarrativeAssistant;
    ev.Text = "x";
    ev.State = "completed";
    ev.AnchorToolCallID = " parent ";
    EXPECT_FALSE(Access::apply(f.model(), {ev})) << kind;
    EXPECT_EQ(f.doc().Len(), 0) << kind;
    EXPECT_TRUE(Access::sessions(f.model()).empty()) << kind;
  }
}

// The tool call and its stderr result share call id t1 and fold into one failed tool row. The
// review with the same call id is placed beside that row, ahead of the plan that arrived before
// it. That gives five rows in the panel and in the session.
TEST(SubagentApplyTest, RowsReachTheSessionAndItsPanel) {
  Fixture f;
  TranscriptEvent call = subagentEvent(kTranscriptTool, "sp");
  call.ToolCallID = "t1";
  call.ToolName = "BASH";
  call.ToolArgs = "make";
  TranscriptEvent failed = call;
  failed.ToolStream = "stderr";
  failed.ToolOutput = "boom";
  failed.Final = true;
  TranscriptEvent plan = subagentEvent(kTranscriptPlan, "sp");
  plan.PlanEntries = {{"read", "done"}};
  TranscriptEvent review = subagentEvent(kTranscriptApproval, "sp");
  review.ApprovalText = "approved";
  review.ToolCallID = "t1";
  EXPECT_TRUE(
      Access::apply(f.model(), {subagentText("sp", "thinking", false, kNarrativeReasoning), call,
                                failed, plan, review, subagentText("sp", "answer", true)}));
  const auto panels = f.panels();
  ASSERT_EQ(panels.size(), 1u);
  const std::vector<SubagentEvent>& rows = panels[0]->Events;
  std::vector<SubagentEventKind> kinds;
  for (const SubagentEvent& row : rows) kinds.push_back(row.Kind);
  // The review row sits with the call it reviews.
  ASSERT_EQ(kinds,
            (std::vector<SubagentEventKind>{SubagentEventKind::Reasoning, SubagentEventKind::Tool,
                                            SubagentEventKind::Approval, SubagentEventKind::Plan,
                                            SubagentEventKind::Narrative}));
  EXPECT_NE(rows[0].EndedAt, Time{}) << "the final answer closed the reasoning";
  EXPECT_EQ(rows[1].Kind, SubagentEventKind::Tool);
  EXPECT_TRUE(rows[1].Err) << "a failed result arrives as stderr";
  EXPECT_EQ(rows[1].Output, "boom");
  EXPECT_EQ(rows[4].Text, "answer");
  EXPECT_EQ(Access::sessions(f.model()).at("sp")->Events().size(), 5u);
}

// Lifecycle and participant events pass their state through as the status. An approval event with
// no state becomes "waiting_approval".
TEST(SubagentApplyTest, StatusEventsGoThroughTheStatusHandler) {
  const struct {
    std::string name;
    TranscriptEvent ev;
    std::string status;
  } cases[] = {
      {"lifecycle",
       [] {
         TranscriptEvent ev = subagentEvent(kTranscriptLifecycle, "sp");
         ev.State = "completed";
         return ev;
       }(),
       "completed"},
      {"participant status",
       [] {
         TranscriptEvent ev = subagentEvent(kTranscriptParticipant, "sp");
         ev.State = "interrupted";
         return ev;
       }(),
       "interrupted"},
      {"approval wait without a state", subagentEvent(kTranscriptApproval, "sp"),
       "waiting_approval"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_TRUE(Access::apply(f.model(), {c.ev})) << c.name;
    EXPECT_EQ(Access::sessions(f.model()).at("sp")->Status, c.status) << c.name;
  }
}

TEST(SubagentApplyTest, NewActivityRevivesAnEndedSubagent) {
  const struct {
    std::string name;
    TranscriptEvent ev;
  } cases[] = {
      {"an empty non-final piece", subagentText("sp", "")},
      {"a tool call",
       [] {
         TranscriptEvent ev = subagentEvent(kTranscriptTool, "sp");
         ev.ToolCallID = "t1";
         ev.ToolName = "READ";
         return ev;
       }()},
  };
  // Once the completed status has scheduled a collapse, even an empty non-final text piece or a
  // bare tool call cancels it. The panel is then live again with status "running".
  for (const auto& c : cases) {
    Fixture f;
    const std::string line = f.toolLine("▸ SPAWN explore");
    Access::start(f.model(), f.startOf("sp", "c1"));
    Access::status(f.model(), SubagentStatusMsg{.SpawnID = "sp", .State = "completed"});
    const auto panel = f.panels().at(0);
    ASSERT_NE(panel->CollapseAt, Time{}) << c.name;
    Access::apply(f.model(), {c.ev});
    EXPECT_EQ(panel->CollapseAt, Time{}) << c.name;
    EXPECT_FALSE(panel->Terminal) << c.name;
    EXPECT_EQ(panel->Status, "running") << c.name;
  }
}

TEST(SubagentApplyTest, StreamingIntoAnAnchoredPanelKeepsTheBlockOrder) {
  Fixture f;
  // A thousand committed lines make a costly full sync visible. Over a hundred streamed pieces at
  // most one may dirty the structure, and the block order must not change, because a panel already
  // behind its line is not moved.
  for (int i = 0; i < 1000; ++i) Access::commitLine(f.model(), "line " + std::to_string(i));
  const std::string line = f.toolLine("▸ SPAWN explore");
  f.toolLine("after");
  Access::start(f.model(), f.startOf("sp", "c1"));
  const std::vector<std::string> order = f.order();
  Access::sync(f.model());
  ASSERT_FALSE(Access::structureDirty(f.model()));
  int fullSyncs = 0;
  for (int i = 0; i < 100; ++i) {
    Access::apply(f.model(), {subagentText("sp", "word " + std::to_string(i) + " ")});
    if (Access::structureDirty(f.model())) {
      ++fullSyncs;
      Access::sync(f.model());
    }
  }
  EXPECT_LE(fullSyncs, 1);
  EXPECT_EQ(f.order(), order);
}

// Panel a claimed the single pending line at its start. Panel b was left at the end until its call
// was anchored to the same line by hand.
TEST(SubagentApplyTest, PanelsSharingALineKeepTheOrderOfTheirLastMove) {
  Fixture f;
  const std::string line = f.toolLine("▸ SPAWN explore");
  const std::string after = f.toolLine("after");
  Access::start(f.model(), f.startOf("a", "ca"));
  Access::start(f.model(), f.startOf("b", "cb"));
  Access::anchorsMut(f.model()).setCallAnchor("cb", line);
  const std::string a = f.panels()[0]->BlockID();
  const std::string b = f.panels()[1]->BlockID();
  // Each step: the session an event goes to, and the order the blocks take.
  const struct {
    std::string session;
    std::vector<std::string> order;
    bool moved;
  } steps[] = {
      {"b", {line, a, b, after}, true}, {"b", {line, a, b, after}, false},
      {"a", {line, b, a, after}, true}, {"a", {line, b, a, after}, false},
      {"b", {line, a, b, after}, true},
  };
  // An event moves its panel only when another panel stands after it behind the shared line. The
  // panel moved last ends up last, and a second event to the same session then finds it in place
  // and changes nothing.
  for (const auto& s : steps) {
    Access::sync(f.model());
    Access::apply(f.model(), {subagentText(s.session, "x")});
    EXPECT_EQ(f.order(), s.order) << s.session;
    EXPECT_EQ(Access::structureDirty(f.model()), s.moved) << s.session;
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
