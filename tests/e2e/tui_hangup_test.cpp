// Signals from outside the interactive program: the terminal closing under
// it (tmux ends the session, the program gets SIGHUP) ends what it left
// running in the background; a stop and a continue from the shell's job
// control leave the terminal usable for both.

#include <signal.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/proc/test_helpers.h"
#include "tests/e2e/tmux_fixture.h"

namespace nuvrel::e2e {
namespace {

using base::testing_proc::MarkerGone;
using base::testing_proc::MarkerRunning;

TEST_F(InteractiveTest, ClosingTheTerminalEndsBackgroundCommands) {
  const std::string marker = base::testing_proc::SleepMarker();
  std::mutex mu;
  bool told = false;  // the model has heard of the running task
  server_.Respond([&](const FakeRequest& request) {
    if (IsReview(request)) {
      return FakeReply{.Text = R"({"outcome":"allow","risk_level":"low","rationale":"ok"})"};
    }
    if (request.ToolResults.empty()) {
      return FakeReply{.ToolCalls = {{.ID = "c1",
                                      .Name = "BASH",
                                      .Arguments = R"({"command":"sleep )" + marker +
                                                   R"( & wait","justification":"test",)"
                                                   R"("sandbox_permissions":"require_escalated",)"
                                                   R"("yield_time_ms":100})"}}};
    }
    std::lock_guard lk(mu);
    told = true;
    return FakeReply{.Text = "started"};
  });
  Start();
  Expect("Type your message");
  Line("start it");
  Expect("started");
  {
    std::lock_guard lk(mu);
    ASSERT_TRUE(told);
  }
  ASSERT_TRUE(MarkerRunning(marker)) << "the command runs in the background";

  ASSERT_TRUE(tmux_->Cmd({"kill-server"}).has_value());
  EXPECT_TRUE(MarkerGone(marker)) << "the background command outlived the closed terminal";
}

// A stop from outside (kill -TSTP, as an editor or a script sends it) and
// fg in the shell: while the program is stopped the shell has its screen
// and its terminal back; after fg the program draws its whole screen again
// and takes what is typed.
TEST_F(InteractiveTest, AStopAndFgGiveBackAWholeWorkingScreen) {
  server_.Reply(FakeReply{.Text = "hello back"});
  const int pid = StartAsJob({}, "-token t");
  ASSERT_GT(pid, 0);

  ASSERT_EQ(::kill(pid, SIGTSTP), 0);
  const std::string stopped = ExpectStopped();
  EXPECT_FALSE(has(stopped, "Type your message")) << stopped;

  Line("fg");
  const std::string back = Expect(
      [](const std::string& s) {
        return has(s, "Type your message") && has(s, "shift+tab") && !has(s, "Stopped") &&
               !has(s, "shell$");
      },
      "the program's whole screen again");
  EXPECT_EQ(tmux_->Cmd({"display-message", "-p", "-t", "t", "#{alternate_on}"}).value_or("?"),
            "1\n")
      << back;
  Line("hello");
  Expect("hello back");
}

}  // namespace
}  // namespace nuvrel::e2e
