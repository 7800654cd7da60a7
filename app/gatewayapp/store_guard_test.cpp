#include "app/gatewayapp/store_guard.h"

#include <sys/stat.h>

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
  sdk::sandbox::internal::fsboundary::testing::OutsideScratchDir root("store-guard-");
  ASSERT_FALSE(root.InScratch());
  base::testkit::TempDir scratch;
  const std::string workspace = root.Join("project");
  const std::string home = root.Join("home");
  ScopedEnv home_env("HOME", home);
  struct Case {
    const char* name;
    std::string store;
    std::string workspace;
    std::function<void()> make;
    std::string refusal;  // part of the refusal; empty when the store passes
  };
  const auto make = [](const std::string& dir, mode_t dir_mode, mode_t file_mode) {
    return [=] {
      ASSERT_TRUE(base::MkdirAll(dir, 0700));
      ASSERT_TRUE(base::WriteFile(base::path::Join(dir, "config.json"), "{}", 0600));
      ASSERT_EQ(::chmod(dir.c_str(), dir_mode), 0);
      ASSERT_EQ(::chmod(base::path::Join(dir, "config.json").c_str(), file_mode), 0);
    };
  };
  const std::string store = root.Join("store");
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
  ASSERT_TRUE(base::MkdirAll(workspace, 0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const base::Status checked = CheckStoreDir(c.store, c.workspace);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << checked.error().Message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_THAT(checked.error().Message(), HasSubstr(c.refusal));
      EXPECT_THAT(checked.error().Message(), HasSubstr(c.store));
    }
    ASSERT_TRUE(base::RemoveAll(c.store));
  }

  const base::Status blank = CheckStoreDir("  ", workspace);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::Is(blank.error(), ErrNoStoreDir()));
}

TEST(CredentialVariables, TheKnownOnesAndEveryConfiguredVariable) {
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
