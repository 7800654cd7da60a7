// The demo program driven in a real tmux: keys, pastes and resizes as a
// terminal sends them, and the terminal left as it was found.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/tmux.h"

namespace nuvrel::base::term {
namespace {

using testsupport::Tmux;

bool Has(const std::string& screen, const std::string& what) {
  return screen.find(what) != std::string::npos;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/nuvrel-term-demo-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the name must be a writable array; on failure the
    // test stops before tmux starts.
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    tmux_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing in TearDown.
    std::filesystem::remove_all(dir_, ec);
  }
  // Runs the demo in a shell that records the terminal modes before and after.
  void Start(const std::string& args, const std::vector<std::string>& options = {}) {
    // stty -g prints the modes as one comparable line. DEMO-ENDED appears only after `after` is
    // written. The sleep keeps the pane open so its screen and mode can still be read.
    const std::string cmd = "sh -c 'stty -g > " + dir_ + "/before; " NUVREL_TERM_DEMO " " + args +
                            "; stty -g > " + dir_ + "/after; echo DEMO-ENDED; sleep 600'";
    // With escape-time 0, tmux passes a lone Escape on at once instead of waiting for a sequence.
    std::vector<std::string> opts = {"escape-time 0"};
    opts.insert(opts.end(), options.begin(), options.end());
    auto t = Tmux::Start(cmd, 80, 24, opts);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    tmux_ = std::move(*t);
    // Keys are sent only after the demo reports its starting size.
    Expect("size 80x24");
  }
  void Expect(const std::string& what) {
    auto [ok, screen] = tmux_->WaitFor([&](const std::string& s) { return Has(s, what); });
    // EXPECT rather than ASSERT, so the test goes on and shows the screen it got.
    EXPECT_TRUE(ok) << "waiting for " << what << " on:\n" << screen;
  }
  // The terminal is back on the main screen in the modes it had.
  void ExpectRestored() {
    Expect("DEMO-ENDED");
    // alternate_on is "0" when the pane shows the main screen.
    auto alt = tmux_->Cmd({"display-message", "-p", "-t", "t", "#{alternate_on}"});
    ASSERT_TRUE(alt.has_value());
    EXPECT_EQ(*alt, "0\n");
    // Two empty files would otherwise compare equal.
    EXPECT_FALSE(ReadFile(dir_ + "/before").empty());
    EXPECT_EQ(ReadFile(dir_ + "/after"), ReadFile(dir_ + "/before"));
  }

  std::string dir_;
  std::unique_ptr<Tmux> tmux_;
};

TEST_F(DemoTest, KeysAsTheTerminalSendsThem) {
  Start("");
  struct Case {
    std::string tmux_key;
    std::string name;
  };
  const Case cases[] = {
      {"C-c", "ctrl+c"}, {"Enter", "enter"}, {"C-j", "ctrl+j"},     {"Escape", "esc"},
      {"Up", "up"},      {"PPage", "pgup"},  {"BTab", "shift+tab"}, {"x", "x"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(tmux_->Keys({c.tmux_key}).has_value());
    // The trailing line feed stops a name from matching the start of a longer one.
    Expect("key:" + c.name + "\n");
  }
  ASSERT_TRUE(tmux_->Keys({"q"}).has_value());
  ExpectRestored();
}

TEST_F(DemoTest, ExtendedKeys) {
  Start("--kbd", {"extended-keys on"});
  ASSERT_TRUE(tmux_->Keys({"S-Enter"}).has_value());
  Expect("key:shift+enter\n");
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  Expect("key:enter\n");
  ASSERT_TRUE(tmux_->Keys({"q"}).has_value());
  ExpectRestored();
}

TEST_F(DemoTest, PasteAndResize) {
  Start("");
  ASSERT_TRUE(tmux_->Cmd({"set-buffer", "-b", "p", "first line\nsecond"}).has_value());
  // -p brackets the paste; its line feed is shown escaped as \n.
  ASSERT_TRUE(tmux_->Cmd({"paste-buffer", "-p", "-b", "p", "-t", "t"}).has_value());
  Expect("paste:first line\\nsecond\n");
  ASSERT_TRUE(tmux_->Cmd({"resize-window", "-t", "t", "-x", "100", "-y", "30"}).has_value());
  Expect("size 100x30");
  ASSERT_TRUE(tmux_->Keys({"q"}).has_value());
  ExpectRestored();
}

TEST_F(DemoTest, AbortRestoresTheTerminal) {
  Start("--kbd");
  ASSERT_TRUE(tmux_->Keys({"C-\\"}).has_value());
  ExpectRestored();
}

}  // namespace
}  // namespace nuvrel::base::term
