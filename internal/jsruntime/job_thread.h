#pragma once
// Private to the sandbox: a thread of the process's own that runs jobs one at a time, in the
// order they come, while each caller waits for its job. The dialect checker runs on one (with a
// large stack), and so does the spawner of workers, whose workers die when it ends. The thread
// lives as long as the object, which the process keeps until it exits.

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qv::jsruntime {

class jobThread {
 public:
  // `stack` bytes of stack (0: the default); `atExit` runs on the thread as it ends.
  explicit jobThread(size_t stack, std::function<void()> atExit = nullptr);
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

  std::function<void()> atExit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<job> jobs_;   // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  bool started_ = false;
  pthread_t thread_{};
};

}  // namespace qv::jsruntime
