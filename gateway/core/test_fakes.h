#pragma once
// Test doubles for the gateway's collaborators: a named model, model lookups
// with and without their optional capabilities, a scripted resolver and a
// runtime that only records. Test code only.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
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

}  // namespace nuvrel::gateway::core::testfakes
