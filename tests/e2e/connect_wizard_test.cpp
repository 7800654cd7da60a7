// The guided /connect in the interactive program, typed in a real terminal
// (tmux): each step answered by key against the real driver's rows, the key
// typed at the hidden step used for the next turn and shown nowhere.

#include <sys/stat.h>

#include <thread>

#include "tests/e2e/tmux_fixture.h"

namespace nuvrel::e2e {
namespace {

constexpr char kWizardKey[] = "sk-guided-4242";

class ConnectWizardTest : public InteractiveTest {
 protected:
  void Type(const std::string& text) { ASSERT_TRUE(tmux_->Type(text).has_value()); }
  void Enter() { ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value()); }
};

TEST_F(ConnectWizardTest, EveryStepByKeyThenATurnWithTheNewKey) {
  server_.Reply(FakeReply{.Text = "answered through the guided connection"});
  Start({}, false);
  Expect("not configured (/connect)");
  // The line starts the wizard with the name typed at its first step,
  // whose Enter takes the provider row of that name.
  Type("/connect openai-compatible");
  Enter();
  Expect("/connect provider");
  Enter();
  Expect("/connect base_url");
  Type(server_.OpenAIBaseURL());
  Enter();
  Expect("/connect api_key: paste a key, or type env:");
  Type(kWizardKey);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string screen = Expect("/connect api_key");
  EXPECT_FALSE(has(screen, kWizardKey)) << screen;
  Enter();
  Expect("/connect model");
  Type("m");
  Enter();
  Expect("/connect context_window_tokens");
  Type("128k");
  Enter();
  // Refused without a word: the step stays with its text.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Expect("/connect context_window_tokens");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tmux_->Keys({"BSpace"}).has_value());
  Type("100000");
  Enter();
  Expect("/connect max_output_tokens");
  Type("4096");
  Enter();
  Expect("/connect reasoning_levels(csv)");
  Type("-");
  Enter();
  screen = Expect("connected: ");
  EXPECT_TRUE(has(screen, "> /connect")) << screen;
  EXPECT_FALSE(has(screen, kWizardKey)) << screen;
  ASSERT_TRUE(tmux_->Keys({"Up"}).has_value());
  // Text typed after Up shows once Up has been read.
  Type("after-up");
  screen = Expect("after-up");
  EXPECT_FALSE(has(screen, kWizardKey)) << "history shows the key:\n" << screen;
  ASSERT_TRUE(tmux_->Keys({"C-u"}).has_value());

  Line("after the guided connect");
  Expect("answered through the guided connection");
  const std::vector<FakeRequest> requests = TurnRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Raw.Header("Authorization"), std::string("Bearer ") + kWizardKey);
  // Saved in the config alone: no session, history or log file holds it.
  for (const std::string& dir : {store_, home_}) {
    base::SpawnOptions grep;
    grep.args = {"grep", "-rl", kWizardKey, dir};
    grep.stdout_mode = base::Stdio::kPipe;
    auto found = base::Run(base::Context(), grep);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->stdout_data, dir == store_ ? store_ + "/config.json\n" : "") << dir;
  }
  // The one file that holds it is its owner's alone, and the terminal's
  // scrollback never had it.
  struct stat config {};
  ASSERT_EQ(::stat((store_ + "/config.json").c_str(), &config), 0);
  EXPECT_EQ(config.st_mode & 0777, 0600u);
  auto scrollback = tmux_->Cmd({"capture-pane", "-p", "-S", "-", "-t", "t"});
  ASSERT_TRUE(scrollback.has_value());
  EXPECT_FALSE(has(*scrollback, kWizardKey)) << *scrollback;
  Quit();
}

}  // namespace
}  // namespace nuvrel::e2e
