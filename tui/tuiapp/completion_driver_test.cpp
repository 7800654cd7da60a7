// The pickers on a model configured from a driver, as the program builds it:
// the command list and the palette over the default commands, and "#" over
// the files of a real temporary workspace.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/testing/temp_dir.h"
#include "base/text/text.h"
#include "tui/bridge/driver_bridge.h"
#include "tui/bridge/slash_commands.h"
#include "tui/gatewaydriver/whole_walk_test.h"
#include "tui/program/fake_driver_test.h"
#include "tui/tuiapp/model_test_fixture.h"

namespace nuvrel::tui::tuiapp {
namespace {

using namespace modeltest;

// Files come from the workspace walk the real driver uses, whole: a test's
// walk that met its deadline on a busy machine is walked again.
class WorkspaceDriver : public testing::FakeDriver {
 public:
  // root_ is the temporary workspace directory that file completion walks.
  explicit WorkspaceDriver(std::string root) : root_(std::move(root)) {}
  base::Result<std::vector<driver::CompletionCandidate>> CompleteFile(const base::Context& ctx,
                                                                      const std::string& q,
                                                                      int limit) override {
    // The query and limit pass straight through, so the picker sees what the real walk finds in
    // the temporary directory.
    return gatewaydriver::completeWholeWorkspace(ctx, root_, q, limit);
  }
  base::Result<std::vector<driver::CompletionCandidate>> CompleteMention(const base::Context&,
                                                                         const std::string&,
                                                                         int) override {
    // Mention completion always answers with an empty list here, so only file completion has
    // anything to show.
    return std::vector<driver::CompletionCandidate>{};
  }

 private:
  std::string root_;
};

struct DriverFixture {
  DriverFixture() {
    std::filesystem::create_directories(dir.Join("src"));
    // One name begins with an escape byte, so the hash test can check that no escape reaches a
    // candidate's value, display or detail.
    for (const std::string name : {"notes.md", "src/main.cc", "\x1b[31mred.txt"}) {
      std::ofstream(dir.Join(name)) << "x\n";
    }
    Config given = baseConfig();
    given.Commands = DefaultCommands();
    // Each submitted line's text is recorded in `executed`, and an empty result is returned.
    given.ExecuteLine = [this](const driver::Submission& sub) {
      executed.push_back(sub.Text);
      return TaskResultMsg{};
    };
    // The model's config comes from the driver, with `given` supplying the default commands and
    // the recording executor.
    f = std::make_unique<Fixture>(
        ConfigFromDriver(std::make_shared<WorkspaceDriver>(dir.path()), nullptr, given));
  }
  void type(std::string_view text) {
    // Each byte goes as its own typed key, so the pickers react per keystroke rather than to one
    // paste.
    for (char c : text) f->harness.Send(typed(c));
  }
  void press(char32_t code) { f->harness.Send(key(code)); }
  const Model& m() const { return *f->model; }

  base::testkit::TempDir dir;
  std::vector<std::string> executed;
  std::unique_ptr<Fixture> f;
};

TEST(DriverPickersTest, SlashListsTheCommandsSortedWithTheFirstSelected) {
  DriverFixture d;
  d.type("/");
  std::vector<std::string> want;
  // The expectation is built from whatever commands the config holds, each with a slash, then
  // sorted, so it does not depend on the default set.
  for (const std::string& name : d.m().cfg().Commands) want.push_back("/" + name);
  std::sort(want.begin(), want.end());
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(d.m().slashCandidates(), want);
  EXPECT_EQ(d.m().slashIndex(), 0);
}

TEST(DriverPickersTest, TheListCompletesAndTheSecondEnterSubmits) {
  DriverFixture d;
  d.type("/he");
  // The first Enter only completes the selected command, adding a trailing space; nothing is
  // executed yet.
  d.press(base::term::kKeyEnter);
  EXPECT_EQ(d.m().textarea().Value(), "/help ");
  EXPECT_TRUE(d.executed.empty());
  d.press(base::term::kKeyEnter);
  // The completion's trailing space is not part of the submitted text.
  EXPECT_EQ(d.executed, std::vector<std::string>{"/help"});
}

TEST(DriverPickersTest, ThePaletteWritesTheChosenCommand) {
  DriverFixture d;
  d.f->harness.Send(ctrl('p'));
  d.type("status");
  d.press(base::term::kKeyEnter);
  // Choosing in the palette closes it and writes the command into the composer, without a trailing
  // space and without running it.
  EXPECT_FALSE(d.m().showPalette());
  EXPECT_EQ(d.m().textarea().Value(), "/status");
  EXPECT_TRUE(d.executed.empty());
}

TEST(DriverPickersTest, HashListsWorkspaceFilesAndTabInsertsThePath) {
  DriverFixture d;
  d.type("read #");
  ASSERT_FALSE(d.m().mentionCandidates().empty());
  for (const CompletionCandidate& row : d.m().mentionCandidates()) {
    // Value, Display and Detail are each checked.
    for (const std::string& field : {row.Value, row.Display, row.Detail}) {
      EXPECT_EQ(field.find('\x1b'), std::string::npos) << "an escape reached a row: " << field;
    }
  }
  d.type("not");
  ASSERT_FALSE(d.m().mentionCandidates().empty());
  // Typing on after "#" narrows the list to the query "not", with notes.md first.
  EXPECT_EQ(d.m().mentionCandidates()[0].Value, "notes.md");
  d.press(base::term::kKeyTab);
  // Tab inserts the chosen path after the "#" followed by a space, and closes the list.
  EXPECT_EQ(d.m().textarea().Value(), "read #notes.md ");
  EXPECT_TRUE(d.m().mentionCandidates().empty());
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
