/*
 * Defines the closed-queue error and Latch's methods, each guarded by mu_. Waits recheck set_
 * under the lock, so Set wakes every waiter exactly once.
 */
#include "base/sync/chan.h"
#include "base/sync/latch.h"

namespace nuvrel::base {

const Error ErrChanClosed = Error::New("chan: closed");

bool Latch::Set() {
  std::lock_guard lk(mu_);
  if (set_) return false;
  set_ = true;
  cv_.notify_all();
  return true;
}

bool Latch::IsSet() const {
  std::lock_guard lk(mu_);
  return set_;
}

void Latch::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return set_; });
}

bool Latch::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return set_; });
}

bool Latch::Wait(const Context& ctx) const {
  // Locking before the notify keeps the wakeup from slipping in between a waiter's check of
  // ctx.Done and its sleep.
  Registration reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return set_ || ctx.Done(); });
  return set_;
}

}  // namespace nuvrel::base
