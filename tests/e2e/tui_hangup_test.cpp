// The terminal closing under the interactive program (tmux ends the session,
// the program gets SIGHUP): what it left running in the background ends
// with it.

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

}  // namespace
}  // namespace nuvrel::e2e
