#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/fixture.h"

namespace nuvrel::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

class TaskToolsTest : public HeadlessTest {};

// A command that outlives its yield comes back as a running task, and the
// model follows it up with TASK until it has finished.
TEST_F(TaskToolsTest, ASlowCommandIsWaitedOnWithTask) {
  server_.Respond([](const FakeRequest& request) {
    // Where the sandbox is unavailable each command is reviewed first.
    if (IsReview(request)) return AllowedByReview();
    if (request.ToolResults.empty()) {
      return FakeReply{.ToolCalls = {{.ID = "c1",
                                      .Name = "BASH",
                                      .Arguments = R"({"command":"echo begun; sleep 1; )"
                                                   R"(echo finished","yield_time_ms":100})"}}};
    }
    if (request.ToolResults.size() == 1) return WaitOnFirstTask(request, "c2");
    return FakeReply{.Text = "done"};
  });
  const Ran ran = Nuvrel(OpenAI({"-p", "run it"}));
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "done\n");

  std::vector<FakeRequest> requests;
  for (const FakeRequest& request : ModelRequests()) {
    if (!IsReview(request)) requests.push_back(request);
  }
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0].ToolNames, Contains("TASK")) << "offered beside BASH";
  const auto running = nlohmann::json::parse(requests[1].ToolResults[0]);
  EXPECT_EQ(running.value("state", ""), "running") << running.dump();
  EXPECT_THAT(running.value("task_id", ""), ::testing::StartsWith("task-"));
  EXPECT_EQ(running.value("output_preview", ""), "begun");
  const auto finished = nlohmann::json::parse(requests[2].ToolResults[1]);
  EXPECT_EQ(finished.value("state", ""), "completed") << finished.dump();
  EXPECT_THAT(finished.value("result", ""), HasSubstr("finished"));
}

}  // namespace
}  // namespace nuvrel::e2e
