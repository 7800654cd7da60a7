/*
 * Keeps one session, its stored events in shared form and a JSON state in memory, behind one
 * mutex. AppendEvent canonicalises each event, numbers it from a counter, binds it to the held
 * session and stores it unless it is transient. Events returns the filtered events passed through
 * CloneEvents, while SharedEvents returns the stored shared ones. Truncate rewinds the event list
 * between benchmark turns without resetting the counter. Listing returns an empty list, and
 * starting a session or changing participants returns the held session whatever the request holds.
 */
#pragma once
// An in-memory session service for the turn benchmarks: one session whose
// events are shared with readers that change none of them.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.h"
#include "sdk/session/service.h"

namespace nuvrel::bench {

namespace base = nuvrel::base;
namespace session = nuvrel::sdk::session;
using base::Json;

// The one session the turn benchmarks run in.
inline session::Session BenchSession() {
  session::Session s;
  s.AppName = "nuvrel";
  s.UserID = "bench";
  s.SessionID = "s1";
  s.CWD = "/bench";
  s.Controller = {.Kind = session::kControllerKernel, .ControllerID = "kernel-0"};
  return s;
}

// The least a session service needs to do for a turn, in memory, one session.
// Its events are shared with readers that change none of them.
class MemorySessions final : public session::Service, public session::SharedEventReader {
 public:
  explicit MemorySessions(session::Session s) : session_(std::move(s)) {}

  // Keeps the first `n` events: the next turn starts from the same session.
  void Truncate(std::size_t n) {
    std::lock_guard lk(mu_);
    // next_id_ is left alone, so ids keep rising: after 10 events and a turn that adds 5 (event-11
    // to event-15), truncating to 10 makes the next append event-16.
    events_.resize(n);
  }

  base::Result<session::Event> AppendEvent(const base::Context&,
                                           const session::AppendEventRequest& req) override {
    std::lock_guard lk(mu_);
    // The id and session id are set after canonicalising, so they override whatever the request's
    // event carried; an empty visibility becomes canonical.
    session::Event e = session::CanonicalizeEvent(*req.Event);
    e.ID = "event-" + std::to_string(++next_id_);
    e.SessionID = session_.SessionID;
    if (e.Visibility.empty()) e.Visibility = session::kVisibilityCanonical;
    // A transient event is still returned with its id but is not stored, so it uses up a counter
    // value that no stored event gets.
    if (!session::IsTransient(e)) events_.push_back(session::ShareEvent(e));
    return e;
  }
  base::Result<session::Session> BindController(const base::Context&,
                                                const session::BindControllerRequest& req) override {
    std::lock_guard lk(mu_);
    // Replaces the whole controller binding and returns the session as it stands afterwards.
    session_.Controller = req.Binding;
    return session_;
  }
  base::Result<std::vector<session::Event>> Events(const base::Context&,
                                                   const session::EventsRequest& req) override {
    std::lock_guard lk(mu_);
    // Uses the same filter as SharedEvents, then passes the result through CloneEvents before
    // returning it.
    return session::CloneEvents(session::FilterEvents(events_, req.Limit, req.IncludeTransient));
  }
  base::Result<std::vector<session::SharedEvent>> SharedEvents(
      const base::Context&, const session::EventsRequest& req) override {
    std::lock_guard lk(mu_);
    return session::FilterEvents(events_, req.Limit, req.IncludeTransient);
  }
  base::Result<session::SessionList> ListSessions(const base::Context&,
                                                  const session::ListSessionsRequest&) override {
    return session::SessionList{};
  }
  base::Result<session::LoadedSession> LoadSession(const base::Context&,
                                                   const session::LoadSessionRequest&) override {
    std::lock_guard lk(mu_);
    return session::LoadedSession{
        .Session = session_, .Events = session::CloneEvents(events_), .State = state_};
  }
  base::Result<session::Session> PutParticipant(const base::Context&,
                                                const session::PutParticipantRequest&) override {
    return session_;
  }
  base::Result<session::Session> RemoveParticipant(
      const base::Context&, const session::RemoveParticipantRequest&) override {
    return session_;
  }
  base::Status ReplaceState(const base::Context&, const session::SessionRef&,
                            const Json& state) override {
    std::lock_guard lk(mu_);
    state_ = state;
    return base::Ok();
  }
  base::Result<session::Session> Session(const base::Context&,
                                         const session::SessionRef&) override {
    std::lock_guard lk(mu_);
    return session_;
  }
  base::Result<Json> SnapshotState(const base::Context&, const session::SessionRef&) override {
    std::lock_guard lk(mu_);
    // A state that is not a JSON object reads back as an empty object.
    return state_.is_object() ? state_ : Json::object();
  }
  base::Result<session::Session> StartSession(const base::Context&,
                                              const session::StartSessionRequest&) override {
    return session_;
  }
  base::Status UpdateState(const base::Context&, const session::SessionRef&,
                           const session::StateUpdateFunc& fn) override {
    std::lock_guard lk(mu_);
    // fn is given an object in the same way; if it fails, its error is returned and state_ stays
    // as it was.
    auto next = fn(state_.is_object() ? state_ : Json::object());
    if (!next) return std::unexpected(next.error());
    state_ = std::move(*next);
    return base::Ok();
  }

 private:
  // Guards session_, events_, state_ and next_id_.
  std::mutex mu_;
  session::Session session_;
  std::vector<session::SharedEvent> events_;
  Json state_ = Json::object();
  std::uint64_t next_id_ = 0;
};

}  // namespace nuvrel::bench
