#pragma once
// Starting a thread without an exception: when the system has no thread to
// give (a process or memory limit reached), the caller gets the error as a
// value and goes on, instead of the program ending on an uncaught
// std::system_error.

#include <functional>
#include <initializer_list>
#include <thread>

#include "base/errors/errors.h"

namespace nuvrel::base {

// `fn` on a new thread, or "start thread: <cause>".
Result<std::thread> StartThread(std::function<void()> fn);

// One thread to start: where it goes (none: skipped) and what it runs.
struct ThreadSlot {
  std::thread* slot = nullptr;
  std::function<void()> fn;
};

// Starts each in order into its slot and stops at the first that cannot
// start, with its error; those started before run on, for the caller to end
// and join.
Status StartThreads(std::initializer_list<ThreadSlot> threads);

}  // namespace nuvrel::base
