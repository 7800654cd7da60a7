// Two folders of the same name share their sessions (the workspace key is
// the folder's last name): the terminal UI of one offers the other's session
// with its whole folder, after its own, and a session resumed from the other
// folder works there and shows that folder as its workspace.

#include <string>
#include <utility>
#include <vector>

#include "base/fs/fs.h"
#include "base/text/path.h"
#include "tests/e2e/tmux_fixture.h"

namespace nuvrel::e2e {
namespace {

using WorkspacesTest = InteractiveTest;

constexpr char kListLine[] = "list here";

TEST_F(WorkspacesTest, ASessionOfAnotherFolderIsOfferedWithItsFolderAndWorksThere) {
  const std::string a = dir_.Join("a/app"), b = dir_.Join("b/app");
  for (const auto& [dir, file] : {std::pair{a, "only-in-a.txt"}, std::pair{b, "only-in-b.txt"}}) {
    ASSERT_TRUE(base::MkdirAll(dir, 0755));
    ASSERT_TRUE(base::WriteFile(base::path::Join(dir, file), "x\n", 0644));
  }
  server_.Respond([](const FakeRequest& r) {
    if (IsReview(r)) return AllowReview();
    const std::string last = r.Messages.empty() ? "" : r.Messages.back();
    if (last == kListLine) {
      return FakeReply{.ToolCalls = {{.ID = "c1", .Name = "LIST", .Arguments = R"({"path":"."})"}}};
    }
    return FakeReply{.Text = last.starts_with("HELLO") ? "noted" : "listed"};
  });

  // One turn in b, then a newer one in a.
  for (const auto& [dir, line] :
       {std::pair{b, "HELLO from project two"}, std::pair{a, "HELLO from project one"}}) {
    SCOPED_TRACE(line);
    run_dir_ = dir;
    Start({}, true, "", 120, 40);
    Expect("Type your message");
    Line(line);
    Expect([](const std::string& s) { return has(s, "noted") && turnDividers(s) > 0; },
           "the turn ended");
    ASSERT_TRUE(tmux_->Keys({"C-d"}).has_value());
    Expect(kEnded);
    tmux_.reset();
  }

  run_dir_ = b;
  Start({}, true, "", 120, 40);
  Expect("Type your message");
  ASSERT_TRUE(tmux_->Type("/resume ").has_value());
  const std::string picker = Expect(
      [](const std::string& s) {
        return has(s, "HELLO from project one") && has(s, "HELLO from project two");
      },
      "both sessions in the picker");
  const std::vector<std::string> rows = Rows();
  const int own = Find("HELLO from project two").first,
            other = Find("HELLO from project one").first;
  ASSERT_GE(own, 0);
  ASSERT_GE(other, 0);
  EXPECT_LT(own, other) << "this folder's session first, though the other is newer:\n" << picker;
  EXPECT_TRUE(has(rows[static_cast<std::size_t>(other)], " · " + a + " · ")) << picker;
  EXPECT_TRUE(has(rows[static_cast<std::size_t>(own)], " · app · ")) << picker;

  // The other folder's session, chosen in the picker.
  ASSERT_TRUE(tmux_->Keys({"Down"}).has_value());
  ASSERT_TRUE(tmux_->Keys({"Enter"}).has_value());
  Expect("was started in " + a);

  Line(kListLine);
  Expect([](const std::string& s) { return has(s, "listed") && turnDividers(s) > 0; },
         "the LIST turn ended");
  const FakeRequest listed = TurnRequests().back();
  ASSERT_FALSE(listed.ToolResults.empty());
  EXPECT_THAT(listed.ToolResults.back(), HasSubstr("only-in-a.txt"));
  EXPECT_THAT(listed.ToolResults.back(), Not(HasSubstr("only-in-b.txt")));

  // The workspace shown is the folder LIST worked in.
  Line("/status");
  const std::string status = Expect("Workspace  ");
  EXPECT_TRUE(has(status, "Workspace  " + a)) << status;
  EXPECT_FALSE(has(status, "Workspace  " + b)) << status;
  Quit();
}

}  // namespace
}  // namespace nuvrel::e2e
