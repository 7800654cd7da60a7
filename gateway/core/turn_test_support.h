/*
 * Supplies the shared fixture, plus helpers that script the runner and read a handle's queue. The
 * gateway is built lazily by gw() from the fixture's fields, so a test may change resolved_,
 * resolve_error_, reviewer_ or default_mode_ before its first gateway call, or reset gateway_ to
 * force a rebuild. Emit and EndRun feed and close the runner's step queue, and Next and Drain
 * consume the handle's event queue with a timeout.
 */
#pragma once
// The fixture of the turn and approval tests: a gateway over the real file
// store (sessions "s1" and "s2"), a scripted runtime serving one scripted
// runner, and a resolver that names a review model. Test code only.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context/context.h"
#include "base/testing/temp_dir.h"
#include "base/time/clock.h"
#include "gateway/core/errors.h"
#include "gateway/core/gateway.h"
#include "gateway/core/test_fakes.h"
#include "gateway/core/turn.h"
#include "sdk/session/file/store.h"

namespace nuvrel::gateway::core::testfakes {

// Returns "<plain>" for an error that is not a gateway error; otherwise the pointer refers to the
// code inside the error's record.
inline const char* CodeOf(const base::Error& err) {
  const Error* record = base::As<Error>(err);
  return record == nullptr ? "<plain>" : record->Code.c_str();
}

// Reviews with the verdicts the test queues; records every request.
class ScriptedReviewer : public ApprovalReviewer {
 public:
  // The request is recorded before the queue is checked, so even a call that fails with "no
  // verdict queued" is recorded. Verdicts are served first in, first out.
  base::Result<ApprovalReviewResult> ReviewApproval(const base::Context&,
                                                    const ApprovalReviewRequest& request) override {
    // The mutex lets the test queue verdicts and read requests while the turn reviews on another
    // thread.
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (verdicts_.empty()) return std::unexpected(base::Error::New("no verdict queued"));
    base::Result<ApprovalReviewResult> next = verdicts_.front();
    verdicts_.erase(verdicts_.begin());
    return next;
  }
  void Queue(base::Result<ApprovalReviewResult> verdict) {
    std::lock_guard lock(mu_);
    verdicts_.push_back(std::move(verdict));
  }
  std::vector<ApprovalReviewRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::Result<ApprovalReviewResult>> verdicts_;
  std::vector<ApprovalReviewRequest> requests_;
};

class TurnFixture : public ::testing::Test {
 protected:
  // Initialization follows declaration order, so sessions_ can use dir_ and clock_, which are
  // declared before it.
  TurnFixture()
      : clock_(std::make_shared<base::FakeClock>(base::Time::Date(2026, 5, 6, 7, 8, 9, 0, 0))),
        sessions_(sdk::session::file::NewService(
            sdk::session::file::NewStore(dir_.Join("sessions"), nullptr, nullptr, clock_))),
        runtime_(std::make_shared<ScriptedRuntime>()),
        runner_(std::make_shared<ScriptedRunner>()) {
    // Both sessions are stored under app "nuvrel"; the turn tests check that this reference
    // reaches the run request.
    for (const char* id : {"s1", "s2"}) {
      EXPECT_TRUE(sessions_->StartSession(
          ctx_, {.AppName = "nuvrel", .UserID = "u", .PreferredSessionID = id}));
    }
    runtime_->Serve(runner_);
  }

  // The gateway, built on first use so a test can change the configuration.
  Gateway& gw() {
    if (!gateway_) {
      GatewayConfig config{
          .Sessions = sessions_,
          .Runtime = runtime_,
          .Resolver = std::make_shared<FuncResolver>(
              [this](const base::Context&, const BeginTurnRequest&) -> base::Result<ResolvedTurn> {
                // The resolver reads resolve_error_ and resolved_ each time it is called, so a
                // test can change them between turns without rebuilding.
                if (resolve_error_) return std::unexpected(resolve_error_);
                return resolved_;
              }),
          .ApprovalReviewer = reviewer_,
          .Clock = clock_,
          .DefaultApprovalMode = default_mode_};
      auto built = New(config);
      EXPECT_TRUE(built);
      // If New fails, the failure has already been reported, and gateway_ stays null.
      gateway_ = built.value_or(nullptr);
    }
    return *gateway_;
  }

  // Every turn is asked with input "hello", one text part and surface "tui". On failure, the error
  // is reported and null is returned.
  std::shared_ptr<TurnHandle> Begin(const std::string& session_id = "s1") {
    auto begun = gw().BeginTurn(ctx_, {.SessionRef = {.SessionID = session_id},
                                       .Input = "hello",
                                       .ContentParts = {{.Type = "text", .Text = "part"}},
                                       .Surface = "tui"});
    EXPECT_TRUE(begun) << (begun ? "" : begun.error().Message());
    return begun ? begun->Handle : nullptr;
  }

  // The next envelope of the queue; none once it is closed (or after 10 s).
  static std::optional<EventEnvelope> Next(TurnHandle& handle) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
    auto got = handle.Events().Pop(ctx);
    // Pop yields nothing on close or on timeout; this check tells the two apart.
    EXPECT_FALSE(ctx.Done()) << "no envelope and no close within 10 s";
    cancel();
    return got;
  }

  // Every envelope until the queue closes.
  static std::vector<EventEnvelope> Drain(TurnHandle& handle) {
    std::vector<EventEnvelope> out;
    while (auto envelope = Next(handle)) out.push_back(std::move(*envelope));
    return out;
  }

  static sdk::session::Event Said(std::string id, std::string text) {
    return sdk::session::Event{.ID = std::move(id), .Type = "assistant", .Text = std::move(text)};
  }
  void Emit(sdk::session::Event event) {
    // Each emitted event is one step the scripted runner consumes in order.
    runner_->Steps().Push(RunStep{.event = std::move(event)});
  }
  // Closing the step queue lets the scripted run end.
  void EndRun() { runner_->Steps().Close(); }

  base::testkit::TempDir dir_;
  base::Context ctx_;
  std::shared_ptr<base::FakeClock> clock_;
  std::shared_ptr<sdk::session::Service> sessions_;
  std::shared_ptr<ScriptedRuntime> runtime_;
  std::shared_ptr<ScriptedRunner> runner_;
  std::shared_ptr<ApprovalReviewer> reviewer_;
  ApprovalMode default_mode_;
  base::Error resolve_error_;
  ResolvedTurn resolved_{
      .RunRequest = {
          .AgentSpec = {.Name = "main", .Model = std::make_shared<NamedLLM>("agent-model")}}};
  std::shared_ptr<Gateway> gateway_;  // last: goes first, joining the turns
};

}  // namespace nuvrel::gateway::core::testfakes
