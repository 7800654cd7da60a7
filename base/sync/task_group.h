#pragma once
// The owner of concurrent tasks that may outlive the call that started them:
// each task runs on its own thread, and the group joins every thread it
// started, so no thread is ever left detached.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace nuvrel::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task still running.
  ~TaskGroup();

  // Starts `fn` on a new thread. Threads of tasks that have already finished
  // are joined first, so a long-lived group holds only the running ones. The
  // task must own (or share) everything it touches: the caller may be gone
  // long before it ends.
  void Go(std::function<void()> fn);
  // Blocks until every task started so far has finished, and joins them.
  // Never call it from one of the group's own tasks.
  void Wait();
  // Tasks started and not yet finished.
  int Running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace nuvrel::base
