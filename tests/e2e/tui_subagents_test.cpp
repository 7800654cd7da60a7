// Sub-agent panels in a real terminal (tmux): the model spawns the program's
// own agent, whose child process reaches the same fake model server through
// the saved model; the child's streamed answer shows in a panel under the
// spawn's line, the panel folds when the child ends and a click on the line
// opens it again.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto/sha256.h"
#include "base/fs/fs.h"
#include "base/sync/latch.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "tests/e2e/tmux_fixture.h"

namespace nuvrel::e2e {
namespace {

constexpr char kTask[] = "count the lines of notes.txt";

// The child's requests: its first message is the spawn's task.
bool isChild(const FakeRequest& r) {
  return !r.Messages.empty() && has(r.Messages.front(), kTask);
}

// A panel row: inside the panel's frame.
bool panelShows(const std::string& screen, const std::string& text) {
  for (const std::string& row : base::Split(screen, "\n")) {
    if (has(row, "│") && has(row, text)) return true;
  }
  return false;
}

class SubagentPanelTest : public InteractiveTest {
 protected:
  // The model the program starts with, saved as a user's /connect leaves it,
  // so that the spawned `nuvrel acp` finds it too.
  void SaveModel() {
    const std::string url = server_.OpenAIBaseURL();
    const nlohmann::json config = {
        {"models",
         {{"default_model_id", "openai@custom-" + base::Sha256Hex(url).substr(0, 10) + "/openai/m"},
          {"configs",
           {{{"provider", "openai"}, {"model", "m"}, {"base_url", url}, {"token", kKey}}}}}}};
    ASSERT_TRUE(base::MkdirAll(store_, 0700));
    ASSERT_TRUE(base::WriteFile(base::path::Join(store_, "config.json"), config.dump(), 0600));
  }
};

TEST_F(SubagentPanelTest, TheChildStreamsIntoAPanelThatFoldsAndOpensOnAClick) {
  SaveModel();
  ASSERT_TRUE(base::WriteFile(base::path::Join(workspace_, "notes.txt"), "a\nb\nc\n", 0644));
  // The child's second answer waits until the test has seen the first in the
  // open panel.
  auto release = std::make_shared<base::Latch>();
  const auto parent = StartTaskThenWait(
      {.ID = "sp1",
       .Name = "SPAWN",
       .Arguments = std::string(R"({"agent":"self","prompt":")") + kTask + "\"}"});
  server_.Respond([release, parent](const FakeRequest& r) {
    if (IsReview(r) || !isChild(r)) return parent(r);
    if (r.ToolResults.empty()) {
      return FakeReply{
          .Text = "reading the notes first",
          .ToolCalls = {{.ID = "r1", .Name = "READ", .Arguments = R"({"path":"notes.txt"})"}},
          .ChunkBytes = 6};
    }
    return FakeReply{.Text = "notes.txt has three lines", .Await = release, .ChunkBytes = 6};
  });
  Start();
  Expect("Type your message");
  Line("delegate it");

  // Open while the child runs, right under its line: the panel's frame opens
  // on the first row below the line that is not a spacer. One capture, since
  // the turn's rows above may still grow.
  Expect(
      [](const std::string& s) {
        const std::vector<std::string> rows = base::Split(s, "\n");
        std::size_t at = 0;
        while (at < rows.size() && !has(rows[at], "▾ SPAWN self: " + std::string(kTask))) ++at;
        std::size_t top = at + 1;
        while (top < rows.size() && base::IsBlank(rows[top])) ++top;
        return top + 1 < rows.size() && has(rows[top], "╭") &&
               panelShows(rows[top + 1], "reading the notes first");
      },
      "the child's text in the panel under the open spawn line");
  Expect([](const std::string& s) { return panelShows(s, "✓ notes.txt"); },
         "the child's finished READ in the panel");

  // Folded once the child has ended; the parent's turn ends after it.
  release->Set();
  const std::string folded = Expect(
      [](const std::string& s) {
        return has(s, "▸ SPAWN self: ") && turnDividers(s) == 1 && !panelShows(s, "reading") &&
               !panelShows(s, "notes.txt has three lines");
      },
      "the panel folded and the turn ended");
  // The spawn's row above took the child's last words, each message on its
  // own line; nothing of it landed below the divider.
  const std::size_t row = folded.find("• Spawned self: ");
  EXPECT_EQ(folded.find("• Spawned self: ", row + 1), std::string::npos) << folded;
  EXPECT_TRUE(has(folded, "notes.txt has three lines\n")) << folded;
  EXPECT_FALSE(has(folded, "firstnotes")) << folded;

  // A click on the line opens it again with the child's final answer.
  const auto [y, at] = Find("▸ SPAWN self: ");
  ASSERT_GE(y, 0);
  Mouse(0, at + 2, y, true);
  Mouse(0, at + 2, y, false);
  Expect(
      [](const std::string& s) {
        return has(s, "▾ SPAWN self: ") && panelShows(s, "notes.txt has three lines");
      },
      "the panel open again");
  Quit();
}

}  // namespace
}  // namespace nuvrel::e2e
