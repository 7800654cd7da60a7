/*
 * Carries out the gateway's session operations on top of a shared GatewayState. It starts, forks,
 * loads, resumes and lists sessions through the configured sessions service, and remembers which
 * session each binding key points at. Each store result passes through `mapped`, which rewraps
 * errors with wrapSessionError. A successful start, fork, load or resume then records a binding
 * under the request's key. Bindings live in the state's map guarded by `mu`, and a lookup erases
 * an expired entry when it finds one. The JSON functions at the end write the binding request and
 * state types.
 */
#include "gateway/core/gateway.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "gateway/core/errors.h"
#include "gateway/core/gateway_state.h"
#include "gateway/core/resolver.h"
#include "gateway/core/values.h"

namespace nuvrel::gateway::core {
namespace {

using base::Json;
using base::TrimSpace;
namespace session = sdk::session;

// How many of a workspace's most recently updated sessions a resume looks at,
// and how many events it loads by default.
constexpr std::int64_t kResumeListLimit = 200;
// A resume with a non-positive Limit loads this many events.
constexpr std::int64_t kResumeEventLimit = 200;

// A success passes through unchanged; only the error is rewrapped, so callers see session errors
// in the gateway's own form.
template <typename T>
base::Result<T> mapped(base::Result<T> result) {
  if (!result) return std::unexpected(wrapSessionError(result.error()));
  return result;
}

// The summary a resume by id names: the exact id, else the one id the
// requested text is a prefix of.
base::Result<session::SessionSummary> summaryByID(const std::vector<session::SessionSummary>& list,
                                                  std::string_view id) {
  // Blank ids are skipped, and an exact match returns at once even after prefix matches were seen.
  // Otherwise exactly one prefix match is needed: with ids "ab1" and "ab2", "ab" is ambiguous and
  // "ab1" wins outright. Only the listed summaries are searched, and the caller passes a
  // non-empty, trimmed id.
  std::vector<const session::SessionSummary*> candidates;
  for (const session::SessionSummary& summary : list) {
    const std::string sid = TrimSpace(summary.SessionID);
    if (sid.empty()) continue;
    if (sid == id) return summary;
    if (sid.starts_with(id)) candidates.push_back(&summary);
  }
  if (candidates.size() == 1) return *candidates.front();
  if (candidates.size() > 1) return std::unexpected(ErrSessionAmbiguous());
  return std::unexpected(ErrSessionNotFound());
}

}  // namespace

// ---------------------------------------------------------------------------
// State

std::string GatewayState::allocateID(std::string_view prefix) {
  // fetch_add returns the old value, so the first id is "<prefix>-1". Being atomic, it gives
  // concurrent callers distinct numbers without taking `mu`.
  return std::string(prefix) + "-" + std::to_string(nextID.fetch_add(1) + 1);
}

// The caller must hold `mu`, because this can erase. A zero expiry never expires. An expiry at or
// before now, equal to now included, removes the entry and reports it missing, so expired bindings
// disappear lazily on lookup.
sessionBinding* GatewayState::bindingLocked(std::string_view key, base::Time now) {
  auto it = bindings.find(TrimSpace(key));
  if (it == bindings.end()) return nullptr;
  const base::Time expires = it->second.expiresAt;
  if (!expires.IsZero() && !expires.After(now)) {
    bindings.erase(it);
    return nullptr;
  }
  return &it->second;
}

void GatewayState::bind(std::string_view key, const session::SessionRef& ref,
                        const BindingDescriptor& descriptor) {
  const std::string k = TrimSpace(key);
  // A blank key or a blank session id is ignored silently rather than stored as an unreachable or
  // empty binding.
  if (k.empty() || TrimSpace(ref.SessionID).empty()) return;
  std::lock_guard lock(mu);
  const base::Time t = now();
  // Rebinding to the same session keeps boundAt, the last-turn fields and the descriptor values.
  // Switching to another session starts a fresh binding whose boundAt is now.
  sessionBinding* existing = bindingLocked(k, t);
  sessionBinding b;
  if (existing != nullptr && existing->current.SessionID == ref.SessionID) {
    b = *existing;
  } else {
    b.boundAt = t;
  }
  b.current = ref;
  b.updatedAt = t;
  // Each descriptor field overrides only when non-empty, and the surface falls back to the key
  // itself.
  b.surface = values::FirstNonEmpty({descriptor.Surface, b.surface, k});
  b.actorKind = values::FirstNonEmpty({descriptor.ActorKind, b.actorKind});
  b.actorID = values::FirstNonEmpty({descriptor.ActorID, b.actorID});
  b.owner = values::FirstNonEmpty({descriptor.Owner, b.owner});
  // A zero expiry in the descriptor keeps the earlier one on a rebind, and leaves a fresh binding
  // without expiry.
  if (!descriptor.ExpiresAt.IsZero()) b.expiresAt = descriptor.ExpiresAt;
  bindings[k] = std::move(b);
}

// ---------------------------------------------------------------------------
// Construction

base::Result<std::shared_ptr<Gateway>> New(GatewayConfig config) {
  // The sessions service, runtime and resolver are required. The request policy, the approval
  // reviewer and the clock fall back to defaults, and the reviewer's default is the denying one.
  if (!config.Sessions)
    return std::unexpected(base::Error::New("gateway: sessions service is required"));
  if (!config.Runtime) return std::unexpected(base::Error::New("gateway: runtime is required"));
  if (!config.Resolver)
    return std::unexpected(base::Error::New("gateway: turn resolver is required"));
  auto state = std::make_shared<GatewayState>();
  state->sessions = std::move(config.Sessions);
  state->runtime = std::move(config.Runtime);
  // This is null when the runtime does not also implement SessionControlPlane, so users of
  // `control` must check it.
  state->control = std::dynamic_pointer_cast<sdk::runtime::SessionControlPlane>(state->runtime);
  state->resolver = std::move(config.Resolver);
  state->request = config.RequestPolicy ? std::move(config.RequestPolicy)
                                        : std::make_shared<defaultRequestPolicy>();
  state->approvalReviewer = config.ApprovalReviewer ? std::move(config.ApprovalReviewer)
                                                    : std::make_shared<denyingApprovalReviewer>();
  state->clock = config.Clock ? std::move(config.Clock) : base::SystemClock();
  state->defaultApprovalMode = NormalizeApprovalMode(config.DefaultApprovalMode);
  return std::make_shared<Gateway>(std::move(state));
}

Gateway::Gateway(std::shared_ptr<GatewayState> state) : state_(std::move(state)) {}

// Returns null when the runtime offers no streams, rather than failing.
std::shared_ptr<sdk::stream::Service> Gateway::Streams() const {
  auto provider = std::dynamic_pointer_cast<sdk::runtime::StreamProvider>(state_->runtime);
  return provider ? provider->Streams() : nullptr;
}

// Returns null when the configured resolver is not an AssemblyResolver.
std::shared_ptr<AssemblyResolver> Gateway::Resolver() const {
  return std::dynamic_pointer_cast<AssemblyResolver>(state_->resolver);
}

// ---------------------------------------------------------------------------
// Sessions

base::Result<session::Session> Gateway::StartSession(const base::Context& ctx,
                                                     const StartSessionRequest& request) {
  session::StartSessionRequest store_request{
      .AppName = request.AppName,
      .UserID = request.UserID,
      .Workspace = request.Workspace,
      .PreferredSessionID = request.PreferredSessionID,
      .Title = request.Title,
      .Metadata = request.Metadata.Empty() ? JSONMap() : request.Metadata,
  };
  auto started = mapped(state_->sessions->StartSession(ctx, store_request));
  // The binding is written only after the store succeeds, so a failed start leaves the key's
  // earlier binding in place.
  if (started) state_->bind(request.BindingKey, started->Ref(), request.Binding);
  return started;
}

base::Status Gateway::BindSession(const base::Context& ctx, const BindSessionRequest& request) {
  // The empty binding key turns off the fallback to a current binding: an empty ref fails with
  // ErrSessionTargetRequired.
  auto target = resolveSessionTarget(request.SessionRef, "");
  if (!target) return std::unexpected(target.error());
  // The session must exist before it is bound, so a key never points at an unknown session.
  if (auto found = mapped(state_->sessions->Session(ctx, *target)); !found) {
    return std::unexpected(found.error());
  }
  // The caller's ref is stored as given, not the one the store returned.
  state_->bind(request.BindingKey, request.SessionRef, request.Binding);
  return base::Ok();
}

base::Result<session::Session> Gateway::ForkSession(const base::Context& ctx,
                                                    const ForkSessionRequest& request) {
  // The forked session takes its app, user, workspace key and cwd from the source, so only the
  // source id is required.
  if (TrimSpace(request.SourceSessionRef.SessionID).empty()) {
    return std::unexpected(ErrSourceSessionRequired());
  }
  auto source = mapped(state_->sessions->Session(ctx, request.SourceSessionRef));
  if (!source) return source;

  // Request keys overwrite the source's top-level keys. forked_from_session_id is written last, so
  // the request cannot override it. Metadata that is not an object is replaced by an empty object.
  Json metadata = source->Metadata->is_object() ? source->Metadata.Get() : Json::object();
  if (request.Metadata->is_object()) {
    for (const auto& [key, value] : request.Metadata->items()) metadata[key] = value;
  }
  metadata["forked_from_session_id"] = source->SessionID;
  std::string title = TrimSpace(request.Title);
  if (title.empty()) title = source->Title;

  session::StartSessionRequest store_request{
      .AppName = source->AppName,
      .UserID = source->UserID,
      .Workspace = {.Key = source->WorkspaceKey, .CWD = source->CWD},
      .PreferredSessionID = request.PreferredSessionID,
      .Title = std::move(title),
      .Metadata = std::move(metadata),
  };
  auto forked = mapped(state_->sessions->StartSession(ctx, store_request));
  if (forked) state_->bind(request.BindingKey, forked->Ref(), request.Binding);
  return forked;
}

base::Result<session::LoadedSession> Gateway::loadAndBind(const base::Context& ctx,
                                                          const LoadSessionRequest& request) {
  auto loaded =
      mapped(state_->sessions->LoadSession(ctx, {.SessionRef = request.SessionRef,
                                                 .Limit = request.Limit,
                                                 .IncludeTransient = request.IncludeTransient}));
  // The binding uses the loaded session's own reference, which comes from the store rather than
  // from the request.
  if (loaded) state_->bind(request.BindingKey, loaded->Session.Ref(), request.Binding);
  return loaded;
}

base::Result<session::LoadedSession> Gateway::LoadSession(const base::Context& ctx,
                                                          const LoadSessionRequest& request) {
  return loadAndBind(ctx, request);
}

base::Result<session::LoadedSession> Gateway::ResumeSession(const base::Context& ctx,
                                                            const ResumeSessionRequest& request) {
  // Only the first kResumeListLimit sessions of the workspace are searched, so an older session
  // cannot be resumed by id from here.
  auto list = mapped(state_->sessions->ListSessions(ctx, {.AppName = request.AppName,
                                                          .UserID = request.UserID,
                                                          .WorkspaceKey = request.Workspace.Key,
                                                          .Limit = kResumeListLimit}));
  if (!list) return std::unexpected(list.error());

  std::optional<session::SessionSummary> target;
  if (const std::string id = TrimSpace(request.SessionID); !id.empty()) {
    auto found = summaryByID(list->Sessions, id);
    if (!found) return std::unexpected(found.error());
    target = std::move(*found);
  } else {
    // Without an id, the first listed session is chosen. The one named by ExcludeSessionID, or
    // else the one bound now, is skipped, so a bare resume moves away from the current session.
    std::string excluded = TrimSpace(request.ExcludeSessionID);
    if (excluded.empty()) {
      if (auto current = CurrentSession(request.BindingKey)) {
        excluded = TrimSpace(current->SessionID);
      }
    }
    for (const session::SessionSummary& summary : list->Sessions) {
      const std::string sid = TrimSpace(summary.SessionID);
      if (!sid.empty() && sid != excluded) {
        target = summary;
        break;
      }
    }
    // This is also the error when the only listed session is the excluded one.
    if (!target) return std::unexpected(ErrNoResumableSession());
  }

  // The load also rebinds the key to the resumed session.
  return loadAndBind(ctx, {.SessionRef = target->Ref(),
                           .Limit = request.Limit > 0 ? request.Limit : kResumeEventLimit,
                           .IncludeTransient = request.IncludeTransient,
                           .BindingKey = request.BindingKey,
                           .Binding = request.Binding});
}

base::Result<session::SessionList> Gateway::ListSessions(const base::Context& ctx,
                                                         const ListSessionsRequest& request) {
  return mapped(state_->sessions->ListSessions(ctx, {.AppName = request.AppName,
                                                     .UserID = request.UserID,
                                                     .WorkspaceKey = request.WorkspaceKey,
                                                     .Cursor = request.Cursor,
                                                     .Limit = request.Limit}));
}

// ---------------------------------------------------------------------------
// Bindings

base::Result<session::SessionRef> Gateway::resolveSessionTarget(
    const session::SessionRef& ref, std::string_view binding_key) const {
  // An explicit session id wins over the binding. The two errors tell a missing key apart from a
  // key with no live binding, which includes an expired one.
  if (!TrimSpace(ref.SessionID).empty()) return ref;
  if (auto current = CurrentSession(binding_key)) return std::move(*current);
  if (TrimSpace(binding_key).empty()) return std::unexpected(ErrSessionTargetRequired());
  return std::unexpected(ErrBindingNotFound());
}

std::optional<session::SessionRef> Gateway::CurrentSession(std::string_view binding_key) const {
  if (TrimSpace(binding_key).empty()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  // Even this const lookup may erase an expired binding, which is why it holds `mu`.
  const sessionBinding* b = state_->bindingLocked(binding_key, state_->now());
  if (b == nullptr || TrimSpace(b->current.SessionID).empty()) return std::nullopt;
  return b->current;
}

base::Result<BindingState> Gateway::LookupBinding(const BindingStateRequest& request) const {
  const std::string key = TrimSpace(request.BindingKey);
  if (key.empty()) return std::unexpected(ErrBindingKeyRequired());
  std::lock_guard lock(state_->mu);
  const sessionBinding* b = state_->bindingLocked(key, state_->now());
  if (b == nullptr) return std::unexpected(ErrBindingNotFound());
  BindingState out{
      .BindingKey = key,
      .SessionRef = b->current,
      .Surface = b->surface,
      .ActorKind = b->actorKind,
      .ActorID = b->actorID,
      .Owner = b->owner,
      .BoundAt = b->boundAt,
      .UpdatedAt = b->updatedAt,
      .ExpiresAt = b->expiresAt,
      .LastHandleID = b->lastHandleID,
      .LastRunID = b->lastRunID,
      .LastTurnID = b->lastTurnID,
      .LastEventCursor = b->lastEventCursor,
      .HasActiveTurn = false,
  };
  // An active turn for the bound session replaces the last-seen handle, run and turn ids with the
  // live ones.
  if (auto it = state_->active.find(b->current.SessionID); it != state_->active.end()) {
    out.HasActiveTurn = true;
    out.LastHandleID = it->second->HandleID();
    out.LastRunID = it->second->RunID();
    out.LastTurnID = it->second->TurnID();
  }
  return out;
}

// A blank or unknown key is a no-op.
void Gateway::ClearBinding(std::string_view binding_key) {
  const std::string key = TrimSpace(binding_key);
  if (key.empty()) return;
  std::lock_guard lock(state_->mu);
  state_->bindings.erase(key);
}

ActiveCountsResult Gateway::ActiveCounts() const {
  std::lock_guard lock(state_->mu);
  // The binding count can include expired entries that no lookup has erased yet.
  return {.Turns = state_->active.size(), .Bindings = state_->bindings.size()};
}

// ---------------------------------------------------------------------------
// JSON

Json ToJson(const BindingDescriptor& v) {
  Json out = Json::object();
  base::PutString(out, "surface", v.Surface);
  base::PutString(out, "actor_kind", v.ActorKind);
  base::PutString(out, "actor_id", v.ActorID);
  base::PutString(out, "owner", v.Owner);
  // expires_at is always written, even for the zero time, unlike the string fields.
  out["expires_at"] = v.ExpiresAt.FormatRFC3339Nano();
  return out;
}

Json ToJson(const BindingState& v) {
  Json out = Json::object();
  base::PutString(out, "binding_key", v.BindingKey);
  // The session reference is nested through the session package's own encoder.
  out["session_ref"] = session::ToJson(v.SessionRef);
  base::PutString(out, "surface", v.Surface);
  base::PutString(out, "actor_kind", v.ActorKind);
  base::PutString(out, "actor_id", v.ActorID);
  base::PutString(out, "owner", v.Owner);
  // All three timestamps are written even when they are zero.
  out["bound_at"] = v.BoundAt.FormatRFC3339Nano();
  out["updated_at"] = v.UpdatedAt.FormatRFC3339Nano();
  out["expires_at"] = v.ExpiresAt.FormatRFC3339Nano();
  base::PutString(out, "last_handle_id", v.LastHandleID);
  base::PutString(out, "last_run_id", v.LastRunID);
  base::PutString(out, "last_turn_id", v.LastTurnID);
  base::PutString(out, "last_event_cursor", v.LastEventCursor);
  // has_active_turn is written through PutBool, separately from the string fields.
  base::PutBool(out, "has_active_turn", v.HasActiveTurn);
  return out;
}

Json ToJson(const BindingStateRequest& v) {
  Json out = Json::object();
  base::PutString(out, "binding_key", v.BindingKey);
  return out;
}

Json ToJson(const BindSessionRequest& v) {
  Json out = Json::object();
  out["session_ref"] = session::ToJson(v.SessionRef);
  base::PutString(out, "binding_key", v.BindingKey);
  // The descriptor is nested under "binding" using the encoder above.
  out["binding"] = ToJson(v.Binding);
  return out;
}

}  // namespace nuvrel::gateway::core
