// The terminal UI end to end in a real terminal (tmux): the welcome card at
// two widths, the mouse scrolling, toggling a tool panel and copying a
// dragged selection into the terminal's clipboard, and a retried provider
// request said while it waits.

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/fs/fs.h"
#include "base/sync/latch.h"
#include "base/text/text.h"
#include "base/text/utf8.h"
#include "tests/e2e/tmux_fixture.h"

namespace nuvrel::e2e {
namespace {

using std::chrono::seconds;

using ScreenTest = InteractiveTest;

FakeReply allowReview() {
  return FakeReply{.Text = R"({"outcome":"allow","risk_level":"low","rationale":"read only"})"};
}

// The transcript rows of a screen (above the composer's rule), without the
// scrollbar: the scrollbar shows for a while after each scroll and the rows
// below fill in as the run's figures come, so those differ between two reads
// of the same view.
std::string transcriptOf(const std::string& screen) {
  std::vector<std::string> rows;
  for (std::string row : base::Split(screen, "\n")) {
    if (row.starts_with("───")) break;
    for (const char* glyph : {"▎", "▏"}) {
      for (std::size_t at; (at = row.find(glyph)) != std::string::npos;) row.replace(at, 3, " ");
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    rows.push_back(std::move(row));
  }
  return base::Join(rows, "\n");
}

// The widest row of a screen, in cells.
std::size_t widestRow(const std::string& screen) {
  std::size_t widest = 0;
  for (const std::string& row : base::Split(screen, "\n")) {
    widest = std::max(widest, base::RuneCount(row));
  }
  return widest;
}

// The width of the card's frame: its top row from "╭" to "╮".
int cardWidth(const std::string& screen) {
  for (const std::string& row : base::Split(screen, "\n")) {
    const std::size_t l = row.find("╭"), r = row.rfind("╮");
    if (l != std::string::npos && r != std::string::npos && r > l) {
      return static_cast<int>(base::RuneCount(row.substr(l, r - l))) + 1;
    }
  }
  return -1;
}

TEST_F(ScreenTest, TheWelcomeCardFitsTheWindow) {
  Start({}, false);
  std::string screen = Expect("shift+tab");
  for (const char* want :
       {"NUVREL", "model:", "not configured (/connect)", "tip:", "type / for command list"}) {
    EXPECT_TRUE(has(screen, want)) << want << " on:\n" << screen;
  }
  EXPECT_EQ(cardWidth(screen), 68) << screen;
  ASSERT_TRUE(tmux_->Cmd({"resize-window", "-t", "t", "-x", "36", "-y", "30"}).has_value());
  screen = Expect([](const std::string& s) { return cardWidth(s) == 30; }, "a 30-cell card");
  Quit();
}

TEST_F(ScreenTest, TheMouseScrollsTogglesAToolPanelAndCopiesADrag) {
  server_.Respond([](const FakeRequest& r) {
    if (IsReview(r)) {
      return FakeReply{.Text = R"({"outcome":"allow","risk_level":"low","rationale":"read only"})"};
    }
    if (!r.ToolResults.empty()) {
      std::string text;
      for (int i = 10; i < 40; ++i) text += "para " + std::to_string(i) + "\n\n";
      return FakeReply{.Text = text + "the end"};
    }
    return FakeReply{
        .ToolCalls = {{.ID = "c1",
                       .Name = "BASH",
                       .Arguments = R"({"command":"ls -la","justification":"look"})"}}};
  });
  // No display: no clipboard program takes the text, only the terminal.
  Start({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true, "-token t");
  ASSERT_TRUE(tmux_->Cmd({"set-option", "-s", "set-clipboard", "on"}).has_value());
  Expect("Type your message");
  Line("look around");
  // The long answer has pushed the tool's header off the screen.
  Expect([](const std::string& s) { return has(s, "the end") && !has(s, "• Ran ls -la"); },
         "the answer's end with the header scrolled away");

  // The wheel: up until the tool's header shows, then down to the tail.
  int ups = 0;
  for (; Find("• Ran ls -la").first < 0 && ups < 20; ++ups) {
    const std::string seen = base::Join(Rows(), "\n");
    Mouse(64, 10, 5, true);
    Expect([&](const std::string& s) { return s != seen; }, "the view scrolled up");
  }
  ASSERT_GT(ups, 0);
  Expect([](const std::string& s) { return !has(s, "the end"); }, "the tail scrolled away");
  auto [y, x] = Find("• Ran ls -la");
  ASSERT_GE(y, 0) << base::Join(Rows(), "\n");

  // A click on the header opens or closes its panel; a second click undoes it.
  const std::string before = transcriptOf(base::Join(Rows(), "\n"));
  Mouse(0, x + 2, y, true);
  Mouse(0, x + 2, y, false);
  Expect([&](const std::string& s) { return transcriptOf(s) != before; }, "the panel toggled");
  Mouse(0, x + 2, y, true);
  Mouse(0, x + 2, y, false);
  Expect([&](const std::string& s) { return transcriptOf(s) == before; },
         "the panel back as it was:\n" + before + "\n");

  // A drag over two transcript rows lands in tmux's buffer through the
  // terminal clipboard sequence.
  const auto [y0, x0] = Find("para 1");
  ASSERT_GE(y0, 0);
  const auto rows = Rows();
  int y1 = -1;
  for (int r = y0 + 1; r < static_cast<int>(rows.size()) && y1 < 0; ++r) {
    if (has(rows[static_cast<std::size_t>(r)], "para ")) y1 = r;
  }
  ASSERT_GT(y1, y0);
  // The hint saying so shows a moment only: every frame is kept and searched.
  const std::string frames = RecordFrames();
  Mouse(0, x0, y0, true);
  Mouse(32, x0 + 7, y1, true);
  Mouse(0, x0 + 7, y1, false);
  EXPECT_TRUE(Drawn(frames, "selected text sent to the terminal's clipboard"));
  // The two "para NN" words; the rows also hold the scrollbar.
  const auto word = [&rows](int r) {
    const std::string& row = rows[static_cast<std::size_t>(r)];
    return row.substr(row.find("para "), 7);
  };
  const std::string first = word(y0), second = word(y1);
  std::string buffer;
  base::testkit::WaitUntil(
      [&] {
        auto b = tmux_->Cmd({"show-buffer"});
        buffer = b ? *b : b.error().Message();
        return b && has(*b, second);
      },
      kScreenWait);
  EXPECT_TRUE(buffer.starts_with(first + "\n")) << buffer;
  EXPECT_TRUE(has(buffer, second)) << buffer;

  // Back to the tail with the wheel: following again.
  for (int i = 0; i < ups + 2; ++i) Mouse(65, 10, 5, true);
  Expect("the end");
  Quit();
}

TEST_F(ScreenTest, AnEscalatedCommandWaitsForTheAnswerInTheModal) {
  const struct {
    std::string key;  // as tmux spells it
    bool removed;
  } cases[] = {{"Escape", false}, {"Enter", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string x = base::path::Join(workspace_, "x");
    ASSERT_TRUE(base::WriteFile(x, "keep\n", 0644));
    server_.Respond([](const FakeRequest& r) {
      if (r.ToolResults.empty()) {
        return FakeReply{
            .ToolCalls = {{.ID = "c1",
                           .Name = "BASH",
                           .Arguments = R"({"command":"rm x","justification":"t",)"
                                        R"("sandbox_permissions":"require_escalated"})"}}};
      }
      return FakeReply{.Text = "done here"};
    });
    const std::size_t before = TurnRequests().size();
    Start({}, true, "-permission-mode manual");
    Expect("Type your message");
    Line("remove it");
    // tmux may show a frame it has only partly read: the whole modal is
    // waited for.
    const char* const wants[] = {"Approval Required", "COMMAND: command: rm x",
                                 "↑/↓ move  enter confirm  esc cancel", "enter  esc"};
    const std::string screen = Expect(
        [&](const std::string& s) {
          return std::all_of(std::begin(wants), std::end(wants),
                             [&](const char* want) { return has(s, want); });
        },
        "the modal with its keys");
    for (const char* want : wants) EXPECT_TRUE(has(screen, want)) << want << " on:\n" << screen;
    ASSERT_TRUE(tmux_->Keys({c.key}).has_value());
    const std::string after = Expect("done here");
    EXPECT_EQ(!base::Exists(x), c.removed);
    const std::vector<FakeRequest> requests = TurnRequests();
    ASSERT_EQ(requests.size(), before + 2);
    ASSERT_FALSE(requests.back().ToolResults.empty());
    if (c.removed) {
      EXPECT_TRUE(has(after, "• Ran rm x")) << after;
    } else {
      // The model hears that the command did not run.
      EXPECT_TRUE(has(requests.back().ToolResults.back(), "requires user approval"))
          << requests.back().ToolResults.back();
    }
    tmux_.reset();
  }
}

TEST_F(ScreenTest, PickersAndThePaletteOnScreen) {
  ASSERT_TRUE(base::WriteFile(base::path::Join(workspace_, "notes.md"), "n\n", 0644));
  Start();
  Expect("Type your message");
  // The command list, sorted, the first row marked.
  ASSERT_TRUE(tmux_->Type("/").has_value());
  std::string screen = Expect("Commands");
  // The rows inside the list's frame: "│ ▸  /agent  │", "│   /approval  │".
  std::vector<std::string> names;
  bool firstMarked = false;
  for (const std::string& row : base::Split(screen, "\n")) {
    const std::size_t l = row.find("│"), r = row.rfind("│");
    if (l == std::string::npos || r <= l) continue;
    std::string t = base::TrimSpace(row.substr(l + 3, r - l - 3));
    const bool marked = t.starts_with("▸ ");
    if (marked) t = base::TrimSpace(t.substr(std::string("▸ ").size()));
    if (!t.starts_with("/")) continue;
    if (names.empty()) firstMarked = marked;
    names.push_back(t);
  }
  EXPECT_TRUE(firstMarked) << screen;
  ASSERT_GE(names.size(), 2u) << screen;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << screen;
  // "/he", Enter completes, Enter runs /help.
  ASSERT_TRUE(tmux_->Type("he").has_value());
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  Expect("available commands:");
  // The palette: its rows, a filter, Enter writes the command.
  ASSERT_TRUE(tmux_->Keys({"C-p"}).has_value());
  Expect("Run slash command");
  ASSERT_TRUE(tmux_->Type("status").has_value());
  Expect([](const std::string& s) { return has(s, "status") && has(s, "Run slash command"); },
         "the palette filtered");
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  Expect([](const std::string& s) { return has(s, "> /status") && !has(s, "Run slash command"); },
         "/status in the composer");
  ASSERT_TRUE(tmux_->Keys({"C-u"}).has_value());
  ASSERT_TRUE(tmux_->Keys({"C-p"}).has_value());
  Expect("Run slash command");
  ASSERT_TRUE(tmux_->Keys({"Escape"}).has_value());
  Expect(
      [](const std::string& s) {
        return has(s, "Type your message") && !has(s, "Run slash command");
      },
      "the palette closed, the composer unchanged");
  // Files after "#": Tab inserts the path.
  ASSERT_TRUE(tmux_->Type("#no").has_value());
  Expect("Files");
  ASSERT_TRUE(tmux_->Keys({"Tab"}).has_value());
  // The screen drops trailing blanks: the next letter shows the space.
  Expect("> #notes.md");
  ASSERT_TRUE(tmux_->Type("x").has_value());
  Expect("> #notes.md x");
  ASSERT_TRUE(tmux_->Keys({"C-u"}).has_value());
  Quit();
}

TEST_F(ScreenTest, AKeyTypedAtTheHiddenStepNeverShowsAndIsNeverCopied) {
  Start({}, false);
  Expect("not configured (/connect)");
  ASSERT_TRUE(tmux_->Cmd({"set-option", "-s", "set-clipboard", "on"}).has_value());
  ASSERT_TRUE(tmux_->Type("/connect openai").has_value());
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  Expect("/connect provider");
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  std::string screen = Expect("/connect api_key");
  EXPECT_TRUE(has(screen, "OPENAI_API_KEY")) << screen;
  const std::string key = "sk-hidden-7777";
  ASSERT_TRUE(tmux_->Type(key).has_value());
  screen = Expect("> " + std::string(key.size(), '*'));
  EXPECT_FALSE(has(screen, "> " + std::string(key.size(), '*') + "█")) << screen;
  // A drag over the masked composer copies nothing.
  const std::vector<std::string> rows = base::Split(screen, "\n");
  for (std::size_t y = 0; y < rows.size(); ++y) {
    if (!has(rows[y], "> ***")) continue;
    const std::string row = rows[y];
    const int x = static_cast<int>(base::RuneCount(row.substr(0, row.find("> ***"))));
    for (auto [button, at, press] :
         {std::tuple{0, x + 2, true}, std::tuple{32, x + 12, true}, std::tuple{0, x + 12, false}}) {
      Mouse(button, at, static_cast<int>(y), press);
    }
  }
  for (const char* k : {"Up", "C-c", "Escape"}) {
    ASSERT_TRUE(tmux_->Keys({k}).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto text = tmux_->ScreenText();
    ASSERT_TRUE(text.has_value());
    EXPECT_FALSE(has(*text, key)) << k << ":\n" << *text;
  }
  // The quit below must not pair with the Ctrl+C above.
  Expect([](const std::string& s) { return !has(s, "press Ctrl+C again"); }, "the hint expired");
  auto buffers = tmux_->Cmd({"list-buffers"});
  EXPECT_FALSE(buffers.has_value() && has(*buffers, key)) << *buffers;
  auto scrollback = tmux_->Cmd({"capture-pane", "-p", "-S", "-", "-t", "t"});
  ASSERT_TRUE(scrollback.has_value());
  EXPECT_FALSE(has(*scrollback, key)) << *scrollback;
  Quit();
}

TEST_F(ScreenTest, ResumeListsRecentSessionsAndEnterReopensOne) {
  server_.Reply(FakeReply{.Text = "answer from the first run"});
  Start();
  Expect("Type your message");
  Line("first run question");
  // Ctrl+D quits only once the turn has ended: wait for its divider.
  Expect(
      [](const std::string& s) {
        return has(s, "answer from the first run") && turnDividers(s) > 0;
      },
      "the first turn ended");
  ASSERT_TRUE(tmux_->Keys({"C-d"}).has_value());
  Expect(kEnded);
  tmux_.reset();

  Start();
  Expect("Type your message");
  EXPECT_FALSE(has(Expect("Type your message"), "first run question"));
  ASSERT_TRUE(tmux_->Type("/resume ").has_value());
  Expect("Recent");
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  Expect("answer from the first run");
  Quit();
}

TEST_F(ScreenTest, AStreamedAnswerDrawsItsMarkdownBesideToolPanels) {
  ASSERT_TRUE(base::WriteFile(workspace_ + "/a.txt", "alpha\n", 0644));
  ASSERT_TRUE(base::WriteFile(workspace_ + "/b.txt", "beta\n", 0644));
  const std::string answer =
      "# Findings\n\n- top level\n  - nested item\n\n| name | size |\n| --- | --- |\n"
      "| a.txt | 6 |\n| b.txt | 5 |\n\n```go\nfunc main() {\n\treturn\n}\n```\n\n"
      "Run `go vet` next.\n";
  // The answer is held until the running title has been seen.
  auto release = std::make_shared<base::Latch>();
  server_.Respond([&answer, release](const FakeRequest& r) {
    if (IsReview(r)) return allowReview();
    if (!r.ToolResults.empty()) {
      return FakeReply{.Text = answer, .Await = release, .ChunkBytes = 20};
    }
    return FakeReply{
        .ToolCalls = {
            {.ID = "c1", .Name = "BASH", .Arguments = R"({"command":"ls","justification":"look"})"},
            {.ID = "c2", .Name = "READ", .Arguments = R"({"path":"a.txt"})"},
            {.ID = "c3", .Name = "READ", .Arguments = R"({"path":"b.txt"})"}}};
  });
  Start({}, true, "-token t");
  ASSERT_TRUE(tmux_->Cmd({"resize-window", "-t", "t", "-x", "100", "-y", "60"}).has_value());
  Expect("Type your message");
  Line("look around");
  Expect("• Explored");
  ExpectTitle("NUVREL • openai/m • running");
  release->Set();
  const std::string screen =
      Expect([](const std::string& s) { return has(s, "go vet") && turnDividers(s) > 0; },
             "the answer and the turn divider");
  for (const char* want : {"Findings", "• top level", "nested item", " │ ", "┼", "func main()",
                           "• Ran ls", "  └ ", "• Explored"}) {
    EXPECT_TRUE(has(screen, want)) << want << " on:\n" << screen;
  }
  EXPECT_FALSE(has(screen, "# Findings")) << screen;
  EXPECT_FALSE(has(screen, "```")) << screen;
  EXPECT_LE(widestRow(screen), 100u) << screen;
  // The code block is drawn in colour or with attributes, not as plain text.
  auto styled = tmux_->Screen();
  ASSERT_TRUE(styled.has_value());
  bool coloured = false;
  for (const auto& row : *styled) {
    if (const auto* run = row.RunAt("func"); run != nullptr) {
      coloured = !run->fg.IsNone() || !run->bg.IsNone() || run->attrs != base::term::Attrs{};
    }
  }
  EXPECT_TRUE(coloured) << screen;
  Quit();
}

// Bytes a command prints that would move the cursor, retitle or clear the
// terminal are shown as text of the panel, never passed to the terminal.
TEST_F(ScreenTest, ToolOutputCannotDriveTheTerminal) {
  server_.Respond([](const FakeRequest& r) {
    if (IsReview(r)) return allowReview();
    if (!r.ToolResults.empty()) return FakeReply{.Text = "all done"};
    return FakeReply{
        .ToolCalls = {{.ID = "c1",
                       .Name = "BASH",
                       .Arguments =
                           R"({"command":"printf '10%%\\r50%%\\r100%%\\n'; )"
                           R"(printf '\\033]0;pwned\\007\\033[2Jok\\n'","justification":"t"})"}}};
  });
  Start({}, true, "-token t");
  Expect("Type your message");
  const std::string idle = Title();
  ASSERT_FALSE(idle.empty());
  Line("show the progress");
  const std::string screen = Expect("all done");
  EXPECT_TRUE(has(screen, "show the progress")) << "the screen was cleared:\n" << screen;
  // The panel's rows: below the command's own line, which quotes it.
  std::size_t hundreds = 0;
  bool ok = false, panel = false;
  for (const std::string& row : base::Split(screen, "\n")) {
    if (has(row, "• Ran printf")) {
      panel = true;
      continue;
    }
    if (!panel) continue;
    if (has(row, "all done")) break;
    for (std::size_t at = row.find("100%"); at != std::string::npos;
         at = row.find("100%", at + 1)) {
      ++hundreds;
    }
    ok = ok || base::TrimSpace(row).ends_with("ok");
  }
  EXPECT_EQ(hundreds, 1u) << screen;
  EXPECT_TRUE(ok) << screen;
  EXPECT_EQ(ExpectTitle(idle), idle);
  // Only colour and attribute sequences reach the pane.
  auto raw = tmux_->Cmd({"capture-pane", "-e", "-p", "-t", "t"});
  ASSERT_TRUE(raw.has_value());
  const std::string rest = std::regex_replace(*raw, std::regex("\x1b\\[[0-9;:]*m"), "");
  EXPECT_EQ(rest.find('\x1b'), std::string::npos) << *raw;
  Quit();
}

TEST_F(ScreenTest, ANarrowerWindowRewrapsTheTranscriptAndHeader) {
  std::string answer;
  for (int i = 0; i < 12; ++i)
    answer += "word" + std::to_string(i) + " lorem ipsum dolor sit amet ";
  answer += "lastword";
  server_.Reply(FakeReply{.Text = answer});
  Start();
  Expect("Type your message");
  Line("tell me");
  std::string screen = Expect("lastword");
  ASSERT_GT(widestRow(screen), 60u) << screen;
  ASSERT_TRUE(tmux_->Cmd({"resize-window", "-t", "t", "-x", "60", "-y", "30"}).has_value());
  // tmux clips the old rows at once; the program's redraw brings back every
  // word, wrapped within the new width, and the card drawn to fit.
  const auto joined = [](const std::string& s) {
    std::string out;
    for (const std::string& row : base::Split(s, "\n")) out += base::TrimSpace(row) + " ";
    return out;
  };
  screen = Expect(
      [&](const std::string& s) {
        const std::string all = joined(s);
        for (int i = 0; i < 12; ++i) {
          if (!has(all, "word" + std::to_string(i) + " lorem")) return false;
        }
        return widestRow(s) <= 60 && has(all, "lastword") && cardWidth(s) > 0 && cardWidth(s) <= 60;
      },
      "the transcript and the card re-wrapped within 60 columns");
  Quit();
}

// The modal's box on a screen: its width from "╭" (to "╮", or to the pane's
// edge when it is wider than the pane), the text inside its side bars, rows
// joined with nothing between them, and whether its bottom edge is drawn.
struct ModalBox {
  int width = -1;
  std::string inside;
  bool closed = false;
};
ModalBox modalBox(const std::string& screen) {
  ModalBox box;
  const std::vector<std::string> rows = base::Split(screen, "\n");
  std::size_t top = rows.size();
  for (std::size_t y = 0; y + 1 < rows.size(); ++y) {
    if (has(rows[y], "╭") && has(rows[y + 1], "Approval Required")) top = y;
  }
  if (top == rows.size()) return box;
  const std::string& row = rows[top];
  const std::size_t l = row.find("╭"), r = row.rfind("╮");
  box.width = static_cast<int>(base::RuneCount(row.substr(l, r == std::string::npos ? r : r - l))) +
              (r == std::string::npos ? 0 : 1);
  for (std::size_t y = top + 1; y < rows.size(); ++y) {
    if (has(rows[y], "╰")) {
      box.closed = true;
      break;
    }
    const std::size_t open = rows[y].find("│ "), close = rows[y].rfind(" │");
    if (open == std::string::npos) continue;
    const std::size_t from = open + std::string("│ ").size();
    box.inside += rows[y].substr(
        from, close == std::string::npos || close < from ? std::string::npos : close - from);
  }
  return box;
}

// A long command in the modal: its detail whole and wrapped, the box sized
// to the window (inside it even at 30 columns), and Enter taking the
// highlighted choice.
TEST_F(ScreenTest, ALongCommandInTheApprovalModalAtThreeWidths) {
  std::string command = "echo";
  while (command.size() < 600) command += " seg" + std::to_string(command.size());
  const struct {
    int width;
    int box;  // cells: inside the pane at every width
  } cases[] = {{200, 96}, {60, 56}, {30, 26}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    server_.Respond([&command](const FakeRequest& r) {
      if (!r.ToolResults.empty()) return FakeReply{.Text = "finished"};
      return FakeReply{
          .ToolCalls = {{.ID = "c1",
                         .Name = "BASH",
                         .Arguments = R"({"command":")" + command +
                                      R"(","justification":"t",)"
                                      R"("sandbox_permissions":"require_escalated"})"}}};
    });
    Start({}, true, "-permission-mode manual", c.width, 50);
    Expect("Type your message");
    Line("run it");
    // tmux may show a frame it has only partly read (it keeps no
    // synchronized-output mode), so the whole box is waited for, and its
    // keys' hint: the box takes keys from then on.
    const std::string screen =
        Expect([](const std::string& s) { return modalBox(s).closed && has(s, "↑/↓ move"); },
               "the whole approval box taking keys");
    const ModalBox box = modalBox(screen);
    EXPECT_EQ(box.width, c.box) << screen;
    EXPECT_TRUE(has(box.inside, "COMMAND: command: " + command + " ")) << screen;
    // Rows are drawn within the pane: none continues onto the next.
    auto plain = tmux_->Cmd({"capture-pane", "-p", "-t", "t"});
    auto joined = tmux_->Cmd({"capture-pane", "-p", "-J", "-t", "t"});
    ASSERT_TRUE(plain.has_value() && joined.has_value());
    EXPECT_EQ(base::Split(*joined, "\n").size(), base::Split(*plain, "\n").size()) << *joined;
    // Enter takes the highlighted choice: allow once.
    ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
    Expect("finished");
    const std::vector<FakeRequest> requests = TurnRequests();
    ASSERT_FALSE(requests.empty());
    ASSERT_FALSE(requests.back().ToolResults.empty());
    EXPECT_TRUE(has(requests.back().ToolResults.back(), "seg594"))
        << requests.back().ToolResults.back();
    tmux_.reset();
  }
}

// A request the provider asks to try again later is waited out in the open:
// the hint row names the wait and the reason until the answer comes, at any
// width.
TEST_F(ScreenTest, ARetriedRequestShowsTheWaitAndTheReasonUntilTheAnswer) {
  for (const auto& [width, height] : {std::pair{120, 40}, std::pair{40, 20}}) {
    SCOPED_TRACE(width);
    server_.Reply({FakeReply{.Status = 429,
                             .ErrorBody = R"({"error":{"message":"slow down"}})",
                             .ErrorHeaders = {{"Retry-After", "5"}}},
                   FakeReply{.Text = "after the wait"}});
    Start({}, true, "", width, height);
    Expect([](const std::string& s) { return has(s, "NUVREL") && has(s, "╰"); },
           "the welcome card");
    Line("hi");
    const std::string waiting = Expect("retrying in 5s");
    EXPECT_FALSE(has(waiting, "after the wait")) << waiting;
    if (width == 120) {
      EXPECT_TRUE(has(waiting,
                      "retrying in 5s (retry 1): model request failed (model: http status "
                      "429"))
          << waiting;
    }
    const std::string answered = Expect("after the wait");
    EXPECT_FALSE(has(answered, "retrying in")) << answered;
    tmux_.reset();
  }
}

}  // namespace
}  // namespace nuvrel::e2e
