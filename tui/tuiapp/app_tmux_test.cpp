// The terminal UI's model in the real terminal program, driven in tmux:
// what a person sees at start, typing, the double Ctrl+C quit, and a slow
// status source that must not freeze the screen.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/deadline.h"
#include "base/testing/temp_dir.h"
#include "tests/support/tmux.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::tui::tuiapp {
namespace {

using testsupport::Tmux;

bool has(const std::string& screen, const std::string& what) {
  return screen.find(what) != std::string::npos;
}

class AppTmuxTest : public ::testing::Test {
 protected:
  void TearDown() override { tmux_.reset(); }

  // The demo with `args`, its gates in gates_ (see app_demo.cpp).
  void Start(const std::string& args) {
    // NUVREL_THEME fixes the palette, so the program asks the terminal nothing.
    const std::string cmd = "sh -c 'NUVREL_THEME=dark " NUVREL_APP_DEMO " " + args + " --gates " +
                            gates_.path() + "; echo APP-ENDED; sleep 600'";
    auto t = Tmux::Start(cmd, 80, 24, {"escape-time 0"});
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    tmux_ = std::move(*t);
  }
  std::string Expect(const std::string& what) {
    auto [ok, screen] = tmux_->WaitFor([&](const std::string& s) { return has(s, what); },
                                       testsupport::kScreenWait);
    EXPECT_TRUE(ok) << "waiting for " << what << " on:\n" << screen;
    return screen;
  }
  // Waits until the demo has created gate file `name`.
  bool Reached(const std::string& name) {
    return base::testkit::WaitUntil([&] { return base::ReadFile(gates_.Join(name)).has_value(); });
  }
  void Open(const std::string& name) {
    ASSERT_TRUE(base::WriteFile(gates_.Join(name), "", 0644).has_value());
  }
  void Quit() {
    auto [quit, screen] = tmux_->PressTwiceToQuit("C-c", "press Ctrl+C again to quit", "APP-ENDED");
    EXPECT_TRUE(quit) << "quitting with Ctrl+C twice, on:\n" << screen;
  }

  base::testkit::TempDir gates_;
  std::unique_ptr<Tmux> tmux_;
};

TEST_F(AppTmuxTest, StartsTypesAndQuitsOnTheSecondCtrlC) {
  Start("");
  const std::vector<std::string> wants = {">_ NUVREL (v9.9.9)", "note: started for a test",
                                          "model:     not configured (/connect)",
                                          "workspace: /srv/demo", "> Type your message"};
  // A capture can fall between the writes of one frame: wait for the whole
  // first screen rather than judge the first capture that shows its banner.
  auto [ok, screen] = tmux_->WaitFor(
      [&](const std::string& s) {
        return std::ranges::all_of(wants, [&](const std::string& w) { return has(s, w); });
      },
      testsupport::kScreenWait);
  for (const std::string& want : wants) {
    EXPECT_TRUE(has(screen, want)) << want << " on:\n" << screen;
  }
  ASSERT_TRUE(tmux_->Type("hello").has_value());
  Expect("> hello");
  Quit();
  auto alt = tmux_->Cmd({"display-message", "-p", "-t", "t", "#{alternate_on}"});
  ASSERT_TRUE(alt.has_value());
  EXPECT_EQ(*alt, "0\n") << "back on the main screen";
}

TEST_F(AppTmuxTest, ASlowStatusSourceLeavesTheScreenLive) {
  Start("--slow-status");
  Expect(">_ NUVREL (v9.9.9)");
  // The first tick's refresh blocks until the test lets it go: typed text
  // that waited for it would never show.
  ASSERT_TRUE(Reached("status.started"));
  ASSERT_TRUE(tmux_->Type("still typing").has_value());
  const std::string screen = Expect("> still typing");
  EXPECT_FALSE(has(screen, "slow-model")) << "the refresh has not answered yet:\n" << screen;
  Open("status.go");
  Expect("model:     slow-model");
  Quit();
}

TEST_F(AppTmuxTest, ALineTypedDuringARunIsSentWhenTheRunEnds) {
  Start("");
  Expect(">_ NUVREL (v9.9.9)");
  ASSERT_TRUE(tmux_->Type("first line").has_value());
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  Expect("first line");
  ASSERT_TRUE(Reached("run.started"));
  ASSERT_TRUE(tmux_->Type("second line").has_value());
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  // Held in its drawer until the run ends (the hint saying so shows a
  // moment only).
  Expect("↪ second line");
  EXPECT_FALSE(has(Expect("> first line"), "> second line")) << "sent while the first ran";
  // The first run ends when the test lets it, then the held line is echoed
  // (until then it shows only in its drawer, without the echo's "> ").
  Open("run.go");
  auto [ok, screen] = tmux_->WaitFor(
      [](const std::string& s) {
        const auto first = s.find("> first line");
        const auto second = s.find("> second line");
        return first != std::string::npos && second != std::string::npos && first < second;
      },
      testsupport::kScreenWait);
  EXPECT_TRUE(ok) << screen;
  // Ctrl+C quits only once nothing runs: both runs have returned, and the
  // screen has taken it in.
  ASSERT_TRUE(base::testkit::WaitUntil(
      [&] { return base::ReadFile(gates_.Join("runs.ended")).value_or("") == "ended\nended\n"; }));
  tmux_->WaitFor(
      [](const std::string& s) {
        for (const std::string& tip : runningTips()) {
          if (has(s, tip.substr(0, 30))) return false;
        }
        return true;
      },
      testsupport::kScreenWait);
  Quit();
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
