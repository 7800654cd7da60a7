// Enter on a command line while a run is in flight: the refusal is the only
// answer the key gets, so it must reach the screen whatever arrives in the
// meantime (the run's output, a completion answer asked for before the run),
// and the draft must still be there to send later.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace core = gateway::core;
using base::term::Cmd;
using base::term::Msg;
using modeltest::typed;
using std::chrono::milliseconds;

constexpr char kRefusal[] = "slash commands are unavailable while running";
const base::term::KeyMsg kEnterKey = modeltest::key(base::term::kKeyEnter);

core::EventEnvelope runEvent(std::string kind, std::string role, std::string text) {
  core::EventEnvelope env;
  env.Event.Kind = std::move(kind);
  env.Event.SessionRef.SessionID = "s1";
  env.Event.Narrative = core::NarrativePayload{.Role = std::move(role), .Text = std::move(text)};
  return env;
}

// A shell whose completion sources always have rows, so a list that opened
// during the run would take the Enter.
struct Shell {
  Shell() {
    Config cfg = modeltest::baseConfig();
    cfg.ShowWelcomeCard = false;
    cfg.Commands = {"help", "model"};
    cfg.ExecuteLine = [](const driver::Submission&) { return TaskResultMsg{}; };
    cfg.MentionComplete = [](const std::string&, int) {
      return base::Result<std::vector<driver::CompletionCandidate>>(
          std::vector<driver::CompletionCandidate>{{.Value = "file.go"}});
    };
    cfg.SlashArgComplete = [](const std::string&, const std::string&, int) {
      return base::Result<std::vector<driver::SlashArgCandidate>>(
          std::vector<driver::SlashArgCandidate>{{.Value = "use"}, {.Value = "del"}});
    };
    f = std::make_unique<modeltest::Fixture>(std::move(cfg));
  }
  base::term::Harness& h() { return f->harness; }
  Model& m() { return *f->model; }
  void type(const std::string& text) {
    for (char c : text) h().Send(typed(c));
  }
  // Sends `line` and keeps its run in flight: the command that would answer
  // it is dropped. What typing the line asked for (a mention's rows) is
  // held in `late`, unanswered.
  void startRun(const std::string& line) {
    h().CaptureCommands(true);
    type(line);
    late = h().TakeCommands();
    h().Send(kEnterKey);
    h().TakeCommands();
    h().CaptureCommands(false);
  }
  std::unique_ptr<modeltest::Fixture> f;
  std::vector<Cmd> late;
};

TEST(SlashRefusalTest, EnterOnACommandDuringARunIsAnsweredWithTheRefusal) {
  using step = std::function<void(Shell&)>;
  const auto output = [](Msg msg) { return [msg](Shell& s) { s.h().Send(msg); }; };
  const step answerLate = [](Shell& s) {
    for (const Cmd& cmd : s.late) s.h().Run(cmd);
  };
  const step nothing = [](Shell&) {};
  // What arrives before the command is typed, and between its Enter and the
  // next frame (a loaded machine handles them together).
  const struct {
    std::string name;
    step before;
    step after;
  } cases[] = {
      {"the echo of the sent line", nothing,
       output(Msg(runEvent(core::kEventUserMessage, core::kRoleUser, "see @fi")))},
      {"a piece of the answer", nothing,
       output(Msg(runEvent(core::kEventAssistantMessage, core::kRoleAssistant, "thinking")))},
      {"a user line from the host", nothing, output(Msg(UserMessageMsg{"see @fi"}))},
      {"log output", nothing, output(Msg(LogChunkMsg{"working\n"}))},
      {"a mention's rows answered during the run", answerLate, nothing},
      {"a mention's rows answered right after the Enter", nothing, answerLate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell s;
    s.startRun("see @fi");
    ASSERT_TRUE(s.m().running());
    ASSERT_FALSE(s.late.empty()) << "typing the mention asked for no rows";
    c.before(s);
    s.type("/model");
    // Twice, as a user does who expects the command list to take the first.
    s.h().Send(kEnterKey);
    s.h().Send(kEnterKey);
    c.after(s);

    EXPECT_EQ(s.m().hint(), kRefusal);
    const std::string screen = s.h().ScreenText();
    EXPECT_NE(screen.find(kRefusal), std::string::npos) << screen;
    EXPECT_EQ(screen.find("file.go"), std::string::npos) << screen;
    EXPECT_FALSE(s.m().HasActiveOverlay());
    EXPECT_EQ(s.m().textarea().Value(), "/model");
    EXPECT_TRUE(s.m().running());

    // It still goes by its time.
    s.h().Advance(milliseconds(1700));
    EXPECT_NE(s.m().hint(), kRefusal);
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
