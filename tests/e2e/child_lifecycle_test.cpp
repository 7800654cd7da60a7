// What the built program starts ends with it: a background command on the
// host and an external agent that ignores the usual hints are gone once the
// program is killed, by whichever signal.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/proc/process.h"
#include "base/proc/test_helpers.h"
#include "base/sync/latch.h"
#include "base/text/path.h"
#include "base/text/text.h"
#include "tests/e2e/fixture.h"

namespace nuvrel::e2e {
namespace {

using namespace std::chrono_literals;
using base::testing_proc::MarkerGone;
using base::testing_proc::MarkerRunning;
using base::testing_proc::StopsRunning;

struct Ending {
  const char* name;
  int sig;
};
constexpr Ending kEndings[] = {
    {"SIGKILL", SIGKILL}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};

// Polls `ready` until it holds; a generous deadline only catches a hang.
bool Eventually(const std::function<bool()>& ready) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string TaskID(const std::vector<std::string>& tool_results) {
  if (tool_results.empty()) return "";
  const auto first = nlohmann::json::parse(tool_results[0], nullptr, false);
  return first.is_object() ? first.value("task_id", "") : "";
}

FakeToolCall WaitOn(const std::string& id, int yield_ms) {
  return {.ID = "wait-" + std::to_string(yield_ms),
          .Name = "TASK",
          .Arguments = R"({"action":"wait","task_id":")" + id + R"(","yield_time_ms":)" +
                       std::to_string(yield_ms) + "}"};
}

bool Contains(const std::vector<std::string>& messages, const std::string& text) {
  for (const std::string& m : messages) {
    if (m == text) return true;
  }
  return false;
}

class ChildLifecycleTest : public HeadlessTest {
 protected:
  // Kills the program alone (not its group) and waits for it to end.
  static void KillProgram(base::Process& program, const Ending& ending) {
    ASSERT_EQ(::kill(program.pid(), ending.sig), 0);
    auto status = program.WaitFor(60s);
    ASSERT_TRUE(status) << "the program outlived " << ending.name;
  }
};

// A background command on the host leaves a sleep running in its group; the
// model then waits on the task until the program is killed. A later turn of
// the same session finds the task interrupted.
TEST_F(ChildLifecycleTest, HostBackgroundCommandsEndWithTheProgram) {
  std::mutex mu;
  std::string marker;
  std::string id;  // the task of the killed run, asked about by the check
  server_.Respond([&](const FakeRequest& request) {
    if (IsReview(request)) {
      return FakeReply{.Text = R"({"outcome":"allow","risk_level":"low","rationale":"ok"})"};
    }
    std::lock_guard lk(mu);
    if (!Contains(request.Messages, "check")) {
      if (!request.ToolResults.empty()) id = TaskID(request.ToolResults);
      if (request.ToolResults.empty()) {
        return FakeReply{.ToolCalls = {{.ID = "c1",
                                        .Name = "BASH",
                                        .Arguments = R"({"command":"sleep )" + marker +
                                                     R"( & wait","justification":"test",)"
                                                     R"("sandbox_permissions":"require_escalated",)"
                                                     R"("yield_time_ms":100})"}}};
      }
      return FakeReply{.ToolCalls = {WaitOn(id, 30000)}};
    }
    if (request.Messages.back() == "check") return FakeReply{.ToolCalls = {WaitOn(id, 1000)}};
    return FakeReply{.Text = "done"};
  });

  for (const Ending& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    {
      std::lock_guard lk(mu);
      marker = base::testing_proc::SleepMarker();
      id.clear();
    }
    // A store of its own per case: task ids start afresh in every run of
    // the program, and a lookup by id must not meet another run's task.
    const std::vector<std::string> session = {"-store-dir", private_.Join(ending.name), "-session",
                                              "lifecycle"};
    auto args = session;
    args.insert(args.end(), {"-p", "start"});
    auto program = StartInBackground(OpenAI(args));
    ASSERT_NE(program, nullptr);
    // Killed once the model has been told of the running task.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(mu);
      return !id.empty() && MarkerRunning(marker);
    })) << "the command never ran in the background";

    KillProgram(*program, ending);
    EXPECT_TRUE(MarkerGone(marker)) << "the background command outlived the program";

    args = session;
    args.insert(args.end(), {"-p", "check"});
    const Ran check = Nuvrel(OpenAI(args));
    ASSERT_EQ(check.code, 0) << check.err;
    const std::vector<FakeRequest> requests = TurnRequests();
    ASSERT_FALSE(requests.empty());
    ASSERT_FALSE(requests.back().ToolResults.empty());
    const auto waited = nlohmann::json::parse(requests.back().ToolResults.back(), nullptr, false);
    EXPECT_EQ(waited.value("state", ""), "interrupted") << requests.back().ToolResults.back();
  }
}

// Whether `pid` has a child that exited and was never reaped.
bool HasZombieChild(pid_t pid) {
  for (const auto& entry : base::ReadDir("/proc").value_or(std::vector<base::DirEntry>{})) {
    const std::string stat = base::testing_proc::ReadProcFile("/proc/" + entry.name + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    const std::vector<std::string> fields = base::Fields(stat.substr(paren + 1));
    if (fields.size() > 1 && fields[0] == "Z" && fields[1] == std::to_string(pid)) return true;
  }
  return false;
}

// An approved host command leaves a server running outside its process
// group (setsid), one that outlives the shell of its group (nohup) and one
// that exits at once: the running ones end with the program, whether it
// ends by itself or by any signal whose default action ends a program (then
// the program ends by that signal), and the one that exited is reaped
// meanwhile.
TEST_F(ChildLifecycleTest, WhatAHostCommandLeavesRunningEndsWithTheProgram) {
  std::mutex mu;
  std::string command;
  auto answered = std::make_shared<base::Latch>();  // never set: the turn waits
  bool hold = false;
  bool held = false;
  server_.Respond([&](const FakeRequest& request) {
    if (IsReview(request)) return AllowReview();
    std::lock_guard lk(mu);
    if (request.ToolResults.empty()) {
      return FakeReply{
          .ToolCalls = {{.ID = "c1",
                         .Name = "BASH",
                         .Arguments = R"({"command":)" + nlohmann::json(command).dump() +
                                      R"(,"justification":"start the servers",)"
                                      R"("sandbox_permissions":"require_escalated"})"}}};
    }
    if (!hold) return FakeReply{.Text = "done"};
    held = true;
    return FakeReply{.Text = "never", .Await = answered};
  });

  const Ending ends[] = {{"normal end", 0},        {"SIGTERM", SIGTERM},     {"SIGQUIT", SIGQUIT},
                        {"SIGUSR1", SIGUSR1},      {"SIGALRM", SIGALRM},     {"SIGUSR2", SIGUSR2},
                        {"SIGVTALRM", SIGVTALRM}, {"SIGRTMIN+2", SIGRTMIN + 2}};
  for (const Ending& end : ends) {
    SCOPED_TRACE(end.name);
    const bool by_signal = end.sig != 0;
    const std::string detached = base::testing_proc::SleepMarker();
    const std::string nohup = base::testing_proc::SleepMarker();
    {
      std::lock_guard lk(mu);
      // It ends once both run, so the program has seen them started.
      command = "setsid sleep " + detached + " >/dev/null 2>&1 & nohup sleep " + nohup +
                " >/dev/null 2>&1 & setsid true & until pgrep -f " + detached +
                " >/dev/null && pgrep -f " + nohup +
                " >/dev/null; do sleep 0.05; done; echo started";
      hold = by_signal;
      held = false;
    }
    if (!by_signal) {
      const Ran ran = Nuvrel(OpenAI({"-p", "start the servers"}));
      ASSERT_EQ(ran.code, 0) << ran.err;
      ASSERT_EQ(ran.out, "done\n");
      const std::vector<FakeRequest> requests = TurnRequests();
      ASSERT_FALSE(requests.empty());
      ASSERT_FALSE(requests.back().ToolResults.empty());
      ASSERT_THAT(requests.back().ToolResults.back(), ::testing::HasSubstr("started"));
    } else {
      auto program = StartInBackground(OpenAI({"-p", "start the servers"}));
      ASSERT_NE(program, nullptr);
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard lk(mu);
        return held;
      })) << "the command never ended";
      ASSERT_TRUE(MarkerRunning(detached) && MarkerRunning(nohup));
      EXPECT_TRUE(Eventually([&] { return !HasZombieChild(program->pid()); }))
          << "an orphan that exited was left a zombie";
      ASSERT_EQ(::kill(program->pid(), end.sig), 0);
      auto status = program->WaitFor(60s);
      ASSERT_TRUE(status) << "the program outlived " << end.name;
      EXPECT_EQ(status->signal(), end.sig) << "the signal's own action ends the program";
    }
    EXPECT_TRUE(MarkerGone(detached)) << "the setsid server outlived the program";
    EXPECT_TRUE(MarkerGone(nohup)) << "the nohup server outlived the program";
  }
}

// An agent that ignores its input closing and the signals that usually end
// it, and never answers: killing the program ends it all the same.
TEST_F(ChildLifecycleTest, AgentsEndWithTheProgram) {
  const std::string pid_file = dir_.Join("agent.pid");
  const std::string script = dir_.Join("stubborn.sh");
  ASSERT_TRUE(base::WriteFile(script,
                              "trap '' TERM HUP INT\n"
                              "echo $$ > " +
                                  pid_file +
                                  ".tmp\n"
                                  "mv " +
                                  pid_file + ".tmp " + pid_file +
                                  "\n"
                                  "while :; do sleep 1; done\n",
                              0755));
  const nlohmann::json config = {{"agents",
                                  {{{"name", "stubborn"},
                                    {"description", "never answers"},
                                    {"command", "/bin/sh"},
                                    {"args", {script}}}}}};
  ASSERT_TRUE(base::MkdirAll(store_, 0700));
  ASSERT_TRUE(base::WriteFile(base::path::Join(store_, "config.json"), config.dump(), 0600));
  server_.Respond([](const FakeRequest& request) {
    if (request.ToolResults.empty()) {
      return FakeReply{
          .ToolCalls = {
              {.ID = "c1", .Name = "SPAWN", .Arguments = R"({"agent":"stubborn","prompt":"hi"})"}}};
    }
    return FakeReply{.ToolCalls = {WaitOn(TaskID(request.ToolResults), 30000)}};
  });

  for (const Ending& ending : kEndings) {
    SCOPED_TRACE(ending.name);
    (void)::unlink(pid_file.c_str());
    auto program = StartInBackground(OpenAI({"-p", "ask the agent"}));
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(Eventually([&] { return base::Exists(pid_file); })) << "no agent started";
    auto text = base::ReadFile(pid_file);
    ASSERT_TRUE(text);
    const pid_t agent = std::stoi(base::TrimSpace(*text));

    KillProgram(*program, ending);
    EXPECT_TRUE(StopsRunning(agent)) << "the agent outlived the program";
    if (base::testing_proc::Running(agent)) ::kill(-agent, SIGKILL);
  }
}

}  // namespace
}  // namespace nuvrel::e2e
