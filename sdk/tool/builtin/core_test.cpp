/*
 * Checks the order and default configuration of the core tools, and the error returned when no
 * runtime is given.
 */
#include "sdk/tool/builtin/core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/sandbox/host/runtime.h"

namespace nuvrel::sdk::tool::builtin {
namespace {

TEST(BuildCoreToolsTest, NineToolsInOrder) {
  auto runtime = sandbox::host::New("/");
  ASSERT_TRUE(runtime) << runtime.error().Message();
  auto tools = BuildCoreTools(*runtime, {});
  ASSERT_TRUE(tools) << tools.error().Message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t->Definition().Name);
  EXPECT_THAT(names, ::testing::ElementsAre("READ", "WRITE", "PATCH", "LIST", "GLOB", "SEARCH",
                                            "BASH", "TASK", "PLAN"));
  // The zero configuration gives READ its defaults.
  auto read = std::dynamic_pointer_cast<filesystem::ReadTool>(tools->front());
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->Config(), (filesystem::ReadConfig{200, 400, 2000, 4000}));
  // The host runtime is closed at the end, and closing must succeed.
  EXPECT_TRUE((*runtime)->Close());
}

TEST(BuildCoreToolsTest, WithoutARuntime) {
  // Without a runtime the first constructor (READ) fails, and that error is the one returned.
  auto tools = BuildCoreTools(nullptr, {});
  ASSERT_FALSE(tools);
  EXPECT_EQ(tools.error().Message(), "tool: sandbox runtime is required");
}

}  // namespace
}  // namespace nuvrel::sdk::tool::builtin
