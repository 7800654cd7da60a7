// SPAWN in the built program: an external ACP agent saved in config.json
// (the SDK's test agent under node) runs as a sub-agent task, and TASK waits
// for its answer.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/text/path.h"
#include "tests/e2e/fixture.h"
#include "tests/support/acp_sdk.h"

namespace nuvrel::e2e {
namespace {

using ::testing::Contains;

class SpawnAgentsTest : public HeadlessTest {
 protected:
  void SetUp() override {
    sdk_ = testsupport::FindAcpSdk();
    if (!sdk_.skip.empty()) GTEST_SKIP() << sdk_.skip;
    ASSERT_TRUE(sdk_.error.empty()) << sdk_.error;
    const nlohmann::json config = {{"agents",
                                    {{{"name", "sdk"},
                                      {"description", "answers hello"},
                                      {"command", sdk_.node},
                                      {"args", {sdk_.dir + "/sdk_agent.mjs", "updates"}},
                                      {"work_dir", sdk_.dir}}}}};
    ASSERT_TRUE(base::MkdirAll(store_, 0700));
    ASSERT_TRUE(base::WriteFile(base::path::Join(store_, "config.json"), config.dump(), 0600));
  }

  testsupport::AcpSdk sdk_;
};

TEST_F(SpawnAgentsTest, ASavedAgentAnswersThroughSpawnAndTask) {
  server_.Respond(StartTaskThenWait(
      {.ID = "c1", .Name = "SPAWN", .Arguments = R"({"agent":"sdk","prompt":"read the notes"})"}));
  const Ran ran = Nuvrel(OpenAI({"-p", "ask the agent"}));
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "done\n");

  const std::vector<FakeRequest> requests = TurnRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0].ToolNames, Contains("SPAWN"));
  const auto started = nlohmann::json::parse(requests[1].ToolResults[0]);
  EXPECT_EQ(started.value("state", ""), "running") << started.dump();
  const auto finished = nlohmann::json::parse(requests[2].ToolResults[1]);
  EXPECT_EQ(finished.value("state", ""), "completed") << finished.dump();
  EXPECT_EQ(finished.value("result", ""), "hello") << finished.dump();
}

}  // namespace
}  // namespace nuvrel::e2e
