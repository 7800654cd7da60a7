#pragma once
// The gateway: the one front door through which the surfaces start, bind,
// fork, load, resume and list sessions and run turns. A binding key is a
// free-form name a surface chooses ("cli-headless", "cli-tui"); every session
// operation that takes one remembers under it the session it produced or
// touched, so later calls may name the key instead of the session. Bindings
// live in memory only: a rebuilt gateway starts with none.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "base/sync/task_group.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "gateway/core/approval.h"
#include "gateway/core/contracts.h"
#include "gateway/core/control_plane.h"
#include "gateway/core/turn.h"
#include "sdk/runtime/runtime.h"
#include "sdk/session/service.h"
#include "sdk/session/session.h"
#include "sdk/stream/stream.h"

namespace nuvrel::gateway::core {

class AssemblyResolver;
struct GatewayState;

// ---------------------------------------------------------------------------
// Records

struct GatewayConfig {
  std::shared_ptr<sdk::session::Service> Sessions{};           // required
  std::shared_ptr<sdk::runtime::Runtime> Runtime{};            // required
  std::shared_ptr<TurnResolver> Resolver{};                    // required
  std::shared_ptr<core::RequestPolicy> RequestPolicy{};        // defaultRequestPolicy
  std::shared_ptr<core::ApprovalReviewer> ApprovalReviewer{};  // denyingApprovalReviewer
  std::shared_ptr<base::Clock> Clock{};                        // the system clock
  // The approval mode of a session whose state stores none: "manual" or
  // "auto-review" (also for empty).
  ApprovalMode DefaultApprovalMode{};
};

// What a caller says about the holder of a binding key.
struct BindingDescriptor {
  std::string Surface{};
  std::string ActorKind{};
  std::string ActorID{};
  std::string Owner{};
  base::Time ExpiresAt{};  // zero: never expires
};

// The outside view of one binding.
struct BindingState {
  std::string BindingKey{};
  sdk::session::SessionRef SessionRef{};
  std::string Surface{};
  std::string ActorKind{};
  std::string ActorID{};
  std::string Owner{};
  base::Time BoundAt{};
  base::Time UpdatedAt{};
  base::Time ExpiresAt{};
  std::string LastHandleID{};
  std::string LastRunID{};
  std::string LastTurnID{};
  std::string LastEventCursor{};
  bool HasActiveTurn = false;
};

struct BindingStateRequest {
  std::string BindingKey{};
};

struct StartSessionRequest {
  std::string AppName{};
  std::string UserID{};
  sdk::session::WorkspaceRef Workspace{};
  std::string PreferredSessionID{};
  std::string Title{};
  JSONMap Metadata{};
  std::string BindingKey{};
  BindingDescriptor Binding{};
};

struct BindSessionRequest {
  sdk::session::SessionRef SessionRef{};
  std::string BindingKey{};
  BindingDescriptor Binding{};
};

struct ForkSessionRequest {
  sdk::session::SessionRef SourceSessionRef{};
  std::string PreferredSessionID{};
  std::string Title{};
  JSONMap Metadata{};
  std::string BindingKey{};
  BindingDescriptor Binding{};
};

struct LoadSessionRequest {
  sdk::session::SessionRef SessionRef{};
  std::int64_t Limit = 0;
  bool IncludeTransient = false;
  std::string BindingKey{};
  BindingDescriptor Binding{};
};

struct ResumeSessionRequest {
  std::string AppName{};
  std::string UserID{};
  sdk::session::WorkspaceRef Workspace{};
  std::string SessionID{};         // an exact id or a unique prefix
  std::string ExcludeSessionID{};  // empty: the key's current session
  std::int64_t Limit = 0;          // events to load; 200 when not positive
  bool IncludeTransient = false;
  std::string BindingKey{};
  BindingDescriptor Binding{};
};

struct ListSessionsRequest {
  std::string AppName{};
  std::string UserID{};
  std::string WorkspaceKey{};
  std::string Cursor{};
  std::int64_t Limit = 0;
};

// The number of live turns and of binding-table entries (expired ones
// included until a lookup drops them).
struct ActiveCountsResult {
  std::size_t Turns = 0;
  std::size_t Bindings = 0;
};

// ---------------------------------------------------------------------------
// The gateway

class Gateway {
 public:
  // Use New.
  explicit Gateway(std::shared_ptr<GatewayState> state);
  // Cancels the turns still live and waits for every turn's task to end.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The runtime's task-output streams when it offers them, else null.
  std::shared_ptr<sdk::stream::Service> Streams() const;
  // The turn resolver when it is an AssemblyResolver, else null.
  std::shared_ptr<AssemblyResolver> Resolver() const;

  // Sessions. Store errors are mapped by wrapSessionError; a failing call
  // leaves the bindings as they were.
  base::Result<sdk::session::Session> StartSession(const base::Context& ctx,
                                                   const StartSessionRequest& request);
  base::Status BindSession(const base::Context& ctx, const BindSessionRequest& request);
  // A new session with the source's names, workspace and metadata (request
  // metadata over it, plus "forked_from_session_id").
  base::Result<sdk::session::Session> ForkSession(const base::Context& ctx,
                                                  const ForkSessionRequest& request);
  base::Result<sdk::session::LoadedSession> LoadSession(const base::Context& ctx,
                                                        const LoadSessionRequest& request);
  // Loads a session among the 200 most recently updated of the workspace: by
  // exact id, else by unique id prefix; without an id, the newest other than
  // the excluded one (the key's current session by default).
  base::Result<sdk::session::LoadedSession> ResumeSession(const base::Context& ctx,
                                                          const ResumeSessionRequest& request);
  base::Result<sdk::session::SessionList> ListSessions(const base::Context& ctx,
                                                       const ListSessionsRequest& request);

  // Bindings.
  // The key's session; none for a blank, unknown or expired key, or a
  // binding without a session id.
  std::optional<sdk::session::SessionRef> CurrentSession(std::string_view binding_key) const;
  base::Result<BindingState> LookupBinding(const BindingStateRequest& request) const;
  void ClearBinding(std::string_view binding_key);
  ActiveCountsResult ActiveCounts() const;

  // Turns.
  // Resolves the turn, reads the session and, unless the session already has
  // a live turn (active_run_conflict), starts the turn on a task of its own
  // and returns at once with the session and the turn's handle. Cancelling
  // `ctx` cancels the turn.
  base::Result<BeginTurnResult> BeginTurn(const base::Context& ctx,
                                          const BeginTurnRequest& request);
  // Cancels the live turn of the session (by reference, else by binding
  // key); no_active_run when there is none or it was cancelled already.
  base::Status Interrupt(const base::Context& ctx, const InterruptRequest& request);
  // One record per live turn, in no fixed order.
  std::vector<ActiveTurnState> ActiveTurns() const;
  std::optional<ActiveTurnState> ActiveTurn(std::string_view session_id) const;
  void CancelActiveTurns();

  // Control plane. Hand-off, attach, detach and participant prompts need the
  // runtime's control plane and fail with control_plane_unsupported, before
  // anything else, without one; its errors come back unchanged. The first
  // three bind the key to the session the control plane returns, only once it
  // succeeded.
  base::Result<sdk::session::Session> HandoffController(const base::Context& ctx,
                                                        const HandoffControllerRequest& request);
  base::Result<sdk::session::Session> AttachParticipant(const base::Context& ctx,
                                                        const AttachParticipantRequest& request);
  base::Result<sdk::session::Session> DetachParticipant(const base::Context& ctx,
                                                        const DetachParticipantRequest& request);
  // Prompts one participant as a turn of the session, with a handle like
  // BeginTurn's; it excludes, and is excluded by, any other live turn of the
  // session. The key is bound before that check, so a refused prompt still
  // binds it. Neither the resolver nor the request policy takes part.
  base::Result<BeginTurnResult> PromptParticipant(const base::Context& ctx,
                                                  const PromptParticipantRequest& request);
  // The session's controller, participants, continuity cursors and run state,
  // read from the store and the runtime without the gateway's lock.
  base::Result<core::ControlPlaneState> ControlPlaneState(const base::Context& ctx,
                                                          const ControlPlaneStateRequest& request);
  // The stored events after the cursor, at most Limit of them, with the
  // session's control-plane state.
  base::Result<ReplayEventsResult> ReplayEvents(const base::Context& ctx,
                                                const ReplayEventsRequest& request);

 private:
  // Binds the key to the header a control-plane call returned.
  base::Result<sdk::session::Session> boundToResult(std::string_view binding_key,
                                                    base::Result<sdk::session::Session> result);

  // The session an operation acts on: the reference when it has a session
  // id, else the key's current session.
  base::Result<sdk::session::SessionRef> resolveSessionTarget(const sdk::session::SessionRef& ref,
                                                              std::string_view binding_key) const;
  base::Result<sdk::session::LoadedSession> loadAndBind(const base::Context& ctx,
                                                        const LoadSessionRequest& request);

  std::shared_ptr<GatewayState> state_;
  // The turns' tasks; joined by the destructor.
  base::TaskGroup tasks_;
};

// Fails, in this order, with "gateway: sessions service is required",
// "gateway: runtime is required" and "gateway: turn resolver is required".
base::Result<std::shared_ptr<Gateway>> New(GatewayConfig config);

// ---------------------------------------------------------------------------
// JSON forms: text keys and flags left out when empty, times and nested
// records always written.

base::Json ToJson(const BindingDescriptor& v);
base::Json ToJson(const BindingState& v);
base::Json ToJson(const BindingStateRequest& v);
base::Json ToJson(const BindSessionRequest& v);

}  // namespace nuvrel::gateway::core
