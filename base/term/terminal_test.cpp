#include "base/term/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/term/program.h"
#include "base/testing/deadline.h"

namespace nuvrel::base::term {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the code under test gets the replica, the test plays
// the terminal on the controller side.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::openpty(&controller_, &replica_, nullptr, nullptr, nullptr), 0);
  }
  void TearDown() override {
    ::close(controller_);
    ::close(replica_);
  }
  std::string ReadController(std::chrono::milliseconds wait) {
    std::string got;
    pollfd p{controller_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      char buf[512];
      const ssize_t n = ::read(controller_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      wait = 20ms;
    }
    return got;
  }
  // What the program writes until `text` shows (or a deadline far above any
  // real delay passes).
  std::string ReadUntil(const std::string& text) {
    std::string got;
    const auto until = base::testkit::DeadlineFromNow(10s);
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{controller_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(controller_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  int controller_ = -1;
  int replica_ = -1;
};

TEST_F(PtyTest, BackgroundColourQuery) {
  std::thread terminal([&] {
    const std::string q = ReadController(2s);
    EXPECT_NE(q.find("\x1b]11;?\a"), std::string::npos);
    const std::string reply = "\x1b]11;rgb:1e1e/2020/2a2a\x1b\\";
    EXPECT_EQ(::write(controller_, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  });
  termios before{};
  ::tcgetattr(replica_, &before);
  auto c = QueryBackgroundColor(replica_, replica_, 5s);
  terminal.join();
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(*c, Color::RGB(0x1e, 0x20, 0x2a));
  termios after{};
  ::tcgetattr(replica_, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST_F(PtyTest, BackgroundColourQueryTimesOut) {
  auto c = QueryBackgroundColor(replica_, replica_, 50ms);
  EXPECT_FALSE(c.has_value());
  EXPECT_FALSE(QueryBackgroundColor(-1, replica_, 50ms).has_value());
}

TEST_F(PtyTest, RawModeAndSettingsRestored) {
  termios before{};
  ASSERT_EQ(::tcgetattr(replica_, &before), 0);
  {
    auto s = TerminalSession::Open(replica_, replica_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_TRUE((*s)->input_is_terminal());
    termios raw{};
    ::tcgetattr(replica_, &raw);
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(raw.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_FALSE(TerminalSession::Open(replica_, replica_).has_value());  // one at a time

    View v;
    v.alt_screen = true;
    v.mouse = MouseMode::kCellMotion;
    v.title =
        "a\x1b]title\a"
        "b";
    ASSERT_TRUE((*s)->Apply(v).has_value());
    const std::string applied = ReadController(200ms);
    EXPECT_NE(applied.find("\x1b[?2004h"), std::string::npos);
    EXPECT_NE(applied.find("\x1b[?1049h\x1b[?7l"), std::string::npos);
    EXPECT_NE(applied.find("\x1b[?1002h\x1b[?1006h"), std::string::npos);
    EXPECT_NE(applied.find("\x1b]2;a]titleb\a"), std::string::npos);
    ASSERT_TRUE((*s)->Apply(v).has_value());
    EXPECT_EQ(ReadController(50ms), "");  // unchanged settings write nothing
  }
  const std::string back = ReadController(200ms);
  EXPECT_NE(back.find("\x1b[?7h\x1b[?1049l"), std::string::npos);
  EXPECT_NE(back.find("\x1b[?1002l"), std::string::npos);
  EXPECT_NE(back.find("\x1b[?2004l"), std::string::npos);
  termios after{};
  ::tcgetattr(replica_, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

// A terminal draws some emoji sequences wider than counted; with autowrap on
// such a row spills onto the next. Autowrap is off exactly while the
// alternate screen is on.
TEST(SettingsChangeTest, AutowrapOffOnlyOnTheAlternateScreen) {
  View main_screen, alt;
  alt.alt_screen = true;
  EXPECT_EQ(TerminalSession::SettingsChange(main_screen, alt), "\x1b[?1049h\x1b[?7l");
  EXPECT_EQ(TerminalSession::SettingsChange(alt, main_screen), "\x1b[?7h\x1b[?1049l");
  EXPECT_EQ(TerminalSession::SettingsChange(alt, alt), "");
}

// A program ended by a signal on the alternate screen turns autowrap back on.
TEST_F(PtyTest, ASignalRestoresAutowrap) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto s = TerminalSession::Open(replica_, replica_);
    View v;
    v.alt_screen = true;
    if (!s || !(*s)->Apply(v)) ::_exit(2);
    ::raise(SIGTERM);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  const std::string written = ReadController(200ms);
  const std::size_t off = written.find("\x1b[?7l");
  ASSERT_NE(off, std::string::npos);
  EXPECT_NE(written.find("\x1b[?7h", off), std::string::npos);
}

// A stop from outside (kill -TSTP) gives the terminal back before the
// program stops: the main screen, the cursor, bracketed paste off and cooked
// mode. A continue takes it again and draws the whole screen.
TEST_F(PtyTest, AStopGivesTheTerminalBackAndAContinueTakesItAgain) {
  termios cooked{};
  ASSERT_EQ(::tcgetattr(replica_, &cooked), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A group of its own, with its parent outside it: not orphaned, so a
    // stop signal stops it.
    ::setpgid(0, 0);
    class Screen : public Model {
     public:
      Cmd Init() override { return nullptr; }
      Cmd Update(const Msg& msg) override {
        const auto* k = msg.As<KeyMsg>();
        return k && k->text == "q" ? Quit() : nullptr;
      }
      View Render() const override {
        View v;
        v.content = "WHOLE SCREEN";
        v.alt_screen = true;
        return v;
      }
    };
    ProgramOptions o;
    o.input_fd = replica_;
    o.output_fd = replica_;
    Program program(std::make_shared<Screen>(), o);
    ::_exit(program.Run(Context::Background()) ? 0 : 1);
  }
  const auto lflag = [&] {
    termios t{};
    ::tcgetattr(replica_, &t);
    return t.c_lflag & (ECHO | ICANON | ISIG);
  };
  ASSERT_NE(ReadUntil("WHOLE SCREEN").find("WHOLE SCREEN"), std::string::npos);
  EXPECT_EQ(lflag(), 0u) << "raw mode";

  ASSERT_EQ(::kill(child, SIGTSTP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  const std::string stopped = ReadController(200ms);
  for (const char* back : {"\x1b[?1049l", "\x1b[?25h", "\x1b[?2004l"}) {
    EXPECT_NE(stopped.find(back), std::string::npos) << back + 1;
  }
  EXPECT_EQ(lflag(), cooked.c_lflag & (ECHO | ICANON | ISIG)) << "cooked mode while stopped";

  ASSERT_EQ(::kill(child, SIGCONT), 0);
  const std::string resumed = ReadUntil("WHOLE SCREEN");
  for (const char* again : {"\x1b[?1049h", "\x1b[?2004h", "WHOLE SCREEN"}) {
    EXPECT_NE(resumed.find(again), std::string::npos) << again + 1;
  }
  EXPECT_EQ(lflag(), 0u) << "raw mode again";

  ASSERT_EQ(::write(controller_, "q", 1), 1);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace nuvrel::base::term
