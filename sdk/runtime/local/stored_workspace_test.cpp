/*
 * Table test of CheckStoredWorkspace against the workspace "/w". Each case runs with session "s1"
 * and either must pass or must fail with a message holding both its fragment and the quoted
 * session id.
 */
#include "sdk/runtime/local/stored_workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvrel::sdk::runtime::local {
namespace {

using ::testing::HasSubstr;

TEST(StoredWorkspaceTest, WhichStoredDirectoriesATurnMayWorkIn) {
  struct Case {
    const char* name;
    const char* stored;
    StoredWorkspaceRule rule;
    const char* refusal;  // part of the error; nullptr: allowed
  };
  const StoredWorkspaceRule untrusted{.Workspace = "/w"};
  const StoredWorkspaceRule trusted{.Workspace = "/w", .StoreTrusted = true};
  // "/w2" checks that containment goes by path components, not by string prefix. "/w/../.." is
  // refused as root even in a trusted store, because the path is cleaned before the check.
  const Case cases[] = {
      {"the workspace", "/w", untrusted, nullptr},
      {"below it", " /w/sub/ ", untrusted, nullptr},
      {"blank", " ", untrusted, nullptr},
      {"no workspace to check against", "/", {}, nullptr},
      {"root, untrusted store", "/", untrusted, "working directory \"/\""},
      {"root, trusted store", "/", trusted, "working directory \"/\""},
      {"root written another way", "/w/../..", trusted, "working directory \"/\""},
      {"root as the workspace", "/", {.Workspace = "/"}, nullptr},
      {"elsewhere, untrusted store", "/other", untrusted, "outside the workspace \"/w\""},
      {"a sibling sharing the prefix", "/w2", untrusted, "outside the workspace"},
      {"elsewhere, trusted store", "/other", trusted, nullptr},
  };
  for (const Case& c : cases) {
    const base::Status got = CheckStoredWorkspace("s1", c.stored, c.rule);
    if (c.refusal == nullptr) {
      // The streamed message is only evaluated when the expectation fails, so error() is never
      // read from an Ok status.
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.refusal)) << c.name;
      EXPECT_THAT(got.error().Message(), HasSubstr("session \"s1\"")) << c.name;
    }
  }
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
