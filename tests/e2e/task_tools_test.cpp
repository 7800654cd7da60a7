#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/testing/deadline.h"
#include "tests/e2e/fixture.h"

namespace nuvrel::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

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

// Every process numbers its tasks from the same start, and the store keeps a
// session's tasks by id: a process that works on a session gives ids past
// the ones its earlier processes gave, so each id names one task for good.
TEST_F(TaskToolsTest, ProcessesOnOneSessionNeverGiveATaskIdTwice) {
  const std::vector<std::string> session = {"-session", "shared-tasks"};
  std::vector<std::string> ids;
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string n = std::to_string(run);
    // The command ends only once the model has been told it runs as a task;
    // the model then waits for it.
    const std::string gate = base::path::Join(workspace_, "gate-" + n);
    const std::string command = "i=0; while [ ! -e gate-" + n +
                                " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; echo out-" +
                                n;
    const std::string bash = nlohmann::json{{"command", command}, {"yield_time_ms", 500}}.dump();
    auto step = std::make_shared<int>(0);
    auto id = std::make_shared<std::string>();
    server_.Respond([=](const FakeRequest& request) {
      if (IsReview(request)) return AllowReview();
      switch ((*step)++) {
        case 0:
          return FakeReply{.ToolCalls = {{.ID = "bash-" + n, .Name = "BASH", .Arguments = bash}}};
        case 1: {
          const auto started = nlohmann::json::parse(request.ToolResults.back(), nullptr, false);
          *id = started.is_object() ? started.value("task_id", "") : "";
          EXPECT_TRUE(base::WriteFile(gate, "", 0644));
          return FakeReply{.ToolCalls = {{.ID = "wait-" + n,
                                          .Name = "TASK",
                                          .Arguments = R"({"action":"wait","task_id":")" + *id +
                                                       R"(","yield_time_ms":20000})"}}};
        }
        default:
          return FakeReply{.Text = "done"};
      }
    });
    std::vector<std::string> args = session;
    args.insert(args.end(), {"-p", "run " + n});
    const Ran ran = Nuvrel(OpenAI(args));
    ASSERT_EQ(ran.code, 0) << ran.err;
    ASSERT_THAT(*id, ::testing::StartsWith("task-"));
    const auto waited = nlohmann::json::parse(TurnRequests().back().ToolResults.back());
    EXPECT_EQ(waited.value("state", ""), "completed") << waited.dump();
    ids.push_back(*id);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_NE(ids[1], ids[2]);

  // The store holds the three tasks, and a later process waiting on each id
  // gets that task's own output.
  auto asked = std::make_shared<bool>(false);
  server_.Respond([ids, asked](const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    if (std::exchange(*asked, true)) return FakeReply{.Text = "checked"};
    FakeReply reply;
    for (const std::string& id : ids) {
      reply.ToolCalls.push_back({.ID = "wait-" + id,
                                 .Name = "TASK",
                                 .Arguments = R"({"action":"wait","task_id":")" + id + R"("})"});
    }
    return reply;
  });
  std::vector<std::string> args = session;
  args.insert(args.end(), {"-p", "check them"});
  const Ran ran = Nuvrel(OpenAI(args));
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "checked\n");
  const std::vector<std::string> results = TurnRequests().back().ToolResults;
  ASSERT_GE(results.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto waited = nlohmann::json::parse(results[results.size() - ids.size() + i]);
    EXPECT_EQ(waited.value("task_id", ""), ids[i]) << waited.dump();
    EXPECT_EQ(waited.value("state", ""), "completed") << waited.dump();
    EXPECT_THAT(waited.value("result", ""), HasSubstr("out-" + std::to_string(i + 1)))
        << waited.dump();
  }

  std::vector<std::string> stored;
  for (const auto& file : std::filesystem::recursive_directory_iterator(store_)) {
    if (!file.path().string().ends_with("shared-tasks.index.json")) continue;
    const auto index = nlohmann::json::parse(base::ReadFile(file.path().string()).value_or(""));
    for (const auto& entry : index.at("tasks")) stored.push_back(entry.value("task_id", ""));
  }
  EXPECT_THAT(stored, ::testing::UnorderedElementsAreArray(ids));
}

// A command the turn left running that ends before the run does is stored
// as it ended, with its output, though nothing waited for it; the warning
// at the end names no command that had ended by then.
TEST_F(TaskToolsTest, ACommandThatEndsAfterItsTurnIsStoredAsItEnded) {
  const std::string gate = base::path::Join(workspace_, kTaskGate);
  server_.Respond([this, gate](const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    if (request.ToolResults.empty()) return FakeReply{.ToolCalls = {GatedBash()}};
    // The command goes on to its end once its turn has moved past it; the
    // answer waits (within a bound) until the record says it ended.
    const auto running = nlohmann::json::parse(request.ToolResults[0], nullptr, false);
    const std::string id = running.is_object() ? running.value("task_id", "") : "";
    EXPECT_TRUE(base::WriteFile(gate, "", 0644));
    EXPECT_TRUE(base::testkit::WaitUntil(
        [&] {
          const auto stored = StoredTask(id);
          return stored && !stored->Running;
        },
        std::chrono::seconds(30)))
        << "the command's end was never stored";
    return FakeReply{.Text = "done"};
  });
  const Ran ran = Nuvrel(OpenAI({"-p", "start it"}));
  ASSERT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "done\n");
  EXPECT_THAT(ran.err, Not(HasSubstr("still running"))) << ran.err;

  const std::vector<FakeRequest> requests = TurnRequests();
  ASSERT_EQ(requests.size(), 2u);
  const auto running = nlohmann::json::parse(requests[1].ToolResults[0]);
  ASSERT_EQ(running.value("state", ""), "running") << running.dump();
  const auto stored = StoredTask(running.value("task_id", ""));
  ASSERT_TRUE(stored) << running.dump();
  EXPECT_EQ(stored->State, "completed");
  EXPECT_FALSE(stored->Running);
  const nlohmann::json& result = stored->Result.Get();
  EXPECT_EQ(result.value("exit_code", -1), 0) << result.dump();
  EXPECT_THAT(result.value("stdout", ""), HasSubstr("FIRST\n42-DONE")) << result.dump();
}

}  // namespace
}  // namespace nuvrel::e2e
