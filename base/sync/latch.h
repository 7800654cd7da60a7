#pragma once
// A one-shot signal: set once, waited on by any number of threads.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context/context.h"

namespace nuvrel::base {

class Latch {
 public:
  // Returns false when it was already set.
  bool Set();
  bool IsSet() const;
  void Wait() const;
  // True when the latch was set before `d` passed.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // True when the latch was set; false when `ctx` ended first.
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace nuvrel::base
