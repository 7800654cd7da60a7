// Manual approvals in the interactive program (tmux): an escalated command
// waits for the user's answer in the terminal UI, and that answer alone
// decides whether it runs. The approval mode shown is the one in force.

#include <chrono>

#include "base/fs/fs.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/tmux_fixture.h"
#include "tests/support/tmux.h"

namespace nuvrel::e2e {
namespace {

using testsupport::ShellQuote;
using testsupport::Tmux;

class ManualApprovalTest : public HeadlessTest {
 protected:
  void SetUp() override {
    if (const std::string why = Tmux::Missing(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override { tmux_.reset(); }

  void Start() {
    std::string cmd = "cd " + ShellQuote(workspace_) + " && env -i";
    for (const auto& [name, value] : Environment({{"OPENAI_API_KEY", "sk-test"},
                                                  {"TERM", "xterm-256color"},
                                                  {"NUVREL_PERMISSION_MODE", "manual"}})) {
      if (name == "TMUX" || name == "TMUX_PANE") continue;
      cmd += " " + ShellQuote(name + "=" + value);
    }
    cmd += std::string(" ") + NUVREL_BINARY + " -provider openai -base-url " +
           ShellQuote(server_.OpenAIBaseURL()) + " -model m; sleep 600";
    auto t = Tmux::Start("sh -c " + ShellQuote(cmd), 100, 30, {"escape-time 0"});
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    tmux_ = std::move(*t);
  }

  std::string Expect(const std::string& what) {
    auto [matched, screen] =
        tmux_->WaitFor([&](const std::string& s) { return s.find(what) != std::string::npos; });
    EXPECT_TRUE(matched) << "waiting for " << what << " on:\n" << screen;
    return screen;
  }

  std::unique_ptr<Tmux> tmux_;
};

TEST_F(ManualApprovalTest, TheAnswerInTheTerminalDecidesTheCommand) {
  const struct {
    std::string name;
    std::string key;  // as tmux spells it
    bool made;
    std::string text;
  } cases[] = {
      {"enter takes the highlighted allow option", "Enter", true, "ran it"},
      {"esc rejects", "Escape", false, "not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made = base::path::Join(workspace_, "made-" + c.key);
    server_.Respond([made, ok = c.made](const FakeRequest& request) {
      if (request.ToolResults.empty()) {
        return FakeReply{.ToolCalls = {EscalatedTouch(made)}};
      }
      return FakeReply{.Text = ok ? "ran it" : "not allowed"};
    });
    const std::size_t before = TurnRequests().size();
    Start();
    Expect("Type your message");
    ASSERT_TRUE(tmux_->Type("make it").has_value());
    ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
    // With the prompt open the footer offers its keys instead of the
    // running ones; the command waits for the answer meanwhile.
    Expect("enter  esc");
    EXPECT_FALSE(base::Exists(made)) << "nothing runs before the answer";
    EXPECT_EQ(TurnRequests().size(), before + 1);
    ASSERT_TRUE(tmux_->Keys({c.key}).has_value());
    Expect(c.text);
    EXPECT_EQ(base::Exists(made), c.made);
    const std::vector<FakeRequest> requests = TurnRequests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_FALSE(requests.back().ToolResults.empty()) << "the turn went on after the answer";
    tmux_.reset();
  }
}

// The mode the command line names (flag or variable) is the session's first
// only: after Shift+Tab the status bar, /approval and /status name the new
// mode, and an escalated command takes that mode's route: a dialog in
// manual mode, the reviewer in auto-review.
TEST_F(InteractiveTest, AModeSwitchedFromTheCommandLineIsTheOneShownAndInForce) {
  const struct {
    std::string name;
    std::map<std::string, std::string> env;
    std::string flags, first, then;
  } cases[] = {
      {"the flag", {}, "-permission-mode manual", "manual", "auto-review"},
      {"the variable", {{"NUVREL_PERMISSION_MODE", "manual"}}, "", "manual", "auto-review"},
      {"the flag, the other way", {}, "-permission-mode auto-review", "auto-review", "manual"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made = base::path::Join(workspace_, "made-" + std::to_string(++n));
    server_.Respond([made](const FakeRequest& request) {
      if (IsReview(request)) return AllowReview();
      if (request.ToolResults.empty()) return FakeReply{.ToolCalls = {EscalatedTouch(made)}};
      return FakeReply{.Text = "the turn is over"};
    });
    const std::size_t reviews = ModelRequests().size() - TurnRequests().size();
    Start(c.env, true, c.flags);
    Expect(c.first + "  shift+tab");
    ASSERT_TRUE(tmux_->Keys({"BTab"}).has_value());
    // The status bar says so for good; the hint that also does shows a
    // moment only.
    Expect(c.then + "  shift+tab");
    Line("/approval");
    Expect("approval mode: " + c.then);
    Line("/status");
    Expect("  Mode       " + c.then);
    Line("make it");
    if (c.then == "manual") {
      Expect("enter confirm  esc cancel");
      EXPECT_FALSE(base::Exists(made)) << "nothing runs before the answer";
      ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
    }
    const std::string screen = Expect("the turn is over");
    EXPECT_TRUE(base::Exists(made));
    const std::size_t reviewed = ModelRequests().size() - TurnRequests().size() - reviews;
    EXPECT_EQ(reviewed, c.then == "manual" ? 0u : 1u) << "reviews of the command";
    EXPECT_FALSE(has(screen, "Approval Required")) << screen;
    tmux_.reset();
  }
}

}  // namespace
}  // namespace nuvrel::e2e
