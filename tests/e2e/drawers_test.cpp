// The drawers of the interactive program in a real terminal (tmux): a line
// typed during a run waits in its drawer above the hint row and goes once
// the run ends.

#include <memory>
#include <string>
#include <vector>

#include "base/sync/latch.h"
#include "base/text/text.h"
#include "tests/e2e/tmux_fixture.h"

namespace nuvrel::e2e {
namespace {

TEST_F(InteractiveTest, AHeldLineWaitsInItsDrawerUntilTheRunEnds) {
  auto release = std::make_shared<base::Latch>();
  server_.Reply(
      {FakeReply{.Text = "first answer", .Await = release}, FakeReply{.Text = "second answer"}});
  Start();
  Expect("Type your message");
  Line("long question");
  Expect(anyRunningTip, "the running hint");
  Line("held line");
  const std::string screen = Expect("↪ held line");
  const std::vector<std::string> rows = base::Split(screen, "\n");
  int at = -1;
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    if (has(rows[static_cast<std::size_t>(i)], "↪ held line")) at = i;
  }
  ASSERT_GE(at, 1) << screen;
  const auto row = [&](int i) { return rows[static_cast<std::size_t>(i)]; };
  EXPECT_TRUE(row(at).starts_with("   ↪ held line")) << screen;
  EXPECT_TRUE(row(at - 1).starts_with("   ─")) << "the drawer's rule:\n" << screen;
  EXPECT_EQ(base::TrimSpace(row(at + 1)), "") << screen;
  EXPECT_TRUE(has(row(at + 2), "follow-up will be sent") || anyRunningTip(row(at + 2)))
      << "the hint row under the drawer:\n"
      << screen;

  release->Set();
  const std::string after =
      Expect([](const std::string& s) { return has(s, "second answer") && !has(s, "↪"); },
             "the held line sent and its drawer gone");
  EXPECT_TRUE(has(after, "> held line")) << after;
  Quit();
}

}  // namespace
}  // namespace nuvrel::e2e
