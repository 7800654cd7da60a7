// The terminal UI's live-output forwarder over the real driver's stream
// subscription: chunks reach the program merged and in order, on one
// forwarder the program's sender counts and ends; a turn ends only after the
// output of the tools that ended in it.

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tui/bridge/driver_bridge.h"
#include "tui/gatewaydriver/driver_fakes_test.h"
#include "tui/gatewaydriver/stream_fakes_test.h"
#include "tui/program/fake_driver_test.h"
#include "tui/program/program_sender.h"

namespace nuvrel::tui::gatewaydriver {
namespace {

using tuiapp::ProgramSender;

// The envelopes the program received, in order.
class envelopeRecorder {
 public:
  tuiapp::SendFunc fn() {
    return [this](base::term::Msg msg) {
      const auto* env = msg.As<core::EventEnvelope>();
      ASSERT_NE(env, nullptr) << "only envelopes are forwarded";
      std::lock_guard lock(mu_);
      got_.push_back(*env);
      changed_.notify_all();
    };
  }
  // Waits (10 s at most) until `done` holds for what arrived.
  template <typename Pred>
  std::vector<core::EventEnvelope> await(Pred done) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] { return done(got_); }));
    return got_;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<core::EventEnvelope> got_;
};

std::string outputText(const core::EventEnvelope& env) {
  return env.Event.ToolResult ? env.Event.ToolResult->RawOutput.Get().value("text", "") : "";
}

std::string joinedText(const std::vector<core::EventEnvelope>& envs) {
  std::string out;
  for (const core::EventEnvelope& env : envs) out += outputText(env);
  return out;
}

// The real driver over the fed stream service, and a program sender whose
// messages the recorder keeps.
class StreamBridge : public ::testing::Test {
 protected:
  StreamBridge() { sender.Send = rec.fn(); }
  void startForwarder() {
    tuiapp::startTerminalStreamForwarder(base::Context(), driver, &sender, runningBash());
  }

  streamStack stack;
  std::shared_ptr<GatewayDriver> driver = stack.driver();
  envelopeRecorder rec;
  ProgramSender sender;  // ends its forwarders before the recorder goes
};

TEST_F(StreamBridge, LiveChunksArriveMergedInOrderOnOneForwarderThatCloseEnds) {
  startForwarder();
  startForwarder();
  auto feed = stack.streams->feed(0);
  constexpr int kChunks = 40;
  std::string want;
  for (int i = 0; i < kChunks; ++i) {
    const std::string chunk = "line " + std::to_string(i) + "\n";
    want += chunk;
    feed->Push({textFrame(chunk), {}});
  }

  const std::vector<core::EventEnvelope> got =
      rec.await([&](const auto& envs) { return joinedText(envs) == want; });
  EXPECT_EQ(joinedText(got), want) << "every chunk once, in order";
  EXPECT_LT(got.size(), static_cast<std::size_t>(kChunks)) << "chunks of a tick are merged";
  for (const core::EventEnvelope& env : got) EXPECT_EQ(env.Event.ToolResult->CallID, "call-1");
  EXPECT_EQ(stack.streams->requests().size(), 1u)
      << "the same call is not subscribed twice while its stream is live";
  EXPECT_FALSE(sender.waitForwarders(20ms)) << "the forwarder runs while the stream is open";

  sender.Close();
  EXPECT_TRUE(sender.waitForwarders(1ms)) << "Close ended the forwarder";
  const std::size_t before = rec.size();
  feed->Push({textFrame("late\n"), {}});
  EXPECT_EQ(rec.size(), before);
}

TEST_F(StreamBridge, AClosedStreamEndsWithItsFinalEnvelopeAndTheForwarderStops) {
  startForwarder();
  auto feed = stack.streams->feed(0);
  feed->Push({textFrame("a"), {}});
  feed->Push({textFrame("b"), {}});
  feed->Push({{.Ref = {.TaskID = "t1"}, .State = "completed", .Closed = true, .ExitCode = 0}, {}});
  feed->Close();

  EXPECT_TRUE(sender.waitForwarders(10s)) << "the forwarder ends with its stream";
  const std::vector<core::EventEnvelope> got = rec.await(
      [](const auto& envs) { return !envs.empty() && streamMode(envs.back()) == "final"; });
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(joinedText(std::vector(got.begin(), got.end() - 1)), "ab");
  for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(streamMode(got[i]), "append");
  sender.Close();
}

// The turn's own events: a BASH call that reports itself running, then, when
// `ends` holds, its final result.
std::shared_ptr<tuiapp::testing::FakeTurn> bashTurn(bool ends) {
  auto turn = std::make_shared<tuiapp::testing::FakeTurn>();
  turn->events.Push(runningBash());
  if (ends) {
    turn->events.Push(toolResult("BASH", "call-1", "completed",
                                 {{"task_id", "t1"}, {"running", false}, {"exit_code", 0}},
                                 {{"command", "make"}}));
  }
  turn->events.Close();
  return turn;
}

TEST_F(StreamBridge, ATurnEndsOnlyOnceTheOutputOfItsEndedToolsWasSent) {
  auto turn = bashTurn(true);
  std::size_t sent_by_end = 0;
  auto run = std::async(std::launch::async, [&] {
    tuiapp::TaskResultMsg r =
        tuiapp::followGatewayTurn(base::Context(), driver, turn, &sender, "submit");
    sent_by_end = rec.size();
    return r;
  });
  // The task's stream lags: its output comes after all of the turn's own
  // events, as on a loaded machine.
  auto feed = stack.streams->feed(0);
  rec.await([](const auto& envs) { return envs.size() >= 2; });
  const bool ended_early = run.wait_for(300ms) == std::future_status::ready;
  feed->Push({textFrame("a"), {}});
  feed->Push({{.Ref = {.TaskID = "t1"}, .State = "completed", .Closed = true, .ExitCode = 0}, {}});
  feed->Close();
  const tuiapp::TaskResultMsg r = run.get();

  EXPECT_FALSE(ended_early) << "the run's result would overtake its tool's output";
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(turn->closed, 1);
  const std::vector<core::EventEnvelope> got = rec.await(
      [](const auto& envs) { return !envs.empty() && streamMode(envs.back()) == "final"; });
  EXPECT_EQ(sent_by_end, got.size()) << "every envelope was sent before the turn ended";
  EXPECT_EQ(joinedText(std::vector(got.begin() + 2, got.end() - 1)), "a");
}

TEST_F(StreamBridge, ATaskStillRunningAfterItsTurnDoesNotHoldTheTurnsEnd) {
  auto turn = bashTurn(false);
  auto run = std::async(std::launch::async, [&] {
    return tuiapp::followGatewayTurn(base::Context(), driver, turn, &sender, "submit");
  });
  auto feed = stack.streams->feed(0);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the turn waited for a live task";
  EXPECT_FALSE(run.get().Err);
  // Its output still reaches the program afterwards.
  feed->Push({textFrame("later"), {}});
  EXPECT_EQ(joinedText(rec.await([](const auto& envs) { return joinedText(envs) == "later"; })),
            "later");
  sender.Close();
}

}  // namespace
}  // namespace nuvrel::tui::gatewaydriver
