#pragma once
// Test doubles for the gateway's collaborators: a named model, model lookups
// with and without their optional capabilities, a scripted resolver and a
// runtime that only records. Test code only.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/sync/chan.h"
#include "base/sync/latch.h"
#include "gateway/core/contracts.h"
#include "sdk/model/model.h"
#include "sdk/runtime/runtime.h"
#include "sdk/stream/stream.h"

namespace nuvrel::gateway::core::testfakes {

class NamedLLM : public sdk::model::LLM {
 public:
  explicit NamedLLM(std::string name) : name_(std::move(name)) {}
  base::Seq2<sdk::model::StreamEvent, base::Error> Generate(const base::Context&,
                                                            sdk::model::Request) override {
    return [](const base::Yield2<sdk::model::StreamEvent, base::Error>&) {};
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// Resolves every alias to a model named after it; aliases in `unknown` fail.
class RecordingLookup : public ModelLookup {
 public:
  base::Result<ModelResolution> ResolveModel(const base::Context&, std::string_view alias,
                                             std::int64_t context_window) override {
    {
      std::lock_guard lock(mu_);
      aliases_.emplace_back(alias);
      windows_.push_back(context_window);
    }
    for (const std::string& u : unknown) {
      if (u == alias) return std::unexpected(base::Error::New("unknown model " + u));
    }
    return ModelResolution{.Model = std::make_shared<NamedLLM>(std::string(alias)),
                           .ReasoningEffort = effort,
                           .DefaultReasoningEffort = default_effort};
  }

  std::vector<std::string> Aliases() const {
    std::lock_guard lock(mu_);
    return aliases_;
  }
  std::vector<std::int64_t> Windows() const {
    std::lock_guard lock(mu_);
    return windows_;
  }

  std::vector<std::string> unknown;
  std::string effort;
  std::string default_effort;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> aliases_;
  std::vector<std::int64_t> windows_;
};

// A lookup that also knows which aliases exist and lists them.
class CatalogLookup : public RecordingLookup, public modelAliasLister, public modelAliasValidator {
 public:
  explicit CatalogLookup(std::vector<std::string> known) : known_(std::move(known)) {}
  std::vector<std::string> ListModelAliases() override { return known_; }
  bool HasAlias(std::string_view alias) override {
    for (const std::string& k : known_) {
      if (k == alias) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> known_;
};

class FuncResolver : public TurnResolver {
 public:
  using Func =
      std::function<base::Result<ResolvedTurn>(const base::Context&, const BeginTurnRequest&)>;
  explicit FuncResolver(Func fn) : fn_(std::move(fn)) {}
  base::Result<ResolvedTurn> ResolveTurn(const base::Context& ctx,
                                         const BeginTurnRequest& request) override {
    return fn_(ctx, request);
  }

 private:
  Func fn_;
};

// A runtime that runs nothing.
class IdleRuntime : public sdk::runtime::Runtime {
 public:
  base::Result<sdk::runtime::RunResult> Run(const base::Context&,
                                            const sdk::runtime::RunRequest&) override {
    return std::unexpected(base::Error::New("idle runtime runs nothing"));
  }
  base::Result<sdk::runtime::RunState> RunState(const base::Context&,
                                                const sdk::session::SessionRef&) override {
    return sdk::runtime::RunState{};
  }
};

// An idle runtime that also offers task-output streams.
class StreamingRuntime : public IdleRuntime, public sdk::runtime::StreamProvider {
 public:
  explicit StreamingRuntime(std::shared_ptr<sdk::stream::Service> streams)
      : streams_(std::move(streams)) {}
  std::shared_ptr<sdk::stream::Service> Streams() override { return streams_; }

 private:
  std::shared_ptr<sdk::stream::Service> streams_;
};

// One step of a scripted run: an event, an error, or an approval request to
// put to the run's approval requester (its answer goes to Answers()).
struct RunStep {
  std::optional<sdk::session::Event> event{};
  base::Error err{};
  std::optional<sdk::runtime::ApprovalRequest> ask{};
};

// A run whose events the test feeds step by step. The run ends when the test
// closes Steps(), when it is cancelled, or when the turn's context ends.
class ScriptedRunner : public sdk::runtime::Runner {
 public:
  bool Cancel() override {
    if (cancels_.fetch_add(1) > 0) return false;
    steps_.Close();
    return true;
  }
  base::Status Close() override {
    closed_ = true;
    return base::Ok();
  }
  base::Seq2<sdk::session::Event, base::Error> Events() override {
    return [this](const base::Yield2<sdk::session::Event, base::Error>& yield) {
      while (std::optional<RunStep> step = steps_.Pop(ctx_)) {
        if (step->ask) {
          answers_.Push(requester_->RequestApproval(ctx_, *step->ask));
          continue;
        }
        if (step->err) {
          if (!yield(sdk::session::Event{}, step->err)) return;
          continue;
        }
        if (step->event && !yield(*step->event, base::Error())) return;
      }
    };
  }
  std::string RunID() const override { return "runtime-run"; }
  base::Status Submit(const base::Context&, const sdk::runtime::Submission& submission) override {
    std::lock_guard lock(mu_);
    submissions_.push_back(submission);
    return base::Ok();
  }

  // Called by the runtime when it hands the runner out.
  void Start(const base::Context& ctx, std::shared_ptr<sdk::runtime::ApprovalRequester> requester) {
    ctx_ = ctx;
    requester_ = std::move(requester);
  }
  base::Chan<RunStep>& Steps() { return steps_; }
  base::Chan<base::Result<sdk::runtime::ApprovalResponse>>& Answers() { return answers_; }
  int Cancels() const { return cancels_.load(); }
  bool Closed() const { return closed_.load(); }
  std::vector<sdk::runtime::Submission> Submissions() const {
    std::lock_guard lock(mu_);
    return submissions_;
  }

 private:
  base::Chan<RunStep> steps_{256};
  base::Chan<base::Result<sdk::runtime::ApprovalResponse>> answers_{64};
  base::Context ctx_;
  std::shared_ptr<sdk::runtime::ApprovalRequester> requester_;
  std::atomic<int> cancels_{0};
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::vector<sdk::runtime::Submission> submissions_;
};

// A runtime whose Run does what the test says; it records every request.
class ScriptedRuntime : public sdk::runtime::Runtime {
 public:
  using RunFunc = std::function<base::Result<sdk::runtime::RunResult>(
      const base::Context&, const sdk::runtime::RunRequest&)>;

  base::Result<sdk::runtime::RunResult> Run(const base::Context& ctx,
                                            const sdk::runtime::RunRequest& request) override {
    RunFunc fn;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      fn = on_run_;
    }
    return fn(ctx, request);
  }
  base::Result<sdk::runtime::RunState> RunState(const base::Context&,
                                                const sdk::session::SessionRef&) override {
    return sdk::runtime::RunState{};
  }

  void OnRun(RunFunc fn) {
    std::lock_guard lock(mu_);
    on_run_ = std::move(fn);
  }
  // Every run gets `runner`, after `gate` (when given) is set.
  void Serve(std::shared_ptr<ScriptedRunner> runner, std::shared_ptr<base::Latch> gate = nullptr) {
    OnRun([runner, gate](
              const base::Context& ctx,
              const sdk::runtime::RunRequest& request) -> base::Result<sdk::runtime::RunResult> {
      if (gate) gate->Wait();
      runner->Start(ctx, request.ApprovalRequester);
      return sdk::runtime::RunResult{.Handle = runner};
    });
  }
  std::vector<sdk::runtime::RunRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  RunFunc on_run_;
  std::vector<sdk::runtime::RunRequest> requests_;
};

}  // namespace nuvrel::gateway::core::testfakes
