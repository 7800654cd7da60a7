/*
 * Implements cancellation with a chain of Nodes, each pointing at its parent for value lookup and
 * sharing a State with its nearest cancellable ancestor. End marks a State done, records err and
 * cause, and wakes waiters. It then runs the callbacks one at a time with the lock released, and
 * finally drops the State's link to its parent and its timer. A child is tied to its parent by a
 * parent callback that ends the child with the parent's err and cause. One Timers thread fires
 * deadlines and holds only weak pointers to states.
 */
#include "base/context/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace nuvrel::base {

const Error Canceled = Error::New("context canceled");
const Error DeadlineExceeded = Error::New("context deadline exceeded");

namespace context_internal {

// Every field is guarded by mu. Ids come from next_id, which starts at 1, so 0 means "none" for
// running_id, timer_id and a Registration's id.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  // The map is ordered by increasing id, so End runs callbacks in registration order.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback being run by the thread that ended the context, so that a
  // registration removed meanwhile can wait for it.
  uint64_t running_id = 0;
  std::thread::id running_thread;
  // Held only while the child runs, so the parent stops keeping a callback for a child that has
  // ended.
  Registration parent_reg;  // membership in the parent's callbacks
  uint64_t timer_id = 0;
};

struct Node {
  std::shared_ptr<const Node> parent;  // for value lookup
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<State> state;  // null: never ends
  std::optional<SteadyTime> deadline;
};

}  // namespace context_internal

using context_internal::Node;
using context_internal::State;

namespace {

void End(const std::shared_ptr<State>& s, const Error& err, const Error& cause);

// One thread fires every deadline of the process. It is started on first use
// and joined when the program exits.
class Timers {
 public:
  static Timers& Instance() {
    static Timers timers;
    return timers;
  }

  // The loop thread starts lazily under mu_. Equal deadlines coexist in the multimap. Multimap
  // iterators stay valid across other inserts and erases, which lets index_ map each id straight
  // to its entry. The notify wakes Loop when the new deadline is earlier than the one it sleeps
  // toward.
  uint64_t Add(SteadyTime at, std::weak_ptr<State> s) {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    uint64_t id = next_id_++;
    auto it = queue_.emplace(at, Entry{id, std::move(s)});
    index_[id] = it;
    cv_.notify_all();
    return id;
  }

  // An id that already fired or was removed is ignored.
  void Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    queue_.erase(it->second);
    index_.erase(it);
  }

  ~Timers() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    uint64_t id;
    std::weak_ptr<State> state;
  };
  using Queue = std::multimap<SteadyTime, Entry>;

  // An entry is taken out before mu_ is released, so a later Remove of it does nothing. End runs
  // without mu_ because End calls Remove, which locks mu_ again.
  void Loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      const SteadyTime at = first->first;  // the entry may go while we wait
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      std::weak_ptr<State> weak = first->second.state;
      index_.erase(first->second.id);
      queue_.erase(first);
      lk.unlock();
      // A state already destroyed has nothing to end.
      if (auto s = weak.lock()) End(s, DeadlineExceeded, Error());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Queue queue_;
  std::map<uint64_t, Queue::iterator> index_;
  uint64_t next_id_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

// The done flag makes a second End do nothing. An empty cause falls back to err, so WithCancel's
// End(s, Canceled, Error()) gives Cause() == Canceled. Register runs callbacks inline once done is
// set, so no callback is added during the loop. A Reset during the loop either erases a pending
// entry or waits on running_id.
void End(const std::shared_ptr<State>& s, const Error& err, const Error& cause) {
  std::unique_lock lk(s->mu);
  if (s->done) return;
  s->done = true;
  s->err = err;
  s->cause = cause ? cause : err;
  s->cv.notify_all();
  // Moved out under the lock after done is set. NewChildState stores parent_reg only while !done,
  // so nothing can store a link after this point.
  Registration parent = std::move(s->parent_reg);
  uint64_t timer = s->timer_id;
  while (!s->callbacks.empty()) {
    auto it = s->callbacks.begin();
    uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    s->callbacks.erase(it);
    s->running_id = id;
    s->running_thread = std::this_thread::get_id();
    lk.unlock();
    fn();
    lk.lock();
    s->running_id = 0;
    s->cv.notify_all();
  }
  lk.unlock();
  // Both run after s->mu is released, so this thread never holds two State locks at once.
  parent.Reset();
  if (timer != 0) Timers::Instance().Remove(timer);
}

Registration Register(const std::shared_ptr<State>& s, std::function<void()> fn);

// Creates a child state that ends with its parent.
std::shared_ptr<State> NewChildState(const std::shared_ptr<State>& parent) {
  // The callback holds weak pointers so the parent keeps no child alive. If the parent has already
  // ended, Register runs the callback at once, and the child is done before parent_reg would be
  // set.
  auto s = std::make_shared<State>();
  if (!parent) return s;
  std::weak_ptr<State> weak_child = s;
  std::weak_ptr<State> weak_parent = parent;
  Registration reg = Register(parent, [weak_child, weak_parent] {
    auto child = weak_child.lock();
    auto p = weak_parent.lock();
    if (!child || !p) return;
    Error err, cause;
    {
      std::lock_guard lk(p->mu);
      err = p->err;
      cause = p->cause;
    }
    End(child, err, cause);
  });
  std::lock_guard lk(s->mu);
  if (!s->done) s->parent_reg = std::move(reg);
  return s;
}

}  // namespace

// Registration

Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Registration::~Registration() {
  Reset();
}

// Clearing id_ first makes a repeated Reset a no-op. If the erase fails, the callback has already
// run, is running, or the state ended. The loop waits only for a run on another thread, so a
// callback that resets its own registration does not deadlock.
void Registration::Reset() {
  if (id_ == 0) return;
  uint64_t id = std::exchange(id_, 0);
  auto s = state_.lock();
  state_.reset();
  if (!s) return;
  std::unique_lock lk(s->mu);
  if (s->callbacks.erase(id) > 0) return;
  while (s->running_id == id && s->running_thread != std::this_thread::get_id()) s->cv.wait(lk);
}

namespace context_internal {
class Registrar {
 public:
  static Registration Make(std::weak_ptr<State> s, uint64_t id) {
    return Registration(std::move(s), id);
  }
};
}  // namespace context_internal

namespace {
// On a state that has already ended, fn runs on the caller's thread without the lock held, and the
// returned Registration is empty.
Registration Register(const std::shared_ptr<State>& s, std::function<void()> fn) {
  std::unique_lock lk(s->mu);
  if (s->done) {
    lk.unlock();
    fn();
    return Registration();
  }
  uint64_t id = s->next_id++;
  s->callbacks.emplace(id, std::move(fn));
  lk.unlock();
  return context_internal::Registrar::Make(s, id);
}
}  // namespace

// Context

const std::shared_ptr<State>& Context::state() const {
  // A static null pointer lets state() return a reference even for a background context.
  static const std::shared_ptr<State> kNever;
  return node_ ? node_->state : kNever;
}

bool Context::Done() const {
  const auto& s = state();
  if (!s) return false;
  std::lock_guard lk(s->mu);
  return s->done;
}

Error Context::Err() const {
  const auto& s = state();
  if (!s) return Error();
  std::lock_guard lk(s->mu);
  return s->err;
}

Error Context::Cause() const {
  const auto& s = state();
  if (!s) return Error();
  std::lock_guard lk(s->mu);
  return s->cause;
}

std::optional<SteadyTime> Context::Deadline() const {
  return node_ ? node_->deadline : std::nullopt;
}

void Context::Wait() const {
  const auto& s = state();
  if (!s) {
    // A context that never ends: block for good, as waiting on it means.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [&] { return s->done; });
}

bool Context::WaitUntil(SteadyTime t) const {
  const auto& s = state();
  if (!s) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(s->mu);
  // Returns the predicate's value, so true means the context ended by t and false means time ran
  // out.
  return s->cv.wait_until(lk, t, [&] { return s->done; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(SteadyAfter(d));
}

Registration Context::OnDone(std::function<void()> fn) const {
  const auto& s = state();
  if (!s) return Registration();
  return Register(s, std::move(fn));
}

// Walks from this node toward the root, so the nearest node with the key wins and shadows older
// values.
const void* Context::RawValue(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

// A value node reuses the parent's State and deadline, so it ends exactly when the parent does.
Context Context::WithRawValue(const Context& parent, const void* key,
                              std::shared_ptr<const void> value) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->key = key;
  n->value = std::move(value);
  n->state = parent.state();
  n->deadline = parent.Deadline();
  return Context(std::move(n));
}

namespace {
std::shared_ptr<Node> ChildNode(const Context& parent, std::shared_ptr<const Node> parent_node,
                                std::shared_ptr<State> state) {
  auto n = std::make_shared<Node>();
  n->parent = std::move(parent_node);
  n->state = std::move(state);
  n->deadline = parent.Deadline();
  return n;
}
}  // namespace

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto s = NewChildState(parent.state());
  auto n = ChildNode(parent, parent.node_, s);
  // The cancel function owns the State through the captured shared pointer, so it stays callable
  // after every Context copy is gone.
  return {Context(std::move(n)), [s] { End(s, Canceled, Error()); }};
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto s = NewChildState(parent.state());
  auto n = ChildNode(parent, parent.node_, s);
  return {Context(std::move(n)), [s](Error cause) { End(s, Canceled, cause); }};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto parent_deadline = parent.Deadline();
  // An earlier or equal parent deadline makes a timer pointless. For example, a parent deadline of
  // 10s with a request for 20s gives a plain cancellable child that keeps the 10s deadline.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto s = NewChildState(parent.state());
  auto n = ChildNode(parent, parent.node_, s);
  n->deadline = deadline;
  if (std::chrono::steady_clock::now() >= deadline) {
    End(s, DeadlineExceeded, Error());
  } else {
    // The state can end between Add and taking the lock, whether by the timer or by the parent.
    // Then the entry is removed here; otherwise timer_id lets End remove it.
    uint64_t id = Timers::Instance().Add(deadline, s);
    std::unique_lock lk(s->mu);
    if (s->done) {
      lk.unlock();
      Timers::Instance().Remove(id);
    } else {
      s->timer_id = id;
    }
  }
  return {Context(std::move(n)), [s] { End(s, Canceled, Error()); }};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, SteadyAfter(timeout));
}

SteadyTime SteadyAfter(std::chrono::nanoseconds d) {
  using D = SteadyTime::duration;
  const SteadyTime now = std::chrono::steady_clock::now();
  const D n = now.time_since_epoch();
  const D step = std::chrono::duration_cast<D>(d);
  // Each bound is computed only on the side where it cannot overflow itself.
  if (step > D::zero() && n > D::zero() && step > D::max() - n) return SteadyTime::max();
  if (step < D::zero() && n < D::zero() && step < D::min() - n) return SteadyTime::min();
  return now + step;
}

Context WithoutCancel(const Context& parent) {
  // Null state and no deadline make it never end. The parent link keeps value lookup working.
  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  return Context(std::move(n));
}

Status Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  // WaitFor returns true only when the context ended before d passed.
  if (ctx.WaitFor(d)) return std::unexpected(ctx.Err());
  return Ok();
}

}  // namespace nuvrel::base
