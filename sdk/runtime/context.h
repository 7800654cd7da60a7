#pragma once
// What an agent sees of one run: the session, its events and its state, all
// read-only. The events are shared, immutable ones, read in place or handed
// out as copies; the session and the state are copied, and every view hands
// out copies again, so nothing an agent does to what it reads changes the
// runtime's records. A Context and its views are immutable and may be read
// from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/json.h"
#include "base/json/json_map.h"
#include "base/sync/seq.h"
#include "sdk/session/session.h"

namespace nuvrel::sdk::runtime {

// The session events of a run.
class Events {
 public:
  virtual ~Events() = default;
  // Each event as a fresh copy, in order; stops when the consumer declines.
  virtual base::Seq<session::Event> All() const = 0;
  // A fresh copy of the event at `index`; absent below 0 and at or past Len().
  virtual std::optional<session::Event> At(std::int64_t index) const = 0;
  virtual std::int64_t Len() const = 0;
  // The events themselves, in order, for reading without a copy.
  virtual const std::vector<session::SharedEvent>& Shared() const = 0;
};

// The session state map.
class ReadonlyState {
 public:
  virtual ~ReadonlyState() = default;
  // A copy of the value stored under `key`, absent when the key is not there.
  virtual std::optional<base::Json> Lookup(std::string_view key) const = 0;
  // A copy of the map (an object); null when there is no state map.
  virtual base::Json Snapshot() const = 0;
};

class Context {
 public:
  virtual ~Context() = default;

  // The run's cancellation context, for blocking calls made on its behalf.
  virtual const base::Context& Ctx() const = 0;
  virtual std::shared_ptr<const runtime::Events> Events() const = 0;
  // Carried from the ContextSpec; nothing in the system sets or reads it.
  virtual bool Overlay() const = 0;
  virtual std::shared_ptr<const runtime::ReadonlyState> ReadonlyState() const = 0;
  // A fresh copy of the session record on every call.
  virtual session::Session Session() const = 0;

  std::optional<base::SteadyTime> Deadline() const { return Ctx().Deadline(); }
  bool Done() const { return Ctx().Done(); }
  // Nil while the run's context lasts; why it ended afterwards.
  base::Error Err() const { return Ctx().Err(); }
  template <typename T>
  const T* Value(const base::ContextKey<T>& key) const {
    return Ctx().Value(key);
  }
};

// What NewContext builds a Context from.
struct ContextSpec {
  std::optional<base::Context> Context{};  // absent: one that never ends
  session::Session Session{};
  std::vector<session::SharedEvent> Events{};
  base::JSONMap State{};  // an object, or absent for no state map
  bool Overlay = false;
};

// A Context over the session copied by CloneSession, the shared events as
// they are, and the state through NewReadonlyState.
std::shared_ptr<const Context> NewContext(ContextSpec spec);

// A view over a top-level copy of `state`; null (or anything but an object)
// gives a view over no map: Lookup finds nothing and Snapshot is null.
std::shared_ptr<const ReadonlyState> NewReadonlyState(const base::Json& state);

}  // namespace nuvrel::sdk::runtime
