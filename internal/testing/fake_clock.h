#pragma once
// FakeClock: a Clock that moves only when a test calls Advance.
//
// Timers fire in deadline order (ties in creation order), on the thread that calls Advance, with
// Now set to each timer's deadline while its function runs; no lock is held while it runs.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/clock.h"

namespace qv::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = FromUnixNano(1'700'000'000'000'000'000));

  Time Now() override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by d, firing every timer that falls due on the way.
  void Advance(Duration d);
  // Timers scheduled and not yet fired or stopped.
  size_t PendingTimers() const;
  // Blocks (in real time, up to `limit`) until at least n timers are pending; for tests whose
  // code under test arms a timer on another thread. True when reached.
  bool WaitForTimers(size_t n, Duration limit = std::chrono::seconds(5)) const;
  // How long from now the pending timers fall due, soonest first: tells a test which of the
  // code's timers is the one running (a start-up budget or the one that replaced it).
  std::vector<Duration> PendingDelays() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace qv::testing
