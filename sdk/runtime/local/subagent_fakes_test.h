#pragma once
// Fakes of the sub-agent runner and of a task store that fails on demand,
// shared by the tests of sub-agent tasks and of the task tools.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/subagent/subagent.h"
#include "sdk/task/file/store.h"
#include "sdk/task/task.h"

namespace nuvrel::sdk::runtime::local::testing {

// A sub-agent runner that reports what it is told to and publishes frames
// to the task runtime's sink from a thread of its own, as the real runner
// publishes from the child's prompt task.
class FakeRunner final : public subagent::Runner {
 public:
  ~FakeRunner() override { join(); }

  base::Result<std::pair<delegation::Anchor, delegation::Result>> Spawn(
      const base::Context& ctx, const subagent::SpawnContext& spawn,
      const delegation::Request& request) override {
    {
      std::lock_guard lk(mu_);
      spawns_.push_back(spawn);
      requests_.push_back(request);
    }
    if (spawn_frames_) {
      auto sink = spawn.Streams;
      std::vector<stream::Frame> frames = spawn_frames_(spawn.TaskID);
      // Published before Spawn returns (the task is not registered yet) when
      // `race_` is off, else racing the registration.
      thread_ = std::thread([sink, frames, ctx] {
        for (const stream::Frame& f : frames) sink->PublishStream(ctx, f);
      });
      if (!race_) join();
    }
    if (spawn_error_) return std::unexpected(base::Error::New("runner: no such agent"));
    return std::pair{delegation::Anchor{.TaskID = spawn.TaskID,
                                        .SessionID = " child-1 ",
                                        .Agent = request.Agent,
                                        .AgentID = "reviewer-001"},
                     spawn_report_};
  }
  base::Result<delegation::Result> Wait(const base::Context&, const delegation::Anchor&,
                                        std::int64_t yield_ms) override {
    std::lock_guard lk(mu_);
    waits_.push_back(yield_ms);
    if (wait_error_) return std::unexpected(base::Error::New("runner: child lost"));
    return wait_report_;
  }
  base::Result<delegation::Result> Continue(const base::Context&, const delegation::Anchor&,
                                            const delegation::ContinueRequest& request) override {
    std::lock_guard lk(mu_);
    continues_.push_back(request);
    if (continue_error_) return std::unexpected(base::Error::New("runner: child busy"));
    return continue_report_;
  }
  base::Status Cancel(const base::Context&, const delegation::Anchor&) override {
    return base::Ok();
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::function<std::vector<stream::Frame>(const std::string&)> spawn_frames_;
  bool race_ = false;
  bool spawn_error_ = false;
  bool wait_error_ = false;
  bool continue_error_ = false;
  delegation::Result spawn_report_{.State = "running", .Running = true};
  delegation::Result wait_report_{.State = "running", .Running = true};
  delegation::Result continue_report_{.State = "running", .Running = true};
  std::mutex mu_;
  std::vector<subagent::SpawnContext> spawns_;
  std::vector<delegation::Request> requests_;
  std::vector<std::int64_t> waits_;
  std::vector<delegation::ContinueRequest> continues_;
  std::thread thread_;
};

// A file task store that refuses every write while told to.
class FlakyStore final : public task::Store, public task::SessionSummarizer {
 public:
  explicit FlakyStore(std::string root) : inner_(task::file::NewStore(std::move(root))) {}
  base::Result<task::Entry> Get(const base::Context& ctx, std::string_view id) override {
    return inner_->Get(ctx, id);
  }
  base::Result<task::Entry> GetInSession(const base::Context& ctx, const session::SessionRef& ref,
                                         std::string_view id) override {
    return inner_->GetInSession(ctx, ref, id);
  }
  base::Result<std::vector<task::Entry>> ListSession(const base::Context& ctx,
                                                     const session::SessionRef& ref) override {
    return inner_->ListSession(ctx, ref);
  }
  // As the file store answers it, so that the runtime takes the same path.
  base::Result<task::SessionSummary> SummarizeSession(const base::Context& ctx,
                                                      const session::SessionRef& ref) override {
    return inner_->SummarizeSession(ctx, ref);
  }
  base::Status Upsert(const base::Context& ctx, const std::optional<task::Entry>& entry) override {
    if (fail_) return std::unexpected(base::Error::New("task store: disk full"));
    return inner_->Upsert(ctx, entry);
  }
  std::atomic<bool> fail_ = false;

 private:
  std::shared_ptr<task::file::Store> inner_;
};

}  // namespace nuvrel::sdk::runtime::local::testing
