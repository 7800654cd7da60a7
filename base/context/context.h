#pragma once
// Cancellation contexts: every blocking or long operation takes one first and
// stops when it ends (cancelled, or its deadline passed). Values ride along by
// key. A Context is a cheap shared handle; copies see the same state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/errors/errors.h"

namespace nuvrel::base {

// Err() of a context that was cancelled / whose deadline passed.
extern const Error Canceled;          // "context canceled"
extern const Error DeadlineExceeded;  // "context deadline exceeded"

using SteadyTime = std::chrono::steady_clock::time_point;

namespace context_internal {
struct State;  // what can end: done flag, error, callbacks
struct Node;   // one context: its values and the State it ends with
class Registrar;
}  // namespace context_internal

// Removes an OnDone callback when destroyed. If the callback is running on
// another thread at that moment, destruction waits for it to finish, so the
// callback may safely touch objects that outlive the registration.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  // Removes the callback now (same guarantee as destruction).
  void Reset();

 private:
  friend class context_internal::Registrar;
  Registration(std::weak_ptr<context_internal::State> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::weak_ptr<context_internal::State> state_;
  uint64_t id_ = 0;
};

// Key of a context value; compared by address, so declare each key once.
template <typename T>
struct ContextKey {
  const char* name = "";
};

class Context {
 public:
  // A background context: never ends, no values.
  Context() = default;
  static Context Background() { return Context(); }

  bool Done() const;
  // Nil while the context runs; Canceled or DeadlineExceeded once it ended.
  Error Err() const;
  // The error given to a cancel-with-cause function, else Err().
  Error Cause() const;
  std::optional<SteadyTime> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` passes; true when the context ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(SteadyTime t) const;

  // Runs `fn` once when the context ends, on the thread that ends it; runs it
  // at once on this thread when the context has already ended. A context that
  // can never end keeps no callback. Keep the returned registration alive as
  // long as `fn` may run.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(RawValue(&key));
  }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, SteadyTime);
  friend Context WithoutCancel(const Context&);
  template <typename T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);
  static Context WithRawValue(const Context& parent, const void* key,
                              std::shared_ptr<const void> value);

  const void* RawValue(const void* key) const;

  explicit Context(std::shared_ptr<const context_internal::Node> n) : node_(std::move(n)) {}
  const std::shared_ptr<context_internal::State>& state() const;
  std::shared_ptr<const context_internal::Node> node_;
};

// A child that ends when its parent ends or when the returned function is
// called (Err() = Canceled). Calling the function again does nothing.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// Like WithCancel, but the function records a cause that Cause() reports.
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
// A child that also ends at `deadline` (Err() = DeadlineExceeded).
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, SteadyTime deadline);
// A timeout too large to add to the clock (a caller's "wait forever" of
// ~292 years) saturates at the clock's end instead of wrapping around.
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      std::chrono::nanoseconds timeout);
// now + d, saturated at the clock's ends.
SteadyTime SteadyAfter(std::chrono::nanoseconds d);
// Keeps the parent's values but never ends.
Context WithoutCancel(const Context& parent);

template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::WithRawValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Sleeps for `d` unless the context ends first; returns ctx.Err() in that case.
Status Sleep(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace nuvrel::base
