// Transcript events applied to the turn blocks: which block each scope
// reaches, what each kind changes there, and which events change nothing.

#include <gtest/gtest.h>

#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/transcript_apply_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

using applytest::at;
using applytest::Fixture;
using applytest::rowKinds;
using Access = ModelTestAccess;
using K = SubagentEventKind;

// A bare event of one kind, by default in the main scope with id s1, so main events in a batch
// share one turn block.
TranscriptEvent event(std::string kind, std::string scope = kScopeMain,
                      std::string scopeID = "s1") {
  TranscriptEvent ev;
  ev.Kind = std::move(kind);
  ev.Scope = std::move(scope);
  ev.ScopeID = std::move(scopeID);
  return ev;
}

// An s of 0 leaves OccurredAt unset, so the event never moves a turn's start. Any other s is
// seconds after the fixture's base time.
TranscriptEvent narrative(std::string narrativeKind, std::string text, bool final = false,
                          int s = 0, std::string scope = kScopeMain, std::string scopeID = "s1") {
  TranscriptEvent ev = event(kTranscriptNarrative, std::move(scope), std::move(scopeID));
  ev.NarrativeKind = std::move(narrativeKind);
  ev.Text = std::move(text);
  ev.Final = final;
  if (s != 0) ev.OccurredAt = at(s);
  return ev;
}

TranscriptEvent plan(std::vector<PlanEntry> entries, std::string scope = kScopeMain,
                     std::string scopeID = "s1") {
  TranscriptEvent ev = event(kTranscriptPlan, std::move(scope), std::move(scopeID));
  ev.PlanEntries = std::move(entries);
  return ev;
}

// A main-scope BASH call running ls; final marks the call's last update.
TranscriptEvent tool(std::string callID, bool final = false) {
  TranscriptEvent ev = event(kTranscriptTool);
  ev.ToolCallID = std::move(callID);
  ev.ToolName = "BASH";
  ev.ToolArgs = "ls";
  ev.Final = final;
  return ev;
}

// Takes the event by value, so one base event can be reused with different states.
TranscriptEvent withState(TranscriptEvent ev, std::string state) {
  ev.State = std::move(state);
  return ev;
}

// The counterpart of rowKinds: the text of each row, in order.
std::vector<std::string> rowTexts(const acpTurnBlockBase& block) {
  std::vector<std::string> out;
  for (const SubagentEvent& ev : block.Events()) out.push_back(ev.Text);
  return out;
}

// Each case runs on a fresh fixture and must leave exactly one main turn. Deltas of one kind join
// into one row, a switch from reasoning to answer opens a new row, a final chunk replaces the
// deltas, and an empty delta adds no row.
TEST(ApplyTranscriptTest, MainNarrativeGrowsTheRowsOfOneTurnBlock) {
  const struct {
    std::string name;
    std::vector<TranscriptEvent> events;
    std::vector<K> kinds;
    std::vector<std::string> texts;
  } cases[] = {
      {"reasoning then answer",
       {narrative(kNarrativeReasoning, "think"), narrative(kNarrativeAssistant, "ans")},
       {K::Reasoning, K::Narrative},
       {"think", "ans"}},
      {"deltas join",
       {narrative(kNarrativeAssistant, "Hel"), narrative(kNarrativeAssistant, "lo")},
       {K::Narrative},
       {"Hello"}},
      {"an empty delta adds no row", {narrative(kNarrativeAssistant, "")}, {}, {}},
      {"the final text replaces the deltas",
       {narrative(kNarrativeAssistant, "draf"), narrative(kNarrativeAssistant, "done", true)},
       {K::Narrative},
       {"done"}},
      {"escape sequences are dropped",
       {narrative(kNarrativeAssistant, "a\x1b[31mb\x1b]0;title\x07")},
       {K::Narrative},
       {"ab"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    Access::apply(f.model(), c.events);
    ASSERT_EQ(f.mainTurns().size(), 1u) << c.name;
    EXPECT_EQ(rowKinds(*f.mainTurns()[0]), c.kinds) << c.name;
    EXPECT_EQ(rowTexts(*f.mainTurns()[0]), c.texts) << c.name;
  }
}

// The first batch leaves the reasoning row open, ended before second 9. The final answer at second
// 9 then ends the reasoning row at exactly that time and replaces the draft "dra" with "done".
TEST(ApplyTranscriptTest, AFinalAnswerClosesTheReasoningTimingFirst) {
  Fixture f;
  Access::apply(f.model(), {narrative(kNarrativeReasoning, "think", false, 1),
                            narrative(kNarrativeAssistant, "dra", false, 2)});
  const auto block = f.mainTurns().at(0);
  const Time answered = turnEventTime(at(9));
  ASSERT_EQ(rowKinds(*block), (std::vector<K>{K::Reasoning, K::Narrative}));
  EXPECT_LT(block->Events()[0].EndedAt, answered);

  Access::apply(f.model(), {narrative(kNarrativeAssistant, "done", true, 9)});
  EXPECT_EQ(block->Events()[0].EndedAt, answered);
  EXPECT_EQ(rowTexts(*block), (std::vector<std::string>{"think", "done"}));
}

// Events carry times 5, 3, 7 and none, in that order; the start becomes the minimum, second 3, and
// the untimed event is ignored.
TEST(ApplyTranscriptTest, TheEarliestEventTimeStartsTheTurn) {
  Fixture f;
  TranscriptEvent late = plan({{"a", "pending"}});
  late.OccurredAt = at(5);
  TranscriptEvent early = tool("c1");
  early.OccurredAt = at(3);
  Access::apply(f.model(), {late, early, narrative(kNarrativeAssistant, "x", false, 7),
                            narrative(kNarrativeAssistant, "untimed")});
  EXPECT_EQ(f.mainTurns().at(0)->StartedAt, turnEventTime(at(3)));
}

// Each case must return no command and add no block. Whitespace-only ids count as missing, and
// anchored sub-agent events with no spawn child are dropped.
TEST(ApplyTranscriptTest, EventsThatCannotBePlacedChangeNothing) {
  TranscriptEvent usage = event(kTranscriptUsage);
  usage.Usage = gateway::core::UsageSnapshot{};
  TranscriptEvent anchoredTool = tool("c1");
  anchoredTool.Scope = kScopeSubagent;
  anchoredTool.AnchorToolCallID = "parent";
  TranscriptEvent anchoredUser = narrative(kNarrativeUser, "hi", true, 0, kScopeSubagent, "sp");
  // The padded anchor is not blank, so the event still takes the anchored path.
  anchoredUser.AnchorToolCallID = " parent ";
  TranscriptEvent subReview = event(kTranscriptApproval, kScopeSubagent, " ");
  subReview.ApprovalText = "⚠ approved";
  const struct {
    std::string name;
    TranscriptEvent ev;
  } cases[] = {
      {"usage", usage},
      {"an unknown kind", event("mystery")},
      {"a main narrative without a scope id",
       narrative(kNarrativeAssistant, "x", false, 0, kScopeMain, "  ")},
      {"a main plan without a scope id", plan({{"a", "pending"}}, kScopeMain, "")},
      {"a participant plan without a session", plan({{"a", "pending"}}, kScopeParticipant, " ")},
      {"a participant status without a session",
       withState(event(kTranscriptParticipant, kScopeParticipant, ""), "running")},
      {"an anchored sub-agent tool", anchoredTool},
      {"an anchored sub-agent user line", anchoredUser},
      {"a sub-agent answer without a spawn id",
       narrative(kNarrativeAssistant, "x", false, 0, kScopeSubagent, " ")},
      {"a sub-agent plan without a spawn id", plan({{"a", "pending"}}, kScopeSubagent, "")},
      {"a sub-agent review without a spawn id", subReview},
  };
  for (const auto& c : cases) {
    Fixture f;
    // apply's command is falsy when nothing changed.
    EXPECT_FALSE(Access::apply(f.model(), {c.ev})) << c.name << ": no command";
    EXPECT_EQ(f.doc().Len(), 0) << c.name << ": no block";
  }
  // An empty batch is a no-op too.
  Fixture f;
  EXPECT_FALSE(Access::apply(f.model(), {})) << "an empty list";
}

// The first batch changes the block and returns a sync command. The second apply comes before any
// tick, since the fixture keeps commands unrun, and it returns none.
TEST(ApplyTranscriptTest, AChangeMarksItsBlockAndAsksForOneSync) {
  Fixture f;
  EXPECT_TRUE(Access::apply(f.model(), {narrative(kNarrativeAssistant, "a"), tool("c1")}))
      << "the viewport sync is asked for";
  EXPECT_FALSE(Access::apply(f.model(), {tool("c1", true)})) << "one sync tick is enough";
}

// The final answer, then a user line: the user line closes the first turn as completed and is
// logged with its escape sequence stripped. The next answer opens a second turn, which is running.
TEST(ApplyTranscriptTest, AUserLineClosesTheMainTurnAndTheNextEventsOpenANewOne) {
  Fixture f;
  Access::apply(f.model(), {narrative(kNarrativeAssistant, "first", true),
                            narrative(kNarrativeUser, "next \x1b[2Jquestion", true),
                            narrative(kNarrativeAssistant, "second")});
  const auto turns = f.mainTurns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0]->Status, "completed");
  EXPECT_EQ(turns[1]->Status, "running");
  EXPECT_EQ(f.transcript(),
            (std::vector<std::string>{"[main_acp_turn]", "> next question", "[main_acp_turn]"}));
}

// Each case starts a run so that one main turn exists, then checks where the status lands. "
// Completed " shows the state normalized to "completed", a participant's status leaves the main
// turn running, and no status event ends the run.
TEST(ApplyTranscriptTest, StatusEventsReachTheirTargetAndLeaveTheRunGoing) {
  TranscriptEvent wait = event(kTranscriptApproval);
  wait.ApprovalTool = "BASH";
  wait.ApprovalCommand = "rm -rf build";
  TranscriptEvent participantWait = wait;
  participantWait.Scope = kScopeParticipant;
  participantWait.ScopeID = "p1";
  const struct {
    std::string name;
    TranscriptEvent ev;
    std::string mainStatus;         // of the turn the line opened
    std::string participantStatus;  // "" for no participant block
    std::string participantID;
  } cases[] = {
      {"a main lifecycle end", withState(event(kTranscriptLifecycle), " Completed "), "completed",
       "", ""},
      {"a main lifecycle failure", withState(event(kTranscriptLifecycle), "failed"), "failed", "",
       ""},
      {"a participant lifecycle",
       withState(event(kTranscriptLifecycle, kScopeParticipant, "p1"), "completed"), "running",
       "completed", "p1"},
      {"a participant event of the main scope",
       withState(event(kTranscriptParticipant, kScopeMain, "s-main"), "prompting"), "running",
       "prompting", "s-main"},
      {"an approval wait without a state", wait, "waiting_approval", "", ""},
      {"a participant's approval wait", participantWait, "running", "waiting_approval", "p1"},
      {"an approval with a state", withState(wait, "running"), "running", "", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    // A typed line opens the run and its main turn, so the event always has a block to update.
    f.startRun("go");
    ASSERT_TRUE(f.model().running()) << c.name;
    EXPECT_TRUE(Access::apply(f.model(), {c.ev})) << c.name;
    const auto mains = f.mainTurns();
    const auto parts = f.participantTurns();
    ASSERT_EQ(mains.size(), 1u) << c.name;
    EXPECT_EQ(mains[0]->Status, c.mainStatus) << c.name;
    if (c.participantStatus.empty()) {
      EXPECT_TRUE(parts.empty()) << c.name;
    } else {
      ASSERT_EQ(parts.size(), 1u) << c.name;
      EXPECT_EQ(parts[0]->Status, c.participantStatus) << c.name;
      EXPECT_EQ(parts[0]->SessionID, c.participantID) << c.name;
    }
    EXPECT_TRUE(f.model().running()) << c.name << ": only the run's end stops it";
  }
}

// A wait with no state adds one approval row with its tool and command. A verdict with review text
// turns the main turn from waiting_approval back to running and appends a review row.
TEST(ApplyTranscriptTest, AnApprovalWaitShowsItsToolAndAVerdictResumesTheMainTurn) {
  TranscriptEvent wait = event(kTranscriptApproval);
  wait.ApprovalTool = "BASH";
  wait.ApprovalCommand = "rm -rf build";
  TranscriptEvent verdict = wait;
  verdict.ToolCallID = "c1";
  verdict.ApprovalStatus = "approved";
  verdict.ApprovalText = "⚠ looks safe";

  Fixture f;
  Access::apply(f.model(), {wait});
  const auto block = f.mainTurns().at(0);
  ASSERT_EQ(rowKinds(*block), std::vector<K>{K::Approval});
  EXPECT_EQ(block->Events()[0].ApprovalTool, "BASH");
  EXPECT_EQ(block->Events()[0].ApprovalCommand, "rm -rf build");

  Access::apply(f.model(), {verdict});
  EXPECT_EQ(block->Status, "running");
  const SubagentEvent& review = block->Events().back();
  EXPECT_EQ(review.Kind, K::Approval);
  EXPECT_EQ(review.ApprovalStatus, "approved");
  EXPECT_EQ(review.ApprovalText, "⚠ looks safe");

  // A participant's review is a row; its status stays its own.
  TranscriptEvent participantVerdict = verdict;
  participantVerdict.Scope = kScopeParticipant;
  participantVerdict.ScopeID = "p1";
  // The participant is set waiting first, so an unchanged status afterwards proves the verdict
  // left it alone.
  Access::participant(f.model(), "p1")->Status = "waiting_approval";
  Access::apply(f.model(), {participantVerdict});
  const auto part = f.participantTurns().at(0);
  EXPECT_EQ(part->Status, "waiting_approval");
  EXPECT_EQ(part->Events().back().ApprovalText, "⚠ looks safe");
}

// Two plans in a row update one plan row in place, which ends with the second plan's entries. A
// tool row between them makes the second plan a new row, at index 2.
TEST(ApplyTranscriptTest, ConsecutivePlansShareOneRowUntilAnotherRowComesBetween) {
  const std::vector<PlanEntry> first = {{"read", "in_progress"}, {"fix", "pending"}};
  const std::vector<PlanEntry> second = {{"read", "completed"}, {"fix", "in_progress"}};
  const std::vector<planEntryState> secondState = {{"read", "completed"}, {"fix", "in_progress"}};
  {
    Fixture f;
    Access::apply(f.model(), {plan(first), plan(second)});
    const auto block = f.mainTurns().at(0);
    ASSERT_EQ(rowKinds(*block), std::vector<K>{K::Plan});
    EXPECT_EQ(block->Events()[0].PlanEntries, secondState);
  }
  {
    Fixture f;
    Access::apply(f.model(), {plan(first), tool("c1"), plan(second)});
    const auto block = f.mainTurns().at(0);
    ASSERT_EQ(rowKinds(*block), (std::vector<K>{K::Plan, K::Tool, K::Plan}));
    EXPECT_EQ(block->Events()[2].PlanEntries, secondState);
  }
}

// Initializing and prompting, in any case and with padding, become running, while waiting_approval
// and running stay. The padded id " p1 " is stored trimmed as the active participant.
TEST(ApplyTranscriptTest, AParticipantPlanStartsItsTurnRunningAndMakesItTheActiveOne) {
  const struct {
    std::string before;
    std::string after;
  } cases[] = {
      {"initializing", "running"}, {"INITIALIZING", "running"},
      {" Prompting ", "running"},  {"waiting_approval", "waiting_approval"},
      {"running", "running"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Access::participant(f.model(), "p1")->Status = c.before;
    Access::apply(f.model(), {plan({{"a", "pending"}}, kScopeParticipant, " p1 ")});
    const auto part = f.participantTurns().at(0);
    EXPECT_EQ(part->Status, c.after) << c.before;
    EXPECT_EQ(rowKinds(*part), std::vector<K>{K::Plan}) << c.before;
    EXPECT_EQ(Access::activeParticipant(f.model()), "p1") << c.before;
  }
  Fixture f;
  // Preset to another id, so a main plan that leaves it unchanged shows in the check below.
  Access::activeParticipant(f.model()) = "other";
  Access::apply(f.model(), {plan({{"a", "pending"}})});
  EXPECT_EQ(Access::activeParticipant(f.model()), "other") << "a main plan leaves it";
  EXPECT_TRUE(f.participantTurns().empty());
}

// Participant narrative fills the p1 block with a reasoning row, then an answer row. The
// main-scope line in the same batch lands only in the main turn.
TEST(ApplyTranscriptTest, AParticipantNarrativeStreamsIntoItsOwnBlock) {
  Fixture f;
  Access::apply(f.model(),
                {narrative(kNarrativeReasoning, "hmm", false, 1, kScopeParticipant, "p1"),
                 narrative(kNarrativeAssistant, "hel", false, 2, kScopeParticipant, "p1"),
                 narrative(kNarrativeAssistant, "main", false, 2)});
  const auto parts = f.participantTurns();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(rowKinds(*parts[0]), (std::vector<K>{K::Reasoning, K::Narrative}));
  EXPECT_EQ(rowTexts(*parts[0]), (std::vector<std::string>{"hmm", "hel"}));
  ASSERT_EQ(f.mainTurns().size(), 1u);
  EXPECT_EQ(rowTexts(*f.mainTurns()[0]), std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
