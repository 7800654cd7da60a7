#pragma once
// A bounded, closable queue that hands items between threads.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context/context.h"

namespace nuvrel::base {

// Error of a push to a closed queue.
extern const Error ErrChanClosed;  // "chan: closed"

template <typename T>
class Chan {
 public:
  // Capacity below one is taken as one.
  explicit Chan(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while the queue is full; false when the queue is closed.
  bool Push(T item) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
    return PushLocked(lk, std::move(item));
  }

  // Like Push, but gives up when `ctx` ends (its error) or the queue closes
  // (ErrChanClosed).
  Status Push(const Context& ctx, T item) {
    Registration reg = ctx.OnDone([this] { WakeAll(); });
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    if (closed_) return std::unexpected(ErrChanClosed);
    if (items_.size() >= capacity_) return std::unexpected(ctx.Err());
    PushLocked(lk, std::move(item));
    return Ok();
  }

  // Pushes only when there is room now; false when full or closed.
  bool TryPush(T item) {
    std::unique_lock lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    return PushLocked(lk, std::move(item));
  }

  // Blocks until an item arrives; nullopt once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return PopLocked(lk);
  }

  // Like Pop, but also nullopt when `ctx` ends first (check ctx.Err()).
  std::optional<T> Pop(const Context& ctx) {
    Registration reg = ctx.OnDone([this] { WakeAll(); });
    std::unique_lock lk(mu_);
    not_empty_.wait(lk, [&] { return closed_ || !items_.empty() || ctx.Done(); });
    return PopLocked(lk);
  }

  std::optional<T> TryPop() {
    std::unique_lock lk(mu_);
    return PopLocked(lk);
  }

  // Closes the queue once: pushes fail from now on, pops drain what is left.
  // Returns false when it was already closed.
  bool Close() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    return true;
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  bool PushLocked(std::unique_lock<std::mutex>& lk, T item) {
    if (closed_) return false;
    items_.push_back(std::move(item));
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lk) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return item;
  }

  void WakeAll() {
    std::lock_guard lk(mu_);
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace nuvrel::base
