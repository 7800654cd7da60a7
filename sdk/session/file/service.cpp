// The Service interface over a Store: each operation forwards and adds nothing.

#include <utility>

#include <nlohmann/json.hpp>

#include "sdk/session/file/store.h"

namespace nuvrel::sdk::session::file {

std::shared_ptr<session::Service> NewService(std::shared_ptr<Store> store) {
  return std::make_shared<Service>(std::move(store));
}

base::Result<Event> Service::AppendEvent(const base::Context& ctx,
                                         const AppendEventRequest& request) {
  return store_->AppendEvent(ctx, request.SessionRef, request.Event ? &*request.Event : nullptr);
}

base::Result<session::Session> Service::BindController(const base::Context& ctx,
                                                       const BindControllerRequest& request) {
  return store_->BindController(ctx, request.SessionRef, request.Binding);
}

base::Result<std::vector<Event>> Service::Events(const base::Context& ctx,
                                                 const EventsRequest& request) {
  return store_->Events(ctx, request);
}

base::Result<std::vector<SharedEvent>> Service::SharedEvents(const base::Context& ctx,
                                                             const EventsRequest& request) {
  return store_->SharedEvents(ctx, request);
}

SharedEvent Service::SharedEventByID(const base::Context& ctx, const SessionRef& ref,
                                     std::string_view event_id) {
  return store_->SharedEventByID(ctx, ref, event_id);
}

base::Result<SessionList> Service::ListSessions(const base::Context& ctx,
                                                const ListSessionsRequest& request) {
  return store_->List(ctx, request);
}

base::Result<LoadedSession> Service::LoadSession(const base::Context& ctx,
                                                 const LoadSessionRequest& request) {
  auto session = store_->Get(ctx, request.SessionRef);
  if (!session) return std::unexpected(session.error());
  auto events = store_->Events(ctx, {.SessionRef = request.SessionRef,
                                     .Limit = request.Limit,
                                     .IncludeTransient = request.IncludeTransient});
  if (!events) return std::unexpected(events.error());
  auto state = store_->SnapshotState(ctx, request.SessionRef);
  if (!state) return std::unexpected(state.error());
  return LoadedSession{
      .Session = std::move(*session), .Events = std::move(*events), .State = std::move(*state)};
}

base::Result<session::Session> Service::PutParticipant(const base::Context& ctx,
                                                       const PutParticipantRequest& request) {
  return store_->PutParticipant(ctx, request.SessionRef, request.Binding);
}

base::Result<session::Session> Service::RemoveParticipant(const base::Context& ctx,
                                                          const RemoveParticipantRequest& request) {
  return store_->RemoveParticipant(ctx, request.SessionRef, request.ParticipantID);
}

base::Status Service::ReplaceState(const base::Context& ctx, const SessionRef& ref,
                                   const base::Json& state) {
  return store_->ReplaceState(ctx, ref, state);
}

base::Result<session::Session> Service::Session(const base::Context& ctx, const SessionRef& ref) {
  return store_->Get(ctx, ref);
}

base::Result<base::Json> Service::SnapshotState(const base::Context& ctx, const SessionRef& ref) {
  return store_->SnapshotState(ctx, ref);
}

base::Result<session::Session> Service::StartSession(const base::Context& ctx,
                                                     const StartSessionRequest& request) {
  return store_->GetOrCreate(ctx, request);
}

base::Status Service::UpdateState(const base::Context& ctx, const SessionRef& ref,
                                  const StateUpdateFunc& fn) {
  return store_->UpdateState(ctx, ref, fn);
}

namespace {

// The file lock as a lease: the kernel drops it when the process dies.
class fileLease : public session::SessionLease {
 public:
  explicit fileLease(base::FileLock lock) : lock_(std::move(lock)) {}

 private:
  base::FileLock lock_;
};

}  // namespace

base::Result<std::unique_ptr<session::SessionLease>> Service::TryLockSession(
    const base::Context& ctx, const SessionRef& ref) {
  auto lock = store_->TryLockSession(ctx, ref);
  if (!lock) return std::unexpected(lock.error());
  if (!lock->has_value()) return std::unique_ptr<session::SessionLease>();
  return std::make_unique<fileLease>(std::move(**lock));
}

base::Result<std::string> Service::IssueChildClaim(const base::Context& ctx,
                                                   const SessionRef& parent) {
  return store_->IssueChildClaim(ctx, parent);
}

bool Service::RedeemChildClaim(const base::Context& ctx, const SessionRef& parent,
                               std::string_view token) {
  return store_->RedeemChildClaim(ctx, parent, token);
}

}  // namespace nuvrel::sdk::session::file
