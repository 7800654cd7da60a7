#pragma once
// A stream service fed by the test, a driver stack serving it, and the
// running tool results whose live output it streams. Included by the
// driver's test files only, after driver_fakes_test.h.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sync/chan.h"
#include "tui/gatewaydriver/driver_fakes_test.h"

namespace nuvrel::tui::gatewaydriver {
namespace {

namespace stream = sdk::stream;

// A stream service whose every subscription yields what the test feeds it,
// in order, until the feed closes or the subscriber's context ends.
class fedStreams final : public stream::Service {
 public:
  using Item = std::pair<stream::Frame, base::Error>;
  using Feed = base::Chan<Item>;

  base::Result<stream::Snapshot> Read(const base::Context&, const stream::ReadRequest&) override {
    return std::unexpected(base::Error::New("not used"));
  }
  base::Seq2<stream::Frame, base::Error> Subscribe(
      const base::Context& ctx, const stream::SubscribeRequest& request) override {
    auto feed = std::make_shared<Feed>(64);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      feeds_.push_back(feed);
    }
    changed_.notify_all();
    return [ctx, feed](const base::Yield2<stream::Frame, base::Error>& yield) {
      while (auto item = feed->Pop(ctx)) {
        if (!yield(item->first, item->second)) return;
      }
    };
  }

  // The feed of the n-th subscription (from 0), once it was made.
  std::shared_ptr<Feed> feed(std::size_t n) {
    std::unique_lock lock(mu_);
    const bool made = changed_.wait_for(lock, 10s, [&] { return feeds_.size() > n; });
    EXPECT_TRUE(made) << "no subscription " << n;
    return made ? feeds_[n] : std::make_shared<Feed>(1);
  }
  std::vector<stream::SubscribeRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<stream::SubscribeRequest> requests_;
  std::vector<std::shared_ptr<Feed>> feeds_;
};

struct streamStack : recordingStack {
  streamStack() { gateway->streams = streams; }
  std::shared_ptr<fedStreams> streams = std::make_shared<fedStreams>();
};

// A tool result of the main agent in session "s1".
core::EventEnvelope toolResult(std::string tool, std::string call, std::string status,
                               base::Json raw_output, base::Json raw_input = base::Json::object()) {
  core::EventEnvelope env;
  env.Event.Kind = core::kEventToolResult;
  env.Event.TurnID = "turn-1";
  env.Event.SessionRef = {.AppName = "app", .SessionID = "s1"};
  env.Event.ToolResult = core::ToolResultPayload{.CallID = std::move(call),
                                                 .ToolName = std::move(tool),
                                                 .RawInput = std::move(raw_input),
                                                 .RawOutput = std::move(raw_output),
                                                 .Status = std::move(status)};
  return env;
}

core::EventEnvelope runningBash(std::string call = "call-1", std::string task = "t1") {
  return toolResult("BASH", std::move(call), "running", {{"task_id", std::move(task)}},
                    {{"command", "make"}});
}

stream::Frame textFrame(std::string text) {
  return {.Stream = "stdout", .Text = std::move(text), .Running = true};
}

// The stream mode ("append", "final") the driver marks a streamed result with.
std::string streamMode(const core::EventEnvelope& env) {
  return core::EventMetaString(env.Event.Meta.Get(), {"nuvrel", "runtime", "stream", "mode"});
}

}  // namespace
}  // namespace nuvrel::tui::gatewaydriver
