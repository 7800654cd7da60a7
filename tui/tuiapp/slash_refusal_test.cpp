// Enter on a command line while a run is in flight: the refusal is the only
// answer the key gets, so it must reach the screen whatever the run sends in
// the meantime, and the draft must still be there to send later.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

namespace core = gateway::core;
using base::term::Msg;
using modeltest::typed;
using std::chrono::milliseconds;

constexpr char kRefusal[] = "slash commands are unavailable while running";

core::EventEnvelope runEvent(std::string kind, std::string role, std::string text) {
  core::EventEnvelope env;
  env.Event.Kind = std::move(kind);
  env.Event.SessionRef.SessionID = "s1";
  env.Event.Narrative = core::NarrativePayload{.Role = std::move(role), .Text = std::move(text)};
  return env;
}

struct Shell {
  Shell() {
    Config cfg = modeltest::baseConfig();
    cfg.ShowWelcomeCard = false;
    cfg.Commands = {"help", "model"};
    cfg.ExecuteLine = [](const driver::Submission&) { return TaskResultMsg{}; };
    f = std::make_unique<modeltest::Fixture>(std::move(cfg));
  }
  base::term::Harness& h() { return f->harness; }
  Model& m() { return *f->model; }
  void type(const std::string& text) {
    for (char c : text) h().Send(typed(c));
  }
  // Sends `line` and keeps its run in flight: the command that would answer
  // it is dropped.
  void startRun(const std::string& line) {
    type(line);
    h().CaptureCommands(true);
    h().Send(modeltest::key(base::term::kKeyEnter));
    h().TakeCommands();
    h().CaptureCommands(false);
  }
  std::unique_ptr<modeltest::Fixture> f;
};

TEST(SlashRefusalTest, TheRunsOutputDoesNotSweepTheRefusalAway) {
  // What a run sends soon after it starts; on a loaded machine any of them
  // can be handled together with the Enter, before a frame is drawn.
  const struct {
    std::string name;
    Msg output;
  } cases[] = {
      {"the echo of the sent line",
       Msg(runEvent(core::kEventUserMessage, core::kRoleUser, "slow one"))},
      {"a piece of the answer",
       Msg(runEvent(core::kEventAssistantMessage, core::kRoleAssistant, "thinking"))},
      {"a user line from the host", Msg(UserMessageMsg{"slow one"})},
      {"log output", Msg(LogChunkMsg{"working\n"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell s;
    s.startRun("slow one");
    ASSERT_TRUE(s.m().running());
    s.type("/model");
    // Twice, as a user does who expects the command list to take the first.
    s.h().Send(modeltest::key(base::term::kKeyEnter));
    s.h().Send(modeltest::key(base::term::kKeyEnter));
    s.h().Send(c.output);

    EXPECT_EQ(s.m().hint(), kRefusal);
    EXPECT_NE(s.h().ScreenText().find(kRefusal), std::string::npos) << s.h().ScreenText();
    EXPECT_EQ(s.m().textarea().Value(), "/model");
    EXPECT_TRUE(s.m().running());

    // It still goes by its time.
    s.h().Advance(milliseconds(1700));
    EXPECT_NE(s.m().hint(), kRefusal);
  }
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
