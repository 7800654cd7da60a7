/*
 * Implements NewContext's run context. EventsView keeps the non-null event handles in one
 * immutable vector that All, At, Len and Shared read, cloning an event each time one is handed
 * out. StateView keeps its own copy of an object state map, or none. RunContext holds these
 * together with the cancellation context and a session copy, and clones the session again on every
 * Session call. NewContext uses Background when no context is given and routes the state through
 * NewReadonlyState.
 */
#include "sdk/runtime/context.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace nuvrel::sdk::runtime {
namespace {

using base::Json;

class EventsView final : public Events {
 public:
  explicit EventsView(std::vector<session::SharedEvent> events) {
    // Dropping them first lets every read dereference its handles without a check, and makes Len
    // count only real events.
    std::erase(events, nullptr);  // a null handle is no event
    // Behind a shared pointer to const, so the sequence All returns can capture the vector and
    // keep it alive.
    events_ = std::make_shared<const std::vector<session::SharedEvent>>(std::move(events));
  }

  base::Seq<session::Event> All() const override {
    // The sequence keeps the events alive on its own, so it may outlive the view.
    return [events = events_](const base::Yield<session::Event>& yield) {
      for (const session::SharedEvent& event : *events) {
        // Each consumer gets its own clone; a false from yield ends the walk early.
        if (!yield(session::CloneEvent(*event))) return;
      }
    };
  }

  std::optional<session::Event> At(std::int64_t index) const override {
    // The range is checked on the signed index before the cast, so -1 is rejected instead of
    // becoming a huge size_t.
    if (index < 0 || index >= Len()) return std::nullopt;
    return session::CloneEvent(*(*events_)[static_cast<std::size_t>(index)]);
  }

  std::int64_t Len() const override { return static_cast<std::int64_t>(events_->size()); }

  const std::vector<session::SharedEvent>& Shared() const override { return *events_; }

 private:
  std::shared_ptr<const std::vector<session::SharedEvent>> events_;
};

class StateView final : public ReadonlyState {
 public:
  explicit StateView(std::optional<Json> state) : state_(std::move(state)) {}

  std::optional<Json> Lookup(std::string_view key) const override {
    if (!state_) return std::nullopt;
    // Keys match exactly. A key stored with a null value is found and comes back as a null Json,
    // which differs from an absent key.
    auto it = state_->find(std::string(key));
    if (it == state_->end()) return std::nullopt;
    return *it;
  }

  Json Snapshot() const override { return state_ ? *state_ : Json(); }

 private:
  std::optional<Json> state_;  // an object when present
};

class RunContext final : public Context {
 public:
  RunContext(base::Context ctx, session::Session session,
             std::shared_ptr<const runtime::Events> events,
             std::shared_ptr<const runtime::ReadonlyState> state, bool overlay)
      : ctx_(std::move(ctx)),
        session_(std::move(session)),
        events_(std::move(events)),
        state_(std::move(state)),
        overlay_(overlay) {}

  const base::Context& Ctx() const override { return ctx_; }
  std::shared_ptr<const runtime::Events> Events() const override { return events_; }
  bool Overlay() const override { return overlay_; }
  std::shared_ptr<const runtime::ReadonlyState> ReadonlyState() const override { return state_; }
  session::Session Session() const override { return session::CloneSession(session_); }

 private:
  const base::Context ctx_;
  const session::Session session_;
  const std::shared_ptr<const runtime::Events> events_;
  const std::shared_ptr<const runtime::ReadonlyState> state_;
  const bool overlay_;
};

}  // namespace

std::shared_ptr<const ReadonlyState> NewReadonlyState(const Json& state) {
  // Anything but an object, null included, becomes no map at all rather than an empty one.
  if (!state.is_object()) return std::make_shared<const StateView>(std::nullopt);
  return std::make_shared<const StateView>(state);
}

std::shared_ptr<const Context> NewContext(ContextSpec spec) {
  // The session is cloned here and again on every read, so neither the spec nor a reader's copy
  // reaches the stored record.
  return std::make_shared<const RunContext>(
      spec.Context.value_or(base::Context::Background()), session::CloneSession(spec.Session),
      std::make_shared<const EventsView>(std::move(spec.Events)),
      NewReadonlyState(spec.State.Get()), spec.Overlay);
}

}  // namespace nuvrel::sdk::runtime
