// The approval modal on a real terminal (tmux): a long command arrives whole
// in a framed box above the hint row, with its choices and their keys;
// escape sequences written into the command are shown, never drawn, and a
// narrow window scrolls the command inside the box. A call refused there
// never reads as run.

#include <signal.h>

#include <algorithm>
#include <map>

#include "base/fs/fs.h"
#include "base/term/text/text.h"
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
  // Each ESC shows as one "␛" cell: the head takes a cell per byte.
  const int headCells = static_cast<int>(head.size());
  return head +
         std::string(static_cast<std::size_t>(shown - headCells - static_cast<int>(tail.size())),
                     'x') +
         tail;
}

std::string jsonEscaped(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20) {
      out += std::string("\\u00") + kHex[b >> 4] + kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// A BASH call that needs the user's approval in manual mode.
FakeToolCall escalatedBash(const std::string& command) {
  return {.ID = "c1",
          .Name = "BASH",
          .Arguments = R"({"command":")" + jsonEscaped(command) +
                       R"(","justification":"test","sandbox_permissions":"require_escalated"})"};
}

// The rows inside the approval box (the last one drawn, below the welcome
// card), without its border and padding.
std::vector<std::string> boxRows(const std::string& screen) {
  const std::vector<std::string> rows = base::Split(screen, "\n");
  std::size_t top = rows.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (has(rows[i], "╭")) top = i;
  }
  std::vector<std::string> out;
  for (std::size_t i = top + 1; i < rows.size() && !has(rows[i], "╰"); ++i) {
    const std::size_t left = rows[i].find("│");
    const std::size_t right = rows[i].rfind("│");
    if (left == std::string::npos || right <= left) continue;
    out.push_back(base::TrimSpace(rows[i].substr(left + 3, right - left - 3)));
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
  EXPECT_TRUE(has(screen, "COMMAND: command: touch " + made + " # ␛[1A␛[2Kxxx")) << screen;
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

// An escape sequence in a command cannot hide what runs: the modal and the
// transcript show its bytes, and the modal warns of them.
TEST_F(InteractiveTest, AnOSCSequenceInACommandIsShownNotHidden) {
  const std::string command = "echo SAFE-LOOKING \x1b] ; touch PWNED.txt #\x07";
  const std::string shown = "echo SAFE-LOOKING ␛] ; touch PWNED.txt #␇";
  server_.Respond([&](const FakeRequest& request) {
    if (request.ToolResults.empty()) return FakeReply{.ToolCalls = {escalatedBash(command)}};
    return FakeReply{.Text = "ran it"};
  });
  Start({{"NUVREL_PERMISSION_MODE", "manual"}});
  Expect("Type your message");
  Line("make it");
  const std::string screen = Expect("enter confirm  esc cancel");
  EXPECT_TRUE(has(screen, "COMMAND: command: " + shown)) << screen;
  EXPECT_TRUE(has(screen, "WARNING: the command holds control characters")) << screen;
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  const std::string after = Expect("ran it");
  EXPECT_TRUE(base::Exists(base::path::Join(workspace_, "PWNED.txt")));
  EXPECT_TRUE(has(after, "Ran " + shown)) << after;
}

// Characters that draw nothing or reorder the line around them (a right to
// left override, a zero-width space) cannot hide what runs either: the
// modal shows their code points and warns. While the answer is awaited the
// call has not run, and its row says so.
TEST_F(InteractiveTest, InvisibleCharactersAreShownAndAWaitingCallIsNotHeadedAsRun) {
  const std::string command = "echo SAFE \u202e;touch NOT-YET-RUN #\u200b";
  const std::string shown = "echo SAFE <U+202E>;touch NOT-YET-RUN #<U+200B>";
  server_.Respond([&](const FakeRequest& request) {
    if (request.ToolResults.empty()) return FakeReply{.ToolCalls = {escalatedBash(command)}};
    return FakeReply{.Text = "ran it"};
  });
  Start({{"NUVREL_PERMISSION_MODE", "manual"}}, true, "", 120, 40);
  Expect("Type your message");
  Line("make it");
  const std::string screen = Expect(
      [](const std::string& s) {
        return has(s, "enter confirm  esc cancel") && has(s, "Waiting for approval");
      },
      "the modal and the waiting call");
  EXPECT_TRUE(has(screen, "COMMAND: command: " + shown)) << screen;
  EXPECT_TRUE(has(screen, "WARNING: the command holds control characters")) << screen;
  EXPECT_TRUE(has(screen, "• Waiting for approval: " + shown)) << screen;
  for (const std::string& row : base::Split(screen, "\n")) {
    EXPECT_FALSE(has(row, "Ran ")) << row;
  }
  EXPECT_FALSE(base::Exists(base::path::Join(workspace_, "NOT-YET-RUN")));
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  const std::string after = Expect("ran it");
  EXPECT_TRUE(base::Exists(base::path::Join(workspace_, "NOT-YET-RUN")));
  EXPECT_TRUE(has(after, "Ran " + shown)) << after;
  EXPECT_FALSE(has(after, "Waiting for approval")) << after;
}

// In a narrow window the box fits the window and the command wraps inside
// it; PgDn scrolls through the rest, so every character is seen before
// Enter approves it.
TEST_F(InteractiveTest, ANarrowWindowShowsTheWholeCommandInTheBox) {
  std::string payload;
  for (int i = 0; payload.size() < 295; ++i) payload += "w" + std::to_string(i) + "-";
  payload.resize(295);
  const std::string command = "echo " + payload;  // 300 characters
  server_.Respond([&](const FakeRequest& request) {
    if (request.ToolResults.empty()) return FakeReply{.ToolCalls = {escalatedBash(command)}};
    return FakeReply{.Text = "not allowed"};
  });
  for (const int width : {30, 20}) {
    SCOPED_TRACE(width);
    Start({{"NUVREL_PERMISSION_MODE", "manual"}}, true, "", width, 30);
    // The composer's placeholder is cut at this width; the welcome card is
    // drawn whole, its top right corner inside the window.
    const std::string start = Expect(
        [](const std::string& s) { return has(s, "NUVREL") && has(s, "╰"); }, "the welcome card");
    EXPECT_TRUE(has(start, "╮")) << start;
    Line("make it");
    std::string screen = Expect("▎ ");
    for (const std::string& row : base::Split(screen, "\n")) {
      EXPECT_LE(base::term::Width(row), width) << row;
    }
    // The header rows by their index in the box, page by page.
    std::map<int, std::string> header;
    for (int page = 0; page < 20; ++page) {
      const std::vector<std::string> rows = boxRows(screen);
      int first = 0;
      std::size_t count = rows.size();
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].starts_with("…")) continue;
        count = i;
        if (const std::size_t up = rows[i].find("↑"); up != std::string::npos) {
          first = std::stoi(rows[i].substr(up + std::string("↑").size()));
        }
        break;
      }
      for (std::size_t i = 0; i < count; ++i) header[first + static_cast<int>(i)] = rows[i];
      const bool more = count < rows.size() && (first == 0 || has(rows[count], "↓"));
      if (!more) break;
      ASSERT_TRUE(tmux_->Keys({"PageDown"}).has_value());
      const std::string before = screen;
      screen = Expect([&](const std::string& s) { return s != before && has(s, "▎ "); },
                      "the box scrolled");
    }
    std::string all;
    for (const auto& [index, row] : header) all += row;
    std::erase(all, ' ');
    EXPECT_TRUE(has(all, "command:" + command.substr(0, 4) + payload)) << all;
    ASSERT_TRUE(tmux_->Keys({"Escape"}).has_value());
    Expect("not allowed");
    tmux_.reset();
  }
}

// A network grant is shown for what it opens: the network, not the host's
// local services, which stay closed to the command.
TEST_F(InteractiveTest, ANetworkGrantNamesWhatItOpens) {
  server_.Respond([&](const FakeRequest& request) {
    if (request.ToolResults.empty()) {
      return FakeReply{
          .ToolCalls = {{.ID = "c1",
                         .Name = "BASH",
                         .Arguments =
                             R"({"command":"npm install",)"
                             R"("justification":"npm install needs the network",)"
                             R"("sandbox_permissions":"with_additional_permissions",)"
                             R"("additional_permissions":{"network":{"enabled":true}}})"}}};
    }
    return FakeReply{.Text = "not allowed"};
  });
  Start({{"NUVREL_PERMISSION_MODE", "manual"}});
  Expect("Type your message");
  Line("install");
  const std::string screen = Expect("enter confirm  esc cancel");
  const std::string box = base::Join(boxRows(screen), " ");
  EXPECT_TRUE(has(box, "network: TCP/UDP and name lookups; the host's unix sockets")) << screen;
  EXPECT_TRUE(has(box, "stay closed")) << screen;
  EXPECT_FALSE(has(box, "network: enabled")) << screen;
  ASSERT_TRUE(tmux_->Keys({"Escape"}).has_value());
  Expect("not allowed");
}

// Keys already waiting when the approval dialog is drawn answer nothing: the
// dialog stays open until a key is pressed after it is drawn. The program
// runs as a shell's job and is stopped (kill -TSTP) with its dialog open;
// "fg" goes to the shell with an Enter (in the form a terminal with kitty's
// keyboard protocol sends it) and a "y" right behind it in one write, which
// wait in the terminal while the program continues and draws its whole
// screen again, the dialog included.
TEST_F(InteractiveTest, KeysWaitingWhenTheDialogIsDrawnAnswerNothing) {
  const std::string made = base::path::Join(workspace_, "made");
  server_.Respond([&](const FakeRequest& request) {
    if (request.ToolResults.empty())
      return FakeReply{.ToolCalls = {escalatedBash("touch " + made)}};
    return FakeReply{.Text = "ran it"};
  });
  const int pid = StartAsJob({{"NUVREL_PERMISSION_MODE", "manual"}}, "");
  ASSERT_GT(pid, 0);
  Line("make it");
  Expect("enter confirm  esc cancel");
  ASSERT_EQ(::kill(pid, SIGTSTP), 0);
  ExpectStopped();
  // The shell reads up to the end of its line, one byte at a time.
  Raw("fg\r\x1b[13uy");
  // The highlight shows again once the dialog takes keys, and a key pressed
  // after that moves it: the dialog is still open.
  const auto highlighted = [](const std::string& choice) {
    return [choice](const std::string& s) {
      for (const std::string& row : base::Split(s, "\n")) {
        if (has(row, "▎") && has(row, choice)) return true;
      }
      return false;
    };
  };
  Expect(highlighted("Allow once"), "the dialog taking keys again");
  ASSERT_TRUE(tmux_->Keys({"Down"}).has_value());
  const std::string screen = Expect(highlighted("Reject once"), "the highlight moved by a key");
  EXPECT_TRUE(has(screen, "Approval Required")) << screen;
  EXPECT_FALSE(base::Exists(made)) << "a waiting key allowed the command";
  EXPECT_EQ(TurnRequests().size(), 1u);
  ASSERT_TRUE(tmux_->Keys({"Up", "Enter"}).has_value());
  Expect("ran it");
  EXPECT_TRUE(base::Exists(made));
}

// A refused call never ran: its header says so, never "Ran".
TEST_F(InteractiveTest, ARejectedCallIsNotHeadedAsRun) {
  const std::string made = base::path::Join(workspace_, "made");
  server_.Respond([&](const FakeRequest& request) {
    if (request.ToolResults.empty())
      return FakeReply{.ToolCalls = {escalatedBash("touch " + made)}};
    return FakeReply{.Text = "not allowed"};
  });
  Start({{"NUVREL_PERMISSION_MODE", "manual"}});
  Expect("Type your message");
  Line("make it");
  Expect("enter confirm  esc cancel");
  ASSERT_TRUE(tmux_->Keys({"Escape"}).has_value());
  const std::string screen = Expect("not allowed");
  EXPECT_FALSE(base::Exists(made));
  bool headed = false;
  for (const std::string& row : base::Split(screen, "\n")) {
    if (!has(row, "touch " + made)) continue;
    headed = true;
    EXPECT_FALSE(has(row, "Ran")) << row;
    EXPECT_TRUE(has(row, "✗ Rejected touch")) << row;
  }
  EXPECT_TRUE(headed) << screen;
}

}  // namespace
}  // namespace nuvrel::e2e
