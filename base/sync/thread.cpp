/*
 * Wraps thread creation so that a failure to start becomes an error result carrying the system
 * error code, instead of an exception.
 */
#include "base/sync/thread.h"

#include <system_error>

#include "base/fs/path_error.h"

namespace nuvrel::base {

Result<std::thread> StartThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return std::unexpected(NewSyscallError("start thread", e.code().value()));
  }
}

Status StartThreads(std::initializer_list<ThreadSlot> threads) {
  for (const ThreadSlot& thread : threads) {
    // Null slots are skipped. On the first failure it returns at once, and threads already started
    // stay in their slots.
    if (thread.slot == nullptr) continue;
    auto started = StartThread(thread.fn);
    if (!started) return std::unexpected(started.error());
    *thread.slot = std::move(*started);
  }
  return Ok();
}

}  // namespace nuvrel::base
