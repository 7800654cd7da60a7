// SPAWN and TASK of a kernel turn against a real external agent: the
// runtime's own runner starts the SDK's test agent (tests/acp_sdk) from the
// assembly's agent list.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sdk/runtime/local/runtime.h"
#include "sdk/runtime/local/sdk_agent_fixture_test.h"
#include "sdk/runtime/local/task_results.h"
#include "sdk/tool/builtin/spawn/tool.h"

namespace nuvrel::sdk::runtime::local {
namespace {

using ::testing::Contains;

class SubagentACPTest : public testing::SdkAgentFixture {
 protected:
  void SetUp() override { StartRuntime("updates"); }

  // A tool as a kernel turn gets it: wrapped to run as a background task.
  std::shared_ptr<tool::Tool> Wrapped(std::shared_ptr<tool::Tool> base, std::string_view name) {
    for (auto& t : rt_->wrapToolsForRuntime(ref_, session_, {.Tools = {std::move(base)}},
                                            "auto-review", nullptr, "run-1", "turn-1", nullptr)) {
      if (t->Definition().Name == name) return t;
    }
    ADD_FAILURE() << "no " << name;
    return nullptr;
  }

  base::Result<tool::Result> CallTool(const std::shared_ptr<tool::Tool>& t, std::string input) {
    return t->Call(ctx_, {.ID = "call-1", .Name = t->Definition().Name, .Input = std::move(input)});
  }
};

TEST_F(SubagentACPTest, SpawnRunsTheAgentAndTaskWaitsForItsAnswer) {
  auto spawn = Wrapped(tool::builtin::spawn::New({{.Name = "sdk"}}), "SPAWN");
  auto task = Wrapped(tool::builtin::spawn::New({{.Name = "sdk"}}), "TASK");
  ASSERT_TRUE(spawn && task);

  auto started = CallTool(spawn, R"({"agent":"sdk","prompt":"look at the notes"})");
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(taskMapText(started->Meta, "state"), "running");
  const std::string id = taskMapText(started->Meta, "task_id");
  ASSERT_FALSE(id.empty());

  auto waited =
      CallTool(task, R"({"action":"wait","task_id":")" + id + R"(","yield_time_ms":20000})");
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(taskMapText(waited->Meta, "state"), "completed");
  EXPECT_EQ(taskMapText(waited->Meta, "result"), "hello");

  // The child's output through the stream service: its thought and message
  // as text frames, and every update it made an event of.
  auto read = rt_->Streams()->Read(ctx_, {.Ref = {.SessionID = "s1", .TaskID = id}});
  ASSERT_TRUE(read) << read.error().Message();
  std::vector<std::string> texts;
  std::vector<std::string> events;
  for (const stream::Frame& frame : read->Frames) {
    if (!frame.Text.empty()) texts.push_back(frame.Stream + ":" + frame.Text);
    if (frame.Event) events.push_back(session::EventTypeOf(*frame.Event));
  }
  EXPECT_THAT(texts, Contains("reasoning:hmm"));
  EXPECT_THAT(texts, Contains("stdout:hello"));
  EXPECT_THAT(events, Contains("tool_call"));
  EXPECT_THAT(events, Contains("tool_result"));
  EXPECT_THAT(events, Contains("plan"));
}

}  // namespace
}  // namespace nuvrel::sdk::runtime::local
