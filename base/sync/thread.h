#pragma once
// Starting a thread without an exception: when the system has no thread to
// give (a process or memory limit reached), the caller gets the error as a
// value and goes on, instead of the program ending on an uncaught
// std::system_error.

#include <functional>
#include <thread>

#include "base/errors/errors.h"

namespace nuvrel::base {

// `fn` on a new thread, or "start thread: <cause>".
Result<std::thread> StartThread(std::function<void()> fn);

}  // namespace nuvrel::base
