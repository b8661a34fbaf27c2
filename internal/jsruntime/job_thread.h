#pragma once
// Private to the sandbox: a thread of the process's own that runs jobs one at a time, in the
// order they come, while each caller waits for its job. The sandbox has one for the whole
// process (sandboxThread): the dialect checker runs on it, which needs its large stack, and the
// workers are started from it, so they die when it ends. It lives until the process exits.

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qv::jsruntime {

class jobThread {
 public:
  // `stack` bytes of stack (0: the default).
  explicit jobThread(size_t stack);
  ~jobThread();
  jobThread(const jobThread&) = delete;
  jobThread& operator=(const jobThread&) = delete;

  // Runs `job` on the thread and returns once it has run; false when the thread could not be
  // started or is ending.
  bool Run(const std::function<void()>& job);

 private:
  struct job {
    const std::function<void()>* fn;
    bool* done;
  };
  static void* main(void* self);
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<job> jobs_;   // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  bool started_ = false;
  pthread_t thread_{};
};

// The sandbox's thread, made on first use.
jobThread& sandboxThread();

}  // namespace qv::jsruntime
