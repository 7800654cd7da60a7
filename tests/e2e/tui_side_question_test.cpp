// The side question in a real terminal (tmux): "/btw" is a command only once
// an external agent holding the session advertises it. The agent here is the
// SDK's test agent under node, saved in config.json and taken over with
// "/agent use"; its drawer opens above the input, scrolls and closes.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "tests/e2e/tmux_fixture.h"
#include "tests/support/acp_sdk.h"

namespace nuvrel::e2e {
namespace {

// The rows under the drawer's rule (the one rule inset from the edges), up to
// the first blank row; empty when no drawer is open. The transcript has its
// own copy of the question (the agent's echo of the prompt), so the drawer's
// rows are looked at alone.
std::string drawerRows(const std::string& screen) {
  const std::vector<std::string> rows = base::Split(screen, "\n");
  std::size_t at = rows.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].starts_with("   ─")) at = i;
  }
  std::string out;
  for (std::size_t i = at + 1; i < rows.size() && !base::TrimSpace(rows[i]).empty(); ++i) {
    out += rows[i] + "\n";
  }
  return out;
}

// The rows inside the command list's box; empty when it is closed.
std::string listRows(const std::string& screen) {
  std::string out;
  for (const std::string& row : base::Split(screen, "\n")) {
    if (base::TrimSpace(row).starts_with("│")) out += row + "\n";
  }
  return out;
}

class SideQuestionTest : public InteractiveTest {
 protected:
  void SetUp() override {
    InteractiveTest::SetUp();
    if (IsSkipped()) return;
    sdk_ = testsupport::FindAcpSdk();
    if (!sdk_.skip.empty()) GTEST_SKIP() << sdk_.skip;
    ASSERT_TRUE(sdk_.error.empty()) << sdk_.error;
  }

  // Saves the SDK agent as "sdk" in config.json, advertising "btw" before
  // it answers session/new, or `late` ms after the answer. Its turns end at
  // once ("script" without a script).
  void SaveAgent(std::optional<int> late = std::nullopt) {
    nlohmann::json setup = {
        {"log", log_.path()},
        {"availableCommands",
         {{{"name", "btw"}, {"description", "ask on the side"}, {"input", {{"hint", "question"}}}},
          {{"name", "review"}, {"description", "review the change"}, {"input", nullptr}}}}};
    if (late) setup["advertiseAfterMs"] = *late;
    const nlohmann::json config = {
        {"agents",
         {{{"name", "sdk"},
           {"description", "advertises btw"},
           {"command", sdk_.node},
           {"args", {sdk_.dir + "/sdk_agent.mjs", "script", setup.dump()}},
           {"work_dir", sdk_.dir}}}}};
    ASSERT_TRUE(base::MkdirAll(store_, 0700));
    ASSERT_TRUE(base::WriteFile(base::path::Join(store_, "config.json"), config.dump(), 0600));
  }

  // Types `prefix` after a lone "/" has opened the whole command list, and
  // returns the screen once that list has narrowed to what `prefix` matches
  // (its "/agent" row is gone): the rows then offered, or none at all.
  std::string Narrow(const std::string& prefix) {
    EXPECT_TRUE(tmux_->Type("/").has_value());
    Expect([](const std::string& s) { return has(listRows(s), "/agent"); }, "the command list");
    EXPECT_TRUE(tmux_->Type(prefix.substr(1)).has_value());
    return Expect(
        [&](const std::string& s) { return has(s, "> " + prefix) && !has(listRows(s), "/agent"); },
        "the list narrowed to " + prefix);
  }
  void Erase(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(tmux_->Keys({"BSpace"}).has_value());
    Expect("Type your message");
  }

  testsupport::AcpSdk sdk_;
  const testsupport::AcpSdkAgentLog log_{dir_.Join("agent.log")};
};

TEST_F(SideQuestionTest, AnAdvertisedBtwOpensAScrollingDrawerThatEscCloses) {
  SaveAgent();
  // 18 rows: the drawer shows 4 lines of what it holds.
  Start({}, true, "", 80, 18);
  Expect("Type your message");

  // The program's own list has no side question.
  std::string screen = Narrow("/bt");
  EXPECT_FALSE(has(listRows(screen), "/btw")) << screen;
  Erase(3);

  Line("/agent use sdk");
  Expect("Active    sdk");
  ASSERT_EQ(log_.Await("new_session").size(), 1u);

  // The agent's commands are offered now, "btw" among them; Enter takes it.
  screen = Narrow("/bt");
  EXPECT_TRUE(has(listRows(screen), "/btw")) << screen;
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  Expect([](const std::string& s) { return has(s, "> /btw") && listRows(s).empty(); },
         "/btw taken into the input");

  // A question longer than the drawer: its first row starts "↪ why", a run
  // of z at its end shows only once the drawer has scrolled to the bottom.
  std::string question = "why";
  for (int i = 100; i < 200; ++i) question += " w" + std::to_string(i);
  const std::string zs(60, 'z');
  question += " " + zs;
  ASSERT_TRUE(tmux_->Type(question).has_value());
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  const std::string tail(10, 'z');
  const auto atHead = [&](const std::string& s) {
    const std::string d = drawerRows(s);
    return d.starts_with("   ↪ why w100") && !has(d, tail);
  };
  screen = Expect(atHead, "the drawer loading with the question's head");
  // Above the input, with nothing of the question left in it.
  const int drawer = Find("↪ why").first;
  const int input = Find("Type your message").first;
  EXPECT_GE(drawer, 0) << screen;
  EXPECT_LT(drawer, input) << screen;

  // The line reached the agent as typed.
  ASSERT_EQ(log_.Await("prompt").size(), 1u);
  EXPECT_TRUE(has(base::Join(log_.PromptTexts(0), "\n"), "/btw " + question));

  // Down scrolls a line at a time to the end, up back to the start.
  ASSERT_TRUE(tmux_->Keys({"Down"}).has_value());
  Expect(
      [](const std::string& s) {
        const std::string d = drawerRows(s);
        return !d.empty() && !has(d, "↪ why");
      },
      "the first line scrolled away");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tmux_->Keys({"Down"}).has_value());
  Expect([&](const std::string& s) { return has(drawerRows(s), tail); }, "the question's end");
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(tmux_->Keys({"Up"}).has_value());
  Expect(atHead, "the question's head again");

  // Esc closes the drawer; the composer takes keys again.
  ASSERT_TRUE(tmux_->Keys({"Escape"}).has_value());
  Expect([](const std::string& s) { return drawerRows(s).empty() && !has(s, "↪ "); },
         "the drawer closed");
  ASSERT_TRUE(tmux_->Type("after").has_value());
  Expect("> after");
  Erase(5);
  Quit();
}

// Agents commonly advertise their commands just after they answer
// session/new, when the list the hand-off fetched is already drawn: the
// list still comes to offer them.
TEST_F(SideQuestionTest, CommandsAdvertisedAfterTheHandOffReachTheList) {
  SaveAgent(300);
  Start({}, true, "", 80, 18);
  Expect("Type your message");
  Line("/agent use sdk");
  Expect("Active    sdk");
  ASSERT_EQ(log_.Await("new_session").size(), 1u);
  ASSERT_TRUE(tmux_->Type("/bt").has_value());
  const std::string screen =
      Expect([](const std::string& s) { return has(listRows(s), "/btw"); }, "/btw offered");
  EXPECT_FALSE(has(listRows(screen), "/agent")) << screen;
}

}  // namespace
}  // namespace nuvrel::e2e
