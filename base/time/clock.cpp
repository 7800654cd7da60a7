/*
 * Provides the current time through the Clock interface. SystemClock hands out one process-wide
 * instance that reads the system clock and tags the result with the local offset. FakeClock keeps
 * a mutex-guarded time that changes only through Set and Advance.
 */
#include "base/time/clock.h"

#include <chrono>

namespace nuvrel::base {
namespace {

class SystemClockImpl final : public Clock {
 public:
  Time Now() const override {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return Time::FromUnix(0, ns).Local();
  }
};

}  // namespace

Clock::~Clock() = default;

std::shared_ptr<Clock> SystemClock() {
  // A function-local static is initialized once, even when callers race on the first call.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClockImpl>();
  return clock;
}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
}

}  // namespace nuvrel::base
