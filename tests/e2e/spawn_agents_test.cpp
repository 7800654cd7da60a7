// SPAWN in the built program: an external ACP agent saved in config.json
// (the SDK's test agent under node) runs as a sub-agent task, and TASK waits
// for its answer.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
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
using ::testing::HasSubstr;
using ::testing::Not;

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

// Agents that are small scripts of the test, saved in config.json.
class ExternalAgentsTest : public HeadlessTest {
 protected:
  void SaveAgents(const nlohmann::json& agents) {
    ASSERT_TRUE(base::MkdirAll(store_, 0700));
    ASSERT_TRUE(base::WriteFile(base::path::Join(store_, "config.json"),
                                nlohmann::json{{"agents", agents}}.dump(), 0600));
  }

  // Whether the process is gone (or a zombie) within a generous bound.
  static bool Gone(int pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
      if (!stat) return true;
      const auto close = stat->rfind(')');
      if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// An agent that never answers initialize fails its SPAWN once the limit set
// in its config entry passes: the model reads the agent's name and what it
// wrote on stderr, and the agent does not outlive the run.
TEST_F(ExternalAgentsTest, ASilentAgentFailsSpawnWithItsStderrAndLeavesNoProcess) {
  const std::string pid_file = dir_.Join("silent.pid");
  SaveAgents({{{"name", "silent"},
               {"description", "never answers"},
               {"command", "sh"},
               {"args",
                {"-c", "echo $$ > " + pid_file +
                           "; echo 'missing license: set ACME_KEY' >&2; "
                           "trap '' TERM HUP; exec sleep 600"}},
               {"startup_timeout_ms", 1500}}});
  server_.Respond(CallThenDone(
      {.ID = "c1", .Name = "SPAWN", .Arguments = R"({"agent":"silent","prompt":"hello"})"}));
  const Ran ran = Nuvrel(OpenAI({"-p", "ask the agent"}));
  ASSERT_EQ(ran.code, 0) << ran.err;
  const std::vector<FakeRequest> requests = TurnRequests();
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[1].ToolResults.size(), 1u);
  const std::string& result = requests[1].ToolResults[0];
  EXPECT_THAT(result, HasSubstr(R"(agent \"silent\" did not start within 1500ms)")) << result;
  EXPECT_THAT(result, HasSubstr("missing license: set ACME_KEY")) << result;
  auto pid = base::ReadFile(pid_file);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(Gone(std::stoi(*pid)));
}

// The child's requests are the ones without the parent's prompt.
bool IsChild(const FakeRequest& request) {
  for (const std::string& message : request.Messages) {
    if (message.find("delegate it") != std::string::npos) return false;
  }
  return true;
}

// Our own agent started as a child (SPAWN "self") is told it is one, and
// offers its model no SPAWN of its own.
TEST_F(ExternalAgentsTest, OurOwnChildOffersNoSpawn) {
  const auto parent = StartTaskThenWait(
      {.ID = "c1", .Name = "SPAWN", .Arguments = R"({"agent":"self","prompt":"child work"})"});
  server_.Respond([parent](const FakeRequest& request) {
    if (!IsReview(request) && IsChild(request)) return FakeReply{.Text = "child says hi"};
    return parent(request);
  });
  const Ran ran = Nuvrel(OpenAI({"-p", "delegate it"}));
  ASSERT_EQ(ran.code, 0) << ran.err;
  std::vector<FakeRequest> ours, child;
  for (FakeRequest& request : TurnRequests()) {
    (IsChild(request) ? child : ours).push_back(std::move(request));
  }
  ASSERT_FALSE(ours.empty());
  EXPECT_THAT(ours[0].ToolNames, Contains("SPAWN"));
  ASSERT_FALSE(child.empty()) << "the child asked the model";
  EXPECT_THAT(child[0].ToolNames, Not(Contains("SPAWN")));
  EXPECT_THAT(child[0].ToolNames, Contains("BASH")) << "the child has its other tools";
}

// A headless run that ends while its sub-agent still works names it on
// stderr as it names a command, and its record says it was interrupted:
// the child ends with the program, and nothing would store its end later.
TEST_F(ExternalAgentsTest, AHeadlessRunNamesTheSubagentItLeavesWorking) {
  server_.Respond(SpawnAChildThatNeverAnswers(IsChild, "done"));
  const Ran ran = Nuvrel(OpenAI({"-session", "spawning", "-p", "delegate it"}));
  ASSERT_EQ(ran.code, 0) << ran.err;
  const auto listed = sdk::task::file::NewStore(base::path::Join(store_, "tasks"))
                          ->ListSession(base::Context(), {.SessionID = "spawning"});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  const sdk::task::Entry& stored = listed->front();
  EXPECT_EQ(stored.Kind, "subagent");
  EXPECT_EQ(stored.State, "interrupted");
  EXPECT_FALSE(stored.Running);
  EXPECT_THAT(ran.err, HasSubstr("warning: background task " + stored.TaskID +
                                 " (SPAWN self) was still running when the run ended: stopped "
                                 "and recorded as interrupted"))
      << ran.err;
}

// An agent pouring out tool-call updates (8000 of 16 KiB, 128 MiB in all)
// leaves the parent's memory bounded: what is kept of a child is bounded,
// whatever it sends. The parent's peak is read from its /proc once every
// update has been delivered (the TASK wait that follows the prompt's end).
TEST_F(ExternalAgentsTest, AFloodingAgentKeepsTheParentsMemoryBounded) {
  const testsupport::AcpSdk sdk = testsupport::FindAcpSdk();
  if (sdk.node.empty()) GTEST_SKIP() << "node is not installed";
  const std::string peaks = dir_.Join("peaks.json");
  SaveAgents({{{"name", "flood"},
               {"description", "says too much"},
               {"command", sdk.node},
               {"args", {sdk.dir + "/flood_agent.mjs", "tool_calls", "8000", "16", peaks}}}});
  std::mutex mu;
  std::int64_t end_peak = 0;
  // The sanitized build reads the flood slowly, the more so on a busy
  // machine: the model waits again while the agent still runs, and each
  // wait's bound only catches hangs.
  const auto wait = StartTaskThenWait(
      {.ID = "c1", .Name = "SPAWN", .Arguments = R"({"agent":"flood","prompt":"go"})"}, 300000);
  server_.Respond([&](const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    if (request.ToolResults.size() > 1) {
      const auto last = nlohmann::json::parse(request.ToolResults.back(), nullptr, false);
      if (last.is_object() && last.value("state", "") == "running") {
        const std::string again = std::to_string(request.ToolResults.size());
        return FakeReply{.ToolCalls = {{.ID = "wait-" + again,
                                        .Name = "TASK",
                                        .Arguments = R"({"action":"wait","task_id":")" +
                                                     last.value("task_id", "") +
                                                     R"(","yield_time_ms":300000})"}}};
      }
      const auto start = nlohmann::json::parse(base::ReadFile(peaks).value_or(""), nullptr, false);
      const std::string status =
          base::ReadFile("/proc/" + std::to_string(start.value("pid", 0)) + "/status")
              .value_or("");
      if (const auto at = status.find("VmHWM:"); at != std::string::npos) {
        std::lock_guard lk(mu);
        end_peak = std::stoll(status.substr(at + 6));
      }
      return FakeReply{.Text = "done"};
    }
    return wait(request);
  });
  // The sanitizer's quarantine would hold freed memory as if it were kept.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const Ran ran =
      Nuvrel(OpenAI({"-p", "ask the agent"}),
             {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                   ":quarantine_size_mb=8:thread_local_quarantine_size_kb=64"}});
  ASSERT_EQ(ran.code, 0) << ran.err;
  const std::vector<FakeRequest> requests = TurnRequests();
  ASSERT_GE(requests.size(), 3u);
  const auto finished = nlohmann::json::parse(requests.back().ToolResults.back(), nullptr, false);
  EXPECT_EQ(finished.value("state", ""), "completed") << requests.back().ToolResults.back();
  const auto start = nlohmann::json::parse(base::ReadFile(peaks).value_or(""), nullptr, false);
  ASSERT_TRUE(start.is_object());
  std::lock_guard lk(mu);
  ASSERT_GT(end_peak, 0);
  const std::int64_t growth_mib = (end_peak - start.value("start", std::int64_t{0})) / 1024;
  EXPECT_LT(growth_mib, 200) << "peak " << end_peak / 1024 << " MiB";
  std::cerr << "parent peak grew by " << growth_mib << " MiB (to " << end_peak / 1024
            << " MiB)\n";
}

}  // namespace
}  // namespace nuvrel::e2e
