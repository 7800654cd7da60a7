#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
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

// A headless run ends its process: a command the turn left running in the
// background is stopped, recorded as interrupted and named on stderr,
// instead of dying unseen with its record saying "running".
TEST_F(TaskToolsTest, AHeadlessRunStopsItsBackgroundCommandsAndSaysSo) {
  server_.Respond(CallThenDone({.ID = "c1",
                                 .Name = "BASH",
                                 .Arguments = R"({"command":"echo begun; sleep 30; )"
                                              R"(touch late","yield_time_ms":100})"}));
  const Ran ran = Nuvrel(OpenAI({"-p", "start it"}));
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "done\n");
  const std::vector<FakeRequest> requests = TurnRequests();
  ASSERT_EQ(requests.size(), 2u);
  const auto running = nlohmann::json::parse(requests[1].ToolResults[0]);
  ASSERT_EQ(running.value("state", ""), "running") << running.dump();
  const std::string id = running.value("task_id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_THAT(ran.err, HasSubstr("warning: background task " + id + " (BASH echo begun; sleep 30;"))
      << ran.err;
  EXPECT_THAT(ran.err, HasSubstr("stopped and recorded as interrupted")) << ran.err;

  // The stored record says so.
  nlohmann::json stored;
  for (const auto& file : std::filesystem::recursive_directory_iterator(store_)) {
    if (!file.path().string().ends_with(".index.json")) continue;
    const auto index = nlohmann::json::parse(base::ReadFile(file.path().string()).value_or(""),
                                             nullptr, false);
    if (!index.is_object() || !index.contains("tasks") || !index["tasks"].is_array()) continue;
    for (const auto& entry : index["tasks"]) {
      if (entry.is_object() && entry.value("task_id", "") == id) stored = entry;
    }
  }
  ASSERT_TRUE(stored.is_object()) << "no record of " << id;
  EXPECT_EQ(stored.value("state", ""), "interrupted") << stored.dump();
  EXPECT_FALSE(stored.value("running", false)) << stored.dump();
}

}  // namespace
}  // namespace nuvrel::e2e
