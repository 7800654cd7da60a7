// The main turn of a submitted line before its first event: the run opens
// its block at once, the run's end marks it even when nothing came, and the
// session's events land in that same block.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/core/event.h"
#include "tui/tuiapp/gateway_event_test_util.h"
#include "tui/tuiapp/run_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace core = gateway::core;
using eventtest::answer;
using runtest::Fixture;

// The transcript in order: log lines as they are, dividers as "--", and each
// main turn as "turn <status>: <answer>".
std::vector<std::string> outline(Model& m) {
  // Log lines with empty text are skipped, and block kinds other than these three are left out.
  std::vector<std::string> out;
  for (const BlockPtr& b : m.doc().Blocks()) {
    if (const auto* line = dynamic_cast<const TranscriptBlock*>(b.get())) {
      if (!line->Raw.empty()) out.push_back(line->Raw);
    } else if (dynamic_cast<const DividerBlock*>(b.get()) != nullptr) {
      out.push_back("--");
    } else if (const auto* turn = dynamic_cast<const MainACPTurnBlock*>(b.get())) {
      std::string text;
      // Only narrative text counts, so a turn that got no answer shows as "turn <status>: " with
      // nothing after it.
      for (const SubagentEvent& ev : turn->Events()) {
        if (ev.Kind == SubagentEventKind::Narrative) text += ev.Text;
      }
      out.push_back("turn " + turn->Status + ": " + text);
    }
  }
  return out;
}

// Compares by pointer in the tests, which checks that it is the same block object and not only an
// equal one.
std::vector<std::shared_ptr<MainACPTurnBlock>> mainTurns(Model& m) {
  std::vector<std::shared_ptr<MainACPTurnBlock>> out;
  for (const BlockPtr& b : m.doc().FindByKind(kBlockMainACPTurn)) {
    out.push_back(std::dynamic_pointer_cast<MainACPTurnBlock>(b));
  }
  return out;
}

// A user message for session "s1", as the gateway echoes a submitted line.
core::EventEnvelope userEcho(std::string text) {
  core::EventEnvelope env;
  env.Event.Kind = core::kEventUserMessage;
  env.Event.SessionRef.SessionID = "s1";
  env.Event.Narrative =
      core::NarrativePayload{.Role = core::kRoleUser, .Text = std::move(text), .Final = true};
  return env;
}

// A lifecycle event for session "s1" that carries an error with the given message.
core::EventEnvelope failure(std::string message) {
  core::EventEnvelope env;
  env.Event.Kind = core::kEventLifecycle;
  env.Event.SessionRef.SessionID = "s1";
  env.Err = core::Error{};
  env.Err->Message = std::move(message);
  return env;
}

TEST(PendingTurnTest, ARunThatEndsBeforeItsFirstEventMarksItsOwnTurn) {
  // Each case runs on a fresh fixture.
  const struct {
    std::string name;
    bool esc;
    // The end comes as the run's result, or else as the gateway's error.
    TaskResultMsg result;
    std::string gatewayError;
    std::vector<std::string> want;
    std::string shown;
  } cases[] = {
      {"interrupted",
       true,
       {.Interrupted = true},
       "",
       {"> question", "turn interrupted: ", "--"},
       "⊘ interrupted"},
      {"cancelled through the gateway",
       true,
       {},
       "context canceled",
       {"> question", "turn interrupted: ", "--"},
       "⊘ interrupted"},
      {"failed",
       false,
       {.Err = base::Error::New("provider: boom")},
       "",
       {"> question", "turn failed: ", "error: provider: boom", "--"},
       "✗ failed"},
      {"failed through the gateway",
       false,
       {},
       "provider: down",
       {"> question", "turn failed: ", "error: provider: down", "--"},
       "✗ failed"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.enter("question");
    const auto opened = mainTurns(*f.model);
    // The turn exists right after the line is entered, before any event has come.
    ASSERT_EQ(opened.size(), 1u) << c.name << ": the turn opens with the line";
    EXPECT_EQ(opened[0]->Status, "running") << c.name;
    EXPECT_EQ(opened[0]->StartedAt, turnEventTime(f.harness.clock().Now()))
        << c.name << ": the turn starts when the line was sent";

    // Esc is pressed in both interrupted cases, and there the gateway's "context canceled" shows
    // as interrupted; without Esc, "provider: down" shows as a failure.
    if (c.esc) f.harness.Send(modeltest::key(base::term::kKeyEsc));
    if (c.gatewayError.empty()) {
      f.finish("question", c.result);
    } else {
      f.harness.Send(failure(c.gatewayError));
      f.finish("question");  // the run's own result comes after and repeats nothing
    }
    EXPECT_EQ(outline(*f.model), c.want) << c.name;
    // The same block objects are still there, so the end marks the turn opened by the line instead
    // of adding a new one.
    EXPECT_EQ(mainTurns(*f.model), opened) << c.name << ": no second turn";
    // The clock is moved on before the screen text is read.
    f.harness.Advance(std::chrono::milliseconds(50));
    EXPECT_NE(f.harness.ScreenText().find(c.shown), std::string::npos) << c.name << ":\n"
                                                                       << f.harness.ScreenText();
  }
}

TEST(PendingTurnTest, TheSessionsEventsLandInTheTurnTheLineOpened) {
  Fixture f;
  f.enter("question");
  // The echo of the line adds no second "> question", as the outline below shows.
  f.harness.Send(userEcho("question"));
  f.harness.Send(answer("Hel", false));
  f.harness.Send(answer("Hello", true));
  ASSERT_EQ(mainTurns(*f.model).size(), 1u);
  // The pending id of the run is replaced by "s1" once the session's events arrive.
  EXPECT_EQ(mainTurns(*f.model)[0]->SessionID, "s1") << "the session's id replaces the line's own";
  EXPECT_EQ(outline(*f.model), (std::vector<std::string>{"> question", "turn running: Hello"}));

  // Once the session has spoken, another user line closes the turn as before.
  f.harness.Send(userEcho("from elsewhere"));
  f.harness.Send(answer("reply", true));
  // The answer after the second user line lands in a turn of its own, and the first one is
  // completed.
  f.finish("question");
  EXPECT_EQ(outline(*f.model),
            (std::vector<std::string>{"> question", "turn completed: Hello", "> from elsewhere",
                                      "turn completed: reply", "--"}));

  f.enter("next");
  f.harness.Send(answer("second", true));
  f.finish("next");
  const std::vector<std::string> all = outline(*f.model);
  // Checks only the last three entries: the new line, its own completed turn and the divider.
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
            (std::vector<std::string>{"> next", "turn completed: second", "--"}))
      << "each line has a turn of its own";
}

TEST(PendingTurnTest, OnlyALineForTheMainAgentOpensATurn) {
  // A slash command and a line addressed to an agent both open no main turn, and their run's end
  // adds none.
  for (const std::string line : {"/status", "@reviewer look at this"}) {
    Fixture f;
    f.enter(line);
    EXPECT_TRUE(mainTurns(*f.model).empty()) << line;
    f.finish(line, {.Interrupted = true});
    EXPECT_TRUE(mainTurns(*f.model).empty()) << line;
  }
}

TEST(PendingTurnTest, ATurnStillOpenAboveTheLineIsClosedByIt) {
  Fixture f;
  // An answer with no run of the shell's, as a controller elsewhere gives.
  f.harness.Send(answer("earlier", true));
  f.enter("question");
  f.finish("question", {.Interrupted = true});
  // The earlier turn shows as completed because the entered line closed it.
  EXPECT_EQ(outline(*f.model), (std::vector<std::string>{"turn completed: earlier", "> question",
                                                         "turn interrupted: ", "--"}));
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
