#pragma once
// The built program's interactive mode in a real terminal (tmux), against the
// fixture's fake model server: start it, wait for text on the screen, type
// lines and quit it the way a user does.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/deadline.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tests/e2e/fixture.h"
#include "tests/support/tmux.h"
#include "tui/tuiapp/model.h"

namespace nuvrel::e2e {

using testsupport::kScreenWait;
using testsupport::Tmux;

inline constexpr char kEnded[] = "NUVREL-EXIT=";
inline constexpr char kKey[] = "sk-test-5ecret";
inline constexpr char kCtrlCHint[] = "press Ctrl+C again to quit";

inline bool has(const std::string& screen, const std::string& what) {
  return screen.find(what) != std::string::npos;
}

inline std::string shq(const std::string& s) {
  return testsupport::ShellQuote(s);
}

// Rows such as "──── 1.2s ────".
inline int turnDividers(const std::string& screen) {
  static const std::regex rule("(─)+ [0-9][0-9.m]*s (─)+");
  int n = 0;
  for (const std::string& row : base::Split(screen, "\n")) {
    if (std::regex_search(row, rule)) ++n;
  }
  return n;
}

inline bool anyRunningTip(const std::string& screen) {
  for (const std::string& tip : tui::tuiapp::runningTips()) {
    if (has(screen, tip.substr(0, 30))) return true;
  }
  return false;
}

class InteractiveTest : public HeadlessTest {
 protected:
  void SetUp() override {
    if (const std::string why = Tmux::Missing(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override { tmux_.reset(); }

  // The program in tmux, started in `run_dir_`, with the fixture's
  // environment, `env` over it, and after it ends its exit code and the
  // terminal's line discipline. Without `configured` it starts with no
  // provider or model given; `flags` go after the model's. The window is
  // `width`×`height` cells.
  void Start(std::map<std::string, std::string> env = {}, bool configured = true,
             const std::string& flags = "", int width = 100, int height = 30) {
    std::string cmd =
        "cd " + shq(run_dir_) + " && " + ProgramCommand(std::move(env), configured, flags);
    cmd += std::string("; echo ") + kEnded +
           "$?; stty -a | tr ' ;' '\\n\\n' | grep -x -- '-\\?icanon'; sleep 600";
    auto t = Tmux::Start("sh -c " + shq(cmd), width, height, {"escape-time 0"});
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    tmux_ = std::move(*t);
  }
  // The shell command that runs the program as Start does.
  std::string ProgramCommand(std::map<std::string, std::string> env, bool configured,
                             const std::string& flags) const {
    env.emplace("OPENAI_API_KEY", kKey);
    env.emplace("TERM", "xterm-256color");
    std::string cmd = "env -i";
    for (const auto& [name, value] : Environment(env)) {
      if (name == "TMUX" || name == "TMUX_PANE" || name == "COLORTERM") continue;
      cmd += " " + shq(name + "=" + value);
    }
    if (auto it = env.find("COLORTERM"); it != env.end()) {
      cmd += " " + shq("COLORTERM=" + it->second);
    }
    cmd += std::string(" ") + NUVREL_BINARY;
    if (configured)
      cmd += " -provider openai -base-url " + shq(server_.OpenAIBaseURL()) + " -model m";
    if (!flags.empty()) cmd += " " + flags;
    return cmd;
  }
  // The program as a job of an interactive shell with job control (whose
  // prompt is "shell$ "), as a user starts it: its process id, -1 when it
  // did not start.
  int StartAsJob(std::map<std::string, std::string> env, const std::string& flags) {
    const std::string pidfile = dir_.Join("job.pid");
    const std::string script = dir_.Join("job.sh");
    EXPECT_TRUE(base::WriteFile(script,
                                "cd " + shq(run_dir_) + " && echo $$ > " + shq(pidfile) +
                                    " && exec " + ProgramCommand(std::move(env), true, flags) +
                                    "\n",
                                0644));
    const char* path = std::getenv("PATH");
    auto t = Tmux::Start("env -i TERM=xterm-256color HOME=" + shq(home_) +
                             " PATH=" + shq(path == nullptr ? "/usr/bin:/bin" : path) +
                             " 'PS1=shell$ ' bash --norc --noprofile -i",
                         100, 30, {"escape-time 0"});
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    if (!t) return -1;
    tmux_ = std::move(*t);
    Expect("shell$");
    EXPECT_TRUE(tmux_->Type("sh " + shq(script)).has_value());
    EXPECT_TRUE(tmux_->Keys({"Enter"}).has_value());
    Expect("Type your message");
    std::string pid;
    base::testkit::WaitUntil(
        [&] {
          pid = base::TrimSpace(base::ReadFile(pidfile).value_or(""));
          return !pid.empty();
        },
        kScreenWait);
    return pid.empty() ? -1 : std::stoi(pid);
  }
  // The shell's prompt after the job stopped, on the main screen.
  std::string ExpectStopped() {
    const std::string screen = Expect(
        [](const std::string& s) {
          const std::size_t stopped = s.find("Stopped");
          return stopped != std::string::npos && s.find("shell$", stopped) != std::string::npos;
        },
        "the shell's prompt after the stop");
    EXPECT_EQ(tmux_->Cmd({"display-message", "-p", "-t", "t", "#{alternate_on}"}).value_or("?"),
              "0\n")
        << "the shell's prompt on the program's screen:\n"
        << screen;
    return screen;
  }
  // Bytes as the terminal sends them (send-keys -H), in one write.
  void Raw(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::vector<std::string> args = {"send-keys", "-t", "t", "-H"};
    for (unsigned char c : bytes) args.push_back({kHex[c >> 4], kHex[c & 15]});
    ASSERT_TRUE(tmux_->Cmd(args).has_value());
  }

  std::string Expect(const std::function<bool(const std::string&)>& ok, const std::string& what,
                     std::chrono::milliseconds deadline = kScreenWait) {
    auto [matched, screen] = tmux_->WaitFor(ok, deadline);
    EXPECT_TRUE(matched) << "waiting for " << what << " on:\n" << screen;
    return screen;
  }
  std::string Expect(const std::string& what, std::chrono::milliseconds deadline = kScreenWait) {
    return Expect([&](const std::string& s) { return has(s, what); }, what, deadline);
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
  void Quit() {
    auto [quit, screen] = tmux_->PressTwiceToQuit("C-c", kCtrlCHint, kEnded);
    ASSERT_TRUE(quit) << "quitting with Ctrl+C twice, on:\n" << screen;
    EXPECT_TRUE(has(screen, std::string(kEnded) + "0")) << screen;
    auto alt = tmux_->Cmd({"display-message", "-p", "-t", "t", "#{alternate_on}"});
    ASSERT_TRUE(alt.has_value());
    EXPECT_EQ(*alt, "0\n") << "back on the main screen";
    const std::string after = Expect("icanon");
    EXPECT_FALSE(has(after, "-icanon")) << "the terminal is left in raw mode:\n" << after;
  }

  // Keeps every frame the program writes from now on in a file of its own
  // (a pane has one pipe: an earlier recording ends): a short-lived hint may
  // come and go between two reads of the screen.
  std::string RecordFrames() {
    const std::string frames = dir_.Join("frames-" + std::to_string(++recordings_));
    EXPECT_TRUE(tmux_->Cmd({"pipe-pane", "-t", "t", "cat >> " + shq(frames)}).has_value());
    return frames;
  }
  // Whether `text` was drawn into the recorded frames within `wait`.
  bool Drawn(const std::string& frames, const std::string& text,
             std::chrono::milliseconds wait = kScreenWait) {
    return base::testkit::WaitUntil(
        [&] {
          auto written = base::ReadFile(frames);
          return written.has_value() && has(*written, text);
        },
        wait);
  }
  // The bytes an xterm sends for a mouse event in SGR form (x, y from 0);
  // `button` 0 is the left button, 32 added for a drag, 64/65 the wheel.
  void Mouse(int button, int x, int y, bool press) {
    Raw("\x1b[<" + std::to_string(button) + ";" + std::to_string(x + 1) + ";" +
        std::to_string(y + 1) + (press ? "M" : "m"));
  }
  std::string Title() {
    auto t = tmux_->Cmd({"display-message", "-p", "-t", "t", "#{pane_title}"});
    EXPECT_TRUE(t.has_value());
    return base::TrimSpace(t.value_or(""));
  }
  // Waits for the pane's title to be `want`; the last title either way.
  std::string ExpectTitle(const std::string& want) {
    std::string title;
    const auto by = base::testkit::DeadlineFromNow(kScreenWait);
    while (std::chrono::steady_clock::now() < by) {
      if ((title = Title()) == want) return title;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "title " << title << ", waiting for " << want;
    return title;
  }
  std::vector<std::string> Rows() {
    auto text = tmux_->ScreenText();
    EXPECT_TRUE(text.has_value());
    return base::Split(text.value_or(""), "\n");
  }
  // The row and the cell column where `what` first shows; -1 when it does not.
  std::pair<int, int> Find(const std::string& what) {
    const std::vector<std::string> rows = Rows();
    for (std::size_t y = 0; y < rows.size(); ++y) {
      const std::size_t at = rows[y].find(what);
      if (at != std::string::npos) {
        return {static_cast<int>(y), static_cast<int>(base::RuneCount(rows[y].substr(0, at)))};
      }
    }
    return {-1, -1};
  }

  std::unique_ptr<Tmux> tmux_;
  int recordings_ = 0;
};

}  // namespace nuvrel::e2e
