// Lines of the interactive transcript in a real terminal: a provider's error
// text reaches the screen as one clean line, never as terminal commands.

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

}  // namespace
}  // namespace nuvrel::e2e
