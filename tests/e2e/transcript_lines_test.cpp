// Lines of the interactive transcript in a real terminal: a provider's error
// text reaches the screen as one clean line, never as terminal commands, and
// never with the key it quotes. So do a headless answer and error written to
// a terminal.

#include <memory>
#include <regex>

#include "base/fs/fs.h"
#include "base/sync/latch.h"
#include "tests/e2e/tmux_fixture.h"

namespace nuvrel::e2e {
namespace {

using TranscriptLinesTest = InteractiveTest;

TEST_F(TranscriptLinesTest, AProvidersErrorTextCannotDriveTheTerminal) {
  // A body that is not JSON comes into the error text as it is: escape
  // sequences that would retitle the window and clear the screen.
  server_.Reply({FakeReply{.Status = 400, .ErrorBody = "bad \x1b]0;pwned\x07request\x1b[2J here"}});
  Start();
  Expect("Type your message");
  Line("hi");
  const std::string screen = Expect("error: ");
  EXPECT_TRUE(has(screen, "> hi")) << "the screen was not cleared:\n" << screen;
  EXPECT_TRUE(has(screen, "bad request here")) << screen;
  EXPECT_FALSE(has(screen, "]0;")) << screen;
  auto title = tmux_->Cmd({"display-message", "-p", "-t", "t", "#{pane_title}"});
  ASSERT_TRUE(title.has_value());
  EXPECT_FALSE(has(*title, "pwned")) << *title;
  Quit();
}

TEST_F(TranscriptLinesTest, AFirstLineWithoutAModelSaysWhatToDo) {
  Start({}, false);
  Expect("Type your message");
  Line("hi");
  const std::string screen =
      Expect("error: no model is configured yet: run /connect to choose a provider and model");
  EXPECT_FALSE(has(screen, "gatewayapp")) << screen;
  Quit();
}

// `-p` on a terminal: an answer (standard output) and a provider's error
// body (standard error) that set the window title and write tmux's clipboard
// buffer reach the pane as text only.
TEST_F(TranscriptLinesTest, HeadlessOutputCannotDriveTheTerminal) {
  const std::string hostile = "\x1b]0;pwned\x07\x1b]2;pwned\x1b\\\x1b]52;c;cHduZWQ=\x07";
  const struct {
    const char* name;
    FakeReply reply;
    std::string shown;
  } cases[] = {
      {"answer", FakeReply{.Text = "the answer" + hostile + " ends here"}, "the answer ends here"},
      {"error", FakeReply{.Status = 400, .ErrorBody = "<html>bad" + hostile + " gateway</html>"},
       "bad gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<base::Latch>();
    FakeReply reply = c.reply;
    reply.Await = gate;
    server_.Reply(reply);
    Start({}, true, "-p hi");
    // The pane takes clipboard writes from programs, as a user's may.
    ASSERT_TRUE(tmux_->Cmd({"set-option", "-s", "set-clipboard", "on"}).has_value());
    gate->Set();
    const std::string screen = Expect(kEnded);
    EXPECT_TRUE(has(screen, c.shown)) << screen;
    EXPECT_FALSE(has(Title(), "pwned")) << Title();
    auto buffers = tmux_->Cmd({"list-buffers", "-F", "#{buffer_sample}"});
    ASSERT_TRUE(buffers.has_value());
    EXPECT_EQ(*buffers, "") << "the clipboard buffer was written";
    tmux_.reset();
  }
}

TEST_F(TranscriptLinesTest, AKeyTheProviderEchoesIsMasked) {
  server_.Reply(
      {FakeReply{.Status = 401, .ErrorBody = std::string("Incorrect API key provided: ") + kKey}});
  Start();
  Expect("Type your message");
  Line("hi");
  const std::string screen = Expect("Incorrect API key provided: ***");
  EXPECT_FALSE(has(screen, kKey)) << screen;
  Quit();
  auto whole = tmux_->Cmd({"capture-pane", "-p", "-S", "-", "-t", "t"});
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(has(*whole, kKey)) << *whole;
}

// A command the model left running in the background says it runs until it
// has ended, well after its call returned and the turn was over.
TEST_F(TranscriptLinesTest, ABackgroundCommandIsHeadedRunningUntilItEnds) {
  server_.Respond(CallThenDone(GatedBash()));
  Start();
  Expect("Type your message");
  Line("start it");
  const std::string running = Expect([](const std::string& s) { return turnDividers(s) >= 1; },
                                     "the turn's end with the command still running");
  EXPECT_TRUE(has(running, "• Running echo FIRST;")) << running;
  EXPECT_FALSE(has(running, "• Ran ")) << running;
  ASSERT_TRUE(base::WriteFile(base::path::Join(workspace_, kTaskGate), "", 0644));
  const std::string ended = Expect("• Ran echo FIRST;");
  EXPECT_FALSE(has(ended, "• Running ")) << ended;
  Quit();
}

// A command's summary counts the kept output lines it hides, and says the
// bytes the kept output left out, whose lines were never seen.
TEST_F(TranscriptLinesTest, ALongCommandsSummarySaysWhatWasLeftOut) {
  server_.Respond(
      CallThenDone({.ID = "c1", .Name = "BASH", .Arguments = R"({"command":"seq 1 200000"})"}));
  Start();
  Expect("Type your message");
  Line("count");
  static const std::regex count(R"(\.\.\. \+([0-9]+) lines and ([0-9]+) bytes left out)");
  const std::string summary =
      Expect([](const std::string& s) { return std::regex_search(s, count); }, "the summary");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(summary, m, count));
  // 1,288,895 bytes in 200,000 lines: the first 64 KiB and the last 256 KiB
  // are kept, 50,223 lines with the line between them that names the bytes
  // left out; the summary shows four of them.
  EXPECT_EQ(m[1].str(), "50219") << summary;
  EXPECT_EQ(m[2].str(), std::to_string(1288895 - (64 << 10) - (256 << 10))) << summary;
  Expect([](const std::string& s) { return turnDividers(s) >= 1; }, "the turn's end");
  Quit();
}

}  // namespace
}  // namespace nuvrel::e2e
