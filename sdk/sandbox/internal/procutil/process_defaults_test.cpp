/*
 * Checks ResolveHostWorkDir against the process's current directory, and DefaultCommandEnv against
 * an environment that the test changes for a moment and then restores.
 */
#include "sdk/sandbox/internal/procutil/process_defaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "base/fs/fs.h"
#include "base/text/path.h"

namespace nuvrel::sdk::sandbox::procutil {
namespace {

TEST(ProcessDefaultsTest, ResolveHostWorkDir) {
  auto wd = base::Getwd();
  ASSERT_TRUE(wd);
  struct Case {
    std::string dir;
    std::string want;
  };
  // ".." and repeated or trailing slashes are cleaned away: "/a/b/../c" gives "/a/c" and "//a//"
  // gives "/a". Relative text is joined to the working directory.
  const Case cases[] = {
      {"", *wd},
      {" \t", *wd},
      {"/a/b/../c", "/a/c"},
      {"//a//", "/a"},
      {"rel/x", *wd + "/rel/x"},
      {" /a", *wd + "/ /a"},  // a leading blank makes the text relative
  };
  for (const Case& c : cases) {
    auto got = ResolveHostWorkDir(c.dir);
    ASSERT_TRUE(got) << c.dir;
    EXPECT_EQ(*got, c.want) << "'" << c.dir << "'";
  }
}

TEST(ProcessDefaultsTest, DefaultEnvironmentHasNoCredentialsAndTheNineEntriesLast) {
  // TERM is saved so it can be restored afterwards. It is set to xterm to show that the default
  // "dumb" replaces an inherited value.
  const char* old_term = std::getenv("TERM");
  const std::string kept_term = old_term ? old_term : "";
  ::setenv("TERM", "xterm", 1);
  ::setenv("ANTHROPIC_API_KEY", "sk-secret", 1);
  ::setenv("NUVREL_TEST_TOKEN", "configured", 1);
  // Only NUVREL_TEST_TOKEN is named as a credential. The test still expects the other variable set
  // above to be absent as well.
  const base::EnvList env = DefaultCommandEnv({"NUVREL_TEST_TOKEN"});
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("NUVREL_TEST_TOKEN");
  if (old_term) {
    ::setenv("TERM", kept_term.c_str(), 1);
  } else {
    ::unsetenv("TERM");
  }

  // A multimap keeps duplicates, so a TERM count of 1 shows that the inherited value was removed,
  // not kept beside "dumb".
  std::multimap<std::string, std::string> by_name(env.begin(), env.end());
  EXPECT_EQ(by_name.count("TERM"), 1u);
  EXPECT_EQ(by_name.find("TERM")->second, "dumb");
  EXPECT_EQ(by_name.count("ANTHROPIC_API_KEY"), 0u);
  EXPECT_EQ(by_name.count("NUVREL_TEST_TOKEN"), 0u);
  EXPECT_EQ(by_name.count("PATH"), 1u);
  ASSERT_GE(env.size(), 9u);
  // The last nine entries must be the session list itself, in its order.
  const base::EnvList tail(env.end() - 9, env.end());
  EXPECT_EQ(tail, (base::EnvList{{"CI", "1"},
                                 {"TERM", "dumb"},
                                 {"GIT_TERMINAL_PROMPT", "0"},
                                 {"GIT_ASKPASS", "/bin/false"},
                                 {"SSH_ASKPASS", "/bin/false"},
                                 {"SSH_ASKPASS_REQUIRE", "never"},
                                 {"SUDO_ASKPASS", "/bin/false"},
                                 {"PAGER", "cat"},
                                 {"NO_COLOR", "1"}}));
}

}  // namespace
}  // namespace nuvrel::sdk::sandbox::procutil
