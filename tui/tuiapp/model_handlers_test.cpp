// The shell's own messages and the end of a run.

#include <gtest/gtest.h>

#include <functional>

#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/model_test_access.h"
#include "tui/tuiapp/run_test_fixture.h"

namespace nuvrel::tui::tuiapp::runtest {
namespace {

using std::chrono::milliseconds;
namespace core = gateway::core;

// Builds an assistant narrative event for session "s1". The cases send it during a run to put part
// of an answer into the transcript.
core::EventEnvelope answerDelta(const std::string& text) {
  core::EventEnvelope env;
  env.Event.Kind = core::kEventAssistantMessage;
  env.Event.SessionRef.SessionID = "s1";
  env.Event.Narrative = core::NarrativePayload{};
  env.Event.Narrative->Role = core::kRoleAssistant;
  env.Event.Narrative->Text = text;
  return env;
}

// ---------------------------------------------------------------------------
// The end of a run

TEST(TaskResultTest, HowARunEnds) {
  // For cases where nothing happens between starting and ending the run.
  const std::function<void(Fixture&)> none = [](Fixture&) {};
  // Each case has what happens during the run, the result that ends it, the expected transcript
  // lines and whether the model quits.
  const struct {
    std::string name;
    std::function<void(Fixture&)> during;  // while "go" runs
    TaskResultMsg result;
    std::vector<std::string> transcript;
    bool quits;
  } cases[] = {
      {"a normal end keeps the answer and labels the divider",
       [](Fixture& f) {
         f.harness.Send(answerDelta("partial answer"));
         f.harness.Advance(milliseconds(1500));
       },
       {},
       {"> go", "partial answer", "--1.5s"},
       false},
      {"interrupted with an error: no error line, the unfinished log line goes, the answer "
       "stays in its turn",
       [](Fixture& f) {
         f.harness.Send(answerDelta("partial answer"));
         f.harness.Send(LogChunkMsg{"unfinished"});
       },
       {.Err = base::Error::New("x"), .Interrupted = true},
       {"> go", "partial answer", "--0s"},
       false},
      {"a quiet input error",
       none,
       {.Err = base::Error::New("prompt_eof")},
       {"> go", "--0s"},
       false},
      {"the error line keeps the spaces the quiet test trims",
       none,
       {.Err = base::Error::New("  boom  ")},
       {"> go", "error:   boom  ", "--0s"},
       false},
      {"the error line is cleaned",
       none,
       {.Err = base::Error::New("bad \x1b]0;title\x07news")},
       {"> go", "error: bad news", "--0s"},
       false},
      {"no divider when asked for none", none, {.SuppressTurnDivider = true}, {"> go"}, false},
      {"no divider after a blank log line",
       [](Fixture& f) {
         f.harness.Send(LogChunkMsg{"\n"});
         // A blank last block stops the divider.
         f.harness.Send(base::term::WindowSizeMsg{80, 24});  // applies the chunk
       },
       {},
       {"> go"},
       false},
      {"no divider after a finished participant turn with its footer",
       [](Fixture& f) {
         // An expanded participant turn in a terminal status has a footer of its own, so no
         // divider is added after it.
         auto turn = NewParticipantTurnBlock("s1", "helper");
         turn->Status = "completed";
         f.model->doc().Append(turn);
       },
       {},
       {"> go"},
       false},
      {"a collapsed participant turn has no footer: the divider is drawn",
       [](Fixture& f) {
         auto turn = NewParticipantTurnBlock("s1", "helper");
         turn->Status = "completed";
         turn->Expanded = false;
         f.model->doc().Append(turn);
       },
       {},
       {"> go", "--0s"},
       false},
      {"stopped by SetRunningMsg: no duration, an unlabelled divider",
       [](Fixture& f) {
         // SetRunningMsg{false} clears the run's start time, so there is no duration to measure
         // and the divider has no label.
         f.harness.Advance(milliseconds(2000));
         f.harness.Send(SetRunningMsg{false});
       },
       {},
       {"> go", "--"},
       false},
      {"quitting with an error shows the error first",
       none,
       {.ExitNow = true, .Err = base::Error::New("bye")},
       {"> go", "error: bye", "--0s"},
       true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.enter("go");
    c.during(f);
    f.finish("go", c.result);
    EXPECT_EQ(f.transcript(), c.transcript) << c.name;
    EXPECT_EQ(ModelTestAccess::quit(*f.model), c.quits) << c.name;
    EXPECT_FALSE(f.model->running()) << c.name;
    EXPECT_FALSE(ModelTestAccess::showDivider(*f.model)) << c.name;

    // A later result of the same run draws nothing more.
    ModelTestAccess::handleResult(*f.model, TaskResultMsg{});
    EXPECT_EQ(f.transcript(), c.transcript) << c.name << ": once only";
  }
}

TEST(TaskResultTest, AContinuingResultWithoutErrorChangesNothing) {
  Fixture f;
  f.enter("go");
  f.enter("held");
  // ContinueRunning without an error returns before anything ends, so ExitNow is never reached.
  // The run keeps going and the held follow-up keeps waiting.
  f.finish("go", TaskResultMsg{.ExitNow = true, .ContinueRunning = true});
  EXPECT_TRUE(f.model->running());
  EXPECT_FALSE(ModelTestAccess::quit(*f.model));
  EXPECT_TRUE(f.model->pendingFollowUpLine().has_value());
  EXPECT_EQ(f.transcript(), std::vector<std::string>{"> go"});
}

// The end of a run clears the plan, the attachments and any open picker, but the typed draft
// stays.
TEST(TaskResultTest, TheEndClearsPlanAttachmentsAndPickers) {
  Fixture f;
  f.enter("go");
  f.harness.Send(PlanUpdateMsg{{{"step", "pending"}}});
  f.type("/he");
  ModelTestAccess::insertAttachments(*f.model, {"a.png"});
  ASSERT_FALSE(ModelTestAccess::plan(*f.model).empty());
  f.finish("go");
  EXPECT_TRUE(ModelTestAccess::plan(*f.model).empty());
  EXPECT_EQ(f.model->attachmentCount(), 0);
  EXPECT_TRUE(ModelTestAccess::slashRows(*f.model).empty());
  EXPECT_EQ(f.model->textarea().Value(), "/he") << "the draft itself stays";
}

TEST(TaskResultTest, WithoutExecuteLineTheLineShowsAndNothingRuns) {
  // A model whose config has no back end at all.
  auto bare = NewModel(runConfig(), modeltest::testOptions({{"NUVREL_THEME", "dark"}}));
  base::term::Harness h(bare, 80, 24);
  h.Send(base::term::PasteMsg{"hello"});
  h.Send(modeltest::key(base::term::kKeyEnter));
  EXPECT_FALSE(bare->running());
  // The line lands in history and the composer is emptied, as for any submitted line.
  EXPECT_EQ(bare->history(), std::vector<std::string>{"hello"});
  EXPECT_EQ(bare->textarea().Value(), "");
}

// ---------------------------------------------------------------------------
// Host messages

TEST(PlanUpdateTest, KeepsAnOpenPlanOnly) {
  const struct {
    std::string name;
    std::vector<PlanEntry> entries;
    std::vector<PlanEntry> kept;
  } cases[] = {
      {"empty", {}, {}},
      {"all completed", {{"a", "completed"}, {"b", "completed"}}, {}},
      {"one Completed in capitals keeps the whole plan",
       {{"a", "completed"}, {"b", "Completed"}},
       {{"a", "completed"}, {"b", "Completed"}}},
      {"blank content or status is dropped, the rest trimmed",
       {{" ", "pending"}, {"a", " "}, {"  step one ", " in_progress "}},
       {{"step one", "in_progress"}}},
      {"texts are cleaned", {{"red \x1b[31mstep", "pending"}}, {{"red step", "pending"}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // An old plan is set first, so each case also shows that the new message replaces it, even
    // with an empty list.
    f.harness.Send(PlanUpdateMsg{{{"old", "pending"}}});
    f.harness.Send(PlanUpdateMsg{c.entries});
    EXPECT_EQ(ModelTestAccess::plan(*f.model), c.kept) << c.name;
  }
}

TEST(SetStatusTest, FieldsAreCleanedAndBlanksFallBack) {
  const struct {
    std::string name;
    SetStatusMsg msg;
    std::string workspace, model, context, mode;
  } cases[] = {
      {"blanks", {}, "/before", "not configured (/connect)", "", ""},
      {"values",
       {" /elsewhere ", " m1 ", " 5k/200k ", "auto\x1b[2J"},
       "/elsewhere",
       "m1",
       "5k/200k",
       "auto"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // A known status is set first, so each case shows what is replaced and what stays.
    f.harness.Send(SetStatusMsg{"/before", "m0", "1k", "manual"});
    f.harness.Send(c.msg);
    EXPECT_EQ(f.model->cfg().Workspace, c.workspace) << c.name;
    EXPECT_EQ(f.model->statusModel(), c.model) << c.name;
    EXPECT_EQ(f.model->statusContext(), c.context) << c.name;
    EXPECT_EQ(f.model->statusModeLabel(), c.mode) << c.name;
  }
}

TEST(AttachmentCountTest, OnlyTheSignOfTheCountMatters) {
  Fixture f;
  ModelTestAccess::insertAttachments(*f.model, {"a.png", " ", "b.png"});
  // Only the count's sign matters: the names come from the composer's tokens, where the blank one
  // is dropped, leaving two.
  f.harness.Send(AttachmentCountMsg{3});
  EXPECT_EQ(f.model->attachmentCount(), 2);
  EXPECT_EQ(f.model->attachmentNames(), (std::vector<std::string>{"a.png", "b.png"}));
  f.harness.Send(AttachmentCountMsg{0});
  EXPECT_EQ(f.model->attachmentCount(), 0);
  EXPECT_TRUE(f.model->inputAttachments().empty());
}

TEST(SetRunningTest, ARepeatedTrueRestartsNothingAndFalseResets) {
  Fixture f;
  f.harness.Send(SetRunningMsg{true});
  const int tip = f.model->runningTip();
  f.harness.Advance(milliseconds(1000));
  // A second true is not a change from false to true, so the running animation is not restarted
  // and its tip stays.
  f.harness.Send(SetRunningMsg{true});
  EXPECT_EQ(f.model->runningTip(), tip) << "a tip picked again would follow the clock";
  EXPECT_TRUE(f.model->running());
  f.harness.Send(SetRunningMsg{false});
  EXPECT_FALSE(f.model->running());
  EXPECT_EQ(f.model->runningTip(), 0);
}

TEST(ApprovalReviewHintTest, PendingSetsTheCleanTextAndOtherwiseClears) {
  Fixture f;
  f.harness.Send(ApprovalReviewHintMsg{"  reviewing \x1b[1mcall ", true});
  EXPECT_EQ(ModelTestAccess::reviewHint(*f.model), "reviewing call");
  // With pending false the hint is cleared whatever text comes with it.
  f.harness.Send(ApprovalReviewHintMsg{"still here", false});
  EXPECT_EQ(ModelTestAccess::reviewHint(*f.model), "");
}

TEST(BTWErrorTest, ShownInTheOpenOverlayAndIgnoredOnceDismissed) {
  Fixture f;
  f.enter("/btw q");
  f.harness.Send(BTWErrorMsg{"side: \x1b[31mfailed"});
  ASSERT_TRUE(ModelTestAccess::btw(*f.model).has_value());
  EXPECT_EQ(ModelTestAccess::btw(*f.model)->Answer, "side: failed");
  EXPECT_FALSE(ModelTestAccess::btw(*f.model)->Loading);

  f.harness.Send(modeltest::key(base::term::kKeyEsc));
  // Once the overlay is dismissed, a late error does not reopen it.
  f.harness.Send(BTWErrorMsg{"late"});
  EXPECT_FALSE(ModelTestAccess::btw(*f.model).has_value());
  EXPECT_TRUE(ModelTestAccess::btwDismissed(*f.model));
}

// ---------------------------------------------------------------------------
// Status refresh

TEST(StatusTickTest, ASlowRefreshLeavesTheLoopFreeAndNeverOverlaps) {
  // These gate the second refresh call, so it blocks on its worker thread until the test releases
  // it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  Config cfg = runConfig();
  cfg.RefreshStatus = [&] {
    std::unique_lock lk(mu);
    // The first call answers at once. Later calls wait for release, bounded by kNeverReleased.
    if (++calls > 1) cv.wait_for(lk, kNeverReleased, [&] { return release; });
    return std::pair{std::string(calls > 1 ? " slow-model " : "first"), std::string(" 9k ")};
  };
  Fixture f(cfg);
  f.harness.Advance(milliseconds(1200));
  // The count grows when the loop issues the refresh command, not when the callback runs.
  EXPECT_EQ(f.model->diag().DriverStatusCalls, 2u);
  f.launch();  // the refresh now blocks on its own thread

  // Two seconds of keys and ticks meanwhile.
  f.harness.Send(modeltest::typed('x'));
  f.harness.Advance(milliseconds(2000));
  // The refresh is still in flight, so this tick returns no command.
  f.harness.Send(TickStatusMsg{});
  EXPECT_EQ(f.model->textarea().Value(), "x");
  EXPECT_TRUE(f.harness.TakeCommands().empty()) << "no second refresh while one is in flight";
  EXPECT_EQ(f.model->diag().DriverStatusCalls, 2u);
  // The blocked answer has not arrived, so the first refresh's model is still shown.
  EXPECT_EQ(f.model->statusModel(), "first");

  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // The launched command's statusRefreshMsg is delivered once it is free to return. Its padded
  // values are trimmed when handled.
  f.harness.Send(f.next<statusRefreshMsg>());
  EXPECT_EQ(f.model->statusModel(), "slow-model");
  EXPECT_EQ(f.model->statusContext(), "9k");

  // The answer arms the next tick, which refreshes again.
  std::vector<base::term::Cmd> next = f.harness.TakeCommands();
  ASSERT_EQ(next.size(), 1u);
  f.harness.Run(next[0]);
  f.harness.Advance(milliseconds(1200));
  EXPECT_EQ(f.model->diag().DriverStatusCalls, 3u);
}

TEST(StatusTickTest, AnIdleTickAsksForAFrameOnlyWhenSomethingShownChanged) {
  std::mutex mu;
  std::string model = "m1", context = "9k";
  std::vector<std::string> commands = {"help"};
  Config cfg = runConfig();
  cfg.StreamTickInterval = milliseconds(16);  // streamed output is held for the drain
  // The refresh callbacks read these variables on another thread, so every read and every change
  // goes through the mutex.
  cfg.RefreshStatus = [&] {
    std::lock_guard lk(mu);
    return std::pair{model, context};
  };
  cfg.RefreshCommands = [&]() -> std::optional<std::vector<std::string>> {
    std::lock_guard lk(mu);
    return commands;
  };
  Fixture f(cfg);
  // One tick and its answer; gives whether the model asked for a frame.
  const auto tickAndRefresh = [&f] {
    f.harness.Send(TickStatusMsg{});
    EXPECT_FALSE(f.model->ViewChanged()) << "the tick only starts the refresh";
    f.launch();
    f.harness.Send(f.next<statusRefreshMsg>());
    // The frame request is read after the refresh answer is handled: the answer alone decides it.
    return f.model->ViewChanged();
  };
  (void)tickAndRefresh();  // the first answer replaces the start-up status

  const struct {
    std::string name;
    std::function<void()> meanwhile;
    bool changed;
  } cases[] = {
      {"the same status", [] {}, false},
      {"another model", [&] { model = "m2"; }, true},
      {"another context figure", [&] { context = "12k"; }, true},
      {"a command the controller now offers", [&] { commands.push_back("btw"); }, true},
      {"output held for the drain", [&] { f.harness.Send(LogChunkMsg{"held line\n"}); }, true},
  };
  for (const auto& c : cases) {
    const std::string before = f.harness.view().content;
    {
      std::lock_guard lk(mu);
      c.meanwhile();
    }
    EXPECT_EQ(tickAndRefresh(), c.changed) << c.name;
    // No frame asked for must mean none was needed.
    if (!c.changed) {
      EXPECT_EQ(f.harness.view().content, before) << c.name;
    }
  }
  f.harness.Send(modeltest::typed('x'));
  EXPECT_TRUE(f.model->ViewChanged()) << "any other message redraws";
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp::runtest
