#pragma once
// The owner of concurrent tasks that may outlive the call that started them:
// each task runs on a thread the group owns, and the group joins every thread
// it started, so no thread is ever left detached. A group may bound its
// threads: tasks beyond the bound wait, in the order they came, for a thread
// to finish its task.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace nuvrel::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  // A thread whose task has finished waits up to `keep_idle` for the next
  // task before it ends, so a group that starts many short tasks does not pay
  // for a new thread each time (tens of microseconds on a busy machine).
  // With `max_threads` above 0, at most that many threads run at once.
  explicit TaskGroup(std::chrono::nanoseconds keep_idle, int max_threads = 0)
      : keep_idle_(keep_idle), max_threads_(max_threads) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task still running.
  ~TaskGroup();

  // Starts `fn` on a thread of its own: an idle one, or a new one; with
  // every allowed thread busy, the first of them to finish its task takes
  // it. Threads that have ended are joined first, so a long-lived group
  // holds only the running and idle ones. The task must own (or share)
  // everything it touches: the caller may be gone long before it ends.
  void Go(std::function<void()> fn);
  // Blocks until every task started so far has finished, and joins their
  // threads (idle ones end at once). Never call it from one of the group's
  // own tasks.
  void Wait();
  // Tasks started (or waiting for a thread) and not yet finished.
  int Running() const;

 private:
  struct Worker {
    std::thread thread;
    std::function<void()> task;    // the next task, handed over while idle
    std::condition_variable wake;  // wakes this worker only, while it is idle
    bool idle = false;
    bool ended = false;
  };

  void Run(Worker& worker);

  const std::chrono::nanoseconds keep_idle_{0};
  const int max_threads_ = 0;
  mutable std::mutex mu_;
  std::list<Worker> workers_;                 // a list: workers keep their address
  std::deque<std::function<void()>> queued_;  // waiting for a thread
  int waiting_ = 0;                           // Wait calls in progress: idle threads end
};

}  // namespace nuvrel::base
