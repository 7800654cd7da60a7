// The approval modal on a real terminal (tmux): a long command arrives whole
// in a framed box above the hint row, with its choices and their keys, and
// escape sequences written into the command cannot change the screen.

#include <algorithm>

#include "base/fs/fs.h"
#include "tests/e2e/tmux_fixture.h"

namespace nuvrel::e2e {
namespace {

// A command whose last word ends a row of the 92-cell box text exactly
// inside that row, so the word is read whole off the screen.
std::string longCommand(const std::string& path) {
  const std::string head = "touch " + path + " # \x1b[1A\x1b[2K";
  const std::string tail = " END-OF-COMMAND";
  // "COMMAND: command: " and the command's shown cells end 20 cells into a
  // fourth row.
  const int shown = 92 * 3 + 20 - 18;
  const int headCells = static_cast<int>(head.size()) - 8;  // the two sequences draw nothing
  return head +
         std::string(static_cast<std::size_t>(shown - headCells - static_cast<int>(tail.size())),
                     'x') +
         tail;
}

std::string jsonEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\x1b') {
      out += "\\u001b";
    } else {
      out += c;
    }
  }
  return out;
}

TEST_F(InteractiveTest, AnApprovalShowsTheWholeCommandInTheModalAndEnterAllowsIt) {
  const std::string made = base::path::Join(workspace_, "made");
  const std::string command = longCommand(made);
  server_.Respond([&](const FakeRequest& request) {
    if (request.ToolResults.empty()) {
      return FakeReply{
          .ToolCalls = {{.ID = "c1",
                         .Name = "BASH",
                         .Arguments = R"({"command":")" + jsonEscaped(command) +
                                      R"(","justification":"test",)"
                                      R"("sandbox_permissions":"require_escalated"})"}}};
    }
    return FakeReply{.Text = "ran it"};
  });
  Start({{"NUVREL_PERMISSION_MODE", "manual"}});
  Expect("Type your message");
  Line("make it");
  const std::string screen = Expect("enter confirm  esc cancel");
  EXPECT_TRUE(has(screen, "╭")) << screen;
  EXPECT_TRUE(has(screen, "COMMAND: command: touch " + made + " # xxx")) << screen;
  EXPECT_TRUE(has(screen, "END-OF-COMMAND")) << screen;
  EXPECT_FALSE(has(screen, "more lines")) << screen;
  // The modal ends above the hint row, with a blank row between.
  const std::vector<std::string> rows = base::Split(screen, "\n");
  const auto hint = std::find_if(rows.begin(), rows.end(), [](const std::string& r) {
    return has(r, "enter confirm  esc cancel");
  });
  ASSERT_NE(hint, rows.end());
  ASSERT_GE(hint - rows.begin(), 2);
  EXPECT_EQ(base::TrimSpace(*(hint - 1)), "");
  EXPECT_TRUE(has(*(hint - 2), "╰")) << *(hint - 2);
  EXPECT_FALSE(base::Exists(made));
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  Expect("ran it");
  EXPECT_TRUE(base::Exists(made));
}

}  // namespace
}  // namespace nuvrel::e2e
