/*
 * Forwards every session call to the wrapped service. It also keeps a copy of each event that a
 * successful append returns, and it can refuse a chosen number of appends, controller binds or
 * participant puts before they reach the store. A test sets the public atomic counters. Each
 * matching call takes one unit from its counter and returns a refusal error instead of forwarding.
 * RemoveParticipant calls are counted on their way through. The recorded events sit behind a
 * mutex, so appended() can be called while other threads append.
 */
#pragma once
// A session service over another that records the events it is asked to
// append (transient ones included, which the store does not keep) and
// fails chosen calls on demand.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "sdk/session/service.h"

namespace nuvrel::sdk::runtime::local::testing {

class RecordingSessions final : public session::Service {
 public:
  explicit RecordingSessions(std::shared_ptr<session::Service> inner) : inner_(std::move(inner)) {}

  // The next `n` calls of each kind fail.
  std::atomic<int> failAppends = 0;
  std::atomic<int> failBinds = 0;
  std::atomic<int> failPuts = 0;
  // How many RemoveParticipant calls reached the store.
  std::atomic<int> removes = 0;

  // The events appended successfully, as completed by the store.
  std::vector<session::Event> appended() const {
    // The lock keeps the copy from being taken while AppendEvent is pushing onto the vector.
    std::lock_guard lk(mu_);
    return appended_;
  }

  base::Result<session::Event> AppendEvent(const base::Context& ctx,
                                           const session::AppendEventRequest& request) override {
    // A positive counter refuses the call before the inner store sees it, so nothing is stored or
    // recorded for it.
    if (takeFailure(failAppends))
      return std::unexpected(base::Error::New("sessions: append refused"));
    auto out = inner_->AppendEvent(ctx, request);
    // Only a successful result is kept, and it is the event the store returned rather than the
    // request, so fields the store fills in show up in appended().
    if (out) {
      std::lock_guard lk(mu_);
      appended_.push_back(*out);
    }
    return out;
  }
  base::Result<session::Session> BindController(
      const base::Context& ctx, const session::BindControllerRequest& request) override {
    if (takeFailure(failBinds)) return std::unexpected(base::Error::New("sessions: bind refused"));
    return inner_->BindController(ctx, request);
  }
  base::Result<std::vector<session::Event>> Events(const base::Context& ctx,
                                                   const session::EventsRequest& request) override {
    return inner_->Events(ctx, request);
  }
  base::Result<session::SessionList> ListSessions(
      const base::Context& ctx, const session::ListSessionsRequest& request) override {
    return inner_->ListSessions(ctx, request);
  }
  base::Result<session::LoadedSession> LoadSession(
      const base::Context& ctx, const session::LoadSessionRequest& request) override {
    return inner_->LoadSession(ctx, request);
  }
  base::Result<session::Session> PutParticipant(
      const base::Context& ctx, const session::PutParticipantRequest& request) override {
    if (takeFailure(failPuts)) return std::unexpected(base::Error::New("sessions: put refused"));
    return inner_->PutParticipant(ctx, request);
  }
  base::Result<session::Session> RemoveParticipant(
      const base::Context& ctx, const session::RemoveParticipantRequest& request) override {
    // Counted before forwarding, so a call that the inner service then rejects is still counted.
    ++removes;
    return inner_->RemoveParticipant(ctx, request);
  }
  base::Status ReplaceState(const base::Context& ctx, const session::SessionRef& ref,
                            const base::Json& state) override {
    return inner_->ReplaceState(ctx, ref, state);
  }
  base::Result<session::Session> Session(const base::Context& ctx,
                                         const session::SessionRef& ref) override {
    return inner_->Session(ctx, ref);
  }
  base::Result<base::Json> SnapshotState(const base::Context& ctx,
                                         const session::SessionRef& ref) override {
    return inner_->SnapshotState(ctx, ref);
  }
  base::Result<session::Session> StartSession(
      const base::Context& ctx, const session::StartSessionRequest& request) override {
    return inner_->StartSession(ctx, request);
  }
  base::Status UpdateState(const base::Context& ctx, const session::SessionRef& ref,
                           const session::StateUpdateFunc& fn) override {
    return inner_->UpdateState(ctx, ref, fn);
  }

 private:
  // Takes one unit only while the counter is positive. With failPuts = 2, two calls move it 2→1→0
  // and return true; the third call sees 0 and returns false.
  static bool takeFailure(std::atomic<int>& left) {
    int n = left.load();
    while (n > 0) {
      // On failure, compare_exchange_weak reloads n with the current value, so a concurrent taker
      // or a spurious failure just retries with the fresh count.
      if (left.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }

  const std::shared_ptr<session::Service> inner_;
  // Mutable so that the const appended() can lock it.
  mutable std::mutex mu_;
  std::vector<session::Event> appended_;
};

}  // namespace nuvrel::sdk::runtime::local::testing
