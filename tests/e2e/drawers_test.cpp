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
  // The first reply waits on `release`, so the run stays open while lines are typed; the second
  // reply answers the held line once it is sent.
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
  // The loop keeps the last row holding the held line, and the check below needs it at row 1 or
  // later so that the rule row above it exists.
  int at = -1;
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    if (has(rows[static_cast<std::size_t>(i)], "↪ held line")) at = i;
  }
  ASSERT_GE(at, 1) << screen;
  const auto row = [&](int i) { return rows[static_cast<std::size_t>(i)]; };
  EXPECT_TRUE(row(at).starts_with("   ↪ held line")) << screen;
  EXPECT_TRUE(row(at - 1).starts_with("   ─")) << "the drawer's rule:\n" << screen;
  EXPECT_EQ(base::TrimSpace(row(at + 1)), "") << screen;
  // Two rows under the drawer, past a blank one, the hint row shows either the follow-up notice or
  // a running tip.
  EXPECT_TRUE(has(row(at + 2), "follow-up will be sent") || anyRunningTip(row(at + 2)))
      << "the hint row under the drawer:\n"
      << screen;

  // Setting the latch lets the first reply finish, which ends the run and sends the held line as
  // the next turn.
  release->Set();
  const std::string after =
      Expect([](const std::string& s) { return has(s, "second answer") && !has(s, "↪"); },
             "the held line sent and its drawer gone");
  EXPECT_TRUE(has(after, "> held line")) << after;
  Quit();
}

TEST_F(InteractiveTest, EveryLineTypedDuringARunReachesTheModelInOrder) {
  auto release = std::make_shared<base::Latch>();
  server_.Reply({FakeReply{.Text = "first answer", .Await = release},
                 FakeReply{.Text = "follow-up answered"}});
  Start();
  Expect("Type your message");
  Line("slow question");
  Expect(anyRunningTip, "the running hint");
  Line("fu-AAA");
  Expect("↪ fu-AAA");
  Line("fu-BBB");
  const std::string held = Expect("↪ fu-BBB");
  EXPECT_TRUE(has(held, "↪ fu-AAA")) << "the first line still waits:\n" << held;

  release->Set();
  // Searching from the position of "> fu-BBB" means the answer has to come after the last line was
  // sent, not before it.
  Expect(
      [](const std::string& s) {
        const std::size_t at = s.find("> fu-BBB");
        return !has(s, "↪") && at != std::string::npos &&
               s.find("follow-up answered", at) != std::string::npos;
      },
      "both lines sent and the last one answered");
  // The model's last request holds everything said, in order.
  const std::vector<FakeRequest> turns = TurnRequests();
  ASSERT_FALSE(turns.empty());
  // Joining the messages lets one search, starting after fu-AAA's position, show that fu-BBB came
  // later in the same request.
  std::string said;
  for (const std::string& message : turns.back().Messages) said += message + "\n";
  const std::size_t first = said.find("fu-AAA");
  ASSERT_NE(first, std::string::npos) << said;
  EXPECT_NE(said.find("fu-BBB", first), std::string::npos) << said;
  Quit();
}

}  // namespace
}  // namespace nuvrel::e2e
