#include "base/sync/task_group.h"

#include <utility>

namespace nuvrel::base {

TaskGroup::~TaskGroup() {
  Wait();
}

void TaskGroup::Go(std::function<void()> fn) {
  std::list<Task> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
  }
  // A finished task has at most its last instructions left to run.
  for (Task& task : finished) task.thread.join();

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([fn = std::move(fn), done]() mutable {
    fn();
    // Whatever the task captured goes before it reports itself done, so
    // nothing it owned outlives a Wait.
    fn = nullptr;
    done->store(true);
  });
  std::lock_guard lk(mu_);
  tasks_.push_back(Task{.thread = std::move(thread), .done = std::move(done)});
}

void TaskGroup::Wait() {
  std::list<Task> all;
  {
    std::lock_guard lk(mu_);
    all.swap(tasks_);
  }
  for (Task& task : all) task.thread.join();
}

int TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const Task& task : tasks_) {
    if (!task.done->load()) ++n;
  }
  return n;
}

}  // namespace nuvrel::base
