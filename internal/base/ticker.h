#pragma once
// Ticker: calls a function every period on a Clock's timer thread until stopped.
//
// Each tick arms the next one `period` after the moment it fires, so under a FakeClock the
// ticks fall exactly on multiples of the period; under the real clock a slow callback delays
// the ticks after it (ticks are never queued up or run twice at once). Stop, Reset and the
// destructor may be called from any thread, including from inside the function; after Stop
// returns no new tick starts (one already running finishes).

#include <functional>
#include <memory>

#include "internal/base/clock.h"

namespace qv {

class Ticker {
 public:
  ~Ticker();  // stops
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void Stop();
  // Restarts the ticks with a new period, the first one `period` from now.
  void Reset(Duration period);

  struct State;

 private:
  friend std::unique_ptr<Ticker> NewTicker(Clock&, Duration, std::function<void()>);
  explicit Ticker(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// period must be positive.
std::unique_ptr<Ticker> NewTicker(Clock& clock, Duration period, std::function<void()> fn);

}  // namespace qv
