#include "internal/base/task_threads.h"

#include <utility>

namespace qv {

bool TaskThreads::Spawn(std::function<void()> fn) {
  // Declared before the lock so that the finished threads are joined after it is released;
  // they have returned (or are about to), so the joins are quick.
  std::vector<Task> finished;
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([fn = std::move(fn), done]() mutable {
                          fn();
                          fn = nullptr;  // what the task held goes here, before it counts done
                          done->store(true);
                        }),
                        done});
  return true;
}

void TaskThreads::Stop() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

}  // namespace qv
