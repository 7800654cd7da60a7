// A turn's events on the model: the main turn's answer grows with each delta
// and gives way to the final text, a failed turn shows its error and gives the
// held line back, and a prompt request waits for the user.

#include <gtest/gtest.h>

#include "base/term/harness.h"
#include "tui/transcript/turn_blocks.h"
#include "tui/tuiapp/gateway_event_test_util.h"
#include "tui/tuiapp/model.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace core = gateway::core;
using base::term::Msg;
using eventtest::answer;

// The theme reads "dark" and nothing else from the environment, no descriptor is a terminal, and
// the WSL checks find no variables or files, so the model starts the same on any machine.
ModelOptions quietOptions() {
  ModelOptions o;
  o.theme_sources.getenv = [](std::string_view k) -> std::optional<std::string> {
    if (k == "NUVREL_THEME") return "dark";
    return std::nullopt;
  };
  o.theme_sources.is_terminal = [](int) { return false; };
  o.wsl_sources.getenv = [](std::string_view) { return std::nullopt; };
  o.wsl_sources.read_file = [](const std::string&) { return std::nullopt; };
  return o;
}

// A key with no modifiers and no text, so Enter and Esc act as keys rather than typed characters.
base::term::KeyMsg pressed(char32_t code) {
  base::term::KeyMsg k;
  k.code = code;
  return k;
}

// Each submitted line runs as an immediate empty TaskResultMsg and a cancel reports success; the
// harness is built after the model because it takes the model.
struct Fixture {
  Fixture() {
    Config cfg;
    cfg.AppName = "NUVREL";
    cfg.ColorProfile = base::term::Profile::kTrueColor;
    cfg.ExecuteLine = [](const driver::Submission&) { return TaskResultMsg{}; };
    cfg.CancelRunning = [] { return true; };
    model = NewModel(std::move(cfg), quietOptions());
    harness = std::make_unique<base::term::Harness>(model, 80, 24);
  }
  // Every main turn block, in the order the document's FindByKind returns them, so index 0 is the
  // first turn in these tests.
  std::vector<std::shared_ptr<MainACPTurnBlock>> turns() {
    std::vector<std::shared_ptr<MainACPTurnBlock>> out;
    for (const BlockPtr& b : model->doc().FindByKind(kBlockMainACPTurn)) {
      out.push_back(std::dynamic_pointer_cast<MainACPTurnBlock>(b));
    }
    return out;
  }
  // Only Narrative events count, so reasoning text never shows in the answer compared here.
  static std::string answerText(const MainACPTurnBlock& block) {
    std::string out;
    for (const SubagentEvent& ev : block.Events()) {
      if (ev.Kind == SubagentEventKind::Narrative) out += ev.Text;
    }
    return out;
  }
  // Transcript blocks with an empty Raw are skipped, so back() is the last line with text.
  std::vector<std::string> transcript() {
    std::vector<std::string> out;
    for (const BlockPtr& b : model->doc().FindByKind(kBlockTranscript)) {
      const std::string& raw = dynamic_cast<const TranscriptBlock&>(*b).Raw;
      if (!raw.empty()) out.push_back(raw);
    }
    return out;
  }
  void send(Msg m) { harness->Send(std::move(m)); }
  std::shared_ptr<Model> model;
  std::unique_ptr<base::term::Harness> harness;
};

TEST(TurnEventsTest, DeltasGrowOneAnswerThatTheFinalTextReplaces) {
  Fixture f;
  const struct {
    std::string delta;
    std::string want;
  } steps[] = {
      {"Hel", "Hel"},
      {"lo\nwor", "Hello\nwor"},
      {"ld \x1b[31mred", "Hello\nworld red"},
  };
  // Each delta lands in the same block: after the third, "Hello\nworld red" shows the control
  // sequence dropped from the streamed text.
  for (const auto& s : steps) {
    f.send(answer(s.delta));
    ASSERT_EQ(f.turns().size(), 1u) << s.delta;
    EXPECT_EQ(f.answerText(*f.turns()[0]), s.want) << s.delta;
  }
  // The final text replaces "Hello\nworld red" rather than being appended to it.
  f.send(answer("Hello\nworld, final", true));
  EXPECT_EQ(f.answerText(*f.turns()[0]), "Hello\nworld, final");
  f.harness->Advance(std::chrono::milliseconds(20));  // the viewport syncs on its tick
  EXPECT_NE(f.harness->ScreenText().find("world, final"), std::string::npos)
      << f.harness->ScreenText();
  // A final answer alone does not close the turn; only the run's result does.
  EXPECT_EQ(f.turns()[0]->Status, "running");

  // No error and not interrupted, so the turn end status is "completed".
  f.send(TaskResultMsg{});
  EXPECT_EQ(f.turns()[0]->Status, "completed") << "the end of the run closes the turn";
  f.send(answer("next turn"));
  ASSERT_EQ(f.turns().size(), 2u) << "the next run has a block of its own";
  EXPECT_EQ(f.answerText(*f.turns()[1]), "next turn");
}

TEST(TurnEventsTest, AUserMessageCompletesTheTurnBeforeIt) {
  Fixture f;
  core::EventEnvelope user;
  user.Event.Kind = core::kEventUserMessage;
  user.Event.Narrative =
      core::NarrativePayload{.Role = core::kRoleUser, .Text = "q", .Final = true};
  // With no active turn block, finishing the turn before this user message changes nothing and
  // opens no block.
  f.send(user);
  EXPECT_TRUE(f.turns().empty()) << "no answer, no block";
  f.send(answer("first", true));
  f.send(user);
  f.send(answer("second", true));
  const auto turns = f.turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(f.answerText(*turns[0]), "first");
  EXPECT_EQ(turns[0]->Status, "completed");
  EXPECT_EQ(f.answerText(*turns[1]), "second");
  EXPECT_EQ(turns[1]->Status, "running");
}

TEST(TurnEventsTest, AnErrorEnvelopeShowsAndGivesTheHeldLineBack) {
  Fixture f;
  f.harness->CaptureCommands(true);
  f.send(base::term::PasteMsg{"question"});
  f.send(pressed(base::term::kKeyEnter));
  // Sent while the first line still runs, so this line is held rather than submitted.
  f.send(base::term::PasteMsg{"held"});
  f.send(pressed(base::term::kKeyEnter));
  f.send(answer("partial"));
  core::EventEnvelope failed;
  failed.Err = core::Error{};
  // The control sequence is removed before the error reaches the transcript, giving "error:
  // provider: boom".
  failed.Err->Message = "provider: \x1b[2Jboom";
  f.send(failed);
  // The error envelope already ended the turn and cleared its active id, so this empty result
  // cannot turn "failed" into "completed".
  f.send(TaskResultMsg{});
  const std::vector<std::string> lines = f.transcript();
  EXPECT_EQ(lines.back(), "error: provider: boom");
  ASSERT_EQ(f.turns().size(), 1u);
  EXPECT_EQ(f.turns()[0]->Status, "failed");
  EXPECT_EQ(f.model->textarea().Value(), "held") << "a failed turn does not send the held line";
  EXPECT_FALSE(f.model->running());
}

TEST(TurnEventsTest, EscGivesTheHeldLineBackEvenWhenTheTurnEndsQuietly) {
  Fixture f;
  f.harness->CaptureCommands(true);
  f.send(base::term::PasteMsg{"question"});
  f.send(pressed(base::term::kKeyEnter));
  f.send(base::term::PasteMsg{"held"});
  f.send(pressed(base::term::kKeyEnter));
  // Esc cancels the run; the empty result that follows still hands the held line back with a hint.
  f.send(pressed(base::term::kKeyEsc));
  f.send(TaskResultMsg{});
  EXPECT_EQ(f.model->textarea().Value(), "held");
  EXPECT_EQ(f.model->hint(),
            "follow-up not sent: the run did not finish; it is back in the composer");
}

TEST(TurnEventsTest, APromptRequestWaitsForTheUsersAnswer) {
  modeltest::Fixture f;
  PromptRequestMsg req;
  // Capacity 1 lets the model push its single answer without a reader waiting; TryPop checks
  // without blocking.
  req.Response = std::make_shared<base::Chan<PromptResponse>>(1);
  f.harness.Send(req);
  EXPECT_FALSE(req.Response->TryPop().has_value()) << "nothing is answered unasked";
  // Until the guard time passes, the key below would not reach the prompt.
  modeltest::showPrompt(f.harness);
  f.harness.Send(pressed(base::term::kKeyEsc));
  auto got = req.Response->TryPop();
  ASSERT_TRUE(got.has_value());
  // Esc answers with an empty line and a prompt_interrupted error rather than leaving the request
  // waiting.
  EXPECT_EQ(got->Line, "");
  ASSERT_TRUE(got->Err.has_value());
  EXPECT_EQ(got->Err->Message(), "prompt_interrupted");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
