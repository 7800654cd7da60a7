#pragma once
// The source of the current time, as a seam so tests can fix and move it.

#include <memory>
#include <mutex>

#include "base/time/duration.h"
#include "base/time/time.h"

namespace nuvrel::base {

class Clock {
 public:
  virtual ~Clock();
  virtual Time Now() const = 0;
};

// The system clock in the local zone, like Go's time.Now(). One shared instance.
std::shared_ptr<Clock> SystemClock();

// A clock that stands still until told otherwise. Safe to use from several threads.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time()) : now_(start) {}

  Time Now() const override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace nuvrel::base
