#include "internal/jsruntime/job_thread.h"

namespace qv::jsruntime {

namespace {

// acorn descends once per nesting level of the script, about ten calls deep each time, and an
// unoptimised engine takes kilobytes of stack per call: the checker needs a stack large enough
// for scripts nested a few hundred levels deep, whatever the stack of the thread that loads one.
constexpr size_t sandboxThreadStack = 128u << 20;

}  // namespace

jobThread& sandboxThread() {
  static jobThread t(sandboxThreadStack);
  return t;
}

jobThread::jobThread(size_t stack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack > 0) pthread_attr_setstacksize(&attr, stack);
  started_ = pthread_create(&thread_, &attr, &jobThread::main, this) == 0;
  pthread_attr_destroy(&attr);
}

jobThread::~jobThread() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  pthread_join(thread_, nullptr);
}

bool jobThread::Run(const std::function<void()>& fn) {
  if (!started_) return false;
  bool done = false;
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) return false;
  jobs_.push_back({&fn, &done});
  cv_.notify_all();
  cv_.wait(lock, [&] { return done; });
  return true;
}

void* jobThread::main(void* self) {
  static_cast<jobThread*>(self)->loop();
  return nullptr;
}

void jobThread::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) break;
    job j = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    (*j.fn)();
    lock.lock();
    *j.done = true;
    cv_.notify_all();
  }
}

}  // namespace qv::jsruntime
