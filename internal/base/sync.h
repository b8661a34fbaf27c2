#pragma once
// Event and WaitGroup: the small synchronisation helpers the rest of the program builds on.
// Both are safe to use from any thread.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/base/context.h"

namespace qv {

// A one-shot flag that threads can wait for.
class Event {
 public:
  Event() : core_(std::make_shared<Core>()) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // A waiter may destroy the event as soon as it sees it set, so the wake-up goes through a
  // reference of our own.
  void Set() {
    std::shared_ptr<Core> core = core_;
    {
      std::lock_guard<std::mutex> lock(core->mu);
      core->set = true;
    }
    core->cv.notify_all();
  }
  bool IsSet() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->set;
  }
  void Wait() const {
    std::unique_lock<std::mutex> lock(core_->mu);
    core_->cv.wait(lock, [&] { return core_->set; });
  }
  // Null once set; the context's error when it ends first.
  Error Wait(const Context& ctx) const {
    std::shared_ptr<Core> core = core_;
    auto reg = ctx.OnDone([core] {
      { std::lock_guard<std::mutex> lock(core->mu); }
      core->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(core_->mu);
    for (;;) {
      if (core_->set) return nullptr;
      if (Error err = ctx.Err()) return err;
      core_->cv.wait(lock);
    }
  }
  // True when set within `d` of real time.
  bool WaitFor(Duration d) const {
    std::unique_lock<std::mutex> lock(core_->mu);
    return core_->cv.wait_for(lock, d, [&] { return core_->set; });
  }

 private:
  struct Core {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool set = false;  // guarded by mu
  };
  std::shared_ptr<Core> core_;
};

// Counts outstanding work; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  bool WaitFor(Duration d) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

}  // namespace qv
