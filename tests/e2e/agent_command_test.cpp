// The /agent command in the interactive program, typed in a real terminal
// (tmux): its help, its usage lines and the empty registry of a fresh store,
// none of which reaches the model.

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/text/path.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/tmux_fixture.h"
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
        kScreenWait);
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

// Handing the session to an agent that never answers its start-up waits on
// it, but Esc gives up: the command ends as interrupted, the agent is
// killed and the program goes on.
class SilentAgentUseTest : public InteractiveTest {};

TEST_F(SilentAgentUseTest, EscEndsAnAgentUseThatWaitsOnASilentAgent) {
  const std::string pid_file = dir_.Join("silent.pid");
  const nlohmann::json config = {
      {"agents",
       {{{"name", "silent"},
         {"description", "never answers"},
         {"command", "sh"},
         {"args", {"-c", "echo $$ > " + pid_file + "; trap '' TERM HUP; exec sleep 600"}}}}}};
  ASSERT_TRUE(base::MkdirAll(store_, 0700));
  ASSERT_TRUE(base::WriteFile(base::path::Join(store_, "config.json"), config.dump(), 0600));
  Start();
  Expect("Type your message");
  Line("/agent use silent");
  // The agent runs (and is being waited on) once it has written its pid.
  std::string pid;
  for (auto end = base::testkit::DeadlineFromNow(kScreenWait);
       pid.empty() && std::chrono::steady_clock::now() < end;) {
    pid = base::TrimSpace(base::ReadFile(pid_file).value_or(""));
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(pid.empty()) << "the agent never started";
  ASSERT_TRUE(tmux_->Keys({"Escape"}).has_value());
  Expect("agent use silent interrupted");
  const std::string proc = "/proc/" + pid + "/stat";
  bool gone = false;
  for (auto end = base::testkit::DeadlineFromNow(kScreenWait);
       !gone && std::chrono::steady_clock::now() < end;) {
    auto stat = base::ReadFile(proc);
    gone = !stat || stat->find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the agent outlived the interrupted hand-off";
  // The local controller still answers.
  Line("/agent list");
  Expect("controller: local");
  Quit();
}

}  // namespace
}  // namespace nuvrel::e2e
