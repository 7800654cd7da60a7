// Submitted lines: echo, history, the held follow-up, side questions and the
// end of the run that a held line waits for.

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text/text.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/run_test_fixture.h"

namespace nuvrel::tui::tuiapp::runtest {
namespace {

using base::term::KeyMsg;
using modeltest::key;

// Counts exact matches only, so a test can show that a line appears once and not merely somewhere.
int countOf(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// ---------------------------------------------------------------------------
// Submission

TEST(SubmitLineTest, WhatASentLineShowsRecordsAndSends) {
  // Each case sets the command list because it decides two things: whether /btw goes to the
  // overlay, and whether a built-in counts as a control line. A control line is kept out of the
  // history and plans no divider. For example, "/status" with only {"help"} is not an offered
  // command, so it is recorded and plans a divider. An empty list offers every built-in but never
  // /btw.
  const struct {
    std::string name;
    std::vector<std::string> commands;
    std::string line;
    std::vector<std::string> transcript;
    std::vector<std::string> history;
    std::string mode;  // of the submission sent
    bool divider;      // planned for the end of the run
  } cases[] = {
      {"a message",
       runConfig().Commands,
       "  hello   there ",
       {"> hello   there"},
       {"hello   there"},
       "",
       true},
      {"a built-in command", runConfig().Commands, "/status", {"> /status"}, {}, "", false},
      {"a side question", runConfig().Commands, "/btw why is it red?", {}, {}, "overlay", false},
      {"/btw without the command", {"help"}, "/btw why?", {"> /btw why?"}, {"/btw why?"}, "", true},
      {"/status not offered", {"help"}, "/status", {"> /status"}, {"/status"}, "", true},
      {"an empty list offers every built-in", {}, "/help", {"> /help"}, {}, "", false},
      {"an empty list offers no side question", {}, "/btw x", {"> /btw x"}, {"/btw x"}, "", true},
      {"a key on a /connect line",
       {"help"},
       "/connect p m http://h 60 sk-x",
       {"> /connect p m http://h 60 ••••"},
       {},
       "",
       true},
  };
  // A fresh Fixture per case, so no history or run state carries from one row to the next.
  for (const auto& c : cases) {
    Config cfg = runConfig();
    cfg.Commands = c.commands;
    Fixture f(cfg);
    f.enter(c.line);
    ASSERT_TRUE(f.backend->waitCalls(1)) << c.name;
    const driver::Submission sub = f.backend->calls()[0];
    // Only the ends are trimmed: "  hello   there " is sent and echoed with its inner spaces
    // intact.
    EXPECT_EQ(sub.Text, base::TrimSpace(c.line)) << c.name << ": the typed line is sent";
    EXPECT_EQ(sub.Mode, c.mode) << c.name;
    // The side question echoes nothing: an overlay line skips the transcript commit.
    EXPECT_EQ(f.transcript(), c.transcript) << c.name;
    EXPECT_EQ(f.model->history(), c.history) << c.name;
    EXPECT_EQ(f.model->textarea().Value(), "") << c.name;
    // Even the side question takes the running state here, since nothing ran before it and the
    // line owns its run.
    EXPECT_TRUE(f.model->running()) << c.name;
    EXPECT_EQ(ModelTestAccess::showDivider(*f.model), c.divider) << c.name;
  }
}

// The sent text holds no token text. Each image travels as a name plus a rune offset into that
// text, with a.png at 4, just after "see ". The echo spells the tokens out in full.
TEST(SubmitLineTest, ImageTokensShowInTheEchoAndTravelAsOffsets) {
  Fixture f;
  f.type("see ");
  ModelTestAccess::insertAttachments(*f.model, {"a.png"});
  f.type("and ");
  ModelTestAccess::insertAttachments(*f.model, {"b.png"});
  f.harness.Send(key(base::term::kKeyEnter));
  f.launch();
  ASSERT_TRUE(f.backend->waitCalls(1));
  const driver::Submission sub = f.backend->calls()[0];
  EXPECT_EQ(sub.Text, "see and");
  ASSERT_EQ(sub.Attachments.size(), 2u);
  EXPECT_EQ(sub.Attachments[0].Name, "a.png");
  EXPECT_EQ(sub.Attachments[0].Offset, 4);
  EXPECT_EQ(sub.Attachments[1].Name, "b.png");
  EXPECT_EQ(sub.Attachments[1].Offset, 7);
  EXPECT_EQ(f.transcript(), std::vector<std::string>{"> see [image: a.png] and [image: b.png]"});
}

// A held line enters the history at once but reaches the transcript only when it is sent.
TEST(SubmitLineTest, LinesSentWhileRunningAreHeldNotSent) {
  Fixture f;
  f.enter("A");
  ASSERT_TRUE(f.backend->waitCalls(1));
  f.enter("B");
  EXPECT_EQ(f.backend->sent(), std::vector<std::string>{"A"}) << "never sent into the run";
  ASSERT_TRUE(f.model->pendingFollowUpLine().has_value());
  EXPECT_EQ(f.model->pendingFollowUpLine()->displayLine, "B");
  EXPECT_EQ(f.transcript(), std::vector<std::string>{"> A"}) << "shown when it is sent";

  // A second line waits after the first; none replaces another.
  f.enter("C");
  ASSERT_EQ(f.model->pendingFollowUps().size(), 2u);
  EXPECT_EQ(f.model->pendingFollowUps()[0].execLine, "B");
  EXPECT_EQ(f.model->pendingFollowUps()[1].execLine, "C");
  EXPECT_EQ(f.model->hint(), "follow-up will be sent when the current run ends");
  EXPECT_EQ(f.model->history(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(f.backend->sent(), std::vector<std::string>{"A"});
}

// Masking depends on whether the line is a /connect line, not on the command list, so both lists
// give the same result. The backend still receives the key, and the history never records the
// line.
TEST(SubmitLineTest, ATypedConnectLineShowsNoKeyWhateverTheCommandList) {
  for (const std::vector<std::string>& commands :
       {std::vector<std::string>{"connect"}, std::vector<std::string>{"help"}}) {
    Config cfg = runConfig();
    cfg.Commands = commands;
    Fixture f(cfg);
    f.enter("/connect p m http://h 60 sk-x");
    ASSERT_TRUE(f.backend->waitCalls(1));
    EXPECT_EQ(f.backend->calls()[0].Text, "/connect p m http://h 60 sk-x");
    for (const std::string& line : f.transcript()) {
      EXPECT_EQ(line.find("sk-x"), std::string::npos) << line;
    }
    EXPECT_TRUE(f.model->history().empty());
  }
}

// Tracing the five sends: the second "look"+a.png repeats text and attachments, so it is dropped.
// "look"+b.png is kept. "/help" is a control line and is skipped. The bare "look" is kept because
// its attachments differ. That leaves three entries, with b.png at offset 4, right after "look".
TEST(SubmitLineTest, TheHistorySkipsRepeatsAndBuiltInsButKeepsOtherAttachments) {
  Fixture f;
  const struct {
    std::string line;
    std::vector<std::string> images;
  } sent[] = {
      {"look", {"a.png"}}, {"look", {"a.png"}}, {"look", {"b.png"}}, {"/help", {}}, {"look", {}},
  };
  for (const auto& s : sent) {
    f.type(s.line);
    if (!s.images.empty()) ModelTestAccess::insertAttachments(*f.model, s.images);
    modeltest::pressEnterToSend(f.harness, *f.model, s.line);
    f.launch();
    f.finish(s.line);
  }
  EXPECT_EQ(f.model->history(), (std::vector<std::string>{"look", "look", "look"}));
  ASSERT_EQ(f.model->historyAttachments().size(), 3u);
  EXPECT_EQ(f.model->historyAttachments()[1], (std::vector<inputAttachment>{{"b.png", 4}}));
  EXPECT_TRUE(f.model->historyAttachments()[2].empty());
}

// ---------------------------------------------------------------------------
// Follow-ups

TEST(FollowUpTest, AfterANormalEndTheHeldLineRunsWithItsEcho) {
  // The divider carries the run's duration, 1500 ms here. The draft typed while B was held stays
  // in the composer when B is sent.
  Fixture f;
  f.enter("A");
  f.enter("B");
  f.type("newer draft");
  f.harness.Advance(std::chrono::milliseconds(1500));
  f.finish("A");
  EXPECT_EQ(f.transcript(), (std::vector<std::string>{"> A", "--1.5s", "> B"}));
  ASSERT_TRUE(f.backend->waitCalls(2));
  EXPECT_EQ(f.backend->sent(), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(f.model->running()) << "B's run holds the running state";
  EXPECT_FALSE(f.model->pendingFollowUpLine().has_value());
  EXPECT_EQ(f.model->textarea().Value(), "newer draft");

  f.finish("B");
  EXPECT_FALSE(f.model->running());
  // The clock did not move during B's run, so its divider reads zero seconds.
  EXPECT_EQ(f.transcript().back(), "--0s");
}

// Only one held line is sent per finished run; the rest wait for the run that line starts.
TEST(FollowUpTest, HeldLinesRunOneAfterAnotherInTheOrderTyped) {
  Fixture f;
  f.enter("A");
  f.enter("B");
  f.enter("C");
  f.finish("A");
  ASSERT_TRUE(f.backend->waitCalls(2));
  EXPECT_EQ(f.backend->sent(), (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(f.model->pendingFollowUps().size(), 1u) << "C waits for B's run";
  EXPECT_EQ(f.model->pendingFollowUps()[0].execLine, "C");

  f.finish("B");
  ASSERT_TRUE(f.backend->waitCalls(3));
  EXPECT_EQ(f.backend->sent(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(f.model->pendingFollowUps().empty());
  f.finish("C");
  EXPECT_FALSE(f.model->running());
  EXPECT_EQ(countOf(f.transcript(), "> B"), 1);
  EXPECT_EQ(countOf(f.transcript(), "> C"), 1);
}

// A cancellation shows no error line, while another gateway error shows one. In both cases the
// held line returns to the composer and the run ends.
TEST(FollowUpTest, AGatewayErrorGivesTheHeldLineBackAndTheLateResultChangesNothing) {
  const struct {
    std::string name;
    std::string error;
    bool errorLine;
  } cases[] = {
      {"interrupted", "context canceled", false},
      {"failed", "provider: overloaded", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.enter("A");
    f.enter("B");
    gateway::core::EventEnvelope failed;
    failed.Err = gateway::core::Error{};
    failed.Err->Message = c.error;
    f.harness.Send(failed);
    EXPECT_FALSE(f.model->running()) << c.name;
    EXPECT_EQ(f.model->textarea().Value(), "B") << c.name;
    EXPECT_EQ(f.model->hint(),
              "follow-up not sent: the run did not finish; it is back in the composer")
        << c.name;
    EXPECT_EQ(countOf(f.transcript(), "error: " + c.error), c.errorLine ? 1 : 0) << c.name;
    const std::vector<std::string> before = f.transcript();

    // A picker opened meanwhile, then A's own result arrives.
    f.harness.Send(modeltest::ctrl('c'));
    f.type("/he");
    ASSERT_EQ(ModelTestAccess::slashRows(*f.model), std::vector<std::string>{"/help"}) << c.name;
    // A's result comes after its run already ended. It must leave the transcript, the open picker
    // and the draft alone, and must not send B.
    f.finish("A", TaskResultMsg{.Err = base::Error::New("submit: " + c.error)});
    EXPECT_EQ(f.transcript(), before) << c.name << ": no second divider, no error line";
    EXPECT_EQ(ModelTestAccess::slashRows(*f.model), std::vector<std::string>{"/help"}) << c.name;
    EXPECT_EQ(f.model->textarea().Value(), "/he") << c.name;
    EXPECT_EQ(f.backend->sent(), std::vector<std::string>{"A"}) << c.name << ": B never sent";
  }
}

// Whether the run was interrupted, failed, or cancelled by Esc and then ended quietly, every held
// line comes back and nothing further is sent.
TEST(FollowUpTest, AnInterruptedOrFailedResultGivesTheHeldLinesBack) {
  const struct {
    std::string name;
    TaskResultMsg result;
    bool esc;
  } cases[] = {
      {"interrupted", {.Interrupted = true}, false},
      {"failed", {.Err = base::Error::New("provider: boom")}, false},
      {"esc, then a quiet end", {}, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.enter("A");
    f.enter("B");
    f.enter("C");
    f.type("draft");
    if (c.esc) f.harness.Send(key(base::term::kKeyEsc));
    // Each held line goes ahead of the newer draft, separated by newlines.
    f.finish("A", c.result);
    // Every held line, oldest first, then what was typed since.
    EXPECT_EQ(f.model->textarea().Value(), "B\nC\ndraft") << c.name;
    EXPECT_TRUE(f.model->pendingFollowUps().empty()) << c.name;
    EXPECT_FALSE(f.model->running()) << c.name;
    EXPECT_EQ(f.backend->sent(), std::vector<std::string>{"A"}) << c.name;
  }
}

// A quitting result neither sends the held line nor puts it back in the composer.
TEST(FollowUpTest, AQuittingResultDropsTheHeldLine) {
  Fixture f;
  f.enter("A");
  f.enter("B");
  f.finish("A", TaskResultMsg{.ExitNow = true});
  EXPECT_TRUE(ModelTestAccess::quit(*f.model));
  EXPECT_EQ(f.backend->sent(), std::vector<std::string>{"A"});
  EXPECT_EQ(f.model->textarea().Value(), "");
}

// The side question runs next to A without owning the run. Its conflict error is shown, but it
// does not end A's run or touch the held B.
TEST(FollowUpTest, ASideQuestionsConflictLeavesTheRunAndTheHeldLine) {
  Fixture f;
  f.enter("A");
  f.enter("B");
  ASSERT_TRUE(f.backend->waitCalls(1));
  f.enter("/btw what now?");
  ASSERT_TRUE(f.backend->waitCalls(2));
  EXPECT_EQ(f.backend->calls()[1].Mode, "overlay");
  ASSERT_TRUE(ModelTestAccess::btw(*f.model).has_value());
  EXPECT_EQ(ModelTestAccess::btw(*f.model)->Question, "what now?");
  EXPECT_EQ(f.model->pendingFollowUpLine()->execLine, "B") << "a side question is not held";

  f.finish(
      "/btw what now?",
      TaskResultMsg{.Err = base::Error::New("submit: gateway: session already has an active run")});
  EXPECT_TRUE(f.model->running());
  EXPECT_EQ(f.transcript(),
            (std::vector<std::string>{
                "> A", "error: submit: gateway: session already has an active run"}));
  EXPECT_EQ(f.model->pendingFollowUpLine()->execLine, "B");

  // Three calls in all: A, the side question, then B after A ends.
  f.finish("A");
  ASSERT_TRUE(f.backend->waitCalls(3));
  EXPECT_EQ(f.backend->sent().back(), "B");
}

// ---------------------------------------------------------------------------
// The echo

TEST(UserEchoTest, TheSameLineTwiceShowsTwiceAndTheBackEndsEchoOnce) {
  // A typed line is always echoed, even when it repeats. The backend's own echo of the line just
  // shown is dropped once blank runs are collapsed, so "  continue " counts as "continue". A line
  // that differs is echoed with its escape sequences stripped.
  Fixture f;
  f.enter("continue");
  f.harness.Send(UserMessageMsg{"  continue "});
  f.finish("continue");
  f.enter("continue");
  f.harness.Send(UserMessageMsg{"continue"});
  EXPECT_EQ(countOf(f.transcript(), "> continue"), 2);
  f.harness.Send(UserMessageMsg{"something \x1b[31melse"});
  EXPECT_EQ(f.transcript().back(), "> something else") << "cleaned for display";
}

// Text matching no held line leaves the queue alone. An echo of "C" removes only C, so B still
// waits, and "C" is shown.
TEST(UserEchoTest, TheBackEndsEchoSettlesOnlyTheHeldLineItself) {
  Fixture f;
  f.enter("A");
  f.enter("B");
  f.enter("C");
  f.harness.Send(UserMessageMsg{"from elsewhere"});
  EXPECT_EQ(f.model->pendingFollowUps().size(), 2u);
  f.harness.Send(UserMessageMsg{"C"});
  ASSERT_EQ(f.model->pendingFollowUps().size(), 1u);
  EXPECT_EQ(f.model->pendingFollowUps()[0].execLine, "B");
  EXPECT_EQ(f.transcript().back(), "> C");
}

// ---------------------------------------------------------------------------
// The side-question overlay

TEST(SideQuestionTest, TheOverlayTakesEveryKeyAndPagesByHeight) {
  // Forty lines overflow every height in the table. PgDown moves by the page for that height, Up
  // by one line, and PgUp goes back to the top.
  const struct {
    int height;
    int page;
  } cases[] = {{18, 4}, {24, 6}, {30, 8}, {40, 10}};
  for (const auto& c : cases) {
    Fixture f(runConfig(), c.height);
    f.enter("/btw q");
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += "x\n";
    f.harness.Send(BTWErrorMsg{lines});
    ASSERT_TRUE(ModelTestAccess::btw(*f.model).has_value());
    EXPECT_FALSE(ModelTestAccess::btw(*f.model)->Loading);
    f.harness.Send(key(base::term::kKeyPgDown));
    EXPECT_EQ(ModelTestAccess::btw(*f.model)->Scroll, c.page) << c.height;
    f.harness.Send(key(base::term::kKeyUp));
    EXPECT_EQ(ModelTestAccess::btw(*f.model)->Scroll, c.page - 1) << c.height;
    f.harness.Send(key(base::term::kKeyPgUp));
    EXPECT_EQ(ModelTestAccess::btw(*f.model)->Scroll, 0) << c.height;
  }

  Fixture f;
  f.enter("/btw q");
  // While the overlay is open, Ctrl+C neither quits nor arms, and typed keys never reach the
  // composer.
  for (const KeyMsg& k : {modeltest::ctrl('c'), modeltest::typed('a')}) f.harness.Send(k);
  EXPECT_FALSE(ModelTestAccess::quit(*f.model));
  EXPECT_EQ(f.model->textarea().Value(), "") << "swallowed, ctrl+c included";
  // Esc closes the overlay and marks it dismissed, after which keys reach the composer again.
  f.harness.Send(key(base::term::kKeyEsc));
  EXPECT_FALSE(ModelTestAccess::btw(*f.model).has_value());
  EXPECT_TRUE(ModelTestAccess::btwDismissed(*f.model));
  f.harness.Send(modeltest::typed('a'));
  EXPECT_EQ(f.model->textarea().Value(), "a");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp::runtest
