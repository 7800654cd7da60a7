// Which live-output forwarders the end of a turn waits for: those of the
// calls and tasks the turn reported finished, and only those.

#include "tui/bridge/turn_streams.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nuvrel::tui::tuiapp {
namespace {

namespace core = gateway::core;
using namespace std::chrono_literals;

// Builds a tool-result envelope. The cases below mark a result as still running through a
// "running" status, a "running": true output or a task state of "running".
core::EventEnvelope result(std::string call, std::string tool, base::Json out,
                           std::string status = "") {
  core::EventEnvelope env;
  env.Event.Kind = core::kEventToolResult;
  env.Event.ToolResult = core::ToolResultPayload{.CallID = std::move(call),
                                                 .ToolName = std::move(tool),
                                                 .RawOutput = std::move(out),
                                                 .Status = std::move(status)};
  return env;
}

// Each case starts fresh with a latched forwarder for call b1 on task t1, plus one with a null
// latch that started ignores. " b1 " matches because ids are trimmed, and k1 matches through task
// t1. An error envelope or call b2 on t2 marks nothing ended.
TEST(TurnStreamsTest, TheTurnWaitsOnlyForTheStreamsOfWhatEndedInIt) {
  const base::Json t1 = {{"task_id", "t1"}, {"running", true}};
  const struct {
    const char* name;
    core::EventEnvelope seen;
    bool waits;
  } cases[] = {
      {"its call's final result", result(" b1 ", "BASH", {{"exit_code", 0}}), true},
      {"a wait on its task that saw it end",
       result("k1", "TASK", {{"task_id", "t1"}, {"state", "completed"}}), true},
      {"another running result of it", result("b1", "BASH", {{"text", "x"}, {"running", true}}),
       false},
      {"a result that still says running", result("b1", "BASH", {}, "running"), false},
      {"a wait that left its task running",
       result("k1", "TASK", {{"task_id", "t1"}, {"state", "running"}}), false},
      {"another call's final result", result("b2", "BASH", {{"task_id", "t2"}}), false},
      {"an error",
       [] {
         core::EventEnvelope e = result("b1", "BASH", {});
         core::Error err;
         err.Message = "boom";
         e.Err = err;
         return e;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    turnStreamForwarders streams;
    auto done = std::make_shared<base::Latch>();
    streams.started(result("b1", "BASH", t1, "running"), done);
    streams.started(result("b9", "BASH", t1), nullptr);  // nothing was started for it
    streams.observe(c.seen);
    // An ended stream that is not done holds the end until the bound.
    EXPECT_EQ(streams.waitEnded(base::Context(), 30ms), !c.waits);
    done->Set();
    // Once the latch is set, every case succeeds and returns without using the long bound.
    EXPECT_TRUE(streams.waitEnded(base::Context(), 10s));
  }
}

// A cancelled context ends the wait at once and reports false, even with a ten-minute bound.
TEST(TurnStreamsTest, TheWaitEndsWithTheContext) {
  turnStreamForwarders streams;
  streams.started(result("b1", "BASH", {{"task_id", "t1"}}, "running"),
                  std::make_shared<base::Latch>());
  streams.observe(result("b1", "BASH", {{"task_id", "t1"}}));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(streams.waitEnded(ctx, 10min)) << "a cancelled run does not wait";
}

}  // namespace
}  // namespace nuvrel::tui::tuiapp
