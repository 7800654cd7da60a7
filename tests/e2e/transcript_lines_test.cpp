// Lines of the interactive transcript in a real terminal: a provider's error
// text reaches the screen as one clean line, never as terminal commands, and
// never with the key it quotes.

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

}  // namespace
}  // namespace nuvrel::e2e
