#pragma once
// The task queue of a worker thread that owns a connection of its own (the clipboards' workers):
// other threads hand it work and wait for the answer, and the worker runs the tasks between its
// turns of the connection. An event descriptor, which the worker polls with its connection,
// wakes it when a task or the request to stop comes.
//
// Threads: `Call` and `Wake` from any thread but the worker's (a task that called `Call` would
// wait for itself); `RequestStop` from the worker's owner; the rest from the worker. One mutex
// guards the queue; tasks run without it.

#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

namespace qv::dictation::native {

class WorkerTasks {
 public:
  WorkerTasks() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WorkerTasks() {
    if (wakeFd_ >= 0) close(wakeFd_);
  }
  WorkerTasks(const WorkerTasks&) = delete;
  WorkerTasks& operator=(const WorkerTasks&) = delete;

  // False when the event descriptor could not be made: the worker cannot be woken.
  bool Ok() const { return wakeFd_ >= 0; }
  // The descriptor to poll for reading; `Drain` once it is readable.
  int WakeFd() const { return wakeFd_; }

  // Runs `fn` on the worker and returns its answer; `fallback` once the worker has stopped.
  template <class R>
  R Call(std::function<R()> fn, R fallback) {
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> answer = task->get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return fallback;
      tasks_.push_back([task] { (*task)(); });
    }
    Wake();
    return answer.get();
  }

  void Wake() {
    if (wakeFd_ < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }
  void Drain() {
    uint64_t ignored = 0;
    [[maybe_unused]] ssize_t n = read(wakeFd_, &ignored, sizeof ignored);
  }

  // Asks the worker to stop once the tasks queued so far have run.
  void RequestStop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    Wake();
  }

  // Worker: runs the queued tasks, those queued meanwhile included.
  void RunAll() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  // Worker: true once a stop was asked and no task is waiting.
  bool Done() {
    std::lock_guard<std::mutex> lock(mu_);
    return stopping_ && tasks_.empty();
  }
  // Worker, as it ends: refuses new tasks and runs those that came last (they fail fast on a
  // stopped worker).
  void Finish() {
    std::deque<std::function<void()>> left;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
      left.swap(tasks_);
    }
    for (auto& task : left) task();
  }

 private:
  const int wakeFd_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_
};

}  // namespace qv::dictation::native
