// The turn blocks of the stream: the main turn's block until the run ends,
// a participant's streamed text and statuses, the close of open turns, and
// the reset of the conversation view.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

using modeltest::baseConfig;
using modeltest::Fixture;
using modeltest::withoutCard;
using A = ModelTestAccess;

// Concatenates, in event order, the text of every event of the given kind. Several chunks compare
// as one string, and no match gives "".
std::string textOf(const acpTurnBlockBase& block, SubagentEventKind kind) {
  std::string out;
  for (const SubagentEvent& ev : block.Events()) {
    if (ev.Kind == kind) out += ev.Text;
  }
  return out;
}

// A fixed time 50 years of 365 days after the zero Time, so an EndedAt taken from it can be told
// apart from the unset Time{}.
const Time kAt = Time{} + std::chrono::hours(24 * 365 * 50);

// One main turn block serves each call until the turn is finalised or the block leaves the
// document. After either, the next call builds a new block.
TEST(MainTurnTest, OneBlockServesTheTurnUntilItIsFinalised) {
  Fixture f(withoutCard());
  // A session id that trims to nothing yields no block and adds nothing to the document.
  EXPECT_EQ(A::ensureMainACPTurnBlock(*f.model, "  "), nullptr);
  // The session id is trimmed, so " s1 " is stored as "s1".
  const auto first = A::ensureMainACPTurnBlock(*f.model, " s1 ");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->SessionID, "s1");
  EXPECT_EQ(first->Status, "running");
  // While the turn is open, the session argument is ignored and the open block is returned.
  EXPECT_EQ(A::ensureMainACPTurnBlock(*f.model, "another"), first) << "whatever the session";
  EXPECT_EQ(f.model->doc().Len(), 1);

  // Finalising without an interruption or an error marks the turn completed and stamps its end
  // time, so the next call starts a new block.
  A::finalizeActiveMainACPTurn(*f.model, false);
  EXPECT_EQ(first->Status, "completed");
  EXPECT_NE(first->EndedAt, Time{});
  const auto second = A::ensureMainACPTurnBlock(*f.model, "s1");
  EXPECT_NE(second, first);

  // Once the open block is gone from the document, the next call builds a third block. The length
  // of 2 counts the first and third blocks.
  f.model->doc().Remove(second->BlockID());
  const auto third = A::ensureMainACPTurnBlock(*f.model, "s1");
  EXPECT_NE(third, second) << "a removed block gives way to a fresh one";
  EXPECT_EQ(f.model->doc().Len(), 2);
}

// Each case sets the block to completed first, so the case shows what finalising writes over it.
// An error turns completed into failed, and an interruption beats an error.
TEST(MainTurnTest, TheRunsEndDecidesTheStatus) {
  const struct {
    std::string name;
    bool interrupted;
    std::optional<base::Error> err;
    std::string want;
  } cases[] = {
      {"completed", false, std::nullopt, "completed"},
      {"an error fails even a completed turn", false, base::Error::New("boom"), "failed"},
      {"an interruption wins over an error", true, base::Error::New("boom"), "interrupted"},
  };
  for (const auto& c : cases) {
    Fixture f(withoutCard());
    const auto block = A::ensureMainACPTurnBlock(*f.model, "s1");
    // Forces the status to completed before finalising.
    block->SetStatus("completed", "", "", Time{});
    A::finalizeActiveMainACPTurn(*f.model, c.interrupted, c.err);
    EXPECT_EQ(block->Status, c.want) << c.name;
  }
}

// Chunks for one participant session land in one block, split by kind. Escape sequences are
// stripped. A final chunk closes the turn, and a later chunk reopens it.
TEST(ParticipantTurnTest, ChunksStreamIntoTheSessionsBlock) {
  Fixture f(withoutCard());
  // A chunk that is only an escape sequence cleans to empty text. The call then returns false and
  // builds no block.
  EXPECT_FALSE(A::handleParticipantTurnStream(*f.model, "p1", "answer", "codex", "\x1b[2J", false))
      << "nothing left after cleaning";
  EXPECT_EQ(f.model->doc().Len(), 0);

  // " p1 " is trimmed to join "p1". "thinking" is stored as a Reasoning event.
  A::handleParticipantTurnStream(*f.model, " p1 ", "thinking", "codex", "plan it", false);
  // The colour sequence is removed inside the chunk, so the narrative reads "Hello". The blank
  // actor leaves "codex" in place.
  A::handleParticipantTurnStream(*f.model, "p1", "answer", "", "Hel\x1b[31mlo", false);
  // With a blank actor, this returns the block already built rather than a second one, as the
  // length check shows.
  const auto block = A::ensureParticipantTurnBlock(*f.model, "p1", "");
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(f.model->doc().Len(), 1);
  EXPECT_EQ(block->Actor, "codex") << "a blank actor keeps the name";
  EXPECT_EQ(textOf(*block, SubagentEventKind::Reasoning), "plan it");
  EXPECT_EQ(textOf(*block, SubagentEventKind::Narrative), "Hello");
  // A non-final chunk makes its session the active participant.
  EXPECT_EQ(A::activeParticipant(*f.model), "p1");

  // The end time checked below equals kAt, the second of these two times.
  const Time times[] = {Time{}, kAt};
  // A final answer with empty text still completes the turn, takes the new non-blank actor, clears
  // the active participant and adds no narrative.
  A::handleParticipantTurnStream(*f.model, "p1", "answer", "codex (gpt-5)", "", true, times);
  EXPECT_EQ(block->Actor, "codex (gpt-5)");
  EXPECT_EQ(block->Status, "completed") << "a final answer, even empty, completes the turn";
  EXPECT_EQ(block->EndedAt, kAt);
  EXPECT_EQ(A::activeParticipant(*f.model), "");
  EXPECT_EQ(textOf(*block, SubagentEventKind::Narrative), "Hello");

  // A later non-final chunk clears EndedAt but leaves the completed status as it was.
  A::handleParticipantTurnStream(*f.model, "p1", "answer", "", "again", false);
  EXPECT_EQ(block->EndedAt, Time{}) << "new text reopens the turn";
  EXPECT_EQ(block->Status, "completed") << "but keeps its final word";
}

// Each case sets a status and then sends one chunk. "prompting", "Prompting" and "initializing"
// become running. waiting_approval holds through non-final chunks but becomes running on a final
// one. Any other word, such as paused, is kept.
TEST(ParticipantTurnTest, ChunksPromoteTheStatus) {
  const struct {
    std::string name;
    std::string status;
    std::string kind;
    bool final;
    std::string want;
  } cases[] = {
      {"prompting, answer", "prompting", "answer", false, "running"},
      {"prompting, reasoning", "Prompting", "reasoning", false, "running"},
      {"initializing", "initializing", "thinking", false, "running"},
      {"waiting for approval, streaming", "waiting_approval", "answer", false, "waiting_approval"},
      {"waiting for approval, streaming reasoning", "waiting_approval", "reasoning", false,
       "waiting_approval"},
      {"waiting for approval, final reasoning", "waiting_approval", "reasoning", true, "running"},
      {"another word stays", "paused", "answer", false, "paused"},
  };
  for (const auto& c : cases) {
    Fixture f(withoutCard());
    A::handleParticipantStatusMsg(*f.model, {.SessionID = "p1", .State = c.status});
    A::handleParticipantTurnStream(*f.model, "p1", c.kind, "", "text", c.final);
    EXPECT_EQ(A::ensureParticipantTurnBlock(*f.model, "p1", "")->Status, c.want) << c.name;
  }
}

// A status message is trimmed, stripped of escapes and lowercased. It builds the block and an
// approval event, but never makes the session the active participant.
TEST(ParticipantTurnTest, AStatusIsCleanedAndLeavesTheTurnInProgressAlone) {
  Fixture f(withoutCard());
  // A blank session id returns false and builds no block.
  EXPECT_FALSE(A::handleParticipantStatusMsg(*f.model, {.SessionID = " ", .State = "running"}));
  EXPECT_EQ(f.model->doc().Len(), 0);

  // The trailing reset sequence and the leading space fall away, and the state compares as
  // "waiting_approval".
  A::handleParticipantStatusMsg(*f.model, {.SessionID = "p1",
                                           .State = " Waiting_Approval\x1b[0m",
                                           .ApprovalTool = "\x1b[31mBASH",
                                           .ApprovalCommand = "rm\x1b]0;x\x07 -rf\x07 /tmp/x"});
  const auto block = A::ensureParticipantTurnBlock(*f.model, "p1", "");
  EXPECT_EQ(block->Status, "waiting_approval");
  ASSERT_FALSE(block->Events().empty());
  EXPECT_EQ(block->Events().back().ApprovalTool, "BASH");
  // The command keeps every byte, but its control characters show as visible symbols: ESC becomes
  // ␛ and BEL becomes ␇. The tool name, by contrast, loses its colour sequence.
  EXPECT_EQ(block->Events().back().ApprovalCommand, "rm␛]0;x␇ -rf␇ /tmp/x")
      << "what is approved keeps its bytes, its controls marked";
  EXPECT_EQ(A::activeParticipant(*f.model), "");
}

// Ending the run with an error fails a turn still open after streaming. A turn already given a
// final status by a status message keeps that status. Either way the active participant is
// cleared.
TEST(ParticipantTurnTest, TheRunsEndClosesOnlyAnOpenTurn) {
  const struct {
    std::string name;
    std::string statusBefore;  // empty: none sent
    std::string want;
  } cases[] = {
      {"an open turn fails", "", "failed"},
      {"a turn in a final status keeps it", "completed", "completed"},
  };
  for (const auto& c : cases) {
    Fixture f(withoutCard());
    A::handleParticipantTurnStream(*f.model, "p1", "answer", "codex", "working", false);
    if (!c.statusBefore.empty()) {
      A::handleParticipantStatusMsg(*f.model, {.SessionID = "p1", .State = c.statusBefore});
    }
    A::finalizeActiveParticipantTurn(*f.model, false, base::Error::New("boom"));
    EXPECT_EQ(A::ensureParticipantTurnBlock(*f.model, "p1", "")->Status, c.want) << c.name;
    EXPECT_EQ(A::activeParticipant(*f.model), "") << c.name;
  }
}

// Only transcript lines are gathered, so the participant block itself does not appear. After the
// participant's output, the next log line takes the assistant style. A blank plain line is then
// placed before the user line that starts with "> ".
TEST(ParticipantTurnTest, ItsOutputCountsAsTheLastLine) {
  Fixture f(withoutCard());
  A::handleLogChunk(*f.model, "result: ok\n");
  A::handleParticipantTurnStream(*f.model, "p1", "answer", "codex", "hello", false);
  A::handleLogChunk(*f.model, "said next\n> hi\n");
  std::vector<std::pair<std::string, tuikit::LineStyle>> lines;
  for (const BlockPtr& b : f.model->doc().Blocks()) {
    if (const auto* line = dynamic_cast<const TranscriptBlock*>(b.get())) {
      lines.emplace_back(line->Raw, line->Style);
    }
  }
  const std::vector<std::pair<std::string, tuikit::LineStyle>> want = {
      {"result: ok", tuikit::LineStylePlain},
      {"said next", tuikit::LineStyleAssistant},
      {"", tuikit::LineStylePlain},
      {"> hi", tuikit::LineStyleUser},
  };
  EXPECT_EQ(lines, want);
}

// The default fixture knows the window size, so the reset can draw the welcome card at once.
TEST(ResetTest, LeavesOnlyTheWelcomeCardAndForgetsTheConversation) {
  Fixture f;  // 80x24: the window size is known
  // The text after the last newline leaves a partial stream line for the reset to clear.
  A::handleLogChunk(*f.model, "* answer\nwarn: rate limit reached\n▸ BASH ls\nhalf");
  const auto mainBlock = A::ensureMainACPTurnBlock(*f.model, "s1");
  const auto participant = A::ensureParticipantTurnBlock(*f.model, "p1", "codex");
  A::handleParticipantTurnStream(*f.model, "p1", "answer", "", "text", false);

  // A selection that is following gives the reset something to undo.
  A::setSelection(*f.model, {.start = {0, 0}, .end = {1, 4}, .follow = 1});

  A::resetConversationView(*f.model);
  EXPECT_EQ(A::selection(*f.model).start.line, -1);
  EXPECT_EQ(A::selection(*f.model).follow, 0) << "back at the tail";
  ASSERT_EQ(f.model->doc().Len(), 1);
  EXPECT_EQ(f.model->doc().Last()->Kind(), kBlockWelcome);
  EXPECT_FALSE(f.model->welcomeCardPending());
  EXPECT_EQ(f.model->streamLine(), "");
  EXPECT_TRUE(A::callAnchors(*f.model).pendingToolAnchors().empty());
  EXPECT_EQ(A::activeParticipant(*f.model), "");
  // The reset forgets both turn blocks, so each ensure call builds a new block.
  EXPECT_NE(A::ensureMainACPTurnBlock(*f.model, "s1"), mainBlock);
  EXPECT_NE(A::ensureParticipantTurnBlock(*f.model, "p1", ""), participant);
}

// Clearing always ends a drag, unsets both points and returns to the tail. Only when a drag, a
// start or an end existed does it bump the version to 1 and drop the view key.
TEST(SelectionTest, ClearingRedrawsTheViewOnlyWhenThereWasASelection) {
  const struct {
    std::string name;
    A::selectionState before;
    std::uint64_t version;
    std::string viewKey;
  } cases[] = {
      {"a drag in progress", {.selecting = true, .follow = 2, .viewKey = "k"}, 1, ""},
      {"a finished selection", {.start = {3, 1}, .end = {4, 2}, .viewKey = "k"}, 1, ""},
      {"only an end", {.end = {0, 0}, .viewKey = "k"}, 1, ""},
      {"nothing selected", {.viewKey = "k"}, 0, "k"},
  };
  for (const auto& c : cases) {
    Fixture f(withoutCard());
    A::setSelection(*f.model, c.before);
    A::clearSelection(*f.model);
    const A::selectionState got = A::selection(*f.model);
    EXPECT_FALSE(got.selecting) << c.name;
    EXPECT_EQ(got.start.line, -1) << c.name;
    EXPECT_EQ(got.end.col, -1) << c.name;
    EXPECT_EQ(got.follow, 0) << c.name << ": at the tail, selecting no more";
    EXPECT_EQ(got.version, c.version) << c.name;
    EXPECT_EQ(got.viewKey, c.viewKey) << c.name;
  }
}

// ClearHistoryMsg drops both hints: the one cleared by new output and the one that would otherwise
// last an hour.
TEST(ResetTest, ClearingTheHistoryDropsEveryHint) {
  Fixture f;
  f.harness.Send(SetHintMsg{.Hint = "would stay", .ClearAfter = std::chrono::hours(1)});
  f.harness.Send(SetHintMsg{
      .Hint = "goes with new output", .ClearAfter = std::chrono::hours(1), .ClearOnMessage = true});
  f.harness.Send(ClearHistoryMsg{});
  EXPECT_EQ(f.model->hint(), "");
  EXPECT_TRUE(f.model->hintEntries().empty());
}

// A model built without the fixture has had no window size yet. The reset therefore leaves the
// document empty and marks the card as pending.
TEST(ResetTest, BeforeTheFirstWindowSizeTheCardWaits) {
  auto model = NewModel(baseConfig(), modeltest::testOptions({{"NUVREL_THEME", "dark"}}));
  // Commits a line so the reset has something to drop.
  A::commitLine(*model, "line");
  A::resetConversationView(*model);
  EXPECT_EQ(model->doc().Len(), 0);
  EXPECT_TRUE(model->welcomeCardPending());
}

// The kind is trimmed and matched without case: "reasoning" and "thinking" give reasoning.
// Anything else, including "" and "narrative", gives answer.
TEST(StreamKindTest, ReasoningOrAnswer) {
  const std::pair<std::string, std::string> cases[] = {
      {"reasoning", "reasoning"}, {" Thinking ", "reasoning"}, {"answer", "answer"}, {"", "answer"},
      {"narrative", "answer"},
  };
  for (const auto& [kind, want] : cases) EXPECT_EQ(normalizeStreamKind(kind), want) << kind;
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
