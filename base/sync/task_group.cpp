#include "base/sync/task_group.h"

#include <utility>

namespace nuvrel::base {

TaskGroup::~TaskGroup() {
  Wait();
}

void TaskGroup::Go(std::function<void()> fn) {
  std::list<Worker> ended;
  {
    std::lock_guard lk(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), workers_, it);
      it = next;
    }
    int alive = 0;
    for (Worker& worker : workers_) {
      if (worker.idle) {
        worker.idle = false;
        worker.task = std::move(fn);
        worker.wake.notify_one();
        break;
      }
      ++alive;
    }
    if (fn && max_threads_ > 0 && alive >= max_threads_) {
      // Every thread is busy: the first to finish takes it.
      queued_.push_back(std::move(fn));
    } else if (fn) {
      Worker& worker = workers_.emplace_back();
      worker.task = std::move(fn);
      // The thread waits for the lock before it looks at its worker.
      worker.thread = std::thread([this, &worker] { Run(worker); });
    }
  }
  // An ended thread has at most its last instructions left to run.
  for (Worker& worker : ended) worker.thread.join();
}

void TaskGroup::Run(Worker& worker) {
  std::unique_lock lk(mu_);
  for (;;) {
    std::function<void()> task = std::move(worker.task);
    worker.task = nullptr;
    lk.unlock();
    task();
    // Whatever the task captured goes before it counts as finished, so
    // nothing it owned outlives a Wait.
    task = nullptr;
    lk.lock();
    if (!queued_.empty()) {
      worker.task = std::move(queued_.front());
      queued_.pop_front();
      continue;
    }
    if (keep_idle_.count() <= 0 || waiting_ > 0) break;
    worker.idle = true;
    worker.wake.wait_for(lk, keep_idle_, [&] { return !worker.idle || waiting_ > 0; });
    if (worker.idle) break;  // no task came in time, or a Wait wants the thread
  }
  worker.idle = false;
  worker.ended = true;
}

void TaskGroup::Wait() {
  std::list<Worker> all;
  {
    std::lock_guard lk(mu_);
    ++waiting_;
    all.swap(workers_);
    for (Worker& worker : all) worker.wake.notify_one();
  }
  for (Worker& worker : all) worker.thread.join();
  std::lock_guard lk(mu_);
  --waiting_;
}

int TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  int n = static_cast<int>(queued_.size());
  for (const Worker& worker : workers_) {
    if (!worker.idle && !worker.ended) ++n;
  }
  return n;
}

}  // namespace nuvrel::base
