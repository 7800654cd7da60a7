// The /agent command in the interactive program, typed in a real terminal
// (tmux): its help, its usage lines and the empty registry of a fresh store,
// none of which reaches the model.

#include "tests/e2e/fixture.h"
#include "tests/support/tmux.h"

namespace nuvrel::e2e {
namespace {

using testsupport::Tmux;
const auto shellQuoted = testsupport::ShellQuote;

class AgentCommandTest : public HeadlessTest {
 protected:
  void SetUp() override {
    if (const std::string why = Tmux::Missing(); !why.empty()) GTEST_SKIP() << why;
    std::string cmd = "cd " + shellQuoted(workspace_) + " && env -i";
    for (const auto& [name, value] : Environment({{"TERM", "xterm-256color"}})) {
      if (name == "TMUX" || name == "TMUX_PANE") continue;
      cmd += " " + shellQuoted(name + "=" + value);
    }
    cmd += std::string(" ") + NUVREL_BINARY + "; sleep 600";
    auto t = Tmux::Start("sh -c " + shellQuoted(cmd), 100, 40, {"escape-time 0"});
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    tmux_ = std::move(*t);
    Expect({"Type your message"});
  }

  // Waits until every text is on the screen, after the last "> " + `typed`
  // echo when one is given.
  void Expect(const std::vector<std::string>& texts, const std::string& typed = "") {
    auto [ok, screen] = tmux_->WaitFor(
        [&](const std::string& s) {
          std::size_t from = 0;
          if (!typed.empty()) {
            from = s.rfind("> " + typed);
            if (from == std::string::npos) return false;
          }
          for (const std::string& t : texts) {
            if (s.find(t, from) == std::string::npos) return false;
          }
          return true;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(ok) << "waiting after \"" << typed << "\" on:\n" << screen;
  }
  void Line(const std::string& text) {
    ASSERT_TRUE(tmux_->Type(text).has_value());
    ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
    // A bare "/word" opens the command list, whose Enter completes the
    // command; the second Enter sends it.
    if (text.starts_with('/') && text.find(' ') == std::string::npos) {
      ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
    }
  }

  std::unique_ptr<Tmux> tmux_;
};

TEST_F(AgentCommandTest, HelpUsageAndAnEmptyRegistry) {
  // A bare "/agent" opens the list of its sub-commands: its Enter writes the
  // first one and lists that one's agents; Esc empties the composer.
  Line("/agent");
  Expect({"> /agent use"});
  ASSERT_TRUE(tmux_->Keys({"Escape"}).has_value());
  // Typing at once would join the Esc and the next key into one Alt key.
  Expect({"> Type your message"});
  const struct {
    std::string line;
    std::vector<std::string> want;
  } lines[] = {
      {"/agent status",
       {"usage: /agent list | add <builtin> | install <adapter> | use <agent|local> | remove "
        "<agent>"}},
      {"/agent list",
       {"agent registry:", "  controller: local", "  registered: none",
        "next: run /agent add <builtin>"}},
      {"/agent add --install", {"usage: /agent add <name>"}},
  };
  for (const auto& l : lines) {
    Line(l.line);
    Expect(l.want, l.line);
  }
  EXPECT_TRUE(TurnRequests().empty()) << "no /agent line reached the model";
}

}  // namespace
}  // namespace nuvrel::e2e
