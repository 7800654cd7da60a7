// The terminal UI's model in the real terminal program, driven in tmux:
// what a person sees at start, typing, the double Ctrl+C quit, and a slow
// status source that must not freeze the screen.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/tmux.h"

namespace nuvrel::tui::tuiapp {
namespace {

using testsupport::Tmux;

bool has(const std::string& screen, const std::string& what) {
  return screen.find(what) != std::string::npos;
}

class AppTmuxTest : public ::testing::Test {
 protected:
  void TearDown() override { tmux_.reset(); }

  void Start(const std::string& args) {
    // NUVREL_THEME fixes the palette, so the program asks the terminal nothing.
    const std::string cmd =
        "sh -c 'NUVREL_THEME=dark " NUVREL_APP_DEMO " " + args + "; echo APP-ENDED; sleep 600'";
    auto t = Tmux::Start(cmd, 80, 24, {"escape-time 0"});
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    tmux_ = std::move(*t);
  }
  std::string Expect(const std::string& what,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto [ok, screen] =
        tmux_->WaitFor([&](const std::string& s) { return has(s, what); }, deadline);
    EXPECT_TRUE(ok) << "waiting for " << what << " on:\n" << screen;
    return screen;
  }

  std::unique_ptr<Tmux> tmux_;
};

TEST_F(AppTmuxTest, StartsTypesAndQuitsOnTheSecondCtrlC) {
  Start("");
  const std::string screen = Expect(">_ NUVREL (v9.9.9)");
  for (const char* want : {"note: started for a test", "model:     not configured (/connect)",
                           "workspace: /srv/demo", "> Type your message"}) {
    EXPECT_TRUE(has(screen, want)) << want << " on:\n" << screen;
  }
  ASSERT_TRUE(tmux_->Type("hello").has_value());
  Expect("> hello");
  ASSERT_TRUE(tmux_->Keys({"C-c"}).has_value());
  Expect("press Ctrl+C again to quit");
  ASSERT_TRUE(tmux_->Keys({"C-c"}).has_value());
  Expect("APP-ENDED");
  auto alt = tmux_->Cmd({"display-message", "-p", "-t", "t", "#{alternate_on}"});
  ASSERT_TRUE(alt.has_value());
  EXPECT_EQ(*alt, "0\n") << "back on the main screen";
}

TEST_F(AppTmuxTest, ASlowStatusSourceLeavesTheScreenLive) {
  Start("--slow-status");
  Expect(">_ NUVREL (v9.9.9)");
  // The first tick's refresh starts 1.2 s in and blocks for 5 s: typed text that waited for it
  // would show only 6.2 s in.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(tmux_->Type("still typing").has_value());
  const std::string screen = Expect("> still typing", std::chrono::milliseconds(2500));
  EXPECT_FALSE(has(screen, "slow-model")) << "the refresh has not answered yet:\n" << screen;
  Expect("model:     slow-model");
  ASSERT_TRUE(tmux_->Keys({"C-c", "C-c"}).has_value());
  Expect("APP-ENDED");
}

TEST_F(AppTmuxTest, ALineTypedDuringARunIsSentWhenTheRunEnds) {
  Start("");
  Expect(">_ NUVREL (v9.9.9)");
  ASSERT_TRUE(tmux_->Type("first line").has_value());
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  Expect("first line");
  ASSERT_TRUE(tmux_->Type("second line").has_value());
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  Expect("follow-up will be sent when the current run ends");
  // The first run ends after two seconds, then the held line is echoed
  // (until then it shows only in its drawer, without the echo's "> ").
  auto [ok, screen] = tmux_->WaitFor(
      [](const std::string& s) {
        const auto first = s.find("> first line");
        const auto second = s.find("> second line");
        return first != std::string::npos && second != std::string::npos && first < second;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(ok) << screen;
  // Ctrl+C quits only once nothing runs.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(tmux_->Keys({"C-c", "C-c"}).has_value());
  Expect("APP-ENDED");
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
