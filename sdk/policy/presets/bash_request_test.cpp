/*
 * Tests the BASH request helpers: path-rule merging, string-list parsing, the base path for
 * additional permissions, widening of constraints, and a full parse with its approval metadata.
 * Each table row names what it shows.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sdk/policy/presets/internal.h"

namespace nuvrel::sdk::policy::presets {
namespace {

using base::Json;
using Rules = std::vector<sandbox::PathRule>;

TEST(BashRequestTest, MergePathRules) {
  struct Case {
    const char* name;
    Rules base;
    Rules further;
    Rules want;
  };
  // Base entries are trimmed but a blank base path is kept; only further rules are cleaned and
  // skipped when blank.
  const Case cases[] = {
      {"base trimmed, blank paths kept",
       {{" /w ", " read_write "}, {"", "read_only"}},
       {},
       {{"/w", "read_write"}, {"", "read_only"}}},
      {"new paths cleaned and appended, access defaulted",
       {{"/w", "read_write"}},
       {{" /a/b/ ", ""}, {"/c", "read_write"}},
       {{"/w", "read_write"}, {"/a/b", "read_only"}, {"/c", "read_write"}}},
      {"empty and dot paths skipped", {}, {{"", "read_write"}, {" . ", "read_only"}}, {}},
      {"read-only raised by read-write",
       {{"/r/", "read_only"}},
       {{"/r", "read_write"}},
       {{"/r/", "read_write"}}},
      {"never lowered", {{"/w", "read_write"}}, {{"/w/", "read_only"}}, {{"/w", "read_write"}}},
      {"one entry per path",
       {},
       {{"/a", "read_only"}, {"/a/", "read_only"}, {"/a", "read_write"}},
       {{"/a", "read_write"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(mergePathRules(c.base, c.further), c.want) << c.name;
}

TEST(BashRequestTest, StringList) {
  using List = std::vector<std::string>;
  EXPECT_EQ(stringList(Json(" a "), "x"), List{"a"});
  EXPECT_EQ(stringList(Json("  "), "x"), List{});
  EXPECT_EQ(stringList(Json::array({" a", "", "b "}), "x"), (List{"a", "b"}));
  EXPECT_EQ(stringList(Json::array({"a", 1}), "lbl").error().Message(),
            "lbl entries must be strings");
  EXPECT_EQ(stringList(Json(true), "lbl").error().Message(), "lbl must be a string array");
}

TEST(BashRequestTest, BasePathOfAdditionalPermissions) {
  struct Case {
    const char* args;
    const char* workspace;
    const char* want;
  };
  // Each row gives args, workspace and the expected base; " sub/ " under " /w " gives "/w/sub".
  const Case cases[] = {
      {R"({"workdir":" sub/ "})", " /w ", "/w/sub"},
      {R"({"workdir":"/abs/./dir/"})", "/w", "/abs/dir"},
      {R"({"workdir":"sub"})", "", "sub"},
      {R"({"workdir":"  "})", "/w/", "/w"},
      {R"({"workdir":7})", "/w", "/w"},
      {"{}", "", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(additionalPermissionBasePath(decodeArgs(c.args), {.WorkspaceRoot = c.workspace}),
              c.want)
        << c.args << " in " << c.workspace;
  }
}

TEST(BashRequestTest, WideningKeepsBackendIsolationAndWorkspace) {
  bashSandboxRequest request;
  request.network = "enabled";
  request.file_system_rules = {{"/srv", "read_write"}};
  // Route and permission are overwritten, while backend, isolation and the trimmed workspace
  // survive.
  const sandbox::Constraints base{.Route = " host ",
                                  .Backend = "bwrap",
                                  .Permission = "read_only",
                                  .Isolation = "container",
                                  .PathRules = {{" /w ", "read_write"}},
                                  .Workspace = " /w "};
  EXPECT_EQ(applyBashAdditionalPermissions(base, request),
            (sandbox::Constraints{.Route = "sandbox",
                                  .Backend = "bwrap",
                                  .Permission = "workspace_write",
                                  .Isolation = "container",
                                  .Network = "enabled",
                                  .PathRules = {{"/w", "read_write"}, {"/srv", "read_write"}},
                                  .Workspace = "/w"}));
}

TEST(BashRequestTest, ParsedRequestAndItsMetadata) {
  ToolContext input;
  input.Options.WorkspaceRoot = "/w";
  // write is a single string "a", which read also names, so "/w/a" ends up read_write.
  input.Call.Input =
      R"({"command":"ls","sandbox_permissions":" With_Additional_Permissions ",)"
      R"("justification":" why ","additional_permissions":{"network":{"enabled":true},)"
      R"("file_system":{"read":["a","b"],"write":"a"}}})";
  auto request = parseBashSandboxRequest(input);
  ASSERT_TRUE(request) << request.error().Message();
  EXPECT_EQ(request->sandbox_permission, "with_additional_permissions");
  EXPECT_TRUE(request->permission_given);
  EXPECT_EQ(request->justification, "why");
  ASSERT_TRUE(request->additional_permissions.has_value());
  // Rules keep the order in which paths were first named: /w/a from read, then raised by write,
  // then /w/b.
  EXPECT_EQ(request->file_system_rules, (Rules{{"/w/a", "read_write"}, {"/w/b", "read_only"}}));
  // The metadata has sorted keys, a trimmed reason, and additional_permissions rebuilt with
  // absolute paths.
  EXPECT_EQ(
      request->approvalMetadata("  r  ").Get(),
      base::Parse(R"({"additional_permissions":{"file_system":{"read":["/w/b"],"write":["/w/a"]},)"
                  R"("network":{"enabled":true}},"approval_reason":"r","justification":"why",)"
                  R"("sandbox_permissions":"with_additional_permissions"})")
          .value());
}

}  // namespace
}  // namespace nuvrel::sdk::policy::presets
