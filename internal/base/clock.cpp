#include "internal/base/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace qv {
namespace {

using Steady = std::chrono::steady_clock;

// One thread serves every real timer, in deadline order.
class TimerQueue {
 public:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };

  TimerQueue() : thread_([this](std::stop_token st) { loop(st); }) {}
  ~TimerQueue() {
    thread_.request_stop();
    cv_.notify_all();
  }

  uint64_t Add(Duration d, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t id = ++next_;
    auto at = Steady::now() + d;
    byDeadline_.emplace(std::make_pair(at, id), Entry{id, std::move(fn)});
    byID_[id] = at;
    cv_.notify_all();
    return id;
  }

  // Removes a pending entry; false when it already fired or was removed.
  bool Remove(uint64_t id, std::function<void()>* fnOut = nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = byID_.find(id);
    if (it == byID_.end()) return false;
    auto e = byDeadline_.find(std::make_pair(it->second, id));
    if (fnOut != nullptr) *fnOut = std::move(e->second.fn);
    byDeadline_.erase(e);
    byID_.erase(it);
    return true;
  }

 private:
  void loop(std::stop_token st) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!st.stop_requested()) {
      if (byDeadline_.empty()) {
        cv_.wait(lock, [&] { return st.stop_requested() || !byDeadline_.empty(); });
        continue;
      }
      auto first = byDeadline_.begin();
      // A copy: the entry may be removed while we wait, and wait_until reads the deadline
      // again after waking.
      const Steady::time_point due = first->first.first;
      if (due > Steady::now()) {
        cv_.wait_until(lock, due);
        continue;
      }
      std::function<void()> fn = std::move(first->second.fn);
      byID_.erase(first->second.id);
      byDeadline_.erase(first);
      lock.unlock();
      fn();
      // Its captures may own timers, whose destruction takes our lock: drop them unlocked.
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;                                                        // guarded by mu_
  std::map<std::pair<Steady::time_point, uint64_t>, Entry> byDeadline_;     // guarded by mu_
  std::map<uint64_t, Steady::time_point> byID_;                             // guarded by mu_
  std::jthread thread_;
};

TimerQueue& queue() {
  static TimerQueue* q = new TimerQueue();  // lives for the whole process
  return *q;
}

class RealTimer final : public Timer {
 public:
  RealTimer(Duration d, std::function<void()> fn) : fn_(std::make_shared<std::function<void()>>(std::move(fn))) {
    schedule(d);
  }
  ~RealTimer() override { Stop(); }

  bool Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    return queue().Remove(id_);
  }

  bool Reset(Duration d) override {
    std::lock_guard<std::mutex> lock(mu_);
    bool pending = queue().Remove(id_);
    schedule(d);
    return pending;
  }

 private:
  void schedule(Duration d) {
    auto fn = fn_;
    id_ = queue().Add(d, [fn] { (*fn)(); });
  }

  std::mutex mu_;
  std::shared_ptr<std::function<void()>> fn_;
  uint64_t id_ = 0;  // guarded by mu_
};

class Real final : public Clock {
 public:
  Time Now() override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return std::make_unique<RealTimer>(d, std::move(fn));
  }
};

}  // namespace

Clock& RealClock() {
  static Real* c = new Real();
  return *c;
}

}  // namespace qv
