/*
 * Tests CheckStoreDir and CredentialVariables against real directories built under a root that
 * lies outside any scratch area, with HOME pointed into that root. Each table case builds its
 * store, runs the check against a workspace, then expects either success or a refusal holding a
 * given fragment. It then removes the store so the next case starts from nothing. The second test
 * keeps a private store with config.json and varies only the folders below it, their links and
 * their modes. The last test passes configured token variables with padding, blanks and a repeat
 * of a known name.
 */
#include "app/gatewayapp/store_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "base/fs/test_fixture.h"
#include "base/testing/temp_dir.h"
#include "base/text/path.h"
#include "sdk/sandbox/internal/fsboundary/outside_scratch.h"

namespace nuvrel::app::gatewayapp {
namespace {

using base::testing_fs::ScopedEnv;
using ::testing::HasSubstr;

TEST(CheckStoreDir, RefusesAStoreOthersCouldHaveWritten) {
  // The root must lie outside scratch, or every store below it would be refused for its place
  // alone and the passing cases would fail; the next line asserts exactly that.
  sdk::sandbox::internal::fsboundary::testing::OutsideScratchDir root("store-guard-");
  ASSERT_FALSE(root.InScratch());
  // A real scratch directory, used only by the case that expects a store placed in scratch to be
  // refused.
  base::testkit::TempDir scratch;
  const std::string workspace = root.Join("project");
  const std::string home = root.Join("home");
  // HOME points inside the root, so the home-store cases can put a workspace at or above the home
  // folder without touching the user's real home.
  ScopedEnv home_env("HOME", home);
  struct Case {
    const char* name;
    std::string store;
    std::string workspace;
    std::function<void()> make;
    std::string refusal;  // part of the refusal; empty when the store passes
  };
  // Returns a builder instead of building at once, so each case creates its store only on its
  // turn, after the previous case's store was removed. The chmod calls afterwards set the exact
  // modes under test, whatever modes creation left behind.
  const auto make = [](const std::string& dir, mode_t dir_mode, mode_t file_mode) {
    return [=] {
      ASSERT_TRUE(base::MkdirAll(dir, 0700));
      ASSERT_TRUE(base::WriteFile(base::path::Join(dir, "config.json"), "{}", 0600));
      ASSERT_EQ(::chmod(dir.c_str(), dir_mode), 0);
      ASSERT_EQ(::chmod(base::path::Join(dir, "config.json").c_str(), file_mode), 0);
    };
  };
  // Several cases reuse this one path, which works only because each iteration removes the store
  // at its end.
  const std::string store = root.Join("store");
  // Modes 0755/0644 pass because only write bits for group or others are refused. The not-made-yet
  // case builds nothing and passes on its place alone. The two home-store cases pass although the
  // store lies inside their workspace, because that workspace holds the home folder.
  const std::vector<Case> cases = {
      {"a private store", store, workspace, make(store, 0700, 0600), ""},
      {"a store not made yet", root.Join("later"), workspace, [] {}, ""},
      {"a read-only config for others", store, workspace, make(store, 0755, 0644), ""},
      {"a group-writable store", store, workspace, make(store, 0770, 0600),
       "store " + store +
           " is writable by group or others (mode 0770); make it private with "
           "chmod 700 " +
           store},
      {"a world-writable config.json", store, workspace, make(store, 0700, 0666),
       "store config " + store +
           "/config.json is writable by group or others (mode 0666); make "
           "it private with chmod 600 " +
           store + "/config.json"},
      {"a store in a scratch directory", scratch.Join("s"), workspace,
       make(scratch.Join("s"), 0700, 0600), "lies where sandboxed commands can write"},
      {"a store in the workspace", base::path::Join(workspace, ".nuvrel"), workspace,
       make(base::path::Join(workspace, ".nuvrel"), 0700, 0600),
       "lies where sandboxed commands can write"},
      {"the home store with the home folder as workspace", base::path::Join(home, ".nuvrel"), home,
       make(base::path::Join(home, ".nuvrel"), 0700, 0600), ""},
      {"the home store with a workspace above the home folder", base::path::Join(home, ".nuvrel"),
       root.path(), make(base::path::Join(home, ".nuvrel"), 0700, 0600), ""},
  };
  // The workspace is created once up front; the loop removes only each case's store, never the
  // workspace.
  ASSERT_TRUE(base::MkdirAll(workspace, 0755));
  for (const Case& c : cases) {
    // Labels every failure with the case name, since the ASSERTs inside make() would otherwise not
    // say which case broke.
    SCOPED_TRACE(c.name);
    c.make();
    const base::Status checked = CheckStoreDir(c.store, c.workspace);
    // An empty refusal means the store must pass, and the error message is printed if it does not.
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().Message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_THAT(checked.error().Message(), HasSubstr(c.refusal));
      // A refusal must carry both the expected reason and the store path itself, as every refusal
      // names its path.
      EXPECT_THAT(checked.error().Message(), HasSubstr(c.store));
    }
    // For the not-made-yet case this asserts that RemoveAll also succeeds on a path that was never
    // created.
    ASSERT_TRUE(base::RemoveAll(c.store));
  }

  // A store of spaces only counts as blank; it is matched against ErrNoStoreDir with base::Is, not
  // by message text.
  const base::Status blank = CheckStoreDir("  ", workspace);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::Is(blank.error(), ErrNoStoreDir()));
}

TEST(CheckStoreDir, RefusesAFolderOfTheStoreThatLeadsOutOrOthersCouldWrite) {
  sdk::sandbox::internal::fsboundary::testing::OutsideScratchDir root("store-tree-");
  ASSERT_FALSE(root.InScratch());
  base::testkit::TempDir scratch;
  const std::string workspace = root.Join("project");
  // HOME lies in root/home, which does not contain the workspace, so no exception for the home
  // folder applies to this store.
  ScopedEnv home_env("HOME", root.Join("home"));
  ASSERT_TRUE(base::MkdirAll(workspace, 0755));
  const std::string store = root.Join("store");
  // A folder several levels below sessions/, so the checks on folders deep in the tree are
  // exercised, not only on sessions itself.
  const std::string day = store + "/sessions/ws/2025/01/02";
  // Creates the link's parent folders first, so a link can sit at a depth whose folders do not
  // exist yet.
  const auto link = [](const std::string& target, const std::string& path) {
    ASSERT_TRUE(base::MkdirAll(base::path::Dir(path), 0700));
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string refusal;  // part of the refusal; empty when the store passes
  };
  // A link to another folder of the store passes. A link into scratch or the workspace is refused,
  // even when its target does not exist yet. The checks reach entries below a day folder, a
  // journal file included.
  const std::vector<Case> cases = {
      {"sessions and tasks in the store",
       [&] {
         ASSERT_TRUE(base::MkdirAll(day, 0700));
         ASSERT_TRUE(base::WriteFile(day + "/s.json", "{}", 0600));
         ASSERT_TRUE(base::MkdirAll(store + "/tasks", 0700));
       },
       ""},
      {"sessions a link to another folder of the store",
       [&] {
         ASSERT_TRUE(base::MkdirAll(store + "/kept", 0700));
         link(store + "/kept", store + "/sessions");
       },
       ""},
      {"sessions a link to a scratch folder",
       [&] {
         ASSERT_TRUE(base::MkdirAll(scratch.Join("s"), 0700));
         link(scratch.Join("s"), store + "/sessions");
       },
       "store folder " + store + "/sessions is a link to " + scratch.Join("s") +
           ", outside the store; put what it leads to in the store in place of the link"},
      {"tasks a link to the workspace", [&] { link(workspace, store + "/tasks"); },
       "store folder " + store + "/tasks is a link to " + workspace + ", outside the store"},
      {"sessions a link to a scratch folder not made yet",
       [&] { link(scratch.Join("later"), store + "/sessions"); },
       "store folder " + store + "/sessions is a link to " + scratch.Join("later")},
      {"a day's folder a link to a scratch folder",
       [&] {
         ASSERT_TRUE(base::MkdirAll(scratch.Join("d"), 0700));
         link(scratch.Join("d"), day);
       },
       "store entry " + day + " is a link to " + scratch.Join("d")},
      {"a journal a link to a scratch file",
       [&] {
         ASSERT_TRUE(base::WriteFile(scratch.Join("j"), "", 0600));
         link(scratch.Join("j"), day + "/s.json.journal");
       },
       "store entry " + day + "/s.json.journal is a link to " + scratch.Join("j")},
      {"a world-writable sessions folder",
       [&] {
         ASSERT_TRUE(base::MkdirAll(store + "/sessions", 0700));
         ASSERT_EQ(::chmod((store + "/sessions").c_str(), 0777), 0);
       },
       "store folder " + store + "/sessions is writable by group or others (mode 0777)"},
      {"a group-writable folder below",
       [&] {
         ASSERT_TRUE(base::MkdirAll(day, 0700));
         ASSERT_EQ(::chmod(day.c_str(), 0770), 0);
       },
       "store entry " + day + " is writable by group or others (mode 0770)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh private store with config.json, so only the case's own change
    // can cause a refusal.
    ASSERT_TRUE(base::MkdirAll(store, 0700));
    ASSERT_TRUE(base::WriteFile(store + "/config.json", "{}", 0600));
    c.make();
    const base::Status checked = CheckStoreDir(store, workspace);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().Message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_THAT(checked.error().Message(), HasSubstr(c.refusal));
    }
    ASSERT_TRUE(base::RemoveAll(store));
    // scratch/s is removed every time because two cases reuse that name. The other scratch targets
    // have distinct names and are left in place.
    ASSERT_TRUE(base::RemoveAll(scratch.Join("s")));
  }
}

TEST(CredentialVariables, TheKnownOnesAndEveryConfiguredVariable) {
  // PROFILE_KEY is padded, one profile has a blank TokenEnv and one config repeats a known
  // variable. The checks below show that padding is trimmed, blanks are dropped and the repeat is
  // listed once.
  const std::vector<std::string> names =
      CredentialVariables({.Profiles = {{.TokenEnv = " PROFILE_KEY "}, {.TokenEnv = ""}},
                           .Configs = {{.TokenEnv = "CONFIG_KEY"}, {.TokenEnv = "OPENAI_API_KEY"}}},
                          {.TokenEnv = "RUN_KEY"});
  for (const char* name : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "DEEPSEEK_API_KEY",
                           "MINIMAX_API_KEY", "GEMINI_API_KEY", "OPENROUTER_API_KEY",
                           "NUVREL_API_TOKEN", "RUN_KEY", "PROFILE_KEY", "CONFIG_KEY"}) {
    EXPECT_THAT(names, ::testing::Contains(name));
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "OPENAI_API_KEY"), 1);
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("")));
}

}  // namespace
}  // namespace nuvrel::app::gatewayapp
