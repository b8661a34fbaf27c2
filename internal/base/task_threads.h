#pragma once
// TaskThreads: one thread per background task for components whose tasks may block (network
// requests, waits) and that must join every one of them when they close.
//
// `Spawn` starts a task on a new thread and reaps the threads of tasks that have already
// finished, so a long-lived owner does not collect dead threads. What a task holds is let go on
// its own thread as it ends, never on the thread that reaps it. `Stop` refuses new tasks and
// joins the running ones. Safe to use from any thread; a task may call `Spawn` itself, but never
// `Stop`.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {

class TaskThreads {
 public:
  ~TaskThreads() { Stop(); }

  // Starts `fn` on a thread of its own; false (and nothing runs) once stopped.
  bool Spawn(std::function<void()> fn);

  // Refuses new tasks and waits for every running one.
  void Stop();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  bool stopped_ = false;     // guarded by mu_
  std::vector<Task> tasks_;  // guarded by mu_
};

}  // namespace qv
