/*
 * A manual Clock for tests. Every FakeTimer shares one State with the clock: a mutex guarding the
 * fake time and a map of pending timers ordered by (deadline, creation id), plus an index from id
 * to deadline so a timer can find and erase its own entry. Advance pops the earliest due timer one
 * at a time and runs it with the lock released, so callbacks may arm, stop or reset timers.
 * Scheduling notifies a condition variable that WaitForTimers sleeps on.
 */
#include "internal/testing/fake_clock.h"

#include <condition_variable>
#include <functional>

namespace qv::testing {

struct FakeClock::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Time now;           // guarded by mu
  uint64_t next = 0;  // guarded by mu
  // Ids only grow, so timers with equal deadlines fire in the order they were scheduled, and a
  // Reset timer takes a fresh id that places it after its ties.
  std::map<std::pair<Time, uint64_t>, std::shared_ptr<std::function<void()>>>
      timers;                     // guarded by mu
  std::map<uint64_t, Time> byID;  // guarded by mu
};

namespace {

class FakeTimer final : public Timer {
 public:
  // Holding State through a shared_ptr lets a timer handle outlive the FakeClock that made it.
  FakeTimer(std::shared_ptr<FakeClock::State> s, std::shared_ptr<std::function<void()>> fn)
      : s_(std::move(s)), fn_(std::move(fn)) {}
  // Destroying the handle cancels a timer that has not yet fired.
  ~FakeTimer() override { Stop(); }

  void schedule(Duration d) {
    std::lock_guard<std::mutex> lock(s_->mu);
    scheduleLocked(d);
  }

  bool Stop() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    return removeLocked();
  }

  bool Reset(Duration d) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    // Reset reports whether the timer was still pending, and reschedules it either way, also after
    // it has fired.
    bool pending = removeLocked();
    scheduleLocked(d);
    return pending;
  }

 private:
  void scheduleLocked(Duration d) {
    // A negative delay is clamped to zero, so the timer fires on the next Advance, Advance(0)
    // included.
    if (d < Duration::zero()) d = Duration::zero();
    id_ = ++s_->next;
    Time at = s_->now + d;
    s_->timers.emplace(std::make_pair(at, id_), fn_);
    s_->byID[id_] = at;
    // Wakes WaitForTimers, which may be waiting for this timer on another thread.
    s_->cv.notify_all();
  }
  bool removeLocked() {
    auto it = s_->byID.find(id_);
    // Absent from byID means the timer has already fired or been stopped.
    if (it == s_->byID.end()) return false;
    s_->timers.erase(std::make_pair(it->second, id_));
    s_->byID.erase(it);
    return true;
  }

  std::shared_ptr<FakeClock::State> s_;
  std::shared_ptr<std::function<void()>> fn_;
  uint64_t id_ = 0;  // guarded by s_->mu
};

}  // namespace

FakeClock::FakeClock(Time start) : s_(std::make_shared<State>()) { s_->now = start; }

Time FakeClock::Now() {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->now;
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto t = std::make_unique<FakeTimer>(s_, std::make_shared<std::function<void()>>(std::move(fn)));
  t->schedule(d);
  return t;
}

void FakeClock::Advance(Duration d) {
  Time target;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    // The target is fixed first, so timers armed by callbacks also fire if they fall due by it:
    // Advance(10s) with a 4 s timer that re-arms itself for 3 s fires at 4, 7 and 10 s.
    target = s_->now + d;
  }
  for (;;) {
    std::shared_ptr<std::function<void()>> fn;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      auto first = s_->timers.begin();
      if (first == s_->timers.end() || first->first.first > target) {
        s_->now = target;
        return;
      }
      s_->now = first->first.first;
      // The entry is removed before unlocking, so a callback calling Stop on its own timer gets
      // false and does not deadlock.
      fn = first->second;
      s_->byID.erase(first->first.second);
      s_->timers.erase(first);
    }
    (*fn)();
  }
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->timers.size();
}

std::vector<Duration> FakeClock::PendingDelays() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  std::vector<Duration> out;
  // Delays are measured from the fake now; the map order makes them soonest first.
  for (const auto& [key, fn] : s_->timers) out.push_back(key.first - s_->now);
  return out;
}

bool FakeClock::WaitForTimers(size_t n, Duration limit) const {
  std::unique_lock<std::mutex> lock(s_->mu);
  // The condition is checked before any wait, so an already reached count returns true at once.
  return s_->cv.wait_for(lock, limit, [&] { return s_->timers.size() >= n; });
}

}  // namespace qv::testing
