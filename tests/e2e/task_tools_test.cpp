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
  // The command goes on only once the model has been told it runs (or after
  // a minute); its yield is seconds, so that even a busy machine has printed
  // by then.
  const std::string gate = base::path::Join(workspace_, "task.gate");
  const auto model = StartTaskThenWait(
      {.ID = "c1",
       .Name = "BASH",
       .Arguments = R"({"command":"echo begun; i=0; while [ ! -e task.gate ] && [ $i -lt 600 ]; )"
                    R"(do sleep 0.1; i=$((i+1)); done; echo finished","yield_time_ms":3000})"});
  server_.Respond([model, gate](const FakeRequest& request) {
    if (!request.ToolResults.empty()) {
      EXPECT_TRUE(base::WriteFile(gate, "", 0644));
    }
    return model(request);
  });
  const Ran ran = Nuvrel(OpenAI({"-p", "run it"}));
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "done\n");

  const std::vector<FakeRequest> requests = TurnRequests();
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
