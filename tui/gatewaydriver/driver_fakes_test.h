/*
 * Test doubles for the driver: recordingGateway records most requests in a vector under mu, then
 * returns either the error a test stored in the matching field, where one exists, or a canned
 * answer, while the participant calls always fail with "not used". recordingStack fills a
 * DriverStack with that gateway, a fixed app, user and workspace, and start and compact functions
 * that record their arguments. A test sets the error, flag and delay fields before driving, then
 * reads the recorded vectors. BeginTurn hands out idHandle objects, and PrintTo makes completion
 * rows print as their texts in failure messages.
 */
#pragma once
// The driver's test doubles: a gateway that records every call and answers
// what the test sets, and a stack table around it whose StartSession makes
// "s-1", "s-2", ... Included by the driver's test files only.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tui/gatewaydriver/gateway_driver.h"

namespace nuvrel::tui::driver {
// Failures show the row's texts rather than its bytes.
inline void PrintTo(const CompletionCandidate& c, std::ostream* os) {
  *os << "{Value=" << ::testing::PrintToString(c.Value)
      << " Display=" << ::testing::PrintToString(c.Display)
      << " Detail=" << ::testing::PrintToString(c.Detail)
      << " Path=" << ::testing::PrintToString(c.Path) << "}";
}
}  // namespace nuvrel::tui::driver

namespace nuvrel::tui::gatewaydriver {
namespace {

namespace core = gateway::core;
using Ref = sdk::session::SessionRef;
using namespace std::chrono_literals;

const base::Context kCtx;

template <typename T>
std::string errText(const base::Result<T>& r) {
  return r ? "<no error>" : r.error().Message();
}

// Gives every fake session the app, user and workspace key that recordingStack's table uses, so
// only the id differs.
sdk::session::Session sessionNamed(const std::string& id) {
  sdk::session::Session s;
  s.AppName = "app";
  s.UserID = "user";
  s.SessionID = id;
  s.WorkspaceKey = "ws";
  return s;
}

// A handle that only says who it is; its queue is closed.
class idHandle final : public core::TurnHandle {
 public:
  // The handle carries only its id: id "2" gives RunID "run-2" and TurnID "turn-2".
  explicit idHandle(std::string id) : id_(std::move(id)) { events_.Close(); }
  // exchange returns the previous flag, so only the first Cancel reports true and every later one
  // reports false.
  bool Cancel() override { return !cancelled_.exchange(true); }
  base::Status Close() override { return base::Ok(); }
  base::Time CreatedAt() const override { return {}; }
  base::Chan<core::EventEnvelope>& Events() override { return events_; }
  base::Result<core::EventsAfterResult> EventsAfter(std::string_view) const override {
    return core::EventsAfterResult{};
  }
  std::string HandleID() const override { return id_; }
  std::string RunID() const override { return "run-" + id_; }
  sdk::session::SessionRef SessionRef() const override { return {}; }
  base::Status Submit(const base::Context&, const core::SubmitRequest&) override {
    return base::Ok();
  }
  std::string TurnID() const override { return "turn-" + id_; }

 private:
  std::string id_;
  std::atomic<bool> cancelled_{false};
  base::Chan<core::EventEnvelope> events_{1};
};

// Records every call; answers what the test sets.
class recordingGateway final : public GatewayService {
 public:
  base::Result<sdk::session::Session> AttachParticipant(const base::Context&,
                                                        const AttachParticipantRequest&) override {
    return std::unexpected(base::Error::New("not used"));
  }
  base::Result<core::BeginTurnResult> BeginTurn(const base::Context&,
                                                const core::BeginTurnRequest& request) override {
    // The request is recorded before begin_error is checked, so failed begins are counted too. The
    // session takes the request's id and a title from the count: the second begin gives "after
    // turn 2" and a handle with id "2", or a null handle when no_handle is set.
    std::lock_guard lock(mu);
    begins.push_back(request);
    if (begin_error) return std::unexpected(begin_error);
    sdk::session::Session header = sessionNamed(request.SessionRef.SessionID);
    header.Title = "after turn " + std::to_string(begins.size());
    return core::BeginTurnResult{
        .Session = header,
        .Handle = no_handle ? nullptr : std::make_shared<idHandle>(std::to_string(begins.size()))};
  }
  base::Result<gatewaydriver::ControlPlaneState> ControlPlaneState(
      const base::Context&, const ControlPlaneStateRequest& request) override {
    std::lock_guard lock(mu);
    control_plane_requests.push_back(request);
    if (control_plane_error) return std::unexpected(control_plane_error);
    return control_plane;
  }
  base::Result<sdk::session::Session> DetachParticipant(const base::Context&,
                                                        const DetachParticipantRequest&) override {
    return std::unexpected(base::Error::New("not used"));
  }
  base::Result<sdk::session::Session> HandoffController(const base::Context&,
                                                        const HandoffControllerRequest&) override {
    return std::unexpected(base::Error::New("not used"));
  }
  base::Status Interrupt(const base::Context&, const core::InterruptRequest& request) override {
    std::lock_guard lock(mu);
    interrupts.push_back(request);
    if (interrupt_error) return std::unexpected(interrupt_error);
    return base::Ok();
  }
  base::Result<sdk::session::SessionList> ListSessions(
      const base::Context& ctx, const core::ListSessionsRequest& request) override {
    std::lock_guard lock(mu);
    lists.push_back(request);
    // Saves the time left until the context's deadline, or nothing when there is none, so a test
    // can check the budget the driver gave this call.
    const auto deadline = ctx.Deadline();
    list_budget =
        deadline ? std::optional(*deadline - std::chrono::steady_clock::now()) : std::nullopt;
    if (list_error) return std::unexpected(list_error);
    return sdk::session::SessionList{.Sessions = listed};
  }
  base::Result<core::BeginTurnResult> PromptParticipant(const base::Context&,
                                                        const PromptParticipantRequest&) override {
    return std::unexpected(base::Error::New("not used"));
  }
  base::Result<ReplayEventsResult> ReplayEvents(const base::Context&,
                                                const ReplayEventsRequest& request) override {
    // Always answers the same two events, cursors "c1" then "c2", whatever the request asks, and
    // never fails.
    std::lock_guard lock(mu);
    replays.push_back(request);
    ReplayEventsResult out;
    out.Events.push_back({.Cursor = "c1"});
    out.Events.push_back({.Cursor = "c2"});
    return out;
  }
  base::Result<sdk::session::LoadedSession> ResumeSession(
      const base::Context&, const core::ResumeSessionRequest& request) override {
    std::lock_guard lock(mu);
    resumes.push_back(request);
    if (resume_error) return std::unexpected(resume_error);
    // The loaded session is always named "resumed", whatever id was asked for.
    return sdk::session::LoadedSession{.Session = sessionNamed("resumed")};
  }
  // Read without mu, so a test sets streams before any call can reach it.
  std::shared_ptr<sdk::stream::Service> Streams() override { return streams; }

  // Guards every recorded vector and list_budget; a test reading them while calls may still arrive
  // takes it too.
  std::mutex mu;
  std::vector<core::BeginTurnRequest> begins;
  std::vector<core::InterruptRequest> interrupts;
  std::vector<core::ListSessionsRequest> lists;
  std::vector<core::ResumeSessionRequest> resumes;
  std::vector<ReplayEventsRequest> replays;
  std::vector<ControlPlaneStateRequest> control_plane_requests;
  gatewaydriver::ControlPlaneState control_plane;
  std::optional<std::chrono::nanoseconds> list_budget;
  std::vector<sdk::session::SessionSummary> listed;
  base::Error begin_error, interrupt_error, list_error, resume_error, control_plane_error;
  bool no_handle = false;
  std::shared_ptr<sdk::stream::Service> streams;  // none unless a test sets one
};

// A table whose StartSession makes "s-1", "s-2", ... and records each start.
struct recordingStack {
  recordingStack() {
    table->Gateway = gateway;
    table->AppName = "app";
    table->UserID = "user";
    table->Workspace = {.Key = "ws", .CWD = "  /work/space  "};
    // The lambda holds this, so the recordingStack must outlive any use of the table. The delay is
    // slept before mu is taken, so concurrent starts overlap. Every start is recorded, failed ones
    // too, and an empty id is named by that count: a failed first start followed by a good one
    // gives "s-2".
    table->StartSessionFn = [this](const base::Context&, const std::string& id,
                                   const std::string& key) -> base::Result<sdk::session::Session> {
      if (start_delay.count() > 0) std::this_thread::sleep_for(start_delay);
      std::lock_guard lock(mu);
      starts.push_back({id, key});
      if (start_error) return std::unexpected(start_error);
      return sessionNamed(id.empty() ? "s-" + std::to_string(starts.size()) : id);
    };
    table->CompactSessionFn = [this](const base::Context&, const Ref& ref) -> base::Status {
      std::lock_guard lock(mu);
      compacted.push_back(ref);
      return base::Ok();
    };
  }

  // A driver that cannot be made fails the test and yields null, so the caller must check the
  // pointer before using it.
  std::shared_ptr<GatewayDriver> driver(const std::string& session_id = "",
                                        const std::string& key = "") {
    auto d = NewGatewayDriver(base::Context(), table, session_id, key, "");
    EXPECT_TRUE(d) << errText(d);
    return d ? *d : nullptr;
  }

  std::shared_ptr<recordingGateway> gateway = std::make_shared<recordingGateway>();
  std::shared_ptr<DriverStack> table = std::make_shared<DriverStack>();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> starts;  // id, binding key
  std::vector<Ref> compacted;
  base::Error start_error;
  std::chrono::milliseconds start_delay{0};
};

}  // namespace
}  // namespace nuvrel::tui::gatewaydriver
