/*
 * Implements the run handle a caller follows a turn through, and the per-session guard that keeps
 * turns and compactions of one session from overlapping. The turn's task pushes events and errors
 * into the runner's bounded queue through publishEvent and publishError. Then finish() releases
 * what the run held and closes the queue, which ends Events(). The turn guard keeps per-session
 * flags in one map under one mutex and condition variable. Waiters block until their flags clear
 * or their context ends, and every release wakes all waiters.
 */
#include <utility>

#include "base/text/text.h"
#include "sdk/runtime/local/internal.h"

namespace nuvrel::sdk::runtime::local {

// A cancellation found either in the error or in the context counts as an interruption; any other
// error marks the run failed.
runtime::RunLifecycleStatus interruptedOrFailedStatus(const base::Context& ctx,
                                                      const base::Error& err) {
  if (base::Is(err, base::Canceled) || base::Is(ctx.Err(), base::Canceled)) {
    return kRunStatusInterrupted;
  }
  return kRunStatusFailed;
}

// ---------------------------------------------------------------------------
// runner

runner::runner(std::string run_id, base::Context ctx, std::function<void()> cancel)
    : run_id_(std::move(run_id)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      events_(std::make_shared<base::Chan<runnerEvent>>(kRunQueueCapacity)) {}

// Only the first call sets cancelled_ and fires the cancel function and the hook; later calls
// return false. The hook is copied under the lock but called after it is released, so mu_ is not
// held while either callback runs.
bool runner::Cancel() {
  std::function<bool()> hook;
  {
    std::lock_guard lk(mu_);
    if (cancelled_) return false;
    cancelled_ = true;
    hook = cancel_hook_;
  }
  if (cancel_) cancel_();
  if (hook) hook();
  return true;
}

base::Status runner::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  return base::Ok();
}

bool runner::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

base::Seq2<session::Event, base::Error> runner::Events() {
  // The sequence shares the queue, so it stays readable after the handle goes.
  return [events = events_](const base::Yield2<session::Event, base::Error>& yield) {
    while (std::optional<runnerEvent> item = events->Pop()) {
      // An item that carries only an error is yielded with an empty event. The loop stops when Pop
      // yields nothing or when the consumer's yield returns false.
      session::Event event = item->event ? session::CloneEvent(*item->event) : session::Event{};
      if (!yield(std::move(event), item->err)) return;
    }
  };
}

// Every submission is refused through RefuseSubmission, and the context is not used.
base::Status runner::Submit(const base::Context& /*ctx*/, const Submission& submission) {
  return RefuseSubmission(submission);
}

// A hook set after Cancel has already happened is called at once, so a late hook still sees the
// cancellation. Like in Cancel, it is called outside the lock.
void runner::setCancelHook(std::function<bool()> hook) {
  bool run_now = false;
  {
    std::lock_guard lk(mu_);
    run_now = cancelled_;
    cancel_hook_ = hook;
  }
  if (run_now && hook) hook();
}

base::Status runner::publishEvent(const session::Event* event) {
  if (event == nullptr) return base::Ok();
  // A null event is skipped and reported as success. Pushes use the run's own context rather than
  // the caller's.
  return events_->Push(ctx_, runnerEvent{.event = session::CloneEvent(*event)});
}

base::Status runner::publishError(const base::Error& err) {
  return events_->Push(ctx_, runnerEvent{.err = err});
}

void runner::holdUntilFinished(std::shared_ptr<void> hold) {
  std::lock_guard lk(mu_);
  hold_ = std::move(hold);
}

// The held object is swapped out under the lock and dropped before the queue closes. Whatever it
// keeps, such as the session claim passed to startRun, is therefore released before a reader sees
// the end of the events.
void runner::finish() {
  std::shared_ptr<void> hold;
  {
    std::lock_guard lk(mu_);
    hold.swap(hold_);
  }
  hold.reset();
  events_->Close();
}

// ---------------------------------------------------------------------------
// sessionTurnGuard

bool sessionTurnGuard::beginTurn(std::string_view session_id) {
  std::lock_guard lk(mu_);
  // Ids are trimmed, so " s1" and "s1" share one entry; operator[] creates the entry on first use.
  holders& h = sessions_[base::TrimSpace(session_id)];
  if (h.turn) return false;
  h.turn = true;
  return true;
}

void sessionTurnGuard::endTurn(std::string_view session_id) {
  // Clears both the turn and running flags. It then drops the entry if nothing else holds it and
  // wakes the waiters, for example an acquireCompaction blocked on running.
  const std::string key = base::TrimSpace(session_id);
  std::lock_guard lk(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  it->second.turn = false;
  it->second.running = false;
  releaseLocked(key);
  changed_.notify_all();
}

base::Registration sessionTurnGuard::wakeWhenDone(const base::Context& ctx) {
  // Locking before the notify means a waiter cannot test ctx.Done() and then miss this wakeup
  // before it starts waiting. Callers keep the registration as a local for as long as they wait.
  return ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    changed_.notify_all();
  });
}

base::Status sessionTurnGuard::waitForCompaction(const base::Context& ctx,
                                                 std::string_view session_id) {
  const std::string key = base::TrimSpace(session_id);
  base::Registration reg = wakeWhenDone(ctx);
  std::unique_lock lk(mu_);
  // Turns are held back by a running compaction and also by any compaction still waiting, so
  // queued compactions get ahead of new turns.
  auto blocked = [&] {
    auto it = sessions_.find(key);
    return it != sessions_.end() && (it->second.compaction || it->second.waiting_compactions > 0);
  };
  changed_.wait(lk, [&] { return !blocked() || ctx.Done(); });
  // Still blocked after the wait means the context ended, and its error is returned.
  if (blocked()) return std::unexpected(ctx.Err());
  // Marks the session as running, so acquireCompaction waits for this turn; endTurn clears the
  // flag.
  sessions_[key].running = true;
  return base::Ok();
}

bool sessionTurnGuard::beginCompaction(std::string_view session_id) {
  std::lock_guard lk(mu_);
  holders& h = sessions_[base::TrimSpace(session_id)];
  // Does not block: it is refused at once while a turn or another compaction holds the session.
  if (h.turn || h.compaction) return false;
  h.compaction = true;
  return true;
}

base::Status sessionTurnGuard::acquireCompaction(const base::Context& ctx,
                                                 std::string_view session_id) {
  const std::string key = base::TrimSpace(session_id);
  base::Registration reg = wakeWhenDone(ctx);
  std::unique_lock lk(mu_);
  // Counting itself as a waiter first makes waitForCompaction hold back new turns while this call
  // waits for the running one.
  ++sessions_[key].waiting_compactions;
  auto busy = [&] {
    const holders& h = sessions_[key];
    return h.running || h.compaction;
  };
  changed_.wait(lk, [&] { return !busy() || ctx.Done(); });
  holders& h = sessions_[key];
  // The waiter count drops on either outcome; on success the compaction flag then takes over
  // holding turns back.
  --h.waiting_compactions;
  if (busy()) {
    // Turns held back by this wait may go on.
    releaseLocked(key);
    changed_.notify_all();
    return std::unexpected(ctx.Err());
  }
  h.compaction = true;
  return base::Ok();
}

void sessionTurnGuard::endCompaction(std::string_view session_id) {
  const std::string key = base::TrimSpace(session_id);
  std::lock_guard lk(mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  it->second.compaction = false;
  releaseLocked(key);
  changed_.notify_all();
}

// Must be called with mu_ held. The entry is erased only when turn, compaction and the waiter
// count are all clear, so the map keeps only sessions that something still holds.
void sessionTurnGuard::releaseLocked(const std::string& key) {
  auto it = sessions_.find(key);
  if (it != sessions_.end() && !it->second.turn && !it->second.compaction &&
      it->second.waiting_compactions == 0) {
    sessions_.erase(it);
  }
}

}  // namespace nuvrel::sdk::runtime::local
