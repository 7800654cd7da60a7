/*
 * Pins TASK's serialised definition and checks that its own Call succeeds with an empty result.
 */
#include "sdk/tool/builtin/task/task.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nuvrel::sdk::tool::builtin::task {
namespace {

TEST(TaskTest, Definition) {
  // The properties appear sorted by key (action, input, task_id, yield_time_ms), not in the order
  // Definition inserts them.
  EXPECT_EQ(
      base::MustMarshal(tool::ToJson(Tool().Definition())),
      R"({"name":"TASK","description":"Control a previously yielded async task from BASH or )"
      R"(SPAWN. Use wait to check progress, write to send stdin to BASH or a follow-up prompt )"
      R"(to a completed SPAWN child, and cancel to stop a running task.",)"
      R"("input_schema":{"additionalProperties":false,"properties":{)"
      R"("action":{"description":"Task control action.","enum":["wait","write","cancel"],)"
      R"("type":"string"},)"
      R"("input":{"description":"For action=write: stdin for BASH; follow-up prompt for a )"
      R"(completed SPAWN child. Running SPAWN tasks must be checked with wait before write.",)"
      R"("type":"string"},)"
      R"("task_id":{"description":"Task handle returned by BASH or SPAWN after yielding.",)"
      R"("type":"string"},)"
      R"("yield_time_ms":{"description":"Optional wait window before control returns again.",)"
      R"("type":"integer"}},"required":["action","task_id"],"type":"object"}})");
}

TEST(TaskTest, CallDoesNothing) {
  auto got = Tool().Call(base::Context::Background(),
                         tool::Call{.ID = "c1", .Name = "TASK", .Input = R"({"action":"wait"})"});
  ASSERT_TRUE(got.has_value());
  // "{}" shows that an empty id and name, no content and a false is_error all write no keys. The
  // call's ID "c1" is not copied into the result.
  EXPECT_EQ(base::MustMarshal(tool::ToJson(*got)), "{}");
}

}  // namespace
}  // namespace nuvrel::sdk::tool::builtin::task
